// Sustained load on the programs' loopback interfaces: many engines driving one cam-helper, a
// replay sought every second at speed 4, and the update bridge polled by many update screens
// while update runs follow one another. Every answer is checked in full. The duration of each test
// comes from VARNOK_LOAD_SECONDS (default 10); each prints its figures on one "load:" line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cam-helper/helper.hpp"
#include "common/asio.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/http_server.hpp"
#include "common/json.hpp"
#include "game-updater/bootstrap.hpp"
#include "game-updater/bridge.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/progress.hpp"
#include "tests/e2e/published_site.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/file_watch.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_client.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/process.hpp"
#include "tools/varnok-release/progress_display.hpp"
#include "tools/varnok-release/publish.hpp"
#include "tools/varnok-release/site.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only a broken program makes a test wait this long.
constexpr auto kBound = 60s;
// The helper ends between 30 s and 35 s after the last command; this is far beyond that.
constexpr auto kIdleExitBound = 120s;

std::chrono::seconds loadDuration() {
  const char* v = std::getenv("VARNOK_LOAD_SECONDS");
  const int s = v ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : 10);
}

// Latencies of many requests, from many threads.
class Latencies {
public:
  void add(Clock::duration d) {
    std::lock_guard l(mu_);
    micros_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  }
  void merge(const std::vector<std::int64_t>& micros) {
    std::lock_guard l(mu_);
    micros_.insert(micros_.end(), micros.begin(), micros.end());
  }
  std::size_t count() const {
    std::lock_guard l(mu_);
    return micros_.size();
  }
  // "p50 0.4 ms, p99 2.1 ms, max 9.8 ms"
  std::string summary() {
    std::lock_guard l(mu_);
    if (micros_.empty()) return "no requests";
    std::sort(micros_.begin(), micros_.end());
    auto at = [&](double q) {
      const auto i = static_cast<std::size_t>(q * static_cast<double>(micros_.size() - 1));
      char s[32];
      std::snprintf(s, sizeof s, "%.1f ms", static_cast<double>(micros_[i]) / 1000.0);
      return std::string(s);
    };
    return "p50 " + at(0.5) + ", p99 " + at(0.99) + ", max " + at(1.0);
  }

private:
  mutable std::mutex mu_;
  std::vector<std::int64_t> micros_;
};

struct Answer {
  bool received = false;
  std::string failure; // why nothing was received
  int status = 0;
  std::string contentType;
  std::string cacheControl;
  std::string body;
};

// A client of one loopback HTTP server that keeps its connection between requests when asked.
class LoopbackClient {
public:
  explicit LoopbackClient(std::uint16_t port) : port_(port) {}

  Answer send(bhttp::verb method, const std::string& target, const std::string& host,
              const std::string& body, bool keepAlive) {
    Answer a;
    boost::system::error_code ec;
    if (!stream_) {
      stream_.emplace(io_);
      stream_->expires_after(kBound);
      stream_->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                             [&](auto e) { ec = e; });
      run();
      if (ec) return drop(a, "connect: " + ec.message());
    }
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, host);
    req.keep_alive(keepAlive);
    if (method == bhttp::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    bhttp::response_parser<bhttp::string_body> parser;
    stream_->expires_after(kBound);
    bhttp::async_write(*stream_, req, [&](auto e, std::size_t) {
      if (e) {
        ec = e;
        return;
      }
      bhttp::async_read(*stream_, buf_, parser, [&](auto e2, std::size_t) { ec = e2; });
    });
    run();
    if (ec) return drop(a, "exchange: " + ec.message());
    auto res = parser.release();
    a.received = true;
    a.status = static_cast<int>(res.result_int());
    a.contentType = std::string(res[bhttp::field::content_type]);
    a.cacheControl = std::string(res[bhttp::field::cache_control]);
    a.body = std::move(res.body());
    if (!res.keep_alive()) close();
    return a;
  }

  void close() {
    if (!stream_) return;
    boost::system::error_code ignored;
    stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.reset();
    buf_.clear();
  }

private:
  void run() {
    io_.restart();
    io_.run();
  }
  Answer& drop(Answer& a, std::string why) {
    a.failure = std::move(why);
    stream_.reset();
    buf_.clear();
    return a;
  }

  std::uint16_t port_;
  asio::io_context io_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buf_;
};

const json::Value* member(const json::Value& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}

std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, m] : v.members) keys.push_back(k);
  return keys;
}

std::int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------------------------
// cam-helper

