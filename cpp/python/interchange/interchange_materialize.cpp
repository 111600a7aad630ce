// materialize_interchange of varnu._interchange_native: a whole TMX or XLIFF document as a
// BaseStructure.
// The file is parsed a batch at a time without the GIL. A TMX document is made of the items
// the TMX extractor's road hands out; an XLIFF document's simple units become Data records here,
// and the units the native builder cannot read go through the XLIFF extractor.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <vector>

#include "common/bindings.hpp"
#include "common/collector_pause.hpp"
#include "common/record_slots.hpp"
#include "core/formats/xliff/xliff_reader.hpp"
#include "core/interchange/record_reader.hpp"
#include "interchange/interchange_records.hpp"
#include "core/formats/xliff/units.hpp"
#include "core/xml/fragment.hpp"
#include "core/xml/tree_text.hpp"
#include "interchange/tmx_items.hpp"
#include "interchange/unit_records.hpp"
#include "interchange/xliff_items.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

using OptionalText = std::optional<std::string>;
using varnu::interchange::DocumentHeader;
using varnu::interchange::Record;
using varnu::interchange::RecordReader;
using varnu::interchange::ReaderOptions;
using varnu::pybind::to_str;
using varnu::pyinterchange::optional_text;
using varnu::pyinterchange::text_list;
using varnu::pyinterchange::text_map;

// Records parsed per release of the GIL.
constexpr std::size_t kBatchRecords = 1024;

// The reader's header as an object with the reader's properties, for the extractor's copy.
py::object header_view(const DocumentHeader& header) {
  py::dict fields = varnu::pyinterchange::header_dict(header);
  fields["closed"] = py::bool_(true);
  return py::module_::import("types").attr("SimpleNamespace")(**fields);
}

py::object document_of(const py::object& extractor, const py::dict& data);

// An empty dict for a document's units. A dict that has only ever held str keys keeps no hash
// beside them: each new key it takes, and each time it grows, it reads the hashes out of the
// keys already stored, whose objects are long out of cache in a large document. Once it has
// held a key of another type it keeps the hashes itself, for good; that key is gone at once.
py::dict unit_map() {
  py::dict data;
  const py::int_ other(0);
  if (PyDict_SetItem(data.ptr(), other.ptr(), Py_None) != 0 || PyDict_DelItem(data.ptr(), other.ptr()) != 0)
    throw py::error_already_set();
  return data;
}
void settle_units(const py::dict& data, varnu::pyinterchange::UnsettledUnits& watch, PyObject* repeats);
py::set repeated_ids(PyObject* repeats);

// The fold of an XLIFF document's one target locale into its units as each is built, on the
// guess that the locale the file names at its start is its only one. A unit whose fold leaves
// nothing to undo but the move (fold_target, XliffSimpleUnits::folds) is built folded, a unit
// without any translation has nothing to fold, and the keys of the others go to the caller's
// list, to be folded once every unit is read. A unit read under an id that came before, and the
// unit stored there, go back to what they were as read, as the caller merges them, and the key
// joins the list; every unit does when the file turns out to name other target locales.
class FoldAsBuilt {
 public:
  enum class Built { left, folded, bare };

  FoldAsBuilt(const varnu::pybind::ModelClasses& model, std::optional<std::string> locale, PyObject* pending)
      : target_data_(model.TargetData), locale_(std::move(locale)), pending_(pending) {
    if (pending_ == nullptr) locale_.reset();
  }

  // The locale a unit is folded into as it is built; null once the guess is given up, or where
  // nothing is folded.
  const std::string* locale() const { return locale_ ? &*locale_ : nullptr; }

  // What the unit of `record` or `unit` is built as, folded where `folded` (its fold as built).
  Built of(const varnu::interchange::Record& record, bool folded) const {
    return of(folded, !record.target && record.targets.empty());
  }
  Built of(const varnu::interchange::Unit& unit, bool folded) const {
    return of(folded, !unit.has_target && unit.targets.empty());
  }

  // `unit` is stored under `key`.
  void put(PyObject* key, PyObject* unit, Built built) {
    if (pending_ == nullptr) return;
    if (built == Built::left) {
      append(key);
    } else if (built_index_) {
      built_index_->emplace(unit, built == Built::folded);
    } else {
      built_.emplace_back(unit, built == Built::folded);
    }
  }

