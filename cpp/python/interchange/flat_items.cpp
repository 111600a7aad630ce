// The items of a reader's batches handed out one at a time. A streamed read builds its units a
// batch at a time; handing them on through a generator costs a frame per unit, as much as the
// unit's own making. `flat_items(batches)` walks the lists the source gives without one.
//
// `checked_item(item)` is the streamed sequence's check of each pair it hands out: the pair of
// text and unit as a new pair, or the refusal of the host's own check for anything else.

#include <pybind11/pybind11.h>

#include "common/model.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;

namespace {

struct Flat {
  PyObject_HEAD
  PyObject* batches;  // the source of lists; null once finished
  PyObject* current;  // the list being handed out, or null
  Py_ssize_t at;
  bool busy;
};

PyTypeObject* flat_type = nullptr;

constexpr const char* kExecuting = "flat items already executing";

void finish(Flat* self) {
  Py_CLEAR(self->current);
  Py_CLEAR(self->batches);
}

PyObject* flat_next(PyObject* object) {
  auto* self = reinterpret_cast<Flat*>(object);
  for (;;) {
    if (self->current != nullptr) {
      if (self->at < PyList_GET_SIZE(self->current)) {
        return Py_NewRef(PyList_GET_ITEM(self->current, self->at++));
      }
      Py_CLEAR(self->current);
    }
    if (self->batches == nullptr) return nullptr;
    if (self->busy) {
      PyErr_SetString(PyExc_ValueError, kExecuting);
      return nullptr;
    }
    self->busy = true;
    PyObject* batch = PyIter_Next(self->batches);
    self->busy = false;
    if (batch == nullptr) {
      // The end, or the source's error: either way nothing follows.
      finish(self);
      return nullptr;
    }
    if (!PyList_CheckExact(batch)) {
      PyErr_Format(PyExc_TypeError, "list expected; got %s", Py_TYPE(batch)->tp_name);
      Py_DECREF(batch);
      finish(self);
      return nullptr;
    }
    self->current = batch;
    self->at = 0;
  }
}

// Stops the sequence and closes its source, as closing a generator that delegates to it would.
PyObject* flat_close(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<Flat*>(object);
  if (self->busy) {
    PyErr_SetString(PyExc_ValueError, kExecuting);
    return nullptr;
  }
  Py_CLEAR(self->current);
  PyObject* batches = self->batches;
  if (batches == nullptr) Py_RETURN_NONE;
  self->batches = nullptr;
  PyObject* close = PyObject_GetAttrString(batches, "close");
  if (close == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(batches);
      return nullptr;
    }
    PyErr_Clear();
  }
  PyObject* result = close == nullptr ? Py_NewRef(Py_None) : PyObject_CallNoArgs(close);
  Py_XDECREF(close);
  Py_DECREF(batches);
  return result;
}

int flat_traverse(PyObject* object, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Flat*>(object);
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(self->batches);
  Py_VISIT(self->current);
  return 0;
}

int flat_clear(PyObject* object) {
  finish(reinterpret_cast<Flat*>(object));
  return 0;
}

void flat_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  // Dropping the source closes it, as a dropped generator closes what it delegates to.
  flat_clear(object);
  type->tp_free(object);
  Py_DECREF(type);
}

PyMethodDef flat_methods[] = {
    {"close", flat_close, METH_NOARGS, "Stops the sequence and closes its source of batches."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot flat_slots[] = {
    {Py_tp_doc, const_cast<char*>("The items of a source of lists, one at a time.")},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(flat_next)},
    {Py_tp_methods, flat_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(flat_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(flat_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(flat_dealloc)},
    {0, nullptr},
};

PyType_Spec flat_spec = {
    "varnu._interchange_native.FlatItems",
    sizeof(Flat),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    flat_slots,
};

PyObject* native_flat_items(PyObject*, PyObject* batches) {
  PyObject* iterator = PyObject_GetIter(batches);
  if (iterator == nullptr) return nullptr;
  auto* self = PyObject_GC_New(Flat, flat_type);
  if (self == nullptr) {
    Py_DECREF(iterator);
    return nullptr;
  }
  self->batches = iterator;
  self->current = nullptr;
  self->at = 0;
  self->busy = false;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

// The host's check, which builds the refusal; looked up when a pair first fails.
PyObject* refused(PyObject* item) {
  PyObject* module = PyImport_ImportModule("varnu.parsers.interchange");
  if (module == nullptr) return nullptr;
  PyObject* result = PyObject_CallMethod(module, "checked_item", "(O)", item);
  Py_DECREF(module);
  return result;
}

PyObject* native_checked_item(PyObject*, PyObject* item) {
  const vb::ModelClasses* m = vb::model_classes();
  if (m == nullptr) return nullptr;
  if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* data = PyTuple_GET_ITEM(item, 1);
    if (PyUnicode_CheckExact(key) && Py_TYPE(data) == reinterpret_cast<PyTypeObject*>(m->Data)) {
      PyObject* pair = PyTuple_Pack(2, key, data);
      // As the host does for a tuple of untracked items, at once: it can never lie on a cycle.
      if (pair != nullptr && !PyObject_GC_IsTracked(data)) PyObject_GC_UnTrack(pair);
      return pair;
    }
  }
  return refused(item);
}

PyMethodDef functions[] = {
    {"flat_items", native_flat_items, METH_O,
     "flat_items(batches): the items of the lists `batches` gives, one at a time, lazily."},
    {"checked_item", native_checked_item, METH_O,
     "checked_item(item): a streamed (unit id, unit) pair as a new pair, refused when it is anything else."},
    {nullptr, nullptr, 0, nullptr},
};

void bind_flat_items(py::module_& m) {
  PyObject* type = PyType_FromSpec(&flat_spec);
  if (type == nullptr) throw py::error_already_set();
  flat_type = reinterpret_cast<PyTypeObject*>(type);
  m.add_object("FlatItems", py::reinterpret_borrow<py::object>(type));
  for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
    PyObject* function = PyCFunction_NewEx(def, nullptr, m.attr("__name__").ptr());
    if (function == nullptr) throw py::error_already_set();
    m.add_object(def->ml_name, py::reinterpret_steal<py::object>(function));
  }
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_flat_items);
