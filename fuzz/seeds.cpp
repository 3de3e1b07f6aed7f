// fuzz-seeds OUTDIR: writes the starting corpus of every fuzz target, OUTDIR/<target>/<name>,
// from valid inputs made by the real writers (a signed manifest, archives of the ZIP writer,
// patches of the publisher's encoder) and by hand where no writer exists (recordings,
// requests, minidump headers, log lines, Content-Range headers, JSON).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cam-helper/record.hpp"
#include "cam-helper/sessions.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/zip.hpp"
#include "fuzz/fuzz_support.hpp"
#include "game-updater/delta.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/manifest.hpp"
#include "tools/varnok-release/delta_encoder.hpp"

using namespace varnok;
namespace fs = std::filesystem;

namespace {

// Root of every seed path; main sets it before any seed is written.
fs::path outDir;
// Number of files written, reported at the end of main.
int written = 0;

// Writes bytes to outDir/target/name, creating the directory and replacing any file there. The
// stream is checked after the write, so a file that failed to open also ends the program with
// status 1.
void seed(std::string_view target, std::string_view name, std::string_view bytes) {
  const fs::path dir = outDir / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz-seeds: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
  ++written;
}

// Unwraps a result, or ends the program with status 1 printing what and the error text.
template <class T> T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "fuzz-seeds: %s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void must(Result<> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "fuzz-seeds: %s: %s\n", what, r.error().text().c_str());
    std::exit(1);
  }
}

// The low `bytes` bytes of v, least significant first, higher bytes dropped: le(0x0102, 2) is
// "\x02\x01".
std::string le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// e.g. repeat("ab", 3) is "ababab".
std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Text that compresses and patches like a game file: lines that repeat with small changes.
std::string content(std::string_view tag, int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i)
    s += std::string(tag) + " item " + std::to_string(i) + " weight " + std::to_string(i * 7 % 13) +
         "\n";
  return s;
}

// --- manifests -----------------------------------------------------------------------------

Manifest releaseManifest() {
  Manifest m;
  // Schema 1 and channel "stable" match what fuzz-manifest checks on every manifest that verifies.
  m.Schema = 1;
  m.Version = "1.2.0";
  m.Channel = "stable";
  const std::string init = "dofile('/modules/corelib/corelib.otmod')\n";
  m.Files["init.lua"] = File{hash(init), static_cast<std::int64_t>(init.size()), {}};
  m.Files["modules/corelib/corelib.otmod"] = File{hash("Module\n  name: corelib\n"), 22, {}};
  m.Files["modules/game_interface/interface.otmod"] = File{hash("Module\n"), 7, {}};
  const std::string sprites = content("sprite", 400);
  File big{hash(sprites), static_cast<std::int64_t>(sprites.size()), {}};
  // Each delta's base hash (390 or 380 lines) differs from the file's 400-line hash, and each size
  // is far below the file's, as fuzz-manifest requires of every delta.
  big.Deltas.push_back(Delta{kDeltaFormat, hash(content("sprite", 390)), 9000, hash("patch"), 812});
  big.Deltas.push_back(Delta{kDeltaFormat, hash(content("sprite", 380)), 8800, hash("p2"), 900});
  m.Files["data/things/sprites.dat"] = std::move(big);
  // With size 0 no delta could be smaller than the file, so it carries none.
  m.Files["layouts/default/styles/10-buttons.otui"] = File{hash(""), 0, {}};
  return m;
}

