#pragma once
// A one-shot timer that can be re-armed, run by a thread the timer owns.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace varnok {

class Timer {
public:
  using Clock = std::chrono::steady_clock;
  // Starts armed: fn runs once, on the timer's thread, when `after` has passed without
  // a reset or stop.
  Timer(std::chrono::nanoseconds after, std::function<void()> fn);
  ~Timer(); // stops the timer and joins its thread
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Re-arms to fire `after` from now. Returns false if the timer had already fired or
  // was stopped (then nothing changes).
  bool reset(std::chrono::nanoseconds after);
  // Stops the timer; returns false if it had already fired or was stopped.
  bool stop();

private:
  void run(std::stop_token st);
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point deadline_;
  bool finished_ = false; // fired or stopped
  std::function<void()> fn_;
  std::jthread thread_;
};

} // namespace varnok
