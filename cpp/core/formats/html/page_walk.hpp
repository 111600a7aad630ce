#pragma once
// The HTML page walk: libxml2's HTML push parser (recovery on, network off) driven chunk by
// chunk, its start, end, text and comment events turned straight into what the reader hands
// out, without building a tree. No text is lost: a block's unit keeps its own text and the
// inline elements reached through inline elements only; any other element inside a unit has a
// unit of its own (pre, script and style none), and the texts around it stay apart. Outside
// every unit, a container's text and inline elements form runs, units keyed by the container.
// Units are numbered by the start of their element (or run), built at its end, and the walk says
// when the ones that wait may go (the reader parks them meanwhile).
//
// Events are handled on an explicit stack of open elements: no recursion on the page's depth.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/xml/markup_limits.hpp"

namespace varnu::html {

// Elements whose own text is code or preformatted, never a unit's text.
inline constexpr std::array<std::string_view, 3> kOpaqueTags = {"pre", "script", "style"};

// The parser gave up before the page's end: the rest of the page would be lost.
class PageStopped : public varnu::Error {
 public:
  explicit PageStopped(std::string message) : varnu::Error(varnu::ErrorCode::Corrupt, std::move(message)) {}
};

// A start tag past the markup limits, refused before the parser read it: "<label> cannot be
// read: line N: <reason>", the label naming the page.
class PageRefused : public varnu::xml::MarkupLimitExceeded {
 public:
  PageRefused(const varnu::xml::MarkupLimitExceeded& e, const std::string& label)
      : varnu::xml::MarkupLimitExceeded(e) {
    reword({varnu::plain(label + " cannot be read: line " + std::to_string(e.line()) + ": " + e.what())});
  }
};

enum class CodeKind : std::uint8_t { Standalone = 0, Open = 1, Close = 2 };

struct Code {
  CodeKind kind = CodeKind::Standalone;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  // empty on a closing code
  std::int64_t pair = -1;                                       // -1: no pair
};

// A text run, or a code (an index into the block's codes).
struct Part {
  std::string text;
  std::int64_t code = -1;
};

struct Block {
  std::string tag;
  std::string source;
  bool tagged = false;  // holds inline codes; `parts` and `codes` are set
  std::vector<Part> parts;
  std::vector<Code> codes;
};

enum class ActionKind : std::uint8_t {
  Language = 0,  // text: the root's lang attribute, if any
  Block = 1,     // ordinal, in_head, block
  Meta = 2,      // ordinal, text: name, second: content (a head meta element)
  Image = 3,     // ordinal, text: alt, placement
  PopBody = 4,   // ordinal .. stop: the units that started inside an outermost block
  PopHead = 5,   // the head's units
};

// Where an image's text goes.
enum class Placement : std::uint8_t { Park = 0, Head = 1, Direct = 2 };

struct Action {
  ActionKind kind = ActionKind::Language;
  std::int64_t ordinal = 0;
  std::int64_t element = 0;  // Block, Meta, Image: the element's place among the page's start tags
  std::int64_t stop = 0;
  bool in_head = false;
  Placement placement = Placement::Direct;
  std::optional<std::string> text;
  std::optional<std::string> second;
  Block block;
};

// How the walk reads one element, for a listener that writes the page back: the unit the
// element opens (its text and inline elements are that unit's), the unit whose text holds it (an
// inline element inside a unit), and the unit one of its attributes is (an image's alt, a head
// meta's content). Units are named by their ordinal, the number the reader's ids follow.
struct ElementRole {
  std::int64_t unit = -1;
  std::int64_t owner = -1;
  std::int64_t attribute = -1;
  // An inline element with an opening and a closing code: its pair's number in the owner's
  // codes (the reader's pair id "pair" + this number).
  std::int64_t pair = -1;
};

// Every event of the page with the walk's reading of it, in page order. `attributes` is the
// parser's list: name, value (null when the source gave none), ..., null. An `owner` is the
// unit whose text the node stands in, or -1.
class PageListener {
 public:
  virtual ~PageListener() = default;
  virtual void start(std::string_view name, const char* const* attributes, const ElementRole& role) = 0;
  virtual void end(std::string_view name) = 0;
  // A container's run (its text and inline elements outside every unit) opens here.
  virtual void run(std::int64_t unit, std::string_view container) = 0;
  virtual void unit_end(std::int64_t unit) = 0;
  virtual void text(std::string_view text, std::int64_t owner) = 0;
  virtual void comment(std::string_view text, std::int64_t owner) = 0;
  virtual void instruction(std::string_view target, std::string_view data, std::int64_t owner) = 0;
  virtual void doctype() = 0;
};

class PageWalk {
 public:
  // The parser finds the page's encoding as it does for a file. `label` names the page in a
  // refusal ("HTML file '/path'").
  explicit PageWalk(std::string label = "HTML page");
  ~PageWalk();
  PageWalk(const PageWalk&) = delete;
  PageWalk& operator=(const PageWalk&) = delete;

  // Parses the next chunk and appends the actions it caused; `last` ends the page and raises
  // PageStopped when the parser stopped before the end. A start tag past the markup limits
  // raises PageRefused before the parser reads it.
  void feed(std::string_view chunk, bool last, std::vector<Action>& out);

  // Hears every event from the next chunk on; not owned. Null: nobody listens.
  void listen(PageListener* listener) noexcept;
  // Elements started so far.
  std::int64_t elements() const noexcept;
  // False (before the first chunk): blocks come without their texts and codes (parts, codes and
  // source empty), for a caller that needs only the units' numbers and places.
  void keep_texts(bool keep) noexcept;

  struct State;

 private:
  static constexpr std::size_t kEncodingBytes = 4;
  // Bytes held back for a chunk to end at a tag's end: beyond this they go in as they are.
  static constexpr std::size_t kMaxHeld = std::size_t{1} << 20;
  std::string_view begin(std::string_view head);
  void feed_page(std::string_view chunk, bool last, std::vector<Action>& out);

  std::string label_;
  std::unique_ptr<State> state_;
  bool begun_ = false;
  std::string held_;
  std::uint64_t fed_ = 0;  // bytes handed to the parser
  varnu::xml::MarkupLimits limits_{varnu::xml::MarkupSyntax::Html};
};

// The host's strip(): the Unicode white space at both ends of UTF-8 text.
std::string_view strip(std::string_view text);

}  // namespace varnu::html