// A helper program on a records directory, killed at the end of the test if still running.
class HelperProcess {
public:
  explicit HelperProcess(const fs::path& root) : root_(root) {
    fs::create_directories(root);
    process_ = std::make_unique<test::ChildProcess>(
        test::program("cam-helper"),
        std::vector<std::string>{"-root", root.string(), "-bridge", cam::kBridgeName});
  }

  // Waits for the bridge file and reads the port and token from it.
  bool ready() {
    const fs::path bridge = root_ / cam::kBridgeName;
    auto written = [&] {
      std::error_code ec;
      return fs::exists(bridge, ec) && !test::readAll(bridge).empty();
    };
    // A change notification can be missed on some systems; looking again every second keeps
    // that from costing the whole bound.
    const auto end = Clock::now() + kBound;
    while (!test::waitForChange(root_, written, 1s))
      if (Clock::now() >= end) return false;
    auto v = json::parse(test::readAll(bridge));
    std::int64_t p = 0;
    json::Binder b("Bridge");
    b.field("port", p).field("token", token);
    if (!v || !b.decode(*v)) return false;
    port = static_cast<std::uint16_t>(p);
    return true;
  }

  std::string request(const std::string& client, const std::string& fields) const {
    return R"({"token":")" + token + R"(","client":)" + json::quote(client) +
           (fields.empty() ? "" : "," + fields) + "}";
  }

  test::ChildProcess& process() { return *process_; }

  std::uint16_t port = 0;
  std::string token;

private:
  fs::path root_;
  std::unique_ptr<test::ChildProcess> process_;
};

std::string camData(std::string_view json) { return R"({"data":)" + std::string(json) + "}\n"; }
std::string camError(std::string_view message) {
  return R"({"error":)" + json::quote(message) + "}\n";
}

const std::vector<std::string> kSessionKeys = {"id",      "character", "world",       "host",
                                               "version", "features",  "started",     "duration",
                                               "open",    "confirmed", "interrupted", "bytes"};

constexpr int kEngines = 32;

// What one engine knows of its own sessions.
struct OwnSession {
  std::string id;
  fs::path path;
  std::int64_t bytes = 0;      // the recording's size as written
  std::int64_t lastMillis = 0; // the time of its last line
  bool confirmed = false;
  bool written = false; // the recording file exists
};

// One engine: its own client name and character, its sessions, its figures.
class CamEngine {
public:
  CamEngine(const HelperProcess& helper, const fs::path& root, int index, std::atomic<bool>& failed)
      : helper_(helper), root_(root), http_(helper.port), index_(index),
        name_("engine-" + std::to_string(index)), rnd_(20261216u + static_cast<unsigned>(index)),
        failed_(failed) {}

  void run(Clock::time_point until) {
    while (Clock::now() < until && !failed_) step();
    // The engine closes its session before it falls silent.
    if (open_ && !failed_) finish();
  }

  // Checks a listing from the end of the run: this engine's sessions as the rules keep them.
  void checkFinal(const std::vector<json::Value>& listed) {
    if (checkOrder(listed)) checkOwn(listed, "final list");
  }

  std::int64_t requests = 0;
  std::int64_t errors = 0;
  std::int64_t sessions = 0;
  std::vector<std::int64_t> micros;
  std::set<std::string> ids; // every id this engine was given

private:
  void step() {
    const int pick = static_cast<int>(rnd_() % 100);
    if (pick < 40) {
      session();
    } else if (pick < 55) {
      expect("ping", command(R"("command":"ping")"), 200, camData("true"));
    } else if (pick < 67) {
      list();
    } else if (pick < 75) {
      expect("status", command(R"("command":"status")"), 200, camError(cam::kNoReplay));
    } else if (pick < 77) {
      expect("stop", command(R"("command":"stop")"), 200, camData("true"));
    } else if (pick < 87) {
      static const char* unknown[] = {R"("command":"Ping")", R"("command":"record")",
                                      R"("command":"")", ""};
      expect("unknown", command(unknown[rnd_() % 4]), 200, camError(cam::kUnknownCommand));
    } else if (pick < 97) {
      // The right length, one digit changed: a forged or stale token.
      std::string forged = helper_.request(name_, R"("command":"list")");
      forged[10] = forged[10] == '0' ? '1' : '0';
      expect("wrong token", post(forged), 401, "unauthorized\n");
    } else {
      std::string noClient = helper_.request(name_, R"("command":"ping")");
      noClient.replace(noClient.find(json::quote(name_)), json::quote(name_).size(), R"("")");
      expect("no client", post(noClient), 400, "invalid client\n");
    }
  }

