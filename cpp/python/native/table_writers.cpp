// The table writers for Python callers: the record rule of table exports (which value of a unit
// fills each column), the CSV record writer, and the XLSX workbook writers with the header-only
// workbook. Units are read straight from their records and encoded here; Python keeps the order
// of steps, the cancellation checks and the commit.
//
// Engine errors become Python exceptions through the one table of common/errors.hpp.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/targets.hpp"
#include "common/unit_view.hpp"
#include "core/formats/csv/writer.hpp"
#include "core/formats/tables/columns.hpp"
#include "core/formats/xlsx/writer.hpp"
#include "core/io/sink.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vt = varnu::tables;
namespace vc = varnu::csv;
namespace vx = varnu::xlsx;

namespace {

// Turns units into rows of text cells and hands them to the CSV and XLSX engines. TableColumns
// plans once which value fills each field; CsvWriter and XlsxWriter hold one and evaluate it per
// unit, while Workbook draws ready-made tuples of text. Cells are encoded to UTF-8 in a reused
// buffer with the GIL held, and the GIL is released only around engine calls that flush, finish or
// write a header-only workbook. XlsxWriter and Workbook share SheetOutput, which owns the file and
// opens the sheet as a separate step.
constexpr const char* kBusy = "table writer is in use by another thread";
constexpr const char* kPair = "tuple[str, varnu.data.structure.Data]";
constexpr const char* kRecord = "tuple[str, tuple[str, ...]]";

// ---- errors ----------------------------------------------------------------------------------

// The engine writes to a descriptor Python opened, so an OS error names the caller's file; every
// other error takes the one table's form.
[[noreturn]] void raise_engine_error(const varnu::Error& e, py::handle filename) {
  // Only an OS error without a path of its own is given `filename`; one that already carries a
  // path falls through to the general form.
  if (e.code() == varnu::ErrorCode::Os && e.path().empty()) vb::raise_os_error(e.errno_value(), filename);
  vb::raise_engine_error(e);
}

// Runs `body` and translates engine errors; other exceptions pass through unchanged. A body that
// releases the GIL does so in its own scope, so unwinding takes the GIL back before the catch
// block builds a Python exception. The body's return value is dropped, so callers pass results out
// by reference.
template <class F>
void run(py::handle filename, F&& body) {
  try {
    body();
  } catch (const varnu::Error& e) {
    raise_engine_error(e, filename);
  }
}

// ---- text ------------------------------------------------------------------------------------

[[noreturn]] void raise_type_error(const char* expected, PyObject* value) {
  // Sets the Python error first, because error_already_set picks up the pending one when it is
  // constructed.
  vb::set_type_error(expected, value);
  throw py::error_already_set();
}

// What a lone surrogate in a str becomes: the host's UnicodeEncodeError (CSV, whose bytes are
// those of the host's own writer), or its three-byte form, for the sheet writer to refuse by
// code point with the unit and column it stands in.
enum class LoneSurrogate { Raise, Keep };

// The UTF-8 form of the str `s` appended to `out`, without leaving a cached copy in the str.
void append_utf8(std::string& out, PyObject* s, LoneSurrogate surrogate = LoneSurrogate::Raise) {
  if (!PyUnicode_Check(s)) raise_type_error("str", s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  // Compact ASCII data is already valid UTF-8 with one byte per character, so it is copied whole.
  if (PyUnicode_IS_COMPACT_ASCII(s)) {
    out.append(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(n));
    return;
  }
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  // One-byte strings stop at U+00FF, which needs two bytes, and two-byte strings need at most
  // three. For four-byte strings 3 is only an estimate: text made mostly of characters above
  // U+FFFF makes the buffer grow again.
  out.reserve(out.size() + static_cast<std::size_t>(n) * (kind == PyUnicode_1BYTE_KIND ? 2 : 3));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // For example U+00E9 becomes C3 A9: the top bits 0x03 go into the lead byte and the low six
      // bits 0x29 into the second.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF && surrogate == LoneSurrogate::Raise) {
        // The encoder is called only to fail on the surrogate, which leaves a UnicodeEncodeError
        // with the right position pending for error_already_set.
        PyObject* encoded = PyUnicode_AsUTF8String(s);  // raises the codec's own error
        Py_XDECREF(encoded);
        throw py::error_already_set();
      }
      // U+20AC gives E2 82 AC here. A lone surrogate under Keep takes the same path, so the output
      // is then not strictly valid UTF-8.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// Uses the default surrogate policy, so a column name with a lone surrogate raises
// UnicodeEncodeError here, unlike the row cells of a sheet.
std::vector<std::string> utf8_list(const py::list& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const py::handle text : texts) {
    out.emplace_back();
    append_utf8(out.back(), text.ptr());
  }
  return out;
}

// Encoded cells of one row, kept in one buffer.
struct Cells {
  std::string bytes;
  // The end offset of each cell in `bytes`; a cell starts where the one before it ended. The cells
  // "id", "" and "ab" give bytes "idab" and ends 2, 2, 4, so an empty cell still counts as a
  // column.
  std::vector<std::size_t> ends;
  std::vector<std::string_view> views;

