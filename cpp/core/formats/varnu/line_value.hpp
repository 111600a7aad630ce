#pragma once
// Values of the native line format: a JSON superset with tuples "(a,b)" and the non-finite
// floats NaN, Infinity and -Infinity. One line holds one value; docs/varnu-format.md has the
// grammar. Parsing fills a flat tape (no allocation per node, no recursion); encoding appends
// to a byte string.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnu::line {

// Deepest nesting of arrays, tuples and objects one line may hold (records included).
inline constexpr std::size_t kMaxDepth = 256;
// Most values one line may hold (every scalar, container and object key counts one). A line of
// many tiny values ("{},{},...") costs far more memory once built than its bytes; the bound
// keeps that cost to a small multiple of the line limit.
inline constexpr std::size_t kMaxLineValues = std::size_t{1} << 21;
// Most decimal digits of one integer. Converting digits to an integer takes more than linear
// time, so the bound keeps one line of long integers from costing minutes; it is also the
// host's default limit on integer text.
inline constexpr std::size_t kMaxIntegerDigits = 4300;

enum class Kind : std::uint8_t { Null, True, False, Int, BigInt, Float, Str, Array, Tuple, Object };

// One tape entry. Containers hold the number of direct children (an object counts key and
// value separately) and the index just past their last descendant, so a subtree is skipped
// in one step.
struct Token {
  Kind kind;
  std::uint32_t size;    // Str, BigInt: byte length in the text pool; containers: children
  std::uint64_t value;   // Int: the number; Float: its bits; Str, BigInt: pool offset;
                         // containers: index past the subtree
};

struct Tape {
  std::vector<Token> tokens;
  std::string pool;  // unescaped text of strings and digits of big integers, UTF-8

  void clear() {
    tokens.clear();
    pool.clear();
  }
  std::string_view text(const Token& t) const { return {pool.data() + t.value, t.size}; }
  std::int64_t integer(const Token& t) const { return static_cast<std::int64_t>(t.value); }
  double real(const Token& t) const;
  // Index of the token after `index` and its whole subtree.
  std::size_t next(std::size_t index) const {
    const Token& t = tokens[index];
    return (t.kind == Kind::Array || t.kind == Kind::Tuple || t.kind == Kind::Object)
               ? static_cast<std::size_t>(t.value)
               : index + 1;
  }
};

struct ParseError {
  std::size_t column = 0;  // 1-based byte column; 0 means no error
  std::string message;
  explicit operator bool() const { return column != 0; }
};

// Parses exactly one value filling the rest of `text` (blanks and tabs around it allowed) and
// appends its tokens to `tape`. On failure the tape is left with the tokens it had before.
ParseError parse_value(std::string_view text, Tape& tape);

// Encoders. Strings are written with the JSON escapes for '"', '\\' and control characters;
// every other byte is copied as it is.
void append_string(std::string& out, std::string_view text);
void append_int(std::string& out, std::int64_t value);
// Shortest text that reads back as the same double; always marked as a float (".0" added to
// integral values) so that 1.0 does not come back as the integer 1.
void append_float(std::string& out, double value);

}  // namespace varnu::line
