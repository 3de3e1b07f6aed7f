#pragma once
// The updater's core record. Passed by value; every copy shares the one HTTP client.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "game-updater/manifest.hpp"
#include "game-updater/progress.hpp"

namespace varnok {

class HttpClient;
class Response;

struct Engine {
  std::filesystem::path Root;                  // absolute installation root
  std::string Origin;                          // web service origin, no trailing slash
  std::string Channel;                         // "stable" or "stable-full"
  std::array<std::uint8_t, 32> Key{};          // Ed25519 key that signs manifests
  std::shared_ptr<HttpClient> Client;          // the process-wide client
  std::optional<::varnok::Context> Context;    // absent: never cancelled
  std::function<void(const Progress&)> Report; // absent: no progress
  std::chrono::nanoseconds IdleTimeout{0};     // 0 means 90 s

  // The cancellation context to work under: Context, or the background context.
  ::varnok::Context ctx() const { return Context ? *Context : ::varnok::Context(); }

  // HTTP (http_client.cpp)
  Result<Response> request(std::string_view path, std::int64_t offset) const;
  Result<std::string> fetchProgress(std::string_view path, std::int64_t limit,
                                    const std::function<void(std::int64_t)>& progress = {}) const;

  // Object downloads (objects.cpp)
  // The verified bytes of one object, from the cache under updates/objects or transferred
  // (resuming a partial file) in up to three attempts. `progress` gets the bytes held so far.
  Result<std::string> downloadObject(const File& file,
                                     const std::function<void(std::int64_t)>& progress = {}) const;
  // One transfer attempt into `part`; success means it holds exactly file.Size bytes,
  // unverified.
  Result<> downloadPart(const File& file, const std::filesystem::path& part,
                        const std::function<void(std::int64_t)>& progress = {}) const;
  // Deletes the oldest cache files while the cache holds more than kDownloadCacheLimit bytes
  // (objects.hpp).
  void pruneDownloadCache() const;

  // Installed state (install_state.cpp)
  struct Base {
    std::filesystem::path archive;
    Manifest manifest;
  };
  // The release whose archive unchanged files are taken from, and its verified manifest.
  Result<Base> loadBase() const;
  // The verified manifest of the installed release, without looking at any archive.
  Result<Manifest> installedManifest() const;

  // Run modes and the operations they call. Each comes with its own unit; until then the
  // placeholders in not_built.cpp fail with an error that says so.
  struct HelperImage {
    std::string bytes; // the running program's complete content
    File file;         // its entry in the installed manifest
  };
  Result<HelperImage> verifiedHelper() const;
  Result<std::filesystem::path> update() const;
  Result<> migrate() const;
  Result<> bootstrap() const;
  void collectDiagnostics(const std::string& profile) const;
  void sendDiagnostics() const;
  void reportUpdateError(const Error& err, const Progress& stage) const;

  // Binary patches (delta.cpp)
  // The new content of one file: the installed copy `base` when it is already right, else
  // the smallest patch whose base it is, applied, else the whole file downloaded. `done` and
  // `total` are the run's bytes before this file and of all files, for progress.
  Result<std::string> updatedFile(std::string_view name, const File& file, std::string_view base,
                                  std::int64_t done, std::int64_t total) const;

  // Progress (progress.cpp)
  void fileProgress(std::string_view phase, std::string_view file, std::int64_t bytes,
                    std::int64_t total) const;
};

} // namespace varnok
