/*
 * Writes translations into a word or presentation package by copying the members of the source
 * archive to a new file and rewriting the selected XML parts on the way. TranslationSpool holds
 * the translations by unit id, in memory first and in a temporary SQLite database past a size
 * bound; it is filled with add, ended with finish, then looked up and marked. For each part taken
 * through the tree, collect_sites lists the writable places under the ids of extraction,
 * rewrite_xml_part estimates the new size while the tree is untouched, and apply then changes the
 * sites found. The marks tell reinsert_package at the end how many translations matched nothing.
 */
#include "core/office/reinsert.hpp"

#include <libxml/xmlsave.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/io/sink.hpp"
#include "core/office/docx_stream.hpp"
#include "core/office/paragraph_walk.hpp"
#include "core/office/text_rules.hpp"
#include "core/spool/sqlite_spool.hpp"
#include "core/xml/chars.hpp"
#include "core/zip/copy.hpp"
#include "core/zip/format.hpp"
#include "core/zip/records.hpp"
#include "core/zip/writer.hpp"

namespace varnu::office {

namespace {

// One buffer of this size is allocated per package and shared by all members that are copied.
constexpr std::uint64_t kCopyBufferBytes = 1048576;
// libxml2's option of xmlDOMWrapReconcileNamespaces that drops declarations already in scope
// (its enum is private to the library).
constexpr int kRemoveRedundant = 1;

[[noreturn]] void reinsertion_fault(std::string message) { throw Fault(FaultKind::Reinsertion, std::move(message)); }

using spool::database_error;
using spool::exec;

// Unsigned addition wraps, so a sum below `a` shows an overflow. UINT64_MAX - 1 plus 5 would wrap
// to 3 and slip under a limit; here it stays at UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

std::uint64_t utf8_bytes(std::string_view text) { return text.size(); }

std::string own_text(const xmlNode* n) {
  std::string out;
  append_own_text(n, out);
  return out;
}

std::string attribute_text(const xmlNode* n, std::string_view name) {
  const xmlChar* v = plain_attribute(n, name);
  return v == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(v));
}

const xmlChar* xc(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Replaces the character data before the element's first other child.
void set_own_text(xmlNode* element, std::string_view text) {
  xmlNode* c = element->children;
  while (c != nullptr && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)) {
    // Read before the node is freed, since the link goes with it.
    xmlNode* next = c->next;
    xmlUnlinkNode(c);
    xmlFreeNode(c);
    c = next;
  }
  // Emptying leaves no text node behind at all, only the children that followed the text.
  if (text.empty()) return;
  // The text goes in raw; the serialiser does the escaping, so escaping it here would do it twice.
  xmlNode* node = xmlNewDocTextLen(element->doc, reinterpret_cast<const xmlChar*>(text.data()),
                                   static_cast<int>(text.size()));
  if (node == nullptr) throw std::bad_alloc();
  if (element->children == nullptr) {
    xmlAddChild(element, node);
  } else {
    // The loop stopped at a child that is no character data, so the new node goes before it and is
    // not merged into a neighbour.
    xmlAddPrevSibling(element->children, node);
  }
}

// Borrows the namespace of `like` without declaring it again, so the element must be linked in
// where that declaration is in scope. Until then the caller owns it.
xmlNode* new_element(xmlNode* like, const char* local) {
  xmlNode* n = xmlNewDocNode(like->doc, like->ns, xc(local), nullptr);
  if (n == nullptr) throw std::bad_alloc();
  return n;
}

xmlNode* new_text_element(xmlNode* like, std::string_view text) {
  xmlNode* t = new_element(like, "t");
  set_own_text(t, text);
  // Without xml:space="preserve" a reader may drop blanks at either end of the text.
  xmlNodeSetSpacePreserve(t, 1);
  return t;
}

// The prefix with its colon: "w" costs 2 bytes for each tag name, a default namespace costs none.
std::uint64_t prefix_bytes(const xmlNode* n) {
  return n->ns != nullptr && n->ns->prefix != nullptr ? xmlStrlen(n->ns->prefix) + 1 : 0;
}

// ---- serialisation -----------------------------------------------------------------------------

class BoundedWriter {
 public:
  // With `retain` off the bytes are only counted, so a document can be measured without being held
  // in memory.
  BoundedWriter(std::uint64_t limit, std::string_view part, bool retain) : limit_(limit), part_(part), retain_(retain) {}
  int write(const char* data, int len) {
    const auto size = static_cast<std::uint64_t>(len);
    // written_ never passes limit_, so this subtraction cannot wrap, while written_ + size could.
    // With a limit of 100 and 90 written, 10 more bytes go in and 11 are refused. over_ records
    // the reason, since libxml2 only sees a failed write.
    if (size > limit_ - written_) {
      over_ = true;
      return -1;
    }
    if (retain_) buffer_.append(data, size);
    written_ += size;
    return len;
  }
  std::uint64_t written() const noexcept { return written_; }
  bool over() const noexcept { return over_; }
  std::string take() { return std::move(buffer_); }
  const std::string& part() const noexcept { return part_; }