  // `unit` came under `key`, which holds `stored` already.
  void repeated(PyObject* key, PyObject* stored, PyObject* unit, Built built) {
    if (pending_ == nullptr) return;
    if (built == Built::folded) unfold(unit);
    if (!built_index_) {
      // Most files repeat no id: the index is made at the first that does.
      built_index_.emplace(built_.begin(), built_.end());
      built_ = {};
    }
    // A stored unit the list does not hold yet joins it, as read.
    const auto found = built_index_->find(stored);
    if (found == built_index_->end()) return;
    if (found->second) unfold(stored);
    built_index_->erase(found);
    append(key);
  }

  // While the file is read: once the header read so far names a target locale besides the guess,
  // every unit of `data` so far goes back to what it was as read and its key to the list, and no
  // later unit is folded as built.
  void check(const py::dict& data, const std::vector<std::string>& locales) {
    if (locale_ && (locales.size() > 1 || (locales.size() == 1 && locales.front() != *locale_))) give_up(data);
  }
  // The same once every unit is read, unless the document names the guess as its one target locale.
  void settle(const py::dict& data, const py::handle& document) {
    if (!locale_) return;
    const py::object locale = document.attr("target_locale");
    if (py::len(document.attr("target_locales")) == 1 && PyUnicode_Check(locale.ptr()) &&
        locale.cast<std::string>() == *locale_)
      return;
    give_up(data);
  }

 private:
  Built of(bool folded, bool bare) const {
    if (folded) return Built::folded;
    return locale_ && bare ? Built::bare : Built::left;
  }

  void append(PyObject* key) {
    if (PyList_Append(pending_, key) != 0) throw py::error_already_set();
  }

  void give_up(const py::dict& data) {
    const auto unfold_all = [this](const auto& units) {
      for (const auto& [unit, folded] : units)
        if (folded) unfold(unit);
    };
    if (built_index_) {
      unfold_all(*built_index_);
    } else {
      unfold_all(built_);
    }
    built_ = {};
    built_index_.reset();
    if (PyList_SetSlice(pending_, 0, PyList_GET_SIZE(pending_), nullptr) != 0) throw py::error_already_set();
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(data.ptr(), &at, &key, &value)) append(key);
    locale_.reset();
  }

  // The unit as read: its one translation back under the locale, with the unit's status.
  void unfold(PyObject* unit) const {
    const py::handle data(unit);
    py::dict targets;
    targets[py::str(*locale_)] = target_data_(data.attr("target"), data.attr("status"));
    data.attr("targets") = targets;
    data.attr("target") = py::none();
  }

  py::handle target_data_;
  std::optional<std::string> locale_;
  PyObject* pending_;
  // The units built folded (true) or bare, which the document holds; an index once an id repeats.
  std::vector<std::pair<PyObject*, bool>> built_;
  std::optional<std::unordered_map<PyObject*, bool>> built_index_;
};

// Puts `unit` into `data` under `key`. With a list `repeats`, a key `data` already holds keeps
// its stored unit and the pair goes to that list, for the caller's merge rule; without, the
// later unit takes the key. With `fold`, it learns where the unit went, built as `built`.
void put_unit(const py::dict& data, const py::handle& key, const py::handle& unit, PyObject* repeats,
              FoldAsBuilt* fold = nullptr, FoldAsBuilt::Built built = FoldAsBuilt::Built::left) {
  if (repeats == nullptr) {
    if (PyDict_SetItem(data.ptr(), key.ptr(), unit.ptr()) != 0) throw py::error_already_set();
    return;
  }
  PyObject* stored = PyDict_SetDefault(data.ptr(), key.ptr(), unit.ptr());
  if (stored == nullptr) throw py::error_already_set();
  if (stored == unit.ptr()) {
    if (fold != nullptr) fold->put(key.ptr(), unit.ptr(), built);
    return;
  }
  if (fold != nullptr) fold->repeated(key.ptr(), stored, unit.ptr(), built);
  PyObject* pair = PyTuple_Pack(2, key.ptr(), unit.ptr());
  if (pair == nullptr) throw py::error_already_set();
  const int failed = PyList_Append(repeats, pair);
  Py_DECREF(pair);
  if (failed != 0) throw py::error_already_set();
}