  // Keeps the capacity of both buffers, so later rows of similar size need no new allocation.
  // Views handed out earlier must not be used after this.
  void clear() {
    bytes.clear();
    ends.clear();
  }
  // If encoding raises midway, `bytes` keeps a partial text without an end offset. The row must
  // then be dropped with clear() before the buffer is used again.
  void add(PyObject* text, LoneSurrogate surrogate = LoneSurrogate::Raise) {
    append_utf8(bytes, text, surrogate);
    ends.push_back(bytes.size());
  }
  // Views are built only once the row is complete, because appending to `bytes` can move its
  // storage. The result is good until the next add, clear or view call.
  const std::vector<std::string_view>& view() {
    views.clear();
    std::size_t from = 0;
    for (const std::size_t end : ends) {
      views.emplace_back(bytes.data() + from, end - from);
      from = end;
    }
    return views;
  }
};

// ---- the record rule -------------------------------------------------------------------------

struct Statuses {
  // Compared by pointer in evaluate: a status counts as unknown only when it is this very member
  // object.
  PyObject* unknown = nullptr;
  std::vector<std::pair<PyObject*, PyObject*>> values;  // member, its value text
  PyObject* empty = nullptr;
  PyObject* separator = nullptr;  // between comments
};

// Looks the members up on first use and shares them with every later call. The initializer returns
// false with a Python error pending, which is why a null result is turned into error_already_set.
// The GIL must be held.
const Statuses& statuses() {
  static vb::Once<Statuses> once;
  const Statuses* s = once.get([](Statuses& s) {
    const vb::ModelClasses* m = vb::model_classes();
    if (m == nullptr) return false;
    PyObject* members = PyObject_GetIter(m->TranslationStatus);
    if (members == nullptr) return false;
    while (PyObject* member = PyIter_Next(members)) {
      PyObject* value = PyObject_GetAttrString(member, "value");
      if (value == nullptr) {
        Py_DECREF(member);
        Py_DECREF(members);
        return false;
      }
      s.values.emplace_back(member, value);  // kept for the process
    }
    Py_DECREF(members);
    // PyIter_Next returns null both at the end and on an error, so only the pending error tells a
    // full list from a broken one.
    if (PyErr_Occurred()) return false;
    s.unknown = PyObject_GetAttrString(m->TranslationStatus, "UNKNOWN");
    s.empty = PyUnicode_FromString("");
    s.separator = PyUnicode_FromString("; ");
    return s.unknown != nullptr && s.empty != nullptr && s.separator != nullptr;
  });
  if (s == nullptr) throw py::error_already_set();
  return *s;
}

// The value text of a status member.
py::object status_text(PyObject* status) {
  // Members are matched by identity, which avoids an attribute lookup per unit. An object that is
  // not a listed member falls back to its own `value` attribute below.
  for (const auto& [member, value] : statuses().values) {
    if (member == status) return py::reinterpret_borrow<py::object>(value);
  }
  PyObject* value = PyObject_GetAttrString(status, "value");
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The exact type is the usual case and needs no call. A subclass goes through PyObject_IsInstance,
// which can run Python code and fail, hence the check for a negative result.
bool is_instance(PyObject* value, PyObject* cls) {
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(cls)) return true;
  const int r = PyObject_IsInstance(value, cls);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// None becomes the shared empty string, a str passes through as it is, and anything else is a type
// error.
py::object text_or_empty(py::object text) {
  if (text.is_none()) return py::reinterpret_borrow<py::object>(statuses().empty);
  if (!PyUnicode_Check(text.ptr())) raise_type_error("str", text.ptr());
  return text;
}

// Plans the columns once in the constructor and applies the plan to each unit in evaluate. cells
// and record are the Python views of that result, while the writers call evaluate directly and
// encode the texts themselves.
class TableColumns {
 public:
  TableColumns(py::list fieldnames, const py::str& source, const py::str& target,
               const py::list& locale_columns, py::object own_target_locale,
               bool status_from_targets)
      : fieldnames_(std::move(fieldnames)), own_target_locale_(std::move(own_target_locale)) {
    if (!own_target_locale_.is_none() && !PyUnicode_Check(own_target_locale_.ptr()))
      raise_type_error("str or None", own_target_locale_.ptr());
    vt::ColumnNames names;
    names.source = vb::to_utf8(source);
    names.target = vb::to_utf8(target);
    for (const py::handle pair : locale_columns) {
      const py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
      if (!PyTuple_Check(pair.ptr()) || t.size() != 2) raise_type_error("tuple[str, str]", pair.ptr());
      // Pushed in step with names.locales, so a planned column's `locale` index fits both lists.
      // With pairs for "de" and "fr", a column with index 1 reads the entry looked up for "fr".
      locales_.push_back(py::reinterpret_borrow<py::object>(t[0]));
      std::string locale, name;
      append_utf8(locale, t[0].ptr());
      append_utf8(name, t[1].ptr());
      names.locales.emplace_back(std::move(locale), std::move(name));
    }
    // The planner is told only whether an own target locale is set; the locale itself stays here
    // and is looked up per unit in evaluate.
    names.own_target_from_locale = !own_target_locale_.is_none();
    names.status_from_targets = status_from_targets;
    status_from_targets_ = status_from_targets;
    names_ = utf8_list(fieldnames_);
    plan_ = vt::plan_columns(names_, names);
    // Remembers whether any column shows comments, so evaluate can skip reading and joining their
    // texts when none does.
    for (const vt::Column& c : plan_) wants_comment_ = wants_comment_ || c.value == vt::Value::Comment;
  }

  const std::vector<std::string>& names() const { return names_; }
  const py::list& fieldnames() const { return fieldnames_; }

  // The cell texts of one unit, one per column, into `out`.
  void evaluate(PyObject* unit_id, PyObject* unit, std::vector<py::object>& out) const {
    const vb::ModelClasses& m = vb::require_model_classes();
    const vb::UnitFields& f = vb::unit_fields();
    const Statuses& st = statuses();
    if (!PyUnicode_Check(unit_id)) raise_type_error("str", unit_id);
    if (!is_instance(unit, m.Data)) raise_type_error("varnu.data.structure.Data", unit);

    // Comments: each checked, the non-empty ones joined.
    py::object comment = py::reinterpret_borrow<py::object>(st.empty);
    // Comments "a", "" and "b" give "a; b": empty contexts are dropped before joining, so they
    // leave no stray separator. With no text left the cell is the empty string.
    const py::object comments = vb::unit_field(unit, f.comments, "comments");
    if (comments) {
      py::list texts;
      const py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(comments.ptr()));
      if (!iterator) throw py::error_already_set();
      while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        const py::object c = py::reinterpret_steal<py::object>(raw);
        // The type check comes before the wants_comment_ test, so a wrong object among the
        // comments is refused even when no column shows them.
        if (!is_instance(c.ptr(), m.Comment)) raise_type_error("varnu.data.structure.Comment", c.ptr());
        if (!wants_comment_) continue;
        const py::object context = vb::unit_field(c.ptr(), f.comment_context, "context");
        if (context && PyObject_IsTrue(context.ptr()) == 1) texts.append(context);
      }
      if (PyErr_Occurred()) throw py::error_already_set();
      // A single context is used as it is and skips the join.
      if (texts.size() == 1) {
        comment = texts[0];
      } else if (texts.size() > 1) {
        PyObject* joined = PyUnicode_Join(st.separator, texts.ptr());
        if (joined == nullptr) throw py::error_already_set();
        comment = py::reinterpret_steal<py::object>(joined);
      }
    }

    // The one target a reader left in a map not made yet is read where it is.
    const vb::MapSlot map = f.targets >= 0 ? vb::MapSlot::of(unit, f.targets) : vb::MapSlot();
    PyObject *only_locale = nullptr, *only_target = nullptr;
    Py_ssize_t only_at = 0;
    // True when the map can be walked, has no mapping object yet and holds an entry. `targets` is
    // then left null so that reading the field is avoided, and the code below must test `waiting`
    // as well as `targets`.
    const bool waiting = map.walkable() && map.object() == nullptr && map.next(only_at, &only_locale, &only_target);
    const py::object targets = waiting ? py::object() : vb::unit_field(unit, f.targets, "targets");
    // The model's per-locale rule: the entry under the locale, None when there is none.
    const auto entry_for = [&](PyObject* locale) -> py::object {
      // Without any targets the lookup is skipped, and a null object stands for "no entry" just as
      // a None result does.
      if (!targets && !waiting) return py::object();
      PyObject* found = vb::targets::per_locale_target(unit, locale);
      if (found == nullptr) throw py::error_already_set();
      if (found == Py_None) {
        Py_DECREF(found);
        return py::object();
      }
      return py::reinterpret_steal<py::object>(found);
    };
    const py::object legacy = vb::unit_field(unit, f.target, "target");
    // Only a missing entry falls back to the unit's own target. An entry whose text is None gives
    // an empty cell, even when the unit's own target holds text.
    const auto locale_text = [&](const py::object& entry) {
      if (!entry) return text_or_empty(legacy);
      return text_or_empty(vb::unit_field(entry.ptr(), f.target_text, "text"));
    };

    // Looked up once per locale in the order of locales_, so columns that share a locale share the
    // result.
    std::vector<py::object> entries;
    entries.reserve(locales_.size());
    for (const py::object& locale : locales_) entries.push_back(entry_for(locale.ptr()));
    const py::object own_target =
        own_target_locale_.is_none() ? text_or_empty(legacy) : locale_text(entry_for(own_target_locale_.ptr()));

    const py::object own_status = vb::unit_field(unit, f.status, "status");
    // An unknown status is written as an empty cell, not as its value text.
    py::object status = own_status.ptr() == st.unknown ? py::reinterpret_borrow<py::object>(st.empty)
                                                       : status_text(own_status.ptr());
    py::object target_status;  // the first known per-locale status, when it counts
    // The single waiting entry is handled without an iterator. It follows the same rule as the
    // loop below: a missing entry takes the unit's own status, and an unknown status leaves
    // target_status null.
    if (status_from_targets_ && waiting) {
      const py::object locale = py::reinterpret_borrow<py::object>(only_locale);
      const py::object entry = entry_for(locale.ptr());
      const py::object s = entry ? vb::unit_field(entry.ptr(), f.target_status, "status") : own_status;
      if (s.ptr() != st.unknown) target_status = status_text(s.ptr());
    } else if (status_from_targets_ && targets && PyObject_IsTrue(targets.ptr()) == 1) {
      const py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(targets.ptr()));
      if (!iterator) throw py::error_already_set();
      // Stops at the first status that is not unknown, in the mapping's own order. Locales with
      // statuses unknown, A, B give A, and B is not looked at.
      while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        const py::object locale = py::reinterpret_steal<py::object>(raw);
        const py::object entry = entry_for(locale.ptr());
        const py::object s = entry ? vb::unit_field(entry.ptr(), f.target_status, "status") : own_status;
        if (s.ptr() != st.unknown) {
          target_status = status_text(s.ptr());
          break;
        }
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    }

