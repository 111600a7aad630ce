// The native JSON document's encoder: header values and one unit at a time, walked with an
// explicit stack (no recursion on the depth of a value). Records of the unit are written as
// objects of their fields in declared order; everything without a JSON form as its str().

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text.hpp"
#include "core/formats/varnu_json/document_writer.hpp"
#include "registry.hpp"

namespace py = pybind11;
using varnu::varnu_json::DocumentWriter;

namespace {

// The field names of a record class in declared order, or nullptr for a class that is not one.
PyObject* record_fields(PyTypeObject* type) {
  // Answers are kept per class, nullptr included, so a class without fields is looked up only
  // once. Entries are never removed, which lets callers borrow the tuple. The class is kept alive
  // too, because a new class allocated at a freed address would otherwise get the old one's
  // fields.
  static std::unordered_map<PyTypeObject*, PyObject*> cache;
  auto it = cache.find(type);
  if (it != cache.end()) return it->second;
  PyObject* names = nullptr;
  PyObject* fields = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__dataclass_fields__");
  if (fields == nullptr) {
    // A class without the attribute is an ordinary case, not a failure, so the error is dropped
    // and nullptr is cached.
    PyErr_Clear();
  } else {
    // Iterating a dict gives its keys in insertion order, which makes the tuple the field names as
    // declared.
    if (PyDict_Check(fields)) names = PySequence_Tuple(fields);
    Py_DECREF(fields);
    if (names == nullptr) PyErr_Clear();
  }
  Py_INCREF(reinterpret_cast<PyObject*>(type));  // the cache keeps the class it names
  cache.emplace(type, names);
  return names;
}

// Calls the repr of the given base type, not the value's own, so a subclass with its own __repr__
// still comes out as a number: an IntEnum member of value 3 gives 3.
std::string repr_with(PyTypeObject* type, PyObject* value) {
  py::object text = py::reinterpret_steal<py::object>(type->tp_repr(value));
  if (!text) throw py::error_already_set();
  return std::string(varnu::pybind::utf8_view(text));
}

std::string float_text(PyObject* value) {
  const double d = PyFloat_AS_DOUBLE(value);
  // Only NaN differs from itself. These three values are spelled out because float's repr would
  // give nan, inf and -inf.
  if (d != d) return "NaN";
  if (d == Py_HUGE_VAL) return "Infinity";
  if (d == -Py_HUGE_VAL) return "-Infinity";
  return repr_with(&PyFloat_Type, value);
}

// Each round of the loop takes one child from the top frame, and emit either writes it or pushes a
// frame for it. For {"a": [1]}: the dict is pushed, key a is written, the list is pushed, 1 is
// written, then the two frames finish with ] and }.
class Encoder {
 public:
  Encoder(DocumentWriter& w, bool records) : w_(w), records_(records) {}

  void encode(PyObject* root) {
    emit(root);
    while (!stack_.empty()) {
      // This reference is good only until emit, whose push may reallocate the stack, so the
      // position is advanced before that call.
      Frame& f = stack_.back();
      py::object value;
      if (f.kind == Kind::Dict) {
        PyObject *k = nullptr, *v = nullptr;
        if (!PyDict_Next(f.container.ptr(), &f.pos, &k, &v)) {
          finish();
          continue;
        }
        py::object key = py::reinterpret_borrow<py::object>(k);
        value = py::reinterpret_borrow<py::object>(v);
        w_.next_item();
        w_.key(key_text(key.ptr()));
      } else if (f.kind == Kind::Sequence) {
        PyObject* seq = f.container.ptr();
        // The size is read again each round, since a str() or attribute lookup in between may run
        // Python code that changes the list.
        const Py_ssize_t n = PyList_Check(seq) ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        if (f.pos >= n) {
          finish();
          continue;
        }
        value = py::reinterpret_borrow<py::object>(PyList_Check(seq) ? PyList_GET_ITEM(seq, f.pos)
                                                                     : PyTuple_GET_ITEM(seq, f.pos));
        ++f.pos;
        w_.next_item();
      } else {
        if (f.pos >= PyTuple_GET_SIZE(f.fields)) {
          finish();
          continue;
        }
        PyObject* name = PyTuple_GET_ITEM(f.fields, f.pos);
        ++f.pos;
        value = py::reinterpret_steal<py::object>(PyObject_GetAttr(f.container.ptr(), name));
        if (!value) throw py::error_already_set();
        w_.next_item();
        w_.key(varnu::pybind::utf8_view(name));
      }
      emit(value.ptr());
    }
  }

