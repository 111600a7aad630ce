#pragma once
// The units of one DOCX part: one per paragraph that carries text, then one per element whose
// description (or title) carries text. The paragraph walk, the container and the ids live here
// once, for the reader and for whatever rewrites the same paragraphs later.

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnu::office {

enum class UnitKind : std::uint8_t { Paragraph, Comment, Property, AltText };

struct UnitRecord {
  std::string unit_id;
  std::string text;
  std::int64_t paragraph_index = -1;  // -1 for a DOCX description; the node index for PPTX ones
  UnitKind kind = UnitKind::Paragraph;
  std::string name;  // the property, or the attribute of a PPTX description
};

std::string docx_container(std::string_view part);
bool is_word_paragraph(const xmlNode* n);
// The parser's tree as the paragraph walk sees it.
struct TreeView {
  using Node = const xmlNode*;
  static constexpr Node kNone = nullptr;
  Node next(Node n, Node root, bool enter) const;
  bool element(Node n) const { return n->type == XML_ELEMENT_NODE; }
  bool paragraph(Node n) const { return is_word_paragraph(n); }
  std::string_view local(Node n) const;
  Node parent(Node n) const {
    return n->parent != nullptr && n->parent->type == XML_ELEMENT_NODE ? n->parent : nullptr;
  }
  void own_text(Node n, std::string& out) const;
  std::string word_attribute(Node n, std::string_view local) const;
};
// The text of one paragraph: "t" own texts, run tabs and breaks whose nearest enclosing
// paragraph is this one; nested paragraphs are units of their own and stay out.
std::string docx_paragraph_text(const xmlNode* paragraph);
// Calls `visit(paragraph, index)` for every word paragraph of the tree in document order.
template <class Visit>
void for_each_word_paragraph(const xmlNode* root, Visit&& visit);

// Descriptions and titles of every node in document order; ids count nodes from the root.
void append_alt_text(const xmlNode* root, std::string_view file_format, std::string_view container,
                     std::uint64_t offset, std::vector<UnitRecord>& out);

// The unit of one paragraph, unless its text is blank; false when the text is past the bound.
bool add_paragraph_unit(std::string text, std::string_view container, std::uint64_t index,
                        std::uint64_t max_text_unit_chars, std::vector<UnitRecord>& out);
[[noreturn]] void throw_text_unit_too_long();
// The unit of one description, unless it is blank.
void add_alt_unit(std::string text, std::string_view file_format, std::string_view container, std::uint64_t number,
                  std::vector<UnitRecord>& out);

std::vector<UnitRecord> extract_docx_part(const xmlNode* root, std::string_view part,
                                          std::uint64_t max_text_unit_chars, bool include_alt_text);

}  // namespace varnu::office

#include "core/office/package.hpp"

namespace varnu::office {

template <class Visit>
void for_each_word_paragraph(const xmlNode* root, Visit&& visit) {
  std::uint64_t index = 0;
  for (const xmlNode* n = root; n != nullptr; n = next_node(n, root))
    if (is_word_paragraph(n)) visit(n, index++);
}

}  // namespace varnu::office
