// The first steps of every writer, native: the target accessors of the model and the lazy
// sequence of prepared (unit id, unit) pairs behind `varnu.export_projection`.
//
// The sequence behaves as the generator it replaces: it never starts the source before the first
// request, closes the source iterator exactly once when it ends, fails or is closed (or is dropped
// while started), and hands every unit without inline markup through as the very same object.
// Units with markup go to a Python callable (the placeholder projection), so that rule stays in one
// place; for a writer that resolves, to the same resolution natively, without a Python call.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "common/errors.hpp"
#include "common/model.hpp"
#include "common/targets.hpp"
#include "common/unit_view.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vp = varnu::pybind;

namespace {

constexpr const char* kPair = "tuple[str, varnu.data.structure.Data]";
constexpr const char* kExecuting = "generator already executing";

// The placeholder token key of a placeholder code's attributes (borrowed), or null with the error set.
PyObject* placeholder_token_key() {
  static PyObject* token = nullptr;
  if (token == nullptr) token = vp::import_attribute("varnu._markup", "PLACEHOLDER_TOKEN");
  return token;
}

}  // namespace

// A placeholder code is a tag-map entry whose attributes carry the placeholder token.
int varnu::pybind::targets::may_hold_placeholders(PyObject* data) {
  PyObject* token = placeholder_token_key();
  if (token == nullptr) return -1;
  const vp::ModelClasses* m = vp::model_classes();
  const vp::UnitFields* f = vp::targets::fields_or_null();
  if (m == nullptr || f == nullptr) return -1;
  const auto map_holds = [&](PyObject* map) -> int {
    if (map == nullptr) return -1;
    if (!PyDict_CheckExact(map)) return 1;
    Py_ssize_t at = 0;
    PyObject *key, *tie;
    while (PyDict_Next(map, &at, &key, &tie)) {
      if (Py_TYPE(tie) != reinterpret_cast<PyTypeObject*>(m->TieData)) return 1;
      PyObject* attributes = PyObject_GetAttrString(tie, "attributes");
      if (attributes == nullptr) return -1;
      const int has = PyDict_CheckExact(attributes) ? PyDict_Contains(attributes, token) : 1;
      Py_DECREF(attributes);
      if (has != 0) return has;
    }
    return 0;
  };
  const auto field_holds = [&](PyObject* record, const char* name) {
    PyObject* map = PyObject_GetAttrString(record, name);
    const int holds = map_holds(map);
    Py_XDECREF(map);
    return holds;
  };
  // Tags a reader packed hold the placeholder codes its projection made: they are not made here.
  if (f->tags >= 0 && vp::holds_deferred(data, f->tags)) return 1;
  PyObject* tags = PyObject_GetAttrString(data, "tags");
  if (tags == nullptr) return -1;
  int holds = 0;
  if (tags != Py_None) {
    holds = Py_TYPE(tags) != reinterpret_cast<PyTypeObject*>(m->Tags) ? 1 : field_holds(tags, "source_tag_map");
    if (holds == 0) holds = field_holds(tags, "target_tag_map");
  }
  Py_DECREF(tags);
  if (holds != 0) return holds;
  const auto target_holds = [&](PyObject* target) {
    if (Py_TYPE(target) != reinterpret_cast<PyTypeObject*>(m->TargetData)) return 1;
    if (f->target_tags >= 0 && vp::holds_deferred(target, f->target_tags)) return 1;
    PyObject* target_tags = PyObject_GetAttrString(target, "tags");
    if (target_tags == nullptr) return -1;
    int target_has = 0;
    if (target_tags != Py_None)
      target_has = Py_TYPE(target_tags) != reinterpret_cast<PyTypeObject*>(m->TargetTags)
                       ? 1
                       : field_holds(target_tags, "tag_map");
    Py_DECREF(target_tags);
    return target_has;
  };
  if (f->targets >= 0) {
    // The one target a reader left in a map not made yet is looked at where it is.
    const vp::MapSlot map = vp::MapSlot::of(data, f->targets);
    Py_ssize_t at = 0;
    PyObject *locale, *only;
    if (map.walkable() && map.object() == nullptr) {
      if (!map.next(at, &locale, &only)) return 0;
      const py::object held = py::reinterpret_borrow<py::object>(only);
      return target_holds(only);
    }
  }
  bool pending = false;
  PyObject* targets = vp::targets::field(data, f->targets, "targets", pending);
  // A map not made yet holds nothing.
  if (targets == nullptr) return pending ? 0 : -1;
  if (!PyDict_CheckExact(targets)) holds = 1;
  Py_ssize_t at = 0;
  PyObject *locale, *target;
  while (holds == 0 && PyDict_Next(targets, &at, &locale, &target)) holds = target_holds(target);
  Py_DECREF(targets);
  return holds;
}

