// The DOCX reader's two passes over one part, bound with the readers for the tests that hold
// them to each other, and the form of the Office faults every reader here raises; the package's
// reading road is office_package.cpp, its reinsertion is bound in varnu._native (native/office.cpp).

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "core/office/docx.hpp"
#include "core/office/docx_stream.hpp"
#include "core/office/package.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vo = varnu::office;

namespace {

py::str text(const std::string& s) { return vb::to_str(s, vb::Surrogates::Escape); }

void bind_office_part_units(py::module_& m) {
  // A part the pass refuses raises the one OfficeFault, the class varnu._native defines: the
  // host forms are each module's own.
  vb::add_host_form<vo::Fault>(+[](const vo::Fault& f) -> py::object {
    // Looked up when first raised, so that loading this module does not load the other.
    static PyObject* fault = py::object(py::module_::import("varnu._native").attr("OfficeFault")).release().ptr();
    return py::handle(fault)(vo::fault_kind_name(f.kind()), text(f.text()), text(f.detail()));
  });
  // One part's (unit id, text) pairs by the byte pass alone (None where it hands the part back)
  // or by the tree walk alone: the tests hold the two to each other over files others wrote.
  m.def(
      "docx_part_units",
      [](const py::bytes& data, const std::string& part, std::uint64_t max_text_unit_chars, bool include_alt_text,
         bool tree) -> py::object {
        const std::string xml = data;
        std::vector<vo::UnitRecord> units;
        bool taken = true;
        {
          py::gil_scoped_release unlocked;
          if (tree) {
            const vo::XmlDoc doc = vo::parse_part(xml, part);
            units = vo::extract_docx_part(xmlDocGetRootElement(doc.get()), part, max_text_unit_chars,
                                          include_alt_text);
          } else {
            taken = vo::scan_docx_part(xml, part, max_text_unit_chars, include_alt_text, units);
          }
        }
        if (!taken) return py::none();
        py::list out;
        for (const auto& u : units) out.append(py::make_tuple(text(u.unit_id), text(u.text)));
        return out;
      },
      py::arg("data"), py::arg("part"), py::arg("max_text_unit_chars"), py::arg("include_alt_text"), py::arg("tree"));
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_office_part_units);
