/*
 * Fills one process-wide Model with interned attribute names, record classes, enumeration tables
 * and helper functions fetched from Python modules. The first successful model() call publishes it
 * and later calls return the same pointer. The cloning rules stay unset until load_target_rules
 * runs on that model. Failures come back as nullptr or false with a Python error set, so callers
 * must hold the GIL and pass the failure on.
 */
#include "varnu_format_model.hpp"

namespace varnu::pyline {

namespace {

PyObject* attribute(PyObject* module, const char* name) {
  return PyObject_GetAttrString(module, name);  // new reference, kept for the process
}

bool load_enumeration(PyObject* module, const char* name, Enumeration& out) {
  out.cls = attribute(module, name);
  if (out.cls == nullptr) return false;
  Ref it(PyObject_GetIter(out.cls));
  if (!it) return false;
  while (PyObject* member = PyIter_Next(it.get())) {
    Ref owned(member);
    Ref value(PyObject_GetAttrString(member, "value"));
    if (!value) return false;
    Py_ssize_t size = 0;
    // The buffer belongs to the value string, so it is copied into the Member before that
    // reference is dropped. A value that is not a str fails the load here.
    const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (text == nullptr) return false;
    // Members live as long as their class, which the model never releases.
    out.members.push_back(Member{std::string(text, static_cast<std::size_t>(size)), member});
  }
  // PyIter_Next returns null both at the end and on an error; only the error indicator tells them
  // apart.
  return !PyErr_Occurred();
}

bool load(Model& m) {
// Expands once per listed field: source becomes m.names.source, interned from "source".
#define VARNU_INTERN(name) \
  if ((m.names.name = PyUnicode_InternFromString(#name)) == nullptr) return false;
  VARNU_FIELD_NAMES(VARNU_INTERN)
#undef VARNU_INTERN
  Ref structure(PyImport_ImportModule("varnu.data.structure"));
  if (!structure) return false;
  Ref tag_types(PyImport_ImportModule("varnu.data.tag_types"));
  if (!tag_types) return false;
  Ref typecheck(PyImport_ImportModule("varnu._typecheck"));
  if (!typecheck) return false;
  PyObject* s = structure.get();
  // The chain stops at the first null, leaving that lookup's error as the one reported.
  if (!(m.Data = attribute(s, "Data")) || !(m.TargetData = attribute(s, "TargetData")) ||
      !(m.Plural = attribute(s, "Plural")) || !(m.Meta = attribute(s, "Meta")) ||
      !(m.Origin = attribute(s, "Origin")) || !(m.Comment = attribute(s, "Comment")) ||
      !(m.AdjacentContext = attribute(s, "AdjacentContext")) || !(m.Tags = attribute(s, "Tags")) ||
      !(m.TargetTags = attribute(s, "TargetTags")) || !(m.TextPart = attribute(s, "TextPart")) ||
      !(m.CodePart = attribute(s, "CodePart")) || !(m.TieData = attribute(tag_types.get(), "TieData")))
    return false;
  if (!load_enumeration(s, "TranslationStatus", m.status) ||
      !load_enumeration(s, "PluralCategory", m.category) ||
      !load_enumeration(tag_types.get(), "TieType", m.tie_type))
    return false;
  m.unknown_status = m.status.find("unknown");
  if (m.unknown_status == nullptr) {
    // find reports a miss without a Python error, so one is set here to keep the contract of
    // model().
    PyErr_SetString(PyExc_RuntimeError, "TranslationStatus has no member for \"unknown\"");
    return false;
  }
  Ref long_integers(PyImport_ImportModule("varnu.messages._long_integers"));
  if (!long_integers) return false;
  if (!(m.integer_from_digits = attribute(long_integers.get(), "integer_from_digits")) ||
      !(m.integer_text = attribute(long_integers.get(), "integer_text")))
    return false;
  m.type_error = attribute(typecheck.get(), "type_error");
  return m.type_error != nullptr;
}

}  // namespace

Model* model() {
  // Loaded once and kept for the life of the process (never freed: the interpreter may be
  // finalising when static destructors run).
  static Model* loaded = nullptr;
  if (loaded != nullptr) return loaded;
  auto* m = new Model();
  if (!load(*m)) {
    delete m;  // the references taken so far stay with the process; loading is retried
    return nullptr;
  }
  loaded = m;
  return loaded;
}

bool load_target_rules(Model& m) {
  if (m.clone != nullptr && m.keeps_legacy != nullptr) return true;
  // The rules live in Python beside the in-memory split; the reader calls the very same code.
  Ref clone(PyImport_ImportModule("varnu.data._clone"));
  if (!clone) return false;
  Ref rules(PyImport_ImportModule("varnu.data._target_rules"));
  if (!rules) return false;
  // A clone kept from an earlier call that failed on the second rule is reused, not fetched again.
  if (m.clone == nullptr && !(m.clone = attribute(clone.get(), "clone_for_target"))) return false;
  m.keeps_legacy = attribute(rules.get(), "keeps_legacy_target");
  return m.keeps_legacy != nullptr;
}

bool raise_type_error(Model& m, const char* expected, PyObject* value) {
  // The Python helper returns an exception instance, which is raised below under its own type. If
  // the call itself fails, its error stays set instead.
  Ref error(PyObject_CallFunction(m.type_error, "sO", expected, value));
  if (!error) return false;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return false;
}

}  // namespace varnu::pyline
