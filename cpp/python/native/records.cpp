// The hot paths of the model's checked records: construction, field assignment and freeing.
//
// A record class is an ordinary slotted Python class (made by varnu._records) whose base is
// RecordBase. Registering the class hands over, per field, its slot offset, kind, check text
// and default; from then on calling the class, assigning a field, deleting one and freeing a
// record run here. Everything else (equality, text form, field listing, copying) stays in
// Python.
//
// Type errors are made by the shared Python check (varnu._typecheck.type_error), so their
// text is the one every other check of the package gives.
//
// A whole document holds a few records per unit, so the records also keep the cycle collector's
// work small (see record_construct.hpp for what other modules rely on):
// - A field whose default is a fresh map, list or record holds the `pending` stand-in until the
//   field is first read, and the container is made then: a record costs no container it never
//   uses, and the caller still gets a fresh container of the field's kind.
// - A record is tracked by the collector only while one of its fields holds something that could
//   lead back to it: an object the collector may track, judged as the host's maps judge their
//   items. Every store into a field goes through this module (construction, assignment, the
//   fields' descriptors, which unpickling and copies use and any caller can reach through the
//   class, and records filled in place by other modules, which call settle), and a store that
//   could lead back tracks the record again, so no cycle through a record escapes the collector.
// - A record may also leave the collector, with the maps, lists and records that it alone holds
//   (sealing, below): settled records a reader built, and a whole document's units once the
//   document holds them. Reading such a field hands the record and the container back to the
//   collector before the caller sees the container.
// - A field may hold a deferred form of its value (another module's compact native form of what
//   it read, record_construct.hpp): outside the collector, made into the value on the field's
//   first reading through this module (the field's descriptor, record_values, resolve), which
//   then stores the value and judges the record as for a store. Everything a caller sees reads
//   through those, so the form is never handed out and a record reads as if the value had been
//   stored from the start.

#include <pybind11/pybind11.h>

#include <Python.h>
#include <structmember.h>  // PyMemberDef (descrobject.h from 3.12 on)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/once.hpp"
#include "common/record_construct.hpp"
#include "record_kinds.hpp"
#include "registry.hpp"

namespace {

using Kind = varnu::records::FieldKind;
using DefaultKind = varnu::records::DefaultKind;
constexpr Kind kAny = Kind::Any, kStr = Kind::Str, kInt = Kind::Int, kFloat = Kind::Float,
               kBool = Kind::Bool, kDict = Kind::Dict, kList = Kind::List, kTuple = Kind::Tuple,
               kExact = Kind::Exact;
constexpr DefaultKind kRequired = DefaultKind::Required, kValue = DefaultKind::Value,
                      kFreshDict = DefaultKind::FreshDict, kFreshList = DefaultKind::FreshList,
                      kFreshCall = DefaultKind::FreshCall;

// Construction collects the arguments on the stack; no record comes near this.
constexpr Py_ssize_t kMaxFields = 64;

struct Field {
  PyObject* name = nullptr;      // interned field name
  Kind kind = kAny;
  PyObject* exact = nullptr;     // the class a kExact field must be exactly
  bool nullable = false;
  PyObject* expected = nullptr;  // the check text of the type error
  DefaultKind default_kind = kRequired;
  PyObject* default_value = nullptr;  // value (kValue) or factory (kFreshCall)
  Py_ssize_t offset = 0;              // slot offset in the instance
  bool lazy = false;                  // a fresh default made on first reading
  struct Spec* nested = nullptr;      // the record a lazy kFreshCall default is
  // The members of a kExact enumeration field, by address: they live as long as their class.
  std::vector<PyObject*> members;
  bool settles = false;  // a store settles the records of the map it holds
};

struct Spec {
  PyTypeObject* type = nullptr;
  std::vector<Field> fields;
  std::vector<Py_ssize_t> offsets;  // the fields' slots, in one place for freeing a record
};

// Stands in a field for a fresh default not made yet: outside the collector and never handed out.
PyObject* g_pending = nullptr;

// The class of deferred values (Deferred, below).
PyTypeObject* g_deferred = nullptr;

inline bool is_deferred(PyObject* value) { return Py_IS_TYPE(value, g_deferred); }

// Record classes live as long as the process (they are module-level classes of the model),
// so their specs and the references they hold are never released.
std::unordered_map<PyTypeObject*, Spec*>& registry() {
  static std::unordered_map<PyTypeObject*, Spec*> specs;
  return specs;
}

PyTypeObject* g_record_base = nullptr;

// Looked up for every record made, stored into or sealed: a direct-mapped cache in front of the
// registry answers the few classes a document's records are of with one comparison. A class
// found to be no record stays cached as such until the next registration clears the cache
// (registered classes live for the process, so no entry for one goes stale).
struct SpecCacheEntry {
  PyTypeObject* type = nullptr;
  Spec* spec = nullptr;
};
constexpr int kSpecCacheBits = 8;
SpecCacheEntry g_spec_cache[std::size_t{1} << kSpecCacheBits];

Spec* find_spec_uncached(PyTypeObject* type, SpecCacheEntry& entry);

inline Spec* find_spec(PyTypeObject* type) {
  // Classes lie a few hundred bytes apart, often a multiple of a power of two: a multiplicative
  // hash spreads them where their low address bits would not.
  const std::uint64_t hashed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(type)) * 0x9E3779B97F4A7C15ULL;
  SpecCacheEntry& entry = g_spec_cache[hashed >> (64 - kSpecCacheBits)];
  if (entry.type == type) return entry.spec;
  return find_spec_uncached(type, entry);
}

__attribute__((noinline)) Spec* find_spec_uncached(PyTypeObject* type, SpecCacheEntry& entry) {
  auto& specs = registry();
  auto found = specs.find(type);
  entry.type = type;
  entry.spec = found == specs.end() ? nullptr : found->second;
  return entry.spec;
}

