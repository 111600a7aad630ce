// Detection, canonical forms and re-forming through the placeholder engine: the arguments
// converted, the scan run without the GIL, the occurrences made into the package's records.

#include "interchange/placeholders.hpp"

#include "common/record_construct.hpp"
#include "registry.hpp"

namespace varnu::pyplaceholders {
namespace {

PyObject* new_offset(std::int64_t v) {
  if (v < 0) Py_RETURN_NONE;
  return PyLong_FromLongLong(v);
}

// Built with the C API directly: this is the per-call hot path of detection.
py::list occurrence_list(std::string_view text, const std::vector<ph::Occurrence>& found) {
  const Vocabulary& n = vocabulary();
  py::list out(found.size());
  std::size_t i = 0;
  for (const ph::Occurrence& o : found) {
    PyObject* item = PyTuple_New(9);
    if (item == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i++), item);
    PyObject* syntax = n.syntaxes[static_cast<std::size_t>(o.syntax)];
    PyObject* role = n.roles[static_cast<std::size_t>(o.role)];
    PyObject* type = n.types[static_cast<std::size_t>(o.value_type)];
    Py_INCREF(syntax);
    Py_INCREF(role);
    Py_INCREF(type);
    PyTuple_SET_ITEM(item, 0, syntax);
    PyTuple_SET_ITEM(item, 1, role);
    PyTuple_SET_ITEM(item, 2, type);
    PyObject* values[6] = {pb::new_str(o.key, kKeep),
                           PyLong_FromSize_t(o.start),
                           PyLong_FromSize_t(o.end),
                           new_offset(o.key_start),
                           new_offset(o.key_end),
                           pb::new_str(text.substr(o.start, o.end - o.start), kKeep)};
    for (int k = 0; k < 6; ++k) {
      if (values[k] == nullptr) {
        for (int j = k + 1; j < 6; ++j) Py_XDECREF(values[j]);
        for (int j = 0; j < k; ++j) Py_DECREF(values[j]);
        throw py::error_already_set();
      }
    }
    for (int k = 0; k < 6; ++k) PyTuple_SET_ITEM(item, 3 + k, values[k]);
  }
  return out;
}

// Checks the items of a detection result and builds the occurrence records (tuple-based records
// of class `cls`) from them. Returns None at the first item that is not as expected, so that the
// caller's own checks report it with their exact error.
PyObject* occurrence_records(PyObject* items, PyObject* cls, PyObject* const maps[3]) {
  if (!PyList_Check(items) || !PyType_Check(cls)) Py_RETURN_NONE;
  // A tuple-based record class is filled through tuple's constructor; any other record class is
  // called with the nine fields, so its own checks run.
  const bool tuple_based = PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &PyTuple_Type);
  for (int k = 0; k < 3; ++k) {
    if (!PyDict_Check(maps[k])) Py_RETURN_NONE;
  }
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  const Py_ssize_t count = PyList_GET_SIZE(items);
  PyObject* out = PyTuple_New(count);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    bool ok = PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 9;
    for (int k = 0; ok && k < 9; ++k) {
      PyObject* v = PyTuple_GET_ITEM(item, k);
      if (k < 4 || k == 8) ok = PyUnicode_Check(v);
      else if (k < 6) ok = PyLong_Check(v);
      else ok = v == Py_None || PyLong_Check(v);
    }
    PyObject* members[3] = {nullptr, nullptr, nullptr};
    for (int k = 0; ok && k < 3; ++k) {
      members[k] = PyDict_GetItemWithError(maps[k], PyTuple_GET_ITEM(item, k));
      if (members[k] == nullptr) {
        if (PyErr_Occurred()) {
          Py_DECREF(out);
          return nullptr;
        }
        ok = false;
      }
    }
    if (!ok) {
      Py_DECREF(out);
      Py_RETURN_NONE;
    }
    if (!tuple_based) {
      PyObject* fields[9];
      for (int k = 0; k < 9; ++k) fields[k] = k < 3 ? members[k] : PyTuple_GET_ITEM(item, k);
      PyObject* record = PyObject_Vectorcall(cls, fields, 9, nullptr);
      if (record == nullptr) {
        Py_DECREF(out);
        return nullptr;
      }
      PyTuple_SET_ITEM(out, i, record);
      continue;
    }
    // Made through tuple's own constructor, which sets up everything a tuple carries beyond its
    // items (such as a cached hash on newer interpreters); filling raw memory would miss it.
    PyObject* values = PyTuple_New(9);
    if (values == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    for (int k = 0; k < 9; ++k) {
      PyObject* v = k < 3 ? members[k] : PyTuple_GET_ITEM(item, k);
      Py_INCREF(v);
      PyTuple_SET_ITEM(values, k, v);
    }
    PyObject* args = PyTuple_Pack(1, values);
    Py_DECREF(values);
    PyObject* record = args == nullptr ? nullptr : PyTuple_Type.tp_new(type, args, nullptr);
    Py_XDECREF(args);
    if (record == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyTuple_SET_ITEM(out, i, record);
  }
  return out;
}

// C-level entry points for the two per-call hot paths, without the generic call layer.
template <class Fn>
PyObject* guarded(Fn&& fn) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

bool arity(const char* name, Py_ssize_t got, Py_ssize_t wanted) {
  if (got == wanted) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", name, wanted, got);
  return false;
}


PyObject* detect_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("detect_placeholders", nargs, 8)) return nullptr;
  return guarded([&]() -> PyObject* {
    const py::handle text = args[0];
    require_str(text, "text must be str");
    std::list<std::string> owned;
    const std::string_view t = engine_text(text, owned);
    const ph::Options o =
        make_options(args[1], args[2], args[3], args[4], args[5], args[6], args[7]);
    const auto found = engine([&] { return ph::detect(t, o); });
    return occurrence_list(t, found).release().ptr();
  });
}

