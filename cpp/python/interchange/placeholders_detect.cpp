// Detection, canonical forms and re-forming through the placeholder engine: the arguments
// converted, the scan run without the GIL, the occurrences made into the package's records.

#include "interchange/placeholders.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/record_construct.hpp"
#include "common/record_slots.hpp"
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

// The common call of detection in one step, bound once to the package's record class and
// vocabulary members: plain arguments (a str text; syntaxes None or a tuple of plain texts and
// members of the syntax class; no flags, limits or auto-detect change), the scan, and the records
// made straight from the engine's occurrences. What every call would otherwise pay again is done
// once here: the members checked against the record class, the record's slots found, and a
// detector made for each choice of dialects and kept.
class OccurrenceDetector {
 public:
  // Kept detectors: callers pass a few choices of dialects again and again; beyond these, a
  // choice gets a detector of its own for the call.
  static constexpr std::size_t kKeptChoices = 32;

  OccurrenceDetector(PyObject* module, PyObject* cls, PyObject* syntax_cls, PyObject* const table[3])
      : module_(module), cls_(Py_NewRef(cls)), syntax_cls_(Py_NewRef(syntax_cls)) {
    for (int k = 0; k < 3; ++k) table_[k] = Py_NewRef(table[k]);
    try {
      slots_.emplace(cls, std::initializer_list<const char*>{
                              "syntax", "role", "value_type", "key", "start_byte", "end_byte",
                              "key_start_byte", "key_end_byte", "original_text"});
    } catch (const std::invalid_argument&) {
      // Not a slotted record of the model: its class is called for every occurrence.
    }
  }
  ~OccurrenceDetector() {
    Py_DECREF(cls_);
    Py_DECREF(syntax_cls_);
    for (PyObject* t : table_) Py_DECREF(t);
    for (Choice& c : choices_) Py_DECREF(c.key);
  }
  OccurrenceDetector(const OccurrenceDetector&) = delete;
  OccurrenceDetector& operator=(const OccurrenceDetector&) = delete;

