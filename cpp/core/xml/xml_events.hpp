#pragma once
// A file read through libxml2's push parser with handlers of our own: the document arrives as a
// queue of events (element starts and ends, character data, comments, processing instructions)
// and no tree is built, which halves the parser's cost against the text reader. The safety
// settings are XmlStream's: network off, no entity substitution, no DTD loading, the tree
// builder's depth and text-size limits applied here, a document that declares entities refused,
// every entity reference refused, and a start tag past the markup limits refused before the
// parser reads it. Events read the way the text reader reports nodes: depth from the root at 0,
// one text event per run of character data, an empty element without an end.
//
// Past events stay readable from the moment a caller holds the current one until it releases
// them, so a caller can look back over one element it has read.

#include <libxml/parser.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/xml/markup_limits.hpp"
#include "core/xml/scanned_file.hpp"
#include "core/xml/xml_stream.hpp"

namespace varnu::xml {

class XmlEvents {
 public:
  enum class Kind : std::uint8_t { Start, End, Text, Comment, Instruction };

  struct Span {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  // Names are the parser's own interned strings (null when absent); values live in the stream.
  struct Attribute {
    const char* local;
    const char* prefix;
    const char* uri;
    Span value;
  };
  struct Declaration {
    const char* prefix;  // null for the default namespace
    const char* uri;
  };
  struct Event {
    Kind kind;
    bool empty = false;  // a start without an end event
    int depth = 0;
    // Start and End: the element's names. Instruction: `local` unused, target in `target`.
    const char* local = nullptr;
    const char* prefix = nullptr;
    const char* uri = nullptr;
    Span text;    // Text, Comment, Instruction data
    Span target;  // Instruction target
    std::uint32_t first_attribute = 0, attribute_count = 0;
    std::uint32_t first_declaration = 0, declaration_count = 0;
    std::size_t store_mark = 0;  // the store's size before this event's values
  };

  XmlEvents(const std::string& path, std::string label, XmlStream::Raise raise);
  XmlEvents(const XmlEvents&) = delete;
  XmlEvents& operator=(const XmlEvents&) = delete;
  ~XmlEvents();

  // The next event; false at the end of the document.
  bool read();

  const Event& current() const { return events_[pos_]; }
  Kind kind() const { return current().kind; }
  int depth() const { return current().depth; }
  bool is_element() const { return kind() == Kind::Start; }
  bool is_end_element() const { return kind() == Kind::End; }
  bool is_end(int at_depth) const { return kind() == Kind::End && depth() == at_depth; }
  bool is_text() const { return kind() == Kind::Text; }
  bool empty_element() const { return current().empty; }
  std::string_view local_name() const { return view(current().local); }
  // Whether the current event's local name is `name`, without measuring the name first.
  bool local_is(std::string_view name) const { return same_name(current().local, name); }
  std::string name() const { return qualified_name(current()); }
  std::string_view value() const { return text(current().text); }
  // Attribute values read until the next read().
  std::optional<std::string_view> attribute(std::string_view name) const { return plain_attribute(current(), name); }
  std::optional<std::string_view> xml_lang() const;

  // Calls visit(qualified name, value, is namespace declaration) for each namespace declaration,
  // then each attribute, of the current element.
  template <class Visit>
  void attributes(Visit visit) const {
    const Event& e = current();
    for (std::uint32_t i = 0; i < e.declaration_count; ++i) {
      const Declaration& d = declarations_[e.first_declaration + i];
      visit(d.prefix == nullptr ? std::string("xmlns") : "xmlns:" + std::string(d.prefix), view(d.uri), true);
    }
    for (std::uint32_t i = 0; i < e.attribute_count; ++i) {
      const Attribute& a = attributes_[e.first_attribute + i];
      visit(qualified(a.prefix, a.local), text(a.value), false);
    }
  }

  // Keeps the current event and every later one readable until release().
  void hold();
  void release() { held_ = false; }
  // The index of the held event, which moves as older events are dropped, and of the current one.
  std::size_t held_from() const { return held_from_; }
  std::size_t position() const { return pos_; }
  const Event& at(std::size_t index) const { return events_[index]; }

