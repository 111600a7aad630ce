/*
 * Turns Python units and headers into compact JSON-like line text and builds the Python objects
 * back from parsed tokens, both steered by the schemas in Model. The Encoder appends to one
 * caller-owned string and drops trailing fields left at their defaults; the Decoder fills such
 * missing fields in again from the same schema, so the two sides must agree on field order and
 * default rules. The Encoder reports failure as false with a Python exception set. The Decoder
 * returns null, either with a message in error_ for malformed content or with a Python exception
 * pending. Decoding walks a flat token array by index, where a container's first child is the next
 * token and t_.next steps over a whole value.
 */
#include "varnu_format_codec.hpp"

#include "common/errors.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace varnu::pyline {

using line::Kind;
using records::DefaultKind;
using records::FieldKind;

namespace {

// Extension maps sit at most this many containers deep inside a unit line; the writer counts
// from here so that everything it writes stays within what the reader accepts.
constexpr std::size_t kExtensionDepth = 8;

// Wording for the type error raised by value() below; it has to list the same types as that chain
// of checks.
constexpr const char* kValueTypes = "union[None, bool, int, float, str, list, tuple, dict]";

PyObject* new_none() { Py_RETURN_NONE; }

// Gives a borrowed object a reference of its own, so that a Ref can hold it or a caller can take
// ownership.
PyObject* new_ref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

// True when `value` is the field's default value itself or an equal value of the same type
// (so that False is not taken for a default 0, nor a text subclass for a default text).
bool equals_default(const FieldSchema& field, PyObject* value) {
  // Fresh dict, list and call defaults have no single object to compare with; field() judges those
  // by emptiness or written length instead.
  if (field.default_kind != DefaultKind::Value) return false;
  PyObject* d = field.default_value;
  if (value == d) return true;
  if (Py_TYPE(value) != Py_TYPE(d)) return false;
  const int equal = PyObject_RichCompareBool(value, d, Py_EQ);
  // A comparison that raises counts as a difference, so the field is kept. The error must be
  // cleared, because field() ends by treating any pending exception as failure.
  if (equal < 0) PyErr_Clear();
  return equal == 1;
}

// Writes one array and trims its tail. With the items "a", null, 3, null, where both nulls are
// defaults, keep() last runs after the 3, so end() cuts the text back to ["a",null,3]. The inner
// null stays because the reader assigns fields by position.
class Fields {
 public:
  explicit Fields(std::string& out) : out_(out) {
    out_.push_back('[');
    // Marks the spot just after the bracket, so an array whose fields are all at their defaults
    // ends up as "[]".
    keep_ = out_.size();
  }
  void next() {
    // The comma goes before an item, not after it, so trimming a trailing item takes its comma
    // along.
    if (count_++ > 0) out_.push_back(',');
  }
  // The field just written differs from its default: everything up to here stays.
  void keep() { keep_ = out_.size(); }
  // Trailing fields at their defaults are dropped.
  void end() {
    // keep_ is an earlier length of out_, so this resize shrinks the text and never pads it.
    out_.resize(keep_);
    out_.push_back(']');
  }

 private:
  std::string& out_;
  std::size_t keep_ = 0;
  std::size_t count_ = 0;
};

// Writes straight into out_ with no rollback: after a false return, the string may end in the
// middle of a record.
class Encoder {
 public:
  Encoder(Model& m, std::string& out) : m_(m), out_(out) {}

  // The id and the fields share one flat array: a unit "u1" with all fields at their defaults is
  // written ["u1"].
  bool unit(PyObject* id, PyObject* data) {
    const RecordSchema& schema = *m_.unit;
    if (!PyUnicode_Check(id)) return pybind::set_type_error("str", id);
    // The type must match exactly, so a subclass is refused; the decoder rebuilds the schema's own
    // class and would lose the difference.
    if (Py_TYPE(data) != reinterpret_cast<PyTypeObject*>(schema.cls))
      return pybind::set_type_error(schema.qualified, data);
    Fields f(out_);
    f.next();
    if (!append_text(id)) return false;
    // Protects the id from trimming when all the fields after it are at their defaults.
    f.keep();
    if (!fields(schema, data, f)) return false;
    f.end();
    return true;
  }

