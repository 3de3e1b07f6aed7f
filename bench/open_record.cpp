// Opens a recording as a replay does and prints what the index holds:
//   bench-open-record FILE
//   frames=N duration=MS index_bytes=B bytes_per_frame=X
#include <cstdio>

#include "cam-helper/record.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench-open-record FILE\n");
    return 2;
  }
  auto rec = varnok::cam::openRecord(argv[1]);
  if (!rec) {
    std::fprintf(stderr, "%s\n", rec.error().text().c_str());
    return 1;
  }
  const auto frames = rec->Frames.size();
  const auto bytes = rec->Frames.capacity() * sizeof(varnok::cam::Frame);
  std::printf("frames=%zu duration=%lld index_bytes=%zu bytes_per_frame=%.2f\n", frames,
              static_cast<long long>(rec->Duration), bytes,
              static_cast<double>(bytes) / static_cast<double>(frames));
  return 0;
}
