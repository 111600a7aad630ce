#pragma once
// Strs made of UTF-8 that was checked before it got here (a reader's lexer, or the UTF-8 form of a
// str). Sizing the str first makes it in one allocation, where the host's decoder starts narrow and
// widens. The size and width come from one pass over the bytes, eight at a time (`measure_utf8`),
// which needs no interpreter and so can run on a reading thread, ahead of the one that makes the
// str (`new_measured_str`).

#include <pybind11/pybind11.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/text.hpp"

namespace varnu::pybind {

// The code points a UTF-8 text holds and the largest value of its narrowest str form (0x7F: all
// ASCII, 0xFF, 0xFFFF or 0x10FFFF).
struct Utf8Shape {
  std::size_t length = 0;
  Py_UCS4 max = 0x7F;
};

namespace checked_utf8_detail {

// Eight bytes, read as one word, that are four two-byte sequences: each lead 110xxxxx, each
// follower 10xxxxxx (the first byte is the word's low byte on a little-endian machine).
inline constexpr bool kLittle = std::endian::native == std::endian::little;
inline constexpr std::uint64_t kPairMask = kLittle ? 0xC0E0C0E0C0E0C0E0ULL : 0xE0C0E0C0E0C0E0C0ULL;
inline constexpr std::uint64_t kPairBits = kLittle ? 0x80C080C080C080C0ULL : 0xC080C080C080C080ULL;

// The code points of the UTF-8 `b[0, size)` written as `Out` units; false when the bytes end
// inside a sequence or do not make `length` code points (the text was not of that shape).
template <class Out>
bool write_code_points(const unsigned char* b, std::size_t size, Out* out, std::size_t length) noexcept {
  std::size_t at = 0;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      // ASCII comes in runs (blanks, digits, markup): eight bytes at a time where it does.
      if (i + 8 <= size && at + 8 <= length) {
        std::uint64_t word;
        std::memcpy(&word, b + i, 8);
        if ((word & 0x8080808080808080ULL) == 0) {
          for (int k = 0; k < 8; ++k) out[at + k] = static_cast<Out>(b[i + k]);
          i += 8;
          at += 8;
          continue;
        }
      }
      if (at >= length) return false;
      out[at++] = static_cast<Out>(c);
      ++i;
      continue;
    }
    // Two-byte sequences come in runs too (Cyrillic, Greek, accented Latin words): four code
    // points a word, up to two words at a time, while every pair is a lead byte and one more.
    if (c < 0xE0) {
      std::size_t words = 0;
      while (words < 2 && i + 8 * (words + 1) <= size && at + 4 * (words + 1) <= length) {
        std::uint64_t word;
        std::memcpy(&word, b + i + 8 * words, 8);
        if ((word & kPairMask) != kPairBits) break;
        ++words;
      }
      if (words > 0) {
        for (std::size_t k = 0; k < 4 * words; ++k)
          out[at + k] = static_cast<Out>((static_cast<Py_UCS4>(b[i + 2 * k] & 0x1F) << 6) | (b[i + 2 * k + 1] & 0x3F));
        i += 8 * words;
        at += 4 * words;
        continue;
      }
    }
    if (at >= length) return false;
    Py_UCS4 cp;
    if (c < 0xE0) {
      if (i + 2 > size) return false;
      cp = (static_cast<Py_UCS4>(c & 0x1F) << 6) | (b[i + 1] & 0x3F);
      i += 2;
    } else if (c < 0xF0) {
      if (i + 3 > size) return false;
      cp = (static_cast<Py_UCS4>(c & 0x0F) << 12) | (static_cast<Py_UCS4>(b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
      i += 3;
    } else {
      if (i + 4 > size) return false;
      cp = (static_cast<Py_UCS4>(c & 0x07) << 18) | (static_cast<Py_UCS4>(b[i + 1] & 0x3F) << 12) |
           (static_cast<Py_UCS4>(b[i + 2] & 0x3F) << 6) | (b[i + 3] & 0x3F);
      i += 4;
    }
    out[at++] = static_cast<Out>(cp);
  }
  return at == length;
}

}  // namespace checked_utf8_detail

// The shape of checked UTF-8: one code point per byte that is not a continuation byte, and the
// width from the largest lead byte (0xC4 and up need two bytes a code point, 0xF0 and up four),
// which fixes the narrowest form, as the host requires. Needs no interpreter.
inline Utf8Shape measure_utf8(std::string_view utf8) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  const auto* b = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  std::uint64_t any_high = 0;
  std::size_t continuation = 0;
  std::uint64_t wide = 0;    // bit 7 of the bytes 0xC4 and up
  std::uint64_t astral = 0;  // bit 7 of the bytes 0xF0 and up
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, b + i, 8);
    const std::uint64_t high = word & kHigh;
    if (high == 0) continue;
    any_high |= high;
    // 10xxxxxx: bit 7 set and bit 6 clear (shifted up into bit 7 of the same byte).
    // Counted as one bit a byte, summed into the top byte (no byte's count passes 8).
    continuation += static_cast<std::size_t>((((high & (~word << 1)) >> 7) * 0x0101010101010101ULL) >> 56);
    // The low seven bits plus a bias carry into bit 7 exactly from the bound on; no carry leaves
    // its byte.
    wide |= high & ((word & kLow) + 0x3C3C3C3C3C3C3C3CULL);
    astral |= high & ((word & kLow) + 0x1010101010101010ULL);
  }
  for (; i < size; ++i) {
    const unsigned char c = b[i];
    if (c < 0x80) continue;
    any_high = 1;
    continuation += (c & 0xC0) == 0x80;
    wide |= c >= 0xC4;
    astral |= c >= 0xF0;
  }
  Utf8Shape shape;
  shape.length = size - continuation;
  if (any_high != 0) shape.max = astral ? 0x10FFFF : wide ? 0xFFFF : 0xFF;
  return shape;
}

// A str of checked UTF-8 of the shape `measure_utf8` gave it; null, with no error set, when the
// bytes turn out not to be of that shape, and with the host's error when the str cannot be made.
inline PyObject* new_measured_str(std::string_view utf8, Utf8Shape shape) {
  using checked_utf8_detail::write_code_points;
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
      ok = write_code_points(b, size, PyUnicode_1BYTE_DATA(out), shape.length);
      break;
    case PyUnicode_2BYTE_KIND:
      ok = write_code_points(b, size, PyUnicode_2BYTE_DATA(out), shape.length);
      break;
    default:
      ok = write_code_points(b, size, PyUnicode_4BYTE_DATA(out), shape.length);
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