  // Writes each header field by position with no trimming. `values` must hold at least as many
  // objects as m_.header has entries, in the same order.
  bool header(PyObject* const* values) {
    out_.push_back('[');
    for (std::size_t i = 0; i < m_.header.size(); ++i) {
      const HeaderField& field = m_.header[i];
      PyObject* v = values[i];
      if (i > 0) out_.push_back(',');
      // None in a field that is not nullable falls through to the type checks below, which report
      // it as a wrong type.
      if (v == Py_None && field.nullable) {
        out_.append("null");
      } else if (field.kind == FieldKind::Str) {
        if (!PyUnicode_Check(v)) return pybind::set_type_error(field.expected, v);
        if (!append_text(v)) return false;
      } else if (field.kind == FieldKind::Tuple) {
        // A list of texts is taken too, and either is written as an array.
        if (!PyTuple_Check(v) && !PyList_Check(v)) return pybind::set_type_error(field.expected, v);
        // The check above limits v to a list or tuple, which is what the PySequence_Fast macros
        // need when used without PySequence_Fast itself.
        out_.push_back('[');
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(v); ++k) {
          PyObject* item = PySequence_Fast_GET_ITEM(v, k);
          if (!PyUnicode_Check(item)) return pybind::set_type_error("str", item);
          if (k > 0) out_.push_back(',');
          if (!append_text(item)) return false;
        }
        out_.push_back(']');
      } else {
        if (!PyDict_Check(v)) return pybind::set_type_error(field.expected, v);
        // The depth passed is that of the map's items, not of the map itself.
        if (!object(v, 1)) return false;
      }
    }
    out_.push_back(']');
    return true;
  }

 private:
  // Depth counts from zero, so a container at depth kMaxDepth - 1 still passes and one at
  // kMaxDepth is refused with a ValueError.
  bool enter(std::size_t depth) {
    if (depth < line::kMaxDepth) return true;
    PyErr_SetString(PyExc_ValueError,
                    "value nests deeper than the native line format allows (256 levels)");
    return false;
  }

  // Every field of `obj` in schema order; a field differing from its default keeps what
  // precedes it.
  bool fields(const RecordSchema& schema, PyObject* obj, Fields& f) {
    for (const FieldSchema& field : schema.fields) {
      f.next();
      // Reading an attribute yields a new reference, which Ref releases after the field is
      // written.
      Ref v(PyObject_GetAttr(obj, field.name));
      if (!v) return false;
      bool at_default = false;
      if (!this->field(field, v.get(), at_default)) return false;
      // The Required test matters for maps and lists: field() reports an empty one as at its
      // default, yet a required field has nothing to be restored from, so it must stay in the
      // text.
      if (!at_default || field.default_kind == DefaultKind::Required) f.keep();
    }
    return true;
  }

  bool record(const RecordSchema& schema, PyObject* obj) {
    // A record that holds itself (through a record field) would otherwise recurse for ever.
    if (!enter(record_depth_)) return false;
    // Record nesting is counted apart from the depth passed to value(), which starts again at
    // kExtensionDepth for each free-form field.
    ++record_depth_;
    Fields f(out_);
    const bool ok = fields(schema, obj, f);
    // Undone before the result is looked at, so the count is right on both paths.
    --record_depth_;
    if (!ok) return false;
    f.end();
    return true;
  }

