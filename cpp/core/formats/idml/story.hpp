#pragma once
// Rewriting one IDML story as a stream: everything inside the story's document element is
// written back as it was read, except the text of the paragraphs a plan translates.
//
// The story is parsed by libxml2 as a stream of SAX events, without building a tree: everything
// between outermost ParagraphStyleRange elements is written as it comes, and one outermost
// paragraph at a time (a table inside a paragraph holds paragraphs of its own) is held as its
// written bytes with a slot for each Content element's leading text, filled by the plans as its
// paragraphs end. What comes before or after the document element (the declaration, a document
// type, comments and processing instructions) is not written: the story starts with a fresh UTF-8
// declaration. An element between paragraphs keeps its empty or open-and-closed form; inside a
// held paragraph an element without children is written empty. Entity references other than the
// predefined ones are refused, in text and in attribute values alike.
//
// Paragraph numbering is the reader's: paragraphs that yield a unit, numbered from 0 in the order
// their elements end. A paragraph's text is the text of the Content elements (and a line for each
// Br) under its direct CharacterStyleRange children whose nearest enclosing ParagraphStyleRange
// is that paragraph; it yields a unit when that text holds anything but white space.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace varnu::idml {

class StoryError : public varnu::Error {
 public:
  using varnu::Error::Error;
};

// One paragraph's replacement. A tagged plan carries the target's runs in their order, each a
// character style and its text; the empty style stands for text outside every styled range.
// The runs go to the paragraph's ranges that hold a Content element, in order, each to the next
// range of its style; where the order cannot be kept so, the plan is placed as plain text: the
// whole target text in the first range that holds a Content element, every other range emptied.
struct Plan {
  std::uint64_t paragraph_index = 0;
  std::string target_text;
  bool tagged = false;
  std::vector<std::pair<std::string, std::string>> range_texts;
};

// The plans of one story in ascending paragraph order, asked for by rising paragraph numbers.
class Plans {
 public:
  virtual ~Plans() = default;
  // The plan for exactly this paragraph, or null; plans below `index` are dropped.
  virtual const Plan* take(std::uint64_t index) = 0;
};

// The story's bytes: up to `size` into `out`, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(char* out, std::size_t size) = 0;
};

using Emit = std::function<void(std::string_view)>;
// Throws to stop the pass (cancellation).
using Poll = std::function<void()>;

// Copies the story from `in` to `out`, applying the plans. Messages: "IDML Story XML has no
// document element", "IDML Story XML ended before its document element closed", and the parser's
// own for malformed XML (all of code Syntax).
void rewrite_story(ByteSource& in, const Emit& out, Plans& plans, const Poll& poll);

// Whether each paragraph of the story yields a unit, in the order the paragraphs end: the
// numbering rule above, for those who check a reader against it.
std::vector<bool> paragraph_units(ByteSource& in);

}  // namespace varnu::idml
