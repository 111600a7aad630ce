// A model record made without a call of its class: the instance allocated and every field slot
// filled directly. For hot paths whose values are of the fields' kinds by construction, so the
// class's checks would pass each one; the record is the one a call would make.
#pragma once

#include <Python.h>
#include <structmember.h>  // PyMemberDef (descrobject.h from 3.12 on)

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnu::pybind {

class RecordSlots {
 public:
  // `fields` must name every slot of the record class `cls`, in the order make() takes them.
  // Throws std::invalid_argument when they do not (a slot left empty would fail on reading).
  RecordSlots(PyObject* cls, std::initializer_list<const char*> fields) : type_(reinterpret_cast<PyTypeObject*>(cls)) {
    if (!PyType_Check(cls)) throw std::invalid_argument("a record class expected");
    PyObject* dict = type_->tp_dict;
    PyObject* slots = dict == nullptr ? nullptr : PyDict_GetItemString(dict, "__slots__");
    if (slots == nullptr || !PyTuple_Check(slots) || PyTuple_GET_SIZE(slots) != static_cast<Py_ssize_t>(fields.size()))
      throw std::invalid_argument(std::string(type_->tp_name) + ": fields do not match the record's slots");
    for (const char* name : fields) {
      PyObject* descriptor = PyDict_GetItemString(dict, name);
      if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type) ||
          reinterpret_cast<PyDescrObject*>(descriptor)->d_type != type_)
        throw std::invalid_argument(std::string(type_->tp_name) + "." + name + " is not a slot of the record");
      const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
      if (member->type != T_OBJECT_EX || member->offset < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
          member->offset + static_cast<Py_ssize_t>(sizeof(PyObject*)) > type_->tp_basicsize)
        throw std::invalid_argument(std::string(type_->tp_name) + "." + name + " is not an object slot");
      offsets_.push_back(member->offset);
    }
  }

  std::size_t size() const { return offsets_.size(); }

  // A new record from `values`, new references that it takes over (released on failure), one
  // per field; null with the error set when allocation fails or a value is null.
  PyObject* make(PyObject* const* values) const {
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

 private:
  PyTypeObject* type_;
  std::vector<Py_ssize_t> offsets_;
};

// Where the object slot `name` of the record class `cls` lives in its instances, or -1 when the
// class has no such slot of its own. For hot paths that read fields without attribute lookup.
inline Py_ssize_t slot_offset(PyObject* cls, const char* name) {
  if (!PyType_Check(cls)) return -1;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  PyObject* descriptor = type->tp_dict == nullptr ? nullptr : PyDict_GetItemString(type->tp_dict, name);
  if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type) ||
      reinterpret_cast<PyDescrObject*>(descriptor)->d_type != type)
    return -1;
  const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
  if (member->type != T_OBJECT_EX || member->offset < static_cast<Py_ssize_t>(sizeof(PyObject)) ||
      member->offset + static_cast<Py_ssize_t>(sizeof(PyObject*)) > type->tp_basicsize)
    return -1;
  return member->offset;
}

// The value in the slot at `offset` of `self` (an instance of the class the offset is of):
// borrowed, null when the slot was never filled.
inline PyObject* slot_value(PyObject* self, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

}  // namespace varnu::pybind
