/*
 * Tests a ZIP writer and reader against each other and against archives built by hand. Archives
 * come from ZipWriter (into a file or an in-memory sink), from rawArchive for layouts the writer
 * never makes, or from a fixed byte table. They are written to a temp file through
 * ZipTest::openBytes and opened with ZipReader. Entries are read two ways: in chunks through
 * openEntry and read (streamEntry), and whole through readAll. Most tests check both against the
 * source bytes or against the same kZip... error text. The little-endian helpers get16, get32 and
 * set32 read and patch fields at fixed offsets, so tests can check the exact layout or corrupt one
 * field at a time.
 */
#include "common/zip.hpp"

#include "tests/support/fixtures.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

namespace varnok {
namespace {

namespace fs = std::filesystem;

// Replaces whatever is at p with exactly these bytes. The ASSERT_TRUE only returns from this
// helper; a failed write shows up as a test failure, but the caller keeps running.
void writeFile(const fs::path& p, std::span<const std::uint8_t> b) {
  fs::remove(p); // truncating a written file makes some file systems flush it; this does not
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ASSERT_TRUE(out.good());
}

Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads four bytes little-endian, lowest first: bytes 50 4b 03 04 give 0x04034b50. at() throws on
// an offset past the end, so a wrong offset fails the test instead of reading stray memory.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b.at(at)} | std::uint32_t{b.at(at + 1)} << 8 |
         std::uint32_t{b.at(at + 2)} << 16 | std::uint32_t{b.at(at + 3)} << 24;
}
// Same little-endian order for two bytes; the shift happens on promoted int, then the result is
// narrowed back to 16 bits.
std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
// Overwrites four bytes that already exist, in place and lowest first, while the put helpers below
// append. This is how tests corrupt a single field of a finished archive.
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
// Appends the low two bytes of v and drops the rest, so put16(b, 0x10005) appends 05 00. Taking
// uint64_t lets callers pass sizes and counts without casts.
void put16(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Keeps only the low 32 bits. A size of 2^40 therefore lands as 0 in a 32-bit field, and only the
// ZIP64 extra field carries its real value.
void put32(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The error text, or a marker that cannot match any error when the call succeeded.
template <class T> std::string errorOf(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error().text();
}

// A success yields a default error_code, which compares unequal to every errc used here, so a call
// that did not fail cannot pass an EXPECT_EQ on a code.
std::error_code codeOf(const Result<>& r) { return r ? std::error_code() : r.error().code; }

// zlib's crc32 started from 0, the checksum the ZIP headers carry. The cast to uInt is fine
// because every buffer in these tests is far below 4 GiB.
std::uint32_t crc(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(::crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// Content that is partly compressible and partly noise, deterministic per seed.
Bytes sample(std::size_t n, std::uint32_t seed) {
  // A fixed seed makes sample(n, s) return the same bytes on every call. Tests depend on this when
  // they rebuild the expected content after writing.
  std::mt19937 rng(seed);
  Bytes b(n);
  // Alternates 4096-byte blocks. Even blocks repeat i % 251 and compress well; odd blocks are
  // random and do not. For example i = 4095 lies in block 0 and gives 79, while i = 4096 starts
  // random block 1.
  for (std::size_t i = 0; i < n; ++i)
    b[i] = (i / 4096) % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i % 251);
  return b;
}

struct Item {
  std::string name;
  Bytes content;
};

// Builds an archive in memory: the sink appends every span the writer hands it to out. Each item
// is added in order and then closed. bytesWritten must equal out.size(), so the writer counts
// exactly what reached the sink. The bytes are returned even after a failed EXPECT.
Bytes writeArchive(const std::vector<Item>& items) {
  Bytes out;
  ZipWriter w([&out](std::span<const std::uint8_t> b) -> Result<> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  // EXPECT rather than ASSERT, so every item is still tried after one add fails.
  for (const auto& it : items) EXPECT_TRUE(w.add(it.name, it.content).has_value()) << it.name;
  EXPECT_TRUE(w.close().has_value());
  EXPECT_EQ(w.bytesWritten(), out.size());
  return out;
}

// The whole entry through the streaming reader in chunks of `chunk` bytes.
Result<Bytes> streamEntry(ZipReader& r, const ZipEntry& e, std::size_t chunk = 4096) {
  // Errors from openEntry and from any read are passed on unchanged. A read of 0 bytes marks the
  // end of the entry, so an empty entry yields an empty result on its first read.
  auto er = r.openEntry(e);
  if (!er) return fail(er.error());
  Bytes out, buf(chunk);
  for (;;) {
    auto n = er->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Only the first *n bytes of buf hold data; the rest is left over from earlier reads.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Hand-made archives for what the writer never produces: other methods, stored data, sizes
// that disagree with the data, full ZIP64 records.
struct RawEntry {
  // Describes what rawArchive writes for one entry. The fields are independent on purpose, so the
  // declared size and CRC can disagree with data.
  std::string name;
  std::uint16_t method = kZipStored;
  std::uint16_t flags = 0;
  Bytes data; // as stored in the archive
  // The uncompressed size as declared in the headers; it need not match data.
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
};

// A stored entry whose headers are consistent: data is the content itself, size is its length and
// the CRC is taken over it. Tests change fields afterwards to make them disagree.
RawEntry stored(std::string name, std::string_view content) {
  RawEntry e{std::move(name), kZipStored, 0, toBytes(content), content.size(), 0};
  e.crc32 = crc(e.data);
  return e;
}

// With zip64, every size and offset lives in ZIP64 extra fields and a ZIP64 end record.
Bytes rawArchive(const std::vector<RawEntry>& entries, bool zip64 = false) {
  // out collects the local headers and their data; dir collects the central entries and is
  // appended only after the last entry's data.
  Bytes out, dir;
  for (const auto& e : entries) {
    // The entry's position before its header is written is the local header offset the central
    // entry points back to.
    std::uint64_t offset = out.size();
    // Local header, 30 fixed bytes: signature, version 20, flags, method, zero time and date, CRC,
    // stored size, declared size, name length, and extra length 0. The name and data follow. Tests
    // find data at 30 plus the name length for this reason.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, 0);
    put32(out, e.crc32);
    // With zip64 set, the local header still gets 32-bit sizes truncated by put32; only the
    // central entry carries the full values.
    put32(out, e.data.size());
    put32(out, e.size);
    put16(out, e.name.size());
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.data.begin(), e.data.end());

    put32(dir, 0x02014b50);
    // Version 45 on both made-by and needed when the entry uses ZIP64 fields, otherwise 20.
    put16(dir, zip64 ? 45 : 20);
    put16(dir, zip64 ? 45 : 20);
    put16(dir, e.flags);
    put16(dir, e.method);
    put32(dir, 0);
    put32(dir, e.crc32);
    // With zip64, both sizes and the offset are saturated to all ones, so a reader must take them
    // from the extra field.
    put32(dir, zip64 ? 0xFFFFFFFF : e.data.size());
    put32(dir, zip64 ? 0xFFFFFFFF : e.size);
    put16(dir, e.name.size());
    // 28 = a 4-byte extra header (id 1, length 24) plus three 8-byte values.
    put16(dir, zip64 ? 28 : 0);
    // Comment length, disk number, internal and external attributes are all zero, giving a 46-byte
    // fixed central entry before the name.
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    put32(dir, zip64 ? 0xFFFFFFFF : offset);
    dir.insert(dir.end(), e.name.begin(), e.name.end());
    if (zip64) {
      // The order of the three values matters: declared size first, then stored size, then offset.
      // ReadAllChecksTheLimitFirst patches the first of them by its position.
      put16(dir, 1);
      put16(dir, 24);
      put64(dir, e.size);
      put64(dir, e.data.size());
      put64(dir, offset);
    }
  }
  // The directory begins right after the last entry's data.
  std::uint64_t dirOffset = out.size();
  out.insert(out.end(), dir.begin(), dir.end());
  if (zip64) {
    // The ZIP64 end record starts here; the locator written after it points back to this position.
    std::uint64_t end64 = out.size();
    // ZIP64 end record, 56 bytes: signature, remaining length 44, versions, disk numbers, both
    // counts, directory size and offset. The 20-byte locator follows it, then the 22-byte classic
    // end record. Tests reach the record at size - 22 - 20 - 56.
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, dir.size());
    put64(out, dirOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, end64);
    put32(out, 1);
  }
  // Classic end record, 22 bytes. The single put32 of 0 fills both disk-number fields. With zip64
  // every count, size and offset is saturated, so the reader has to use the ZIP64 records. The
  // directory offset sits at size - 6.
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, zip64 ? 0xFFFF : entries.size());
  put16(out, zip64 ? 0xFFFF : entries.size());
  put32(out, zip64 ? 0xFFFFFFFF : dir.size());
  put32(out, zip64 ? 0xFFFFFFFF : dirOffset);
  put16(out, 0);
  return out;
}

// Each test gets its own temp directory. openBytes always goes through a real file, because
// ZipReader is opened by path.
class ZipTest : public ::testing::Test {
protected:
  // Reusing a name replaces the earlier file; writeFile removes it first.
  Result<ZipReader> openBytes(std::span<const std::uint8_t> b, std::string_view name = "t.zip") {
    fs::path p = dir_ / name;
    writeFile(p, b);
    return ZipReader::open(p);
  }
  test::TempDir dir_;
};

// Entries must come back in the order added, with the same names and sizes. Each is read in chunks
// of 1, 777 and 1 MiB bytes and once whole.
TEST_F(ZipTest, RoundTripThroughFile) {
  std::vector<Item> items = {
      {"data/things/a.png", sample(300'000, 1)},
      {"empty.txt", {}},
      {"data/one", {0x00}},
      {"bin/noise.dat", sample(70'000, 2)},
      {"data/\xc3\xa4~.txt", toBytes("umlaut")},
  };
  {
    // The writer lives in its own scope, so it is finished with the file before the reader opens
    // it.
    auto w = ZipWriter::create(dir_ / "a.zip");
    ASSERT_TRUE(w.has_value()) << w.error().text();
    for (const auto& it : items) ASSERT_TRUE(w->add(it.name, it.content).has_value());
    ASSERT_TRUE(w->close().has_value());
  }
  auto r = ZipReader::open(dir_ / "a.zip");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->entries().size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ZipEntry& e = r->entries()[i];
    EXPECT_EQ(e.name, items[i].name);
    EXPECT_EQ(e.size, items[i].content.size());
    // The writer deflates every entry, even the empty one and the one-byte one.
    EXPECT_EQ(e.method, kZipDeflate);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{777}, std::size_t{1} << 20}) {
      // Byte-at-a-time reads of the 300000-byte entry are skipped only to keep the test quick.
      if (chunk == 1 && e.size > 100'000) continue;
      auto got = streamEntry(*r, e, chunk);
      ASSERT_TRUE(got.has_value()) << e.name << ": " << got.error().text();
      EXPECT_EQ(*got, items[i].content) << e.name << " chunk " << chunk;
    }
    // A limit equal to the entry size is accepted; ReadAllChecksTheLimitFirst shows that one byte
    // less is refused.
    auto all = r->readAll(e, e.size);
    ASSERT_TRUE(all.has_value()) << all.error().text();
    EXPECT_EQ(*all, items[i].content);
  }
}

// Two entry readers on one archive are read in alternation, so each must keep its own position and
// inflate state.
TEST_F(ZipTest, EntryReadersInterleaveOnOneArchive) {
  Bytes a = sample(200'000, 3), b = sample(150'000, 4);
  auto r = openBytes(writeArchive({{"a", a}, {"b", b}}));
  ASSERT_TRUE(r.has_value());
  auto ra = r->openEntry(r->entries()[0]);
  auto rb = r->openEntry(r->entries()[1]);
  ASSERT_TRUE(ra && rb);
  r->close(); // the open entries keep the file
  Bytes ga, gb, buf(10'000);
  bool endA = false, endB = false;
  while (!endA || !endB) {
    // The tuples hold pointers, so writing through them updates ga, gb, endA and endB. Each pass
    // reads once from each reader that has not finished.
    for (auto [rd, out, end] : {std::tuple{&*ra, &ga, &endA}, std::tuple{&*rb, &gb, &endB}}) {
      if (*end) continue;
      auto n = rd->read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      *end = *n == 0;
      out->insert(out->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  EXPECT_EQ(ga, a);
  EXPECT_EQ(gb, b);
}

TEST_F(ZipTest, TinyArchiveLayout) {
  const std::string name = "data/a.png";
  const Bytes content = toBytes("hello, hello, hello");
  Bytes z = writeArchive({{name, content}});
  // compress yields the same deflate bytes that add writes, which gives the compressed size this
  // layout check needs.
  auto compressed = ZipWriter::compress(name, content);
  ASSERT_TRUE(compressed.has_value());
  const std::size_t csize = compressed->data.size();

  // Local header: version 20, flags bit 3 only, deflate, no time, CRC and sizes deferred.
  EXPECT_EQ(get32(z, 0), 0x04034b50u);
  EXPECT_EQ(get16(z, 4), 20);
  EXPECT_EQ(get16(z, 6), 0x0008);
  EXPECT_EQ(get16(z, 8), 8);
  EXPECT_EQ(get32(z, 10), 0u); // time and date
  EXPECT_EQ(get32(z, 14), 0u);
  EXPECT_EQ(get32(z, 18), 0u);
  EXPECT_EQ(get32(z, 22), 0u);
  EXPECT_EQ(get16(z, 26), name.size());
  EXPECT_EQ(get16(z, 28), 0);
  // The 10-byte name sits right after the 30-byte fixed local header.
  EXPECT_EQ(std::string(z.begin() + 30, z.begin() + 30 + 10), name);
  const std::size_t data = 30 + name.size();
  EXPECT_EQ(Bytes(z.begin() + data, z.begin() + data + csize),
            Bytes(compressed->data.begin(), compressed->data.end()));

  // Data descriptor with its signature and 32-bit sizes.
  const std::size_t desc = data + csize;
  // The descriptor follows the data and takes 16 bytes (signature, CRC, two 32-bit sizes); the
  // central entry starts right after it.
  EXPECT_EQ(get32(z, desc), 0x08074b50u);
  EXPECT_EQ(get32(z, desc + 4), crc(content));
  EXPECT_EQ(get32(z, desc + 8), csize);
  EXPECT_EQ(get32(z, desc + 12), content.size());

  // Central directory entry.
  const std::size_t cd = desc + 16;
  EXPECT_EQ(get32(z, cd), 0x02014b50u);
  EXPECT_EQ(get16(z, cd + 4), 20); // made by
  EXPECT_EQ(get16(z, cd + 6), 20); // needed
  EXPECT_EQ(get16(z, cd + 8), 0x0008);
  EXPECT_EQ(get16(z, cd + 10), 8);
  EXPECT_EQ(get32(z, cd + 12), 0u);
  EXPECT_EQ(get32(z, cd + 16), crc(content));
  EXPECT_EQ(get32(z, cd + 20), csize);
  EXPECT_EQ(get32(z, cd + 24), content.size());
  EXPECT_EQ(get16(z, cd + 28), name.size());
  EXPECT_EQ(get16(z, cd + 30), 0);  // extra
  EXPECT_EQ(get16(z, cd + 32), 0);  // comment
  EXPECT_EQ(get16(z, cd + 34), 0);  // disk
  EXPECT_EQ(get16(z, cd + 36), 0);  // internal attributes
  EXPECT_EQ(get32(z, cd + 38), 0u); // external attributes
  // 0 because the only entry starts the archive.
  EXPECT_EQ(get32(z, cd + 42), 0u); // local header offset
  EXPECT_EQ(std::string(z.begin() + cd + 46, z.begin() + cd + 56), name);

  // End record, no comment, nothing after it.
  const std::size_t end = cd + 46 + name.size();
  // A 22-byte end record and nothing after it, so the archive carries no comment and no trailing
  // bytes.
  ASSERT_EQ(z.size(), end + 22);
  EXPECT_EQ(get32(z, end), 0x06054b50u);
  EXPECT_EQ(get32(z, end + 4), 0u);
  EXPECT_EQ(get16(z, end + 8), 1);
  EXPECT_EQ(get16(z, end + 10), 1);
  // One central entry: 46 fixed bytes plus the 10-byte name = 56.
  EXPECT_EQ(get32(z, end + 12), 46 + name.size());
  EXPECT_EQ(get32(z, end + 16), cd);
  EXPECT_EQ(get16(z, end + 20), 0);
}

// According to these cases, the 0x0800 flag is added on top of 0x0008 exactly when the name is
// valid UTF-8 and holds a byte below 0x20 or above 0x7D. Invalid UTF-8 is written with the plain
// flags.
TEST_F(ZipTest, Utf8FlagFollowsTheName) {
  struct Case {
    std::string name;
    bool utf8;
  } cases[] = {
      {"data/a.png", false},
      {"data/}.png", false}, // 0x7D is the last character left alone
      {"data/~.png", true},  // 0x7E
      {"data/a\x7f", true},
      {std::string("tab\tname"), true}, // below 0x20
      {"data/\xc3\xa9t\xc3\xa9.txt", true},
      {"\xf0\x9f\x98\x80", true},
      {"data/\xff.png", false},         // invalid UTF-8
      {"data/\xc3", false},             // truncated sequence
      {"data/\xc0\xaf", false},         // overlong "/"
      {"data/\xed\xa0\x80", false},     // surrogate
      {"data/\xf4\x90\x80\x80", false}, // above U+10FFFF
  };
  std::vector<Item> items;
  for (const auto& c : cases) items.push_back({c.name, toBytes("x")});
  Bytes z = writeArchive(items);

  // Walk the local headers in order, then check the directory through the reader.
  std::size_t pos = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(get32(z, pos), 0x04034b50u);
    // Each local header sits at a computed offset, so one wrong size would throw or misread in
    // every later case.
    EXPECT_EQ(get16(z, pos + 6), c.utf8 ? 0x0808 : 0x0008) << c.name;
    std::size_t nameLen = get16(z, pos + 26);
    // Compressing the same one-byte body again gives the data length the writer used; ZipWriter
    // output is deterministic, as shown below.
    auto ce = ZipWriter::compress(c.name, toBytes("x"));
    ASSERT_TRUE(ce.has_value());
    // Step over 30 header bytes, the name, the deflated data and the 16-byte descriptor.
    pos += 30 + nameLen + ce->data.size() + 16;
  }
  auto r = openBytes(z);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r->entries()[i].name, cases[i].name);
    // The reader must report the flags from the directory, not recompute them.
    EXPECT_EQ(r->entries()[i].flags, cases[i].utf8 ? 0x0808 : 0x0008) << cases[i].name;
  }
}

TEST_F(ZipTest, OutputIsDeterministicAndPipelineMatchesAdd) {
  std::vector<Item> items = {{"b/x.bin", sample(100'000, 7)}, {"e", {}}, {"a~", sample(10, 8)}};
  Bytes first = writeArchive(items);
  // Two runs must give the same bytes, so the output holds nothing that changes between runs.
  EXPECT_EQ(writeArchive(items), first);

  // Compressing the next entry on another thread while this one is written gives the same bytes.
  Bytes piped;
  ZipWriter w([&piped](std::span<const std::uint8_t> b) -> Result<> {
    piped.insert(piped.end(), b.begin(), b.end());
    return {};
  });
  // compress runs on its own thread and write only emits an entry already compressed. This lets
  // compression of the next entry overlap writing of the current one.
  auto next = std::async(std::launch::async,
                         [&] { return ZipWriter::compress(items[0].name, items[0].content); });
  for (std::size_t i = 0; i < items.size(); ++i) {
    // get waits for entry i. The task for i + 1 starts before entry i is written.
    auto e = next.get();
    ASSERT_TRUE(e.has_value());
    if (i + 1 < items.size())
      next = std::async(std::launch::async, [&, i] {
        return ZipWriter::compress(items[i + 1].name, items[i + 1].content);
      });
    ASSERT_TRUE(w.write(*e).has_value());
  }
  ASSERT_TRUE(w.close().has_value());
  // The pipelined output must match add byte for byte.
  EXPECT_EQ(piped, first);
}

TEST_F(ZipTest, StoredEntriesAreRead) {
  auto z = rawArchive({stored("a.txt", "stored content"), stored("empty", ""),
                       stored("b/c.bin", std::string(100'000, 'q'))});
  auto r = openBytes(z);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->entries().size(), 3u);
  EXPECT_EQ(r->entries()[0].method, kZipStored);
  for (const auto& [i, want] :
       {std::pair{0, std::string("stored content")}, std::pair{1, std::string()},
        std::pair{2, std::string(100'000, 'q')}}) {
    // 3000-byte chunks split the 100000-byte stored entry across many reads.
    auto got = streamEntry(*r, r->entries()[i], 3000);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, toBytes(want));
    auto all = r->readAll(r->entries()[i], 1 << 20);
    ASSERT_TRUE(all.has_value()) << all.error().text();
    EXPECT_EQ(*all, toBytes(want));
  }
}

TEST_F(ZipTest, CrcMismatchFailsAtTheEndOfTheEntry) {
  // Stored: one data byte altered; every byte is delivered, then the final read fails.
  auto z = rawArchive({stored("s", "0123456789abcdef")});
  // Offset 30 + 1 + 5 is byte 5 of the content: 30 header bytes, then the one-byte name "s".
  // Flipping its low bit leaves the length intact but breaks the CRC.
  z[30 + 1 + 5] ^= 0x01;
  auto r = openBytes(z, "s.zip");
  ASSERT_TRUE(r.has_value());
  auto er = r->openEntry(r->entries()[0]);
  ASSERT_TRUE(er.has_value());
  Bytes buf(64);
  auto n = er->read(buf);
  ASSERT_TRUE(n.has_value());
  // All 16 bytes arrive in one read before the CRC check, which only fails the read after them.
  EXPECT_EQ(*n, 16u);
  auto last = er->read(buf);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(errorOf(last), kZipChecksumError);
  EXPECT_FALSE(er->read(buf).has_value()); // stays failed
  // readAll checks the CRC as well.
  EXPECT_EQ(errorOf(r->readAll(r->entries()[0], 100)), kZipChecksumError);

  // Deflate: intact data, wrong CRC in the directory.
  Bytes d = writeArchive({{"x", sample(50'000, 9)}});
  // The end record's directory offset sits at size - 6; the central CRC is 16 bytes into the
  // entry.
  std::size_t cd = get32(d, d.size() - 6);
  set32(d, cd + 16, get32(d, cd + 16) ^ 0x80000000);
  auto rd = openBytes(d, "d.zip");
  ASSERT_TRUE(rd.has_value());
  auto got = streamEntry(*rd, rd->entries()[0]);
  // The deflate data is intact, yet the CRC in the directory must still fail the stream.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(errorOf(got), kZipChecksumError);
  EXPECT_EQ(errorOf(rd->readAll(rd->entries()[0], 1 << 20)), kZipChecksumError);
}

TEST_F(ZipTest, SizeDisagreeingWithDataIsRefused) {
  const Bytes content = sample(20'000, 10);
  const Bytes good = writeArchive({{"x", content}});
  const std::size_t cd = get32(good, good.size() - 6);
  for (std::int64_t delta : {-1, +1, -10'000}) {
    SCOPED_TRACE(delta);
    Bytes z = good;
    // cd + 24 is the declared uncompressed size in the central entry. The three deltas claim one
    // byte less, one byte more and half the real length.
    set32(z, cd + 24, static_cast<std::uint32_t>(content.size() + delta));
    auto r = openBytes(z);
    ASSERT_TRUE(r.has_value());
    auto er = r->openEntry(r->entries()[0]);
    ASSERT_TRUE(er.has_value());
    Bytes buf(4096);
    std::uint64_t total = 0;
    Result<std::size_t> n;
    while ((n = er->read(buf)) && *n > 0) total += *n;
    // The loop stops on an error or a 0 read, and an error is required. A short or long entry must
    // never end as if complete.
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(errorOf(n), kZipFormatError);
    EXPECT_LE(total, r->entries()[0].size); // never hands out more than declared
    EXPECT_FALSE(r->readAll(r->entries()[0], 1 << 20).has_value());
  }

  // Stored data longer than the declared size.
  RawEntry e = stored("s", "0123456789");
  // The CRC matches the first five bytes. A reader that simply stopped after the declared size
  // would pass the checksum, so the extra stored bytes themselves must cause the refusal.
  e.size = 5;
  e.crc32 = crc(toBytes("01234"));
  auto r = openBytes(rawArchive({e}), "s.zip");
  ASSERT_TRUE(r.has_value());
  auto got = streamEntry(*r, r->entries()[0], 3);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(errorOf(got), kZipFormatError);
  EXPECT_FALSE(r->readAll(r->entries()[0], 100).has_value());
}

TEST_F(ZipTest, UnsupportedMethodsAndEncryptionAreRefused) {
  struct Case {
    std::uint16_t method, flags;
    const char* error;
  } cases[] = {
      {12, 0, kZipUnsupportedMethod}, // bzip2
      {14, 0, kZipUnsupportedMethod}, // LZMA
      {93, 0, kZipUnsupportedMethod},       {kZipStored, 0x0001, kZipEncrypted},
      {kZipDeflate, 0x0041, kZipEncrypted},
  };
  for (const auto& c : cases) {
    RawEntry e = stored("f", "content");
    e.method = c.method;
    e.flags = c.flags;
    // "ok" follows the bad entry, so opening succeeds and the refusal comes per entry, from
    // openEntry and readAll.
    auto r = openBytes(rawArchive({e, stored("ok", "fine")}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(errorOf(r->openEntry(r->entries()[0])), c.error) << c.method;
    EXPECT_EQ(errorOf(r->readAll(r->entries()[0], 100)), c.error) << c.method;
    auto ok = r->readAll(r->entries()[1], 100); // the archive stays usable
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, toBytes("fine"));
  }
}

TEST_F(ZipTest, ReadAllChecksTheLimitFirst) {
  auto r = openBytes(writeArchive({{"x", sample(1000, 11)}}));
  ASSERT_TRUE(r.has_value());
  // The limit is inclusive: 999 is one byte short of the 1000-byte entry.
  EXPECT_EQ(errorOf(r->readAll(r->entries()[0], 999)), kZipTooLarge);
  EXPECT_TRUE(r->readAll(r->entries()[0], 1000).has_value());

  // A directory claiming an enormous entry fails without allocating it.
  auto big = rawArchive({stored("s", "tiny")}, true);
  // The directory starts after the single local header: 30 fixed bytes, the one-byte name and the
  // four data bytes.
  std::size_t cd = 30 + 1 + 4;
  // Past the 46-byte central header, the one-byte name and the 4-byte extra header lies the first
  // ZIP64 value, the declared size, set here to 0x7F in every byte.
  for (int i = 0; i < 8; ++i) big[cd + 46 + 1 + 4 + i] = 0x7F; // ZIP64 uncompressed size
  auto rb = openBytes(big, "big.zip");
  ASSERT_TRUE(rb.has_value()) << rb.error().text();
  // Opening accepts the huge size.
  EXPECT_EQ(rb->entries()[0].size, 0x7F7F7F7F7F7F7F7Full);
  // readAll refuses by comparing sizes before reading anything.
  EXPECT_EQ(errorOf(rb->readAll(rb->entries()[0], 1 << 30)), kZipTooLarge);
  // Streaming fails because only four bytes back the claim.
  EXPECT_EQ(errorOf(streamEntry(*rb, rb->entries()[0])), kZipFormatError);

  // A few deflated bytes cannot expand to a size the caller would allow.
  RawEntry bomb{"bomb", kZipDeflate, 0, {0x03, 0x00}, std::uint64_t{1} << 40, 0};
  auto rbomb = openBytes(rawArchive({bomb}, true), "bomb.zip");
  ASSERT_TRUE(rbomb.has_value());
  // The 2^41 limit lets the size through, so the rejection must come from the data ending far
  // short of the declared size.
  EXPECT_EQ(errorOf(rbomb->readAll(rbomb->entries()[0], std::uint64_t{1} << 41)), kZipFormatError);
}

TEST_F(ZipTest, MalformedFilesAreRefused) {
  const Bytes good = writeArchive({{"a", sample(3000, 12)}, {"b/c", toBytes("text")}, {"e", {}}});

  // Every truncation fails at opening or at reading, never crashes.
  for (std::size_t len = 0; len < good.size(); ++len) {
    // Every prefix shorter than the whole archive: opening must fail with a format error, or else
    // at least one entry must fail to read.
    auto r = openBytes(std::span(good).first(len));
    if (!r) {
      EXPECT_EQ(errorOf(r), kZipFormatError) << len;
      continue;
    }
    bool failed = false;
    // |= keeps the failure flag once any entry has failed.
    for (const auto& e : r->entries()) failed |= !streamEntry(*r, e).has_value();
    EXPECT_TRUE(failed) << len;
  }

  // Every single corrupted byte either fails with a zip error or leaves the contents intact.
  const std::vector<Bytes> want = {sample(3000, 12), toBytes("text"), {}};
  // Flipping each byte with 0xA5 in turn: a read must fail with an error text starting "zip: " or
  // return the original content. A flip in a field the reader ignores may leave everything
  // readable.
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    Bytes z = good;
    z[pos] ^= 0xA5;
    auto r = openBytes(z);
    if (!r) {
      EXPECT_EQ(r.error().text().rfind("zip: ", 0), 0u) << pos;
      continue;
    }
    for (std::size_t i = 0; i < r->entries().size(); ++i) {
      auto s = streamEntry(*r, r->entries()[i], 500);
      auto a = r->readAll(r->entries()[i], 1 << 20);
      // Streaming and readAll must agree on whether the entry is readable.
      ASSERT_EQ(s.has_value(), a.has_value()) << pos;
      if (!s) {
        EXPECT_EQ(s.error().text().rfind("zip: ", 0), 0u) << pos << " " << s.error().text();
        continue;
      }
      // A flip must not change the entry count before want is indexed by it.
      ASSERT_EQ(r->entries().size(), want.size());
      EXPECT_EQ(*s, want[i]) << pos;
      EXPECT_EQ(*a, want[i]) << pos;
    }
  }

  // Directories that lie about themselves.
  const std::size_t end = good.size() - 22;
  // Writes the low width bytes of v at `at`, little-endian, into a copy of the good archive.
  // Relative to the end record, +10 is the total count, +12 the directory size and +16 the
  // directory offset. Relative to the first central entry, +28 is the name length, +30 the extra
  // length and +42 the local header offset.
  auto patched = [&](std::size_t at, std::uint32_t v, int width) {
    Bytes z = good;
    for (int i = 0; i < width; ++i) z[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return z;
  };
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"garbage", sample(5000, 13)},
      {"empty file", {}},
      {"count beyond the directory size", patched(end + 10, 0xFFFF, 2)},
      {"directory offset past the file", patched(end + 16, 0x7FFFFFFF, 4)},
      {"directory size past the end record", patched(end + 12, 0x10000, 4)},
      {"saturated offset without ZIP64 field", patched(get32(good, end + 16) + 42, 0xFFFFFFFF, 4)},
      {"name longer than the directory", patched(get32(good, end + 16) + 28, 0xFFFF, 2)},
      {"extra field longer than the directory", patched(get32(good, end + 16) + 30, 0x4000, 2)},
      {"bad directory signature", patched(get32(good, end + 16), 0x12345678, 4)},
      {"end record without ZIP64 end",
       [&] {
         // Adds a 20-byte locator before the end record pointing at an offset far past the file,
         // where no ZIP64 end record exists.
         Bytes z = good;
         Bytes loc;
         put32(loc, 0x07064b50);
         put32(loc, 0);
         put64(loc, 0xFFFFFFFFFFFFull);
         put32(loc, 1);
         z.insert(z.begin() + static_cast<std::ptrdiff_t>(end), loc.begin(), loc.end());
         return z;
       }()},
      {"ZIP64 count beyond the directory size",
       [] {
         // In the ZIP64 end record, +24 and +32 are the two 8-byte entry counts. Setting byte 5
         // adds 2^40 to each.
         Bytes z = rawArchive({stored("a", "x")}, true);
         std::size_t end64 = z.size() - 22 - 20 - 56;
         z[end64 + 24 + 5] = 0x01; // 2^40 entries
         z[end64 + 32 + 5] = 0x01;
         return z;
       }()},
      {"ZIP64 directory size beyond the file",
       [] {
         // +40 is the 8-byte directory size in the ZIP64 end record.
         Bytes z = rawArchive({stored("a", "x")}, true);
         z[z.size() - 22 - 20 - 56 + 40 + 5] = 0x01; // 2^40 bytes, to be refused unread
         return z;
       }()},
  };
  for (const auto& c : cases) {
    auto r = openBytes(c.data);
    // Each case has to be caught when the archive is opened, not when an entry is read.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(errorOf(r), kZipFormatError) << c.what;
  }

  // A local header offset that points at nothing.
  Bytes z = good;
  // Offset 7 lies inside the file, so opening succeeds, but no local header starts there.
  set32(z, get32(good, end + 16) + 42, 7);
  auto r = openBytes(z);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(errorOf(r->openEntry(r->entries()[0])), kZipFormatError);
}

// The system error passes through as not-found, and its text names the file.
TEST_F(ZipTest, MissingFileGivesTheSystemError) {
  auto r = ZipReader::open(dir_ / "none.zip");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().notFound()) << r.error().text();
  EXPECT_NE(r.error().text().find("none.zip"), std::string::npos);
}

// Written by Python's zipfile module: a deflated entry, a stored one, a deflated entry written
// with force_zip64=True (ZIP64 extra field in its local header) and an empty one.
constexpr unsigned char kPythonZip[] = "\x50\x4b\x03\x04\x14\x00\x00\x00\x08\x00\x25\x41\xc7\x52"
                                       "\xa2\x3c\xef\x51\x10\x00\x00\x00\x60\x00"
                                       "\x00\x00\x09\x00\x00\x00\x68\x65\x6c\x6c\x6f\x2e\x74\x78"
                                       "\x74\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x27"
                                       "\xb9\x30\x44\xc8\x14\x07\x00\x50\x4b\x03\x04\x14\x00\x00"
                                       "\x00\x00\x00\x25\x41\xc7\x52\x71\x21\x20"
                                       "\x05\x30\x00\x00\x00\x30\x00\x00\x00\x0e\x00\x00\x00\x64"
                                       "\x69\x72\x2f\x73\x74\x6f\x72\x65\x64\x2e"
                                       "\x62\x69\x6e\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"
                                       "\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"
                                       "\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x22"
                                       "\x23\x24\x25\x26\x27\x28\x29\x2a\x2b\x2c"
                                       "\x2d\x2e\x2f\x50\x4b\x03\x04\x2d\x00\x00\x00\x08\x00\x25"
                                       "\x41\xc7\x52\xde\x79\x2a\x82\xff\xff\xff"
                                       "\xff\xff\xff\xff\xff\x09\x00\x14\x00\x7a\x69\x70\x36\x34"
                                       "\x2e\x74\x78\x74\x01\x00\x10\x00\x39\x00"
                                       "\x00\x00\x00\x00\x00\x00\x18\x00\x00\x00\x00\x00\x00\x00"
                                       "\x4b\xcb\x2f\x4a\x4e\x4d\x51\xa8\xca\x2c"
                                       "\x30\x33\x51\x48\xcd\x2b\x29\xaa\xe4\x4a\x23\x4a\x08\x00"
                                       "\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00"
                                       "\x25\x41\xc7\x52\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                       "\x00\x00\x05\x00\x00\x00\x65\x6d\x70\x74"
                                       "\x79\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x08\x00\x25"
                                       "\x41\xc7\x52\xa2\x3c\xef\x51\x10\x00\x00"
                                       "\x00\x60\x00\x00\x00\x09\x00\x00\x00\x00\x00\x00\x00\x00"
                                       "\x00\x00\x00\x80\x01\x00\x00\x00\x00\x68"
                                       "\x65\x6c\x6c\x6f\x2e\x74\x78\x74\x50\x4b\x01\x02\x14\x03"
                                       "\x14\x00\x00\x00\x00\x00\x25\x41\xc7\x52"
                                       "\x71\x21\x20\x05\x30\x00\x00\x00\x30\x00\x00\x00\x0e\x00"
                                       "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                       "\x80\x01\x37\x00\x00\x00\x64\x69\x72\x2f\x73\x74\x6f\x72"
                                       "\x65\x64\x2e\x62\x69\x6e\x50\x4b\x01\x02"
                                       "\x2d\x03\x2d\x00\x00\x00\x08\x00\x25\x41\xc7\x52\xde\x79"
                                       "\x2a\x82\x18\x00\x00\x00\x39\x00\x00\x00"
                                       "\x09\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x01"
                                       "\x93\x00\x00\x00\x7a\x69\x70\x36\x34\x2e"
                                       "\x74\x78\x74\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x00"
                                       "\x00\x25\x41\xc7\x52\x00\x00\x00\x00\x00"
                                       "\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00"
                                       "\x00\x00\x00\x00\x00\x80\x01\xe6\x00\x00"
                                       "\x00\x65\x6d\x70\x74\x79\x50\x4b\x05\x06\x00\x00\x00\x00"
                                       "\x04\x00\x04\x00\xdd\x00\x00\x00\x09\x01"
                                       "\x00\x00\x00\x00";

// Concatenates n copies of s; any n of 0 or below gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ZipTest, ReadsAnArchiveFromAnotherWriter) {
  // sizeof counts the NUL the string literal appends; - 1 drops it.
  auto r = openBytes(std::span(kPythonZip, sizeof kPythonZip - 1));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Bytes seq;
  for (int i = 0; i < 48; ++i) seq.push_back(static_cast<std::uint8_t>(i));
  const std::vector<std::pair<std::string, Bytes>> want = {
      {"hello.txt", toBytes(repeat("hello hello hello hello\n", 4))},
      {"dir/stored.bin", seq},
      {"zip64.txt", toBytes(repeat("forced zip64 entry\n", 3))},
      {"empty", {}},
  };
  ASSERT_EQ(r->entries().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& e = r->entries()[i];
    EXPECT_EQ(e.name, want[i].first);
    EXPECT_EQ(e.size, want[i].second.size());
    // Odd 7-byte chunks make reads straddle the boundaries of the deflate output.
    auto s = streamEntry(*r, e, 7);
    ASSERT_TRUE(s.has_value()) << e.name << ": " << s.error().text();
    EXPECT_EQ(*s, want[i].second);
    auto a = r->readAll(e, 1000);
    ASSERT_TRUE(a.has_value()) << e.name << ": " << a.error().text();
    EXPECT_EQ(*a, want[i].second);
  }
}

TEST_F(ZipTest, ReadsZip64Records) {
  // Sizes and offsets only in ZIP64 extra fields, counts only in the ZIP64 end record.
  auto z = rawArchive({stored("a", "first"), stored("b", ""), stored("c", std::string(5000, 'c'))},
                      true);
  auto r = openBytes(z);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->entries().size(), 3u);
  EXPECT_EQ(r->entries()[2].size, 5000u);
  // 2 * 30 + 2 + 5 = 67: two local headers with one-byte names and the five bytes of "first"
  // before the third header.
  EXPECT_EQ(r->entries()[2].localHeaderOffset, 2u * 30 + 2 + 5);
  auto c = streamEntry(*r, r->entries()[2]);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(*c, toBytes(std::string(5000, 'c')));

  // The writer's ZIP64 forms: a size beyond 32 bits (declared only; the data stays small).
  auto e = ZipWriter::compress("huge", toBytes("small"));
  ASSERT_TRUE(e.has_value());
  // A declared size above 32 bits makes write emit ZIP64 forms, while the stored data stays five
  // bytes long.
  e->size = 0x123456789ull;
  Bytes out;
  ZipWriter w([&out](std::span<const std::uint8_t> b) -> Result<> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  ASSERT_TRUE(w.add("before", toBytes("x")).has_value());
  ASSERT_TRUE(w.write(*e).has_value());
  ASSERT_TRUE(w.close().has_value());
  auto rw = openBytes(out, "w.zip");
  ASSERT_TRUE(rw.has_value()) << rw.error().text();
  ASSERT_EQ(rw->entries().size(), 2u);
  EXPECT_EQ(rw->entries()[1].size, 0x123456789ull);
  EXPECT_EQ(rw->entries()[1].compressedSize, e->data.size());
  // The second header follows the first entry's compressed data, its 30-byte header with the
  // 6-byte name "before", and a 16-byte descriptor with 32-bit sizes.
  EXPECT_EQ(rw->entries()[1].localHeaderOffset, rw->entries()[0].compressedSize + 30 + 6 + 16);
  EXPECT_EQ(get16(out, rw->entries()[1].localHeaderOffset + 4), 45); // version needed
  EXPECT_FALSE(streamEntry(*rw, rw->entries()[1]).has_value());      // 5 bytes, not 4.5 GiB
  // The entry before the ZIP64 one is still read correctly.
  auto first = rw->readAll(rw->entries()[0], 10);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, toBytes("x"));
}

TEST_F(ZipTest, ManyEntriesUseTheZip64EndRecord) {
  // More than 65535 entries, which a 16-bit count field cannot hold.
  constexpr std::size_t kCount = 70'000;
  Bytes out;
  ZipWriter w([&out](std::span<const std::uint8_t> b) -> Result<> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  // One compressed body under many names keeps this quick.
  auto e = ZipWriter::compress("f", toBytes("same"));
  ASSERT_TRUE(e.has_value());
  for (std::size_t i = 0; i < kCount; ++i) {
    e->name = "f" + std::to_string(i);
    ASSERT_TRUE(w.write(*e).has_value());
  }
  ASSERT_TRUE(w.close().has_value());
  // out.size() - 12 is the total-count field of the 22-byte classic end record.
  EXPECT_EQ(get16(out, out.size() - 12), 0xFFFF); // count saturated in the classic end record
  // The 20-byte ZIP64 locator sits directly before the classic end record.
  EXPECT_EQ(get32(out, out.size() - 22 - 20), 0x07064b50u);
  auto r = openBytes(out);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->entries().size(), kCount);
  // Checks the first entry, index 65535 (the first one past the 16-bit range) and the last.
  for (std::size_t i : {std::size_t{0}, std::size_t{65'535}, kCount - 1}) {
    const auto& e = r->entries()[i];
    EXPECT_EQ(e.name, "f" + std::to_string(i));
    auto a = r->readAll(e, 100);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, toBytes("same"));
  }
}

TEST_F(ZipTest, WriteErrorsAreReturnedAndSticky) {
  std::size_t budget = 100;
  // The sink refuses any single span larger than the remaining budget, so the small first add fits
  // in 100 bytes and the 10000-byte one does not.
  ZipWriter w([&budget](std::span<const std::uint8_t> b) -> Result<> {
    if (b.size() > budget)
      return fail(Error("write: No space left on device",
                        std::make_error_code(std::errc::no_space_on_device)));
    budget -= b.size();
    return {};
  });
  ASSERT_TRUE(w.add("a", toBytes("small")).has_value());
  auto big = w.add("b", sample(10'000, 14));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(codeOf(big), std::errc::no_space_on_device);
  // Raising the budget must not revive the writer. The first error is returned by every later add
  // and by each close.
  budget = 1 << 30; // later calls repeat the first error even when the output recovers
  EXPECT_EQ(codeOf(w.add("c", toBytes("z"))), std::errc::no_space_on_device);
  EXPECT_EQ(codeOf(w.close()), std::errc::no_space_on_device);
  EXPECT_FALSE(w.close().has_value());
}

TEST_F(ZipTest, FullDiskIsReportedByClose) {
  // /dev/full accepts opening but fails every write with ENOSPC.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto w = ZipWriter::create("/dev/full");
  ASSERT_TRUE(w.has_value()) << w.error().text();
  // Small writes sit in the stream buffer, so the failure shows at close at the latest.
  auto added = w->add("a", toBytes("abc"));
  auto closed = w->close();
  ASSERT_FALSE(added.has_value() && closed.has_value());
  // Takes the error from whichever call failed first. The message must carry the path as well as
  // the code.
  const Error& err = added ? closed.error() : added.error();
  EXPECT_EQ(err.code, std::errc::no_space_on_device) << err.text();
  EXPECT_NE(err.text().find("/dev/full"), std::string::npos) << err.text();
}

// An independent reader checks the writer's output when python3 is available.
TEST_F(ZipTest, OutputReadableByPythonZipfile) {
  // A nonzero status means python3 is absent or cannot import zipfile; the test is skipped, not
  // failed.
  if (std::system("python3 -c \"import zipfile\"") != 0) GTEST_SKIP() << "no python3";
  std::vector<Item> items = {{"data/a.png", sample(40'000, 15)},
                             {"empty", {}},
                             {"data/x~y.txt", toBytes("tilde")},
                             {"d/\xc3\xa9.txt", toBytes("utf8 name")}};
  Bytes z = writeArchive(items);
  writeFile(dir_ / "out.zip", z);
  // testzip reads every entry and checks its CRC. The script then writes one line per entry: name,
  // size, flag bits, method and year.
  std::ofstream(dir_ / "check.py") <<
      R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        for i in z.infolist():
            out.write("%s|%d|%d|%d|%d\n" % (i.filename, i.file_size, i.flag_bits, i.compress_type,
                                            i.date_time[0]))
)";
  // Each path is quoted so the shell passes it as one argument.
  std::string cmd = "python3 \"" + pathString(dir_ / "check.py") + "\" \"" +
                    pathString(dir_ / "out.zip") + "\" \"" + pathString(dir_ / "list.txt") + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ / "list.txt", std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  // Flag 8 for plain names and 2056 (0x0808) for the names with '~' and the UTF-8 name. Method 8
  // for all, including the empty entry. Year 1980 because zipfile reads a zero date field as 1980.
  EXPECT_EQ(got.str(), "data/a.png|40000|8|8|1980\n"
                       "empty|0|8|8|1980\n"
                       "data/x~y.txt|5|2056|8|1980\n"
                       "d/\xc3\xa9.txt|9|2056|8|1980\n");
}

} // namespace
} // namespace varnok
