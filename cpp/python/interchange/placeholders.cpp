// The seven placeholder functions of the interchange library. Text functions convert, release
// the GIL around the engine and convert back. The unit functions read the document model's
// records through attribute access and build new ones by calling the record classes, imported by
// name, so this file does not depend on how those records are implemented.

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/placeholders/placeholders.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace ph = varnu::placeholders;

namespace {

constexpr const char* kTokenAttribute = "varnu.placeholder.token";

std::string_view utf8_view(const py::handle& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

py::str to_str(std::string_view s) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

std::string expect_str(const py::handle& value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be str, not " +
                         Py_TYPE(value.ptr())->tp_name);
  }
  return std::string(utf8_view(value));
}

std::optional<std::vector<std::string>> string_list(const py::handle& value, const char* what) {
  if (value.is_none()) return std::nullopt;
  std::vector<std::string> out;
  if (PyUnicode_Check(value.ptr())) {  // one flags text given bare
    out.push_back(std::string(utf8_view(value)));
    return out;
  }
  for (const py::handle item : value) out.push_back(expect_str(item, what));
  return out;
}

std::int64_t limit_value(const py::handle& value, std::int64_t fallback, const char* name) {
  if (value.is_none()) return fallback;
  if (!PyLong_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be int or None, not " +
                         Py_TYPE(value.ptr())->tp_name);
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;  // beyond any text: no limit in practice
  if (overflow < 0) return -1;         // refused as negative by the engine
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::int64_t>(v);
}

bool expect_bool(const py::handle& value, const char* name) {
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False) return false;
  throw py::type_error(std::string(name) + " must be bool, not " + Py_TYPE(value.ptr())->tp_name);
}

ph::Options make_options(const py::handle& syntaxes, const py::handle& flags,
                         const py::handle& auto_detect, const py::handle& max_input_bytes,
                         const py::handle& max_occurrences, const py::handle& max_placeholder_bytes,
                         const py::handle& max_nesting) {
  ph::Options o;
  o.syntaxes = string_list(syntaxes, "syntax");
  o.gettext_flags = string_list(flags, "gettext flag");
  o.auto_detect = expect_bool(auto_detect, "auto_detect");
  o.limits.max_input_bytes =
      limit_value(max_input_bytes, ph::kDefaultMaxInputBytes, "max_input_bytes");
  o.limits.max_occurrences =
      limit_value(max_occurrences, ph::kDefaultMaxOccurrences, "max_occurrences");
  o.limits.max_placeholder_bytes =
      limit_value(max_placeholder_bytes, ph::kDefaultMaxPlaceholderBytes, "max_placeholder_bytes");
  o.limits.max_nesting = limit_value(max_nesting, ph::kDefaultMaxNesting, "max_nesting");
  // A limit beyond a machine word is refused here with the number as given (the engine's own
  // check would show the clamped value), in the engine's order and words.
  const std::pair<const char*, const py::handle*> given[] = {
      {"max_input_bytes", &max_input_bytes},
      {"max_occurrences", &max_occurrences},
      {"max_placeholder_bytes", &max_placeholder_bytes},
      {"max_nesting", &max_nesting}};
  for (const auto& [name, value] : given) {
    if (value->is_none()) continue;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value->ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    const bool nesting = std::string_view(name) == "max_nesting";
    if (overflow < 0 || (overflow == 0 && v < 0)) {
      throw py::value_error(std::string(name) + " must not be negative: " +
                            std::string(py::str(*value)));
    }
    if (nesting && (overflow > 0 || v > ph::kMaxNestingCeiling)) {
      throw py::value_error("max_nesting must not exceed " +
                            std::to_string(ph::kMaxNestingCeiling) + ": " +
                            std::string(py::str(*value)));
    }
  }
  return o;
}

// Runs engine work without the GIL; engine errors become the host's value error.
template <class Fn>
auto engine(Fn&& fn) -> decltype(fn()) {
  std::optional<std::string> failure;
  {
    py::gil_scoped_release release;
    try {
      return fn();
    } catch (const ph::PlaceholderError& e) {
      failure = e.what();
    }
  }
  throw py::value_error(*failure);
}