 private:
  std::uint64_t limit_;
  std::string part_;
  bool retain_;
  bool over_ = false;
  std::uint64_t written_ = 0;
  std::string buffer_;
};

int write_callback(void* context, const char* data, int len) { return static_cast<BoundedWriter*>(context)->write(data, len); }
// The writer belongs to the caller and holds no handle, so there is nothing to close.
int close_callback(void*) { return 0; }

void write_xml(xmlDoc* doc, BoundedWriter& writer) {
  xmlSaveCtxtPtr ctxt = xmlSaveToIO(write_callback, close_callback, &writer, "UTF-8", 0);
  if (ctxt == nullptr) reinsertion_fault("Unable to serialize Office XML part: " + writer.part());
  const long rc = xmlSaveDoc(ctxt, doc);
  // Closing flushes what libxml2 still buffers, so a small document may pass the limit only here.
  // That is why over() is tested after the close, and ahead of the return codes, which would give
  // the vaguer message.
  const int closed = xmlSaveClose(ctxt);
  if (writer.over()) reinsertion_fault("Office rewritten XML part exceeds max_unit_bytes: " + writer.part());
  if (rc < 0 || closed < 0) reinsertion_fault("Unable to serialize Office XML part: " + writer.part());
}

// A full dry run. It throws when the document alone already passes the limit, so a returned size
// is never above it.
std::uint64_t serialized_size(xmlDoc* doc, std::uint64_t limit, std::string_view part) {
  BoundedWriter w(limit, part, false);
  write_xml(doc, w);
  return w.written();
}

// The element serialised by itself, as a document with its own declaration.
std::uint64_t serialized_element_size(const xmlNode* element, std::uint64_t limit, std::string_view part) {
  XmlDoc doc(xmlNewDoc(xc("1.0")));
  if (!doc) throw std::bad_alloc();
  // The copy leaves the part's tree as it is and carries the namespace declarations it needs. With
  // these and the XML declaration the figure lies above what the element takes inside the part,
  // which suits an upper estimate.
  xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(element), doc.get(), 1);
  if (copy == nullptr) throw std::bad_alloc();
  // From here the new document owns the copy and frees it.
  xmlDocSetRootElement(doc.get(), copy);
  return serialized_size(doc.get(), limit, part);
}

// ---- the units of a part -----------------------------------------------------------------------

enum class SiteKind : std::uint8_t { DocxParagraph, PptxParagraph, OwnText, Attribute };

// One place a unit may be written to. `node` points into the parsed tree without owning it, so a
// site is usable only while that document lives.
struct Site {
  SiteKind kind;
  xmlNode* node;
  std::string id;
  // Set from string literals, so it needs no owner.
  const char* attribute = nullptr;  // for Attribute sites
  // Set for diagram paragraphs, where a source of blanks only still counts as a text whose
  // translation can be missing.
  bool preserve_whitespace = false;
};

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
xmlNode* mut(const xmlNode* n) { return const_cast<xmlNode*>(n); }

// Every place of the part where a unit may be written, in the order extraction gives the ids,
// positions counted on the untouched tree (the alternative texts too, since rewriting paragraphs
// changes the node count).
std::vector<Site> collect_sites(xmlNode* root, std::string_view part, std::string_view file_format,
                                const ReinsertOptions& options, const Poll& poll) {
  std::vector<Site> sites;
  const PptxSwitches& sw = options.switches;
  if (file_format == "docx") {
    const std::string prefix = "docx:" + docx_container(part);
    // Counts the paragraphs that have text. The ids of alternative texts go on from this number,
    // so it must be complete before the second walk starts.
    std::uint64_t units = 0;
    for_each_word_paragraph(root, [&](const xmlNode* p, std::uint64_t index) {
      poll();
      sites.push_back({SiteKind::DocxParagraph, mut(p), prefix + ":p/" + std::to_string(index)});
      if (sw.alt_text && !is_blank(docx_paragraph_text(p))) ++units;
    });
    if (sw.alt_text) {
      std::uint64_t index = 0;
      for (const xmlNode* n = root; n != nullptr; n = next_node(n, root), ++index) {
        poll();
        if (!is_element(n) || n->properties == nullptr) continue;
        // The description wins, and the title is tried only when the description is absent or
        // empty. A description of blanks gives no site, even beside a good title.
        const xmlChar* v = plain_attribute(n, "descr");
        const char* attribute = "descr";
        if (v == nullptr || *v == 0) {
          v = plain_attribute(n, "title");
          attribute = "title";
        }
        if (v == nullptr || is_blank(reinterpret_cast<const char*>(v))) continue;
        // With 12 paragraphs that have text, an element at node 40 gets an id ending in :alt/52.
        sites.push_back({SiteKind::Attribute, mut(n), prefix + ":alt/" + std::to_string(units + index), attribute});
      }
    }
    return sites;
  }
  poll();
  if (!sw.hidden_slides && is_hidden_slide(root, part)) return sites;
  const std::string prefix = "pptx:" + pptx_container(part);
  // These branches and counters mirror extract_pptx_part and must change together with it.
  // Paragraphs, properties and comments without text get a site here too, though extraction gives
  // them no unit; missing() later passes over them.
  if (pptx_area_enabled(part, sw)) {
    if (is_metadata_part(part) || starts(part, "ppt/comments/comment")) {
      const bool metadata = is_metadata_part(part);
      std::uint64_t index = 0;
      for (const xmlNode* n = root; n != nullptr; n = next_node(n, root), ++index) {
        poll();
        if (!is_element(n)) continue;
        if (metadata) {
          const std::string name = metadata_property(n, part);
          if (name.empty()) continue;
          sites.push_back({SiteKind::OwnText, mut(n), prefix + ":property/" + name + "/" + std::to_string(index)});
        } else if (local_name(n) == "text") {
          sites.push_back({SiteKind::OwnText, mut(n), prefix + ":comment/" + std::to_string(index)});
        }
      }
    } else {
      const bool diagrams = pptx_area(part) == "diagrams";
      std::uint64_t index = 0;
      for (const xmlNode* n = root; n != nullptr; n = next_node(n, root)) {
        if (!has_name(n, kDrawingNs, "p")) continue;
        poll();
        // Counts drawing paragraphs and not nodes, with the empty ones included.
        Site s{SiteKind::PptxParagraph, mut(n), prefix + ":p/" + std::to_string(index++)};
        s.preserve_whitespace = diagrams;
        sites.push_back(std::move(s));
      }
    }
  }
  if (sw.alt_text) {
    std::uint64_t index = 0;
    for (const xmlNode* n = root; n != nullptr; n = next_node(n, root), ++index) {
      poll();
      if (!is_element(n) || n->properties == nullptr) continue;
      for (const char* attribute : {"title", "descr"}) {
        if (is_blank(attribute_text(n, attribute))) continue;
        sites.push_back({SiteKind::Attribute, mut(n),
                         prefix + ":alt/" + std::to_string(index) + "/" + attribute, attribute});
      }
    }
  }
  return sites;
}

