#pragma once
// The key of a table row: its id cell, or the format label, a colon and the data-row number.
// The one rule of row keys; the readers and the regeneration of tables both come here.

#include <pybind11/pybind11.h>

namespace varnu::pybind {

inline pybind11::object tabular_unit_key(PyObject* id_cell, Py_ssize_t index, PyObject* label) {
  if (PyUnicode_GET_LENGTH(id_cell) > 0) return pybind11::reinterpret_borrow<pybind11::object>(id_cell);
  PyObject* key = PyUnicode_FromFormat("%U:%zd", label, index);
  if (key == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(key);
}

}  // namespace varnu::pybind
