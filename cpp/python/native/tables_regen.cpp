// Regeneration of CSV and XLSX tables for Python callers. Python resolves the layout and settles
// the target columns with their lookup locales once per table; the passes over the bytes run
// here without the GIL, which is taken back once per batch of CSV rows and once per worksheet
// row. A whole document's unit is found in its map here and a streaming document's through the
// caller's `find(key)`; the replacement texts and the check of the row's source cell are made
// here. A row whose source cell reads another text than its unit's source keeps its cells and is
// counted; a row without a source cell is not checked. Row keys come from the one row-key rule
// of the readers.

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/busy.hpp"
#include "common/cancel.hpp"
#include "common/errors.hpp"
#include "common/native_class.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "core/formats/csv/regen.hpp"
#include "core/formats/po/text.hpp"
#include "core/formats/xlsx/regen.hpp"
#include "core/io/sink.hpp"
#include "core/zip/records.hpp"
#include "regen_units.hpp"
#include "registry.hpp"
#include "tabular_key.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vc = varnu::csv;
namespace vx = varnu::xlsx;

namespace {

using vb::CancelFlag;
using vb::Cancelled;
using vb::regen::NativeUnits;

// Runs a pass without the GIL, a cancellation surfacing as the event's own error.
template <class Pass>
void run_released(CancelFlag& cancel, Pass&& pass) {
  try {
    py::gil_scoped_release release;
    pass();
  } catch (const Cancelled&) {
    cancel.raise();
  }
}

// The replacements of the rows of one table: each row's unit found by its key (in a whole
// document's map here, else through the caller's `find(key)`), its text for every target column
// taken by the one target rule, appended through `add(column, text)`, unless the row's source
// cell (`source()`, read only then) is not the unit's source: then the row is counted as kept.
class RowUnits {
 public:
  // `columns`: (column, lookup locale or None, whether the unit's own target serves it), settled
  // once per table by the caller.
  RowUnits(py::object units, py::object find, const py::object& columns)
      : units_(std::move(units), py::none()), find_(std::move(find)) {
    for (const py::handle item : py::reinterpret_borrow<py::iterable>(columns)) {
      const py::tuple column = py::reinterpret_borrow<py::tuple>(item);
      if (column.size() != 3) throw py::type_error("target column must be a (column, locale, serves) triple");
      const Py_ssize_t index = column[0].cast<Py_ssize_t>();
      if (index < 0) throw py::value_error("replacement column must not be negative");
      if (!column[1].is_none() && !PyUnicode_Check(column[1].ptr())) vb::raise_type_error("str or None", column[1]);
      columns_.push_back({static_cast<std::size_t>(index), py::reinterpret_borrow<py::object>(column[1]),
                          column[2].cast<bool>()});
    }
  }

  template <class Source, class Add>
  void answer(const py::object& key, Source&& source, Add&& add) {
    if (columns_.empty()) return;
    py::object unit;
    if (units_.active()) {
      bool tagged = false;
      unit = units_.find(key, tagged);
    } else {
      unit = find_(key);
    }
    if (unit.is_none()) return;
    texts_.clear();
    for (const Column& column : columns_) {
      py::object text = NativeUnits::replacement(unit, column.locale.ptr(), column.serves);
      if (text.is_none()) continue;
      if (!PyUnicode_Check(text.ptr())) vb::raise_type_error("str", text);
      texts_.emplace_back(column.index, std::move(text));
    }
    if (texts_.empty() || !units_.is_record_unit(unit, source())) return;
    for (const auto& [index, text] : texts_) add(index, std::string(vb::utf8_view(text)));
  }

  // (rows kept because their source is not their unit's, whether a row's key found a unit of
  // the map here; the caller's lookup counts the others).
  py::tuple outcome() const { return py::make_tuple(units_.kept(), units_.matched()); }

