// The HTML exporter's spool and second pass: the places of a page's units from the first pass,
// the document's translations, then the page written back piece by piece from the first pass's
// events (each piece without the GIL; the caller checks cancellation between pieces).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bindings.hpp"
#include "common/text.hpp"
#include "core/formats/html/page_export.hpp"
#include "core/io/sink.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vh = varnu::html;

namespace {

// The UTF-8 of a str (kept by the str), without a copy.
std::string_view view(PyObject* value) {
  if (!PyUnicode_Check(value)) vb::raise_type_error("str", value);
  return vb::utf8_view(value);
}

std::optional<std::string_view> optional_view(PyObject* value) {
  if (value == Py_None) return std::nullopt;
  return view(value);
}

class HtmlExportSpool {
 public:
  explicit HtmlExportSpool(const std::string& root) : spool_(std::make_unique<vh::ExportSpool>(root)) {}

  // Rows of (unit id, target or None, rendered or None).
  void add_translations(const py::list& rows) {
    vb::Busy busy(busy_, "HTML export spool is already in use");
    vh::ExportSpool& target = spool();
    const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
      if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row) != 3) vb::raise_type_error("tuple", row);
      const std::optional<std::string_view> text = optional_view(PyTuple_GET_ITEM(row, 1));
      const std::optional<std::string_view> rendered = optional_view(PyTuple_GET_ITEM(row, 2));
      target.add_translation(view(PyTuple_GET_ITEM(row, 0)), text, rendered);
    }
  }

  void commit() {
    vb::Busy busy(busy_, "HTML export spool is already in use");
    py::gil_scoped_release release;
    spool().commit();
  }

  void start_index(const std::string& label) {
    vb::Busy busy(busy_, "HTML export spool is already in use");
    spool().start_index(label);
  }

  // The first pass over one chunk: the reader's walk and numbering, no Python per unit.
  void index(const py::bytes& chunk, bool last) {
    vb::Busy busy(busy_, "HTML export spool is already in use");
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
    vh::ExportSpool& target = spool();
    py::gil_scoped_release release;
    target.index(std::string_view(data, static_cast<std::size_t>(size)), last);
  }

  std::int64_t indexed_elements() { return spool().indexed_elements(); }

  void start_output(int fd, const std::string& target_locale) {
    vb::Busy busy(busy_, "HTML export spool is already in use");
    sink_ = std::make_unique<varnu::io::FdSink>(fd, false);
    spool().start_output(*sink_, target_locale);
  }

  // About `budget` bytes of the first pass's events written back; true once the page is done.
  bool write(std::size_t budget) {
    vb::Busy busy(busy_, "HTML export spool is already in use");
    vh::ExportSpool& target = spool();
    py::gil_scoped_release release;
    return target.write(budget);
  }

  void close() {
    if (sink_) sink_->abort();
    if (spool_) {
      std::unique_ptr<vh::ExportSpool> spool = std::move(spool_);
      spool->close();
    }
    sink_.reset();
  }

  std::string directory() const { return spool_ ? spool_->directory() : std::string(); }

 private:
  vh::ExportSpool& spool() {
    if (!spool_) throw varnu::Error(varnu::ErrorCode::State, "HTML export spool is closed");
    return *spool_;
  }

  std::unique_ptr<vh::ExportSpool> spool_;
  std::unique_ptr<varnu::io::FdSink> sink_;
  vb::BusyFlag busy_;
};

void bind_html_export(py::module_& m) {
  vb::NativeClass<HtmlExportSpool>(m, "HtmlExportSpool",
                                   "The units' places and translations of one HTML output, and its writing.")
      .def(py::init<const std::string&>(), py::arg("temporary_root"))
      .def("add_translations", &HtmlExportSpool::add_translations)
      .def("commit", &HtmlExportSpool::commit)
      .def("start_index", &HtmlExportSpool::start_index)
      .def("index", &HtmlExportSpool::index)
      .def_property_readonly("indexed_elements", &HtmlExportSpool::indexed_elements)
      .def("start_output", &HtmlExportSpool::start_output)
      .def("write", &HtmlExportSpool::write)
      .def("close", &HtmlExportSpool::close)
      .def_property_readonly("directory", &HtmlExportSpool::directory);
}

}  // namespace

VARNU_NATIVE_BINDING(bind_html_export);
