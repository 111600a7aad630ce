/*
 * Converts one unit line of the native format to and from the Python model's records. Encoder
 * walks a Data object and appends its text to a caller's string; Decoder walks the tokens of an
 * already parsed line by index and builds the same records. A record is a positional array with
 * its trailing defaults left off, so the two sides must agree on field order, on the least and
 * greatest item counts and on what a missing item means. Encoder reports failure as false with a
 * Python error set. Decoder returns null, with either a Python error or a text of its own.
 */
#include "varnu_format_codec.hpp"

#include <array>
#include <string_view>

namespace varnu::pyline {

using line::Kind;

namespace {

// Extension maps sit at most this many containers deep inside a unit line; the writer counts
// from here so that everything it writes stays within what the reader accepts.
constexpr std::size_t kExtensionDepth = 8;

constexpr const char* kValueTypes = "union[None, bool, int, float, str, list, tuple, dict]";

// Writes the brackets and commas of one record array and leaves off its trailing defaults. Fields
// are written in full first, and keep() marks the end of the last one that matters. A Meta with
// only max_length 40 set is written as [null,null,null,null,null,40,null,{} and then cut to
// [null,null,null,null,null,40]: nulls before a kept field stay, because position is what names a
// field. Until end() is called the array has no closing bracket.
class Fields {
 public:
  explicit Fields(std::string& out) : out_(out) {
    out_.push_back('[');
    // An offset into the whole output string, not into this record, because nested records share
    // the string. It starts just after the bracket, so a record with nothing kept ends as [].
    keep_ = out_.size();
  }
  void next() {
    if (count_++ > 0) out_.push_back(',');
  }
  // The field just written differs from its default: everything up to here stays.
  void keep() { keep_ = out_.size(); }
  // Trailing fields at their defaults are dropped.
  void end() {
    // The mark was taken before the next field's comma was added, so the cut removes that comma
    // too.
    out_.resize(keep_);
    out_.push_back(']');
  }

 private:
  std::string& out_;
  std::size_t keep_ = 0;
  std::size_t count_ = 0;
};

// Holds only references, so the model and the output string must outlive it. Its methods append as
// they go and take nothing back on failure: after false, the string still has the part already
// written.
class Encoder {
 public:
  Encoder(Model& m, std::string& out) : m_(m), n_(m.names), out_(out) {}

  // Writes the twelve positions that Decoder::data reads. Id and source are kept whatever they
  // hold, so a line has at least the two items the decoder demands. Data is compared by exact
  // type, so a subclass is refused.
  bool unit(PyObject* id, PyObject* data) {
    if (!PyUnicode_Check(id)) return raise_type_error(m_, "str", id);
    if (Py_TYPE(data) != reinterpret_cast<PyTypeObject*>(m_.Data))
      return raise_type_error(m_, "varnu.data.structure.Data", data);
    Fields f(out_);
    f.next();
    if (!append_text(id)) return false;
    // The id is written directly, not through text(), so it has to be marked as kept here.
    f.keep();
    if (!text(f, data, n_.source, false, "str")) return false;
    f.keep();  // the source is never dropped
    if (!text(f, data, n_.target, true, "str or None")) return false;
    if (!record_map<&Encoder::target_data>(f, data, n_.targets, m_.TargetData,
                                           "varnu.data.structure.TargetData"))
      return false;
    if (!record(f, data, n_.plural, m_.Plural, true, "varnu.data.structure.Plural or None",
                &Encoder::plural))
      return false;
    if (!record(f, data, n_.tags, m_.Tags, true, "varnu.data.structure.Tags or None",
                &Encoder::tags))
      return false;
    if (!record(f, data, n_.meta, m_.Meta, false, "varnu.data.structure.Meta", &Encoder::meta,
                true))
      return false;
    if (!member(f, data, n_.status, m_.status, false, m_.unknown_status,
                "varnu.data.structure.TranslationStatus"))
      return false;
    if (!comments(f, data)) return false;
    if (!record(f, data, n_.previous_context, m_.AdjacentContext, true,
                "varnu.data.structure.AdjacentContext or None", &Encoder::context))
      return false;
    if (!record(f, data, n_.next_context, m_.AdjacentContext, true,
                "varnu.data.structure.AdjacentContext or None", &Encoder::context))
      return false;
    if (!extensions(f, data, n_.extensions)) return false;
    f.end();
    return true;
  }

  // Writes any plain value. `depth` is the number of containers counted around `v`; only a list,
  // tuple or dict is checked against the limit, and its items are written one level deeper.
  // Brackets tell a list from a tuple, so each comes back as its own type.
  bool value(PyObject* v, std::size_t depth) {
    if (v == Py_None) {
      out_.append("null");
    } else if (v == Py_True) {
      // True and False also pass PyLong_Check, so they are matched by identity before it;
      // otherwise True would be written as 1 and come back as an int.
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
      out_.push_back(list ? '[' : '(');
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
        if (i > 0) out_.push_back(',');
        PyObject* item = PySequence_Fast_GET_ITEM(v, i);
        // The list only lends its item, so a reference is held while the item is written.
        Py_INCREF(item);
        Ref hold(item);
        if (!value(item, depth + 1)) return false;
      }
      out_.push_back(list ? ']' : ')');
    } else if (PyDict_Check(v)) {
      if (!enter(depth)) return false;
      return object(v, depth + 1);
    } else {
      return raise_type_error(m_, kValueTypes, v);
    }
    return true;
  }

 private:
  using Body = bool (Encoder::*)(PyObject*);

