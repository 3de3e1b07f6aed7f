#include "common/files.hpp"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/crypto.hpp"
#include "common/file_platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

Result<InputFile> InputFile::open(const fs::path& path) {
  errno = 0;
  std::FILE* f = platform::openFile(path, "rb");
  if (!f) return std::unexpected(pathError("open", path, lastErrno()));
  return InputFile(f, path);
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    if (f_) std::fclose(f_);
    f_ = o.f_;
    path_ = std::move(o.path_);
    o.f_ = nullptr;
  }
  return *this;
}

InputFile::~InputFile() {
  if (f_) std::fclose(f_);
}

Result<std::size_t> InputFile::read(void* buf, std::size_t n) {
  std::size_t got = std::fread(buf, 1, n, f_);
  if (got < n && std::ferror(f_)) return std::unexpected(pathError("read", path_, lastErrno()));
  return got;
}

Result<> InputFile::seek(std::int64_t offset) {
  int r = platform::seekFile(f_, offset);
  if (r != 0) return std::unexpected(pathError("seek", path_, lastErrno()));
  return {};
}

Result<std::int64_t> InputFile::size() {
  std::error_code ec;
  auto n = fs::file_size(path_, ec);
  if (ec) return std::unexpected(pathError("stat", path_, ec));
  return static_cast<std::int64_t>(n);
}

namespace {
Result<std::string> readUpTo(const fs::path& path, std::int64_t cap) {
  auto f = InputFile::open(path);
  if (!f) return std::unexpected(f.error());
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (static_cast<std::int64_t>(out.size()) < cap) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), cap - out.size()));
    auto n = f->read(buf.data(), want);
    if (!n) return std::unexpected(n.error());
    out.append(buf.data(), *n);
    if (*n < want) break;
  }
  return out;
}
} // namespace

Result<std::string> safeFile(const fs::path& path, std::int64_t limit) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(pathError("lstat", path, ec));
  if (st.type() != fs::file_type::regular) return fail(kNotBoundedRegular);
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(pathError("stat", path, ec));
  if (static_cast<std::int64_t>(size) > limit) return fail(kNotBoundedRegular);
  return readUpTo(path, limit + 1);
}

Result<std::string> readFile(const fs::path& path, std::int64_t limit) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(pathError("open", path, ec));
  if (static_cast<std::int64_t>(size) > limit) return fail(pathString(path) + ": file too large");
  auto r = readUpTo(path, limit + 1);
  if (r && static_cast<std::int64_t>(r->size()) > limit)
    return fail(pathString(path) + ": file too large");
  return r;
}

Result<std::string> hashFile(const fs::path& path) {
  auto f = InputFile::open(path);
  if (!f) return std::unexpected(f.error());
  Sha256 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = f->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    h.update(std::span(buf.data(), *n));
    if (*n < buf.size()) break;
  }
  return h.hexDigest();
}

} // namespace varnok
