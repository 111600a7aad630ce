// The placeholder functions of the interchange library. Each converts its arguments, lets the
// GIL go while the engine (cpp/core/placeholders) scans, and converts the result back. Texts
// cross in their UTF-8 form with lone surrogates kept (three bytes each), so a half pair never
// aborts a read: the engine sees it as one more non-ASCII character.
//
// The unit functions read the document model's records through attribute access and build new
// ones by calling the record classes, so this file does not depend on how those records are
// implemented. Two hot paths use their slots where they have them, and fall back where they have
// none: the test that proves a unit untouched reads them, and the records made most (parts,
// placeholder codes, a fresh unit's tags) are filled in place. Which texts of a unit are projected, and how, is decided by the core
// (projection.hpp); whether a part list spells its text is asked of the content model.

#include <pybind11/pybind11.h>

#include <array>
#include <climits>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/collector_pause.hpp"
#include "core/placeholders/placeholders.hpp"
#include "core/placeholders/projection.hpp"
#include "core/text/escape.hpp"
#include "common/record_construct.hpp"
#include "common/record_slots.hpp"
#include "interchange/fresh_placeholders.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace ph = varnu::placeholders;
namespace pb = varnu::pybind;

namespace {

constexpr pb::Surrogates kKeep = pb::Surrogates::Keep;

// The UTF-8 form of a str for the engine: borrowed from the str when it has one, else (a lone
// surrogate) encoded into `owned`, whose elements never move.
std::string_view engine_text(const py::handle& text, std::list<std::string>& owned) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data != nullptr) return {data, static_cast<std::size_t>(size)};
  PyErr_Clear();
  owned.push_back(pb::to_utf8(text, kKeep));
  return owned.back();
}

std::string engine_string(const py::handle& text) {
  std::list<std::string> owned;
  return std::string(engine_text(text, owned));
}

py::str to_str(std::string_view s) { return pb::to_str(s, kKeep); }

std::optional<std::vector<std::string>> string_list(const py::handle& value, const char* what) {
  if (value.is_none()) return std::nullopt;
  std::vector<std::string> out;
  if (PyUnicode_Check(value.ptr())) {  // one flags text given bare
    out.push_back(engine_string(value));
    return out;
  }
  for (const py::handle item : value) {
    if (!PyUnicode_Check(item.ptr())) pb::raise_argument_type_error(what, "str", item);
    out.push_back(engine_string(item));
  }
  return out;
}

