// Resource-file walkers and the key index: leaves and units handed to Python in batches.
//
// Every pass over a file runs with the GIL released; Python objects are made afterwards, for a
// batch at a time. A batch stops early at a byte budget so that many large strings cannot pile
// up, and an error met after some leaves were collected is raised on the next call, after
// those leaves were handed out.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/checked_utf8.hpp"
#include "common/fresh_placeholders_api.hpp"
#include "common/json_errors.hpp"
#include "common/json_i18n_binding.hpp"
#include "common/read_ahead.hpp"
#include "common/record_slots.hpp"
#include "core/formats/json_i18n/json_i18n.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace ji = varnu::json_i18n;
namespace vj = varnu::json;
namespace vb = varnu::pybind;

using namespace varnu::pyjson_i18n;

namespace {

// Bytes of text a batch collects before it is handed over, whatever its count.
constexpr std::size_t kBatchByteBudget = std::size_t{8} << 20;

// Python str objects of a path, reusing those of the previous path's common prefix.
class PathObjects {
 public:
  py::tuple make(const std::vector<std::string>& path) {
    std::size_t same = 0;
    while (same < path.size() && same < names_.size() && names_[same] == path[same]) ++same;
    names_.resize(same);
    objects_.resize(same);
    for (std::size_t i = same; i < path.size(); ++i) {
      names_.push_back(path[i]);
      objects_.push_back(text_object(path[i]));
    }
    py::tuple out(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) out[i] = objects_[i];
    return out;
  }

 private:
  std::vector<std::string> names_;
  std::vector<py::object> objects_;
};

// (member name, occurrence, label or None, refusal message or None) per entry.
ji::Selection selection_arg(py::handle entries) {
  ji::Selection selection;
  for (const py::handle entry : py::reinterpret_borrow<py::iterable>(entries)) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(entry);
    ji::SelectionEntry value;
    if (!t[2].is_none()) value.label = text_arg(t[2]);
    if (!t[3].is_none()) value.refusal = text_arg(t[3]);
    selection[{text_arg(t[0]), t[1].cast<std::int64_t>()}] = std::move(value);
  }
  return selection;
}

struct Leaf {
  std::vector<std::string> path;
  std::string text;
  std::string label;
  std::string key;
};

// Up to `count` leaves from `advance` (which fills one Leaf and returns false at the end),
// collected with the GIL released; a failure after the first leaf waits in `pending`.
template <class Advance>
std::vector<Leaf> collect(std::size_t count, std::exception_ptr& pending, bool& ended,
                          Advance&& advance) {
  std::vector<Leaf> leaves;
  if (ended) return leaves;
  py::gil_scoped_release release;
  std::size_t bytes = 0;
  try {
    while (leaves.size() < count && bytes < kBatchByteBudget) {
      Leaf leaf;
      if (!advance(leaf)) {
        ended = true;
        break;
      }
      bytes += leaf.text.size() + leaf.key.size();
      leaves.push_back(std::move(leaf));
    }
  } catch (...) {
    ended = true;
    pending = std::current_exception();
  }
  return leaves;
}

std::size_t batch_count(py::ssize_t n) {
  if (n < 1) throw py::value_error("batch_size must be at least 1");
  return static_cast<std::size_t>(n);
}

// ---- units ----

// Builds the document-model unit of one source leaf: the one rule of which translations a unit
// carries and of its statuses, for the reader's batches and for single calls alike. The unit's
// record and its empty containers are made as a reader's units are (record_slots.hpp): a map, list
// or record it never uses costs nothing until it is read.
class UnitMaker {
 public:
  // `target_files`: the locales the road reads translations for, in order; `target_locale`:
  // None, or the one locale whose text becomes the unit's single target.
  UnitMaker(const py::handle& target_files, const py::handle& target_locale)
      : model_(vb::require_model_classes()),
        data_(data_slots(model_)),
        deferred_type_(vb::record_core()->deferred_type) {
    for (const py::handle locale : py::reinterpret_borrow<py::iterable>(target_files)) {
      locales_.emplace_back(text_arg(locale), py::reinterpret_borrow<py::object>(locale));
    }
    if (!target_locale.is_none()) wanted_ = text_arg(target_locale);
    py::object status = py::reinterpret_borrow<py::object>(model_.TranslationStatus);
    new_ = status.attr("NEW");
    translated_ = status.attr("TRANSLATED");
  }

  // The locale whose text is the unit's single target, if any.
  const std::optional<std::string>& wanted() const { return wanted_; }

  // Whether units get per-locale targets (a target file of a named locale, no single target).
  bool per_locale_targets() const {
    if (wanted_) return false;
    for (const auto& entry : locales_)
      if (!entry.first.empty()) return true;
    return false;
  }

