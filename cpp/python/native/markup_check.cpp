// The markup scan of core/xml/markup_limits.hpp for the Python roads that hand a document's bytes
// to lxml: each block read from the source goes through `feed` before the parser sees it, and a
// tag past a limit raises the value error that names the file. A reader that knows the next
// block while the parser reads the current one hands it to `submit`: it is scanned on a thread
// of the check's own, and `wait` gives the outcome before the block goes to the parser.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/bindings.hpp"
#include "core/xml/markup_limits.hpp"
#include "core/xml/scanned_file.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vx = varnu::xml;

namespace {

class MarkupCheck {
 public:
  MarkupCheck(std::string label, bool html)
      : label_(std::move(label)), scanner_(html ? vx::MarkupSyntax::Html : vx::MarkupSyntax::Xml) {}

  void feed(const py::bytes& chunk) {
    vb::Busy busy(busy_, "markup check is already in use");
    refuse_if_submitted();
    const auto [data, size] = bytes_of(chunk);
    {
      py::gil_scoped_release release;
      scanner_.admit(data, size);
    }
    raise_if_over();
  }

  void submit(const py::bytes& chunk) {
    vb::Busy busy(busy_, "markup check is already in use");
    refuse_if_submitted();
    const auto [data, size] = bytes_of(chunk);
    held_ = chunk;  // kept alive, and unchanged, while the scan reads it
    scanner_.submit(data, size);
  }

  void wait() {
    vb::Busy busy(busy_, "markup check is already in use");
    if (!scanner_.submitted()) return;
    {
      py::gil_scoped_release release;
      scanner_.wait();
    }
    held_ = std::nullopt;
    raise_if_over();
  }

 private:
  static std::pair<const char*, std::size_t> bytes_of(const py::bytes& chunk) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
  }

  void refuse_if_submitted() const {
    if (scanner_.submitted()) throw std::runtime_error("markup check has a block submitted: wait for it first");
  }

  void raise_if_over() const {
    if (scanner_.limits().over()) throw py::value_error(scanner_.limits().message(label_));
  }

  std::string label_;
  // Declared before the scanner, which so stops before the block it may be reading is let go.
  std::optional<py::bytes> held_;
  vx::BlockScanner scanner_;
  vb::BusyFlag busy_;
};

void bind_markup_check(py::module_& m) {
  vb::NativeClass<MarkupCheck>(m, "MarkupCheck",
                               "Start tags past the attribute and namespace limits, found in a document "
                               "handed in block by block before its parser reads them.")
      .def(py::init<std::string, bool>(), py::arg("label"), py::arg("html") = false)
      .def("feed", &MarkupCheck::feed, py::arg("chunk"))
      .def("submit", &MarkupCheck::submit, py::arg("chunk"))
      .def("wait", &MarkupCheck::wait);
  m.attr("MARKUP_MAX_ATTRIBUTES_PER_TAG") = vx::kMaxAttributesPerTag;
  m.attr("MARKUP_MAX_NAMESPACES_IN_SCOPE") = vx::kMaxNamespacesInScope;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_markup_check);
