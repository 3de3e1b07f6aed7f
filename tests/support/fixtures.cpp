/*
 * Builds test fixtures. TempDir makes a randomly named directory under the system temp path and
 * writes files into it, and makeSparse sets a file's size without writing its bytes. The key,
 * manifest, envelope and archive helpers turn name-to-content maps into signed update data.
 * manifestFor hashes and sizes each content, sign turns JSON into a base64 payload and signature
 * pair, and writeArchive stores such a map as a zip.
 */
#include "tests/support/fixtures.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/encoding.hpp"
#include "common/zip.hpp"

namespace varnok::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  for (;;) {
    // An existing name leads to another try with a fresh random number, and any other error
    // throws.
    fs::path p = base / ("varnok-test-" + std::to_string(randomUint64()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
    if (ec && ec != std::errc::file_exists) throw std::runtime_error("temp dir: " + ec.message());
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first: tests may leave read-only files or directories.
  fs::remove_all(path_, ec);
}

// rel is taken as UTF-8 and converted to the platform's path form before joining.
fs::path TempDir::operator/(std::string_view rel) const { return path_ / pathFromUtf8(rel); }

fs::path TempDir::write(std::string_view rel, std::string_view content) const {
  fs::path p = *this / rel;
  fs::create_directories(p.parent_path());
  // An existing file is truncated, so writing the same name twice keeps only the second content.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

void makeSparse(const fs::path& p, std::uintmax_t size) {
#ifdef _WIN32
  // The C runtime's truncate asks for the free space first and fails without it; a file
  // marked sparse is sized by the file system alone.
  const HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + p.string());
  DWORD got = 0;
  LARGE_INTEGER end{};
  // Share mode 0 keeps other openers out meanwhile, and OPEN_ALWAYS creates a missing file. The
  // file is marked sparse before its end is moved, and the handle is closed whether or not any
  // step failed.
  end.QuadPart = static_cast<LONGLONG>(size);
  const bool ok =
      ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr) &&
      ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
  ::CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot size " + p.string());
#else
  // resize_file needs an existing file, so the temporary stream creates an empty one and closes it
  // at once.
  if (!fs::exists(p)) std::ofstream(p, std::ios::binary);
  fs::resize_file(p, size);
#endif
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string, not an exception.
  s << in.rdbuf();
  return s.str();
}

namespace {
PrivateSeed seedFrom(std::string_view b64) {
  auto b = base64Decode(b64);
  PrivateSeed s{};
  // Only a decoded length of exactly 32 bytes is accepted as a seed.
  if (!b || b->size() != 32) throw std::runtime_error("bad test seed");
  std::copy(b->begin(), b->end(), s.begin());
  return s;
}
} // namespace

const PrivateSeed& devSeed() {
  // tests/support/keys/dev-update.key
  static const PrivateSeed s = seedFrom("SuUzdzalCasp6JqeScAwwIlnaf6HccWg2pX9ciSFzP0=");
  return s;
}

const PublicKey& devKey() {
  // Derived from devSeed once, on first use, and kept for the life of the program.
  static const PublicKey k = *ed25519PublicKey(devSeed());
  return k;
}

const PrivateSeed& otherSeed() {
  static const PrivateSeed s = [] {
    PrivateSeed x{};
    // Byte i is i*7+3, for example 3, 10, 17 for bytes 0 to 2, and 220 for byte 31.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return x;
  }();
  return s;
}

std::map<std::string, std::string> clientFiles(std::map<std::string, std::string> extra) {
  // emplace leaves an entry already in extra alone, so a caller can give a required file other
  // content.
  extra.emplace("init.lua", "-- start\n");
  extra.emplace("modules/corelib/corelib.otmod", "Module\n  name: corelib\n");
  extra.emplace("modules/game_interface/interface.otmod", "Module\n  name: game_interface\n");
  return extra;
}

Manifest manifestFor(const std::map<std::string, std::string>& files, std::string version,
                     std::string channel) {
  Manifest m;
  m.Schema = 1;
  m.Version = std::move(version);
  m.Channel = std::move(channel);
  for (const auto& [name, content] : files)
    m.Files[name] = File{hash(content), static_cast<std::int64_t>(content.size()), {}};
  return m;
}

Envelope sign(std::string_view payloadJson, const PrivateSeed& seed) {
  auto sig = ed25519Sign(seed, asBytes(payloadJson));
  // A signing failure becomes an exception that carries the error's message.
  if (!sig) throw std::runtime_error(sig.error().message);
  // The payload is base64 of exactly the bytes that were signed.
  return Envelope{base64Encode(asBytes(payloadJson)), base64Encode(*sig)};
}

Envelope sign(const Manifest& m, const PrivateSeed& seed) { return sign(manifestJSON(m), seed); }

void writeArchive(const fs::path& zip, const std::map<std::string, std::string>& files) {
  fs::create_directories(zip.parent_path());
  auto w = ZipWriter::create(zip);
  if (!w) throw std::runtime_error(w.error().message);
  for (const auto& [name, content] : files)
    if (auto r = w->add(name, std::string_view(content)); !r)
      throw std::runtime_error(r.error().message);
  // Failures in creating, adding and closing all become exceptions carrying the zip writer's
  // message.
  if (auto r = w->close(); !r) throw std::runtime_error(r.error().message);
}

} // namespace varnok::test
