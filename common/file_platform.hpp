#pragma once
// The few file calls whose form differs between Windows and POSIX (wide paths, 64-bit seeks).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

namespace varnok::platform {

// fopen with a UTF-8-safe path; mode as for fopen ("rb", "ab", ...). Sets errno on failure.
std::FILE* openFile(const std::filesystem::path& p, const char* mode);
// fseek to an absolute 64-bit offset; 0 on success.
int seekFile(std::FILE* f, std::int64_t offset);

} // namespace varnok::platform

namespace varnok::platform {

// Creates a new file for writing, failing when the name exists; permission 0600 where the
// system has such modes. Sets errno on failure.
std::FILE* createExclusive(const std::filesystem::path& p);
// Flushes the stream and the file's data to stable storage; 0 on success, else sets errno.
int syncFile(std::FILE* f);

} // namespace varnok::platform

namespace varnok::platform {

// Appends the bytes to the file in one write, creating it (0600 where modes exist) when
// missing. Appends of several processes to one file never interleave within a call.
// False on any failure.
bool appendToFile(const std::filesystem::path& p, std::string_view bytes);

} // namespace varnok::platform

namespace varnok::platform {

// Opens a file for reading and writing at offset 0, creating it (0600 where modes exist) when
// missing, never following a link in its last component: a link or a directory there makes
// the call fail. Truncates to zero length only when asked. Sets errno on failure.
std::FILE* openForUpdate(const std::filesystem::path& p, bool truncate);

} // namespace varnok::platform

namespace varnok::platform {

// Hints for transfers of large objects; neither changes any result.
// Asks the system to back a fresh, not yet touched buffer of n bytes with large pages, which
// cuts the cost of first touching hundreds of MiB. Small buffers are left alone.
void adviseLargeBuffer(void* p, std::size_t n);
// Starts writing length bytes of the file's data from offset to storage without waiting for
// it, so that a later syncFile finds little left to do.
void startWriteback(std::FILE* f, std::int64_t offset, std::int64_t length);

} // namespace varnok::platform
