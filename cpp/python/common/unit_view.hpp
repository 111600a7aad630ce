#pragma once
// Reading the document model's unit records from C++ writers: each field straight from its
// slot, a fresh default not made yet read as the empty container it stands for, and a field the
// record does not hold in a slot read as an attribute. Every writer reads units through here,
// so the model's layout is known in one place.

#include <pybind11/pybind11.h>

#include "common/fresh_placeholders_api.hpp"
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

// The fields the document writers read beyond UnitFields: a unit's markup, metadata and context.
struct UnitDetailFields {
  // Data
  Py_ssize_t tags = -1, meta = -1, previous_context = -1, next_context = -1, extensions = -1, plural = -1;
  // TargetData
  Py_ssize_t target_tags = -1;
  // Meta
  Py_ssize_t meta_created = -1, meta_updated = -1, meta_usage_count = -1, meta_extensions = -1;
  // Comment, Origin, AdjacentContext
  Py_ssize_t comment_origin = -1, origin_creator_id = -1, origin_project = -1, origin_system = -1;
  Py_ssize_t adjacent_unit_id = -1, adjacent_source = -1, adjacent_target = -1;
  // Tags, TargetTags
  Py_ssize_t source_parts = -1, target_parts = -1, source_tag_map = -1, target_tag_map = -1;
  Py_ssize_t parts = -1, tag_map = -1;
  // TextPart, CodePart
  Py_ssize_t text_value = -1, code_ref = -1;
  // TieData
  Py_ssize_t tie_id = -1, tie_type = -1, tie_attributes = -1, tie_order = -1, tie_pair_id = -1,
             tie_original_name = -1, tie_original_text = -1;
};

inline const UnitDetailFields& unit_detail_fields() {
  static Once<UnitDetailFields> once;
  const UnitDetailFields* f = once.get([](UnitDetailFields& f) {
    const ModelClasses* m = model_classes();
    if (m == nullptr) return false;
    f.tags = slot_offset(m->Data, "tags");
    f.meta = slot_offset(m->Data, "meta");
    f.previous_context = slot_offset(m->Data, "previous_context");
    f.next_context = slot_offset(m->Data, "next_context");
    f.extensions = slot_offset(m->Data, "extensions");
    f.plural = slot_offset(m->Data, "plural");
    f.target_tags = slot_offset(m->TargetData, "tags");
    f.meta_created = slot_offset(m->Meta, "created");
    f.meta_updated = slot_offset(m->Meta, "updated");
    f.meta_usage_count = slot_offset(m->Meta, "usage_count");
    f.meta_extensions = slot_offset(m->Meta, "extensions");
    f.comment_origin = slot_offset(m->Comment, "origin");
    f.origin_creator_id = slot_offset(m->Origin, "creator_id");
    f.origin_project = slot_offset(m->Origin, "project");
    f.origin_system = slot_offset(m->Origin, "system");
    f.adjacent_unit_id = slot_offset(m->AdjacentContext, "unit_id");
    f.adjacent_source = slot_offset(m->AdjacentContext, "source");
    f.adjacent_target = slot_offset(m->AdjacentContext, "target");
    f.source_parts = slot_offset(m->Tags, "source_parts");
    f.target_parts = slot_offset(m->Tags, "target_parts");
    f.source_tag_map = slot_offset(m->Tags, "source_tag_map");
    f.target_tag_map = slot_offset(m->Tags, "target_tag_map");
    f.parts = slot_offset(m->TargetTags, "parts");
    f.tag_map = slot_offset(m->TargetTags, "tag_map");
    f.text_value = slot_offset(m->TextPart, "value");
    f.code_ref = slot_offset(m->CodePart, "ref");
    f.tie_id = slot_offset(m->TieData, "id");
    f.tie_type = slot_offset(m->TieData, "type");
    f.tie_attributes = slot_offset(m->TieData, "attributes");
    f.tie_order = slot_offset(m->TieData, "order");
    f.tie_pair_id = slot_offset(m->TieData, "pair_id");
    f.tie_original_name = slot_offset(m->TieData, "original_name");
    f.tie_original_text = slot_offset(m->TieData, "original_text");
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

// Whether the `tags` slot at `offset` of `record` holds tags a reader packed whose resolution for
// export a writer makes itself by writing each text alone (fresh_placeholders_api.hpp): the
// tags are then neither made nor resolved into a new unit.
inline bool tags_resolve_to_text(PyObject* record, Py_ssize_t offset) {
  if (offset < 0 || !holds_deferred(record, offset)) return false;
  const FreshPlaceholdersApi* api = fresh_placeholders_api();
  if (api == nullptr) {
    // Only that library packs tags: without it no slot holds them.
    PyErr_Clear();
    return false;
  }
  return api->resolves_to_text != nullptr && api->resolves_to_text(record, offset) == 1;
}

// The tags as read that the `tags` slot at `offset` of `record` holds while their placeholder
// projection waits (FreshPlaceholdersApi::unprojected_tags; borrowed), else null.
inline PyObject* unprojected_tags(PyObject* record, Py_ssize_t offset) {
  if (offset < 0 || !holds_deferred(record, offset)) return nullptr;
  const FreshPlaceholdersApi* api = fresh_placeholders_api();
  if (api == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return api->unprojected_tags == nullptr ? nullptr : api->unprojected_tags(record, offset);
}

// Hands each (unit id, unit) pair of `items` to `write` in turn, as a Python loop over them would:
// a blocking export's pass over its units with no Python call per unit.
template <class Write>
void write_each(pybind11::handle items, Write&& write) {
  const pybind11::object iterator = pybind11::reinterpret_steal<pybind11::object>(PyObject_GetIter(items.ptr()));
  if (!iterator) throw pybind11::error_already_set();
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    const pybind11::object held = pybind11::reinterpret_steal<pybind11::object>(item);
    write(held);
  }
  if (PyErr_Occurred()) throw pybind11::error_already_set();
}

}  // namespace varnu::pybind
