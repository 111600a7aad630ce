// The format vocabularies of the core, exported so that the Python element roads read the same
// names as the native readers.

#include <pybind11/pybind11.h>

#include <string>

#include "core/formats/po/vocabulary.hpp"
#include "core/formats/tmx/vocabulary.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

void bind_vocabulary(py::module_& m) {
  const auto& props = varnu::po::kGettextProps;
  py::tuple gettext(props.size());
  for (std::size_t i = 0; i < props.size(); ++i) gettext[i] = py::make_tuple(text(props[i].prop), text(props[i].key));
  m.attr("GETTEXT_PROPS") = gettext;
  m.def(
      "is_tmx_status_prop", [](const std::string& type) { return varnu::tmx::is_status_prop(type); },
      py::arg("type"), "Whether a TMX prop type (lower case) carries a status word.");
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_vocabulary);