  // Whether every member builds a record when called with the class's own checks: slots are then
  // filled with them without those checks. False with the error set otherwise.
  bool members_accepted() const {
    PyObject* zero = PyLong_FromLong(0);
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    bool ok = zero != nullptr && empty != nullptr;
    for (int k = 0; ok && k < 3; ++k) {
      for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(table_[k]); ++i) {
        PyObject* fields[9] = {PyTuple_GET_ITEM(table_[0], 0), PyTuple_GET_ITEM(table_[1], 0),
                               PyTuple_GET_ITEM(table_[2], 0), empty, zero, zero, Py_None, Py_None,
                               empty};
        fields[k] = PyTuple_GET_ITEM(table_[k], i);
        PyObject* record = construct_record(cls_, fields, 9);
        ok = record != nullptr;
        Py_XDECREF(record);
      }
    }
    Py_XDECREF(zero);
    Py_XDECREF(empty);
    return ok;
  }

  // The records of `text`; NotImplemented where the arguments are not that plain or another
  // library is loaded under this one's name (its functions then answer).
  PyObject* call(PyObject* text, PyObject* syntaxes) {
    PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), module_name());
    if (loaded != module_) {
      if (PyErr_Occurred()) return nullptr;
      Py_RETURN_NOTIMPLEMENTED;
    }
    if (!PyUnicode_CheckExact(text)) Py_RETURN_NOTIMPLEMENTED;
    std::unique_ptr<ph::Detector> own;
    const ph::Detector* detector = nullptr;
    if (!find_detector(syntaxes, detector, own)) return nullptr;
    if (detector == nullptr) Py_RETURN_NOTIMPLEMENTED;
    return guarded([&]() -> PyObject* {
      std::list<std::string> owned;
      const std::string_view t = engine_text(text, owned);
      // One buffer per thread: most calls then allocate no list of their own.
      thread_local std::vector<ph::Occurrence> found;
      engine([&] { detector->detect_into(t, found); });
      PyObject* out = records(t, found);
      // A buffer grown by a text with very many placeholders is not kept.
      if (found.capacity() > kKeptOccurrences) std::vector<ph::Occurrence>().swap(found);
      if (out == nullptr) throw py::error_already_set();
      return out;
    });
  }

 private:
  static constexpr std::size_t kKeptOccurrences = 1024;

  struct Choice {
    PyObject* key;  // the syntaxes tuple, held
    std::unique_ptr<ph::Detector> detector;
  };

  static PyObject* module_name() {
    static PyObject* name = PyUnicode_InternFromString("varnu._interchange_native");
    return name;
  }

  // Whether `syntaxes` holds only plain texts and members of the syntax class.
  bool plain_choice(PyObject* syntaxes) const {
    if (!PyTuple_CheckExact(syntaxes)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(syntaxes); ++i) {
      PyObject* item = PyTuple_GET_ITEM(syntaxes, i);
      // A member's text is its value; a str subclass of any other kind goes the general way.
      if (!PyUnicode_CheckExact(item) && reinterpret_cast<PyObject*>(Py_TYPE(item)) != syntax_cls_)
        return false;
    }
    return true;
  }

  // Two plain choices alike: the same texts in the same order (a member compares as its value).
  static bool same_choice(PyObject* a, PyObject* b) {
    const Py_ssize_t n = PyTuple_GET_SIZE(a);
    if (PyTuple_GET_SIZE(b) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* x = PyTuple_GET_ITEM(a, i);
      PyObject* y = PyTuple_GET_ITEM(b, i);
      if (x != y && PyUnicode_Compare(x, y) != 0) return false;
    }
    return true;
  }

  // The detector for `syntaxes`: kept, made and kept, or made into `own` for this call; null
  // (and true) where the choice is not plain. False with the error set where making it fails.
  bool find_detector(PyObject* syntaxes, const ph::Detector*& detector,
                     std::unique_ptr<ph::Detector>& own) {
    std::lock_guard lock(mutex_);
    if (syntaxes == Py_None) {
      if (automatic_ == nullptr && !make(syntaxes, automatic_)) return false;
      detector = automatic_.get();
      return true;
    }
    for (const Choice& c : choices_) {
      if (c.key == syntaxes) {
        detector = c.detector.get();
        return true;
      }
    }
    if (!plain_choice(syntaxes)) return true;
    for (const Choice& c : choices_) {
      if (same_choice(c.key, syntaxes)) {
        detector = c.detector.get();
        return true;
      }
    }
    std::unique_ptr<ph::Detector> made;
    if (!make(syntaxes, made)) return false;
    if (choices_.size() < kKeptChoices) {
      choices_.push_back({Py_NewRef(syntaxes), std::move(made)});
      detector = choices_.back().detector.get();
    } else {
      own = std::move(made);
      detector = own.get();
    }
    return true;
  }

  // A detector with the default limits for the plain choice `syntaxes` (or None).
  static bool make(PyObject* syntaxes, std::unique_ptr<ph::Detector>& out) {
    return guarded([&]() -> PyObject* {
             ph::Options o;
             o.syntaxes = string_list(syntaxes, "syntax");
             engine_step([&] { out = std::make_unique<ph::Detector>(o); });
             return Py_None;
           }) != nullptr;
  }

  // The record tuple of the occurrences found in `t`; null with the error set.
  PyObject* records(std::string_view t, const std::vector<ph::Occurrence>& found) const {
    PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(found.size()));
    if (out == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (const ph::Occurrence& occ : found) {
      PyObject* fields[9] = {
          Py_NewRef(PyTuple_GET_ITEM(table_[0], static_cast<Py_ssize_t>(occ.syntax))),
          Py_NewRef(PyTuple_GET_ITEM(table_[1], static_cast<Py_ssize_t>(occ.role))),
          Py_NewRef(PyTuple_GET_ITEM(table_[2], static_cast<Py_ssize_t>(occ.value_type))),
          pb::new_str(occ.key, kKeep),
          PyLong_FromSize_t(occ.start),
          PyLong_FromSize_t(occ.end),
          new_offset(occ.key_start),
          new_offset(occ.key_end),
          pb::new_str(t.substr(occ.start, occ.end - occ.start), kKeep)};
      PyObject* record;
      if (slots_) {
        // Each value is of its field's kind by construction (the members were checked against
        // the class), and none can lead back to the record: the slots take them over.
        record = slots_->make_atoms(fields);
      } else {
        bool made = true;
        for (PyObject* f : fields) made = made && f != nullptr;
        record = made ? construct_record(cls_, fields, 9) : nullptr;
        for (PyObject* f : fields) Py_XDECREF(f);
      }
      if (record == nullptr) {
        Py_DECREF(out);
        return nullptr;
      }
      PyTuple_SET_ITEM(out, i++, record);
    }
    return out;
  }

  PyObject* module_;  // the library this was made by; compared, never read
  PyObject* cls_;
  PyObject* syntax_cls_;
  PyObject* table_[3];  // syntax, role and value type members, in the engine's order
  std::optional<pb::RecordSlots> slots_;
  std::mutex mutex_;
  std::unique_ptr<ph::Detector> automatic_;  // syntaxes None
  std::vector<Choice> choices_;
};