  // With the limit of 256, a container at depth 255 is accepted and one at 256 refused. Failing
  // while writing avoids a line that the reader could not parse back.
  bool enter(std::size_t depth) {
    if (depth < line::kMaxDepth) return true;
    PyErr_SetString(PyExc_ValueError,
                    "value nests deeper than the native line format allows (256 levels)");
    return false;
  }

  bool append_text(PyObject* s) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so it is not freed here and is valid only while `s`
    // lives.
    const char* p = PyUnicode_AsUTF8AndSize(s, &size);
    if (p != nullptr) {
      line::append_string(out_, std::string_view(p, static_cast<std::size_t>(size)));
      return true;
    }
    // Only an encoding failure has the fallback below; any other error, such as running out of
    // memory, stays set for the caller.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    // Lone surrogates keep their three-byte form; the reader decodes them back.
    PyErr_Clear();
    Ref bytes(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    line::append_string(out_, std::string_view(PyBytes_AS_STRING(bytes.get()),
                                               static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
    return true;
  }

  // Integers that fit a long long take the short way. Larger ones are turned into decimal text by
  // the model's helper and measured against the format's digit limit, first by an estimate and
  // then exactly.
  bool append_integer(PyObject* v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
      // -1 is both a valid value and the error mark, so only a set Python error tells them apart.
      if (x == -1 && PyErr_Occurred()) return false;
      line::append_int(out_, x);
      return true;
    }
    // Refused before converting when the bits alone show too many digits (log2(10) < 3.33).
    // The exact integer's own methods, whatever a subclass overrides.
    Ref exact(PyLong_Type.tp_as_number->nb_int(v));
    if (!exact) return false;
    Ref bit_length(PyObject_CallMethod(exact.get(), "bit_length", nullptr));
    if (!bit_length) return false;
    const double bits = PyLong_AsDouble(bit_length.get());
    if (bits == -1.0 && PyErr_Occurred()) return false;
    // The divisor is a little above log2(10), so the estimate stays low: a 1000-digit integer has
    // at most 3322 bits, and 3322 / 3.33 is about 997.6. What passes here is counted exactly
    // below; the estimate just spares converting huge integers.
    if (bits / 3.33 > static_cast<double>(line::kMaxIntegerDigits)) return too_long_integer();
    Ref digits(PyObject_CallOneArg(m_.integer_text, exact.get()));
    if (!digits) return false;
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(digits.get(), &size);
    if (p == nullptr) return false;
    // The sign is not a digit: for -123 the text has 4 characters and 3 count towards the limit.
    const std::size_t sign = p[0] == '-' ? 1 : 0;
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
    out_.push_back('{');
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    bool first = true;
    while (PyDict_Next(dict, &pos, &key, &item)) {
      // PyDict_Next lends the key and the item. Writing an item can read attributes and so run
      // Python code, and these references keep both alive through that.
      Py_INCREF(key);
      Ref hold_key(key);
      Py_INCREF(item);
      Ref hold_item(item);
      if (!PyUnicode_Check(key)) return raise_type_error(m_, "str", key);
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

  // `depth` is that of the dict's items. The dict itself has been accounted for by the caller:
  // value() checks it with enter(), and extensions() starts from a fixed depth.
  bool object(PyObject* dict, std::size_t depth) {
    return entries(
        dict, [](PyObject*) { return true; },
        [&](PyObject* item) { return value(item, depth); });
  }

  Ref get(PyObject* obj, PyObject* name) { return Ref(PyObject_GetAttr(obj, name)); }

  // Starts the next field from attribute `name`: None is written as null where the field allows
  // it and is a type error elsewhere; any other value goes to `write`.
  template <class Write>
  bool field(Fields& f, PyObject* obj, PyObject* name, bool nullable, const char* expected,
             Write write) {
    // The separator goes first, whatever the value turns out to be. A None is written without
    // keep(), so it disappears at the end of a record but holds its place when a later field is
    // kept.
    f.next();
    Ref v = get(obj, name);
    if (!v) return false;
    if (v.get() == Py_None) {
      if (!nullable) return raise_type_error(m_, expected, v.get());
      out_.append("null");
      return true;
    }
    return write(v.get());
  }

  // Any text is kept, the empty one included: in a nullable field, empty text and None are
  // different values and must come back as such.
  bool text(Fields& f, PyObject* obj, PyObject* name, bool nullable, const char* expected) {
    return field(f, obj, name, nullable, expected, [&](PyObject* x) {
      if (!PyUnicode_Check(x)) return raise_type_error(m_, expected, x);
      if (!append_text(x)) return false;
      f.keep();
      return true;
    });
  }

  // An integer field; `zero_default` drops an exact 0 (a False is kept: it must come back).
  bool integer(Fields& f, PyObject* obj, PyObject* name, bool nullable, const char* expected) {
    return field(f, obj, name, nullable, expected, [&](PyObject* x) {
      if (!PyLong_Check(x)) return raise_type_error(m_, expected, x);
      if (x == Py_True || x == Py_False) {
        out_.append(x == Py_True ? "true" : "false");
        f.keep();
        return true;
      }
      if (!append_integer(x)) return false;
      int overflow = 0;
      const long small = PyLong_AsLongAndOverflow(x, &overflow);
      if (small == -1 && PyErr_Occurred()) return false;
      // A nullable field defaults to None, so its 0 carries meaning and is kept. In the other
      // integer fields the decoder puts 0 for a missing item, so an exact 0 may be dropped:
      // position 0 with order 0 writes nothing lasting, while position 0 with order 5 keeps both.
      // An integer too large for a long sets `overflow` and is kept.
      if (nullable || !(PyLong_CheckExact(x) && overflow == 0 && small == 0)) f.keep();
      return true;
    });
  }

  // Takes a dict or a subclass of it, never None. An empty map is written as {} but not kept, and
  // the decoder makes a new empty dict in its place.
  bool extensions(Fields& f, PyObject* obj, PyObject* name) {
    f.next();
    Ref v = get(obj, name);
    if (!v) return false;
    if (!PyDict_Check(v.get())) return raise_type_error(m_, "dict", v.get());
    // The deepest such map is a code's attributes: unit, targets, target, tags, tag map, code and
    // the map itself are seven containers, so counting its values from eight never comes out too
    // low. A new record level that nests deeper needs this checked again.
    if (!object(v.get(), kExtensionDepth)) return false;
    if (PyDict_GET_SIZE(v.get()) > 0) f.keep();
    return true;
  }

  // Writes a nested record with `body`. The type must match exactly, since the line does not name
  // the class and the decoder builds `cls` itself.
  bool record(Fields& f, PyObject* obj, PyObject* name, PyObject* cls, bool nullable,
              const char* expected, Body body, bool empty_is_default = false) {
    return field(f, obj, name, nullable, expected, [&](PyObject* x) {
      if (Py_TYPE(x) != reinterpret_cast<PyTypeObject*>(cls))
        return raise_type_error(m_, expected, x);
      const std::size_t start = out_.size();
      if (!(this->*body)(x)) return false;
      // Two characters written means [], a record whose fields were all dropped. For Meta that
      // equals the default and can go. Where the default is None, as for tags, an empty record is
      // something else and its [] must stay.
      if (!(empty_is_default && out_.size() - start == 2)) f.keep();
      return true;
    });
  }

  // Writes an enumeration member by its text. Pass null as `default_member` when the field has no
  // default member: then each member is kept, and None is accepted only if `nullable` says so.
  bool member(Fields& f, PyObject* obj, PyObject* name, const Enumeration& e, bool nullable,
              PyObject* default_member, const char* expected) {
    return field(f, obj, name, nullable, expected, [&](PyObject* x) {
      const std::string* text = e.value_of(x);
      if (text == nullptr) return raise_type_error(m_, expected, x);
      line::append_string(out_, *text);
      if (x != default_member) f.keep();
      return true;
    });
  }

  // A dict field of records keyed by text (the targets, a tag map): each value must be exactly
  // `cls` and is written by `body`.
  template <Body body>
  bool record_map(Fields& f, PyObject* obj, PyObject* name, PyObject* cls, const char* expected) {
    f.next();
    Ref v = get(obj, name);
    if (!v) return false;
    if (!PyDict_Check(v.get())) return raise_type_error(m_, "dict", v.get());
    const std::size_t start = out_.size();
    const bool ok = entries(
        v.get(),
        [&](PyObject* item) {
          // A mismatch sets the type error and yields false, which stops entries() before this key
          // is written.
          return Py_TYPE(item) == reinterpret_cast<PyTypeObject*>(cls) ||
                 raise_type_error(m_, expected, item);
        },
        [&](PyObject* item) { return (this->*body)(item); });
    if (!ok) return false;
    if (out_.size() - start > 2) f.keep();  // more than "{}": an entry was written
    return true;
  }

  // The order here is that of Decoder::target_data. Items are known only by position, so inserting
  // or swapping a field changes the meaning of lines already written; an added field belongs at
  // the end, with the decoder's greatest count raised to match.
  bool target_data(PyObject* t) {
    Fields f(out_);
    if (!text(f, t, n_.text, true, "str or None") ||
        !member(f, t, n_.status, m_.status, false, m_.unknown_status,
                "varnu.data.structure.TranslationStatus") ||
        !record(f, t, n_.tags, m_.TargetTags, true, "varnu.data.structure.TargetTags or None",
                &Encoder::target_tags) ||
        !record(f, t, n_.plural, m_.Plural, true, "varnu.data.structure.Plural or None",
                &Encoder::plural) ||
        !record(f, t, n_.meta, m_.Meta, false, "varnu.data.structure.Meta", &Encoder::meta, true) ||
        !comments(f, t) || !extensions(f, t, n_.extensions))
      return false;
    f.end();
    return true;
  }

  // The variant is kept even when empty, as the decoder requires at least one item. Count and
  // category both default to None.
  bool plural(PyObject* p) {
    Fields f(out_);
    if (!text(f, p, n_.variant, false, "str")) return false;
    f.keep();
    if (!integer(f, p, n_.count, true, "int or None") ||
        !member(f, p, n_.category, m_.category, true, nullptr,
                "varnu.data.structure.PluralCategory or None") ||
        !extensions(f, p, n_.extensions))
      return false;
    f.end();
    return true;
  }

  // The integers are at positions 0, 5 and 6, with four texts between them; the kIsInt table in
  // Decoder::meta must mirror that. A Meta with nothing set comes out as [], which record() then
  // treats as the default.
  bool meta(PyObject* p) {
    Fields f(out_);
    if (!integer(f, p, n_.usage_count, true, "int or None") ||
        !text(f, p, n_.last_used, true, "str or None") ||
        !text(f, p, n_.first_used, true, "str or None") ||
        !text(f, p, n_.created, true, "str or None") ||
        !text(f, p, n_.updated, true, "str or None") ||
        !integer(f, p, n_.max_length, true, "int or None") ||
        !integer(f, p, n_.min_length, true, "int or None") || !extensions(f, p, n_.extensions))
      return false;
    f.end();
    return true;
  }

  bool origin(PyObject* p) {
    Fields f(out_);
    if (!text(f, p, n_.system, true, "str or None") ||
        !text(f, p, n_.project, true, "str or None") ||
        !text(f, p, n_.creator_id, true, "str or None") || !extensions(f, p, n_.extensions))
      return false;
    f.end();
    return true;
  }

  // The comment's text is kept even when empty, because the decoder demands that one item. An
  // origin that is present but empty is written as [] and so stays distinct from None.
  bool comment(PyObject* p) {
    Fields f(out_);
    if (!text(f, p, n_.context, false, "str")) return false;
    f.keep();
    if (!text(f, p, n_.timestamp, true, "str or None") ||
        !record(f, p, n_.origin, m_.Origin, true, "varnu.data.structure.Origin or None",
                &Encoder::origin) ||
        !text(f, p, n_.context_key, true, "str or None") || !extensions(f, p, n_.extensions))
      return false;
    f.end();
    return true;
  }

  bool context(PyObject* p) {
    Fields f(out_);
    if (!text(f, p, n_.unit_id, true, "str or None") ||
        !text(f, p, n_.source, true, "str or None") ||
        !text(f, p, n_.target, true, "str or None") || !extensions(f, p, n_.extensions))
      return false;
    f.end();
    return true;
  }

  // Each of the four containers may be dropped when empty. If only the target parts have content,
  // the line keeps {},{},[] before them to hold their places.
  bool tags(PyObject* p) {
    Fields f(out_);
    if (!tag_map(f, p, n_.source_tag_map) || !tag_map(f, p, n_.target_tag_map) ||
        !parts(f, p, n_.source_parts) || !parts(f, p, n_.target_parts))
      return false;
    f.end();
    return true;
  }

  bool target_tags(PyObject* p) {
    Fields f(out_);
    if (!tag_map(f, p, n_.tag_map) || !parts(f, p, n_.parts)) return false;
    f.end();
    return true;
  }

  // Id and type are kept in each code, which gives the minimum of two items in Decoder::tie. The
  // type has no default to drop, hence the null passed to member().
  bool tie(PyObject* p) {
    Fields f(out_);
    if (!text(f, p, n_.id, false, "str")) return false;
    f.keep();
    if (!member(f, p, n_.type, m_.tie_type, false, nullptr, "varnu.data.tag_types.TieType"))
      return false;
    if (!extensions(f, p, n_.attributes)) return false;
    // attribute_data: the empty text is its default.
    f.next();
    Ref data = get(p, n_.attribute_data);
    if (!data) return false;
    if (!PyUnicode_Check(data.get())) return raise_type_error(m_, "str", data.get());
    if (!append_text(data.get())) return false;
    // An empty instance of a str subclass is kept; only an exact empty str equals the default.
    if (PyUnicode_GET_LENGTH(data.get()) > 0 || !PyUnicode_CheckExact(data.get())) f.keep();
    if (!integer(f, p, n_.position, false, "int") || !integer(f, p, n_.order, false, "int") ||
        !text(f, p, n_.pair_id, true, "str or None") ||
        !text(f, p, n_.original_name, true, "str or None") ||
        !text(f, p, n_.original_text, true, "str or None"))
      return false;
    f.end();
    return true;
  }

  bool tag_map(Fields& f, PyObject* obj, PyObject* name) {
    return record_map<&Encoder::tie>(f, obj, name, m_.TieData, "varnu.data.tag_types.TieData");
  }

  // Writes text and code references in their order in the list. Text, a code and more text give an
  // array of string, one-element array, string, and Decoder::parts tells the two kinds apart by
  // that shape alone.
  bool parts(Fields& f, PyObject* obj, PyObject* name) {
    f.next();
    Ref v = get(obj, name);
    if (!v) return false;
    if (!PyList_Check(v.get())) return raise_type_error(m_, "list", v.get());
    out_.push_back('[');
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.get()); ++i) {
      PyObject* part = PyList_GET_ITEM(v.get(), i);
      Py_INCREF(part);
      Ref hold(part);
      if (i > 0) out_.push_back(',');
      if (Py_TYPE(part) == reinterpret_cast<PyTypeObject*>(m_.TextPart)) {
        // A text run is a bare string.
        Ref value = get(part, n_.value);
        if (!value) return false;
        if (!PyUnicode_Check(value.get())) return raise_type_error(m_, "str", value.get());
        if (!append_text(value.get())) return false;
      } else if (Py_TYPE(part) == reinterpret_cast<PyTypeObject*>(m_.CodePart)) {
        // A code reference is a one-element array.
        Ref ref = get(part, n_.ref);
        if (!ref) return false;
        if (!PyUnicode_Check(ref.get())) return raise_type_error(m_, "str", ref.get());
        out_.push_back('[');
        if (!append_text(ref.get())) return false;
        out_.push_back(']');
      } else {
        return raise_type_error(
            m_, "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart]", part);
      }
    }
    out_.push_back(']');
    if (PyList_GET_SIZE(v.get()) > 0) f.keep();
    return true;
  }

  // Serves both a unit and a target, which name the attribute alike. Each item must be exactly a
  // Comment, and an empty list is dropped as the default.
  bool comments(Fields& f, PyObject* obj) {
    f.next();
    Ref v = get(obj, n_.comments);
    if (!v) return false;
    if (!PyList_Check(v.get())) return raise_type_error(m_, "list", v.get());
    out_.push_back('[');
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.get()); ++i) {
      PyObject* c = PyList_GET_ITEM(v.get(), i);
      Py_INCREF(c);
      Ref hold(c);
      if (Py_TYPE(c) != reinterpret_cast<PyTypeObject*>(m_.Comment))
        return raise_type_error(m_, "varnu.data.structure.Comment", c);
      if (i > 0) out_.push_back(',');
      if (!comment(c)) return false;
    }
    out_.push_back(']');
    if (PyList_GET_SIZE(v.get()) > 0) f.keep();
    return true;
  }