void raise_kind_error(const Field& field, PyObject* value) {
  varnu::pybind::set_type_error(field.expected, value);
}

// The float a float field stores for `value` (a new reference), or null with the error set: the
// records' one conversion rule, varnu._records._to_float(value, expected).
PyObject* to_float(PyObject* value, PyObject* expected) {
  struct Rule {
    PyObject* convert = nullptr;
  };
  static varnu::pybind::Once<Rule> once;
  const Rule* rule = once.get([](Rule& r) {
    return (r.convert = varnu::pybind::import_attribute("varnu._records", "_to_float")) != nullptr;
  });
  if (rule == nullptr) return nullptr;
  return PyObject_CallFunctionObjArgs(rule->convert, value, expected, nullptr);
}

// The value to store for `value` (a new reference), or null with the type error set.
PyObject* accept(const Field& field, PyObject* value) {
  if (value == Py_None && field.nullable) return Py_NewRef(value);
  // Copies pass a default not made yet on as it is; a deferred form (never handed out) is taken
  // as the value its maker makes, which the module that made it answers for.
  if ((value == g_pending && field.lazy) || is_deferred(value)) return Py_NewRef(value);
  bool ok = false;
  switch (field.kind) {
    case kAny:
      ok = true;
      break;
    case kStr:
      ok = PyUnicode_Check(value);
      break;
    case kInt:
      ok = PyLong_Check(value);  // booleans count as integers
      break;
    case kFloat:
      if (PyFloat_CheckExact(value)) return Py_NewRef(value);
      return to_float(value, field.expected);
    case kBool:
      ok = value == Py_True || value == Py_False;
      break;
    case kDict:
      ok = PyDict_Check(value);
      break;
    case kList:
      ok = PyList_Check(value);
      break;
    case kTuple:
      ok = PyTuple_Check(value);
      break;
    case kExact:
      ok = reinterpret_cast<PyObject*>(Py_TYPE(value)) == field.exact;
      break;
  }
  if (ok) return Py_NewRef(value);
  raise_kind_error(field, value);
  return nullptr;
}

PyObject** slot_of(PyObject* self, const Field& field) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + field.offset);
}

// Whether the collector may see `value` at all (the host's PyObject_IS_GC, without the call: it
// is asked for every field of every record a reader makes).
inline bool is_gc(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  return PyType_IS_GC(type) && (type->tp_is_gc == nullptr || type->tp_is_gc(value) != 0);
}

// Whether `value`, held in `field` of a record, could lie on a reference cycle through the record,
// judged as the host's maps judge their items: an object outside the collector cannot, nor can a
// tuple the collector stopped tracking (it holds none and never changes). A member of the field's
// enumeration cannot either: it lives as long as its class, so a cycle through it never becomes
// garbage. Anything else can, now or after a change the record never sees (an empty map that
// later gets an item, a record whose field is later set), so it keeps the record tracked.
inline bool may_lead_back(const Field& field, PyObject* value) {
  if (!is_gc(value)) return false;
  if (PyTuple_CheckExact(value) && !PyObject_GC_IsTracked(value)) return false;
  return field.members.empty() ||
         !std::binary_search(field.members.begin(), field.members.end(), value);
}

// After `value` was stored in `field` of `self`: the collector sees the record again when the
// value could lead back to it.
void track_for(PyObject* self, const Field& field, PyObject* value) {
  if (!PyObject_GC_IsTracked(self) && may_lead_back(field, value)) PyObject_GC_Track(self);
}

// As the host judges the items of its maps: whether `value` is or may become tracked.
bool may_be_tracked(PyObject* value) {
  return is_gc(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value));
}

// Sealing: a record built by a reader holds maps, lists and records that nothing else holds (a
// unit's per-locale targets, its tags). While that lasts, no cycle can pass through them: the
// only way to one is to read the record's field, and reading it (field_get, record_values)
// hands the collector the record and the container again before the caller sees the container.
// So such a record and what it holds alone stay outside the collector. A map or list is sealed
// only as a record's field, never as an item of another container (reading the outer container
// would hand out the inner one unseen); its items must be atoms or records sealed in turn, each
// held by it alone. Sealing goes no deeper than kSealDepth records.
constexpr int kSealDepth = 8;

bool seal_fields(const Spec& spec, PyObject* self, int depth);

// Whether `value`, held by a container or record that is being sealed, can be left outside the
// collector: an atom, or a record held by that container alone whose fields all seal.
bool seal_item(PyObject* value, int depth) {
  if (!may_be_tracked(value)) return true;
  if (Py_REFCNT(value) != 1 || depth >= kSealDepth) return false;
  Spec* spec = find_spec(Py_TYPE(value));
  if (spec == nullptr) return false;
  // A record outside the collector is sealed already: every store that could undo that tracks it.
  return !PyObject_GC_IsTracked(value) || seal_fields(*spec, value, depth + 1);
}

// Whether `value`, held by `field` of a record alone, can be left outside the collector; a map
// or list whose items all seal is taken out of it here.
bool seal_value(const Field& field, PyObject* value, int depth) {
  if (!may_lead_back(field, value)) return true;
  if (Py_REFCNT(value) != 1) return false;
  if (PyDict_CheckExact(value)) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(value, &pos, &key, &item)) {
      if (may_be_tracked(key) || !seal_item(item, depth)) return false;
    }
  } else if (PyList_CheckExact(value)) {
    const Py_ssize_t count = PyList_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (!seal_item(PyList_GET_ITEM(value, i), depth)) return false;
    }
  } else {
    return seal_item(value, depth);
  }
  if (PyObject_GC_IsTracked(value)) PyObject_GC_UnTrack(value);
  return true;
}

