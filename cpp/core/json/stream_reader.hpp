#pragma once
// Incremental JSON pull reader over a text source, one chunk of code points at a time.
//
// It walks JSON by hand for callers that drive the grammar of the containers they care about:
// it skips values with complete validation, captures a value's exact source text (bounded in
// size and nesting), and reports every syntax error with the absolute code-point offset.
// It never holds more than one chunk and the value being captured.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace varnu::json {

inline constexpr std::size_t kReadChunkChars = 65536;
inline constexpr std::uint64_t kMaxCaptureBytes = 67108864;  // 64 MiB of UTF-8
inline constexpr std::int64_t kMaxJsonDepth = 256;

using varnu::Message;
using varnu::MessagePiece;

// What stopped the reader; the message of each is composed in one place (stream_reader.cpp).
enum class Problem {
  UnexpectedEnd,
  ExpectedCharacter,   // the expected character, the one found
  ExpectedShown,       // the expected value as the caller shows it, the character found
  ExpectedMemberName,
  ExtraData,
  ExpectedValue,
  ExpectedString,
  UnterminatedString,
  UnterminatedValue,
  UnexpectedCharacter,  // the character found
  MismatchedDelimiter,
  ExpectedObjectSeparator,
  ExpectedArraySeparator,
  ControlCharacter,
  InvalidUnicodeEscape,
  InvalidEscape,
  LeadingZero,
  InvalidNumber,
  ExpectedFractionDigit,
  ExpectedExponentDigit,
  InvalidLiteral,  // the literal expected
  InvalidAfterValue,
  CaptureLimit,
  NestingLimit,
  Caller,  // the caller's own text
};

// A syntax error or an exceeded limit: the message (without the offset), the absolute offset in
// code points (where().offset) and the index into the current chunk.
class StreamError : public varnu::Error {
 public:
  StreamError(Problem problem, Message message, std::uint64_t offset, std::size_t position);
  Problem problem() const noexcept { return problem_; }
  std::uint64_t offset() const noexcept { return where().offset; }
  std::size_t position() const noexcept { return position_; }

 private:
  Problem problem_;
  std::size_t position_;
};

// A captured fragment holds a lone surrogate: [begin, end) of the current chunk.
class UnencodableFragment : public varnu::Error {
 public:
  UnencodableFragment(std::size_t begin, std::size_t end)
      : varnu::Error(varnu::ErrorCode::Unencodable, "lone surrogate in captured JSON text"),
        begin_(begin),
        end_(end) {}
  std::size_t begin() const noexcept { return begin_; }
  std::size_t end() const noexcept { return end_; }

 private:
  std::size_t begin_, end_;
};

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // Replaces `chunk` by the next piece of text (at most about `max_chars` code points);
  // an empty chunk is the end of the input.
  virtual void read(std::u32string& chunk, std::size_t max_chars) = 0;
};

// The validating walk of a skipped value (skip_walk.hpp), shared with the fast reader.
template <class Reader>
void skip_value_walk(Reader& reader, std::int64_t depth);

class StreamReader {
 public:
  explicit StreamReader(ChunkSource& source) : source_(source) {}

  void skip_whitespace();
  std::optional<char32_t> peek() {
    if (position_ >= buffer_.size() && !refill()) return std::nullopt;
    return buffer_[position_];
  }
  char32_t take() {
    if (position_ >= buffer_.size() && !refill()) fail(Problem::UnexpectedEnd);
    return buffer_[position_++];
  }
  // Skips white space and takes one character, which must be `expected`.
  void expect(char32_t expected);
  // The same for an expected value that is not one character, shown as the caller shows it:
  // nothing taken can equal it.
  void expect_shown(const std::string& shown);
  // Skips white space; fails unless a quotation mark (a member name) follows.
  void check_member_name();
  // Skips white space and returns the exact source text of the next value, as UTF-8.
  std::string read_raw_value();
  void skip_value(std::int64_t depth = 0);
  void ensure_finished();
  // Stops with the caller's own message at the current position.
  [[noreturn]] void fail(std::string text) const;

  const std::u32string& buffer() const noexcept { return buffer_; }
  std::size_t position() const noexcept { return position_; }
  std::uint64_t buffer_start() const noexcept { return buffer_start_; }
  bool at_eof() const noexcept { return at_eof_; }

 private:
  template <class Reader>
  friend void skip_value_walk(Reader& reader, std::int64_t depth);

  bool refill();
  [[noreturn]] void fail(Problem problem, std::u32string found = {}, std::string shown = {}) const;
  bool at_chunk_end() const noexcept { return position_ >= buffer_.size(); }
  // Captures the current value chunk by chunk from here until `scan` closes it. `scan` moves
  // `pos` through the chunk and tells whether the value closed; it may step past the chunk's
  // end (over the code point a final backslash escapes), and the next chunk starts that far on.
  template <class Scan>
  std::string capture_until(std::string parts, Problem unterminated, Scan scan);
  std::string read_raw_string();
  std::string read_raw_composite();
  std::string read_raw_primitive();
  void capture(std::string& parts, std::size_t begin, std::size_t end);
  void skip_string();
  // The steps of skip_value_walk.
  void advance() noexcept { ++position_; }
  void skip_string_value() { skip_string(); }
  void skip_member_name() {
    skip_string();
    expect(U':');
  }
  void skip_escape();
  void skip_number();
  void skip_digits();
  void skip_literal(const char32_t* literal);
  void ensure_value_boundary();

  ChunkSource& source_;
  std::u32string buffer_;
  std::size_t position_ = 0;
  std::uint64_t buffer_start_ = 0;
  bool at_eof_ = false;
};

}  // namespace varnu::json
