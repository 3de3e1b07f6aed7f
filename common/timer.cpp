/*
 * Runs fn_ once on a thread the timer owns, when deadline_ passes. reset and stop change deadline_
 * or finished_ under mu_ and wake cv_ so that run reads them again; whichever sets finished_
 * first, firing or stop, wins.
 */
#include "common/timer.hpp"

namespace varnok {

Timer::Timer(std::chrono::nanoseconds after, std::function<void()> fn)
    : deadline_(Clock::now() + after), fn_(std::move(fn)) {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

Timer::~Timer() {
  stop();
  thread_.request_stop();
  cv_.notify_all();
}

bool Timer::reset(std::chrono::nanoseconds after) {
  std::lock_guard lk(mu_);
  if (finished_) return false;
  deadline_ = Clock::now() + after;
  cv_.notify_all();
  return true;
}

bool Timer::stop() {
  std::lock_guard lk(mu_);
  if (finished_) return false;
  finished_ = true;
  cv_.notify_all();
  return true;
}

void Timer::run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!finished_ && !st.stop_requested()) {
    auto d = deadline_;
    if (Clock::now() >= d) {
      finished_ = true;
      lk.unlock();
      // fn_ is called without the lock, so it may call reset or stop, which then return false.
      fn_();
      return;
    }
    cv_.wait_until(lk, st, d, [&] { return finished_ || deadline_ != d; });
  }
}

} // namespace varnok
