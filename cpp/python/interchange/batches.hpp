#pragma once
// Filling a batch of records from a native reader, with the GIL let go by the caller: at most
// `count` records, and fewer once `budget` (in the reader's own measure) is reached, so that a
// few huge records are never held many at a time.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace varnu::pybind {

// Reads into batch[0..]; returns how many came, and sets `ended` when the reader ran out.
template <class Reader, class Item, class Measure>
std::size_t fill_batch(Reader& reader, std::vector<Item>& batch, std::size_t count,
                       std::size_t budget, Measure measure, bool& ended) {
  if (batch.size() < count) batch.resize(count);
  std::size_t got = 0;
  std::size_t used = 0;
  ended = false;
  while (got < count && used < budget) {
    if (!reader.next(batch[got])) {
      ended = true;
      break;
    }
    used += measure(batch[got]);
    ++got;
  }
  return got;
}

// Appends to `out` a list of `size` values, the i-th made by `value(i)` (a new reference, or
// nullptr with the error set).
template <class Value>
void append_row(pybind11::list& out, std::size_t size, Value&& value) {
  PyObject* row = PyList_New(static_cast<Py_ssize_t>(size));
  if (row == nullptr) throw pybind11::error_already_set();
  auto owned = pybind11::reinterpret_steal<pybind11::list>(row);
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* item = value(i);
    if (item == nullptr) throw pybind11::error_already_set();
    PyList_SET_ITEM(row, static_cast<Py_ssize_t>(i), item);
  }
  out.append(owned);
}

}  // namespace varnu::pybind
