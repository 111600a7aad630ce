/*
 * Turns a chunked source of code points into raw value captures, checked skips and precise errors.
 * Callers move one cursor, `position_`, through `buffer_`; when it reaches the end of the chunk,
 * `refill` drops that chunk and loads the next. Raw capture finds where a value ends and copies
 * its text without checking the grammar inside, while the skipping half checks strings, numbers
 * and literals step by step as `skip_value_walk` asks for them. Syntax and limit errors go through
 * `fail`, which reads the cursor, so the cursor must be placed before failing.
 */
#include "core/json/stream_reader.hpp"

#include <utility>

#include "core/json/skip_walk.hpp"
#include "core/json/text_classes.hpp"
#include "core/text/utf8.hpp"

namespace varnu::json {

namespace {

using varnu::quoted;
using varnu::plain;

// Every message of the reader. `found` is what the input held there (a character, or the
// literal that was expected); `shown` is text the caller has already formatted.
Message compose(Problem problem, std::u32string found, std::string shown) {
  // Only Caller breaks out of the switch, so the return at the bottom serves the caller's own
  // text.
  switch (problem) {
    case Problem::UnexpectedEnd:
      return {plain("Unexpected end of JSON input")};
    case Problem::ExpectedCharacter:
      // `expect` packs two characters into `found`: wanting ':' and meeting ',' arrives as ":,"
      // and is split here again.
      return {plain("Expected "), quoted(found.substr(0, 1)), plain(", got "),
              quoted(found.substr(1))};
    case Problem::ExpectedShown:
      return {plain("Expected " + shown + ", got "), quoted(std::move(found))};
    case Problem::ExpectedMemberName:
      return {plain("Expected a JSON object member name")};
    case Problem::ExtraData:
      return {plain("Extra data after the top-level JSON object")};
    case Problem::ExpectedValue:
      return {plain("Expected a JSON value")};
    case Problem::ExpectedString:
      return {plain("Expected a JSON string")};
    case Problem::UnterminatedString:
      return {plain("Unterminated JSON string")};
    case Problem::UnterminatedValue:
      return {plain("Unterminated JSON value")};
    case Problem::UnexpectedCharacter:
      return {plain("Unexpected JSON character "), quoted(std::move(found))};
    case Problem::MismatchedDelimiter:
      return {plain("Mismatched JSON delimiter")};
    case Problem::ExpectedObjectSeparator:
      return {plain("Expected ',' or '}' in JSON object")};
    case Problem::ExpectedArraySeparator:
      return {plain("Expected ',' or ']' in JSON array")};
    case Problem::ControlCharacter:
      return {plain("Unescaped control character in JSON string")};
    case Problem::InvalidUnicodeEscape:
      return {plain("Invalid JSON unicode escape")};
    case Problem::InvalidEscape:
      return {plain("Invalid JSON escape")};
    case Problem::LeadingZero:
      return {plain("Leading zero in JSON number")};
    case Problem::InvalidNumber:
      return {plain("Invalid JSON number")};
    case Problem::ExpectedFractionDigit:
      return {plain("Expected digit after JSON decimal point")};
    case Problem::ExpectedExponentDigit:
      return {plain("Expected digit in JSON exponent")};
    case Problem::InvalidLiteral:
      return {plain("Invalid JSON literal; expected "), quoted(std::move(found))};
    case Problem::InvalidAfterValue:
      return {plain("Invalid character after JSON value")};
    case Problem::CaptureLimit:
      return {plain("JSON value exceeds the " + std::to_string(kMaxCaptureBytes) +
                   "-byte safety limit")};
    case Problem::NestingLimit:
      return {plain("JSON nesting exceeds the " + std::to_string(kMaxJsonDepth) +
                   "-level safety limit")};
    case Problem::Caller:
      break;
  }
  return {plain(std::move(shown))};
}

// Both limits share a code apart from Syntax, so a handler can tell input that is too large or too
// deep from malformed input.
varnu::ErrorCode code_of(Problem problem) {
  switch (problem) {
    case Problem::CaptureLimit:
    case Problem::NestingLimit:
      return varnu::ErrorCode::Limit;
    case Problem::Caller:
      return varnu::ErrorCode::Caller;
    default:
      return varnu::ErrorCode::Syntax;
  }
}

// The characters that interrupt a plain run inside a string, for the capturing and the skipping
// scanner alike.
inline bool is_string_special(char32_t c) noexcept { return c == U'"' || c == U'\\' || c < 0x20; }
inline bool is_composite_boundary(char32_t c) noexcept {
  return c == U'"' || c == U'{' || c == U'}' || c == U'[' || c == U']';
}
// Neither ':' nor a quotation mark ends a number or literal, so a skipped `1"a"` is refused right
// after the 1.
inline bool is_primitive_end(char32_t c) noexcept {
  return c == U',' || c == U']' || c == U'}' || is_host_space(c);
}

}  // namespace

// Call it only when the chunk is used up: whatever is left in `buffer_` is lost.
bool StreamReader::refill() {
  if (at_eof_) return false;
  // The old length has to be added before the read replaces the chunk. After a first chunk of
  // 65536 code points, position 3 of the next one is offset 65539.
  buffer_start_ += buffer_.size();
  position_ = 0;
  source_.read(buffer_, kReadChunkChars);
  if (buffer_.empty()) {
    // The flag stays set, so the source is not read again after its first empty chunk.
    at_eof_ = true;
    return false;
  }
  return true;
}

StreamError::StreamError(Problem problem, Message message, std::uint64_t offset,
                         std::size_t position)
    : varnu::Error(code_of(problem), std::move(message), varnu::Position{offset}),
      problem_(problem),
      position_(position) {}

// After a `peek` the reported offset is that of the offending character; after a `take` it is one
// past it.
void StreamReader::fail(Problem problem, std::u32string found, std::string shown) const {
  throw StreamError(problem, compose(problem, std::move(found), std::move(shown)),
                    buffer_start_ + position_, position_);
}

void StreamReader::fail(std::string text) const { fail(Problem::Caller, {}, std::move(text)); }

// Reaching the end of the input is no error here; the caller finds out from its next `peek` or
// `take`.
void StreamReader::skip_whitespace() {
  for (;;) {
    if (at_chunk_end() && !refill()) return;
    const char32_t* data = buffer_.data();
    const std::size_t size = buffer_.size();
    std::size_t pos = position_;
    while (pos < size && is_host_space(data[pos])) ++pos;
    position_ = pos;
    if (pos < size) return;
  }
}

void StreamReader::expect(char32_t expected) {
  skip_whitespace();
  const char32_t c = take();
  if (c != expected) fail(Problem::ExpectedCharacter, {expected, c});
}

// No path returns normally: at the end of the input `take` fails first with UnexpectedEnd,
// otherwise the character taken is reported.
void StreamReader::expect_shown(const std::string& shown) {
  skip_whitespace();
  const char32_t c = take();
  fail(Problem::ExpectedShown, {c}, shown);
}

// The quotation mark is only peeked at, so the string can still be read from its start.
void StreamReader::check_member_name() {
  skip_whitespace();
  const auto c = peek();
  if (!c || *c != U'"') fail(Problem::ExpectedMemberName);
}

void StreamReader::ensure_finished() {
  skip_whitespace();
  if (peek()) fail(Problem::ExtraData);
}

// ---- raw capture ----

void StreamReader::capture(std::string& parts, std::size_t begin, std::size_t end) {
  const std::size_t before = parts.size();
  // A chunk is encoded whole or not at all; on a lone surrogate `parts` goes back to its earlier
  // length and the bounds of the range are thrown.
  if (!utf8::append_utf8(parts, buffer_.data() + begin, buffer_.data() + end)) {
    parts.resize(before);
    throw UnencodableFragment(begin, end);
  }
  // The limit counts UTF-8 bytes and is tested after appending, so exactly kMaxCaptureBytes passes
  // and `parts` can overshoot by one chunk's text before the throw.
  if (parts.size() > kMaxCaptureBytes) {
    fail(Problem::CaptureLimit);
  }
}

// One character picks the capture routine. Anything that is not a string or container goes to the
// primitive one, which does not check that it is a number or literal.
std::string StreamReader::read_raw_value() {
  skip_whitespace();
  const auto c = peek();
  if (!c) fail(Problem::ExpectedValue);
  if (*c == U'"') return read_raw_string();
  if (*c == U'[' || *c == U'{') return read_raw_composite();
  return read_raw_primitive();
}

template <class Scan>
std::string StreamReader::capture_until(std::string parts, Problem unterminated, Scan scan) {
  std::size_t carried = 0;  // code points an escape at the end of the last chunk still covers
  for (;;) {
    if (at_chunk_end() && !refill()) fail(unterminated);
    const std::size_t start = position_;
    const std::size_t size = buffer_.size();
    // Scanning resumes behind the carried code point, but `start` does not, so that code point is
    // still captured.
    std::size_t pos = position_ + carried;
    const bool closed = scan(buffer_.data(), size, pos);
    // With a chunk of 10 ending in a backslash, the scan leaves `pos` at 11: one code point is
    // carried, the cursor stops at 10, and the next chunk is scanned from index 1.
    carried = pos > size ? pos - size : 0;
    position_ = pos > size ? size : pos;
    capture(parts, start, position_);
    if (closed) return parts;
  }
}

std::string StreamReader::read_raw_string() {
  // The opening mark is consumed here, so the capture is seeded with it and the scan cannot
  // mistake it for the closing one.
  if (take() != U'"') fail(Problem::ExpectedString);
  return capture_until(
      "\"", Problem::UnterminatedString,
      [](const char32_t* data, std::size_t size, std::size_t& pos) {
        while (pos < size) {
          const char32_t c = data[pos++];
          if (!is_string_special(c)) continue;
          if (c == U'\\') {
            // Whatever follows a backslash is stepped over unseen, which keeps an escaped
            // quotation mark from closing the string.
            ++pos;
          } else if (c == U'"') {
            return true;
          }
          // A raw control character is left for the decoder to judge.
        }
        return false;
      });
}

std::string StreamReader::read_raw_composite() {
  // The closers still owed, innermost last. This stack and `in_string` live outside the scan
  // because a value may span several chunks.
  std::u32string closers;
  bool in_string = false;
  return capture_until(
      std::string(), Problem::UnterminatedValue,
      [&](const char32_t* data, std::size_t size, std::size_t& pos) {
        while (pos < size) {
          const char32_t c = data[pos++];
          if (in_string) {
            if (c == U'\\') {
              ++pos;
            } else if (c == U'"') {
              in_string = false;
            }
            // Brackets inside a string must not touch the stack.
            continue;
          }
          if (!is_composite_boundary(c)) continue;
          if (c == U'"') {
            in_string = true;
          } else if (c == U'{' || c == U'[') {
            closers.push_back(c == U'{' ? U'}' : U']');
            // 256 open containers are accepted; the 257th opening bracket fails.
            if (closers.size() > static_cast<std::size_t>(kMaxJsonDepth)) {
              // `capture_until` moves the cursor only after the scan returns, so it is moved here
              // to make the error offset point just past this bracket.
              position_ = pos;
              fail(Problem::NestingLimit);
            }
          } else {
            // For `{"a":[1}` the stack holds "}]" when '}' arrives; the top is ']', so the
            // delimiter is mismatched.
            if (closers.empty() || closers.back() != c) {
              position_ = pos;
              fail(Problem::MismatchedDelimiter);
            }
            closers.pop_back();
            if (closers.empty()) return true;
          }
        }
        return false;
      });
}

// The end of the input is a valid end here, unlike for strings and containers. The terminator is
// left unread, and the result is empty if the value starts with one.
std::string StreamReader::read_raw_primitive() {
  std::string parts;
  for (;;) {
    if (at_chunk_end() && !refill()) return parts;
    const std::size_t start = position_;
    const char32_t* data = buffer_.data();
    const std::size_t size = buffer_.size();
    std::size_t pos = position_;
    while (pos < size && !is_primitive_end(data[pos])) ++pos;
    position_ = pos;
    capture(parts, start, position_);
    if (position_ < size) return parts;
  }
}

// ---- validating skip ----

void StreamReader::skip_value(std::int64_t depth) { skip_value_walk(*this, depth); }

void StreamReader::skip_string() {
  if (take() != U'"') fail(Problem::ExpectedString);
  for (;;) {
    if (at_chunk_end() && !refill()) fail(Problem::UnterminatedString);
    const char32_t* data = buffer_.data();
    const std::size_t size = buffer_.size();
    std::size_t pos = position_;
    while (pos < size && !is_string_special(data[pos])) ++pos;
    position_ = pos;
    // The run reached the end of the chunk without a special character, so the loop refills and
    // goes on.
    if (pos == size) continue;
    const char32_t c = buffer_[position_++];
    if (c == U'"') return;
    if (c == U'\\') {
      skip_escape();
    } else {
      fail(Problem::ControlCharacter);
    }
  }
}

// Each character comes through `take`, so an escape may be split between chunks. Surrogates are
// not paired here; only the four digits are checked.
void StreamReader::skip_escape() {
  const char32_t c = take();
  switch (c) {
    case U'"': case U'\\': case U'/': case U'b': case U'f': case U'n': case U'r': case U't':
      return;
    case U'u':
      for (int i = 0; i < 4; ++i) {
        if (!is_hex_digit(take())) fail(Problem::InvalidUnicodeEscape);
      }
      return;
    default:
      fail(Problem::InvalidEscape);
  }
}

void StreamReader::skip_digits() {
  for (;;) {
    const auto c = peek();
    if (!c || !is_host_digit(*c)) return;
    ++position_;
  }
}

// For "-12.5e+3" the steps are the sign, 12, the point with 5, then the exponent with its sign and
// 3. Fraction and exponent are optional, but each needs a digit once begun.
void StreamReader::skip_number() {
  if (peek() == U'-') ++position_;
  auto c = peek();
  if (c == U'0') {
    ++position_;
    const auto next = peek();
    // A zero must stand alone before the point or exponent: "0.5" passes and "01" fails.
    if (next && is_host_digit(*next)) fail(Problem::LeadingZero);
  } else if (c && *c >= U'1' && *c <= U'9') {
    // The first digit must be ASCII 1 to 9; the rest follow `is_host_digit`, which reaches beyond
    // ASCII.
    skip_digits();
  } else {
    fail(Problem::InvalidNumber);
  }
  if (peek() == U'.') {
    ++position_;
    const auto next = peek();
    if (!next || !is_host_digit(*next)) fail(Problem::ExpectedFractionDigit);
    skip_digits();
  }
  c = peek();
  if (c == U'e' || c == U'E') {
    ++position_;
    c = peek();
    if (c == U'+' || c == U'-') ++position_;
    const auto next = peek();
    if (!next || !is_host_digit(*next)) fail(Problem::ExpectedExponentDigit);
    skip_digits();
  }
  ensure_value_boundary();
}

void StreamReader::skip_literal(const char32_t* literal) {
  for (const char32_t* p = literal; *p; ++p) {
    if (take() != *p) {
      fail(Problem::InvalidLiteral, literal);
    }
  }
  // Without this check "nullx" would pass as null with an x left over.
  ensure_value_boundary();
}

// The character is only peeked at, because a separator or closer belongs to the enclosing
// container.
void StreamReader::ensure_value_boundary() {
  const auto c = peek();
  if (!c || is_primitive_end(*c)) return;
  fail(Problem::InvalidAfterValue);
}

}  // namespace varnu::json
