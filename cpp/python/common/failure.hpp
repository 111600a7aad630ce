#pragma once
// The error that ended a reader's file, kept so that every later call raises it again.
//
// A reader keeps the exception's type and the arguments that make it again, and raises a fresh
// exception each time: a kept instance would carry the traceback of its last raise, whose frames
// may hold the reader itself, a cycle the collector cannot see through the binding, so reader and
// buffers would leak.

#include <pybind11/pybind11.h>

namespace varnu::pybind {

struct Failure {
  pybind11::object type;
  pybind11::object args;
  explicit operator bool() const { return static_cast<bool>(type); }
};

inline Failure remember(const pybind11::object& error) {
  namespace py = pybind11;
  Failure f;
  f.type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
  const py::object filename = PyObject_IsInstance(error.ptr(), PyExc_OSError) == 1
                                  ? py::getattr(error, "filename", py::none())
                                  : py::object(py::none());
  if (!filename.is_none()) {
    f.args = py::make_tuple(error.attr("errno"), error.attr("strerror"), filename);
  } else if (PyObject_IsInstance(error.ptr(), PyExc_UnicodeDecodeError) == 1) {
    // Its arguments are not kept in args.
    f.args = py::make_tuple(error.attr("encoding"), error.attr("object"), error.attr("start"),
                            error.attr("end"), error.attr("reason"));
  } else {
    f.args = error.attr("args");
  }
  return f;
}

[[noreturn]] inline void raise_failure(const Failure& f) {
  PyObject* error = PyObject_Call(f.type.ptr(), f.args.ptr(), nullptr);
  if (error == nullptr) throw pybind11::error_already_set();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
  throw pybind11::error_already_set();
}

}  // namespace varnu::pybind
