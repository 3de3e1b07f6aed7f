/*
 * Checks the encoders and the JSON layer: strict standard-alphabet base64 with padding, where only
 * CR and LF are skipped; hex in both cases; and RFC 3339 timestamps in whole UTC seconds. The JSON
 * tests cover lenient binding of object keys to struct fields through `json::Binder`, UTF-8
 * replacement and escaping in `json::quote`, and `json::ObjectWriter` keeping fields in the order
 * written.
 */
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/json.hpp"

namespace varnok {
namespace {

TEST(Base64, DecodesStrictStandardAlphabet) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"", true, ""},
      {"YQ==", true, "a"},
      {"YWI=", true, "ab"},
      {"YWJj", true, "abc"},
      {"YW\r\nJj", true, "abc"}, // CR and LF are skipped
      {"YWJj\n", true, "abc"},
      {"YQ", false, ""}, // missing padding
      {"YQ=", false, ""},
      {"Y===", false, ""},
      {"YW Jj", false, ""},    // blank is not skipped
      {"YW-j", false, ""},     // URL alphabet is not standard
      {"YQ==YQ==", false, ""}, // data after padding
      {"YQ=a", false, ""},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok && r) {
      EXPECT_EQ(std::string(asText(*r)), c.out) << c.in;
    }
    if (!c.ok && !r) {
      // On failure the message must begin with this fixed prefix.
      EXPECT_TRUE(r.error().message.starts_with("illegal base64 data at input byte"));
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string s;
  // Lengths 0 to 39 cover every padding remainder. The byte `i * 37` cast to char spreads values
  // over the whole byte range, high bytes included.
  for (int i = 0; i < 40; ++i) {
    auto back = base64Decode(base64Encode(asBytes(s)));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(asText(*back)), s);
    s += static_cast<char>(i * 37);
  }
}

TEST(Hex, EncodesLowerCaseAndDecodes) {
  const std::uint8_t b[] = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hexEncode(b), "00abff10");
  // Decoding accepts either letter case, while encoding always writes lowercase. An odd length or
  // a non-hex digit fails.
  auto d = hexDecode("00ABff10");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Bytes(std::begin(b), std::end(b)));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Rfc3339, WholeSecondsUtc) {
  using namespace std::chrono;
  sys_time<milliseconds> t =
      sys_days{year{2026} / 12 / 16} + hours{7} + minutes{5} + seconds{9} + milliseconds{999};
  // Milliseconds are dropped, not rounded: 09.999 seconds prints as :09.
  EXPECT_EQ(rfc3339(t), "2026-12-16T07:05:09Z");
}

TEST(Json, LenientDecodingRules) {
  struct Rec {
    std::string version;
    std::int64_t size = 0;
  };
  struct Case {
    std::string in;
    bool ok;
    std::string version;
    std::int64_t size;
  };
  const Case cases[] = {
      {R"({"version":"a","size":3})", true, "a", 3},
      {R"({"Version":"b"})", true, "b", 0},                     // letter case ignored
      {R"({"version":"a","VERSION":"c"})", true, "c", 0},       // the later one wins
      {R"({"version":"a","extra":{"x":[1,2]}})", true, "a", 0}, // unknown keys ignored
      {R"({"version":null,"size":1})", true, "", 1},            // null leaves the field
      {" \n{\"size\":9223372036854775807}\t", true, "", INT64_MAX},
      {R"({"size":9223372036854775808})", false, "", 0}, // out of range
      {R"({"size":1.5})", false, "", 0},
      {R"({"size":"1"})", false, "", 0}, // wrong type
      {R"({"version":1})", false, "", 0},
      {R"({"version":"a"} {})", false, "", 0}, // two values
      {R"({"version":"a"}x)", false, "", 0},
      {"", false, "", 0},
      {R"([1])", false, "", 0},
  };
  for (const auto& c : cases) {
    Rec r;
    json::Binder b("Rec");
    // `field` returns the binder, so bindings chain. Each name maps a key, in any letter case,
    // onto a field of `r`.
    b.field("version", r.version).field("size", r.size);
    auto v = json::parse(c.in);
    // A parse failure becomes the same `Result` type as a binding failure, so both count as not
    // ok.
    Result<> res = v ? b.decode(*v) : Result<>(std::unexpected(v.error()));
    EXPECT_EQ(res.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r.version, c.version) << c.in;
      EXPECT_EQ(r.size, c.size) << c.in;
    }
  }
}

TEST(Json, InvalidUtf8ReadsAndWritesAsReplacement) {
  auto v = json::parse("\"a\xff"
                       "b\"");
  ASSERT_TRUE(v);
  // The stray 0xFF byte becomes U+FFFD, encoded as EF BF BD, when a string is read.
  EXPECT_EQ(v->str, "a\xEF\xBF\xBD"
                    "b");
  // A truncated C3 lead byte is replaced in the same way when written.
  EXPECT_EQ(json::quote("x\xC3"), "\"x\xEF\xBF\xBD\"");
  EXPECT_EQ(json::quote("\xC3\xA9\"\\\n\x01"), "\"\xC3\xA9\\\"\\\\\\n\\u0001\"");
}

TEST(Json, ObjectWriterKeepsOrder) {
  std::string s =
      json::ObjectWriter().field("z", "1").field("a", std::int64_t{-2}).field("m", true).finish();
  // Keys keep their insertion order and are not sorted.
  EXPECT_EQ(s, R"({"z":"1","a":-2,"m":true})");
}

} // namespace
} // namespace varnok
