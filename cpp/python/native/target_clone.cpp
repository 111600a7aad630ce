// A unit copied down to one target in one native call: what varnu.data._clone does in Python,
// for the model's own records, so that a split costs what a render costs.
//
// The copy follows the records' generic copier field by field (the plan comes from
// varnu._records.copy_plan, so both copy the same way): records, and the maps and lists of a
// record's own fields, are new; texts, numbers, members and free values are shared. A field never
// read yet stays unmade in the copy, and a deferred form is shared (it is immutable: each record
// makes its own value of it). The copy is settled, so a unit that holds nothing of anyone else's
// stays out of the cycle collector, as the readers' units do.
//
// Anything outside the plain shapes (a subclass, a container of another type, a deferred form
// where the reduction must look inside) is declined: the caller then takes the Python road, which
// copies the same way and raises the errors the checks name.

#include <pybind11/pybind11.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/fresh_placeholders_api.hpp"
#include "common/model.hpp"
#include "common/once.hpp"
#include "common/record_construct.hpp"
#include "common/targets.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vp = varnu::pybind;

namespace {

// The codes of varnu._records.copy_plan.
enum How : int { kShared = 0, kRecord = 1, kDict = 2, kList = 3, kRecordDict = 4, kRecordList = 5 };

struct Declined {};

struct CopyField {
  std::string name;
  Py_ssize_t offset = -1;
  int how = kShared;
  std::vector<PyTypeObject*> classes;
};

struct CopyClass {
  PyTypeObject* type = nullptr;
  std::vector<CopyField> fields;

  Py_ssize_t offset(const char* name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.offset;
    return -1;
  }
};

// The plans of the model's records, set once by varnu.data._clone; they live for the process, as
// the classes do.
std::vector<CopyClass>* g_plans = nullptr;
PyObject* g_unknown = nullptr;  // TranslationStatus.UNKNOWN

struct Places {
  const CopyClass* data = nullptr;
  const CopyClass* target = nullptr;
  const CopyClass* meta = nullptr;
  const CopyClass* tags = nullptr;
  const CopyClass* target_tags = nullptr;
  // Data
  Py_ssize_t d_target, d_targets, d_status, d_plural, d_meta, d_comments, d_extensions, d_tags;
  // TargetData
  Py_ssize_t t_text, t_status, t_tags, t_plural, t_meta, t_comments, t_extensions;
  // Tags, TargetTags, Meta
  Py_ssize_t g_target_map, g_target_parts, tt_map, tt_parts, m_extensions;
};
Places g_places;
bool g_ready = false;

const vp::RecordCore& core() {
  const vp::RecordCore* found = vp::record_core();
  if (found == nullptr) throw py::error_already_set();
  return *found;
}

const CopyClass* plan_of(PyTypeObject* type) {
  for (const auto& c : *g_plans)
    if (c.type == type) return &c;
  return nullptr;
}

inline PyObject*& slot(PyObject* record, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset);
}

// A new reference, owned until released or handed on.
inline py::object owned(PyObject* p) { return py::reinterpret_steal<py::object>(p); }

inline PyObject* checked(PyObject* made) {
  if (made == nullptr) throw py::error_already_set();
  return made;
}

// Replace the slot of a record this module made (and nothing else holds yet) with `value`, a new
// reference it takes.
void put(PyObject* record, Py_ssize_t offset, PyObject* value) {
  PyObject* old = slot(record, offset);
  slot(record, offset) = value;
  Py_XDECREF(old);
}

inline bool unmade(PyObject* value) {
  return value == core().pending || Py_TYPE(value) == core().deferred_type;
}

inline bool deferred(PyObject* value) { return Py_TYPE(value) == core().deferred_type; }

PyObject* copy_record(PyObject* record, const CopyClass& plan, Py_ssize_t skip_a = -1, Py_ssize_t skip_b = -1);

const CopyClass& element_plan(const CopyField& field, PyObject* item) {
  for (PyTypeObject* type : field.classes)
    if (Py_TYPE(item) == type) {
      const CopyClass* plan = plan_of(type);
      if (plan != nullptr) return *plan;
    }
  throw Declined{};
}