// A record whose fields are all set: left outside the collector when every field seals. Returns
// whether it is outside.
bool seal_fields(const Spec& spec, PyObject* self, int depth) {
  bool sealed = true;
  for (const Field& field : spec.fields) {
    PyObject* value = *slot_of(self, field);
    // Every field is looked at, so that what seals does even where another field does not.
    if (value != nullptr && !seal_value(field, value, depth)) sealed = false;
  }
  const bool tracked = PyObject_GC_IsTracked(self) != 0;
  if (!sealed) return !tracked;
  if (tracked) PyObject_GC_UnTrack(self);
  return true;
}

// Each record that the map `value` holds and the collector tracks is sealed where it can be (a
// whole document's units). Records a caller also holds elsewhere are sealed too: what a record
// holds alone is reached through its fields only.
// Seals the record `item` of a document's map where it is tracked.
void settle_value(PyObject* item) {
  if (!is_gc(item) || !PyObject_GC_IsTracked(item)) return;
  Spec* spec = find_spec(Py_TYPE(item));
  if (spec != nullptr) seal_fields(*spec, item, 0);
}

void settle_values(PyObject* value) {
  if (!PyDict_CheckExact(value)) return;
  // The records of a large document lie far apart in memory and most are sealed already, so a
  // pass is a string of cache misses on their headers: each is fetched kAhead records before it
  // is looked at, so that the fetches overlap. Nothing here runs code or changes the map.
  constexpr std::size_t kAhead = 8;
  PyObject* ahead[kAhead];
  std::size_t seen = 0;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* item;
  while (PyDict_Next(value, &pos, &key, &item)) {
    // The collector's header lies just before the object, its class pointer just after.
    __builtin_prefetch(reinterpret_cast<const char*>(item) - 2 * sizeof(void*));
    __builtin_prefetch(reinterpret_cast<const char*>(item) + sizeof(void*));
    PyObject*& slot = ahead[seen % kAhead];
    if (seen >= kAhead) settle_value(slot);
    slot = item;
    ++seen;
  }
  for (std::size_t i = seen > kAhead ? seen - kAhead : 0; i < seen; ++i) settle_value(ahead[i % kAhead]);
}

// After `value` was stored in `field`: the records of the map it is are settled where the field
// asks for it.
void settle_items(const Field& field, PyObject* value) {
  if (field.settles) settle_values(value);
}

// Whether an untracked map handed out must be tracked now. Hosts before 3.14 track a map of
// atoms again when something the collector may track is stored in it, so such a map can stay as
// it is, as the host leaves it; later hosts keep every map tracked and track none on a store.
bool untracked_map_needs_tracking(PyObject* map) {
#if PY_VERSION_HEX >= 0x030E0000
  (void)map;
  return true;
#else
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* item;
  while (PyDict_Next(map, &pos, &key, &item)) {
    if (may_be_tracked(key) || may_be_tracked(item)) return true;
  }
  return false;
#endif
}

// Before `value`, held in `field` of `self`, is handed to a caller: a map or list sealed inside the
// record goes back to the collector, and so does the record when the value could lead back to
// it. From here on a store into the container is seen by the collector as for any other.
void expose(PyObject* self, const Field& field, PyObject* value) {
  if (!is_gc(value)) return;
  if (!PyObject_GC_IsTracked(value)) {
    if (PyList_CheckExact(value) ||
        (PyDict_CheckExact(value) && untracked_map_needs_tracking(value))) {
      PyObject_GC_Track(value);
    }
  }
  track_for(self, field, value);
}

// A deferred value: how to make the value and end the payload, the payload itself just after
// (in the form's own memory: one allocation of the host's small-object allocator, beside the
// header that freeing reads anyway). Outside the collector: the payload holds nothing it
// tracks.
struct Deferred {
  PyObject_HEAD
  varnu::pybind::DeferredMake make;
  varnu::pybind::DeferredRelease release;
};

void* payload_of(Deferred* d) { return d + 1; }

void deferred_dealloc(PyObject* self) {
  auto* d = reinterpret_cast<Deferred*>(self);
  if (d->release != nullptr) d->release(payload_of(d));
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot deferred_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(deferred_dealloc)},
    {0, nullptr},
};

PyType_Spec deferred_spec = {
    "varnu._native.RecordDeferred",
    static_cast<int>(sizeof(Deferred)),
    0,
    Py_TPFLAGS_DEFAULT,
    deferred_slots,
};

// A deferred form with room for a payload of `size` bytes; the caller builds the payload at
// `*payload` before the form is stored anywhere.
PyObject* make_deferred(std::size_t size, varnu::pybind::DeferredMake make, varnu::pybind::DeferredRelease release,
                        void** payload) {
  static_assert(sizeof(Deferred) % varnu::pybind::kDeferredPayloadAlign == 0);
  if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX) - sizeof(Deferred)) {
    PyErr_NoMemory();
    return nullptr;
  }
  auto* d = static_cast<Deferred*>(PyObject_Malloc(sizeof(Deferred) + size));
  if (d == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  PyObject_Init(reinterpret_cast<PyObject*>(d), g_deferred);
  d->make = make;
  d->release = release;
  *payload = payload_of(d);
  return reinterpret_cast<PyObject*>(d);
}

const void* deferred_payload(PyObject* form, varnu::pybind::DeferredMake make) {
  if (form == nullptr || !is_deferred(form)) return nullptr;
  auto* d = reinterpret_cast<Deferred*>(form);
  return d->make == make ? payload_of(d) : nullptr;
}

// The form being made whose only holder is the slot it is made for (made_alone), else null.
Deferred* g_made_alone = nullptr;

bool made_alone(const void* payload) { return g_made_alone != nullptr && payload_of(g_made_alone) == payload; }

