#pragma once
// The JSON of worker payloads: one parsed value in memory, read without recursion under a depth
// limit, and the compact text the client expects. Reading accepts what the client's writer can
// produce: NaN, Infinity and -Infinity as numbers, integers of any size (kept as their digits).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnu::worker {

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, BigInt, Float, String, Array, Object };

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { Value v(Kind::Bool); v.b_ = b; return v; }
  static Value integer(std::int64_t i) { Value v(Kind::Int); v.i_ = i; return v; }
  static Value big_integer(std::string digits) { Value v(Kind::BigInt); v.s_ = std::move(digits); return v; }
  static Value number(double d) { Value v(Kind::Float); v.d_ = d; return v; }
  static Value string(std::string s) { Value v(Kind::String); v.s_ = std::move(s); return v; }
  static Value array() { return Value(Kind::Array); }
  static Value object() { return Value(Kind::Object); }

  Kind kind() const noexcept { return kind_; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_integer() const noexcept { return kind_ == Kind::Int || kind_ == Kind::BigInt; }
  bool is_number() const noexcept { return is_integer() || kind_ == Kind::Float; }

  bool as_bool() const noexcept { return b_; }
  std::int64_t as_int() const noexcept { return i_; }
  double as_float() const noexcept { return d_; }
  // A string's text, or a big integer's digits.
  const std::string& text() const noexcept { return s_; }
  const std::vector<Value>& items() const noexcept { return items_; }
  const std::vector<std::pair<std::string, Value>>& members() const noexcept { return members_; }

  // The member of that name, the last of repeated ones; nullptr when absent or not an object.
  const Value* find(std::string_view name) const noexcept;
  Value& add(std::string name, Value v);
  Value& push(Value v);

 private:
  explicit Value(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

inline constexpr std::size_t kMaxDepth = 200;

enum class ParseError : std::uint8_t { None, Utf8, Syntax, Depth };

struct Parsed {
  Value value;
  ParseError error = ParseError::None;
};

// Strict UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool valid_utf8(std::string_view text) noexcept;
// One JSON value with optional whitespace around it; the text must be valid UTF-8.
Parsed parse_json(std::string_view text);

// Compact JSON: no whitespace, members in insertion order, only the quotation mark, the backslash
// and control characters escaped. Bytes that are not UTF-8 (a ZIP name, say) become U+FFFD so
// that the reader's strict decoding always succeeds.
void write_json(const Value& v, std::string& out);
void write_json_string(std::string_view s, std::string& out);
std::string to_json(const Value& v);

}  // namespace varnu::worker