namespace {

using vp::targets::may_hold_placeholders;

// Whether the `tags` slot at `offset` of `record` holds None, or tags a reader packed that a
// resolving writer resolves itself (unit_view.hpp).
bool writer_resolves_slot(PyObject* record, Py_ssize_t offset) {
  if (vp::tags_resolve_to_text(record, offset)) return true;
  if (vp::holds_deferred(record, offset)) return false;
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset) == Py_None;
}


// Whether a part list and its tag map (slots of a tags record, borrowed) are of the plain shapes
// whose resolution a writer that resolves placeholder codes writes as it writes their parts: a
// list of text parts with text values and code parts with text refs, a map of ties (or None)
// with plain attribute maps, and every placeholder token a text or None. Anything else goes
// through the placeholder library's resolution, which answers for the other shapes.
bool plain_side(PyObject* parts, PyObject* map, PyObject* token) {
  const vp::ModelClasses* m = vp::model_classes();
  const vp::UnitDetailFields& d = vp::unit_detail_fields();
  PyObject* pending = vp::pending_default();
  if (m == nullptr || parts == nullptr || map == nullptr || pending == nullptr) return false;
  if (d.text_value < 0 || d.code_ref < 0 || d.tie_attributes < 0) return false;
  if (parts != pending) {
    if (!PyList_CheckExact(parts)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); ++i) {
      PyObject* part = PyList_GET_ITEM(parts, i);
      const bool text = Py_TYPE(part) == reinterpret_cast<PyTypeObject*>(m->TextPart);
      if (!text && Py_TYPE(part) != reinterpret_cast<PyTypeObject*>(m->CodePart)) return false;
      PyObject* value = vp::slot_value(part, text ? d.text_value : d.code_ref);
      if (value == nullptr || !PyUnicode_CheckExact(value)) return false;
    }
  }
  if (map == pending || map == Py_None) return true;
  if (!PyDict_CheckExact(map)) return false;
  Py_ssize_t at = 0;
  PyObject *id, *tie;
  while (PyDict_Next(map, &at, &id, &tie)) {
    if (tie == Py_None) continue;
    if (Py_TYPE(tie) != reinterpret_cast<PyTypeObject*>(m->TieData)) return false;
    PyObject* attributes = vp::slot_value(tie, d.tie_attributes);
    if (attributes == nullptr) return false;
    if (attributes == pending) continue;
    if (!PyDict_CheckExact(attributes)) return false;
    PyObject* value = PyDict_GetItemWithError(attributes, token);
    if (value == nullptr && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (value != nullptr && value != Py_None && !PyUnicode_CheckExact(value)) return false;
  }
  return true;
}

