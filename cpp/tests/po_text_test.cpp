#include <gtest/gtest.h>

#include <string>

#include "core/formats/po/entry_stream.hpp"
#include "core/formats/po/text.hpp"
#include "core/formats/po/writer.hpp"

namespace vp = varnu::po;

namespace {

std::string escaped(const std::string& text) {
  std::string out;
  vp::append_escaped(out, text);
  return out;
}

struct EscapeCase {
  char byte;
  const char* written;
};

// Every byte the writer escapes: the lettered ones, and controls without a letter in octal.
const EscapeCase kEscapeCases[] = {
    {'"', "\\\""},   {'\\', "\\\\"},  {'\a', "\\a"},   {'\b', "\\b"},   {'\f', "\\f"},
    {'\n', "\\n"},   {'\r', "\\r"},   {'\t', "\\t"},   {'\v', "\\v"},   {'\x01', "\\001"},
    {'\x06', "\\006"}, {'\x0e', "\\016"}, {'\x1b', "\\033"}, {'\x1f', "\\037"},
};

TEST(PoText, EveryEscapeIsWrittenAndReadBack) {
  for (const EscapeCase& k : kEscapeCases) {
    const std::string byte(1, k.byte);
    EXPECT_EQ(escaped(byte), k.written) << static_cast<int>(k.byte);
    EXPECT_EQ(vp::decode_literal("\"" + escaped(byte) + "\""), byte) << static_cast<int>(k.byte);
    EXPECT_EQ(vp::write::decode_previous_literal("\"" + escaped(byte) + "\""), byte) << static_cast<int>(k.byte);
  }
}

TEST(PoText, LetterTableBothWays) {
  for (const vp::LetterEscape& e : vp::kLetterEscapes) {
    EXPECT_EQ(vp::escape_letter_of(static_cast<unsigned char>(e.byte)), e.letter);
    EXPECT_EQ(vp::escaped_byte_of(e.letter), e.byte);
  }
  // Letters of other escapes (octal, hexadecimal) and plain letters name no byte of their own.
  for (const char letter : {'0', '7', 'x', 'u', 'U', 'e', 'z', 'A', '\''}) EXPECT_EQ(vp::escaped_byte_of(letter), 0);
}

// Every ASCII byte but NUL, together, with UTF-8 that the writer copies as it is.
TEST(PoText, AllOfAsciiRoundTrips) {
  std::string text;
  for (int c = 1; c < 0x80; ++c) text.push_back(static_cast<char>(c));
  text += "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80" "7";
  const std::string literal = "\"" + escaped(text) + "\"";
  EXPECT_EQ(vp::decode_literal(literal), text);
  EXPECT_EQ(vp::write::decode_previous_literal(literal), text);
}

}  // namespace
