/*
 * Drives the streaming JSON reader over in-memory text cut into fixed-size chunks, so tokens,
 * escapes and errors can fall on chunk boundaries. Each reader test builds a source, hands it to a
 * reader, then captures, skips or peeks at input and checks the result or the thrown error. The
 * source keeps its own offset, so a second pass needs a new source as well as a new reader. The
 * last test checks the character classifiers without a reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/stream_reader.hpp"
#include "core/json/text_classes.hpp"

using namespace varnu::json;

namespace {

// Hands out the text in pieces of a fixed size, to put every boundary in every place.
class PieceSource final : public ChunkSource {
 public:
  PieceSource(std::u32string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  void read(std::u32string& chunk, std::size_t) override {
    // At the end of the text substr yields an empty chunk, which signals end of input. The offset
    // grows by the size actually returned, so it cannot pass the end and make substr throw.
    chunk = text_.substr(offset_, piece_);
    offset_ += chunk.size();
    ++reads;
  }
  int reads = 0;

 private:
  std::u32string text_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

std::string flat(const Message& message) {
  std::string out;
  for (const auto& piece : message) {
    if (piece.is_quoted) {
      out += "<";
      // The narrowing cast keeps only characters that fit in a char, enough for the ASCII x quoted
      // below.
      for (char32_t c : piece.quoted) out += static_cast<char>(c);
      out += ">";
    } else {
      out += piece.text;
    }
  }
  return out;
}

}  // namespace

TEST(JsonStreamReader, RawCaptureIsExactAtEveryChunkSize) {
  const std::u32string value = U"{\"a\\\"\": [\"\\u00e9\\\\\", {\"b\": \"}]\"}], \"c\": -1.5e3}";
  const std::string expected = "{\"a\\\"\": [\"\\u00e9\\\\\", {\"b\": \"}]\"}], \"c\": -1.5e3}";
  // Size 1 isolates every character; the largest size leaves just the trailing space for a second
  // read.
  for (std::size_t piece = 1; piece <= value.size() + 2; ++piece) {
    PieceSource source(U"  " + value + U" ", piece);
    StreamReader reader(source);
    EXPECT_EQ(reader.read_raw_value(), expected) << "piece " << piece;
    reader.ensure_finished();

    PieceSource again(U"  " + value + U" ", piece);
    StreamReader skipper(again);
    skipper.skip_value();
    skipper.ensure_finished();
  }
}

TEST(JsonStreamReader, EscapeSplitAcrossReads) {
  // The reverse solidus is the last character of the first read.
  PieceSource source(U"\"ab\\\"cd\"", 4);
  StreamReader reader(source);
  EXPECT_EQ(reader.read_raw_value(), "\"ab\\\"cd\"");
  // The escape spans three reads here: the backslash, then u004, then 1 and the closing quote.
  PieceSource skip_source(U"\"ab\\u0041\"", 4);
  StreamReader skipper(skip_source);
  skipper.skip_value();
  skipper.ensure_finished();
}

TEST(JsonStreamReader, ErrorOffsetIsAbsolutePositionIsInChunk) {
  // Chunks are "[1, ", "2, x" and "]", so x is index 7 overall and index 3 in the second chunk.
  PieceSource source(U"[1, 2, x]", 4);
  StreamReader reader(source);
  try {
    reader.skip_value();
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_EQ(flat(e.message()), "Unexpected JSON character <x>");
    EXPECT_EQ(e.offset(), 7u);
    EXPECT_EQ(e.position(), 3u);
  }
}

TEST(JsonStreamReader, ErrorsCarryCodeProblemAndPosition) {
  struct Case {
    std::u32string text;
    Problem problem;
    varnu::ErrorCode code;
    const char* what;
    std::uint64_t offset;
  };
  // The last bracket, at index kMaxJsonDepth + 1, is the one refused.
  const std::u32string deep(kMaxJsonDepth + 2, U'[');
  const Case cases[] = {
      {U"[1 2]", Problem::ExpectedArraySeparator, varnu::ErrorCode::Syntax,
       "Expected ',' or ']' in JSON array", 4},
      {U"trux", Problem::InvalidLiteral, varnu::ErrorCode::Syntax,
       "Invalid JSON literal; expected \"true\"", 4},
      {U"\"\u00e9", Problem::UnterminatedString, varnu::ErrorCode::Syntax,
       "Unterminated JSON string", 2},
      {deep, Problem::NestingLimit, varnu::ErrorCode::Limit,
       "JSON nesting exceeds the 256-level safety limit", kMaxJsonDepth + 1},
  };
  for (const Case& c : cases) {
    PieceSource source(c.text, 3);
    StreamReader reader(source);
    try {
      reader.skip_value();
      // Unlike FAIL, this does not return, so the remaining cases still run.
      ADD_FAILURE() << c.what;
    } catch (const StreamError& e) {
      EXPECT_EQ(e.problem(), c.problem) << c.what;
      EXPECT_EQ(e.code(), c.code) << c.what;
      EXPECT_STREQ(e.what(), c.what);
      EXPECT_EQ(e.where().offset, c.offset) << c.what;
    }
  }
}

TEST(JsonStreamReader, DeepNestingUsesNoCallStack) {
  // A caller may lift the limit with a negative depth; nesting must still not recurse.
  const std::size_t depth = 200000;
  std::u32string text(depth, U'[');
  text += std::u32string(depth, U']');
  PieceSource source(text, 65536);
  StreamReader reader(source);
  // The cast precedes the minus because negating an unsigned size would wrap. With the default
  // argument, this many brackets would hit the nesting limit.
  reader.skip_value(-static_cast<std::int64_t>(depth));
  reader.ensure_finished();
}

TEST(JsonStreamReader, RawCaptureRefusesLoneSurrogate) {
  PieceSource source(std::u32string(U"\"a") + char32_t(0xD800) + U"\"", 100);
  StreamReader reader(source);
  EXPECT_THROW(reader.read_raw_value(), UnencodableFragment);
}

TEST(JsonStreamReader, EndOfInputIsSticky) {
  PieceSource source(U"", 10);
  StreamReader reader(source);
  EXPECT_FALSE(reader.peek().has_value());
  EXPECT_FALSE(reader.peek().has_value());
  // The second peek must reuse the remembered end instead of asking the source again.
  EXPECT_EQ(source.reads, 1);
  EXPECT_THROW(reader.take(), StreamError);
}

TEST(TextClasses, HostWhitespaceAndDigits) {
  EXPECT_TRUE(is_host_space(0x1C));
  EXPECT_TRUE(is_host_space(0xA0));
  EXPECT_TRUE(is_host_space(0x3000));
  EXPECT_FALSE(is_host_space(0x200B));
  EXPECT_TRUE(is_host_digit(U'7'));
  EXPECT_TRUE(is_host_digit(0x0661));  // Arabic-Indic one
  EXPECT_TRUE(is_host_digit(0x00B2));  // superscript two
  EXPECT_FALSE(is_host_digit(0x00BD)); // one half is numeric, not a digit
  EXPECT_FALSE(is_host_digit(U'a'));
}
