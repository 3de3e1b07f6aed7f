/*
 * Serves update objects from a local cache named by content hash, downloading and verifying any
 * object that is missing or wrong. downloadObject first tries the cached copy. Otherwise it makes
 * up to kDownloadAttempts passes: downloadPart appends to a ".part" file, resuming from its
 * current length with a range request, and readBack hashes the result. Only a part whose size and
 * SHA-256 match is renamed into place. pruneDownloadCache later deletes the oldest entries until
 * the directory fits kDownloadCacheLimit. rangeMatches checks a 206 answer against the saved
 * length.
 */
#include "game-updater/objects.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/file_platform.hpp"
#include "common/files.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "game-updater/launcher_log.hpp"
#include "game-updater/layout.hpp"
#include "game-updater/platform.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bytes asked of the response per read, and the size of the one reusable buffer.
constexpr std::size_t kReadChunk = 65'536;
// 8 MiB: writeback of the bytes written so far starts whenever at least this much has accumulated
// since the last start.
constexpr std::int64_t kWritebackEvery = 8 << 20;

// Deleter for FilePtr, so every return from downloadPart closes the part file.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Creates dir and its missing parents, each restricted to its owner. The mode is set after
// creation because std::filesystem cannot pass it to the creating call.
Result<> makePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  // An existing directory is accepted as it is; its mode is not changed.
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  // The root's parent is the root itself, which ends the recursion there.
  if (!parent.empty() && parent != dir) {
    if (auto r = makePrivateDirs(parent); !r) return r;
  }
  // create_directory returns false for a name that already exists, for example one made by another
  // process meanwhile. The check below then accepts it if it is a directory.
  if (fs::create_directory(dir, ec)) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // A mode that could not be set is not reported; only the creation result counts.
    ec.clear();
  }
  if (ec) return fail(pathError("mkdir", dir, ec));
  if (!fs::is_directory(dir, ec))
    return fail(
        pathError("mkdir", dir, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  return {};
}

bool matches(std::string_view data, const File& file) {
  // The size is compared first, so a copy of the wrong length is never hashed.
  return static_cast<std::int64_t>(data.size()) == file.Size && hash(data) == file.SHA256;
}

struct ReadBack {
  std::string data;
  std::string sha256;
};

// Up to size + 1 bytes of the file, so that a longer file shows as such, hashed piece by piece
// as they arrive instead of in a second pass over up to 256 MiB.
Result<ReadBack> readBack(const fs::path& path, std::int64_t size) {
  Sha256 h;
  auto data = readUpTo(path, size + 1, [&](std::span<const char> piece) {
    h.update(std::string_view(piece.data(), piece.size()));
  });
  if (!data) return fail(data.error());
  return ReadBack{std::move(*data), h.hexDigest()};
}

// Consumes a leading non-negative decimal and advances s past it. From "12-99", it returns 12 and
// leaves "-99". Empty input, a non-digit start, overflow or a leading '-' gives nullopt.
std::optional<std::int64_t> parseDecimal(std::string_view& s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data() || s.front() == '-') return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

} // namespace

// For saved 1000 and size 5000, only "bytes 1000-4999/5000" passes. An unknown complete length
// ("*"), extra spaces or trailing text fail the parse or the final empty check.
bool rangeMatches(std::string_view header, std::int64_t saved, std::int64_t size) {
  std::string_view s = header;
  if (!consume(s, "bytes ")) return false;
  auto first = parseDecimal(s);
  if (!first || !consume(s, "-")) return false;
  auto last = parseDecimal(s);
  if (!last || !consume(s, "/")) return false;
  auto complete = parseDecimal(s);
  return complete && s.empty() && *first == saved && *last == size - 1 && *complete == size;
}