    // `out` is cleared only after the lookups above have succeeded, then gets one value per
    // planned column in field order.
    out.clear();
    for (const vt::Column& c : plan_) {
      // The per-locale status replaces the planned value only when one was found; otherwise the
      // column falls through to its own value below.
      if (c.status_from_targets && target_status) {
        out.push_back(target_status);
        continue;
      }
      switch (c.value) {
        case vt::Value::Empty: out.push_back(py::reinterpret_borrow<py::object>(st.empty)); break;
        case vt::Value::Id: out.push_back(py::reinterpret_borrow<py::object>(unit_id)); break;
        // The source is not type-checked here. cells and record check each value, and the writers
        // rely on append_utf8 to refuse anything that is not a str.
        case vt::Value::Source: out.push_back(vb::unit_field(unit, f.source, "source")); break;
        case vt::Value::OwnTarget: out.push_back(own_target); break;
        case vt::Value::Status: out.push_back(status); break;
        case vt::Value::Comment: out.push_back(comment); break;
        // The index points into `entries`, which has one slot per locale, and a null slot makes
        // locale_text use the unit's own target.
        case vt::Value::LocaleTarget: out.push_back(locale_text(entries[c.locale])); break;
      }
    }
  }

  py::tuple cells(const py::object& unit_id, const py::object& unit) {
    std::vector<py::object> values;
    evaluate(unit_id.ptr(), unit.ptr(), values);
    py::tuple out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!PyUnicode_Check(values[i].ptr())) raise_type_error("str", values[i].ptr());
      // PyTuple_SET_ITEM steals a reference, so release() gives up ownership; without it the text
      // would be released twice.
      PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), values[i].release().ptr());
    }
    return out;
  }

  // Keys are the field names in column order. When a name occurs twice the later column's value
  // wins, so the dict can have fewer entries than cells returns.
  py::dict record(const py::object& unit_id, const py::object& unit) {
    std::vector<py::object> values;
    evaluate(unit_id.ptr(), unit.ptr(), values);
    py::dict out;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!PyUnicode_Check(values[i].ptr())) raise_type_error("str", values[i].ptr());
      if (PyDict_SetItem(out.ptr(), PyList_GET_ITEM(fieldnames_.ptr(), i), values[i].ptr()) < 0)
        throw py::error_already_set();
    }
    return out;
  }

 private:
  py::list fieldnames_;
  std::vector<std::string> names_;
  std::vector<vt::Column> plan_;
  std::vector<py::object> locales_;
  py::object own_target_locale_;
  bool status_from_targets_ = false;
  bool wants_comment_ = false;
};