  Model& m_;
  const Names& n_;
  std::string& out_;
};

// Argument list of one record construction.
template <std::size_t N>
struct Args {
  // `refs` owns the arguments and `raw` repeats their pointers in the plain array a vectorcall
  // takes. If decoding stops halfway, the arguments set so far are released with this object.
  std::array<Ref, N> refs;
  std::array<PyObject*, N> raw{};
  // Takes over the reference `v`. A null is the failure of the call that made it, passed on as
  // false so that a decoder can return at once with the error untouched.
  bool set(std::size_t i, PyObject* v) {
    if (v == nullptr) return false;
    refs[i] = Ref(v);
    raw[i] = v;
    return true;
  }
  // Arguments are positional, so the indices given to set() must follow the parameter order of the
  // model class, and all N must be set first.
  PyObject* call(PyObject* cls) { return PyObject_Vectorcall(cls, raw.data(), N, nullptr); }
};

PyObject* new_none() { Py_RETURN_NONE; }

PyObject* new_ref(PyObject* o) {
  Py_INCREF(o);
  return o;
}

}  // namespace

// Appends to `out` without clearing it. On false a Python error is set and `out` may end in an
// unfinished unit.
bool encode_unit(Model& m, std::string& out, PyObject* unit_id, PyObject* unit) {
  return Encoder(m, out).unit(unit_id, unit);
}

