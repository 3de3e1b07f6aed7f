#pragma once
// Bounded reads of files and small file-system helpers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "common/error.hpp"

namespace varnok {

inline constexpr const char kNotBoundedRegular[] = "not a bounded regular file";

// The content of a regular file no larger than limit, never following a link: a link, a
// directory or anything else that is not a regular file, or a file larger than the limit,
// is "not a bounded regular file". A file that grows while read can yield limit + 1 bytes.
Result<std::string> safeFile(const std::filesystem::path& path, std::int64_t limit);

// The whole content of a file (links followed), refused before reading when the file is
// larger than limit bytes ("<path>: file too large").
Result<std::string> readFile(const std::filesystem::path& path, std::int64_t limit);

// Up to cap bytes of a file (links followed) in one buffer sized from the file's size, read in
// pieces of 1 MiB; onChunk, when given, sees each piece just after it was read, while it is
// still in the processor's cache. A file larger than cap yields its first cap bytes.
Result<std::string> readUpTo(const std::filesystem::path& path, std::int64_t cap,
                             const std::function<void(std::span<const char>)>& onChunk);

// SHA-256 (lower-case hex) of a file's content, streamed in fixed-size pieces.
Result<std::string> hashFile(const std::filesystem::path& path);

// Reads up to n bytes; short only at end of file. The count read or an error.
class InputFile {
public:
  static Result<InputFile> open(const std::filesystem::path& path);
  InputFile(InputFile&& o) noexcept : f_(o.f_), path_(std::move(o.path_)) { o.f_ = nullptr; }
  InputFile& operator=(InputFile&&) noexcept;
  ~InputFile();
  Result<std::size_t> read(void* buf, std::size_t n);
  Result<> seek(std::int64_t offset); // from the start
  Result<std::int64_t> size();

private:
  InputFile(std::FILE* f, std::filesystem::path p) : f_(f), path_(std::move(p)) {}
  std::FILE* f_ = nullptr;
  std::filesystem::path path_;
};

} // namespace varnok
