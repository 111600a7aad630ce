// XLSX workbooks for Python callers: sheet names, and a sheet's rows as the texts of their cells,
// a batch at a time with the GIL let go while the sheet is parsed. A row is a list of texts, or,
// when its cells are few and far apart, a dict from column to text, so that what a row costs
// follows its cells and not how far to the right they stand. Rows the sheet does not hold are
// not handed out at all; each row handed out comes with its sheet row number, so that callers
// can still count the rows in between.

#include <pybind11/pybind11.h>

#include <datetime.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/xlsx/workbook.hpp"
#include "batches.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vx = varnu::xlsx;
namespace vb = varnu::pybind;

namespace {

constexpr const char* kBusy = "XLSX workbook is in use by another thread";
constexpr std::size_t kBatchCells = std::size_t{1} << 16;
// A row is written out in full as a list while its gaps cost no more than about twice its
// cells; a sparser one becomes a dict.
constexpr std::size_t kDenseSlack = 8;

// The host's date and time classes, loaded with their module when a sheet first holds one, so
// that importing the engines does not import the datetime module.
bool datetime_ready() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

PyObject* cell_value(const vx::Cell& c) {
  switch (c.kind) {
    case vx::Cell::Kind::Empty:
      Py_RETURN_NONE;
    case vx::Cell::Kind::Text:
      return vb::new_str(c.text, vb::Surrogates::Refuse);
    case vx::Cell::Kind::Integer:
      return PyLong_FromString(c.text.c_str(), nullptr, 10);
    case vx::Cell::Kind::Number:
      return PyFloat_FromDouble(c.number);
    case vx::Cell::Kind::Bool:
      return PyBool_FromLong(c.flag);
    case vx::Cell::Kind::DateTime:
      if (!datetime_ready()) return nullptr;
      return PyDateTime_FromDateAndTime(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                        c.microsecond);
    case vx::Cell::Kind::Time:
      if (!datetime_ready()) return nullptr;
      return PyTime_FromTime(c.hour, c.minute, c.second, c.microsecond);
  }
  Py_RETURN_NONE;
}

// The text of a cell: the host's str() of its value (the reader's rule for cell texts).
PyObject* cell_text(const vx::Cell& c) {
  if (c.kind == vx::Cell::Kind::Text) return vb::new_str(c.text, vb::Surrogates::Refuse);
  PyObject* value = cell_value(c);
  if (value == nullptr) return nullptr;
  PyObject* text = PyObject_Str(value);
  Py_DECREF(value);
  return text;
}

// A row as Python sees it: a list of texts ("" between cells), or a dict {column: text}.
py::object row_object(const vx::Row& row, const py::str& empty) {
  const std::size_t width = row.width();
  if (width <= 2 * row.size() + kDenseSlack) {
    py::list out(width);
    std::size_t at = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      for (; at < row.columns[i]; ++at) PyList_SET_ITEM(out.ptr(), at, empty.inc_ref().ptr());
      PyObject* text = cell_text(row.cells[i]);
      if (text == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(out.ptr(), at++, text);
    }
    return std::move(out);
  }
  py::dict out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    PyObject* text = cell_text(row.cells[i]);
    if (text == nullptr) throw py::error_already_set();
    const py::object owned = py::reinterpret_steal<py::object>(text);
    const py::object column = py::reinterpret_steal<py::object>(PyLong_FromSize_t(row.columns[i]));
    if (!column || PyDict_SetItem(out.ptr(), column.ptr(), text) < 0) throw py::error_already_set();
  }
  return std::move(out);
}

class XlsxSheetRows {
 public:
  explicit XlsxSheetRows(vx::SheetReader reader) : reader_(std::move(reader)) {}

  // (rows, numbers): up to `count` rows and their 1-based sheet row numbers, increasing; two
  // empty lists after the last.
  py::tuple read(std::size_t count) {
    vb::Busy busy(busy_, kBusy);
    py::list out;
    py::list numbers;
    if (!reader_ || count == 0) return py::make_tuple(out, numbers);
    std::size_t got = 0;
    bool ended = false;
    {
      py::gil_scoped_release release;
      // The budget counts cells: a row of many makes a short batch.
      got = vb::fill_batch(*reader_, batch_, count, kBatchCells,
                           [](const vx::Row& row) { return row.size() + 1; }, ended);
    }
    for (std::size_t r = 0; r < got; ++r) {
      const vx::Row& row = batch_[r];
      if (PyList_Append(out.ptr(), row_object(row, empty_).ptr()) < 0) throw py::error_already_set();
      const py::object number = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(row.number));
      if (!number || PyList_Append(numbers.ptr(), number.ptr()) < 0) throw py::error_already_set();
      if (row.cells.capacity() > kBatchCells / 16) batch_[r] = vx::Row();  // give a wide one back
    }
    if (ended) reader_.reset();
    return py::make_tuple(out, numbers);
  }

  void close() {
    vb::Busy busy(busy_, kBusy);
    reader_.reset();
  }

 private:
  std::optional<vx::SheetReader> reader_;
  std::vector<vx::Row> batch_;
  py::str empty_ = py::str("");
  vb::BusyFlag busy_;
};

class XlsxWorkbook {
 public:
  explicit XlsxWorkbook(py::object path) {
    const vb::FsPath p = vb::fs_path(path);
    vb::Busy busy(busy_, kBusy);
    py::gil_scoped_release release;
    book_.emplace(vx::Workbook::open(p.native));
  }

  py::list sheet_names() {
    vb::Busy busy(busy_, kBusy);
    py::list out;
    for (const std::string& name : open().sheet_names()) out.append(vb::to_str(name));
    return out;
  }

  std::unique_ptr<XlsxSheetRows> rows(const py::str& name) {
    vb::Busy busy(busy_, kBusy);
    const std::string wanted = vb::to_utf8(name);
    std::optional<vx::SheetReader> reader;
    {
      py::gil_scoped_release release;
      reader.emplace(open().sheet(wanted));
    }
    return std::make_unique<XlsxSheetRows>(std::move(*reader));
  }

  void close() {
    vb::Busy busy(busy_, kBusy);
    book_.reset();
  }

 private:
  vx::Workbook& open() {
    if (!book_) throw std::runtime_error("XLSX workbook is closed");
    return *book_;
  }

  std::optional<vx::Workbook> book_;
  vb::BusyFlag busy_;
};

void bind_tabular_xlsx(py::module_& m) {
  vb::NativeClass<XlsxSheetRows>(m, "XlsxSheetRows",
                                 "The rows of one worksheet, in sheet order, as texts, with their row numbers.")
      .def("read", &XlsxSheetRows::read, py::arg("count"))
      .def("close", &XlsxSheetRows::close);
  vb::NativeClass<XlsxWorkbook>(m, "XlsxWorkbook", "An XLSX workbook opened for reading cells.")
      .def(py::init<py::object>(), py::arg("path"))
      .def("sheet_names", &XlsxWorkbook::sheet_names)
      .def("rows", &XlsxWorkbook::rows, py::arg("name"))
      .def("close", &XlsxWorkbook::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](XlsxWorkbook& self, py::args) {
        self.close();
        return false;
      });
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_tabular_xlsx);
