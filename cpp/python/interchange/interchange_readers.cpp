// The record reader `Reader` of varnu._interchange_native (the PO reader is in po.cpp).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/interchange/record_reader.hpp"
#include "common/native_class.hpp"
#include "interchange/interchange_records.hpp"
#include "interchange/tmx_items.hpp"
#include "interchange/xliff_items.hpp"
#include "core/formats/xliff/xliff_reader.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
using varnu::interchange::DocumentHeader;
using varnu::interchange::Record;
using varnu::interchange::RecordReader;
using varnu::interchange::ReaderOptions;
using varnu::pyinterchange::record_tuple;

namespace {

constexpr std::size_t kDefaultBatchSize = 256;

std::size_t checked_batch_size(long long requested) {
  if (requested < 1) throw py::value_error("batch_size must be at least 1");
  return static_cast<std::size_t>(requested);
}

// The interchange reader: records of TMX and XLIFF files, read by the format's record source.
class PyReader {
 public:
  PyReader(const py::object& path, std::string format, std::optional<std::string> source_language,
           std::optional<std::string> target_language, std::string mode, bool events)
      : PyReader(vb::fs_path(path), std::move(format), std::move(source_language),
                 std::move(target_language), std::move(mode), events) {}

  py::list read_batch(long long batch_size) {
    const auto limit = checked_batch_size(batch_size);
    std::vector<Record> records;
    {
      vb::Busy busy(busy_, kBusy);
      refuse_while_ahead();
      records = varnu::pyinterchange::reading_file(file_, [&] {
        py::gil_scoped_release release;
        return reader_.read_batch(limit);
      });
    }
    py::list out;
    for (auto& record : records) {
      // The event reader keeps a complex record's element alone: its markup is the record reader's.
      if (events_ && !record.markup && record.element) record.markup = varnu::xliff::element_markup(*record.element);
      out.append(record_tuple(record));
    }
    return out;
  }

  ~PyReader() { stop_ahead(); }
  PyReader(const PyReader&) = delete;
  PyReader& operator=(const PyReader&) = delete;

  // The next (unit id, Data) items built by `units` (a TmxUnits of a TMX reader, an XliffUnits
  // of an XLIFF one); None once every item has been handed out.
  // With `read_ahead` (TMX), the records are read on a thread of their own a few batches ahead
  // of the units being made, until they end or the reader is closed; meanwhile the reader gives
  // nothing else.
  py::object read_units(py::handle units, long long batch_size, bool read_ahead) {
    const auto limit = checked_batch_size(batch_size);
    if (py::isinstance<varnu::pyinterchange::XliffItems>(units)) {
      auto& items = vb::initialised<varnu::pyinterchange::XliffItems>(units);
      if (!xliff_) throw py::value_error("XliffUnits read the units of an XLIFF file only");
      vb::Busy busy(busy_, kBusy);
      return items.read(reader_, file_, limit, events_);
    }
    auto& items = vb::initialised<varnu::pyinterchange::TmxItems>(units);
    if (!tmx_) throw py::value_error("read_units reads the units of a TMX file only");
    vb::Busy busy(busy_, kBusy);
    if (read_ahead) {
      if (ahead_units_ && !ahead_units_.is(units)) throw py::value_error(kAhead);
      ahead_units_ = py::reinterpret_borrow<py::object>(units);
    } else {
      refuse_while_ahead();
    }
    return items.read(reader_, file_, limit, read_ahead);
  }

  void close() {
    vb::Busy busy(busy_, kBusy);
    stop_ahead();
    py::gil_scoped_release release;
    reader_.close();
  }

  // A source may fill its header in while it reads.
  bool closed() {
    vb::Busy busy(busy_, kBusy);
    refuse_while_ahead();
    return reader_.closed();
  }
  DocumentHeader header() {
    vb::Busy busy(busy_, kBusy);
    refuse_while_ahead();
    return reader_.header();
  }

 private:
  PyReader(const vb::FsPath& file, std::string format, std::optional<std::string> source_language,
           std::optional<std::string> target_language, std::string mode, bool events)
      : file_(file.text()),
        tmx_(format == "tmx"),
        xliff_(format == "xliff"),
        events_(events && xliff_),
        reader_(open(file_, ReaderOptions{file.native, std::move(format), std::move(source_language),
                                          std::move(target_language), std::move(mode)},
                     events_)) {}

  static RecordReader open(py::handle file, const ReaderOptions& options, bool events) {
    if (!events) return varnu::pyinterchange::open_reader(file, options);
    return varnu::pyinterchange::reading_file(file, [&] {
      py::gil_scoped_release release;
      return RecordReader(varnu::xliff::open_events_first_source(options));
    });
  }

  static constexpr const char* kBusy = "interchange reader is in use by another thread";
  static constexpr const char* kAhead = "interchange reader is being read ahead by its units";

  // The reading thread of the units reading ahead, stopped (its records dropped).
  void stop_ahead() noexcept {
    if (!ahead_units_) return;
    try {
      vb::initialised<varnu::pyinterchange::TmxItems>(ahead_units_).stop_ahead();
    } catch (...) {
    }
    ahead_units_ = py::object();
  }
  void refuse_while_ahead() {
    if (ahead_units_ && vb::initialised<varnu::pyinterchange::TmxItems>(ahead_units_).reads_ahead())
      throw py::value_error(kAhead);
  }

  // Callers step a reader from one thread at a time; a close racing a batch is refused rather
  // than freeing the source under it.
  vb::BusyFlag busy_;
  py::object file_;  // the name errors give
  bool tmx_;
  bool xliff_;
  bool events_;  // an XLIFF file read over the event reader first (open_events_first_source)
  RecordReader reader_;
  py::object ahead_units_;  // the TmxUnits whose thread reads reader_, if any
};

void bind_interchange_readers(py::module_& m) {
  // UnsupportedFormat arrives as a ValueError, ReaderClosed as a RuntimeError (misuse of state).
  vb::NativeClass<PyReader> reader(m, "Reader", "Record reader of an interchange file (TMX, XLIFF).");
  reader
      .def(py::init<const py::object&, std::string, std::optional<std::string>,
                    std::optional<std::string>, std::string, bool>(),
           py::arg("path"), py::arg("format"), py::arg("source_language"), py::arg("target_language"),
           py::arg("mode"), py::kw_only(), py::arg("events") = false,
           "With events (XLIFF), the file is read over the event reader, as a whole read reads it, "
           "and over the record reader from where the event reader refuses it.")
      .def("read_batch", &PyReader::read_batch, py::arg("batch_size") = kDefaultBatchSize,
           "The next records, at most batch_size of them; an empty list at the end.")
      .def("read_units", &PyReader::read_units, py::arg("units"), py::arg("batch_size") = kDefaultBatchSize,
           py::arg("read_ahead") = false,
           "The next (unit id, Data) items, built by units (a TmxUnits of a TMX file, an XliffUnits of "
           "an XLIFF file); None at the end. With read_ahead (TMX), the records are read on a thread "
           "of their own a few batches ahead, until they end or the reader is closed; meanwhile the "
           "reader gives nothing else.")
      .def("close", &PyReader::close, "Release the file; later calls do nothing.")
      .def_property_readonly("closed", &PyReader::closed)
      .def_property_readonly("version", [](PyReader& r) { return vb::to_str(r.header().version); });
  varnu::pyinterchange::def_header_properties<PyReader>(reader, [](PyReader& r) { return r.header(); });

}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_interchange_readers);
