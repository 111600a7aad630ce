/*
 * Turns the records of an XLIFF reader into (unit id, Data) pairs, a batch at a time. Records are
 * read with the GIL released, and complex units are parsed and built in that same stretch; the
 * Python objects are then made with the GIL held. A record takes one of three roads: the unit
 * already built by the core, the direct conversion of a simple record, or a call to the
 * extractor's element_unit. Plural forms are held back while their group is open, so that a later
 * form can still complete the group's first one, and they go out in file order before the next
 * ordinary unit.
 */
#include "interchange/xliff_items.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/bindings.hpp"
#include "common/busy.hpp"
#include "common/native_class.hpp"
#include "core/formats/xliff/units.hpp"
#include "core/formats/xliff/xliff_reader.hpp"
#include "core/xml/fragment.hpp"
#include "core/xml/tree_text.hpp"
#include "interchange/interchange_records.hpp"
#include "registry.hpp"

namespace varnu::pyinterchange {

using interchange::Record;
using pybind::to_str;

namespace {

// Takes over a new reference. Null means that a Python error is already set, which is raised here
// as a C++ exception.
py::object made(PyObject* record) {
  if (record == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(record);
}

// PyDict_SetItem takes references of its own, so the callers still own the key and the value they
// pass.
void set_item(PyObject* dict, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(dict, key, value) != 0) throw py::error_already_set();
}

// substr() cuts at the end of the key, so a key shorter than the prefix compares unequal instead
// of throwing.
bool is_note_key(std::string_view key) {
  return key.substr(0, std::char_traits<char>::length(xliff::kNoteKeyPrefix)) == xliff::kNoteKeyPrefix;
}

}  // namespace

// The names listed for each class fix the order of the `fields` arrays in build(); change the two
// together. The map lookup through `get` lets build() fall back to UNKNOWN, where calling the
// enumeration with an unknown word would raise.
XliffSimpleUnits::XliffSimpleUnits(const pybind::ModelClasses& model, UnitRecords& records)
    : records_(records),
      data_(model.Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                         "previous_context", "next_context", "extensions"}),
      target_data_(model.TargetData, {"text", "status", "tags", "plural", "meta", "comments", "extensions"}),
      comment_(model.Comment, {"context", "timestamp", "origin", "context_key", "extensions"}),
      statuses_get_(py::reinterpret_borrow<py::object>(model.TranslationStatus).attr("_value2member_map_").attr("get")),
      unknown_(py::reinterpret_borrow<py::object>(model.TranslationStatus).attr("UNKNOWN")) {}

