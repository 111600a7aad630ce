#pragma once
// The one numbering of an HTML page's units, for the reader and for the page writer. The walk
// numbers elements as they start and builds units as they end; this turns its actions into the
// order units are handed out in and gives each its id: the unit's key, ":" and its place in that
// order. Head units wait for the head's end (description and keywords first), body units for
// their outermost block's end (in the order they started), an image outside every unit goes at
// once. Image texts and head metas that hold no text are no units and get no number.
//
// Only a small record per waiting unit is kept (its ordinals and key); whoever holds the units'
// contents keeps them by ordinal, in the order the numbering hands them out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/html/page_walk.hpp"

namespace varnu::html {

// What an action meant to the numbering.
enum class Numbered : std::uint8_t {
  None = 0,      // no unit: a language, an image or meta without text, or a pop with nothing
  Held = 1,      // a unit that waits (in the head or in its outermost block)
  Released = 2,  // units were handed out: `released()` names them
};

// Where the units handed out by one action were waiting.
enum class Waiting : std::uint8_t { Body = 0, Head = 1, Direct = 2 };

struct NumberedUnit {
  std::int64_t ordinal = 0;  // the walk's unit ordinal
  std::int64_t element = 0;  // the element's place among the page's start tags
  std::string key;           // "html:p", "html:img.alt", "html:meta.description", ...
  std::string id;            // key ":" index
};

// The key a unit of this action carries, or empty when the action holds no unit.
std::string unit_key(const Action& action);

class UnitNumbering {
 public:
  // Takes the walk's next action. After Released, `released()` lists the units handed out in
  // order and `waiting()` says where they were; a direct image is Released at once.
  Numbered take(const Action& action);
  const std::vector<NumberedUnit>& released() const noexcept { return released_; }
  Waiting waiting() const noexcept { return waiting_; }
  // Units handed out so far.
  std::int64_t count() const noexcept { return index_; }

 private:
  void hand_out(NumberedUnit& unit);
  void release(std::vector<NumberedUnit>& units);

  std::vector<NumberedUnit> body_;
  std::vector<NumberedUnit> head_meta_;
  std::vector<NumberedUnit> head_;
  std::vector<NumberedUnit> released_;
  Waiting waiting_ = Waiting::Body;
  std::int64_t index_ = 0;
};

}  // namespace varnu::html