// A one-entry map not made yet (RecordCore::one_entry_map).
struct OneEntry {
  PyObject* key;
  PyObject* value;
};

PyObject* make_one_entry(void* payload) {
  const auto* entry = static_cast<const OneEntry*>(payload);
  PyObject* map = PyDict_New();
  if (map != nullptr && PyDict_SetItem(map, entry->key, entry->value) != 0) Py_CLEAR(map);
  return map;
}

void release_one_entry(void* payload) {
  auto* entry = static_cast<OneEntry*>(payload);
  Py_DECREF(entry->key);
  Py_DECREF(entry->value);
}

PyObject* one_entry_map(PyObject* key, PyObject* value) {
  if (key == nullptr || value == nullptr || !PyUnicode_CheckExact(key)) {
    PyErr_SetString(PyExc_SystemError, "a one-entry map needs a str key and a value");
    return nullptr;
  }
  void* payload = nullptr;
  PyObject* form = make_deferred(sizeof(OneEntry), &make_one_entry, &release_one_entry, &payload);
  if (form != nullptr) new (payload) OneEntry{Py_NewRef(key), Py_NewRef(value)};
  return form;
}

bool one_entry(PyObject* form, PyObject** key, PyObject** value) {
  const auto* entry = static_cast<const OneEntry*>(deferred_payload(form, &make_one_entry));
  if (entry == nullptr) return false;
  *key = entry->key;
  *value = entry->value;
  return true;
}

// The value of `field` of `self` whose slot holds a deferred form: made, stored in its place and
// judged as a store (borrowed; null with the error set). Making it runs no Python code of its
// own, but a collection its allocations start may run a finalizer that reads the field first.
PyObject* resolve_field(PyObject* self, const Field& field) {
  PyObject** slot = slot_of(self, field);
  PyObject* form = *slot;
  auto* d = reinterpret_cast<Deferred*>(form);
  // Held across the making: an allocation may start a collection whose finalizers read the
  // field, which stores the value and lets the slot's form go while it is still being read.
  Py_INCREF(form);
  // Held by the slot and here alone, the form goes once made: its maker may hand out what it holds.
  Deferred* const outer = std::exchange(g_made_alone, Py_REFCNT(form) == 2 ? d : nullptr);
  PyObject* made = d->make(payload_of(d));
  g_made_alone = outer;
  if (made == nullptr) {
    Py_DECREF(form);
    return nullptr;
  }
  if (*slot != form) {  // read meanwhile: the value stored then is the field's
    Py_DECREF(made);
    Py_DECREF(form);
    return *slot;
  }
  *slot = made;
  Py_DECREF(form);  // the slot's reference
  Py_DECREF(form);  // ours
  track_for(self, field, made);
  return made;
}

// resolve of the record core: by the slot's offset.
PyObject* resolve_offset(PyObject* record, Py_ssize_t offset) {
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset);
  if (value == nullptr || !is_deferred(value)) return value;
  Spec* spec = find_spec(Py_TYPE(record));
  if (spec != nullptr) {
    for (const Field& field : spec->fields) {
      if (field.offset == offset) return resolve_field(record, field);
    }
  }
  PyErr_SetString(PyExc_SystemError, "a deferred value outside a record field");
  return nullptr;
}

Py_ssize_t field_index(const Spec& spec, PyObject* name) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(spec.fields.size());
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (spec.fields[i].name == name) return i;
  }
  if (!PyUnicode_Check(name)) return -1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PyUnicode_Compare(spec.fields[i].name, name) == 0) return i;
  }
  return -1;
}

void refuse_instance(PyTypeObject* type) {
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
  if (module == nullptr) return;
  PyObject* qualname = PyType_GetQualName(type);
  if (qualname != nullptr) {
    PyErr_Format(PyExc_TypeError, "cannot create '%S.%S' instances", module, qualname);
    Py_DECREF(qualname);
  }
  Py_DECREF(module);
}

PyObject* build(Spec* spec, PyObject* const* values);

// The fresh default of a lazy field, made now (a new reference).
PyObject* make_default(const Field& field) {
  switch (field.default_kind) {
    case kFreshDict:
      return PyDict_New();
    case kFreshList:
      return PyList_New(0);
    default: {
      PyObject* none[kMaxFields] = {};
      return build(field.nested, none);
    }
  }
}

// An omitted field's value (a new reference).
PyObject* default_of(const Field& field) {
  if (field.lazy) return Py_NewRef(g_pending);
  switch (field.default_kind) {
    case kValue:
      return Py_NewRef(field.default_value);
    case kFreshDict:
      return PyDict_New();
    case kFreshList:
      return PyList_New(0);
    case kFreshCall: {
      Spec* nested = find_spec(reinterpret_cast<PyTypeObject*>(field.default_value));
      if (nested != nullptr) {
        PyObject* none[kMaxFields] = {};
        return build(nested, none);
      }
      return PyObject_CallNoArgs(field.default_value);
    }
    case kRequired:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "a required record field has no default");
  return nullptr;
}

// Checks the collected arguments (null for omitted) in declaration order, then makes the
// record. Nothing is allocated for the record before every field passed.
PyObject* build(Spec* spec, PyObject* const* values) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(spec->fields.size());
  PyObject* accepted[kMaxFields];
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Field& field = spec->fields[i];
    PyObject* value;
    if (values[i] == nullptr) {
      if (field.default_kind == kRequired) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%U'",
                     spec->type->tp_name, field.name);
        value = nullptr;
      } else {
        value = default_of(field);
      }
    } else {
      value = accept(field, values[i]);
    }
    if (value == nullptr) {
      for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(accepted[j]);
      return nullptr;
    }
    accepted[i] = value;
  }
  PyObject* self = spec->type->tp_alloc(spec->type, 0);
  if (self == nullptr) {
    for (Py_ssize_t i = 0; i < count; ++i) Py_DECREF(accepted[i]);
    return nullptr;
  }
  bool may_lead_back_to_self = false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Field& field = spec->fields[i];
    *slot_of(self, field) = accepted[i];
    may_lead_back_to_self = may_lead_back_to_self || may_lead_back(field, accepted[i]);
    settle_items(field, accepted[i]);
  }
  if (!may_lead_back_to_self) PyObject_GC_UnTrack(self);
  return self;
}