  // Writes one value and tells the caller whether it could be trimmed. `at_default` is meaningful
  // only on a true return. The order of tests matters: None first, then record and enumeration,
  // and `kind` decides only for what is left. Decoder::field tests in the same order.
  bool field(const FieldSchema& field, PyObject* v, bool& at_default) {
    if (v == Py_None) {
      if (!field.nullable) return pybind::set_type_error(field.expected, v);
      out_.append("null");
      at_default = equals_default(field, v);
      return true;
    }
    if (field.record != nullptr) {
      if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(field.record->cls))
        return pybind::set_type_error(field.expected, v);
      // Remembers where the record starts, so that its written length can be measured afterwards.
      const std::size_t start = out_.size();
      if (!record(*field.record, v)) return false;
      // A fresh record left at all its defaults is written "[]".
      at_default = field.default_kind == DefaultKind::FreshCall && out_.size() - start == 2;
      return true;
    }
    if (field.enumeration != nullptr) {
      const std::string* text = field.enumeration->value_of(v);
      if (text == nullptr) return pybind::set_type_error(field.expected, v);
      // An enumeration member is stored as its text, which Decoder::member looks up again on
      // reading.
      line::append_string(out_, *text);
      at_default = equals_default(field, v);
      return true;
    }
    switch (field.kind) {
      case FieldKind::Str:
        if (!PyUnicode_Check(v)) return pybind::set_type_error(field.expected, v);
        if (!append_text(v)) return false;
        break;
      case FieldKind::Int:
        // Python's bool is a subclass of int, so True and False pass this check as well.
        if (!PyLong_Check(v)) return pybind::set_type_error(field.expected, v);
        // Truth values stay apart from integers.
        if (v == Py_True || v == Py_False) {
          out_.append(v == Py_True ? "true" : "false");
        } else if (!append_integer(v)) {
          return false;
        }
        break;
      case FieldKind::Dict:
        if (!PyDict_Check(v)) return pybind::set_type_error(field.expected, v);
        // Without element schemas the map is free-form and may hold whatever value() accepts; with
        // them, each value must be a record.
        if (field.elements.empty()) {
          if (!object(v, kExtensionDepth)) return false;
        } else if (!record_map(field, v)) {
          return false;
        }
        // An empty map counts as default without a comparison, since its default is a new dict for
        // each record and not one shared object.
        at_default = PyDict_GET_SIZE(v) == 0;
        return true;
      case FieldKind::List:
        if (!PyList_Check(v)) return pybind::set_type_error(field.expected, v);
        if (field.elements.empty()) {
          if (!value(v, kExtensionDepth)) return false;
        } else if (!record_list(field, v)) {
          return false;
        }
        // As for maps, emptiness stands for the default.
        at_default = PyList_GET_SIZE(v) == 0;
        return true;
      default:
        if (!value(v, kExtensionDepth)) return false;
        break;
    }
    at_default = equals_default(field, v);
    return !PyErr_Occurred();
  }

  // A map of records keyed by text: each value must be exactly the element record.
  bool record_map(const FieldSchema& field, PyObject* dict) {
    // A map has a single element type, so only the first schema is used; lists may have two.
    const RecordSchema& element = *field.elements[0];
    return entries(
        dict,
        [&](PyObject* item) {
          return Py_TYPE(item) == reinterpret_cast<PyTypeObject*>(element.cls) ||
                 pybind::set_type_error(field.element_expected, item);
        },
        [&](PyObject* item) { return record(element, item); });
  }

  // A list of records; a part list (two one-text records) writes its first record as a bare
  // text and its second as a one-item array.
  bool record_list(const FieldSchema& field, PyObject* list) {
    out_.push_back('[');
    // The size is read again on each turn, because reading an item's attributes can run Python
    // code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      // The list lends its item; this reference keeps it alive while it is being written, even if
      // the list lets go of it.
      Ref hold(new_ref(item));
      std::size_t which = 0;
      // Looks for the schema whose class is exactly the item's type. The position found also picks
      // the written form of a part.
      while (which < field.elements.size() &&
             Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(field.elements[which]->cls))
        ++which;
      if (which == field.elements.size()) return pybind::set_type_error(field.element_expected, item);
      if (i > 0) out_.push_back(',');
      if (field.elements.size() == 1) {
        if (!record(*field.elements[0], item)) return false;
        continue;
      }
      // For a part holding "abc", the first element type gives "abc" and the second gives ["abc"].
      // Decoder::part tells them apart by that shape alone, so the order of the element schemas is
      // part of the format.
      const FieldSchema& only = field.elements[which]->fields[0];
      Ref text(PyObject_GetAttr(item, only.name));
      if (!text) return false;
      if (!PyUnicode_Check(text.get())) return pybind::set_type_error(only.expected, text.get());
      if (which > 0) out_.push_back('[');
      if (!append_text(text.get())) return false;
      if (which > 0) out_.push_back(']');
    }
    out_.push_back(']');
    return true;
  }

 public:
  // Writes a free-form value by recursion. True and False are tested before integers because they
  // would pass PyLong_Check too. Subclasses of the accepted types are taken and written as their
  // base type.
  bool value(PyObject* v, std::size_t depth) {
    if (v == Py_None) {
      out_.append("null");
    } else if (v == Py_True) {
      out_.append("true");
    } else if (v == Py_False) {
      out_.append("false");
    } else if (PyUnicode_Check(v)) {
      return append_text(v);
    } else if (PyLong_Check(v)) {
      return append_integer(v);
    } else if (PyFloat_Check(v)) {
      line::append_float(out_, PyFloat_AS_DOUBLE(v));
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
      if (!enter(depth)) return false;
      const bool list = PyList_Check(v);
      // Tuples are written in round brackets, which lets the decoder give back a tuple instead of
      // a list.
      out_.push_back(list ? '[' : '(');
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
        if (i > 0) out_.push_back(',');
        PyObject* item = PySequence_Fast_GET_ITEM(v, i);
        Ref hold(new_ref(item));
        if (!value(item, depth + 1)) return false;
      }
      out_.push_back(list ? ']' : ')');
    } else if (PyDict_Check(v)) {
      if (!enter(depth)) return false;
      // The dict itself was checked at `depth`, so its items are one level deeper.
      return object(v, depth + 1);
    } else {
      return pybind::set_type_error(kValueTypes, v);
    }
    return true;
  }

 private:
  bool append_text(PyObject* s) {
    Py_ssize_t size = 0;
    // The pointer leads into a buffer owned by the string, so it is used at once, while `s` is
    // alive.
    const char* p = PyUnicode_AsUTF8AndSize(s, &size);
    if (p != nullptr) {
      line::append_string(out_, std::string_view(p, static_cast<std::size_t>(size)));
      return true;
    }
    // Only an encoding error has a second way; another failure, such as running out of memory, is
    // passed on with its exception set.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    // Lone surrogates keep their three-byte form; the reader decodes them back.
    PyErr_Clear();
    // A lone U+D800, for example, becomes the bytes ED A0 80, which strict UTF-8 does not allow.
    Ref bytes(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    line::append_string(out_, std::string_view(PyBytes_AS_STRING(bytes.get()),
                                               static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
    return true;
  }

  // Integers that fit a long long take the short path. Larger ones are measured before they are
  // converted to text, since that conversion gets slow as the digits grow.
  bool append_integer(PyObject* v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
      // -1 is both a valid value and the error mark, so the pending exception decides.
      if (x == -1 && PyErr_Occurred()) return false;
      line::append_int(out_, x);
      return true;
    }
    // The exact integer's own methods, whatever a subclass overrides.
    Ref exact(PyLong_Type.tp_as_number->nb_int(v));
    if (!exact) return false;
    Ref bit_length(PyObject_CallMethod(exact.get(), "bit_length", nullptr));
    if (!bit_length) return false;
    const double bits = PyLong_AsDouble(bit_length.get());
    if (bits == -1.0 && PyErr_Occurred()) return false;
    // Refused before converting when the bits alone show too many digits (log2(10) < 3.33).
    if (bits / 3.33 > static_cast<double>(line::kMaxIntegerDigits)) return too_long_integer();
    Ref digits(PyObject_CallOneArg(m_.integer_text, exact.get()));
    if (!digits) return false;
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(digits.get(), &size);
    if (p == nullptr) return false;
    // A minus sign is not counted as a digit against the limit.
    const std::size_t sign = p[0] == '-' ? 1 : 0;
    // The bit estimate runs low, so this exact count has the last word. The largest 1000-digit
    // number has 3322 bits, and 3322 / 3.33 is about 997.6: a number slightly over the limit can
    // pass the estimate, while one within it is not refused there.
    if (static_cast<std::size_t>(size) - sign > line::kMaxIntegerDigits) return too_long_integer();
    out_.append(p, static_cast<std::size_t>(size));
    return true;
  }

  bool too_long_integer() {
    PyErr_Format(PyExc_ValueError,
                 "integer of more than %zu digits; the native line format allows no longer ones",
                 line::kMaxIntegerDigits);
    return false;
  }

  // Writes a dict as an object: every key must be text, `check` vets each item before anything
  // of its entry is written, and `write` writes it.
  template <class Check, class Write>
  bool entries(PyObject* dict, Check check, Write write) {
    // The brace goes out before any key is checked, so a failure leaves an open object in the
    // text.
    out_.push_back('{');
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    bool first = true;
    while (PyDict_Next(dict, &pos, &key, &item)) {
      // PyDict_Next lends the key and item, so both are held while the callbacks run.
      Ref hold_key(new_ref(key));
      Ref hold_item(new_ref(item));
      if (!PyUnicode_Check(key)) return pybind::set_type_error("str", key);
      if (!check(item)) return false;
      if (!first) out_.push_back(',');
      first = false;
      if (!append_text(key)) return false;
      out_.push_back(':');
      if (!write(item)) return false;
    }
    out_.push_back('}');
    return true;
  }

  // `depth` belongs to the items; a caller that must limit the dict itself calls enter() first, as
  // value() does.
  bool object(PyObject* dict, std::size_t depth) {
    return entries(
        dict, [](PyObject*) { return true; },
        [&](PyObject* item) { return value(item, depth); });
  }

  Model& m_;
  std::string& out_;
  // Starts at zero for each encoded unit or header, because the functions below make a new Encoder
  // per call.
  std::size_t record_depth_ = 0;
};

}  // namespace