// `depth` is the number of containers already open around the value; a caller that embeds it in a
// larger structure passes that count so the nesting limit covers the whole.
bool encode_value(Model& m, std::string& out, PyObject* value, std::size_t depth) {
  return Encoder(m, out).value(value, depth);
}

// ---------------------------------------------------------------------------------------------

PyObject* Decoder::malformed(const std::string& what) {
  // No Python error is set here. The reader checks PyErr_Occurred after a null: if nothing is set,
  // it takes this text and adds the file and line number.
  error_ = what;
  return nullptr;
}

bool Decoder::is_kind(std::size_t index, Kind kind) const { return t_.tokens[index].kind == kind; }

namespace {

// Child token indices of an array holding a record.
struct Record {
  // Twelve is the length of a full unit, the longest record; a larger maximum given to open_record
  // would need a larger array. Entries from `size` on are not positions, so has() must be asked
  // first.
  std::array<std::size_t, 12> at{};
  std::size_t size = 0;
  bool has(std::size_t k) const { return k < size; }
};

// Checks the item count and notes where each item starts. Items differ in length, so an index
// cannot be computed: for [1,[2,3],4] with the array at token 0, the items are at 1, 2 and 5,
// since next() steps over the whole inner array.
bool open_record(const line::Tape& t, std::size_t index, std::size_t min, std::size_t max,
                 Record& r) {
  const auto& tok = t.tokens[index];
  if (tok.kind != Kind::Array || tok.size < min || tok.size > max) return false;
  r.size = tok.size;
  std::size_t c = index + 1;
  for (std::size_t k = 0; k < r.size; ++k) {
    r.at[k] = c;
    c = t.next(c);
  }
  return true;
}

}  // namespace

