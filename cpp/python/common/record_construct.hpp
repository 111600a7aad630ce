// What the native record core (varnu._native, records.cpp) offers C++ code in another extension
// module: construction of a registered record from its field values, the places of its fields,
// and the two rules that keep large documents cheap for the cycle collector. The record module
// publishes one RecordCore as a capsule under kRecordConstructCapsule.
//
// The collector rules:
// - A field whose default is a fresh container (map, list, record) may hold `pending` instead:
//   the container is made when the field is first read, so a record costs no container it never
//   uses. Code that reads slots directly treats `pending` as that empty container.
// - A record is left to the collector only while it holds something that could lead back to it
//   (see records.cpp); a record filled in place must be handed to `settle` once it is complete.
//   `settle` also takes out of the collector's view the maps, lists and records that the record
//   alone holds (nothing else refers to them), so that a reader's unit costs the collector
//   nothing; reading such a field through the record hands it back. Code that reads slots
//   directly may look at what it finds but must not keep it or hand it out, or must read the
//   field through the record instead.
// - A field may hold a deferred value instead of the value itself: a compact native form the
//   record core turns into the value on the field's first reading (through the record, the
//   record's values, or `resolve` for code that reads slots directly), stores in the slot and
//   hands out; the deferred form is never handed out. A reader makes one with `defer` (see
//   record_slots.hpp, `deferred`) and stores it straight into the slot of a record it built; its
//   payload must hold nothing the collector tracks.
#pragma once

#include <Python.h>

#include <cstddef>

namespace varnu::pybind {

inline constexpr const char* kRecordConstructCapsule = "varnu._native._record_construct";

// New reference, or null with the error set; a class that is not registered is called.
using RecordConstruct = PyObject* (*)(PyObject* cls, PyObject* const* values, Py_ssize_t count);

// Makes the value a deferred form stands for from its payload: a new reference, or null with the
// error set. Runs with the interpreter held; must not run Python code.
using DeferredMake = PyObject* (*)(void* payload);
using DeferredRelease = void (*)(void* payload);

// The alignment a payload kept in its deferred form's own memory may need at most.
inline constexpr std::size_t kDeferredPayloadAlign = alignof(void*);

struct RecordCore {
  // A record made from all its field values in declaration order, checked as a call of its
  // class checks them (`pending` is accepted for a field with a fresh default).
  RecordConstruct construct = nullptr;
  // Where the field `name` of the registered record class `cls` lives in its instances, or -1.
  Py_ssize_t (*field_offset)(PyObject* cls, const char* name) = nullptr;
  // Stops the collector tracking a record just filled in place, and the containers and records
  // it alone holds, when nothing they hold can lead back to it.
  void (*settle)(PyObject* record) = nullptr;
  // The stand-in for a default container not made yet (borrowed, lives as long as the process).
  PyObject* pending = nullptr;
  // A deferred form with room for a payload of `size` bytes in its own memory (aligned to
  // kDeferredPayloadAlign), a new reference outside the collector: `*payload` is where the caller
  // builds the payload before the form is stored anywhere; `release` (null when the payload
  // needs nothing) ends it when the form goes, without freeing memory. Null with the error set.
  PyObject* (*defer)(std::size_t size, DeferredMake make, DeferredRelease release, void** payload) = nullptr;
  // The class of the deferred forms (borrowed, lives as long as the process): a slot's content is
  // a deferred form when it is exactly of this class.
  PyTypeObject* deferred_type = nullptr;
  // The value of the field at `offset` of the registered record `record`, its deferred form made
  // and stored first (borrowed; null with the error set when making it fails).
  PyObject* (*resolve)(PyObject* record, Py_ssize_t offset) = nullptr;
  // The payload of `form` when it is a deferred form whose value `make` makes (borrowed, the form
  // left deferred), else null: for a module that can read its own packed form without making it.
  const void* (*deferred_payload)(PyObject* form, DeferredMake make) = nullptr;
  // Called by a DeferredMake: whether the form of `payload` is being made for the one slot that
  // alone holds it, so that the form goes once its value is stored and no other making follows:
  // the maker may then hand out what the payload holds in place of a copy.
  bool (*made_alone)(const void* payload) = nullptr;
  // A deferred form of the one-entry map {key: value}, for a map field a reader fills with a
  // single entry (a unit's own id in its extensions, its one per-locale target): the form holds
  // both (new references of its own) in one small allocation, where a map takes two, and the
  // field's first reading makes the map. `key` must be an exact str and `value` hold nothing the
  // collector tracks (an atom, or a record outside the collector that the form alone holds).
  // A new reference, or null with the error set.
  PyObject* (*one_entry_map)(PyObject* key, PyObject* value) = nullptr;
  // Whether `form` is such a form; then its key and value (borrowed, held by the form).
  bool (*one_entry)(PyObject* form, PyObject** key, PyObject** value) = nullptr;
};

// The record core, or null with the import error set.
inline const RecordCore* record_core() {
  static const RecordCore* core = nullptr;
  if (core == nullptr) {
    void* found = PyCapsule_Import(kRecordConstructCapsule, 0);
    if (found == nullptr) return nullptr;
    core = static_cast<const RecordCore*>(found);
  }
  return core;
}

}  // namespace varnu::pybind
