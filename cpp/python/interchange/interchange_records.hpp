#pragma once
// Records and document headers of the record readers as Python values, shared by the reader
// objects and the whole-document loads.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/bindings.hpp"
#include "core/interchange/record_reader.hpp"

namespace varnu::pyinterchange {

namespace py = pybind11;

inline py::object optional_text(const std::optional<std::string>& value) {
  if (!value) return py::none();
  return pybind::to_str(*value);
}

inline py::list text_list(const std::vector<std::string>& values) {
  py::list out;
  for (const auto& value : values) out.append(pybind::to_str(value));
  return out;
}

inline py::dict text_map(const interchange::TextPairs& entries) {
  py::dict out;
  for (const auto& [key, value] : entries) out[pybind::to_str(key)] = pybind::to_str(value);
  return out;
}

// (complex, unit id, source, target, [(locale, text)], status, extensions, markup)
inline py::tuple record_tuple(const interchange::Record& record) {
  py::list targets;
  for (const auto& [locale, text] : record.targets) {
    targets.append(py::make_tuple(pybind::to_str(locale), pybind::to_str(text)));
  }
  py::object markup = py::none();
  if (record.markup) markup = py::bytes(*record.markup);
  return py::make_tuple(py::bool_(record.complex), pybind::to_str(record.unit_id),
                        pybind::to_str(record.source), optional_text(record.target),
                        std::move(targets), pybind::to_str(record.status),
                        text_map(record.extensions), std::move(markup));
}

// Runs `read` (which lets the GIL go itself); a file that cannot be read raises OSError naming
// `file`. `read` must hold the GIL again when it returns or throws.
template <class Read>
auto reading_file(py::handle file, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const interchange::SourceFileError& e) {
    pybind::raise_os_error(e.errno_value, file);
  }
}

// Opens the record reader of `options` without the GIL.
inline interchange::RecordReader open_reader(py::handle file, const interchange::ReaderOptions& options) {
  return reading_file(file, [&] {
    py::gil_scoped_release release;
    return interchange::RecordReader::open(options);
  });
}

}  // namespace varnu::pyinterchange