Result<std::string>
Engine::downloadObject(const File& file, const std::function<void(std::int64_t)>& progress) const {
  const fs::path dir = layout::at(Root, layout::kObjectsDir);
  if (auto r = makePrivateDirs(dir); !r) return fail(r.error());
  // Both names come from the expected hash, so a finished object is found again by any manifest
  // that lists the same content.
  const fs::path finalPath = dir / pathFromUtf8(file.SHA256);
  fs::path part = finalPath;
  part += kPartSuffix;

  // The cached copy is returned only when its size and hash both match.
  if (auto cached = safeFile(finalPath, file.Size); cached && matches(*cached, file))
    return std::move(*cached);
  removeQuietly(finalPath); // wrong content, wrong kind, or simply absent

  const ::varnok::Context c = ctx();
  Error last;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    if (auto r = c.check(); !r) return fail(r.error());
    if (attempt > 1) {
      appendLog(Root, "download_retry object=" + file.SHA256 +
                          " attempt=" + std::to_string(attempt) + " error=" + last.text());
      // Backoff grows with each attempt: attempt 2 waits 500 ms, and attempt 3 waits 1000 ms.
      if (auto r = c.sleep(kDownloadRetryStep * (attempt - 1)); !r) return fail(r.error());
    }
    // A failed transfer leaves its bytes in the part, so the next attempt resumes from there.
    if (auto r = downloadPart(file, part, progress); !r) {
      last = r.error();
      continue;
    }
    auto back = readBack(part, file.Size);
    if (!back) return fail(back.error());
    // readBack reads one byte past the size, so a part that is too long fails here as well.
    if (static_cast<std::int64_t>(back->data.size()) == file.Size && back->sha256 == file.SHA256) {
      if (auto r = replaceFile(part, finalPath); !r) return fail(r.error());
      return std::move(back->data);
    }
    // A part with wrong content is dropped, so the next attempt starts again from offset 0.
    removeQuietly(part);
    last = Error(kVerificationFailed);
  }
  return fail(last);
}