// Places one keyword argument; false with the error set when it names no field or a field
// already given.
bool place_keyword(const Spec& spec, PyObject* name, PyObject* value, PyObject** values) {
  Py_ssize_t index = field_index(spec, name);
  if (index < 0) {
    // %U reads a text's characters without calling a subclass's __str__.
    if (PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                   spec.type->tp_name, name);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", spec.type->tp_name);
    }
    return false;
  }
  if (values[index] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                 spec.type->tp_name, spec.fields[index].name);
    return false;
  }
  values[index] = value;
  return true;
}

bool place_positional(const Spec& spec, PyObject* const* args, Py_ssize_t nargs,
                      PyObject** values) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(spec.fields.size());
  if (nargs > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)",
                 spec.type->tp_name, count, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
  return true;
}

// Calling a registered class: the host hands the arguments over without packing them.
PyObject* record_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
  auto* type = reinterpret_cast<PyTypeObject*>(callable);
  Spec* spec = find_spec(type);
  if (spec == nullptr) {
    refuse_instance(type);
    return nullptr;
  }
  PyObject* values[kMaxFields] = {};
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!place_positional(*spec, args, nargs, values)) return nullptr;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      if (!place_keyword(*spec, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], values)) {
        return nullptr;
      }
    }
  }
  return build(spec, values);
}

// The same through the classic slot: `cls.__new__(cls, ...)`, `type.__call__(cls, ...)`, and
// every call of the class should the host not use the class's vectorcall entry. Classes derived
// from a record are refused.
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Spec* spec = find_spec(type);
  if (spec == nullptr) {
    refuse_instance(type);
    return nullptr;
  }
  PyObject* values[kMaxFields] = {};
  if (!place_positional(*spec, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), values)) {
    return nullptr;
  }
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) return build(spec, values);
  // The keyword map's values are borrowed from a map that Python code run by a check could
  // change, so the record holds its own references to every value until it is built.
  const Py_ssize_t count = static_cast<Py_ssize_t>(spec->fields.size());
  PyObject* held[kMaxFields] = {};
  PyObject* result = nullptr;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  bool placed = true;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!place_keyword(*spec, key, value, values)) {
      placed = false;
      break;
    }
  }
  if (placed) {
    for (Py_ssize_t i = 0; i < count; ++i) held[i] = Py_XNewRef(values[i]);
    result = build(spec, held);
    for (Py_ssize_t i = 0; i < count; ++i) Py_XDECREF(held[i]);
  }
  return result;
}

int record_setattro(PyObject* self, PyObject* name, PyObject* value) {
  Spec* spec = find_spec(Py_TYPE(self));
  if (spec != nullptr) {
    Py_ssize_t index = field_index(*spec, name);
    if (index >= 0) {
      const Field& field = spec->fields[index];
      if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "'%s' object attribute '%U' cannot be deleted",
                     Py_TYPE(self)->tp_name, field.name);
        return -1;
      }
      PyObject* stored = accept(field, value);
      if (stored == nullptr) return -1;
      Py_XSETREF(*slot_of(self, field), stored);
      track_for(self, field, stored);
      settle_items(field, stored);
      return 0;
    }
  }
  return PyObject_GenericSetAttr(self, name, value);
}

// The descriptor of one field, in place of the slot's own: a store through it (unpickling, deep
// copies, a caller's `__set__`) tracks the record as an assignment does, and reading a field whose
// default is still pending makes the default. Everything else (its checks of the instance, the
// errors of an empty slot, names, text form) is the slot descriptor's, which it keeps.
struct FieldDescr {
  PyObject_HEAD
  PyObject* member;  // the slot's own descriptor
  Spec* spec;
  Py_ssize_t index;
};

PyObject* field_get(PyObject* self, PyObject* obj, PyObject* type) {
  auto* descr = reinterpret_cast<FieldDescr*>(self);
  // Read through the class, the field is this descriptor (so that its __set__ is this one's).
  if (obj == nullptr) return Py_NewRef(self);
  if (Py_TYPE(obj) == descr->spec->type) {
    const Field& field = descr->spec->fields[descr->index];
    PyObject** slot = slot_of(obj, field);
    PyObject* value = *slot;
    if (value != nullptr && is_deferred(value)) {
      value = resolve_field(obj, field);
      return Py_XNewRef(value);
    }
    if (value != nullptr) {
      if (value != g_pending || !field.lazy) {
        expose(obj, field, value);
        return Py_NewRef(value);
      }
      PyObject* made = make_default(field);
      if (made == nullptr) return nullptr;
      // Making it may have run code (a collection's finalizers) that set the field meanwhile.
      if (*slot != g_pending) {
        Py_DECREF(made);
        return field_get(self, obj, type);
      }
      *slot = made;
      Py_DECREF(value);
      track_for(obj, field, made);
      return Py_NewRef(made);
    }
  }
  return Py_TYPE(descr->member)->tp_descr_get(descr->member, obj, type);
}

int field_set(PyObject* self, PyObject* obj, PyObject* value) {
  auto* descr = reinterpret_cast<FieldDescr*>(self);
  if (Py_TYPE(descr->member)->tp_descr_set(descr->member, obj, value) < 0) return -1;
  // The slot descriptor accepted `obj`: it is an instance of the record class.
  if (value != nullptr) {
    const Field& field = descr->spec->fields[descr->index];
    track_for(obj, field, value);
    settle_items(field, value);
  }
  return 0;
}

