// The IDML package writer for Python callers: the replacement store that the planning fills and
// the package writes read, and the package write itself. Python keeps the planning, the outputs'
// names, the atomic commits and the temporary directory; the copies and story passes run here
// without the GIL, the cancellation event polled between chunks.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/busy.hpp"
#include "common/cancel.hpp"
#include "common/errors.hpp"
#include "common/native_class.hpp"
#include "common/model.hpp"
#include "common/path.hpp"
#include "common/record_slots.hpp"
#include "common/targets.hpp"
#include "common/text.hpp"
#include "common/unit_view.hpp"
#include "core/formats/idml/package.hpp"
#include "core/io/sink.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vi = varnu::idml;

namespace {

constexpr const char* kBusy = "IDML replacement store is in use by another thread";
// Paragraph numbers and units of one export stay below this.
constexpr std::uint64_t kParagraphBound = 10000000;
// A unit id of at most this many characters is surely within the 4096 UTF-8 bytes of its limit.
constexpr Py_ssize_t kShortUnitId = 4096 / 4;

py::object steal_or_throw(PyObject* value) {
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The paragraph number that follows a story's unit-id prefix: ASCII digits only, below the bound.
std::optional<std::uint64_t> paragraph_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), kParagraphBound);
  }
  if (value >= kParagraphBound) return std::nullopt;
  return value;
}

std::string_view text_view(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) vb::raise_type_error("str", value);
  return vb::utf8_view(value);
}

using vb::CancelFlag;
using vb::Cancelled;

class StoreObject {
 public:
  explicit StoreObject(const py::object& path) : store_(vb::fs_path(path).native) {}

  // `range_texts`: the target's runs as a list of (style, text) pairs, or None for a plain plan.
  void put(const py::handle& locale, const py::handle& story, std::uint64_t paragraph_index,
           const py::handle& target_text, const py::object& range_texts) {
    vb::Busy busy(busy_, kBusy);
    put_plan(locale, story, paragraph_index, target_text, range_texts);
  }
  // Rows of put's arguments, in order: one crossing for a batch of paragraphs.
  void put_many(const py::list& rows) {
    vb::Busy busy(busy_, kBusy);
    put_rows(rows);
  }

