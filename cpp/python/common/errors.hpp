#pragma once
// Raising Python errors from bindings. Every type error of the package is made by one Python
// function (varnu._typecheck.type_error), so its text is the same on both sides of the language
// line; the few argument checks that name the argument share one wording here.
//
// Engine errors (varnu::Error) become Python exceptions in one place, host_error(): by the
// error's code, unless an engine registered a form of its own for its error type (a ZIP archive
// that is not one is the host's BadZipArchive). Each module registers the translator once, so a
// binding lets engine errors pass; it calls host_error() itself only to keep an error for later.

#include <pybind11/pybind11.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/once.hpp"
#include "common/text.hpp"
#include "core/error.hpp"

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

// Inside a catch block: the exception being handled, set as the host's error. Null, for code that
// reports a failure so (the maker of a deferred record field).
inline PyObject* set_handled_error() noexcept {
  try {
    throw;
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native error");
  }
  return nullptr;
}

// --- engine errors ------------------------------------------------------------------------------

// A file name the engine opened, as the host shows it: decoded as the file system decodes.
inline pybind11::str host_path(const std::string& native) {
  PyObject* o = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
  if (o == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(o);
}

// An engine's message as the host shows it: quoted values as their repr, file names decoded.
inline pybind11::str host_message(const varnu::Message& message) {
  namespace py = pybind11;
  if (message.size() == 1 && !message[0].is_quoted && !message[0].is_path) return py::str(message[0].text);
  py::list parts;
  for (const auto& piece : message) {
    if (piece.is_path) {
      py::str name = host_path(piece.text);
      parts.append(piece.is_quoted ? py::repr(name) : name);
    } else if (piece.is_quoted) {
      parts.append(py::repr(to_str(piece.quoted)));
    } else {
      parts.append(py::str(piece.text));
    }
  }
  return py::str("").attr("join")(parts);
}

namespace errors_detail {

// An engine's own host form of its error type: the exception instance, or an empty object to
// leave the error to the table of codes.
using HostForm = std::function<pybind11::object(const varnu::Error&)>;

inline std::vector<HostForm>& host_forms() {
  static std::vector<HostForm> forms;
  return forms;
}

inline pybind11::object instance(PyObject* type, const pybind11::str& message) {
  PyObject* error = PyObject_CallOneArg(type, message.ptr());
  if (error == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(error);
}

}  // namespace errors_detail

// An instance of the host exception `type` carrying the engine's message: for a host form.
inline pybind11::object host_exception(PyObject* type, const varnu::Error& e) {
  return errors_detail::instance(type, host_message(e.message()));
}

// Registers `make` as the host form of engine errors of type E (at module set-up, once).
template <class E>
void add_host_form(pybind11::object (*make)(const E&)) {
  errors_detail::host_forms().emplace_back([make](const varnu::Error& e) -> pybind11::object {
    const auto* typed = dynamic_cast<const E*>(&e);
    return typed != nullptr ? make(*typed) : pybind11::object();
  });
}

// The host exception of an engine error, as an instance: the one table.
inline pybind11::object host_error(const varnu::Error& e) {
  namespace py = pybind11;
  for (const auto& form : errors_detail::host_forms()) {
    py::object made = form(e);
    if (made) return made;
  }
  switch (e.code()) {
    case varnu::ErrorCode::Os: {
      // The file the engine opened names the error, as the host's open() names it.
      errno = e.errno_value();
      if (e.path().empty()) {
        PyErr_SetFromErrno(PyExc_OSError);
      } else {
        const py::str name = host_path(e.path());
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
      }
      return fetch_error();
    }
    case varnu::ErrorCode::State:
    case varnu::ErrorCode::Resource:
      return errors_detail::instance(PyExc_RuntimeError, host_message(e.message()));
    case varnu::ErrorCode::Missing:
      return errors_detail::instance(PyExc_KeyError, host_message(e.message()));
    case varnu::ErrorCode::Type:
      return errors_detail::instance(PyExc_TypeError, host_message(e.message()));
    case varnu::ErrorCode::Cancelled: {
      // A pass stopped for the caller's event: the error every other check of the event raises.
      const py::object type = py::module_::import("varnu.io.atomic").attr("AsyncExportCancelled");
      PyObject* error = PyObject_CallNoArgs(type.ptr());
      if (error == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(error);
    }
    case varnu::ErrorCode::Database: {
      const py::object type = py::module_::import("sqlite3").attr("OperationalError");
      return errors_detail::instance(type.ptr(), host_message(e.message()));
    }
    case varnu::ErrorCode::Syntax:
    case varnu::ErrorCode::Corrupt:
    case varnu::ErrorCode::Limit:
    case varnu::ErrorCode::Unencodable:
    case varnu::ErrorCode::Caller:
      break;
  }
  return errors_detail::instance(PyExc_ValueError, host_message(e.message()));
}

// The exception `raise_it` raises (by throwing pybind11::error_already_set), as an instance: a
// host form built on a function that raises.
template <class F>
pybind11::object raised_by(F&& raise_it) {
  try {
    raise_it();
  } catch (pybind11::error_already_set& raised) {
    return raised.value();
  }
  throw std::logic_error("a host form raised nothing");
}

// Raises the host exception of an engine error.
[[noreturn]] inline void raise_engine_error(const varnu::Error& e) { raise(host_error(e)); }

// Lets engine errors that leave a binding of `m` arrive as host_error() makes them. Called once
// per module, before its bindings are made.
inline void register_engine_errors(pybind11::module_& m) {
  (void)m;
  pybind11::register_local_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const varnu::Error& e) {
      try {
        raise_engine_error(e);
      } catch (pybind11::error_already_set& raised) {
        raised.restore();
      }
    }
  });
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