  // `find(locale)` gives the translation (a str object) or None. `tags`: the unit's inline tags
  // (a Tags record, or its deferred form: fresh_placeholders_api.hpp) or None.
  template <class Find>
  py::object make(const py::object& source, const py::object& json_path, Find&& find,
                  const py::object& tags = py::none()) const {
    py::object target = py::none();
    py::object targets;  // made for the first per-locale target: most units have none
    for (const auto& [locale, object] : locales_) {
      py::object text = find(locale, object);
      if (wanted_) {
        if (locale == *wanted_) target = text;
        continue;
      }
      if (locale.empty()) continue;
      if (!targets) targets = py::dict();
      const py::object made = call(model_.TargetData, {text, status_of(text)});
      if (PyDict_SetItem(targets.ptr(), object.ptr(), made.ptr()) != 0) throw py::error_already_set();
    }
    // Without per-locale targets and with tags that are none or deferred, every field holds an
    // atom (texts, None, a status, a stand-in, a map of texts): the record is left outside the
    // collector at once, as settling it would leave it, without a look at each field.
    const bool atoms = !targets && (tags.is_none() || Py_TYPE(tags.ptr()) == deferred_type_);
    PyObject* extensions = extensions_of(json_path);
    if (atoms && PyObject_GC_IsTracked(extensions)) PyObject_GC_UnTrack(extensions);
    // Every field by position, in the record's declared order.
    PyObject* fields[] = {Py_NewRef(source.ptr()),
                          Py_NewRef(target.ptr()),
                          targets ? targets.release().ptr() : data_.pending(),
                          Py_NewRef(Py_None),
                          // A deferred form holds nothing the collector sees, so the unit is
                          // sealed as it is made; a Tags record is still held by the caller, and
                          // a whole read settles its unit with the rest of the document.
                          Py_NewRef(tags.ptr()),
                          data_.pending(),
                          Py_NewRef(status_of(target).ptr()),
                          data_.pending(),
                          Py_NewRef(Py_None),
                          Py_NewRef(Py_None),
                          extensions};
    PyObject* made = atoms ? data_.make_atoms(fields) : data_.make(fields);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }

 private:
  // Made once and kept for the process (never released: the interpreter may be gone by then).
  struct Names {
    py::handle input_format, json_i18n, json_path;
  };
  static const Names& names() {
    static const Names n{PyUnicode_InternFromString("input_format"),
                         PyUnicode_InternFromString("json_i18n"),
                         PyUnicode_InternFromString("json_path")};
    return n;
  }

  // A unit's extensions (a new reference).
  static PyObject* extensions_of(const py::object& json_path) {
    const Names& k = names();
    PyObject* out = PyDict_New();
    if (out == nullptr || PyDict_SetItem(out, k.input_format.ptr(), k.json_i18n.ptr()) != 0 ||
        PyDict_SetItem(out, k.json_path.ptr(), json_path.ptr()) != 0) {
      Py_XDECREF(out);
      throw py::error_already_set();
    }
    return out;
  }

  const py::object& status_of(const py::object& text) const {
    return (!text.is_none() && PyUnicode_GET_LENGTH(text.ptr()) > 0) ? translated_ : new_;
  }

  static py::object call(PyObject* cls, std::initializer_list<py::handle> values) {
    PyObject* args[12];
    std::size_t n = 0;
    for (const py::handle v : values) args[n++] = v.ptr();
    PyObject* made = PyObject_Vectorcall(cls, args, n, nullptr);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }

  // The unit record's slots, found once: a reading makes a maker for every batch.
  static const vb::RecordSlots& data_slots(const vb::ModelClasses& model) {
    static const vb::RecordSlots* slots = new vb::RecordSlots(
        model.Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                     "previous_context", "next_context", "extensions"});
    return *slots;
  }

  const vb::ModelClasses& model_;
  const vb::RecordSlots& data_;
  PyTypeObject* deferred_type_;  // the record core is loaded: data_ stands on it
  std::vector<std::pair<std::string, py::object>> locales_;
  std::optional<std::string> wanted_;
  py::object new_, translated_;
};

py::object make_unit(const py::object& source_value, const py::tuple& path,
                     const py::dict& found_targets, const py::object& target_files,
                     const py::object& target_locale) {
  std::vector<std::string> names;
  for (const py::handle name : path) names.push_back(text_arg(name));
  const UnitMaker maker(target_files, target_locale);
  return maker.make(source_value, text_object(ji::path_text(names)),
                    [&](const std::string&, const py::object& locale) -> py::object {
                      PyObject* text = PyDict_GetItemWithError(found_targets.ptr(), locale.ptr());
                      if (!text && PyErr_Occurred()) throw py::error_already_set();
                      return text ? py::reinterpret_borrow<py::object>(text) : py::none();
                    });
}

// ---- leaves of one file ----

class Leaves {
 public:
  Leaves(const py::object& path, const py::object& selection)
      : path_(path_arg(path)),
        walker_(selection.is_none() ? ji::LeafWalker(path_)
                                    : ji::LeafWalker(path_, selection_arg(selection))),
        labelled_(!selection.is_none()) {}