// The vocabulary texts, made once and shared by every result.
struct Names {
  std::vector<py::object> syntaxes, roles, types;
};
const Names& names() {
  static const Names* n = [] {
    auto* made = new Names();
    for (std::size_t i = 0; i < ph::kSyntaxCount; ++i)
      made->syntaxes.push_back(to_str(ph::syntax_value(static_cast<ph::Syntax>(i))));
    for (std::size_t i = 0; i < 5; ++i)
      made->roles.push_back(to_str(ph::role_value(static_cast<ph::Role>(i))));
    for (std::size_t i = 0; i < 10; ++i)
      made->types.push_back(to_str(ph::value_type_value(static_cast<ph::ValueType>(i))));
    return made;
  }();
  return *n;
}

PyObject* new_offset(std::int64_t v) {
  if (v < 0) {
    Py_INCREF(Py_None);
    return Py_None;
  }
  return PyLong_FromLongLong(v);
}

PyObject* new_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

// Built with the C API directly: this is the per-call hot path of detection.
py::list occurrence_list(std::string_view text, const std::vector<ph::Occurrence>& found) {
  const Names& n = names();
  py::list out(found.size());
  std::size_t i = 0;
  for (const ph::Occurrence& o : found) {
    PyObject* item = PyTuple_New(9);
    if (item == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i++), item);
    PyObject* syntax = n.syntaxes[static_cast<std::size_t>(o.syntax)].ptr();
    PyObject* role = n.roles[static_cast<std::size_t>(o.role)].ptr();
    PyObject* type = n.types[static_cast<std::size_t>(o.value_type)].ptr();
    Py_INCREF(syntax);
    Py_INCREF(role);
    Py_INCREF(type);
    PyTuple_SET_ITEM(item, 0, syntax);
    PyTuple_SET_ITEM(item, 1, role);
    PyTuple_SET_ITEM(item, 2, type);
    PyObject* values[6] = {new_str(o.key),
                           PyLong_FromSize_t(o.start),
                           PyLong_FromSize_t(o.end),
                           new_offset(o.key_start),
                           new_offset(o.key_end),
                           new_str(text.substr(o.start, o.end - o.start))};
    for (int k = 0; k < 6; ++k) {
      if (values[k] == nullptr) {
        for (int j = k + 1; j < 6; ++j) Py_XDECREF(values[j]);
        for (int j = 0; j < k; ++j) Py_DECREF(values[j]);
        throw py::error_already_set();
      }
    }
    for (int k = 0; k < 6; ++k) PyTuple_SET_ITEM(item, 3 + k, values[k]);
  }
  return out;
}

// Checks the items of a detection result and builds the occurrence records (tuple-based records
// of class `cls`) from them. Returns None at the first item that is not as expected, so that the
// caller's own checks report it with their exact error.
PyObject* occurrence_records(PyObject* items, PyObject* cls, PyObject* const maps[3]) {
  if (!PyList_Check(items) || !PyType_Check(cls) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyTuple_Type)) {
    Py_RETURN_NONE;
  }
  for (int k = 0; k < 3; ++k) {
    if (!PyDict_Check(maps[k])) Py_RETURN_NONE;
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  const Py_ssize_t count = PyList_GET_SIZE(items);
  PyObject* out = PyTuple_New(count);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    bool ok = PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 9;
    for (int k = 0; ok && k < 9; ++k) {
      PyObject* v = PyTuple_GET_ITEM(item, k);
      if (k < 4 || k == 8) ok = PyUnicode_Check(v);
      else if (k < 6) ok = PyLong_Check(v);
      else ok = v == Py_None || PyLong_Check(v);
    }
    PyObject* members[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; ok && k < 3; ++k) {
      members[k] = PyDict_GetItemWithError(maps[k], PyTuple_GET_ITEM(item, k));
      if (members[k] == nullptr) {
        if (PyErr_Occurred()) {
          Py_DECREF(out);
          return nullptr;
        }
        ok = false;
      }
    }
    if (!ok) {
      Py_DECREF(out);
      Py_RETURN_NONE;
    }
    // Made through tuple's own constructor, which sets up everything a tuple carries beyond its
    // items (such as a cached hash on newer interpreters); filling raw memory would miss it.
    PyObject* values = PyTuple_New(9);
    if (values == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    for (int k = 0; k < 9; ++k) {
      PyObject* v = k < 3 ? members[k] : PyTuple_GET_ITEM(item, k);
      Py_INCREF(v);
      PyTuple_SET_ITEM(values, k, v);
    }
    PyObject* args = PyTuple_Pack(1, values);
    Py_DECREF(values);
    PyObject* record = args == nullptr ? nullptr : PyTuple_Type.tp_new(type, args, nullptr);
    Py_XDECREF(args);
    if (record == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, i, record);
  }
  return out;
}

