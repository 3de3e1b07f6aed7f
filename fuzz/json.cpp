// The lenient JSON decoding: parsing into the ordered tree, binding members to a record of
// every field kind (exact names first, then without regard to case; null leaves a field
// alone), the session decoding of cam-helper, and the writer's quoting read back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cam-helper/sessions.hpp"
#include "common/json.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace varnok;

namespace {

constexpr std::size_t kMaxChecks = 64; // strings read back per input

// Every text in the tree is valid UTF-8; the first few go through quote() and back. Walked
// without recursion: the tree can be thousands of levels deep.
void checkTexts(const json::Value& root) {
  std::size_t checks = 0;
  auto roundTrip = [&](const std::string& s) {
    FUZZ_CHECK(json::isValidUtf8(s));
    if (checks++ >= kMaxChecks) return;
    auto back = json::parse(json::quote(s));
    FUZZ_CHECK(back && back->kind == json::Value::Kind::String && back->str == s);
  };
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (v->kind == json::Value::Kind::String) roundTrip(v->str);
    for (const auto& item : v->items) todo.push_back(&item);
    for (const auto& [key, value] : v->members) {
      roundTrip(key);
      todo.push_back(&value);
    }
  }
}

bool sameSession(const cam::Session& a, const cam::Session& b) {
  return a.ID == b.ID && a.Character == b.Character && a.World == b.World && a.Host == b.Host &&
         a.Version == b.Version && a.Features == b.Features && a.Started == b.Started &&
         a.Duration == b.Duration && a.Open == b.Open && a.Confirmed == b.Confirmed &&
         a.Interrupted == b.Interrupted && a.Bytes == b.Bytes;
}

struct Record {
  std::string text;
  std::int64_t big = 0;
  int small = 0;
  bool flag = false;
  std::vector<std::string> list;
};

Result<> bindRecord(const json::Value& v, Record& r) {
  json::Binder b("Record");
  b.field("text", r.text)
      .field("big", r.big)
      .field("small", r.small)
      .field("flag", r.flag)
      .custom("list", [&r](const json::Value& a) -> Result<> {
        if (a.kind != json::Value::Kind::Array)
          return std::unexpected(json::typeError(a, "field Record.list", "[]string"));
        r.list.clear();
        for (const auto& item : a.items) {
          if (item.kind != json::Value::Kind::String)
            return std::unexpected(json::typeError(item, "field Record.list", "string"));
          r.list.push_back(item.str);
        }
        return {};
      });
  return b.decode(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  const std::string clean = json::validUtf8(input);
  FUZZ_CHECK(json::isValidUtf8(clean) && json::validUtf8(clean) == clean);
  FUZZ_CHECK(json::isValidUtf8(input) == (clean == input));

  auto v = json::parse(input);
  if (!v) return 0;
  checkTexts(*v);

  // A bound record written out again reads back the same.
  Record r;
  if (bindRecord(*v, r)) {
    json::ObjectWriter w;
    w.field("text", r.text).field("big", r.big).field("small", r.small).field("flag", r.flag);
    std::string list = "[";
    for (std::size_t i = 0; i < r.list.size(); ++i) list += (i ? "," : "") + json::quote(r.list[i]);
    w.raw("list", list + "]");
    auto doc = json::parse(w.finish());
    Record again;
    FUZZ_CHECK(doc && bindRecord(*doc, again));
    FUZZ_CHECK(again.text == r.text && again.big == r.big && again.small == r.small &&
               again.flag == r.flag && again.list == r.list);
  }

  cam::Session s;
  if (cam::decodeSession(*v, s)) {
    auto doc = json::parse(cam::sessionJSON(s));
    cam::Session again;
    FUZZ_CHECK(doc && cam::decodeSession(*doc, again) && sameSession(s, again));
  }
  return 0;
}
