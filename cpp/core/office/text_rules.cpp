/*
 * Small helpers over UTF-8 text and libxml2 nodes that keep no state between calls. Blank testing
 * decodes one code point at a time and stops at the first that is not white space. The stem is cut
 * with views and copied once at the end, while element text is appended to whatever the caller's
 * string already holds.
 */
#include "core/office/text_rules.hpp"

#include <cstdint>

#include "core/text/utf8.hpp"

namespace varnu::office {

namespace {

bool is_space_code_point(std::uint32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// "a/b.tar.gz" gives "b.tar"; "a/.rels" and "name." keep their dots.
std::string file_stem(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  std::string_view last = slash == std::string_view::npos ? part : part.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // A leading dot alone is no suffix, as path libraries read names.
  if (dot != std::string_view::npos && dot != 0 && dot + 1 < last.size()) last = last.substr(0, dot);
  return std::string(last);
}

bool is_blank(std::string_view s) {
  // Bytes that are not UTF-8 are no white space.
  for (std::size_t i = 0; i < s.size();) {
    if (!is_space_code_point(utf8::decode_next<utf8::Invalid::kReplace, utf8::Surrogates::kRefuse>(s, i))) return false;
  }
  return true;
}

std::size_t code_points(std::string_view s) { return utf8::count_code_points(s); }

void append_own_text(const xmlNode* element, std::string& out) {
  for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
    // Stops at the first other node, comments included, so text after it is not added.
    if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) return;
    if (c->content != nullptr) out.append(reinterpret_cast<const char*>(c->content));
  }
}

}  // namespace varnu::office
