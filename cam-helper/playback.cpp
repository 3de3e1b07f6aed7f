#include "cam-helper/playback.hpp"

#include <atomic>
#include <future>
#include <list>
#include <thread>

#include "common/asio.hpp"

namespace varnok::cam {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A game connection whose socket lives on the replay's I/O thread. Its blocking calls hand the
// operation to that thread and wait for the outcome, so that a close from any thread cancels
// them.
class Playback::Conn final : public GameConnection, public std::enable_shared_from_this<Conn> {
public:
  Conn(asio::io_context& io, tcp::socket s) : io_(io), sock_(std::move(s)) {}

  Result<> readExactly(void* buf, std::size_t n, std::chrono::milliseconds limit) {
    const auto ec = wait(
        [this, buf, n](auto done) { asio::async_read(sock_, asio::buffer(buf, n), done); }, limit);
    if (ec) return fail(netError("read", ec));
    return {};
  }

  Result<> write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) override {
    const auto ec = wait(
        [this, bytes](auto done) {
          asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), done);
        },
        limit);
    if (ec) return fail(netError("write", ec));
    return {};
  }

  void startDrain() override {
    asio::post(io_, [self = shared_from_this()] { self->drain(); });
  }

  // The shutdown and close run on the I/O thread, where a pending read or write then completes
  // with an error and wakes the thread waiting for it.
  void close() override {
    asio::post(io_, [self = shared_from_this()] {
      error_code ignored;
      self->sock_.shutdown(tcp::socket::shutdown_both, ignored);
      self->sock_.close(ignored);
    });
  }

private:
  // Reads and discards until the first error, such as the close; each handler holds a reference
  // that keeps the Conn alive meanwhile.
  void drain() {
    sock_.async_read_some(asio::buffer(drainBuf_),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (!ec) self->drain();
                          });
  }

  // Runs start(done) on the I/O thread with a deadline that cancels the socket's operations,
  // and waits for done.
  template <class Start> error_code wait(Start start, std::chrono::milliseconds limit) {
    // The promise is shared by the posted setup and the completion handler. over marks a finished
    // operation, so a timer handler already queued when cancel was called cannot cancel the socket
    // afterwards. If the deadline passes first, the cancel ends the operation as aborted, which
    // the caller reports as failure.
    auto result = std::make_shared<std::promise<error_code>>();
    auto outcome = result->get_future();
    asio::post(io_, [self = shared_from_this(), start, limit, result] {
      auto timer = std::make_shared<asio::steady_timer>(self->io_, limit);
      auto over = std::make_shared<bool>(false);
      timer->async_wait([self, over](error_code ec) {
        if (ec || *over) return;
        error_code ignored;
        self->sock_.cancel(ignored);
      });
      start([timer, over, result](error_code ec, std::size_t) {
        *over = true;
        timer->cancel();
        result->set_value(ec);
      });
    });
    try {
      return outcome.get();
    } catch (const std::future_error&) { // the I/O thread went away first
      return asio::error::operation_aborted;
    }
  }

  static Error netError(std::string_view op, const error_code& ec) {
    return Error(std::string(op) + ": " + ec.message());
  }

  asio::io_context& io_;
  tcp::socket sock_;
  std::array<char, 4096> drainBuf_{};
};

// Everything the I/O thread touches; the work guard keeps io.run() from returning while no
// operation is pending, until the destructor resets it.
struct Playback::Net {
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  std::thread runner;

  // A leaf lock: what close() and the destructor must reach.
  std::mutex tasksMu;
  // Set by close; accept reads it under tasksMu, so no task starts after close has collected the
  // connections.
  bool closed = false;
  std::list<Task> tasks;
  std::vector<std::weak_ptr<GameConnection>> conns;
  std::vector<std::weak_ptr<KeyQueue>> queues;

  void track(const std::shared_ptr<KeyQueue>& q) {
    std::lock_guard hold(tasksMu);
    std::erase_if(queues, [](const auto& w) { return w.expired(); });
    queues.push_back(q);
  }
};

// Holds at most one key: a second offer before a take returns false and leaves the first in place.
bool KeyQueue::offer(const XteaKey& k) {
  {
    std::lock_guard hold(mu);
    if (key) return false;
    key = k;
  }
  cv.notify_one();
  return true;
}

// Empty on timeout or once closed, even when a key is waiting; a taken key is removed, so the next
// take waits again.
std::optional<XteaKey> KeyQueue::take(std::chrono::milliseconds limit) {
  std::unique_lock hold(mu);
  if (!cv.wait_for(hold, limit, [this] { return closed || key.has_value(); }) || closed)
    return std::nullopt;
  auto k = key;
  key.reset();
  return k;
}

void KeyQueue::close() {
  {
    std::lock_guard hold(mu);
    closed = true;
  }
  cv.notify_all();
}

