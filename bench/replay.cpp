// Replays from a running cam-helper, measured from the engine's side (bench/compare replay):
//   bench-replay make ROOT        writes two confirmed sessions into ROOT (made once, fixed seed):
//                                 "catch-up", 1,000,000 game frames, and "pacing", 60 s
//   bench-replay catchup ROOT     seeks to the end of "catch-up" and times the burst until the
//                                 game connection has every frame, against XTEA-encrypting the
//                                 same payloads in one thread
//   bench-replay pacing ROOT PID  plays "pacing" at speed 1 and reports |arrival - due| of every
//                                 frame, then pauses and reports the helper's CPU use while only
//                                 keep-alives flow
// ROOT is the records directory of the helper (PID), whose bridge file is "cam-bridge.json".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "cam-helper/playback.hpp"
#include "cam-helper/player.hpp"
#include "cam-helper/record.hpp"
#include "cam-helper/sessions.hpp"
#include "common/asio.hpp"
#include "common/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace varnok;
using namespace varnok::cam;
using namespace std::chrono_literals;

const std::string kCatchUp = "00000000000000000000000000c47c40";
const std::string kPacing = "00000000000000000000000000bace60";
constexpr std::size_t kCatchUpFrames = 1'000'000;
const XteaKey kKey{0x9E3779B9, 0x7F4A7C15, 0xF39CC060, 0x5CEDC834};

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes a recording of `frames` game frames ("<") with client lines (">") between them; frame
// times step as `step` says; the session's duration is the last time, rounded up to a second.
void makeSession(const fs::path& root, const std::string& id, std::size_t frames,
                 const std::function<std::int64_t(std::mt19937_64&)>& step, int minPayload,
                 int maxPayload) {
  std::mt19937_64 rng(792);
  std::uniform_int_distribution<int> size(minPayload, maxPayload), byte(0, 255);
  std::bernoulli_distribution client(0.33);
  static const char hex[] = "0123456789abcdef";
  const fs::path tmp = recordingPath(root, id).string() + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  std::string line;
  std::int64_t millis = 0;
  for (std::size_t n = 0; n < frames;) {
    const bool game = !client(rng);
    line.assign(game ? "< " : "> ");
    line += std::to_string(millis);
    line += ' ';
    for (int i = size(rng); i > 0; --i) {
      const int b = byte(rng);
      line += hex[b >> 4];
      line += hex[b & 15];
    }
    line += '\n';
    out << line;
    if (game) {
      ++n;
      millis += step(rng);
    }
  }
  // A last client line takes the recording to a whole second, so seeking to its last second
  // makes every game frame due.
  const std::int64_t duration = (millis + 999) / 1000 * 1000;
  out << "> " << duration << " 00\n";
  out.close();
  if (!out) die("cannot write " + tmp.string());
  fs::rename(tmp, recordingPath(root, id));
  Session s;
  s.ID = id;
  s.Character = "Bench";
  s.Version = 792;
  s.Started = nowMillis();
  s.Duration = duration;
  s.Confirmed = true;
  if (!saveSession(root, s)) die("cannot save session " + id);
}

struct Bridge {
  std::uint16_t port = 0;
  std::string token;
};

Bridge readBridge(const fs::path& root) {
  std::ifstream in(root / "cam-bridge.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = json::parse(text);
  std::int64_t port = 0;
  Bridge b;
  json::Binder binder("Bridge");
  binder.field("port", port).field("token", b.token);
  if (!v || !binder.decode(*v)) die("no bridge file in " + root.string());
  b.port = static_cast<std::uint16_t>(port);
  return b;
}

// One command; the answer's body.
std::string command(const Bridge& b, const std::string& fields) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), b.port));
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.keep_alive(false);
  req.body() = R"({"token":")" + b.token + R"(","client":"bench",)" + fields + "}";
  req.prepare_payload();
  bhttp::write(sock, req);
  bhttp::response<bhttp::string_body> res;
  boost::beast::flat_buffer buf;
  bhttp::read(sock, buf, res);
  return res.body();
}

std::string expectOK(const Bridge& b, const std::string& fields) {
  std::string a = command(b, fields);
  if (a.rfind(R"({"data":)", 0) != 0) die(fields + ": " + a);
  return a;
}

