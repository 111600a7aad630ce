#include "core/text/utf8.hpp"

namespace varnu::utf8 {

bool append_utf8(std::string& out, const char32_t* begin, const char32_t* end) {
  // Size first, so the bytes are written into place without growing the string per byte.
  // Branch-free counting, so the compiler can vectorise it.
  std::size_t bytes = 0;
  bool surrogate = false;
  for (const char32_t* p = begin; p != end; ++p) {
    const char32_t c = *p;
    surrogate |= (c - 0xD800u) < 0x800u;
    bytes += 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
  }
  if (surrogate) return false;
  const std::size_t at = out.size();
  out.resize(at + bytes);
  char* w = out.data() + at;
  if (bytes == static_cast<std::size_t>(end - begin)) {  // all ASCII
    for (const char32_t* p = begin; p != end; ++p) *w++ = static_cast<char>(*p);
    return true;
  }
  for (const char32_t* p = begin; p != end; ++p) {
    const char32_t c = *p;
    if (c < 0x80) {
      *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *w++ = static_cast<char>(0xC0 | (c >> 6));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (c >> 12));
      *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (c >> 18));
      *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

Utf8DecodeResult decode_utf8(std::string_view in, std::u32string& out, std::size_t max_chars,
                             bool final) {
  Utf8DecodeResult result;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  std::size_t produced = 0;
  while (i < n && produced < max_chars) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      ++produced;
      continue;
    }
    std::size_t len;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      c = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      c = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      result.error = true;
      break;
    }
    std::size_t k = 1;
    bool bad = false;
    for (; k < len && i + k < n; ++k) {
      const unsigned char b = s[i + k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
        bad = true;
        break;
      }
      c = (c << 6) | (b & 0x3F);
    }
    if (bad) {
      result.error = true;
      break;
    }
    if (k < len) {  // truncated at the end of the input
      if (final) result.error = true;
      break;
    }
    out.push_back(c);
    i += len;
    ++produced;
  }
  result.consumed = i;
  return result;
}

}  // namespace varnu::utf8
