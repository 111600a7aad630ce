// Whole jobs of varnu._interchange_native: in-memory and streaming document exports, file-to-file
// conversions and whole-document loads. Each gives None when the library declines, and the caller
// then runs its ordinary road; no format is converted, written or loaded here yet, so every entry
// declines after checking its arguments (file names included: one holding a NUL byte is refused).
// materialize_po, which always loads, is in po.cpp; materialize_interchange in
// interchange_materialize.cpp.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "registry.hpp"

namespace py = pybind11;

namespace {

using OptionalText = std::optional<std::string>;

namespace vb = varnu::pybind;

py::object decline() { return py::none(); }

// Declines once every file name converts.
template <class... Paths>
py::object decline_paths(const Paths&... paths) {
  (vb::fs_path(paths), ...);
  return decline();
}

void bind_interchange_export(py::module_& m) {
  m.def(
      "export_base_interchange",
      [](const py::object&, const py::object& temporary, const std::string&) {
        return decline_paths(temporary);
      },
      py::arg("document"), py::arg("temporary_path"), py::arg("output_format"),
      "Write an in-memory document into the temporary file; the unit count, or None.");
  m.def(
      "export_base_po_interchange",
      [](const py::object&, const py::object& temporary, const std::string&) {
        return decline_paths(temporary);
      },
      py::arg("document"), py::arg("temporary_path"), py::arg("output_format"),
      "Write an in-memory document read from PO into the temporary file; the unit count, or None.");
  m.def(
      "export_base_po",
      [](const py::object&, const py::object& temporary, const std::string&) {
        return decline_paths(temporary);
      },
      py::arg("document"), py::arg("temporary_path"), py::arg("mode"),
      "Write an in-memory document as PO into the temporary file; the unit count, or None.");
  m.def(
      "export_stream_interchange",
      [](const py::object&, const py::object& temporary, const std::string&) {
        return decline_paths(temporary);
      },
      py::arg("document"), py::arg("temporary_path"), py::arg("output_format"),
      "Write a streaming document into the temporary file; the unit count, or None.");
  m.def(
      "convert_interchange",
      [](const py::object& source, const py::object& temporary, const std::string&,
         const std::string&, const OptionalText&, const OptionalText&, const std::string&, bool) {
        return decline_paths(source, temporary);
      },
      py::arg("source_path"), py::arg("temporary_path"), py::arg("input_format"),
      py::arg("output_format"), py::arg("source_language"), py::arg("target_language"),
      py::arg("mode"), py::arg("copy_if_same"),
      "Convert a file into the temporary file; the unit count, or None.");
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_interchange_export);