PyObject* copy_value(const CopyField& field, PyObject* value) {
  if (value == nullptr) throw Declined{};  // a slot never filled: the Python road says so
  PyObject *only_key, *only_item;
  if (field.how == kRecordDict && vp::one_entry(value, &only_key, &only_item)) {
    // A map of one record not made yet: the copy gets a map of that record's copy, for the form
    // would hand both maps the one record.
    py::object held_item = owned(Py_NewRef(only_item));
    py::object made = owned(copy_record(only_item, element_plan(field, only_item)));
    py::object copy = owned(checked(PyDict_New()));
    if (PyDict_SetItem(copy.ptr(), only_key, made.ptr()) < 0) throw py::error_already_set();
    return copy.release().ptr();
  }
  // A one-entry map of atoms is the same map for both: each makes its own from it.
  if (field.how == kShared || unmade(value)) return Py_NewRef(value);
  switch (field.how) {
    case kRecord:
      if (value == Py_None) return Py_NewRef(value);
      return copy_record(value, element_plan(field, value));
    case kDict:
      if (!PyDict_CheckExact(value)) throw Declined{};
      return checked(PyDict_Copy(value));
    case kList:
      if (!PyList_CheckExact(value)) throw Declined{};
      return checked(PyList_GetSlice(value, 0, PyList_GET_SIZE(value)));
    case kRecordDict: {
      if (!PyDict_CheckExact(value)) throw Declined{};
      py::object copy = owned(checked(PyDict_New()));
      const Py_ssize_t size = PyDict_GET_SIZE(value);
      Py_ssize_t at = 0;
      PyObject *key, *item;
      while (PyDict_Next(value, &at, &key, &item)) {
        if (!PyUnicode_Check(key)) throw Declined{};
        py::object held_key = owned(Py_NewRef(key)), held_item = owned(Py_NewRef(item));
        py::object made = owned(copy_record(item, element_plan(field, item)));
        if (PyDict_SetItem(copy.ptr(), key, made.ptr()) < 0) throw py::error_already_set();
        // A map changed meanwhile: the Python road stops with the interpreter's own error.
        if (PyDict_GET_SIZE(value) != size) throw Declined{};
      }
      return copy.release().ptr();
    }
    case kRecordList: {
      if (!PyList_CheckExact(value)) throw Declined{};
      const Py_ssize_t size = PyList_GET_SIZE(value);
      py::object copy = owned(checked(PyList_New(size)));
      for (Py_ssize_t i = 0; i < size; ++i) {
        if (PyList_GET_SIZE(value) != size) throw Declined{};
        PyObject* item = PyList_GET_ITEM(value, i);
        py::object held = owned(Py_NewRef(item));
        PyList_SET_ITEM(copy.ptr(), i, copy_record(item, element_plan(field, item)));
      }
      if (PyList_GET_SIZE(value) != size) throw Declined{};
      return copy.release().ptr();
    }
    default:
      throw Declined{};
  }
}

// A new record of `plan`'s class, every field copied; the fields at `skip_a` and `skip_b` hold
// None for the caller to fill. Not settled.
PyObject* copy_record(PyObject* record, const CopyClass& plan, Py_ssize_t skip_a, Py_ssize_t skip_b) {
  PyTypeObject* type = plan.type;
  py::object copy = owned(checked(type->tp_alloc(type, 0)));
  // Every slot holds a reference from here on, so that a failure frees a whole record.
  for (const auto& f : plan.fields) slot(copy.ptr(), f.offset) = Py_NewRef(Py_None);
  for (const auto& f : plan.fields) {
    if (f.offset == skip_a || f.offset == skip_b) continue;
    put(copy.ptr(), f.offset, copy_value(f, slot(record, f.offset)));
  }
  return copy.release().ptr();
}

// The value of a field the reduction reads: the slot's content, null for a fresh default not made
// yet; declined for a deferred form (only reading it through the record makes it).
PyObject* read(PyObject* record, Py_ssize_t offset) {
  PyObject* value = slot(record, offset);
  if (value == nullptr || deferred(value)) throw Declined{};
  return value == core().pending ? nullptr : value;
}