  py::list read_batch(py::ssize_t n) {
    const std::size_t count = batch_count(n);
    vb::Busy busy(busy_, "JSON leaf walker is already in use");
    std::vector<Leaf> leaves = collect(count, pending_, ended_, [&](Leaf& leaf) {
      if (!walker_.next()) return false;
      leaf.path = walker_.path();
      leaf.text = walker_.text();
      if (labelled_) leaf.label = walker_.label();
      return true;
    });
    py::list out;
    for (const auto& leaf : leaves) {
      py::tuple path = paths_.make(leaf.path);
      if (labelled_) {
        out.append(py::make_tuple(text_object(leaf.label), path, text_object(leaf.text)));
      } else {
        out.append(py::make_tuple(path, text_object(leaf.text)));
      }
    }
    if (leaves.empty() && pending_) {
      std::exception_ptr failure = std::exchange(pending_, nullptr);
      raise_failure(failure, walker_.chunk(), path_);
    }
    return out;
  }

  void close() {
    vb::Busy busy(busy_, "JSON leaf walker is already in use");
    walker_.close();
    ended_ = true;
    pending_ = nullptr;
  }

  bool closed() const { return ended_ || walker_.closed(); }

 private:
  std::string path_;
  ji::LeafWalker walker_;
  bool labelled_;
  vb::BusyFlag busy_;
  bool ended_ = false;
  std::exception_ptr pending_;
  PathObjects paths_;
};

// ---- the key index ----

// The index and the flag that its sources share: one SQLite connection, one caller at a time.
struct IndexState {
  std::unique_ptr<ji::KeyIndex> index;
  vb::BusyFlag busy;
};

constexpr const char* kIndexBusy = "JSON key index is already in use";

class Index {
 public:
  explicit Index(const py::object& temporary_root) : state_(std::make_shared<IndexState>()) {
    const std::string path = path_arg(temporary_root);
    try {
      py::gil_scoped_release release;
      state_->index = std::make_unique<ji::KeyIndex>(path);
    } catch (...) {
      raise_failure(std::current_exception(), {}, path);
    }
  }

  void close() {
    run({}, [&] { state_->index->close(); });
  }

  bool closed() const { return !state_->index->is_open(); }

  py::str unique_key(const py::object& scope, const py::object& flat_key) {
    const std::string s = text_arg(scope), k = text_arg(flat_key);
    std::string key;
    run({}, [&] { key = state_->index->unique_key(s, k); });
    return text_object(key);
  }

  std::int64_t next_suffix(const py::object& scope, const py::object& flat_key) {
    const std::string s = text_arg(scope), k = text_arg(flat_key);
    std::int64_t n = 0;
    run({}, [&] { n = state_->index->next_suffix(s, k); });
    return n;
  }

  void add_target_file(const py::object& locale, const py::object& filepath) {
    const std::string l = text_arg(locale), p = path_arg(filepath);
    run(p, [&] { state_->index->add_target_file(l, p); });
  }

  void add_multilingual_targets(const py::object& filepath, const py::object& selection,
                                const py::object& locales) {
    const std::string p = path_arg(filepath);
    ji::Selection s = selection_arg(selection);
    std::vector<std::string> ls;
    for (const py::handle l : py::reinterpret_borrow<py::iterable>(locales)) ls.push_back(text_arg(l));
    run(p, [&] { state_->index->add_multilingual_targets(p, std::move(s), ls); });
  }

  py::dict targets_for(const py::object& key) {
    const std::string k = text_arg(key);
    std::vector<std::pair<std::string, std::string>> found;
    run({}, [&] { found = state_->index->targets_for(k); });
    py::dict out;
    for (const auto& [locale, text] : found) out[text_object(locale)] = text_object(text);
    return out;
  }

  const std::shared_ptr<IndexState>& state() const { return state_; }

 private:
  // Loads walk a file inside the index: their syntax errors carry the offset but no chunk.
  template <class F>
  void run(const std::string& path, F&& body) {
    vb::Busy busy(state_->busy, kIndexBusy);
    try {
      py::gil_scoped_release release;
      body();
    } catch (...) {
      raise_failure(std::current_exception(), {}, path);
    }
  }

  std::shared_ptr<IndexState> state_;
};

class Source {
 public:
  Source(const Index& index, const py::object& filepath, const py::object& selection)
      : state_(index.state()),
        path_(path_arg(filepath)),
        cursor_(*state_->index, path_,
                selection.is_none() ? std::nullopt
                                    : std::optional<ji::Selection>(selection_arg(selection))) {}

