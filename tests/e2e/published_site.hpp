#pragma once
// Releases made by the publisher for end-to-end tests: client contents that patch well or not at
// all, and publishing them into a test's site directory.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "tests/support/fixtures.hpp"
#include "tools/varnok-release/publish.hpp"

namespace varnok::test {

// Record-like data: a patch of a lightly edited copy is small.
inline std::string records(std::size_t n, unsigned salt) {
  std::string s;
  std::mt19937 rnd(salt);
  for (std::size_t i = 0; s.size() < n; ++i) {
    s += "record " + std::to_string(i) + ":";
    for (int k = 0; k < 60; ++k) s += static_cast<char>('a' + rnd() % 26);
    s += "\n";
  }
  s.resize(n);
  return s;
}

// Bytes no patch can help with.
inline std::string noise(std::size_t n, unsigned salt) {
  std::string s(n, '\0');
  std::mt19937 rnd(salt);
  for (char& c : s) c = static_cast<char>(rnd());
  return s;
}

// Publishes the files as release `version` of the stable channel into tmp/site, signed with
// `seed` (its key file kept under tmp), through tmp/client.
inline void publishRelease(const TempDir& tmp, const std::map<std::string, std::string>& files,
                           const std::string& version, const PrivateSeed& seed = devSeed()) {
  const std::string keyName = "key-" + hash(asText(seed));
  if (!std::filesystem::exists(tmp / keyName)) tmp.write(keyName, base64Encode(seed) + "\n");
  std::filesystem::remove_all(tmp / "client");
  for (const auto& [name, content] : files) tmp.write("client/" + name, content);
  release::ProgressDisplay quiet(stderr, true);
  auto r =
      release::publish({tmp / "site", "stable", version, tmp / keyName, tmp / "client"}, quiet);
  ASSERT_TRUE(r) << r.error().text();
}

} // namespace varnok::test
