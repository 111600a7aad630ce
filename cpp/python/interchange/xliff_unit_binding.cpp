// build_xliff_unit of varnu._interchange_native: one complex XLIFF record read into its Data by
// the native unit builder, for the extractor's record conversion; None when the unit is of a
// shape the extractor reads itself.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "common/bindings.hpp"
#include "core/interchange/record_reader.hpp"
#include "interchange/tmx_units.hpp"
#include "interchange/xliff_units.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

py::object build_xliff_unit(const py::tuple& record, const std::string& version,
                            const std::optional<std::string>& target_locale) {
  if (record.size() != 8 || record[7].is_none()) return py::none();
  varnu::interchange::Record native;
  native.complex = true;
  native.unit_id = py::cast<std::string>(record[1]);
  for (const auto& pair : py::cast<py::list>(record[4])) {
    const auto entry = py::cast<py::tuple>(pair);
    native.targets.emplace_back(py::cast<std::string>(entry[0]), py::cast<std::string>(entry[1]));
  }
  for (const auto& [key, value] : py::cast<py::dict>(record[6]))
    native.extensions.emplace_back(py::cast<std::string>(key), py::cast<std::string>(value));
  const std::string markup = py::cast<std::string>(record[7]);
  // One parser context per thread, reused for every fragment it reads.
  thread_local varnu::pyinterchange::FragmentParser parser;
  const varnu::pyinterchange::FragmentDoc fragment(parser, markup);
  varnu::pyinterchange::XliffUnitBuilder builder(varnu::pybind::require_model_classes(), version, target_locale);
  return builder.build(fragment, native);
}

void bind_xliff_unit(py::module_& m) {
  m.def("build_xliff_unit", &build_xliff_unit, py::arg("record"), py::arg("version"), py::arg("target_locale"),
        "The Data of one complex XLIFF record, or None when the extractor reads it itself.");
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_xliff_unit);
