/*
 * Copies an XLSX package to a sink with the rows of one worksheet edited on the way. write_package
 * walks the directory and hands the chosen worksheet to rewrite_worksheet, which streams it
 * through Part, holds one row at a time as a libxml2 tree, asks the RowEditor for edits and writes
 * the row back as markup. first_worksheet_row reads just the top row through the same Part and
 * cell helpers. Both look shared strings up in a SharedStringStore, which spools them to a
 * temporary SQLite table at the first lookup and serves them by position.
 */
#include "core/formats/xlsx/regen.hpp"

#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>

#include "core/formats/xlsx/workbook.hpp"
#include "core/text/escape.hpp"
#include "core/text/utf8.hpp"
#include "core/xml/markup_limits.hpp"
#include "core/zip/copy.hpp"
#include "core/zip/format.hpp"
#include "core/zip/writer.hpp"

namespace varnu::xlsx {

namespace {

// XML_PARSE_NOENT is left out, so an entity reference stays a node of its own that check() can
// refuse, and XML_PARSE_NOCDATA is left out, so CDATA sections arrive as their own node type
// beside text.
constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// For content that breaks a limit or rule of the regeneration. Markup that is malformed or over
// the scan's limits throws varnu::Error with a code from Part::check instead.
[[noreturn]] void refuse(std::string message) { throw RegenError(std::move(message)); }

using BoundedSource = zip::BoundedReader;

// One part under libxml2's text reader: network off, no entities, a document type refused, and
// every block through the markup scan before the parser sees it.
class Part {
 public:
  // The reader keeps `this` as its callback context and may already read while it is being
  // created. Every member is initialised before the body runs, so io_read finds a complete object.
  Part(BoundedSource& source, std::string label) : source_(source), label_(std::move(label)) {
    reader_ = xmlReaderForIO(&Part::io_read, &Part::io_close, this, nullptr, nullptr, kXmlOptions);
    if (reader_ == nullptr) throw std::bad_alloc();
    xmlTextReaderSetStructuredErrorHandler(reader_, &Part::on_error, this);
  }
  // libxml2 holds this object's address for its callbacks, so a copy would leave them pointing at
  // the wrong object.
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  ~Part() { xmlFreeTextReader(reader_); }

  bool read() { return check(xmlTextReaderRead(reader_)); }
  // Steps past the whole subtree of the current node. Nodes that expand() gave out belong to the
  // reader and must not be used after this or read().
  bool next() { return check(xmlTextReaderNext(reader_)); }
  int type() const { return xmlTextReaderNodeType(reader_); }
  bool empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  // The views from local_name() and value() point into the reader's own storage and hold until it
  // moves; keep a copy for longer use.
  std::string_view local_name() const {
    const xmlChar* n = xmlTextReaderConstLocalName(reader_);
    return n == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(n));
  }
  std::string_view value() const {
    const xmlChar* v = xmlTextReaderConstValue(reader_);
    return v == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(v));
  }
  xmlNode* node() const { return xmlTextReaderCurrentNode(reader_); }
  // Reads on until the current element's subtree is complete in memory. The reader still stands on
  // the start of the element afterwards, so the caller leaves it with next(). A null result goes
  // through check() as a failure and throws, so no caller sees null.
  xmlNode* expand() {
    xmlNode* n = xmlTextReaderExpand(reader_);
    check(n == nullptr ? -1 : 1);
    return n;
  }

 private:
  // Turns a libxml2 status into true for a node, false for the end, or an exception. The order
  // matters: io_read reports both a limit and a source failure to the parser as a plain read
  // error, so the real cause is looked for before the parser's own complaint.
  bool check(int status) {
    if (limits_.over()) throw varnu::Error(ErrorCode::Limit, limits_.message(label_));
    if (pending_) {
      std::exception_ptr e = pending_;
      pending_ = nullptr;
      std::rethrow_exception(e);
    }
    if (status < 0) {
      throw varnu::Error(ErrorCode::Syntax, label_ + " is not well-formed XML" +
                                                (error_.empty() ? std::string() : ": " + error_));
    }
    if (status == 1 && type() == XML_READER_TYPE_DOCUMENT_TYPE) {
      throw varnu::Error(ErrorCode::Syntax, label_ + " declares a document type, which is refused");
    }
    if (status == 1 && type() == XML_READER_TYPE_ENTITY_REFERENCE) {
      throw varnu::Error(ErrorCode::Syntax, label_ + " refers to an entity, which is refused");
    }
    return status == 1;
  }
  // Called from libxml2's C code, which an exception must not cross. A failure of the source is
  // kept in pending_ and rethrown by check() once the call into the parser has returned.
  static int io_read(void* context, char* buffer, int size) {
    auto* self = static_cast<Part*>(context);
    if (self->limits_.over()) return -1;
    try {
      const std::size_t got = self->source_.read(buffer, static_cast<std::size_t>(size));
      const std::size_t admitted = self->limits_.admit(buffer, got);
      // When the scan stops inside a block, the admitted front part still goes to the parser and
      // the next call returns -1. check() reports the limit either way.
      if (self->limits_.over()) return admitted > 0 ? static_cast<int>(admitted) : -1;
      return static_cast<int>(got);
    } catch (...) {
      self->pending_ = std::current_exception();
      return -1;
    }
  }
  static int io_close(void*) { return 0; }
  static void on_error(void* context, xmlErrorPtr error) {
    auto* self = static_cast<Part*>(context);
    // Keeps the first real error, as later ones are often consequences of it, and ignores
    // warnings.
    if (error == nullptr || error->level < XML_ERR_ERROR || !self->error_.empty()) return;
    std::string message = error->message ? error->message : "parse error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    self->error_ = message + " (line " + std::to_string(error->line) + ")";
  }