// The paragraph's own text, tab and break elements: those whose nearest enclosing paragraph it
// is, as extraction reads them (a tab counts only inside a run).
struct DocxOwn {
  // All three lists are in document order. `breaks` holds both br and cr elements, so either may
  // be reused for a line feed.
  std::vector<xmlNode*> texts, tabs, breaks;
};

DocxOwn docx_own(xmlNode* paragraph) {
  DocxOwn own;
  for_each_own(TreeView{}, paragraph, [&](const xmlNode* n, OwnKind kind) {
    // Only empty tabs and breaks are moved or dropped: one with content (never written so) may
    // hold the very text element the translation goes into.
    if (kind == OwnKind::Text) own.texts.push_back(mut(n));
    else if (n->children == nullptr) (kind == OwnKind::Tab ? own.tabs : own.breaks).push_back(mut(n));
  });
  return own;
}

std::uint64_t docx_growth(xmlNode* paragraph, std::string_view replacement) {
  const DocxOwn own = docx_own(paragraph);
  // Counts raw bytes, which are never more than the escaped ones in the file, so the saving is not
  // overstated.
  std::uint64_t removed = 0;
  for (const xmlNode* t : own.texts) removed += utf8_bytes(own_text(t));
  return docx_paragraph_growth(removed, !own.texts.empty(), prefix_bytes(paragraph), replacement);
}

// Direct children only: a field beside the runs is not in the list and stays in the paragraph.
std::vector<xmlNode*> pptx_content(xmlNode* paragraph) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = paragraph->children; c != nullptr; c = c->next)
    if (has_name(c, kDrawingNs, "r") || has_name(c, kDrawingNs, "br")) out.push_back(c);
  return out;
}

// Only the first run is asked. When it has no properties the result is null, even if a later run
// has some.
xmlNode* first_run_properties(const std::vector<xmlNode*>& content) {
  for (xmlNode* c : content) {
    if (!has_name(c, kDrawingNs, "r")) continue;
    for (xmlNode* k = c->children; k != nullptr; k = k->next)
      if (has_name(k, kDrawingNs, "rPr")) return k;
    return nullptr;
  }
  return nullptr;
}

std::uint64_t pptx_growth(xmlNode* paragraph, std::string_view replacement, std::uint64_t limit,
                          std::string_view part) {
  const std::vector<xmlNode*> content = pptx_content(paragraph);
  const xmlNode* properties = first_run_properties(content);
  const std::uint64_t properties_bytes = properties != nullptr ? serialized_element_size(properties, limit, part) : 0;
  const std::uint64_t lines = static_cast<std::uint64_t>(std::count(replacement.begin(), replacement.end(), '\n')) + 1;
  // Charged for every line, even where an existing run will be reused, so it leans high. For
  // "a\nb" with 100 bytes of properties and the prefix "a" it gives 2 * (192 + 100 + 4) + 64 =
  // 656.
  const std::uint64_t structure = lines * (192 + properties_bytes + 2 * prefix_bytes(paragraph)) + (lines - 1) * 64;
  std::uint64_t removed = 0;
  for (xmlNode* c : content)
    for (const xmlNode* n = c; n != nullptr; n = next_node(n, c))
      if (is_element(n) && local_name(n) == "t") removed += utf8_bytes(own_text(n));
  const std::uint64_t grown = escaped_upper_bytes(replacement, false) + structure;
  // Cut off at 0, so a paragraph that shrinks gives no credit to one that grows: 300 new bytes
  // against 500 removed count as 0, not as -200.
  return grown > removed ? grown - removed : 0;
}

// Reads the text that is in the tree now, so it must run before apply changes the site.
std::uint64_t growth(const Site& site, std::string_view replacement, std::uint64_t limit, std::string_view part) {
  switch (site.kind) {
    case SiteKind::DocxParagraph: return docx_growth(site.node, replacement);
    case SiteKind::PptxParagraph: return pptx_growth(site.node, replacement, limit, part);
    case SiteKind::OwnText: {
      const std::uint64_t grown = escaped_upper_bytes(replacement, false), removed = utf8_bytes(own_text(site.node));
      return grown > removed ? grown - removed : 0;
    }
    case SiteKind::Attribute: {
      const std::uint64_t grown = escaped_upper_bytes(replacement, true);
      const std::uint64_t removed = utf8_bytes(attribute_text(site.node, site.attribute));
      return grown > removed ? grown - removed : 0;
    }
  }
  return 0;
}

// Elements taken out of the tree stay allocated until the part is done: a site may still point
// at one (an attribute site on a removed break of a hostile part).
struct Removed {
  std::vector<xmlNode*> nodes;
  // Unlinked nodes are no longer freed with the document, so this does it. It must run while the
  // document is alive, because libxml2 consults the document's dictionary when it frees a node.
  ~Removed() {
    for (xmlNode* n : nodes) xmlFreeNode(n);
  }
  void take(xmlNode* n) {
    xmlUnlinkNode(n);
    nodes.push_back(n);
  }
};

// Splits at the given separators; the separators in order in `seps`.
std::vector<std::string_view> split(std::string_view text, std::string_view separators, std::string& seps) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end to store the last piece, so there is always one more piece than
  // separators, and even an empty text gives one empty piece. "a\t\nb" gives "a", "" and "b" with
  // "\t\n" in `seps`. The pieces are views into `text`, which must outlive them.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      if (i < text.size()) seps += text[i];
      start = i + 1;
    }
  }
  return pieces;
}

// Takes the next of `pool` out of the tree for reuse, or makes a new element.
xmlNode* reuse_or_new(std::vector<xmlNode*>& pool, std::size_t& next, xmlNode* like, const char* local) {
  // The element comes back unlinked either way, so the caller must link it in. `next` counts what
  // was taken, which is where the leftovers begin.
  if (next < pool.size()) {
    xmlNode* n = pool[next++];
    xmlUnlinkNode(n);
    return n;
  }
  return new_element(like, local);
}