// ---- the write protocol ----------------------------------------------------------------------

// `item` when it is a (unit id, unit) pair, refused with a type error otherwise.
PyObject* checked_pair(PyObject* item) {
  // Checks the shape first, so the item reads that follow are in range. The returned pointer is
  // borrowed and lives only as long as the caller's item.
  const vb::ModelClasses& m = vb::require_model_classes();
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) ||
      !is_instance(PyTuple_GET_ITEM(item, 1), m.Data)) {
    raise_type_error(kPair, item);
  }
  return item;
}

// ---- CSV -------------------------------------------------------------------------------------

class CsvWriter {
 public:
  // Members are initialized in declaration order: the object before the raw pointer taken from it,
  // and the sink before the writer built on it. Reordering the fields would break both.
  CsvWriter(int fd, py::object columns)
      : columns_object_(std::move(columns)),
        columns_(columns_object_.cast<TableColumns*>()),
        sink_(fd, false),
        writer_(sink_) {}

  void write_header() {
    vb::Busy busy(busy_, kBusy);
    cells_.clear();
    // The names were encoded when the columns were planned, so they are copied as bytes and not
    // passed through add.
    for (const std::string& name : columns_->names()) {
      cells_.bytes += name;
      cells_.ends.push_back(cells_.bytes.size());
    }
    if (writer_.record(cells_.view())) flush();
  }