// Calls reach an OccurrenceDetector through a function bound to the capsule that owns it.
constexpr const char* kDetectorCapsule = "varnu._interchange_native.OccurrenceDetector";

void release_detector(PyObject* capsule) {
  delete static_cast<OccurrenceDetector*>(PyCapsule_GetPointer(capsule, kDetectorCapsule));
}

PyObject* bound_detect(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("detect", nargs, 2)) return nullptr;
  auto* detector = static_cast<OccurrenceDetector*>(PyCapsule_GetPointer(self, kDetectorCapsule));
  if (detector == nullptr) return nullptr;
  return detector->call(args[0], args[1]);
}

PyMethodDef kBoundDetect = {
    "detect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bound_detect)),
    METH_FASTCALL,
    "detect(text, syntaxes): the occurrence records of text; NotImplemented when the arguments "
    "are not plain or another library is loaded under this one's name."};

// occurrence_detector(cls, syntax_cls, members): `members` holds three tuples, the syntax, role
// and value type members in the engine's vocabulary order (placeholder_vocabulary). Gives the
// bound detect(text, syntaxes), or None where the members or the class do not fit.
PyObject* occurrence_detector_fast(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (!arity("occurrence_detector", nargs, 3)) return nullptr;
  PyObject* cls = args[0];
  PyObject* syntax_cls = args[1];
  PyObject* members = args[2];
  const Py_ssize_t sizes[3] = {static_cast<Py_ssize_t>(ph::kSyntaxCount),
                               static_cast<Py_ssize_t>(ph::kRoleCount),
                               static_cast<Py_ssize_t>(ph::kValueTypeCount)};
  if (!PyType_Check(cls) || !PyType_Check(syntax_cls) || !PyTuple_Check(members) ||
      PyTuple_GET_SIZE(members) != 3) {
    Py_RETURN_NONE;
  }
  PyObject* table[3];
  for (int k = 0; k < 3; ++k) {
    table[k] = PyTuple_GET_ITEM(members, k);
    if (!PyTuple_CheckExact(table[k]) || PyTuple_GET_SIZE(table[k]) != sizes[k]) Py_RETURN_NONE;
  }
  return guarded([&]() -> PyObject* {
    auto detector = std::make_unique<OccurrenceDetector>(module, cls, syntax_cls, table);
    if (!detector->members_accepted()) {
      PyErr_Clear();
      Py_RETURN_NONE;
    }
    PyObject* capsule = PyCapsule_New(detector.get(), kDetectorCapsule, release_detector);
    if (capsule == nullptr) return nullptr;
    detector.release();
    PyObject* bound = PyCFunction_NewEx(&kBoundDetect, capsule, nullptr);
    Py_DECREF(capsule);
    return bound;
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
    {"occurrence_detector",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&occurrence_detector_fast)),
     METH_FASTCALL,
     "occurrence_detector(cls, syntax_cls, members): detection with default options and plain "
     "arguments, straight to records of cls; None when the class or members do not fit."},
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