void manifestSeeds() {
  const Manifest m = releaseManifest();
  const std::string payload = manifestJSON(m);
  seed("manifest", "release.json", payload);

  // The same release without the only file that has deltas.
  Manifest small = m;
  small.Files.erase("data/things/sprites.dat");
  seed("manifest", "without-patches.json", manifestJSON(small));
  // Lenient decoding: schema keys in two cases, an unknown member, a null deltas list and init.lua
  // given twice.
  seed("manifest", "lenient.json",
       R"({"SCHEMA":1,"version":"0.9","Channel":"stable","unknown":[1,{"a":null}],)"
       R"("files":{"init.lua":{"sha256":")" +
           hash("a") + R"(","size":1},"modules/corelib/corelib.otmod":{"sha256":")" + hash("b") +
           R"(","size":1,"deltas":null},"modules/game_interface/interface.otmod":{"sha256":")" +
           hash("c") + R"(","size":1},"init.lua":{"sha256":")" + hash("d") +
           R"(","size":1}},"schema":1})");

  // The Base64 payload and its signature from fuzz::signature, the pair the envelope target
  // verifies with the development key.
  const Envelope env{base64Encode(asBytes(payload)), fuzz::signature(payload)};
  seed("manifest-envelope", "release.json", envelopeJSON(env));
  // The installed state wraps the same envelope with the release version and the hash of the text
  // "archive".
  seed("manifest-envelope", "current.json", stateJSON(State{m.Version, hash("archive"), env}));
  // The same payload with an empty signature.
  seed("manifest-envelope", "unsigned.json",
       envelopeJSON(Envelope{base64Encode(asBytes(payload)), ""}));
}

// Release names and near variants: dot segments, doubled, leading and trailing slashes, case, a
// backslash, a colon and non-ASCII bytes; each becomes name-<index>.
void validPathSeeds() {
  const char* names[] = {"init.lua",
                         "data/things/sprites.dat",
                         "modules/corelib/corelib.otmod",
                         "modules/game_interface/interface.otmod",
                         "layouts/default/styles/10-buttons.otui",
                         "data/../init.lua",
                         "data//x",
                         "data/./x",
                         "data/x/",
                         "/data/x",
                         "Init.lua",
                         "data",
                         "scripts/a.lua",
                         "data\\x",
                         "data/c:x",
                         "modules/..",
                         "layouts/.../x",
                         "data/\xC3\xA9t\xC3\xA9.png"};
  int i = 0;
  for (const char* n : names) seed("valid-path", "name-" + std::to_string(i++), n);
}

// --- archives ------------------------------------------------------------------------------

