// The cam-helper's request handling in process, without sockets: request checks, body
// decoding and every command, against a records directory in the scratch directory that holds
// one finished session to replay. Within an input's requests "@id@" stands for the id the
// latest "begin" answered, which the fuzzer cannot guess. A "begin" request with a header
// "Recording: <lines>" has the recording written, as the engine would, with "|" as line end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cam-helper/helper.hpp"
#include "cam-helper/sessions.hpp"
#include "common/json.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace varnok;
using namespace varnok::cam;

namespace {

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr char kStoredID[] = "00112233445566778899aabbccddeeff";
constexpr char kStoredRecording[] = "< 0 0a0b0c\n> 500 ff\n< 1500 0102\n< 2500 03\n";

void storeSession(const fuzz::fs::path& root) {
  Session s;
  s.ID = kStoredID;
  s.Character = "Knight";
  s.World = "Varnokia";
  s.Host = "127.0.0.1";
  s.Version = kProtocolVersion;
  s.Started = 1'700'000'000'000;
  s.Duration = 2500;
  s.Confirmed = true;
  fuzz::writeFile(metadataPath(root, s.ID), sessionJSON(s));
  fuzz::writeFile(recordingPath(root, s.ID), kStoredRecording);
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// The id member of the answer's "data" object, if there is one.
std::string answeredID(const json::Value& answer) {
  for (const auto& [key, value] : answer.members)
    if (key == "data" && value.isObject())
      for (const auto& [k, v] : value.members)
        if (k == "id" && v.kind == json::Value::Kind::String) return v.str;
  return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::fs::path root = fuzz::freshDir(fuzz::scratch() / "records");
  storeSession(root);
  Helper helper(root, kToken);
  std::string lastID = "none";
  for (http::Request& req : fuzz::parseRequests(fuzz::text(data, size))) {
    replaceAll(req.body, "@id@", lastID);
    const http::Response res = helper.serve(req);
    const std::string& body = fuzz::bodyText(res);
    // A well-formed, authorised POST always reaches its command, and nothing else does.
    const auto decoded = decodeRequest(req.body);
    const bool admitted = req.method == "POST" && decoded && decoded->Token == kToken &&
                          !decoded->Client.empty() && decoded->Client.size() <= kMaxClientName;
    FUZZ_CHECK(admitted == (res.status == 200));
    switch (res.status) {
    case 405: FUZZ_CHECK(req.method != "POST"); break;
    case 400:
    case 401: break;
    case 200: {
      // Every answer of a command is one JSON object holding "data" or "error".
      FUZZ_CHECK(body.ends_with('\n'));
      auto answer = json::parse(body);
      FUZZ_CHECK(answer && answer->isObject() && answer->members.size() == 1);
      const std::string& key = answer->members[0].first;
      FUZZ_CHECK(key == "data" || key == "error");
      if (auto id = answeredID(*answer); !id.empty()) {
        lastID = id;
        if (auto rec = req.headers.find("Recording")) {
          std::string lines(*rec);
          std::replace(lines.begin(), lines.end(), '|', '\n');
          fuzz::writeFile(recordingPath(root, id), lines);
        }
      }
      break;
    }
    default: fuzz::violated("an unexpected status", __FILE__, __LINE__);
    }
  }
  helper.closeReplays();
  return 0;
}
