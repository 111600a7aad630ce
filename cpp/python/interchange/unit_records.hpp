#pragma once
// Plain units of the core's unit builders as the Python model's Data records, field for field:
// the one conversion for every format whose units the core builds. Empty maps and lists, and
// metadata a unit has none of, stay the records' defaults made on first reading.

#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bindings.hpp"
#include "common/record_slots.hpp"
#include "core/interchange/plural_groups.hpp"
#include "core/interchange/unit.hpp"
#include "core/text/text_map.hpp"

namespace varnu::pyinterchange {

namespace py = pybind11;

class UnitRecords {
 public:
  explicit UnitRecords(const pybind::ModelClasses& model);

  py::object data(const interchange::Unit& unit);
  // As data(unit), where `id` is the str of `id_text`, the unit id it is put under: an extension
  // value of that text is that str, not a second one.
  py::object data(const interchange::Unit& unit, std::string_view id_text, const py::object& id);

  // A str of a text that repeats across a file (keys, locales, file-level values): one object.
  // A new reference: a later call may start the texts over, so none is held in the map alone.
  py::object shared_text(std::string_view text);

 private:
  struct Segment {
    py::object tag_map;  // None for a segment without codes
    py::object parts;    // None for a segment without parts
  };
  Segment segment(const interchange::UnitSegment& segment);
  const py::object& member(const py::object& enumeration, std::string_view value);

  static constexpr std::size_t kSharedTexts = 4096;
  // The texts last found, looked at before the map: a unit's locales and keys are those of the
  // unit before it, and a scan of a few is cheaper than hashing the text.
  struct Recent {
    std::string_view text;
    const py::object* object = nullptr;
  };
  static constexpr std::size_t kRecentTexts = 8;

  const pybind::ModelClasses& m_;
  py::object statuses_, tie_types_;
  // The records a unit makes many of, filled in place of calling their classes.
  pybind::RecordSlots text_part_, code_part_, tie_data_, data_, target_data_, meta_, comment_;
  varnu::text::TextMap<py::object> texts_;
  std::array<Recent, kRecentTexts> recent_{};
  std::size_t next_recent_ = 0;
  // Status and tie type values: a dozen at most, found by a scan.
  std::vector<std::pair<std::string_view, py::object>> members_;
  py::object kind_key_;
};

// The plural text a later form gave the first form of its group (PluralGroups::take_completion),
// set on that form's Data: its Plural's variant and its po_msgid_plural.
void complete_plural_root(py::handle data, const std::string& variant);

// The native PluralGroups behind the Python object `groups` (a PluralGroups of this module).
interchange::PluralGroups& plural_groups_of(py::handle groups);

}  // namespace varnu::pyinterchange
