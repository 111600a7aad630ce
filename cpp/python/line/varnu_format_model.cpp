/*
 * Builds the process-wide description of the Python record classes by asking Python for their
 * specs and copying the answers into C++ structs. The loader walks from the unit class through
 * exact fields and element lists, creating a schema for each class it meets and filling its fields
 * later from a work list. Once the graph is complete, the schemas are checked against what the
 * line format can express, then the header and the integer helpers are loaded. Failures travel up
 * as false or nullptr with a Python error set. The target rules are resolved by a separate call,
 * which must succeed before their pointers are used.
 */
#include "varnu_format_model.hpp"

#include <unordered_map>

#include "common/model.hpp"

namespace varnu::pyline {

namespace {

PyObject* attribute(PyObject* object, const char* name) {
  return PyObject_GetAttrString(object, name);  // new reference, kept for the process
}

// Always returns false, so a caller can set the error and leave in one statement.
bool fail(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  return false;
}

// Copies by the reported size, so a text with an embedded NUL is kept whole. A value that is not a
// str makes the UTF-8 call set a TypeError, and `out` is then left as it was.
bool text_of(PyObject* object, const char* name, std::string& out) {
  Ref value(PyObject_GetAttrString(object, name));
  if (!value) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool flag_of(PyObject* object, const char* name, bool& out) {
  Ref value(PyObject_GetAttrString(object, name));
  if (!value) return false;
  // Python truth testing can itself raise. It reports that as -1, which must not be taken for
  // true.
  const int truth = PyObject_IsTrue(value.get());
  if (truth < 0) return false;
  out = truth == 1;
  return true;
}

// Turns the spec's kind name into the enum value through the given name table. A name the table
// lacks becomes a ValueError, so a kind added only on the Python side stops loading rather than
// being read as something else.
template <class Kind, std::size_t N>
bool kind_of(PyObject* spec, const char* name, const std::array<std::string_view, N>& names,
             Kind& out) {
  std::string text;
  if (!text_of(spec, name, text)) return false;
  const auto kind = records::kind_named<Kind>(names, text);
  if (!kind) return fail(PyExc_ValueError, "unknown record field kind \"" + text + "\"");
  out = *kind;
  return true;
}

// Takes a strong reference to the class first, because the member pointers stored below are
// borrowed from it. Member values have to be texts: an enumeration with integer values fails here
// with a TypeError.
bool load_enumeration(PyObject* cls, Enumeration& out) {
  out.cls = Py_NewRef(cls);
  Ref it(PyObject_GetIter(cls));
  if (!it) return false;
  while (PyObject* member = PyIter_Next(it.get())) {
    Ref owned(member);
    Ref value(PyObject_GetAttrString(member, "value"));
    if (!value) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (text == nullptr) return false;
    // Members live as long as their class, which the model never releases.
    out.members.push_back(Member{std::string(text, static_cast<std::size_t>(size)), member});
  }
  // PyIter_Next returns null both at the end and on an error, so only the error indicator tells a
  // full list from a broken iteration.
  return !PyErr_Occurred();
}

// Loads the schemas of `root` and of every record class its fields reach, with an explicit
// work list (record graphs may be cyclic).
class SchemaLoader {
 public:
  SchemaLoader(Model& m, PyObject* schema_of, PyObject* enum_base)
      : m_(m), schema_of_(schema_of), enum_base_(enum_base) {}

  const RecordSchema* load(PyObject* root) {
    const RecordSchema* first = schema(root);
    // Filling one record may queue more, so the loop runs until nothing is pending. A returned
    // schema may point to others that are still empty until then.
    while (first != nullptr && !pending_.empty()) {
      auto [record, cls] = pending_.back();
      pending_.pop_back();
      if (!fill(*record, cls)) return nullptr;
    }
    return first;
  }

 private:
  // The schema of `cls`, created (and its fields queued) on first sight.
  RecordSchema* schema(PyObject* cls) {
    // Classes are matched by identity. The entry is made before any field is read, so a record
    // that refers to itself, directly or through others, finds its own schema here and the walk
    // ends.
    auto found = by_class_.find(cls);
    if (found != by_class_.end()) return found->second;
    // The model keeps records in a deque, where appending leaves earlier elements in place. The
    // pointers held by the map, the work list and other schemas' fields rely on that.
    RecordSchema& record = m_.records.emplace_back();
    record.cls = Py_NewRef(cls);
    std::string module;
    if (!text_of(cls, "__name__", record.name) || !text_of(cls, "__module__", module) ||
        !text_of(cls, "__qualname__", record.qualified))
      return nullptr;
    record.qualified = module + "." + record.qualified;
    by_class_[cls] = &record;
    pending_.emplace_back(&record, cls);
    return &record;
  }

  const Enumeration* enumeration(PyObject* cls) {
    for (const auto& e : m_.enumerations)
      if (e.cls == cls) return &e;
    // Also a deque, since fields keep the address of their enumeration while later ones are
    // appended.
    Enumeration& e = m_.enumerations.emplace_back();
    if (!load_enumeration(cls, e)) return nullptr;
    return &e;
  }

  bool fill(RecordSchema& record, PyObject* cls) {
    Ref specs(PyObject_CallOneArg(schema_of_, cls));
    if (!specs) return false;
    Ref fast(PySequence_Fast(specs.get(), "a record schema is a sequence"));
    if (!fast) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(fast.get());
    // Tested before any field is appended: 64 fields pass, 65 are refused.
    if (static_cast<std::size_t>(count) > kMaxRecordFields)
      return fail(PyExc_ValueError, "too many record fields in " + record.name);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* spec = PySequence_Fast_GET_ITEM(fast.get(), i);
      FieldSchema field;
      if (!field_of(spec, field)) return false;
      // Ends as the position after the last required field. With fields required, defaulted,
      // required, defaulted it goes 1, then 3, and stays 3: the defaulted second field must still
      // be present in the array because a required one follows it.
      if (field.default_kind == records::DefaultKind::Required)
        record.min_items = static_cast<std::size_t>(i) + 1;
      record.fields.push_back(std::move(field));
    }
    return true;
  }

  bool field_of(PyObject* spec, FieldSchema& field) {
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) return false;
    if (!PyUnicode_CheckExact(name.get())) return fail(PyExc_TypeError, "field names are texts");
    // Interning may swap the object for an existing equal one and adjusts the references itself,
    // so ownership leaves the Ref first. The exact type check above matters because instances of
    // str subclasses are not interned.
    PyObject* interned = name.release();
    PyUnicode_InternInPlace(&interned);
    field.name = interned;
    if (!text_of(spec, "name", field.label) || !text_of(spec, "expected", field.expected) ||
        !text_of(spec, "element_expected", field.element_expected) ||
        !flag_of(spec, "nullable", field.nullable) ||
        !kind_of(spec, "kind", records::kFieldKindNames, field.kind) ||
        !kind_of(spec, "default_kind", records::kDefaultKindNames, field.default_kind))
      return false;
    if (!(field.default_value = attribute(spec, "default"))) return false;
    // An exact field ends up with one of three targets: an enumeration, a record schema, or the
    // bare class. The enumeration test comes first, so an Enum class that also has dataclass
    // fields is treated as an enumeration.
    if (field.kind == records::FieldKind::Exact) {
      Ref exact(PyObject_GetAttrString(spec, "exact"));
      if (!exact) return false;
      const int is_enum = PyObject_IsSubclass(exact.get(), enum_base_);
      if (is_enum < 0) return false;
      if (is_enum) {
        if (!(field.enumeration = enumeration(exact.get()))) return false;
      } else if (PyObject_HasAttrString(exact.get(), "__dataclass_fields__")) {
        if (!(field.record = schema(exact.get()))) return false;
      } else {
        // Ownership passes to the field. The class is only noted here; check_forms later refuses
        // the model because of it.
        field.exact = exact.release();
      }
    }
    Ref elements(PyObject_GetAttrString(spec, "elements"));
    if (!elements) return false;
    Ref items(PySequence_Fast(elements.get(), "elements are a sequence"));
    if (!items) return false;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(items.get()); ++k) {
      // Element classes go through the same map as exact fields, so a class reached both ways
      // shares one schema.
      const RecordSchema* element = schema(PySequence_Fast_GET_ITEM(items.get(), k));
      if (element == nullptr) return false;
      field.elements.push_back(element);
    }
    return true;
  }

