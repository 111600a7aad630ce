#pragma once
// Strs made of UTF-8 that was checked before it got here (a reader's lexer, or the UTF-8 form of a
// str). Sizing the str first makes it in one allocation, where the host's decoder starts narrow and
// widens. The size and width come from one pass over the bytes, eight at a time (`measure_utf8`),
// which needs no interpreter and so can run on a reading thread, ahead of the one that makes the
// str (`new_measured_str`).

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/text.hpp"
#include "core/text/utf8.hpp"

namespace varnu::pybind {

// The code points a UTF-8 text holds and the largest value of its narrowest str form (0x7F: all
// ASCII, 0xFF, 0xFFFF or 0x10FFFF).
using Utf8Shape = ::varnu::utf8::Shape;

// The shape of checked UTF-8, which fixes the narrowest str form, as the host requires. Needs no
// interpreter.
inline Utf8Shape measure_utf8(std::string_view utf8) noexcept { return ::varnu::utf8::measure_checked(utf8); }

// A str of checked UTF-8 of the shape `measure_utf8` gave it; null, with no error set, when the
// bytes turn out not to be of that shape, and with the host's error when the str cannot be made.
inline PyObject* new_measured_str(std::string_view utf8, Utf8Shape shape) {
  using ::varnu::utf8::widen_checked;
  const auto* b = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  if (shape.max == 0x7F) {
    if (shape.length != size) return nullptr;
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(size), 0x7F);
    if (out != nullptr && size > 0) std::memcpy(PyUnicode_1BYTE_DATA(out), b, size);
    return out;
  }
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(shape.length), shape.max);
  if (out == nullptr) return nullptr;
  bool ok;
  switch (PyUnicode_KIND(out)) {
    case PyUnicode_1BYTE_KIND:
      ok = widen_checked(b, size, PyUnicode_1BYTE_DATA(out), shape.length);
      break;
    case PyUnicode_2BYTE_KIND:
      ok = widen_checked(b, size, PyUnicode_2BYTE_DATA(out), shape.length);
      break;
    default:
      ok = widen_checked(b, size, PyUnicode_4BYTE_DATA(out), shape.length);
      break;
  }
  if (!ok) {
    Py_DECREF(out);
    return nullptr;
  }
  return out;
}

// A str of checked UTF-8 (lone surrogates in their three-byte form kept), of the shape
// `measure_utf8` gave it. Texts of one code point come from the host's decoder, which has them
// made already.
inline pybind11::str checked_str(std::string_view utf8, Utf8Shape shape) {
  if (utf8.size() > 1) {
    if (PyObject* made = new_measured_str(utf8, shape)) return pybind11::reinterpret_steal<pybind11::str>(made);
    if (PyErr_Occurred()) throw pybind11::error_already_set();
  }
  return to_str(utf8, Surrogates::Keep);
}

// As above, measured here.
inline pybind11::str checked_str(std::string_view utf8) { return checked_str(utf8, measure_utf8(utf8)); }

}  // namespace varnu::pybind
