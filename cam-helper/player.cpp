/*
 * Frames payloads as XTEA-encrypted packets and runs the replay clock and the game stream of one
 * replay. Player keeps the position, speed, pause and seek state under mu, and each command first
 * brings the clock up to now through advance(). Raising generation ends whichever stream is
 * running. stream() registers its connection, then loops: under the lock it picks the frames that
 * are due, then unlocks to read them from the shared Record and write them. When nothing is due it
 * sends a keep-alive if one is due and waits on changed.
 */
#include "cam-helper/player.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "common/json.hpp"

namespace varnok::cam {

namespace {

// XTEA's round constant, added to sum once per cycle.
constexpr std::uint32_t kDelta = 0x9E3779B9;
constexpr int kCycles = 32;

// Builds the word byte by byte, so the result is little-endian on any host.
std::uint32_t loadLE(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void storeLE(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Gives the shortest text that reads back as the same double, e.g. 0.5 gives "0.5" and 2 gives
// "2".
std::string numberJSON(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

} // namespace

void xteaEncrypt(std::span<std::uint8_t> data, const XteaKey& key) {
  // A trailing part shorter than 8 bytes is left as it is.
  for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
    std::uint32_t v0 = loadLE(&data[at]), v1 = loadLE(&data[at + 4]), sum = 0;
    for (int i = 0; i < kCycles; ++i) {
      // v0 mixes in the key word picked by the low bits of sum before sum moves on; v1 uses bits
      // 11 and 12 of sum after it moves.
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
      sum += kDelta;
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    storeLE(&data[at], v0);
    storeLE(&data[at + 4], v1);
  }
}

void appendPacket(Bytes& out, std::span<const std::uint8_t> payload, const XteaKey& key) {
  const std::size_t n = payload.size();
  // Block length: the payload, its 2-byte length and padding, rounded up to 8. For n = 6, m = 8
  // and the packet is 10 bytes; for n = 7, m = 16.
  const std::size_t m = packetSize(n) - 2;
  const std::size_t at = out.size();
  // The zero fill supplies the padding after the payload.
  out.resize(at + 2 + m, 0);
  std::uint8_t* packet = out.data() + at;
  packet[0] = static_cast<std::uint8_t>(m);
  packet[1] = static_cast<std::uint8_t>(m >> 8);
  packet[2] = static_cast<std::uint8_t>(n);
  packet[3] = static_cast<std::uint8_t>(n >> 8);
  std::copy(payload.begin(), payload.end(), packet + 4);
  // The 2-byte block length stays unencrypted.
  xteaEncrypt(std::span(packet + 2, m), key);
}

Bytes encrypt(std::span<const std::uint8_t> payload, const XteaKey& key) {
  Bytes packet;
  packet.reserve(packetSize(payload.size()));
  appendPacket(packet, payload, key);
  return packet;
}

Result<> send(GameConnection& conn, std::span<const std::uint8_t> payload, const XteaKey& key) {
  const Bytes packet = encrypt(payload, key);
  return conn.write(packet, kWriteLimit);
}

std::string statusJSON(const Status& s) {
  return json::ObjectWriter()
      .field("position", s.Position)
      .field("duration", s.Duration)
      .raw("speed", numberJSON(s.Speed))
      .field("paused", s.Paused)
      .field("finished", s.Finished)
      .field("connected", s.Connected)
      .field("seeking", s.Seeking)
      .finish();
}

Player::Player(Record r, Now now)
    : now_(std::move(now)), duration_(r.Duration),
      record(std::make_shared<const Record>(std::move(r))) {}

// The clock runs only while a connection is attached, not paused and not seeking. For example, 250
// ms at speed 2 adds 500 ms. The clock stops at the duration, which also pauses the replay.
// updated moves on in every case, so time spent stopped is never counted later.
void Player::advance(Clock::time_point now) {
  if (hasUpdated && conn && !paused && !seeking) {
    const double elapsed = std::chrono::duration<double, std::milli>(now - updated).count();
    position += elapsed * speed;
    if (position >= static_cast<double>(duration_)) {
      position = static_cast<double>(duration_);
      paused = true;
      finished = true;
    }
  }
  updated = now;
  hasUpdated = true;
}

Status Player::snapshot() const {
  Status s;
  s.Position = static_cast<std::int64_t>(position);
  s.Duration = duration_;
  s.Speed = speed;
  s.Paused = paused;
  s.Finished = finished;
  s.Connected = conn != nullptr;
  s.Seeking = seeking;
  return s;
}

// Closing makes a write blocked in the stream fail, so that stream leaves.
void Player::dropConnection() {
  if (conn) conn->close();
  conn.reset();
}

Status Player::status() {
  std::lock_guard hold(mu);
  advance(now_());
  return snapshot();
}

void Player::pause(bool p) {
  std::lock_guard hold(mu);
  advance(now_());
  paused = p;
  changed.notify_all();
}

Result<> Player::setSpeed(double s) {
  if (s != 0.5 && s != 1 && s != 2 && s != 4) return fail(kInvalidSpeed);
  std::lock_guard hold(mu);
  advance(now_());
  speed = s;
  changed.notify_all();
  return {};
}

Result<> Player::seek(std::int64_t ms) {
  if (ms < 0 || ms > duration_) return fail(kSecondOutside);
  std::lock_guard hold(mu);
  advance(now_());
  // Only the clock moves here; the reconnecting stream catches up from frame 0 to this position.
  position = static_cast<double>(ms);
  finished = false;
  cursor = 0;
  seeking = true;
  ++generation;
  dropConnection();
  changed.notify_all();
  return {};
}

void Player::close() {
  std::lock_guard hold(mu);
  ++generation;
  dropConnection();
  // Streams keep their own reference, so the file stays open until the last of them returns.
  record.reset();
  changed.notify_all();
}

void Player::stream(std::shared_ptr<GameConnection> c, const XteaKey& k) {
  std::uint64_t mine = 0;
  double target = 0;
  std::shared_ptr<const Record> rec;
  {
    std::lock_guard hold(mu);
    rec = record;
    if (!rec) { // closed already
      c->close();
      return;
    }
    // Replaces any earlier connection; the raised generation makes that stream's loop return.
    dropConnection();
    conn = c;
    key = k;
    updated = now_();
    hasUpdated = true;
    mine = ++generation;
    changed.notify_all();
    // The catch-up target is fixed at connect time; advance() holds the clock still while seeking.
    target = std::trunc(position);
    cursor = 0;
    seeking = true;
  }
  // On every exit, closes this connection but clears conn only if no newer stream has taken over.
  struct Leave {
    Player& p;
    GameConnection& c;
    std::uint64_t mine;
    ~Leave() {
      c.close();
      std::lock_guard hold(p.mu);
      if (p.generation == mine) p.conn.reset();
    }
  } leave{*this, *c, mine};

  c->startDrain();
  auto lastKeepAlive = now_();
  const std::uint8_t keepAlive[] = {kKeepAlive};
  const std::vector<Frame>& frames = rec->Frames; // the index never changes
  Bytes batch;
  while (true) {
    std::unique_lock hold(mu);
    if (generation != mine) return;
    advance(now_());
    const double limit = seeking ? target : std::trunc(position);
    // Every frame due now, in writes of about kStreamBatch bytes: a catch-up after a seek can
    // have hundreds of thousands due at once.
    const std::size_t first = cursor;
    std::size_t bytes = 0;
    // A batch ends once it reaches kStreamBatch, so it can exceed that by one packet.
    while (cursor < frames.size() && static_cast<double>(frames[cursor].Millis()) <= limit &&
           bytes < kStreamBatch) {
      bytes += packetSize(static_cast<std::size_t>(frames[cursor].Length()) / 2);
      ++cursor;
    }
    if (cursor > first) {
      const std::span due(frames.data() + first, cursor - first);
      // File reads and writes run unlocked so commands are not held up; cursor has already moved
      // past these frames.
      hold.unlock();
      batch.clear();
      auto built = rec->payloads(due, [&](std::span<const std::uint8_t> p) -> Result<> {
        appendPacket(batch, p, k);
        return {};
      });
      // A failed read or write ends the stream. Otherwise the loop goes on at once, batch by
      // batch, without waiting.
      if (!built || !c->write(batch, kWriteLimit)) return;
      continue;
    }
    if (seeking) {
      // Catch-up is over; the clock starts from now, so catch-up time is not played.
      seeking = false;
      updated = now_();
    }
    // The next keep-alive counts from when this one was decided, not from when its write
    // ended: the write may take a while.
    const auto checked = now_();
    // No keep-alive is sent before the first frame.
    const bool keepAliveDue = cursor > 0 && checked - lastKeepAlive > kKeepAliveEvery;
    hold.unlock();
    if (keepAliveDue) {
      if (!send(*c, keepAlive, k)) return;
      lastKeepAlive = checked;
    }
    // The next check. While paused no frame falls due until a command changes the state, and
    // that wakes this wait at once; the checks only have to see the next keep-alive.
    hold.lock();
    if (generation != mine) return;
    const auto wait = paused ? kPausedCheck : kStreamCheck;
    const bool wasPaused = paused;
    const double wasSpeed = speed;
    // Wakes early on a new generation (seek, close, new connection), a pause change or a speed
    // change. Otherwise it wakes when the wait times out.
    changed.wait_for(
        hold, wait, [&] { return generation != mine || paused != wasPaused || speed != wasSpeed; });
  }
}

} // namespace varnok::cam
