#pragma once
// Raising Python errors from bindings. Every type error of the package is made by one Python
// function (varnu._typecheck.type_error), so its text is the same on both sides of the language
// line; the few argument checks that name the argument share one wording here.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>

#include "common/once.hpp"

namespace varnu::pybind {

namespace errors_detail {

struct Hooks {
  PyObject* type_error = nullptr;  // varnu._typecheck.type_error(expected, value)
};

inline const Hooks* hooks() {
  static Once<Hooks> once;
  return once.get([](Hooks& h) {
    return (h.type_error = import_attribute("varnu._typecheck", "type_error")) != nullptr;
  });
}

}  // namespace errors_detail

// Raises the exception instance `error`.
[[noreturn]] inline void raise(pybind11::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw pybind11::error_already_set();
}

// Sets the package's type error for `value` where `expected` (a str) was wanted ("<expected>
// object expected; got <type>"); returns false. For code that reports errors without C++
// exceptions.
inline bool set_type_error(PyObject* expected, PyObject* value) {
  const auto* h = errors_detail::hooks();
  if (h == nullptr) return false;
  PyObject* error = PyObject_CallFunctionObjArgs(h->type_error, expected, value, nullptr);
  if (error == nullptr) return false;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  Py_DECREF(error);
  return false;
}

// The same with the expected text given in UTF-8.
inline bool set_type_error(const char* expected, PyObject* value) {
  PyObject* text = PyUnicode_FromString(expected);
  if (text == nullptr) return false;
  set_type_error(text, value);
  Py_DECREF(text);
  return false;
}

inline bool set_type_error(const std::string& expected, PyObject* value) {
  return set_type_error(expected.c_str(), value);
}

// The same, raised.
[[noreturn]] inline void raise_type_error(const char* expected, pybind11::handle value) {
  set_type_error(expected, value.ptr());
  throw pybind11::error_already_set();
}

// "<name> must be <expected>, not <type>": an argument of a function whose checks name it.
[[noreturn]] inline void raise_argument_type_error(const char* name, const char* expected,
                                                   pybind11::handle value) {
  throw pybind11::type_error(std::string(name) + " must be " + expected + ", not " +
                             Py_TYPE(value.ptr())->tp_name);
}

// OSError (or its errno subclass) for `errno_value`, naming `filename` unless it is None.
[[noreturn]] inline void raise_os_error(int errno_value, pybind11::handle filename) {
  errno = errno_value;
  if (!filename || filename.is_none()) {
    PyErr_SetFromErrno(PyExc_OSError);
  } else {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  }
  throw pybind11::error_already_set();
}

// The pending Python error as an exception instance; clears it.
inline pybind11::object fetch_error() {
  pybind11::error_already_set error;
  return error.value();
}

}  // namespace varnu::pybind
