/*
 * Pins down which code points the XML rules accept, first as document characters, then as
 * characters of a name. Two tables probe both sides of range edges, where an off-by-one would
 * show. A last sweep over the whole code space checks that the three predicates nest: name start
 * within name character within character.
 */
#include <gtest/gtest.h>

#include "core/xml/chars.hpp"

namespace vx = varnu::xml;

namespace {

struct CharCase {
  char32_t c;
  bool allowed;
};

// The edges of every range of the character rule.
constexpr CharCase kCharCases[] = {
    {0x0, false},     {0x8, false},      {0x9, true},       {0xA, true},      {0xB, false},
    {0xC, false},     {0xD, true},       {0xE, false},      {0x1F, false},    {0x20, true},
    {0x7F, true},     {0xD7FF, true},    {0xD800, false},   {0xDBFF, false},  {0xDC00, false},
    {0xDFFF, false},  {0xE000, true},    {0xFFFD, true},    {0xFFFE, false},  {0xFFFF, false},
    {0x10000, true},  {0x10FFFF, true},  {0x110000, false},
};

TEST(XmlChars, CharacterRuleAtEveryEdge) {
  for (const CharCase& k : kCharCases) {
    // The cast makes the stream print the code point as a number, in hex like the tables.
    EXPECT_EQ(vx::is_char(k.c), k.allowed) << std::hex << static_cast<unsigned>(k.c);
  }
}

// A row with start true needs follow true as well; the reverse need not hold, as '-' and the
// digits show.
struct NameCase {
  char32_t c;
  bool start;
  bool follow;
};

// The colon is refused in both places, so a prefixed name such as p:a has to be split at its colon
// before its parts are tested.
constexpr NameCase kNameCases[] = {
    {'A', true, true},        {'Z', true, true},        {'a', true, true},       {'z', true, true},
    {'_', true, true},        {':', false, false},      {'-', false, true},      {'.', false, true},
    {'0', false, true},       {'9', false, true},       {' ', false, false},     {'@', false, false},
    {0xB7, false, true},      {0xBF, false, false},     {0xC0, true, true},      {0xD7, false, false},
    {0xF7, false, false},     {0xF8, true, true},       {0x2FF, true, true},     {0x300, false, true},
    {0x36F, false, true},     {0x370, true, true},      {0x37E, false, false},   {0x37F, true, true},
    {0x1FFF, true, true},     {0x2000, false, false},   {0x200C, true, true},    {0x200E, false, false},
    {0x203F, false, true},    {0x2040, false, true},    {0x2070, true, true},    {0x218F, true, true},
    {0x2190, false, false},   {0x2C00, true, true},     {0x2FEF, true, true},    {0x3000, false, false},
    {0x3001, true, true},     {0xD7FF, true, true},     {0xD800, false, false},  {0xF8FF, false, false},
    {0xF900, true, true},     {0xFDCF, true, true},     {0xFDD0, false, false},  {0xFDF0, true, true},
    {0xFFFD, true, true},     {0xFFFE, false, false},   {0x10000, true, true},   {0xEFFFF, true, true},
    {0xF0000, false, false},
};

TEST(XmlChars, NameRuleAtEveryEdge) {
  for (const NameCase& k : kNameCases) {
    EXPECT_EQ(vx::is_name_start(k.c), k.start) << std::hex << static_cast<unsigned>(k.c);
    EXPECT_EQ(vx::is_name_char(k.c), k.follow) << std::hex << static_cast<unsigned>(k.c);
  }
}

// Every character that may start a name may follow in one, and both are characters.
TEST(XmlChars, NameCharactersAreCharacters) {
  // The sweep takes in the surrogates, 0xD800 to 0xDFFF, which are no characters and so must not
  // pass as name characters either.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // ASSERT ends the test at the first bad code point, where EXPECT could print a message for
    // each one in a wrong range.
    if (vx::is_name_start(c)) ASSERT_TRUE(vx::is_name_char(c)) << std::hex << static_cast<unsigned>(c);
    if (vx::is_name_char(c)) ASSERT_TRUE(vx::is_char(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
