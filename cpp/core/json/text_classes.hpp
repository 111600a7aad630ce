#pragma once
// Character classes as the interpreter's str.isspace and str.isdigit see them, so the readers
// accept exactly the white space and digits a caller of the Python API would expect.

namespace varnu::json {

bool is_host_space(char32_t c) noexcept;
bool is_host_digit(char32_t c) noexcept;

inline bool is_hex_digit(char32_t c) noexcept {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

}  // namespace varnu::json
