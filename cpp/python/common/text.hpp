#pragma once
// Text across the language line: Python str <-> UTF-8 (and code points), with one name for each
// way of treating what UTF-8 cannot hold.

#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace varnu::pybind {

enum class Surrogates {
  Refuse,  // a lone surrogate (or invalid UTF-8) raises UnicodeError
  Keep,    // lone surrogates travel as their three-byte form (text that must round-trip)
  Escape,  // undecodable bytes become lone surrogates and back (names from outside: files, ZIP)
};

namespace text_detail {
inline const char* handler(Surrogates s) {
  switch (s) {
    case Surrogates::Keep:
      return "surrogatepass";
    case Surrogates::Escape:
      return "surrogateescape";
    case Surrogates::Refuse:
      break;
  }
  return "strict";
}
}  // namespace text_detail

// A new str from UTF-8 bytes, or nullptr with the error set.
inline PyObject* new_str(std::string_view utf8, Surrogates s = Surrogates::Refuse) {
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()),
                              text_detail::handler(s));
}

inline pybind11::str to_str(std::string_view utf8, Surrogates s = Surrogates::Refuse) {
  PyObject* o = new_str(utf8, s);
  if (o == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(o);
}

// The UTF-8 form of a str, borrowed from the str itself (lone surrogates refused).
inline std::string_view utf8_view(pybind11::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw pybind11::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

// The UTF-8 form of a str with lone surrogates kept: borrowed from the str when it has one, else
// (a lone surrogate) encoded into `owned`, a list whose elements never move.
template <class Owned>
std::string_view utf8_kept(pybind11::handle text, Owned& owned);

// The UTF-8 form of a str, copied, with lone surrogates treated as `s` says.
inline std::string to_utf8(pybind11::handle text, Surrogates s = Surrogates::Refuse) {
  if (s == Surrogates::Refuse) return std::string(utf8_view(text));
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", text_detail::handler(s));
  if (bytes == nullptr) throw pybind11::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

template <class Owned>
std::string_view utf8_kept(pybind11::handle text, Owned& owned) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data != nullptr) return {data, static_cast<std::size_t>(size)};
  PyErr_Clear();
  owned.push_back(to_utf8(text, Surrogates::Keep));
  return owned.back();
}

// The host's UnicodeEncodeError of a lone surrogate met while the texts of the unit `unit_id`
// crossed into UTF-8, raised as a value error that names the unit: "<kind> unit '<id>' holds
// U+D800, a character <carrier> cannot carry". Any other error is rethrown as it is.
[[noreturn]] inline void raise_naming_unit(pybind11::error_already_set& error, const char* kind,
                                           pybind11::handle unit_id, const char* carrier) {
  if (!error.matches(PyExc_UnicodeEncodeError)) throw;
  const pybind11::object value = error.value();
  const pybind11::object text = value.attr("object");
  const Py_ssize_t start = value.attr("start").cast<Py_ssize_t>();
  if (!PyUnicode_Check(text.ptr()) || start < 0 || start >= PyUnicode_GET_LENGTH(text.ptr())) throw;
  char label[16];
  std::snprintf(label, sizeof label, "U+%04X", static_cast<unsigned>(PyUnicode_ReadChar(text.ptr(), start)));
  const std::string message = std::string(kind) + " unit " + std::string(pybind11::repr(unit_id)) + " holds " +
                              label + ", a character " + carrier + " cannot carry";
  // Set as the host's error, so that passes which keep Python errors keep this one too.
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw pybind11::error_already_set();
}

// A str holding exactly these code points (lone surrogates included).
inline pybind11::str to_str(const std::u32string& text) {
  PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                          static_cast<Py_ssize_t>(text.size()));
  if (o == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(o);
}

// The code points of a str.
inline void to_code_points(pybind11::handle text, std::u32string& out) {
  PyObject* s = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(s) < 0) throw pybind11::error_already_set();
#endif
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  out.resize(static_cast<std::size_t>(n));
  char32_t* dst = out.data();
  if (kind == PyUnicode_1BYTE_KIND) {
    const auto* src = static_cast<const Py_UCS1*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
  } else if (kind == PyUnicode_2BYTE_KIND) {
    const auto* src = static_cast<const Py_UCS2*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    const auto* src = static_cast<const Py_UCS4*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

}  // namespace varnu::pybind
