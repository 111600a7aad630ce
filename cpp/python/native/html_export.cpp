// The HTML exporter's spool and second pass: the places of a page's units from the first pass,
// the document's translations, then the page written back piece by piece from the first pass's
// events (each piece without the GIL; the caller checks cancellation between pieces).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bindings.hpp"
#include "common/tag_set.hpp"
#include "common/targets.hpp"
#include "common/text.hpp"
#include "core/formats/html/page_export.hpp"
#include "core/io/sink.hpp"
#include "core/xml/xml_writer.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vh = varnu::html;

namespace {

// The UTF-8 of a str, kept by the str, without a copy; a lone surrogate, which has no UTF-8,
// in its three-byte form, kept in `owned`: the page's character check then refuses it naming
// what holds it.
using Owned = std::deque<std::string>;
std::string_view view(PyObject* value, Owned& owned) {
  if (!PyUnicode_Check(value)) vb::raise_type_error("str", value);
  return vb::utf8_kept(value, owned);
}

py::object owned(PyObject* value) {
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::object attribute(PyObject* record, const char* name) { return owned(PyObject_GetAttrString(record, name)); }

// What a page may not hold is what XML cannot carry (the C0 controls but TAB, LF and CR, U+FFFE
// and U+FFFF, lone surrogates): the HTML reader drops them or stops at them, and UTF-8 has no
// form for a lone surrogate. The message names what holds one.
void check_characters(const py::handle& subject, std::string_view text) {
  const varnu::xml::Unfit unfit = varnu::xml::find_unfit_character(text);
  if (unfit.at == varnu::xml::Unfit::npos) return;
  throw py::value_error(std::string(py::str(subject)) + " holds " + varnu::xml::code_point_label(unfit.code_point) +
                        ", a character HTML cannot carry");
}

py::str unit_subject(const std::string& id) {
  return py::str("HTML unit " + std::string(py::repr(py::str(id))));
}

py::object unit_tags(PyObject* unit) {
  bool pending = false;
  PyObject* tags = vb::targets::field(unit, vb::unit_fields().tags, "tags", pending);
  if (tags == nullptr && !pending) throw py::error_already_set();
  return tags == nullptr ? py::none() : owned(tags);
}

// The inline parts and code map of the target a writer takes for `locale`: the selected
// per-locale target's when it has tags, else the unit's target parts (`tags`, the unit's tags),
// else none.
std::pair<py::object, py::object> selected_markup(PyObject* unit, const py::object& tags, PyObject* locale) {
  PyObject* chosen = nullptr;
  const int selected = vb::targets::select(unit, locale, &chosen);
  if (selected < 0) throw py::error_already_set();
  if (selected == 1) {
    const py::object target = owned(chosen);
    bool pending = false;
    PyObject* raw = vb::targets::field(target.ptr(), vb::unit_fields().target_tags, "tags", pending);
    if (raw == nullptr && !pending) throw py::error_already_set();
    const py::object target_tags = raw == nullptr ? py::none() : owned(raw);
    if (!target_tags.is_none())
      return {attribute(target_tags.ptr(), "parts"), attribute(target_tags.ptr(), "tag_map")};
  }
  if (tags.is_none()) return {py::list(), py::dict()};
  return {attribute(tags.ptr(), "target_parts"), attribute(tags.ptr(), "target_tag_map")};
}

class HtmlExportSpool {
 public:
  explicit HtmlExportSpool(const std::string& root) : spool_(std::make_unique<vh::ExportSpool>(root)) {}

  // Reads up to `limit` items of a document's unit iterator: each unit's target for `locale`
  // (the text every writer takes) kept here, and the (text, parts, tag map) of each target with
  // inline markup listed for rendering (`pending_markup`). True once the iterator is exhausted.
  // On an error the items read before it stay, so their markup can still be rendered first.
  bool gather_translations(py::handle iterator, py::handle locale, Py_ssize_t limit) {
    vb::Busy busy(busy_, "HTML export spool is already in use");
    spool();
    const vb::ModelClasses& m = vb::require_model_classes();
    Owned kept;
    for (Py_ssize_t n = 0; n < limit; ++n) {
      if (!kept.empty()) kept.clear();
      PyObject* next = PyIter_Next(iterator.ptr());
      if (next == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
      }
      const py::object item = py::reinterpret_steal<py::object>(next);
      if (!PyTuple_CheckExact(next) || PyTuple_GET_SIZE(next) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(next, 0)))
        vb::raise_type_error(kItem, item);
      PyObject* unit = PyTuple_GET_ITEM(next, 1);
      const int is_data = vb::targets::instance_of(unit, m.Data);
      if (is_data < 0) throw py::error_already_set();
      if (is_data == 0) vb::raise_type_error(kItem, item);
      const py::object text = owned(vb::targets::target_text(unit, locale.ptr()));
      Row row;
      row.id = std::string(view(PyTuple_GET_ITEM(next, 0), kept));
      if (!text.is_none()) {
        row.text = std::string(view(text.ptr(), kept));
        if (const auto markup = target_markup(unit, locale.ptr())) {
          row.markup = static_cast<std::int64_t>(PyList_GET_SIZE(markup_.ptr()));
          markup_.append(py::make_tuple(text, markup->first, markup->second));
          const std::vector<std::int64_t> slots = spool_->slots(row.id);
          slots_.append(slots.empty() ? py::object(py::none()) : py::object(py::cast(slots)));
        }
      }
      rows_.push_back(std::move(row));
    }
    return false;
  }

  py::list pending_markup() const { return markup_; }
  // For each row of pending_markup: the pairs of its inline elements that held an element that
  // is not inline (the writer puts such an element before the pair's closing code), led by -1
  // when the unit holds an image; None when there is neither.
  py::list markup_slots() const { return slots_; }

  // The gathered rows into the spool, in order, each markup row with its entry of `rendered`
  // (the rendered `pending_markup`, in its order).
  void store_translations(const py::list& rendered) {
    vb::Busy busy(busy_, "HTML export spool is already in use");
    vh::ExportSpool& target = spool();
    if (PyList_GET_SIZE(rendered.ptr()) != PyList_GET_SIZE(markup_.ptr()))
      throw py::value_error("one rendered text for each target with markup");
    Owned kept;
    for (const Row& row : rows_) {
      if (!kept.empty()) kept.clear();
      std::optional<std::string_view> markup;
      if (row.markup >= 0) markup = view(PyList_GET_ITEM(rendered.ptr(), row.markup), kept);
      // What the page will hold: the markup where there is one, else the text.
      if (markup)
        check_characters(unit_subject(row.id), *markup);
      else if (row.text)
        check_characters(unit_subject(row.id), *row.text);
      target.add_translation(row.id, row.text, markup);
    }
    rows_.clear();
    markup_ = py::list();
    slots_ = py::list();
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

  static constexpr const char* kItem = "tuple[str, varnu.data.structure.Data]";

  struct Row {
    std::string id;
    std::optional<std::string> text;
    std::int64_t markup = -1;  // its entry in markup_, or -1
  };

  // The (parts, tag map) of a target with inline markup, none for a plain target (the unit's
  // tags have no source parts).
  static std::optional<std::pair<py::object, py::object>> target_markup(PyObject* unit, PyObject* locale) {
    const py::object tags = unit_tags(unit);
    if (tags.is_none()) return std::nullopt;
    const int has_parts = PyObject_IsTrue(attribute(tags.ptr(), "source_parts").ptr());
    if (has_parts < 0) throw py::error_already_set();
    if (has_parts == 0) return std::nullopt;
    return selected_markup(unit, tags, locale);
  }

  std::unique_ptr<vh::ExportSpool> spool_;
  std::unique_ptr<varnu::io::FdSink> sink_;
  std::vector<Row> rows_;
  py::list markup_;
  py::list slots_;
  vb::BusyFlag busy_;
};

void bind_html_export(py::module_& m) {
  // The tag sets the page writer holds, for the exporter's constants.
  m.attr("HTML_VOID_TAGS") = vb::tag_set(vh::kVoidTags);
  m.attr("HTML_RAW_TEXT_TAGS") = vb::tag_set(vh::kRawTextTags);
  m.def(
      "html_check_characters",
      [](py::handle subject, py::handle text) {
        Owned kept;
        check_characters(subject, view(text.ptr(), kept));
      },
      py::arg("subject"), py::arg("text"),
      "Refuses (ValueError, naming `subject`) a text that holds a character a page cannot carry.");
  m.def(
      "html_target_markup",
      [](py::handle unit, py::handle locale) {
        if (!vb::targets::check_arguments(unit.ptr(), locale.ptr())) throw py::error_already_set();
        return selected_markup(unit.ptr(), unit_tags(unit.ptr()), locale.ptr());
      },
      py::arg("unit"), py::arg("locale"),
      "The inline parts and code map of the target a writer takes for `locale`.");
  vb::NativeClass<HtmlExportSpool>(m, "HtmlExportSpool",
                                   "The units' places and translations of one HTML output, and its writing.")
      .def(py::init<const std::string&>(), py::arg("temporary_root"))
      .def("gather_translations", &HtmlExportSpool::gather_translations)
      .def("pending_markup", &HtmlExportSpool::pending_markup)
      .def("markup_slots", &HtmlExportSpool::markup_slots)
      .def("store_translations", &HtmlExportSpool::store_translations)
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