bool encode_unit(Model& m, std::string& out, PyObject* unit_id, PyObject* unit) {
  return Encoder(m, out).unit(unit_id, unit);
}

// `values` has no length of its own; m.header sets how many entries are read from it.
bool encode_header(Model& m, std::string& out, PyObject* const* values) {
  return Encoder(m, out).header(values);
}

// ---------------------------------------------------------------------------------------------

PyObject* Decoder::malformed(const std::string& what) {
  // Sets no Python exception, which is how a damaged line differs from a failure inside Python.
  // The null result lets callers return this call directly.
  error_ = what;
  return nullptr;
}

bool Decoder::is_kind(std::size_t index, Kind kind) const { return t_.tokens[index].kind == kind; }

// Calls `item` with the token index of each child. For ["a",["b"],"c"] at index 0, the tokens are
// the array, "a", the inner array, "b" and "c", so `c` takes the values 1, 2 and 4: next() steps
// over the inner array together with its content.
template <class Item>
PyObject* Decoder::list_of(std::size_t index, Item item) {
  const auto& tok = t_.tokens[index];
  // The new list has empty slots. If an item fails, Ref releases the list half filled, which
  // Python allows.
  Ref list(PyList_New(tok.size));
  if (!list) return nullptr;
  std::size_t c = index + 1;
  for (std::size_t k = 0; k < tok.size; ++k) {
    PyObject* v = item(c);
    if (v == nullptr) return nullptr;
    // The slot takes over the reference, so `v` is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), v);
    c = t_.next(c);
  }
  return list.release();
}