// A whole TMX document: the items the extractor's road hands out, built the same way.
// With `progress`, a callable, it is called after each batch with the count of units put since.
// With `watch`, its units are settled as settle_units settles them; with `repeats` too, each
// unit is settled as it is put, while it is fresh and while the read thread works ahead, and a
// unit whose id turns out to repeat has its projection taken back, to be folded as read.
py::object materialize_tmx(const varnu::pybind::FsPath& file, const OptionalText& source_language,
                           const OptionalText& target_language, const OptionalText& domain,
                           const std::string& mode, varnu::pyinterchange::UnsettledUnits* watch,
                           PyObject* repeats, const py::object& progress) {
  varnu::pybind::require_model_classes();
  const varnu::pybind::CollectorPause pause;
  const py::object path = file.text();
  RecordReader reader = varnu::pyinterchange::open_reader(
      path, ReaderOptions{file.native, "tmx", source_language, target_language, mode});
  py::object extractor = py::module_::import("varnu.parsers.tmx.extraction")
                             .attr("element_reader")(path, source_language, target_language,
                                                      domain, mode, header_view(reader.header()));
  varnu::pyinterchange::TmxItems items(extractor);
  py::dict data = unit_map();
  // The units put so far, a repeated id's included: what the progress bar counts.
  const auto put = [&] {
    return PyDict_GET_SIZE(data.ptr()) + (repeats == nullptr ? 0 : PyList_GET_SIZE(repeats));
  };
  Py_ssize_t shown = 0;
  const bool judged = watch != nullptr && repeats != nullptr;
  std::vector<py::object> projected;
  items.read_all_into(
      reader, path, kBatchRecords, data, judged ? watch : nullptr, repeats,
      [&] {
        if (progress.is_none()) return;
        const Py_ssize_t now = put();
        if (now > shown) progress(py::int_(now - shown));
        shown = now;
      },
      judged ? &projected : nullptr);
  extractor.attr("take_header")(header_view(reader.header()));
  reader.close();
  py::object document = document_of(extractor, data);
  if (watch == nullptr) return document;
  if (!judged) {
    settle_units(py::reinterpret_borrow<py::dict>(document.attr("data")), *watch, repeats);
    return document;
  }
  if (PyList_GET_SIZE(repeats) == 0 || projected.empty()) return document;
  std::unordered_set<PyObject*> was_projected;
  was_projected.reserve(projected.size());
  for (const py::object& unit : projected) was_projected.insert(unit.ptr());
  for (const auto pair : py::reinterpret_borrow<py::list>(repeats)) {
    // The unit stored under a repeated id is the first one read: it stays in `data`.
    PyObject* stored = PyDict_GetItemWithError(data.ptr(), pair[py::int_(0)].ptr());
    if (stored == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      continue;
    }
    if (was_projected.erase(stored) != 0) watch->take_back(stored);
  }
  return document;
}

// The BaseStructure of `data` under the header an extractor settled.
py::object document_of(const py::object& extractor, const py::dict& data) {
  py::dict fields = varnu::pyinterchange::document_header_of(extractor);
  if (fields["source_locale"].is_none()) fields["source_locale"] = py::str("");
  fields["data"] = data;
  return py::module_::import("varnu.data.structure").attr("BaseStructure")(**fields);
}

// The event reader refused the file: the record read says how, in its own words.
struct EventsRefused {};

