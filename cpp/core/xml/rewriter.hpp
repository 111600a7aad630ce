#pragma once
// The streaming XML rewriter: a document copied from the parser's events to the one XML writer
// node by node as it is read, except its records (a TMX `tu`, an XLIFF `trans-unit`), each of
// which is collected whole as a small tree, handed to the format's handler to change, written,
// and dropped. Memory holds the open elements' names and namespaces, one record and the
// comments after the root, each within a limit.
//
// The output is the parsed document written again, always UTF-8 with a fresh declaration:
// names keep their prefixes, a namespace declaration that repeats the binding in scope is left
// out, attributes keep their order, the document type keeps its name and identifiers (not its
// internal subset); quoting, empty-element tags and CDATA sections are the writer's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/io/sink.hpp"
#include "core/xml/xml_events.hpp"

namespace varnu::xml {

// Limits of one buffered record and of what follows the root.
inline constexpr std::uint64_t kMaxRecordElements = 250000;
inline constexpr std::uint64_t kMaxRecordCharacters = 67108864;
inline constexpr std::uint64_t kMaxEpilogBytes = 16777216;

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// The value errors of the rewriter (ErrorCode::Caller: the text is the whole message).
class RewriteError : public varnu::Error {
 public:
  explicit RewriteError(std::string message) : varnu::Error(varnu::ErrorCode::Caller, std::move(message)) {}
  RewriteError(varnu::Message message) : varnu::Error(varnu::ErrorCode::Caller, std::move(message)) {}
};

struct RecordAttribute {
  // The name as written ("xml:lang", "p:a", "a"), or empty with `uri` and `local` given: the
  // writer then finds or declares a prefix.
  std::string name;
  std::string local;
  std::string uri;
  std::string value;
};

// A node a handler puts into a record: an element (its text held as Text children) or a text.
struct RecordNode {
  enum class Kind : std::uint8_t { Element, Text };
  Kind kind = Kind::Element;
  std::string name;   // as written, or empty: resolved from uri and local
  std::string local;
  std::string uri;
  std::string value;  // Text
  std::vector<RecordAttribute> attributes;
  std::vector<RecordNode> children;

  static RecordNode text(std::string value) {
    RecordNode n;
    n.kind = Kind::Text;
    n.value = std::move(value);
    return n;
  }
};

// One record as the parser's events of its element (index 0 is its start), with the changes a
// handler asks for; nothing of it is copied until it is written.
class Record {
 public:
  using Index = std::size_t;
  static constexpr Index npos = static_cast<Index>(-1);

  // `storage` is memory a previous record gave back (`release_storage`), reused so that a
  // pass over many records allocates its element table once.
  Record(const XmlEvents& events, std::size_t first, std::size_t last, std::vector<std::size_t> storage = {});
  std::vector<std::size_t> release_storage() { return std::move(end_of_); }

  Index size() const { return size_; }
  const XmlEvents::Event& event(Index i) const { return events_.at(first_ + i); }
  bool is_element(Index i) const { return event(i).kind == XmlEvents::Kind::Start; }
  bool is_text(Index i) const { return event(i).kind == XmlEvents::Kind::Text; }
  // The index of the end event of the element that starts at `i` (`i` itself when empty).
  Index end_of(Index i) const { return end_of_[i]; }
  std::string_view local(Index i) const { return XmlEvents::view(event(i).local); }
  std::string_view uri(Index i) const { return XmlEvents::view(event(i).uri); }
  // The element's prefix followed by a colon ("x:"), or "".
  std::string prefix(Index i) const;
  // The characters of a text event.
  std::string_view text(Index i) const { return events_.text(event(i).text); }
  // The attribute `local` in no namespace.
  std::optional<std::string_view> attribute(Index i, std::string_view local) const;
  // xml:lang when present and not empty, else a plain lang when present, else "".
  std::string_view language(Index i) const;
  // The first direct child element of `i` whose local name is `local`, or npos.
  Index find_child(Index i, std::string_view local) const;
  // Calls visit(child) for each direct child element of `i` in order.
  template <class Visit>
  void child_elements(Index i, Visit visit) const {
    for (Index j = i + 1; j < end_of_[i]; j = end_of_[j] + 1)
      if (is_element(j)) visit(j);
  }

  // The content of element `i` becomes `nodes`; its tag and attributes stay.
  void replace_content(Index i, std::vector<RecordNode> nodes);
  // `node` is written just before the event at `i` (a child's start, a text, an end tag).
  void insert_before(Index i, RecordNode node);

  struct Replacement {
    Index element;
    std::vector<RecordNode> nodes;
  };
  struct Insertion {
    Index before;
    RecordNode node;
  };
  const std::vector<Replacement>& replacements() const { return replacements_; }
  const std::vector<Insertion>& insertions() const { return insertions_; }

 private:
  const XmlEvents& events_;
  std::size_t first_;
  Index size_;
  std::vector<Index> end_of_;
  std::vector<Replacement> replacements_;
  std::vector<Insertion> insertions_;
};

// What a format does with the document: it sees the start and end of every element outside
// records, and changes each record before it is written.
class RecordHandler {
 public:
  virtual ~RecordHandler() = default;
  virtual void open(const XmlEvents& events) { (void)events; }
  virtual void close(std::string_view local) { (void)local; }
  virtual void record(Record& record) = 0;
};

// Copies the document `events` reads into `sink`, handing every element whose local name is
// `record_name` (met outside a record, at any depth) to `handler`. `poll` runs before every
// event and before every epilog chunk; it stops the pass by throwing. On any failure the
// writer is aborted (and so the sink) and the error propagates.
void rewrite(XmlEvents& events, varnu::io::Sink& sink, std::string_view record_name, RecordHandler& handler,
             const std::function<void()>& poll);

// The same from a file, with the readers' safety settings and markup limits; `label` names the
// file in the parser's messages.
void rewrite_file(const std::string& path, const std::string& label, varnu::io::Sink& sink,
                  std::string_view record_name, RecordHandler& handler, const std::function<void()>& poll);

}  // namespace varnu::xml