std::int64_t limit_value(const py::handle& value, std::int64_t fallback, const char* name) {
  if (value.is_none()) return fallback;
  if (!PyLong_Check(value.ptr())) pb::raise_argument_type_error(name, "int or None", value);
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
  pb::raise_argument_type_error(name, "bool", value);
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

// The vocabulary texts shared by every result, made once.
struct Vocabulary {
  std::vector<PyObject*> syntaxes, roles, types;
};

bool load_vocabulary(Vocabulary& v) {
  auto text = [](std::string_view value) { return pb::new_str(value); };
  for (std::size_t i = 0; i < ph::kSyntaxCount; ++i)
    v.syntaxes.push_back(text(ph::syntax_value(static_cast<ph::Syntax>(i))));
  for (std::size_t i = 0; i < ph::kRoleCount; ++i)
    v.roles.push_back(text(ph::role_value(static_cast<ph::Role>(i))));
  for (std::size_t i = 0; i < ph::kValueTypeCount; ++i)
    v.types.push_back(text(ph::value_type_value(static_cast<ph::ValueType>(i))));
  for (const auto* list : {&v.syntaxes, &v.roles, &v.types}) {
    for (PyObject* o : *list) {
      if (o == nullptr) return false;
    }
  }
  return true;
}

const Vocabulary& vocabulary() {
  static pb::Once<Vocabulary> once;
  const Vocabulary* v = once.get(load_vocabulary);
  if (v == nullptr) throw py::error_already_set();
  return *v;
}

// What the unit functions look up once: the placeholder code attributes' names, the helpers of
// the model they call, and the field names they read.
struct Shared {
  PyObject* token_key = nullptr;  // "<prefix>token" and the other attribute names
  PyObject* syntax_key = nullptr;
  PyObject* role_key = nullptr;
  PyObject* value_type_key = nullptr;
  PyObject* key_key = nullptr;
  PyObject* flags_key = nullptr;  // a unit's gettext flags in its extensions
  PyObject* escape_text = nullptr;     // the markup escape of recorded markup
  PyObject* part_positions = nullptr;  // whether (and how) a part list spells its text
  PyObject* placeholder_type = nullptr;
  PyObject* deepcopy = nullptr;
  PyObject* empty = nullptr;  // ""
  PyObject* empty_map = nullptr;  // {}, never changed: what a map field not made yet reads as
  // Field names read on every unit, interned once.
  PyObject *source = nullptr, *target = nullptr, *tags = nullptr, *targets = nullptr,
           *extensions = nullptr, *text = nullptr, *value = nullptr, *source_parts = nullptr,
           *source_tag_map = nullptr, *target_parts = nullptr, *target_tag_map = nullptr,
           *parts = nullptr, *tag_map = nullptr;
};

bool load_shared(Shared& s) {
  PyObject* prefix = pb::import_attribute("varnu._markup", "PLACEHOLDER_ATTRIBUTE_PREFIX");
  if (prefix == nullptr) return false;
  const std::pair<PyObject**, const char*> keys[] = {{&s.token_key, "token"},
                                                     {&s.syntax_key, "syntax"},
                                                     {&s.role_key, "role"},
                                                     {&s.value_type_key, "value_type"},
                                                     {&s.key_key, "key"}};
  for (const auto& [slot, suffix] : keys) {
    *slot = PyUnicode_FromFormat("%U%s", prefix, suffix);
    if (*slot == nullptr) return false;
    PyUnicode_InternInPlace(slot);
  }
  Py_DECREF(prefix);
  const std::pair<PyObject**, const char*> names[] = {
      {&s.flags_key, "flags"},         {&s.source, "source"},
      {&s.target, "target"},           {&s.tags, "tags"},
      {&s.targets, "targets"},         {&s.extensions, "extensions"},
      {&s.text, "text"},               {&s.value, "value"},
      {&s.source_parts, "source_parts"}, {&s.source_tag_map, "source_tag_map"},
      {&s.target_parts, "target_parts"}, {&s.target_tag_map, "target_tag_map"},
      {&s.parts, "parts"},             {&s.tag_map, "tag_map"}};
  for (const auto& [slot, name] : names) {
    if ((*slot = PyUnicode_InternFromString(name)) == nullptr) return false;
  }
  s.escape_text = pb::import_attribute("varnu._markup", "escape_text");
  s.part_positions = pb::import_attribute("varnu.types.content", "_part_positions");
  s.deepcopy = pb::import_attribute("copy", "deepcopy");
  s.empty = PyUnicode_FromStringAndSize("", 0);
  s.empty_map = PyDict_New();
  const pb::ModelClasses* classes = pb::model_classes();
  if (classes == nullptr) return false;
  s.placeholder_type = PyObject_GetAttrString(classes->TieType, "PLACEHOLDER_STANDALONE");
  return s.escape_text != nullptr && s.part_positions != nullptr && s.deepcopy != nullptr &&
         s.empty != nullptr && s.empty_map != nullptr &&
         s.placeholder_type != nullptr;
}

const Shared& shared() {
  static pb::Once<Shared> once;
  const Shared* s = once.get(load_shared);
  if (s == nullptr) throw py::error_already_set();
  return *s;
}

py::handle name_of(const std::vector<PyObject*>& names, std::size_t i) { return names[i]; }

PyObject* new_offset(std::int64_t v) {
  if (v < 0) Py_RETURN_NONE;
  return PyLong_FromLongLong(v);
}

// Built with the C API directly: this is the per-call hot path of detection.
py::list occurrence_list(std::string_view text, const std::vector<ph::Occurrence>& found) {
  const Vocabulary& n = vocabulary();
  py::list out(found.size());
  std::size_t i = 0;
  for (const ph::Occurrence& o : found) {
    PyObject* item = PyTuple_New(9);
    if (item == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i++), item);
    PyObject* syntax = n.syntaxes[static_cast<std::size_t>(o.syntax)];
    PyObject* role = n.roles[static_cast<std::size_t>(o.role)];
    PyObject* type = n.types[static_cast<std::size_t>(o.value_type)];
    Py_INCREF(syntax);
    Py_INCREF(role);
    Py_INCREF(type);
    PyTuple_SET_ITEM(item, 0, syntax);
    PyTuple_SET_ITEM(item, 1, role);
    PyTuple_SET_ITEM(item, 2, type);
    PyObject* values[6] = {pb::new_str(o.key, kKeep),
                           PyLong_FromSize_t(o.start),
                           PyLong_FromSize_t(o.end),
                           new_offset(o.key_start),
                           new_offset(o.key_end),
                           pb::new_str(text.substr(o.start, o.end - o.start), kKeep)};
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
  if (!PyList_Check(items) || !PyType_Check(cls)) Py_RETURN_NONE;
  // A tuple-based record class is filled through tuple's constructor; any other record class is
  // called with the nine fields, so its own checks run.
  const bool tuple_based = PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyTuple_Type);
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
    if (!tuple_based) {
      PyObject* fields[9];
      for (int k = 0; k < 9; ++k) fields[k] = k < 3 ? members[k] : PyTuple_GET_ITEM(item, k);
      PyObject* record = PyObject_Vectorcall(cls, fields, 9, nullptr);
      if (record == nullptr) {
        Py_DECREF(out);
        return nullptr;
      }
      PyTuple_SET_ITEM(out, i, record);
      continue;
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

void require_str(const py::handle& text, const char* message) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error(message);
}

PyObject* detect_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("detect_placeholders", nargs, 8)) return nullptr;
  return guarded([&]() -> PyObject* {
    const py::handle text = args[0];
    require_str(text, "text must be str");
    std::list<std::string> owned;
    const std::string_view t = engine_text(text, owned);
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

// The records module's constructor when it is loaded with its capsule, else a call of the class
// (the same construction, through the generic call layer).
PyObject* construct_record(PyObject* cls, PyObject* const* values, Py_ssize_t count) {
  const pb::RecordCore* core = pb::record_core();
  if (core == nullptr) PyErr_Clear();
  else return core->construct(cls, values, count);
  return PyObject_Vectorcall(cls, values, static_cast<size_t>(count), nullptr);
}

// The common call of detection in one step: plain arguments (a str text; syntaxes None or a
// tuple of plain texts and members of `syntax_cls`; no flags, limits or auto-detect change),
// the scan, and the records made straight from the engine's occurrences, without an item list
// in between. `members` holds three tuples: the syntax, role and value type members in the
// engine's vocabulary order (placeholder_vocabulary). Anything less plain answers
// NotImplemented, and the caller takes the general path with all its checks and errors.
PyObject* detect_records_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("detect_occurrence_records", nargs, 5)) return nullptr;
  PyObject* text = args[0];
  PyObject* syntaxes = args[1];
  PyObject* cls = args[2];
  PyObject* syntax_cls = args[3];
  PyObject* members = args[4];
  const Py_ssize_t sizes[3] = {static_cast<Py_ssize_t>(ph::kSyntaxCount),
                               static_cast<Py_ssize_t>(ph::kRoleCount),
                               static_cast<Py_ssize_t>(ph::kValueTypeCount)};
  if (!PyUnicode_CheckExact(text) || !PyType_Check(cls) || !PyTuple_Check(members) ||
      PyTuple_GET_SIZE(members) != 3) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  PyObject* table[3];
  for (int k = 0; k < 3; ++k) {
    table[k] = PyTuple_GET_ITEM(members, k);
    if (!PyTuple_Check(table[k]) || PyTuple_GET_SIZE(table[k]) != sizes[k]) {
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  if (syntaxes != Py_None) {
    if (!PyTuple_Check(syntaxes)) Py_RETURN_NOTIMPLEMENTED;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(syntaxes); ++i) {
      PyObject* item = PyTuple_GET_ITEM(syntaxes, i);
      // A member's text is its value; a str subclass of any other kind goes the general way.
      if (!PyUnicode_CheckExact(item) && reinterpret_cast<PyObject*>(Py_TYPE(item)) != syntax_cls)
        Py_RETURN_NOTIMPLEMENTED;
    }
  }
  return guarded([&]() -> PyObject* {
    std::list<std::string> owned;
    const std::string_view t = engine_text(text, owned);
    ph::Options o;
    o.syntaxes = string_list(syntaxes, "syntax");
    o.limits.max_input_bytes = ph::kDefaultMaxInputBytes;
    o.limits.max_occurrences = ph::kDefaultMaxOccurrences;
    o.limits.max_placeholder_bytes = ph::kDefaultMaxPlaceholderBytes;
    o.limits.max_nesting = ph::kDefaultMaxNesting;
    const auto found = engine([&] { return ph::detect(t, o); });
    py::tuple out(static_cast<Py_ssize_t>(found.size()));
    Py_ssize_t i = 0;
    for (const ph::Occurrence& occ : found) {
      PyObject* fields[9] = {
          PyTuple_GET_ITEM(table[0], static_cast<Py_ssize_t>(occ.syntax)),
          PyTuple_GET_ITEM(table[1], static_cast<Py_ssize_t>(occ.role)),
          PyTuple_GET_ITEM(table[2], static_cast<Py_ssize_t>(occ.value_type)),
          pb::new_str(occ.key, kKeep),
          PyLong_FromSize_t(occ.start),
          PyLong_FromSize_t(occ.end),
          new_offset(occ.key_start),
          new_offset(occ.key_end),
          pb::new_str(t.substr(occ.start, occ.end - occ.start), kKeep)};
      bool made = true;
      for (int k = 3; k < 9; ++k) made = made && fields[k] != nullptr;
      PyObject* record = made ? construct_record(cls, fields, 9) : nullptr;
      for (int k = 3; k < 9; ++k) Py_XDECREF(fields[k]);
      if (record == nullptr) throw py::error_already_set();
      PyTuple_SET_ITEM(out.ptr(), i++, record);
    }
    return out.release().ptr();
  });
}

// The engine's vocabulary texts, in its order: (syntaxes, roles, value types).
PyObject* vocabulary_fast(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (!arity("placeholder_vocabulary", nargs, 0)) return nullptr;
  return guarded([&]() -> PyObject* {
    const Vocabulary& n = vocabulary();
    py::tuple out(3);
    const std::vector<PyObject*>* lists[3] = {&n.syntaxes, &n.roles, &n.types};
    for (int k = 0; k < 3; ++k) {
      py::tuple part(static_cast<Py_ssize_t>(lists[k]->size()));
      for (std::size_t i = 0; i < lists[k]->size(); ++i)
        part[i] = py::reinterpret_borrow<py::object>((*lists[k])[i]);
      out[k] = part;
    }
    return out.release().ptr();
  });
}

PyMethodDef kFastMethods[] = {
    {"detect_occurrence_records",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detect_records_fast)),
     METH_FASTCALL,
     "Detection with default options and plain arguments, straight to occurrence records; "
     "NotImplemented when the arguments are not that plain."},
    {"placeholder_vocabulary",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vocabulary_fast)), METH_FASTCALL,
     "The engine's syntax, role and value type texts, in its order."},
    {"detect_placeholders",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detect_fast)), METH_FASTCALL,
     "Placeholders of a text: a list of (syntax, role, value type, key, start, end, key start, "
     "key end, text) with byte offsets into its UTF-8 form."},
    {"placeholder_occurrence_records",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&records_fast)), METH_FASTCALL,
     "Checks detection items and builds their occurrence records; None when an item is not as "
     "expected."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------------------