// An object token's size counts keys and values together: two entries give size 4, and k takes the
// values 0 and 2.
template <class Item>
PyObject* Decoder::map_of(std::size_t index, const std::string& key_what, Item item) {
  const auto& tok = t_.tokens[index];
  Ref out(PyDict_New());
  if (!out) return nullptr;
  std::size_t c = index + 1;
  for (std::size_t k = 0; k + 1 < tok.size; k += 2) {
    Ref key(text(c, key_what));
    if (!key) return nullptr;
    c = t_.next(c);
    Ref v(item(c));
    if (!v) return nullptr;
    c = t_.next(c);
    // The dict takes references of its own, so both Refs still release theirs. With a repeated
    // key, the later value replaces the earlier one.
    if (PyDict_SetItem(out.get(), key.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* Decoder::text(std::size_t index, const std::string& what) {
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Str) return malformed(what + " must be text");
  const std::string_view s = t_.text(tok);
  // Counterpart of the encoder's fallback: three-byte surrogates are read back as lone surrogates.
  PyObject* out = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  // Bad bytes are the line's fault and become a malformed message; other errors stay pending as
  // Python exceptions.
  if (out == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    return malformed(what + " is not valid UTF-8");
  }
  return out;
}

PyObject* Decoder::text_or_none(std::size_t index, const std::string& what) {
  if (is_kind(index, Kind::Null)) return new_none();
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Str) return malformed(what + " must be text or null");
  return text(index, what);
}

// True and false are accepted as well, because the encoder writes them for a bool held in an
// integer field.
PyObject* Decoder::integer(std::size_t index, bool allow_none, const std::string& what) {
  const auto& tok = t_.tokens[index];
  switch (tok.kind) {
    case Kind::Null:
      if (allow_none) return new_none();
      break;
    case Kind::True: Py_RETURN_TRUE;
    case Kind::False: Py_RETURN_FALSE;
    case Kind::Int: return PyLong_FromLongLong(t_.integer(tok));
    case Kind::BigInt: return big_integer(t_.text(tok));
    default: break;
  }
  return malformed(what + " must be an integer" + (allow_none ? " or null" : ""));
}

PyObject* Decoder::big_integer(std::string_view digits) {
  // The host refuses to convert more digits than its (settable) limit, which is never below
  // 640; longer runs go through the conversion that has no such limit.
  constexpr std::size_t kHostSafeDigits = 600;
  // The length includes a minus sign, so the cut-off may come one digit early, which is harmless
  // as both ways give the same number.
  if (digits.size() <= kHostSafeDigits) {
    const std::string text(digits);
    // PyLong_FromString needs text ending in NUL, which a view into the line does not promise,
    // hence the copy.
    return PyLong_FromString(text.c_str(), nullptr, 10);
  }
  // The helper is given bare digits, so the sign is taken off here and put back by the negation at
  // the end.
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  Ref text(PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size())));
  if (!text) return nullptr;
  Ref value(PyObject_CallOneArg(m_.integer_from_digits, text.get()));
  // Covers two cases at once: a failed conversion returns null with its exception pending, and a
  // positive number is finished.
  if (!value || !negative) return value.release();
  return PyNumber_Negative(value.get());
}

