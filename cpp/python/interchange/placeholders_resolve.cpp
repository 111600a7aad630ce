// Export's treatments of projected placeholders: a unit's placeholder codes dissolved back into
// its text runs (the core's resolve.hpp lays out the new part list), or given their token as
// literal recorded markup.

#include "interchange/placeholders.hpp"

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

py::object resolve_data(py::object data) {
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
        py::object value = part.attr("value");
        if (PyUnicode_Check(value.ptr())) {
          e.kind = ph::ExportPart::Kind::Text;
          e.text = engine_text(value, owned);
          kept.push_back(std::move(value));
        }
      } else if (is_instance(part, m.CodePart)) {
        const py::object ref = part.attr("ref");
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
        set_order(tag_map, part.attr("ref"), d.order);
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

py::object literal_markup(const py::handle& entry) {
  const py::object token = entry.attr("attributes")[py::handle(shared().token_key)];
  if (!PyUnicode_Check(token.ptr())) return py::none();
  return to_str(ph::literal_markup(engine_string(token)));
}

py::object literalize_data(py::object data) {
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
