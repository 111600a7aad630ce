#pragma once
// UTF-8 as the model's texts hold it: valid apart from lone surrogates, which the host's
// "surrogatepass" form gives in three bytes. Reading is lenient, for texts that were checked
// already or are only quoted in a message: a stray or cut-off byte is read as itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnu::utf8 {

// The code point at `i`, moving `i` past it.
inline char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

inline std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

}  // namespace varnu::utf8
