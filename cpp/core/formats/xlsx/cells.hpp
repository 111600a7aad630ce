#pragma once
// The grid of a worksheet, for its reader, writer and regeneration alike (and the Python side,
// which is given these): its bounds, the longest text a cell holds, and column letters both ways.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnu::xlsx {

// The grid's bounds: a reference past them is refused, not padded out.
inline constexpr std::uint32_t kMaxColumns = 16384;  // A to XFD
inline constexpr std::uint32_t kMaxRows = 1048576;
// A cell's text, in UTF-16 code units as spreadsheet programs count characters.
inline constexpr std::size_t kMaxCellCharacters = 32767;

// The value of a column letter, either case: A 1 to Z 26; 0 for any other byte.
constexpr unsigned column_letter_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 1;
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 1;
  return 0;
}

// The one-based column that `letters` (each one a column letter) name: A 1, Z 26, AA 27. Past
// UINT32_MAX it stays there, beyond every bound anyway.
constexpr std::uint64_t column_number(std::string_view letters) noexcept {
  std::uint64_t number = 0;
  for (const char c : letters) {
    number = std::min<std::uint64_t>(number * 26 + column_letter_value(c), UINT32_MAX);
  }
  return number;
}

// The letters of the zero-based column `index`: 0 A, 25 Z, 26 AA, 16383 XFD.
inline std::string column_letters(std::uint64_t index) {
  char letters[16];
  std::size_t start = sizeof letters;
  for (std::uint64_t n = index + 1; n != 0; n = (n - 1) / 26) {
    letters[--start] = static_cast<char>('A' + (n - 1) % 26);
  }
  return std::string(letters + start, sizeof letters - start);
}

}  // namespace varnu::xlsx