template <class Item>
PyObject* Decoder::list_of(std::size_t index, Item item) {
  const auto& tok = t_.tokens[index];
  Ref list(PyList_New(tok.size));
  if (!list) return nullptr;
  std::size_t c = index + 1;
  for (std::size_t k = 0; k < tok.size; ++k) {
    PyObject* v = item(c);
    if (v == nullptr) return nullptr;
    // The list takes over the reference. Slots not yet filled are null, which is fine for a list
    // that is only released when a later item fails.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), v);
    c = t_.next(c);
  }
  return list.release();
}

template <class Item>
PyObject* Decoder::map_of(std::size_t index, const char* key_what, Item item) {
  const auto& tok = t_.tokens[index];
  Ref out(PyDict_New());
  if (!out) return nullptr;
  std::size_t c = index + 1;
  // An object's size counts keys and values separately, so two entries make a size of 4 and each
  // round consumes two tokens.
  for (std::size_t k = 0; k + 1 < tok.size; k += 2) {
    Ref key(text(c, key_what));
    if (!key) return nullptr;
    c = t_.next(c);
    Ref v(item(c));
    if (!v) return nullptr;
    c = t_.next(c);
    // A repeated key replaces the earlier value, so the last one wins; target_unit follows the
    // same rule. PyDict_SetItem takes its own references, so both Refs still release theirs.
    if (PyDict_SetItem(out.get(), key.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* Decoder::text(std::size_t index, const char* what) {
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Str) return malformed(std::string(what) + " must be text");
  const std::string_view s = t_.text(tok);
  // Accepts the three-byte form the encoder writes for lone surrogates: the bytes ED A0 80 come
  // back as U+D800.
  PyObject* out = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (out == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    // The Python error is replaced by the decoder's own text so that the reader reports a damaged
    // line with its number. Other errors stay set and pass through.
    PyErr_Clear();
    return malformed(std::string(what) + " is not valid UTF-8");
  }
  return out;
}

PyObject* Decoder::text_or_none(std::size_t index, const char* what) {
  if (is_kind(index, Kind::Null)) return new_none();
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Str) return malformed(std::string(what) + " must be text or null");
  return text(index, what);
}

PyObject* Decoder::text_list(std::size_t index, const char* what) {
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Array) return malformed(std::string(what) + " must be an array of text");
  return list_of(index, [&](std::size_t c) { return text(c, what); });
}

// Accepts true and false as well, because the encoder writes a bool found in an integer field that
// way. Null is an error unless `allow_none` is set.
PyObject* Decoder::integer(std::size_t index, bool allow_none, const char* what) {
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
  return malformed(std::string(what) + " must be an integer" + (allow_none ? " or null" : ""));
}

PyObject* Decoder::big_integer(std::string_view digits) {
  // The host refuses to convert more digits than its (settable) limit, which is never below
  // 640; longer runs go through the conversion that has no such limit.
  constexpr std::size_t kHostSafeDigits = 600;
  // The length includes a minus sign, which only makes the short way slightly stricter.
  if (digits.size() <= kHostSafeDigits) {
    const std::string text(digits);
    return PyLong_FromString(text.c_str(), nullptr, 10);
  }
  // The helper is given bare digits, so the sign is taken off here and applied to the result at
  // the end.
  const bool negative = digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  Ref text(PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size())));
  if (!text) return nullptr;
  Ref value(PyObject_CallOneArg(m_.integer_from_digits, text.get()));
  // A null from the helper is returned as it is, with its Python error still set.
  if (!value || !negative) return value.release();
  return PyNumber_Negative(value.get());
}

