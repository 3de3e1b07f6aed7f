#pragma once
// Progress of long work on standard error: a bar redrawn in place on a terminal, otherwise a
// plain line at every tenth of the work.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace varnok::release {

class ProgressDisplay {
public:
  // out: where to draw; a terminal gets the bar. quiet: draw nothing.
  explicit ProgressDisplay(std::FILE* out = stderr, bool quiet = false);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void start(std::string label, std::int64_t total);
  void advance(std::int64_t amount, const std::string& item = {});
  void finish();

private:
  void draw(const std::string& item);

  std::FILE* out_;
  bool quiet_;
  bool terminal_;
  std::string label_;
  std::int64_t total_ = 0;
  std::int64_t done_ = 0;
  int lastTenth_ = -1;
  bool open_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

} // namespace varnok::release
