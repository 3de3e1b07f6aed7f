// Platform functions whose behaviour is the same on every system.

#include <string>
#include <string_view>

#include "game-updater/build_config.hpp"
#include "game-updater/platform.hpp"

namespace varnok {

namespace {

// The host name of the origin: no scheme, user info or port.
std::string_view siteOf(std::string_view origin) {
  if (const auto scheme = origin.find("://"); scheme != std::string_view::npos)
    origin.remove_prefix(scheme + 3);
  origin = origin.substr(0, origin.find_first_of("/?#"));
  if (const auto at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
  if (origin.starts_with('[')) { // an IPv6 literal
    auto end = origin.find(']');
    return end == std::string_view::npos ? origin.substr(1) : origin.substr(1, end - 1);
  }
  return origin.substr(0, origin.find(':'));
}

} // namespace

std::string failureText(const Error& err) {
  std::string text =
      "Varnokia could not open its update screen. Please use the launcher repair from ";
  text += siteOf(build::kOrigin);
  text += "/downloads.php.\n\n";
  text += err.text();
  return text;
}

} // namespace varnok
