#pragma once
// What the native unit builders read from a unit's element tree, alike for every XML format:
// attribute values, character data, and the ASCII rules they apply themselves. A text that
// needs Unicode's rules makes the builder leave the unit to its format's extractor.

#include <libxml/tree.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace varnu::pyinterchange {

// Thrown inside a builder when a unit needs its extractor's Unicode-aware reading.
struct LeaveToExtractor {};

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

inline std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

inline bool is_text(const xmlNode* n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

// Comments and processing instructions are markup beside an element's content, never part of it.
inline bool is_comment_or_pi(const xmlNode* n) { return n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE; }

// Whether the element holds a child node other than text, comments and processing instructions.
inline bool has_inline_nodes(const xmlNode* element) {
  for (const xmlNode* n = element->children; n != nullptr; n = n->next)
    if (!is_text(n) && !is_comment_or_pi(n)) return true;
  return false;
}

// lxml's itertext() joined: all character data below the element in document order, comments
// and processing instructions left out; nullopt when there is none. Walked without recursion.
inline std::optional<std::string> text_content(const xmlNode* element) {
  std::string out;
  const xmlNode* n = element->children;
  while (n != nullptr) {
    if (is_text(n)) {
      if (n->content != nullptr) out.append(reinterpret_cast<const char*>(n->content));
    } else if (n->type == XML_ENTITY_REF_NODE) {
      // An unexpanded reference reads as written, as lxml gives it.
      out += '&';
      out += view(n->name);
      out += ';';
    } else if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
      n = n->children;
      continue;
    }
    while (n != nullptr && n->next == nullptr) {
      n = n->parent;
      if (n == element) n = nullptr;
    }
    if (n != nullptr) n = n->next;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

inline bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower case of an ASCII text; anything else is left to the extractor.
inline std::string ascii_lower(std::string_view text) {
  if (!is_ascii(text)) throw LeaveToExtractor{};
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The length of a UTF-8 text in code points, as the host counts a string.
inline std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

inline std::string attribute_value(const xmlAttr* attr) {
  std::string out;
  for (const xmlNode* part = attr->children; part != nullptr; part = part->next) out.append(view(part->content));
  return out;
}

// An attribute without a namespace; nullopt when absent.
inline std::optional<std::string> plain_attribute(const xmlNode* node, std::string_view name) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next)
    if (a->ns == nullptr && view(a->name) == name) return attribute_value(a);
  return std::nullopt;
}

// An attribute in the XML namespace (xml:lang, xml:space); nullopt when absent.
inline std::optional<std::string> xml_attribute(const xmlNode* node, std::string_view name) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next)
    if (a->ns != nullptr && view(a->ns->href) == kXmlNamespace && view(a->name) == name) return attribute_value(a);
  return std::nullopt;
}

}  // namespace varnu::pyinterchange