// The translation goes into the paragraph's own text elements in order, its tabs and line feeds
// as tab and break elements between them (the paragraph's own reused in order, so a page break
// stays one and the element count of the part, on which description ids rest, stays where it
// was); own text elements left over are emptied, own tabs and breaks left over go. Text
// elements of nested paragraphs are theirs and stay.
void replace_docx_paragraph(xmlNode* paragraph, std::string_view text, Removed& removed) {
  DocxOwn own = docx_own(paragraph);
  std::string seps;
  const std::vector<std::string_view> pieces = split(text, "\t\n", seps);
  xmlNode* anchor = nullptr;
  // Without a text element of its own the paragraph gets a new run at its end. pieces[0] exists
  // even for an empty translation.
  if (own.texts.empty()) {
    xmlNode* run = new_element(paragraph, "r");
    xmlAddChild(paragraph, run);
    anchor = new_text_element(paragraph, pieces[0]);
    xmlAddChild(run, anchor);
  } else {
    anchor = own.texts[0];
    set_own_text(anchor, pieces[0]);
    xmlNodeSetSpacePreserve(anchor, 1);
  }
  std::size_t next_text = 1, next_tab = 0, next_break = 0;
  // All pieces follow the first text element as its siblings. "A\tB\nC" in a paragraph with one
  // text element becomes A, tab, B, br, C inside one run, so the whole translation takes the
  // formatting of that run.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const bool tab = seps[i - 1] == '\t';
    xmlNode* sep = tab ? reuse_or_new(own.tabs, next_tab, paragraph, "tab")
                       : reuse_or_new(own.breaks, next_break, paragraph, "br");
    // The returned node becomes the new anchor, which keeps the pieces in order; inserting after a
    // fixed anchor would reverse them.
    anchor = xmlAddNextSibling(anchor, sep);
    // An empty piece needs no text element: "A\n\nB" becomes A, two breaks and B.
    if (pieces[i].empty()) continue;
    xmlNode* t = reuse_or_new(own.texts, next_text, paragraph, "t");
    set_own_text(t, pieces[i]);
    xmlNodeSetSpacePreserve(t, 1);
    anchor = xmlAddNextSibling(anchor, t);
  }
  for (; next_text < own.texts.size(); ++next_text) set_own_text(own.texts[next_text], "");
  for (; next_tab < own.tabs.size(); ++next_tab) removed.take(own.tabs[next_tab]);
  for (; next_break < own.breaks.size(); ++next_break) removed.take(own.breaks[next_break]);
}

// Each line goes into one of the paragraph's runs, in order, breaks between them (its own
// reused in order); the runs come where the first run or break was. Runs left over stay, emptied;
// breaks left over go; a line without a run of its own gets a new run with the first run's
// properties. Reusing keeps the part's element count, on which description ids rest.
void replace_pptx_paragraph(xmlNode* paragraph, std::string_view text, Removed& removed) {
  // Gathered before anything moves, since the loops below relink these same children.
  const std::vector<xmlNode*> content = pptx_content(paragraph);
  std::vector<xmlNode*> runs, breaks;
  for (xmlNode* c : content) (has_name(c, kDrawingNs, "r") ? runs : breaks).push_back(c);
  // Points into the first run, which is moved but not freed here, so it can still be copied for
  // later lines.
  const xmlNode* properties = first_run_properties(content);
  xmlNode* before = nullptr;
  if (!content.empty()) {
    before = content[0];
  } else {
    // With no run or break to mark the place, new runs must go ahead of endParaRPr, which the
    // format wants last in the paragraph.
    for (xmlNode* c = paragraph->children; c != nullptr; c = c->next)
      if (has_name(c, kDrawingNs, "endParaRPr")) {
        before = c;
        break;
      }
  }
  // A placeholder keeps the position while the children move.
  xmlNode* mark = xmlNewDocComment(paragraph->doc, xc(""));
  if (mark == nullptr) throw std::bad_alloc();
  if (before != nullptr) xmlAddPrevSibling(before, mark);
  else xmlAddChild(paragraph, mark);
  std::string seps;
  const std::vector<std::string_view> lines = split(text, "\n", seps);
  std::size_t next_run = 0, next_break = 0;
  const auto set_run_text = [&](xmlNode* run, std::string_view line) {
    xmlNode* t = nullptr;
    // A run may hold several text elements: the first takes the line and the others are emptied,
    // or their old text would follow it.
    for (xmlNode* k = run->children; k != nullptr; k = k->next)
      if (has_name(k, kDrawingNs, "t")) {
        if (t == nullptr) t = k;
        else set_own_text(k, "");
      }
    if (t == nullptr) xmlAddChild(run, t = new_element(paragraph, "t"));
    set_own_text(t, line);
    xmlNodeSetSpacePreserve(t, 1);
  };
  // Everything is inserted just before the mark, so it ends up in the order it is added. "a\nb"
  // over two runs and one break gives first run, break, second run, mark.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) xmlAddPrevSibling(mark, reuse_or_new(breaks, next_break, paragraph, "br"));
    xmlNode* run = nullptr;
    if (next_run < runs.size()) {
      run = runs[next_run++];
      xmlUnlinkNode(run);
    } else {
      run = new_element(paragraph, "r");
      // Added before the text element, because the format wants run properties first in a run.
      if (properties != nullptr) xmlAddChild(run, xmlDocCopyNode(mut(properties), paragraph->doc, 1));
    }
    set_run_text(run, lines[i]);
    // The run must be in the tree before its namespaces are reconciled, since the declarations in
    // scope are found through its ancestors.
    xmlAddPrevSibling(mark, run);
    // A copied run-properties element declares its namespace again; the declaration in scope serves.
    xmlDOMWrapReconcileNamespaces(nullptr, run, kRemoveRedundant);
  }
  // Moved up to the mark as well, so the emptied runs follow the last line in their old order.
  for (; next_run < runs.size(); ++next_run) {
    xmlUnlinkNode(runs[next_run]);
    set_run_text(runs[next_run], "");
    xmlAddPrevSibling(mark, runs[next_run]);
  }
  for (; next_break < breaks.size(); ++next_break) removed.take(breaks[next_break]);
  // The mark must be gone before the part is serialised, or an empty comment would land in the
  // output.
  xmlUnlinkNode(mark);
  xmlFreeNode(mark);
}

