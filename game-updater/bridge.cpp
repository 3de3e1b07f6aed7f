/*
 * Serves the update screen and the game over a loopback HTTP bridge: serveHTTP checks host, token
 * and origin, then answers status, open, ready and retry. start() runs the update on a task whose
 * reports land in a mutex-guarded Progress that status reads. The phase goes from checking to
 * ready, opening and complete, or to error; open needs ready, ready needs an opened game, and
 * retry needs error.
 */
#include "game-updater/bridge.hpp"

#include <utility>

#include "common/crypto.hpp"
#include "game-updater/launcher_log.hpp"

namespace varnok {

namespace {

Progress phase(std::string name, int percent = 0, std::string message = {}) {
  Progress p;
  p.Phase = std::move(name);
  p.Percent = percent;
  p.Message = std::move(message);
  return p;
}

// Answers after the access check: JSON, never cached; errors as plain text.
http::Response failure(int status, std::string_view message) {
  http::Response r = http::Response::error(status, message);
  r.headers.set("Cache-Control", "no-store");
  return r;
}

} // namespace

UpdateBridge::UpdateBridge(Engine engine, std::string url, RunUpdate run)
    : engine_(std::move(engine)), progress_(phase("checking")), url_(std::move(url)),
      run_(std::move(run)) {
  if (!run_) run_ = [](const Engine& e) { return e.update(); };
  std::string_view rest = url_;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  const auto slash = rest.find('/');
  host_ = std::string(rest.substr(0, slash));
  prefix_ = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash)) + "/";
}

UpdateBridge::~UpdateBridge() {
  // Joined outside tasksMu_: runUpdate takes that lock to add its diagnostics task, so joining
  // under it could deadlock.
  std::vector<std::jthread> tasks;
  {
    std::lock_guard l(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear(); // joins
}

void UpdateBridge::report(const Progress& p) {
  std::lock_guard l(mu_);
  progress_ = p;
}

Progress UpdateBridge::progress() const {
  std::lock_guard l(mu_);
  return progress_;
}

bool UpdateBridge::start() {
  {
    std::lock_guard l(mu_);
    // Refused while an update runs or a game has been opened, so at most one update task runs at a
    // time.
    if (running_ || opened_) return false;
    running_ = true;
    progress_ = phase("checking");
  }
  std::lock_guard l(tasksMu_);
  tasks_.emplace_back([this] { runUpdate(); });
  return true;
}

void UpdateBridge::runUpdate() {
  Engine e = engine_;
  e.Report = [this](const Progress& p) { report(p); };
  auto dir = run_(e);

  std::lock_guard l(mu_);
  running_ = false;
  if (dir) {
    directory_ = std::move(*dir);
    progress_ = phase("ready", 100);
    return;
  }
  // The progress from before the error is kept for the report, since it tells in which phase the
  // update failed.
  const Progress last = progress_;
  const std::string& text = dir.error().message;
  // The user's message depends only on whether the error text names a signature or verification.
  const bool unverified =
      text.find("signature") != std::string::npos || text.find("verification") != std::string::npos;
  progress_ = phase("error", 0, unverified ? kUpdateUnverified : kUpdateFailed);
  appendLog(engine_.Root, text);
  engine_.reportUpdateError(dir.error(), last);
  std::lock_guard t(tasksMu_);
  tasks_.emplace_back([engine = engine_] { engine.sendDiagnostics(); });
}

void UpdateBridge::gameEnded(const std::optional<Error>& waitError) {
  std::lock_guard l(mu_);
  // Once the game has reported ready, its end is normal; before that, clearing opened_ and setting
  // error lets retry start again.
  if (ready_) return;
  opened_ = false;
  progress_ = phase("error", 0, kGameClosedEarly);
  if (waitError) appendLog(engine_.Root, waitError->message);
}

http::Response UpdateBridge::ok() const {
  http::Response r = http::Response::text(200, "{\"ok\":true}\n", "application/json");
  r.headers.set("Cache-Control", "no-store");
  return r;
}

http::Response UpdateBridge::serveHTTP(const http::Request& req) {
  const std::string host = req.headers.get("Host");
  const std::string_view path = req.path();
  const std::string origin = req.headers.get("Origin");
  // The path starts with the token: compared in constant time.
  const bool tokenOK =
      path.size() >= prefix_.size() && constantTimeEqual(path.substr(0, prefix_.size()), prefix_);
  if ((host != host_ && host != "127.0.0.1") || !tokenOK ||
      (!origin.empty() && origin != "http://" + host_))
    return http::Response::error(403, "Forbidden");

  // Example: path "/abcd/status" with prefix "/abcd/" gives "status".
  const std::string_view endpoint = path.substr(prefix_.size());
  if (req.method == "GET" && endpoint == "status") {
    http::Response r = http::Response::text(200, progressJSON(progress()), "application/json");
    r.headers.set("Cache-Control", "no-store");
    return r;
  }
  // Any other GET, known endpoint or not, gets 405 rather than 404.
  if (req.method != "POST") return failure(405, "Method not allowed");

  if (endpoint == "open") {
    std::filesystem::path dir;
    {
      std::lock_guard l(mu_);
      if (opened_) return ok();
      if (progress_.Phase != "ready") return failure(409, "Update not ready");
      // Marked before starting, so a second open meanwhile answers ok without starting another
      // game.
      opened_ = true;
      progress_ = phase("opening", 100);
      dir = directory_;
    }
    // Started without the lock, so that status requests are answered meanwhile.
    auto started = openGame_ ? openGame_(dir) : Result<>(fail("no game to open"));
    if (!started) {
      {
        std::lock_guard l(mu_);
        opened_ = false;
        progress_ = phase("error", 0, kGameStartFailed);
      }
      appendLog(engine_.Root, started.error().message);
    }
    // Answers ok even when the start failed, since the error is told through status.
    return ok();
  }
  if (endpoint == "ready") {
    std::lock_guard l(mu_);
    if (!opened_) return failure(409, "Game not started");
    // From here on, gameEnded ignores the game's exit.
    ready_ = true;
    progress_ = phase("complete", 100);
    return ok();
  }
  if (endpoint == "retry") {
    bool failed;
    {
      std::lock_guard l(mu_);
      failed = progress_.Phase == "error";
    }
    if (failed && start()) return ok();
    return failure(409, "Update already running");
  }
  return failure(404, "404 page not found");
}

} // namespace varnok