  Model& m_;
  PyObject* schema_of_;
  PyObject* enum_base_;
  std::unordered_map<PyObject*, RecordSchema*> by_class_;
  std::vector<std::pair<RecordSchema*, PyObject*>> pending_;
};

// Returns the field count when no label matches, so callers compare the result with fields.size()
// before indexing.
std::size_t field_index(const RecordSchema& record, std::string_view name) {
  for (std::size_t i = 0; i < record.fields.size(); ++i)
    if (record.fields[i].label == name) return i;
  return record.fields.size();
}

// Needs completed schemas, as it looks into the fields of element records. Fields with no element
// class or just one pass without further demands.
bool check_forms(const RecordSchema& record) {
  for (const auto& field : record.fields) {
    if (field.exact != nullptr)
      return fail(PyExc_TypeError, "the native line format has no form for " + record.name + "." +
                                       field.label);
    // A list of a union of records is a part list: two records of one text field each, the
    // first written as a bare text and the second as a one-item array.
    if (field.elements.size() < 2) continue;
    // A union of three records, a map of two, or a pair in which one record has a nullable text
    // all fail, since the bare text and the one-item array could not tell such cases apart or hold
    // them.
    bool ok = field.kind == records::FieldKind::List && field.elements.size() == 2;
    for (const RecordSchema* element : field.elements)
      ok = ok && element->fields.size() == 1 && element->fields[0].kind == records::FieldKind::Str &&
           !element->fields[0].nullable;
    if (!ok)
      return fail(PyExc_TypeError, "the native line format has no form for " + record.name + "." +
                                       field.label);
  }
  return true;
}

