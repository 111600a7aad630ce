#pragma once
// The rule that picks the target a writer uses for a unit, once for both sides of the language
// line: `varnu.data.targets` calls it through `_native`, and the C++ writer bindings call it
// directly. A unit carries its translation either per locale (`targets`) or as one legacy target
// (`target` with the unit's own `status`).
//
// With a locale only the per-locale map answers. Without one, a single per-locale target is the
// unit's own record; otherwise only the legacy target can be chosen. Without a selected target
// the legacy text and status answer, whatever locale they belong to.
//
// Raw C API with the error-set convention (null or -1 with the Python error set), so the hot
// callers pay no C++ exception machinery.

#include <Python.h>

#include <string_view>

#include "core/text/locales.hpp"
#include "common/errors.hpp"
#include "common/model.hpp"
#include "common/unit_view.hpp"

namespace varnu::pybind::targets {

inline constexpr const char* kData = "varnu.data.structure.Data";
inline constexpr const char* kTargetData = "varnu.data.structure.TargetData";
inline constexpr const char* kTargetDataOrNone = "varnu.data.structure.TargetData or None";
inline constexpr const char* kStrOrNone = "str or None";

// The field `name` of `record` as a new reference, read from its slot when the offset is known;
// null with `pending` set for a fresh default not made yet (the empty container it stands for),
// null with the error set on failure.
inline PyObject* field(PyObject* record, Py_ssize_t offset, const char* name, bool& pending) {
  pending = false;
  if (offset >= 0) {
    PyObject* value = slot_value(record, offset);
    if (value != nullptr) {
      if (value == pending_default()) {
        pending = true;
        return nullptr;
      }
      return Py_NewRef(value);
    }
  }
  return PyObject_GetAttrString(record, name);
}

// Field offsets and model classes, or null with the error set.
inline const UnitFields* fields_or_null() {
  try {
    return &unit_fields();
  } catch (pybind11::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

// 1 when `value` is an instance of `cls`, 0 when not, -1 on error.
inline int instance_of(PyObject* value, PyObject* cls) {
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(cls)) return 1;
  return PyObject_IsInstance(value, cls);
}

// Checks the arguments of the public accessors: `data` a Data, `locale` a str or None.
inline bool check_arguments(PyObject* data, PyObject* locale) {
  const ModelClasses* m = model_classes();
  if (m == nullptr) return false;
  const int is_data = instance_of(data, m->Data);
  if (is_data < 0) return false;
  if (is_data == 0) return set_type_error(kData, data);
  if (locale != Py_None && !PyUnicode_Check(locale)) return set_type_error(kStrOrNone, locale);
  return true;
}

// The entry of the map `targets` whose key spells the locale `locale` another way ("pt_BR" for
// "pt-BR"), borrowed, or null when none does: every spelling of one locale names it.
inline PyObject* spelled_otherwise(const MapSlot& targets, PyObject* locale) {
  if (!PyUnicode_Check(locale) || targets.size() == 0) return nullptr;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(locale);
  std::string_view wanted;
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (targets.next(at, &key, &value)) {
    // The comparable form keeps the length, so most keys are told apart by it.
    if (!PyUnicode_Check(key) || PyUnicode_GET_LENGTH(key) != length) continue;
    if (wanted.data() == nullptr) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(locale, &size);
      if (utf8 == nullptr) {
        PyErr_Clear();
        return nullptr;
      }
      wanted = std::string_view(utf8, static_cast<std::size_t>(size));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      continue;
    }
    if (varnu::locales::same_locale(std::string_view(utf8, static_cast<std::size_t>(size)), wanted)) return value;
  }
  return nullptr;
}

// The entry of `data.targets` under `locale`, or under another spelling of it (a new reference,
// None when there is none), or null with the error set when it is not a TargetData.
inline PyObject* per_locale_target(PyObject* data, PyObject* locale) {
  const UnitFields* f = fields_or_null();
  const ModelClasses* m = model_classes();
  if (f == nullptr || m == nullptr) return nullptr;
  PyObject* value = nullptr;
  // A map of the model's kind, or the one target a reader left in a map not made yet, is read
  // where it is.
  const MapSlot map = f->targets >= 0 ? MapSlot::of(data, f->targets) : MapSlot();
  if (map.walkable()) {
    value = map.get(locale);
    if (value == nullptr && PyErr_Occurred()) return nullptr;
    if (value == nullptr) value = spelled_otherwise(map, locale);
    value = Py_NewRef(value == nullptr ? Py_None : value);
  } else {
    bool pending = false;
    PyObject* targets = field(data, f->targets, "targets", pending);
    if (targets == nullptr) return pending ? Py_NewRef(Py_None) : nullptr;
    value = PyObject_CallMethod(targets, "get", "O", locale);
    Py_DECREF(targets);
  }
  if (value == nullptr || value == Py_None) return value;
  const int ok = instance_of(value, m->TargetData);
  if (ok == 1) return value;
  if (ok == 0) set_type_error(kTargetDataOrNone, value);
  Py_DECREF(value);
  return nullptr;
}

// The only value of the map `targets` (a new reference), or null with the unpacking error set.
inline PyObject* only_value(PyObject* targets) {
  if (PyDict_CheckExact(targets)) {
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (PyDict_Next(targets, &at, &key, &value)) return Py_NewRef(value);
  }
  PyObject* values = PyObject_CallMethod(targets, "values", nullptr);
  if (values == nullptr) return nullptr;
  PyObject* iterator = PyObject_GetIter(values);
  Py_DECREF(values);
  if (iterator == nullptr) return nullptr;
  PyObject* only = PyIter_Next(iterator);
  if (only == nullptr) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_ValueError, "not enough values to unpack (expected 1, got 0)");
    Py_DECREF(iterator);
    return nullptr;
  }
  PyObject* extra = PyIter_Next(iterator);
  Py_DECREF(iterator);
  if (extra != nullptr || PyErr_Occurred()) {
    if (extra != nullptr) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 1)");
    Py_XDECREF(extra);
    Py_DECREF(only);
    return nullptr;
  }
  return only;
}

