#pragma once
// Builds a release archive from files handed over in name order, compressing on worker
// threads while the caller obtains the next file. The archive is byte-identical to one written
// by a single thread: entries are compressed independently and written strictly in the order
// they were added.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/zip.hpp"

namespace varnok {

class ArchiveBuilder {
public:
  using Content = std::variant<std::string, Bytes>;

  // Creates (or truncates) the archive file. budget: how many bytes of file content and
  // compressed data may be held at once, counting the file being obtained; a single file that
  // needs more is still accepted, alone. At most two files' content is held at once.
  static Result<std::unique_ptr<ArchiveBuilder>> create(const std::filesystem::path& path,
                                                        std::int64_t budget);
  ~ArchiveBuilder(); // abandons the archive if finish() was not reached: workers stop, file closed

  ArchiveBuilder(const ArchiveBuilder&) = delete;
  ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

  // Waits until a file of this size may be obtained; compressed: what its entry is expected
  // to take (its size when unknown). Returns an earlier write error, if any.
  Result<> reserve(std::int64_t size, std::int64_t compressed);
  // Hands over the next entry (its size reserved before). Returns an earlier error, if any.
  Result<> add(std::string name, Content content);
  // Writes the central directory, flushes the file to stable storage and closes it, each
  // error returned as it comes.
  Result<> finish();
  // Stops the workers and closes the file without completing the archive.
  void abandon();

private:
  struct Job {
    std::uint64_t seq = 0;
    std::string name;
    Content content;
    std::int64_t cost = 0; // as reserved
  };
  ArchiveBuilder(std::FILE* f, const std::filesystem::path& path, std::int64_t budget);
  void work();
  // Writes every compressed entry whose turn has come; called with the lock held.
  void writeReady(std::unique_lock<std::mutex>& lk);
  void stopWorkers();

  std::FILE* file_;
  std::filesystem::path path_;
  std::int64_t budget_;
  ZipWriter writer_;

  struct Done {
    Result<CompressedEntry> entry;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  // Files reserved by the caller, queued, or being compressed, and what they may take: their
  // content and their expected compressed size.
  std::int64_t heldBytes_ = 0;
  int heldFiles_ = 0;
  std::int64_t lastCost_ = 0; // of the latest reservation, taken over by add()
  // Compressed entries that wait for their turn to be written, by number.
  std::map<std::uint64_t, Done> done_;
  std::int64_t waitingBytes_ = 0;
  bool writing_ = false;        // one thread writes at a time, in turn order
  std::uint64_t nextSeq_ = 0;   // given to the next added entry
  std::uint64_t nextWrite_ = 0; // the entry whose turn it is to be written
  std::optional<Error> error_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

} // namespace varnok