void apply(const Site& site, std::string_view text, Removed& removed) {
  switch (site.kind) {
    case SiteKind::DocxParagraph: replace_docx_paragraph(site.node, text, removed); break;
    case SiteKind::PptxParagraph: replace_pptx_paragraph(site.node, text, removed); break;
    case SiteKind::OwnText: set_own_text(site.node, text); break;
    case SiteKind::Attribute: {
      // xmlSetProp reads up to a zero byte, which a view does not guarantee, so the value is
      // copied first.
      const std::string value(text);
      if (xmlSetProp(site.node, xc(site.attribute), xc(value.c_str())) == nullptr) throw std::bad_alloc();
      break;
    }
  }
}

std::string current_text(const Site& site) {
  switch (site.kind) {
    case SiteKind::DocxParagraph: return docx_paragraph_text(site.node);
    case SiteKind::PptxParagraph: return pptx_paragraph_text(site.node);
    case SiteKind::OwnText: return own_text(site.node);
    case SiteKind::Attribute: return attribute_text(site.node, site.attribute);
  }
  return {};
}

// Applies the policy to a site without a translation. A site whose source is empty is passed over
// silently, and so is one of blanks unless it is a diagram paragraph. Under Error the throw ends
// the whole reinsertion, not just this part.
void missing(const Site& site, std::string_view part, const ReinsertOptions& options, std::vector<Warning>& warnings) {
  const std::string source = current_text(site);
  if (source.empty()) return;
  if (!site.preserve_whitespace && is_blank(source)) return;
  if (options.missing == MissingPolicy::Error) reinsertion_fault("Missing translation for " + site.id);
  if (options.missing == MissingPolicy::Warn)
    warnings.push_back({"office.missing_translation", "Missing translation for " + site.id, site.id, std::string(part)});
}

}  // namespace

// ---- the spool ---------------------------------------------------------------------------------

struct TranslationSpool::Statements {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* mark = nullptr;
  sqlite3_stmt* extra = nullptr;
  // sqlite3_finalize ignores a null pointer, so a set of which only some were prepared can be
  // destroyed too.
  ~Statements() {
    for (sqlite3_stmt* s : {insert, select, mark, extra}) sqlite3_finalize(s);
  }
};

TranslationSpool::TranslationSpool(const std::string& directory, const ReinsertOptions& options) : options_(options) {
  if (options.max_text_unit_chars < 1) reinsertion_fault("max_text_unit_chars must be at least 1");
  if (options.max_translation_units < 1) reinsertion_fault("max_translation_units must be at least 1");
  if (options.max_translation_bytes < 1) reinsertion_fault("max_translation_bytes must be at least 1");
  const char* failed = nullptr;
  const int rc = spool::open_database(directory + "/translations.sqlite3", &db_, &failed);
  if (rc != SQLITE_OK) {
    // The handle may be set even when opening failed, and then has the fuller message. It must be
    // read before close() drops the handle.
    const std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    close();
    throw varnu::Error(ErrorCode::Database, text);
  }
  try {
    // One connection only: without this every point query takes and drops the file locks.
    exec(db_, "PRAGMA locking_mode=EXCLUSIVE");
    // `consumed` turns to 1 when a unit is marked. WITHOUT ROWID keeps the row in the tree of its
    // key, so a lookup by id needs a single search.
    exec(db_,
         "CREATE TABLE translations (unit_id TEXT PRIMARY KEY, target TEXT NOT NULL, consumed INTEGER NOT NULL "
         "DEFAULT 0) WITHOUT ROWID");
    st_ = std::make_unique<Statements>();
    const auto prepare = [&](const char* sql, sqlite3_stmt** out) {
      const int r = sqlite3_prepare_v2(db_, sql, -1, out, nullptr);
      if (r != SQLITE_OK) database_error(db_, r);
    };
    // A repeated id takes the later target and counts as unused again, just as it does in memory.
    prepare("INSERT INTO translations (unit_id, target, consumed) VALUES (?, ?, 0) ON CONFLICT(unit_id) DO UPDATE "
            "SET target = excluded.target, consumed = 0",
            &st_->insert);
    prepare("SELECT target FROM translations WHERE unit_id = ?", &st_->select);
    prepare("UPDATE translations SET consumed = 1 WHERE unit_id = ?", &st_->mark);
    prepare("SELECT COUNT(*) FROM translations WHERE consumed = 0", &st_->extra);
    exec(db_, "BEGIN");
    // Also the sign that loading is still going on: add and finish refuse to work without it. One
    // transaction for the whole load spares a commit for each row.
    in_transaction_ = true;
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the connection is
    // closed here.
    close();
    throw;
  }
}

TranslationSpool::~TranslationSpool() { close(); }