// Other attributes (__name__, __qualname__, __objclass__) are the slot descriptor's.
PyObject* field_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(reinterpret_cast<FieldDescr*>(self)->member, name);
}

PyObject* field_repr(PyObject* self) {
  return PyObject_Repr(reinterpret_cast<FieldDescr*>(self)->member);
}

void field_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<FieldDescr*>(self)->member);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot field_descr_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(field_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(field_set)},
    {Py_tp_getattro, reinterpret_cast<void*>(field_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(field_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(field_dealloc)},
    {0, nullptr},
};

PyType_Spec field_descr_spec = {
    "varnu._native.RecordField",
    static_cast<int>(sizeof(FieldDescr)),
    0,
    Py_TPFLAGS_DEFAULT,
    field_descr_slots,
};

PyTypeObject* g_field_descr = nullptr;

void record_dealloc(PyObject* self) {
  // Reached from the slotted subclass's deallocator once its slots are cleared; the base is
  // a heap type, so it gives back the reference that allocation took on the type.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The deallocator of a registered class, in place of the host's generic one for slotted
// classes: a whole document frees a few records per unit, and the generic one walks the
// class's member table and its bases for each record, while the registered field table
// already lists them. It does what the generic one does for such a class (no attribute map, no weak references:
// registration checks): a finalizer a caller gave the class runs first, the trashcan bounds
// the depth of records freed inside records, then every field is released.
void registered_dealloc(PyObject* self);

// The record's fields released and its memory given back; nothing when a finalizer kept the
// record alive.
void release_record(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_finalize != nullptr) {
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
  }
  // A class derived from a registered one reaches here from the host's deallocator once its
  // own slots are cleared (such records are never made; the fields are cleared all the same).
  PyTypeObject* owner = type;
  Spec* spec = find_spec(owner);
  while (spec == nullptr && owner->tp_base != nullptr) {
    owner = owner->tp_base;
    spec = find_spec(owner);
  }
  if (spec != nullptr) {
    char* base = reinterpret_cast<char*>(self);
    for (const Py_ssize_t offset : spec->offsets) Py_CLEAR(*reinterpret_cast<PyObject**>(base + offset));
  }
  type->tp_free(self);
  Py_DECREF(type);
}

// Records freed inside records are nested this deep before the host's trashcan takes over,
// which bounds the stack (a chain of records held in fields) at the price of a few calls per
// record: most records of a document are freed at a depth of one or two. The count needs the
// interpreter's lock; it is only a bound, so a finalizer that lets another thread free records
// meanwhile merely brings the trashcan in sooner.
constexpr int kDirectFreeDepth = 32;
#ifndef Py_GIL_DISABLED
int g_free_depth = 0;
#endif

void registered_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
#ifndef Py_GIL_DISABLED
  if (g_free_depth < kDirectFreeDepth) {
    ++g_free_depth;
    release_record(self);
    --g_free_depth;
    return;
  }
#endif
  Py_TRASHCAN_BEGIN(self, registered_dealloc)
  release_record(self);
  Py_TRASHCAN_END
}

PyType_Slot record_base_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(record_new)},
    {Py_tp_setattro, reinterpret_cast<void*>(record_setattro)},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
    {Py_tp_doc, const_cast<char*>("Base of the model's checked records.")},
    {0, nullptr},
};

PyType_Spec record_base_spec = {
    "varnu._native.RecordBase",
    static_cast<int>(sizeof(PyObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    record_base_slots,
};

namespace py = pybind11;

int int_item(PyObject* tuple, Py_ssize_t index) {
  long value = PyLong_AsLong(PyTuple_GET_ITEM(tuple, index));
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<int>(value);
}

// The class's own attribute map (a new reference). From 3.12 on the host asks for the call;
// for classes made by a class statement the field is the same map.
py::object class_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* dict = PyType_GetDict(type);
#else
  PyObject* dict = Py_XNewRef(type->tp_dict);
#endif
  if (dict == nullptr) throw py::type_error("a class without an attribute map");
  return py::reinterpret_steal<py::object>(dict);
}

// Whether the registered deallocator frees everything an instance of `type` holds: no attribute
// map, no weak references, no legacy finalizer, and every writable object slot of the class and
// its bases (those the host's deallocator would clear) one of the registered fields. Asked before
// the field descriptors replace the slots' own in the class.
bool fields_cover_slots(PyTypeObject* type, const Spec& spec) {
  if (type->tp_dictoffset != 0 || type->tp_weaklistoffset != 0 || type->tp_del != nullptr ||
      !PyType_IS_GC(type) || type->tp_free != PyObject_GC_Del) {
    return false;
  }
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (base == g_record_base) break;
    // Only heap classes between the record and its native base add slots.
    if ((base->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) return false;
    py::object dict = class_dict(base);
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
      if (!Py_IS_TYPE(value, &PyMemberDescr_Type)) continue;
      const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(value)->d_member;
      if (member->type != T_OBJECT_EX || (member->flags & READONLY) != 0) continue;
      const bool field = std::any_of(spec.fields.begin(), spec.fields.end(),
                                     [&](const Field& f) { return f.offset == member->offset; });
      if (!field) return false;
    }
  }
  return true;
}

