#pragma once
// The publisher's service on the origin game-updater is built with (a fixed loopback port), for
// tests that run the real program. Tests of several processes may want the port at once: a
// cross-process lock lets one at a time have it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/context.hpp"
#include "game-updater/build_config.hpp"
#include "game-updater/platform.hpp"
#include "tools/varnok-release/serve.hpp"

namespace varnok::test {

class OriginService {
public:
  // The port of the built-in origin, when it is a plain service on this machine.
  static std::optional<std::uint16_t> port() {
    const std::string origin = build::kOrigin;
    const std::string prefix = "http://127.0.0.1:";
    if (!origin.starts_with(prefix)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(origin.substr(prefix.size())));
  }

  // The port for one test at a time, across processes.
  static Result<LockGuard> reserve() {
    return lock("varnok-tests/origin-" + std::to_string(*port()));
  }

  // Serves `site`, keeping received reports in `reports`; check error() afterwards.
  OriginService(const std::filesystem::path& site, const std::filesystem::path& reports) {
    auto held = reserve();
    if (!held) {
      error_ = held.error().message;
      return;
    }
    held_ = std::move(*held);
    auto scope = Context::withCancel(Context());
    cancel_ = scope.second;
    server_ = std::jthread([this, ctx = scope.first, site, reports] {
      auto r = release::serveSite({site, "127.0.0.1:" + std::to_string(*port()), reports}, ctx,
                                  [&](std::uint16_t) {
                                    std::lock_guard l(mu_);
                                    listening_ = true;
                                    cv_.notify_all();
                                  });
      std::lock_guard l(mu_);
      if (!listening_) error_ = r ? "stopped before listening" : r.error().message;
      listening_ = listening_ || !r;
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return listening_; }))
      error_ = "service did not start";
  }
  ~OriginService() {
    cancel_();
    if (server_.joinable()) server_.join();
  }
  // Empty when serving; otherwise why not.
  std::string error() const {
    std::lock_guard l(mu_);
    return error_;
  }

private:
  LockGuard held_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool listening_ = false;
  std::string error_;
  std::jthread server_;
};

} // namespace varnok::test
