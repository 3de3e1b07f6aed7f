#pragma once
// The cam-helper service: the records directory it owns, the bridge file that announces its
// loopback port and token, the HTTP front end that checks every request, the commands, and the
// idle watchdog that ends the program when the engine falls silent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cam-helper/playback.hpp"
#include "cam-helper/sessions.hpp"
#include "common/error.hpp"
#include "common/http_server.hpp"

namespace varnok::cam {

inline constexpr char kBridgeName[] = "cam-bridge.json";
inline constexpr char kInvalidPaths[] = "invalid CAM helper paths";

inline constexpr char kPostRequired[] = "POST required";
inline constexpr char kInvalidRequest[] = "invalid request";
inline constexpr char kUnauthorized[] = "unauthorized";
inline constexpr char kInvalidClient[] = "invalid client";

inline constexpr char kUnknownCommand[] = "unknown local CAM command";
inline constexpr char kInvalidSession[] = "invalid session";
inline constexpr char kUnknownOpenSession[] = "unknown open session";
// No command answers this any more; kept until the service tests stop naming it.

inline constexpr std::size_t kMaxRequestBody = 8192;
inline constexpr std::size_t kMaxClientName = 64;
inline constexpr std::size_t kMaxCharacter = 100;
inline constexpr std::size_t kMaxHost = 256;
inline constexpr std::int32_t kProtocolVersion = 792;

inline constexpr std::chrono::seconds kIdleCheck{5};
inline constexpr std::chrono::seconds kIdleLimit{30};

// 16 bytes of the system's cryptographic random source as 32 lower-case hexadecimal digits:
// the access token and every session id.
std::string randomID();

// The bridge file's content.
struct Bridge {
  int Port = 0;
  std::string Token;
};
std::string bridgeJSON(const Bridge& b);

// The body of every request; a missing key leaves its field empty, zero or false.
struct Request {
  std::string Token;
  std::string Client;
  std::string Command;
  std::string ID;
  cam::Session Session;
  std::vector<std::uint32_t> Key;
  double Speed = 0;
  std::int64_t Seconds = 0;
  bool Paused = false;
};

// Decodes the first JSON value of the body, which must end within its first kMaxRequestBody
// bytes; what follows it is not read.
Result<Request> decodeRequest(std::string_view body);

class Helper {
public:
  Helper(std::filesystem::path root, std::string token);
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Every HTTP request: checks it in order (method, body, token, client) and runs its command.
  http::Response serve(const http::Request& req);

  // Runs one command under mu, after marking the helper active; the "data" value as JSON text.
  Result<std::string> command(const Request& req);

  // Time since the last accepted command began, on the monotonic clock.
  std::chrono::steady_clock::duration idle();

  // Closes every running replay (at shutdown).
  void closeReplays();

private:
  Result<std::string> list();
  Result<std::string> begin(const Request& req);
  Result<std::string> confirm(const Request& req);
  Result<std::string> finish(const Request& req);
  // "play", "attach", "status", "pause", "speed", "seek" and "stop".
  Result<std::string> replay(const Request& req);
  // The sessions of the running replays, which pruning must leave alone.
  std::vector<KeepSet> replayKeepSets() const;

  std::mutex mu; // held for the whole run of every command
  const std::filesystem::path root;
  const std::string token;
  std::chrono::steady_clock::time_point last;
  std::map<std::string, cam::Session> sessions; // begun in this run and not yet finished
  std::map<std::string, std::unique_ptr<Playback>> players; // by client name
};

// The program: start-up, serving until idle, shutdown. Returns the exit status.
int runHelper(const std::vector<std::string>& args);

} // namespace varnok::cam