// C-level entry points for the two per-call hot paths, without the generic call layer.
template <class Fn>
PyObject* guarded(Fn&& fn) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

bool arity(const char* name, Py_ssize_t got, Py_ssize_t wanted) {
  if (got == wanted) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", name, wanted, got);
  return false;
}

PyObject* detect_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("detect_placeholders", nargs, 8)) return nullptr;
  return guarded([&]() -> PyObject* {
    const py::handle text = args[0];
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("text must be str");
    const std::string_view t = utf8_view(text);
    const ph::Options o =
        make_options(args[1], args[2], args[3], args[4], args[5], args[6], args[7]);
    const auto found = engine([&] { return ph::detect(t, o); });
    return occurrence_list(t, found).release().ptr();
  });
}

PyObject* records_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("placeholder_occurrence_records", nargs, 5)) return nullptr;
  return occurrence_records(args[0], args[1], args + 2);
}

PyMethodDef kFastMethods[] = {
    {"detect_placeholders", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detect_fast)),
     METH_FASTCALL,
     "Placeholders of a text: a list of (syntax, role, value type, key, start, end, key start, "
     "key end, text) with byte offsets into its UTF-8 form."},
    {"placeholder_occurrence_records",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&records_fast)), METH_FASTCALL,
     "Checks detection items and builds their occurrence records; None when an item is not as "
     "expected."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Document-model access.

struct Model {
  py::object text_part, code_part, tags, target_tags, tie_data, placeholder_type, deepcopy;
};

Model load_model() {
  const py::module_ structure = py::module_::import("varnu.data.structure");
  const py::module_ tag_types = py::module_::import("varnu.data.tag_types");
  Model m;
  m.text_part = structure.attr("TextPart");
  m.code_part = structure.attr("CodePart");
  m.tags = structure.attr("Tags");
  m.target_tags = structure.attr("TargetTags");
  m.tie_data = tag_types.attr("TieData");
  m.placeholder_type = tag_types.attr("TieType").attr("PLACEHOLDER_STANDALONE");
  m.deepcopy = py::module_::import("copy").attr("deepcopy");
  return m;
}

// Loaded once and kept for the life of the process (never destroyed, so nothing runs after the
// interpreter is gone). Guarded by the GIL rather than a C++ static guard: importing may release
// the GIL, and a static guard held across that could deadlock with another caller. A second
// thread that loads meanwhile just drops its own copy.
Model* loaded_model = nullptr;

const Model& model() {
  if (loaded_model == nullptr) {
    auto* made = new Model(load_model());
    if (loaded_model == nullptr) {
      loaded_model = made;
    } else {
      delete made;
    }
  }
  return *loaded_model;
}

// Where a text's placeholders were found: the runs scanned and what each run yielded.
struct Run {
  std::string text;
  std::size_t text_offset = 0;  // byte offset of the run in the whole text
  std::size_t part_index = 0;   // index of its TextPart (inline mode)
  std::vector<ph::Occurrence> found;
};

struct Slot {
  bool inline_mode = false;
  std::string text;
  std::vector<Run> runs;
  bool any() const {
    for (const Run& r : runs)
      if (!r.found.empty()) return true;
    return false;
  }
};