void TranslationSpool::add(std::string_view unit_id, std::string_view target) {
  if (db_ == nullptr || !in_transaction_) throw varnu::Error(ErrorCode::State, "Office translation spool is not loading");
  std::uint64_t chars = 0;
  // The loop header counts one character for each pass, by either road, while `at` advances in
  // bytes: "a" followed by a two-byte letter makes 3 bytes and 2 characters.
  for (std::size_t at = 0; at < target.size(); ++chars) {
    // Printable ASCII, most of a text, is allowed as it stands.
    if (const auto b = static_cast<unsigned char>(target[at]); b >= 0x20 && b < 0x80) {
      ++at;
      continue;
    }
    const std::int64_t cp = next_code_point(target, at);
    // XML 1.0 cannot carry these: refused here, by id, rather than by the serialiser later.
    if (cp < 0 || !xml::is_char(static_cast<char32_t>(cp)))
      reinsertion_fault("Office translation holds a character that XML does not allow: " + std::string(unit_id));
  }
  if (chars > options_.max_text_unit_chars) reinsertion_fault("Office translation exceeds max_text_unit_chars");
  // Counts calls, not distinct ids, and the byte total works likewise: an id given twice counts
  // twice against both limits.
  if (++units_ > options_.max_translation_units)
    reinsertion_fault("Office translations exceed max_translation_units (" +
                      std::to_string(options_.max_translation_units) + ")");
  bytes_ = saturating_add(bytes_, saturating_add(unit_id.size(), target.size()));
  if (bytes_ > options_.max_translation_bytes)
    reinsertion_fault("Office translations exceed max_translation_bytes (" +
                      std::to_string(options_.max_translation_bytes) + ")");
  // Tested before the new unit is stored, so the one that crosses the bound goes straight into the
  // database after those moved there.
  if (in_memory_ && bytes_ > kMemorySpoolBytes) spill();
  if (!in_memory_) {
    insert_row(unit_id, target);
    return;
  }
  // Keeps the table at most half full, so that a probe always meets a free slot. It starts at 64
  // slots and doubles, which keeps the size a power of two as slot_of needs; the 33rd entry makes
  // 66 > 64 and grows it to 128.
  if (2 * (held_.size() + 1) > slots_.size()) {
    slots_.assign(std::max<std::size_t>(64, 2 * slots_.size()), 0);
    // Slots hold the entry number plus one, because 0 marks a free slot.
    for (std::size_t e = 0; e < held_.size(); ++e) slots_[slot_of(held_id(e))] = static_cast<std::uint32_t>(e + 1);
  }
  // Within the memory bound, so every offset fits.
  const std::size_t slot = slot_of(unit_id);
  if (slots_[slot] == 0) {
    Held held;
    held.id_at = static_cast<std::uint32_t>(held_text_.size());
    held.id_size = static_cast<std::uint32_t>(unit_id.size());
    held_text_.append(unit_id);
    held_.push_back(held);
    slots_[slot] = static_cast<std::uint32_t>(held_.size());
    ++unconsumed_;
  } else if (held_[slots_[slot] - 1].consumed) {
    // An id that was already used is open again once it gets a new target.
    ++unconsumed_;
  }
  Held& held = held_[slots_[slot] - 1];
  // A repeated id keeps its entry and only points at the new target; the old target's bytes stay
  // in held_text_ without a reference.
  held.target_at = static_cast<std::uint32_t>(held_text_.size());
  held.target_size = static_cast<std::uint32_t>(target.size());
  held_text_.append(target);
  held.consumed = false;
}

std::string_view TranslationSpool::held_id(std::size_t entry) const {
  // The view points into held_text_ and holds only until text is appended or the map is dropped.
  return std::string_view(held_text_).substr(held_[entry].id_at, held_[entry].id_size);
}

std::string_view TranslationSpool::held_target(std::size_t entry) const {
  return std::string_view(held_text_).substr(held_[entry].target_at, held_[entry].target_size);
}

// Returns the slot that holds the id, or else the free slot where it belongs. The mask needs a
// table that is not empty, so add grows it first and find_held tests for an empty one.
std::size_t TranslationSpool::slot_of(std::string_view unit_id) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(unit_id) & mask;
  while (slots_[slot] != 0 && held_id(slots_[slot] - 1) != unit_id) slot = (slot + 1) & mask;
  return slot;
}

std::size_t TranslationSpool::find_held(std::string_view unit_id, std::size_t& cursor) const {
  // Units tend to be asked for in the order they were added, so the entry after the last hit is
  // tried before any hashing.
  if (cursor < held_.size() && held_id(cursor) == unit_id) return cursor++;
  if (slots_.empty()) return SIZE_MAX;
  const std::uint32_t entry = slots_[slot_of(unit_id)];
  if (entry == 0) return SIZE_MAX;
  // `entry` is already one past the index: a hit at index 4 is stored as 5, so the next call tries
  // entry 5 first. A miss leaves the cursor alone.
  cursor = entry;
  return entry - 1;
}

void TranslationSpool::drop_held() {
  held_text_ = {};
  held_ = {};
  slots_ = {};
  // Lookups and marks run through the units separately, so each has its own cursor.
  lookup_cursor_ = mark_cursor_ = 0;
}

void TranslationSpool::insert_row(std::string_view unit_id, std::string_view target) {
  sqlite3_stmt* s = st_->insert;
  sqlite3_reset(s);
  // SQLITE_STATIC makes SQLite use the caller's bytes without a copy. They need to last only
  // through the step, and the bindings are cleared afterwards so that the statement keeps no stale
  // pointer.
  sqlite3_bind_text64(s, 1, unit_id.data(), unit_id.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_text64(s, 2, target.data(), target.size(), SQLITE_STATIC, SQLITE_UTF8);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) database_error(db_, rc);
}

// Moves what the map holds into the database, inside the load's transaction.
void TranslationSpool::spill() {
  for (std::size_t e = 0; e < held_.size(); ++e) insert_row(held_id(e), held_target(e));
  // The rows above are bound from views into held_text_, so the map may go only after the last
  // insert.
  drop_held();
  in_memory_ = false;
}

// After this add refuses further units. With everything still in memory the commit is of a
// transaction without rows.
void TranslationSpool::finish() {
  if (db_ == nullptr || !in_transaction_) throw varnu::Error(ErrorCode::State, "Office translation spool is not loading");
  exec(db_, "COMMIT");
  in_transaction_ = false;
}

void TranslationSpool::rollback() noexcept {
  // Autocommit is 0 only while a transaction is really open. In memory marking_ is set without a
  // BEGIN, and SQLite may have rolled back by itself after an error; a ROLLBACK would fail in both
  // cases.
  if (db_ != nullptr && (in_transaction_ || marking_) && sqlite3_get_autocommit(db_) == 0)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // During the load everything held is given up. Afterwards only the marks are undone and the
  // translations stay, so the same spool can serve another rewrite.
  if (in_transaction_) {
    drop_held();
    unconsumed_ = 0;
  } else if (marking_) {
    for (Held& held : held_) held.consumed = false;
    unconsumed_ = held_.size();
  }
  in_transaction_ = false;
  marking_ = false;
}