// fields: one tuple per field, in declaration order:
// (name, kind code, exact class or None, nullable, check text, default kind code, default or
// factory, members, settles), the codes those of FIELD_KINDS and DEFAULT_KINDS, members the
// tuple of an enumeration field's members (empty for other fields), settles whether a store of
// the field settles the records of the map it holds.
void register_record(py::object cls, py::tuple fields) {
  if (!PyType_Check(cls.ptr()) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()), g_record_base)) {
    throw py::type_error("a subclass of RecordBase expected");
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (find_spec(type) != nullptr) throw py::value_error("record class already registered");
  if (static_cast<Py_ssize_t>(fields.size()) > kMaxFields) {
    throw py::value_error("too many record fields");
  }
  auto spec = std::make_unique<Spec>();
  spec->type = type;
  py::object dict = class_dict(type);
  for (py::handle item : fields) {
    PyObject* entry = item.ptr();
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 9) {
      throw py::type_error("field entries are 9-tuples");
    }
    Field field;
    PyObject* name = PyTuple_GET_ITEM(entry, 0);
    if (!PyUnicode_CheckExact(name)) throw py::type_error("field names are texts");
    Py_INCREF(name);
    PyUnicode_InternInPlace(&name);
    field.name = name;
    const int kind = int_item(entry, 1);
    if (kind < 0 || kind >= static_cast<int>(varnu::records::kFieldKindNames.size()))
      throw py::value_error("unknown field kind");
    field.kind = static_cast<Kind>(kind);
    PyObject* exact = PyTuple_GET_ITEM(entry, 2);
    if (field.kind == kExact) {
      if (!PyType_Check(exact)) throw py::type_error("exact kinds are classes");
      field.exact = Py_NewRef(exact);
    }
    field.nullable = PyObject_IsTrue(PyTuple_GET_ITEM(entry, 3)) == 1;
    field.expected = Py_NewRef(PyTuple_GET_ITEM(entry, 4));
    const int default_kind = int_item(entry, 5);
    if (default_kind < 0 || default_kind >= static_cast<int>(varnu::records::kDefaultKindNames.size()))
      throw py::value_error("unknown default kind");
    field.default_kind = static_cast<DefaultKind>(default_kind);
    field.default_value = Py_NewRef(PyTuple_GET_ITEM(entry, 6));
    // A fresh map or list, or a fresh record of a registered class (made without running any
    // code), waits until it is read; another factory is called at construction, as asked.
    if (field.default_kind == kFreshDict || field.default_kind == kFreshList) {
      field.lazy = true;
    } else if (field.default_kind == kFreshCall && PyType_Check(field.default_value)) {
      field.nested = find_spec(reinterpret_cast<PyTypeObject*>(field.default_value));
      field.lazy = field.nested != nullptr;
    }
    PyObject* members = PyTuple_GET_ITEM(entry, 7);
    if (!PyTuple_Check(members)) throw py::type_error("members are a tuple");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(members); ++i)
      field.members.push_back(Py_NewRef(PyTuple_GET_ITEM(members, i)));
    std::sort(field.members.begin(), field.members.end());
    field.settles = PyObject_IsTrue(PyTuple_GET_ITEM(entry, 8)) == 1;
    PyObject* descriptor = PyDict_GetItemWithError(dict.ptr(), name);
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type) ||
        reinterpret_cast<PyDescrObject*>(descriptor)->d_type != type) {
      if (PyErr_Occurred()) throw py::error_already_set();
      throw py::type_error("every field must be a slot of the class");
    }
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
    // Stores go straight into the slot: it must be a writable object slot of this class.
    if (member->type != T_OBJECT_EX || (member->flags & READONLY) != 0) {
      throw py::type_error("every field must be a writable object slot");
    }
    if (member->offset < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
        member->offset + static_cast<Py_ssize_t>(sizeof(PyObject*)) > type->tp_basicsize) {
      throw py::value_error("slot outside the instance");
    }
    field.offset = member->offset;
    spec->fields.push_back(field);
    spec->offsets.push_back(field.offset);
  }
  // Every field's slot descriptor gives way to a field descriptor that keeps it (see FieldDescr).
  std::vector<py::object> descriptors;
  for (std::size_t i = 0; i < spec->fields.size(); ++i) {
    FieldDescr* descr = PyObject_New(FieldDescr, g_field_descr);
    if (descr == nullptr) throw py::error_already_set();
    descr->member = Py_NewRef(PyDict_GetItem(dict.ptr(), spec->fields[i].name));
    descr->spec = spec.get();
    descr->index = static_cast<Py_ssize_t>(i);
    descriptors.push_back(py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(descr)));
  }
  const bool own_dealloc = fields_cover_slots(type, *spec);
  Py_INCREF(type);
  Spec* registered = registry()[type] = spec.release();
  for (SpecCacheEntry& entry : g_spec_cache) entry = SpecCacheEntry{};
  for (std::size_t i = 0; i < registered->fields.size(); ++i) {
    if (PyObject_SetAttr(cls.ptr(), registered->fields[i].name, descriptors[i].ptr()) != 0)
      throw py::error_already_set();
  }
  // Calls of the class go straight to the constructor, without packing the arguments. The
  // field is the documented entry for calls of a class (3.9 on) and is never inherited, so a
  // derived class keeps the refusing path. It must behave as the host's own class call, which
  // runs tp_new (record_new, the same construction) and then the inherited no-op initialiser:
  // a host that ignored it would build the same records, only slower.
  type->tp_vectorcall = record_vectorcall;
  if (own_dealloc) type->tp_dealloc = registered_dealloc;
}

