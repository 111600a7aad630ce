/*
 * Decodes the body of a quoted JSON string into UTF-8, copying plain runs whole and stopping only
 * at backslashes and control characters. A false result means the text is left to another decoder,
 * and `out` may then hold a partial result.
 */
#include "core/json/strings.hpp"

#include "core/json/text_classes.hpp"
#include "core/text/utf8.hpp"

namespace varnu::json {

namespace {

// Four hexadecimal digits at raw[i..i+4), or -1.
long hex4(std::string_view raw, std::size_t i) {
  // Digits cut off by the end of the view give -1 and are not read.
  if (i + 4 > raw.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = raw[i + k];
    if (!json::is_hex_digit(static_cast<unsigned char>(c))) return -1;
    // Setting bit 0x20 folds the letters to lower case, so 'F' and 'f' both give 15.
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

bool decode_string(std::string_view raw, std::string& out) {
  // `raw` must hold both quotation marks; on an empty view the size() - 1 below would wrap around.
  out.clear();
  // raw[0] and raw[size-1] are the quotation marks.
  const std::size_t end = raw.size() - 1;
  std::size_t i = 1;
  for (;;) {
    const std::size_t j = plain_run_end<false>(raw, i, end);
    out.append(raw.data() + i, j - i);
    if (j >= end) return true;
    if (raw[j] != '\\') return false;  // a raw control character
    if (j + 1 >= end) return false;
    const char e = raw[j + 1];
    i = j + 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        long c = hex4(raw.substr(0, end), i);
        if (c < 0) return false;
        i += 4;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < end && raw[i] == '\\' && raw[i + 1] == 'u') {
          // A high surrogate joins the low one that follows as the next escape.
          const long low = hex4(raw.substr(0, end), i + 2);
          if (low < 0) return false;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            c = 0x10000 + (((c - 0xD800) << 10) | (low - 0xDC00));
            i += 6;
          }
        }
        utf8::append_code_point(out, static_cast<char32_t>(c));
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace varnu::json