  ~Source() {
    stop_reading_ahead();
    close_projector();
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // (unit key, path, text) per leaf, read on demand.
  py::list read_batch(py::ssize_t n) {
    const std::size_t count = batch_count(n);
    if (producer_.joinable()) throw std::runtime_error("JSON source is reading units");
    std::vector<Leaf> leaves;
    {
      vb::Busy busy(state_->busy, kIndexBusy);
      leaves = collect(count, pending_, ended_, [&](Leaf& leaf) { return advance(leaf); });
    }
    raise_if_failed(leaves);
    py::list out;
    for (const auto& leaf : leaves) {
      out.append(py::make_tuple(text_object(leaf.key), paths_.make(leaf.path),
                                text_object(leaf.text)));
    }
    return out;
  }

  // (unit key, unit) per leaf, each unit built as make_unit builds it. The leaves are walked
  // and keyed ahead on a thread of this source, so the next batches are read while Python
  // builds this one; the index is this source's until the walk ends or the source closes.
  // `project_placeholders`: each unit comes with the placeholders of its source and single
  // target projected, as the reader projection projects a unit without inline tags with runtime
  // placeholders on and `placeholder_syntaxes`; only for units without per-locale targets. A
  // unit that cannot be projected ends the reading: the units before it are handed out, and its
  // value error comes with the next call.
  py::list read_units(py::ssize_t n, const py::object& target_files,
                      const py::object& target_locale, bool project_placeholders,
                      const py::object& placeholder_syntaxes) {
    const std::size_t count = batch_count(n);
    const UnitMaker maker(target_files, target_locale);
    if (projection_failure_) {
      const std::string message = std::exchange(*projection_failure_, std::string());
      projection_failure_.reset();
      throw py::value_error(message);
    }
    if (project_placeholders) open_projector(maker, placeholder_syntaxes);
    // Held until the next call, which gives its projector and storage back to the threads ahead.
    const Packed& batch = next_ahead(count);
    if (batch.units.empty() && pending_) {
      raise_failure(std::exchange(pending_, nullptr), cursor_.leaf().chunk(), path_);
    }
    const auto target_of = [&](const Packed::Unit& unit, const std::string& locale) {
      return target_in(batch, unit, locale);
    };
    std::size_t made = batch.units.size();
    void* tags_from = projector_;
    bool packed = false;
    if (project_placeholders) {
      if (batch.scanned_ahead && maker.wanted() == scan_wanted_) {
        // Scanned on the scanning thread.
        tags_from = batch.projector;
        packed = batch.packed;
        made = batch.scanned;
        if (batch.scan_failure) fail_projection(*batch.scan_failure);
      } else {
        made = scan_placeholders(batch, maker);
        if (!batch.scanned_ahead) add_projector_ahead();
      }
    }
    py::list out(made);
    for (std::size_t i = 0; i < made; ++i) {
      const Packed::Unit& unit = batch.units[i];
      py::object tags = py::none();
      if (packed) {
        const std::string_view form = std::string_view(batch.tags).substr(unit.tags.offset, unit.tags.size);
        PyObject* found = projector_api_->unpack(form.data(), static_cast<Py_ssize_t>(form.size()));
        if (found == nullptr) throw py::error_already_set();
        tags = py::reinterpret_steal<py::object>(found);
      } else if (project_placeholders) {
        PyObject* found = projector_api_->deferred_tags(tags_from, static_cast<Py_ssize_t>(i));
        if (found == nullptr) throw py::error_already_set();
        tags = py::reinterpret_steal<py::object>(found);
      }
      py::object data = maker.make(
          batch.str(unit.text), batch.str(unit.path),
          [&](const std::string& locale, const py::object&) -> py::object {
            const Packed::Span* text = target_of(unit, locale);
            return text ? py::object(batch.str(*text)) : py::object(py::none());
          },
          tags);
      py::object key = batch.str(unit.key);
      PyObject* item = PyTuple_New(2);
      if (item == nullptr) throw py::error_already_set();
      PyTuple_SET_ITEM(item, 0, key.release().ptr());
      PyTuple_SET_ITEM(item, 1, data.release().ptr());
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    if (made < batch.units.size() && made == 0) {
      const std::string message = std::exchange(*projection_failure_, std::string());
      projection_failure_.reset();
      throw py::value_error(message);
    }
    return out;
  }

  void close() {
    stop_reading_ahead();
    close_projector();
    vb::Busy busy(state_->busy, kIndexBusy);
    cursor_.walker().close();
    ended_ = true;
    pending_ = nullptr;
  }

 private:
  // One batch read ahead, packed into one buffer (the reading thread allocates it, this one
  // frees it: a few blocks per batch rather than several per leaf), and how the walk went on.
  struct Packed {
    // Where a text lies in `bytes`, and its shape as a str, measured ahead of the consumer so
    // that the str is made there in one step (the reader's UTF-8 is checked).
    struct Span {
      std::size_t offset = 0, size = 0;
      vb::Utf8Shape shape;
    };
    struct Unit {
      Span key, text, path;
      Span tags;  // in `tags`, where packed
      std::size_t targets_begin = 0, targets_end = 0;
    };
    std::string bytes;
    std::vector<Unit> units;
    std::vector<std::pair<Span, Span>> targets;  // (locale, text)
    std::exception_ptr failure;
    bool ended = false;
    // Set where the scanning thread scanned the placeholders: the projector that holds them, the
    // units scanned, and the message of the unit after them where one could not be projected.
    void* projector = nullptr;
    std::size_t scanned = 0;
    std::optional<std::string> scan_failure;
    // Whether the scanning thread scanned it, and whether it packed the tags of the units it
    // scanned into `tags` (the projector's pack form); only where it did not, the batch keeps
    // the projector, to take them from.
    bool scanned_ahead = false;
    bool packed = false;
    std::string tags;

    Span add(std::string_view text) {
      Span span{bytes.size(), text.size(), {}};
      bytes.append(text);
      return span;
    }
    // The shapes of the texts made into strs, on whichever thread has the time (a text left
    // unmeasured is decoded as it was read).
    void measure() {
      const auto measure_span = [&](Span& span) { span.shape = vb::measure_utf8(view(span)); };
      for (Unit& unit : units) {
        measure_span(unit.key);
        measure_span(unit.text);
        measure_span(unit.path);
      }
      for (auto& target : targets) measure_span(target.second);
    }
    py::str str(Span span) const { return vb::checked_str(view(span), span.shape); }
    std::string_view view(Span span) const { return std::string_view(bytes).substr(span.offset, span.size); }
    // What it weighs against the read-ahead budget: its texts and packed tags, which may outweigh
    // them (a short text of many placeholders).
    std::size_t weight() const { return bytes.size() + tags.size(); }
  };
  // Enough batches ahead that the reading thread, when the system is slow to run it again after
  // a wait, has not starved the consumer; the byte budget bounds them whatever their texts weigh.
  static constexpr std::size_t kBatchesAhead = 128;
  // Batches that a consumer which found none waits for.
  static constexpr std::size_t kResumeBatches = 4;
  // Batches read that a scanning thread which found none waits for.
  static constexpr std::size_t kScanBatches = 8;
  static constexpr std::size_t kAheadByteBudget = kBatchByteBudget;

  // Where a batch of a unit's locale holds its text.
  static const Packed::Span* target_in(const Packed& batch, const Packed::Unit& unit,
                                       std::string_view locale) {
    for (std::size_t t = unit.targets_begin; t < unit.targets_end; ++t) {
      if (batch.view(batch.targets[t].first) == locale) return &batch.targets[t].second;
    }
    return nullptr;
  }

  // The interchange library's projector for `syntaxes`, opened on the first projecting read; and
  // the first of those that the scanning thread scans its batches with, where it starts now.
  void open_projector(const UnitMaker& maker, const py::object& syntaxes) {
    if (maker.per_locale_targets())
      throw py::value_error("placeholders are projected while reading only for units without per-locale targets");
    if (projector_ != nullptr) return;
    projector_api_ = vb::fresh_placeholders_api();
    if (projector_api_ == nullptr) throw py::error_already_set();
    projector_ = projector_api_->open(syntaxes.ptr());
    if (projector_ == nullptr) throw py::error_already_set();
    syntaxes_ = syntaxes;
    if (!producer_.joinable() && !ended_) {
      scan_ahead_ = true;
      scan_wanted_ = maker.wanted();
      add_projector_ahead();
    }
  }

  // One more projector for the scanning thread, up to kProjectorsAhead: opened whenever a batch
  // came without a free one, so there are as many as the batches it keeps waiting.
  void add_projector_ahead() {
    if (!scan_ahead_ || ended_ || projectors_ahead_ >= kProjectorsAhead) return;
    void* more = projector_api_->open(syntaxes_.ptr());
    if (more == nullptr) throw py::error_already_set();
    ++projectors_ahead_;
    std::lock_guard lock(mutex_);
    free_projectors_.push_back(more);
  }

  // Under mutex_ (or with the threads ahead stopped): a batch made into units gives its
  // projector back, and its storage for the reading thread to fill again where it is not large,
  // so that neither thread frees what the other allocated.
  void give_back(Packed& batch) {
    if (batch.projector != nullptr) free_projectors_.push_back(batch.projector);
    batch.projector = nullptr;
    if (spare_.size() < kSpareBatches && batch.bytes.capacity() <= kSpareBytes &&
        batch.tags.capacity() <= kSpareBytes) {
      batch.bytes.clear();
      batch.units.clear();
      batch.targets.clear();
      batch.failure = nullptr;
      batch.ended = false;
      batch.scanned = 0;
      batch.scan_failure.reset();
      batch.scanned_ahead = false;
      batch.packed = false;
      batch.tags.clear();
      spare_.push_back(std::move(batch));
    }
    batch = Packed();
  }

  // With the threads ahead stopped.
  void close_projector() {
    give_back(held_);
    if (projector_ != nullptr) projector_api_->close(projector_);
    projector_ = nullptr;
    for (void* projector : free_projectors_) projector_api_->close(projector);
    free_projectors_.clear();
  }

  // The reading ends at a unit whose placeholders cannot be projected, as the reader
  // projection closes the reading there; its message comes with the next call.
  void fail_projection(std::string message) {
    projection_failure_ = std::move(message);
    ended_ = true;
    pending_ = nullptr;
    stop_reading_ahead();
  }

  // On the scanning thread: scans the batch's units with its projector, and packs their tags
  // there too, so that the consumer only wraps them (unless one could not be packed: it then
  // takes them from the projector).
  void scan_ahead(Packed& batch) {
    const char* failure = nullptr;
    batch.scanned = scan_batch(batch.projector, batch, scan_wanted_, failure);
    if (failure != nullptr) batch.scan_failure = std::string(failure);
    batch.packed = true;
    try {
      for (std::size_t i = 0; i < batch.scanned; ++i) {
        const char* bytes = nullptr;
        const Py_ssize_t size = projector_api_->pack(batch.projector, static_cast<Py_ssize_t>(i), &bytes);
        if (size < 0) {
          batch.packed = false;
          return;
        }
        Packed::Span& span = batch.units[i].tags;
        span = {batch.tags.size(), static_cast<std::size_t>(size), {}};
        batch.tags.append(bytes, span.size);
      }
    } catch (const std::bad_alloc&) {
      batch.packed = false;
    }
  }

  // Without the GIL: scans the batch's units in order with `projector`, each with its text in
  // the locale `wanted` (if any) as its target; the number scanned. `failure`: the engine's
  // message for the unit after them where one could not be projected.
  std::size_t scan_batch(void* projector, const Packed& batch, const std::optional<std::string>& wanted,
                         const char*& failure) const {
    projector_api_->clear(projector);
    std::size_t scanned = 0;
    for (; scanned < batch.units.size(); ++scanned) {
      const Packed::Unit& unit = batch.units[scanned];
      const std::string_view text = batch.view(unit.text);
      const Packed::Span* target = wanted ? target_in(batch, unit, *wanted) : nullptr;
      const std::string_view target_text = target ? batch.view(*target) : std::string_view();
      failure = projector_api_->scan(projector, "", 0, text.data(), static_cast<Py_ssize_t>(text.size()),
                                     target ? target_text.data() : nullptr,
                                     static_cast<Py_ssize_t>(target_text.size()));
      if (failure != nullptr) break;
    }
    return scanned;
  }

  // Scans the placeholders of the batch's units without the GIL: the number of units that can be
  // made. At a unit whose scan fails the reading ends and its message waits in
  // projection_failure_.
  std::size_t scan_placeholders(const Packed& batch, const UnitMaker& maker) {
    const char* failure = nullptr;
    std::size_t scanned = 0;
    {
      py::gil_scoped_release release;
      scanned = scan_batch(projector_, batch, maker.wanted(), failure);
    }
    if (failure != nullptr) fail_projection(failure);
    return scanned;
  }

  bool advance(Leaf& leaf) {
    if (!cursor_.next()) return false;
    leaf.key = cursor_.key();
    leaf.path = cursor_.leaf().path();
    leaf.text = cursor_.leaf().text();
    return true;
  }

  void raise_if_failed(const std::vector<Leaf>& leaves) {
    if (leaves.empty() && pending_) {
      raise_failure(std::exchange(pending_, nullptr), cursor_.leaf().chunk(), path_);
    }
  }

  Packed& next_ahead(std::size_t count) {
    if (ended_) {
      std::lock_guard lock(mutex_);
      give_back(held_);
      return held_;
    }
    if (!producer_.joinable()) {
      holding_.emplace(state_->busy, kIndexBusy);
      // The scanning thread first: a reading thread without it would wait for it for good.
      if (scan_ahead_ && !scanner_.joinable()) scanner_ = std::thread([this] { scan_read(); });
      producer_ = std::thread([this, count] { read_ahead(count); });
    }
    Packed& batch = held_;
    bool wake = false;
    {
      py::gil_scoped_release release;
      std::unique_lock lock(mutex_);
      give_back(held_);
      if (queue_.empty()) {
        // Woken once a few batches wait, rather than at every batch read. A scanning thread
        // asleep over batches read (woken for a few at a time) is woken first.
        if (scanner_waiting_ && !read_.empty()) read_ready_.notify_one();
        consumer_waiting_ = true;
        ready_.wait(lock, [&] { return enough_waiting(); });
        consumer_waiting_ = false;
      }
      batch = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= batch.weight();
      wake = producer_waiting_ && drained();
    }
    if (wake) ready_.notify_all();
    if (batch.ended) {
      ended_ = true;
      pending_ = batch.failure;
      stop_reading_ahead();
    }
    return batch;
  }

  // The reading thread: batches of leaves until the walk ends or fails, handed to the scanning
  // thread where the units are projected, else to the consumer; at most kBatchesAhead on their
  // way and, beyond the first, no more than kAheadByteBudget of text.
  void read_ahead(std::size_t count) {
    Packed storage;
    for (;;) {
      Packed batch = pack(count, std::move(storage));
      const bool ended = batch.ended;
      std::unique_lock lock(mutex_);
      if (!stop_ && ahead() > 0 && (ahead() >= kBatchesAhead || queued_bytes_ >= kAheadByteBudget)) {
        // Full: woken once half has been taken, rather than at every batch taken.
        producer_waiting_ = true;
        ready_.wait(lock, [&] { return stop_ || drained(); });
        producer_waiting_ = false;
      }
      if (stop_) return;
      queued_bytes_ += batch.weight();
      bool wake_scanner = false, wake = false;
      if (scan_ahead_) {
        read_.push_back(std::move(batch));
        // Woken for a few batches at a time (each wake may keep it waiting for the system), unless
        // it is the last or the consumer waits.
        wake_scanner = scanner_waiting_ && (read_.size() >= kScanBatches || ended || consumer_waiting_);
      } else {
        queue_.push_back(std::move(batch));
        wake = consumer_waiting_ && enough_waiting();
      }
      storage = Packed();
      if (!spare_.empty()) {
        storage = std::move(spare_.back());
        spare_.pop_back();
      }
      lock.unlock();
      if (wake_scanner) read_ready_.notify_one();
      if (wake) ready_.notify_all();
      if (ended) return;
    }
  }

  // The scanning thread: the batches read, in order, their units' placeholders scanned and their
  // tags packed (scan_ahead) by a projector that the consumer has given back (none free: the
  // consumer scans them), handed to the consumer. A thread of its own, so that the reading and
  // the scanning each weigh on a thread less than the consumer's part does.
  void scan_read() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!stop_ && read_.empty()) {
        scanner_waiting_ = true;
        read_ready_.wait(lock, [&] { return stop_ || !read_.empty(); });
        scanner_waiting_ = false;
      }
      if (stop_) return;
      Packed batch = std::move(read_.front());
      read_.pop_front();
      const bool ended = batch.ended;
      if (!free_projectors_.empty() && !batch.units.empty()) {
        batch.projector = free_projectors_.back();
        free_projectors_.pop_back();
        const std::size_t weight = batch.weight();
        lock.unlock();
        batch.measure();
        scan_ahead(batch);
        lock.lock();
        batch.scanned_ahead = true;
        if (batch.packed) {
          // The packed tags are all the consumer needs: the projector scans the next batch.
          free_projectors_.push_back(batch.projector);
          batch.projector = nullptr;
        }
        if (stop_) {
          give_back(batch);
          return;
        }
        queued_bytes_ += batch.weight() - weight;
      } else {
        lock.unlock();
        batch.measure();
        lock.lock();
        if (stop_) return;
      }
      queue_.push_back(std::move(batch));
      if (consumer_waiting_ && enough_waiting()) {
        lock.unlock();
        ready_.notify_all();
        lock.lock();
      }
      if (ended) return;
    }
  }

  Packed pack(std::size_t count, Packed&& storage) {
    Packed batch = std::move(storage);
    batch.units.reserve(count);
    batch.bytes.reserve(std::min(count * 256, kBatchByteBudget));
    try {
      while (batch.units.size() < count && batch.bytes.size() < kBatchByteBudget) {
        if (!cursor_.next()) {
          batch.ended = true;
          break;
        }
        Packed::Unit unit;
        unit.key = batch.add(cursor_.key());
        unit.text = batch.add(cursor_.leaf().text());
        const std::size_t path_at = batch.bytes.size();
        path_texts_.append(batch.bytes, cursor_.leaf().path());
        unit.path = {path_at, batch.bytes.size() - path_at, {}};
        unit.targets_begin = batch.targets.size();
        if (state_->index->has_targets()) {
          for (const auto& [locale, text] : state_->index->targets_for(cursor_.key())) {
            batch.targets.emplace_back(batch.add(locale), batch.add(text));
          }
        }
        unit.targets_end = batch.targets.size();
        batch.units.push_back(unit);
      }
    } catch (...) {
      batch.failure = std::current_exception();
      batch.ended = true;
    }
    // Where the units are projected, the scanning thread measures them.
    if (!scan_ahead_) batch.measure();
    return batch;
  }

  // Under mutex_: whether this thread, waiting at an empty queue, may go on: a few batches wait,
  // or the last, or half the text the reading thread may keep on its way (so that it is never
  // itself waiting at a full queue).
  bool enough_waiting() const {
    return !queue_.empty() && (queue_.size() >= kResumeBatches || queued_bytes_ >= kAheadByteBudget / 2 ||
                               queue_.back().ended);
  }

  // Under mutex_: the batches on their way to the consumer.
  std::size_t ahead() const { return read_.size() + queue_.size(); }

  // Under mutex_: whether the reading thread, waiting at a full queue, may go on.
  bool drained() const {
    return ahead() == 0 || (ahead() <= kBatchesAhead / 2 && queued_bytes_ <= kAheadByteBudget / 2);
  }

  void stop_reading_ahead() {
    if (producer_.joinable() || scanner_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      ready_.notify_all();
      read_ready_.notify_all();
      varnu::pybind::join_read_ahead(producer_);
      varnu::pybind::join_read_ahead(scanner_);
    }
    // Batches left unread give their projectors back.
    for (Packed& batch : read_) give_back(batch);
    read_.clear();
    for (Packed& batch : queue_) give_back(batch);
    queue_.clear();
    queued_bytes_ = 0;
    holding_.reset();
  }

  std::shared_ptr<IndexState> state_;
  std::string path_;
  ji::SourceCursor cursor_;
  bool ended_ = false;
  std::exception_ptr pending_;
  PathObjects paths_;
  std::thread producer_, scanner_;
  std::mutex mutex_;
  std::condition_variable ready_, read_ready_;
  std::deque<Packed> read_;   // read, for the scanning thread
  std::deque<Packed> queue_;  // for the consumer
  std::size_t queued_bytes_ = 0;  // of both
  bool stop_ = false;
  bool producer_waiting_ = false, consumer_waiting_ = false;  // who waits on ready_
  bool scanner_waiting_ = false;  // on read_ready_
  std::optional<vb::Busy> holding_;
  const vb::FreshPlaceholdersApi* projector_api_ = nullptr;
  void* projector_ = nullptr;
  // Projectors of the scanning thread: one for the batch it scans, and those that batches whose
  // tags could not be packed hold until the consumer takes them (rare: a few suffice).
  static constexpr std::size_t kProjectorsAhead = 34;
  bool scan_ahead_ = false;  // fixed before the threads ahead start, as is scan_wanted_
  std::optional<std::string> scan_wanted_;
  std::vector<void*> free_projectors_;  // under mutex_
  // Storage of batches made into units, for the reading thread to fill again (under mutex_): a
  // few, none over kSpareBytes of text.
  static constexpr std::size_t kSpareBatches = 4;
  static constexpr std::size_t kSpareBytes = std::size_t{1} << 20;
  std::vector<Packed> spare_;
  Packed held_;  // the batch of the last call, kept until the next
  ji::PathTexts path_texts_;  // the reading thread's
  py::object syntaxes_;
  std::size_t projectors_ahead_ = 0;
  std::optional<std::string> projection_failure_;
};

