/*
 * Parses one value into a tape of tokens in document order and encodes strings, integers and
 * floats back into text. Parser moves a cursor through the line, keeps the open containers on a
 * stack and appends a token for each key, scalar or container, with string bytes and long integers
 * going to the tape's pool. Tokens refer to the pool and to each other by index, since both
 * vectors and strings move as they grow. An error stops the parse and run() takes the tape back to
 * its earlier size.
 */
#include "core/formats/varnu/line_value.hpp"

#include "core/text/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/text/utf8.hpp"
#include "core/text/escape.hpp"

namespace varnu::line {

double Tape::real(const Token& t) const {
  double d;
  // The reverse of Parser::real(): the bits are copied because reading an integer through a double
  // pointer is undefined behaviour.
  std::memcpy(&d, &t.value, sizeof d);
  return d;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// UTF-8 of a code point; lone surrogates get their three-byte form so that the host's
// "surrogatepass" decoding gives them back unchanged.
using utf8::append_code_point;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Serves one run() only, as the cursor and stack are not reset. i_ is the next unread byte, and
// each parsing step that succeeds leaves it just past what it consumed.
class Parser {
 public:
  Parser(std::string_view s, Tape& tape) : s_(s), tape_(tape) {}

  ParseError run() {
    const std::size_t tokens0 = tape_.tokens.size();
    // Counted from the tokens already present, since the tape may hold earlier values that do not
    // belong to this line.
    value_limit_ = tokens0 + kMaxLineValues;
    const std::size_t pool0 = tape_.pool.size();
    ParseError error = parse();
    if (error) {
      tape_.tokens.resize(tokens0);
      tape_.pool.resize(pool0);
    }
    return error;
  }

 private:
  struct Frame {
    // An index rather than a pointer, because adding tokens may reallocate the tape.
    std::size_t token;
    char closer;
  };

  // The column comes from the cursor, so a caller that wants the error at the start of a number
  // moves i_ back first.
  ParseError fail(const char* message) const { return ParseError{i_ + 1, message}; }
  ParseError fail(std::string message) const { return ParseError{i_ + 1, std::move(message)}; }

  bool values_full() const { return tape_.tokens.size() >= value_limit_; }
  ParseError too_many_values() const {
    return fail("more than " + std::to_string(kMaxLineValues) + " values in one line");
  }

  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }

  void push(Kind kind, std::uint32_t size, std::uint64_t value) {
    // Counts the new token as a child of the innermost open container, so {"a":1} ends with size
    // 2. A container must therefore be pushed before its own frame is stacked, or it would count
    // itself.
    if (!stack_.empty()) ++tape_.tokens[stack_.back().token].size;
    tape_.tokens.push_back(Token{kind, size, value});
  }

  // Does not look at the byte after the word: in "nullx" the null is taken and parse() then
  // refuses the "x".
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The outer loop starts one key or value, the inner loop handles what may follow a complete
  // value. A comma always leads back to the outer loop, so "[1,]" fails at the bracket. Repeated
  // keys are not compared, and both stay on the tape.
  ParseError parse() {
    skip_blanks();
    bool expect_key = false;
    for (;;) {
      if (i_ >= s_.size()) return fail("unexpected end of line");
      // One pass adds at most one token, so checking here is enough to keep the count within the
      // limit.
      if (values_full()) return too_many_values();
      if (expect_key) {
        if (s_[i_] != '"') return fail("expected a text key");
        if (auto e = string(); e) return e;
        skip_blanks();
        if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':' after a key");
        ++i_;
        skip_blanks();
        expect_key = false;
        // A key is not a complete value, so the inner loop is skipped and the value is read next.
        continue;
      }
      const char c = s_[i_];
      if (c == '[' || c == '(' || c == '{') {
        if (stack_.size() >= kMaxDepth) return fail("values nest deeper than 256 levels");
        const Kind kind = c == '[' ? Kind::Array : c == '(' ? Kind::Tuple : Kind::Object;
        push(kind, 0, 0);
        stack_.push_back(Frame{tape_.tokens.size() - 1, c == '[' ? ']' : c == '(' ? ')' : '}'});
        ++i_;
        skip_blanks();
        // Only an empty container may close here, without a value before it; it then counts as a
        // complete value for the loop below.
        if (i_ < s_.size() && s_[i_] == stack_.back().closer) {
          ++i_;
          close_top();
        } else {
          expect_key = kind == Kind::Object;
          continue;
        }
      } else if (auto e = scalar(); e) {
        return e;
      }
      // After a complete value: close containers, or move on to the next element.
      for (;;) {
        skip_blanks();
        if (stack_.empty()) {
          if (i_ != s_.size()) return fail("unexpected text after the value");
          return {};
        }
        if (i_ >= s_.size()) return fail("unexpected end of line");
        if (s_[i_] == ',') {
          ++i_;
          skip_blanks();
          expect_key = tape_.tokens[stack_.back().token].kind == Kind::Object;
          break;
        }
        if (s_[i_] == stack_.back().closer) {
          ++i_;
          close_top();
          // Closing a container completes a value of its parent, so the loop runs again, as for
          // the second bracket of "]]".
          continue;
        }
        return fail("expected ',' or the end of the container");
      }
    }
  }

  void close_top() {
    // Every descendant is on the tape by now. In "[1,[2,3]]" the arrays are tokens 0 and 2, and
    // both get 5 as the index past their subtree.
    tape_.tokens[stack_.back().token].value = tape_.tokens.size();
    stack_.pop_back();
  }

  ParseError scalar() {
    const char c = s_[i_];
    if (c == '"') return string();
    if (c == 'n' && literal("null")) return push(Kind::Null, 0, 0), ParseError{};
    if (c == 't' && literal("true")) return push(Kind::True, 0, 0), ParseError{};
    if (c == 'f' && literal("false")) return push(Kind::False, 0, 0), ParseError{};
    if (c == 'N' && literal("NaN")) return real(std::numeric_limits<double>::quiet_NaN());
    if (c == 'I' && literal("Infinity")) return real(std::numeric_limits<double>::infinity());
    // Tested before number(), which would take the minus sign and then fail for want of a digit.
    if (c == '-' && s_.substr(i_, 9) == "-Infinity") {
      i_ += 9;
      return real(-std::numeric_limits<double>::infinity());
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return fail("unexpected character");
  }

  ParseError real(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    push(Kind::Float, 0, bits);
    return {};
  }

  // The grammar is checked by hand because from_chars accepts forms that are refused here, such as
  // "01" and "1.". A fraction or an exponent makes the number a float, so "1e2" is a Float and
  // "100" an Int.
  ParseError number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    const std::size_t int_start = i_;
    if (digits() == 0) return fail("malformed number");
    // A lone zero passes, also in "-0"; "01" has two digits after int_start and is refused.
    if (s_[int_start] == '0' && i_ - int_start > 1) return fail("malformed number");
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fail("malformed number");
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("malformed number");
      is_float = true;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (is_float) {
      double d = 0;
      auto [ptr, ec] = std::from_chars(first, last, d);
      // A literal such as 1e999 is refused rather than turned into an infinity.
      if (ec != std::errc() || ptr != last) {
        i_ = start;
        return fail("number out of range");
      }
      return real(d);
    }
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // 9223372036854775807 still fits; one more makes from_chars report a range error, and the
    // digits are kept as text below.
    if (ec == std::errc() && ptr == last) {
      push(Kind::Int, 0, static_cast<std::uint64_t>(v));
      return {};
    }
    // Wider than 64 bits: the digits are kept and the host builds the integer.
    if (i_ - int_start > kMaxIntegerDigits) {
      i_ = start;
      return fail("integer of more than " + std::to_string(kMaxIntegerDigits) + " digits");
    }
    const std::size_t offset = tape_.pool.size();
    // The sign is kept with the digits, though it does not count towards the digit limit.
    tape_.pool.append(first, last);
    push(Kind::BigInt, static_cast<std::uint32_t>(last - first), offset);
    return {};
  }

  ParseError unicode_escape(std::uint32_t& cp) {
    // i_ is on the 'u'.
    if (i_ + 4 >= s_.size()) return fail("truncated \\u escape");
    cp = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const int h = hex_digit(s_[i_ + k]);
      if (h < 0) return fail("malformed \\u escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    // Steps over the 'u' and its four digits; on failure i_ stays on the 'u'.
    i_ += 5;
    return {};
  }

  ParseError string() {
    ++i_;  // opening quote
    std::string& pool = tape_.pool;
    const std::size_t offset = pool.size();
    for (;;) {
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters without this cast.
        const unsigned char b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i_;
      }
      pool.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return fail("unterminated text");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c != '\\') return fail("control character inside text");
      if (++i_ >= s_.size()) return fail("unterminated text");
      switch (s_[i_]) {
        case '"': pool.push_back('"'); ++i_; break;
        case '\\': pool.push_back('\\'); ++i_; break;
        case '/': pool.push_back('/'); ++i_; break;
        case 'b': pool.push_back('\b'); ++i_; break;
        case 'f': pool.push_back('\f'); ++i_; break;
        case 'n': pool.push_back('\n'); ++i_; break;
        case 'r': pool.push_back('\r'); ++i_; break;
        case 't': pool.push_back('\t'); ++i_; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (auto e = unicode_escape(cp); e) return e;
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            const std::size_t save = i_;
            ++i_;
            std::uint32_t low = 0;
            if (auto e = unicode_escape(low); e) return e;
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // Back to the backslash, so the second escape is read again on its own and may
              // itself begin a pair.
              i_ = save;  // not a pair: the high surrogate stands alone
            }
          }
          append_code_point(pool, cp);
          break;
        }
        default:
          return fail("unknown escape");
      }
    }
    const std::size_t length = pool.size() - offset;
    if (length > std::numeric_limits<std::uint32_t>::max()) return fail("text too long");
    // The token is added only once the text is complete; if the string fails earlier, run()
    // removes the bytes already put in the pool.
    push(Kind::Str, static_cast<std::uint32_t>(length), offset);
    return {};
  }

  std::string_view s_;
  Tape& tape_;
  std::size_t i_ = 0;
  std::size_t value_limit_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

ParseError parse_value(std::string_view text, Tape& tape) { return Parser(text, tape).run(); }

void append_string(std::string& out, std::string_view text) { varnu::escape::append_json_string(out, text); }

void append_int(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buffer[24];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, ptr);
}

void append_float(std::string& out, double value) {
  // Handled first because to_chars writes "nan" and "inf", which the parser does not read.
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "Infinity" : "-Infinity");
    return;
  }
  char buffer[40];
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  std::string_view text(buffer, static_cast<std::size_t>(ptr - buffer));
  out.append(text);
  // 1.0 is converted to "1" and becomes "1.0", and negative zero becomes "-0.0"; "1e+20" already
  // reads as a float through its exponent.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

}  // namespace varnu::line