// The token a tag-map entry stands for, or nothing.
std::optional<std::string> token_of(const py::handle& tag_map, const py::handle& ref) {
  if (tag_map.is_none() || !PyDict_Check(tag_map.ptr())) return std::nullopt;
  PyObject* entry = PyDict_GetItemWithError(tag_map.ptr(), ref.ptr());
  if (entry == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  if (entry == Py_None || !PyObject_HasAttrString(entry, "attributes")) return std::nullopt;
  const py::object attributes = py::reinterpret_borrow<py::object>(entry).attr("attributes");
  if (!PyDict_Check(attributes.ptr())) return std::nullopt;
  PyObject* token = PyDict_GetItemString(attributes.ptr(), kTokenAttribute);
  if (token == nullptr || !PyUnicode_Check(token)) return std::nullopt;
  return std::string(utf8_view(token));
}

bool is_instance(const py::handle& value, const py::object& cls) {
  return PyObject_IsInstance(value.ptr(), cls.ptr()) == 1;
}

// Decides how a text is projected: as a whole (no part list), inside its text runs (a part list
// that rebuilds the text), or not at all.
std::optional<Slot> plan_slot(const Model& m, const py::handle& text, const py::handle& parts,
                              const py::handle& tag_map, bool runtime, bool inline_) {
  if (text.is_none() || !PyUnicode_Check(text.ptr())) return std::nullopt;
  Slot slot;
  slot.text = std::string(utf8_view(text));
  const bool has_parts = !parts.is_none() && PyList_Check(parts.ptr()) && PyList_GET_SIZE(parts.ptr()) > 0;
  if (!has_parts) {
    if (!runtime) return std::nullopt;
    // Codes recorded without a part list are not part of the text: rendering ignores them as
    // long as the list stays empty, but would refuse them as unreferenced beside new parts.
    if (!tag_map.is_none() && (!PyDict_Check(tag_map.ptr()) || PyDict_GET_SIZE(tag_map.ptr()) > 0))
      return std::nullopt;
    slot.runs.push_back(Run{slot.text, 0, 0, {}});
    return slot;
  }
  if (!inline_) return std::nullopt;
  slot.inline_mode = true;
  std::string spelled;
  std::size_t index = 0;
  for (const py::handle part : parts) {
    if (is_instance(part, m.text_part)) {
      const py::object value = part.attr("value");
      if (!PyUnicode_Check(value.ptr())) return std::nullopt;
      const std::string_view v = utf8_view(value);
      slot.runs.push_back(Run{std::string(v), spelled.size(), index, {}});
      spelled += v;
    } else if (is_instance(part, m.code_part)) {
      const auto token = token_of(tag_map, part.attr("ref"));
      if (token) spelled += *token;
    } else {
      return std::nullopt;
    }
    ++index;
  }
  if (spelled != slot.text) return std::nullopt;
  return slot;
}

std::string choose_prefix(const py::handle& tag_map, std::size_t count) {
  for (std::size_t k = 0;; ++k) {
    const std::string prefix = k == 0 ? std::string("ph") : "ph" + std::to_string(k) + "_";
    bool free = true;
    if (!tag_map.is_none() && PyDict_Check(tag_map.ptr())) {
      for (std::size_t i = 1; free && i <= count; ++i) {
        const py::str id = to_str(prefix + std::to_string(i));
        const int contains = PyDict_Contains(tag_map.ptr(), id.ptr());
        if (contains < 0) throw py::error_already_set();
        free = contains == 0;
      }
    }
    if (free) return prefix;
  }
}

// The token as recorded markup: the markup syntaxes' escape of &, < and >, so that writing the
// code back verbatim into HTML, TMX or XLIFF keeps the output well-formed.
std::string markup_of(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (const char ch : token) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

py::object make_tie(const Model& m, const std::string& id, std::string_view text,
                    const ph::Occurrence& o, std::size_t whole_offset, std::size_t order,
                    std::string_view whole) {
  const std::string_view token = text.substr(o.start, o.end - o.start);
  py::dict attributes;
  attributes[kTokenAttribute] = to_str(token);
  attributes["varnu.placeholder.syntax"] = names().syntaxes[static_cast<std::size_t>(o.syntax)];
  attributes["varnu.placeholder.role"] = names().roles[static_cast<std::size_t>(o.role)];
  attributes["varnu.placeholder.value_type"] =
      names().types[static_cast<std::size_t>(o.value_type)];
  attributes["varnu.placeholder.key"] = to_str(o.key);
  const std::size_t position = ph::count_code_points(whole, whole_offset + o.start);
  return m.tie_data(py::arg("id") = to_str(id), py::arg("type") = m.placeholder_type,
                    py::arg("attributes") = attributes, py::arg("position") = position,
                    py::arg("order") = order, py::arg("original_text") = to_str(markup_of(token)));
}

// Renumbers the order of every code of a part list, in list order.
void renumber(const Model& m, const py::list& parts, const py::dict& tag_map) {
  std::size_t order = 0;
  for (const py::handle part : parts) {
    if (!is_instance(part, m.code_part)) continue;
    PyObject* entry = PyDict_GetItemWithError(tag_map.ptr(), part.attr("ref").ptr());
    if (entry == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      ++order;
      continue;
    }
    if (PyObject_HasAttrString(entry, "order")) {
      const py::object code = py::reinterpret_borrow<py::object>(entry);
      const py::int_ wanted(order);
      const py::object current = code.attr("order");
      if (!current.equal(wanted)) code.attr("order") = wanted;
    }
    ++order;
  }
}

// Builds the projected part list and tag map of one text. `old_parts` and `old_map` are the
// copy's (or none when the text had no part list).
std::pair<py::list, py::dict> build_parts(const Model& m, const Slot& slot,
                                          const py::handle& old_parts, const py::handle& old_map) {
  py::dict tag_map = (!old_map.is_none() && PyDict_Check(old_map.ptr()))
                         ? py::reinterpret_borrow<py::dict>(old_map)
                         : py::dict();
  std::size_t count = 0;
  for (const Run& r : slot.runs) count += ph::top_level(r.found).size();
  const std::string prefix = choose_prefix(tag_map, count);
  py::list parts;
  std::size_t next_id = 0;
  std::size_t codes = 0;  // codes placed so far in the new list: the order of the next one
  auto emit_run = [&](const Run& r) {
    std::size_t at = 0;
    for (const ph::Occurrence& o : r.found) {
      if (!o.top) continue;
      if (o.start > at) parts.append(m.text_part(to_str(std::string_view(r.text).substr(at, o.start - at))));
      const std::string id = prefix + std::to_string(++next_id);
      tag_map[to_str(id)] = make_tie(m, id, r.text, o, r.text_offset, codes++, slot.text);
      parts.append(m.code_part(to_str(id)));
      at = o.end;
    }
    if (at < r.text.size()) parts.append(m.text_part(to_str(std::string_view(r.text).substr(at))));
  };
  if (!slot.inline_mode) {
    emit_run(slot.runs.front());
  } else {
    std::size_t run = 0;
    std::size_t index = 0;
    for (const py::handle part : old_parts) {
      if (run < slot.runs.size() && slot.runs[run].part_index == index) {
        emit_run(slot.runs[run]);
        ++run;
      } else {
        if (is_instance(part, m.code_part)) ++codes;
        parts.append(part);
      }
      ++index;
    }
  }
  renumber(m, parts, tag_map);
  return {parts, tag_map};
}

py::object project_data(py::object data, bool runtime, bool inline_, bool targets,
                        const ph::Options& options) {
  if (!runtime && !inline_) return data;
  const Model& m = model();
  // Plan on the given unit: which texts, how, and what the engine finds in them.
  std::vector<std::optional<Slot>> plan;
  const py::object tags = data.attr("tags");
  auto tag_field = [&](const py::object& t, const char* name) -> py::object {
    return t.is_none() ? py::object(py::none()) : py::object(t.attr(name));
  };
  plan.push_back(plan_slot(m, data.attr("source"), tag_field(tags, "source_parts"),
                           tag_field(tags, "source_tag_map"), runtime, inline_));
  const py::object target = data.attr("target");
  plan.push_back(targets ? plan_slot(m, target, tag_field(tags, "target_parts"),
                                     tag_field(tags, "target_tag_map"), runtime, inline_)
                         : std::nullopt);
  const py::object locale_targets = data.attr("targets");
  std::vector<py::object> locales;
  if (targets && PyDict_Check(locale_targets.ptr())) {
    for (const auto item : py::reinterpret_borrow<py::dict>(locale_targets)) {
      locales.push_back(py::reinterpret_borrow<py::object>(item.first));
      const py::handle td = item.second;
      if (!py::hasattr(td, "text") || !py::hasattr(td, "tags")) {
        plan.push_back(std::nullopt);
        continue;
      }
      const py::object ttags = td.attr("tags");
      plan.push_back(plan_slot(m, td.attr("text"), tag_field(ttags, "parts"),
                               tag_field(ttags, "tag_map"), runtime, inline_));
    }
  }
  engine([&] {
    for (auto& slot : plan) {
      if (!slot) continue;
      for (Run& r : slot->runs) r.found = ph::detect(r.text, options);
    }
    return 0;
  });
  bool any = false;
  for (const auto& slot : plan) any |= slot && slot->any();
  if (!any) return data;

  // Rewrite a deep copy, which shares nothing mutable with the given unit.
  py::object copy = m.deepcopy(data);
  py::object ctags = copy.attr("tags");
  const bool source_hit = plan[0] && plan[0]->any();
  const bool target_hit = plan[1] && plan[1]->any();
  if (source_hit || target_hit) {
    if (ctags.is_none()) {
      ctags = m.tags();
      copy.attr("tags") = ctags;
    }
    if (source_hit) {
      auto built = build_parts(m, *plan[0], ctags.attr("source_parts"), ctags.attr("source_tag_map"));
      ctags.attr("source_tag_map") = built.second;
      ctags.attr("source_parts") = built.first;
    }
    if (target_hit) {
      auto built = build_parts(m, *plan[1], ctags.attr("target_parts"), ctags.attr("target_tag_map"));
      ctags.attr("target_tag_map") = built.second;
      ctags.attr("target_parts") = built.first;
    }
  }
  const py::object ctargets = copy.attr("targets");
  for (std::size_t i = 0; i < locales.size(); ++i) {
    const auto& slot = plan[2 + i];
    if (!slot || !slot->any()) continue;
    py::object td = ctargets[locales[i]];
    py::object ttags = td.attr("tags");
    if (ttags.is_none()) {
      ttags = m.target_tags();
      td.attr("tags") = ttags;
    }
    auto built = build_parts(m, *slot, ttags.attr("parts"), ttags.attr("tag_map"));
    ttags.attr("tag_map") = built.second;
    ttags.attr("parts") = built.first;
  }
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Export treatments.

bool is_placeholder_code(const py::handle& entry) {
  if (entry.is_none() || !PyObject_HasAttrString(entry.ptr(), "attributes")) return false;
  const py::object attributes = entry.attr("attributes");
  return PyDict_Check(attributes.ptr()) &&
         PyDict_GetItemString(attributes.ptr(), kTokenAttribute) != nullptr;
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
  const Model& m = model();
  py::object copy = m.deepcopy(data);
  each_part_list(copy, [&](const py::object& parts, const py::object& map) {
    if (!has_placeholder_codes(map) || !PyList_Check(parts.ptr())) return;
    const py::dict tag_map = py::reinterpret_borrow<py::dict>(map);
    py::list merged;
    std::string run;
    bool pending = false;
    auto flush = [&] {
      if (pending) merged.append(m.text_part(to_str(run)));
      run.clear();
      pending = false;
    };
    for (const py::handle part : parts) {
      if (is_instance(part, m.text_part)) {
        const py::object value = part.attr("value");
        if (PyUnicode_Check(value.ptr())) {
          run += utf8_view(value);
          pending = true;
          continue;
        }
      } else if (is_instance(part, m.code_part)) {
        const py::object ref = part.attr("ref");
        PyObject* entry = PyDict_GetItemWithError(tag_map.ptr(), ref.ptr());
        if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (entry != nullptr && is_placeholder_code(entry)) {
          const auto token = token_of(tag_map, ref);
          if (token) run += *token;
          pending = true;
          continue;
        }
      }
      flush();
      merged.append(part);
    }
    flush();
    py::list placeholder_ids;
    for (const auto item : tag_map) {
      if (is_placeholder_code(item.second)) placeholder_ids.append(item.first);
    }
    for (const py::handle id : placeholder_ids) {
      if (PyDict_DelItem(tag_map.ptr(), id.ptr()) != 0) throw py::error_already_set();
    }
    py::list target_list = py::reinterpret_borrow<py::list>(parts);
    target_list.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), merged);
    renumber(m, target_list, tag_map);
  });
  return copy;
}

py::object literal_markup(const py::handle& entry) {
  const py::object token = entry.attr("attributes")[kTokenAttribute];
  if (!PyUnicode_Check(token.ptr())) return py::none();
  return to_str(markup_of(utf8_view(token)));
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
  const Model& m = model();
  py::object copy = m.deepcopy(data);
  each_part_list(copy, [&](const py::object&, const py::object& map) {
    if (!PyDict_Check(map.ptr())) return;
    for (const auto item : py::reinterpret_borrow<py::dict>(map)) {
      if (!needs(item.second)) continue;
      item.second.attr("original_text") = literal_markup(item.second);
    }
  });
  return copy;
}

// ---------------------------------------------------------------------------------------------

void bind_placeholders(py::module_& mod) {
  if (PyModule_AddFunctions(mod.ptr(), kFastMethods) != 0) throw py::error_already_set();
  mod.def(
      "project_placeholders",
      [](py::object text, py::object syntaxes, py::object flags, py::object auto_detect,
         py::object a, py::object b, py::object c, py::object d) {
        if (!PyUnicode_Check(text.ptr())) throw py::type_error("text must be str");
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        Slot slot;
        slot.text = std::string(utf8_view(text));
        slot.runs.push_back(Run{slot.text, 0, 0, {}});
        slot.runs[0].found = engine([&] { return ph::detect(slot.text, o); });
        const Model& m = model();
        auto built = build_parts(m, slot, py::none(), py::none());
        const std::string prefix = choose_prefix(py::none(), 0);
        return py::make_tuple(text, built.second, built.first, to_str(prefix));
      },
      "A text with its placeholders as inline codes: (text, tag map, parts, token prefix).");
  mod.def(
      "canonicalize_placeholders",
      [](py::object text, py::object syntaxes, py::object flags, py::object auto_detect,
         py::object a, py::object b, py::object c, py::object d) {
        if (!PyUnicode_Check(text.ptr())) throw py::type_error("text must be str");
        const std::string_view t = utf8_view(text);
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        const auto r = engine([&] { return ph::canonicalize(t, o); });
        return py::make_tuple(to_str(r.text), to_str(r.signature));
      },
      "The canonical form of a text (placeholders as U+001F-marked ordinals) and its signature.");
  mod.def(
      "reform_placeholders",
      [](py::object cs, py::object ct, py::object qs, py::object syntaxes, py::object flags,
         py::object auto_detect, py::object a, py::object b, py::object c, py::object d) {
        for (const py::handle v : {cs, ct, qs}) {
          if (!PyUnicode_Check(v.ptr())) throw py::type_error("texts must be str");
        }
        const std::string_view s1 = utf8_view(cs), s2 = utf8_view(ct), s3 = utf8_view(qs);
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        const auto r = engine([&] { return ph::reform(s1, s2, s3, o); });
        return py::make_tuple(to_str(r.text), py::bool_(r.changed), to_str(r.signature));
      },
      "A candidate translation with its placeholders rewritten to those of the query source: "
      "(text, changed, signature); a value error when that cannot be done.");
  mod.def(
      "project_data_placeholders",
      [](py::object data, py::object runtime, py::object inline_, py::object targets,
         py::object syntaxes, py::object flags, py::object auto_detect, py::object a,
         py::object b, py::object c, py::object d) {
        const bool r = expect_bool(runtime, "runtime_placeholders");
        const bool i = expect_bool(inline_, "inline_placeholders");
        const bool t = expect_bool(targets, "project_targets");
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        engine([&] {
          ph::check_limits(o.limits);
          ph::select_dialects(o);
          return 0;
        });
        return project_data(std::move(data), r, i, t, o);
      },
      "A unit with its placeholders projected into inline codes.");
  mod.def("resolve_data_placeholders", &resolve_data,
          "A unit whose placeholder codes are dissolved back into its text runs.");
  mod.def("literalize_data_placeholders", &literalize_data,
          "A unit whose placeholder codes carry their literal token as recorded markup.");
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_placeholders);
