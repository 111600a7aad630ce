// Export's treatments of projected placeholders: a unit's placeholder codes dissolved back into
// its text runs (the core's resolve.hpp lays out the new part list), or given their token as
// literal recorded markup.

#include "interchange/placeholders.hpp"

#include <unordered_map>

#include "core/placeholders/resolve.hpp"
#include "registry.hpp"

namespace varnu::pyplaceholders {
namespace {

bool is_placeholder_code(const py::handle& entry) {
  if (entry.is_none() || !PyObject_HasAttrString(entry.ptr(), "attributes")) return false;
  const py::object attributes = entry.attr("attributes");
  if (!PyDict_Check(attributes.ptr())) return false;
  const int has = PyDict_Contains(attributes.ptr(), shared().token_key);
  if (has < 0) throw py::error_already_set();
  return has == 1;
}

// The token a tag-map entry stands for, or none.
py::object token_of(const py::handle& tag_map, const py::handle& ref) {
  if (tag_map.is_none() || !PyDict_Check(tag_map.ptr())) return py::none();
  PyObject* entry = PyDict_GetItemWithError(tag_map.ptr(), ref.ptr());
  if (entry == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  if (entry == Py_None || !PyObject_HasAttrString(entry, "attributes")) return py::none();
  const py::object attributes = py::reinterpret_borrow<py::object>(entry).attr("attributes");
  if (!PyDict_Check(attributes.ptr())) return py::none();
  PyObject* token = PyDict_GetItemWithError(attributes.ptr(), shared().token_key);
  if (token == nullptr && PyErr_Occurred()) throw py::error_already_set();
  if (token == nullptr || !PyUnicode_Check(token)) return py::none();
  return py::reinterpret_borrow<py::object>(token);
}

// The (parts, tag map) pairs of a unit: source, unit-level target, then each locale's target.
template <class Fn>
void each_part_list(const py::object& data, Fn&& fn) {
  const py::object tags = data.attr("tags");
  if (!tags.is_none()) {
    fn(tags.attr("source_parts"), tags.attr("source_tag_map"));
    fn(tags.attr("target_parts"), tags.attr("target_tag_map"));
  }
  const py::object targets = data.attr("targets");
  if (!PyDict_Check(targets.ptr())) return;
  for (const auto item : py::reinterpret_borrow<py::dict>(targets)) {
    if (!py::hasattr(item.second, "tags")) continue;
    const py::object ttags = item.second.attr("tags");
    if (ttags.is_none()) continue;
    fn(ttags.attr("parts"), ttags.attr("tag_map"));
  }
}

bool has_placeholder_codes(const py::object& map) {
  if (!PyDict_Check(map.ptr())) return false;
  for (const auto item : py::reinterpret_borrow<py::dict>(map)) {
    if (is_placeholder_code(item.second)) return true;
  }
  return false;
}

// The road of both treatments for units whose records are all of the model's own classes, as the
// readers make them: the new unit shares every field, list, map and record that the treatment
// leaves as it was with the given one, and only the part lists and tag maps that change, the
// codes whose fields change and the records on the way to them are new. A deep copy of the whole
// unit costs a hundred times more than this. Every rule is the general road's below.
class SharingRewrite {
 public:
  // What a treatment makes of one part list and its tag map.
  enum class Side { Same, Changed, Declined };

  // The rewritten unit (a new reference; `data` itself where nothing changes), or null with no
  // error set where a record on the way is of another kind or a slot was never filled: the
  // general road then answers for the unit. `side(parts, map, new_parts, new_map)` treats one
  // part list (borrowed, or the stand-in of an empty one) and its map.
  // With `packed`, tags still in the form a reader packed them in are resolved from it, and the
  // given unit's slot keeps that form.
  template <class SideFn>
  static PyObject* unit(PyObject* data, SideFn&& side, bool packed = false) {
    const pb::ModelClasses& m = pb::require_model_classes();
    const DirectRecords& d = direct_records();
    if (!d.text_part || !d.tie_data || !d.tags || !d.target_tags || !d.target_data || !d.data ||
        !is_exactly(data, m.Data))
      return nullptr;
    py::object new_tags;
    bool unit_packed = false;
    std::optional<std::string> texts[2];
    if (packed && packed_dissolved(data, d.data->offset(kDataTags), unit_packed, texts) && unit_packed) {
      py::object parts[2], maps[2];
      for (int i = 0; i < 2; ++i) dissolved_side(texts[i], parts[i], maps[i]);
      PyObject* v[4] = {maps[0].release().ptr(), maps[1].release().ptr(), parts[0].release().ptr(),
                        parts[1].release().ptr()};
      new_tags = make(*d.tags, v);
    }
    PyObject* tags = new_tags ? Py_None : get(data, *d.data, kDataTags);
    PyObject* targets = get(data, *d.data, kDataTargets);
    if (tags == nullptr || targets == nullptr) return nullptr;
    if (tags != Py_None) {
      if (!is_exactly(tags, m.Tags)) return nullptr;
      PyObject* v[4];
      if (!read(tags, *d.tags, 4, v)) return nullptr;
      py::object parts[2], maps[2];
      bool changed = false;
      for (int i = 0; i < 2; ++i) {
        const Side done = side(v[i + 2], v[i], parts[i], maps[i]);
        if (done == Side::Declined) return nullptr;
        changed |= done == Side::Changed;
      }
      if (changed) {
        for (int i = 0; i < 2; ++i) {
          if (!maps[i]) continue;
          Py_SETREF(v[i], maps[i].release().ptr());
          Py_SETREF(v[i + 2], parts[i].release().ptr());
        }
        new_tags = make(*d.tags, v);
      } else {
        release(v, 4);
      }
    }
    py::object new_targets;
    if (targets != pb::pending_default()) {
      if (!PyDict_CheckExact(targets)) return nullptr;
      Py_ssize_t at = 0;
      PyObject *locale, *target;
      while (PyDict_Next(targets, &at, &locale, &target)) {
        if (!is_exactly(target, m.TargetData)) return nullptr;
        py::object own_tags;
        if (packed && packed_dissolved(target, d.target_data->offset(kTargetTags), unit_packed, texts) &&
            !unit_packed) {
          py::object parts, map;
          dissolved_side(texts[0], parts, map);
          PyObject* v[2] = {map.release().ptr(), parts.release().ptr()};
          own_tags = make(*d.target_tags, v);
        }
        PyObject* ttags = own_tags ? Py_None : get(target, *d.target_data, kTargetTags);
        if (ttags == nullptr) return nullptr;
        if (!own_tags) {
          if (ttags == Py_None) continue;
          if (!is_exactly(ttags, m.TargetTags)) return nullptr;
          PyObject* v[2];
          if (!read(ttags, *d.target_tags, 2, v)) return nullptr;
          py::object parts, map;
          const Side done = side(v[1], v[0], parts, map);
          if (done != Side::Changed) {
            release(v, 2);
            if (done == Side::Declined) return nullptr;
            continue;
          }
          Py_SETREF(v[0], map.release().ptr());
          Py_SETREF(v[1], parts.release().ptr());
          own_tags = make(*d.target_tags, v);
        }
        const py::object own_target = remade(target, *d.target_data, 7, kTargetTags, own_tags.ptr());
        if (!own_target) return nullptr;
        if (!new_targets) new_targets = py::reinterpret_steal<py::object>(checked(PyDict_Copy(targets)));
        if (PyDict_SetItem(new_targets.ptr(), locale, own_target.ptr()) != 0) throw py::error_already_set();
      }
    }
    if (!new_tags && !new_targets) return Py_NewRef(data);
    PyObject* v[11];
    if (!read(data, *d.data, 11, v, new_tags ? kDataTags : -1)) return nullptr;
    if (new_tags) Py_SETREF(v[kDataTags], new_tags.release().ptr());
    if (new_targets) Py_SETREF(v[kDataTargets], new_targets.release().ptr());
    return make(*d.data, v).release().ptr();
  }

  // The resolved part list and tag map of a packed side: its one dissolved text run and no code
  // left; a side not packed keeps the stand-ins of its empty defaults.
  static void dissolved_side(const std::optional<std::string>& text, py::object& parts, py::object& map) {
    if (!text) {
      parts = py::reinterpret_borrow<py::object>(pb::pending_default());
      map = parts;
      return;
    }
    const pb::ModelClasses& m = pb::require_model_classes();
    py::list list;
    list.append(new_record(direct_records().text_part, m.TextPart, {to_str(*text).ptr()}));
    parts = std::move(list);
    map = py::dict();
  }

  // A copy of the record `record` of `n` fields with the field `swap` holding `value`
  // (borrowed) and every other field shared; empty where a slot was never filled.
  static py::object remade(PyObject* record, const pb::RecordSlots& slots, int n, int swap, PyObject* value) {
    PyObject* v[11];
    if (!read(record, slots, n, v, swap)) return {};
    Py_SETREF(v[swap], Py_NewRef(value));
    return make(slots, v);
  }

  // The field `i` of `record` (borrowed), a deferred value made first; null with no error set
  // where the slot was never filled or making it failed.
  static PyObject* get(PyObject* record, const pb::RecordSlots& slots, int i) {
    return pb::slot_value(record, slots.offset(static_cast<std::size_t>(i)));
  }

  static constexpr int kDataTargets = 2, kDataTags = 4, kTargetTags = 2, kTieAttributes = 2, kTieOrder = 5,
                       kTieOriginalText = 8;

 private:
  // The first `n` field values of `record` as new references (None for the field `skip`); false
  // (none held) where one is missing.
  static bool read(PyObject* record, const pb::RecordSlots& slots, int n, PyObject** values, int skip = -1) {
    for (int i = 0; i < n; ++i) {
      // The field the caller replaces is not read: a packed form stays as it is.
      values[i] = i == skip ? Py_None : get(record, slots, i);
      if (values[i] == nullptr) {
        release(values, i);
        return false;
      }
      Py_INCREF(values[i]);
    }
    return true;
  }

  static void release(PyObject** values, int n) {
    for (int i = 0; i < n; ++i) Py_DECREF(values[i]);
  }

  static PyObject* checked(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return made;
  }

  // A record of `slots`' class from `values` (new references, taken over).
  static py::object make(const pb::RecordSlots& slots, PyObject** values) {
    return py::reinterpret_steal<py::object>(checked(slots.make(values)));
  }
};

using Side = SharingRewrite::Side;

void put(const py::dict& map, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(map.ptr(), key, value) != 0) throw py::error_already_set();
}

// Whether `entry` of a tag map is a placeholder code, for the sharing road: its attribute map
// (borrowed) through `attributes`, or Declined where the entry is of another kind.
Side placeholder_code(PyObject* entry, PyObject*& attributes, bool& code) {
  code = false;
  attributes = nullptr;
  if (entry == Py_None) return Side::Same;
  const DirectRecords& d = direct_records();
  if (!is_exactly(entry, pb::require_model_classes().TieData)) return Side::Declined;
  attributes = SharingRewrite::get(entry, *d.tie_data, SharingRewrite::kTieAttributes);
  if (attributes == nullptr) return Side::Declined;
  if (attributes == pb::pending_default()) return Side::Same;
  if (!PyDict_CheckExact(attributes)) return Side::Declined;
  const int has = PyDict_Contains(attributes, shared().token_key);
  if (has < 0) throw py::error_already_set();
  code = has == 1;
  return Side::Same;
}

// Resolution of one part list and its map on the sharing road: the general road's steps, with
// the new list and map built from the old ones instead of rewriting copies of them.
Side resolve_side(PyObject* parts, PyObject* map, py::object& new_parts, py::object& new_map) {
  if (map == Py_None || map == pb::pending_default()) return Side::Same;
  if (!PyDict_CheckExact(map)) return Side::Declined;
  Py_ssize_t at = 0;
  PyObject *id, *entry, *attributes;
  bool any = false, code = false;
  while (PyDict_Next(map, &at, &id, &entry)) {
    if (placeholder_code(entry, attributes, code) == Side::Declined) return Side::Declined;
    any |= code;
  }
  if (!any) return Side::Same;
  const bool empty = parts == pb::pending_default();
  if (!empty && !PyList_CheckExact(parts)) return Side::Declined;
  const pb::ModelClasses& m = pb::require_model_classes();
  const DirectRecords& d = direct_records();
  const Py_ssize_t n = empty ? 0 : PyList_GET_SIZE(parts);
  std::vector<ph::ExportPart> in(static_cast<std::size_t>(n));
  std::vector<PyObject*> entries(static_cast<std::size_t>(n), nullptr);  // a code part's map entry
  std::list<std::string> owned;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* part = PyList_GET_ITEM(parts, i);
    ph::ExportPart& e = in[static_cast<std::size_t>(i)];
    const bool text = is_exactly(part, m.TextPart);
    if (!text && !is_exactly(part, m.CodePart)) return Side::Declined;
    PyObject* value = pb::slot_value(part, (text ? d.text_part : d.code_part)->offset(0));
    if (value == nullptr) return Side::Declined;
    if (text) {
      if (PyUnicode_Check(value)) {
        e.kind = ph::ExportPart::Kind::Text;
        e.text = engine_text(value, owned);
      }
      continue;
    }
    PyObject* found = PyDict_GetItemWithError(map, value);
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    e.kind = ph::ExportPart::Kind::Code;
    if (found == nullptr) continue;
    if (placeholder_code(found, attributes, code) == Side::Declined) return Side::Declined;
    if (!code) {
      if (found != Py_None) entries[static_cast<std::size_t>(i)] = found;
      continue;
    }
    e.kind = ph::ExportPart::Kind::Placeholder;
    PyObject* token = PyDict_GetItemWithError(attributes, shared().token_key);
    if (token == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (token != nullptr && PyUnicode_Check(token)) e.text = engine_text(token, owned);
  }
  // The order each kept code takes: the last part that refers to it decides, as it would when
  // each part set its code's order in turn.
  std::unordered_map<PyObject*, std::size_t> orders;
  py::list merged;
  for (const ph::DissolvedPart& part : ph::dissolve_placeholders(in)) {
    if (part.merged) {
      merged.append(new_record(d.text_part, m.TextPart, {to_str(part.text).ptr()}));
      continue;
    }
    if (PyObject* entry = entries[part.index]) orders[entry] = part.order;
    merged.append(py::handle(PyList_GET_ITEM(parts, static_cast<Py_ssize_t>(part.index))));
  }
  py::dict kept;
  at = 0;
  while (PyDict_Next(map, &at, &id, &entry)) {
    if (placeholder_code(entry, attributes, code) == Side::Declined) return Side::Declined;
    if (code) continue;
    const auto wanted = orders.find(entry);
    if (wanted == orders.end()) {
      put(kept, id, entry);
      continue;
    }
    PyObject* current = SharingRewrite::get(entry, *d.tie_data, SharingRewrite::kTieOrder);
    if (current == nullptr) return Side::Declined;
    const py::int_ order(wanted->second);
    const int same = PyObject_RichCompareBool(current, order.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 1) {
      put(kept, id, entry);
      continue;
    }
    const py::object renumbered =
        SharingRewrite::remade(entry, *d.tie_data, 9, SharingRewrite::kTieOrder, order.ptr());
    if (!renumbered) return Side::Declined;
    put(kept, id, renumbered.ptr());
  }
  new_parts = std::move(merged);
  new_map = std::move(kept);
  return Side::Changed;
}

}  // namespace

py::object resolve_data(py::object data) {
  if (PyObject* shared_copy = SharingRewrite::unit(data.ptr(), resolve_side, true))
    return py::reinterpret_steal<py::object>(shared_copy);
  bool any = false;
  each_part_list(data, [&](const py::object&, const py::object& map) {
    any |= has_placeholder_codes(map);
  });
  if (!any) return data;
  const pb::ModelClasses& m = pb::require_model_classes();
  const py::object text_part = py::reinterpret_borrow<py::object>(m.TextPart);
  py::object copy = deep_copy(data);
  each_part_list(copy, [&](const py::object& parts, const py::object& map) {
    if (!has_placeholder_codes(map) || !PyList_Check(parts.ptr())) return;
    const py::dict tag_map = py::reinterpret_borrow<py::dict>(map);
    const py::list list = py::reinterpret_borrow<py::list>(parts);
    std::vector<ph::ExportPart> in;
    std::vector<py::object> kept;  // the texts viewed
    std::list<std::string> owned;
    for (const py::handle part : list) {
      ph::ExportPart e;
      if (is_instance(part, m.TextPart)) {
        py::object value = attr(part, shared().value);
        if (PyUnicode_Check(value.ptr())) {
          e.kind = ph::ExportPart::Kind::Text;
          e.text = engine_text(value, owned);
          kept.push_back(std::move(value));
        }
      } else if (is_instance(part, m.CodePart)) {
        const py::object ref = attr(part, shared().ref);
        PyObject* entry = PyDict_GetItemWithError(tag_map.ptr(), ref.ptr());
        if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
        e.kind = ph::ExportPart::Kind::Code;
        if (entry != nullptr && is_placeholder_code(entry)) {
          e.kind = ph::ExportPart::Kind::Placeholder;
          py::object token = token_of(tag_map, ref);
          if (!token.is_none()) {
            e.text = engine_text(token, owned);
            kept.push_back(std::move(token));
          }
        }
      }
      in.push_back(e);
    }
    py::list merged;
    for (const ph::DissolvedPart& d : ph::dissolve_placeholders(in)) {
      if (d.merged) {
        merged.append(text_part(to_str(d.text)));
        continue;
      }
      const py::handle part = PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(d.index));
      if (in[d.index].kind == ph::ExportPart::Kind::Code)
        set_order(tag_map, attr(part, shared().ref), d.order);
      merged.append(part);
    }
    py::list placeholder_ids;
    for (const auto item : tag_map) {
      if (is_placeholder_code(item.second)) placeholder_ids.append(item.first);
    }
    for (const py::handle id : placeholder_ids) {
      if (PyDict_DelItem(tag_map.ptr(), id.ptr()) != 0) throw py::error_already_set();
    }
    list.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), merged);
  });
  return copy;
}