// Does not mark the unit, so it can be asked for more than once. `out` is left as it was when the
// id is unknown.
bool TranslationSpool::lookup(std::string_view unit_id, std::string& out) {
  if (db_ == nullptr) throw varnu::Error(ErrorCode::State, "Office translation spool is closed");
  if (in_memory_) {
    const std::size_t entry = find_held(unit_id, lookup_cursor_);
    if (entry == SIZE_MAX) return false;
    out.assign(held_target(entry));
    return true;
  }
  sqlite3_stmt* s = st_->select;
  sqlite3_reset(s);
  sqlite3_bind_text64(s, 1, unit_id.data(), unit_id.size(), SQLITE_STATIC, SQLITE_UTF8);
  const int rc = sqlite3_step(s);
  bool found = false;
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(s, 0) != SQLITE_TEXT) {
      sqlite3_reset(s);
      reinsertion_fault("Office translation spool returned an invalid row");
    }
    // The pointer belongs to the statement and dies with the reset, so the text is copied out
    // first.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    out.assign(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    found = true;
  } else if (rc != SQLITE_DONE) {
    sqlite3_reset(s);
    database_error(db_, rc);
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return found;
}

bool TranslationSpool::consume(std::string_view unit_id, std::string& out) {
  if (!lookup(unit_id, out)) return false;
  mark(unit_id);
  return true;
}

void TranslationSpool::mark(std::string_view unit_id) {
  if (db_ == nullptr) throw varnu::Error(ErrorCode::State, "Office translation spool is closed");
  if (in_memory_) {
    const std::size_t entry = find_held(unit_id, mark_cursor_);
    // A second mark of the same unit must not lower the count again, or unconsumed_ could wrap
    // below zero.
    if (entry != SIZE_MAX && !held_[entry].consumed) {
      held_[entry].consumed = true;
      --unconsumed_;
    }
    // No transaction stands behind the marks in memory; the flag only tells rollback that there
    // are marks to undo.
    if (!in_transaction_) marking_ = true;
    return;
  }
  // The marks of one rewrite share a transaction: one each would write the page out every time.
  // Nothing outside this connection reads them, and close() drops them.
  if (!in_transaction_ && !marking_) {
    exec(db_, "BEGIN");
    marking_ = true;
  }
  // An unknown id updates no row and still ends in SQLITE_DONE, so it passes silently, as it does
  // in memory.
  sqlite3_stmt* s = st_->mark;
  sqlite3_reset(s);
  sqlite3_bind_text64(s, 1, unit_id.data(), unit_id.size(), SQLITE_STATIC, SQLITE_UTF8);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) database_error(db_, rc);
}

std::uint64_t TranslationSpool::extra_count() {
  if (db_ == nullptr) throw varnu::Error(ErrorCode::State, "Office translation spool is closed");
  if (in_memory_) return unconsumed_;
  // Runs on the connection that made the marks, so it sees them although their transaction is
  // still open.
  sqlite3_stmt* s = st_->extra;
  sqlite3_reset(s);
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW || sqlite3_column_type(s, 0) != SQLITE_INTEGER) {
    sqlite3_reset(s);
    reinsertion_fault("Office translation spool returned an invalid count");
  }
  const auto n = sqlite3_column_int64(s, 0);
  sqlite3_reset(s);
  return static_cast<std::uint64_t>(n);
}

// The order matters: the rollback needs the open connection, and the statements are finalised
// before it closes. A second call finds null pointers and does nothing more, so calling it by hand
// and again from the destructor is fine.
void TranslationSpool::close() noexcept {
  rollback();
  drop_held();
  unconsumed_ = 0;
  st_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// ---- one part ----------------------------------------------------------------------------------

namespace {

// Parses the part, refuses it before any change when the estimated rewritten size passes the
// bound, writes its units and serialises it again within the bound; a part into which nothing
// went comes back as the bytes it was given.
std::string rewrite_xml_part(std::string xml, const std::string& part, std::string_view file_format,
                             TranslationSpool& translations, ReinsertResult& result, const ReinsertOptions& options,
                             const Poll& poll) {
  poll();
  std::uint64_t& units = result.units_written;
  std::vector<Warning>& warnings = result.warnings;
  if (file_format == "docx" && options.streaming) {
    // The callback only looks units up. Marks wait until the outcome is known, because a part that
    // is passed on to the tree below must not leave any behind.
    StreamedPart streamed = stream_docx_part(
        xml, part, [&](std::string_view id, std::string& out) { return translations.lookup(id, out); }, options,
        poll);
    if (streamed.outcome != StreamedPart::Outcome::TreeRoad) {
      for (const std::string& id : streamed.taken) translations.mark(id);
      if (!streamed.refusal.empty()) reinsertion_fault(streamed.refusal);
      units += streamed.taken.size();
      for (Warning& w : streamed.warnings) warnings.push_back(std::move(w));
      // The caller's own bytes go back, so such a part does not count as streamed.
      if (streamed.outcome == StreamedPart::Outcome::Unchanged) return xml;
      poll();
      ++result.parts_streamed;
      return std::move(streamed.bytes);
    }
  }
  XmlDoc doc = parse_part(xml, part);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  const std::uint64_t limit = options.limits.max_unit_bytes;
  const std::vector<Site> sites = collect_sites(root, part, file_format, options, poll);

  // The estimate looks every site up once; the rewrite then only marks what it takes. The part
  // is serialised to measure it only once the bound read off its bytes no longer settles the
  // question: the measure is what decides.
  const std::uint64_t ceiling = serialized_ceiling(xml);
  // Tells which figure `size` holds: none before the first translation is found, then the cheap
  // ceiling or the measured size.
  enum class Base { None, Ceiling, Exact } base = Base::None;
  std::uint64_t size = 0;
  std::uint64_t grown = 0;
  std::vector<std::optional<std::string>> found(sites.size());
  std::string replacement;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    poll();
    if (!translations.lookup(sites[i].id, replacement)) continue;
    if (base == Base::None && ceiling <= limit) {
      size = ceiling;
      base = Base::Ceiling;
    }
    if (base == Base::None) {
      size = serialized_size(doc.get(), limit, part);
      base = Base::Exact;
    }
    grown = saturating_add(grown, growth(sites[i], replacement, limit, part));
    // The ceiling may be too high, so going over it only calls for a measurement. With a limit of
    // 1000, a ceiling of 900 and a growth of 150 the sum is 1050; if the part measures 700, it
    // becomes 850 and passes.
    if (saturating_add(size, grown) > limit && base == Base::Ceiling) {
      size = serialized_size(doc.get(), limit, part);
      base = Base::Exact;
    }
    // Thrown while the tree is untouched and nothing of this part is marked on this road.
    if (saturating_add(size, grown) > limit) reinsertion_fault("Office rewritten XML part exceeds max_unit_bytes: " + part);
    // Kept so that the second loop needs no further lookup. The moved-from string is assigned
    // afresh by the next lookup that finds something.
    found[i] = std::move(replacement);
  }

  // The counter runs over all parts of the package, so only the difference shows whether this one
  // changed.
  const std::uint64_t before = units;
  {
    // Lives in its own block so that the removed elements are freed after the last site was
    // handled and before the document goes.
    Removed removed;
    for (std::size_t i = 0; i < sites.size(); ++i) {
      poll();
      if (found[i]) {
        translations.mark(sites[i].id);
        apply(sites[i], *found[i], removed);
        ++units;
      } else {
        missing(sites[i], part, options, warnings);
      }
    }
  }
  // With nothing written the original bytes go back, not a fresh serialisation, which could differ
  // in form. Warnings about missing units are kept all the same.
  if (units == before) return xml;
  poll();
  // The growth was only estimated, so the limit is enforced once more on the bytes really written.
  BoundedWriter w(limit, part, true);
  write_xml(doc.get(), w);
  return w.take();
}

Fault package_fault_from(const zip::CopyError& e) { return Fault(FaultKind::Package, e.what()); }

}  // namespace

