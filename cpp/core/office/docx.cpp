/*
 * Turns a parsed DOCX part into unit records, and supplies the tree adapter, container names and
 * unit builders that the streaming pass shares. extract_docx_part names the container, walks the
 * word paragraphs to add their units, then optionally walks the tree again for descriptions.
 * Paragraphs must come first, because their unit count is the offset of the description numbers.
 * Both roads build ids from the same container names, so a change to those changes the ids that
 * translations are looked up by.
 */
#include "core/office/docx.hpp"

#include "core/office/paragraph_walk.hpp"
#include "core/office/text_rules.hpp"

namespace varnu::office {

namespace {

// The stem "header1" gives "1", while a bare "header" leaves nothing and gives "default", so the
// container never ends in an empty name.
std::string with_prefix_removed(std::string stem, std::string_view prefix) {
  if (stem.rfind(prefix, 0) == 0) stem.erase(0, prefix.size());
  return stem.empty() ? "default" : stem;
}

}  // namespace

bool is_word_paragraph(const xmlNode* n) { return has_name(n, kWordNs, "p"); }

TreeView::Node TreeView::next(Node n, Node root, bool enter) const { return next_node(n, root, enter); }
std::string_view TreeView::local(Node n) const { return local_name(n); }
void TreeView::own_text(Node n, std::string& out) const { append_own_text(n, out); }

// Matches on the namespace URI, so the document may bind any prefix to it. A missing attribute and
// an empty one both return an empty string.
std::string TreeView::word_attribute(Node n, std::string_view local) const {
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr || a->ns->href == nullptr || local != reinterpret_cast<const char*>(a->name)) continue;
    if (std::string_view(reinterpret_cast<const char*>(a->ns->href)) != kWordNs) continue;
    std::string out;
    for (const xmlNode* c = a->children; c != nullptr; c = c->next)
      if (c->content != nullptr) out.append(reinterpret_cast<const char*>(c->content));
    return out;
  }
  return {};
}

bool computed_field(std::string_view instruction) {
  // Entries must be upper case: only the instruction's letters are folded before the comparison.
  static constexpr std::string_view kComputed[] = {
      "PAGE",     "NUMPAGES",  "SECTIONPAGES", "SECTION",  "PAGEREF",  "DATE",       "TIME",
      "CREATEDATE", "SAVEDATE", "PRINTDATE",  "EDITTIME", "NUMWORDS", "NUMCHARS",   "FILESIZE",
      "REVNUM",   "SEQ",       "AUTONUM",      "AUTONUMLGL", "AUTONUMOUT", "LISTNUM", "="};
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t at = instruction.find_first_not_of(kSpace);
  if (at == std::string_view::npos) return false;
  // The field's code is its first word, in any letter case; a formula begins with "=".
  std::size_t end = instruction[at] == '=' ? at + 1 : instruction.find_first_of(" \t\r\n\\", at);
  if (end == std::string_view::npos) end = instruction.size();
  const std::string_view word = instruction.substr(at, end - at);
  for (const std::string_view c : kComputed) {
    // Whole words must match, so "PAGEREF" is never taken for "PAGE"; " page \* X" yields "page"
    // and matches, and "=A1+1" yields just "=".
    if (c.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < c.size(); ++i)
      same = (word[i] >= 'a' && word[i] <= 'z' ? word[i] - 32 : word[i]) == c[i];
    if (same) return true;
  }
  return false;
}

std::string docx_container(std::string_view part) {
  if (part == "word/document.xml") return "body";
  if (part.rfind("word/header", 0) == 0) return "header/" + with_prefix_removed(file_stem(part), "header");
  if (part.rfind("word/footer", 0) == 0) return "footer/" + with_prefix_removed(file_stem(part), "footer");
  if (part == "word/comments.xml") return "comment";
  return file_stem(part);
}

std::string docx_paragraph_text(const xmlNode* paragraph) { return own_paragraph_text(TreeView{}, paragraph); }

void append_alt_text(const xmlNode* root, std::string_view file_format, std::string_view container,
                     std::uint64_t offset, std::vector<UnitRecord>& out) {
  std::uint64_t index = 0;
  // The index advances in the loop header, so nodes skipped by `continue` still count and numbers
  // depend on position alone.
  for (const xmlNode* n = root; n != nullptr; n = next_node(n, root), ++index) {
    if (n->type != XML_ELEMENT_NODE || n->properties == nullptr) continue;
    const xmlChar* v = plain_attribute(n, "descr");
    // Only a missing or empty description falls back to the title; one made of white space is kept
    // here and then dropped as blank.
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
  // Tested before the length, so an overlong blank paragraph is skipped rather than refused.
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
  // Blank paragraphs use up an index too, so ids can have gaps.
  for_each_word_paragraph(root, [&](const xmlNode* p, std::uint64_t index) {
    if (!add_paragraph_unit(docx_paragraph_text(p), container, index, max_text_unit_chars, out))
      throw_text_unit_too_long();
  });
  // The offset counts units, not paragraphs: with three paragraphs, one of them blank, a
  // description on node 7 is numbered 2 + 7 = 9.
  if (include_alt_text) append_alt_text(root, "docx", container, out.size(), out);
  return out;
}

}  // namespace varnu::office
