/*
 * Reads JSON text into a Value tree and writes JSON objects as text, using nlohmann's SAX
 * interface. parse first replaces invalid UTF-8 with U+FFFD, then feeds parser events to
 * TreeBuilder. TreeBuilder keeps a stack of open containers and places each value into the top
 * array, or into the last member of the top object. Binder maps object keys to typed decode
 * callbacks, matching exactly first and then without ASCII case, and typeError builds the
 * messages. quote and ObjectWriter produce output with escaped text and replaced invalid bytes.
 */
#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <limits>

namespace varnok::json {

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

namespace {

// The root opens at depth 0, so 10000 nested containers parse and the 10001st fails with "exceeded
// max depth".
constexpr std::size_t kMaxDepth = 10000;

// Builds a Value tree from parser events, keeping members in document order.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
  Value root;
  std::string error;

  // Each callback returns true to go on; false stops parsing and makes sax_parse return false.
  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::Kind::Int;
    x.i = v;
    return put(std::move(x));
  }
  // Unsigned numbers that fit int64 become Int, so ordinary non-negative numbers have one kind;
  // only those above 9223372036854775807 become Uint.
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      x.kind = Value::Kind::Int;
      x.i = static_cast<std::int64_t>(v);
    } else {
      x.kind = Value::Kind::Uint;
      x.u = v;
    }
    return put(std::move(x));
  }
  // The text as written is kept so that typeError shows the number as the input had it.
  bool number_float(number_float_t v, const string_t& s) override {
    Value x;
    x.kind = Value::Kind::Float;
    x.f = v;
    x.str = s;
    return put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::String;
    x.str = std::move(v);
    return put(std::move(x));
  }
  // Binary values come only from binary formats; returning false rejects them.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  // Appends the member with a null placeholder that the next value or container fills through
  // slot; duplicate keys stay separate members in order.
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string m = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> keep the tail.
    if (auto p = m.find("] "); p != std::string::npos) m = m.substr(p + 2);
    error = "json: " + m;
    (void)pos;
    return false;
  }

