#pragma once
// File names given to a binding (str, bytes or os.PathLike), converted once for the C library.

#include <pybind11/pybind11.h>

#include <string>

namespace varnu::pybind {

struct FsPath {
  std::string native;     // the bytes the C library opens
  pybind11::object given;  // os.fspath() of what the caller gave: str or bytes
  // The name as messages and OS errors show it: a str, decoded as the file system decodes.
  pybind11::object text() const {
    PyObject* o = PyUnicode_DecodeFSDefaultAndSize(native.data(),
                                                   static_cast<Py_ssize_t>(native.size()));
    if (o == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(o);
  }
};

// Like the host's open(), a name holding a NUL byte is refused with ValueError("embedded null
// byte") rather than cut short at it, which would name another file.
inline FsPath fs_path(pybind11::handle path) {
  PyObject* fs = PyOS_FSPath(path.ptr());
  if (fs == nullptr) throw pybind11::error_already_set();
  FsPath out;
  out.given = pybind11::reinterpret_steal<pybind11::object>(fs);
  PyObject* encoded = nullptr;  // the host's own conversion, NUL check included
  if (PyUnicode_FSConverter(fs, &encoded) == 0) throw pybind11::error_already_set();
  out.native.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return out;
}

}  // namespace varnu::pybind