// The selected per-locale target of a checked `data`: 1 with `*target` a new reference, 0 when
// none is selected (the legacy target answers), -1 with the error set.
inline int select(PyObject* data, PyObject* locale, PyObject** target) {
  *target = nullptr;
  if (locale != Py_None) {
    PyObject* value = per_locale_target(data, locale);
    if (value == nullptr) return -1;
    if (value == Py_None) {
      Py_DECREF(value);
      return 0;
    }
    *target = value;
    return 1;
  }
  const UnitFields* f = fields_or_null();
  const ModelClasses* m = model_classes();
  if (f == nullptr || m == nullptr) return -1;
  PyObject* only = nullptr;
  const MapSlot map = f->targets >= 0 ? MapSlot::of(data, f->targets) : MapSlot();
  if (map.walkable()) {
    // The one target a reader left in a map not made yet is read where it is.
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    if (map.size() != 1 || !map.next(at, &key, &only)) return 0;
    Py_INCREF(only);
  } else {
    bool pending = false;
    PyObject* targets = field(data, f->targets, "targets", pending);
    if (targets == nullptr) return pending ? 0 : -1;
    const Py_ssize_t size = PyObject_Size(targets);
    if (size != 1) {
      Py_DECREF(targets);
      return size < 0 ? -1 : 0;
    }
    only = only_value(targets);
    Py_DECREF(targets);
    if (only == nullptr) return -1;
  }
  const int ok = instance_of(only, m->TargetData);
  if (ok == 1) {
    *target = only;
    return 1;
  }
  if (ok == 0) set_type_error(kTargetData, only);
  Py_DECREF(only);
  return -1;
}

// The text (`status` false) or the status (`status` true) a writer uses for a checked `data`:
// a new reference, or null with the error set.
inline PyObject* chosen_field(PyObject* data, PyObject* locale, bool status) {
  const UnitFields* f = fields_or_null();
  if (f == nullptr) return nullptr;
  PyObject* target = nullptr;
  const int selected = select(data, locale, &target);
  if (selected < 0) return nullptr;
  bool pending = false;
  PyObject* value;
  if (selected == 1) {
    value = status ? field(target, f->target_status, "status", pending)
                   : field(target, f->target_text, "text", pending);
    Py_DECREF(target);
  } else {
    value = status ? field(data, f->status, "status", pending) : field(data, f->target, "target", pending);
  }
  return value;
}

// Both the text and the status of one selection, for a writer that needs the two: the target is
// selected once. 0 with new references in `*text` and `*status`, or -1 with the error set.
inline int target_text_and_status(PyObject* data, PyObject* locale, PyObject** text, PyObject** status) {
  *text = *status = nullptr;
  if (!check_arguments(data, locale)) return -1;
  const UnitFields* f = fields_or_null();
  if (f == nullptr) return -1;
  PyObject* target = nullptr;
  const int selected = select(data, locale, &target);
  if (selected < 0) return -1;
  bool pending = false;
  PyObject* owner = selected == 1 ? target : data;
  *text = selected == 1 ? field(owner, f->target_text, "text", pending) : field(owner, f->target, "target", pending);
  if (*text != nullptr) {
    *status = selected == 1 ? field(owner, f->target_status, "status", pending)
                            : field(owner, f->status, "status", pending);
    if (*status == nullptr) Py_CLEAR(*text);
  }
  Py_XDECREF(target);
  return *text == nullptr ? -1 : 0;
}

inline PyObject* target_text(PyObject* data, PyObject* locale) {
  if (!check_arguments(data, locale)) return nullptr;
  return chosen_field(data, locale, false);
}

inline PyObject* target_status(PyObject* data, PyObject* locale) {
  if (!check_arguments(data, locale)) return nullptr;
  return chosen_field(data, locale, true);
}