// Whether the `tags` slot at `offset` of `record` holds what a writer that resolves placeholder
// codes writes resolved itself: none, tags a reader packed that resolve to text, or tags of the
// exact class `cls` whose sides (pairs of part-list and tag-map offsets) are plain.
bool writer_resolves_tags(PyObject* record, Py_ssize_t offset, PyObject* cls,
                          std::initializer_list<std::pair<Py_ssize_t, Py_ssize_t>> sides, PyObject* token) {
  if (writer_resolves_slot(record, offset)) return true;
  // Tags whose projection waits are written as read: those are judged.
  PyObject* tags = vp::unprojected_tags(record, offset);
  if (tags == Py_None) return true;
  if (tags == nullptr) {
    if (vp::holds_deferred(record, offset)) return false;
    tags = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset);
  }
  if (tags == nullptr || Py_TYPE(tags) != reinterpret_cast<PyTypeObject*>(cls)) return false;
  for (const auto& [parts, map] : sides) {
    if (parts < 0 || map < 0 || !plain_side(vp::slot_value(tags, parts), vp::slot_value(tags, map), token))
      return false;
  }
  return true;
}

// Whether every markup of the unit `data` (exactly a Data) is tags a reader packed that a
// resolving writer resolves itself (with `codes`, a writer that also resolves the placeholder
// codes of tags made as records: or such tags, of the shapes it writes resolved): the unit then
// goes to that writer as it is. Anything else (markup of the unit's own, a per-locale target of
// another class, fields not in slots) is resolved by the projection.
bool writer_resolves(PyObject* data, bool codes) {
  const vp::ModelClasses* m = vp::model_classes();
  const vp::UnitFields* f = vp::targets::fields_or_null();
  PyObject* token = codes ? placeholder_token_key() : nullptr;
  if (m == nullptr || f == nullptr || (codes && token == nullptr)) {
    PyErr_Clear();
    return false;
  }
  const vp::UnitDetailFields& d = vp::unit_detail_fields();
  const auto resolves = [&](PyObject* record, Py_ssize_t offset, bool unit) {
    if (!codes) return writer_resolves_slot(record, offset);
    if (unit)
      return writer_resolves_tags(record, offset, m->Tags,
                                  {{d.source_parts, d.source_tag_map}, {d.target_parts, d.target_tag_map}}, token);
    return writer_resolves_tags(record, offset, m->TargetTags, {{d.parts, d.tag_map}}, token);
  };
  if (f->tags < 0 || f->targets < 0 || f->target_tags < 0 || !resolves(data, f->tags, true)) return false;
  const vp::MapSlot targets = vp::MapSlot::of(data, f->targets);
  if (!targets.walkable()) return false;
  Py_ssize_t at = 0;
  PyObject *locale, *target;
  while (targets.next(at, &locale, &target)) {
    if (Py_TYPE(target) != reinterpret_cast<PyTypeObject*>(m->TargetData) || !resolves(target, f->target_tags, false))
      return false;
  }
  return true;
}

// The prepared items. States: not started (holding the source), running (holding its
// iterator), finished (holding nothing but the projection).
struct Prepared {
  PyObject_HEAD
  PyObject* source;
  PyObject* iterator;  // iter(source): the one closed at the end
  PyObject* loop;      // iter(iterator): the one read, as a for statement over it would
  PyObject* project;
  bool placeholders_only;  // project only units that may hold a placeholder code
  bool writer_resolves;    // the writer resolves tags a reader packed itself (writer_resolves)
  bool resolves_codes;     // with writer_resolves: and the placeholder codes of tags made as records
  bool started;
  bool finished;
  bool busy;
};

PyTypeObject* prepared_type = nullptr;