// A whole XLIFF document. A simple record without a plural-form id becomes its Data as the
// extractor's road makes it (xliff_items.hpp), and so does a complex unit of the shapes the
// core's unit builder reads; every other record goes through the XLIFF extractor's element_unit,
// which links the plural groups in the extractor's plural_groups. Units go straight into the
// document, so the first form of a group is completed where it stands.
// With `events`, the file is read over the event reader, whose complex records come with their
// element trees (no markup written and parsed again); a refusal there is EventsRefused.
// With a list `fold` (and `repeats`), the document's one target locale is folded into its units
// as they are built (FoldAsBuilt), and the keys of the units left to fold are appended to it.
py::object materialize_xliff_over(const varnu::pybind::FsPath& file, PyObject* repeats, PyObject* fold_later,
                                  bool events) {
  const auto& model = varnu::pybind::require_model_classes();
  const varnu::pybind::CollectorPause pause;
  const py::object path = file.text();
  const ReaderOptions options{file.native, "xliff", {}, {}, "full"};
  const auto refusing = [events](auto&& read) -> decltype(read()) {
    if (!events) return read();
    try {
      return read();
    } catch (const varnu::Error&) {
      throw EventsRefused{};
    }
  };
  RecordReader reader = refusing([&] {
    if (!events) return varnu::pyinterchange::open_reader(path, options);
    py::gil_scoped_release release;
    return RecordReader(varnu::xliff::open_element_source(options));
  });
  py::object extractor = py::module_::import("varnu.parsers.xliff.extraction")
                             .attr("element_reader")(path, header_view(reader.header()));
  const py::object convert = extractor.attr("element_unit");
  const py::object groups_object = extractor.attr("plural_groups");
  varnu::interchange::PluralGroups& groups = varnu::pyinterchange::plural_groups_of(groups_object);
  const auto target_locale = py::cast<std::optional<std::string>>(extractor.attr("target_locale"));
  const varnu::xliff::UnitBuilder units(reader.header().version, target_locale);
  FoldAsBuilt fold(model, target_locale, fold_later);
  varnu::pyinterchange::UnitRecords records(model);
  varnu::pyinterchange::XliffSimpleUnits simple(model, records);
  varnu::xml::FragmentParser fragment_parser;
  // The Data of each open group's first form, in the order they began, which a later form of
  // its group completes.
  std::vector<py::object> first_forms;
  py::dict data = unit_map();
  while (true) {
    std::vector<varnu::xml::FragmentDoc> fragments;
    std::vector<Record> batch = refusing([&] {
      return varnu::pyinterchange::read_with_fragments(reader, path, fragment_parser, fragments, kBatchRecords);
    });
    if (batch.empty()) break;
    // A second target locale met ends the guess before more units are built folded.
    fold.check(data, reader.header().target_locales);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Record& record = batch[i];
      if (record.complex) {
        if (auto unit = units.build(fragments[i].root(), record)) {
          groups.end();
          const bool folded = fold.locale() != nullptr && varnu::interchange::fold_target(*unit, *fold.locale());
          put_unit(data, to_str(record.unit_id), records.data(*unit), repeats, &fold, fold.of(*unit, folded));
          continue;
        }
        // The element road reads markup, the bytes the record read would have given.
        if (!record.markup && record.element) record.markup = varnu::xliff::element_markup(*record.element);
      }
      if (!simple.takes(record)) {
        const py::tuple item = convert(varnu::pyinterchange::record_tuple(record));
        if (groups.opened()) {
          if (groups.restarted()) first_forms.clear();
          first_forms.push_back(item[1]);
        }
        if (auto variant = groups.take_completion(); variant && groups.completion_group() < first_forms.size())
          varnu::pyinterchange::complete_plural_root(first_forms[groups.completion_group()], *variant);
        put_unit(data, item[0], item[1], repeats, &fold);
        continue;
      }
      groups.end();
      const bool folded = fold.locale() != nullptr && varnu::pyinterchange::XliffSimpleUnits::folds(record, *fold.locale());
      put_unit(data, to_str(record.unit_id), simple.build(record, folded), repeats, &fold, fold.of(record, folded));
    }
  }
  extractor.attr("take_header")(header_view(reader.header()));
  reader.close();
  py::object document = document_of(extractor, data);
  fold.settle(data, document);
  return document;
}

py::object materialize_xliff(const varnu::pybind::FsPath& file, PyObject* repeats, PyObject* fold_later) {
  const auto size = [](PyObject* list) { return list == nullptr ? 0 : PyList_GET_SIZE(list); };
  const Py_ssize_t repeated = size(repeats), pending = size(fold_later);
  try {
    return materialize_xliff_over(file, repeats, fold_later, true);
  } catch (const EventsRefused&) {
    // What the abandoned reading added leaves the caller's lists.
    for (const auto& [list, kept] : {std::pair{repeats, repeated}, std::pair{fold_later, pending}})
      if (list != nullptr && PyList_SetSlice(list, kept, PyList_GET_SIZE(list), nullptr) != 0)
        throw py::error_already_set();
  }
  return materialize_xliff_over(file, repeats, fold_later, false);
}

// The unit ids of the (unit id, Data) pairs in `repeats` (none: none).
py::set repeated_ids(PyObject* repeats) {
  py::set repeated;
  if (repeats != nullptr) {
    for (const auto pair : py::reinterpret_borrow<py::list>(repeats)) repeated.add(pair[py::int_(0)]);
  }
  return repeated;
}

