// The format vocabularies of the core, exported so that the Python element roads read the same
// names as the native readers.

#include <pybind11/pybind11.h>

#include <array>
#include <string>

#include "core/formats/po/vocabulary.hpp"
#include "core/formats/tmx/vocabulary.hpp"
#include "core/formats/xliff/vocabulary.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

// The length goes along with the pointer because a string_view need not end in a null character.
py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

// (property, key) pairs of a table of the gettext vocabulary.
template <std::size_t N>
py::tuple pairs(const std::array<varnu::po::GettextProp, N>& props) {
  // N is deduced from the array, so a table that grows or shrinks needs no change here. The pairs
  // keep the table's order.
  py::tuple out(props.size());
  for (std::size_t i = 0; i < props.size(); ++i) out[i] = py::make_tuple(text(props[i].prop), text(props[i].key));
  return out;
}

// (state, status word) pairs of an XLIFF version.
template <std::size_t N>
py::tuple states(const std::array<varnu::xliff::StateStatus, N>& table) {
  // A tuple of pairs rather than a dict keeps the table's order and would keep a state listed
  // twice.
  py::tuple out(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) out[i] = py::make_tuple(text(table[i].state), text(table[i].status));
  return out;
}

// The attributes are snapshots: the tables are turned into Python objects once, when this function
// runs, and Python then reads those without calling back into the core.
void bind_vocabulary(py::module_& m) {
  m.attr("GETTEXT_PROPS") = pairs(varnu::po::kGettextProps);
  m.attr("GETTEXT_COMMENT_PROPS") = pairs(varnu::po::kGettextCommentProps);
  m.attr("GETTEXT_HEADER_PROPS") = pairs(varnu::po::kGettextHeaderProps);
  py::tuple metadata(varnu::tmx::kMetadataAttributes.size());
  for (std::size_t i = 0; i < varnu::tmx::kMetadataAttributes.size(); ++i)
    metadata[i] = text(varnu::tmx::kMetadataAttributes[i]);
  m.attr("TMX_METADATA_ATTRIBUTES") = metadata;
  py::tuple unit_props(varnu::tmx::kUnitProps.size());
  for (std::size_t i = 0; i < varnu::tmx::kUnitProps.size(); ++i) {
    const varnu::tmx::UnitProp& prop = varnu::tmx::kUnitProps[i];
    // The field's enumeration value serves as the index into kUnitFieldNames, so the names must
    // stand in the order of the enumeration. A field added without its name at the same position
    // would export a wrong name or read past the table.
    unit_props[i] =
        py::make_tuple(text(prop.type), text(varnu::tmx::kUnitFieldNames[static_cast<std::size_t>(prop.field)]));
  }
  m.attr("TMX_UNIT_PROPS") = unit_props;
  py::tuple neighbour_props(varnu::tmx::kNeighbourProps.size());
  for (std::size_t i = 0; i < varnu::tmx::kNeighbourProps.size(); ++i) {
    const varnu::tmx::NeighbourProp& prop = varnu::tmx::kNeighbourProps[i];
    // The side and the field go through pybind11's own conversion rather than text(), so a change
    // of either type changes what Python receives.
    neighbour_props[i] = py::make_tuple(text(prop.type), prop.side, prop.field);
  }
  m.attr("TMX_NEIGHBOUR_PROPS") = neighbour_props;
  py::tuple header(varnu::tmx::kHeaderAttributes.size());
  for (std::size_t i = 0; i < varnu::tmx::kHeaderAttributes.size(); ++i)
    header[i] = py::make_tuple(text(varnu::tmx::kHeaderAttributes[i].attribute), text(varnu::tmx::kHeaderAttributes[i].key));
  m.attr("TMX_HEADER_ATTRIBUTES") = header;
  m.attr("XLIFF_V1_STATES") = states(varnu::xliff::kV1States);
  m.attr("XLIFF_V2_STATES") = states(varnu::xliff::kV2States);
  m.attr("XLIFF_PLURAL_GROUP_RESTYPE") = text(varnu::xliff::kPluralGroupRestype);
  m.attr("XLIFF_TRANSLATOR_NOTE_FROM") = text(varnu::xliff::kTranslatorNoteFrom);
  m.attr("XLIFF_EXTRACTED_COMMENT_CONTEXT") = text(varnu::xliff::kExtractedCommentContext);
  // Exported as a function so that the rule itself stays in the core. The caller lowers the case
  // first; nothing here does it.
  m.def(
      "is_tmx_status_prop", [](const std::string& type) { return varnu::tmx::is_status_prop(type); },
      py::arg("type"), "Whether a TMX prop type (lower case) carries a status word.");
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_vocabulary);