// Leaves in notes_ pointers to the values inside `record`, so the record must stay alive and
// unchanged until build() has run. After a refusal notes_ may be half filled, and build() must not
// follow.
bool XliffSimpleUnits::takes(const Record& record) {
  if (record.complex || (!record.unit_id.empty() && record.unit_id.back() == ']')) return false;
  notes_.clear();
  const std::size_t prefix = std::char_traits<char>::length(xliff::kNoteKeyPrefix);
  for (const auto& [key, value] : record.extensions) {
    if (!is_note_key(key)) continue;
    const std::string_view digits = std::string_view(key).substr(prefix);
    // At most 15 digits keeps the number below 10^15, well inside a long long, so std::stoll
    // cannot overflow.
    if (digits.empty() || digits.size() > 15 || !xml::all_digits(digits)) return false;
    notes_.emplace_back(std::stoll(std::string(digits)), &value);
  }
  // The order is by number and not by text, so note 2 comes before note 10. Keys such as "1" and
  // "01" give the same number and keep the record's order.
  std::stable_sort(notes_.begin(), notes_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

// Remembers one text per place and asks the shared texts only when that place changes. The
// reference returned points into `kept`, and a later call with the same vector may move or replace
// it, so use it at once.
const py::object& XliffSimpleUnits::kept_text(std::vector<Kept>& kept, std::size_t at, const std::string& text) {
  if (at >= kept.size()) kept.resize(at + 1);
  Kept& entry = kept[at];
  if (!entry.object || entry.text != text) {
    entry.text = text;
    entry.object = records_.shared_text(text);
  }
  return entry.object;
}

// Call this only after takes() accepted the same record, since the comments come from notes_. With
// `fold` the record must have a translation, because targets.front() is read unchecked; folds()
// tells whether it does.
py::object XliffSimpleUnits::build(const Record& record, bool fold) {
  auto known = std::find_if(status_of_.begin(), status_of_.end(),
                            [&](const auto& entry) { return entry.first == record.status; });
  if (known == status_of_.end()) {
    // An unknown word is stored with UNKNOWN as well, so it is looked up once. The insertion may
    // move the vector's entries, hence the fresh iterator on the next line.
    status_of_.emplace_back(record.status, statuses_get_(to_str(record.status), unknown_));
    known = status_of_.end() - 1;
  }
  const py::object& status = known->second;
  py::object targets;  // made for the first target: the maps a unit leaves empty are made on reading
  std::size_t place = 0;
  for (const auto& [locale, text] : record.targets) {
    if (fold) break;
    // The array holds owned references: new ones, or ones released from their wrappers. They are
    // handed over to the slots and not released here.
    PyObject* fields[] = {to_str(text).release().ptr(),
                          Py_NewRef(status.ptr()),
                          Py_NewRef(Py_None),
                          Py_NewRef(Py_None),
                          target_data_.pending(),
                          target_data_.pending(),
                          target_data_.pending()};
    // A text, a status and defaults: nothing that could lead back to the record.
    const py::object target = made(target_data_.make_atoms(fields));
    if (!targets) targets = py::dict();
    set_item(targets.ptr(), kept_text(locales_, place++, locale).ptr(), target.ptr());
  }
  py::object comments;
  if (!notes_.empty()) {
    // A unit's notes: its comments, taken out of its extensions.
    comments = py::list(static_cast<Py_ssize_t>(notes_.size()));
    Py_ssize_t at = 0;
    for (const auto& note : notes_) {
      PyObject* fields[] = {to_str(*note.second).release().ptr(), Py_NewRef(Py_None), Py_NewRef(Py_None),
                            Py_NewRef(Py_None), comment_.pending()};
      // PyList_SET_ITEM takes over the reference and does not check the slot, which suits a list
      // just made with exactly notes_.size() empty slots.
      PyList_SET_ITEM(comments.ptr(), at++, made(comment_.make_atoms(fields)).release().ptr());
    }
  }
  py::object extensions;
  place = 0;
  for (const auto& [key, value] : record.extensions) {
    // A skipped note does not advance `place`, so the keys after it stay at the same places
    // whatever number of notes a unit has.
    if (!notes_.empty() && is_note_key(key)) continue;
    if (!extensions) extensions = py::dict();
    const bool per_unit = key == "unit_id" || key == "segment_id";
    // These two ids differ from unit to unit, so remembering them would gain nothing. Their place
    // in values_ is left unused: with the keys resource, unit_id and data_type, entry 1 stays
    // empty and data_type keeps entry 2.
    const py::object text = per_unit ? to_str(value) : kept_text(values_, place, value);
    set_item(extensions.ptr(), kept_text(keys_, place++, key).ptr(), text.ptr());
  }
  // Taken before the array below is filled, because release() empties `comments` and the test
  // would then be false.
  const bool commented = static_cast<bool>(comments);
  PyObject* fields[] = {to_str(record.source).release().ptr(),
                        fold ? to_str(record.targets.front().second).release().ptr()
                             : optional_text(record.target).release().ptr(),
                        targets ? targets.release().ptr() : data_.pending(),
                        Py_NewRef(Py_None),
                        Py_NewRef(Py_None),
                        data_.pending(),
                        Py_NewRef(status.ptr()),
                        comments ? comments.release().ptr() : data_.pending(),
                        Py_NewRef(Py_None),
                        Py_NewRef(Py_None),
                        extensions ? extensions.release().ptr() : data_.pending()};
  // Its maps are its own: locales to targets made of atoms, and texts to texts. A unit with
  // comments is settled by the walk, which takes their list out of the collector too.
  if (commented) return made(data_.make(fields));
  // Positions 2 and 10 are `targets` and `extensions` in the name list given to data_; inserting a
  // field before them shifts both.
  return made(data_.make_sealed(fields, {fields[2], fields[10]}));
}

struct XliffItems::Impl {
  using Entry = std::pair<py::object, py::object>;  // (unit id, Data)

  // A record as read without the GIL: a complex unit comes with the unit built from its
  // element, whose tree is dropped then, or with what building it raised.
  struct Read {
    // At most one of `built` and `failure` is set. With neither, the record goes on to the simple
    // conversion or to element_unit.
    Record record;
    std::optional<interchange::Unit> built;
    std::exception_ptr failure;
  };

  py::object element_unit;
  py::object groups_object;  // keeps `groups` alive
  // Refers into groups_object, which must be declared, and so initialised, before it. In the same
  // way `records` comes before `simple`, which keeps a reference to it.
  interchange::PluralGroups& groups;
  UnitRecords records;
  XliffSimpleUnits simple;
  xliff::UnitBuilder builder;
  bool build_complex;
  xml::FragmentParser fragments;
  std::vector<Entry> held;
  // Where in `held` the first form of each open plural group stands, in the order they began.
  std::vector<std::size_t> first_forms;
  std::exception_ptr failure;  // raised by the next call: the items before it went out first
  // Once set, read() answers None without touching the reader again.
  bool ended = false;
  bool elements_kept = false;
  // One reading at a time: the fragment parser and the builder are used without the GIL.
  pybind::BusyFlag busy;

  Impl(const py::object& extractor, const pybind::ModelClasses& model, bool complex_units)
      : element_unit(extractor.attr("element_unit")),
        groups_object(extractor.attr("plural_groups")),
        groups(plural_groups_of(groups_object)),
        records(model),
        simple(model, records),
        builder(py::cast<std::string>(extractor.attr("version")),
                py::cast<std::optional<std::string>>(extractor.attr("target_locale"))),
        build_complex(complex_units) {}

  // The next records of `reader`, each complex unit built as soon as it is read. Without the GIL.
  std::vector<Read> read_records(interchange::RecordReader& reader, std::size_t limit) {
    // The reservation is capped, so a very large limit, meaning everything at once, does not claim
    // memory for records that may not exist.
    std::vector<Read> batch;
    batch.reserve(limit < 1024 ? limit : 1024);
    reader.read_each(limit, [&](Record& record) {
      Read& read = batch.emplace_back();
      if (record.complex && build_complex && (record.element || record.markup)) {
        try {
          // An element already parsed is used as it is; markup is parsed only when there is no
          // element.
          const xml::FragmentDoc fragment =
              record.element ? xml::FragmentDoc(record.element) : xml::FragmentDoc(fragments, *record.markup);
          read.built = builder.build(fragment.root(), record);
        } catch (...) {
          // Kept with its record instead of thrown, so that the records before it are still
          // delivered. add() throws it again when its turn comes.
          read.failure = std::current_exception();
        }
        // The element and the markup are dropped only after a successful build: a unit the builder
        // declined still needs them for element_unit. The fragment that used them ended with the
        // try block.
        if (read.built) {
          record.element.reset();
          record.markup.reset();
        }
      }
      // Moved last, because the builder above still reads the record.
      read.record = std::move(record);
    });
    return batch;
  }

  static void append(py::list& out, const Entry& entry) {
    pybind::settle_built(entry.second.ptr());
    PyObject* pair = PyTuple_Pack(2, entry.first.ptr(), entry.second.ptr());
    if (pair == nullptr) throw py::error_already_set();
    const int failed = PyList_Append(out.ptr(), pair);
    // The list now holds its own reference to the pair. This one is dropped before the check so
    // that a failed append does not leak it.
    Py_DECREF(pair);
    if (failed != 0) throw py::error_already_set();
  }

  // Both are cleared together, since first_forms holds positions in `held` that mean nothing once
  // it is empty.
  void release(py::list& out) {
    for (const Entry& entry : held) append(out, entry);
    held.clear();
    first_forms.clear();
  }

  void add(Read& read, py::list& out, bool events) {
    Record& record = read.record;
    Entry entry;
    bool plural = false;  // whether the unit is a plural form
    if (read.failure) {
      std::rethrow_exception(read.failure);
    } else if (read.built) {
      // A unit built here is no plural form: it ends any group.
      groups.end();
      py::object id = to_str(record.unit_id);
      py::object data = records.data(*read.built, record.unit_id, id);
      plural = read.built->plural.has_value();
      entry = {std::move(id), std::move(data)};
    } else if (simple.takes(record)) {
      groups.end();
      entry = {to_str(record.unit_id), simple.build(record)};
    } else {
      // The element road reads markup, the bytes the record reader would have given.
      if (events && !record.markup && record.element) record.markup = xliff::element_markup(*record.element);
      // This call may open, continue or end a plural group in the shared `groups`, so the group
      // questions below are asked only after it.
      const py::tuple item = element_unit(record_tuple(record, true));
      entry = {item[0], item[1]};
      plural = !entry.second.attr("plural").is_none();
    }
    // An ordinary unit, or a plural form with no group open, first lets out what is held and then
    // follows it, which keeps file order.
    if (!plural || !groups.any_open()) {
      release(out);
      append(out, entry);
    } else if (groups.opened()) {
      if (groups.restarted()) release(out);
      // The position is noted before the push, so it is the index the new form is about to get:
      // with three items held, the form goes to index 3.
      first_forms.push_back(held.size());
      held.push_back(std::move(entry));
    } else {
      if (groups.has_completion()) {
        const auto variant = groups.take_completion();
        // The first form may have gone out already, after which its group has no entry in
        // first_forms; the completion is then not applied here.
        if (groups.completion_group() < first_forms.size())
          complete_plural_root(held[first_forms[groups.completion_group()]].second, *variant);
      }
      held.push_back(std::move(entry));
    }
  }

  py::object read(interchange::RecordReader& reader, py::handle file, std::size_t limit, bool events) {
    // The GIL is released during the reading, so another Python thread could enter with the same
    // object. The flag turns that second caller away.
    const pybind::Busy hold(busy, "XLIFF units are being read by another caller");
    if (failure) {
      ended = true;
      // The exchange empties `failure`, so the error is raised once; with `ended` set, the calls
      // after it return None.
      std::rethrow_exception(std::exchange(failure, nullptr));
    }
    if (ended) return py::none();
    if (!elements_kept) {
      reader.keep_elements();
      elements_kept = true;
    }
    std::vector<Read> batch = reading_file(file, [&] {
      py::gil_scoped_release release;
      return read_records(reader, limit);
    });
    py::list out;
    // No more records: the forms still held go out in this call, and None follows in the next.
    if (batch.empty()) {
      ended = true;
      if (held.empty()) return py::none();
      release(out);
      return out;
    }
    for (Read& read : batch) {
      try {
        add(read, out, events);
      } catch (...) {
        // With nothing to deliver the error is raised at once. Otherwise the items go out now, the
        // rest of the batch is given up and the next call raises.
        if (PyList_GET_SIZE(out.ptr()) == 0) throw;
        failure = std::current_exception();
        break;
      }
    }
    // The list may be empty when the whole batch was held back for an open group. Callers must
    // take None, not an empty list, as the end.
    return out;
  }
};

XliffItems::XliffItems(const py::object& extractor, bool build_complex)
    : impl_(std::make_unique<Impl>(extractor, pybind::require_model_classes(), build_complex)) {}

// Defined here because the unique_ptr needs the complete Impl, which the header only declares.
XliffItems::~XliffItems() = default;

py::object XliffItems::read(interchange::RecordReader& reader, py::handle file, std::size_t limit, bool events) {
  return impl_->read(reader, file, limit, events);
}

namespace {

void bind_xliff_items(py::module_& m) {
  pybind::NativeClass<XliffItems>(m, "XliffUnits",
                                  "The units of an XLIFF extractor's reader, built natively; read through "
                                  "Reader.read_units.")
      .def(py::init<const py::object&, bool>(), py::arg("extractor"), py::arg("build_complex") = true);
}

VARNU_INTERCHANGE_BINDING(bind_xliff_items);

}  // namespace

}  // namespace varnu::pyinterchange
