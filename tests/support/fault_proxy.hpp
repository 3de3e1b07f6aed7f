#pragma once
// A TCP proxy on 127.0.0.1 in front of an HTTP/1.1 server on loopback that misbehaves on a
// schedule the test gives: it resets connections, stalls, truncates, trickles or corrupts
// responses, or answers garbage instead of HTTP. It reads the request heads it forwards, so a
// fault can strike "the 3rd request whose target holds /objects/", and it records every request
// and whether its fault actually struck. The destructor stops the proxy and drops every
// connection, stalled ones included.
//
// Requests are expected one at a time per connection (no pipelining); responses are framed by
// Content-Length, or end when the server closes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnok::test {

enum class FaultKind {
  Reset,    // the connection is reset (RST)
  Stall,    // forwarding stops for a while, or for good
  Truncate, // the connection is closed early
  Trickle,  // the response goes out a few bytes at a time
  Corrupt,  // bytes of the body are changed (their lowest bit flipped)
  Garbage,  // the request never reaches the server; the answer is not HTTP
};

struct Fault {
  // For `at`: the fault strikes before any byte of the response is forwarded (Reset and
  // Truncate then drop the request without passing it on).
  static constexpr std::int64_t kBeforeResponse = -1;

  FaultKind kind = FaultKind::Reset;
  std::string target; // strikes requests whose target contains this; empty: any request
  int nth = 1;        // the nth request that matches, counted from 1; 0: every one
  // Reset, Stall, Truncate: body bytes forwarded before the fault strikes.
  std::int64_t at = 0;
  std::chrono::milliseconds stallFor{0};     // Stall: how long; zero: as long as the proxy lives
  std::vector<std::int64_t> offsets;         // Corrupt: body offsets of the bytes to change
  std::size_t trickleBytes = 512;            // Trickle: bytes per piece...
  std::chrono::milliseconds trickleEvery{1}; // ...and the pause after each
};

struct ProxiedRequest {
  int number = 0;     // among all requests, from 1
  int connection = 0; // among all accepted connections, from 1
  std::string target;
  std::string range;              // the Range header as sent; empty when absent
  std::optional<FaultKind> fault; // scheduled for this request
  bool struck = false;            // the response reached the point where the fault strikes
  std::int64_t bodyBytes = 0;     // body bytes forwarded to the client
};

class FaultProxy {
public:
  // Listens at once on a free port and forwards to 127.0.0.1:upstreamPort.
  explicit FaultProxy(std::uint16_t upstreamPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string origin() const; // "http://127.0.0.1:<port>"

  // Replaces the schedule; matches are counted afresh. The first fault that matches a
  // request is the one it gets.
  void schedule(std::vector<Fault> faults);
  std::vector<ProxiedRequest> requests() const;
  // How many requests the fault of this kind struck.
  int struck(FaultKind kind) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace varnok::test
