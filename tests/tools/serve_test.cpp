// The publisher's web service over real loopback connections: files of a site in a temporary
// directory, the report intake, and the updater's own download code against it.
#include "tools/varnok-release/serve.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "common/asio.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "game-updater/objects.hpp"
#include "tests/support/fixtures.hpp"

namespace varnok::release {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using HttpAnswer = bhttp::response<bhttp::string_body>;

constexpr auto kBound = 30s; // only a broken service makes a client wait this long

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Letters from (7i + i/251) mod 26, so the object is not a short repeat and a wrong range offset
  // shows up in the body.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Sends one raw request on a fresh connection and reads the answer (without a body for HEAD);
// nothing when the connection ended, or the bound passed, first.
std::optional<HttpAnswer> ask(std::uint16_t port, const std::string& raw, bool head = false) {
  // One io_context runs on this thread. The connect, write and read handlers chain into each
  // other, and each records any error in ec.
  asio::io_context io;
  tcp::socket sock(io);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // A HEAD answer carries Content-Length but no body, so the parser must not wait for one.
  parser.skip(head);
  // Allows bodies up to 64 MiB, more than the 100,000-byte object.
  parser.body_limit(64u << 20);
  // would_block stays in ec until the read completes, so a timeout and a dropped connection both
  // end in nullopt.
  boost::system::error_code ec = asio::error::would_block;
  sock.async_connect({asio::ip::address_v4::loopback(), port}, [&](auto e) {
    if (e) {
      ec = e;
      return;
    }
    asio::async_write(sock, asio::buffer(raw), [&](auto e2, std::size_t) {
      if (e2) {
        ec = e2;
        return;
      }
      bhttp::async_read(sock, buf, parser, [&](auto e3, std::size_t) { ec = e3; });
    });
  });
  // Returns when all handlers have run or kBound has passed, whichever comes first.
  io.run_for(kBound);
  if (ec) return std::nullopt;
  return parser.release();
}

std::string request(std::string_view method, std::string_view target, std::string_view extra = "",
                    std::string_view body = "") {
  // Connection: close makes the service end the connection after answering. Content-Length is sent
  // whenever there is a body, and for every POST even when it is empty. For example, a POST with
  // body {} adds Content-Length: 2.
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra) +
         (body.empty() && method != "POST"
              ? ""
              : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         "\r\n" + std::string(body);
}

std::string reportRequest(std::string_view body, std::string_view id) {
  std::string extra = "Content-Type: application/json\r\n";
  // An empty id leaves the header out entirely, which the no-id row relies on.
  if (!id.empty()) extra += "X-Varnok-Report-ID: " + std::string(id) + "\r\n";
  return request("POST", kDiagnosticsPath, extra, body);
}

// A site in a temporary directory, served by serveSite on a thread of its own until the test
// ends.
class Serve : public ::testing::Test {
protected:
  void SetUp() override {
    // Both files lie where the updater looks for them: a channel manifest, and an object named by
    // its hash.
    tmp_.write("site/downloads/updates/stable.json", manifest_);
    tmp_.write("site/downloads/updates/objects/" + objectId_, object_);
    // An empty file, for the range request that has no byte to start at.
    tmp_.write("site/empty.bin", "");
    tmp_.write("secret.txt", "outside the site");
    // One link leads out of the site to secret.txt and the other to a file inside it. Only the
    // second may be served.
    fs::create_symlink("../secret.txt", tmp_ / "site/escape");
    fs::create_symlink("downloads/updates/stable.json", tmp_ / "site/inside.json");
    // Port 0 lets the system pick a free port, which is reported through the listening callback.
    // No reports directory is given, so reports land beside the site.
    start({tmp_ / "site", "127.0.0.1:0", {}});
  }

  void TearDown() override { finish(); }

