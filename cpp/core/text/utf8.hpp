#pragma once
// UTF-8 reading and writing for every engine, in two strengths.
//
// Lenient (varnu::utf8::next_code_point): UTF-8 as the model's texts hold it, valid apart from
// lone surrogates, which the host's "surrogatepass" form gives in three bytes; for texts that
// were checked already or are only quoted in a message, a stray or cut-off byte is read as itself.
//
// Strict (decode_utf8, append_utf8): as the interpreter's strict codec sees it, for bytes read
// from a file.

#include <cstddef>
#include <cstdint>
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

// How many code points the text holds, as the host counts a str's characters: every byte but a
// continuation byte starts one.
inline std::size_t count_code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

inline std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

// UTF-8 as the interpreter's strict codec sees it: no surrogates, no overlong forms.

// Appends the UTF-8 form of [begin, end) to `out`. Returns false, leaving `out` unchanged,
// when the range holds a lone surrogate (which strict UTF-8 cannot carry).
bool append_utf8(std::string& out, const char32_t* begin, const char32_t* end);

// Appends the UTF-8 form of one code point; a lone surrogate gets its three-byte form, which the
// host's "surrogatepass" decoding gives back unchanged.
inline void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline std::size_t utf8_length(char32_t c) noexcept {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Incremental strict decoder: decodes whole sequences from `in` into `out` and reports how
// many bytes it used; an incomplete sequence at the end of `in` is left for the next call.
struct Utf8DecodeResult {
  std::size_t consumed = 0;
  bool error = false;
};
Utf8DecodeResult decode_utf8(std::string_view in, std::u32string& out, std::size_t max_chars,
                             bool final);

}  // namespace varnu::utf8