 private:
  struct Column {
    std::size_t index;
    py::object locale;
    bool serves;
  };
  NativeUnits units_;
  py::object find_;
  std::vector<Column> columns_;
  std::vector<std::pair<std::size_t, py::object>> texts_;
};

// ---- CSV ----

class CsvEditor final : public vc::RowEditor {
 public:
  CsvEditor(const py::object& path, Py_ssize_t id_column, Py_ssize_t source_column, py::str label, RowUnits& units)
      : path_(path), id_column_(id_column), source_column_(source_column), label_(std::move(label)), units_(units) {}

  void edit(const std::vector<vc::Record>& batch, std::size_t count, std::uint64_t first_index,
            std::vector<vc::Edits>& edits) override {
    py::gil_scoped_acquire gil;
    for (std::size_t r = 0; r < count; ++r) {
      const vc::Record& record = batch[r];
      for (std::size_t i = 0; i < record.size(); ++i) {
        if (!varnu::po::valid_utf8(record.field(i))) decode(record, i);
      }
      py::object id = py::str("");
      if (id_column_ >= 0 && static_cast<std::size_t>(id_column_) < record.size()) {
        id = decode(record, static_cast<std::size_t>(id_column_));
      }
      const auto source = [&]() -> std::optional<std::string_view> {
        if (source_column_ < 0 || static_cast<std::size_t>(source_column_) >= record.size()) return std::nullopt;
        return record.field(static_cast<std::size_t>(source_column_));
      };
      const py::object key = vb::tabular_unit_key(id.ptr(), static_cast<Py_ssize_t>(first_index + r), label_.ptr());
      units_.answer(key, source,
                    [&](std::size_t column, std::string text) { edits[r].emplace_back(column, std::move(text)); });
    }
  }

 private:
  // The field as str; bytes that are not UTF-8 raise the reader's located decoding error.
  py::object decode(const vc::Record& record, std::size_t i) {
    PyObject* field = vb::new_str(record.field(i));
    if (field == nullptr) {
      vb::raise_located_decode_error("CSV", path_, [&](Py_ssize_t) { return record.line; });
    }
    return py::reinterpret_steal<py::object>(field);
  }

  py::object path_;
  Py_ssize_t id_column_;
  Py_ssize_t source_column_;
  py::str label_;
  RowUnits& units_;
};

class CsvRegeneration {
 public:
  explicit CsvRegeneration(const py::object& path) {
    const vb::FsPath p = vb::fs_path(path);
    path_ = p.text();
    py::gil_scoped_release release;
    regen_.emplace(std::make_unique<vc::FileSource>(p.native));
  }

  // The first record as a list of str, or None for a file without records.
  py::object first() {
    vb::Busy busy(busy_, kBusy);
    vc::Record record;
    bool found = false;
    {
      py::gil_scoped_release release;
      found = open().first(record);
    }
    if (!found) return py::none();
    py::list out;
    for (std::size_t i = 0; i < record.size(); ++i) {
      PyObject* field = vb::new_str(record.field(i));
      if (field == nullptr) vb::raise_located_decode_error("CSV", path_, [&](Py_ssize_t) { return record.line; });
      out.append(py::reinterpret_steal<py::object>(field));
    }
    return std::move(out);
  }

  // Returns `RowUnits::outcome`.
  py::tuple write(int fd, bool first_is_data, Py_ssize_t id_column, Py_ssize_t source_column, py::str label,
                  py::object units, py::object find, py::object columns, py::object cancellation) {
    vb::Busy busy(busy_, kBusy);
    CancelFlag cancel(std::move(cancellation));
    RowUnits rows(std::move(units), std::move(find), columns);
    CsvEditor editor(path_, id_column, source_column, std::move(label), rows);
    vc::Regenerator& regen = open();
    run_released(cancel, [&] {
      varnu::io::FdSink sink(fd, false);
      regen.run(sink, first_is_data, editor, [&] { cancel.poll(); });
    });
    regen_.reset();
    return rows.outcome();
  }

  void close() {
    vb::Busy busy(busy_, kBusy);
    regen_.reset();
  }