// Calls `iterator.close()` when it has one; false with the error set when that fails.
bool close_iterator(PyObject* iterator) {
  PyObject* close = PyObject_GetAttrString(iterator, "close");
  if (close == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  PyObject* result = PyObject_CallNoArgs(close);
  Py_DECREF(close);
  Py_XDECREF(result);
  return result != nullptr;
}

// Ends a started sequence: drops and closes the source iterator. With an error in flight, a
// failing close raises its own error with the first as its context, as a `finally` would.
void finish(Prepared* self) {
  self->finished = true;
  PyObject* iterator = self->iterator;
  self->iterator = nullptr;
  Py_CLEAR(self->loop);
  if (iterator == nullptr) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const bool closed = close_iterator(iterator);
  Py_DECREF(iterator);
  if (type == nullptr) return;
  if (closed) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalising may call Python code, so it runs with no error set.
  PyObject *type2 = nullptr, *value2 = nullptr, *traceback2 = nullptr;
  PyErr_Fetch(&type2, &value2, &traceback2);
  PyErr_NormalizeException(&type2, &value2, &traceback2);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  if (value2 != nullptr && value != nullptr && value2 != value) {
    PyException_SetContext(value2, value);  // takes the reference
    value = nullptr;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Restore(type2, value2, traceback2);
}

// A StopIteration leaving the body of a generator becomes a RuntimeError; kept so that a
// projection raising one does not end the sequence silently.
void stop_iteration_to_runtime_error() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
  PyObject *type2 = nullptr, *value2 = nullptr, *traceback2 = nullptr;
  PyErr_Fetch(&type2, &value2, &traceback2);
  PyErr_NormalizeException(&type2, &value2, &traceback2);
  Py_INCREF(value);
  PyException_SetCause(value2, value);
  PyException_SetContext(value2, value);
  PyErr_Restore(type2, value2, traceback2);
}

// The unit `data` resolved for a writer that resolves: the placeholder library's own resolution,
// called natively (what `project` calls, less a Python call per unit), else `project(data)`.
PyObject* resolved(PyObject* project, PyObject* data) {
  const vp::FreshPlaceholdersApi* api = vp::fresh_placeholders_api();
  if (api == nullptr || api->resolve_unit == nullptr) {
    PyErr_Clear();
    return PyObject_CallOneArg(project, data);
  }
  PyObject* result = api->resolve_unit(data);
  if (result != nullptr && Py_TYPE(result) != Py_TYPE(data)) {
    vp::set_type_error("varnu.data.structure.Data", result);
    Py_CLEAR(result);
  }
  return result;
}

// The next prepared pair of a running sequence, or null (with the error set, or at the end).
PyObject* next_pair(Prepared* self) {
  const vp::ModelClasses* m = vp::model_classes();
  if (m == nullptr) return nullptr;
  PyObject* pair = PyIter_Next(self->loop);
  if (pair == nullptr) return nullptr;
  PyObject* key = nullptr;
  PyObject* data = nullptr;
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    key = PyTuple_GET_ITEM(pair, 0);
    data = PyTuple_GET_ITEM(pair, 1);
  }
  if (key == nullptr || !PyUnicode_Check(key) || Py_TYPE(data) != reinterpret_cast<PyTypeObject*>(m->Data)) {
    vp::set_type_error(kPair, pair);
    Py_DECREF(pair);
    return nullptr;
  }
  int tagged = vp::targets::has_tags(data);
  if (tagged == 1 && self->placeholders_only) tagged = may_hold_placeholders(data);
  if (tagged == 1 && self->writer_resolves && writer_resolves(data, self->resolves_codes)) tagged = 0;
  // No projection: every unit passes through after the checks.
  if (tagged == 1 && self->project == Py_None) tagged = 0;
  PyObject* result = nullptr;
  if (tagged == 0) {
    result = Py_NewRef(data);
  } else if (tagged == 1) {
    result = self->writer_resolves ? resolved(self->project, data) : PyObject_CallOneArg(self->project, data);
  }
  if (result == nullptr) {
    Py_DECREF(pair);
    return nullptr;
  }
  PyObject* prepared = PyTuple_Pack(2, key, result);
  Py_DECREF(result);
  Py_DECREF(pair);
  return prepared;
}

PyObject* prepared_next(PyObject* object) {
  auto* self = reinterpret_cast<Prepared*>(object);
  if (self->finished) return nullptr;
  if (self->busy) {
    PyErr_SetString(PyExc_ValueError, kExecuting);
    return nullptr;
  }
  self->busy = true;
  if (!self->started) {
    self->started = true;
    PyObject* source = self->source;
    self->source = nullptr;
    self->iterator = PyObject_GetIter(source);
    Py_DECREF(source);
    if (self->iterator == nullptr) {
      // Nothing to close: the source never handed out an iterator.
      self->finished = true;
      self->busy = false;
      stop_iteration_to_runtime_error();
      return nullptr;
    }
    self->loop = PyObject_GetIter(self->iterator);
  }
  PyObject* pair = self->loop == nullptr ? nullptr : next_pair(self);
  if (pair == nullptr) {
    finish(self);
    if (PyErr_Occurred()) stop_iteration_to_runtime_error();
  }
  self->busy = false;
  return pair;
}