// Projects or notes the units of a whole document, once every unit is in place: a unit whose id
// repeats is folded by the caller before its projection, so it is left as read (the caller notes
// it). Units without inline tags are projected here (UnsettledUnits::settle) and never go back to
// the reader projection.
void settle_units(const py::dict& data, varnu::pyinterchange::UnsettledUnits& watch, PyObject* repeats) {
  const py::set repeated = repeated_ids(repeats);
  const varnu::pybind::CollectorPause pause;
  Py_ssize_t at = 0;
  PyObject *key, *value;
  while (PyDict_Next(data.ptr(), &at, &key, &value)) {
    if (PySet_GET_SIZE(repeated.ptr()) > 0) {
      const int found = PySet_Contains(repeated.ptr(), key);
      if (found < 0) throw py::error_already_set();
      if (found) continue;
    }
    watch.settle(key, value);
  }
}

// Projects in place the noted units of a whole TMX document whose ids do not repeat, inline tags
// and all (the reader made every record of them for them alone), and drops their ids from
// `noted`: only the units left noted go through the reader projection, which would copy them.
void settle_noted(const py::dict& data, varnu::pyinterchange::UnsettledUnits& watch, const py::list& noted,
                  PyObject* repeats) {
  if (PyList_GET_SIZE(noted.ptr()) == 0) return;
  const py::set repeated = repeated_ids(repeats);
  const varnu::pybind::CollectorPause pause;
  py::list left;
  const Py_ssize_t n = PyList_GET_SIZE(noted.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    const py::object key = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(noted.ptr(), i));
    bool settled = false;
    const int found = PySet_Contains(repeated.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) {
      PyObject* unit = PyDict_GetItemWithError(data.ptr(), key.ptr());
      if (unit == nullptr && PyErr_Occurred()) throw py::error_already_set();
      // Held: the projection runs the host's code, which could change the mapping.
      const py::object held = py::reinterpret_borrow<py::object>(unit);
      if (unit != nullptr) settled = watch.settle_owned(key.ptr(), held.ptr());
    }
    if (!settled && PyList_Append(left.ptr(), key.ptr()) != 0) throw py::error_already_set();
  }
  if (PyList_SetSlice(noted.ptr(), 0, n, left.ptr()) != 0) throw py::error_already_set();
}

// The fold of a document's one target locale into its units, the reader road's rule: the unit's
// translation into `locale` becomes its own target, status, plural, metadata, comments, added
// extensions and target codes, and its per-locale targets are emptied. Fields are written
// through their attributes, so each value gets the class's checks, but for the plain fold
// below. A unit or target not of the model's exact classes goes to the caller's checks
// (`check_data`, `check_target`), which refuse what is none of them.
class TargetFold {
 public:
  TargetFold(py::object locale, py::object check_data, py::object check_target)
      : m_(varnu::pybind::require_model_classes()),
        locale_(std::move(locale)),
        check_data_(std::move(check_data)),
        check_target_(std::move(check_target)),
        slots_(Slots::of(m_)) {}

  // The target of `unit` in the locale, or None; `unit` is checked first.
  py::object target_of(PyObject* unit) const {
    if (Py_TYPE(unit) != reinterpret_cast<PyTypeObject*>(m_.Data)) check_data_(py::handle(unit));
    const py::object targets = get(unit, names().targets);
    py::object target;
    if (PyDict_CheckExact(targets.ptr())) {
      PyObject* found = PyDict_GetItemWithError(targets.ptr(), locale_.ptr());
      if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
      target = found == nullptr ? py::none() : py::reinterpret_borrow<py::object>(found);
    } else {
      target = targets.attr("get")(locale_);
    }
    if (!target.is_none() && Py_TYPE(target.ptr()) != reinterpret_cast<PyTypeObject*>(m_.TargetData))
      check_target_(target);
    return target;
  }

  // Whether `unit` folds as read: it has no codes, and its target none either.
  bool folds_as_read(PyObject* unit) const {
    if (!get(unit, names().tags).is_none()) return false;
    const py::object target = target_of(unit);
    return target.is_none() || get(target.ptr(), names().tags).is_none();
  }