// Looks the text up among the enumeration's members and returns a new reference. An unknown text
// is damage to the line, not a fallback to some default member.
PyObject* Decoder::member(std::size_t index, const Enumeration& e, bool allow_none,
                          const char* what) {
  const auto& tok = t_.tokens[index];
  if (tok.kind == Kind::Null && allow_none) return new_none();
  if (tok.kind != Kind::Str) return malformed(std::string(what) + " must be text");
  PyObject* found = e.find(t_.text(tok));
  if (found == nullptr) {
    // Quoted in part: the message of a damaged file stays short.
    const std::string_view value = t_.text(tok);
    return malformed(std::string(what) + " has the unknown value \"" +
                     std::string(value.substr(0, 80)) + (value.size() > 80 ? "...\"" : "\""));
  }
  Py_INCREF(found);
  return found;
}

// The inverse of Encoder::value. It returns None for a null token, so a null pointer from it means
// failure only.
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

// Null is refused, as the encoder writes an extension map as an object, even when it is empty and
// only holds a place.
PyObject* Decoder::extensions(std::size_t index, const char* what) {
  if (!is_kind(index, Kind::Object)) return malformed(std::string(what) + " must be an object");
  return value(index);
}

PyObject* Decoder::comments(std::size_t index) {
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Array) return malformed("comments must be an array");
  return list_of(index, [this](std::size_t c) { return comment(c); });
}

// Gives the (unit id, Data) pair. The size is checked before the id is read, because index + 1 is
// the first item only if the array has one; data() then checks the full range of the same array.
PyObject* Decoder::unit(std::size_t index) {
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Array || tok.size < 2) return malformed("a unit must be an array");
  Ref id(text(index + 1, "unit id"));
  if (!id) return nullptr;
  Ref data(this->data(index, true));
  if (!data) return nullptr;
  return PyTuple_Pack(2, id.get(), data.get());
}

PyObject* Decoder::data(std::size_t index, bool with_targets) {
  // [id, source, target, targets, plural, tags, meta, status, comments, previous, next, ext]
  Record r;
  if (!open_record(t_, index, 2, 12, r)) return malformed("a unit must be an array of 2 to 12 items");
  // One fewer than the line's items: the id goes into the pair and not into Data, so argument i
  // comes from item i + 1.
  Args<11> a;
  if (!a.set(0, text(r.at[1], "source"))) return nullptr;
  if (!a.set(1, r.has(2) ? text_or_none(r.at[2], "target") : new_none())) return nullptr;
  if (r.has(3) && !is_kind(r.at[3], Kind::Object)) return malformed("targets must be an object");
  // Without `with_targets` the map is left empty, and the targets are checked only for being an
  // object. target_unit uses this and decodes its one target itself.
  if (!a.set(2, r.has(3) && with_targets
                    ? map_of(r.at[3], "target locale",
                             [this](std::size_t c) { return target_data(c); })
                    : PyDict_New()))
    return nullptr;
  if (!a.set(3, r.has(4) && !is_kind(r.at[4], Kind::Null) ? plural(r.at[4]) : new_none())) return nullptr;
  if (!a.set(4, r.has(5) && !is_kind(r.at[5], Kind::Null) ? tags(r.at[5]) : new_none())) return nullptr;
  // A missing item gets a newly made Meta, dict or list for each record, so changing one unit
  // never shows in another.
  if (!a.set(5, r.has(6) ? meta(r.at[6]) : PyObject_CallNoArgs(m_.Meta))) return nullptr;
  if (!a.set(6, r.has(7) ? member(r.at[7], m_.status, false, "status") : new_ref(m_.unknown_status)))
    return nullptr;
  if (!a.set(7, r.has(8) ? comments(r.at[8]) : PyList_New(0))) return nullptr;
  if (!a.set(8, r.has(9) && !is_kind(r.at[9], Kind::Null) ? context(r.at[9]) : new_none())) return nullptr;
  if (!a.set(9, r.has(10) && !is_kind(r.at[10], Kind::Null) ? context(r.at[10]) : new_none())) return nullptr;
  if (!a.set(10, r.has(11) ? extensions(r.at[11], "extensions") : PyDict_New())) return nullptr;
  return a.call(m_.Data);
}