// Stops the sequence. A started source is closed with GeneratorExit in flight, so that a failing
// close carries it as its context, and a GeneratorExit from the close itself ends quietly, as
// closing a generator does.
PyObject* prepared_close(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<Prepared*>(object);
  if (self->busy) {
    PyErr_SetString(PyExc_ValueError, kExecuting);
    return nullptr;
  }
  if (!self->finished) {
    self->finished = true;
    Py_CLEAR(self->source);
    if (self->iterator != nullptr) {
      self->busy = true;
      PyErr_SetNone(PyExc_GeneratorExit);
      finish(self);
      self->busy = false;
      if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) PyErr_Clear();
      if (PyErr_Occurred()) return nullptr;
    }
  }
  Py_RETURN_NONE;
}

// Dropped while started: the source is closed as a dropped generator's would be, and a failure
// to close is reported as unraisable.
void prepared_finalize(PyObject* object) {
  auto* self = reinterpret_cast<Prepared*>(object);
  if (self->finished || self->iterator == nullptr) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* result = prepared_close(object, nullptr);
  if (result == nullptr) PyErr_WriteUnraisable(object);
  Py_XDECREF(result);
  PyErr_Restore(type, value, traceback);
}

int prepared_traverse(PyObject* object, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Prepared*>(object);
  Py_VISIT(Py_TYPE(object));
  Py_VISIT(self->source);
  Py_VISIT(self->iterator);
  Py_VISIT(self->loop);
  Py_VISIT(self->project);
  return 0;
}

int prepared_clear(PyObject* object) {
  auto* self = reinterpret_cast<Prepared*>(object);
  Py_CLEAR(self->source);
  Py_CLEAR(self->iterator);
  Py_CLEAR(self->loop);
  Py_CLEAR(self->project);
  return 0;
}

void prepared_dealloc(PyObject* object) {
  if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  prepared_clear(object);
  type->tp_free(object);
  Py_DECREF(type);
}