 private:
  static constexpr const char* kBusy = "CSV regeneration is in use by another thread";
  vc::Regenerator& open() {
    if (!regen_) throw py::value_error("CSV regeneration is closed");
    return *regen_;
  }
  std::optional<vc::Regenerator> regen_;
  py::object path_;
  vb::BusyFlag busy_;
};

// ---- XLSX ----

class SheetEditor final : public vx::RowEditor {
 public:
  SheetEditor(py::str label, RowUnits& units) : label_(std::move(label)), units_(units) {}
  void edit(std::string_view id_cell, const std::function<std::optional<std::string>()>& source_cell,
            std::uint64_t data_index, std::vector<vx::CellEdit>& out) override {
    py::gil_scoped_acquire gil;
    PyObject* id = vb::new_str(id_cell);
    if (id == nullptr) throw py::error_already_set();
    const py::object owned = py::reinterpret_steal<py::object>(id);
    const py::object key = vb::tabular_unit_key(id, static_cast<Py_ssize_t>(data_index), label_.ptr());
    units_.answer(key, source_cell,
                  [&](std::size_t column, std::string text) { out.push_back({column, std::move(text)}); });
  }

 private:
  py::str label_;
  RowUnits& units_;
};

class XlsxRegeneration {
 public:
  // `shared_strings`: the entry index of the shared-string table, or None.
  XlsxRegeneration(const py::object& path, py::object shared_strings, const py::object& spool_root,
                   py::object cancellation)
      : cancel_(std::move(cancellation), kPollsPerCheck) {
    const vb::FsPath p = vb::fs_path(path);
    const std::string root = vb::fs_path(spool_root).native;
    std::optional<std::uint64_t> strings;
    if (!shared_strings.is_none()) strings = shared_strings.cast<std::uint64_t>();
    run_released(cancel_, [&] {
      archive_.emplace(varnu::zip::Archive::open_file(p.native));
      directory_ = varnu::zip::read_directory(p.native, vx::kMaxRegenZipEntries);
      if (directory_.records.size() != archive_->entry_count()) {
        throw varnu::Error(varnu::ErrorCode::Corrupt, "XLSX package's ZIP directory changed while it was read");
      }
      std::uint64_t size = 0;
      if (strings) {
        if (*strings >= directory_.records.size()) throw std::out_of_range("shared-string entry index");
        size = directory_.records[*strings].size;
      }
      strings_ = std::make_unique<vx::SharedStringStore>(*archive_, strings, size, root,
                                                         [this] { cancel_.poll(); });
    });
  }

  // (row number, texts by column) of the worksheet's first row, or None.
  py::object first_row(std::uint64_t worksheet) {
    vb::Busy busy(busy_, kBusy);
    check(worksheet);
    std::optional<vx::FirstRow> row;
    run_released(cancel_, [&] {
      row = vx::first_worksheet_row(*archive_, worksheet, directory_.records[worksheet], *strings_,
                                    [this] { cancel_.poll(); });
    });
    if (!row) return py::none();
    py::list values;
    for (const std::string& v : row->values) values.append(py::reinterpret_steal<py::object>(vb::new_str(v)));
    return py::make_tuple(row->number, values);
  }

  // Writes the package through `fd`; `layout` is None (copy the worksheet unchanged) or
  // (header is not data, id column, source column).
  // Returns `RowUnits::outcome`.
  py::tuple write(int fd, std::uint64_t worksheet, py::object layout, py::str label, py::object units,
                  py::object find, py::object columns) {
    vb::Busy busy(busy_, kBusy);
    check(worksheet);
    std::optional<vx::SheetLayout> sheet;
    if (!layout.is_none()) {
      const py::tuple t = layout.cast<py::tuple>();
      sheet = vx::SheetLayout{t[0].cast<bool>(), t[1].cast<std::int64_t>(), t[2].cast<std::int64_t>()};
    }
    RowUnits rows(std::move(units), std::move(find), columns);
    SheetEditor editor(std::move(label), rows);
    run_released(cancel_, [&] {
      varnu::io::FdSink sink(fd, false);
      vx::write_package(*archive_, directory_, sink, worksheet, *strings_, sheet ? &*sheet : nullptr, editor,
                        [this] { cancel_.poll(); });
    });
    return rows.outcome();
  }

