// The file-to-file conversion of varnu._interchange_native: it gives None when the library
// declines, and the caller then runs its ordinary road; convert_interchange converts TMX,
// XLIFF and PO files. The in-memory and streaming document exports are in
// cpp/python/native/document_export.cpp; materialize_po, which always loads, is in po.cpp;
// materialize_interchange in interchange_materialize.cpp.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/convert/conversion.hpp"
#include "core/io/sink.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

using OptionalText = std::optional<std::string>;

namespace vb = varnu::pybind;

py::object decline() { return py::none(); }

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
  namespace vc = varnu::convert;
  if ((input_format != "tmx" && input_format != "xliff" && input_format != "po") ||
      (output_format != "tmx" && output_format != "xliff"))
    return decline();
  const py::object plan = py::module_::import("varnu.importers._convert")
                              .attr("_native_plan")(source_file.text(), input_format, output_format,
                                                    source_language, target_language, mode);
  if (plan.is_none()) return decline();
  const py::tuple fields = plan;
  vc::ConversionHeader header;
  header.output = output_format == "tmx" ? vc::ConversionOutput::Tmx : vc::ConversionOutput::Xliff;
  header.source_locale = py::cast<std::string>(fields[0]);
  header.target_locale = py::cast<OptionalText>(fields[1]);
  header.attributes = py::cast<std::vector<std::pair<std::string, std::string>>>(fields[2]);
  header.props = py::cast<std::vector<std::pair<std::string, std::string>>>(fields[3]);
  vc::ConversionResult result;
  if (input_format == "po") {
    // (the reading mode the PO reader settles)
    const auto reading = py::cast<std::string>(fields[4]);
    const std::string root = py::cast<std::string>(py::module_::import("tempfile").attr("gettempdir")());
    py::gil_scoped_release release;
    varnu::io::FdSink sink = varnu::io::FdSink::open(target_file.native);
    result = vc::convert_po(source_file.native, reading, root, header, sink);
  } else if (input_format == "xliff") {
    // (version, the document's target locale, the target locales it is split by: none for one file element)
    const py::tuple given = fields[4];
    const auto version = py::cast<std::string>(given[0]);
    const auto target_locale = py::cast<OptionalText>(given[1]);
    const auto split_locales = py::cast<std::vector<std::string>>(given[2]);
    const vi::ReaderOptions reader{source_file.native, "xliff", {}, {}, "full"};
    py::gil_scoped_release release;
    varnu::io::FdSink sink = varnu::io::FdSink::open(target_file.native);
    result = vc::convert_xliff(reader, version, target_locale, header, sink, split_locales);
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
    result = vc::convert_tmx(reader, units, header, sink);
  }
  if (result.declined) return decline();
  return py::int_(result.units);
}

void bind_interchange_export(py::module_& m) {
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
