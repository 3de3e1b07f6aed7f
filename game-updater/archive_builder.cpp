/*
 * Compresses files on two worker threads while the caller obtains the next one: reserve() holds
 * the caller back by a byte budget and a count of held files, add() queues a numbered job, workers
 * file each result by its number, and the worker that finds the next number ready writes entries
 * in order, one writer at a time. The queue, the counters and the first error all share one mutex
 * and one condition variable.
 */
#include "game-updater/archive_builder.hpp"

#include <algorithm>
#include <cerrno>

#include "common/file_platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

namespace {
constexpr int kWorkers = 2;
// A file counts as held from its reservation until its compression ends, so the file being
// obtained is one of the two.
constexpr int kMaxHeldFiles = 2;

// A view of the content's own storage, not a copy, so the job's content must outlive the
// compression that reads it.
std::span<const std::uint8_t> bytesOf(const ArchiveBuilder::Content& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return asBytes(*s);
  return std::get<Bytes>(c);
}
} // namespace

Result<std::unique_ptr<ArchiveBuilder>> ArchiveBuilder::create(const fs::path& path,
                                                               std::int64_t budget) {
  // Cleared first so that lastErrno() reports this open's failure and not a leftover value.
  errno = 0;
  std::FILE* f = platform::openFile(path, "w+b");
  if (!f) return fail(pathError("open", path, lastErrno()));
  return std::unique_ptr<ArchiveBuilder>(new ArchiveBuilder(f, path, budget));
}

ArchiveBuilder::ArchiveBuilder(std::FILE* f, const fs::path& path, std::int64_t budget)
    : file_(f), path_(path), budget_(budget), writer_(f, path) {
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
}

ArchiveBuilder::~ArchiveBuilder() { abandon(); }

void ArchiveBuilder::stopWorkers() {
  {
    std::lock_guard lk(mu_);
    // Workers return on stopping_ even with jobs still queued, and a second call finds workers_
    // already empty.
    stopping_ = true;
  }
  cv_.notify_all();
  workers_.clear(); // joins
}

void ArchiveBuilder::abandon() {
  stopWorkers();
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

Result<> ArchiveBuilder::reserve(std::int64_t size, std::int64_t compressed) {
  const std::int64_t cost = size + std::max<std::int64_t>(compressed, 0);
  std::unique_lock lk(mu_);
  // Compressed entries waiting behind a slow one count against the same budget.
  cv_.wait(lk, [&] {
    if (error_) return true;
    // With nothing held, a file larger than the budget still passes once no compressed bytes wait:
    // with budget 100, a cost of 150 passes when waitingBytes_ is 0, and a following reservation
    // of 10 then waits, since 150 + 10 > 100.
    if (heldFiles_ == 0) return waitingBytes_ + cost <= budget_ || waitingBytes_ == 0;
    return heldFiles_ < kMaxHeldFiles && heldBytes_ + waitingBytes_ + cost <= budget_;
  });
  if (error_) return fail(*error_);
  heldBytes_ += cost;
  ++heldFiles_;
  // add() takes this cost for its job, so each add() needs its own reserve() before it.
  lastCost_ = cost;
  return {};
}

Result<> ArchiveBuilder::add(std::string name, Content content) {
  std::lock_guard lk(mu_);
  if (error_) return fail(*error_);
  queue_.push_back(Job{nextSeq_++, std::move(name), std::move(content), lastCost_});
  cv_.notify_all();
  return {};
}

void ArchiveBuilder::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return; // finished, or abandoned: what is left is not wanted
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    auto entry = ZipWriter::compress(job.name, bytesOf(job.content));
    job.content = std::string(); // the content is no longer needed
    std::unique_lock lk(mu_);
    heldBytes_ -= job.cost;
    --heldFiles_;
    if (entry) waitingBytes_ += static_cast<std::int64_t>(entry->data.size());
    done_.emplace(job.seq, Done{std::move(entry)});
    writeReady(lk);
    cv_.notify_all();
  }
}

void ArchiveBuilder::writeReady(std::unique_lock<std::mutex>& lk) {
  if (writing_) return; // the thread that writes will find this entry too
  writing_ = true;
  for (auto it = done_.find(nextWrite_); it != done_.end(); it = done_.find(nextWrite_)) {
    Done d = std::move(it->second);
    done_.erase(it);
    // After the first error or a stop, entries are dropped unwritten, but their turn still
    // advances and their waiting bytes are given back.
    if (!error_ && !stopping_) {
      if (!d.entry) {
        error_ = d.entry.error();
      } else {
        lk.unlock(); // the file is only ever written by the thread holding writing_
        auto r = writer_.write(*d.entry);
        lk.lock();
        if (!r && !error_) error_ = r.error();
      }
    }
    if (d.entry) waitingBytes_ -= static_cast<std::int64_t>(d.entry->data.size());
    ++nextWrite_;
    cv_.notify_all();
  }
  writing_ = false;
}

Result<> ArchiveBuilder::finish() {
  {
    std::unique_lock lk(mu_);
    // Done when every numbered entry has been written and no writer is still in the middle of one.
    cv_.wait(lk, [&] { return error_ || (nextWrite_ == nextSeq_ && !writing_); });
    if (error_) return fail(*error_);
  }
  stopWorkers();
  if (auto r = writer_.close(); !r) return fail(r.error());
  errno = 0;
  if (platform::syncFile(file_) != 0) return fail(pathError("sync", path_, lastErrno()));
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0) return fail(pathError("close", path_, lastErrno()));
  return {};
}

} // namespace varnok
