// A service that stops taking the request body: only the upload's watchdog can end the wait.
// POSIX only, because the test shrinks the service's receive buffer so that the stall happens
// within a report's size limit.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/crypto.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(UploadStall, ServiceThatStopsReadingTheBody) {
  Fd listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener.fd, 0);
  int small = 4096;
  ASSERT_EQ(::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The connection waits in the backlog, accepted by nobody: its body is never read.

  test::TempDir root;
  const std::string body = "{\"pad\":\"" + std::string(8'000'000, 'x') + "\"}";
  const std::string id = hash(body);
  root.write("updates/diagnostics/pending/" + id + ".json", body);
  Engine engine;
  engine.Root = root.path();
  engine.Origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  engine.IdleTimeout = 2s;
  auto client = HttpClient::create(ProxyConfig{});
  ASSERT_TRUE(client);
  engine.Client = *client;

  engine.sendDiagnostics();
  const std::string log = test::readAll(root / "updates/launcher.log");
  EXPECT_TRUE(log.ends_with(" diagnostic_upload_pending diagnostic upload stopped progressing\n"))
      << log;
  EXPECT_TRUE(fs::exists(root / ("updates/diagnostics/pending/" + id + ".json")));
}

} // namespace
} // namespace varnok
