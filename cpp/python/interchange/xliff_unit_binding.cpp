// build_xliff_unit of varnu._interchange_native: one complex XLIFF record read into its Data by
// the core's unit builder, for the extractor's record conversion; None when the unit is of a
// shape the element road reads.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "common/bindings.hpp"
#include "core/formats/xliff/units.hpp"
#include "core/interchange/record_reader.hpp"
#include "core/xml/fragment.hpp"
#include "interchange/unit_records.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

py::object build_xliff_unit(const py::tuple& record, const std::string& version,
                            const std::optional<std::string>& target_locale, const py::object& groups) {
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
  thread_local varnu::xml::FragmentParser parser;
  const varnu::xml::FragmentDoc fragment(parser, markup);
  const varnu::xliff::UnitBuilder builder(version, target_locale);
  const auto unit = builder.build(fragment.root(), native);
  if (!unit) return py::none();
  // A unit built here is no plural form: it ends any group.
  if (!groups.is_none()) varnu::pyinterchange::plural_groups_of(groups).end();
  // Made once and kept for the process (never destroyed, so never after the interpreter ends):
  // every call would otherwise look the record classes' fields up again. Used with the GIL held.
  static auto* records = new varnu::pyinterchange::UnitRecords(varnu::pybind::require_model_classes());
  return records->data(*unit);
}

void bind_xliff_unit(py::module_& m) {
  m.def("build_xliff_unit", &build_xliff_unit, py::arg("record"), py::arg("version"), py::arg("target_locale"),
        py::arg("plural_groups") = py::none(),
        "The Data of one complex XLIFF record, or None when the element road reads it; a unit built "
        "ends any open group of plural_groups (the reading's PluralGroups).");
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_xliff_unit);