ReinsertResult reinsert_package(const std::string& source_path, const std::string& output_path,
                                std::string_view file_format, TranslationSpool& translations,
                                const ReinsertOptions& options, const Poll& poll) {
  ReinsertResult result;
  Package package(source_path, options.limits);
  // Called for the checks it makes; the names it returns are not used here.
  const std::vector<std::string>& names = package.preflight();
  (void)names;
  poll();
  const std::string detected = package.detect();
  // Refused before the output is opened, so a package of the wrong kind leaves no output file from
  // this call.
  if (detected != file_format)
    throw Fault(FaultKind::Unsupported, "Expected " + std::string(file_format) + " package, detected " + detected);
  std::vector<std::string> selected_parts =
      file_format == "docx" ? package.docx_parts(options.headers_footers, options.switches.comments)
                            : pptx_parts(package, options.switches);
  // Used for membership only: the parts are rewritten in the order of the archive, not in reading
  // order.
  const std::unordered_set<std::string> selected(selected_parts.begin(), selected_parts.end());
  package.close();

  // Optional so that the archive can be opened inside the try block and used after it.
  std::optional<zip::Archive> opened;
  zip::Directory directory;
  try {
    opened.emplace(zip::Archive::open_file(source_path));
    directory = zip::read_directory(source_path, options.limits.max_zip_entries);
  } catch (const zip::ZipError& e) {
    rethrow_archive_fault(e);
  }
  zip::Archive archive = std::move(*opened);
  io::FdSink sink = io::FdSink::open(output_path);
  zip::Writer writer(sink);
  try {
    std::vector<char> buffer(kCopyBufferBytes);
    const zip::CopyPoll copy_poll = [&] { poll(); };
    // Members go out in the order of the source directory. The same index must mean the same
    // member in the directory and in the archive, which holds as both are read from one file.
    for (std::uint64_t i = 0; i < directory.records.size(); ++i) {
      poll();
      const zip::SourceRecord& record = directory.records[i];
      if (selected.count(record.name) != 0) {
        zip::ReadResult read;
        try {
          read = archive.read(i, options.limits.max_unit_bytes);
        } catch (const zip::ZipError& e) {
          rethrow_archive_fault(e, record.name);
        }
        // A cut part would not parse as the whole document, so it is refused and not rewritten.
        if (read.truncated)
          throw Fault(FaultKind::Package, "Office XML part exceeds max_unit_bytes: " + record.name);
        std::string bytes =
            rewrite_xml_part(std::move(read.data), record.name, file_format, translations, result, options, poll);
        writer.begin_copy(record, false);
        writer.write(bytes);
        writer.end();
      } else {
        bool checked = false;
        try {
          zip::copy_member(archive, i, record, writer, buffer, copy_poll, "Office", UINT64_MAX, zip::kForceZip64Bytes,
                           checked);
        } catch (const zip::CopyError& e) {
          throw package_fault_from(e);
        }
      }
    }
    writer.finish();
  } catch (...) {
    // Any failure while members are written, a refused translation included, aborts the writer and
    // then goes on to the caller unchanged.
    writer.abort();
    throw;
  }
  archive.close();
  poll();
  // Meaningful only after the last part, when every match has been marked. By then the output is
  // complete, yet the Error policy still throws, so the presence of the file alone does not mean
  // success.
  result.extra_translations = translations.extra_count();
  if (result.extra_translations != 0) {
    const std::string message =
        std::to_string(result.extra_translations) + " supplied translation unit(s) did not match source document";
    if (options.extra == ExtraPolicy::Error) reinsertion_fault(message);
    result.warnings.push_back({"office.extra_translation", message, "", ""});
  }
  return result;
}

ReinsertResult reinsert_package(const std::string& source_path, const std::string& output_path,
                                std::string_view file_format,
                                const std::vector<std::pair<std::string, std::string>>& translations,
                                const std::string& spool_parent, const ReinsertOptions& options, const Poll& poll) {
  // Declared before the spool and so destroyed after it: the database is closed before its
  // directory goes, also when something throws.
  spool::TemporaryDirectory directory(spool_parent, "varnu-office-translations-");
  TranslationSpool spool(directory.path(), options);
  for (const auto& [id, text] : translations) {
    poll();
    // For an id given twice the later text wins.
    spool.add(id, text);
  }
  poll();
  spool.finish();
  ReinsertResult result = reinsert_package(source_path, output_path, file_format, spool, options, poll);
  spool.close();
  return result;
}

}  // namespace varnu::office