  void write(const py::handle item) {
    vb::Busy busy(busy_, kBusy);
    PyObject* pair = checked_pair(item.ptr());
    columns_->evaluate(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), values_);
    cells_.clear();
    for (const py::object& value : values_) cells_.add(value.ptr());
    // record reports when its buffer should go out. Only that flush releases the GIL, since
    // evaluating and encoding the cells need Python objects.
    if (writer_.record(cells_.view())) flush();
  }

  void write_all(const py::handle items) {
    // The busy claim is made by write for each item, so this class does not hold it while the
    // iterable produces the next one.
    vb::write_each(items, [this](const py::handle item) { write(item); });
  }

  void finish() {
    // The claim matters most here and in flush: with the GIL released, another Python thread could
    // otherwise enter the writer while its buffer is in use.
    vb::Busy busy(busy_, kBusy);
    run(py::none(), [&] {
      py::gil_scoped_release release;
      writer_.finish();
    });
  }

  // Takes the busy claim like the other calls, so it cannot cut into a write still running on
  // another thread.
  void abort() {
    vb::Busy busy(busy_, kBusy);
    writer_.abort();
  }

 private:
  void flush() {
    run(py::none(), [&] {
      py::gil_scoped_release release;
      writer_.flush();
    });
  }

  // Keeps the Python object alive for as long as columns_ points into it.
  py::object columns_object_;
  TableColumns* columns_;
  varnu::io::FdSink sink_;
  vc::Writer writer_;
  std::vector<py::object> values_;
  Cells cells_;
  vb::BusyFlag busy_;
};

// ---- XLSX ------------------------------------------------------------------------------------

// The one sheet of a workbook as it is written: the file is opened at once, the sheet at its
// first row (or when it is finished without one), so that an unnamed sheet can take its column
// letters from the first row's cells.
class SheetOutput {
 public:
  SheetOutput(const vb::FsPath& path, std::vector<std::string> columns, bool named, bool header)
      : filename_(path.text()), columns_(std::move(columns)), named_(named), header_(header) {
    // The sink is optional so that it can be opened inside run, where a failure is reported with
    // the caller's path.
    run(filename_, [&] { sink_.emplace(varnu::io::FdSink::open(path.native)); });
  }
  // The sheet is built on this object's own sink, so a copy would be tied to the sink of another
  // object.
  SheetOutput(const SheetOutput&) = delete;
  SheetOutput& operator=(const SheetOutput&) = delete;

  // Must run once, after columns_ is final, because the sheet takes its columns here. The header
  // row, when asked for, goes out before any unit row.
  void open() {
    run(filename_, [&] { sheet_.emplace(*sink_, columns_); });
    if (header_) run(filename_, [&] {
      if (sheet_->header_row()) flush();
    });
  }

