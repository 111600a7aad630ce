#pragma once
// UTF-8 as the interpreter's strict codec sees it: no surrogates, no overlong forms.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnu::json {

// Appends the UTF-8 form of [begin, end) to `out`. Returns false, leaving `out` unchanged,
// when the range holds a lone surrogate (which strict UTF-8 cannot carry).
bool append_utf8(std::string& out, const char32_t* begin, const char32_t* end);

// Appends the UTF-8 form of one code point; a surrogate gets its three-byte form (text that
// carries lone surrogates from escapes, for a caller that converts it back leniently).
inline void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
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

}  // namespace varnu::json