std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  // Collects what the writer emits into out; a failing add or close ends the program.
  ZipWriter w([&out](std::span<const std::uint8_t> b) -> Result<> {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  for (const auto& [name, data] : entries) must(w.add(name, data), "archive entry");
  must(w.close(), "close archive");
  return out;
}

// One stored entry described through ZIP64 extra fields, which the writer only uses for
// archives beyond 4 GiB.
std::string zip64Stored(std::string_view name, std::string_view data) {
  // The CRC comes from the writer's compress step; the data itself is written stored, not
  // compressed.
  const std::uint32_t crc = [&] {
    auto e = must(ZipWriter::compress(name, asBytes(data)), "crc");
    return e.crc32;
  }();
  // Both 32-bit sizes are 0xFFFFFFFF, leaving the real ones to the 20-byte extra field after the
  // name: 2 bytes id, 2 bytes length 16, then two 8-byte sizes.
  std::string local = le(0x04034b50, 4) + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(crc, 4) +
                      le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(name.size(), 2) + le(20, 2) +
                      std::string(name) + le(1, 2) + le(16, 2) + le(data.size(), 8) +
                      le(data.size(), 8) + std::string(data);
  // 24 bytes here: both sizes and the local header's offset, 0 because it starts the archive.
  const std::string extra =
      le(1, 2) + le(24, 2) + le(data.size(), 8) + le(data.size(), 8) + le(0, 8);
  // Its offset field is 0xFFFFFFFF as well, pointing the reader to the extra field.
  std::string central = le(0x02014b50, 4) + le(45, 2) + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                        le(crc, 4) + le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(name.size(), 2) +
                        le(extra.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                        le(0xFFFFFFFF, 4) + std::string(name) + extra;
  // The directory follows the single local entry, and the ZIP64 end record follows the directory.
  const std::uint64_t dirOffset = local.size();
  const std::uint64_t end64At = dirOffset + central.size();
  // 44 is the record's length after its first 12 bytes (2+2+4+4+8+8+8+8), then one entry on this
  // disk and in all, the directory size and offset.
  std::string end64 = le(0x06064b50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
                      le(1, 8) + le(1, 8) + le(central.size(), 8) + le(dirOffset, 8);
  // Gives the ZIP64 end record's position, end64At.
  std::string locator = le(0x07064b50, 4) + le(0, 4) + le(end64At, 8) + le(1, 4);
  // Counts, size and offset hold only maximum values, leaving them to the ZIP64 records.
  std::string end = le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(0xFFFF, 2) + le(0xFFFF, 2) +
                    le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(0, 2);
  return local + central + end64 + locator + end;
}

void zipSeeds() {
  // A large compressible file, an empty file and a non-ASCII name.
  seed("zip", "release.zip",
       archive({{"data/things/sprites.dat", content("sprite", 2000)},
                {"init.lua", "dofile('x')\n"},
                {"layouts/default/empty.otui", ""},
                {"modules/corelib/corelib.otmod", "Module\n  name: corelib\n"},
                {"modules/game_interface/\xC3\xA9t\xC3\xA9.otmod", "Module\n"}}));
  seed("zip", "one.zip", archive({{"init.lua", "x"}}));
  seed("zip", "empty.zip", archive({}));
  // Two entries with the same name.
  seed("zip", "duplicate.zip", archive({{"init.lua", "a"}, {"init.lua", "a"}}));
  // An entry above the size the archive check inflates whole, so that it streams it.
  seed("zip", "large-entry.zip",
       archive({{"data/zeros.bin", std::string((4 << 20) + 4096, '\0')}, {"init.lua", "x"}}));
  seed("zip", "zip64-stored.zip", zip64Stored("data/raw.bin", "stored bytes, not deflated"));
}

// --- patches -------------------------------------------------------------------------------

void deltaSeeds() {
  // The target replaces 40 bytes at offset 500 with a 39-byte text, then appends 20 bytes.
  const std::string base = content("sprite", 120);
  std::string target = base;
  target.replace(500, 40, "changed bytes in the middle of the file");
  target += "appended at the end\n";

  // A real patch from base to target and one from base to itself.
  const std::string patch = must(release::encodeDelta(base, target), "encode");
  const std::string same = must(release::encodeDelta(base, base), "encode");
  // Seed header after the mode byte: target size in 4 bytes, base length in 2, then the base.
  const auto head = [&](std::uint64_t targetSize) {
    return le(targetSize, 4) + le(base.size(), 2) + base;
  };
  // Mode 0: patch objects as fetched.
  seed("delta", "object-target", std::string(1, '\0') + head(target.size()) + patch);
  seed("delta", "object-base", std::string(1, '\0') + head(base.size()) + same);
  // Mode 1: the operations, gzipped by the target.
  // Copies and a literal that rebuild the base, so that the result verifies.
  const std::string ops =
      encodeDeltaOps(base.size(), {DeltaOp::copy(0, 100), DeltaOp::literal(base.substr(100, 7)),
                                   DeltaOp::copy(107, 50), DeltaOp::copy(157, base.size() - 157)});
  // The pieces add up: 100 + 7 + 50 + (size - 157) = size.
  seed("delta", "ops-base", std::string(1, '\1') + head(base.size()) + ops);
  // A 4-byte target from an empty base by one literal.
  seed("delta", "ops-literal",
       std::string(1, '\1') + le(4, 4) + le(0, 2) + encodeDeltaOps(4, {DeltaOp::literal("abcd")}));
  // Mode 2: pairs for the encoder.
  seed("delta", "pair", std::string(1, '\2') + le(base.size(), 2) + base + target);
  // Mode 2 with an empty base and nothing after it.
  seed("delta", "pair-empty", std::string(1, '\2') + le(0, 2));
  // A 64-byte base of "ab" and a 141-byte target (80 + 1 + 60) of the same pattern broken once by
  // "x".
  seed("delta", "pair-repeat",
       std::string(1, '\2') + le(64, 2) + repeat("ab", 32) + repeat("ab", 40) + "x" +
           repeat("ab", 30));
}

// --- cam-helper ----------------------------------------------------------------------------

constexpr char kCamToken[] = "0123456789abcdef0123456789abcdef";
constexpr char kStoredID[] = "00112233445566778899aabbccddeeff";

// A JSON POST with token, client, command and any extra members; a blank line ends the headers
// before the body.
std::string camRequest(std::string_view command, std::string_view extra = {},
                       std::string_view headers = "Content-Type: application/json\n") {
  std::string body = std::string(R"({"token":")") + kCamToken +
                     R"(","client":"engine-1","command":")" + std::string(command) + "\"";
  if (!extra.empty()) body += "," + std::string(extra);
  body += "}";
  return "POST /\n" + std::string(headers) + "\n" + body;
}

// The separator goes only between requests, never after the last one.
std::string joined(const std::vector<std::string>& requests) {
  std::string s;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i) s += fuzz::kRequestSeparator;
    s += requests[i];
  }
  return s;
}

void camSeeds() {
  // A session whose features hold a null.
  const std::string session =
      R"("session":{"character":"Knight","world":"Varnokia","host":"127.0.0.1","version":792,"features":[1,2,null]})";
  seed("cam-helper", "ping", camRequest("ping"));
  seed("cam-helper", "session",
       joined({camRequest("begin", session), camRequest("confirm", R"("id":"@id@")"),
               camRequest("list"), camRequest("finish", R"("id":"@id@")")}));
  // A begin carrying a Recording header, then playback commands on the same id.
  seed(
      "cam-helper", "recorded",
      joined({camRequest("begin", session, "Recording: < 0 0a0b|> 700 ff|< 1200 0102|< 1300 03|\n"),
              camRequest("confirm", R"("id":"@id@")"), camRequest("finish", R"("id":"@id@")"),
              camRequest("play", R"("id":"@id@")"), camRequest("seek", R"("seconds":1)"),
              camRequest("list")}));
  // Finished without a confirm.
  seed("cam-helper", "unconfirmed",
       joined({camRequest("begin", session), camRequest("finish", R"("id":"@id@")")}));
  // kStoredID for commands on a stored session.
  const std::string id = std::string(R"("id":")") + kStoredID + "\"";
  seed("cam-helper", "replay",
       joined({camRequest("play", id), camRequest("status"),
               camRequest("pause", R"("paused":true)"), camRequest("speed", R"("speed":2.5)"),
               camRequest("seek", R"("seconds":1)"), camRequest("attach", R"("key":[1,2,3,4])"),
               camRequest("attach", R"("key":[5,6,7,8])"), camRequest("stop")}));
  // A GET, a wrong token, no client, cut-off JSON, text after the body and an unknown command.
  seed("cam-helper", "refused",
       joined({"GET /\n\n", "POST /\n\n{\"token\":\"wrong\",\"client\":\"x\",\"command\":\"ping\"}",
               "POST /\n\n{\"token\":\"" + std::string(kCamToken) + "\",\"command\":\"ping\"}",
               "POST /\n\n[1,2", camRequest("ping") + " trailing text", camRequest("nope")}));
}

// --- update bridge -------------------------------------------------------------------------

void bridgeSeeds() {
  // Every endpoint sits under this path prefix.
  const std::string prefix = "/0123456789abcdef0123456789abcdef/";
  // Method, prefixed endpoint, headers (a loopback Host by default) and the blank line ending
  // them.
  auto req = [&](std::string_view method, std::string_view endpoint,
                 std::string_view headers = "Host: 127.0.0.1:40123\n") {
    return std::string(method) + " " + prefix + std::string(endpoint) + "\n" +
           std::string(headers) + "\n";
  };
  // Scene byte: 1 starts an update first, 2 makes runs fail, 4 makes opening fail, 8 ends the
  // game after an open.
  seed("bridge", "ready-open",
       "\x01" + joined({req("GET", "status"), req("POST", "open"), req("POST", "ready"),
                        req("GET", "status")}));
  // Scene 0x03 = 1 | 2, 0x05 below = 1 | 4 and 0x09 = 1 | 8, per the bits above.
  seed("bridge", "failed-retry",
       "\x03" + joined({req("GET", "status"), req("POST", "retry"), req("GET", "status?x=1")}));
  seed("bridge", "open-fails",
       "\x05" + joined({req("POST", "open"), req("GET", "status"), req("POST", "retry")}));
  seed("bridge", "game-ends",
       "\x09" + joined({req("POST", "open"), req("POST", "ready"), req("POST", "retry")}));
  // A foreign Host, Origin headers, a path without the prefix, a PUT and an unknown endpoint.
  seed("bridge", "refused",
       std::string("\x01") +
           joined({req("GET", "status", "Host: example.com\n"),
                   req("GET", "status", "Host: 127.0.0.1\nOrigin: http://evil.example\n"),
                   req("GET", "status", "Host: 127.0.0.1:40123\nOrigin: http://127.0.0.1:40123\n"),
                   "GET /status\nHost: 127.0.0.1\n\n", req("PUT", "open"), req("POST", "other")}));
}

// --- small texts ---------------------------------------------------------------------------

void recordSeeds() {
  // Lines in both directions; fuzz-record's reading makes frames only of the '<' ones.
  seed("record", "session.rec", "< 0 0a0b0c\n> 500 ff\n< 1500 0102\n< 2500 03\n");
  // Carriage returns, uppercase hex and a last line with no newline.
  seed("record", "crlf.rec", "< 0 0A0B\r\n> 1 FF\r\n< 2 abcd");
  seed("record", "spaces.rec", "\t<\xC2\xA0 10\xE3\x80\x80 00112233445566778899aabbccddeeff \n");
  // A '+' sign, leading zeros and a large timestamp.
  seed("record", "signed.rec", "< +0 00\n< 0010 11\n> 31536000000 22\n");
  // Frames of the largest payload: their bytes span more than one read-back block.
  std::string big;
  // Seven lines at 0, 10, ... 60 ms whose payloads have exactly 2 * kMaxFramePayload digits: whole
  // 16-digit pieces, then the rest in 'a', e.g. 12 pieces and 8 'a' for a limit of 100 bytes.
  for (int i = 0; i < 7; ++i)
    big += "< " + std::to_string(i * 10) + " " +
           repeat("0123456789abcdef", 2 * cam::kMaxFramePayload / 16) +
           std::string(2 * cam::kMaxFramePayload % 16, 'a') + "\n";
  seed("record", "largest-payloads.rec", big);
}

void launcherLogSeeds() {
  // Credentials with '=' and ':', quotes, a tab, mixed case and a line break; Windows and Unix
  // profile paths; the bridge address; a long hex value under another name; bytes that are not
  // UTF-8.
  const char* lines[] = {
      "login failed for account=alice password=hunter2, retrying",
      "Authorization: Bearer abc.def.ghi",
      "cookie = \"session=1; other=2\" token:'t0k3n' secret=x;y",
      "PASSWD:\tp4ss\nAccountName = bob",
      "C:\\Users\\Alice\\AppData\\Roaming\\Varnokia\\varnokia.log",
      "d:/Documents and Settings/bob/Desktop and /home/carol/.local and /Users/dave/x",
      "bridge at http://127.0.0.1:40123/0123456789abcdef0123456789abcdef/status",
      "download_retry object="
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
      " attempt=2 error=unexpected EOF",
      "\xff\xfepassword=\xe9\xe8 /home/\xc3\xa9l\xc3\xa8ve/x",
  };
  int i = 0;
  for (const char* l : lines) seed("launcher-log", "line-" + std::to_string(i++), l);
}

void contentRangeSeeds() {
  // Saved size and total size in 8 bytes each, then the header text.
  auto range = [](std::uint64_t saved, std::uint64_t size, std::string_view header) {
    return le(saved, 8) + le(size, 8) + std::string(header);
  };
  seed("content-range", "match", range(100, 1000, "bytes 100-999/1000"));
  seed("content-range", "other-start", range(100, 1000, "bytes 0-999/1000"));
  seed("content-range", "unknown-size", range(100, 1000, "bytes 100-999/*"));
  seed("content-range", "big", range(268435455, 268435456, "bytes 268435455-268435455/268435456"));
  // An end beyond the int64 range.
  seed("content-range", "overflow", range(1, 2, "bytes 1-99999999999999999999/2"));
  seed("content-range", "signs", range(1, 2, "bytes +1--1/2"));
  seed("content-range", "largest-last", range(1, 2, "bytes 1-9223372036854775807/2"));
  // Saved one below INT64_MAX and size at INT64_MAX.
  seed("content-range", "largest-match",
       range(9223372036854775806u, 9223372036854775807u,
             "bytes 9223372036854775806-9223372036854775806/9223372036854775807"));
}

// A 32-byte header: "MDMP", four bytes, streams at 8, directory at 12, four zero bytes, four
// bytes, then 8 bytes of flags at 24, the offsets fuzz-minidump reads.
std::string minidump(std::uint32_t streams, std::uint32_t directory, std::uint64_t flags,
                     std::size_t total) {
  std::string d = "MDMP" + le(0xA793, 4) + le(streams, 4) + le(directory, 4) + le(0, 4) +
                  le(1700000000, 4) + le(flags, 8);
  // 12-byte directory entries are appended while they fit in total; the rest is zero padding.
  for (std::uint32_t i = 0; i < streams && d.size() + 12 <= total; ++i)
    d += le(3 + i, 4) + le(16, 4) + le(static_cast<std::uint32_t>(total - 16), 4);
  d.resize(total, '\0');
  return d;
}

void minidumpSeeds() {
  // Directory at 32 plus 3 * 12 bytes of entries ends at 68, inside 132 bytes.
  seed("minidump", "small.dmp", minidump(3, 32, 0x1 | 0x4, 32 + 3 * 12 + 64));
  // Flag bit 2 set, which fuzz-minidump requires an accepted dump to lack.
  seed("minidump", "full-memory.dmp", minidump(3, 32, 0x2, 32 + 3 * 12 + 64));
  // 4096 + 36 lies past the 68 bytes of the file.
  seed("minidump", "directory-outside.dmp", minidump(3, 4096, 0, 32 + 3 * 12));
  // 32 bytes only: no entry fits, and directory 20 + 12 ends exactly at the file's end.
  seed("minidump", "header-only.dmp", minidump(1, 20, 0, 32));
}

void jsonSeeds() {
  cam::Session s;
  s.ID = kStoredID;
  // A multibyte character and markup for the writer to quote.
  s.Character = "Knight \xE2\x80\xA8 <b>";
  s.World = "Varnokia";
  s.Host = "127.0.0.1";
  s.Version = 792;
  // A negative feature and INT32_MAX.
  s.Features = std::vector<std::int32_t>{1, -2, 2147483647};
  s.Started = 1700000000000;
  s.Duration = 2500;
  s.Confirmed = true;
  seed("json", "session.json", cam::sessionJSON(s));
  // Record fields in other cases ("BIG", "Text"), a null "big" and an unknown object, for
  // fuzz-json's binder.
  seed("json", "record.json",
       R"({"text":"a\u00e9\ud83d\ude00\n","BIG":-9223372036854775808,"small":2147483647,)"
       R"("flag":true,"list":["x",""],"Text":"later","big":null,"extra":{"a":[1.5e300,-0.0]}})");
  // Numbers beyond uint64, int64 and double, and in several forms.
  seed("json", "numbers.json", "[0,-1,18446744073709551615,1e400,1.0,-9223372036854775809,2E-3]");
  // Raw high bytes in a key and in values, for the UTF-8 checks.
  seed("json", "bytes.json",
       "{\"id\":\"\xff\xfe\xc3\x28\xed\xa0\x80\",\"\xe9\":\"\xf4\x90\x80\x80\"}");
  // 500 nested arrays, walked by checkTexts without recursion.
  seed("json", "deep.json", repeat("[", 500) + repeat("]", 500));
  // Null fields, a null inside features and "open" in two cases.
  seed("json", "session-nulls.json",
       R"({"id":null,"features":[null,3],"version":null,"open":false,"OPEN":true})");
  seed("json", "manifest.json", manifestJSON(releaseManifest()));
}

} // namespace

// outDir must be set before the seed functions run, since seed builds each path from it. Exits 2
// on bad usage, and 1 from seed or must on the first failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz-seeds OUTDIR\n");
    return 2;
  }
  outDir = argv[1];
  manifestSeeds();
  validPathSeeds();
  zipSeeds();
  deltaSeeds();
  camSeeds();
  bridgeSeeds();
  recordSeeds();
  launcherLogSeeds();
  contentRangeSeeds();
  minidumpSeeds();
  jsonSeeds();
  std::printf("fuzz-seeds: %d seeds in %s\n", written, outDir.c_str());
  return 0;
}