std::uint16_t play(const Bridge& b, const std::string& id) {
  const std::string a = expectOK(b, R"("command":"play","id":")" + id + R"(")");
  return static_cast<std::uint16_t>(std::stoi(a.substr(a.find(':', 8) + 1)));
}

std::string attachFields() {
  return R"("command":"attach","key":[)" + std::to_string(kKey[0]) + "," + std::to_string(kKey[1]) +
         "," + std::to_string(kKey[2]) + "," + std::to_string(kKey[3]) + "]";
}

// The engine's game connection: logs in, then hands whole packets with their arrival times to
// a callback, reading in large blocks as a client that keeps up would.
class Game {
public:
  explicit Game(std::uint16_t port) {
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    sock.set_option(tcp::no_delay(true));
    Bytes login(2 + kLoginBody, 0);
    login[0] = static_cast<std::uint8_t>(kLoginBody);
    login[2] = kLoginKind;
    login[5] = static_cast<std::uint8_t>(kLoginVersion);
    login[6] = static_cast<std::uint8_t>(kLoginVersion >> 8);
    asio::write(sock, asio::buffer(login));
  }
  // Calls onPacket(isKeepAlive, arrival) per packet until it returns false.
  template <class F> void read(F onPacket) {
    const Bytes keepAlive = encrypt(Bytes{kKeepAlive}, kKey);
    std::vector<std::uint8_t> buf(1 << 20);
    std::size_t have = 0;
    while (true) {
      if (have == buf.size()) die("packet larger than the read buffer");
      boost::system::error_code ec;
      const std::size_t n = sock.read_some(asio::buffer(buf.data() + have, buf.size() - have), ec);
      if (ec) die("game connection: " + ec.message());
      const auto arrival = Clock::now();
      have += n;
      std::size_t at = 0;
      while (have - at >= 2) {
        const std::size_t len = 2 + (buf[at] | buf[at + 1] << 8);
        if (have - at < len) break;
        const bool ka = len == keepAlive.size() &&
                        std::equal(keepAlive.begin(), keepAlive.end(), buf.begin() + at);
        if (!onPacket(ka, arrival)) return;
        at += len;
      }
      std::copy(buf.begin() + at, buf.begin() + have, buf.begin());
      have -= at;
    }
  }

private:
  asio::io_context io;
  tcp::socket sock{io};
};

// Keeps the helper's idle watchdog quiet during a long measurement, as a polling engine does.
class Pinger {
public:
  explicit Pinger(Bridge b)
      : thread([this, b](std::stop_token st) {
          std::mutex m;
          std::condition_variable_any cv;
          while (!st.stop_requested()) {
            std::unique_lock l(m);
            cv.wait_for(l, st, 5s, [] { return false; });
            if (!st.stop_requested()) command(b, R"("command":"ping")");
          }
        }) {}

private:
  std::jthread thread;
};

int catchUp(const fs::path& root) {
  const Bridge b = readBridge(root);
  auto rec = openRecord(recordingPath(root, kCatchUp));
  if (!rec) die(rec.error().text());
  const std::size_t frames = rec->Frames.size();
  const std::int64_t lastSecond = rec->Duration / 1000;

  Pinger pinger(b);
  const std::uint16_t port = play(b, kCatchUp);
  const auto start = Clock::now();
  expectOK(b, R"("command":"seek","seconds":)" + std::to_string(lastSecond));
  Game game(port);
  expectOK(b, attachFields());
  std::size_t got = 0;
  Clock::time_point last;
  game.read([&](bool keepAlive, Clock::time_point at) {
    if (keepAlive) return true;
    last = at;
    return ++got < frames;
  });
  const double ours = seconds(last - start);
  expectOK(b, R"("command":"stop")");

  // The same payloads, already in memory, encrypted into packets in one thread.
  std::vector<Bytes> payloads;
  payloads.reserve(frames);
  std::size_t bytes = 0;
  for (const Frame& f : rec->Frames) {
    auto p = rec->payload(f);
    if (!p) die(p.error().text());
    bytes += p->size();
    payloads.push_back(std::move(*p));
  }
  double best = 1e9;
  volatile std::uint8_t sink = 0; // keeps the packets from being optimised away
  for (int run = 0; run < 3; ++run) {
    const auto s = Clock::now();
    for (const Bytes& p : payloads) sink = sink ^ encrypt(p, kKey)[2];
    best = std::min(best, seconds(Clock::now() - s));
  }
  std::printf("replay catch-up %zu frames (%zu payload bytes): ours %.3f s, XTEA-encrypting the "
              "payloads in one thread %.3f s, time ratio %.2f (goal at most 2.0)\n",
              frames, bytes, ours, best, ours / best);
  return 0;
}

