// The placeholder binding's shared conversions: texts and options in, the engine's vocabulary and
// the model's names looked up once (see placeholders.hpp).

#include "interchange/placeholders.hpp"

#include <array>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

namespace varnu::pyplaceholders {

// Converts Python arguments for the placeholder engine and caches the Python objects its bindings
// share. Texts, lists, flags and limits are checked as they are converted, and `make_options`
// gathers them into one options value that the engine then checks. Each loader fills a struct once
// through `pb::Once`, and its accessor throws the pending Python error when loading fails.
// `part_positions` tries a native reading of exact model records first and calls the model's
// Python function where that reading declines.
std::string engine_string(const py::handle& text) {
  std::list<std::string> owned;
  return std::string(engine_text(text, owned));
}

// None gives no value at all, which stays distinct from an empty list. Items are checked one by
// one, so a wrong item raises a type error that names `what`.
std::optional<std::vector<std::string>> string_list(const py::handle& value, const char* what) {
  if (value.is_none()) return std::nullopt;
  std::vector<std::string> out;
  // A str is itself iterable, so without this case "abc" would become the three entries "a", "b"
  // and "c".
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

// None yields `fallback`. Since bool is a subclass of int, True passes the check and counts as 1.
std::int64_t limit_value(const py::handle& value, std::int64_t fallback, const char* name) {
  if (value.is_none()) return fallback;
  if (!PyLong_Check(value.ptr())) pb::raise_argument_type_error(name, "int or None", value);
  int overflow = 0;
  // An int too large for a long long raises nothing here: the result is -1 and `overflow` holds
  // the direction. A plain -1 is also a valid result, so only `PyErr_Occurred` tells it from a
  // failure.
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return LLONG_MAX;  // beyond any text: no limit in practice
  if (overflow < 0) return -1;         // refused as negative by the engine
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::int64_t>(v);
}

// Compares by identity with the two bool singletons, so 1, 0 and other truthy or falsy objects
// raise a type error instead of being converted.
bool expect_bool(const py::handle& value, const char* name) {
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False) return false;
  pb::raise_argument_type_error(name, "bool", value);
}

// Converts all arguments first, so a wrong type is raised before any limit's range is judged. The
// limits are then read a second time to give the engine's check the numbers as the caller wrote
// them.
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
  // A limit beyond a machine word is refused with the number as given (the engine's own check
  // would show the clamped value).
  const py::handle* given[] = {&max_input_bytes, &max_occurrences, &max_placeholder_bytes,
                               &max_nesting};
  bool any = false;
  for (const py::handle* g : given) any = any || !g->is_none();
  if (!any) return o;  // the defaults, which the engine accepts
  // Same order as `given`, since the loop pairs the two by index; `max_nesting` must stay at index
  // 3, which the ceiling test relies on.
  const std::int64_t values[] = {o.limits.max_input_bytes, o.limits.max_occurrences,
                                 o.limits.max_placeholder_bytes, o.limits.max_nesting};
  std::array<ph::GivenLimit, 4> limits;
  for (std::size_t i = 0; i < limits.size(); ++i) {
    limits[i].value = values[i];
    // A limit left at None keeps its default value and gets no `shown` text.
    if (given[i]->is_none()) continue;
    int overflow = 0;
    // Read again because `limit_value` has already folded the overflow into a clamped number. For
    // 2**70 it returned LLONG_MAX; here `overflow` is 1 and `shown` becomes the full decimal text.
    // For -5 `overflow` stays 0 and `shown` is "-5".
    const long long v = PyLong_AsLongLongAndOverflow(given[i]->ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    limits[i].beyond = overflow;
    if (overflow != 0 || v < 0 || (i == 3 && v > ph::kMaxNestingCeiling))
      limits[i].shown = std::string(py::str(*given[i]));
  }
  // A refusal by the engine leaves as a Python ValueError through `engine_step`.
  engine_step([&] { ph::check_given_limits(limits); });
  return o;
}

// Accepts subclasses of str too; `message` is the whole text of the TypeError.
void require_str(const py::handle& text, const char* message) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error(message);
}