private:
  std::vector<Value*> stack_;
  bool started_ = false;

  // Only the top container gains elements while a child is open above it, so the pointers in
  // stack_ stay valid as vectors grow.
  Value* slot() {
    if (stack_.empty()) {
      started_ = true;
      return &root;
    }
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  // The new container takes its slot in the parent before it is pushed, so its members land in
  // place.
  bool open(Value::Kind k) {
    if (stack_.size() >= kMaxDepth) {
      error = "json: exceeded max depth";
      return false;
    }
    Value* s = slot();
    s->kind = k;
    stack_.push_back(s);
    return true;
  }
};

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c == 0xE0) {
    n = 3;
    lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC)
    n = 3;
  else if (c == 0xED) {
    n = 3;
    hi = 0x9F;
  } else if (c >= 0xEE && c <= 0xEF)
    n = 3;
  else if (c == 0xF0) {
    n = 4;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3)
    n = 4;
  else if (c == 0xF4) {
    n = 4;
    hi = 0x8F;
  } else
    return 0;
  // A sequence cut short by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// The replacement character U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

} // namespace

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Valid text is copied unchanged; otherwise each bad byte is replaced on its own, so "a\xE2\x82"
// becomes "a" and two replacement characters.
std::string validUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// With strict set, anything after the first value is an error. Exceptions thrown during parsing,
// such as a failed allocation, become errors too.
Result<Value> parse(std::string_view text) {
  std::string clean = validUtf8(text);
  TreeBuilder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(clean, &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  // The generic message covers a callback that stopped the parse without setting error, as binary
  // does.
  if (!ok) return fail(b.error.empty() ? std::string("json: invalid input") : b.error);
  return std::move(b.root);
}

// All three number kinds read "number", as the input does not distinguish them.
const char* kindName(Value::Kind k) {
  switch (k) {
  case Value::Kind::Null: return "null";
  case Value::Kind::Bool: return "bool";
  case Value::Kind::Int:
  case Value::Kind::Uint:
  case Value::Kind::Float: return "number";
  case Value::Kind::String: return "string";
  case Value::Kind::Array: return "array";
  case Value::Kind::Object: return "object";
  }
  return "value";
}

// An Int 5 for "field user.name" wanting "string" gives "json: cannot unmarshal number 5 into
// field user.name of type string".
Error typeError(const Value& v, std::string_view where, std::string_view want) {
  std::string m = "json: cannot unmarshal ";
  m += kindName(v.kind);
  if (v.kind == Value::Kind::Int)
    m += " " + std::to_string(v.i);
  else if (v.kind == Value::Kind::Uint)
    m += " " + std::to_string(v.u);
  else if (v.kind == Value::Kind::Float)
    m += " " + v.str;
  m += " into ";
  m += where;
  m += " of type ";
  m += want;
  return Error(std::move(m));
}

Error Binder::typeError(const Value& v, const std::string& field, const char* want) const {
  return json::typeError(v, "field " + record_ + "." + field, want);
}

// The name is copied before it moves into the Field; the callback captures this, so the Binder
// must stay at its address for as long as decode may run.
template <class Assign> Binder& Binder::typed(std::string name, const char* want, Assign assign) {
  std::string n = name;
  fields_.push_back({std::move(name), [this, n, want, assign](const Value& v) -> Result<> {
                       if (!assign(v)) return std::unexpected(typeError(v, n, want));
                       return {};
                     }});
  return *this;
}

Binder& Binder::field(std::string name, std::string& out) {
  return typed(std::move(name), "string", [&out](const Value& v) {
    if (v.kind != Value::Kind::String) return false;
    out = v.str;
    return true;
  });
}

// Uint values (above the int64 range) and floats are refused.
Binder& Binder::field(std::string name, std::int64_t& out) {
  return typed(std::move(name), "int64", [&out](const Value& v) {
    if (v.kind != Value::Kind::Int) return false;
    out = v.i;
    return true;
  });
}

// Values out of int's range, such as 3000000000 with a 32-bit int, are refused.
Binder& Binder::field(std::string name, int& out) {
  return typed(std::move(name), "int", [&out](const Value& v) {
    if (v.kind != Value::Kind::Int || v.i < std::numeric_limits<int>::min() ||
        v.i > std::numeric_limits<int>::max())
      return false;
    out = static_cast<int>(v.i);
    return true;
  });
}

Binder& Binder::field(std::string name, bool& out) {
  return typed(std::move(name), "bool", [&out](const Value& v) {
    if (v.kind != Value::Kind::Bool) return false;
    out = v.boolean;
    return true;
  });
}

// The callback's result, error included, is passed through unchanged.
Binder& Binder::custom(std::string name, std::function<Result<>(const Value&)> decode) {
  fields_.push_back({std::move(name), std::move(decode)});
  return *this;
}

// A null whole value decodes to nothing and leaves every output as it was. Unknown keys and null
// members are skipped; a repeated key is decoded each time, so the last wins. The first error
// stops decoding, with earlier fields already assigned.
Result<> Binder::decode(const Value& v) const {
  if (v.kind == Value::Kind::Null) return {};
  if (v.kind != Value::Kind::Object) return std::unexpected(json::typeError(v, "value", record_));
  for (const auto& [key, val] : v.members) {
    const Field* match = nullptr;
    for (const auto& f : fields_)
      if (f.name == key) {
        match = &f;
        break;
      }
    if (!match)
      for (const auto& f : fields_)
        if (asciiEqualFold(f.name, key)) {
          match = &f;
          break;
        }
    if (!match || val.kind == Value::Kind::Null) continue;
    if (auto r = match->decode(val); !r) return r;
  }
  return {};
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8")
      out += "\\u2028";
    else if (seq == "\xE2\x80\xA9")
      out += "\\u2029";
    else
      out.append(seq);
    i += n;
  }
  out += '"';
  return out;
}

// first_ decides whether a comma goes before the key.
void ObjectWriter::key(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  out_ += quote(k);
  out_ += ':';
}

ObjectWriter& ObjectWriter::field(std::string_view k, std::string_view value) {
  key(k);
  out_ += quote(value);
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

// jsonText is inserted as given, so it must already be valid JSON.
ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view jsonText) {
  key(k);
  out_ += jsonText;
  return *this;
}

// out_ is moved out, so the writer holds nothing useful afterwards.
std::string ObjectWriter::finish() {
  out_ += '}';
  return std::move(out_);
}

} // namespace varnok::json
