#pragma once
// nginx serving a directory on a free loopback port, as a process the test owns: started by
// the constructor, stopped (SIGTERM, then waited for) by the destructor. POSIX only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnok::test {

class Nginx {
public:
  static constexpr const char kProgram[] = "/usr/sbin/nginx";
  static bool installed();

  // Serves `site` as the document root. The configuration (from tests/support/nginx.conf.in),
  // pid file, logs and temporary files go to `work`, which must exist. Throws
  // std::runtime_error, with nginx's own messages, when the server does not come up.
  Nginx(const std::filesystem::path& site, const std::filesystem::path& work);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const; // "http://127.0.0.1:<port>"

  // The access log once it has at least `lines` lines, each "<status> \"<Range>\" <uri>"
  // ("-" for a missing Range); nginx writes a line once it has finished a request, which can
  // be a moment after the client has the last byte. Throws when the lines do not come.
  std::vector<std::string> accessLog(std::size_t lines) const;

private:
  bool start(const std::filesystem::path& site, std::string& why);
  void stop();

  std::filesystem::path work_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

} // namespace varnok::test