// Units: reading a unit's texts into the core's structs, and writing the projection back.

bool is_instance(const py::handle& value, PyObject* cls) {
  return PyObject_IsInstance(value.ptr(), cls) == 1;
}

py::object attr(const py::handle& record, PyObject* name) {
  PyObject* v = PyObject_GetAttr(record.ptr(), name);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

py::object field(const py::handle& record, PyObject* name) {
  return record.is_none() ? py::object(py::none()) : attr(record, name);
}

// Where a projected text lives in a unit.
enum class Place : std::uint8_t { Source, Target, Locale };

struct TextWork {
  Place place = Place::Source;
  py::object locale;  // Place::Locale: the key in `targets`
  ph::TextInput input;
  ph::TextProjection projection;
};

// One unit on its way through projection. The texts the engine reads are kept alive here while
// the GIL is let go, whatever another thread does to the unit meanwhile.
struct UnitWork {
  py::object data;
  const ph::Detector* detector = nullptr;
  std::vector<TextWork> texts;
  std::vector<py::object> kept;
  std::list<std::string> owned;
  bool needs_scan = false;  // some text must go through the detector
  bool found = false;
};

// Whether a text is short enough to be looked at for trigger bytes while the GIL is held: letting
// the GIL go costs more than that look. Longer texts wait for the scan, which runs without it.
constexpr std::size_t kQuickLookBytes = 4096;
bool quick_look(std::string_view text) { return text.size() <= kQuickLookBytes; }

// The quick look for a str stored wider than ASCII, made on its characters: true when its UTF-8
// form is surely within the quick look and the input limit and none of its characters is a
// trigger. Asking for that form would make the host build it and keep it with the str.
template <class Unit>
bool no_trigger_in(const Unit* units, std::size_t n, const ph::Detector& d) {
  for (std::size_t i = 0; i < n; ++i) {
    if (units[i] < 0x80 && d.is_trigger(static_cast<unsigned char>(units[i]))) return false;
  }
  return true;
}

bool wide_text_settled(PyObject* text, const ph::Detector& d) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(text) < 0) {
    PyErr_Clear();
    return false;
  }
#endif
  if (PyUnicode_IS_ASCII(text) || !d.ascii_triggers()) return false;
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  const int kind = PyUnicode_KIND(text);
  const std::size_t most_bytes = n * (kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4);
  if (most_bytes > kQuickLookBytes || !d.fits_size(most_bytes)) return false;
  const void* data = PyUnicode_DATA(text);
  if (kind == PyUnicode_1BYTE_KIND) return no_trigger_in(static_cast<const Py_UCS1*>(data), n, d);
  if (kind == PyUnicode_2BYTE_KIND) return no_trigger_in(static_cast<const Py_UCS2*>(data), n, d);
  return no_trigger_in(static_cast<const Py_UCS4*>(data), n, d);
}

// Whether a str surely holds no placeholder, told without a scan: short, within the input limit
// and without a byte that can start one. A text without such a byte has none in any of its runs
// either. A text above the input limit is not settled: its scan raises the limit's error.
// `whole` receives the text's UTF-8 form where it was asked for.
bool text_settled(PyObject* text, const ph::Detector& d, std::list<std::string>& owned,
                  std::string_view& whole) {
  if (wide_text_settled(text, d)) return true;
  whole = engine_text(text, owned);
  return quick_look(whole) && d.fits(whole) && !d.may_hold(whole);
}

// Reads one text (and its part list and tag map) into `work`, if the core projects it.
void plan_text(UnitWork& work, Place place, const py::object& locale, const py::handle& text,
               const py::handle& parts, const py::handle& tag_map, bool runtime, bool inline_) {
  if (!PyUnicode_Check(text.ptr())) return;
  // Settled before its part list is read.
  std::string_view whole;
  if (text_settled(text.ptr(), *work.detector, work.owned, whole)) return;
  const bool has_parts =
      !parts.is_none() && PyList_Check(parts.ptr()) && PyList_GET_SIZE(parts.ptr()) > 0;
  const bool map_has_entries =
      !tag_map.is_none() && (!PyDict_Check(tag_map.ptr()) || PyDict_GET_SIZE(tag_map.ptr()) > 0);
  py::object positions;
  if (has_parts && inline_) {
    // The content model's one test of whether the list spells its text; a list it refuses as
    // malformed is left unprojected (rendering reports it, if asked to render it).
    PyObject* r = PyObject_CallFunctionObjArgs(shared().part_positions, text.ptr(), parts.ptr(),
                                               tag_map.ptr(), nullptr);
    if (r == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      r = Py_NewRef(Py_None);
    }
    positions = py::reinterpret_steal<py::object>(r);
  }
  const bool spelled = positions && !positions.is_none();
  const ph::ProjectionMode mode =
      ph::projection_mode(has_parts, map_has_entries, spelled, runtime, inline_);
  if (mode == ph::ProjectionMode::None) return;
  if (mode == ph::ProjectionMode::Whole) {
    work.detector->check_size(whole);
    work.kept.push_back(py::reinterpret_borrow<py::object>(text));
    work.texts.emplace_back();
    TextWork& t = work.texts.back();
    t.place = place;
    t.locale = locale;
    t.input.mode = mode;
    t.input.text = whole;
    work.needs_scan = true;
    return;
  }
  TextWork t;
  t.place = place;
  t.locale = locale;
  t.input.mode = mode;
  const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
  const pb::ModelClasses& m = pb::require_model_classes();
  bool may_hold = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const py::handle part = PyList_GET_ITEM(parts.ptr(), i);
    ph::PartInput in;
    in.position = py::cast<std::size_t>(positions[py::int_(i)]);
    if (is_instance(part, m.TextPart)) {
      py::object value = attr(part, shared().value);
      in.text = engine_text(value, work.owned);
      work.detector->check_size(in.text);
      may_hold = may_hold || !quick_look(in.text) ||
                 work.detector->may_hold(in.text);
      work.kept.push_back(std::move(value));
    } else {
      in.code = true;
    }
    t.input.parts.push_back(in);
  }
  if (!may_hold) return;
  work.needs_scan = true;
  work.texts.push_back(std::move(t));
}