PyMethodDef prepared_methods[] = {
    {"close", prepared_close, METH_NOARGS, "Stops the sequence and closes its source when it was started."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot prepared_slots[] = {
    {Py_tp_doc, const_cast<char*>("Prepared (unit id, unit) pairs, made lazily from a source of pairs.")},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(prepared_next)},
    {Py_tp_methods, prepared_methods},
    {Py_tp_finalize, reinterpret_cast<void*>(prepared_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(prepared_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(prepared_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(prepared_dealloc)},
    {0, nullptr},
};

PyType_Spec prepared_spec = {
    "varnu._native.PreparedItems",
    sizeof(Prepared),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    prepared_slots,
};

// Positional (data, locale) for the raw accessors below.
bool two_arguments(const char* name, Py_ssize_t nargs) {
  if (nargs == 2) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes exactly 2 arguments (%zd given)", name, nargs);
  return false;
}

PyObject* native_target_text(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!two_arguments("target_text", nargs)) return nullptr;
  return vp::targets::target_text(args[0], args[1]);
}

PyObject* native_target_status(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!two_arguments("target_status", nargs)) return nullptr;
  return vp::targets::target_status(args[0], args[1]);
}

PyObject* native_selected_target(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!two_arguments("selected_target", nargs)) return nullptr;
  return vp::targets::selected_target(args[0], args[1]);
}

PyObject* native_may_hold_placeholders(PyObject*, PyObject* data) {
  const vp::ModelClasses* m = vp::model_classes();
  if (m == nullptr) return nullptr;
  if (Py_TYPE(data) != reinterpret_cast<PyTypeObject*>(m->Data)) {
    vp::set_type_error(vp::targets::kData, data);
    return nullptr;
  }
  const int holds = may_hold_placeholders(data);
  if (holds < 0) return nullptr;
  return PyBool_FromLong(holds);
}

PyObject* native_has_export_tags(PyObject*, PyObject* data) {
  const vp::ModelClasses* m = vp::model_classes();
  if (m == nullptr) return nullptr;
  if (Py_TYPE(data) != reinterpret_cast<PyTypeObject*>(m->Data)) {
    vp::set_type_error(vp::targets::kData, data);
    return nullptr;
  }
  const int tagged = vp::targets::has_tags(data);
  if (tagged < 0) return nullptr;
  return PyBool_FromLong(tagged);
}

PyObject* native_prepared_items(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || nargs > 5) {
    PyErr_Format(PyExc_TypeError, "prepared_items() takes 2 to 5 arguments (%zd given)", nargs);
    return nullptr;
  }
  int placeholders_only = 0, writer_resolves = 0, resolves_codes = 0;
  if (nargs >= 3 && (placeholders_only = PyObject_IsTrue(args[2])) < 0) return nullptr;
  if (nargs >= 4 && (writer_resolves = PyObject_IsTrue(args[3])) < 0) return nullptr;
  if (nargs == 5 && (resolves_codes = PyObject_IsTrue(args[4])) < 0) return nullptr;
  auto* self = PyObject_GC_New(Prepared, prepared_type);
  if (self == nullptr) return nullptr;
  self->source = Py_NewRef(args[0]);
  self->iterator = nullptr;
  self->loop = nullptr;
  self->project = Py_NewRef(args[1]);
  self->placeholders_only = placeholders_only == 1;
  self->writer_resolves = writer_resolves == 1;
  self->resolves_codes = resolves_codes == 1;
  self->started = false;
  self->finished = false;
  self->busy = false;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

PyMethodDef functions[] = {
    {"target_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(native_target_text)), METH_FASTCALL,
     "target_text(data, locale): the text a writer uses for the unit."},
    {"target_status", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(native_target_status)), METH_FASTCALL,
     "target_status(data, locale): the status a writer uses for the unit."},
    {"selected_target", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(native_selected_target)),
     METH_FASTCALL, "selected_target(data, locale): the target record a writer uses for the unit, or None."},
    {"has_export_tags", native_has_export_tags, METH_O,
     "has_export_tags(data): whether the unit or one of its targets carries inline markup."},
    {"may_hold_placeholders", native_may_hold_placeholders, METH_O,
     "may_hold_placeholders(data): False when the unit surely holds no placeholder code, so that "
     "resolving or literalizing it gives back the unit itself."},
    {"prepared_items", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(native_prepared_items)), METH_FASTCALL,
     "prepared_items(source_items, project, placeholders_only=False, writer_resolves=False, "
     "resolves_codes=False): (unit id, unit) pairs of the source, each unit with markup (with "
     "placeholders_only: that may hold a placeholder code) replaced by project(unit) (with "
     "writer_resolves: tags a reader packed kept, which the writer resolves itself, and the rest "
     "resolved natively; with resolves_codes too: tags of plain records kept, whose placeholder "
     "codes the writer resolves itself) (kept as it is where project is None), lazily."},
    {nullptr, nullptr, 0, nullptr},
};

void bind_export_projection(py::module_& m) {
  PyObject* type = PyType_FromSpec(&prepared_spec);
  if (type == nullptr) throw py::error_already_set();
  prepared_type = reinterpret_cast<PyTypeObject*>(type);
  m.add_object("PreparedItems", py::reinterpret_borrow<py::object>(type));
  for (PyMethodDef* def = functions; def->ml_name != nullptr; ++def) {
    PyObject* function = PyCFunction_NewEx(def, nullptr, m.attr("__name__").ptr());
    if (function == nullptr) throw py::error_already_set();
    m.add_object(def->ml_name, py::reinterpret_steal<py::object>(function));
  }
}

}  // namespace

VARNU_NATIVE_BINDING(bind_export_projection);
