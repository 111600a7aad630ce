// The hot paths of the model's checked records: construction and field assignment.
//
// A record class is an ordinary slotted Python class (made by varnu._records) whose base is
// RecordBase. Registering the class hands over, per field, its slot offset, kind, check text
// and default; from then on calling the class, assigning a field and deleting one run here.
// Everything else (equality, text form, field listing, copying) stays in Python.
//
// Type errors are made by the shared Python check (varnu._typecheck.type_error), so their
// text is the one every other check of the package gives.

#include <pybind11/pybind11.h>

#include <Python.h>
#include <structmember.h>  // PyMemberDef (descrobject.h from 3.12 on)

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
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
};

struct Spec {
  PyTypeObject* type = nullptr;
  std::vector<Field> fields;
};

// Record classes live as long as the process (they are module-level classes of the model),
// so their specs and the references they hold are never released.
std::unordered_map<PyTypeObject*, Spec*>& registry() {
  static std::unordered_map<PyTypeObject*, Spec*> specs;
  return specs;
}

PyTypeObject* g_record_base = nullptr;

Spec* find_spec(PyTypeObject* type) {
  auto& specs = registry();
  auto found = specs.find(type);
  return found == specs.end() ? nullptr : found->second;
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

// An omitted field's value (a new reference).
PyObject* default_of(const Field& field) {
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
  for (Py_ssize_t i = 0; i < count; ++i) *slot_of(self, spec->fields[i]) = accepted[i];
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
      return 0;
    }
  }
  return PyObject_GenericSetAttr(self, name, value);
}

void record_dealloc(PyObject* self) {
  // Reached from the slotted subclass's deallocator once its slots are cleared; the base is
  // a heap type, so it gives back the reference that allocation took on the type.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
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

// fields: one tuple per field, in declaration order:
// (name, kind code, exact class or None, nullable, check text, default kind code, default or
// factory), the codes those of FIELD_KINDS and DEFAULT_KINDS.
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
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 7) {
      throw py::type_error("field entries are 7-tuples");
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
  }
  Py_INCREF(type);
  registry()[type] = spec.release();
  // Calls of the class go straight to the constructor, without packing the arguments. The
  // field is the documented entry for calls of a class (3.9 on) and is never inherited, so a
  // derived class keeps the refusing path. It must behave as the host's own class call, which
  // runs tp_new (record_new, the same construction) and then the inherited no-op initialiser:
  // a host that ignored it would build the same records, only slower.
  type->tp_vectorcall = record_vectorcall;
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
  return py::reinterpret_steal<py::object>(self);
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

void bind_records(py::module_& m) {
  PyObject* base = PyType_FromSpec(&record_base_spec);
  if (base == nullptr) throw py::error_already_set();
  g_record_base = reinterpret_cast<PyTypeObject*>(base);
  m.add_object("RecordBase", py::reinterpret_steal<py::object>(base));
  m.def("record_register", &register_record, py::arg("cls"), py::arg("fields"),
        "Hand a slotted record class's fields to the native constructor and checks.");
  m.def("record_blank", &record_blank, py::arg("cls"),
        "A registered record with no field set yet.");
  py::dict field_kinds, default_kinds;
  for (std::size_t i = 0; i < varnu::records::kFieldKindNames.size(); ++i)
    field_kinds[py::str(std::string(varnu::records::kFieldKindNames[i]))] = i;
  for (std::size_t i = 0; i < varnu::records::kDefaultKindNames.size(); ++i)
    default_kinds[py::str(std::string(varnu::records::kDefaultKindNames[i]))] = i;
  static varnu::pybind::RecordConstruct construct = &construct_record;
  PyObject* capsule =
      PyCapsule_New(reinterpret_cast<void*>(&construct), varnu::pybind::kRecordConstructCapsule,
                    nullptr);
  if (capsule == nullptr) throw py::error_already_set();
  m.add_object("_record_construct", py::reinterpret_steal<py::object>(capsule));
  m.attr("FIELD_KINDS") = field_kinds;
  m.attr("DEFAULT_KINDS") = default_kinds;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_records);
