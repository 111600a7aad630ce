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


// Whether a text needs an escape is told eight bytes at a time: each byte value, at every place
// in and across a word, among bytes that need none (ASCII and characters of several bytes),
// against what the escaping itself does to the text.
TEST(PoText, NeedsEscapeAgreesWithTheEscapingAtEveryOffset) {
  const std::string fillers[] = {"a", "\xd0\x96", "\x7f"};
  for (int b = 0; b < 0x100; ++b) {
    for (const std::string& filler : fillers) {
      for (std::size_t before = 0; before < 18; ++before) {
        std::string text;
        for (std::size_t i = 0; i < before; ++i) text += filler;
        text.push_back(static_cast<char>(b));
        text += "bc";
        EXPECT_EQ(vp::needs_escape(text), escaped(text) != text) << b << " after " << before;
      }
    }
  }
  EXPECT_FALSE(vp::needs_escape(""));
  EXPECT_FALSE(vp::needs_escape("A text of plain words, longer than a word of bytes: \xc3\xa9\xe2\x80\xa8!"));
}

// Whether XML can carry a text, read with a quick road for printable ASCII, against a look at
// every character.
TEST(PoText, XmlTextAgreesWithEveryCharacter) {
  const auto every = [](std::string_view text) {
    std::size_t i = 0;
    while (i < text.size())
      if (!varnu::xml::is_char(vp::decode_at(text, i))) return false;
    return true;
  };
  const std::string pieces[] = {"a", " ", "~", "\x7f", "\t", "\n", "\r", "\x01", "\x1f", std::string(1, '\0'),
                                "\xc3\xa9", "\xef\xbf\xbd", "\xef\xbf\xbe", "\xef\xbf\xbf", "\xed\x9f\xbf",
                                "\xed\xa0\x80", "\xf0\x9f\x98\x80", "\xc2\x85"};
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before < 20; ++before) {
      const std::string text = std::string(before, 'x') + piece + std::string(before % 11, 'y');
      EXPECT_EQ(vp::is_xml_text(text), every(text)) << before << " " << text;
    }
  }
  EXPECT_TRUE(vp::is_xml_text("Open %s from folder"));
  EXPECT_FALSE(vp::is_xml_text("bell \x07"));
  EXPECT_FALSE(vp::is_xml_text("\xef\xbf\xbe"));
}

}  // namespace