  // Held by reference, so the source must outlive the Part; callers open an inner scope for the
  // Part and ask the source for its byte count after it.
  BoundedSource& source_;
  std::string label_;
  xml::MarkupLimits limits_;
  xmlTextReaderPtr reader_ = nullptr;
  std::exception_ptr pending_;
  std::string error_;
};

std::string_view text_of(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}
// Compares the local name alone, so `x:c` and `c` are the same to the callers. The type is tested
// first because other node types carry names too.
bool named(const xmlNode* node, const char* local) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), local) == 0;
}
// A plain (namespace-less) attribute's value, or nullopt.
std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  // An attribute that is present but empty has no children and gives an empty string, which
  // differs from the nullopt of a missing one. An attribute with a namespace is passed over even
  // if its local name matches.
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(a->name), name) == 0) {
      std::string out;
      for (const xmlNode* t = a->children; t != nullptr; t = t->next) out += text_of(t->content);
      return out;
    }
  }
  return std::nullopt;
}
// A plain attribute's value as a view when it is one text node (as nearly every value is); the
// owned form otherwise.
bool attribute_is(const xmlNode* node, const char* name, std::string_view wanted) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(a->name), name) == 0) {
      if (a->children != nullptr && a->children->next == nullptr) return text_of(a->children->content) == wanted;
      std::string value;
      for (const xmlNode* t = a->children; t != nullptr; t = t->next) value += text_of(t->content);
      return value == wanted;
    }
  }
  return false;
}

// The text directly inside an element (its text and CDATA children).
void own_text(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) out += text_of(c->content);
  }
}
void descendant_t_text(const xmlNode* node, std::string& out) {
  // Explicit stack: no recursion on the document's depth.
  std::vector<const xmlNode*> stack;
  // Children are pushed last to first so that they are popped in document order. With
  // `<is><r><t>a</t></r><r><t>b</t></r></is>` the result is "ab".
  for (const xmlNode* c = node->last; c != nullptr; c = c->prev) stack.push_back(c);
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type != XML_ELEMENT_NODE) continue;
    if (named(n, "t")) own_text(n, out);
    for (const xmlNode* c = n->last; c != nullptr; c = c->prev) stack.push_back(c);
  }
}
const xmlNode* first_child(const xmlNode* node, const char* local) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (named(c, local)) return c;
  }
  return nullptr;
}

// The host's reading of an integer: surrounding white space, a sign, single underscores
// between digits. False when the text is no integer or does not fit.
bool parse_index(std::string_view text, std::int64_t& out) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // An underscore is dropped when a digit stands on both sides: "1_000" gives 1000, while "_1",
  // "1_" and "1__0" are no integers.
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == '_' && i > 0 && i + 1 < text.size() && text[i - 1] != '_' && text[i + 1] >= '0' &&
               text[i + 1] <= '9') {
      continue;
    } else {
      return false;
    }
  }
  // Only digits get here and there is at least one, so the sign is applied afterwards and negating
  // the value cannot overflow.
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    // Too large for any table: past its end.
    if (ec == std::errc::result_out_of_range) {
      // Either value makes SharedStringStore::get return an empty string: a negative index at
      // once, and INT64_MAX because no entry has that position.
      out = negative ? -1 : INT64_MAX;
      return true;
    }
    return false;
  }
  out = negative ? -value : value;
  return true;
}

// A shared cell holds an index, so `<c t="s"><v>3</v></c>` gives strings.get(3). An inline cell
// joins its `t` texts, and any other cell gives its `v` text as written, whatever its type. A
// missing `v` gives an empty string.
std::string cell_text(const xmlNode* cell, SharedStringStore& strings) {
  std::string out;
  if (attribute_is(cell, "t", "s")) {
    const xmlNode* v = first_child(cell, "v");
    if (v == nullptr) return out;
    std::string digits;
    own_text(v, digits);
    std::int64_t index = 0;
    // A cell with no usable index counts as empty and is not refused.
    if (digits.empty() || !parse_index(digits, index)) return out;
    return strings.get(index);
  }
  if (attribute_is(cell, "t", "inlineStr")) {
    descendant_t_text(cell, out);
    return out;
  }
  const xmlNode* v = first_child(cell, "v");
  if (v != nullptr) own_text(v, out);
  return out;
}

// The column of a cell: the letters leading its reference, else `fallback`.
std::int64_t cell_column(const xmlNode* cell, std::int64_t fallback) {
  const std::optional<std::string> ref = attribute(cell, "r");
  if (!ref) return fallback;
  // Bytes from 0x80 up are taken along with the letters, so that a reference in another script is
  // refused with its whole name in the message and does not quietly take the fallback.
  std::size_t n = 0;
  bool ascii = true;
  while (n < ref->size()) {
    const unsigned char c = static_cast<unsigned char>((*ref)[n]);
    if (c >= 0x80) {
      ascii = false;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      break;
    }
    ++n;
  }
  if (n == 0) return fallback;
  const std::string letters = ref->substr(0, n);
  // Three letters reach at most ZZZ, column 18278, so the result stays small; row_cells then
  // applies the real column limit.
  if (!ascii || n > 3) {
    refuse("Column reference '" + letters + "' must use spreadsheet letters such as A or AB");
  }
  // From one-based to zero-based: "AB12" has the letters AB, which are 1 * 26 + 2 = 28, so the
  // column is 27.
  return static_cast<std::int64_t>(column_number(letters)) - 1;
}