  // The next row: the cells of the unit `unit_id` names (in messages only).
  void row(const std::string& unit_id, Cells& cells) {
    if (!sheet_) {
      if (!named_) {
        // The first row fixes the columns of an unnamed sheet: three cells give letters for the
        // indexes 0, 1 and 2. This has to happen before open() below.
        for (std::size_t i = 0; i < cells.ends.size(); ++i) columns_.push_back(vx::column_letters(i));
      }
      open();
    }
    bool full = false;
    // `full` carries the result out of the lambda. Flushing is a separate step, so the GIL is
    // released only for the write and not for each row.
    run(filename_, [&] { full = sheet_->row(unit_id, cells.view()); });
    if (full) flush();
  }

  // Every byte written; a sheet without rows is the header-only workbook when `header_only`.
  void finish(bool header_only) {
    // Workbook passes false, so a sheet without rows is still opened and finished as a normal
    // sheet. XlsxWriter passes true and takes the header-only branch when no unit came.
    if (!sheet_ && !header_only) open();
    run(filename_, [&] {
      py::gil_scoped_release release;
      if (sheet_) {
        sheet_->finish();
      } else {
        // Without a header the workbook is written with an empty list of names, even though
        // columns_ is filled.
        vx::write_header_only(*sink_, header_ ? columns_ : std::vector<std::string>());
      }
    });
  }

  // Goes through the sheet once it exists, and straight to the sink before that. It is noexcept,
  // so calling it from a catch block cannot replace the error being handled.
  void abort() noexcept {
    if (sheet_) {
      sheet_->abort();
    } else if (sink_) {
      sink_->abort();
    }
  }

 private:
  void flush() {
    run(filename_, [&] {
      py::gil_scoped_release release;
      sheet_->flush();
    });
  }

  py::object filename_;
  std::optional<varnu::io::FdSink> sink_;
  std::vector<std::string> columns_;
  bool named_;
  bool header_;
  // Declared after sink_, so it is destroyed first, while the sink it was built on still exists.
  std::optional<vx::SheetWriter> sheet_;
};

// One row's unit id and cell texts, encoded into the caller's buffers. A lone surrogate is kept
// for the sheet writer to refuse by code point, with the unit and column it stands in.
void encode_row(PyObject* id, const std::vector<py::object>& values, std::string& unit_id, Cells& cells) {
  // Both buffers are reused from row to row, so whatever a failed row left behind is cleared here
  // first.
  unit_id.clear();
  append_utf8(unit_id, id, LoneSurrogate::Keep);
  cells.clear();
  for (const py::object& value : values) cells.add(value.ptr(), LoneSurrogate::Keep);
}

// Collects the arguments of one sheet and does the writing in save. The constructor only converts
// the path and checks `autofit`; the file is not opened until save.
class Workbook {
 public:
  Workbook(const py::object& path, const py::object& autofit) : path_(vb::fs_path(path)) {
    if (!PyBool_Check(autofit.ptr())) raise_type_error("bool", autofit.ptr());
    // Column widths are never fitted: the sheet is streamed, and fitting would need every row first.
    if (autofit.ptr() == Py_True) throw py::value_error("automatic column widths are not written");
  }

  // Adds the one sheet; its rows are drawn from `records` when the workbook is saved. Without
  // `columns` the columns are named by their letters, as many as the first record has cells.
  void sheet(const py::str& name, py::object records, const py::object& columns, const py::object& header) {
    vb::Busy busy(busy_, kBusy);
    if (vb::utf8_view(name) != "Sheet1") throw py::value_error("the workbook holds one sheet, named 'Sheet1'");
    if (records_) throw std::runtime_error("the workbook already has its sheet");
    if (!PyBool_Check(header.ptr())) raise_type_error("bool", header.ptr());
    if (!columns.is_none() && !PyList_Check(columns.ptr())) raise_type_error("list or None", columns.ptr());
    // An unnamed sheet learns its columns from the first row, and then only as letters, so there
    // would be no names to put in a header.
    if (columns.is_none() && header.ptr() == Py_True)
      throw py::value_error("a header row needs the column names");
    // The iterator is taken now, so an object that cannot be iterated fails in this call and not
    // later in save. No record is drawn yet.
    PyObject* iterator = PyObject_GetIter(records.ptr());
    if (iterator == nullptr) throw py::error_already_set();
    records_ = py::reinterpret_steal<py::object>(iterator);
    named_ = !columns.is_none();
    if (named_) columns_ = utf8_list(py::reinterpret_borrow<py::list>(columns));
    header_ = header.ptr() == Py_True;
  }

