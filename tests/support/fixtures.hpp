#pragma once
// What many tests need: a temporary tree, the development signing key, and builders for
// manifests, envelopes and release archives.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "game-updater/manifest.hpp"

namespace varnok::test {

// A fresh directory, removed with everything in it when the object goes away.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const;
  // Writes a file below the directory, creating parent directories.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;

private:
  std::filesystem::path path_;
};

std::string readAll(const std::filesystem::path& p);

// Creates the file if need be and sets its size without writing the bytes (a sparse file), so
// that tests can hold large files without the disk space.
void makeSparse(const std::filesystem::path& p, std::uintmax_t size);

// The development key pair; the public half is the build's default update key.
const PrivateSeed& devSeed();
const PublicKey& devKey();
// Another key, for signatures that must not verify.
const PrivateSeed& otherSeed();

// A manifest with the required files (content of each given by `files`, name -> content).
Manifest manifestFor(const std::map<std::string, std::string>& files, std::string version = "1.0.0",
                     std::string channel = "stable");
// The three required files with small contents, plus extras.
std::map<std::string, std::string> clientFiles(std::map<std::string, std::string> extra = {});

Envelope sign(std::string_view payloadJson, const PrivateSeed& seed = devSeed());
Envelope sign(const Manifest& m, const PrivateSeed& seed = devSeed());

// Writes a release archive (the deterministic form) holding the files.
void writeArchive(const std::filesystem::path& zip,
                  const std::map<std::string, std::string>& files);

} // namespace varnok::test
