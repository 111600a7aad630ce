#pragma once
// Records of the document model to and from native line values (docs/varnu-format.md). Both
// directions are driven by the record schemas of the model: a record is an array of its fields
// in declaration order, trailing fields at their defaults left out.

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/formats/varnu/line_value.hpp"
#include "varnu_format_model.hpp"

namespace varnu::pyline {

// Appends the value of a unit line ([id, the unit record's fields...]); false with a Python
// error set.
bool encode_unit(Model& m, std::string& out, PyObject* unit_id, PyObject* unit);
// Appends the header line's value, the header fields in order; false with a Python error set.
bool encode_header(Model& m, std::string& out, PyObject* const* values);

// Builds records from a parsed line. On failure returns nullptr: either a Python error is set,
// or `error` names what is malformed.
class Decoder {
 public:
  Decoder(Model& m, const line::Tape& tape) : m_(m), t_(tape) {}

  // A unit line: a new (id, record) tuple.
  PyObject* unit(std::size_t index);
  // A unit line reduced to one locale through the reduction rule, or Py_None (new reference)
  // when the unit is left out.
  PyObject* target_unit(std::size_t index, std::string_view locale, PyObject* locale_object,
                        PyObject* legacy_locale, bool include_missing);
  // One header field's value at `index`.
  PyObject* header_field(std::size_t index, const HeaderField& field);

  const std::string& error() const { return error_; }

 private:
  PyObject* malformed(const std::string& what);
  bool is_kind(std::size_t index, line::Kind kind) const;
  // A new list of an array's items, or a new dict of an object's entries with text keys (named
  // `key_what` in errors); `item(token index)` builds each value.
  template <class Item>
  PyObject* list_of(std::size_t index, Item item);
  template <class Item>
  PyObject* map_of(std::size_t index, const std::string& key_what, Item item);

  // The record at `index`, an array whose first `skip` items are not fields; the field at
  // `omit` (if any) is given its default whatever the line holds.
  PyObject* record(const RecordSchema& schema, std::size_t index, std::size_t skip = 0,
                   std::size_t omit = static_cast<std::size_t>(-1));
  PyObject* field(const FieldSchema& field, std::size_t index);
  PyObject* default_of(const FieldSchema& field);
  PyObject* part(const FieldSchema& field, std::size_t index);

  PyObject* value(std::size_t index);
  PyObject* text(std::size_t index, const std::string& what);
  PyObject* text_or_none(std::size_t index, const std::string& what);
  PyObject* integer(std::size_t index, bool allow_none, const std::string& what);
  PyObject* big_integer(std::string_view digits);
  PyObject* member(std::size_t index, const Enumeration& e, bool allow_none, const std::string& what);

  Model& m_;
  const line::Tape& t_;
  std::string error_;
};

}  // namespace varnu::pyline