  // The shared-string spool's directory while it exists, else None.
  py::object spool_directory() const {
    if (!strings_ || strings_->directory().empty()) return py::none();
    return py::str(strings_->directory());
  }

  void close() {
    vb::Busy busy(busy_, kBusy);
    if (strings_) strings_->close();
    strings_.reset();
    archive_.reset();
  }

 private:
  static constexpr const char* kBusy = "XLSX regeneration is in use by another thread";
  // Polls come per row, shared string and member chunk; the event is asked at every 64th.
  static constexpr unsigned kPollsPerCheck = 64;
  void check(std::uint64_t worksheet) const {
    if (!archive_ || !strings_) throw py::value_error("XLSX regeneration is closed");
    if (worksheet >= directory_.records.size()) throw py::index_error("worksheet entry index out of range");
  }
  CancelFlag cancel_;
  std::optional<varnu::zip::Archive> archive_;
  varnu::zip::Directory directory_;
  std::unique_ptr<vx::SharedStringStore> strings_;
  vb::BusyFlag busy_;
};

void bind_tables_regen(py::module_& m) {
  vb::NativeClass<CsvRegeneration>(m, "CsvRegeneration", "A CSV table written again with replaced cells.")
      .def(py::init<py::object>(), py::arg("path"))
      .def("first", &CsvRegeneration::first)
      .def("write", &CsvRegeneration::write, py::arg("fd"), py::arg("first_is_data"), py::arg("id_column"),
           py::arg("source_column"), py::arg("label"), py::arg("units"), py::arg("find"), py::arg("columns"),
           py::arg("cancellation"))
      .def("close", &CsvRegeneration::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](CsvRegeneration& self, py::args) {
        self.close();
        return false;
      });
  vb::NativeClass<XlsxRegeneration>(m, "XlsxRegeneration", "An XLSX package written again with translated cells.")
      .def(py::init<py::object, py::object, py::object, py::object>(), py::arg("path"),
           py::arg("shared_strings"), py::arg("spool_root"), py::arg("cancellation"))
      .def("first_row", &XlsxRegeneration::first_row, py::arg("worksheet"))
      .def("write", &XlsxRegeneration::write, py::arg("fd"), py::arg("worksheet"), py::arg("layout"),
           py::arg("label"), py::arg("units"), py::arg("find"), py::arg("columns"))
      .def_property_readonly("spool_directory", &XlsxRegeneration::spool_directory)
      .def("close", &XlsxRegeneration::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](XlsxRegeneration& self, py::args) {
        self.close();
        return false;
      });
  m.def("xlsx_column_letters", [](std::uint32_t index) { return vx::column_letters(index); }, py::arg("index"));
  m.def(
      "xlsx_column_number", [](std::string_view letters) { return vx::column_number(letters); }, py::arg("letters"),
      "The one-based column that spreadsheet column letters name (A 1, AA 27).");
  // The limits the engine enforces, named once there.
  py::dict limits;
  limits["copy_buffer_bytes"] = vx::kCopyBufferBytes;
  limits["max_member_bytes"] = vx::kMaxMemberBytes;
  limits["max_worksheet_xml_bytes"] = vx::kMaxWorksheetXmlBytes;
  limits["max_shared_strings_xml_bytes"] = vx::kMaxSharedStringsXmlBytes;
  limits["max_output_worksheet_bytes"] = vx::kMaxOutputWorksheetBytes;
  limits["max_shared_strings"] = vx::kMaxSharedStrings;
  limits["shared_string_cache_entries"] = vx::kSharedStringCacheEntries;
  limits["max_cell_characters"] = vx::kMaxCellCharacters;
  limits["max_row_columns"] = vx::kMaxRowColumns;
  m.attr("XLSX_REGEN_LIMITS") = limits;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_tables_regen);