// Reads the texts of a unit that projection may change.
void plan_unit(UnitWork& work, bool runtime, bool inline_, bool targets) {
  const Shared& n = shared();
  const py::object& data = work.data;
  const py::object tags = attr(data, n.tags);
  const py::object none = py::none();
  plan_text(work, Place::Source, none, attr(data, n.source), field(tags, n.source_parts),
            field(tags, n.source_tag_map), runtime, inline_);
  if (!targets) return;
  plan_text(work, Place::Target, none, attr(data, n.target), field(tags, n.target_parts),
            field(tags, n.target_tag_map), runtime, inline_);
  const py::object locale_targets = attr(data, n.targets);
  if (!PyDict_Check(locale_targets.ptr()) || PyDict_GET_SIZE(locale_targets.ptr()) == 0) return;
  for (const auto item : py::reinterpret_borrow<py::dict>(locale_targets)) {
    const py::handle td = item.second;
    if (!py::hasattr(td, n.text) || !py::hasattr(td, n.tags)) continue;
    const py::object ttags = attr(td, n.tags);
    plan_text(work, Place::Locale, py::reinterpret_borrow<py::object>(item.first), attr(td, n.text),
              field(ttags, n.parts), field(ttags, n.tag_map), runtime, inline_);
  }
}

// The record slots the settled test reads, by offset: most units of a document are looked at
// without an attribute lookup or a call. Not `ready` where the records are not slotted as
// expected: no unit is then proven settled.
struct UnitSlots {
  bool ready = false;
  Py_ssize_t source = -1, target = -1, targets = -1, tags = -1, extensions = -1;  // Data
  Py_ssize_t tag_fields[4] = {-1, -1, -1, -1};                                    // Tags
  Py_ssize_t text = -1, target_tags = -1;                                         // TargetData
  Py_ssize_t parts = -1, tag_map = -1;                                            // TargetTags
};

bool load_unit_slots(UnitSlots& s) {
  const pb::ModelClasses* m = pb::model_classes();
  if (m == nullptr) return false;
  s.source = pb::slot_offset(m->Data, "source");
  s.target = pb::slot_offset(m->Data, "target");
  s.targets = pb::slot_offset(m->Data, "targets");
  s.tags = pb::slot_offset(m->Data, "tags");
  s.extensions = pb::slot_offset(m->Data, "extensions");
  const char* tag_names[] = {"source_tag_map", "target_tag_map", "source_parts", "target_parts"};
  for (int i = 0; i < 4; ++i) s.tag_fields[i] = pb::slot_offset(m->Tags, tag_names[i]);
  s.text = pb::slot_offset(m->TargetData, "text");
  s.target_tags = pb::slot_offset(m->TargetData, "tags");
  s.parts = pb::slot_offset(m->TargetTags, "parts");
  s.tag_map = pb::slot_offset(m->TargetTags, "tag_map");
  s.ready = true;
  for (const Py_ssize_t o : {s.source, s.target, s.targets, s.tags, s.extensions, s.tag_fields[0],
                             s.tag_fields[1], s.tag_fields[2], s.tag_fields[3], s.text,
                             s.target_tags, s.parts, s.tag_map})
    s.ready = s.ready && o >= 0;
  return true;
}

const UnitSlots& unit_slots() {
  static pb::Once<UnitSlots> once;
  const UnitSlots* s = once.get(load_unit_slots);
  if (s == nullptr) throw py::error_already_set();
  return *s;
}

bool is_exactly(PyObject* value, PyObject* cls) {
  return Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(cls);
}

// Whether projection surely leaves `data` (exactly a Data) as it is and raises nothing for it:
// each text it would scan is settled under `detector` (null: placeholders are not projected),
// and every record on the way is complete and of the kind a reader makes, so that the full pass
// would read nothing it could fail on. With `no_tags`, a unit with inline tags is not settled:
// tag rendering rewrites it.
bool unit_settled(PyObject* data, const ph::Detector* detector, bool no_tags,
                  std::list<std::string>& owned) {
  const UnitSlots& s = unit_slots();
  if (!s.ready) return false;
  const pb::ModelClasses& m = pb::require_model_classes();
  std::string_view whole;
  const auto settled = [&](PyObject* text) {
    return text != nullptr && (detector == nullptr || !PyUnicode_Check(text) ||
                               text_settled(text, *detector, owned, whole));
  };
  PyObject* tags = pb::slot_value(data, s.tags);
  PyObject* targets = pb::slot_value(data, s.targets);
  // A map not made yet is an empty one.
  if (targets != nullptr && targets == pb::pending_default()) targets = shared().empty_map;
  if (tags == nullptr || targets == nullptr || !PyDict_CheckExact(targets)) return false;
  if (tags != Py_None) {
    if (no_tags || !is_exactly(tags, m.Tags)) return false;
    for (const Py_ssize_t o : s.tag_fields)
      if (pb::slot_value(tags, o) == nullptr) return false;
  }
  if (!settled(pb::slot_value(data, s.source)) || !settled(pb::slot_value(data, s.target)))
    return false;
  Py_ssize_t at = 0;
  PyObject *locale, *target;
  while (PyDict_Next(targets, &at, &locale, &target)) {
    if (!is_exactly(target, m.TargetData)) return false;
    PyObject* target_tags = pb::slot_value(target, s.target_tags);
    if (target_tags == nullptr) return false;
    if (target_tags != Py_None &&
        (no_tags || !is_exactly(target_tags, m.TargetTags) ||
         pb::slot_value(target_tags, s.parts) == nullptr ||
         pb::slot_value(target_tags, s.tag_map) == nullptr))
      return false;
    if (!settled(pb::slot_value(target, s.text))) return false;
  }
  return true;
}

// Engine work of one unit: needs no interpreter.
void scan_unit(UnitWork& work) {
  for (TextWork& t : work.texts) work.found |= t.projection.scan(t.input, *work.detector);
}

// The records this file builds most, made without a call of their class where they are slotted as
// expected (each value is of its field's kind by construction); else their class is called.
struct DirectRecords {
  std::optional<pb::RecordSlots> text_part, code_part, tie_data, tags;
};

