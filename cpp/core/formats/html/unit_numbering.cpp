/*
 * Turns the walk's actions into numbered units: a unit's record waits in one of three lists until
 * a pop action hands it out, or goes out at once when it is a direct image. A running index that
 * is not reset becomes the end of each id, so the actions must come in the walk's order, and two
 * callers feeding the same actions get the same ids. The list of released units belongs to the
 * latest action alone, so a caller reads it before the next one.
 */
#include "core/formats/html/unit_numbering.hpp"

#include <algorithm>
#include <utility>

namespace varnu::html {

namespace {

// The host's lower() of a meta name, as far as it decides whether the name is one of the two
// that hold text: ASCII letters, and the Kelvin sign, which lowers to "k".
std::string meta_name(std::string_view name) {
  // Near the end of the name, compare sees fewer than three bytes and finds them unequal, so a cut
  // sequence is copied byte by byte. For the Kelvin sign the loop's own step and the extra two
  // pass its three bytes.
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool by_ordinal(const NumberedUnit& a, const NumberedUnit& b) { return a.ordinal < b.ordinal; }

}  // namespace

// A block gets a key even when its text is empty, while an image or meta of white space gets none.
// The meta name is not stripped, so " keywords" is no unit.
std::string unit_key(const Action& action) {
  switch (action.kind) {
    case ActionKind::Block:
      return "html:" + action.block.tag;
    case ActionKind::Image:
      if (action.text && !strip(*action.text).empty()) return "html:img.alt";
      return {};
    case ActionKind::Meta: {
      if (!action.second || strip(*action.second).empty()) return {};
      const std::string name = meta_name(action.text.value_or(std::string()));
      if (name == "description" || name == "keywords") return "html:meta." + name;
      return {};
    }
    default:
      return {};
  }
}

// Consumes the unit: its strings are moved into the released list, and the caller drops what is
// left.
void UnitNumbering::hand_out(NumberedUnit& unit) {
  // The one place where units get their ids.
  unit.id = unit.key;
  unit.id += ':';
  unit.id += std::to_string(index_++);
  released_.push_back(std::move(unit));
}

void UnitNumbering::release(std::vector<NumberedUnit>& units) {
  for (NumberedUnit& unit : units) hand_out(unit);
  units.clear();
}

Numbered UnitNumbering::take(const Action& action) {
  released_.clear();
  switch (action.kind) {
    case ActionKind::Block:
    case ActionKind::Image:
    case ActionKind::Meta: {
      std::string key = unit_key(action);
      // Returning before the index is touched keeps the ids free of gaps.
      if (key.empty()) return Numbered::None;
      NumberedUnit unit{action.ordinal, action.element, std::move(key), {}};
      if (action.kind == ActionKind::Meta) {
        head_meta_.push_back(std::move(unit));
      } else if (action.kind == ActionKind::Block ? action.in_head : action.placement == Placement::Head) {
        head_.push_back(std::move(unit));
      } else if (action.kind == ActionKind::Block || action.placement == Placement::Park) {
        body_.push_back(std::move(unit));
      } else {
        waiting_ = Waiting::Direct;
        hand_out(unit);
        return Numbered::Released;
      }
      return Numbered::Held;
    }
    case ActionKind::PopBody: {
      // The units that started inside the block that ended, in the order they started; mostly
      // all that wait, and already in that order.
      const auto outside = [&](const NumberedUnit& u) { return u.ordinal < action.ordinal || u.ordinal >= action.stop; };
      // Blocks are built at their end, so a paragraph 4 inside block 3 arrives first: the list 4,
      // 3 with a pop of 3 .. 5 has nothing outside and is sorted to 3, 4. The stop itself is
      // outside.
      if (std::any_of(body_.begin(), body_.end(), outside)) {
        auto first = std::stable_partition(body_.begin(), body_.end(), outside);
        std::vector<NumberedUnit> inside(std::make_move_iterator(first), std::make_move_iterator(body_.end()));
        body_.erase(first, body_.end());
        std::stable_sort(inside.begin(), inside.end(), by_ordinal);
        waiting_ = Waiting::Body;
        release(inside);
      } else {
        if (!std::is_sorted(body_.begin(), body_.end(), by_ordinal))
          std::stable_sort(body_.begin(), body_.end(), by_ordinal);
        waiting_ = Waiting::Body;
        release(body_);
      }
      return released_.empty() ? Numbered::None : Numbered::Released;
    }
    case ActionKind::PopHead:
      if (!std::is_sorted(head_meta_.begin(), head_meta_.end(), by_ordinal))
        std::stable_sort(head_meta_.begin(), head_meta_.end(), by_ordinal);
      if (!std::is_sorted(head_.begin(), head_.end(), by_ordinal))
        std::stable_sort(head_.begin(), head_.end(), by_ordinal);
      waiting_ = Waiting::Head;
      // The metas take the lower indexes even when a head block started earlier: on a fresh
      // numbering, block 0 and description meta 1 leave as meta index 0, then block index 1.
      release(head_meta_);
      release(head_);
      return released_.empty() ? Numbered::None : Numbered::Released;
    case ActionKind::Language:
      break;
  }
  return Numbered::None;
}

}  // namespace varnu::html