  Answer post(const std::string& body) {
    // Most engines keep their connection; some requests close it.
    const bool keepAlive = rnd_() % 10 != 0;
    const auto start = Clock::now();
    Answer a = http_.send(bhttp::verb::post, "/", "127.0.0.1", body, keepAlive);
    micros.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    ++requests;
    return a;
  }
  Answer command(const std::string& fields) { return post(helper_.request(name_, fields)); }

  void fail(const std::string& what, const std::string& detail) {
    ++errors;
    failed_ = true; // the others stop too: the first faults say more than their echoes
    // A few failures say enough; the count tells the rest.
    if (errors <= 3) ADD_FAILURE() << name_ << " " << what << ": " << detail;
  }

  bool expect(const std::string& what, const Answer& a, int status, const std::string& body) {
    if (!a.received) {
      fail(what, "no answer: " + a.failure);
      return false;
    }
    const std::string type = status == 200 ? "application/json" : "text/plain";
    if (a.status != status || a.body != body || !a.contentType.starts_with(type) ||
        (status == 200 && a.cacheControl != "no-store")) {
      fail(what, std::to_string(a.status) + " " + a.contentType + " " + a.body);
      return false;
    }
    return true;
  }

  // One step of the engine's recording: begin, write, confirm, finish.
  void session() {
    if (!open_) return begin();
    const int pick = static_cast<int>(rnd_() % 10);
    if (pick < 5 || !open_->written) return record();
    if (pick < 8 && !open_->confirmed) {
      if (expect("confirm", command(R"("command":"confirm","id":")" + open_->id + "\""), 200,
                 camData("true")))
        open_->confirmed = true;
      return;
    }
    finish();
  }

  void begin() {
    // Sessions are ordered by their start in milliseconds; each of this engine's starts a
    // millisecond after the previous one answered, so that its newest session is well defined.
    while (wallMillis() <= lastBegun_) std::this_thread::yield();
    const std::string world = "W" + std::to_string(index_ % 3);
    const Answer a =
        command(R"("command":"begin","session":{"character":)" + json::quote(name_) +
                R"(,"world":")" + world + R"(","host":"game.example","version":792,"features":[)" +
                std::to_string(index_) + "]}");
    lastBegun_ = wallMillis();
    if (!a.received || a.status != 200) {
      expect("begin", a, 200, "");
      return;
    }
    auto v = json::parse(a.body);
    std::string id, path;
    json::Binder inner("new session");
    inner.field("id", id).field("path", path);
    const json::Value* d = v ? member(*v, "data") : nullptr;
    if (!d || !inner.decode(*d) || id.size() != 32 ||
        id.find_first_not_of("0123456789abcdef") != std::string::npos ||
        a.body != camData(R"({"id":")" + id + R"(","path":)" + json::quote(path) + "}") ||
        fs::path(path) != root_ / (id + ".rec") || !ids.insert(id).second)
      return fail("begin", a.body);
    open_ = OwnSession{id, path};
    ++sessions;
  }

  // The engine appends a few packets to the recording, game frames first.
  void record() {
    std::string lines;
    const int n = 1 + static_cast<int>(rnd_() % 6);
    for (int i = 0; i < n; ++i) {
      open_->lastMillis += rnd_() % 400;
      const bool game = !open_->written || rnd_() % 3 != 0;
      std::string payload(1 + rnd_() % 40, '\0');
      for (char& c : payload) c = static_cast<char>(rnd_());
      lines += (game ? "< " : "> ") + std::to_string(open_->lastMillis) + " " +
               hexEncode(asBytes(payload)) + "\n";
      open_->written = true;
    }
    std::FILE* f = std::fopen(open_->path.string().c_str(), "ab");
    if (!f) return fail("record", "cannot open " + open_->path.string());
    std::fwrite(lines.data(), 1, lines.size(), f);
    std::fclose(f);
    open_->bytes += static_cast<std::int64_t>(lines.size());
  }

  void finish() {
    const OwnSession s = *open_;
    open_.reset();
    if (!expect("finish", command(R"("command":"finish","id":")" + s.id + "\""), 200,
                camData("true")))
      return;
    if (s.confirmed && s.written) {
      finished_.push_back(s);
      return;
    }
    // Unconfirmed, or confirmed without content: nothing stays behind.
    dropped_.insert(s.id);
    std::error_code ec;
    if (fs::exists(root_ / (s.id + ".rec"), ec) || fs::exists(root_ / (s.id + ".json"), ec))
      fail("finish", "files of dropped session " + s.id + " remain");
  }

  void list() {
    const Answer a = command(R"("command":"list")");
    if (!a.received || a.status != 200 || !a.body.starts_with(R"({"data":[)") ||
        !a.body.ends_with("]}\n"))
      return fail("list", a.received ? a.body : a.failure);
    auto v = json::parse(a.body);
    const json::Value* d = v ? member(*v, "data") : nullptr;
    if (!d || d->kind != json::Value::Kind::Array) return fail("list", a.body);
    if (checkOrder(d->items)) checkOwn(d->items, "list");
  }

  // Newest first, every entry whole; the store stays within what the retention rule keeps
  // (the newest finished ones, each owner's newest, and the open ones).
  bool checkOrder(const std::vector<json::Value>& items) {
    const std::size_t most = cam::kKeepFinished + kEngines * (cam::kKeepPerOwner + 1);
    if (items.size() > most) fail("list", std::to_string(items.size()) + " sessions kept");
    std::int64_t started = std::numeric_limits<std::int64_t>::max();
    std::string id(32, 'g');
    for (const auto& s : items) {
      if (keysOf(s) != kSessionKeys) {
        fail("list", "keys of a session");
        return false;
      }
      const auto* st = member(s, "started");
      const auto* i = member(s, "id");
      if (st->i > started || (st->i == started && i->str > id)) fail("list", "not newest first");
      started = st->i;
      id = i->str;
    }
    return true;
  }

  void checkOwn(const std::vector<json::Value>& items, const std::string& what) {
    std::map<std::string, const json::Value*> mine;
    for (const auto& s : items)
      if (const auto* c = member(s, "character"); c && c->str == name_) {
        const std::string id = member(s, "id")->str;
        if (!mine.emplace(id, &s).second) fail(what, "listed twice: " + id);
      }
    auto same = [&](const json::Value& s, const OwnSession& own, bool open) {
      const bool ok =
          member(s, "open")->boolean == open && member(s, "confirmed")->boolean == own.confirmed &&
          !member(s, "interrupted")->boolean && member(s, "bytes")->i == own.bytes &&
          member(s, "version")->i == 792 && member(s, "host")->str == "game.example" &&
          member(s, "world")->str == "W" + std::to_string(index_ % 3) &&
          (open ? member(s, "duration")->i == 0 : member(s, "duration")->i >= own.lastMillis);
      if (!ok) fail(what, "session " + own.id + " listed wrongly");
    };
    for (const auto& [id, s] : mine) {
      if (dropped_.contains(id)) fail(what, "dropped session listed: " + id);
      if (open_ && open_->id == id) {
        same(*s, *open_, true);
        continue;
      }
      auto f = std::find_if(finished_.begin(), finished_.end(),
                            [&](const OwnSession& o) { return o.id == id; });
      if (f == finished_.end()) {
        if (!dropped_.contains(id)) fail(what, "unknown session listed: " + id);
        continue;
      }
      same(*s, *f, false);
    }
    // What must be there: the open session once its recording exists, and the newest finished
    // one (an owner's newest are kept whatever the others do).
    if (open_ && open_->written && !mine.contains(open_->id))
      fail(what, "open session missing: " + open_->id);
    if (!finished_.empty() && !mine.contains(finished_.back().id))
      fail(what, "newest finished session missing: " + finished_.back().id);
  }

  const HelperProcess& helper_;
  const fs::path root_;
  LoopbackClient http_;
  const int index_;
  const std::string name_;
  std::mt19937 rnd_;
  std::atomic<bool>& failed_;
  std::int64_t lastBegun_ = 0;
  std::optional<OwnSession> open_;
  std::vector<OwnSession> finished_; // confirmed, with content, in the order finished
  std::set<std::string> dropped_;    // finished unconfirmed or empty: never listed again
};

