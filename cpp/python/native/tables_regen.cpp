// Regeneration of CSV and XLSX tables for Python callers. Python resolves the layout and the
// target columns and looks units up; the passes over the bytes run here without the GIL, which
// is taken back once per batch of CSV rows and once per worksheet row to ask the caller's
// `lookup(key)` for the row's replacements: None, or the unit's source text followed by
// (column, text) pairs. A row whose source cell reads another text keeps its cells and is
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
#include "registry.hpp"
#include "tabular_key.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vc = varnu::formats::csv;
namespace vx = varnu::formats::xlsx;

namespace {

using vb::CancelFlag;
using vb::Cancelled;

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

// The caller's replacements for one key, appended through `add(column, text)`, unless the
// row's source cell (`source()`, read only then) is not the unit's source: then `kept` counts
// the row.
template <class Source, class Add>
void ask(const py::object& lookup, const py::object& key, Source&& source, std::size_t& kept, Add&& add) {
  const py::object found = lookup(key);
  if (found.is_none()) return;
  if (!PyList_Check(found.ptr()) || PyList_GET_SIZE(found.ptr()) == 0) vb::raise_type_error("list", found);
  const py::handle own = PyList_GET_ITEM(found.ptr(), 0);
  if (!PyUnicode_Check(own.ptr())) vb::raise_type_error("str", own);
  const auto cell = source();
  if (cell && std::string_view(*cell) != vb::utf8_view(own)) {
    ++kept;
    return;
  }
  bool first = true;
  for (const py::handle pair : py::reinterpret_borrow<py::iterable>(found)) {
    if (first) {
      first = false;
      continue;
    }
    const py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
    if (item.size() != 2) throw py::type_error("replacement must be a (column, text) pair");
    const Py_ssize_t column = item[0].cast<Py_ssize_t>();
    if (column < 0) throw py::value_error("replacement column must not be negative");
    if (!PyUnicode_Check(item[1].ptr())) vb::raise_type_error("str", item[1]);
    add(static_cast<std::size_t>(column), std::string(vb::utf8_view(item[1])));
  }
}

// ---- CSV ----

class CsvEditor final : public vc::RowEditor {
 public:
  CsvEditor(const py::object& path, Py_ssize_t id_column, Py_ssize_t source_column, py::str label, py::object lookup)
      : path_(path), id_column_(id_column), source_column_(source_column), label_(std::move(label)),
        lookup_(std::move(lookup)) {}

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
      ask(lookup_, key, source, kept_, [&](std::size_t column, std::string text) { edits[r].emplace_back(column, std::move(text)); });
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
  py::object lookup_;

 public:
  std::size_t kept_ = 0;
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

  // Returns the number of rows kept because their source is not their unit's.
  std::size_t write(int fd, bool first_is_data, Py_ssize_t id_column, Py_ssize_t source_column, py::str label,
                    py::object lookup, py::object cancellation) {
    vb::Busy busy(busy_, kBusy);
    CancelFlag cancel(std::move(cancellation));
    CsvEditor editor(path_, id_column, source_column, std::move(label), std::move(lookup));
    vc::Regenerator& regen = open();
    run_released(cancel, [&] {
      varnu::io::FdSink sink(fd, false);
      regen.run(sink, first_is_data, editor, [&] { cancel.poll(); });
    });
    regen_.reset();
    return editor.kept_;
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
  SheetEditor(py::str label, py::object lookup) : label_(std::move(label)), lookup_(std::move(lookup)) {}
  void edit(std::string_view id_cell, const std::function<std::optional<std::string>()>& source_cell,
            std::uint64_t data_index, std::vector<vx::CellEdit>& out) override {
    py::gil_scoped_acquire gil;
    PyObject* id = vb::new_str(id_cell);
    if (id == nullptr) throw py::error_already_set();
    const py::object owned = py::reinterpret_steal<py::object>(id);
    const py::object key = vb::tabular_unit_key(id, static_cast<Py_ssize_t>(data_index), label_.ptr());
    ask(lookup_, key, source_cell, kept_, [&](std::size_t column, std::string text) { out.push_back({column, std::move(text)}); });
  }

 private:
  py::str label_;
  py::object lookup_;

 public:
  std::size_t kept_ = 0;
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
  // Returns the number of rows kept because their source is not their unit's.
  std::size_t write(int fd, std::uint64_t worksheet, py::object layout, py::str label, py::object lookup) {
    vb::Busy busy(busy_, kBusy);
    check(worksheet);
    std::optional<vx::SheetLayout> sheet;
    if (!layout.is_none()) {
      const py::tuple t = layout.cast<py::tuple>();
      sheet = vx::SheetLayout{t[0].cast<bool>(), t[1].cast<std::int64_t>(), t[2].cast<std::int64_t>()};
    }
    SheetEditor editor(std::move(label), std::move(lookup));
    run_released(cancel_, [&] {
      varnu::io::FdSink sink(fd, false);
      vx::write_package(*archive_, directory_, sink, worksheet, *strings_, sheet ? &*sheet : nullptr, editor,
                        [this] { cancel_.poll(); });
    });
    return editor.kept_;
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
           py::arg("source_column"), py::arg("label"), py::arg("lookup"), py::arg("cancellation"))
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
           py::arg("label"), py::arg("lookup"))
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