Result<std::unique_ptr<Playback>> Playback::open(std::string sessionID, Record record) {
  auto net = std::make_unique<Net>();
  error_code ec;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  net->acceptor.open(at.protocol(), ec);
  if (!ec) net->acceptor.bind(at, ec);
  if (!ec) net->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error("listen tcp 127.0.0.1:0: " + ec.message()));
  std::unique_ptr<Playback> p(
      new Playback(std::move(sessionID), std::move(record), std::move(net)));
  p->port_ = p->net->acceptor.local_endpoint(ec).port();
  if (ec) return fail(Error("listen tcp 127.0.0.1:0: " + ec.message()));
  try {
    // The thread keeps a raw pointer to Net, which outlives it because the destructor joins the
    // runner before the members are destroyed.
    p->net->runner = std::thread([n = p->net.get()] { n->io.run(); });
  } catch (const std::system_error& e) {
    return fail(Error(std::string("thread: ") + e.what()));
  }
  return p;
}

Playback::Playback(std::string sessionID, Record record, std::unique_ptr<Net> n)
    : sessionID_(std::move(sessionID)), player_(std::move(record)), net(std::move(n)),
      attach_(std::make_shared<KeyQueue>()) {
  net->track(attach_);
}

Playback::~Playback() {
  close();
  // Every task sees the close soon: its socket or key queue is closed, or its generation gone.
  while (true) {
    std::list<Net::Task> ending;
    {
      std::lock_guard hold(net->tasksMu);
      ending.swap(net->tasks);
    }
    if (ending.empty()) break;
    for (auto& t : ending) t.thread.join();
  }
  // Only after the tasks have ended: a task blocked in Conn::wait needs the I/O thread to run or
  // cancel its operation.
  net->work.reset();
  net->io.stop();
  if (net->runner.joinable()) net->runner.join();
}

void Playback::start() {
  asio::post(net->io, [this] { accept(); });
}

void Playback::accept() {
  net->acceptor.async_accept([this](error_code ec, tcp::socket s) {
    if (ec) return; // the port was closed
    auto conn = std::make_shared<Conn>(net->io, std::move(s));
    {
      std::lock_guard hold(net->tasksMu);
      if (net->closed) {
        conn->close();
        return;
      }
      // Forget the tasks and connections that are over.
      for (auto it = net->tasks.begin(); it != net->tasks.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = net->tasks.erase(it);
        } else {
          ++it;
        }
      }
      std::erase_if(net->conns, [](const auto& w) { return w.expired(); });
      net->conns.push_back(conn);
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        net->tasks.push_back({std::thread([this, conn, done] {
                                game(conn);
                                done->store(true);
                              }),
                              done});
      } catch (const std::system_error&) {
        conn->close(); // no thread for it: the engine connects again
      }
    }
    accept();
  });
}

void Playback::game(std::shared_ptr<Conn> c) {
  auto& conn = *c;
  const auto deadline = std::chrono::steady_clock::now() + kLoginLimit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  };
  std::uint8_t head[2];
  std::uint8_t body[kLoginBody];
  // The login must finish within kLoginLimit in total, since both reads draw on one deadline. The
  // two length bytes are little-endian (0x34, 0x12 reads as 0x1234) and must equal kLoginBody. The
  // body's first byte is the kind, and bytes 3 and 4 are the version.
  if (!conn.readExactly(head, sizeof head, left()) ||
      (head[0] | head[1] << 8) != static_cast<int>(kLoginBody) ||
      !conn.readExactly(body, sizeof body, left()) || body[0] != kLoginKind ||
      (body[3] | body[4] << 8) != kLoginVersion) {
    c->close();
    return;
  }
  // The queue is taken under mu and kept, so a later seek that swaps attach_ leaves this wait on
  // the old queue until kKeyLimit or close.
  std::shared_ptr<KeyQueue> queue;
  {
    std::lock_guard hold(mu);
    queue = attach_;
  }
  auto key = queue->take(kKeyLimit);
  if (!key) {
    c->close();
    return;
  }
  player_.stream(std::move(c), *key);
}

Result<> Playback::attach(const XteaKey& key) {
  std::lock_guard hold(mu);
  if (!attach_->offer(key)) return fail(kKeyAlreadySupplied);
  return {};
}

Result<> Playback::seek(std::int64_t ms) {
  std::lock_guard hold(mu);
  if (auto r = player_.seek(ms); !r) return r;
  // A key waiting in the old queue belonged to the connection the seek closed.
  attach_ = std::make_shared<KeyQueue>();
  net->track(attach_);
  return {};
}

// Strong references are taken under tasksMu and closed after it is released, so no other lock is
// taken while it is held.
void Playback::close() {
  asio::post(net->io, [n = net.get()] {
    error_code ignored;
    n->acceptor.close(ignored);
  });
  player_.close();
  std::vector<std::shared_ptr<GameConnection>> conns;
  std::vector<std::shared_ptr<KeyQueue>> queues;
  {
    std::lock_guard hold(net->tasksMu);
    net->closed = true;
    for (auto& w : net->conns)
      if (auto c = w.lock()) conns.push_back(std::move(c));
    for (auto& w : net->queues)
      if (auto q = w.lock()) queues.push_back(std::move(q));
  }
  // Connections still logging in or waiting for their key.
  for (auto& c : conns) c->close();
  for (auto& q : queues) q->close();
}

} // namespace varnok::cam