PyObject* records_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("placeholder_occurrence_records", nargs, 5)) return nullptr;
  return occurrence_records(args[0], args[1], args + 2);
}

// The records module's constructor when it is loaded with its capsule, else a call of the class
// (the same construction, through the generic call layer).
PyObject* construct_record(PyObject* cls, PyObject* const* values, Py_ssize_t count) {
  const pb::RecordCore* core = pb::record_core();
  if (core == nullptr) PyErr_Clear();
  else return core->construct(cls, values, count);
  return PyObject_Vectorcall(cls, values, static_cast<size_t>(count), nullptr);
}

// The common call of detection in one step: plain arguments (a str text; syntaxes None or a
// tuple of plain texts and members of `syntax_cls`; no flags, limits or auto-detect change),
// the scan, and the records made straight from the engine's occurrences, without an item list
// in between. `members` holds three tuples: the syntax, role and value type members in the
// engine's vocabulary order (placeholder_vocabulary). Anything less plain answers
// NotImplemented, and the caller takes the general path with all its checks and errors.
PyObject* detect_records_fast(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("detect_occurrence_records", nargs, 5)) return nullptr;
  PyObject* text = args[0];
  PyObject* syntaxes = args[1];
  PyObject* cls = args[2];
  PyObject* syntax_cls = args[3];
  PyObject* members = args[4];
  const Py_ssize_t sizes[3] = {static_cast<Py_ssize_t>(ph::kSyntaxCount),
                               static_cast<Py_ssize_t>(ph::kRoleCount),
                               static_cast<Py_ssize_t>(ph::kValueTypeCount)};
  if (!PyUnicode_CheckExact(text) || !PyType_Check(cls) || !PyTuple_Check(members) ||
      PyTuple_GET_SIZE(members) != 3) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  PyObject* table[3];
  for (int k = 0; k < 3; ++k) {
    table[k] = PyTuple_GET_ITEM(members, k);
    if (!PyTuple_Check(table[k]) || PyTuple_GET_SIZE(table[k]) != sizes[k]) {
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  if (syntaxes != Py_None) {
    if (!PyTuple_Check(syntaxes)) Py_RETURN_NOTIMPLEMENTED;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(syntaxes); ++i) {
      PyObject* item = PyTuple_GET_ITEM(syntaxes, i);
      // A member's text is its value; a str subclass of any other kind goes the general way.
      if (!PyUnicode_CheckExact(item) && reinterpret_cast<PyObject*>(Py_TYPE(item)) != syntax_cls)
        Py_RETURN_NOTIMPLEMENTED;
    }
  }
  return guarded([&]() -> PyObject* {
    std::list<std::string> owned;
    const std::string_view t = engine_text(text, owned);
    ph::Options o;
    o.syntaxes = string_list(syntaxes, "syntax");
    o.limits.max_input_bytes = ph::kDefaultMaxInputBytes;
    o.limits.max_occurrences = ph::kDefaultMaxOccurrences;
    o.limits.max_placeholder_bytes = ph::kDefaultMaxPlaceholderBytes;
    o.limits.max_nesting = ph::kDefaultMaxNesting;
    const auto found = engine([&] { return ph::detect(t, o); });
    py::tuple out(static_cast<Py_ssize_t>(found.size()));
    Py_ssize_t i = 0;
    for (const ph::Occurrence& occ : found) {
      PyObject* fields[9] = {
          PyTuple_GET_ITEM(table[0], static_cast<Py_ssize_t>(occ.syntax)),
          PyTuple_GET_ITEM(table[1], static_cast<Py_ssize_t>(occ.role)),
          PyTuple_GET_ITEM(table[2], static_cast<Py_ssize_t>(occ.value_type)),
          pb::new_str(occ.key, kKeep),
          PyLong_FromSize_t(occ.start),
          PyLong_FromSize_t(occ.end),
          new_offset(occ.key_start),
          new_offset(occ.key_end),
          pb::new_str(t.substr(occ.start, occ.end - occ.start), kKeep)};
      bool made = true;
      for (int k = 3; k < 9; ++k) made = made && fields[k] != nullptr;
      PyObject* record = made ? construct_record(cls, fields, 9) : nullptr;
      for (int k = 3; k < 9; ++k) Py_XDECREF(fields[k]);
      if (record == nullptr) throw py::error_already_set();
      PyTuple_SET_ITEM(out.ptr(), i++, record);
    }
    return out.release().ptr();
  });
}