std::optional<pb::RecordSlots> direct(PyObject* cls, std::initializer_list<const char*> fields) {
  try {
    return pb::RecordSlots(cls, fields);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

bool load_direct_records(DirectRecords& d) {
  const pb::ModelClasses* m = pb::model_classes();
  if (m == nullptr) return false;
  d.text_part = direct(m->TextPart, {"value"});
  d.code_part = direct(m->CodePart, {"ref"});
  d.tie_data = direct(m->TieData, {"id", "type", "attributes", "attribute_data", "position",
                                   "order", "pair_id", "original_name", "original_text"});
  d.tags = direct(m->Tags, {"source_tag_map", "target_tag_map", "source_parts", "target_parts"});
  return true;
}

const DirectRecords& direct_records() {
  static pb::Once<DirectRecords> once;
  const DirectRecords* d = once.get(load_direct_records);
  if (d == nullptr) throw py::error_already_set();
  return *d;
}

// A record of `cls` with the field values `values` (borrowed), in field order.
py::object new_record(const std::optional<pb::RecordSlots>& slots, PyObject* cls,
                      std::initializer_list<PyObject*> values) {
  PyObject* made;
  if (slots && slots->size() == values.size()) {
    std::array<PyObject*, 16> owned{};
    if (values.size() > owned.size()) throw std::length_error("record values");
    std::size_t n = 0;
    for (PyObject* v : values) owned[n++] = Py_NewRef(v);
    made = slots->make(owned.data());
  } else {
    made = PyObject_Vectorcall(cls, values.begin(), values.size(), nullptr);
  }
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// The token and markup texts of the placeholder codes made in one pass, by token: a catalogue
// repeats a few tokens ("%s", "%d") thousands of times, and each text made is a new host
// string. Bounded: tokens past the limits are made afresh each time.
class TokenTexts {
 public:
  const std::pair<py::object, py::object>& get(std::string_view token) {
    const bool keep = token.size() <= kLongestKept && made_.size() < kMostKept;
    if (keep) {
      const auto found = made_.find(std::string(token));
      if (found != made_.end()) return found->second;
    }
    py::str text = to_str(token);
    escaped_.clear();
    varnu::escape::append_markup_text(escaped_, token);
    py::object markup = escaped_.size() == token.size() ? py::object(text) : py::object(to_str(escaped_));
    last_ = {std::move(text), std::move(markup)};
    if (!keep) return last_;
    return made_.emplace(std::string(token), last_).first->second;
  }

 private:
  static constexpr std::size_t kLongestKept = 64;
  static constexpr std::size_t kMostKept = 1024;
  std::unordered_map<std::string, std::pair<py::object, py::object>> made_;
  std::pair<py::object, py::object> last_;
  std::string escaped_;
};

py::object make_tie(const ph::ProjectedCode& code, TokenTexts& texts) {
  const Shared& s = shared();
  const Vocabulary& v = vocabulary();
  const pb::ModelClasses& m = pb::require_model_classes();
  const ph::Occurrence& o = code.occurrence;
  const auto& [token, markup] = texts.get(code.token);
  py::dict attributes;
  attributes[py::handle(s.token_key)] = token;
  attributes[py::handle(s.syntax_key)] = name_of(v.syntaxes, static_cast<std::size_t>(o.syntax));
  attributes[py::handle(s.role_key)] = name_of(v.roles, static_cast<std::size_t>(o.role));
  attributes[py::handle(s.value_type_key)] =
      name_of(v.types, static_cast<std::size_t>(o.value_type));
  attributes[py::handle(s.key_key)] = to_str(o.key);
  // By position, in the record's field order: a keyword call costs a unit with codes more
  // than the rest of its projection.
  const py::str id = to_str(code.id);
  const py::int_ position(code.position), order(code.order);
  return new_record(direct_records().tie_data, m.TieData,
                    {id.ptr(), s.placeholder_type, attributes.ptr(), s.empty, position.ptr(),
                     order.ptr(), Py_None, Py_None, markup.ptr()});
}

// Sets the order of a code to `order`, where it has one and it differs.
void set_order(const py::dict& tag_map, const py::handle& ref, std::size_t order) {
  PyObject* entry = PyDict_GetItemWithError(tag_map.ptr(), ref.ptr());
  if (entry == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  if (!PyObject_HasAttrString(entry, "order")) return;
  const py::object code = py::reinterpret_borrow<py::object>(entry);
  const py::int_ wanted(order);
  const py::object current = code.attr("order");
  if (!current.equal(wanted)) code.attr("order") = wanted;
}

std::vector<std::string_view> taken_ids(const py::handle& tag_map, std::list<std::string>& owned) {
  std::vector<std::string_view> ids;
  if (tag_map.is_none() || !PyDict_Check(tag_map.ptr())) return ids;
  for (const auto item : py::reinterpret_borrow<py::dict>(tag_map)) {
    if (PyUnicode_Check(item.first.ptr())) ids.push_back(engine_text(item.first, owned));
  }
  return ids;
}

// The projected part list and tag map of one text. `old_parts` and `old_map` are the copy's.
std::pair<py::list, py::dict> build_parts(TextWork& t, const py::handle& old_parts,
                                          const py::handle& old_map, TokenTexts& texts) {
  const pb::ModelClasses& m = pb::require_model_classes();
  const DirectRecords& records = direct_records();
  py::dict tag_map = (!old_map.is_none() && PyDict_Check(old_map.ptr()))
                         ? py::reinterpret_borrow<py::dict>(old_map)
                         : py::dict();
  std::list<std::string> owned;
  t.projection.lay_out(t.input, taken_ids(tag_map, owned));
  py::list parts;
  const auto append_part = [&](const std::optional<pb::RecordSlots>& slots, PyObject* cls,
                               const py::handle& value) {
    const py::object part = new_record(slots, cls, {value.ptr()});
    if (PyList_Append(parts.ptr(), part.ptr()) != 0) throw py::error_already_set();
  };
  for (const ph::ProjectedPart& p : t.projection.parts) {
    switch (p.kind) {
      case ph::ProjectedPart::Kind::Text:
        append_part(records.text_part, m.TextPart, to_str(p.text));
        break;
      case ph::ProjectedPart::Kind::Code: {
        const ph::ProjectedCode& code = t.projection.codes[p.index];
        const py::str id = to_str(code.id);
        tag_map[id] = make_tie(code, texts);
        append_part(records.code_part, m.CodePart, id);
        break;
      }
      case ph::ProjectedPart::Kind::Kept: {
        const py::handle part = PyList_GET_ITEM(old_parts.ptr(), static_cast<Py_ssize_t>(p.index));
        if (t.input.parts[p.index].code && is_instance(part, m.CodePart)) {
          set_order(tag_map, part.attr("ref"), p.order);
        }
        parts.append(part);
        break;
      }
    }
  }
  return {parts, tag_map};
}

// Writes the projection of a unit's source or target text into its Tags record `tags`.
void write_unit_text(TextWork& t, const py::object& tags, TokenTexts& texts) {
  const bool source = t.place == Place::Source;
  auto built = build_parts(t, tags.attr(source ? "source_parts" : "target_parts"),
                           tags.attr(source ? "source_tag_map" : "target_tag_map"), texts);
  tags.attr(source ? "source_tag_map" : "target_tag_map") = built.second;
  tags.attr(source ? "source_parts" : "target_parts") = built.first;
}

// The copy of a unit that its projection rewrites: `copier(unit)` where one is given (a copy
// whose tags and targets are its own), else, or where that fails, a deep copy.
py::object unit_copy(const py::object& data, const py::handle& copier) {
  if (!copier.is_none()) {
    PyObject* copy = PyObject_CallOneArg(copier.ptr(), data.ptr());
    if (copy != nullptr) return py::reinterpret_steal<py::object>(copy);
    PyErr_Clear();
  }
  return py::reinterpret_borrow<py::object>(shared().deepcopy)(data);
}

// The projected unit: the given one when nothing was found, else a rewritten copy (see
// `unit_copy`; without a copier it shares nothing mutable with the given unit).
py::object finish_unit(UnitWork& work, TokenTexts& texts, const py::handle& copier = py::none()) {
  if (!work.found) return work.data;
  const pb::ModelClasses& m = pb::require_model_classes();
  py::object copy = unit_copy(work.data, copier);
  py::object ctags = copy.attr("tags");
  const py::object ctargets = copy.attr("targets");
  for (TextWork& t : work.texts) {
    if (!t.projection.found()) continue;
    if (t.place == Place::Locale) {
      py::object td = ctargets[t.locale];
      py::object ttags = td.attr("tags");
      if (ttags.is_none()) {
        ttags = py::reinterpret_borrow<py::object>(m.TargetTags)();
        td.attr("tags") = ttags;
      }
      auto built = build_parts(t, ttags.attr("parts"), ttags.attr("tag_map"), texts);
      ttags.attr("tag_map") = built.second;
      ttags.attr("parts") = built.first;
      continue;
    }
    if (ctags.is_none()) {
      ctags = py::reinterpret_borrow<py::object>(m.Tags)();
      copy.attr("tags") = ctags;
    }
    write_unit_text(t, ctags, texts);
  }
  return copy;
}

// Engine errors of a unit, as the value error the caller sees.
template <class Fn>
void engine_step(Fn&& fn) {
  try {
    fn();
  } catch (const ph::PlaceholderError& e) {
    throw py::value_error(e.what());
  }
}

py::object project_data(py::object data, bool runtime, bool inline_, bool targets,
                        const ph::Options& options) {
  std::optional<ph::Detector> detector;
  engine_step([&] { detector.emplace(options); });
  if (!runtime && !inline_) return data;
  UnitWork work;
  work.data = std::move(data);
  work.detector = &*detector;
  engine_step([&] { plan_unit(work, runtime, inline_, targets); });
  if (work.needs_scan) engine([&] { return scan_unit(work), 0; });
  TokenTexts texts;
  return finish_unit(work, texts);
}

// ---------------------------------------------------------------------------------------------
// The reader projection's batches: items in, items out, the GIL let go once for the whole scan.

// The detectors of a batch, one per gettext flags text met (most units share one or two).
class Detectors {
 public:
  explicit Detectors(ph::Options base) : base_(std::move(base)) {}

  const ph::Detector& get(const py::handle& flags) {
    if (flags.is_none() || PyUnicode_GET_LENGTH(flags.ptr()) == 0) {
      if (plain_ == nullptr) plain_ = &make(std::string(), false);
      return *plain_;
    }
    return make(engine_string(flags), true);
  }

  // Drops the detectors made when there are more than `most`: a file may give every unit flags of
  // its own. Detectors handed out before are then gone.
  void forget_beyond(std::size_t most) {
    if (made_.size() <= most) return;
    made_.clear();
    plain_ = nullptr;
  }

  // The same for flags given as their UTF-8 text.
  const ph::Detector& get(std::string_view flags) {
    if (flags.empty()) {
      if (plain_ == nullptr) plain_ = &make(std::string(), false);
      return *plain_;
    }
    return make(std::string(flags), true);
  }

 private:
  const ph::Detector& make(std::string flags, bool given) {
    auto it = made_.find(flags);
    if (it != made_.end()) return *it->second;
    ph::Options o = base_;
    if (given) o.gettext_flags = std::vector<std::string>{flags};
    auto made = std::make_unique<ph::Detector>(o);
    return *made_.emplace(std::move(flags), std::move(made)).first->second;
  }

  ph::Options base_;
  const ph::Detector* plain_ = nullptr;  // for units without flags
  std::unordered_map<std::string, std::unique_ptr<ph::Detector>> made_;
};

// Asks for the unit of an item a few places ahead, and its fields' objects, to be fetched into the
// cache while the items before it are planned: planning a plain unit is mostly waiting for memory.
void prefetch_item(PyObject* items, std::size_t i, std::size_t n) {
  if (i >= n) return;
  PyObject* item = PyList_GET_ITEM(items, static_cast<Py_ssize_t>(i));
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return;
  __builtin_prefetch(PyTuple_GET_ITEM(item, 0));
  __builtin_prefetch(PyTuple_GET_ITEM(item, 1));
}

// Reads up to `count` items from `source` and projects them: (items, error or None, whether the
// source ended). The items come in order, up to the first that failed; the error is what stopped
// the batch: that unit's, else the source's own failure after the items read before it. An item
// without placeholders comes back as the very item read.
py::tuple project_item_batch(const py::handle& source, std::size_t count, bool runtime,
                             bool inline_, const py::object& syntaxes, const py::handle& copier) {
  const pb::ModelClasses& m = pb::require_model_classes();
  if (!PyIter_Check(source.ptr())) pb::raise_argument_type_error("source", "iterator", source);
  py::list items;
  py::object error = py::none();
  bool ended = false;
  while (static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())) < count) {
    PyObject* item = PyIter_Next(source.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) {
        error = pb::fetch_error();
      } else {
        ended = true;
      }
      break;
    }
    if (PyList_Append(items.ptr(), item) != 0) {
      Py_DECREF(item);
      throw py::error_already_set();
    }
    Py_DECREF(item);
  }
  const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(items.ptr()));
  std::vector<UnitWork> works(n);
  std::size_t planned = 0;
  ph::Options base;
  base.syntaxes = string_list(syntaxes, "syntax");
  Detectors detectors(std::move(base));  // outlives the scan: the units point into it
  try {
    for (; planned < n; ++planned) {
      prefetch_item(items.ptr(), planned + 8, n);
      const py::handle item = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(planned));
      if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2 ||
          !PyUnicode_Check(PyTuple_GET_ITEM(item.ptr(), 0)) ||
          Py_TYPE(PyTuple_GET_ITEM(item.ptr(), 1)) != reinterpret_cast<PyTypeObject*>(m.Data)) {
        pb::raise_type_error("tuple[str, varnu.data.structure.Data]", item);
      }
      UnitWork& work = works[planned];
      work.data = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
      const py::object extensions = attr(work.data, shared().extensions);
      py::object flags = py::none();
      if (PyDict_Check(extensions.ptr())) {
        PyObject* f = PyDict_GetItemWithError(extensions.ptr(), shared().flags_key);
        if (f == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (f != nullptr) flags = py::reinterpret_borrow<py::object>(f);
      } else {
        flags = extensions.attr("get")("flags");
      }
      if (!flags.is_none() && !PyUnicode_Check(flags.ptr())) {
        pb::raise_type_error("str or None", flags);
      }
      engine_step([&] {
        work.detector = &detectors.get(flags);
        if (!unit_settled(work.data.ptr(), work.detector, false, work.owned))
          plan_unit(work, runtime, inline_, true);
      });
    }
  } catch (py::error_already_set& e) {
    error = e.value();
  } catch (const py::builtin_exception& e) {
    e.set_error();
    error = pb::fetch_error();
  }
  // Scan what needs scanning without the GIL; an engine error stops the batch at its unit.
  std::size_t scanned = planned;
  std::optional<std::string> failure;
  bool any = false;
  for (std::size_t i = 0; i < planned && !any; ++i) any = works[i].needs_scan;
  if (any) {
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < planned; ++i) {
      if (!works[i].needs_scan) continue;
      try {
        scan_unit(works[i]);
      } catch (const ph::PlaceholderError& e) {
        failure = e.what();
        scanned = i;
        break;
      }
    }
  }
  if (failure) error = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_ValueError, "s", failure->c_str()));
  py::list out;
  TokenTexts texts;
  // The copies made here hold no cycles; the collector would only rescan the reader's units.
  const pb::CollectorPause pause;
  for (std::size_t i = 0; i < scanned; ++i) {
    const py::handle item = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
    try {
      py::object projected = finish_unit(works[i], texts, copier);
      if (projected.is(works[i].data)) {
        out.append(item);
      } else {
        out.append(py::make_tuple(py::handle(PyTuple_GET_ITEM(item.ptr(), 0)), projected));
      }
    } catch (py::error_already_set& e) {
      error = e.value();
      break;
    }
  }
  return py::make_tuple(out, error, py::bool_(ended));
}

