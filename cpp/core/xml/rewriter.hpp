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
  // The name as written ("xml:lang", "p:a", "a"). A created attribute may leave it empty and
  // give `uri` and `local`: the writer then finds or declares a prefix.
  std::string name;
  std::string local;
  std::string uri;
  std::string value;
};

// One node of a record. Element text is held as Text children (text and tails alike).
struct RecordNode {
  enum class Kind : std::uint8_t { Element, Text, Comment, Instruction };
  Kind kind = Kind::Element;
  std::string name;   // Element: as written (empty: resolved from uri and local); Instruction: target
  std::string local;  // Element
  std::string uri;    // Element
  std::string value;  // Text, Comment, Instruction data
  std::vector<std::pair<std::string, std::string>> declarations;  // (prefix, "" for default; namespace)
  std::vector<RecordAttribute> attributes;
  std::vector<RecordNode> children;
  // Made by a handler rather than read: its names are checked when it is written.
  bool created = false;

  static RecordNode text(std::string value) {
    RecordNode n;
    n.kind = Kind::Text;
    n.value = std::move(value);
    return n;
  }
  bool is_element() const { return kind == Kind::Element; }
  // The prefix of the written name with its colon ("x:"), or "".
  std::string_view prefix() const;
  // The value of the attribute named `local` in no namespace.
  const std::string* attribute(std::string_view local) const;
  // xml:lang when present and not empty, else a plain lang when present, else "".
  std::string language() const;
  // The first direct child element whose local name is `local`; its index, or npos.
  std::size_t find_child(std::string_view local) const;
};

// What a format does with the document: it sees the start and end of every element outside
// records, and changes each record before it is written.
class RecordHandler {
 public:
  virtual ~RecordHandler() = default;
  virtual void open(const XmlEvents& events) { (void)events; }
  virtual void close(std::string_view local) { (void)local; }
  virtual void record(RecordNode& record) = 0;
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
