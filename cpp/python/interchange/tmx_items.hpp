#pragma once
// The units of a TMX file as the extractor hands them out, built natively: (unit id, Data)
// items, a simple record's here, a complex unit's by the core's unit builder, as soon as its
// record is read and without the GIL. A unit the builder leaves to the element road goes to the
// extractor's element_unit; both ask the extractor's one PluralGroups (the builder's units when
// they are settled, in reading order, with the GIL), so that either continues the plural groups
// and generated ids where the other stopped. The forms of a gettext plural group are held back until the group ends: no item leaves
// before a later form of its group could complete it.

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/interchange/record_reader.hpp"
#include "core/xml/fragment.hpp"
#include "interchange/fresh_placeholders.hpp"

namespace varnu::pyinterchange {

namespace py = pybind11;

// The next batch of records, read and its complex units' fragments parsed without the GIL.
std::vector<interchange::Record> read_with_fragments(interchange::RecordReader& reader, py::handle file,
                                                     xml::FragmentParser& parser,
                                                     std::vector<xml::FragmentDoc>& fragments,
                                                     std::size_t limit);

class TmxItems {
 public:
  // `extractor` is a TMX extractor whose header is settled: its unit_options() set the reading,
  // its element_unit() reads the units the builder leaves, its plural_groups is the reading's.
  explicit TmxItems(const py::object& extractor);
  // As above, the units read() hands out projected with the reader projection's placeholder
  // options where that can be done in place while they are fresh (UnsettledUnits::settle); the
  // positions of the others in each batch are given by unsettled().
  TmxItems(const py::object& extractor, bool runtime, bool inline_, const py::object& syntaxes);
  ~TmxItems();
  TmxItems(const TmxItems&) = delete;
  TmxItems& operator=(const TmxItems&) = delete;

  // The items released by the next batch of at most `limit` records of `reader`; once the
  // records have ended, the items still held, then None.
  // With `ahead`, the records are read on a thread of their own, a few batches ahead, until they
  // end or stop_ahead(): no one else may touch `reader` while reads_ahead().
  py::object read(interchange::RecordReader& reader, py::handle file, std::size_t limit, bool ahead = false);
  bool reads_ahead() const;
  // Stops the reading thread; the records it read ahead are dropped, and the units read no further.
  void stop_ahead();
  // With a projection: where in the last list read() gave the units stand that it left as read,
  // for the reader projection to project.
  py::list unsettled() const;
  // The same items set straight into `data` under their unit ids, each shown to `watch` where one
  // is given; false once none are left. Given a list `repeats`, an item whose unit id `data`
  // already holds leaves the stored unit alone and is appended there as a (unit id, Data) pair,
  // unshown, for the caller to fold in by its own rule.
  bool read_into(interchange::RecordReader& reader, py::handle file, std::size_t limit, const py::dict& data,
                 UnsettledUnits* watch = nullptr, PyObject* repeats = nullptr);
  // Every remaining item set into `data` as read_into sets them, batch after batch, for a reader
  // no one else holds: the batches are read on a thread of their own, a few ahead of the items
  // being made. `after_batch` is called with the GIL after each batch's items are set. Given
  // `projected` (with `watch` and `repeats`), the items are not shown to `watch` but settled by
  // it as they are set (UnsettledUnits::settle), and those it projected in place are appended
  // there, in the order they were set.
  void read_all_into(interchange::RecordReader& reader, py::handle file, std::size_t limit, const py::dict& data,
                     UnsettledUnits* watch, PyObject* repeats, const std::function<void()>& after_batch,
                     std::vector<py::object>* projected = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnu::pyinterchange