PyObject* Decoder::member(std::size_t index, const Enumeration& e, bool allow_none,
                          const std::string& what) {
  const auto& tok = t_.tokens[index];
  if (tok.kind == Kind::Null && allow_none) return new_none();
  if (tok.kind != Kind::Str) return malformed(what + " must be text");
  // The lookup's result is borrowed, so a reference is added before it is returned.
  PyObject* found = e.find(t_.text(tok));
  if (found == nullptr) {
    // Quoted in part: the message of a damaged file stays short.
    const std::string_view value = t_.text(tok);
    return malformed(what + " has the unknown value \"" + std::string(value.substr(0, 80)) +
                     (value.size() > 80 ? "...\"" : "\""));
  }
  Py_INCREF(found);
  return found;
}

// Reads a free-form value, the counterpart of Encoder::value. Arrays become lists and
// round-bracket tuples become tuples.
PyObject* Decoder::value(std::size_t index) {
  const auto& tok = t_.tokens[index];
  switch (tok.kind) {
    case Kind::Null: return new_none();
    case Kind::True: Py_RETURN_TRUE;
    case Kind::False: Py_RETURN_FALSE;
    case Kind::Int:
    case Kind::BigInt: return integer(index, false, "value");
    case Kind::Float: return PyFloat_FromDouble(t_.real(tok));
    case Kind::Str: return text(index, "value");
    case Kind::Array:
    case Kind::Tuple: {
      // Depth is bounded by the parser's nesting limit.
      const bool list = tok.kind == Kind::Array;
      Ref out(list ? PyList_New(tok.size) : PyTuple_New(tok.size));
      if (!out) return nullptr;
      std::size_t c = index + 1;
      for (std::size_t k = 0; k < tok.size; ++k) {
        PyObject* item = value(c);
        if (item == nullptr) return nullptr;
        if (list)
          PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), item);
        else
          PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), item);
        c = t_.next(c);
      }
      return out.release();
    }
    case Kind::Object: return map_of(index, "key", [this](std::size_t c) { return value(c); });
  }
  return malformed("unknown value");
}

// A Value default is one object shared by all records that lack the field. The fresh kinds make a
// new object each time, so that changing one record's dict or list does not show up in another.
PyObject* Decoder::default_of(const FieldSchema& field) {
  switch (field.default_kind) {
    case DefaultKind::Value: return new_ref(field.default_value);
    case DefaultKind::FreshDict: return PyDict_New();
    case DefaultKind::FreshList: return PyList_New(0);
    case DefaultKind::FreshCall: return PyObject_CallNoArgs(field.default_value);
    case DefaultKind::Required: break;
  }
  return malformed(field.label + " is missing");
}

