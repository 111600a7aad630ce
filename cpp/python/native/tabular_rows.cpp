// The row rule of tables, run natively for whole batches: each row becomes (unit key, Data) as
// its layout says. A row is a sequence of str, or a dict {column: str} for a sparse one (the
// cells of a spreadsheet row that stand far apart); either way a row costs what it holds, not
// the width of the table. Python describes the layout once per pass (a plan); the status words
// are parsed by the Python function the plan is given, so that rule stays in one place. The
// records are filled in place of calling their classes (record_slots.hpp): every value is of its
// field's kind by construction, and the maps and lists a row leaves empty are made on first
// reading.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fresh_placeholders_api.hpp"
#include "common/record_slots.hpp"
#include "common/text.hpp"
#include "registry.hpp"
#include "tabular_key.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;

namespace {

py::object steal_or_throw(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object unit_key(PyObject* id_cell, Py_ssize_t index, PyObject* label) {
  return vb::tabular_unit_key(id_cell, index, label);
}

class TabularRowPlan {
 public:
  TabularRowPlan(py::str label, Py_ssize_t id_column, Py_ssize_t source_column,
                 Py_ssize_t status_column, Py_ssize_t comment_column, py::list per_locale,
                 Py_ssize_t target_column, py::list extras, py::object parse_status,
                 py::object projection)
      : label_(std::move(label)), id_(id_column), source_(source_column), status_(status_column),
        comment_(comment_column), target_(target_column), parse_status_(std::move(parse_status)),
        data_slots_(vb::require_model_classes().Data,
                    {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                     "previous_context", "next_context", "extensions"}),
        target_slots_(vb::require_model_classes().TargetData,
                      {"text", "status", "tags", "plural", "meta", "comments", "extensions"}),
        comment_slots_(vb::require_model_classes().Comment,
                       {"context", "timestamp", "origin", "context_key", "extensions"}) {
    for (py::handle pair : per_locale) {
      auto t = pair.cast<py::tuple>();
      per_locale_.emplace_back(t[0].cast<py::str>(), t[1].cast<Py_ssize_t>());
    }
    for (py::handle pair : extras) {
      auto t = pair.cast<py::tuple>();
      extras_.emplace_back(t[0].cast<py::str>(), t[1].cast<Py_ssize_t>());
    }
    // The extra columns by column, so that a row visits only those within its own length (or,
    // sparse, only its own cells); a row's extensions still come in the layout's order.
    for (std::size_t i = 0; i < extras_.size(); ++i) by_column_.push_back({extras_[i].second, i});
    std::stable_sort(by_column_.begin(), by_column_.end(),
                     [](const Extra& a, const Extra& b) { return a.column < b.column; });
    for (std::size_t i = 0; i < by_column_.size(); ++i) {
      if (by_column_[i].position != i) in_layout_order_ = false;
    }
    const vb::ModelClasses& m = vb::require_model_classes();
    status_type_ = m.TranslationStatus;
    unknown_ = py::reinterpret_borrow<py::object>(m.TranslationStatus).attr("UNKNOWN");
    empty_ = py::str("");
    strip_ = py::str("strip");
    // (placeholder dialect values,): the rows' placeholders are projected as their units are
    // built, which only a unit without per-locale targets allows.
    if (!projection.is_none()) {
      if (!per_locale_.empty()) throw py::value_error("a row plan with per-locale targets cannot project");
      api_ = vb::fresh_placeholders_api();
      if (api_ == nullptr) throw py::error_already_set();
      projector_ = api_->open(projection.cast<py::tuple>()[0].ptr());
      if (projector_ == nullptr) throw py::error_already_set();
    }
  }

  ~TabularRowPlan() {
    if (projector_ != nullptr) api_->close(projector_);
  }

  TabularRowPlan(const TabularRowPlan&) = delete;
  TabularRowPlan& operator=(const TabularRowPlan&) = delete;

  // (key, Data) for every row of `rows`, numbered from `start`. A projecting plan stops at a
  // row whose placeholders cannot be projected: the list then holds the rows before it, and
  // `failure` gives the engine's message.
  py::list build(const py::list& rows, Py_ssize_t start) {
    const Py_ssize_t count = PyList_GET_SIZE(rows.ptr());
    py::list out(count);
    if (projector_ != nullptr) api_->clear(projector_);
    scanned_ = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      py::object item = one(PyList_GET_ITEM(rows.ptr(), i), start + i);
      if (!item) {
        // The units made so far; the list is cut to them.
        if (PyList_SetSlice(out.ptr(), i, count, nullptr) < 0) throw py::error_already_set();
        return out;
      }
      PyList_SET_ITEM(out.ptr(), i, item.release().ptr());
    }
    return out;
  }

  py::object build_one(py::handle row, Py_ssize_t index) {
    if (projector_ != nullptr) api_->clear(projector_);
    scanned_ = 0;
    py::object item = one(row.ptr(), index);
    if (!item) throw py::value_error(*failure_);
    return item;
  }

  // The message of the row a projecting `build` stopped at, or None.
  py::object failure() const { return failure_ ? py::object(py::str(*failure_)) : py::object(py::none()); }

 private:
  struct Extra {
    Py_ssize_t column;
    std::size_t position;  // in extras_
  };

  static PyObject* checked(PyObject* v) {
    if (!PyUnicode_Check(v)) vb::raise_type_error("str", v);
    return v;
  }

  py::object one(PyObject* row_object, Py_ssize_t index) {
    found_.clear();
    py::object fast;
    Py_ssize_t count = 0;
    PyObject** cells = nullptr;
    const bool sparse = PyDict_CheckExact(row_object);
    if (sparse) {
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t at = 0;
      while (PyDict_Next(row_object, &at, &key, &value)) {
        const Py_ssize_t column = PyLong_AsSsize_t(key);
        if (column == -1 && PyErr_Occurred()) throw py::error_already_set();
        const auto hit = std::lower_bound(by_column_.begin(), by_column_.end(), column,
                                          [](const Extra& e, Py_ssize_t c) { return e.column < c; });
        if (hit != by_column_.end() && hit->column == column && PyUnicode_GET_LENGTH(checked(value)) > 0) {
          found_.emplace_back(hit->position, value);
        }
      }
    } else {
      fast = steal_or_throw(PySequence_Fast(row_object, "row must be a sequence"));
      count = PySequence_Fast_GET_SIZE(fast.ptr());
      cells = PySequence_Fast_ITEMS(fast.ptr());
      for (const Extra& e : by_column_) {
        if (e.column >= count) break;
        if (e.column < 0) continue;
        PyObject* value = checked(cells[e.column]);
        if (PyUnicode_GET_LENGTH(value) > 0) found_.emplace_back(e.position, value);
      }
    }
    if (!in_layout_order_ || sparse) {
      std::sort(found_.begin(), found_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // A borrowed cell, or the empty str outside the row.
    auto cell = [&](Py_ssize_t at) -> PyObject* {
      if (at < 0) return empty_.ptr();
      if (sparse) {
        const py::object key = steal_or_throw(PyLong_FromSsize_t(at));
        PyObject* v = PyDict_GetItemWithError(row_object, key.ptr());
        if (v == nullptr) {
          if (PyErr_Occurred()) throw py::error_already_set();
          return empty_.ptr();
        }
        return checked(v);
      }
      if (at >= count) return empty_.ptr();
      return checked(cells[at]);
    };
    PyObject* id = cell(id_);
    py::object key = unit_key(id, index, label_.ptr());
    py::object status = unknown_;
    PyObject* status_cell = cell(status_);
    if (PyUnicode_GET_LENGTH(status_cell) > 0) {
      status = parse_status_(py::handle(status_cell));
      const int is_status = PyObject_IsInstance(status.ptr(), status_type_);
      if (is_status < 0) throw py::error_already_set();
      if (is_status == 0) vb::raise_type_error("varnu.data.structure.TranslationStatus", status.ptr());
    }
    py::object targets;  // made for the first per-locale target
    for (const auto& [locale, column] : per_locale_) {
      PyObject* text = cell(column);
      PyObject* fields[] = {Py_NewRef(PyUnicode_GET_LENGTH(text) > 0 ? text : Py_None),
                            Py_NewRef(status.ptr()),
                            Py_NewRef(Py_None),
                            Py_NewRef(Py_None),
                            target_slots_.pending(),
                            target_slots_.pending(),
                            target_slots_.pending()};
      const py::object made = steal_or_throw(target_slots_.make(fields));
      if (!targets) targets = py::dict();
      if (PyDict_SetItem(targets.ptr(), locale.ptr(), made.ptr()) < 0) throw py::error_already_set();
    }
    PyObject* target = cell(target_);
    py::object tags = py::none();
    if (projector_ != nullptr) {
      tags = projected_tags(cell(source_), PyUnicode_GET_LENGTH(target) > 0 ? target : nullptr);
      if (!tags) return py::object();
    }
    py::object comments;
    PyObject* comment_cell = cell(comment_);
    if (PyUnicode_GET_LENGTH(comment_cell) > 0) {
      py::object stripped = steal_or_throw(PyObject_CallMethodNoArgs(comment_cell, strip_.ptr()));
      if (PyUnicode_GET_LENGTH(stripped.ptr()) > 0) {
        PyObject* fields[] = {stripped.release().ptr(), Py_NewRef(Py_None), Py_NewRef(Py_None),
                              Py_NewRef(Py_None), comment_slots_.pending()};
        const py::object made = steal_or_throw(comment_slots_.make(fields));
        comments = py::list(1);
        PyList_SET_ITEM(comments.ptr(), 0, made.inc_ref().ptr());
      }
    }
    py::object extensions;  // made for the first extra cell
    for (const auto& [position, value] : found_) {
      if (!extensions) extensions = py::dict();
      if (PyDict_SetItem(extensions.ptr(), extras_[position].first.ptr(), value) < 0) {
        throw py::error_already_set();
      }
    }
    PyObject* fields[] = {Py_NewRef(cell(source_)),
                          Py_NewRef(PyUnicode_GET_LENGTH(target) > 0 ? target : Py_None),
                          targets ? targets.release().ptr() : data_slots_.pending(),
                          Py_NewRef(Py_None),
                          tags.release().ptr(),
                          data_slots_.pending(),
                          Py_NewRef(status.ptr()),
                          comments ? comments.release().ptr() : data_slots_.pending(),
                          Py_NewRef(Py_None),
                          Py_NewRef(Py_None),
                          extensions ? extensions.release().ptr() : data_slots_.pending()};
    py::object unit = steal_or_throw(data_slots_.make(fields));
    return py::make_tuple(std::move(key), std::move(unit));
  }

  // A row text's UTF-8: the str's own bytes when it is ASCII, else encoded into `scratch` (lone
  // surrogates in their three-byte form), so that no UTF-8 copy stays cached on the unit's str.
  static std::string_view utf8_of(PyObject* text, std::string& scratch) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
      return {static_cast<const char*>(PyUnicode_DATA(text)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
    }
    scratch = vb::to_utf8(text, vb::Surrogates::Keep);
    return scratch;
  }

  // The placeholder tags of a unit of these texts (None: it holds none), or a null object with
  // the engine's message in `failure_` where they cannot be projected.
  py::object projected_tags(PyObject* source, PyObject* target) {
    const std::string_view s = utf8_of(source, source_utf8_);
    const std::string_view t = target ? utf8_of(target, target_utf8_) : std::string_view();
    const char* message = api_->scan(projector_, "", 0, s.data(), static_cast<Py_ssize_t>(s.size()),
                                     target ? t.data() : nullptr, static_cast<Py_ssize_t>(t.size()));
    if (message != nullptr) {
      failure_.emplace(message);
      return py::object();
    }
    return steal_or_throw(api_->deferred_tags(projector_, scanned_++));
  }

  py::str label_;
  Py_ssize_t id_, source_, status_, comment_, target_;
  std::vector<std::pair<py::str, Py_ssize_t>> per_locale_;
  std::vector<std::pair<py::str, Py_ssize_t>> extras_;
  std::vector<Extra> by_column_;
  bool in_layout_order_ = true;  // by_column_ lists the extras in their layout order too
  // The non-empty extra cells of the row being built: (position in extras_, borrowed cell).
  std::vector<std::pair<std::size_t, PyObject*>> found_;
  py::object parse_status_;
  vb::RecordSlots data_slots_, target_slots_, comment_slots_;
  PyObject* status_type_ = nullptr;  // borrowed: the model classes live as long as the module
  py::object unknown_;
  py::str empty_;
  py::str strip_;
  const vb::FreshPlaceholdersApi* api_ = nullptr;
  void* projector_ = nullptr;
  Py_ssize_t scanned_ = 0;  // units scanned since the projector was last cleared
  std::optional<std::string> failure_;
  std::string source_utf8_, target_utf8_;
};

void bind_tabular_rows(py::module_& m) {
  vb::NativeClass<TabularRowPlan>(m, "TabularRowPlan", "The row rule of one table layout.")
      .def(py::init<py::str, Py_ssize_t, Py_ssize_t, Py_ssize_t, Py_ssize_t, py::list, Py_ssize_t,
                    py::list, py::object, py::object>(),
           py::arg("label"), py::arg("id_column"), py::arg("source_column"),
           py::arg("status_column"), py::arg("comment_column"), py::arg("per_locale"),
           py::arg("target_column"), py::arg("extras"), py::arg("parse_status"),
           py::arg("projection") = py::none())
      .def("build", &TabularRowPlan::build, py::arg("rows"), py::arg("start"))
      .def("failure", &TabularRowPlan::failure)
      .def("build_one", &TabularRowPlan::build_one, py::arg("row"), py::arg("index"));
  m.def(
      "tabular_unit_key",
      [](const py::str& id_cell, Py_ssize_t index, const py::str& label) {
        return unit_key(id_cell.ptr(), index, label.ptr());
      },
      py::arg("id_cell"), py::arg("row_index"), py::arg("format_label"));
}

}  // namespace

VARNU_NATIVE_BINDING(bind_tabular_rows);