  void fold(PyObject* unit) const {
    if (fold_plain(unit)) return;
    const Names& n = names();
    const py::object target = target_of(unit);
    set(unit, n.targets, py::dict());
    if (target.is_none()) return;
    set(unit, n.target, get(target.ptr(), n.text));
    set(unit, n.status, get(target.ptr(), n.status));
    py::object plural = get(target.ptr(), n.plural);
    if (!plural.is_none()) set(unit, n.plural, plural);
    set(unit, n.meta, get(target.ptr(), n.meta));
    const py::object comments = get(target.ptr(), n.comments);
    if (truth(comments)) set(unit, n.comments, py::reinterpret_steal<py::object>(checked(PySequence_List(comments.ptr()))));
    const py::object extensions = get(target.ptr(), n.extensions);
    if (truth(extensions)) {
      const py::object own = get(unit, n.extensions);
      if (PyDict_CheckExact(own.ptr()) && PyDict_CheckExact(extensions.ptr())) {
        if (PyDict_Update(own.ptr(), extensions.ptr()) != 0) throw py::error_already_set();
      } else {
        own.attr("update")(extensions);
      }
    }
    const py::object tags = get(unit, n.tags);
    if (tags.is_none()) return;
    const py::object target_tags = get(target.ptr(), n.tags);
    if (target_tags.is_none()) {
      set(tags.ptr(), n.target_tag_map, py::dict());
      set(tags.ptr(), n.target_parts, py::list());
    } else {
      set(tags.ptr(), n.target_tag_map, get(target_tags.ptr(), n.tag_map));
      set(tags.ptr(), n.target_parts, get(target_tags.ptr(), n.parts));
    }
  }

 private:
  struct Names {
    PyObject *targets, *target, *text, *status, *plural, *meta, *comments, *extensions, *tags, *target_tag_map,
        *target_parts, *tag_map, *parts;
  };
  static const Names& names() {
    static const Names interned = [] {
      const auto name = [](const char* text) { return checked(PyUnicode_InternFromString(text)); };
      return Names{name("targets"), name("target"), name("text"), name("status"), name("plural"),
                   name("meta"), name("comments"), name("extensions"), name("tags"), name("target_tag_map"),
                   name("target_parts"), name("tag_map"), name("parts")};
    }();
    return interned;
  }
  static PyObject* checked(PyObject* value) {
    if (value == nullptr) throw py::error_already_set();
    return value;
  }
  static py::object get(PyObject* object, PyObject* name) {
    return py::reinterpret_steal<py::object>(checked(PyObject_GetAttr(object, name)));
  }
  static void set(PyObject* object, PyObject* name, const py::handle& value) {
    if (PyObject_SetAttr(object, name, value.ptr()) != 0) throw py::error_already_set();
  }
  static bool truth(const py::object& value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
  }

  // Where the fields the plain fold reads and writes live; all -1 where the record core is not
  // loaded (then no fold is plain).
  struct Slots {
    Py_ssize_t target, targets, status, meta, tags;                              // Data
    Py_ssize_t text, target_status, plural, target_meta, comments, extensions;  // TargetData
    bool known() const {
      for (const Py_ssize_t offset : {target, targets, status, meta, tags, text, target_status, plural, target_meta,
                                      comments, extensions})
        if (offset < 0) return false;
      return true;
    }
    static const Slots& of(const varnu::pybind::ModelClasses& m) {
      static const Slots slots = [&m] {
        using varnu::pybind::slot_offset;
        return Slots{slot_offset(m.Data, "target"),         slot_offset(m.Data, "targets"),
                     slot_offset(m.Data, "status"),         slot_offset(m.Data, "meta"),
                     slot_offset(m.Data, "tags"),           slot_offset(m.TargetData, "text"),
                     slot_offset(m.TargetData, "status"),   slot_offset(m.TargetData, "plural"),
                     slot_offset(m.TargetData, "meta"),     slot_offset(m.TargetData, "comments"),
                     slot_offset(m.TargetData, "extensions")};
      }();
      return slots;
    }
  };