  // The planning pass over `items`, in one transaction: each item is counted (past `max_units`
  // the pass fails) after `poll`, when given, has run. A unit of the model's own records with a
  // plain target for the single output is planned here; every other item goes to `item_rows(item)`
  // and every other addressed paragraph to `paragraph_rows(unit, story, paragraph)`, which return
  // rows as put_many takes them. `story_prefix(story)` checks a story path and gives the unit-id
  // prefix of its paragraphs; it is asked once per run of units of the same story.
  void plan(const py::handle& items, const py::object& poll, bool single_output, const py::object& max_count,
            const py::object& story_prefix, const py::object& item_rows, const py::object& paragraph_rows) {
    vb::Busy busy(busy_, kBusy);
    const auto max_units = max_count.cast<std::uint64_t>();
    const vb::ModelClasses& model = vb::require_model_classes();
    const vb::UnitFields& fields = vb::unit_fields();
    static PyObject* extensions_name = PyUnicode_InternFromString("extensions");
    static PyObject* story_key = PyUnicode_InternFromString("story");
    const auto* data_type = reinterpret_cast<PyTypeObject*>(model.Data);
    const bool slots = fields.target >= 0 && fields.targets >= 0 && fields.tags >= 0;
    const py::object iterator = steal_or_throw(PyObject_GetIter(items.ptr()));
    py::object last_story;
    py::object prefix;
    std::string_view prefix_bytes;
    std::uint64_t count = 0;
    while (true) {
      PyObject* next = PyIter_Next(iterator.ptr());
      if (next == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        break;
      }
      const py::object item = py::reinterpret_steal<py::object>(next);
      if (!poll.is_none()) poll();
      if (++count > max_units) {
        throw py::value_error("IDML export exceeds " + std::to_string(max_units) + " translation units");
      }
      PyObject* unit_id = nullptr;
      PyObject* unit = nullptr;
      if (PyTuple_CheckExact(next) && PyTuple_GET_SIZE(next) == 2) {
        unit_id = PyTuple_GET_ITEM(next, 0);
        unit = PyTuple_GET_ITEM(next, 1);
      }
      // Ids outside ASCII, long ids and records of other kinds take the whole rule.
      if (!slots || unit == nullptr || Py_TYPE(unit) != data_type || !PyUnicode_CheckExact(unit_id) ||
          !PyUnicode_IS_COMPACT_ASCII(unit_id) || PyUnicode_GET_LENGTH(unit_id) > kShortUnitId) {
        put_rows(item_rows(item));
        continue;
      }
      const py::object extensions = steal_or_throw(PyObject_GetAttr(unit, extensions_name));
      if (!PyDict_CheckExact(extensions.ptr())) {
        put_rows(item_rows(item));
        continue;
      }
      PyObject* story = PyDict_GetItemWithError(extensions.ptr(), story_key);
      if (story == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (story == nullptr) continue;
      if (!PyUnicode_CheckExact(story)) {
        put_rows(item_rows(item));
        continue;
      }
      if (PyUnicode_GET_LENGTH(story) == 0) continue;
      if (!last_story || (story != last_story.ptr() && PyUnicode_Compare(story, last_story.ptr()) != 0)) {
        py::object given = story_prefix(py::handle(story));
        if (!PyUnicode_Check(given.ptr())) vb::raise_type_error("str", given);
        prefix_bytes = text_view(given);
        prefix = std::move(given);
        last_story = py::reinterpret_borrow<py::object>(story);
      }
      // A compact ASCII str holds its UTF-8 form as it is.
      const std::string_view id(static_cast<const char*>(PyUnicode_DATA(unit_id)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(unit_id)));
      if (id.substr(0, prefix_bytes.size()) != prefix_bytes) continue;
      const std::optional<std::uint64_t> paragraph = paragraph_digits(id.substr(prefix_bytes.size()));
      if (!paragraph) continue;
      PyObject* tags = vb::slot_value(unit, fields.tags);
      PyObject* targets = vb::slot_value(unit, fields.targets);
      PyObject* target = vb::slot_value(unit, fields.target);
      const bool no_targets =
          targets == vb::pending_default() || (targets != nullptr && PyDict_CheckExact(targets) && PyDict_GET_SIZE(targets) == 0);
      if (!single_output || !no_targets || target == nullptr || (target != Py_None && !PyUnicode_CheckExact(target)) ||
          !plans_as_plain_text(unit, tags, model)) {
        put_rows(paragraph_rows(py::handle(unit), py::handle(story), *paragraph));
        continue;
      }
      // Without per-locale targets or target markup the unit is its own plan: no placeholder to treat.
      if (target == Py_None || PyUnicode_GET_LENGTH(target) == 0) continue;
      store_.put_row("", text_view(story), *paragraph, text_view(target), nullptr);
    }
  }

 private:
  // Whether the unit's plan is its target text as it stands: no markup, or markup without target
  // parts (the plan is then plain) and surely without a placeholder code to treat.
  static bool plans_as_plain_text(PyObject* unit, PyObject* tags, const vb::ModelClasses& model) {
    if (tags == Py_None) return true;
    if (tags == nullptr || Py_TYPE(tags) != reinterpret_cast<PyTypeObject*>(model.Tags)) return false;
    static PyObject* target_parts_name = PyUnicode_InternFromString("target_parts");
    const py::object parts = steal_or_throw(PyObject_GetAttr(tags, target_parts_name));
    if (!PyList_CheckExact(parts.ptr()) || PyList_GET_SIZE(parts.ptr()) != 0) return false;
    const int holds = vb::targets::may_hold_placeholders(unit);
    if (holds < 0) throw py::error_already_set();
    return holds == 0;
  }

  void put_rows(const py::handle& rows) {
    for (const py::handle row : py::reinterpret_borrow<py::iterable>(rows)) {
      if (!PyTuple_Check(row.ptr()) || PyTuple_GET_SIZE(row.ptr()) != 5) vb::raise_type_error("tuple", row);
      const auto item = py::reinterpret_borrow<py::tuple>(row);
      put_plan(item[0], item[1], item[2].cast<std::uint64_t>(), item[3], item[4]);
    }
  }

  void put_plan(const py::handle& locale, const py::handle& story, std::uint64_t paragraph_index,
                const py::handle& target_text, const py::object& range_texts) {
    vi::Plan plan;
    plan.paragraph_index = paragraph_index;
    plan.target_text = std::string(text_view(target_text));
    if (!range_texts.is_none()) {
      plan.tagged = true;
      for (const py::handle pair : py::reinterpret_borrow<py::iterable>(range_texts)) {
        const py::tuple item = py::reinterpret_borrow<py::tuple>(pair);
        plan.range_texts.emplace_back(std::string(text_view(item[0])), std::string(text_view(item[1])));
      }
    }
    store_.put(text_view(locale), text_view(story), plan);
  }

 public:
  void finish() {
    vb::Busy busy(busy_, kBusy);
    store_.finish();
  }
  void rollback() {
    vb::Busy busy(busy_, kBusy);
    store_.rollback();
  }
  bool has_story(const py::handle& locale, const py::handle& story) {
    vb::Busy busy(busy_, kBusy);
    return store_.has_story(text_view(locale), text_view(story));
  }
  // The plans of paragraphs 0 up to `below` as (index, target text, runs or None), read through
  // the rewriter's own cursor.
  py::list plans(const py::handle& locale, const py::handle& story, std::uint64_t below) {
    vb::Busy busy(busy_, kBusy);
    py::list out;
    auto cursor = store_.plans(text_view(locale), text_view(story));
    for (std::uint64_t i = 0; i < below; ++i) {
      const vi::Plan* plan = cursor->take(i);
      if (plan == nullptr) continue;
      py::object ranges = py::none();
      if (plan->tagged) {
        py::list r;
        for (const auto& [style, text] : plan->range_texts) r.append(py::make_tuple(py::str(style), py::str(text)));
        ranges = r;
      }
      out.append(py::make_tuple(plan->paragraph_index, py::str(plan->target_text), ranges));
    }
    return out;
  }
  void close() {
    vb::Busy busy(busy_, kBusy);
    store_.close();
  }
  vi::ReplacementStore& store() { return store_; }
  vb::BusyFlag& busy() { return busy_; }

 private:
  vi::ReplacementStore store_;
  vb::BusyFlag busy_;
};

class PackageObject {
 public:
  explicit PackageObject(const py::object& path) {
    const std::string native = vb::fs_path(path).native;
    py::gil_scoped_release release;
    package_.emplace(native);
  }
  std::size_t member_count() { return open().directory().records.size(); }