Result<> Engine::downloadPart(const File& file, const fs::path& part,
                              const std::function<void(std::int64_t)>& progress) const {
  std::int64_t saved = 0;
  std::error_code ec;
  // symlink_status does not follow a link, so a link named like the part is refused rather than
  // written through. An error or an absent part leaves saved at 0.
  const fs::file_status st = fs::symlink_status(part, ec);
  if (!ec && st.type() != fs::file_type::not_found) {
    if (st.type() != fs::file_type::regular) return fail(kCacheNotRegular);
    const auto size = fs::file_size(part, ec);
    if (ec) return fail(pathError("stat", part, ec));
    saved = static_cast<std::int64_t>(size);
  }
  // A part longer than the object cannot be a prefix of it.
  if (saved > file.Size) {
    removeQuietly(part);
    saved = 0;
  }
  // No request is made for a part that is already full length; downloadObject verifies it by
  // reading it back.
  if (saved == file.Size) return {};

  // The response closes its body and then ends the request (watchdog included) on every path.
  auto resp = request(kObjectsUrlPath + file.SHA256, saved);
  if (!resp) return fail(resp.error());
  switch (resp->status) {
  // Zeroing saved makes openForUpdate receive true and writing start at offset 0.
  case 200: saved = 0; break; // the whole object, whatever was asked for
  case 206:
    // A partial answer is only accepted when a range was actually asked for.
    if (saved == 0) return fail(kUnexpectedPartial);
    if (!rangeMatches(resp->header("Content-Range"), saved, file.Size)) {
      removeQuietly(part);
      return fail(kInvalidRange);
    }
    break;
  // The saved range is no longer served, so the part is dropped and the next attempt starts from
  // 0.
  case 416: removeQuietly(part); return fail(kRangeExpired);
  default: return fail("update service returned HTTP " + std::to_string(resp->status));
  }

  // Clearing errno first keeps an earlier value from being reported as the open's cause.
  errno = 0;
  FilePtr out(platform::openForUpdate(part, saved == 0));
  if (!out) return fail(pathError("open", part, lastErrno()));
  // Pieces are written whole; a stream buffer would only add a copy.
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  if (platform::seekFile(out.get(), saved) != 0) return fail(pathError("seek", part, lastErrno()));

  appendLog(Root, "download_start object=" + file.SHA256 + " offset=" + std::to_string(saved) +
                      " size=" + std::to_string(file.Size));

  // One byte more than the rest of the object is asked for, to see a surplus byte arrive.
  std::int64_t remaining = file.Size - saved + 1;
  std::vector<char> buf(kReadChunk);
  auto mark = Clock::now();
  std::int64_t writtenBack = saved;
  for (;;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(remaining, static_cast<std::int64_t>(kReadChunk)));
    auto r = resp->read(std::span<char>(buf.data(), want));
    // A failed read counts as 0 bytes. The progress log below still runs before the error is
    // returned.
    const auto n = static_cast<std::int64_t>(r ? *r : 0);
    // Any byte past the object's size means the body is wrong, so the part is discarded.
    if (saved + n > file.Size) {
      out.reset();
      removeQuietly(part);
      return fail(kDownloadTooLarge);
    }
    if (n > 0) {
      if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(n), out.get()) !=
          static_cast<std::size_t>(n))
        return fail(pathError("write", part, lastErrno()));
      // Progress reports the total bytes held, resumed ones included.
      if (progress) progress(saved + n);
      saved += n;
      remaining -= n;
      // Hand the data to the disk as it comes, so the final flush is short.
      if (saved - writtenBack >= kWritebackEvery) {
        platform::startWriteback(out.get(), writtenBack, saved - writtenBack);
        writtenBack = saved;
      }
    }
    if (const auto now = Clock::now(); now - mark >= kDownloadProgressEvery) {
      appendLog(Root, "download_progress object=" + file.SHA256 + " bytes=" +
                          std::to_string(saved) + " total=" + std::to_string(file.Size));
      mark = now;
    }
    if (!r) return fail(r.error()); // the bytes so far stay for the next attempt
    // A read of 0 bytes ends the body. A short body keeps its part for resuming, while a complete
    // one is synced before downloadObject renames it.
    if (n == 0) {
      if (saved != file.Size) return fail(kUnexpectedEof);
      if (platform::syncFile(out.get()) != 0) return fail(pathError("sync", part, lastErrno()));
      return {};
    }
  }
}

void Engine::pruneDownloadCache() const {
  struct Entry {
    fs::path name;
    std::int64_t size = 0;
    fs::file_time_type modified;
  };
  try {
    const fs::path dir = layout::at(Root, layout::kObjectsDir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<Entry> entries;
    std::int64_t total = 0;
    // Each regular file is collected, ".part" files included. Entries whose status, size or time
    // cannot be read are neither deleted nor counted.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code infoEc;
      const fs::file_status st = it->symlink_status(infoEc);
      if (infoEc || st.type() != fs::file_type::regular) continue;
      const auto size = it->file_size(infoEc);
      if (infoEc) continue;
      const auto modified = it->last_write_time(infoEc);
      if (infoEc) continue;
      entries.push_back({it->path().filename(), static_cast<std::int64_t>(size), modified});
      total += static_cast<std::int64_t>(size);
    }
    // Sorting by modification time puts the oldest entries first.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    for (const Entry& e : entries) {
      // For example, 600 MiB in total with a 100 MiB oldest entry: removing that one leaves 500
      // MiB, which is at or under the 512 MiB limit, so deletion stops.
      if (total <= kDownloadCacheLimit) break;
      std::error_code rmEc;
      // Only a successful removal lowers the total, so a failed one moves on to the next oldest
      // entry.
      if (fs::remove(dir / e.name, rmEc) && !rmEc) total -= e.size;
    }
  } catch (const std::exception&) {
    // Pruning reports nothing; whatever was not deleted stays.
  }
}

} // namespace varnok
