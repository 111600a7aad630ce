#pragma once
// What the native line-format reader and writer know of the document model: the record and
// enumeration classes, imported by name from varnu.data.structure and varnu.data.tag_types on
// first use, so the library never depends on how the records are implemented. Records are read
// through attribute access and built by calling their classes with every field by position.

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Interned attribute names.
struct Names {
#define VARNU_FIELD_NAMES(X)                                                                  \
  X(source) X(target) X(targets) X(plural) X(tags) X(meta) X(status) X(comments)             \
  X(previous_context) X(next_context) X(extensions) X(text) X(variant) X(count) X(category)  \
  X(usage_count) X(last_used) X(first_used) X(created) X(updated) X(max_length)              \
  X(min_length) X(system) X(project) X(creator_id) X(context) X(timestamp) X(origin)         \
  X(context_key) X(unit_id) X(source_tag_map) X(target_tag_map) X(source_parts)              \
  X(target_parts) X(tag_map) X(parts) X(value) X(ref) X(id) X(type) X(attributes)            \
  X(attribute_data) X(position) X(order) X(pair_id) X(original_name) X(original_text)        \
  X(keep_legacy)
#define VARNU_DECLARE(name) PyObject* name = nullptr;
  VARNU_FIELD_NAMES(VARNU_DECLARE)
#undef VARNU_DECLARE
};

struct Model {
  Names names;
  PyObject* Data = nullptr;
  PyObject* TargetData = nullptr;
  PyObject* Plural = nullptr;
  PyObject* Meta = nullptr;
  PyObject* Origin = nullptr;
  PyObject* Comment = nullptr;
  PyObject* AdjacentContext = nullptr;
  PyObject* Tags = nullptr;
  PyObject* TargetTags = nullptr;
  PyObject* TextPart = nullptr;
  PyObject* CodePart = nullptr;
  PyObject* TieData = nullptr;
  Enumeration status;
  Enumeration category;
  Enumeration tie_type;
  PyObject* unknown_status = nullptr;
  PyObject* type_error = nullptr;  // varnu._typecheck.type_error
  PyObject* clone = nullptr;       // the one cloning rule, resolved on first target read
  PyObject* keeps_legacy = nullptr;  // the one keep-legacy-target rule, likewise
  // Conversions of integers too long for the host's own (limited) decimal conversion.
  PyObject* integer_from_digits = nullptr;
  PyObject* integer_text = nullptr;
};

// The model, loaded on first use; nullptr with a Python error set when loading fails.
Model* model();
// The cloning rule for one target and the rule that decides whether a copy keeps the unit's
// legacy target; false with a Python error set when they cannot be loaded.
bool load_target_rules(Model& m);
// Sets the shared type error for `value` where `expected` was wanted; returns false.
bool raise_type_error(Model& m, const char* expected, PyObject* value);

}  // namespace varnu::pyline
