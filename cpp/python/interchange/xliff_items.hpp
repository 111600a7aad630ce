#pragma once
// The units of an XLIFF file as Data records, built natively. A simple record without a
// plural-form id becomes its Data here (its numbered notes its comments), and so does a complex
// unit of the shapes the core's unit builder reads; every other record goes through the XLIFF
// extractor's element_unit, which links the plural groups in the extractor's plural_groups.
// The whole-document road puts the units straight into its map; the extractor's road hands them
// out a batch at a time, the forms of a gettext plural group held back until the group ends.

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/record_slots.hpp"
#include "core/interchange/record_reader.hpp"
#include "interchange/unit_records.hpp"

namespace varnu::pyinterchange {

namespace py = pybind11;

// The Data of the simple records that carry all their unit holds.
class XliffSimpleUnits {
 public:
  // `records`: the converter whose shared texts (keys, locales, file-level values) this uses.
  XliffSimpleUnits(const pybind::ModelClasses& model, UnitRecords& records);

  // Whether build() makes the unit of `record`: a simple record whose id is no plural form's
  // and whose note keys are all numbered. The others are the extractor's to read.
  bool takes(const interchange::Record& record);
  // The Data of the record takes() accepted last; with `fold`, its one translation folded into
  // it (folds()).
  py::object build(const interchange::Record& record, bool fold = false);
  // Whether the unit of `record` folds its translation into `locale` as a document of that one
  // target locale folds a unit as read, with nothing to undo but the move: it has no target of its
  // own and that one translation only.
  static bool folds(const interchange::Record& record, const std::string& locale) {
    return !record.target && record.targets.size() == 1 && record.targets.front().first == locale;
  }

 private:
  // A text the unit before had at the same place (a file's units carry the same keys, locales
  // and file-level values in the same order): its str object, found without a lookup.
  struct Kept {
    std::string text;
    py::object object;
  };
  const py::object& kept_text(std::vector<Kept>& kept, std::size_t at, const std::string& text);

  UnitRecords& records_;
  std::vector<Kept> keys_, values_, locales_;
  pybind::RecordSlots data_, target_data_, comment_;
  py::object statuses_get_, unknown_;
  std::vector<std::pair<std::string, py::object>> status_of_;  // a handful of status words
  // The notes of the record takes() accepted last, in their order: (number, text).
  std::vector<std::pair<long long, const std::string*>> notes_;
};

// The extractor's road: (unit id, Data) items a batch of records at a time.
class XliffItems {
 public:
  // `extractor` is an XLIFF extractor whose header is settled: its version and target locale set
  // the builder, its element_unit() reads the units left to it, its plural_groups is the
  // reading's. Without `build_complex`, every complex unit is read by element_unit.
  XliffItems(const py::object& extractor, bool build_complex);
  ~XliffItems();
  XliffItems(const XliffItems&) = delete;
  XliffItems& operator=(const XliffItems&) = delete;

  // The items released by the next batch of at most `limit` records of `reader`; once the
  // records have ended, the items still held, then None. A unit that fails to be read fails
  // after the items before it: the call returns those, and the next one raises. `events`: the
  // reader's records come from the event reader, whose complex ones carry their element alone;
  // one left to element_unit is given the markup the record reader would have given.
  py::object read(interchange::RecordReader& reader, py::handle file, std::size_t limit, bool events = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnu::pyinterchange
