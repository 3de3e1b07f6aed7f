#pragma once
// Lenient JSON decoding and ordered compact writing.
//
// Decoding: the whole input must be one JSON value with only white space around it; object
// members are kept in document order, duplicates included, so that binding them to a record
// can apply "unknown keys ignored, names matched without regard to letter case, the later of
// two wins". Bytes that are not valid UTF-8 inside strings read as U+FFFD.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace varnok::json {

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t i = 0;  // Int
  std::uint64_t u = 0; // Uint (non-negative integers above INT64_MAX)
  double f = 0;        // Float
  std::string str;     // String; for Float the number's text as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Defined where Value is complete: a container of pairs holding Value cannot be destroyed
  // inside Value's own definition by every compiler.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool isObject() const { return kind == Kind::Object; }
};

Result<Value> parse(std::string_view text);

// The name of a JSON kind as the decoder's errors use it ("string", "number", "object", ...).
const char* kindName(Value::Kind k);

// Binds the members of one JSON object to fields of a record. Each member of the object is
// matched, in document order, to the field of the same name (exact match first, otherwise
// ignoring ASCII letter case); later members overwrite earlier ones; unknown members are
// ignored; null leaves a field unchanged. A value of the wrong kind, or a number outside
// its field's range, is an error.
class Binder {
public:
  explicit Binder(std::string recordName) : record_(std::move(recordName)) {}
  Binder(const Binder&) = delete; // the bindings refer to this object
  Binder& operator=(const Binder&) = delete;
  Binder& field(std::string name, std::string& out);
  Binder& field(std::string name, std::int64_t& out);
  Binder& field(std::string name, int& out);
  Binder& field(std::string name, bool& out);
  // Any other shape: the callback decodes the (non-null) value itself.
  Binder& custom(std::string name, std::function<Result<>(const Value&)> decode);

  // Decodes an object; a non-object (other than null) is an error.
  Result<> decode(const Value& v) const;

private:
  struct Field {
    std::string name;
    std::function<Result<>(const Value&)> decode;
  };
  std::string record_;
  std::vector<Field> fields_;
  Error typeError(const Value& v, const std::string& field, const char* want) const;
  // A field of a plain kind: assign stores the value and returns false for a wrong kind.
  template <class Assign> Binder& typed(std::string name, const char* want, Assign assign);
};

// The error for a value of the wrong kind at some place, in the decoder's words.
Error typeError(const Value& v, std::string_view where, std::string_view want);

// A JSON string literal for the text; bytes that are not valid UTF-8 become U+FFFD.
std::string quote(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);

// Compact object writing with keys in the order they are added.
class ObjectWriter {
public:
  ObjectWriter& field(std::string_view key, std::string_view value);
  ObjectWriter& field(std::string_view key, const char* value) {
    return field(key, std::string_view(value));
  }
  ObjectWriter& field(std::string_view key, std::int64_t value);
  ObjectWriter& field(std::string_view key, int value) {
    return field(key, static_cast<std::int64_t>(value));
  }
  ObjectWriter& field(std::string_view key, bool value);
  // A value that is already JSON text.
  ObjectWriter& raw(std::string_view key, std::string_view json);
  std::string finish(); // closes the object; call once

private:
  void key(std::string_view k);
  std::string out_ = "{";
  bool first_ = true;
};

} // namespace varnok::json
