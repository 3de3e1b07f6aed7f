#pragma once
// The update bridge: the latest progress of an update run, the run itself on a task of its
// own, and the loopback JSON interface through which the update screen follows it, asks for the
// game, or retries; the started game reports through it that it is up.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/http_server.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/progress.hpp"

namespace varnok {

inline constexpr const char kUpdateFailed[] =
    "The update could not finish. Check your connection and try again.";
inline constexpr const char kUpdateUnverified[] =
    "We could not verify the update. Please try again.";
inline constexpr const char kGameStartFailed[] = "Varnokia could not open. Please try again.";
inline constexpr const char kGameClosedEarly[] = "Varnokia closed before login. Please try again.";

class UpdateBridge {
public:
  using OpenGame = std::function<Result<>(const std::filesystem::path& directory)>;
  // The update run; Engine::update unless a test gives another.
  using RunUpdate = std::function<Result<std::filesystem::path>(const Engine&)>;

  UpdateBridge(Engine engine, std::string url, RunUpdate run = {});
  // Joins the update and upload tasks; cancel the engine's context first to cut a run short.
  ~UpdateBridge();
  UpdateBridge(const UpdateBridge&) = delete;
  UpdateBridge& operator=(const UpdateBridge&) = delete;

  // Set once, before the bridge serves its first request.
  void setOpenGame(OpenGame openGame) { openGame_ = std::move(openGame); }
  const std::string& url() const { return url_; }

  // The engine's Report while the bridge runs an update.
  void report(const Progress& p);
  // Starts an update task unless one is running or the game has been opened.
  bool start();
  // The HTTP handler.
  http::Response serveHTTP(const http::Request& req);
  // The started game's process has ended (with the wait's error, if any).
  void gameEnded(const std::optional<Error>& waitError);

  Progress progress() const;

private:
  void runUpdate();
  http::Response ok() const;

  mutable std::mutex mu_;
  Engine engine_;
  Progress progress_;
  std::filesystem::path directory_;
  bool running_ = false;
  bool opened_ = false;
  bool ready_ = false;
  const std::string url_;
  OpenGame openGame_;
  RunUpdate run_;
  std::string host_;   // "127.0.0.1:PORT"
  std::string prefix_; // "/TOKEN/"

  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_; // update runs and uploads
};

} // namespace varnok
