// Prints the SHA-256 of each file named, in the form sha256sum prints, using the same
// streamed hashing as the updater.
#include <cstdio>

#include "common/error.hpp"
#include "common/files.hpp"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    auto h = varnok::hashFile(argv[i]);
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().message.c_str());
      status = 1;
      continue;
    }
    std::printf("%s  %s\n", h->c_str(), argv[i]);
  }
  return status;
}