TEST(Load, CamHelperServesManyEnginesAndStillEndsWhenIdle) {
  const auto duration = loadDuration();
  test::TempDir dir;
  const fs::path root = dir / "records";
  HelperProcess helper(root);
  ASSERT_TRUE(helper.ready()) << "no bridge file";

  std::atomic<bool> failed{false};
  std::vector<std::unique_ptr<CamEngine>> engines;
  for (int i = 0; i < kEngines; ++i)
    engines.push_back(std::make_unique<CamEngine>(helper, root, i, failed));
  const auto until = Clock::now() + duration;
  {
    std::vector<std::jthread> threads;
    for (auto& e : engines) threads.emplace_back([&e, until] { e->run(until); });
  }

  // Nothing lost: every engine's sessions as the retention rule keeps them, with their files.
  LoopbackClient http(helper.port);
  const Answer a = http.send(bhttp::verb::post, "/", "127.0.0.1",
                             helper.request("checker", R"("command":"list")"), false);
  auto v = json::parse(a.body);
  const json::Value* listed = v ? member(*v, "data") : nullptr;
  ASSERT_TRUE(listed && listed->kind == json::Value::Kind::Array) << a.body;
  for (auto& e : engines) e->checkFinal(listed->items);
  std::set<std::string> files, expected;
  for (const auto& s : listed->items) {
    if (keysOf(s) != kSessionKeys) continue; // reported above
    EXPECT_FALSE(member(s, "open")->boolean) << "still open: " << member(s, "id")->str;
    expected.insert(member(s, "id")->str + ".rec");
    expected.insert(member(s, "id")->str + ".json");
  }
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string n = entry.path().filename().string();
    if (n != cam::kBridgeName && n != cam::kLockName) files.insert(n);
  }
  EXPECT_EQ(files, expected) << "files beside the listed sessions";

  Latencies latency;
  std::int64_t requests = 0, errors = 0, sessions = 0;
  std::set<std::string> ids;
  for (auto& e : engines) {
    requests += e->requests;
    errors += e->errors;
    sessions += e->sessions;
    latency.merge(e->micros);
    ids.insert(e->ids.begin(), e->ids.end());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(sessions)) << "an id handed out twice";
  std::printf("load: cam-helper %d clients %lld s: %lld requests, %lld errors, %lld sessions, "
              "%zu kept, %s\n",
              kEngines, static_cast<long long>(duration.count()), static_cast<long long>(requests),
              static_cast<long long>(errors), static_cast<long long>(sessions),
              listed->items.size(), latency.summary().c_str());
  EXPECT_EQ(errors, 0);

  // The idle rule holds after the load: the helper ends on its own and removes its bridge file.
  const auto status = helper.process().wait(kIdleExitBound);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(root / cam::kBridgeName));
}

