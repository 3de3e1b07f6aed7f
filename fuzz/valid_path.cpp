// The manifest's file name rule, against a second statement of it: "init.lua", or a name
// without backslash or colon that lexical cleaning leaves unchanged and that begins with one
// of the content directories. Every accepted name must also stay inside the installation
// when joined to a directory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "game-updater/manifest.hpp"

using namespace varnok;

namespace {

// Lexical cleaning of a "/"-separated name: empty and "." elements go, ".." removes the element
// before it (or stays at the front of a relative name, or goes at the root), a trailing
// separator goes; nothing left reads ".".
std::string cleaned(std::string_view name) {
  if (name.empty()) return ".";
  const bool rooted = name.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view elem : fuzz::split(name, "/")) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!rooted)
        kept.push_back(elem);
      continue;
    }
    kept.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

bool expected(std::string_view name) {
  if (name == "init.lua") return true;
  if (name.find_first_of("\\:") != std::string_view::npos || name.starts_with('/')) return false;
  if (cleaned(name) != name) return false;
  return name.starts_with("data/") || name.starts_with("modules/") || name.starts_with("layouts/");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = fuzz::text(data, size);
  const bool valid = validPath(name);
  FUZZ_CHECK(valid == expected(name));
  if (valid) {
    const std::filesystem::path rel = pathFromUtf8(name);
    FUZZ_CHECK(rel.is_relative() && !rel.has_root_name() && !rel.has_root_directory());
    for (const auto& elem : rel.lexically_normal()) FUZZ_CHECK(elem != "..");
  }
  return 0;
}
