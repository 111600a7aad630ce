// The fresh units of a streamed read's batch projected in place, as the whole read settles the
// units of its document: a unit that only its pair holds, and the pair only the batch, is
// projected where that can be done in place (UnsettledUnits); the others are left as read, for
// the reader projection to project into copies.

#include <pybind11/pybind11.h>

#include "common/collector_pause.hpp"
#include "common/native_class.hpp"
#include "common/record_slots.hpp"
#include "interchange/fresh_placeholders.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace varnu::pyinterchange {
namespace {

class FreshItems {
 public:
  FreshItems(bool runtime, bool inline_, const py::object& syntaxes)
      : watch_(runtime, inline_, false, syntaxes, noted_) {}

  // Settles the units of `items`, a list of (unit id, Data) pairs; the positions of those left
  // as read.
  py::list settle(const py::list& items) {
    // The projections made here hold no cycles; the collector would only rescan the batch.
    const varnu::pybind::CollectorPause pause;
    py::list unsettled;
    const Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t at = 0; at < count; ++at) {
      PyObject* item = PyList_GET_ITEM(items.ptr(), at);
      if (!settled(item)) {
        PyObject* position = PyLong_FromSsize_t(at);
        if (position == nullptr) throw py::error_already_set();
        const int failed = PyList_Append(unsettled.ptr(), position);
        Py_DECREF(position);
        if (failed != 0) throw py::error_already_set();
      }
    }
    if (PyList_SetSlice(noted_.ptr(), 0, PyList_GET_SIZE(noted_.ptr()), nullptr) != 0) throw py::error_already_set();
    return unsettled;
  }

 private:
  bool settled(PyObject* item) {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2 || Py_REFCNT(item) != 1) return false;
    PyObject* id = PyTuple_GET_ITEM(item, 0);
    PyObject* data = PyTuple_GET_ITEM(item, 1);
    // A unit someone else holds is theirs: it is projected into a copy.
    if (Py_REFCNT(data) != 1) return false;
    if (!watch_.proven(id, data) && !watch_.settle_unproven(id, data)) return false;
    // What the unit alone holds leaves the collector's view, as a whole document's units do;
    // reading a field of it hands the collector the record again. A pair of a text and a unit
    // the collector does not see can never lie on a cycle.
    varnu::pybind::settle_built(data);
    if (!PyObject_GC_IsTracked(id) && !PyObject_GC_IsTracked(data) && PyObject_GC_IsTracked(item))
      PyObject_GC_UnTrack(item);
    return true;
  }

  py::list noted_;  // the ids the watch notes, dropped after each batch
  UnsettledUnits watch_;
};

void bind_fresh_items(py::module_& m) {
  varnu::pybind::NativeClass<FreshItems>(
      m, "FreshItems",
      "The units of a streamed read's batches projected in place with the reader projection's "
      "placeholder options, where they can be.")
      .def(py::init<bool, bool, const py::object&>(), py::arg("runtime_placeholders"),
           py::arg("inline_placeholders"), py::arg("placeholder_syntaxes"))
      .def("settle", &FreshItems::settle, py::arg("items"),
           "Projects in place the units of a list of (unit id, Data) pairs that nothing else holds, "
           "where that can be done; the positions of the units left as read.");
}

VARNU_INTERCHANGE_BINDING(bind_fresh_items);

}  // namespace
}  // namespace varnu::pyinterchange