// ---------------------------------------------------------------------------------------------
// Replay

struct RecordedFrame {
  std::int64_t millis;
  Bytes payload;
};

// A recording of `count` game frames over about `count` × 150 ms, with bursts of frames due
// together, engine packets between them, and a few large frames.
std::string makeRecording(int count, std::vector<RecordedFrame>& frames, std::int64_t& duration) {
  std::mt19937 rnd(7);
  std::string text;
  std::int64_t t = 0;
  for (int i = 0; i < count; ++i) {
    if (rnd() % 8 != 0) t += 1 + rnd() % 300; // else due with the one before
    std::size_t size = 4 + rnd() % 200;
    if (rnd() % 100 == 0) size = 4000 + rnd() % 20000;
    Bytes p(size);
    // The index first: a frame out of place names itself.
    for (int k = 0; k < 4; ++k)
      p[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * k));
    for (std::size_t k = 4; k < size; ++k) p[k] = static_cast<std::uint8_t>(rnd());
    text += "< " + std::to_string(t) + " " + hexEncode(p) + "\n";
    frames.push_back({t, std::move(p)});
    if (rnd() % 5 == 0) text += "> " + std::to_string(t) + " 0a0b0c\n";
  }
  duration = t + 2000;
  text += "> " + std::to_string(duration) + " ff\n";
  return text;
}

std::string statusData(std::int64_t position, std::int64_t duration, bool paused, bool finished,
                       bool connected, bool seeking) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return camData(R"({"position":)" + std::to_string(position) + R"(,"duration":)" +
                 std::to_string(duration) + R"(,"speed":4,"paused":)" + b(paused) +
                 R"(,"finished":)" + b(finished) + R"(,"connected":)" + b(connected) +
                 R"(,"seeking":)" + b(seeking) + "}");
}

