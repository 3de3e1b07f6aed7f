/*
 * Keeps one shared State per cancellable context: a done flag and the first cause under a mutex,
 * weak links to children, and registered callbacks. Cancelling marks the state, wakes sleepers,
 * runs the callbacks under callbackMu but outside mu, then cancels each live child with the same
 * cause. withCancel links a child into its parent, or makes it cancelled from the start when the
 * parent already is.
 */
#include "common/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace varnok {

const char* Context::kCanceledText = "context canceled";

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error cause;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  // Held while callbacks run, so that unregistering waits for a running callback.
  std::recursive_mutex callbackMu;

  // Children and callbacks are taken out under mu and used only after it is released, so callbacks
  // may query this context without deadlocking. The done check makes a second cancel do nothing
  // and keeps the first cause.
  void cancel(const Error& why) {
    std::vector<std::shared_ptr<State>> kids;
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      cause = why;
      for (auto& w : children)
        if (auto c = w.lock()) kids.push_back(std::move(c));
      children.clear();
      cbs.swap(callbacks);
    }
    cv.notify_all();
    {
      // Recursive, so a callback that destroys its own Registration on this thread can take this
      // lock again instead of blocking on itself.
      std::lock_guard cl(callbackMu);
      for (auto& [id, fn] : cbs) fn();
    }
    for (auto& k : kids) k->cancel(why);
  }
};

void CancelFunc::operator()() const { (*this)(Error(Context::kCanceledText)); }

void CancelFunc::operator()(const Error& cause) const {
  if (!state_) return;
  static_cast<Context::State*>(state_.get())->cancel(cause);
}

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  auto st = std::make_shared<State>();
  if (parent.state_) {
    std::unique_lock lk(parent.state_->mu);
    if (parent.state_->done) {
      Error why = parent.state_->cause;
      lk.unlock();
      st->done = true;
      st->cause = why;
    } else {
      auto& kids = parent.state_->children;
      // Expired children are dropped on each add, so a long-lived parent's list does not grow with
      // every finished child.
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(st);
    }
  }
  Context c;
  c.state_ = st;
  return {c, CancelFunc(st)};
}

bool Context::cancelled() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::cause() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  if (!state_->done) return std::nullopt;
  return state_->cause;
}

Result<> Context::check() const {
  if (auto c = cause()) return std::unexpected(*c);
  return {};
}

Result<> Context::sleep(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    // Without state the context is never cancelled, so this simply waits out the whole duration.
    cv.wait_for(lk, d, [] { return false; });
    return {};
  }
  std::unique_lock lk(state_->mu);
  if (state_->cv.wait_for(lk, d, [&] { return state_->done; }))
    return std::unexpected(state_->cause);
  return {};
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;
  {
    std::unique_lock lk(state_->mu);
    if (!state_->done) {
      r.state_ = state_;
      r.id_ = state_->nextId++;
      state_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Moving the current value into a temporary lets its destructor unregister the old callback
    // before this one takes the other's.
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  auto* st = static_cast<Context::State*>(state_.get());
  {
    std::lock_guard lk(st->mu);
    st->callbacks.erase(id_);
  }
  // Wait for a callback that may be running right now.
  std::lock_guard cl(st->callbackMu);
}

} // namespace varnok