// An instance with no field set, for unpickling and deep copies, which fill it afterwards.
py::object record_blank(py::object cls) {
  if (!PyType_Check(cls.ptr())) throw py::type_error("a record class expected");
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (find_spec(type) == nullptr) {
    refuse_instance(type);
    throw py::error_already_set();
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw py::error_already_set();
  // Holds nothing yet; each field stored later tracks it where it must.
  PyObject_GC_UnTrack(self);
  return py::reinterpret_steal<py::object>(self);
}

// The field values of a registered record as its slots hold them, a pending default as the
// stand-in (for copies, which pass it on); the error of reading an empty slot where one is.
py::tuple record_values(py::object record) {
  Spec* spec = find_spec(Py_TYPE(record.ptr()));
  if (spec == nullptr) throw py::type_error("a registered record expected");
  const Py_ssize_t count = static_cast<Py_ssize_t>(spec->fields.size());
  py::tuple values(count);
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Field& field = spec->fields[i];
    PyObject* value = *slot_of(record.ptr(), field);
    if (value != nullptr && is_deferred(value)) {
      value = resolve_field(record.ptr(), field);
      if (value == nullptr) throw py::error_already_set();
    }
    if (value == nullptr) {
      // Reading it gives the host's error for an empty slot.
      py::object read = py::reinterpret_steal<py::object>(PyObject_GetAttr(record.ptr(), field.name));
      if (!read) throw py::error_already_set();
      PyTuple_SET_ITEM(values.ptr(), i, read.release().ptr());
      continue;
    }
    // The values are handed out: what was sealed inside the record goes back to the collector.
    expose(record.ptr(), field, value);
    PyTuple_SET_ITEM(values.ptr(), i, Py_NewRef(value));
  }
  return values;
}

// A record made from all its field values in order, without a call of the class: for other
// modules' hot paths. The checks are build's, as for a call with the values given positionally.
PyObject* construct_record(PyObject* cls, PyObject* const* values, Py_ssize_t count) {
  Spec* spec = PyType_Check(cls) ? find_spec(reinterpret_cast<PyTypeObject*>(cls)) : nullptr;
  if (spec == nullptr || count != static_cast<Py_ssize_t>(spec->fields.size())) {
    return PyObject_Vectorcall(cls, values, static_cast<size_t>(count), nullptr);
  }
  return build(spec, values);
}

Py_ssize_t field_offset(PyObject* cls, const char* name) {
  Spec* spec = PyType_Check(cls) ? find_spec(reinterpret_cast<PyTypeObject*>(cls)) : nullptr;
  if (spec == nullptr) return -1;
  for (const Field& field : spec->fields) {
    if (PyUnicode_CompareWithASCIIString(field.name, name) == 0) return field.offset;
  }
  return -1;
}

void settle_record(PyObject* record) {
  // A record outside the collector is sealed already: every store that could undo that tracks it.
  if (!is_gc(record) || !PyObject_GC_IsTracked(record)) return;
  Spec* spec = find_spec(Py_TYPE(record));
  if (spec != nullptr) seal_fields(*spec, record, 0);
}

void bind_records(py::module_& m) {
  g_pending = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  if (g_pending == nullptr) throw py::error_already_set();
  PyObject* field_type = PyType_FromSpec(&field_descr_spec);
  if (field_type == nullptr) throw py::error_already_set();
  g_field_descr = reinterpret_cast<PyTypeObject*>(field_type);
  PyObject* base = PyType_FromSpec(&record_base_spec);
  if (base == nullptr) throw py::error_already_set();
  g_record_base = reinterpret_cast<PyTypeObject*>(base);
  PyObject* deferred_type = PyType_FromSpec(&deferred_spec);
  if (deferred_type == nullptr) throw py::error_already_set();
  g_deferred = reinterpret_cast<PyTypeObject*>(deferred_type);
  m.add_object("RecordBase", py::reinterpret_steal<py::object>(base));
  m.def("record_register", &register_record, py::arg("cls"), py::arg("fields"),
        "Hand a slotted record class's fields to the native constructor and checks.");
  m.def("record_blank", &record_blank, py::arg("cls"),
        "A registered record with no field set yet.");
  m.def("record_values", &record_values, py::arg("record"),
        "A registered record's field values as held, a default not made yet as the stand-in.");
  m.def(
      "record_deferred_fields",
      [](py::object record) {
        Spec* spec = find_spec(Py_TYPE(record.ptr()));
        if (spec == nullptr) throw py::type_error("a registered record expected");
        py::list names;
        for (const Field& field : spec->fields) {
          PyObject* value = *slot_of(record.ptr(), field);
          if (value != nullptr && is_deferred(value)) names.append(py::reinterpret_borrow<py::object>(field.name));
        }
        return py::tuple(names);
      },
      py::arg("record"), "The names of a registered record's fields whose values are not made yet (for tests).");
  m.add_object("record_pending", py::reinterpret_borrow<py::object>(g_pending));
  m.def("record_settle_values", [](py::dict mapping) { settle_values(mapping.ptr()); },
        py::arg("mapping"),
        "Seal the records a map holds where nothing of anyone else's is held by them alone.");
  py::dict field_kinds, default_kinds;
  for (std::size_t i = 0; i < varnu::records::kFieldKindNames.size(); ++i)
    field_kinds[py::str(std::string(varnu::records::kFieldKindNames[i]))] = i;
  for (std::size_t i = 0; i < varnu::records::kDefaultKindNames.size(); ++i)
    default_kinds[py::str(std::string(varnu::records::kDefaultKindNames[i]))] = i;
  static varnu::pybind::RecordCore core;
  core.construct = &construct_record;
  core.field_offset = &field_offset;
  core.settle = &settle_record;
  core.pending = g_pending;
  core.defer = &make_deferred;
  core.deferred_type = g_deferred;
  core.resolve = &resolve_offset;
  core.deferred_payload = &deferred_payload;
  core.made_alone = &made_alone;
  core.one_entry_map = &one_entry_map;
  core.one_entry = &one_entry;
  PyObject* capsule =
      PyCapsule_New(reinterpret_cast<void*>(&core), varnu::pybind::kRecordConstructCapsule,
                    nullptr);
  if (capsule == nullptr) throw py::error_already_set();
  m.add_object("_record_construct", py::reinterpret_steal<py::object>(capsule));
  m.attr("FIELD_KINDS") = field_kinds;
  m.attr("DEFAULT_KINDS") = default_kinds;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_records);