  void save() {
    vb::Busy busy(busy_, kBusy);
    if (!records_) throw std::runtime_error("the workbook has no sheet");
    // The iterator is moved out before the file is opened, so a second save raises "no sheet" and
    // does not overwrite the file from a used-up iterator. This also holds when the first save
    // failed.
    const py::object records = std::move(records_);
    records_ = py::object();
    // Built outside the try block: if opening the file fails, there is no output to abort.
    SheetOutput out(path_, std::move(columns_), named_, header_);
    try {
      // A named sheet already knows its columns, so it is opened, with any header, before the
      // first record is drawn. An unnamed one waits for its first row.
      if (named_) out.open();
      std::vector<py::object> values;
      std::string unit_id;
      Cells cells;
      while (PyObject* raw = PyIter_Next(records.ptr())) {
        const py::object record = py::reinterpret_steal<py::object>(raw);
        PyObject* r = record.ptr();
        // Only the outer shape is checked here; each cell text is checked for str when encode_row
        // appends it.
        if (!PyTuple_Check(r) || PyTuple_GET_SIZE(r) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(r, 0)) ||
            !PyTuple_Check(PyTuple_GET_ITEM(r, 1))) {
          raise_type_error(kRecord, r);
        }
        PyObject* texts = PyTuple_GET_ITEM(r, 1);
        values.clear();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(texts); ++i)
          values.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(texts, i)));
        encode_row(PyTuple_GET_ITEM(r, 0), values, unit_id, cells);
        out.row(unit_id, cells);
      }
      // A failing iterator also ends the loop, so the error must be raised before finish would
      // complete a file that lacks rows.
      if (PyErr_Occurred()) throw py::error_already_set();
      out.finish(false);
    } catch (...) {
      // Covers errors from the record iterator as well as from the engine, then passes on the
      // original exception.
      out.abort();
      throw;
    }
  }

 private:
  vb::FsPath path_;
  py::object records_;
  std::vector<std::string> columns_;
  bool named_ = false;
  bool header_ = false;
  vb::BusyFlag busy_;
};

// The sheet of a table export, written as its units are handed over: `write` one (unit id,
// unit) pair, `write_all` of an iterable, then `finish`, or `abort` on any way out. The cells
// come from the record rule `columns`, which also names the columns; a sheet finished without
// a unit is the header-only workbook.
class XlsxWriter {
 public:
  XlsxWriter(const py::object& path, py::object columns, const py::object& header)
      : columns_object_(std::move(columns)), columns_(columns_object_.cast<TableColumns*>()) {
    // Checked before the output is made, so a wrong `header` does not open or create the file. The
    // path is opened on the next line, already in the constructor.
    if (!PyBool_Check(header.ptr())) raise_type_error("bool", header.ptr());
    out_.emplace(vb::fs_path(path), columns_->names(), true, header.ptr() == Py_True);
  }

  // A write that raises leaves out_ in place, so the caller still has to call abort. The sheet
  // itself is opened by the first row, which lets finish tell an empty export apart.
  void write(const py::handle item) {
    vb::Busy busy(busy_, kBusy);
    PyObject* pair = checked_pair(item.ptr());
    SheetOutput& out = open();
    columns_->evaluate(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), values_);
    encode_row(PyTuple_GET_ITEM(pair, 0), values_, unit_id_, cells_);
    out.row(unit_id_, cells_);
  }

  void write_all(const py::handle items) {
    vb::write_each(items, [this](const py::handle item) { write(item); });
  }

  void finish() {
    vb::Busy busy(busy_, kBusy);
    SheetOutput& out = open();
    try {
      out.finish(true);
    } catch (...) {
      out.abort();
      // After a failed finish the output is gone, so a later abort does nothing and a later write
      // raises.
      out_.reset();
      throw;
    }
    // `out` refers into out_, so the reset has to come last.
    out_.reset();
  }

  void abort() {
    vb::Busy busy(busy_, kBusy);
    // Does nothing when the output is already finished or aborted, so it can be called on any way
    // out.
    if (out_) out_->abort();
    out_.reset();
  }

 private:
  // An empty out_ marks a writer that has finished or aborted; write and finish both pass through
  // this check.
  SheetOutput& open() {
    if (!out_) throw std::runtime_error("the workbook is already finished");
    return *out_;
  }

  py::object columns_object_;
  TableColumns* columns_;
  std::optional<SheetOutput> out_;
  std::vector<py::object> values_;
  std::string unit_id_;
  Cells cells_;
  vb::BusyFlag busy_;
};