// The same walk as check_record, counting code points. It costs more, so it runs just for a row
// whose byte count is already over the limit. Sums do not depend on the order of the visit, so
// children are pushed as they come.
void check_record_characters(const xmlNode* row) {
  std::uint64_t characters = 0;
  std::vector<const xmlNode*> stack{row};
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type == XML_ELEMENT_NODE) {
      for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        characters += code_points(text_of(a->name));
        for (const xmlNode* t = a->children; t != nullptr; t = t->next) characters += code_points(text_of(t->content));
      }
      for (const xmlNode* c = n->children; c != nullptr; c = c->next) stack.push_back(c);
    } else {
      characters += code_points(text_of(n->content));
    }
  }
  if (characters > kMaxRecordCharacters) refuse("XML record exceeds its regeneration text limit");
}

// A row held whole stays within the record limits of the rewriter.
void check_record(const xmlNode* row) {
  std::uint64_t elements = 0, characters = 0;
  std::vector<const xmlNode*> stack{row};
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type == XML_ELEMENT_NODE || n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE) {
      // The row itself counts as one, and comments and processing instructions count like
      // elements. The check comes before the children are pushed, so a row with too many nodes is
      // refused without a full walk.
      if (++elements > kMaxRecordElements) {
        refuse("XML record has more than " + std::to_string(kMaxRecordElements) + " elements");
      }
    }
    if (n->type == XML_ELEMENT_NODE) {
      for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
        characters += text_of(a->name).size();
        for (const xmlNode* t = a->children; t != nullptr; t = t->next) characters += text_of(t->content).size();
      }
      for (const xmlNode* c = n->children; c != nullptr; c = c->next) stack.push_back(c);
    } else {
      characters += text_of(n->content).size();
    }
  }
  // Counted in bytes, which are never fewer than characters; only a row past the limit in bytes
  // is counted again in characters.
  if (characters > kMaxRecordCharacters) check_record_characters(row);
}

// A data row's cells: each `c` child with its column, the row checked as the reader checks it.
struct RowCells {
  std::vector<std::pair<const xmlNode*, std::int64_t>> cells;  // in document order
};

RowCells row_cells(const xmlNode* row) {
  RowCells out;
  // Counts the `c` cells so far and serves as the column of a cell without a usable reference: the
  // third such cell in a row gets column 2, which is C.
  std::int64_t position = 0;
  std::vector<bool> seen;
  for (const xmlNode* c = row->children; c != nullptr; c = c->next) {
    if (!named(c, "c")) continue;
    if (out.cells.size() >= kMaxRowColumns) {
      refuse("XLSX row has more than " + std::to_string(kMaxRowColumns) + " cells");
    }
    const std::int64_t column = cell_column(c, position);
    if (column < 0 || column >= static_cast<std::int64_t>(kMaxRowColumns)) {
      refuse("XLSX cell column exceeds the " + std::to_string(kMaxRowColumns) + "-column worksheet limit");
    }
    // Grown on demand to the highest column met, which the check above has bounded. Cells may come
    // in any column order, but a column may come once, so later code can treat a column as naming
    // a single cell.
    if (seen.size() <= static_cast<std::size_t>(column)) seen.resize(static_cast<std::size_t>(column) + 1, false);
    if (seen[static_cast<std::size_t>(column)]) {
      refuse("XLSX row contains duplicate cell column " + column_letters(static_cast<std::uint32_t>(column)));
    }
    seen[static_cast<std::size_t>(column)] = true;
    out.cells.emplace_back(c, column);
    ++position;
  }
  return out;
}

// The texts a cell holds without a shared-string lookup, checked against the cell limit (the
// shared strings were checked when they were spooled).
void check_own_text(const xmlNode* cell) {
  // Follows the same choice of text as cell_text, but walks the nodes without joining them, so
  // that a row without edits is checked without building a string per cell.
  if (attribute_is(cell, "t", "s")) return;
  // Bytes first: no text of fewer bytes than the limit can pass it.
  std::size_t bytes = 0;
  std::vector<const xmlNode*> texts;
  auto add = [&](const xmlNode* element) {
    for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
        bytes += text_of(c->content).size();
        texts.push_back(c);
      }
    }
  };
  if (attribute_is(cell, "t", "inlineStr")) {
    std::vector<const xmlNode*> stack;
    for (const xmlNode* c = cell->last; c != nullptr; c = c->prev) stack.push_back(c);
    while (!stack.empty()) {
      const xmlNode* n = stack.back();
      stack.pop_back();
      if (n->type != XML_ELEMENT_NODE) continue;
      if (named(n, "t")) add(n);
      for (const xmlNode* c = n->last; c != nullptr; c = c->prev) stack.push_back(c);
    }
  } else if (const xmlNode* v = first_child(cell, "v")) {
    add(v);
  }
  // The exact count is needed only past this point: 40000 bytes of two-byte letters are 20000 code
  // points and pass.
  if (bytes <= kMaxCellCharacters) return;
  std::size_t characters = 0;
  for (const xmlNode* t : texts) characters += code_points(text_of(t->content));
  if (characters > kMaxCellCharacters) {
    refuse(std::string("XLSX cell exceeds Excel's ") + std::to_string(kMaxCellCharacters) + "-character limit");
  }
}