// Missing items become what the encoder dropped: no text, the unknown status, None for tags and
// plural, and new empty containers. An empty array is therefore a valid target.
PyObject* Decoder::target_data(std::size_t index) {
  Record r;
  if (!open_record(t_, index, 0, 7, r)) return malformed("a target must be an array of 0 to 7 items");
  Args<7> a;
  if (!a.set(0, r.has(0) ? text_or_none(r.at[0], "target text") : new_none())) return nullptr;
  if (!a.set(1, r.has(1) ? member(r.at[1], m_.status, false, "target status")
                         : new_ref(m_.unknown_status)))
    return nullptr;
  if (!a.set(2, r.has(2) && !is_kind(r.at[2], Kind::Null) ? target_tags(r.at[2]) : new_none())) return nullptr;
  if (!a.set(3, r.has(3) && !is_kind(r.at[3], Kind::Null) ? plural(r.at[3]) : new_none())) return nullptr;
  if (!a.set(4, r.has(4) ? meta(r.at[4]) : PyObject_CallNoArgs(m_.Meta))) return nullptr;
  if (!a.set(5, r.has(5) ? comments(r.at[5]) : PyList_New(0))) return nullptr;
  if (!a.set(6, r.has(6) ? extensions(r.at[6], "target extensions") : PyDict_New())) return nullptr;
  return a.call(m_.TargetData);
}

PyObject* Decoder::plural(std::size_t index) {
  Record r;
  if (!open_record(t_, index, 1, 4, r)) return malformed("plural data must be an array of 1 to 4 items");
  Args<4> a;
  if (!a.set(0, text(r.at[0], "plural variant"))) return nullptr;
  if (!a.set(1, r.has(1) ? integer(r.at[1], true, "plural count") : new_none())) return nullptr;
  if (!a.set(2, r.has(2) ? member(r.at[2], m_.category, true, "plural category") : new_none())) return nullptr;
  if (!a.set(3, r.has(3) ? extensions(r.at[3], "plural extensions") : PyDict_New())) return nullptr;
  return a.call(m_.Plural);
}

PyObject* Decoder::meta(std::size_t index) {
  Record r;
  if (!open_record(t_, index, 0, 8, r)) return malformed("metadata must be an array of 0 to 8 items");
  Args<8> a;
  // Which of the first seven items are integers, in the order Encoder::meta writes them; the
  // eighth is the extension map.
  static const bool kIsInt[7] = {true, false, false, false, false, true, true};
  for (std::size_t k = 0; k < 7; ++k) {
    PyObject* v = !r.has(k) ? new_none()
                  : kIsInt[k] ? integer(r.at[k], true, "metadata number")
                              : text_or_none(r.at[k], "metadata text");
    if (!a.set(k, v)) return nullptr;
  }
  if (!a.set(7, r.has(7) ? extensions(r.at[7], "metadata extensions") : PyDict_New())) return nullptr;
  return a.call(m_.Meta);
}

PyObject* Decoder::origin(std::size_t index) {
  Record r;
  if (!open_record(t_, index, 0, 4, r)) return malformed("an origin must be an array of 0 to 4 items");
  Args<4> a;
  for (std::size_t k = 0; k < 3; ++k)
    if (!a.set(k, r.has(k) ? text_or_none(r.at[k], "origin text") : new_none())) return nullptr;
  if (!a.set(3, r.has(3) ? extensions(r.at[3], "origin extensions") : PyDict_New())) return nullptr;
  return a.call(m_.Origin);
}

PyObject* Decoder::comment(std::size_t index) {
  Record r;
  if (!open_record(t_, index, 1, 5, r)) return malformed("a comment must be an array of 1 to 5 items");
  Args<5> a;
  if (!a.set(0, text(r.at[0], "comment text"))) return nullptr;
  if (!a.set(1, r.has(1) ? text_or_none(r.at[1], "comment timestamp") : new_none())) return nullptr;
  if (!a.set(2, r.has(2) && !is_kind(r.at[2], Kind::Null) ? origin(r.at[2]) : new_none())) return nullptr;
  if (!a.set(3, r.has(3) ? text_or_none(r.at[3], "comment context key") : new_none())) return nullptr;
  if (!a.set(4, r.has(4) ? extensions(r.at[4], "comment extensions") : PyDict_New())) return nullptr;
  return a.call(m_.Comment);
}

PyObject* Decoder::context(std::size_t index) {
  Record r;
  if (!open_record(t_, index, 0, 4, r)) return malformed("a context must be an array of 0 to 4 items");
  Args<4> a;
  for (std::size_t k = 0; k < 3; ++k)
    if (!a.set(k, r.has(k) ? text_or_none(r.at[k], "context text") : new_none())) return nullptr;
  if (!a.set(3, r.has(3) ? extensions(r.at[3], "context extensions") : PyDict_New())) return nullptr;
  return a.call(m_.AdjacentContext);
}

PyObject* Decoder::tags(std::size_t index) {
  Record r;
  if (!open_record(t_, index, 0, 4, r)) return malformed("tags must be an array of 0 to 4 items");
  Args<4> a;
  if (!a.set(0, r.has(0) ? tag_map(r.at[0]) : PyDict_New())) return nullptr;
  if (!a.set(1, r.has(1) ? tag_map(r.at[1]) : PyDict_New())) return nullptr;
  if (!a.set(2, r.has(2) ? parts(r.at[2]) : PyList_New(0))) return nullptr;
  if (!a.set(3, r.has(3) ? parts(r.at[3]) : PyList_New(0))) return nullptr;
  return a.call(m_.Tags);
}

PyObject* Decoder::target_tags(std::size_t index) {
  Record r;
  if (!open_record(t_, index, 0, 2, r)) return malformed("target tags must be an array of 0 to 2 items");
  Args<2> a;
  if (!a.set(0, r.has(0) ? tag_map(r.at[0]) : PyDict_New())) return nullptr;
  if (!a.set(1, r.has(1) ? parts(r.at[1]) : PyList_New(0))) return nullptr;
  return a.call(m_.TargetTags);
}

