/*
 * Turns a unit read by the interchange code into the Python records of the model, and gives Python
 * its view of the plural groups. The data method first converts the source and target segments
 * into tag maps and part lists, then builds the targets, plural, tags, metadata, comments and
 * neighbours, and last of all the record that takes them over. Repeated strings and enumeration
 * members come from caches that live as long as the converter, so units converted by the same
 * converter share those objects. Most records are filled from arrays of owned references whose
 * slots follow the field names given in the constructor.
 */
#include "interchange/unit_records.hpp"

#include <array>
#include <utility>

#include "common/native_class.hpp"
#include "registry.hpp"

namespace varnu::pyinterchange {

namespace {

using pybind::to_str;

// Calls a model class with positional arguments only, so the order in each braced list has to
// match the order the class takes. The handles are borrowed: temporaries in the list live until
// the calling expression ends, which covers the whole call.
py::object call(PyObject* cls, std::initializer_list<py::handle> args) {
  // Records take at most a dozen values: no allocation for the argument list.
  std::array<PyObject*, 16> raw{};
  // Checked before the copy below, which would otherwise write past the 16 slots of the array.
  if (args.size() > raw.size()) throw std::length_error("too many record values");
  std::size_t n = 0;
  for (const auto& a : args) raw[n++] = a.ptr();
  PyObject* result = PyObject_Vectorcall(cls, raw.data(), n, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Takes over a new reference from the C API. Null means that a Python error is already set, and it
// becomes a C++ exception here, so callers can use the result without a check.
py::object steal(PyObject* made) {
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// A record field whose default is a fresh container: the container, or its default where it
// stays empty.
py::object held(py::object container) { return steal(pybind::or_pending(container.release().ptr())); }

py::object pending() {
  PyObject* stand_in = pybind::pending_default();
  if (stand_in == nullptr) throw std::runtime_error("the native record core is not loaded");
  return py::reinterpret_borrow<py::object>(stand_in);
}

// Absent and empty stay apart: no value gives None, while an empty string gives an empty str.
py::object optional_text(const std::optional<std::string>& value) {
  return value ? py::object(to_str(*value)) : py::object(py::none());
}

// The dict takes references of its own, so the caller keeps its key and value. A key that is
// already present gets the new value, so the later of two duplicates wins.
void set_item(const py::dict& dict, const py::handle& key, const py::handle& value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Keys whose values are alike across a file's units.
bool file_level(std::string_view key) {
  // Extensions under these keys go through the shared text cache. A key whose value changes from
  // unit to unit does not belong here, since it would fill the cache with strings that are seldom
  // asked for again.
  return key == "resource" || key == "resource_index" || key == "data_type" || key == "xliff_version" ||
         key == "domain";
}

}  // namespace

// The name lists fix the slot order of every fields array below: for tie_data_, slot 2 is
// attributes and slot 6 is pair_id. A name added, dropped or moved here needs the same change
// where that record is filled, or values land in the wrong fields.
UnitRecords::UnitRecords(const pybind::ModelClasses& model)
    : m_(model),
      statuses_(py::reinterpret_borrow<py::object>(model.TranslationStatus)),
      tie_types_(py::reinterpret_borrow<py::object>(model.TieType)),
      text_part_(model.TextPart, {"value"}),
      code_part_(model.CodePart, {"ref"}),
      tie_data_(model.TieData, {"id", "type", "attributes", "attribute_data", "position", "order", "pair_id",
                                "original_name", "original_text"}),
      data_(model.Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                         "previous_context", "next_context", "extensions"}),
      target_data_(model.TargetData, {"text", "status", "tags", "plural", "meta", "comments", "extensions"}),
      meta_(model.Meta, {"usage_count", "last_used", "first_used", "created", "updated", "max_length", "min_length",
                         "extensions"}),
      comment_(model.Comment, {"context", "timestamp", "origin", "context_key", "extensions"}),
      kind_key_(to_str("po_comment_kind")) {
  // Room for the members up front. The member method returns a reference into this container, and
  // growth can move the entries, so callers take a reference to the Python object at once and do
  // not keep the C++ one.
  members_.reserve(32);
}

// Returns one str object for equal texts. The small ring of recent texts is scanned first, then
// the map; a text found only in the map, or newly added, enters the ring over its oldest entry.
py::object UnitRecords::shared_text(std::string_view text) {
  for (const Recent& recent : recent_)
    if (recent.object != nullptr && recent.text == text) return *recent.object;
  auto found = texts_.find(text);
  if (found == texts_.end()) {
    // A converter kept across files starts over rather than keep every file's values.
    if (texts_.size() >= kSharedTexts) {
      // The ring's entries point into the map's nodes, so both are emptied together; a ring left
      // filled would be read through dangling pointers. Strings already handed out live on through
      // their own references.
      texts_.clear();
      recent_.fill(Recent{});
    }
    found = texts_.emplace(std::string(text), to_str(text)).first;
  }
  // The map's nodes stay where they are until it is cleared: their keys and values can be pointed at.
  recent_[next_recent_++ % kRecentTexts] = Recent{found->first, &found->second};
  // Returned by value, so the caller's reference stays good even if a later call clears the map.
  return found->second;
}

// Looks up an enumeration member by its value, calling the Python enumeration once per value and
// finding it by linear search afterwards.
const py::object& UnitRecords::member(const py::object& enumeration, std::string_view value) {
  // Status and tie type values differ, so one cache serves both. The values are the builders'
  // constants, which outlive the converter.
  for (const auto& [known, object] : members_)
    if (known == value) return object;
  // The enumeration is called before the entry is added, so a value it refuses raises and leaves
  // the cache as it was.
  members_.emplace_back(value, enumeration(to_str(std::string(value))));
  return members_.back().second;
}

// Converts the codes and parts of one segment. Either result stays None when there is nothing to
// hold, and the callers read that as the sign to leave tags out or use a default. Codes come first
// because a code part names its code by index into the ids gathered here.
UnitRecords::Segment UnitRecords::segment(const interchange::UnitSegment& segment) {
  Segment out{py::none(), py::none()};
  // One str per code id: the tag map's key, the code's id and its part's reference.
  std::vector<py::object> ids;
  if (!segment.codes.empty()) {
    py::dict tag_map;
    ids.reserve(segment.codes.size());
    for (const auto& code : segment.codes) {
      py::dict attributes;
      for (const auto& [key, value] : code.attributes) set_item(attributes, shared_text(key), to_str(value));
      const py::object& id = ids.emplace_back(to_str(code.id));
      // Each slot owns one reference, which the record takes over, so borrowed objects such as the
      // id and the type get a new reference first.
      PyObject* fields[] = {Py_NewRef(id.ptr()),
                            Py_NewRef(member(tie_types_, code.type).ptr()),
                            attributes.release().ptr(),
                            to_str(code.attribute_data).release().ptr(),
                            PyLong_FromSize_t(code.position),
                            PyLong_FromSize_t(code.order),
                            optional_text(code.pair_id).release().ptr(),
                            shared_text(code.original_name).inc_ref().ptr(),
                            optional_text(code.original_text).release().ptr()};
      // Texts, numbers, its type and a map of texts to texts that it alone holds.
      set_item(tag_map, id, steal(tie_data_.make_sealed(fields, {fields[2]})));
    }
    out.tag_map = std::move(tag_map);
  }
  if (!segment.parts.empty()) {
    // Created at full length with empty slots, which are filled without appending. Every slot has
    // to be set before the list is handed on.
    py::list parts(static_cast<Py_ssize_t>(segment.parts.size()));
    Py_ssize_t i = 0;
    for (const auto& part : segment.parts) {
      // A part with code 0 takes the str of the first code, the same object that keys the tag map.
      // An index without a code throws instead of reading past the end.
      PyObject* value[] = {part.is_code ? Py_NewRef(ids.at(part.code).ptr()) : to_str(part.text).release().ptr()};
      PyList_SET_ITEM(parts.ptr(), i++, (part.is_code ? code_part_ : text_part_).make_atoms(value));
      // On failure the slot holds null, which the list tolerates when it is freed as the exception
      // leaves.
      if (PyList_GET_ITEM(parts.ptr(), i - 1) == nullptr) throw py::error_already_set();
    }
    out.parts = std::move(parts);
  }
  return out;
}

// With a null id object the identity shortcut for extensions is off, and each value is converted
// from its own text.
py::object UnitRecords::data(const interchange::Unit& unit) { return data(unit, {}, py::object()); }

// Builds the whole record of a unit. When id is given, id_text must be its text: an extension with
// that value then reuses the caller's object instead of making an equal str.
py::object UnitRecords::data(const interchange::Unit& unit, std::string_view id_text, const py::object& id) {
  // The segments' maps and lists are let go of as soon as a record holds them, so that every
  // record is settled with the references it will keep: once, as it is made.
  Segment source = segment(unit.source);
  Segment target = segment(unit.target);
  const auto or_default = [](const py::object& value) { return value.is_none() ? pending() : value; };
  const auto target_tags = [&](Segment own) {
    if (own.tag_map.is_none() && own.parts.is_none()) return py::object(py::none());
    return call(m_.TargetTags, {or_default(own.tag_map), or_default(own.parts)});
  };

  py::dict targets;
  for (const auto& t : unit.targets) {
    // A target that shares the unit's own refers to the same map and list as the unit's tags
    // below, not to copies, so a change made through one is seen through the other.
    py::object tags = target_tags(t.shares_unit_target ? target : segment(t.segment));
    py::object text = t.has_text ? py::object(to_str(t.shares_unit_target ? unit.target.text : t.segment.text))
                                 : py::object(py::none());
    PyObject* fields[] = {text.release().ptr(),          Py_NewRef(member(statuses_, t.status).ptr()),
                          tags.release().ptr(),          Py_NewRef(Py_None),
                          target_data_.pending(),        target_data_.pending(),
                          target_data_.pending()};
    // Without tags the values are texts, a status and defaults, which cannot lead back to it.
    const bool atoms = fields[2] == Py_None;
    // The choice between the two makers is settled beforehand, because the record takes over the
    // references in the array. Two targets with one locale leave a single entry, the later one.
    set_item(targets, shared_text(t.locale), steal(atoms ? target_data_.make_atoms(fields) : target_data_.make(fields)));
  }
  py::object plural = py::none();
  if (unit.plural) {
    py::dict plural_extensions;
    plural_extensions["gettext_index"] = to_str(unit.plural->index);
    plural = call(m_.Plural, {to_str(unit.plural->variant), py::none(), py::none(), plural_extensions});
  }
  py::object tags = py::none();
  // Here a tag map is required: a unit with parts but no codes on either side has None for its
  // tags, unlike the per-target rule above.
  if (!source.tag_map.is_none() || !target.tag_map.is_none())
    tags = call(m_.Tags, {or_default(source.tag_map), or_default(target.tag_map), or_default(source.parts),
                          or_default(target.parts)});
  // Both segments have served the targets and the tags by now; nothing below may read them.
  source = {};
  target = {};
  py::object meta = pending();
  if (unit.meta) {
    const auto& mt = *unit.meta;
    py::object usage = py::none();
    if (mt.usage_count) {
      // The whole text has to be a decimal number: "12" gives 12, while "twelve" raises ValueError
      // and leaves the count None. Other errors, such as lack of memory, are passed on.
      if (PyObject* count = PyLong_FromString(mt.usage_count->c_str(), nullptr, 10)) {
        usage = steal(count);
      } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        // More digits than the host converts: no count, as for any other odd value.
        PyErr_Clear();
      } else {
        throw py::error_already_set();
      }
    }
    py::dict extensions;
    for (const auto& [key, value] : mt.extensions) set_item(extensions, shared_text(key), to_str(value));
    // Converted before the array is filled, since a conversion that throws halfway through it
    // would leak the references already released.
    py::object last_used = optional_text(mt.last_used), created = optional_text(mt.created),
               updated = optional_text(mt.updated), own = held(std::move(extensions));
    PyObject* fields[] = {usage.release().ptr(),   last_used.release().ptr(), Py_NewRef(Py_None),
                          created.release().ptr(), updated.release().ptr(),   Py_NewRef(Py_None),
                          Py_NewRef(Py_None),      own.release().ptr()};
    // Without extensions it holds texts and a number only.
    meta = steal(fields[7] == pybind::pending_default() ? meta_.make_atoms(fields) : meta_.make(fields));
  }
  // At its full length from the start, as the host's list display makes it: appending would
  // leave room for items that never come, in every unit that has comments.
  py::list comments(unit.comments.size());
  // Counts the filled slots of the list above. Each comment must fill exactly one, as an empty
  // slot must not reach Python.
  std::size_t comment_index = 0;
  // The comments of a unit name one origin: one record, as the element road makes it.
  const interchange::UnitOrigin* last_origin = nullptr;
  py::object origin_record = py::none();
  for (const auto& c : unit.comments) {
    py::object origin = py::none();
    if (c.origin) {
      const auto& o = *c.origin;
      // Only the latest origin is remembered: origins A, A, B, A make three records, the first two
      // comments sharing one. The pointer refers into the unit's comments, which stay put during
      // the loop.
      if (last_origin == nullptr || last_origin->system != o.system || last_origin->project != o.project ||
          last_origin->creator != o.creator) {
        origin_record = call(m_.Origin, {optional_text(o.system), optional_text(o.project), optional_text(o.creator)});
        last_origin = &o;
      }
      origin = origin_record;
    }
    py::object timestamp = optional_text(c.timestamp);
    py::object key = optional_text(c.context_key);
    py::object extensions;
    if (c.kind) {
      py::dict kind;
      set_item(kind, kind_key_, shared_text(*c.kind));
      extensions = std::move(kind);
    }
    py::object context = to_str(c.context);
    PyObject* fields[] = {context.release().ptr(), timestamp.release().ptr(), origin.release().ptr(),
                          key.release().ptr(), extensions ? extensions.release().ptr() : comment_.pending()};
    const bool atoms = fields[2] == Py_None && fields[4] == pybind::pending_default();
    py::object made = steal(atoms ? comment_.make_atoms(fields) : comment_.make(fields));
    // The list takes over the reference, hence the release.
    PyList_SET_ITEM(comments.ptr(), static_cast<Py_ssize_t>(comment_index++), made.release().ptr());
  }
  // Dropped before the unit's record is made, so that only the comments still hold the last
  // origin.
  origin_record = py::object();
  // No neighbour gives None, while a neighbour with none of its three texts still gives a record,
  // with None in each.
  const auto neighbour = [&](const std::optional<interchange::UnitNeighbour>& n) {
    if (!n) return py::object(py::none());
    return call(m_.AdjacentContext, {optional_text(n->unit_id), optional_text(n->source), optional_text(n->target)});
  };
  py::dict extensions;
  // File-level keys are tested first, so such a value is shared even where it equals the unit's
  // id. Then comes the caller's id object, and any other value gets a str of its own.
  for (const auto& [key, value] : unit.extensions.pairs())
    set_item(extensions, shared_text(key),
             file_level(key)            ? shared_text(value)
             : id && value == id_text ? id
                                        : py::object(to_str(value)));
  // Every value made before the record takes them over, so that a failure leaks none.
  py::object source_text = to_str(unit.source.text);
  py::object target_text = unit.has_target ? py::object(to_str(unit.target.text)) : py::object(py::none());
  py::object previous = neighbour(unit.previous), next = neighbour(unit.next);
  py::object status = member(statuses_, unit.status);
  py::object all_targets = held(std::move(targets)), all_comments = held(std::move(comments)),
             all_extensions = held(std::move(extensions));
  // Releasing cannot throw, so nothing can fail between the first release and the call that takes
  // the array over.
  PyObject* fields[] = {source_text.release().ptr(), target_text.release().ptr(), all_targets.release().ptr(),
                        plural.release().ptr(),      tags.release().ptr(),        meta.release().ptr(),
                        status.release().ptr(),      all_comments.release().ptr(), previous.release().ptr(),
                        next.release().ptr(),        all_extensions.release().ptr()};
  return steal(data_.make(fields));
}

// Puts one str in two places that have to agree: the plural's variant and the po_msgid_plural
// extension. The record must already have a plural; with None there, the first assignment raises
// and the extensions stay untouched.
void complete_plural_root(py::handle data, const std::string& variant) {
  py::object value = to_str(variant);
  data.attr("plural").attr("variant") = value;
  data.attr("extensions")["po_msgid_plural"] = value;
}

// Gives native code the same state that Python holds, not a copy, so both sides advance the same
// groups and id counter. The Python object has to outlive the reference.
interchange::PluralGroups& plural_groups_of(py::handle groups) {
  return pybind::initialised<interchange::PluralGroups>(groups);
}

namespace {

// The expected order for each plural form is form, then complete_root if the caller accepts the
// completion, then take_completion or state. A unit that is no plural form calls end instead.
void bind_plural_groups(py::module_& m) {
  m.def(
      "complete_plural_root",
      [](const py::object& data, const std::string& variant) { complete_plural_root(data, variant); },
      py::arg("data"), py::arg("variant"),
      "Give the first form of a plural group (its Data) the plural text a later form brought.");
  using interchange::PluralGroups;
  pybind::NativeClass<PluralGroups>(
      m, "PluralGroups",
      "The gettext plural groups and generated unit ids of one reading, asked by every road that "
      "reads its units.")
      .def(py::init<>())
      .def(
          "form",
          [](PluralGroups& self, const std::string& root, const std::string& index, std::string msgid,
             const std::string& variant) {
            PluralGroups::Form form = self.form(root, index, std::move(msgid), variant);
            return py::make_tuple(to_str(form.msgid), py::bool_(form.completes_root));
          },
          py::arg("root"), py::arg("index"), py::arg("msgid"), py::arg("variant"),
          "A plural form of the group root at index (\"0\" begins a group), of msgid and the plural "
          "text variant: (the form's msgid, whether it may give the open group's first form its plural "
          "text).")
      .def(
          "complete_root", [](PluralGroups& self, std::string variant) { self.complete_root(std::move(variant)); },
          py::arg("variant"), "The open group's first form takes variant as its plural text.")
      .def(
          "take_completion",
          [](PluralGroups& self) -> py::object {
            auto variant = self.take_completion();
            // An empty plural text still comes back as a str; None means only that there was
            // nothing to take.
            return variant ? py::object(to_str(*variant)) : py::object(py::none());
          },
          "The plural text the open group's first form was given since the last call, or None; for "
          "whoever holds that form back.")
      .def(
          "end", [](PluralGroups& self) { self.end(); }, "A unit that is no plural form: no group is open.")
      .def(
          "next_generated_id", [](PluralGroups& self) { return to_str(self.next_generated_id()); },
          "The id of the next unit that names none: auto_0, auto_1, ...")
      .def_property_readonly(
          "open_root",
          [](PluralGroups& self) -> py::object {
            const auto& root = self.open_root();
            return root ? py::object(to_str(*root)) : py::object(py::none());
          },
          "The root key of the group being read, or None.")
      .def_property_readonly(
          "opened", [](PluralGroups& self) { return self.opened(); }, "Whether the last form began its group.")
      .def_property_readonly(
          "restarted", [](PluralGroups& self) { return self.restarted(); },
          "Whether the group the last form began is the only one open.")
      .def_property_readonly(
          "completion_group", [](PluralGroups& self) { return self.completion_group(); },
          "Which open group's first form the completion is for, counted in the order they began.")
      .def(
          "state",
          [](PluralGroups& self) {
            // The order of the tests matters: a form that began a group reports 1 whether or not a
            // completion is waiting. For example, index "0" gives 1, a following form gives 2, or
            // 3 once complete_root has been called, and end brings it back to 0. Asking does not
            // take the completion.
            if (!self.any_open()) return 0;
            if (self.opened()) return 1;
            return self.has_completion() ? 3 : 2;
          },
          "Where the last unit leaves the plural groups, in one call for a holder of first forms: 0 no "
          "group is open, 1 the unit began one, 2 it continues an open group, 3 it continues it and "
          "gave its first form a plural text to take.");
}

// The binder is local to this namespace, so this line is what makes it reachable for registration;
// without it nothing would call it.
VARNU_INTERCHANGE_BINDING(bind_plural_groups);

}  // namespace

}  // namespace varnu::pyinterchange
