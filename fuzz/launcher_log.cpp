// The redaction every logged text passes: credentials, user names in profile paths and the
// update bridge's secret address. What comes out is bounded, depends only on the last
// kRedactWindow bytes, and whatever still looks like a credential, a profile path or the bridge
// address in it carries the replacement rather than the original text. (A second pass need not
// change nothing: an unquoted value after "[redacted]" can swallow more of the line.)

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "game-updater/launcher_log.hpp"

using namespace varnok;

namespace {

struct Finders {
  static RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }
  // The value (group 1) of each credential and the user name (group 1) of each profile path.
  const RE2 credential{R"((?im)(?:password|passwd|account(?:name)?|authorization|cookie|token|)"
                       R"(secret)\s*[=:]\s*("[^"]*"|'[^']*'|[^\s,;]+))",
                       latin1()};
  const RE2 profile{
      R"((?i)(?:[A-Z]:[/\\](?:Users|Documents and Settings)[/\\]|/(?:Users|home)/)([^/\\\s]+))",
      latin1()};
  const RE2 bridge{R"(http://127\.0\.0\.1:\d+/[a-f0-9]{32})", latin1()};
};

// Every group-1 text of the pattern's matches in s starts with `want`.
bool allStartWith(const RE2& re, std::string_view s, std::string_view want) {
  re2::StringPiece rest(s.data(), s.size()), group;
  while (RE2::FindAndConsume(&rest, re, &group))
    if (!std::string_view(group.data(), group.size()).starts_with(want)) return false;
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Finders find;
  const std::string_view input = fuzz::text(data, size);
  const std::string out = redactLog(input);
  FUZZ_CHECK(out.size() <= kRedactWindow);
  if (size > kRedactWindow) FUZZ_CHECK(redactLog(input.substr(size - kRedactWindow)) == out);
  FUZZ_CHECK(allStartWith(find.credential, out, "[redacted]"));
  FUZZ_CHECK(allStartWith(find.profile, out, "[user]"));
  FUZZ_CHECK(!RE2::PartialMatch(out, find.bridge));
  return 0;
}