TEST(Load, ReplayAtSpeedFourSoughtEverySecond) {
  const auto duration = loadDuration();
  test::TempDir dir;
  const fs::path root = dir / "records";
  HelperProcess helper(root);
  ASSERT_TRUE(helper.ready()) << "no bridge file";
  LoopbackClient http(helper.port);
  Latencies latency;
  std::int64_t errors = 0;
  auto command = [&](const std::string& fields) {
    const auto start = Clock::now();
    Answer a =
        http.send(bhttp::verb::post, "/", "127.0.0.1", helper.request("engine", fields), true);
    latency.add(Clock::now() - start);
    if (!a.received) ADD_FAILURE() << "no answer: " << a.failure;
    return a.body;
  };
  auto fault = [&](const std::string& what) {
    if (++errors <= 5) ADD_FAILURE() << what;
  };
  auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
    if (got != want) fault(what + ": " + got + " (expected " + want + ")");
    return got == want;
  };

  // The engine records a session, then replays it.
  std::vector<RecordedFrame> frames;
  std::int64_t total = 0;
  const std::string recording = makeRecording(4000, frames, total);
  auto begun = json::parse(command(
      R"("command":"begin","session":{"character":"Knight","world":"","host":"","version":792})"));
  ASSERT_TRUE(begun);
  const json::Value* d = member(*begun, "data");
  ASSERT_TRUE(d && member(*d, "id") && member(*d, "path"));
  const std::string id = member(*d, "id")->str;
  dir.write("records/" + id + ".rec", recording);
  ASSERT_EQ(command(R"("command":"confirm","id":")" + id + "\""), camData("true"));
  ASSERT_EQ(command(R"("command":"finish","id":")" + id + "\""), camData("true"));
  const std::string played = command(R"("command":"play","id":")" + id + "\"");
  const std::string head = R"({"data":{"gamePort":)";
  ASSERT_TRUE(played.starts_with(head)) << played;
  const auto gamePort = static_cast<std::uint16_t>(std::stoi(played.substr(head.size())));
  ASSERT_EQ(command(R"("command":"speed","speed":4)"), camData("true"));

  const test::GameKey key{0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
  const std::string attach = R"("command":"attach","key":[)" + std::to_string(key[0]) + "," +
                             std::to_string(key[1]) + "," + std::to_string(key[2]) + "," +
                             std::to_string(key[3]) + "]";
  const Bytes keepAlive{0x1E};

  std::unique_ptr<test::GameClient> game;
  std::size_t received = 0; // frames of the current connection, a prefix of the recording
  std::int64_t frameCount = 0, seeks = 0, ended = 0;
  Latencies catchUp;
  // Every packet is a keep-alive or the next frame of the recording, in order.
  auto take = [&](const Bytes& packet) {
    auto payload = test::openPacket(packet, key);
    if (!payload) return fault("malformed packet");
    if (*payload == keepAlive) return;
    if (received >= frames.size()) return fault("a frame past the end");
    if (*payload != frames[received].payload)
      return fault("another frame in place of frame " + std::to_string(received));
    ++received;
    ++frameCount;
  };

  std::mt19937 rnd(11);
  const std::int64_t lastSecond = total / 1000;
  const auto until = Clock::now() + duration;
  while (Clock::now() < until && errors == 0 && !::testing::Test::HasFailure()) {
    // Mostly anywhere; sometimes just before the end, so that the replay reaches it.
    const std::int64_t second =
        rnd() % 8 == 0 ? lastSecond - static_cast<std::int64_t>(rnd() % 3) : rnd() % lastSecond;
    const auto sought = Clock::now();
    expect("seek", command(R"("command":"seek","seconds":)" + std::to_string(second)),
           camData("true"));
    ++seeks;
    // The old connection ends; what it still carried continues the same order.
    if (game && !game->drain(take, Clock::now() + kBound))
      fault("the old connection stays open after a seek");
    // Until the engine is back, the clock stands where the seek put it. A replay that had
    // reached the end (perhaps just after the last look) stays paused.
    const std::int64_t at = second * 1000;
    const std::string afterSeek = command(R"("command":"status")");
    if (afterSeek != statusData(at, total, true, false, false, true))
      expect("status after seek", afterSeek, statusData(at, total, false, false, false, true));
    else
      expect("resume", command(R"("command":"pause","paused":false)"),
             statusData(at, total, false, false, false, true));

    game = std::make_unique<test::GameClient>();
    received = 0;
    if (!game->connect(gamePort) || !game->login()) {
      fault("no game connection after a seek");
      break;
    }
    const auto attached = Clock::now();
    expect("attach", command(attach), camData("true"));

    // The catch-up: every frame up to the seek point, at once.
    const auto due = static_cast<std::size_t>(
        std::upper_bound(frames.begin(), frames.end(), at,
                         [](std::int64_t t, const RecordedFrame& f) { return t < f.millis; }) -
        frames.begin());
    Bytes p;
    const auto caughtBound = Clock::now() + kBound;
    while (received < due) {
      if (game->next(p, caughtBound) != test::GameClient::Got::Packet) break;
      take(p);
    }
    if (!expect("catch-up", std::to_string(received), std::to_string(due))) break;
    catchUp.add(Clock::now() - attached);

    // Then it plays on at speed 4 until the next seek, a second after this one.
    while (game->next(p, sought + 1s) == test::GameClient::Got::Packet) take(p);
    const std::string st = command(R"("command":"status")");
    auto sv = json::parse(st);
    const json::Value* s = sv ? member(*sv, "data") : nullptr;
    if (!s || keysOf(*s) != std::vector<std::string>{"position", "duration", "speed", "paused",
                                                     "finished", "connected", "seeking"}) {
      expect("status", st, "a status");
      continue;
    }
    const std::int64_t position = member(*s, "position")->i;
    const bool finished = member(*s, "finished")->boolean;
    const bool paused = member(*s, "paused")->boolean;
    ended += finished ? 1 : 0;
    // The clock has passed every frame received, never the end, and stops only there.
    const bool consistent = member(*s, "duration")->i == total && member(*s, "speed")->i == 4 &&
                            member(*s, "connected")->boolean && position >= at &&
                            position <= total &&
                            (received == 0 || position >= frames[received - 1].millis) &&
                            paused == finished && (!finished || position == total);
    expect("status", consistent ? "consistent" : st, "consistent");
  }
  game.reset();
  expect("stop", command(R"("command":"stop")"), camData("true"));

  std::printf("load: replay speed 4, seek every 1 s, %lld s: %lld seeks (%lld reaching the end), "
              "%lld frames, %zu requests, %lld errors, %s; catch-up %s\n",
              static_cast<long long>(duration.count()), static_cast<long long>(seeks),
              static_cast<long long>(ended), static_cast<long long>(frameCount), latency.count(),
              static_cast<long long>(errors), latency.summary().c_str(), catchUp.summary().c_str());
  EXPECT_EQ(errors, 0);
}

