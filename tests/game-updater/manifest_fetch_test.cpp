// The signed manifest fetched from a loopback web service and verified, as an update run does.
#include <gtest/gtest.h>

#include "game-updater/engine.hpp"
#include "game-updater/http_client.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/http_server.hpp"

namespace varnok {
namespace {

// Byte cap passed to fetchProgress for the channel document.
constexpr std::int64_t kManifestLimit = 8'388'608;

// Mirrors an update run: fetch <Channel>.json under /downloads/updates, decode its envelope, then
// verify payload and signature against Key and Channel. Each stage's error is returned as it is.
Result<Manifest> fetchAndVerify(const Engine& e) {
  auto body = e.fetchProgress("/downloads/updates/" + e.Channel + ".json", kManifestLimit);
  if (!body) return std::unexpected(body.error());
  auto env = parseEnvelope(*body);
  if (!env) return std::unexpected(env.error());
  return verify(env->Payload, env->Signature, e.Key, e.Channel);
}

TEST(ManifestFetch, FetchesAndVerifiesTheChannelDocument) {
  Manifest m =
      test::manifestFor(test::clientFiles({{"data/map.otbm", "map"}}), "2026.12.1", "stable-full");
  std::string doc = envelopeJSON(test::sign(m));
  std::string forged = envelopeJSON(test::sign(m, test::otherSeed()));
  // stable-full is signed with the dev key, stable with another key, and any other target gets
  // 404.
  test::HttpServer server([&](const test::RecordedRequest& r) {
    if (r.target == "/downloads/updates/stable-full.json") return test::Reply::text(200, doc);
    if (r.target == "/downloads/updates/stable.json") return test::Reply::text(200, forged);
    return test::Reply::text(404, "not found");
  });
  Engine e;
  e.Origin = server.origin();
  e.Channel = "stable-full";
  e.Key = test::devKey();
  e.Client = *HttpClient::create();

  auto got = fetchAndVerify(e);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Version, "2026.12.1");
  EXPECT_EQ(got->Files.size(), 4u);

  e.Channel = "stable"; // served with another key's signature
  EXPECT_EQ(fetchAndVerify(e).error().message, kSignatureInvalid);

  // Appending to Origin prefixes every request path, so no route matches and the 404 status
  // appears in the message.
  e.Origin += "/missing";
  EXPECT_EQ(fetchAndVerify(e).error().message, "update service returned HTTP 404");
}

} // namespace
} // namespace varnok
