#pragma once
// A translation unit as plain values: what the unit builders make of an element and what the
// writers take, free of any host type. A binding turns it into its own records field for field;
// empty containers and absent values are the records' defaults.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interchange/keyed_pairs.hpp"
#include "core/interchange/record_reader.hpp"

namespace varnu::interchange {

// One inline code of a segment, numbered "c<order>" in reading order.
struct UnitCode {
  std::string id;
  std::string_view type;  // a tie type's value: "custom.open", "b.close", ...
  TextPairs attributes;   // in document order; a namespaced name as "{uri}name"
  std::string attribute_data;
  std::size_t position = 0;  // code points of text before the code
  std::size_t order = 0;
  std::optional<std::string> pair_id;
  std::string original_name;
  std::optional<std::string> original_text;
};

// A run of text, or (is_code) the segment's code of index `code` at that place.
struct UnitPart {
  bool is_code = false;
  std::string text;
  std::size_t code = 0;
};

// A segment's text; its codes and parts only when it holds inline markup.
struct UnitSegment {
  std::string text;
  std::vector<UnitCode> codes;
  std::vector<UnitPart> parts;
  bool tagged() const { return !codes.empty() || !parts.empty(); }
};

struct UnitOrigin {
  std::optional<std::string> system, project, creator;
};

struct UnitComment {
  std::string context;
  std::optional<std::string> timestamp;
  std::optional<UnitOrigin> origin;
  std::optional<std::string> context_key;
  std::optional<std::string_view> kind;  // the gettext comment kind, filed under po_comment_kind
};

struct UnitMeta {
  std::optional<std::string> usage_count;  // decimal digits, of any length
  std::optional<std::string> last_used, created, updated;
  TextPairs extensions;
};

// The unit before or after this one, as the unit names it.
struct UnitNeighbour {
  std::optional<std::string> unit_id, source, target;
};

struct UnitPlural {
  std::string variant;
  std::string index;  // filed under gettext_index
};

struct UnitTarget {
  std::string locale;
  bool has_text = true;  // the segment's text, else no text
  std::string_view status = "unknown";  // a translation status's value
  UnitSegment segment;
  // The text, codes and parts are the unit's own target segment's, one tag map held by both.
  bool shares_unit_target = false;
};

struct Unit {
  UnitSegment source;
  // The unit's own target (the requested language); its text counts only with has_target, its
  // codes always.
  UnitSegment target;
  bool has_target = false;
  std::vector<UnitTarget> targets;
  std::optional<UnitPlural> plural;
  std::optional<UnitMeta> meta;
  std::string_view status = "unknown";
  std::vector<UnitComment> comments;
  std::optional<UnitNeighbour> previous, next;
  KeyedPairs extensions;
};

// Folds the unit's translation into `locale` into its own target, status and text, as a
// document of that one target locale folds a unit as read, where the fold leaves nothing to
// undo but the move: the unit has no target of its own, no metadata and no inline codes, and
// that translation is its only one, carries the unit's status and has no codes either. False,
// the unit unchanged, for any other unit.
inline bool fold_target(Unit& unit, std::string_view locale) {
  if (unit.has_target || unit.meta || unit.targets.size() != 1 || !unit.source.codes.empty() ||
      !unit.target.codes.empty())
    return false;
  UnitTarget& target = unit.targets.front();
  if (target.locale != locale || target.status != unit.status) return false;
  if (!target.shares_unit_target) {
    if (target.segment.tagged()) return false;
    unit.target = std::move(target.segment);
  } else if (unit.target.tagged()) {
    return false;
  }
  unit.has_target = target.has_text;
  unit.targets.clear();
  return true;
}

}  // namespace varnu::interchange