// Places each text at its zero-based column and leaves gaps empty: cells in A and C give three
// values, the middle one empty. The length follows the highest column present, so trailing columns
// without a cell are not there.
std::vector<std::string> row_values(const RowCells& row, SharedStringStore& strings) {
  std::vector<std::string> values;
  for (const auto& [cell, column] : row.cells) {
    std::string text = cell_text(cell, strings);
    check_cell_text(text, "XLSX cell");
    if (values.size() <= static_cast<std::size_t>(column)) values.resize(static_cast<std::size_t>(column) + 1);
    values[static_cast<std::size_t>(column)] = std::move(text);
  }
  return values;
}

// ---- writing nodes back ----

void append_qualified(std::string& out, const xmlNode* node) {
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    out += text_of(node->ns->prefix);
    out.push_back(':');
  }
  out += text_of(node->name);
}

std::string qualified(const xmlNode* node) {
  std::string out;
  append_qualified(out, node);
  return out;
}

// Leaves the tag open: the caller adds ">" or "/>". Just the namespaces declared on this very
// element are written, which is enough because its ancestors were written the same way and their
// prefixes are still in scope.
void write_start_tag(std::string& out, const xmlNode* node) {
  out.push_back('<');
  append_qualified(out, node);
  for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
    out += ns->prefix == nullptr ? std::string(" xmlns") : " xmlns:" + std::string(text_of(ns->prefix));
    out += "=\"";
    escape::append_xml_attribute(out, text_of(ns->href));
    out.push_back('"');
  }
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    out.push_back(' ');
    if (a->ns != nullptr && a->ns->prefix != nullptr) {
      out += text_of(a->ns->prefix);
      out.push_back(':');
    }
    out += text_of(a->name);
    out += "=\"";
    // A value can be split over several nodes, so each piece is escaped and appended in turn.
    for (const xmlNode* t = a->children; t != nullptr; t = t->next) escape::append_xml_attribute(out, text_of(t->content));
    out.push_back('"');
  }
}

void write_leaf(std::string& out, const xmlNode* node) {
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      // CDATA comes out as ordinary escaped text: the markers go, the characters stay the same.
      escape::append_xml_text(out, text_of(node->content));
      break;
    case XML_COMMENT_NODE:
      // Comments and processing instructions go out unescaped, since XML reads no escapes in them
      // and the parser has already accepted their content.
      out += "<!--";
      out += text_of(node->content);
      out += "-->";
      break;
    case XML_PI_NODE:
      out += "<?";
      out += text_of(node->name);
      if (node->content != nullptr && node->content[0] != 0) {
        out.push_back(' ');
        out += text_of(node->content);
      }
      out += "?>";
      break;
    default:
      break;
  }
}

// A subtree written back, without recursion.
void write_subtree(std::string& out, const xmlNode* top) {
  // An element with children is on the stack twice in its life: first to open it, then with
  // `closing` set to write its end tag.
  struct Frame {
    const xmlNode* node;
    bool closing;
  };
  std::vector<Frame> stack{{top, false}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const xmlNode* n = f.node;
    if (n->type != XML_ELEMENT_NODE) {
      write_leaf(out, n);
      continue;
    }
    if (f.closing) {
      out += "</";
      append_qualified(out, n);
      out.push_back('>');
      continue;
    }
    write_start_tag(out, n);
    if (n->children == nullptr) {
      out += "/>";
      continue;
    }
    out.push_back('>');
    // The closing frame goes under the children, so it is popped after them. For `<a><b/>x</a>`
    // the pops write `<a>`, `<b/>`, `x` and then `</a>`.
    stack.push_back({n, true});
    for (const xmlNode* c = n->last; c != nullptr; c = c->prev) stack.push_back({c, false});
  }
}

// The same set as Python's str.isspace, wider than the four white space characters of XML.
bool is_space_code_point(std::uint32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
std::uint32_t code_point_at(std::string_view s, std::size_t i) { return utf8::next_code_point(s, i); }
// Looks at the first and last code point, not byte: a no-break space at the end is two bytes in
// UTF-8, and its last byte alone would not show it.
bool edge_space(std::string_view s) {
  if (s.empty()) return false;
  return is_space_code_point(code_point_at(s, 0)) ||
         is_space_code_point(code_point_at(s, utf8::code_point_start(s, s.size() - 1)));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A cell text as SpreadsheetML carries it: control characters that XML cannot hold as _xHHHH_,
// and an underscore that would read as the start of such an escape as _x005F_.
void append_cell_text(std::string& out, std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  static const char* hex = "0123456789ABCDEF";
  // A vertical tab, 0x0B, becomes _x000B_. The literal text "_x0041_" becomes "_x005F_x0041_", so
  // that a reader that decodes such escapes gets the text back and not "A". Only the underscore is
  // replaced and the scan goes on with the next byte, so a closing underscore is tested again as a
  // possible start: "_x0041_x0042_" has two of them escaped.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      plain += "_x00";
      plain.push_back(hex[c >> 4]);
      plain.push_back(hex[c & 0xF]);
      plain.push_back('_');
    } else if (c == '_' && i + 6 < text.size() && text[i + 1] == 'x' && is_hex(text[i + 2]) && is_hex(text[i + 3]) &&
               is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_') {
      plain += "_x005F_";
    } else {
      plain.push_back(static_cast<char>(c));
    }
  }
  escape::append_xml_text(out, plain);
}