  // Writes the package for `locale` through the descriptor `fd`, which the caller commits.
  void write(int fd, StoreObject& store, const py::handle& locale, const py::object& cancellation) {
    vb::Busy busy(busy_, "IDML package is in use by another thread");
    vb::Busy store_busy(store.busy(), kBusy);
    const std::string key(text_view(locale));
    CancelFlag cancel(cancellation);
    vi::SourcePackage& package = open();
    try {
      py::gil_scoped_release release;
      varnu::io::FdSink sink(fd, false);
      vi::write_package(package, sink, store.store(), key, [&] { cancel.poll(); });
    } catch (const Cancelled&) {
      cancel.raise();
    }
  }
  void close() { package_.reset(); }

 private:
  vi::SourcePackage& open() {
    if (!package_) throw py::value_error("IDML package is closed");
    return *package_;
  }
  std::optional<vi::SourcePackage> package_;
  vb::BusyFlag busy_;
};

class BytesSource final : public vi::ByteSource {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(char* out, std::size_t size) override {
    const std::size_t n = std::min(size, bytes_.size() - at_);
    bytes_.copy(out, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

void bind_idml_write(py::module_& m) {
  m.def("idml_paragraph_units", [](const py::bytes& story) {
    const std::string_view bytes = story;
    BytesSource source(bytes);
    return vi::paragraph_units(source);
  }, py::arg("story"), "Whether each paragraph of a story yields a unit, in the order they end.");
  vb::NativeClass<StoreObject>(m, "IdmlReplacementStore", "The plans of an IDML export, by locale, story and paragraph.")
      .def(py::init<py::object>(), py::arg("path"))
      .def("put", &StoreObject::put, py::arg("locale"), py::arg("story"), py::arg("paragraph_index"),
           py::arg("target_text"), py::arg("range_texts"))
      .def("put_many", &StoreObject::put_many, py::arg("rows"))
      .def("plan", &StoreObject::plan, py::arg("items"), py::arg("poll"), py::arg("single_output"),
           py::arg("max_units"), py::arg("story_prefix"), py::arg("item_rows"), py::arg("paragraph_rows"))
      .def("finish", &StoreObject::finish)
      .def("rollback", &StoreObject::rollback)
      .def("has_story", &StoreObject::has_story, py::arg("locale"), py::arg("story"))
      .def("plans", &StoreObject::plans, py::arg("locale"), py::arg("story"), py::arg("below"))
      .def("close", &StoreObject::close);
  vb::NativeClass<PackageObject>(m, "IdmlSourcePackage", "An IDML package opened to be written again.")
      .def(py::init<py::object>(), py::arg("path"))
      .def("member_count", &PackageObject::member_count)
      .def("write", &PackageObject::write, py::arg("fd"), py::arg("store"), py::arg("locale"),
           py::arg("cancellation"))
      .def("close", &PackageObject::close);
  m.attr("IDML_MAX_OUTPUT_STORY_BYTES") = py::int_(vi::kMaxOutputStoryBytes);
}

}  // namespace

VARNU_NATIVE_BINDING(bind_idml_write);
