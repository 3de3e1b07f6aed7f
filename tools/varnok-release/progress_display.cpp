/*
 * Shows the progress of one task at a time. start resets the counters and draws once. advance adds
 * work, capped at the total. finish forces a final full draw and ends the line. draw picks the
 * style: nothing when quiet; a "label: N%" line each time a new tenth is reached when out is not a
 * terminal; otherwise a bar redrawn in place after a carriage return, at most once per 100 ms
 * except at completion.
 */
#include "tools/varnok-release/progress_display.hpp"

#include <unistd.h>

#include <algorithm>

namespace varnok::release {

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
} // namespace

ProgressDisplay::ProgressDisplay(std::FILE* out, bool quiet)
    : out_(out), quiet_(quiet), terminal_(::isatty(::fileno(out)) != 0) {}

ProgressDisplay::~ProgressDisplay() { finish(); }

void ProgressDisplay::start(std::string label, std::int64_t total) {
  // Finishing any task still open first means its closing 100% draw and newline are not lost.
  finish();
  label_ = std::move(label);
  total_ = std::max<std::int64_t>(total, 0);
  done_ = 0;
  lastTenth_ = -1;
  open_ = true;
  // A zeroed lastDraw_ lets the first terminal draw pass the 100 ms throttle.
  lastDraw_ = {};
  draw({});
}

void ProgressDisplay::advance(std::int64_t amount, const std::string& item) {
  if (!open_) return;
  done_ = std::min(total_, done_ + amount);
  draw(item);
}

void ProgressDisplay::finish() {
  if (!open_) return;
  done_ = total_;
  lastDraw_ = {};
  draw({});
  if (terminal_ && !quiet_) std::fputc('\n', out_);
  std::fflush(out_);
  open_ = false;
}

void ProgressDisplay::draw(const std::string& item) {
  if (quiet_) return;
  const int percent = total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 100;
  if (!terminal_) {
    const int tenth = percent / 10;
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(out_, "%s: %d%%\n", label_.c_str(), tenth * 10);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // A draw at completion is never throttled, so the bar always ends full.
  if (done_ < total_ && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  const int filled = percent * kBarWidth / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kBarWidth, '.');
  std::string shown = item.size() > 40 ? "..." + item.substr(item.size() - 37) : item;
  std::fprintf(out_, "\r%s [%s] %3d%% %-40s", label_.c_str(), bar.c_str(), percent, shown.c_str());
  std::fflush(out_);
}

} // namespace varnok::release