void write_inline_cell(std::string& out, const std::string& prefix, const std::optional<std::string>& ref,
                       const std::optional<std::string>& style, std::string_view text) {
  // The limit is applied to the text as given, before control characters and markup are escaped
  // and make it longer.
  check_cell_text(text, "XLSX replacement");
  out += "<" + prefix + "c";
  if (ref) {
    out += " r=\"";
    escape::append_xml_attribute(out, *ref);
    out.push_back('"');
  }
  if (style) {
    out += " s=\"";
    escape::append_xml_attribute(out, *style);
    out.push_back('"');
  }
  // The text is written into the cell itself, so the shared-string part can be copied unchanged.
  // Of a replaced cell only the reference and style survive; a formula, an old value or other
  // attributes are not carried over.
  out += " t=\"inlineStr\"><" + prefix + "is><" + prefix + "t";
  // Tells the consumer to keep white space at the edges, which spreadsheet programs may otherwise
  // trim. The test uses the raw text, before escaping.
  if (edge_space(text)) out += " xml:space=\"preserve\"";
  out.push_back('>');
  append_cell_text(out, text);
  out += "</" + prefix + "t></" + prefix + "is></" + prefix + "c>";
}

// The row written back with its edits (sorted by column, one per column).
void write_row(std::string& out, const xmlNode* row, const RowCells& cells, const std::vector<CellEdit>& edits) {
  // New cells take the row's own namespace prefix, colon included, so that they fall in the same
  // namespace: a row `x:row` gets `x:c`.
  const std::string prefix =
      row->ns != nullptr && row->ns->prefix != nullptr ? std::string(text_of(row->ns->prefix)) + ":" : std::string();
  const std::string row_ref = attribute(row, "r").value_or("1");
  std::vector<bool> present;
  for (const auto& [cell, column] : cells.cells) {
    if (present.size() <= static_cast<std::size_t>(column)) present.resize(static_cast<std::size_t>(column) + 1);
    present[static_cast<std::size_t>(column)] = true;
  }
  // Looks at the whole row and not just the cells written so far, so an edit whose cell comes
  // later is left for that cell and not inserted as a second one.
  auto exists = [&](std::size_t column) { return column < present.size() && present[column]; };
  auto edit_for = [&](std::size_t column) -> const CellEdit* {
    auto it = std::lower_bound(edits.begin(), edits.end(), column,
                               [](const CellEdit& e, std::size_t c) { return e.column < c; });
    return it != edits.end() && it->column == column ? &*it : nullptr;
  };
  std::size_t pending = 0;  // the next edit that may need a new cell
  // Writes the edits below `column` that have no cell of their own; -1 takes all that are left.
  // With cells A and D and edits for B, D and F, the call before D writes B, D is replaced in
  // place, and the last call skips D, which exists, and writes F.
  auto insert_before = [&](std::int64_t column) {
    while (pending < edits.size() && (column < 0 || static_cast<std::int64_t>(edits[pending].column) < column)) {
      const CellEdit& e = edits[pending++];
      if (exists(e.column)) continue;
      write_inline_cell(out, prefix, column_letters(static_cast<std::uint32_t>(e.column)) + row_ref, std::nullopt, e.text);
    }
  };
  write_start_tag(out, row);
  if (row->children == nullptr && edits.empty()) {
    out += "/>";
    return;
  }
  out.push_back('>');
  std::size_t index = 0;
  for (const xmlNode* c = row->children; c != nullptr; c = c->next) {
    if (!named(c, "c")) {
      write_subtree(out, c);
      continue;
    }
    // row_cells recorded each `c` child in document order by the same test, so counting along here
    // gives the matching column without reading the reference again.
    const std::int64_t column = cells.cells[index++].second;
    insert_before(column);
    // The reference and style are taken over as they were; a cell without a reference stays
    // without one.
    if (const CellEdit* e = edit_for(static_cast<std::size_t>(column))) {
      write_inline_cell(out, prefix, attribute(c, "r"), attribute(c, "s"), e->text);
    } else {
      write_subtree(out, c);
    }
  }
  // Edits beyond the last cell, or the whole set in a row that had no cells.
  insert_before(-1);
  out += "</" + qualified(row) + ">";
}

// The element written as the reader stands on it: its start tag (closed at once when empty).
void write_reader_start(std::string& out, Part& part) {
  // The reader is asked whether the element is empty because the children of the node are not read
  // yet. `<a></a>` is not empty to the reader and gets its end tag from the later end event.
  write_start_tag(out, part.node());
  out += part.empty_element() ? "/>" : ">";
}

