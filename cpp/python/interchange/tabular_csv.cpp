// CSV records for Python callers: the file is cut into records natively, a batch at a time
// with the GIL let go, and each field is decoded as strict UTF-8. Bytes that are not UTF-8 raise
// the host's decoding error, and a quoted field the file ends inside a ValueError, both naming
// the file and the line.

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/csv/splitter.hpp"
#include "batches.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vc = varnu::csv;
namespace vb = varnu::pybind;

namespace {

constexpr const char* kBusy = "CSV reader is in use by another thread";
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

class CsvRecordReader {
 public:
  explicit CsvRecordReader(py::object path) {
    vb::FsPath p = vb::fs_path(path);
    path_ = p.text();
    vb::Busy busy(busy_, kBusy);
    py::gil_scoped_release release;
    splitter_.emplace(std::make_unique<vc::FileSource>(p.native));
  }

  // Up to `count` records as lists of str; an empty list at the end.
  py::list read(std::size_t count) {
    vb::Busy busy(busy_, kBusy);
    py::list out;
    if (!splitter_ || count == 0) return out;
    std::size_t got = 0;
    bool ended = false;
    {
      py::gil_scoped_release release;
      got = vb::fill_batch(*splitter_, batch_, count, kBatchBytes,
                           [](const vc::Record& r) { return r.bytes.size() + r.ends.size(); }, ended);
    }
    for (std::size_t r = 0; r < got; ++r) {
      const vc::Record& record = batch_[r];
      vb::append_row(out, record.size(), [&](std::size_t i) {
        PyObject* field = vb::new_str(record.field(i));
        if (field == nullptr) {
          vb::raise_located_decode_error("CSV", path_, [&](Py_ssize_t start) {
            return line_within(record, i, static_cast<std::size_t>(start));
          });
        }
        return field;
      });
      if (record.bytes.capacity() > kBatchBytes) batch_[r] = vc::Record();  // give a huge one back
    }
    if (ended) splitter_.reset();  // the end: the file is closed at once
    return out;
  }

  void close() {
    vb::Busy busy(busy_, kBusy);
    splitter_.reset();
  }

  bool closed() const { return !splitter_; }

 private:
  // The line of byte `at` of field `i`: the record's first line and the line breaks kept in
  // its quoted fields before that byte (CR, LF and CRLF, as the splitter counts them).
  static std::uint64_t line_within(const vc::Record& record, std::size_t i, std::size_t at) {
    const std::string_view bytes(record.bytes);
    const std::size_t end = (i == 0 ? 0 : record.ends[i - 1]) + at;
    std::uint64_t line = record.line;
    for (std::size_t k = 0; k < end; ++k) {
      if (bytes[k] == '\n' || (bytes[k] == '\r' && (k + 1 >= bytes.size() || bytes[k + 1] != '\n'))) {
        ++line;
      }
    }
    return line;
  }

  std::optional<vc::Splitter> splitter_;
  std::vector<vc::Record> batch_;
  py::object path_ = py::none();
  vb::BusyFlag busy_;
};

void bind_tabular_csv(py::module_& m) {
  vb::NativeClass<CsvRecordReader>(m, "CsvRecordReader",
                                   "The records of a CSV file, read a batch at a time.")
      .def(py::init<py::object>(), py::arg("path"))
      .def("read", &CsvRecordReader::read, py::arg("count"))
      .def("close", &CsvRecordReader::close)
      .def_property_readonly("closed", &CsvRecordReader::closed)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](CsvRecordReader& self, py::args) {
        self.close();
        return false;
      });
  m.attr("CSV_MAX_FIELD_BYTES") = vc::kMaxFieldBytes;
  m.attr("CSV_MAX_RECORD_BYTES") = vc::kMaxRecordBytes;
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_tabular_csv);