void write_header_only_xlsx(const py::object& path, const py::list& headers) {
  // All types are checked before any text is encoded: a list with a lone surrogate followed by a
  // number raises the TypeError for the number, not the encoding error.
  for (const py::handle h : headers) {
    if (!PyUnicode_Check(h.ptr())) raise_type_error("str", h.ptr());
  }
  // Names and path are made into plain C++ values while the GIL is held, because the lambda below
  // runs without it and must not touch Python objects.
  const std::vector<std::string> names = utf8_list(headers);
  const vb::FsPath p = vb::fs_path(path);
  const py::object filename = p.text();
  run(filename, [&] {
    py::gil_scoped_release release;
    // Opened outside the inner try, since a failed open leaves no sink to abort. A failure after
    // this point aborts the sink before run translates the error.
    varnu::io::FdSink sink = varnu::io::FdSink::open(p.native);
    try {
      vx::write_header_only(sink, names);
    } catch (...) {
      sink.abort();
      throw;
    }
  });
}

// `autofit` and `header` are bound as plain objects, so pybind11 does not convert them and the
// classes can refuse anything but a real bool. `status_from_targets` is a C++ bool and follows
// pybind11's own conversion.
void bind_table_writers(py::module_& m) {
  vb::NativeClass<TableColumns>(m, "TableColumns",
                                "Which value of a unit fills each column of a table export.")
      .def(py::init<py::list, py::str, py::str, py::list, py::object, bool>(), py::arg("fieldnames"),
           py::arg("source_name"), py::arg("target_name"), py::arg("locale_columns"),
           py::arg("own_target_locale"), py::arg("status_from_targets"))
      .def("cells", &TableColumns::cells, py::arg("unit_id"), py::arg("unit"))
      .def("record", &TableColumns::record, py::arg("unit_id"), py::arg("unit"));
  vb::NativeClass<CsvWriter>(m, "CsvWriter",
                             "CSV records of a table export, written to an open file descriptor.")
      .def(py::init<int, py::object>(), py::arg("fd"), py::arg("columns"))
      .def("write_header", &CsvWriter::write_header)
      .def("write", &CsvWriter::write, py::arg("item"))
      .def("write_all", &CsvWriter::write_all, py::arg("items"))
      .def("finish", &CsvWriter::finish)
      .def("abort", &CsvWriter::abort);
  vb::NativeClass<Workbook>(m, "Workbook", "A one-sheet XLSX workbook written as it is saved.")
      .def(py::init<py::object, py::object>(), py::arg("path"), py::kw_only(), py::arg("autofit"))
      .def("sheet",
           [](py::object self, const py::str& name, py::object records, const py::object& columns,
              const py::object& header) {
             self.cast<Workbook&>().sheet(name, std::move(records), columns, header);
             // Returns the same Python object, so calls can be chained as
             // Workbook(...).sheet(...).save().
             return self;
           },
           py::arg("name"), py::arg("records"), py::kw_only(), py::arg("columns") = py::none(),
           py::arg("header") = false)
      .def("save", &Workbook::save);
  vb::NativeClass<XlsxWriter>(m, "XlsxWriter",
                              "The one-sheet workbook of a table export, written to a path unit by unit.")
      .def(py::init<py::object, py::object, py::object>(), py::arg("path"), py::arg("columns"), py::kw_only(),
           py::arg("header"))
      .def("write", &XlsxWriter::write, py::arg("item"))
      .def("write_all", &XlsxWriter::write_all, py::arg("items"))
      .def("finish", &XlsxWriter::finish)
      .def("abort", &XlsxWriter::abort);
  // The engine's own limits are exported, so Python code can test against the same numbers.
  m.attr("XLSX_MAX_ROWS") = vx::kMaxRows;
  m.attr("XLSX_MAX_COLUMNS") = vx::kMaxColumns;
  m.attr("XLSX_MAX_CELL_CHARACTERS") = vx::kMaxCellCharacters;
  m.def("write_header_only_xlsx", &write_header_only_xlsx, py::arg("path"), py::arg("headers"),
        "The one-sheet workbook whose only row is row 1, holding `headers`.");
  m.def(
      "xlsx_header_cell",
      [](const py::str& letters, std::uint64_t row, const py::str& value) {
        std::string l, v;
        append_utf8(l, letters.ptr());
        append_utf8(v, value.ptr());
        std::string cell;
        // Run without a file name, as no file is involved; an engine error still becomes a Python
        // exception.
        run(py::none(), [&] { cell = vx::header_cell(l, row, v); });
        return py::str(cell);
      },
      py::arg("letters"), py::arg("row"), py::arg("value"),
      "The markup of one header cell, as the header-only workbook writes it.");
}

}  // namespace

VARNU_NATIVE_BINDING(bind_table_writers);
