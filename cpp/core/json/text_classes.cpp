/*
 * Classifies characters beyond the inline ASCII tests by fixed cases for white space and by binary
 * search in range tables for digits.
 */
#include "core/json/text_classes.hpp"

#include <algorithm>
#include <iterator>

#include "core/json/unicode_digits.hpp"

namespace varnu::json {

bool is_host_space_slow(char32_t c) noexcept {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The search needs ranges sorted by code point, without overlap and with both bounds included; a
// character in a gap finds the next range and fails the test on `first`.
bool is_host_digit_slow(char32_t c) noexcept {
  if (c <= U'9') return c >= U'0';
  if (c < 0xB2) return false;
  const auto* begin = std::begin(detail::kUnicodeDigitRanges);
  const auto* end = std::end(detail::kUnicodeDigitRanges);
  // First range whose upper bound is not below c.
  const auto* it = std::lower_bound(begin, end, c,
                                    [](const auto& range, char32_t v) { return range.second < v; });
  return it != end && it->first <= c;
}

int host_decimal_value_slow(char32_t c) noexcept {
  if (c <= U'9') return c >= U'0' ? static_cast<int>(c - U'0') : -1;
  const auto* begin = std::begin(detail::kUnicodeDecimalRanges);
  const auto* end = std::end(detail::kUnicodeDecimalRanges);
  const auto* it = std::lower_bound(begin, end, c,
                                    [](const auto& range, char32_t v) { return range.second < v; });
  if (it == end || it->first > c) return -1;
  // Each range must start at a zero digit and may join several runs of ten: in one starting at
  // 0x1D7CE, 0x1D7D9 is 11 places in and has the value 1.
  return static_cast<int>((c - it->first) % 10);
}

}  // namespace varnu::json