void rewrite_worksheet(zip::Archive& archive, std::uint64_t index, const zip::SourceRecord& record, zip::Writer& writer,
                       SharedStringStore& strings, const SheetLayout& layout, RowEditor& editor, const Poll& poll) {
  const std::string label = "XLSX worksheet " + record.name;
  // 64-bit size fields from the local header on only where the source is that large already:
  // LibreOffice refuses a package whose small member carries them, and the writer turns to the
  // 64-bit descriptor and directory fields by itself should the output pass 4 GiB.
  writer.begin_copy(record, record.size >= zip::kForceZip64Bytes);
  zip::MemberStream in = archive.open_member(index);
  // The bound is the smaller of the directory's size and the fixed limit, so a member that unpacks
  // to more than it declares is stopped while reading. One that unpacks to less is caught by the
  // comparison at the end.
  BoundedSource source(in, std::min(record.size, kMaxWorksheetXmlBytes), label + " exceeds its decompression limit",
                       poll);
  const std::string too_long = label + " exceeds its output size limit";
  std::uint64_t written = 0;
  std::string out;
  // Collects output in blocks of 256 KiB; `force` sends the rest. The size limit is tested before
  // the write, so the bytes handed to the writer stay within it.
  auto flush = [&](bool force) {
    if (out.empty() || (!force && out.size() < (std::size_t{1} << 18))) return;
    if (written + out.size() > kMaxOutputWorksheetBytes) refuse(too_long);
    writer.write(out);
    written += out.size();
    out.clear();
  };
  // The text reader gives no node for the XML declaration, so a new one is written. libxml2 hands
  // out text as UTF-8 whatever the source encoding was, which makes the declared encoding true.
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  {
    Part part(source, label);
    // Holds elements with content only, because an empty element brings no end event that would
    // take its name off again.
    std::vector<std::string> open;  // local names of the open elements
    std::uint64_t expected = 1;
    // The first row number the editor may see. With a separate header it is 2, so row 5 reaches
    // the editor as 3; without one it is 4. The number comes from the row's position in the sheet,
    // so gaps between rows count.
    const std::uint64_t first_data = layout.header_not_data ? 2 : 1;
    std::vector<CellEdit> edits;
    // Set when next() has already moved to the node after a row. Reading again at the top of the
    // loop would skip that node.
    bool positioned = false;
    while (positioned || part.read()) {
      positioned = false;
      const int t = part.type();
      if (t == XML_READER_TYPE_ELEMENT) {
        // Only a direct child of sheetData counts as a row; an element of that name elsewhere is
        // copied as it stands.
        if (part.local_name() == "row" && !open.empty() && open.back() == "sheetData") {
          poll();  // per row; the reads poll per block as well
          const xmlNode* row = part.expand();
          const std::optional<std::string> ref = attribute(row, "r");
          std::uint64_t number = expected;
          if (!row_number(ref ? &*ref : nullptr, expected, number)) {
            refuse("XLSX row " + *ref + " is beyond the sheet's last row " + std::to_string(kMaxRows));
          }
          // Numbering goes on from the row just taken: after row 7, row_number is given 8 as the
          // expected number.
          expected = number + 1;
          // The checks cover rows above the data and rows without edits as well, and run before
          // the editor is asked, so a refused row does not reach it.
          check_record(row);
          const RowCells cells = row_cells(row);
          for (const auto& [cell, column] : cells.cells) check_own_text(cell);
          edits.clear();
          if (number >= first_data) {
            // Stays empty when the layout has no id column or the row has no cell there; the
            // editor is still asked. Columns are unique in a row, so the loop finds one cell at
            // most.
            std::string id;
            if (layout.id_column >= 0) {
              for (const auto& [cell, column] : cells.cells) {
                if (column == layout.id_column) {
                  id = cell_text(cell, strings);
                  check_cell_text(id, "XLSX cell");
                }
              }
            }
            // Read only for a row that gets a replacement: a shared string costs a lookup.
            const std::function<std::optional<std::string>()> source = [&]() -> std::optional<std::string> {
              // nullopt means there is no source column or no cell in it, while an existing empty
              // cell gives an empty string. The function refers to this row's nodes, so it may be
              // called only during edit().
              std::optional<std::string> text;
              if (layout.source_column < 0) return text;
              for (const auto& [cell, column] : cells.cells) {
                if (column == layout.source_column) {
                  text = cell_text(cell, strings);
                  check_cell_text(*text, "XLSX cell");
                }
              }
              return text;
            };
            editor.edit(id, source, number - first_data, edits);
            // Checked before sorting and writing, because write_row sizes nothing for such a
            // column and would turn it into a cell reference outside the sheet.
            for (const CellEdit& e : edits) {
              if (e.column >= kMaxRowColumns) {
                refuse("XLSX target column exceeds the " + std::to_string(kMaxRowColumns) + "-column worksheet limit");
              }
            }
            // One edit per column, the last given winning, in column order.
            std::stable_sort(edits.begin(), edits.end(),
                             [](const CellEdit& a, const CellEdit& b) { return a.column < b.column; });
            // The stable sort keeps equal columns in the order given, so overwriting the last
            // entry keeps the latest. Edits for columns 3 "a", 1 "b" and 3 "c" end as 1 "b" and 3
            // "c", which is the sorted, unique list write_row needs for its binary search.
            std::vector<CellEdit> unique;
            for (CellEdit& e : edits) {
              if (!unique.empty() && unique.back().column == e.column) {
                unique.back() = std::move(e);
              } else {
                unique.push_back(std::move(e));
              }
            }
            edits.swap(unique);
          }
          if (edits.empty()) {
            write_subtree(out, row);
          } else {
            write_row(out, row, cells, edits);
          }
          flush(false);
          // The row's tree goes away here, so `row`, `cells` and the source function are finished
          // with by now. next() also passes over the end tag of the row, which is why the row is
          // not put in `open`.
          positioned = part.next();
          if (!positioned) break;
          continue;
        }
        write_reader_start(out, part);
        if (!part.empty_element()) open.emplace_back(part.local_name());
      } else if (t == XML_READER_TYPE_END_ELEMENT) {
        out += "</";
        append_qualified(out, part.node());
        out.push_back('>');
        if (!open.empty()) open.pop_back();
      } else {
        // Text, white space, comments and processing instructions between elements are carried
        // over, so the layout of the sheet outside its rows is kept.
        const xmlNode* n = part.node();
        if (n != nullptr) write_leaf(out, n);
      }
      flush(false);
    }
    // Catches a document that ran out with elements still open, for example when next() found
    // nothing after a row.
    if (!open.empty()) throw varnu::Error(ErrorCode::Syntax, label + " ended before all elements were closed");
  }
  flush(true);
  // Compared after the document has been read to its end. A difference means the directory record
  // and the data disagree, and the exception makes write_package abort the output.
  if (source.bytes_read() != record.size) {
    refuse("XLSX worksheet size does not match its directory record: " + record.name);
  }
  writer.end();
  in.close();
}

}  // namespace

