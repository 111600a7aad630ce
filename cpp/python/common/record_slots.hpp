// A model record made without a call of its class: the instance allocated and every field slot
// filled directly. For hot paths whose values are of the fields' kinds by construction, so the
// class's checks would pass each one; the record is the one a call would make, including what
// the cycle collector sees of it (record_construct.hpp).
#pragma once

#include <Python.h>

#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/record_construct.hpp"

namespace varnu::pybind {

namespace record_slots_detail {

inline const RecordCore& core() {
  const RecordCore* core = record_core();
  if (core == nullptr) {
    PyErr_Clear();
    throw std::invalid_argument("the native record core is not loaded");
  }
  return *core;
}

}  // namespace record_slots_detail

class RecordSlots {
 public:
  // `fields` must name every field of the registered record class `cls`, in the order make()
  // takes them. Throws std::invalid_argument when they do not (a slot left empty would fail on
  // reading).
  RecordSlots(PyObject* cls, std::initializer_list<const char*> fields)
      : type_(reinterpret_cast<PyTypeObject*>(cls)), core_(&record_slots_detail::core()) {
    if (!PyType_Check(cls)) throw std::invalid_argument("a record class expected");
    PyObject* dict = type_->tp_dict;
    PyObject* slots = dict == nullptr ? nullptr : PyDict_GetItemString(dict, "__slots__");
    if (slots == nullptr || !PyTuple_Check(slots) || PyTuple_GET_SIZE(slots) != static_cast<Py_ssize_t>(fields.size()))
      throw std::invalid_argument(std::string(type_->tp_name) + ": fields do not match the record's slots");
    for (const char* name : fields) {
      const Py_ssize_t offset = core_->field_offset(cls, name);
      if (offset < 0)
        throw std::invalid_argument(std::string(type_->tp_name) + "." + name + " is not a field of the record");
      offsets_.push_back(offset);
    }
  }

  std::size_t size() const { return offsets_.size(); }
  // Where the field `i` (in the order make() takes them) lives in the record's instances.
  Py_ssize_t offset(std::size_t i) const { return offsets_[i]; }

  // A new reference to the stand-in for an omitted fresh default (a map, list or record field
  // left to be made on first reading); only for such fields.
  PyObject* pending() const { return Py_NewRef(core_->pending); }

  // A new record from `values`, new references that it takes over (released on failure), one
  // per field; null with the error set when allocation fails or a value is null.
  PyObject* make(PyObject* const* values) const {
    PyObject* self = make_filled(values);
    if (self != nullptr) core_->settle(self);
    return self;
  }

  // As make(), for values that can never lead back to the record (texts, numbers, None, members
  // of an enumeration field): the record is left outside the collector at once, as settling it
  // would leave it, without looking at each value again.
  PyObject* make_atoms(PyObject* const* values) const {
    PyObject* self = make_filled(values);
    if (self != nullptr && PyObject_GC_IsTracked(self)) PyObject_GC_UnTrack(self);
    return self;
  }

  // As make_atoms, where the values also include maps the builder made and alone holds (passed
  // again in `maps`, each also one of `values` or the stand-in for an empty one), whose keys are
  // texts and whose items are atoms or records made by make_atoms: the record and those maps are
  // left outside the collector at once, as settling would leave them, without a walk over them.
  PyObject* make_sealed(PyObject* const* values, std::initializer_list<PyObject*> maps) const {
    PyObject* self = make_atoms(values);
    if (self == nullptr) return nullptr;
    for (PyObject* map : maps)
      if (map != core_->pending && PyObject_GC_IsTracked(map)) PyObject_GC_UnTrack(map);
    return self;
  }

