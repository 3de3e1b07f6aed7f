// Downloads one object with the updater's own downloadObject into a fresh temporary
// installation root, which it removes again, and prints the object's size, for bench/compare
// to time against curl.
//   bench-download-object <origin> <sha256> <size>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/crypto.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <origin> <sha256> <size>\n", argv[0]);
    return 2;
  }
  auto client = varnok::HttpClient::create();
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  std::error_code ec;
  const fs::path root =
      fs::temp_directory_path(ec) / ("varnok-bench-" + std::to_string(varnok::randomUint64()));
  if (!fs::create_directory(root, ec)) {
    std::fprintf(stderr, "cannot create %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  varnok::Engine e;
  e.Root = root;
  e.Origin = argv[1];
  e.Client = *client;
  const varnok::File file{argv[2], std::strtoll(argv[3], nullptr, 10), {}};

  auto data = e.downloadObject(file);
  fs::remove_all(root, ec);
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().text().c_str());
    return 1;
  }
  std::printf("%zu\n", data->size());
  return 0;
}
