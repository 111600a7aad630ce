#pragma once
// What the unit builders read from a unit's element tree, alike for every XML format: attribute
// values, character data (as the host's element road sees it), and the ASCII rules they apply
// themselves. A text that needs Unicode's rules makes a builder leave the unit to the element
// road of its format.

#include <libxml/tree.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/text_classes.hpp"
#include "core/text/utf8.hpp"

namespace varnu::xml {

// Thrown inside a builder when a unit needs the element road's Unicode-aware reading; never
// leaves a builder.
struct NeedsElementRoad {};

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
  const xmlNode* n = element->children;
  // Most elements hold one text node: its text, without growing a string to it.
  if (n != nullptr && n->next == nullptr && is_text(n)) {
    if (n->content == nullptr || *n->content == 0) return std::nullopt;
    return std::optional<std::string>(std::in_place, reinterpret_cast<const char*>(n->content));
  }
  std::string out;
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

// Lower case of an ASCII text; anything else is left to the element road.
inline std::string ascii_lower(std::string_view text) {
  if (!is_ascii(text)) throw NeedsElementRoad{};
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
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

// The host's strip(): white space as str.isspace sees it, at either end of the text.
inline std::string host_strip(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end) {
    std::size_t next = start;
    if (!json::is_host_space(utf8::next_code_point(text, next))) break;
    start = next;
  }
  while (end > start) {
    const std::size_t last = utf8::code_point_start(text, end - 1, start);
    std::size_t after = last;
    if (!json::is_host_space(utf8::next_code_point(text, after)) || after != end) break;
    end = last;
  }
  return std::string(text.substr(start, end - start));
}

// lxml's `text`: the character data before the first child node; nullopt when there is none.
inline std::optional<std::string> leading_text(const xmlNode* element) {
  std::optional<std::string> out;
  for (const xmlNode* n = element->children; n != nullptr && is_text(n); n = n->next) {
    if (!out) out.emplace();
    out->append(view(n->content));
  }
  if (out && out->empty()) out.reset();
  return out;
}

// lxml's `tail`: the character data after the node up to the next sibling node.
inline std::optional<std::string> tail_text(const xmlNode* node) {
  std::optional<std::string> out;
  for (const xmlNode* n = node->next; n != nullptr && is_text(n); n = n->next) {
    if (!out) out.emplace();
    out->append(view(n->content));
  }
  if (out && out->empty()) out.reset();
  return out;
}

// The first node from `n` on that is not character data.
inline const xmlNode* skip_text(const xmlNode* n) {
  while (n != nullptr && is_text(n)) n = n->next;
  return n;
}

inline bool is_element(const xmlNode* n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE && view(n->name) == name;
}

// The first child element of local name `name`; null when there is none.
inline const xmlNode* first_child(const xmlNode* e, std::string_view name) {
  for (const xmlNode* c = e->children; c != nullptr; c = c->next)
    if (is_element(c, name)) return c;
  return nullptr;
}

// Walks the inline content of a segment element in document order, without recursion, as the
// element road reads it: character data (hooks.text), each container element (hooks.is_container:
// hooks.open before its content, hooks.close with what open gave after it) and each other element
// (hooks.atomic). Comments and processing instructions are left out, the text after them kept;
// any other node (an entity reference) fails the element road's parse, so the walk leaves it.
template <class Hooks>
void walk_inline(const xmlNode* element, Hooks& hooks) {
  using Open = typename Hooks::Open;
  struct Frame {
    const xmlNode* element;  // the container (or the segment)
    const xmlNode* next;     // its next child node to visit
    Open open;
  };
  hooks.text(leading_text(element));
  std::vector<Frame> stack;
  stack.push_back(Frame{element, skip_text(element->children), Open{}});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const xmlNode* child = frame.next;
    if (child == nullptr) {
      Frame done = std::move(frame);
      stack.pop_back();
      if (done.element == element) break;
      hooks.close(done.element, std::move(done.open));
      hooks.text(tail_text(done.element));
      continue;
    }
    frame.next = skip_text(child->next);
    if (is_comment_or_pi(child)) {
      hooks.text(tail_text(child));
      continue;
    }
    if (child->type != XML_ELEMENT_NODE) throw NeedsElementRoad{};
    if (hooks.is_container(child)) {
      Open open = hooks.open(child);
      hooks.text(leading_text(child));
      stack.push_back(Frame{child, skip_text(child->children), std::move(open)});
      continue;
    }
    hooks.atomic(child);
    hooks.text(tail_text(child));
  }
}

inline bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace varnu::xml