// Builds a record from an array. `skip` leading items belong to the caller, such as the unit id,
// and field number `omit` is left at its default whatever the line holds.
PyObject* Decoder::record(const RecordSchema& schema, std::size_t index, std::size_t skip,
                          std::size_t omit) {
  const auto& tok = t_.tokens[index];
  const std::size_t count = schema.fields.size();
  // Trailing fields may be missing, but not required ones. With skip 1, min_items 2 and 5 fields,
  // an array of 3 to 6 items is accepted.
  if (tok.kind != Kind::Array || tok.size < skip + schema.min_items || tok.size > skip + count) {
    return malformed((skip > 0 ? std::string("a unit") : schema.name) + " must be an array of " +
                     std::to_string(skip + schema.min_items) + " to " +
                     std::to_string(skip + count) + " items");
  }
  // Schemas hold at most kMaxRecordFields fields (checked when they are loaded).
  std::array<PyObject*, kMaxRecordFields> raw;
  // Counts the filled slots. `raw` starts uninitialised, so the clean-up must not touch anything
  // beyond this count.
  std::size_t built = 0;
  struct Release {
    std::array<PyObject*, kMaxRecordFields>& raw;
    std::size_t& built;
    // Runs on success too, because the call at the end borrows its arguments and does not take
    // them over.
    ~Release() {
      for (std::size_t i = 0; i < built; ++i) Py_DECREF(raw[i]);
    }
  } release{raw, built};
  std::size_t c = index + 1;
  for (std::size_t k = 0; k < skip; ++k) c = t_.next(c);
  for (std::size_t i = 0; i < count; ++i) {
    const FieldSchema& f = schema.fields[i];
    // With skip 1 and an array of 3 items, fields 0 and 1 are present and field 2 gets its
    // default.
    const bool present = skip + i < tok.size;
    PyObject* v;
    if (i == omit) {
      // Checked as a record of its kind would be, then left at its default.
      if (present && f.kind == FieldKind::Dict && !is_kind(c, Kind::Object))
        return malformed(f.label + " must be an object");
      v = default_of(f);
    } else {
      v = present ? field(f, c) : default_of(f);
    }
    if (v == nullptr) return nullptr;
    raw[built++] = v;
    // Past the last item there is no sibling to step to, so the cursor stays put for the defaults.
    if (present) c = t_.next(c);
  }
  // The fields are passed by position, so the schema order must match the parameter order of the
  // class.
  return PyObject_Vectorcall(schema.cls, raw.data(), count, nullptr);
}

PyObject* Decoder::field(const FieldSchema& f, std::size_t index) {
  if (f.nullable && is_kind(index, Kind::Null)) return new_none();
  if (f.record != nullptr) return record(*f.record, index);
  // Null is passed as not allowed, since the nullable case was settled above.
  if (f.enumeration != nullptr) return member(index, *f.enumeration, false, f.label);
  switch (f.kind) {
    case FieldKind::Str: return f.nullable ? text_or_none(index, f.label) : text(index, f.label);
    case FieldKind::Int: return integer(index, f.nullable, f.label);
    case FieldKind::Dict:
      if (!is_kind(index, Kind::Object)) return malformed(f.label + " must be an object");
      if (f.elements.empty()) return value(index);
      return map_of(index, f.label + " key",
                    [&](std::size_t c) { return record(*f.elements[0], c); });
    case FieldKind::List:
      if (!is_kind(index, Kind::Array)) return malformed(f.label + " must be an array");
      if (f.elements.empty()) return value(index);
      if (f.elements.size() == 1)
        return list_of(index, [&](std::size_t c) { return record(*f.elements[0], c); });
      // Two element types mean a part list, whose items are told apart by their shape.
      return list_of(index, [&](std::size_t c) { return part(f, c); });
    default: return value(index);
  }
}

// Reads what Encoder::record_list writes for parts: bare text selects the first element class, a
// one-item array the second.
PyObject* Decoder::part(const FieldSchema& f, std::size_t index) {
  const auto& p = t_.tokens[index];
  std::size_t which;
  std::size_t at;
  if (p.kind == Kind::Str) {
    which = 0;
    at = index;
  } else if (p.kind == Kind::Array && p.size == 1) {
    which = 1;
    // The array's only item is the token right after it.
    at = index + 1;
  } else {
    return malformed(f.label + " items must be text or one-item arrays");
  }
  const RecordSchema& element = *f.elements[which];
  Ref value(text(at, f.label + " item"));
  if (!value) return nullptr;
  PyObject* arg = value.get();
  return PyObject_Vectorcall(element.cls, &arg, 1, nullptr);
}

PyObject* Decoder::header_field(std::size_t index, const HeaderField& field) {
  if (field.kind == FieldKind::Str)
    return field.nullable ? text_or_none(index, field.name) : text(index, field.name);
  if (field.kind == FieldKind::Tuple) {
    if (!is_kind(index, Kind::Array)) return malformed(field.name + " must be an array of text");
    // The field comes back as a Python list, even when a tuple was written.
    return list_of(index, [&](std::size_t c) { return text(c, field.name); });
  }
  if (!is_kind(index, Kind::Object)) return malformed(field.name + " must be an object");
  return value(index);
}