// The detector the batch would choose for a unit's gettext flags; null where the unit's
// extensions are not a plain dict, its flags are not text or no detector can be made of them
// (the full pass then reports what it finds).
const ph::Detector* unit_detector(PyObject* data, Detectors& detectors) {
  PyObject* extensions = pb::slot_value(data, unit_slots().extensions);
  // A map not made yet is an empty one.
  if (extensions != nullptr && extensions == pb::pending_default()) extensions = shared().empty_map;
  if (extensions == nullptr || !PyDict_CheckExact(extensions)) return nullptr;
  PyObject* flags = PyDict_GetItemWithError(extensions, shared().flags_key);
  if (flags == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    flags = Py_None;
  } else if (!PyUnicode_Check(flags)) {
    return nullptr;
  }
  try {
    return &detectors.get(flags);
  } catch (const ph::PlaceholderError&) {
    return nullptr;
  }
}

// Whether the item (`id`, `data`) surely comes out of the reader projection as it went in (see
// unit_settled); `placeholders`: whether that projects placeholders.
bool item_settled(PyObject* id, PyObject* data, bool placeholders, bool include_tags,
                  Detectors& detectors, std::list<std::string>& owned) {
  owned.clear();
  if (!PyUnicode_Check(id) || !is_exactly(data, pb::require_model_classes().Data)) return false;
  const ph::Detector* detector = nullptr;
  if (placeholders && (detector = unit_detector(data, detectors)) == nullptr) return false;
  return unit_settled(data, detector, include_tags, owned);
}