  static PyObject* raw(PyObject* record, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset);
  }

  // The fold of a unit of the model's class whose map of targets holds its one target in the
  // locale, of the model's class, with its text, status and codes alone, every other field its
  // default not made yet (the readers' targets). The unit's own fields are read and written in
  // their slots: read through the record, the map would go back to the collector's view, and a
  // fresh map or record set through an attribute would have it watch every folded unit. The
  // unit's slots take the text, the status and defaults not made yet, which leave its standing
  // with the collector as it was; its codes, where it has any, take the target's through their
  // attributes. False, nothing changed, for any other unit.
  bool fold_plain(PyObject* unit) const {
    using varnu::pybind::pending_default;
    using varnu::pybind::slot_value;
    const Slots& at = slots_;
    PyObject* pending = pending_default();
    if (pending == nullptr || !at.known() || Py_TYPE(unit) != reinterpret_cast<PyTypeObject*>(m_.Data)) return false;
    PyObject* targets = slot_value(unit, at.targets);
    if (targets == nullptr || !PyDict_CheckExact(targets) || PyDict_GET_SIZE(targets) != 1) return false;
    PyObject* target = PyDict_GetItemWithError(targets, locale_.ptr());
    if (target == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return false;
    }
    if (Py_TYPE(target) != reinterpret_cast<PyTypeObject*>(m_.TargetData) || raw(target, at.plural) != Py_None ||
        raw(target, at.target_meta) != pending || raw(target, at.comments) != pending ||
        raw(target, at.extensions) != pending)
      return false;
    PyObject* text = slot_value(target, at.text);
    PyObject* status = slot_value(target, at.target_status);
    if (text == nullptr || status == nullptr || (text != Py_None && !PyUnicode_CheckExact(text))) return false;
    // Everything the unit takes is taken before the map, and the target with it, goes.
    const py::object own_text = py::reinterpret_borrow<py::object>(text);
    const py::object own_status = py::reinterpret_borrow<py::object>(status);
    py::object tags, tag_map, parts;
    if (raw(unit, at.tags) != Py_None) {
      const Names& n = names();
      tags = get(unit, n.tags);
      if (tags.is_none()) return false;
      const py::object target_tags = get(target, n.tags);
      tag_map = target_tags.is_none() ? py::object(py::dict()) : get(target_tags.ptr(), n.tag_map);
      parts = target_tags.is_none() ? py::object(py::list()) : get(target_tags.ptr(), n.parts);
    }
    varnu::pybind::store_untracked(unit, at.targets, Py_NewRef(pending));
    varnu::pybind::store_untracked(unit, at.target, own_text.inc_ref().ptr());
    varnu::pybind::store_untracked(unit, at.status, own_status.inc_ref().ptr());
    varnu::pybind::store_untracked(unit, at.meta, Py_NewRef(pending));
    if (tags) {
      const Names& n = names();
      set(tags.ptr(), n.target_tag_map, tag_map);
      set(tags.ptr(), n.target_parts, parts);
    }
    return true;
  }

  const varnu::pybind::ModelClasses& m_;
  py::object locale_, check_data_, check_target_;
  const Slots& slots_;
};

