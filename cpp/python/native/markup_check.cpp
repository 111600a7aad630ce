// The markup scan of core/xml/markup_limits.hpp for the Python roads that hand a document's bytes
// to lxml: each block read from the source goes through `feed` before the parser sees it, and a
// tag past a limit raises the value error that names the file.

#include <pybind11/pybind11.h>

#include <string>

#include "common/bindings.hpp"
#include "core/xml/markup_limits.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vx = varnu::xml;

namespace {

class MarkupCheck {
 public:
  MarkupCheck(std::string label, bool html)
      : label_(std::move(label)), limits_(html ? vx::MarkupSyntax::Html : vx::MarkupSyntax::Xml) {}

  void feed(const py::bytes& chunk) {
    vb::Busy busy(busy_, "markup check is already in use");
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
    {
      py::gil_scoped_release release;
      limits_.admit(data, static_cast<std::size_t>(size));
    }
    if (limits_.over()) throw py::value_error(limits_.message(label_));
  }

 private:
  std::string label_;
  vx::MarkupLimits limits_;
  vb::BusyFlag busy_;
};

void bind_markup_check(py::module_& m) {
  vb::NativeClass<MarkupCheck>(m, "MarkupCheck",
                               "Start tags past the attribute and namespace limits, found in a document "
                               "handed in block by block before its parser reads them.")
      .def(py::init<std::string, bool>(), py::arg("label"), py::arg("html") = false)
      .def("feed", &MarkupCheck::feed, py::arg("chunk"));
  m.attr("MARKUP_MAX_ATTRIBUTES_PER_TAG") = vx::kMaxAttributesPerTag;
  m.attr("MARKUP_MAX_NAMESPACES_IN_SCOPE") = vx::kMaxNamespacesInScope;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_markup_check);