// Each list is filled in the numeric order of its enum, so an engine value cast to an index finds
// its text.
bool load_vocabulary(Vocabulary& v) {
  auto text = [](std::string_view value) { return pb::new_str(value); };
  for (std::size_t i = 0; i < ph::kSyntaxCount; ++i)
    v.syntaxes.push_back(text(ph::syntax_value(static_cast<ph::Syntax>(i))));
  for (std::size_t i = 0; i < ph::kRoleCount; ++i)
    v.roles.push_back(text(ph::role_value(static_cast<ph::Role>(i))));
  for (std::size_t i = 0; i < ph::kValueTypeCount; ++i)
    v.types.push_back(text(ph::value_type_value(static_cast<ph::ValueType>(i))));
  // Texts are pushed unchecked above; this pass turns any null among them into a failed load, so
  // users of the vocabulary need no null checks.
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

bool load_shared(Shared& s) {
  PyObject* prefix = pb::import_attribute("varnu._markup", "PLACEHOLDER_ATTRIBUTE_PREFIX");
  if (prefix == nullptr) return false;
  // These keys are the prefix followed by the suffix, built at run time so that they follow the
  // Python constant.
  const std::pair<PyObject**, const char*> keys[] = {{&s.token_key, "token"},
                                                     {&s.syntax_key, "syntax"},
                                                     {&s.role_key, "role"},
                                                     {&s.value_type_key, "value_type"},
                                                     {&s.key_key, "key"}};
  for (const auto& [slot, suffix] : keys) {
    *slot = PyUnicode_FromFormat("%U%s", prefix, suffix);
    if (*slot == nullptr) return false;
    // Interning may replace the object, hence the slot's address is passed. Dict and attribute
    // lookups with an interned name can usually match by pointer.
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
      {&s.parts, "parts"},             {&s.tag_map, "tag_map"},
      {&s.order, "order"},             {&s.ref, "ref"}};
  for (const auto& [slot, name] : names) {
    if ((*slot = PyUnicode_InternFromString(name)) == nullptr) return false;
  }
  // The results from here on are tested together in the return below.
  s.part_positions = pb::import_attribute("varnu.types.content", "_part_positions");
  s.empty = PyUnicode_FromStringAndSize("", 0);
  s.empty_map = PyDict_New();
  const pb::ModelClasses* classes = pb::model_classes();
  if (classes == nullptr) return false;
  s.placeholder_type = PyObject_GetAttrString(classes->TieType, "PLACEHOLDER_STANDALONE");
  return s.part_positions != nullptr && s.empty != nullptr &&
         s.empty_map != nullptr && s.placeholder_type != nullptr;
}

const Shared& shared() {
  static pb::Once<Shared> once;
  const Shared* s = once.get(load_shared);
  if (s == nullptr) throw py::error_already_set();
  return *s;
}

// Holds the one reference to Python's `copy.deepcopy`, kept once loaded.
struct HostCopy {
  PyObject* deepcopy = nullptr;
};

bool load_host_copy(HostCopy& c) {
  return (c.deepcopy = pb::import_attribute("copy", "deepcopy")) != nullptr;
}

// An exception raised while copying, for instance by an object's own copy hook, reaches the caller
// as `py::error_already_set`.
py::object deep_copy(const py::object& data) {
  static pb::Once<HostCopy> once;
  const HostCopy* c = once.get(load_host_copy);
  if (c == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(c->deepcopy)(data);
}

namespace {

struct PartNames {
  PyObject* attributes = PyUnicode_InternFromString("attributes");
};

// Where a tie's attribute map stands among its fields (DirectRecords::tie_data).
constexpr std::size_t kTieAttributes = 2;

// Null: the model's function answers (an object the fast road does not read as it would).
PyObject* native_part_positions(PyObject* text, PyObject* parts, PyObject* tag_map, bool& declined) {
  // Stays true through every early return, so a null result up to the end of the reading loop
  // means "ask the model's function". Once it is false, a null is a real error.
  declined = true;
  const pb::ModelClasses* m = pb::model_classes();
  if (m == nullptr) {
    // The fallback is about to call Python, which must not start with an error pending.
    PyErr_Clear();
    return nullptr;
  }
  // Exact types only: a subclass may override behaviour that the direct list, dict and str reads
  // below would bypass.
  if (!PyUnicode_CheckExact(text) || !PyList_CheckExact(parts) ||
      (tag_map != Py_None && !PyDict_CheckExact(tag_map)))
    return nullptr;
  static const PartNames names;
  if (names.attributes == nullptr) return nullptr;
  const Shared& s = shared();
  const DirectRecords& direct = direct_records();
  // A field read from its slot, not through its attribute, which would hand a record a reader
  // left out of the collector back to it (and make an empty default only to look at it).
  const auto field = [](PyObject* record, const std::optional<pb::RecordSlots>& slots, std::size_t i,
                        PyObject* name) {
    // An empty slot falls through to the ordinary attribute read, so index `i` and `name` must
    // denote the same field. Either way the caller gets its own reference.
    if (slots) {
      if (PyObject* value = pb::slot_value(record, slots->offset(i))) return py::reinterpret_borrow<py::object>(value);
    }
    PyObject* value = PyObject_GetAttr(record, name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  };
  PyObject* pending = pb::pending_default();
  const Py_ssize_t n = PyList_GET_SIZE(parts);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  // The parts are read first (nothing here can run Python code), then the list is built.
  std::vector<Py_ssize_t> starts;
  starts.reserve(static_cast<std::size_t>(n));
  Py_ssize_t position = 0;
  bool mismatch = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* part = PyList_GET_ITEM(parts, i);
    // Recorded for every part, even one that adds no text, so that `starts` lines up with `parts`.
    // For the text "Hi {n}!" with parts "Hi ", a code whose token is "{n}", and "!", the starts
    // are 0, 3 and 6, and `position` ends at 7.
    starts.push_back(position);
    py::object piece;
    if (is_exactly(part, m->TextPart)) {
      piece = field(part, direct.text_part, 0, s.value);
    } else if (is_exactly(part, m->CodePart)) {
      // Without a tag map no code has a token, so it takes no width and the next part starts at
      // the same position.
      if (tag_map == Py_None) continue;
      const py::object ref = field(part, direct.code_part, 0, s.ref);
      if (!PyUnicode_CheckExact(ref.ptr())) return nullptr;
      PyObject* tie = PyDict_GetItemWithError(tag_map, ref.ptr());
      if (tie == nullptr) {
        // Null without an error only means that the map has no such ref; the code then takes no
        // width.
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      if (tie == Py_None) continue;
      if (!is_exactly(tie, m->TieData)) return nullptr;
      const py::object attributes = field(tie, direct.tie_data, kTieAttributes, names.attributes);
      // An empty default not made yet holds no token.
      if (attributes.ptr() == pending) continue;
      if (!PyDict_CheckExact(attributes.ptr())) return nullptr;
      PyObject* token = PyDict_GetItemWithError(attributes.ptr(), s.token_key);
      if (token == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        continue;
      }
      if (token == Py_None) continue;
      piece = py::reinterpret_borrow<py::object>(token);
    } else {
      return nullptr;
    }
    if (!PyUnicode_CheckExact(piece.ptr())) return nullptr;
    // After a mismatch the loop still runs on, only to inspect the remaining parts: one of an
    // unexpected kind must still send the whole call to the model's function rather than be
    // answered with None.
    if (mismatch) continue;
    const Py_ssize_t size = PyUnicode_GET_LENGTH(piece.ptr());
    if (position + size > length) {
      mismatch = true;
      continue;
    }
    // Direction -1 tests for a prefix, and the window is exactly as long as the piece, so a match
    // means the whole piece stands at `position`. An empty piece matches and moves nothing.
    const Py_ssize_t match = PyUnicode_Tailmatch(text, piece.ptr(), position, position + size, -1);
    if (match < 0) throw py::error_already_set();
    if (match == 0) {
      mismatch = true;
      continue;
    }
    position += size;
  }
  declined = false;
  // The parts must also reach the end of the text: "ab" spelled by the single part "a" stops at 1
  // of 2 and gives None. An empty text with no parts gives an empty list.
  if (mismatch || position != length) return Py_NewRef(Py_None);
  PyObject* out = PyList_New(n);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* number = PyLong_FromSsize_t(starts[static_cast<std::size_t>(i)]);
    if (number == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    // Takes over the reference to `number`, so on a later failure releasing `out` frees the
    // numbers already placed.
    PyList_SET_ITEM(out, i, number);
  }
  return out;
}

}  // namespace

// A Python error thrown during the native reading is restored and returned as null, not retried
// through the model's function; only a declined reading goes there, with the same arguments.
PyObject* part_positions(PyObject* text, PyObject* parts, PyObject* tag_map) {
  bool declined = true;
  try {
    PyObject* r = native_part_positions(text, parts, tag_map, declined);
    if (!declined) return r;
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
  return PyObject_CallFunctionObjArgs(shared().part_positions, text, parts, tag_map, nullptr);
}

}  // namespace varnu::pyplaceholders