PyObject* Decoder::unit(std::size_t index) {
  const auto& tok = t_.tokens[index];
  // The size test comes before the id is read, as an empty array has no token of its own at index
  // + 1.
  if (tok.kind != Kind::Array || tok.size < 1) return malformed("a unit must be an array");
  Ref id(text(index + 1, "unit id"));
  if (!id) return nullptr;
  // Skips one item, the id, and reads the remaining items as the unit's fields.
  Ref data(record(*m_.unit, index, 1));
  if (!data) return nullptr;
  return PyTuple_Pack(2, id.get(), data.get());
}

// Reads a unit for one target locale. It first finds out from the tokens and the legacy rule
// whether the unit is wanted at all, and returns None if not, before the costlier building of
// records begins. Otherwise it returns the id with the result of m_.reduce.
PyObject* Decoder::target_unit(std::size_t index, std::string_view locale,
                               PyObject* locale_object, PyObject* legacy_locale,
                               bool include_missing) {
  const RecordSchema& schema = *m_.unit;
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Array || tok.size < 1) return malformed("a unit must be an array");
  // The token of each item present: the unit id, then the fields.
  std::array<std::size_t, 2> wanted = {1 + m_.unit_target, 1 + m_.unit_targets};
  // Zero stands for absent. It cannot clash with a real position, since items start at index + 1.
  std::array<std::size_t, 2> at = {0, 0};
  std::size_t c = index + 1;
  for (std::size_t k = 0; k < tok.size; ++k) {
    if (k == wanted[0]) at[0] = c;
    if (k == wanted[1]) at[1] = c;
    c = t_.next(c);
  }
  // The target of exactly this locale, if the unit has one.
  std::size_t selected = 0;
  if (at[1] != 0) {
    const auto& tt = t_.tokens[at[1]];
    const std::string& name = schema.fields[m_.unit_targets].label;
    if (tt.kind != Kind::Object) return malformed(name + " must be an object");
    std::size_t e = at[1] + 1;
    for (std::size_t k = 0; k + 1 < tt.size; k += 2) {
      if (!is_kind(e, Kind::Str)) return malformed(name + " key must be text");
      // The key is compared as raw text and its value is stepped over, so no Python object is made
      // for other locales.
      const std::size_t value_at = t_.next(e);
      if (t_.text(t_.tokens[e]) == locale) selected = value_at;  // the last one wins, as in a map
      e = t_.next(value_at);
    }
  }
  // The unit's legacy target text, decoded only to hand it to the shared rule.
  Ref legacy_text(at[0] != 0 ? field(schema.fields[m_.unit_target], at[0]) : new_none());
  if (!legacy_text) return nullptr;
  PyObject* rule_args[3] = {legacy_text.get(), legacy_locale, locale_object};
  Ref keeps(PyObject_Vectorcall(m_.keeps_legacy, rule_args, 3, nullptr));
  if (!keeps) return nullptr;
  const int keep_legacy = PyObject_IsTrue(keeps.get());
  if (keep_legacy < 0) return nullptr;
  // None means the unit is left out, whereas null means failure; callers must keep the two apart.
  if (selected == 0 && !keep_legacy && !include_missing) return new_none();

  Ref id(text(index + 1, "unit id"));
  if (!id) return nullptr;
  // The unit's other targets play no part in the result, so they are not built; the unit and
  // its target are this read's own, so the shared rule reduces them in place.
  Ref data(record(schema, index, 1, m_.unit_targets));
  if (!data) return nullptr;
  // Only the selected locale's record is built. Without one, the rule gets None in its place.
  Ref target(selected != 0 ? record(*schema.fields[m_.unit_targets].elements[0], selected)
                           : new_none());
  if (!target) return nullptr;
  static PyObject* keep_legacy_name = PyUnicode_InternFromString("keep_legacy");
  if (keep_legacy_name == nullptr) return nullptr;
  Ref kwnames(PyTuple_Pack(1, keep_legacy_name));
  if (!kwnames) return nullptr;
  // The call counts two positional arguments; the third entry is the value for the one keyword in
  // kwnames. Borrowed references are enough here, as the Refs outlive the call.
  PyObject* args[3] = {data.get(), target.get(), keep_legacy == 1 ? Py_True : Py_False};
  Ref reduced(PyObject_Vectorcall(m_.reduce, args, 2, kwnames.get()));
  if (!reduced) return nullptr;
  return PyTuple_Pack(2, id.get(), reduced.get());
}

}  // namespace varnu::pyline
