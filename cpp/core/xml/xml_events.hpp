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
//
// Asked to parse ahead, the reader leaves libxml2's parse and the capture of its events to a
// thread of its own, a few blocks ahead of the caller, so that a caller with work of its own per
// event costs the read the larger of the two rather than their sum. The caller sees the same
// events, and the same errors at the same lines, as when it parses itself: each block's events
// come with the parser's position once it had read the block, and a block that failed shows
// none of its events, as when the caller's own read() failed on it.

#include <libxml/parser.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

  // OnOwnThread parses on a thread of the reader's own, for a file of more than a few blocks in
  // a process that may run on more than one processor; otherwise in the caller's thread.
  enum class Parse : std::uint8_t { InCaller, OnOwnThread };

  XmlEvents(const std::string& path, std::string label, XmlStream::Raise raise, Parse parse = Parse::InCaller);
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
  const DocumentType& document_type() const { return source_ != nullptr ? source_->document_type_ : document_type_; }
  // Whether the parse runs on a thread of its own.
  bool parses_ahead() const { return source_ != nullptr; }

 private:
  static std::string qualified(const char* prefix, const char* local);
  // Parses the next piece of the file; false once the document has ended.
  bool parse_more();
  // The parse ahead's parse_more: the next block's events, taken from the parsing thread.
  bool take_more();
  void parse_ahead();
  void receive(std::unique_lock<std::mutex>& lock);
  // The events the caller may read: those of the blocks taken.
  std::size_t visible() const { return source_ != nullptr ? visible_ : events_.size(); }
  std::size_t compact(std::size_t cut);
  // Moves the spans of the events from `first_event` and of the attributes from
  // `first_attribute` on by the amounts given; unsigned, so an amount of 0 - n moves them back.
  static void shift(std::vector<Event>& events, std::size_t first_event, std::vector<Attribute>& attributes,
                    std::size_t first_attribute, std::size_t text, std::uint32_t attribute, std::uint32_t declaration);
  void stop(const std::string& what);
  void flush_text();
  Event& add(Kind kind);
  void grow_events();
  Span keep(std::string_view text);
  // Into `value`, in place: a span handed back in registers and stored with its attribute makes
  // the next load of it wait for the stores.
  void keep_attribute_value(const xmlChar* begin, const xmlChar* end, Span& value);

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
  std::optional<ScannedFile> file_;  // none when the parse runs ahead
  xmlParserCtxtPtr parser_ = nullptr;
  // The dictionary of the parser that owns the names, and its interned name of the XML namespace,
  // kept as the parser is made: they never change, and the parser's own record is written all the
  // time by the thread that parses ahead.
  xmlDictPtr names_ = nullptr;
  const char* xml_namespace_ = nullptr;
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
  // Of the parser that runs ahead, since the block now parsed began: where the events stand after
  // the last end at the shallowest depth among its ends (none: no end yet), and that depth, noted
  // as each end is made so that carry_tail need not look at every event again.
  static constexpr std::size_t kNoEnd = static_cast<std::size_t>(-1);
  std::size_t shallow_cut_ = kNoEnd;
  int shallow_depth_ = 0;
  int open_ = 0;  // elements open in the parser
  bool empty_open_ = false;  // the last start was an empty element, its end not yet seen
  struct Open {
    const char* local;
    const char* prefix;
    const char* uri;
  };
  std::vector<Open> stack_;

  // --- the parse ahead: a reader in the caller's mode, run by a thread of this one ----------
  // What the parser had done after one block: where its events end, where it stood, and how the
  // block ended, as parse_more leaves it.
  struct Mark {
    std::size_t events = 0;
    std::uint64_t line = varnu::Position::kUnknown, column = varnu::Position::kUnknown;
    std::string error;
    std::uint64_t error_line = 0;
    bool ended = false;
    bool more = true;
  };
  // The events of one or more blocks.
  struct Batch {
    std::vector<Event> events;
    std::vector<Attribute> attributes;
    std::vector<Declaration> declarations;
    std::string store;
    std::vector<Mark> marks;
    std::exception_ptr failure;
    void clear();
  };
  bool fill(Batch& batch);
  // Moves the events a batch ends with after its last close of an element at the shallowest
  // depth among the block's ends, with an open run's characters, into `carry_`.
  void carry_tail(Batch& batch, std::size_t block_from);
  // Batches parsed ahead at most: enough for the parse to go on while the caller works on a
  // long unit, and for the caller to go on while the parsing thread, once there is room again,
  // waits to be woken on a busy machine; few enough to hold little.
  static constexpr std::size_t kBatchesAhead = 8;
  // The open run of character data a batch carries over to the next one at most.
  static constexpr std::size_t kCarriedText = 16 * 1024;

  std::unique_ptr<XmlEvents> source_;  // the parsing reader; null when the caller parses
  std::deque<Mark> marks_;             // of the blocks merged but not yet taken
  std::size_t visible_ = 0;
  // The parser's position after the last block taken; unknown before it has any input.
  std::uint64_t line_ = varnu::Position::kUnknown, column_ = varnu::Position::kUnknown;
  std::mutex mutex_;
  std::condition_variable ready_changed_;  // the caller waits here for a batch
  std::condition_variable room_;           // the parsing thread waits here for room
  std::deque<Batch> ready_;
  std::vector<Batch> spare_batches_;  // merged, handed back for the parsing thread to fill again
  bool taker_waits_ = false;
  bool parser_waits_ = false;
  std::exception_ptr failure_;  // what the parsing thread threw, once taken
  std::exception_ptr failure_after_;  // what it threw after the blocks still to be taken
  bool parse_here_ = false;  // no thread could be started
  // The parsing thread's: the events after a batch's last cut and an open run's characters,
  // its spans counted from the first carried event's values, for the next batch.
  struct Carry {
    std::vector<Event> events;
    std::vector<Attribute> attributes;
    std::vector<Declaration> declarations;
    std::string store;
    Mark mark;  // where the parser stood once it had read the block of the carried events
  } carry_;
  bool stop_ = false;
  std::thread parser_thread_;
};

}  // namespace varnu::xml
