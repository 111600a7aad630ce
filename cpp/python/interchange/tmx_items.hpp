#pragma once
// The units of a TMX file as the extractor hands them out, built natively: (unit id, Data)
// items, a simple record's here, a complex unit's by the native unit builder. A unit the builder
// leaves to the extractor goes to the extractor's element reader, which from then on reads every
// complex unit, so that one registry keeps the plural groups and one counter the generated ids.
// The forms of a gettext plural group are held back until the group ends: no item leaves before
// a later form of its group could complete it.

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "core/interchange/record_reader.hpp"
#include "interchange/fresh_placeholders.hpp"
#include "interchange/tmx_units.hpp"

namespace varnu::pyinterchange {

namespace py = pybind11;

// The next batch of records, read and its complex units' fragments parsed without the GIL.
std::vector<interchange::Record> read_with_fragments(interchange::RecordReader& reader, py::handle file,
                                                     FragmentParser& parser, std::vector<FragmentDoc>& fragments,
                                                     std::size_t limit);

class TmxItems {
 public:
  // `extractor` is a TMX extractor whose header is settled: its languages, mode and domain set
  // the reading, and its element reader takes the units the builder leaves.
  explicit TmxItems(const py::object& extractor);
  ~TmxItems();
  TmxItems(const TmxItems&) = delete;
  TmxItems& operator=(const TmxItems&) = delete;

  // The items released by the next batch of at most `limit` records of `reader`; once the
  // records have ended, the items still held, then None.
  py::object read(interchange::RecordReader& reader, py::handle file, std::size_t limit);
  // The same items set straight into `data` under their unit ids, each shown to `watch` where one
  // is given; false once none are left. Given a list `repeats`, an item whose unit id `data`
  // already holds leaves the stored unit alone and is appended there as a (unit id, Data) pair,
  // unshown, for the caller to fold in by its own rule.
  bool read_into(interchange::RecordReader& reader, py::handle file, std::size_t limit, const py::dict& data,
                 UnsettledUnits* watch = nullptr, PyObject* repeats = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnu::pyinterchange