// Where in `items` the reader projection may change or refuse something: the keys of a dict of
// units, or the indexes of a list of (unit id, unit) items, in order. Every other unit is proven
// settled (see unit_settled) and comes out of that projection as it went in. None for any other
// container, or where the syntaxes make no detector.
py::object unsettled_items(const py::handle& items, bool runtime, bool inline_, bool include_tags,
                           const py::object& syntaxes) {
  const bool is_dict = PyDict_CheckExact(items.ptr());
  if (!is_dict && !PyList_CheckExact(items.ptr())) return py::none();
  py::list out;
  if (!runtime && !inline_ && !include_tags) return out;  // the projection passes items through
  const bool placeholders = runtime || inline_;
  ph::Options base;
  base.syntaxes = string_list(syntaxes, "syntax");
  Detectors detectors(std::move(base));
  if (placeholders) {
    try {
      detectors.get(py::none());
    } catch (const ph::PlaceholderError&) {
      return py::none();
    }
  }
  std::list<std::string> owned;
  const auto settled = [&](PyObject* id, PyObject* data) {
    return item_settled(id, data, placeholders, include_tags, detectors, owned);
  };
  const auto append = [&](PyObject* value) {
    if (PyList_Append(out.ptr(), value) != 0) throw py::error_already_set();
  };
  if (is_dict) {
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(items.ptr(), &at, &key, &value)) {
      // Held: a flags lookup may run a key's comparison, which could change the mapping.
      const py::object held_key = py::reinterpret_borrow<py::object>(key);
      const py::object held_value = py::reinterpret_borrow<py::object>(value);
      if (!settled(key, value)) append(key);
    }
    return out;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    const py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
    const bool pair = PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2;
    if (!pair || !settled(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)))
      append(py::int_(i).ptr());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Export treatments.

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