 private:
  // The record with its slots filled, still as the allocator left it for the collector.
  PyObject* make_filled(PyObject* const* values) const {
    bool complete = true;
    for (std::size_t i = 0; i < offsets_.size(); ++i) complete = complete && values[i] != nullptr;
    PyObject* self = complete ? type_->tp_alloc(type_, 0) : nullptr;
    if (self == nullptr) {
      for (std::size_t i = 0; i < offsets_.size(); ++i) Py_XDECREF(values[i]);
      return nullptr;
    }
    for (std::size_t i = 0; i < offsets_.size(); ++i)
      *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offsets_[i]) = values[i];
    return self;
  }

  PyTypeObject* type_;
  const RecordCore* core_;
  std::vector<Py_ssize_t> offsets_;
};

// Where the field `name` of the record class `cls` lives in its instances, or -1 when the class
// is no registered record or has no such field. For hot paths that read fields without attribute
// lookup.
inline Py_ssize_t slot_offset(PyObject* cls, const char* name) {
  const RecordCore* core = record_core();
  if (core == nullptr) {
    PyErr_Clear();
    return -1;
  }
  return core->field_offset(cls, name);
}

namespace record_slots_detail {

// slot_value where the record core is not loaded or the slot holds a deferred form.
[[gnu::noinline]] inline PyObject* slot_value_slow(PyObject* self, Py_ssize_t offset, PyObject* value) {
  const RecordCore* core = record_core();
  if (core == nullptr) {
    PyErr_Clear();
    return value;
  }
  value = core->resolve(self, offset);
  if (value == nullptr) PyErr_Clear();
  return value;
}

}  // namespace record_slots_detail

// The value in the slot at `offset` of `self` (an instance of the class the offset is of):
// borrowed, null when the slot was never filled. A fresh default not made yet reads as
// `pending_default()`. A deferred value is made and stored first; where making it fails, null
// with no error set, so that the caller's reading through the attribute raises the error.
// Read for every field of most units a reader's checks look at: the plain case is made inline.
[[gnu::always_inline]] inline PyObject* slot_value(PyObject* self, Py_ssize_t offset) {
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
  if (value == nullptr) return nullptr;
  const RecordCore* core = record_core();
  if (core != nullptr && Py_TYPE(value) != core->deferred_type) return value;
  return record_slots_detail::slot_value_slow(self, offset, value);
}

namespace record_slots_detail {

// The make and release of a `Payload`'s deferred forms: one function per payload kind in the
// whole module, so that its address tells the forms of that kind apart (deferred_payload_of).
template <class Payload>
PyObject* deferred_make(void* payload) {
  return static_cast<Payload*>(payload)->make();
}

template <class Payload>
void deferred_release(void* payload) {
  static_cast<Payload*>(payload)->~Payload();
}

}  // namespace record_slots_detail

// A deferred value (see record_construct.hpp) holding `payload` (moved into the form's own
// memory), whose `make()` gives the value (a new reference, or null with the error set) without
// running Python code and which holds nothing the collector tracks: a new reference, stored by
// the caller straight into the slot of a record it built (replacing and releasing what the slot
// held), in place of the value. Null with the error set when the record core is not loaded or
// allocation fails (then `payload` is left as it was).
template <class Payload>
PyObject* deferred(Payload&& payload) {
  static_assert(!std::is_reference_v<Payload>, "the payload is moved into the form");
  static_assert(alignof(Payload) <= kDeferredPayloadAlign);
  const RecordCore* core = record_core();
  if (core == nullptr || core->defer == nullptr) return nullptr;
  void* storage = nullptr;
  PyObject* form = core->defer(sizeof(Payload), &record_slots_detail::deferred_make<Payload>,
                               &record_slots_detail::deferred_release<Payload>, &storage);
  if (form != nullptr) new (storage) Payload(std::move(payload));
  return form;
}