// The base's metadata overridden by every field the target sets, as merge_meta makes it.
PyObject* merged_meta(PyObject* base, PyObject* target) {
  const Places& p = g_places;
  const CopyClass& plan = *p.meta;
  if ((base != nullptr && Py_TYPE(base) != plan.type) || (target != nullptr && Py_TYPE(target) != plan.type))
    throw Declined{};
  py::object meta = owned(checked(plan.type->tp_alloc(plan.type, 0)));
  for (const auto& f : plan.fields) slot(meta.ptr(), f.offset) = Py_NewRef(Py_None);
  for (const auto& f : plan.fields) {
    if (f.offset == p.m_extensions) continue;
    PyObject* value = target == nullptr ? Py_None : read(target, f.offset);
    if (value == Py_None && base != nullptr) value = read(base, f.offset);
    put(meta.ptr(), f.offset, Py_NewRef(value));
  }
  PyObject* base_ext = base == nullptr ? nullptr : read(base, p.m_extensions);
  PyObject* target_ext = target == nullptr ? nullptr : read(target, p.m_extensions);
  if ((base_ext != nullptr && !PyDict_CheckExact(base_ext)) || (target_ext != nullptr && !PyDict_CheckExact(target_ext)))
    throw Declined{};
  py::object extensions = owned(checked(base_ext == nullptr ? PyDict_New() : PyDict_Copy(base_ext)));
  if (target_ext != nullptr && PyDict_Update(extensions.ptr(), target_ext) < 0) throw py::error_already_set();
  put(meta.ptr(), p.m_extensions, extensions.release().ptr());
  return meta.release().ptr();
}

// The copy's own tags: a form it shares with the unit is made in the copy alone, so the unit
// keeps its form.
PyObject* own_tags(PyObject* copy) {
  const Places& p = g_places;
  PyObject* tags = slot(copy, p.d_tags);
  if (!deferred(tags)) return tags;
  tags = core().resolve(copy, p.d_tags);
  if (tags == nullptr) throw py::error_already_set();
  if (tags != Py_None && Py_TYPE(tags) != p.tags->type) throw Declined{};
  return tags;
}

// The target side of the copy's tags made empty (its source side stays).
void clear_target_tags(PyObject* copy) {
  const Places& p = g_places;
  PyObject* tags = own_tags(copy);
  if (tags == Py_None) return;
  put(tags, p.g_target_map, Py_NewRef(core().pending));
  put(tags, p.g_target_parts, Py_NewRef(core().pending));
}

void set_target_tags(PyObject* copy, PyObject* chosen_tags_owner, PyObject* chosen_tags) {
  const Places& p = g_places;
  if (chosen_tags == Py_None) {
    clear_target_tags(copy);
    return;
  }
  py::object made_tags = owned(deferred(chosen_tags) ? copy_record(chosen_tags_owner, *p.target) : nullptr);
  if (made_tags.ptr() != nullptr) {
    // The target's form made in a copy of the target, which alone holds what it makes.
    chosen_tags = core().resolve(made_tags.ptr(), p.t_tags);
    if (chosen_tags == nullptr) throw py::error_already_set();
    if (chosen_tags == Py_None) {
      clear_target_tags(copy);
      return;
    }
  }
  if (Py_TYPE(chosen_tags) != p.target_tags->type) throw Declined{};
  PyObject* tags = own_tags(copy);
  const CopyClass& tt = *p.target_tags;
  const CopyField* map_field = nullptr;
  const CopyField* parts_field = nullptr;
  for (const auto& f : tt.fields) {
    if (f.offset == p.tt_map) map_field = &f;
    if (f.offset == p.tt_parts) parts_field = &f;
  }
  if (map_field == nullptr || parts_field == nullptr) throw Declined{};
  PyObject* map_value = slot(chosen_tags, p.tt_map);
  PyObject* parts_value = slot(chosen_tags, p.tt_parts);
  if (map_value == nullptr || parts_value == nullptr || deferred(map_value) || deferred(parts_value)) throw Declined{};
  py::object map = owned(copy_value(*map_field, map_value));
  py::object parts = owned(copy_value(*parts_field, parts_value));
  if (tags == Py_None) {
    const CopyClass& plan = *p.tags;
    py::object made = owned(checked(plan.type->tp_alloc(plan.type, 0)));
    for (const auto& f : plan.fields) slot(made.ptr(), f.offset) = Py_NewRef(core().pending);
    put(made.ptr(), p.g_target_map, map.release().ptr());
    put(made.ptr(), p.g_target_parts, parts.release().ptr());
    put(copy, p.d_tags, made.release().ptr());
    return;
  }
  put(tags, p.g_target_map, map.release().ptr());
  put(tags, p.g_target_parts, parts.release().ptr());
}

