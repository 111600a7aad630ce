/*
 * Copies text while replacing markup characters with entities, one public function for each set of
 * characters. Each function gives append_escaped a list of bytes and a function from byte to
 * replacement. The list drives the SSE2 block test and the function decides byte by byte, so both
 * must name the same bytes: one missing from the list would be replaced only in the tail or beside
 * a listed byte.
 */
#include "core/text/escape.hpp"

#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnu::escape {

namespace {

// The bytes an escape replaces. Most text holds none: a sixteen-byte block without one is passed
// over whole.
template <unsigned char... Bytes>
struct Replaced {};

// Copies `text` to `out`, replacing each byte for which `escape` returns a non-empty text (each
// one of `Bytes`). The escaped bytes are all ASCII, so a multi-byte UTF-8 sequence is never split.
template <unsigned char... Bytes, class Escape>
void append_escaped(std::string& out, std::string_view text, Replaced<Bytes...>, Escape escape) {
  // Start of the text not copied yet. For "a<b" the hit at 1 appends "a" and "&lt;" and sets run
  // to 2; the last append adds "b".
  std::size_t run = 0;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    const std::string_view replacement = escape(static_cast<unsigned char>(text[k]));
    if (replacement.empty()) return;
    out.append(text.data() + run, k - run);
    out.append(replacement);
    run = k + 1;
  };
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i found = (_mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(Bytes))) | ...);
    // A skipped block is not copied here: run stays behind, and the next replacement or the final
    // append takes it along.
    if (_mm_movemask_epi8(found) == 0) continue;
    for (std::size_t k = i; k < i + 16; ++k) at(k);
  }
#endif
  // Handles the tail of fewer than sixteen bytes, or the whole text when there is no SSE2.
  for (; i < text.size(); ++i) at(i);
  out.append(text.data() + run, text.size() - run);
}

// An empty result means the byte is kept. Replacements are never scanned again, so the ampersand
// of an entity is not escaped twice.
std::string_view markup_text_escape(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
  }
}

std::string_view xml_text_escape(unsigned char c) {
  return c == '\r' ? std::string_view("&#13;") : markup_text_escape(c);
}

}  // namespace

void append_xml_text(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, Replaced<'&', '<', '>', '\r'>{}, [](unsigned char c) { return xml_text_escape(c); });
}

void append_xml_attribute(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, Replaced<'&', '<', '>', '\r', '"', '\n', '\t'>{},
                 [](unsigned char c) -> std::string_view {
                   switch (c) {
                     case '"': return "&quot;";
                     case '\n': return "&#10;";
                     case '\t': return "&#9;";
                     default: return xml_text_escape(c);
                   }
                 });
}

void append_markup_text(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, Replaced<'&', '<', '>'>{}, [](unsigned char c) { return markup_text_escape(c); });
}

void append_markup_attribute(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, Replaced<'&', '<', '>', '"', '\''>{}, [](unsigned char c) -> std::string_view {
    switch (c) {
      case '"': return "&quot;";
      case '\'': return "&#x27;";
      default: return markup_text_escape(c);
    }
  });
}

void append_html_attribute(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, Replaced<'&', '<', '>', '"'>{}, [](unsigned char c) -> std::string_view {
    return c == '"' ? std::string_view("&quot;") : markup_text_escape(c);
  });
}

}  // namespace varnu::escape
