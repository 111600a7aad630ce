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
    if (s[i] < 0x80) {
      out.push_back(s[i]);
      ++i;
      ++produced;
      continue;
    }
    const Sequence q = sequence_at(in, i);
    if (q.fault != Fault::kNone) {
      // A sequence cut short by the end of the input waits for the next call.
      result.error = q.fault != Fault::kEndOfData || final;
      break;
    }
    out.push_back(q.code_point);
    i += q.length;
    ++produced;
  }
  result.consumed = i;
  return result;
}

}  // namespace varnu::utf8
