#pragma once
// A libxml2 text reader over one file, with the package's safety settings: network off, no
// entity substitution, no DTD loading, libxml2's default depth and text-size limits. A document
// that declares entities is refused, and so is any entity reference, and so is a start tag past
// the markup limits (before the parser reads it); every refusal and parse error is thrown as the
// error type the caller names, its message naming the file.

#include <libxml/xmlreader.h>

#include "core/error.hpp"
#include "core/xml/markup_limits.hpp"
#include "core/xml/scanned_file.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace varnu::xml {

inline std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// Network off; no entity substitution, DTD loading or huge-document mode.
inline constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA;

// The file opened for reading; a directory or an unreadable path throws SourceFileError.
int open_document_file(const std::string& path);
// Keeps the first error that stops a parse in `kept` (namespace warnings, which arrive as
// errors, and lesser levels are passed over).
void keep_first_error(std::string& kept, const xmlError* error);
// The refusal of a document whose input ends while `element` (its local name, the innermost
// one open) is still open.
std::string ended_inside_message(std::string_view element);
// libxml2's global state, set up once before readers run on several threads.
void initialise_parser();

class XmlStream {
 public:
  // `label` names the file in messages ("XLIFF file '/path'"); `raise` throws the caller's error,
  // given what failed (a syntax error, or a limit) and where the parser stopped.
  using Raise = void (*)(varnu::ErrorCode code, const std::string& message, const varnu::Position& where);
  XmlStream(const std::string& path, std::string label, Raise raise);
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;
  ~XmlStream();

  // The next node; false at the end of the document.
  bool read();
  // The current element with its whole subtree, built in memory.
  xmlNode* expand();
  // Moves past the current element's subtree; the node after it is the next read().
  void skip_subtree();

  int type() const { return xmlTextReaderNodeType(reader_); }
  int depth() const { return xmlTextReaderDepth(reader_); }
  bool is_element() const { return type() == XML_READER_TYPE_ELEMENT; }
  bool empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  std::string_view local_name() const { return view(xmlTextReaderConstLocalName(reader_)); }
  std::string_view name() const { return view(xmlTextReaderConstName(reader_)); }
  std::string_view namespace_uri() const { return view(xmlTextReaderConstNamespaceUri(reader_)); }
  std::string_view value() const { return view(xmlTextReaderConstValue(reader_)); }
  bool is_end(int at_depth) const { return type() == XML_READER_TYPE_END_ELEMENT && depth() == at_depth; }
  bool is_text() const {
    const int kind = type();
    return kind == XML_READER_TYPE_TEXT || kind == XML_READER_TYPE_CDATA || kind == XML_READER_TYPE_WHITESPACE ||
           kind == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
  }
  // An attribute of the current element by its plain name; nullopt when absent.
  std::optional<std::string> attribute(const char* name) const;
  // The current element's xml:lang; nullopt when absent.
  std::optional<std::string> xml_lang() const;

  // Calls visit(qualified name, value, is namespace declaration) for each attribute of the
  // current element.
  template <class Visit>
  void attributes(Visit visit) {
    if (xmlTextReaderHasAttributes(reader_) != 1) return;
    for (int more = xmlTextReaderMoveToFirstAttribute(reader_); more == 1;
         more = xmlTextReaderMoveToNextAttribute(reader_)) {
      visit(name(), value(), xmlTextReaderIsNamespaceDecl(reader_) == 1);
    }
    xmlTextReaderMoveToElement(reader_);
  }
  // The current node as a tree node (its ancestors stay linked while the reader is inside them).
  xmlNode* node() const { return xmlTextReaderCurrentNode(reader_); }

  [[noreturn]] void fail(const std::string& what) const;
  const std::string& label() const { return label_; }

 private:
  bool arrive(int result);
  void refuse_entity_declarations() const;
  void refuse_over_limit() const;
  static void on_error(void* self, xmlErrorPtr error);
  static int io_read(void* self, char* buffer, int size);
  static int io_close(void* self);

  std::string label_;
  Raise raise_;
  ScannedFile file_;
  std::string_view pending_;  // of the file's block, not yet handed to the parser
  xmlTextReaderPtr reader_ = nullptr;
  std::string error_;
  bool positioned_ = false;
};

}  // namespace varnu::xml
