#pragma once
// A byte-level scan that runs ahead of libxml2 and stops a document before the parser reaches a
// start tag whose cost grows with the square of its size.
//
// libxml2 (2.9) checks each attribute of a start tag against every earlier one, and looks each
// prefix up through every namespace declaration in scope, so one tag with a hundred thousand
// attributes takes many seconds. The scan follows the markup as the parser will read it (text,
// tags, quoted values, comments, CDATA, instructions, the document type, HTML's raw script and
// style text) across block boundaries, counts the attributes of each start tag and the
// namespace declarations in scope, and reports the first tag past a limit together with the
// line it starts on. A document whose declared encoding would make the parser read bytes the
// scan cannot follow is stopped too, at its declaration.
//
// HTML is read the way libxml2's recovering push parser reads it. Where that reading depends on
// something a byte scan cannot know, the scan follows every possible reading at once and stops
// the page when any of them passes a limit; a page whose reading it cannot bound at all (a NUL
// character, an instruction or document type named in non-ASCII letters) is stopped as well.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace varnu::xml {

// Real documents carry a handful of attributes per tag (a few hundred in the largest style
// definitions) and a few dozen namespaces. Two thousand keeps every real file well inside,
// while the parser's worst case at the limit stays a few milliseconds per tag: about as much
// again as building the tag's attributes costs, instead of seconds.
inline constexpr std::size_t kMaxAttributesPerTag = 2048;
inline constexpr std::size_t kMaxNamespacesInScope = 2048;

enum class MarkupSyntax : std::uint8_t { Xml, Html };

struct MarkupLimitValues {
  std::size_t attributes_per_tag = kMaxAttributesPerTag;
  std::size_t namespaces_in_scope = kMaxNamespacesInScope;
};

// Thrown by readers that stop at the scan's report; `what()` is the reason alone (a reader that
// names its document rewords it, see html::PageRefused).
class MarkupLimitExceeded : public varnu::Error {
 public:
  MarkupLimitExceeded(std::uint64_t line, const std::string& reason)
      : varnu::Error(varnu::ErrorCode::Limit, reason, varnu::Position{varnu::Position::kUnknown, line}),
        line_(line) {}
  std::uint64_t line() const { return line_; }

 private:
  std::uint64_t line_;
};

class MarkupLimits {
 public:
  explicit MarkupLimits(MarkupSyntax syntax = MarkupSyntax::Xml, MarkupLimitValues limits = {});
  ~MarkupLimits();
  MarkupLimits(MarkupLimits&&) noexcept;
  MarkupLimits& operator=(MarkupLimits&&) noexcept;
  MarkupLimits(const MarkupLimits&) = delete;
  MarkupLimits& operator=(const MarkupLimits&) = delete;

  // Scans the next `n` bytes of the document and says how many of them may go to the parser:
  // all of them, or, once the scan stopped, those before the offending construct (none when it
  // began in an earlier block, or when the scan had stopped before).
  std::size_t admit(const char* data, std::size_t n);
  std::size_t admit(std::string_view bytes) { return admit(bytes.data(), bytes.size()); }
  // The same for a reader that stops at the report: throws MarkupLimitExceeded.
  void check(const char* data, std::size_t n);

  bool over() const { return !reason_.empty(); }
  // Why the scan stopped, naming the limit ("a start tag has more than 2048 attributes"), and
  // the line (counted from 1) where the offending construct starts.
  const std::string& reason() const { return reason_; }
  std::uint64_t line() const { return line_; }
  // "<label> cannot be read: line N: <reason>", the readers' form of a refusal.
  std::string message(std::string_view label) const;

  // HTML: the number of bytes, counted from the document's start, after which every reading is
  // between constructs; the parser can be handed a document up to there without ever meeting
  // the end of its input inside a tag, a comment or a document type.
  std::uint64_t settled() const;
  // HTML: everything scanned so far goes to the parser, though some reading is inside a
  // construct; from here on the scan also follows the reading in which the parser gave that
  // construct up at the end of its input.
  void handed_over();

  struct Machine;

 private:
  void start(const unsigned char* head, std::size_t n);
  void scan_block(const unsigned char* data, std::size_t n);
  const unsigned char* skip(const Machine& m, const unsigned char* b, const unsigned char* e) const;
  const unsigned char* scan_xml(Machine& m, const unsigned char* block, const unsigned char* p,
                               const unsigned char* e);
  const unsigned char* scan_html_tag(Machine& m, const unsigned char* block, const unsigned char* p,
                                     const unsigned char* e);
  void step(Machine& m, unsigned char c, std::uint64_t at);
  void step_xml(Machine& m, unsigned char c, std::uint64_t at);
  void step_html(Machine& m, unsigned char c, std::uint64_t at);
  void begin_xml_start_tag(Machine& m, unsigned char c);
  void step_xml_start_tag(Machine& m, unsigned char c);
  void close_xml_value(Machine& m);
  void count_xml_attribute(Machine& m, bool declares_namespace);
  void end_xml_start_tag(Machine& m, bool empty);
  void end_xml_end_tag(Machine& m);
  void step_xml_doctype(Machine& m, unsigned char c);
  void step_html_tag(Machine& m, unsigned char c, std::uint64_t at);
  void step_html_doctype(Machine& m, unsigned char c, std::uint64_t at);
  void end_html_start_tag(Machine& m, bool self_closing, std::uint64_t at);
  void end_html_end_tag(Machine& m, std::uint64_t at);
  void count_html_attribute(Machine& m);
  void fork(const Machine& m, int state);
  void merge();
  void trip(const Machine& m, std::string reason);
  void trip_at(std::uint64_t line, std::uint64_t at, std::string reason);
  void check_encoding(std::string_view name, std::uint64_t line, std::uint64_t at);
  void end_declaration(Machine& m);

  MarkupSyntax syntax_;
  MarkupLimitValues limits_;
  std::vector<Machine> machines_;
  std::vector<Machine> forks_;  // readings split off inside the block being scanned
  bool started_ = false;
  std::string head_;  // the first bytes, until the encoding can be told from four of them
  unsigned width_ = 1;
  bool little_endian_ = false;
  int double_byte_ = 0;  // lead bytes of a double-byte encoding: 0 none, 1 Shift_JIS, 2 others
  std::string carry_;    // a code unit split between blocks
  std::vector<std::uint32_t> units_;
  std::uint64_t declaration_at_ = 0;  // where an XML declaration can start: after a byte-order mark
  std::uint64_t offset_ = 0;          // bytes scanned before the current block
  std::string reason_;
  std::uint64_t line_ = 0;
  std::uint64_t stop_at_ = 0;  // offset of the construct that passed a limit
};

}  // namespace varnu::xml