// The target record itself: the selected one, None, or a new TargetData of the legacy target
// that is not attached to the unit.
inline PyObject* selected_target(PyObject* data, PyObject* locale) {
  if (!check_arguments(data, locale)) return nullptr;
  PyObject* target = nullptr;
  const int selected = select(data, locale, &target);
  if (selected != 0) return target;
  if (locale != Py_None) return Py_NewRef(Py_None);
  const UnitFields* f = fields_or_null();
  const ModelClasses* m = model_classes();
  if (f == nullptr || m == nullptr) return nullptr;
  bool pending = false;
  PyObject* text = field(data, f->target, "target", pending);
  if (text == nullptr) return nullptr;
  if (text == Py_None) return text;
  PyObject* status = field(data, f->status, "status", pending);
  if (status == nullptr) {
    Py_DECREF(text);
    return nullptr;
  }
  PyObject* made = nullptr;
  PyObject* kwargs = Py_BuildValue("{sNsN}", "text", text, "status", status);
  if (kwargs != nullptr) {
    PyObject* empty = PyTuple_New(0);
    if (empty != nullptr) made = PyObject_Call(m->TargetData, empty, kwargs);
    Py_XDECREF(empty);
    Py_DECREF(kwargs);
  }
  return made;
}

// 1 when the per-locale target `target` (a new reference, released here) carries inline markup,
// 0 when not, -1 with the error set (a target that is not a TargetData).
inline int target_has_tags(PyObject* target, const UnitFields* f, const ModelClasses* m) {
  const int ok = instance_of(target, m->TargetData);
  if (ok != 1) {
    if (ok == 0) set_type_error(kTargetData, target);
    Py_DECREF(target);
    return -1;
  }
  if (f->target_tags >= 0 && Py_TYPE(target) == reinterpret_cast<PyTypeObject*>(m->TargetData) &&
      holds_deferred(target, f->target_tags)) {
    Py_DECREF(target);
    return 1;
  }
  bool pending = false;
  PyObject* target_tags = field(target, f->target_tags, "tags", pending);
  Py_DECREF(target);
  if (target_tags == nullptr) return -1;
  const bool target_tagged = target_tags != Py_None;
  Py_DECREF(target_tags);
  return target_tagged ? 1 : 0;
}

// 1 when the checked unit `data` or one of its per-locale targets carries inline markup, 0 when
// none does, -1 with the error set (a per-locale target that is not a TargetData, met before any
// target with markup).
inline int has_tags(PyObject* data) {
  const UnitFields* f = fields_or_null();
  const ModelClasses* m = model_classes();
  if (f == nullptr || m == nullptr) return -1;
  // Tags a reader packed are tags: they are not made only to be told apart from None.
  if (f->tags >= 0 && holds_deferred(data, f->tags)) return 1;
  bool pending = false;
  PyObject* tags = field(data, f->tags, "tags", pending);
  if (tags == nullptr) return -1;
  const bool tagged = tags != Py_None;
  Py_DECREF(tags);
  if (tagged) return 1;
  if (f->targets >= 0) {
    // The one target a reader left in a map not made yet is looked at where it is.
    const MapSlot map = MapSlot::of(data, f->targets);
    PyObject *locale, *only;
    Py_ssize_t at = 0;
    if (map.walkable() && map.object() == nullptr)
      return map.next(at, &locale, &only) ? target_has_tags(Py_NewRef(only), f, m) : 0;
  }
  PyObject* targets = field(data, f->targets, "targets", pending);
  if (targets == nullptr) return pending ? 0 : -1;
  PyObject* iterator = nullptr;
  if (!PyDict_CheckExact(targets)) {
    PyObject* values = PyObject_CallMethod(targets, "values", nullptr);
    iterator = values == nullptr ? nullptr : PyObject_GetIter(values);
    Py_XDECREF(values);
    if (iterator == nullptr) {
      Py_DECREF(targets);
      return -1;
    }
  }
  int result = 0;
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  for (;;) {
    PyObject* target = nullptr;
    if (iterator == nullptr) {
      // Nothing read here runs Python code, so the map cannot change while it is walked.
      PyObject* borrowed = nullptr;
      if (!PyDict_Next(targets, &at, &key, &borrowed)) break;
      target = Py_NewRef(borrowed);
    } else {
      target = PyIter_Next(iterator);
      if (target == nullptr) {
        if (PyErr_Occurred()) result = -1;
        break;
      }
    }
    result = target_has_tags(target, f, m);
    if (result != 0) break;
  }
  Py_XDECREF(iterator);
  Py_DECREF(targets);
  return result;
}

// 1 when the unit may hold a placeholder code or is not plainly the model's own records, 0 when
// it surely holds none (both placeholder treatments then give back the very unit), -1 with the
// error set. Defined beside the export projection, which asks the same.
int may_hold_placeholders(PyObject* data);

}  // namespace varnu::pybind::targets