std::size_t code_points(std::string_view utf8) noexcept {
  return utf8::count_code_points(utf8);
}

void check_cell_text(std::string_view utf8, const char* label) {
  // Cheap first: no text of fewer bytes can pass the limit.
  if (utf8.size() > kMaxCellCharacters && code_points(utf8) > kMaxCellCharacters) {
    refuse(std::string(label) + " exceeds Excel's " + std::to_string(kMaxCellCharacters) + "-character limit");
  }
}

// ---- shared strings ----

SharedStringStore::SharedStringStore(zip::Archive& archive, std::optional<std::uint64_t> member, std::uint64_t size,
                                     std::string root, Poll poll)
    : archive_(archive), member_(member), size_(size), root_(std::move(root)), poll_(std::move(poll)) {}

SharedStringStore::~SharedStringStore() { close(); }

// Can be called repeatedly, as after a failed load and again from the destructor. The statement is
// finalised before the database, since sqlite3_close refuses a connection with open statements,
// and the directory is removed once the file in it is closed.
void SharedStringStore::close() noexcept {
  cache_.clear();
  order_.clear();
  if (select_ != nullptr) sqlite3_finalize(select_);
  select_ = nullptr;
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
  directory_.remove();
}

namespace {
[[noreturn]] void database_error(sqlite3* db, const char* what) {
  throw varnu::Error(ErrorCode::Database,
                     std::string("XLSX shared-string spool: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}
}  // namespace

void SharedStringStore::load() {
  // Set before the work starts, so the spool is built at most once even if this throws. Without a
  // shared-string member select_ stays null and get() answers with empty strings.
  if (loaded_) return;
  loaded_ = true;
  if (!member_) return;
  try {
    directory_ = spool::TemporaryDirectory(root_, "varnu-xlsx-regen-");
    const char* failed = nullptr;
    if (spool::open_database(directory_.path() + "/shared-strings.sqlite3", &db_, &failed) != SQLITE_OK) {
      database_error(db_, failed ? failed : "open");
    }
    // `position` is the row id of the table, so a lookup goes straight to its row. One transaction
    // spans the inserts; without it SQLite would commit each one separately, which is far slower.
    if (sqlite3_exec(db_, "CREATE TABLE strings (position INTEGER PRIMARY KEY, value TEXT NOT NULL)", nullptr,
                     nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      database_error(db_, "create");
    }
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO strings(position, value) VALUES (?, ?)", -1, &insert, nullptr) !=
        SQLITE_OK) {
      database_error(db_, "prepare");
    }
    // Declared inside the try block so that unwinding finalises the insert statement before the
    // handler calls close(), which needs the connection free of open statements.
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{insert};
    std::vector<std::string> batch;
    std::int64_t position = 0;
    // `position` is already past the last entry of the batch, so entry i lies at position - size +
    // i: with 1000 strings read and 400 waiting, they go to 600 to 999. SQLITE_STATIC makes SQLite
    // read the batch's own memory, so the strings must stay put until the step is done.
    auto put = [&] {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        sqlite3_bind_int64(insert, 1, position - static_cast<std::int64_t>(batch.size()) + static_cast<std::int64_t>(i));
        sqlite3_bind_text(insert, 2, batch[i].data(), static_cast<int>(batch[i].size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) database_error(db_, "insert");
        sqlite3_reset(insert);
      }
      batch.clear();
    };
    {
      zip::MemberStream in = archive_.open_member(*member_);
      BoundedSource source(in, std::min(size_, kMaxSharedStringsXmlBytes),
                           "XLSX sharedStrings.xml exceeds its decompression limit", poll_);
      {
        Part part(source, "XLSX sharedStrings.xml");
        // Text of the `t` elements below the open `si`, at any depth.
        bool in_si = false;
        // Counts open `t` elements. An empty one is not counted, because no end event would bring
        // the number down again.
        int t_depth = 0;
        std::string text;
        while (part.read()) {
          const int type = part.type();
          const std::string_view local = part.local_name();
          if (type == XML_READER_TYPE_ELEMENT) {
            if (local == "si") {
              in_si = true;
              text.clear();
              // An empty `si` has no end event, so it falls through to the end-of-entry code and
              // is stored as an empty string. Skipping it would shift the index of each later
              // string by one.
              if (!part.empty_element()) continue;
            } else if (in_si && local == "t") {
              if (!part.empty_element()) ++t_depth;
              continue;
            } else {
              continue;
            }
          } else if (type == XML_READER_TYPE_END_ELEMENT) {
            if (in_si && local == "t") {
              if (t_depth > 0) --t_depth;
              continue;
            }
            if (local != "si") continue;
          } else {
            // A text of spaces alone is reported as white space, not text, so without those two
            // types `<t> </t>` between two runs would lose its space.
            if (in_si && t_depth > 0 &&
                (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                 type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE)) {
              text += part.value();
            }
            continue;
          }
          // The end of one `si`.
          poll_();
          in_si = false;
          t_depth = 0;
          // Tested before the entry is added, so exactly kMaxSharedStrings entries are accepted.
          if (static_cast<std::uint64_t>(position) >= kMaxSharedStrings) {
            refuse("XLSX sharedStrings.xml has more than " + std::to_string(kMaxSharedStrings) + " entries");
          }
          // The check at spooling time is what lets check_own_text pass over shared cells. It also
          // keeps the length within the int that the bind call takes.
          check_cell_text(text, "XLSX shared string");
          batch.push_back(std::move(text));
          text.clear();
          ++position;
          if (batch.size() >= kSharedStringBatchRows) put();
        }
      }
      if (source.bytes_read() != size_) refuse("XLSX sharedStrings.xml size does not match its directory record");
    }
    // Stores the last, partly filled batch; it does nothing when the batch is empty.
    put();
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db_, "commit");
    if (sqlite3_prepare_v2(db_, "SELECT value FROM strings WHERE position = ?", -1, &select_, nullptr) != SQLITE_OK) {
      database_error(db_, "prepare");
    }
  } catch (...) {
    close();
    throw;
  }
}

std::string SharedStringStore::get(std::int64_t index) {
  // Answered before load(), so a negative index does not cause the spool to be built.
  if (index < 0) return {};
  load();
  auto hit = cache_.find(index);
  if (hit != cache_.end()) {
    // Moves the entry to the front as the most recently used. Splicing keeps list iterators valid,
    // so the one stored in cache_ need not change.
    order_.splice(order_.begin(), order_, hit->second);
    return hit->second->second;
  }
  if (select_ == nullptr) return {};
  sqlite3_bind_int64(select_, 1, index);
  const int rc = sqlite3_step(select_);
  std::string value;
  bool found = false;
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(select_, 0);
    // Copied before the reset below, after which SQLite's pointer is no longer valid.
    value.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
    found = true;
  }
  sqlite3_reset(select_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) database_error(db_, "select");
  // A position past the last entry gives an empty string and is not cached, so out-of-range
  // indexes cannot push real strings out.
  if (!found) return {};
  order_.emplace_front(index, value);
  cache_[index] = order_.begin();
  // Drops the least recently used entry. The map goes first because its key is read from the list
  // node that is then removed.
  if (cache_.size() > kSharedStringCacheEntries) {
    cache_.erase(order_.back().first);
    order_.pop_back();
  }
  return value;
}

// ---- the first row and the package ----

std::optional<FirstRow> first_worksheet_row(zip::Archive& archive, std::uint64_t index,
                                            const zip::SourceRecord& record, SharedStringStore& strings,
                                            const Poll& poll) {
  const std::string label = "XLSX worksheet " + record.name;
  zip::MemberStream in = archive.open_member(index);
  BoundedSource source(in, std::min(record.size, kMaxWorksheetXmlBytes), label + " exceeds its decompression limit",
                       poll);
  {
    Part part(source, label);
    // Used as in rewrite_worksheet, so both find their rows by the same rule, a direct child of
    // sheetData.
    std::vector<std::string> open;
    while (part.read()) {
      const int t = part.type();
      if (t == XML_READER_TYPE_ELEMENT) {
        if (part.local_name() == "row" && !open.empty() && open.back() == "sheetData") {
          poll();
          const xmlNode* row = part.expand();
          const std::optional<std::string> ref = attribute(row, "r");
          FirstRow first;
          if (!row_number(ref ? &*ref : nullptr, 1, first.number)) {
            refuse("XLSX row " + *ref + " is beyond the sheet's last row " + std::to_string(kMaxRows));
          }
          first.values = row_values(row_cells(row), strings);
          // Leaves with the rest of the sheet unread, so the size comparison below applies only to
          // a sheet without rows. The values are copies and outlive the reader's tree.
          return first;
        }
        if (!part.empty_element()) open.emplace_back(part.local_name());
      } else if (t == XML_READER_TYPE_END_ELEMENT) {
        if (!open.empty()) open.pop_back();
      }
    }
  }
  if (source.bytes_read() != record.size) {
    refuse("XLSX worksheet size does not match its directory record: " + record.name);
  }
  return std::nullopt;
}

void write_package(zip::Archive& archive, const zip::Directory& directory, io::Sink& sink, std::uint64_t worksheet,
                   SharedStringStore& strings, const SheetLayout* layout, RowEditor& editor, const Poll& poll) {
  zip::Writer writer(sink);
  try {
    writer.set_comment(directory.comment);
    // One buffer serves the copied members in turn.
    std::vector<char> buffer(kCopyBufferBytes);
    for (std::uint64_t i = 0; i < directory.records.size(); ++i) {
      poll();
      const zip::SourceRecord& record = directory.records[i];
      // `i` is both the place in the directory and the index the archive opens, so the records
      // must be in the archive's own order. A null layout means the worksheet is copied like the
      // other members.
      if (i == worksheet && layout != nullptr) {
        rewrite_worksheet(archive, i, record, writer, strings, *layout, editor, poll);
      } else {
        bool checked = false;
        zip::copy_member(archive, i, record, writer, buffer, poll, "XLSX", kMaxMemberBytes, zip::kForceZip64Bytes, checked);
      }
    }
    writer.finish();
  } catch (...) {
    // Covers refusals from the middle of a worksheet as well, when part of it may already be in
    // the sink. The exception goes on to the caller, who must not use what was written.
    writer.abort();
    throw;
  }
}

}  // namespace varnu::xlsx