// Whether the slot at `offset` of `self` still holds a deferred form (its value not made yet):
// for a caller that needs to know only that the field holds some value of its kind.
inline bool holds_deferred(PyObject* self, Py_ssize_t offset) {
  const RecordCore* core = record_core();
  if (core == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
  return value != nullptr && Py_TYPE(value) == core->deferred_type;
}

// The payload of the deferred form the slot at `offset` of `self` holds, when `make` makes its
// value (borrowed; the slot keeps the form), else null: a slot that holds its value, or another
// module's form.
inline const void* deferred_payload(PyObject* self, Py_ssize_t offset, DeferredMake make) {
  const RecordCore* core = record_core();
  if (core == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (core->deferred_payload == nullptr) return nullptr;
  return core->deferred_payload(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset), make);
}

// The payload of the form `deferred` made of a `Payload` that the slot at `offset` of `self`
// still holds, else null: a writer reads it as it stands, without making the value.
template <class Payload>
const Payload* deferred_payload_of(PyObject* self, Py_ssize_t offset) {
  if (offset < 0 || !holds_deferred(self, offset)) return nullptr;
  return static_cast<const Payload*>(deferred_payload(self, offset, &record_slots_detail::deferred_make<Payload>));
}

// A deferred form of the one-entry map {key: value} (RecordCore::one_entry_map): a new
// reference, or null with the error set (also where the record core is not loaded).
inline PyObject* one_entry_map(PyObject* key, PyObject* value) {
  const RecordCore* core = record_core();
  if (core == nullptr) return nullptr;
  return core->one_entry_map(key, value);
}

// Where `value` (a slot's content) is a one-entry map not made yet: its key and value,
// borrowed from the form; else false. A writer reads the entry in place of making the map.
inline bool one_entry(PyObject* value, PyObject** key, PyObject** item) {
  const RecordCore* core = record_core();
  if (core == nullptr) {
    PyErr_Clear();
    return false;
  }
  return value != nullptr && Py_TYPE(value) == core->deferred_type && core->one_entry(value, key, item);
}

// A map field's entries as its slot holds them, read without making a one-entry map the reader
// left as its entry (one_entry_map): hot paths that only look at a unit's maps walk them alike.
// Any other deferred form is made, as slot_value() makes it.
class MapSlot {
 public:
  // The map in the slot at `offset` of `self`; missing() where the slot was never filled or
  // making its value failed (no error set, as slot_value()).
  static MapSlot of(PyObject* self, Py_ssize_t offset) {
    MapSlot map;
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
    if (value == nullptr) return map;
    if (one_entry(value, &map.key_, &map.value_)) {
      map.kind_ = Kind::One;
      return map;
    }
    value = slot_value(self, offset);
    if (value == nullptr) return map;
    const RecordCore* core = record_core();
    if (core == nullptr) PyErr_Clear();
    if (core != nullptr && value == core->pending) {
      map.kind_ = Kind::Empty;
    } else {
      map.kind_ = PyDict_CheckExact(value) ? Kind::Dict : Kind::Other;
      map.object_ = value;
    }
    return map;
  }

  // A map a writer read itself: `dict` (borrowed; any dict, null for an empty default not made
  // yet), or the one entry of a waiting map (borrowed from its form).
  static MapSlot over(PyObject* dict) {
    MapSlot map;
    map.kind_ = dict == nullptr ? Kind::Empty : Kind::Dict;
    map.object_ = dict;
    return map;
  }
  static MapSlot entry(PyObject* key, PyObject* value) {
    MapSlot map;
    map.kind_ = Kind::One;
    map.key_ = key;
    map.value_ = value;
    return map;
  }

  bool missing() const { return kind_ == Kind::Missing; }
  // Whether there is a map to look in: a dict or a one-entry map.
  bool present() const { return kind_ == Kind::Dict || kind_ == Kind::One; }
  // The dict of a map held as one (borrowed), else null.
  PyObject* dict() const { return kind_ == Kind::Dict ? object_ : nullptr; }
  // The entry of a one-entry map (borrowed), else false.
  bool one(PyObject** key, PyObject** value) const {
    if (kind_ != Kind::One) return false;
    *key = key_;
    *value = value_;
    return true;
  }
  // Whether the entries can be walked here: an exact dict, a one-entry map or an empty default.
  bool walkable() const { return kind_ == Kind::Dict || kind_ == Kind::One || kind_ == Kind::Empty; }
  // The value the slot holds where it is neither a one-entry map nor an empty default
  // (borrowed), else null.
  PyObject* object() const { return object_; }
  // Of a walkable map.
  Py_ssize_t size() const {
    return kind_ == Kind::Dict ? PyDict_GET_SIZE(object_) : kind_ == Kind::One ? 1 : 0;
  }
  // PyDict_Next over a walkable map: `at` starts at 0.
  bool next(Py_ssize_t& at, PyObject** key, PyObject** value) const {
    if (kind_ == Kind::Dict) return PyDict_Next(object_, &at, key, value) != 0;
    if (kind_ != Kind::One || at != 0) return false;
    at = 1;
    *key = key_;
    *value = value_;
    return true;
  }
  // The entry under the exact str `key` of a walkable map (borrowed), null where there is none;
  // null with the error set where the lookup fails.
  PyObject* get(PyObject* key) const {
    if (kind_ == Kind::Dict) return PyDict_GetItemWithError(object_, key);
    if (kind_ != Kind::One) return nullptr;
    if (key == key_) return value_;
    const int equal = PyUnicode_Compare(key, key_);
    if (equal == -1 && PyErr_Occurred()) return nullptr;
    return equal == 0 ? value_ : nullptr;
  }
  // The key of the first entry of a walkable map, null for an empty one.
  PyObject* first_key() const {
    Py_ssize_t at = 0;
    PyObject *key, *value;
    return next(at, &key, &value) ? key : nullptr;
  }

 private:
  enum class Kind { Missing, Empty, Dict, One, Other };
  Kind kind_ = Kind::Missing;
  PyObject* object_ = nullptr;
  PyObject* key_ = nullptr;
  PyObject* value_ = nullptr;
};

// Stores `value` (a new reference, taken over) into the slot at `offset` of the record `self`,
// releasing what it held: for a deferred value or another value that holds nothing the
// collector tracks, so that the record's standing with the collector does not change.
inline void store_untracked(PyObject* self, Py_ssize_t offset, PyObject* value) {
  PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
  Py_XSETREF(*slot, value);
}

// The stand-in a slot holds for a fresh default not made yet (borrowed), or null when the record
// core is not loaded (then no slot holds it).
inline PyObject* pending_default() {
  const RecordCore* core = record_core();
  if (core == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return core->pending;
}

// A record whose builder has let go of everything it put in it (the record alone holds its maps,
// lists and records): left outside the collector's view where it can be (record_construct.hpp).
// For a unit just built, while it is still in the processor's caches; anything but a registered
// record is left as it is.
inline void settle_built(PyObject* record) {
  const RecordCore* core = record_core();
  if (core == nullptr) {
    PyErr_Clear();
    return;
  }
  core->settle(record);
}

// For a record field whose default is a fresh map or list: `container` (a new reference, taken
// over), or, where it is empty, the stand-in for that default, made on first reading (a new
// reference). Null stays null.
inline PyObject* or_pending(PyObject* container) {
  if (container == nullptr) return nullptr;
  const bool empty = (PyDict_CheckExact(container) && PyDict_GET_SIZE(container) == 0) ||
                     (PyList_CheckExact(container) && PyList_GET_SIZE(container) == 0);
  PyObject* pending = empty ? pending_default() : nullptr;
  if (pending == nullptr) return container;
  Py_DECREF(container);
  return Py_NewRef(pending);
}

// For a record field whose default is a fresh record of the class `cls`: the stand-in for that
// default (a new reference), else a call of `cls` without arguments; null with the error set when
// that fails.
inline PyObject* pending_record(PyObject* cls) {
  PyObject* pending = pending_default();
  return pending != nullptr ? Py_NewRef(pending) : PyObject_CallNoArgs(cls);
}

}  // namespace varnu::pybind