// Where the unit's tags or the chosen target's are still as a reader packed them, the copy's
// tags packed again from theirs (fresh_placeholders_api.hpp), so that a writer that resolves
// packed tags itself still can; false where the reduction makes them instead.
bool reduce_packed(PyObject* copy, PyObject* unit, PyObject* chosen) {
  const Places& p = g_places;
  PyObject* theirs = chosen == nullptr ? nullptr : slot(chosen, p.t_tags);
  if (!deferred(slot(unit, p.d_tags)) && (theirs == nullptr || !deferred(theirs))) return false;
  static const vp::FreshPlaceholdersApi* api = [] {
    const vp::FreshPlaceholdersApi* found = vp::fresh_placeholders_api();
    if (found == nullptr) PyErr_Clear();
    return found;
  }();
  if (api == nullptr || api->reduced_tags == nullptr) return false;
  PyObject* form = nullptr;
  const int reduced = api->reduced_tags(unit, p.d_tags, chosen, p.t_tags, &form);
  if (reduced < 0) throw py::error_already_set();
  if (reduced == 0) return false;
  put(copy, p.d_tags, form);
  return true;
}

// The unit `unit` copied down to `chosen` (a TargetData, or None) as clone_for_target copies it,
// or None where this road declines.
PyObject* clone(PyObject* unit, PyObject* chosen, bool keep_legacy) {
  const Places& p = g_places;
  if (Py_TYPE(unit) != p.data->type || (chosen != Py_None && Py_TYPE(chosen) != p.target->type)) throw Declined{};
  PyObject* legacy = slot(unit, p.d_target);
  if (legacy == nullptr || deferred(legacy)) throw Declined{};
  // The other targets play no part in the copy.
  py::object copy = owned(copy_record(unit, *p.data, p.d_target, p.d_targets));
  put(copy.ptr(), p.d_targets, Py_NewRef(core().pending));
  put(copy.ptr(), p.d_target, Py_NewRef(keep_legacy ? legacy : Py_None));
  if (chosen == Py_None) {
    if (!keep_legacy && !reduce_packed(copy.ptr(), unit, nullptr)) clear_target_tags(copy.ptr());
  } else {
    // Every field of the target is looked at before the copy changes, so a decline leaves
    // nothing half done (the copy is dropped either way).
    PyObject* text = slot(chosen, p.t_text);
    PyObject* status = slot(chosen, p.t_status);
    PyObject* plural = slot(chosen, p.t_plural);
    PyObject* comments = read(chosen, p.t_comments);
    PyObject* extensions = read(chosen, p.t_extensions);
    PyObject* chosen_tags = slot(chosen, p.t_tags);
    for (PyObject* v : {text, status, plural})
      if (v == nullptr || deferred(v)) throw Declined{};
    if (chosen_tags == nullptr) throw Declined{};
    if (comments != nullptr && !PyList_CheckExact(comments)) throw Declined{};
    if (extensions != nullptr && !PyDict_CheckExact(extensions)) throw Declined{};
    // The selected text replaces a kept legacy text, even when it is none.
    put(copy.ptr(), p.d_target, Py_NewRef(text));
    if (status != g_unknown) put(copy.ptr(), p.d_status, Py_NewRef(status));
    if (plural != Py_None) {
      const CopyField* field = nullptr;
      for (const auto& f : p.target->fields)
        if (f.offset == p.t_plural) field = &f;
      put(copy.ptr(), p.d_plural, copy_value(*field, plural));
    }
    put(copy.ptr(), p.d_meta, merged_meta(read(copy.ptr(), p.d_meta), read(chosen, p.t_meta)));
    if (comments != nullptr && PyList_GET_SIZE(comments) > 0) {
      const CopyField* field = nullptr;
      for (const auto& f : p.target->fields)
        if (f.offset == p.t_comments) field = &f;
      put(copy.ptr(), p.d_comments, copy_value(*field, comments));
    }
    if (extensions != nullptr && PyDict_GET_SIZE(extensions) > 0) {
      PyObject* own = slot(copy.ptr(), p.d_extensions);
      PyObject *only_key, *only_value;
      if (own == core().pending) {
        put(copy.ptr(), p.d_extensions, checked(PyDict_New()));
        own = slot(copy.ptr(), p.d_extensions);
      } else if (vp::one_entry(own, &only_key, &only_value)) {
        // The unit's one extension, its map made here to take the target's.
        py::object map = owned(checked(PyDict_New()));
        if (PyDict_SetItem(map.ptr(), only_key, only_value) < 0) throw py::error_already_set();
        put(copy.ptr(), p.d_extensions, map.release().ptr());
        own = slot(copy.ptr(), p.d_extensions);
      }
      if (!PyDict_CheckExact(own)) throw Declined{};
      if (PyDict_Update(own, extensions) < 0) throw py::error_already_set();
    }
    if (!reduce_packed(copy.ptr(), unit, chosen)) set_target_tags(copy.ptr(), chosen, chosen_tags);
  }
  core().settle(copy.ptr());
  return copy.release().ptr();
}

