// The native line file's writer, bound with the other writers; its reader is bound with the
// other readers, and the codec and model are compiled into both modules.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "common/busy.hpp"
#include "common/path.hpp"
#include "common/unit_view.hpp"
#include "core/formats/varnu/line_file.hpp"
#include "core/formats/varnu/line_value.hpp"
#include "line/line_binding.hpp"
#include "line/varnu_format_codec.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;

namespace varnu::pyline {
namespace {

// One thread at a time: the GIL is released while the file is written.
constexpr const char* kWriterBusy = "native line writer is in use by another thread";

// A line a reader would refuse is never written. Lines of more bytes than the value limit are
// parsed as the reader would, since only they can hold that many values. `line` ends in "\n".
void check_line(std::string_view line, const char* what) {
  if (line.size() > line::kMaxLineBytes) throw py::value_error(line::line_limit_message(what));
  if (line.size() <= line::kMaxLineValues) return;
  line.remove_suffix(1);  // the line end
  line::Tape tape;
  if (auto e = line::parse_value(line::payload(line), tape); e)
    throw py::value_error(std::string(what) + ": " + e.message);
}

// ------------------------------------------------------------------------------------------

class VarnuWriter {
 public:
  // The path, then the header fields in the order of kHeaderNames.
  VarnuWriter(const py::object& path, const py::object& source_locale,
              const py::object& target_locale, const py::object& target_locales,
              const py::object& format_version, const py::object& export_origin,
              const py::object& export_timestamp, const py::object& source_language,
              const py::object& target_language, const py::object& target_languages,
              const py::object& extensions)
      : model_(require_model()) {
    Model& m = model_;
    const vb::FsPath file = vb::fs_path(path);
    path_ = file.text();

    // The header is encoded before the file is opened, so a bad value creates nothing.
    PyObject* const header_values[] = {
        source_locale.ptr(),   target_locale.ptr(),   target_locales.ptr(),   format_version.ptr(),
        export_origin.ptr(),   export_timestamp.ptr(), source_language.ptr(), target_language.ptr(),
        target_languages.ptr(), extensions.ptr()};
    static_assert(std::size(header_values) == kHeaderNames.size());
    std::string header = "H ";
    if (!encode_header(m, header, header_values)) throw py::error_already_set();
    header.push_back('\n');
    check_line(header, "header line");
    if (auto e = out_.open(file.native); e) raise_error(file_error(e, path_));
    out_.buffer().append(header);
  }

  void write(const py::object& unit_id, const py::object& unit) {
    vb::Busy busy(busy_, kWriterBusy);
    if (!out_.is_open()) throw py::value_error("write to a closed native line writer");
    std::string& buffer = out_.buffer();
    const std::size_t start = buffer.size();
    buffer.append("U ");
    if (!encode_unit(model_, buffer, unit_id.ptr(), unit.ptr())) {
      buffer.resize(start);  // a failed unit leaves no partial line
      throw py::error_already_set();
    }
    buffer.push_back('\n');
    try {
      check_line(std::string_view(buffer).substr(start), "unit line");
    } catch (...) {
      buffer.resize(start);
      throw;
    }
    ++units_;
    if (out_.full()) {
      line::FileError e;
      {
        py::gil_scoped_release release;
        e = out_.flush();
      }
      if (e) raise_error(file_error(e, path_));
    }
  }

  // Writes every (unit id, Data) pair of `items` in turn, as a loop of write() would, without a
  // Python call per unit; `refuse(item)` raises the caller's own type error for anything else.
  void write_all(const py::handle items, const py::object& refuse) {
    PyObject* data_class = model_.unit->cls;
    vb::write_each(items, [&](const py::handle item) {
      PyObject* pair = item.ptr();
      if (!(PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2 &&
            PyUnicode_Check(PyTuple_GET_ITEM(pair, 0)))) {
        return refused(refuse, item);
      }
      const int is_unit = PyObject_IsInstance(PyTuple_GET_ITEM(pair, 1), data_class);
      if (is_unit < 0) throw py::error_already_set();
      if (is_unit == 0) return refused(refuse, item);
      write(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(pair, 1)));
    });
  }

  void close() {
    vb::Busy busy(busy_, kWriterBusy);
    if (!out_.is_open()) return;
    line::FileError e;
    {
      py::gil_scoped_release release;
      e = out_.finish(units_);
    }
    if (e) raise_error(file_error(e, path_));
  }

  void abort() {
    vb::Busy busy(busy_, kWriterBusy);
    out_.abort();
  }


 private:
  [[noreturn]] static void refused(const py::object& refuse, const py::handle item) {
    refuse(item);
    throw py::type_error("a native line writer writes (unit id, unit) pairs");
  }

  Model& model_;
  py::object path_;
  line::LineOutput out_;
  std::uint64_t units_ = 0;
  vb::BusyFlag busy_;
};

void bind_varnu_writer(py::module_& m) {
  vb::NativeClass<VarnuWriter>(m, "VarnuWriter",
                          "Writes a native line file: a header, then one line per unit.")
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&, const py::object&>(),
           py::arg("path"), header_arg(0), header_arg(1), header_arg(2), header_arg(3),
           header_arg(4), header_arg(5), header_arg(6), header_arg(7), header_arg(8),
           header_arg(9))
      .def("write", &VarnuWriter::write, py::arg("unit_id"), py::arg("unit"),
           "Append one unit (an id and a Data record).")
      .def("write_all", &VarnuWriter::write_all, py::arg("items"), py::arg("refuse"),
           "Write every (unit id, unit) pair of an iterable; refuse(item) raises for anything else.")
      .def("close", &VarnuWriter::close, "Complete and close the file.")
      .def("abort", &VarnuWriter::abort, "Close and remove the file.");
}

}  // namespace
}  // namespace varnu::pyline

using varnu::pyline::bind_varnu_writer;
VARNU_NATIVE_BINDING(bind_varnu_writer);
