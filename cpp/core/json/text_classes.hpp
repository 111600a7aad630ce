#pragma once
// Character classes as the interpreter's str.isspace and str.isdigit see them, so the readers
// accept exactly the white space and digits a caller of the Python API would expect.

namespace varnu::json {

bool is_host_space_slow(char32_t c) noexcept;
bool is_host_digit_slow(char32_t c) noexcept;

// Inline for the common ASCII case: the readers test every character between tokens.
inline bool is_host_space(char32_t c) noexcept {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || c >= 0x1C;
  return c >= 0x85 && is_host_space_slow(c);
}

inline bool is_host_digit(char32_t c) noexcept {
  if (c <= U'9') return c >= U'0';
  return c >= 0xB2 && is_host_digit_slow(c);
}

// The value of a decimal digit (str.isdecimal, a regular expression's \d), or -1.
int host_decimal_value_slow(char32_t c) noexcept;
inline int host_decimal_value(char32_t c) noexcept {
  if (c <= U'9') return c >= U'0' ? static_cast<int>(c - U'0') : -1;
  return c >= 0x660 ? host_decimal_value_slow(c) : -1;
}

inline bool is_hex_digit(char32_t c) noexcept {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

}  // namespace varnu::json