namespace {

py::object literal_markup(const py::handle& entry) {
  const py::object token = entry.attr("attributes")[py::handle(shared().token_key)];
  if (!PyUnicode_Check(token.ptr())) return py::none();
  return to_str(ph::literal_markup(engine_string(token)));
}

// Literal treatment of one part list's map on the sharing road: each placeholder code whose
// recorded markup is not its literal token is a new code with that markup; the list is shared.
Side literalize_side(PyObject* parts, PyObject* map, py::object& new_parts, py::object& new_map) {
  if (map == Py_None || map == pb::pending_default()) return Side::Same;
  if (!PyDict_CheckExact(map)) return Side::Declined;
  const DirectRecords& d = direct_records();
  py::dict out;
  bool changed = false;
  Py_ssize_t at = 0;
  PyObject *id, *entry, *attributes;
  bool code = false;
  while (PyDict_Next(map, &at, &id, &entry)) {
    if (placeholder_code(entry, attributes, code) == Side::Declined) return Side::Declined;
    py::object markup;
    if (code) {
      PyObject* token = PyDict_GetItemWithError(attributes, shared().token_key);
      if (token == nullptr && PyErr_Occurred()) throw py::error_already_set();
      if (token != nullptr && PyUnicode_Check(token)) markup = to_str(ph::literal_markup(engine_string(token)));
    }
    if (markup) {
      PyObject* recorded = SharingRewrite::get(entry, *d.tie_data, SharingRewrite::kTieOriginalText);
      if (recorded == nullptr) return Side::Declined;
      const int same = PyObject_RichCompareBool(markup.ptr(), recorded, Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (same == 0) {
        const py::object literal =
            SharingRewrite::remade(entry, *d.tie_data, 9, SharingRewrite::kTieOriginalText, markup.ptr());
        if (!literal) return Side::Declined;
        put(out, id, literal.ptr());
        changed = true;
        continue;
      }
    }
    put(out, id, entry);
  }
  if (!changed) return Side::Same;
  new_parts = py::reinterpret_borrow<py::object>(parts);
  new_map = std::move(out);
  return Side::Changed;
}

py::object literalize_data(py::object data) {
  if (PyObject* shared_copy = SharingRewrite::unit(data.ptr(), literalize_side))
    return py::reinterpret_steal<py::object>(shared_copy);
  auto needs = [](const py::handle& entry) {
    if (!is_placeholder_code(entry)) return false;
    const py::object markup = literal_markup(entry);
    return !markup.is_none() && !markup.equal(entry.attr("original_text"));
  };
  bool any = false;
  each_part_list(data, [&](const py::object&, const py::object& map) {
    if (!PyDict_Check(map.ptr())) return;
    for (const auto item : py::reinterpret_borrow<py::dict>(map)) any |= needs(item.second);
  });
  if (!any) return data;
  py::object copy = deep_copy(data);
  each_part_list(copy, [&](const py::object&, const py::object& map) {
    if (!PyDict_Check(map.ptr())) return;
    for (const auto item : py::reinterpret_borrow<py::dict>(map)) {
      if (!needs(item.second)) continue;
      item.second.attr("original_text") = literal_markup(item.second);
    }
  });
  return copy;
}

void bind_placeholder_resolution(py::module_& mod) {
  mod.def("resolve_data_placeholders", &resolve_data,
          "A unit whose placeholder codes are dissolved back into its text runs.");
  mod.def("literalize_data_placeholders", &literalize_data,
          "A unit whose placeholder codes carry their literal token as recorded markup.");
}

VARNU_INTERCHANGE_BINDING(bind_placeholder_resolution);

}  // namespace
}  // namespace varnu::pyplaceholders
