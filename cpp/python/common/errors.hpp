#pragma once
// Raising Python errors from bindings. Every type error of the package is made by one Python
// function (varnu._typecheck.type_error), so its text is the same on both sides of the language
// line; the few argument checks that name the argument share one wording here.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>
#include <string_view>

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

// A UTF-8 decoding error of bytes[start, end) of `object`, its reason followed by where the bytes
// stand: " (<kind> file '<name>', line <n>)". It stays the host's UnicodeDecodeError, a
// ValueError, so code that catches the codec's own error still does.
[[noreturn]] inline void raise_decode_error(std::string_view object, Py_ssize_t start,
                                            Py_ssize_t end, pybind11::handle reason,
                                            const char* kind, pybind11::handle filename,
                                            unsigned long long line) {
  namespace py = pybind11;
  const py::str located = py::reinterpret_steal<py::str>(
      PyUnicode_FromFormat("%S (%s file %R, line %llu)", reason.ptr(), kind, filename.ptr(), line));
  if (!located) throw py::error_already_set();
  const char* text = PyUnicode_AsUTF8(located.ptr());
  if (text == nullptr) throw py::error_already_set();
  PyObject* error = PyUnicodeDecodeError_Create("utf-8", object.data(),
                                                static_cast<Py_ssize_t>(object.size()), start, end,
                                                text);
  if (error == nullptr) throw py::error_already_set();
  raise(py::reinterpret_steal<py::object>(error));
}

// The pending error again: a UnicodeDecodeError located as above, `line_of(start)` giving the
// line of the bad bytes' start in the error's object; any other error as it is.
template <class LineOf>
[[noreturn]] void raise_located_decode_error(const char* kind, pybind11::handle filename,
                                             LineOf&& line_of) {
  namespace py = pybind11;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
  const py::object error = fetch_error();
  Py_ssize_t start = 0, end = 0;
  if (PyUnicodeDecodeError_GetStart(error.ptr(), &start) < 0 ||
      PyUnicodeDecodeError_GetEnd(error.ptr(), &end) < 0) {
    throw py::error_already_set();
  }
  const py::object object =
      py::reinterpret_steal<py::object>(PyUnicodeDecodeError_GetObject(error.ptr()));
  const py::object reason =
      py::reinterpret_steal<py::object>(PyUnicodeDecodeError_GetReason(error.ptr()));
  if (!object || !reason) throw py::error_already_set();
  const std::string_view bytes(PyBytes_AS_STRING(object.ptr()),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(object.ptr())));
  raise_decode_error(bytes, start, end, reason, kind, filename, line_of(start));
}

}  // namespace varnu::pybind
