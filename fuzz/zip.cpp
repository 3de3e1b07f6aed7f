// The ZIP reader on archive bytes in a scratch file: the central directory, every entry read
// whole and streamed (the two must agree), and the release archive check against a manifest
// made from what the entries hold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "common/crypto.hpp"
#include "common/zip.hpp"
#include "fuzz/fuzz_support.hpp"
#include "game-updater/install_state.hpp"

using namespace varnok;

namespace {

// Entries declaring more are not read: a 32-bit process never holds such an entry whole.
constexpr std::uint64_t kEntryCap = 8 << 20;
constexpr std::size_t kMaxEntries = 256;

std::optional<Bytes> streamed(ZipReader& zip, const ZipEntry& e, std::size_t piece) {
  auto reader = zip.openEntry(e);
  if (!reader) return std::nullopt;
  Bytes out;
  Bytes buf(piece);
  for (;;) {
    auto n = reader->read(buf);
    if (!n) {
      // Failures are sticky.
      FUZZ_CHECK(!reader->read(buf).has_value());
      return std::nullopt;
    }
    if (*n == 0) break;
    FUZZ_CHECK(*n <= piece);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    FUZZ_CHECK(out.size() <= e.size);
  }
  // Done stays done.
  auto after = reader->read(buf);
  FUZZ_CHECK(after && *after == 0);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::fs::path archive =
      fuzz::writeFile(fuzz::scratch() / "archive.zip", fuzz::text(data, size));
  auto zip = ZipReader::open(archive);
  if (!zip) return 0;
  const auto& entries = zip->entries();
  if (entries.size() > kMaxEntries) return 0;

  Manifest m;
  bool allGood = true;
  std::set<std::string> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (e.size > kEntryCap) return 0;
    auto whole = zip->readAll(e, kEntryCap);
    // Pieces of 64 KiB, 1 byte and 7 bytes by turns, so that every boundary gets crossed; large
    // entries in large pieces only, to keep an input fast.
    static constexpr std::size_t kPieces[] = {65536, 1, 7};
    auto stream = streamed(*zip, e, e.size > 65536 ? 65536 : kPieces[i % 3]);
    FUZZ_CHECK(whole.has_value() == stream.has_value());
    names.insert(e.name);
    if (!whole) {
      // Listed with its declared size, so that the check has to read it to refuse it.
      allGood = false;
      m.Files.insert_or_assign(e.name, File{hash(""), static_cast<std::int64_t>(e.size), {}});
      continue;
    }
    FUZZ_CHECK(*whole == *stream && whole->size() == e.size);
    m.Files.insert_or_assign(e.name, File{hash(*whole), static_cast<std::int64_t>(e.size), {}});
  }

  // Names, sizes and hashes taken from the entries themselves: the archive check passes
  // exactly when every entry reads and no name repeats.
  const bool unique = names.size() == entries.size();
  auto checked = validateArchive(archive, m);
  if (allGood && unique) FUZZ_CHECK(checked.has_value());
  if (!allGood) FUZZ_CHECK(!checked.has_value());
  return 0;
}
