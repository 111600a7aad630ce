// Byte-level probes of format detection: the magic-line scan, the native JSON document probe
// and the start elements of an XML document. Detection policy stays in Python.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/probes/byte_input.hpp"
#include "core/probes/json_probe.hpp"
#include "core/probes/significant_line.hpp"
#include "core/probes/xml_probe.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vp = varnu::probes;
namespace vb = varnu::pybind;

namespace {

// Python bytes or paths come in, engine scans run over them, and plain results go back for
// pybind11 to convert. Bytes are not copied on the way in: the view points into the Python
// object's own buffer, so it lasts only as long as that argument does. Scans that yield a bool or
// a string run with the GIL released, once everything needed from Python objects has been read.
// The two XML probes share one scanner and differ in their input and in the callback that decides
// when to stop.
std::string_view view_of(const py::bytes& data) {
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) < 0) throw py::error_already_set();
  return {buffer, static_cast<std::size_t>(size)};
}

// Only the bytes A to Z change, whatever the locale: 'T' (84) becomes 84 - 65 + 97 = 116, 't'.
// Bytes of multi-byte UTF-8 characters lie above that range and pass through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void bind_probes(py::module_& m) {
  m.def(
      "first_significant_line",
      [](const py::bytes& data) {
        // The GIL stays held here, since the result is built as a new bytes object, copied out of
        // the argument's buffer.
        const std::string_view line = vp::first_significant_line(view_of(data));
        return py::bytes(line.data(), line.size());
      },
      py::arg("data"),
      "The first line that is neither blank nor a comment, right-stripped; b'' when none.");

  m.def(
      "path_has_varnu_magic",
      [](const py::bytes& path) {
        const vb::FsPath p = vb::fs_path(path);
        // Declared after the path, so it is destroyed first: the GIL is held again before the path
        // goes and the result is converted, also when an exception leaves the scan.
        py::gil_scoped_release release;
        return vp::path_has_varnu_magic(p.native);
      },
      py::arg("path"), "Whether the file's first significant line begins with the magic.");

  m.def(
      "is_native_json_document",
      [](const py::bytes& data) {
        const std::string_view view = view_of(data);
        py::gil_scoped_release release;
        return vp::is_native_json_document(view);
      },
      py::arg("data"), "Whether the UTF-8 buffer holds a native JSON document.");

  m.def(
      "path_is_native_json_document",
      [](const py::bytes& path) {
        const vb::FsPath p = vb::fs_path(path);
        py::gil_scoped_release release;
        return vp::path_is_native_json_document(p.native);
      },
      py::arg("path"), "Whether the file holds a native JSON document; false on any failure.");

  m.def(
      "xml_first_start_element",
      [](const py::bytes& path) -> std::optional<std::string> {
        const vb::FsPath p = vb::fs_path(path);
        std::optional<std::string> found;
        py::gil_scoped_release release;
        vp::FileInput input(p.native);
        vp::scan_xml_start_elements(input, [&](std::string_view name) {
          // The name is copied because the result outlives the scan; returning true ends it at the
          // first element.
          found = std::string(name);
          return true;
        });
        return found;
      },
      py::arg("path"),
      "The name of the file's first start element, or None when the document has none before "
      "its first syntax error.");

  m.def(
      "xml_find_start_element",
      [](const py::bytes& data, const std::vector<std::string>& names) -> std::optional<std::string> {
        const std::string_view view = view_of(data);
        std::optional<std::string> found;
        py::gil_scoped_release release;
        vp::MemoryInput input(view);
        vp::scan_xml_start_elements(input, [&](std::string_view name) {
          std::string lowered = lower_ascii(name);
          // The wanted names are compared as given, so callers pass them in lower case: "tmx"
          // matches an element TMX, while "TMX" matches nothing.
          for (const auto& wanted : names) {
            if (lowered == wanted) {
              found = std::move(lowered);
              return true;
            }
          }
          return false;
        });
        return found;
      },
      py::arg("data"), py::arg("names"),
      "The first start element whose lower-cased name is one of `names`, lower-cased; None when "
      "the elements end, or a syntax error comes, before one matches.");

  m.attr("VARNU_MAX_LINE_BYTES") = vp::kVarnuMaxLineBytes;
  m.attr("JSON_PROBE_CHUNK_CHARS") = vp::kJsonProbeChunkChars;
  m.attr("JSON_PROBE_CAPTURE_CHARS") = vp::kJsonProbeCaptureChars;
  m.attr("JSON_PROBE_MAX_DEPTH") = vp::kJsonProbeMaxDepth;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_probes);