 private:
  enum class Kind { Dict, Sequence, Record };
  struct Frame {
    Kind kind;
    py::object container;
    Py_ssize_t pos = 0;
    // Borrowed from the cache in record_fields; set only for Record frames.
    PyObject* fields = nullptr;
  };

  std::string key_text(PyObject* key) {
    if (PyUnicode_Check(key)) return std::string(varnu::pybind::utf8_view(key));
    // The bool tests come before the int test because bool is a subclass of int: True would
    // otherwise become 1.
    if (key == Py_True) return "true";
    if (key == Py_False) return "false";
    if (key == Py_None) return "null";
    if (PyLong_Check(key)) return repr_with(&PyLong_Type, key);
    if (PyFloat_Check(key)) return float_text(key);
    throw py::type_error(std::string("keys must be str, int, float, bool or None, not ") +
                         Py_TYPE(key)->tp_name);
  }

  void push(Kind kind, PyObject* container, char bracket, PyObject* fields = nullptr) {
    // Only containers still open are in the set, so [a, a] is accepted while a list that contains
    // itself raises.
    if (!on_stack_.insert(container).second) throw py::value_error("Circular reference detected");
    w_.open(bracket);
    stack_.push_back({kind, py::reinterpret_borrow<py::object>(container), 0, fields});
  }

  void finish() {
    const Frame& f = stack_.back();
    w_.close(f.kind == Kind::Sequence ? ']' : '}');
    // The erase comes before the pop, which destroys the frame that f refers to.
    on_stack_.erase(f.container.ptr());
    stack_.pop_back();
  }

  void emit(PyObject* value) {
    if (PyUnicode_Check(value)) {
      w_.string(varnu::pybind::utf8_view(value));
    } else if (value == Py_None) {
      w_.raw("null");
    } else if (value == Py_True) {
      w_.raw("true");
    } else if (value == Py_False) {
      w_.raw("false");
    } else if (PyLong_Check(value)) {
      w_.raw(repr_with(&PyLong_Type, value));
    } else if (PyFloat_Check(value)) {
      w_.raw(float_text(value));
    } else if (PyDict_Check(value)) {
      push(Kind::Dict, value, '{');
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
      // Tuples are tested before records, so a named tuple is written as an array.
      push(Kind::Sequence, value, '[');
    } else if (PyObject* fields = records_ ? record_fields(Py_TYPE(value)) : nullptr) {
      push(Kind::Record, value, '{', fields);
    } else {
      py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
      if (!text) throw py::error_already_set();
      w_.string(varnu::pybind::utf8_view(text));
    }
  }

  DocumentWriter& w_;
  bool records_;
  std::vector<Frame> stack_;
  // Bare pointers, kept valid by the references the frames hold.
  std::unordered_set<PyObject*> on_stack_;
};

py::str finished(DocumentWriter& w) { return varnu::pybind::to_str(w.buffer()); }

void bind_document_json(py::module_& m) {
  m.def(
      "document_json_header",
      [](const py::list& pairs) {
        DocumentWriter w;
        w.open('{');
        for (py::handle pair : pairs) {
          py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
          w.next_item();
          w.key(varnu::pybind::utf8_view(p[0]));
          // Records are off here, so a record in a header value is written as its str().
          Encoder(w, false).encode(p[1].ptr());
        }
        w.next_item();
        w.key("data");
        // Neither this brace nor the outer one is closed here; the caller has to append the
        // members and both closings.
        w.raw("{");
        return finished(w);
      },
      py::arg("pairs"),
      "The document's opening: the header (name, value) pairs, then the opening of \"data\".");
  m.def(
      "document_json_unit",
      [](const py::str& unit_id, const py::handle& unit, bool first) {
        DocumentWriter w(4);
        // The comma leads each member after the first, so the pieces join without a trailing one.
        if (!first) w.raw(",");
        w.raw("\n    ");
        w.key(varnu::pybind::utf8_view(unit_id));
        Encoder(w, true).encode(unit.ptr());
        return finished(w);
      },
      py::arg("unit_id"), py::arg("unit"), py::arg("first"),
      "One member of \"data\": the unit id and the unit with its records written as objects.");
}

}  // namespace

VARNU_NATIVE_BINDING(bind_document_json);