void set_plans(const py::list& plans) {
  if (g_plans != nullptr) return;  // once per process: the classes never change
  auto* made = new std::vector<CopyClass>();
  for (const py::handle entry : plans) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
    CopyClass c;
    PyObject* cls = pair[0].ptr();
    if (!PyType_Check(cls)) throw py::type_error("a record class expected");
    c.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls));
    for (const py::handle item : py::reinterpret_borrow<py::tuple>(pair[1])) {
      const py::tuple spec = py::reinterpret_borrow<py::tuple>(item);
      CopyField f;
      f.name = spec[0].cast<std::string>();
      f.how = spec[1].cast<int>();
      f.offset = core().field_offset(cls, f.name.c_str());
      if (f.offset < 0) throw py::value_error(f.name + " is not a field in a slot");
      for (const py::handle element : py::reinterpret_borrow<py::tuple>(spec[2]))
        f.classes.push_back(reinterpret_cast<PyTypeObject*>(Py_NewRef(element.ptr())));
      c.fields.push_back(std::move(f));
    }
    made->push_back(std::move(c));
  }
  g_plans = made;
  const vp::ModelClasses* m = vp::model_classes();
  if (m == nullptr) throw py::error_already_set();
  Places& p = g_places;
  const auto need = [](PyObject* cls) {
    const CopyClass* plan = plan_of(reinterpret_cast<PyTypeObject*>(cls));
    if (plan == nullptr) throw py::value_error("a model record has no copy plan");
    return plan;
  };
  p.data = need(m->Data);
  p.target = need(m->TargetData);
  p.meta = need(m->Meta);
  p.tags = need(m->Tags);
  p.target_tags = need(m->TargetTags);
  p.d_target = p.data->offset("target");
  p.d_targets = p.data->offset("targets");
  p.d_status = p.data->offset("status");
  p.d_plural = p.data->offset("plural");
  p.d_meta = p.data->offset("meta");
  p.d_comments = p.data->offset("comments");
  p.d_extensions = p.data->offset("extensions");
  p.d_tags = p.data->offset("tags");
  p.t_text = p.target->offset("text");
  p.t_status = p.target->offset("status");
  p.t_tags = p.target->offset("tags");
  p.t_plural = p.target->offset("plural");
  p.t_meta = p.target->offset("meta");
  p.t_comments = p.target->offset("comments");
  p.t_extensions = p.target->offset("extensions");
  p.g_target_map = p.tags->offset("target_tag_map");
  p.g_target_parts = p.tags->offset("target_parts");
  p.tt_map = p.target_tags->offset("tag_map");
  p.tt_parts = p.target_tags->offset("parts");
  p.m_extensions = p.meta->offset("extensions");
  for (Py_ssize_t o : {p.d_target, p.d_targets, p.d_status, p.d_plural, p.d_meta, p.d_comments, p.d_extensions,
                       p.d_tags, p.t_text, p.t_status, p.t_tags, p.t_plural, p.t_meta, p.t_comments,
                       p.t_extensions, p.g_target_map, p.g_target_parts, p.tt_map, p.tt_parts, p.m_extensions})
    if (o < 0) throw py::value_error("a model record lacks a field the reduction uses");
  g_unknown = PyObject_GetAttrString(m->TranslationStatus, "UNKNOWN");
  if (g_unknown == nullptr) throw py::error_already_set();
  g_ready = true;
}