// ---------------------------------------------------------------------------------------------
// Update bridge

// Where a phase stands in a run: a poller may see a run only move forward through these.
int phaseRank(const Progress& p) {
  if (p.Phase == "checking") return p.Percent == 0 ? 0 : -1;
  if (p.Phase == "verifying") return p.Percent == 30 ? 1 : p.Percent == 90 ? 3 : -1;
  for (const char* f :
       {"verifying-file", "downloading", "downloading-patch", "patching", "installing"})
    if (p.Phase == f) return p.Percent >= 0 && p.Percent <= 85 && !p.File.empty() ? 2 : -1;
  if (p.Phase == "ready") return p.Percent == 100 ? 4 : -1;
  return -1; // "error" included: the run must not fail
}

TEST(Load, UpdateBridgeAnswersManyPollersWhileAnUpdateRuns) {
  if (!test::Nginx::installed()) GTEST_SKIP() << "no " << test::Nginx::kProgram;
  constexpr int kPollers = 50;
  constexpr auto kEvery = 150ms;
  const auto duration = loadDuration();
  test::TempDir tmp;
  fs::create_directories(tmp / "site");
  fs::create_directories(tmp / "nginx");
  test::Nginx nginx(tmp / "site", tmp / "nginx");

  // Two releases: many files to patch or fetch, and a large one that changes completely.
  auto publish = [&](const std::map<std::string, std::string>& files, const std::string& version) {
    test::publishRelease(tmp, files, version);
  };

  std::map<std::string, std::string> v1 = test::clientFiles(), v2 = test::clientFiles();
  for (int i = 0; i < 60; ++i) {
    const std::string name = "data/f" + std::to_string(i);
    v1[name] = test::records(100'000 + i * 3000, 100 + i);
    v2[name] = v1[name];
    v2[name].replace(v2[name].size() / 2, 8, "changed!");
  }
  v1["data/big.dat"] = test::records(24 << 20, 1);
  v2["data/big.dat"] = test::records(24 << 20, 2);
  publish(v1, "1.0");
  publish(v2, "2.0");
  const fs::path root = tmp / "install";
  const fs::path packaged = release::Site{tmp / "site"}.release("stable", "1.0");
  fs::create_directories(root / "engine");
  tmp.write("install/channel.txt", "stable\n");
  fs::copy_file(packaged / "release.json", root / "engine/release.json");
  fs::copy_file(packaged / "data.zip", root / "engine/data.zip");

  auto client = HttpClient::create(ProxyConfig{});
  ASSERT_TRUE(client) << client.error().text();
  Engine engine;
  engine.Root = root;
  engine.Origin = nginx.origin();
  engine.Channel = "stable";
  engine.Key = test::devKey();
  engine.Client = *client;
  engine.IdleTimeout = 20s;
  auto [ctx, cancel] = Context::withCancel(Context());
  engine.Context = ctx;

  // The bridge as the plain start serves it; each run timed from its start to its end.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Clock::duration> runs; // of the runs that have ended
  int sawReady = 0;                  // pollers that have seen the current run end
  std::shared_ptr<UpdateBridge> bridge;
  auto server = http::Server::listen(
      bridgeServerOptions(), [&bridge](const http::Request& r) { return bridge->serveHTTP(r); });
  ASSERT_TRUE(server) << server.error().text();
  const std::string token = hash("load test").substr(0, 32);
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  bridge =
      std::make_shared<UpdateBridge>(engine, "http://" + host + "/" + token, [&](const Engine& e) {
        const auto start = Clock::now();
        auto dir = e.update();
        std::lock_guard l(mu);
        runs.push_back(Clock::now() - start);
        changed.notify_all();
        return dir;
      });
  struct Stop {
    http::Server& server;
    CancelFunc cancel;
    ~Stop() {
      server.stop();
      cancel(Error("test ended"));
    }
  } stop{*server, cancel};

  // Pollers at the update screen's pace. Within a run the phases only move forward; a new run
  // starts only once every poller has seen the last one end.
  Latencies latency;
  std::atomic<std::int64_t> errors{0}, duringRun{0};
  std::atomic<int> generation{0};
  const auto until = Clock::now() + duration;
  auto poll = [&] {
    LoopbackClient http(server->port());
    int rank = 0, seenEnded = -1;
    Progress last;
    for (auto next = Clock::now(); next < until; next += kEvery) {
      std::this_thread::sleep_until(next); // the screen's own pace
      const auto start = Clock::now();
      const Answer a = http.send(bhttp::verb::get, "/" + token + "/status", host, "", false);
      latency.add(Clock::now() - start);
      const int run = generation;
      std::optional<json::Value> v;
      if (a.received)
        if (auto parsed = json::parse(a.body)) v = std::move(*parsed);
      Progress p;
      json::Binder b("Progress");
      b.field("phase", p.Phase)
          .field("percent", p.Percent)
          .field("message", p.Message)
          .field("file", p.File)
          .field("bytes", p.Bytes)
          .field("total", p.Total);
      const bool wellFormed = a.status == 200 && a.contentType == "application/json" &&
                              a.cacheControl == "no-store" && v && b.decode(*v) &&
                              progressJSON(p) == a.body;
      const int r = wellFormed ? phaseRank(p) : -1;
      const bool nextRun = rank == 4 && seenEnded < run;
      if (r < 0 || (r < rank && !nextRun)) {
        if (++errors <= 5)
          ADD_FAILURE() << (a.received ? a.body : a.failure) << " after " << progressJSON(last);
        continue;
      }
      if (r < 4) ++duringRun;
      if (r == 4 && rank < 4) {
        std::lock_guard l(mu);
        seenEnded = run;
        ++sawReady;
        changed.notify_all();
      }
      rank = r;
      last = p;
    }
  };
  {
    std::vector<std::jthread> pollers;
    for (int i = 0; i < kPollers; ++i) pollers.emplace_back(poll);
    for (std::size_t run = 0;; ++run) {
      {
        std::lock_guard l(mu);
        sawReady = 0;
      }
      ++generation;
      ASSERT_TRUE(bridge->start());
      std::unique_lock l(mu);
      ASSERT_TRUE(changed.wait_for(l, duration + kBound, [&] { return runs.size() > run; }))
          << "the update did not end";
      // The bridge records the end just after the run returns; the pollers see it.
      if (!changed.wait_until(l, until, [&] { return sawReady == kPollers; })) break;
      l.unlock();
      ASSERT_EQ(bridge->progress().Phase, "ready") << progressJSON(bridge->progress());
      // The next run starts from the old release again, with nothing in the download cache.
      for (const char* d : {"updates/current.json", "updates/releases", "updates/objects"})
        fs::remove_all(root / d);
    }
  }
  Progress ready;
  ready.Phase = "ready";
  ready.Percent = 100;
  EXPECT_EQ(bridge->progress(), ready) << progressJSON(bridge->progress());
  auto base = engine.loadBase();
  ASSERT_TRUE(base) << base.error().text();
  EXPECT_EQ(base->manifest.Version, "2.0");
  EXPECT_TRUE(validateArchive(base->archive, base->manifest));

  Clock::duration longest{};
  for (const auto& d : runs) longest = std::max(longest, d);
  std::printf("load: update bridge %d pollers every %lld ms, %lld s: %zu requests (%lld during "
              "%zu update runs of up to %.1f s), %lld errors, %s\n",
              kPollers, static_cast<long long>(kEvery.count()),
              static_cast<long long>(duration.count()), latency.count(),
              static_cast<long long>(duringRun.load()), runs.size(),
              std::chrono::duration<double>(longest).count(), static_cast<long long>(errors.load()),
              latency.summary().c_str());
  EXPECT_EQ(errors, 0);
}

} // namespace
} // namespace varnok
