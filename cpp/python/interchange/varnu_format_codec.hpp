#pragma once
// Records of the document model to and from native line values (docs/varnu-format.md).

#include <Python.h>

#include <cstddef>
#include <string>

#include "core/formats/varnu/line_value.hpp"
#include "varnu_format_model.hpp"

namespace varnu::pyline {

// Appends the value of a unit line ([id, the Data fields...]); false with a Python error set.
bool encode_unit(Model& m, std::string& out, PyObject* unit_id, PyObject* unit);
// Appends a free value (an extension value): JSON types and tuples.
bool encode_value(Model& m, std::string& out, PyObject* value, std::size_t depth);

// Builds records from a parsed line. On failure returns nullptr: either a Python error is set,
// or `error` names what is malformed.
class Decoder {
 public:
  Decoder(Model& m, const line::Tape& tape) : m_(m), t_(tape) {}

  // A unit line: a new (id, Data) tuple.
  PyObject* unit(std::size_t index);
  // A unit line reduced to one locale through the cloning rule, or Py_None (new reference)
  // when the unit is left out.
  PyObject* target_unit(std::size_t index, std::string_view locale, PyObject* locale_object,
                        PyObject* legacy_locale, bool include_missing);

  PyObject* value(std::size_t index);
  PyObject* text(std::size_t index, const char* what);
  PyObject* text_or_none(std::size_t index, const char* what);
  PyObject* text_list(std::size_t index, const char* what);

  const std::string& error() const { return error_; }

 private:
  PyObject* malformed(const std::string& what);
  bool is_kind(std::size_t index, line::Kind kind) const;
  // A new list of an array's items, or a new dict of an object's entries with text keys (named
  // `key_what` in errors); `item(token index)` builds each value.
  template <class Item>
  PyObject* list_of(std::size_t index, Item item);
  template <class Item>
  PyObject* map_of(std::size_t index, const char* key_what, Item item);

  PyObject* data(std::size_t index, bool with_targets);
  PyObject* target_data(std::size_t index);
  PyObject* plural(std::size_t index);
  PyObject* meta(std::size_t index);
  PyObject* origin(std::size_t index);
  PyObject* comment(std::size_t index);
  PyObject* context(std::size_t index);
  PyObject* tags(std::size_t index);
  PyObject* target_tags(std::size_t index);
  PyObject* tie(std::size_t index);
  PyObject* tag_map(std::size_t index);
  PyObject* parts(std::size_t index);
  PyObject* comments(std::size_t index);
  PyObject* integer(std::size_t index, bool allow_none, const char* what);
  PyObject* member(std::size_t index, const Enumeration& e, bool allow_none, const char* what);
  PyObject* extensions(std::size_t index, const char* what);

  Model& m_;
  const line::Tape& t_;
  std::string error_;
};

}  // namespace varnu::pyline