py::object deep_copy(const py::object& data) {
  return py::reinterpret_borrow<py::object>(shared().deepcopy)(data);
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
  return py::reinterpret_borrow<py::object>(shared().escape_text)(token);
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

// ---------------------------------------------------------------------------------------------

void bind_placeholders(py::module_& mod) {
  if (PyModule_AddFunctions(mod.ptr(), kFastMethods) != 0) throw py::error_already_set();
  // The engine's vocabulary, in its order, so that the package's enumerations can be checked
  // against it.
  auto values = [](std::size_t count, auto value_of) {
    py::tuple out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = to_str(value_of(i));
    return out;
  };
  mod.attr("PLACEHOLDER_SYNTAXES") = values(
      ph::kSyntaxCount, [](std::size_t i) { return ph::syntax_value(static_cast<ph::Syntax>(i)); });
  mod.attr("PLACEHOLDER_ROLES") = values(
      ph::kRoleCount, [](std::size_t i) { return ph::role_value(static_cast<ph::Role>(i)); });
  mod.attr("PLACEHOLDER_VALUE_TYPES") = values(ph::kValueTypeCount, [](std::size_t i) {
    return ph::value_type_value(static_cast<ph::ValueType>(i));
  });
  mod.def(
      "project_placeholders",
      [](py::object text, py::object syntaxes, py::object flags, py::object auto_detect,
         py::object a, py::object b, py::object c, py::object d) {
        require_str(text, "text must be str");
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        TextWork t;
        std::list<std::string> owned;
        t.input.mode = ph::ProjectionMode::Whole;
        t.input.text = engine_text(text, owned);
        engine([&] { return t.projection.scan(t.input, ph::Detector(o)); });
        TokenTexts texts;
        auto built = build_parts(t, py::list(), py::none(), texts);
        return py::make_tuple(text, built.second, built.first,
                              to_str(ph::free_code_prefix({}, 0)));
      },
      "A text with its placeholders as inline codes: (text, tag map, parts, token prefix).");
  mod.def(
      "canonicalize_placeholders",
      [](py::object text, py::object syntaxes, py::object flags, py::object auto_detect,
         py::object a, py::object b, py::object c, py::object d) {
        require_str(text, "text must be str");
        std::list<std::string> owned;
        const std::string_view t = engine_text(text, owned);
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        const auto r = engine([&] { return ph::canonicalize(t, o); });
        return py::make_tuple(to_str(r.text), to_str(r.signature));
      },
      "The canonical form of a text (placeholders as U+001F-marked ordinals) and its signature.");
  mod.def(
      "reform_placeholders",
      [](py::object cs, py::object ct, py::object qs, py::object syntaxes, py::object flags,
         py::object auto_detect, py::object a, py::object b, py::object c, py::object d) {
        for (const py::handle v : {cs, ct, qs}) require_str(v, "texts must be str");
        std::list<std::string> owned;
        const std::string_view s1 = engine_text(cs, owned), s2 = engine_text(ct, owned),
                               s3 = engine_text(qs, owned);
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
        return project_data(std::move(data), r, i, t, o);
      },
      "A unit with its placeholders projected into inline codes.");
  mod.def(
      "project_placeholder_items",
      [](py::handle source, std::size_t count, py::object runtime, py::object inline_,
         py::object syntaxes, py::object copier) {
        return project_item_batch(source, count, expect_bool(runtime, "runtime_placeholders"),
                                  expect_bool(inline_, "inline_placeholders"), syntaxes, copier);
      },
      "Up to `count` (unit id, unit) items read from an iterator, with their placeholders "
      "projected as project_data_placeholders projects each unit with its gettext flags, a unit "
      "that changes rewritten in copier(unit) (a deep copy where copier is None or fails): "
      "(items, error, ended): the items before the first that failed, the error that stopped "
      "the batch (the unit's, else the source's; None when none did), and whether the source "
      "ended.");
  mod.def(
      "unsettled_placeholder_items",
      [](py::handle items, py::object runtime, py::object inline_, py::object include_tags,
         py::object syntaxes) {
        return unsettled_items(items, expect_bool(runtime, "runtime_placeholders"),
                               expect_bool(inline_, "inline_placeholders"),
                               expect_bool(include_tags, "include_tags"), syntaxes);
      },
      "Where in a dict of units (its keys) or a list of (unit id, unit) items (its indexes) the "
      "reader projection with these options may change or refuse something, in order; every "
      "other unit would come out as it went in. None when that cannot be told.");
  mod.def("resolve_data_placeholders", &resolve_data,
          "A unit whose placeholder codes are dissolved back into its text runs.");
  mod.def("literalize_data_placeholders", &literalize_data,
          "A unit whose placeholder codes carry their literal token as recorded markup.");
}

}  // namespace

namespace varnu::pyinterchange {

// Detectors kept from one batch of units to the next, one per gettext flags text.
constexpr std::size_t kMostKeptDetectors = 64;

struct FreshUnitPlaceholders::Impl {
  explicit Impl(ph::Options base) : detectors(std::move(base)) {}
  struct Unit {
    TextWork source, target;
    bool has_target = false;
  };
  Detectors detectors;
  std::vector<Unit> units;
  TokenTexts texts;
};

FreshUnitPlaceholders::FreshUnitPlaceholders(const py::object& syntaxes) {
  ph::Options base;
  base.syntaxes = string_list(syntaxes, "syntax");
  impl_ = std::make_unique<Impl>(std::move(base));
  engine_step([&] { impl_->detectors.get(std::string_view()); });
}

FreshUnitPlaceholders::~FreshUnitPlaceholders() = default;

void FreshUnitPlaceholders::clear() {
  impl_->units.clear();
  impl_->detectors.forget_beyond(kMostKeptDetectors);
}

void FreshUnitPlaceholders::scan(std::string_view flags, std::string_view source,
                                 const std::string* target) {
  const ph::Detector& detector = impl_->detectors.get(flags);
  Impl::Unit unit;
  // As the reader projection plans a text without a part list: settled, else its size checked
  // and the whole of it scanned.
  const auto project = [&](TextWork& t, Place place, std::string_view text) {
    t.place = place;
    if (quick_look(text) && detector.fits(text) && !detector.may_hold(text)) return;
    detector.check_size(text);
    t.input.mode = ph::ProjectionMode::Whole;
    t.input.text = text;
    t.projection.scan(t.input, detector);
  };
  project(unit.source, Place::Source, source);
  if (target != nullptr) {
    unit.has_target = true;
    project(unit.target, Place::Target, *target);
  }
  impl_->units.push_back(std::move(unit));
}

py::object FreshUnitPlaceholders::tags(std::size_t index) {
  Impl::Unit& unit = impl_->units.at(index);
  const bool source = unit.source.projection.found();
  const bool target = unit.has_target && unit.target.projection.found();
  if (!source && !target) return py::none();
  // As a fresh Tags record with the projected texts written into it.
  const auto built = [&](bool found, TextWork& t) {
    return found ? build_parts(t, py::list(), py::dict(), impl_->texts)
                 : std::pair<py::list, py::dict>();
  };
  const auto [source_parts, source_map] = built(source, unit.source);
  const auto [target_parts, target_map] = built(target, unit.target);
  // The side without codes keeps its containers as defaults, made when first read.
  PyObject* pending = pb::pending_default();
  const auto side = [&](bool found, const py::object& made) {
    return found || pending == nullptr ? made.ptr() : pending;
  };
  return new_record(direct_records().tags, pb::require_model_classes().Tags,
                    {side(source, source_map), side(target, target_map), side(source, source_parts),
                     side(target, target_parts)});
}

struct UnsettledUnits::Impl {
  Impl(ph::Options base, py::list noted) : detectors(std::move(base)), keys(std::move(noted)) {}
  Detectors detectors;
  py::list keys;
  std::list<std::string> owned;
  bool placeholders = false, include_tags = false, any = false;
};

UnsettledUnits::UnsettledUnits(bool runtime, bool inline_, bool include_tags,
                               const py::object& syntaxes, py::list keys) {
  ph::Options base;
  base.syntaxes = string_list(syntaxes, "syntax");
  impl_ = std::make_unique<Impl>(std::move(base), std::move(keys));
  impl_->placeholders = runtime || inline_;
  impl_->include_tags = include_tags;
  impl_->any = runtime || inline_ || include_tags;
  if (impl_->placeholders) engine_step([&] { impl_->detectors.get(std::string_view()); });
}

UnsettledUnits::~UnsettledUnits() = default;

void UnsettledUnits::see(PyObject* id, PyObject* data) {
  if (!impl_->any) return;  // the projection passes every unit through
  impl_->detectors.forget_beyond(kMostKeptDetectors);
  if (item_settled(id, data, impl_->placeholders, impl_->include_tags, impl_->detectors, impl_->owned))
    return;
  if (PyList_Append(impl_->keys.ptr(), id) != 0) throw py::error_already_set();
}

}  // namespace varnu::pyinterchange

VARNU_INTERCHANGE_BINDING(bind_placeholders);
