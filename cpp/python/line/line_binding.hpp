#pragma once
// What the bindings of the native line file share: its reader is bound with the other readers
// (varnu._interchange_native) and its writer with the other writers (varnu._native), and both
// encode with the same model and report a file's failures alike.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>

#include "common/errors.hpp"
#include "core/formats/varnu/line_file.hpp"
#include "line/varnu_format_model.hpp"

namespace varnu::pyline {

inline Model& require_model() {
  Model* m = model();
  if (m == nullptr) throw pybind11::error_already_set();
  return *m;
}

[[noreturn]] inline void raise_error(const pybind11::object& error) { pybind::raise(error); }

// A failure of the operating system (an errno) or a line over the length limit.
inline pybind11::object file_error(const line::FileError& e, const pybind11::object& path) {
  if (e.errno_value != 0) {
    errno = e.errno_value;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  } else {
    PyErr_Format(PyExc_ValueError, "%U: %s", path.ptr(), e.message.c_str());
  }
  return pybind::fetch_error();
}

// The names are literals, so their text ends with a NUL as pybind11::arg needs.
inline pybind11::arg header_arg(std::size_t i) { return pybind11::arg(kHeaderNames[i].data()); }

}  // namespace varnu::pyline