// ---- functions ----

py::str path_text(const py::tuple& path) {
  std::vector<std::string> names;
  for (const py::handle name : path) names.push_back(text_arg(name));
  return text_object(ji::path_text(names));
}

// (locale, member name, occurrence) of each locale member of the file's top level, over the
// language codes `codes`.
py::list inspect_roots(const py::object& filepath, const py::object& codes) {
  const std::string path = path_arg(filepath);
  const ji::LanguageTags tags = tags_of(codes);
  std::vector<ji::LocaleRootInfo> roots;
  try {
    py::gil_scoped_release release;
    roots = ji::inspect_locale_roots(path, tags);
  } catch (...) {
    raise_failure(std::current_exception(), {}, path);
  }
  py::list out;
  for (const auto& root : roots) {
    out.append(py::make_tuple(text_object(root.locale), text_object(root.member_name),
                              root.occurrence));
  }
  return out;
}

void bind_json_i18n(py::module_& m) {
  add_host_forms();
  vb::NativeClass<Leaves>(m, "JsonI18nLeaves", "The string leaves of one resource file, in batches.")
      .def(py::init<const py::object&, const py::object&>(), py::arg("path"),
           py::arg("selection") = py::none())
      .def("read_batch", &Leaves::read_batch, py::arg("batch_size"))
      .def("close", &Leaves::close)
      .def_property_readonly("closed", &Leaves::closed);
  vb::NativeClass<Source>(m, "JsonI18nSource", "The source leaves of a file with their unit keys.")
      .def("read_batch", &Source::read_batch, py::arg("batch_size"))
      .def("read_units", &Source::read_units, py::arg("batch_size"), py::arg("target_files"),
           py::arg("target_locale"), py::arg("project_placeholders") = false,
           py::arg("placeholder_syntaxes") = py::none())
      .def("close", &Source::close);
  vb::NativeClass<Index>(m, "JsonI18nIndex",
                         "Unique leaf keys and target texts in an SQLite spool of its own.")
      .def(py::init<const py::object&>(), py::arg("temporary_root"))
      .def("close", &Index::close)
      .def_property_readonly("closed", &Index::closed)
      .def("unique_key", &Index::unique_key, py::arg("scope"), py::arg("flat_key"))
      .def("next_suffix", &Index::next_suffix, py::arg("scope"), py::arg("flat_key"))
      .def("add_target_file", &Index::add_target_file, py::arg("locale"), py::arg("filepath"))
      .def("add_multilingual_targets", &Index::add_multilingual_targets, py::arg("filepath"),
           py::arg("selection"), py::arg("locales"))
      .def("targets_for", &Index::targets_for, py::arg("key"))
      .def("source",
           [](const Index& index, const py::object& filepath, const py::object& selection) {
             return std::make_unique<Source>(index, filepath, selection);
           },
           py::arg("filepath"), py::arg("selection") = py::none());
  m.def("json_i18n_path_text", &path_text, py::arg("path"));
  m.def("json_i18n_inspect_roots", &inspect_roots, py::arg("filepath"), py::arg("codes"));
  m.def("json_i18n_unit", &make_unit, py::arg("source_value"), py::arg("path"),
        py::arg("found_targets"), py::arg("target_files"), py::arg("target_locale"));
  m.attr("JSON_I18N_MAX_DEPTH") = ji::kMaxJsonDepth;
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_json_i18n);