  std::string_view text(Span span) const { return std::string_view(store_).substr(span.offset, span.size); }
  const Attribute* attributes_of(const Event& e) const { return attributes_.data() + e.first_attribute; }
  const Declaration* declarations_of(const Event& e) const { return declarations_.data() + e.first_declaration; }
  // An attribute without a namespace; nullopt when absent.
  std::optional<std::string_view> plain_attribute(const Event& e, std::string_view name) const;
  static std::string qualified_name(const Event& e) { return qualified(e.prefix, e.local); }
  // The element whose events are [first, last] as a libxml2 tree of its own, for readers of
  // trees. Names keep their namespaces; one bound by an ancestor outside the events gets a
  // binding not declared on any element of the tree. The tree is read-only: its nodes live in
  // one block that the returned pointer owns, so no libxml2 call may change or free them. Its
  // names are the parser's interned strings, kept alive by the block, so the tree may outlive
  // this reader.
  std::shared_ptr<_xmlDoc> element(std::size_t first, std::size_t last) const;
  static std::string_view view(const char* text) { return text == nullptr ? std::string_view() : text; }
  // Whether the parser's name `text` (null for none) is `name`.
  static bool same_name(const char* text, std::string_view name) {
    if (text == nullptr) return name.empty();
    for (const char c : name)
      if (*text++ != c) return false;
    return *text == '\0';
  }

  [[noreturn]] void fail(const std::string& what) const;
  const std::string& label() const { return label_; }

  // The document type declaration's name and identifiers, once the parser has read it (before
  // the root element's start); `present` is false for a document without one.
  struct DocumentType {
    bool present = false;
    std::string name, public_id, system_id;
  };
  const DocumentType& document_type() const { return document_type_; }

 private:
  static std::string qualified(const char* prefix, const char* local);
  // Parses the next piece of the file; false once the document has ended.
  bool parse_more();
  void compact(std::size_t cut);
  void stop(const std::string& what);
  void flush_text();
  Event& add(Kind kind);
  void grow_events();
  Span keep(std::string_view text);
  Span keep_attribute_value(const xmlChar* begin, const xmlChar* end);

  static void on_start(void* self, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                       int namespace_count, const xmlChar** namespaces, int attribute_count, int defaulted,
                       const xmlChar** attributes);
  static void on_end(void* self, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri);
  static void on_characters(void* self, const xmlChar* text, int length);
  static void on_comment(void* self, const xmlChar* text);
  static void on_instruction(void* self, const xmlChar* target, const xmlChar* data);
  static void on_entity_declaration(void* self, const xmlChar* name, int type, const xmlChar* public_id,
                                    const xmlChar* system_id, xmlChar* content);
  static void on_unparsed_entity(void* self, const xmlChar* name, const xmlChar* public_id,
                                 const xmlChar* system_id, const xmlChar* notation);
  static void on_reference(void* self, const xmlChar* name);
  static void on_error(void* self, xmlErrorPtr error);
  static void on_document_type(void* self, const xmlChar* name, const xmlChar* public_id, const xmlChar* system_id);

  struct ElementBlock;
  mutable std::shared_ptr<ElementBlock> spare_;  // the block of the last element tree
  DocumentType document_type_;
  std::string label_;
  XmlStream::Raise raise_;
  ScannedFile file_;
  xmlParserCtxtPtr parser_ = nullptr;
  std::string error_;
  std::uint64_t error_line_ = 0;  // set when the error is the markup scan's
  bool ended_ = false;
  std::vector<Event> events_;
  std::vector<Attribute> attributes_;
  std::vector<Declaration> declarations_;
  std::string store_;
  std::size_t pos_ = 0;
  bool started_ = false;  // pos_ names an event
  bool held_ = false;
  std::size_t held_from_ = 0;
  // Character data not yet closed by another event: the store's characters from pending_from_.
  bool pending_ = false;
  std::size_t pending_from_ = 0;
  int open_ = 0;  // elements open in the parser
  bool empty_open_ = false;  // the last start was an empty element, its end not yet seen
  struct Open {
    const char* local;
    const char* prefix;
    const char* uri;
  };
  std::vector<Open> stack_;
};

}  // namespace varnu::xml
