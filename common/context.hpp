#pragma once
// Cancellation with a cause. A Context is a cheap shared handle; copies observe the same state.
// A default-constructed Context is the background context: never cancelled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"

namespace varnok {

class Context;

// Cancels the context it was made with. Calling it again, or after the parent was
// cancelled, has no effect: the first cause stays.
class CancelFunc {
public:
  CancelFunc() = default;
  void operator()() const;                   // cancel without a cause ("context canceled")
  void operator()(const Error& cause) const; // cancel with that cause
  explicit operator bool() const { return static_cast<bool>(state_); }

private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<void> s) : state_(std::move(s)) {}
  std::shared_ptr<void> state_;
};

class Context {
public:
  Context() = default; // background: never cancelled

  // A child that is cancelled when the parent is (with the parent's cause) or when the
  // returned function is called.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);

  bool cancelled() const;
  // The cause of the cancellation, if cancelled: the error given to the cancel function,
  // the parent's cause, or "context canceled" when cancelled without one.
  std::optional<Error> cause() const;
  // The cancellation error, or an empty Result when not cancelled.
  Result<> check() const;

  // Waits for the duration or until cancelled, whichever comes first. Returns the
  // cancellation error when cancelled (at once, also when already cancelled before).
  Result<> sleep(std::chrono::nanoseconds d) const;

  // Runs fn once when the context is cancelled (at once if it already is). The returned
  // handle unregisters the callback when destroyed; fn never runs after that returns.
  class Registration {
  public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

  private:
    friend class Context;
    std::shared_ptr<void> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  static const char* kCanceledText; // "context canceled"

private:
  struct State;
  std::shared_ptr<State> state_;
  friend class CancelFunc;
};

} // namespace varnok
