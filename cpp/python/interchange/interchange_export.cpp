// Whole jobs of varnu._interchange_native: in-memory and streaming document exports, file-to-file
// conversions and whole-document loads. Each gives None when the library declines, and the caller
// then runs its ordinary road. The document exports write with the ordinary writers' own bodies
// over the same encoders (varnu.exporters._native_documents, which also names the jobs they take,
// so that the bridge declines before it opens an output; a file name holding a NUL byte is
// refused); convert_interchange converts TMX, XLIFF and PO files.
// materialize_po, which always loads, is in po.cpp; materialize_interchange in
// interchange_materialize.cpp.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/interchange/conversion.hpp"
#include "core/io/sink.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

using OptionalText = std::optional<std::string>;

namespace vb = varnu::pybind;

py::object decline() { return py::none(); }

// A document written into the temporary file by the host's writer body `body`, when `function`
// takes the job; the unit count, or None. The file name is checked first (one holding a NUL
// byte is refused).
py::object write_document(const char* function, const char* body, const py::object& document,
                          const py::object& temporary, const std::string& argument) {
  const vb::FsPath file = vb::fs_path(temporary);
  const py::module_ host = py::module_::import("varnu.exporters._native_documents");
  if (!py::cast<bool>(host.attr("writes")(function, document, argument))) return decline();
  return host.attr(body)(document, file.text(), argument);
}

// A TMX, XLIFF or PO file into TMX or XLIFF. The header the ordinary road's writer would take comes from the
// host's own reading of it (one call, before any unit); the units are read and written here
// without the GIL, in any of the TMX reading modes. Another input or output declines
// (copy_if_same is not needed: the output is always written as the ordinary road writes it).
py::object convert(const py::object& source, const py::object& temporary, const std::string& input_format,
                   const std::string& output_format, const OptionalText& source_language,
                   const OptionalText& target_language, const std::string& mode) {
  const vb::FsPath source_file = vb::fs_path(source);
  const vb::FsPath target_file = vb::fs_path(temporary);
  namespace vi = varnu::interchange;
  if ((input_format != "tmx" && input_format != "xliff" && input_format != "po") ||
      (output_format != "tmx" && output_format != "xliff"))
    return decline();
  const py::object plan = py::module_::import("varnu.importers._convert")
                              .attr("_native_plan")(source_file.text(), input_format, output_format,
                                                    source_language, target_language, mode);
  if (plan.is_none()) return decline();
  const py::tuple fields = plan;
  vi::ConversionHeader header;
  header.output = output_format == "tmx" ? vi::ConversionOutput::Tmx : vi::ConversionOutput::Xliff;
  header.source_locale = py::cast<std::string>(fields[0]);
  header.target_locale = py::cast<OptionalText>(fields[1]);
  header.attributes = py::cast<std::vector<std::pair<std::string, std::string>>>(fields[2]);
  header.props = py::cast<std::vector<std::pair<std::string, std::string>>>(fields[3]);
  vi::ConversionResult result;
  if (input_format == "po") {
    // (the reading mode the PO reader settles)
    const auto reading = py::cast<std::string>(fields[4]);
    const std::string root = py::cast<std::string>(py::module_::import("tempfile").attr("gettempdir")());
    py::gil_scoped_release release;
    varnu::io::FdSink sink = varnu::io::FdSink::open(target_file.native);
    result = vi::convert_po(source_file.native, reading, root, header, sink);
  } else if (input_format == "xliff") {
    // (version, the document's target locale)
    const py::tuple given = fields[4];
    const auto version = py::cast<std::string>(given[0]);
    const auto target_locale = py::cast<OptionalText>(given[1]);
    const vi::ReaderOptions reader{source_file.native, "xliff", {}, {}, "full"};
    py::gil_scoped_release release;
    varnu::io::FdSink sink = varnu::io::FdSink::open(target_file.native);
    result = vi::convert_xliff(reader, version, target_locale, header, sink);
  } else {
    // (mode, source locale, target locale, source base, target base, requested target, domain)
    const py::tuple given = fields[4];
    varnu::tmx::UnitOptions units;
    units.mode = py::cast<std::string>(given[0]);
    units.source_locale = py::cast<OptionalText>(given[1]);
    units.target_locale = py::cast<OptionalText>(given[2]);
    units.source_base = py::cast<std::string>(given[3]);
    units.target_base = py::cast<std::string>(given[4]);
    units.requested_target = py::cast<bool>(given[5]);
    units.domain = py::cast<OptionalText>(given[6]).value_or(std::string());
    const vi::ReaderOptions reader{source_file.native, "tmx", source_language, target_language, mode};
    py::gil_scoped_release release;
    varnu::io::FdSink sink = varnu::io::FdSink::open(target_file.native);
    result = vi::convert_tmx(reader, units, header, sink);
  }
  if (result.declined) return decline();
  return py::int_(result.units);
}

void bind_interchange_export(py::module_& m) {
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
  m.def(
      "convert_interchange",
      [](const py::object& source, const py::object& temporary, const std::string& input_format,
         const std::string& output_format, const OptionalText& source_language,
         const OptionalText& target_language, const std::string& mode, bool) {
        return convert(source, temporary, input_format, output_format, source_language, target_language, mode);
      },
      py::arg("source_path"), py::arg("temporary_path"), py::arg("input_format"),
      py::arg("output_format"), py::arg("source_language"), py::arg("target_language"),
      py::arg("mode"), py::arg("copy_if_same"),
      "Convert a file into the temporary file; the unit count, or None.");
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_interchange_export);
