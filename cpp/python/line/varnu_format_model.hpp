#pragma once
// What the native line-format reader and writer know of the document model: the record schemas
// (varnu._records.schema_of) of the unit record `Data` and of every record it reaches, and the
// document header (varnu.data._header). They are loaded by name on first use, so a field added
// to a record declaration is written and read with no edit here. Records are read through
// attribute access and built by calling their classes with every field by position.

#include <Python.h>

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/interchange/record_reader.hpp"
#include "record_kinds.hpp"

namespace varnu::pyline {

// An owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

struct Member {
  std::string value;
  PyObject* object;  // borrowed from the enumeration class, which the model keeps alive
};

struct Enumeration {
  PyObject* cls = nullptr;
  std::vector<Member> members;
  PyObject* find(std::string_view value) const {
    for (const auto& m : members)
      if (m.value == value) return m.object;
    return nullptr;
  }
  const std::string* value_of(PyObject* member) const {
    for (const auto& m : members)
      if (m.object == member) return &m.value;
    return nullptr;
  }
};

struct RecordSchema;

// One field of a record schema. Every object reference is kept for the life of the process.
struct FieldSchema {
  PyObject* name = nullptr;  // interned
  std::string label;         // the name, as messages give it
  records::FieldKind kind = records::FieldKind::Any;
  bool nullable = false;
  std::string expected;  // the text of the field's type error
  records::DefaultKind default_kind = records::DefaultKind::Required;
  PyObject* default_value = nullptr;  // the value, or the factory of a fresh default
  const RecordSchema* record = nullptr;       // an exact field of a record class
  const Enumeration* enumeration = nullptr;   // an exact field of an enumeration class
  PyObject* exact = nullptr;                  // the class of any other exact field
  // The record classes of a list's items or a map's values; none for free values.
  std::vector<const RecordSchema*> elements;
  std::string element_expected;
};

// Most fields one record may have (the native record core has the same bound).
inline constexpr std::size_t kMaxRecordFields = 64;

struct RecordSchema {
  PyObject* cls = nullptr;
  std::string name;       // the class name
  std::string qualified;  // module and qualified name, as type errors give it
  std::vector<FieldSchema> fields;
  std::size_t min_items = 0;  // up to the last required field
};

// One field of the document header, in the order of the header line.
struct HeaderField {
  std::string name;
  records::FieldKind kind = records::FieldKind::Any;  // Str, Tuple (of texts) or Dict (values)
  bool nullable = false;
  std::string expected;
};

struct Model {
  std::deque<RecordSchema> records;
  std::deque<Enumeration> enumerations;
  const RecordSchema* unit = nullptr;  // the unit record, Data
  std::size_t unit_target = 0;         // its legacy target field
  std::size_t unit_targets = 0;        // its per-locale targets field
  std::vector<HeaderField> header;
  PyObject* reduce = nullptr;        // the one reduction rule, resolved on first target read
  PyObject* keeps_legacy = nullptr;  // the one keep-legacy-target rule, likewise
  // Conversions of integers too long for the host's own (limited) decimal conversion.
  PyObject* integer_from_digits = nullptr;
  PyObject* integer_text = nullptr;
};

// The header fields the reader offers as attributes. They are bound when the module is
// imported, before the model can be loaded; loading checks that the document records have
// exactly these header fields.
using interchange::kHeaderNames;

// The model, loaded on first use; nullptr with a Python error set when loading fails.
Model* model();
// The cloning rule for one target and the rule that decides whether a copy keeps the unit's
// legacy target; false with a Python error set when they cannot be loaded.
bool load_target_rules(Model& m);

}  // namespace varnu::pyline