// Items after id and type may be missing and become an empty map, empty text, 0, 0 and three times
// None. These must equal the values Encoder::tie leaves off, or a code would change on its way
// through a file.
PyObject* Decoder::tie(std::size_t index) {
  Record r;
  if (!open_record(t_, index, 2, 9, r)) return malformed("a code must be an array of 2 to 9 items");
  Args<9> a;
  if (!a.set(0, text(r.at[0], "code id"))) return nullptr;
  if (!a.set(1, member(r.at[1], m_.tie_type, false, "code type"))) return nullptr;
  if (!a.set(2, r.has(2) ? extensions(r.at[2], "code attributes") : PyDict_New())) return nullptr;
  if (!a.set(3, r.has(3) ? text(r.at[3], "code attribute data") : PyUnicode_FromStringAndSize("", 0))) return nullptr;
  if (!a.set(4, r.has(4) ? integer(r.at[4], false, "code position") : PyLong_FromLong(0))) return nullptr;
  if (!a.set(5, r.has(5) ? integer(r.at[5], false, "code order") : PyLong_FromLong(0))) return nullptr;
  for (std::size_t k = 6; k < 9; ++k)
    if (!a.set(k, r.has(k) ? text_or_none(r.at[k], "code text") : new_none())) return nullptr;
  return a.call(m_.TieData);
}

PyObject* Decoder::tag_map(std::size_t index) {
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Object) return malformed("a tag map must be an object");
  return map_of(index, "code id", [this](std::size_t c) { return tie(c); });
}

PyObject* Decoder::parts(std::size_t index) {
  const auto& tok = t_.tokens[index];
  if (tok.kind != Kind::Array) return malformed("a part list must be an array");
  return list_of(index, [this](std::size_t c) -> PyObject* {
    const auto& p = t_.tokens[c];
    if (p.kind == Kind::Str) {
      Ref value(text(c, "text part"));
      if (!value) return nullptr;
      PyObject* arg = value.get();
      return PyObject_Vectorcall(m_.TextPart, &arg, 1, nullptr);
    }
    // The size must be exactly one, since c + 1 is read as the code's id; an empty or longer array
    // falls through to the error.
    if (p.kind == Kind::Array && p.size == 1) {
      Ref ref(text(c + 1, "code part"));
      if (!ref) return nullptr;
      PyObject* arg = ref.get();
      return PyObject_Vectorcall(m_.CodePart, &arg, 1, nullptr);
    }
    return malformed("a part must be text or a one-item array");
  });
}

// Gives the (unit id, copy) pair for one locale, None for a unit left out, or null on failure. It
// finds the locale's target, asks the model whether the legacy target text counts for this locale,
// and only then builds records. `locale` holds the UTF-8 bytes of `locale_object`; both must name
// the same locale, as one is compared here and the other goes to the rule.
PyObject* Decoder::target_unit(std::size_t index, std::string_view locale,
                               PyObject* locale_object, PyObject* legacy_locale,
                               bool include_missing) {
  Record r;
  if (!open_record(t_, index, 2, 12, r)) return malformed("a unit must be an array of 2 to 12 items");
  // The target of exactly this locale, if the unit has one.
  std::size_t selected = 0;
  if (r.has(3)) {
    const std::size_t ti = r.at[3];
    const auto& tt = t_.tokens[ti];
    if (tt.kind != Kind::Object) return malformed("targets must be an object");
    std::size_t c = ti + 1;
    for (std::size_t k = 0; k + 1 < tt.size; k += 2) {
      // Each locale key is checked even after a match, so a wrong key is reported whichever locale
      // is asked for.
      if (!is_kind(c, Kind::Str)) return malformed("target locale must be text");
      const std::size_t value_at = t_.next(c);
      if (t_.text(t_.tokens[c]) == locale) selected = value_at;  // the last one wins, as in a map
      c = t_.next(value_at);
    }
  }
  // The unit's legacy target text, decoded only to hand it to the shared rule.
  Ref legacy_text(r.has(2) ? text_or_none(r.at[2], "target") : new_none());
  // None is an object here, so null can only mean that the text was malformed or Python failed.
  if (!legacy_text) return nullptr;
  PyObject* rule_args[3] = {legacy_text.get(), legacy_locale, locale_object};
  Ref keeps(PyObject_Vectorcall(m_.keeps_legacy, rule_args, 3, nullptr));
  if (!keeps) return nullptr;
  const int keep_legacy = PyObject_IsTrue(keeps.get());
  if (keep_legacy < 0) return nullptr;
  // Zero can stand for no match, because a target's value always comes after the unit's own array
  // token and so never sits at index 0. Deciding here spares building the id and the records of a
  // unit that is left out.
  if (selected == 0 && !keep_legacy && !include_missing) return new_none();

  Ref id(text(r.at[0], "unit id"));
  if (!id) return nullptr;
  // The unit's other targets play no part in the copy, so they are not built.
  Ref data(this->data(index, false));
  if (!data) return nullptr;
  // With no target for the locale, None is passed on. That happens when the legacy text is kept or
  // the caller asked for missing ones.
  Ref target(selected != 0 ? target_data(selected) : new_none());
  if (!target) return nullptr;
  PyObject* clone = m_.clone;
  Ref kwnames(PyTuple_Pack(1, m_.names.keep_legacy));
  if (!kwnames) return nullptr;
  PyObject* args[3] = {data.get(), target.get(), keep_legacy == 1 ? Py_True : Py_False};
  // Two arguments are positional; the third entry of `args` is the value of the one keyword named
  // in `kwnames`, so it must stay last.
  Ref copy(PyObject_Vectorcall(clone, args, 2, kwnames.get()));
  if (!copy) return nullptr;
  return PyTuple_Pack(2, id.get(), copy.get());
}

}  // namespace varnu::pyline