// The engine's vocabulary texts, in its order: (syntaxes, roles, value types).
PyObject* vocabulary_fast(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (!arity("placeholder_vocabulary", nargs, 0)) return nullptr;
  return guarded([&]() -> PyObject* {
    const Vocabulary& n = vocabulary();
    py::tuple out(3);
    const std::vector<PyObject*>* lists[3] = {&n.syntaxes, &n.roles, &n.types};
    for (int k = 0; k < 3; ++k) {
      py::tuple part(static_cast<Py_ssize_t>(lists[k]->size()));
      for (std::size_t i = 0; i < lists[k]->size(); ++i)
        part[i] = py::reinterpret_borrow<py::object>((*lists[k])[i]);
      out[k] = part;
    }
    return out.release().ptr();
  });
}

PyMethodDef kFastMethods[] = {
    {"detect_occurrence_records",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detect_records_fast)),
     METH_FASTCALL,
     "Detection with default options and plain arguments, straight to occurrence records; "
     "NotImplemented when the arguments are not that plain."},
    {"placeholder_vocabulary",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vocabulary_fast)), METH_FASTCALL,
     "The engine's syntax, role and value type texts, in its order."},
    {"detect_placeholders",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detect_fast)), METH_FASTCALL,
     "Placeholders of a text: a list of (syntax, role, value type, key, start, end, key start, "
     "key end, text) with byte offsets into its UTF-8 form."},
    {"placeholder_occurrence_records",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&records_fast)), METH_FASTCALL,
     "Checks detection items and builds their occurrence records; None when an item is not as "
     "expected."},
    {nullptr, nullptr, 0, nullptr},
};

void bind_placeholder_detection(py::module_& mod) {
  if (PyModule_AddFunctions(mod.ptr(), kFastMethods) != 0) throw py::error_already_set();
  // The engine's vocabulary, in its order, so that the package's enumerations can be checked
  // against it.
  auto values = [](std::size_t count, auto value_of) {
    py::tuple out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = to_str(value_of(i));
    return out;
  };
  mod.attr("PLACEHOLDER_SYNTAXES") = values(
      ph::kSyntaxCount, [](std::size_t i) { return ph::syntax_value(static_cast<ph::Syntax>(i)); });
  mod.attr("PLACEHOLDER_ROLES") = values(
      ph::kRoleCount, [](std::size_t i) { return ph::role_value(static_cast<ph::Role>(i)); });
  mod.attr("PLACEHOLDER_VALUE_TYPES") = values(ph::kValueTypeCount, [](std::size_t i) {
    return ph::value_type_value(static_cast<ph::ValueType>(i));
  });
  mod.def(
      "canonicalize_placeholders",
      [](py::object text, py::object syntaxes, py::object flags, py::object auto_detect,
         py::object a, py::object b, py::object c, py::object d) {
        require_str(text, "text must be str");
        std::list<std::string> owned;
        const std::string_view t = engine_text(text, owned);
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        const auto r = engine([&] { return ph::canonicalize(t, o); });
        return py::make_tuple(to_str(r.text), to_str(r.signature));
      },
      "The canonical form of a text (placeholders as U+001F-marked ordinals) and its signature.");
  mod.def(
      "reform_placeholders",
      [](py::object cs, py::object ct, py::object qs, py::object syntaxes, py::object flags,
         py::object auto_detect, py::object a, py::object b, py::object c, py::object d) {
        for (const py::handle v : {cs, ct, qs}) require_str(v, "texts must be str");
        std::list<std::string> owned;
        const std::string_view s1 = engine_text(cs, owned), s2 = engine_text(ct, owned),
                               s3 = engine_text(qs, owned);
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        const auto r = engine([&] { return ph::reform(s1, s2, s3, o); });
        return py::make_tuple(to_str(r.text), py::bool_(r.changed), to_str(r.signature));
      },
      "A candidate translation with its placeholders rewritten to those of the query source: "
      "(text, changed, signature); a value error when that cannot be done.");
}

VARNU_INTERCHANGE_BINDING(bind_placeholder_detection);

}  // namespace
}  // namespace varnu::pyplaceholders
