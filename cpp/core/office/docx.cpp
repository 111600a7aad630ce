#include "core/office/docx.hpp"

#include "core/office/text_rules.hpp"

namespace varnu::office {

namespace {

std::string with_prefix_removed(std::string stem, std::string_view prefix) {
  if (stem.rfind(prefix, 0) == 0) stem.erase(0, prefix.size());
  return stem.empty() ? "default" : stem;
}

// Whether a run lies between the element and its nearest paragraph: tab stops of the
// paragraph's properties share the tab's name and give no character.
bool inside_run(const xmlNode* n) {
  for (const xmlNode* a = n->parent; a != nullptr && a->type == XML_ELEMENT_NODE; a = a->parent) {
    if (is_word_paragraph(a)) return false;
    if (local_name(a) == "r") return true;
  }
  return false;
}

}  // namespace

bool is_word_paragraph(const xmlNode* n) { return has_name(n, kWordNs, "p"); }

std::string docx_container(std::string_view part) {
  if (part == "word/document.xml") return "body";
  if (part.rfind("word/header", 0) == 0) return "header/" + with_prefix_removed(file_stem(part), "header");
  if (part.rfind("word/footer", 0) == 0) return "footer/" + with_prefix_removed(file_stem(part), "footer");
  if (part == "word/comments.xml") return "comment";
  return file_stem(part);
}

std::string docx_paragraph_text(const xmlNode* paragraph) {
  std::string out;
  // Nested paragraphs are stepped over whole: their text is their own.
  for (const xmlNode* n = next_node(paragraph, paragraph); n != nullptr;
       n = next_node(n, paragraph, !is_word_paragraph(n))) {
    if (!is_element(n)) continue;
    const std::string_view local = local_name(n);
    if (local == "t") {
      append_own_text(n, out);
    } else if (local == "tab") {
      if (inside_run(n)) out += '\t';
    } else if (local == "br" || local == "cr") {
      out += '\n';
    }
  }
  return out;
}

void append_alt_text(const xmlNode* root, std::string_view file_format, std::string_view container,
                     std::uint64_t offset, std::vector<UnitRecord>& out) {
  std::uint64_t index = 0;
  for (const xmlNode* n = root; n != nullptr; n = next_node(n, root), ++index) {
    if (n->type != XML_ELEMENT_NODE || n->properties == nullptr) continue;
    const xmlChar* v = plain_attribute(n, "descr");
    if (v == nullptr || *v == 0) v = plain_attribute(n, "title");
    if (v == nullptr) continue;
    add_alt_unit(reinterpret_cast<const char*>(v), file_format, container, offset + index, out);
  }
}

void add_alt_unit(std::string text, std::string_view file_format, std::string_view container, std::uint64_t number,
                  std::vector<UnitRecord>& out) {
  if (is_blank(text)) return;
  UnitRecord u;
  u.unit_id = std::string(file_format) + ":" + std::string(container) + ":alt/" + std::to_string(number);
  u.text = std::move(text);
  u.kind = UnitKind::AltText;
  out.push_back(std::move(u));
}

bool add_paragraph_unit(std::string text, std::string_view container, std::uint64_t index,
                        std::uint64_t max_text_unit_chars, std::vector<UnitRecord>& out) {
  if (is_blank(text)) return true;
  if (code_points(text) > max_text_unit_chars) return false;
  UnitRecord u;
  u.unit_id = "docx:" + std::string(container) + ":p/" + std::to_string(index);
  u.text = std::move(text);
  u.paragraph_index = static_cast<std::int64_t>(index);
  out.push_back(std::move(u));
  return true;
}

void throw_text_unit_too_long() { throw Fault(FaultKind::Package, "DOCX text unit exceeds max_text_unit_chars"); }

std::vector<UnitRecord> extract_docx_part(const xmlNode* root, std::string_view part,
                                          std::uint64_t max_text_unit_chars, bool include_alt_text) {
  const std::string container = docx_container(part);
  std::vector<UnitRecord> out;
  for_each_word_paragraph(root, [&](const xmlNode* p, std::uint64_t index) {
    if (!add_paragraph_unit(docx_paragraph_text(p), container, index, max_text_unit_chars, out))
      throw_text_unit_too_long();
  });
  if (include_alt_text) append_alt_text(root, "docx", container, out.size(), out);
  return out;
}

}  // namespace varnu::office