double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which is in parentheses: state is field 3, utime 14, stime 15.
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) die("no process " + std::to_string(pid));
  std::vector<std::string> fields;
  std::string f;
  for (char c : text.substr(at + 2)) {
    if (c == ' ') {
      fields.push_back(f);
      f.clear();
    } else {
      f += c;
    }
  }
  return static_cast<double>(std::stoll(fields.at(11)) + std::stoll(fields.at(12))) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

int pacing(const fs::path& root, int pid) {
  const Bridge b = readBridge(root);
  auto rec = openRecord(recordingPath(root, kPacing));
  if (!rec) die(rec.error().text());
  Pinger pinger(b);
  const std::uint16_t port = play(b, kPacing);
  Game game(port);
  expectOK(b, attachFields());
  // The replay clock starts when the connection takes its key; the frames at time 0 go out at
  // once, so the first one's arrival stands for that start.
  std::vector<double> offsets; // milliseconds, arrival minus due time
  std::size_t i = 0;
  Clock::time_point zero;
  game.read([&](bool keepAlive, Clock::time_point at) {
    if (keepAlive) return true;
    if (i == 0) zero = at;
    const auto due = zero + std::chrono::milliseconds(rec->Frames[i].Millis());
    offsets.push_back(std::chrono::duration<double, std::milli>(at - due).count());
    return ++i < rec->Frames.size();
  });
  std::vector<double> abs(offsets.size());
  std::transform(offsets.begin(), offsets.end(), abs.begin(), [](double d) { return std::abs(d); });
  std::sort(abs.begin(), abs.end());
  const double p99 = abs[std::min(abs.size() - 1, abs.size() * 99 / 100)];
  const double early = *std::min_element(offsets.begin(), offsets.end());
  std::printf("replay pacing at speed 1, %zu frames over %.0f s: |arrival - due| median %.2f ms, "
              "p99 %.2f ms (goal at most 15), max %.2f ms; earliest %.2f ms\n",
              abs.size(), static_cast<double>(rec->Frames.back().Millis()) / 1000,
              abs[abs.size() / 2], p99, abs.back(), early);

  // Paused: the connection stays, keep-alives go on, the stream checks every few milliseconds.
  expectOK(b, R"("command":"pause","paused":true)");
  const auto window = 20s;
  const double cpu0 = cpuSeconds(pid);
  const auto t0 = Clock::now();
  int keepAlives = 0;
  game.read([&](bool keepAlive, Clock::time_point at) {
    keepAlives += keepAlive ? 1 : 0;
    return at - t0 < window;
  });
  const double wall = seconds(Clock::now() - t0);
  const double cpu = cpuSeconds(pid) - cpu0;
  std::printf("replay paused for %.1f s: %d keep-alives, helper CPU %.3f s = %.2f %% of a core "
              "(goal at most 1 %%)\n",
              wall, keepAlives, cpu, 100 * cpu / wall);
  expectOK(b, R"("command":"stop")");
  return 0;
}

} // namespace

int main(int argc, char** argv) try {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "make" && argc == 3) {
    const fs::path root = argv[2];
    fs::create_directories(root);
    // Game traffic: several frames often due together, a few milliseconds to a tick apart.
    makeSession(
        root, kCatchUp, kCatchUpFrames,
        [](std::mt19937_64& r) {
          static const std::int64_t steps[] = {0, 0, 1, 5, 16, 33, 50};
          return steps[r() % 7];
        },
        4, 200);
    // Sixty seconds of frames 1 to 40 ms apart.
    makeSession(
        root, kPacing, 2'900, [](std::mt19937_64& r) { return std::int64_t(1 + r() % 40); }, 4,
        400);
    return 0;
  }
  if (mode == "catchup" && argc == 3) return catchUp(argv[2]);
  if (mode == "pacing" && argc == 4) return pacing(argv[2], std::stoi(argv[3]));
  std::fprintf(stderr, "usage: bench-replay make|catchup ROOT | pacing ROOT PID\n");
  return 2;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench-replay: %s\n", e.what());
  return 1;
}
