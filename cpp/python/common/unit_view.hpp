#pragma once
// Reading the document model's unit records from C++ writers: each field straight from its
// slot, a fresh default not made yet read as the empty container it stands for, and a field the
// record does not hold in a slot read as an attribute. Every writer reads units through here,
// so the model's layout is known in one place.

#include <pybind11/pybind11.h>

#include "common/model.hpp"
#include "common/once.hpp"
#include "common/record_slots.hpp"

namespace varnu::pybind {

struct UnitFields {
  // Data
  Py_ssize_t source = -1, target = -1, targets = -1, status = -1, comments = -1, tags = -1;
  // TargetData
  Py_ssize_t target_text = -1, target_status = -1, target_tags = -1;
  // Comment
  Py_ssize_t comment_context = -1;
};

inline const UnitFields& unit_fields() {
  static Once<UnitFields> once;
  const UnitFields* f = once.get([](UnitFields& f) {
    const ModelClasses* m = model_classes();
    if (m == nullptr) return false;
    f.source = slot_offset(m->Data, "source");
    f.target = slot_offset(m->Data, "target");
    f.targets = slot_offset(m->Data, "targets");
    f.status = slot_offset(m->Data, "status");
    f.comments = slot_offset(m->Data, "comments");
    f.tags = slot_offset(m->Data, "tags");
    f.target_text = slot_offset(m->TargetData, "text");
    f.target_status = slot_offset(m->TargetData, "status");
    f.target_tags = slot_offset(m->TargetData, "tags");
    f.comment_context = slot_offset(m->Comment, "context");
    return true;
  });
  if (f == nullptr) throw pybind11::error_already_set();
  return *f;
}

// The field `name` of `record`, read from the slot at `offset` (when it is known and filled)
// and otherwise as an attribute. Null only for a fresh default not made yet: the caller treats
// that as the empty container.
inline pybind11::object unit_field(PyObject* record, Py_ssize_t offset, const char* name) {
  if (offset >= 0) {
    PyObject* value = slot_value(record, offset);
    if (value != nullptr) {
      if (value == pending_default()) return pybind11::object();
      return pybind11::reinterpret_borrow<pybind11::object>(value);
    }
  }
  PyObject* value = PyObject_GetAttrString(record, name);
  if (value == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(value);
}

}  // namespace varnu::pybind
