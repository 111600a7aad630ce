// The currency test of the document facade's caches: one pass over the document's units,
// comparing ids and sources with the lists they were built from. It runs before every search,
// so it is a plain C loop; no Python code runs during the walk.

#include <pybind11/pybind11.h>

#include "common/model.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

// 1: every id (and, with `snapshot`, every source) still matches; 0: one differs;
// -1: a unit id that is not exactly a str, or (with `snapshot`) a unit that is not exactly a
// Data, was met (the caller reports it).
int units_match(const py::dict& data, const py::list& ids, const py::object& snapshot) {
  const auto& model = varnu::pybind::require_model_classes();
  const bool sources = !snapshot.is_none();
  const Py_ssize_t n = PyList_GET_SIZE(ids.ptr());
  if (PyDict_GET_SIZE(data.ptr()) != n) return 0;
  if (sources && (!PyList_Check(snapshot.ptr()) || PyList_GET_SIZE(snapshot.ptr()) != n)) return 0;
  static PyObject* source_name = PyUnicode_InternFromString("source");
  Py_ssize_t pos = 0, i = 0;
  PyObject *key = nullptr, *unit = nullptr;
  int result = 1;
  while (PyDict_Next(data.ptr(), &pos, &key, &unit)) {
    if (!PyUnicode_CheckExact(key)) return -1;
    if (sources && Py_TYPE(unit) != reinterpret_cast<PyTypeObject*>(model.Data)) return -1;
    if (result == 0 || i >= n) {
      ++i;
      continue;  // the verdict is known; the rest is walked only for the type checks
    }
    PyObject* cached = PyList_GET_ITEM(ids.ptr(), i);
    if (!PyUnicode_Check(cached) || PyUnicode_Compare(key, cached) != 0) {
      result = 0;
    } else if (sources) {
      PyObject* source = PyObject_GetAttr(unit, source_name);
      if (source == nullptr) throw py::error_already_set();
      PyObject* kept = PyList_GET_ITEM(snapshot.ptr(), i);
      const int equal = PyUnicode_Check(source) && PyUnicode_Check(kept) && PyUnicode_Compare(source, kept) == 0;
      Py_DECREF(source);
      if (!equal) result = 0;
    }
    ++i;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return result;
}

void bind_facade_indexes(py::module_& m) {
  m.def("units_match", &units_match, py::arg("data"), py::arg("ids"), py::arg("snapshot"),
        "Whether the document's unit ids (and sources, unless snapshot is None) still match the "
        "lists: 1 yes, 0 no, -1 a unit id or unit of the wrong type was met.");
}

}  // namespace

VARNU_NATIVE_BINDING(bind_facade_indexes);
