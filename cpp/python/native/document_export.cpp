// The document exports of varnu._native: in-memory and streaming documents written by the
// ordinary writers' own bodies over the same encoders (varnu.exporters._native_documents, which
// also names the jobs they take, so that the bridge declines before it opens an output; a file
// name holding a NUL byte is refused). Each gives None when the library declines, and the caller
// then runs its ordinary road.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "common/once.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

namespace vb = varnu::pybind;

py::object decline() { return py::none(); }

// The host module, kept once it is loaded: each of its functions is still looked up by name at
// every call.
struct Host {
  PyObject* module = nullptr;
};

py::handle host_module() {
  static vb::Once<Host> once;
  const Host* host = once.get([](Host& h) {
    return (h.module = PyImport_ImportModule("varnu.exporters._native_documents")) != nullptr;
  });
  if (host == nullptr) throw py::error_already_set();
  return host->module;
}

// A document written into the temporary file by the host's writer body `body`, when `function`
// takes the job; the unit count, or None. The file name is checked first (one holding a NUL
// byte is refused).
py::object write_document(const char* function, const char* body, const py::object& document,
                          const py::object& temporary, const std::string& argument) {
  const vb::FsPath file = vb::fs_path(temporary);
  const py::handle host = host_module();
  if (!py::cast<bool>(host.attr("writes")(function, document, argument))) return decline();
  return host.attr(body)(document, file.text(), argument);
}

void bind_document_export(py::module_& m) {
  // name, the host body that writes, the third argument's name, the docstring
  const auto document_writer = [&m](const char* name, const char* body, const char* argument,
                                     const char* doc) {
    m.def(
        name,
        [name, body](const py::object& document, const py::object& temporary, const std::string& value) {
          return write_document(name, body, document, temporary, value);
        },
        py::arg("document"), py::arg("temporary_path"), py::arg(argument), doc);
  };
  document_writer("export_base_interchange", "write_interchange", "output_format",
                  "Write an in-memory document into the temporary file; the unit count, or None.");
  document_writer("export_base_po_interchange", "write_interchange", "output_format",
                  "Write an in-memory document read from PO into the temporary file; the unit count, or None.");
  document_writer("export_base_po", "write_po", "mode",
                  "Write an in-memory document as PO into the temporary file; the unit count, or None.");
  document_writer("export_stream_interchange", "write_interchange", "output_format",
                  "Write a streaming document into the temporary file; the unit count, or None.");
}

}  // namespace

VARNU_NATIVE_BINDING(bind_document_export);