void bind_interchange_materialize(py::module_& m) {
  m.def(
      "fold_target_locale",
      [](const py::iterable& units, const py::str& locale, const py::object& check_data,
         const py::object& check_target) {
        const TargetFold fold(locale, check_data, check_target);
        for (const py::handle unit : units) fold.fold(unit.ptr());
      },
      py::arg("units"), py::arg("locale"), py::arg("check_data"), py::arg("check_target"),
      "Fold the target of each unit of `units` in `locale` into the unit itself, emptying its "
      "per-locale targets; `check_data` and `check_target` are called with a unit or target not of "
      "the model's own classes, and refuse what is neither.");
  m.def(
      "fold_target_locale_as_read",
      [](const py::dict& data, const py::list& keys, const py::str& locale, const py::object& skipped,
         const py::object& check_data, const py::object& check_target) {
        const TargetFold fold(locale, check_data, check_target);
        std::vector<PyObject*> now;
        py::list later;
        for (const py::handle key_handle : keys) {
          PyObject* key = key_handle.ptr();
          PyObject* value = PyDict_GetItemWithError(data.ptr(), key);
          if (value == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            throw py::error_already_set();
          }
          const int found = PySequence_Contains(skipped.ptr(), key);
          if (found < 0) throw py::error_already_set();
          if (!found && fold.folds_as_read(value)) {
            now.push_back(value);
          } else if (PyList_Append(later.ptr(), key) != 0) {
            throw py::error_already_set();
          }
        }
        // The dict holds every unit while they are folded: nothing here releases one.
        for (PyObject* unit : now) fold.fold(unit);
        return later;
      },
      py::arg("data"), py::arg("keys"), py::arg("locale"), py::arg("skipped"), py::arg("check_data"),
      py::arg("check_target"),
      "Fold the target in `locale` into each unit of `data` under a key of `keys` that has no inline "
      "codes, whose target has none either, and whose key is not in `skipped`; the other keys of "
      "`keys`, in order.");
  m.def(
      "materialize_interchange",
      [](const py::object& source_path, const std::string& input_format,
         const OptionalText& source_language, const OptionalText& target_language,
         const OptionalText& domain, const std::string& mode, const py::object& unsettled,
         bool runtime_placeholders, bool inline_placeholders, bool include_tags,
         const py::object& placeholder_syntaxes, const py::object& repeats,
         const py::object& progress, const py::object& prepare, const py::object& fold) -> py::object {
        const varnu::pybind::FsPath file = varnu::pybind::fs_path(source_path);
        std::optional<varnu::pyinterchange::UnsettledUnits> watch;
        if (!unsettled.is_none() && !PyList_Check(unsettled.ptr()))
          varnu::pybind::raise_argument_type_error("unsettled", "list", unsettled);
        if (!repeats.is_none() && !PyList_Check(repeats.ptr()))
          varnu::pybind::raise_argument_type_error("repeats", "list", repeats);
        if (!fold.is_none() && !PyList_Check(fold.ptr())) varnu::pybind::raise_argument_type_error("fold", "list", fold);
        // The units a repeated id brings are merged as read: the fold has to know of them.
        if (!fold.is_none() && repeats.is_none()) throw py::value_error("fold needs a list repeats");
        PyObject* repeated = repeats.is_none() ? nullptr : repeats.ptr();
        if (!unsettled.is_none())
          watch.emplace(runtime_placeholders, inline_placeholders, include_tags, placeholder_syntaxes,
                        py::reinterpret_borrow<py::list>(unsettled));
        py::object document;
        if (input_format == "xliff") {
          document = materialize_xliff(file, repeated, fold.is_none() ? nullptr : fold.ptr());
          if (!prepare.is_none()) prepare(document);
        } else if (input_format == "tmx") {
          document = materialize_tmx(file, source_language, target_language, domain, mode, watch ? &*watch : nullptr,
                                     repeated, progress);
          if (watch)
            settle_noted(py::reinterpret_borrow<py::dict>(document.attr("data")), *watch,
                         py::reinterpret_borrow<py::list>(unsettled), repeated);
          return document;
        } else {
          return py::none();
        }
        if (watch) settle_units(py::reinterpret_borrow<py::dict>(document.attr("data")), *watch, repeated);
        return document;
      },
      py::arg("source_path"), py::arg("input_format"), py::arg("source_language"),
      py::arg("target_language"), py::arg("domain"), py::arg("mode"), py::kw_only(),
      py::arg("unsettled") = py::none(), py::arg("runtime_placeholders") = true,
      py::arg("inline_placeholders") = true, py::arg("include_tags") = false,
      py::arg("placeholder_syntaxes") = py::none(), py::arg("repeats") = py::none(),
      py::arg("progress") = py::none(), py::arg("prepare") = py::none(), py::arg("fold") = py::none(),
      "Load a whole TMX or XLIFF document; a BaseStructure, or None when the format is not loaded "
      "whole. Given a list `unsettled`, the ids of the units that the reader projection with the "
      "options given may change or refuse are added to it, in the order the units were put. "
      "Given a list `repeats`, a unit whose id came before leaves the first unit in place and is "
      "appended to it as a (unit id, Data) pair, in reading order, for the caller to merge; "
      "without, a later unit replaces an earlier one of the same id. Given a callable `progress` "
      "(TMX), it is called after each batch of units read with the count of units put since. Given "
      "a callable `prepare` (XLIFF), it is called with the document once every unit is read, "
      "before any is settled. Given a list `fold` (XLIFF, with `repeats`), the target of a document of one target locale is "
      "folded into each unit as it is built where that leaves nothing to undo, and the keys of the "
      "other units (a repeated id's once) are appended to it, for the caller's fold.");
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_interchange_materialize);
