#pragma once
// A syntax error of the JSON stream reader as the host's JSONDecodeError: the message pieces
// (quoted values shown as the host's repr), " at character offset " and the offset, with the
// reader's current chunk as the document and the position within it.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "core/json/stream_reader.hpp"

namespace varnu::pybind {

inline pybind11::object json_stream_error(const varnu::json::StreamError& e, pybind11::handle chunk) {
  pybind11::list parts;
  for (const auto& piece : e.message()) {
    if (piece.is_quoted) {
      parts.append(pybind11::repr(to_str(piece.quoted)));
    } else {
      parts.append(pybind11::str(piece.text));
    }
  }
  parts.append(pybind11::str(" at character offset " + std::to_string(e.offset())));
  pybind11::str message = pybind11::str("").attr("join")(parts);
  pybind11::object decode_error = pybind11::module_::import("json").attr("JSONDecodeError");
  const auto length = static_cast<std::size_t>(PyObject_Length(chunk.ptr()));
  return decode_error(message, chunk, std::min(e.position(), length));
}

[[noreturn]] inline void raise_json_stream_error(const varnu::json::StreamError& e,
                                                 pybind11::handle chunk) {
  raise(json_stream_error(e, chunk));
}

}  // namespace varnu::pybind