// Up to `count` (unit id, clone) pairs of the next pairs of `items` (an iterator) for `locale`,
// fewer only where `items` ends: the clones of a split made as the writer takes them. A pair that
// is not a plain (str, Data) pair, or whose copy this road declines, goes to `fallback(pair)`, the
// Python road, which checks it and gives the pair to hand on or None for a unit left out.
py::list clone_batch(py::handle items, py::handle locale, bool legacy_here, bool include_missing, Py_ssize_t count,
                     py::handle fallback) {
  const Places& p = g_places;
  py::list batch;
  while (PyList_GET_SIZE(batch.ptr()) < count) {
    py::object pair = owned(PyIter_Next(items.ptr()));
    if (pair.ptr() == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    PyObject* item = pair.ptr();
    PyObject* made = nullptr;
    bool plain = g_ready && PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2 &&
                 PyUnicode_CheckExact(PyTuple_GET_ITEM(item, 0)) && Py_TYPE(PyTuple_GET_ITEM(item, 1)) == p.data->type;
    if (plain) {
      PyObject* unit = PyTuple_GET_ITEM(item, 1);
      PyObject* legacy = slot(unit, p.d_target);
      if (legacy == nullptr || deferred(legacy)) {
        plain = false;
      } else {
        py::object chosen = owned(vp::targets::selected_target(unit, locale.ptr()));
        if (chosen.ptr() == nullptr) throw py::error_already_set();
        const bool keep = legacy_here && legacy != Py_None;
        if (chosen.ptr() == Py_None && !keep && !include_missing) continue;
        try {
          py::object copy = owned(clone(unit, chosen.ptr(), keep));
          made = PyTuple_Pack(2, PyTuple_GET_ITEM(item, 0), copy.ptr());
          if (made == nullptr) throw py::error_already_set();
        } catch (const Declined&) {
          plain = false;
        }
      }
    }
    if (!plain) {
      made = PyObject_CallOneArg(fallback.ptr(), item);
      if (made == nullptr) throw py::error_already_set();
      if (made == Py_None) {
        Py_DECREF(made);
        continue;
      }
    }
    if (PyList_Append(batch.ptr(), made) < 0) {
      Py_DECREF(made);
      throw py::error_already_set();
    }
    Py_DECREF(made);
  }
  return batch;
}

// The locales of the per-locale targets of the units of `units` (a document's map), each once in
// the order first met; None where a unit or its map of targets is not of the plain shapes (the
// Python road then walks them and names what it finds).
py::object unit_target_locales(py::handle units) {
  const Places& p = g_places;
  if (!g_ready || !PyDict_CheckExact(units.ptr())) return py::none();
  py::list locales;
  py::object seen = owned(checked(PySet_New(nullptr)));
  Py_ssize_t at = 0;
  PyObject *key, *unit;
  while (PyDict_Next(units.ptr(), &at, &key, &unit)) {
    if (!PyUnicode_CheckExact(key) || Py_TYPE(unit) != p.data->type) return py::none();
    PyObject* raw = slot(unit, p.d_targets);
    if (raw == nullptr) return py::none();
    if (raw == core().pending) continue;
    PyObject *only_locale, *only_target;
    vp::MapSlot targets;
    if (vp::one_entry(raw, &only_locale, &only_target)) {
      targets = vp::MapSlot::entry(only_locale, only_target);
    } else if (!deferred(raw) && PyDict_CheckExact(raw)) {
      targets = vp::MapSlot::over(raw);
    } else {
      return py::none();
    }
    Py_ssize_t inner = 0;
    PyObject *locale, *target;
    while (targets.next(inner, &locale, &target)) {
      if (!PyUnicode_CheckExact(locale)) return py::none();
      if (PyUnicode_GET_LENGTH(locale) == 0) continue;
      const int known = PySet_Contains(seen.ptr(), locale);
      if (known < 0) throw py::error_already_set();
      if (known) continue;
      if (PySet_Add(seen.ptr(), locale) < 0 || PyList_Append(locales.ptr(), locale) < 0) throw py::error_already_set();
    }
  }
  return locales;
}

void bind_target_clone(py::module_& m) {
  m.def("target_clone_batch", &clone_batch, py::arg("items"), py::arg("locale"), py::arg("legacy_here"),
        py::arg("include_missing"), py::arg("count"), py::arg("fallback"),
        "Up to `count` (unit id, clone) pairs for one locale from the next pairs of an iterator.");
  m.def("unit_target_locales", &unit_target_locales, py::arg("units"),
        "The per-locale targets' locales of a document's units in the order first met, or None.");
  m.def("target_clone_plans", &set_plans, py::arg("plans"),
        "Set the copy plans (varnu._records.copy_plan) of the records a unit holds.");
  m.def(
      "target_clone",
      [](py::handle unit, py::handle chosen, bool keep_legacy) -> py::object {
        if (!g_ready) return py::none();
        try {
          return py::reinterpret_steal<py::object>(clone(unit.ptr(), chosen.ptr(), keep_legacy));
        } catch (const Declined&) {
          return py::none();
        }
      },
      py::arg("unit"), py::arg("chosen"), py::arg("keep_legacy"),
      "The unit copied down to one target (a TargetData or None), or None where the copy is left "
      "to the Python road.");
}

}  // namespace

VARNU_NATIVE_BINDING(bind_target_clone);