  void start(ServeOptions o) {
    // finish calls this cancel function to end serveSite.
    auto [ctx, cancel] = Context::withCancel(Context());
    cancel_ = cancel;
    std::promise<std::uint16_t> listening;
    auto port = listening.get_future();
    thread_ = std::jthread([this, o, ctx, &listening] {
      // The callback hands back the bound port. If serveSite fails before listening, 0 is sent so
      // start stops waiting at once.
      result_ = serveSite(o, ctx, [&](std::uint16_t p) { listening.set_value(p); });
      if (!result_) listening.set_value(0);
    });
    // The wait is bounded, so a service that never listens fails the test instead of hanging it.
    ASSERT_EQ(port.wait_for(kBound), std::future_status::ready);
    port_ = port.get();
    ASSERT_NE(port_, 0) << result_.error().text();
  }

  void finish() {
    // Nothing to do when start never ran or the thread was already joined.
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
    // Cancellation is a normal end, so serveSite must return success.
    EXPECT_TRUE(result_) << result_.error().text();
  }

  // Any bytes do here, since the service only has to send the file as it is.
  const std::string manifest_ = R"({"payload":"x","signature":"y"})";
  const std::string object_ = pattern(100'000);
  const std::string objectId_ = hash(object_);
  test::TempDir tmp_;
  std::uint16_t port_ = 0;

private:
  CancelFunc cancel_;
  std::jthread thread_;
  Result<> result_;
};

TEST_F(Serve, AnswersFileRequests) {
  const std::string obj = "/downloads/updates/objects/" + objectId_;
  const std::string size = std::to_string(object_.size());
  const std::string octets = "application/octet-stream";
  struct Row {
    const char* name;
    std::string method, target, range;
    int status;
    std::string body, contentRange, contentType;
  };
  const Row rows[] = {
      {"whole object", "GET", obj, "", 200, object_, "", octets},
      {"manifest", "GET", "/downloads/updates/stable.json", "", 200, manifest_, "",
       "application/json"},
      {"query ignored", "GET", "/downloads/updates/stable.json?t=1", "", 200, manifest_, "",
       "application/json"},
      {"link inside the site", "GET", "/inside.json", "", 200, manifest_, "", "application/json"},
      {"rest from an offset", "GET", obj, "bytes=60000-", 206, object_.substr(60'000),
       "bytes 60000-99999/" + size, octets},
      {"first and last", "GET", obj, "bytes=10-19", 206, object_.substr(10, 10),
       "bytes 10-19/" + size, octets},
      {"last past the end", "GET", obj, "bytes=99990-200000", 206, object_.substr(99'990),
       "bytes 99990-99999/" + size, octets},
      {"suffix", "GET", obj, "bytes=-5", 206, object_.substr(99'995), "bytes 99995-99999/" + size,
       octets},
      {"start at the end", "GET", obj, "bytes=100000-", 416, "", "bytes */" + size, ""},
      {"start past the end", "GET", obj, "bytes=200000-", 416, "", "bytes */" + size, ""},
      {"empty file", "GET", "/empty.bin", "bytes=0-", 416, "", "bytes */0", ""},
      {"several ranges: whole", "GET", obj, "bytes=0-1,5-6", 200, object_, "", octets},
      {"missing", "GET", "/downloads/updates/objects/" + std::string(64, '0'), "", 404, "", "", ""},
      {"directory", "GET", "/downloads/updates/objects/", "", 404, "", "", ""},
      {"site root", "GET", "/", "", 404, "", "", ""},
      {"dot dot", "GET", "/downloads/../../secret.txt", "", 400, "", "", ""},
      {"encoded dot dot", "GET", "/downloads/%2e%2E/%2e%2e/secret.txt", "", 400, "", "", ""},
      {"encoded slash", "GET", "/downloads/..%2f..%2fsecret.txt", "", 400, "", "", ""},
      {"encoded backslash", "GET", "/downloads%5c..%5c..%5csecret.txt", "", 400, "", "", ""},
      {"encoded NUL", "GET", "/downloads/updates/stable.json%00", "", 400, "", "", ""},
      {"link out of the site", "GET", "/escape", "", 404, "", "", ""},
      {"POST to a file", "POST", obj, "", 405, "", "", ""},
      {"PUT to a file", "PUT", obj, "", 405, "", "", ""},
      {"GET of the report intake", "GET", kDiagnosticsPath, "", 405, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The updater's own request headers.
    std::string extra = "Cache-Control: no-cache\r\nAccept-Encoding: identity\r\n";
    if (!row.range.empty()) extra += "Range: " + row.range + "\r\n";
    auto res = ask(port_, request(row.method, row.target, extra));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), row.status);
    // Beast returns an empty value for a missing header, so rows without a range expect no
    // Content-Range at all.
    EXPECT_EQ((*res)["Content-Range"], row.contentRange);
    // The request asks for identity encoding, so no compression may be applied.
    EXPECT_FALSE(res->count("Content-Encoding"));
    if (row.status == 200 || row.status == 206) {
      // Compared with == so that a mismatch does not print 100,000-byte bodies.
      EXPECT_TRUE(res->body() == row.body) << "body differs";
      EXPECT_EQ((*res)["Content-Length"], std::to_string(row.body.size()));
      EXPECT_EQ((*res)["Content-Type"], row.contentType);
    }
  }

  // HEAD must report the full object's length, while the parser skips the body.
  auto head = ask(port_, request("HEAD", obj), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200);
  EXPECT_EQ((*head)["Content-Length"], size);
}

// The acknowledgement as the updater reads it: (accepted, id).
std::pair<bool, std::string> acknowledgement(const HttpAnswer& res) {
  // Anything but a JSON object counts as not accepted, with the body kept in the text for the
  // failure message.
  auto v = json::parse(res.body());
  if (!v || !v->isObject()) return {false, "not a JSON object: " + res.body()};
  std::pair<bool, std::string> out;
  // A missing key leaves false and an empty id.
  for (const auto& [k, m] : v->members) {
    if (k == "accepted") out.first = m.boolean;
    if (k == "id") out.second = m.str;
  }
  return out;
}

TEST_F(Serve, StoresAcceptedReportsBesideTheSite) {
  const std::string body = R"({"kind":"updater-error","message":"it broke"})";
  // The id must be the hash of the body; the refusal rows reject any other.
  const std::string id = hash(body);
  const fs::path reports = tmp_.path() / "reports";
  for (int round = 0; round < 2; ++round) { // the same report again after a lost answer is fine
    SCOPED_TRACE(round);
    auto res = ask(port_, reportRequest(body, id));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ((*res)["Content-Type"], "application/json");
    EXPECT_EQ(acknowledgement(*res), std::make_pair(true, id));
    // Stored as <id>.json with the body byte for byte, so sending the same report twice rewrites
    // one file.
    EXPECT_EQ(test::readAll(reports / (id + ".json")), body);
  }
  struct stat st {};
  ASSERT_EQ(::stat(reports.c_str(), &st), 0);
  // The reports directory is private to the owner, 0700, and each report is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((reports / (id + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(reports), fs::directory_iterator()), 1)
      << "no temporary file left behind";

  // Where the options say, and the largest report that is allowed.
  finish();
  start({tmp_ / "site", "127.0.0.1:0", tmp_ / "elsewhere"});
  const std::string prefix = R"({"pad":")", suffix = R"("})";
  // The 8-byte prefix and 2-byte suffix are padded so that the body is exactly kReportLimit bytes.
  const std::string largest =
      prefix + std::string(kReportLimit - prefix.size() - suffix.size(), 'p') + suffix;
  auto res = ask(port_, reportRequest(largest, hash(largest)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  // The largest allowed body is stored whole in the chosen directory.
  EXPECT_EQ(fs::file_size(tmp_.path() / "elsewhere" / (hash(largest) + ".json")), kReportLimit);
}

TEST_F(Serve, RefusesBadReports) {
  const std::string body = R"({"kind":"client-crash"})";
  const std::string array = "[1,2]", notJson = "{\"kind\":";
  // kReportLimit bytes of padding plus the wrapper make the body 10 bytes over the limit.
  const std::string oversized = "{\"pad\":\"" + std::string(kReportLimit, 'p') + "\"}";
  struct Row {
    const char* name;
    std::string body, id;
    int status;
  };
  const Row rows[] = {
      {"no id", body, "", 400},
      {"id of another body", body, hash("{}"), 400},
      {"upper-case id", body,
       [&] {
         std::string s = hash(body);
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }(),
       400},
      {"id too short", body, hash(body).substr(1), 400},
      {"not an object", array, hash(array), 400},
      {"not JSON", notJson, hash(notJson), 400},
      {"over 8 MiB", oversized, hash(oversized), 413},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = ask(port_, reportRequest(row.body, row.id));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), row.status);
    // A 400 refusal still answers in JSON, with accepted not true. The 413 row is checked by
    // status only.
    if (row.status == 400) {
      EXPECT_EQ((*res)["Content-Type"], "application/json");
      EXPECT_FALSE(acknowledgement(*res).first) << res->body();
    }
  }
  // A refused report does not even create the reports directory.
  EXPECT_FALSE(fs::exists(tmp_.path() / "reports")) << "nothing stored";
}

TEST(ServeOptions, RefusesWhatItCannotServe) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "site");
  struct Row {
    const char* name;
    ServeOptions options;
  };
  // Refused options: listening other than on loopback, an address without a port, a port past
  // 65535, a site directory that does not exist, and a reports directory inside the site.
  const Row rows[] = {
      {"not loopback", {tmp.path() / "site", "0.0.0.0:0", {}}},
      {"no port", {tmp.path() / "site", "127.0.0.1", {}}},
      {"port out of range", {tmp.path() / "site", "127.0.0.1:65536", {}}},
      {"missing site", {tmp.path() / "nothing", "127.0.0.1:0", {}}},
      {"reports inside the site", {tmp.path() / "site", "127.0.0.1:0", tmp.path() / "site/r"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool listened = false;
    // The listening callback must never run, because each refusal comes before the service
    // listens.
    auto r = serveSite(row.options, Context(), [&](std::uint16_t) { listened = true; });
    EXPECT_FALSE(r);
    EXPECT_FALSE(listened);
  }
}

// The updater's own download code resumes a half-received object with a range request.
TEST_F(Serve, UpdaterResumesAnObjectDownload) {
  Engine e;
  e.Root = tmp_.path() / "install";
  e.Origin = "http://127.0.0.1:" + std::to_string(port_);
  e.IdleTimeout = 20s;
  auto client = HttpClient::create(ProxyConfig{});
  ASSERT_TRUE(client) << client.error().text();
  e.Client = *client;
  const std::size_t half = object_.size() / 2;
  // A .part file holding the first 50,000 of 100,000 bytes, in the place where the updater keeps
  // an unfinished download.
  tmp_.write("install/updates/objects/" + objectId_ + kPartSuffix, object_.substr(0, half));

  auto got = e.downloadObject(File{objectId_, static_cast<std::int64_t>(object_.size()), {}});

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == object_);
  // The finished object replaces the partial file.
  EXPECT_FALSE(fs::exists(e.Root / "updates/objects" / (objectId_ + kPartSuffix)));
  const std::string log = test::readAll(e.Root / "updates/launcher.log");
  // The log must show the download started at offset 50,000, after the half already on disk.
  EXPECT_NE(log.find("download_start object=" + objectId_ + " offset=" + std::to_string(half)),
            std::string::npos)
      << log;
}

} // namespace
} // namespace varnok::release
