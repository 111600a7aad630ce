/*
 * Checks the conversions between column letters and numbers, and the grid limits, against fixed
 * tables. Letters are made from an index counted from 0, but read back as a number counted from 1,
 * so "A" is index 0 and number 1.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/formats/xlsx/cells.hpp"

namespace vx = varnu::xlsx;

namespace {

struct LetterCase {
  std::uint64_t index;
  const char* letters;
};

// The rows sit where the letters grow: 26 one-letter names end at index 25, 676 two-letter names
// at 701, 17576 three-letter names at 18277.
constexpr LetterCase kLetterCases[] = {
    {0, "A"},      {1, "B"},      {25, "Z"},     {26, "AA"},     {27, "AB"},       {51, "AZ"},
    {52, "BA"},    {701, "ZZ"},   {702, "AAA"},  {16383, "XFD"}, {16384, "XFE"},   {18277, "ZZZ"},
    {18278, "AAAA"},
};

TEST(XlsxCells, ColumnLettersBothWays) {
  for (const LetterCase& k : kLetterCases) {
    EXPECT_EQ(vx::column_letters(k.index), k.letters) << k.index;
    EXPECT_EQ(vx::column_number(k.letters), k.index + 1) << k.letters;
    std::string lower = k.letters;
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(vx::column_number(lower), k.index + 1) << lower;
  }
}

TEST(XlsxCells, TheLastColumnIsXfd) {
  EXPECT_EQ(vx::column_letters(vx::kMaxColumns - 1), "XFD");
  EXPECT_EQ(vx::column_number("XFD"), vx::kMaxColumns);
  EXPECT_EQ(vx::kMaxRows, 1048576u);
  EXPECT_EQ(vx::kMaxCellCharacters, 32767u);
}

// Letters far past the grid stay at UINT32_MAX rather than wrapping into it.
TEST(XlsxCells, LongLettersSaturate) {
  // Seven Zs would count to 8353082582, past the 32-bit maximum of 4294967295.
  EXPECT_EQ(vx::column_number("ZZZZZZZ"), std::uint64_t{UINT32_MAX});
  EXPECT_EQ(vx::column_number(std::string(40, 'A')), std::uint64_t{UINT32_MAX});
}

struct ValueCase {
  char c;
  unsigned value;
};

// The neighbours of both letter ranges, a digit, NUL and a byte above ASCII give 0, which no
// letter has.
constexpr ValueCase kValueCases[] = {{'A', 1}, {'Z', 26}, {'a', 1}, {'z', 26}, {'@', 0}, {'[', 0},
                                     {'`', 0}, {'{', 0},  {'0', 0}, {'\0', 0}, {'\xc3', 0}};

TEST(XlsxCells, LetterValues) {
  for (const ValueCase& k : kValueCases) EXPECT_EQ(vx::column_letter_value(k.c), k.value) << k.c;
}

}  // namespace