bool load_header(Model& m, PyObject* header_module, PyObject* schema_of, PyObject* document) {
  Ref names(PyObject_GetAttrString(header_module, "HEADER_FIELDS"));
  if (!names) return false;
  Ref specs(PyObject_CallOneArg(schema_of, document));
  if (!specs) return false;
  Ref fast_names(PySequence_Fast(names.get(), "header fields are a sequence"));
  // Stays empty if the names could not be read, so the single test below covers both sequences.
  Ref fast_specs(fast_names ? PySequence_Fast(specs.get(), "a record schema is a sequence") : nullptr);
  if (!fast_specs) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast_names.get()); ++i) {
    HeaderField field;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(fast_names.get(), i), &size);
    if (text == nullptr) return false;
    field.name.assign(text, static_cast<std::size_t>(size));
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(fast_specs.get()); ++k) {
      PyObject* spec = PySequence_Fast_GET_ITEM(fast_specs.get(), k);
      std::string name;
      if (!text_of(spec, "name", name)) return false;
      if (name != field.name) continue;
      if (!kind_of(spec, "kind", records::kFieldKindNames, field.kind) ||
          !flag_of(spec, "nullable", field.nullable) || !text_of(spec, "expected", field.expected))
        return false;
    }
    // A name with no matching spec is still added, with its kind left at Any. The comparison below
    // then rejects it.
    m.header.push_back(std::move(field));
  }
  // Compares count, order and names with the compiled-in list. The size test comes first and
  // guards the indexing in the loop. A header with the right names in another order is refused
  // too, because the header line is positional.
  bool same = m.header.size() == kHeaderNames.size();
  for (std::size_t i = 0; same && i < kHeaderNames.size(); ++i) {
    const auto& f = m.header[i];
    same = f.name == kHeaderNames[i] &&
           (f.kind == records::FieldKind::Str || f.kind == records::FieldKind::Tuple ||
            f.kind == records::FieldKind::Dict);
  }
  if (!same)
    return fail(PyExc_TypeError,
                "the document header differs from the header of the native line format");
  return true;
}

bool load(Model& m) {
  const pybind::ModelClasses* classes = pybind::model_classes();
  if (classes == nullptr) return false;
  Ref records_module(PyImport_ImportModule("varnu._records"));
  if (!records_module) return false;
  Ref schema_of(PyObject_GetAttrString(records_module.get(), "schema_of"));
  if (!schema_of) return false;
  Ref enum_module(PyImport_ImportModule("enum"));
  if (!enum_module) return false;
  Ref enum_base(PyObject_GetAttrString(enum_module.get(), "Enum"));
  if (!enum_base) return false;
  m.unit = SchemaLoader(m, schema_of.get(), enum_base.get()).load(classes->Data);
  if (m.unit == nullptr) return false;
  // Runs after the whole graph is loaded, and covers every record reached, not just the unit.
  for (const auto& record : m.records)
    if (!check_forms(record)) return false;
  m.unit_target = field_index(*m.unit, "target");
  m.unit_targets = field_index(*m.unit, "targets");
  // The two index tests must precede the `elements` test, which would otherwise read past the last
  // field. Exactly one element class is required of the per-locale targets.
  if (m.unit_target == m.unit->fields.size() || m.unit_targets == m.unit->fields.size() ||
      m.unit->fields[m.unit_targets].elements.size() != 1)
    return fail(PyExc_TypeError, "the unit record has no legacy and per-locale targets");

  Ref header_module(PyImport_ImportModule("varnu.data._header"));
  if (!header_module) return false;
  if (!load_header(m, header_module.get(), schema_of.get(), classes->BaseStructure)) return false;

  Ref long_integers(PyImport_ImportModule("varnu.messages._long_integers"));
  if (!long_integers) return false;
  // These references are stored without a Ref, so they outlive this function. The second lookup is
  // skipped if the first fails, leaving that first error set.
  return (m.integer_from_digits = attribute(long_integers.get(), "integer_from_digits")) != nullptr &&
         (m.integer_text = attribute(long_integers.get(), "integer_text")) != nullptr;
}

}  // namespace

Model* model() {
  static pybind::Once<Model> once;
  return once.get(load);
}

// Can be called repeatedly: once both rules are held it returns at once. If only the second lookup
// failed, the next call keeps the first rule and retries the other, so no second reference to it
// is taken.
bool load_target_rules(Model& m) {
  if (m.reduce != nullptr && m.keeps_legacy != nullptr) return true;
  // The rules live in Python beside the in-memory split; the reader calls the very same code.
  Ref clone(PyImport_ImportModule("varnu.data._clone"));
  if (!clone) return false;
  Ref rules(PyImport_ImportModule("varnu.data._target_rules"));
  if (!rules) return false;
  if (m.reduce == nullptr && !(m.reduce = attribute(clone.get(), "reduce_for_target"))) return false;
  m.keeps_legacy = attribute(rules.get(), "keeps_legacy_target");
  return m.keeps_legacy != nullptr;
}

}  // namespace varnu::pyline
