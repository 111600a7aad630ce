#pragma once
// The unit lookup the regeneration passes share when a whole document's unit map is at hand:
// a record's unit found in the map here, checked as the Python lookup checks it, its source
// compared with the record's and its replacement text taken by the one target rule, so that a
// unit without markup never reaches Python.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/model.hpp"
#include "common/targets.hpp"
#include "common/text.hpp"
#include "common/unit_view.hpp"

namespace varnu::pybind::regen {

namespace py = pybind11;

inline py::object optional_str(const std::optional<std::string>& value) {
  if (!value) return py::none();
  return to_str(*value);
}

// The units of a whole document, looked up as the Python lookup does: the map's entry under the
// id, exactly a Data, checked for markup (which also checks its per-locale targets).
class NativeUnits {
 public:
  // `units` is the document's own dict, or None for a document looked up in Python only;
  // `locale_of` the XML passes' locale rule (None elsewhere); `made_up_key(units, id)` the key
  // under which a whole read stored the unit whose id it made up, for a map where such an id
  // may have moved (None elsewhere).
  NativeUnits(py::object units, py::object locale_of, py::object made_up_key = py::none())
      : units_(std::move(units)), locale_of_(std::move(locale_of)), made_up_key_(std::move(made_up_key)) {}

  bool active() const { return !units_.is_none(); }
  // Whether a record's id found a unit here.
  bool matched() const { return matched_; }
  // The records kept because the unit under their id holds another source text.
  std::size_t kept() const { return kept_; }

  // With the GIL. Whether `unit` may be the unit of a record whose source reads `text` (any
  // unit may when the record holds no source); a record whose source is another unit's is
  // counted as kept.
  bool is_record_unit(py::handle unit, std::optional<std::string_view> text) {
    if (!text) return true;
    bool pending = false;
    PyObject* source = targets::field(unit.ptr(), unit_fields().source, "source", pending);
    if (source == nullptr) throw py::error_already_set();
    const py::object owned = py::reinterpret_steal<py::object>(source);
    if (PyUnicode_Check(source) && utf8_view(owned) == *text) return true;
    ++kept_;
    return false;
  }

  // With the GIL. The unit under `key` (a str), or None when the map has no such key; `tagged`
  // says whether it carries markup. Errors are raised.
  py::object find(py::handle key, bool& tagged) {
    PyObject* unit = PyDict_GetItemWithError(units_.ptr(), key.ptr());
    if (unit == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    matched_ = true;
    const ModelClasses* m = model_classes();
    if (m == nullptr) throw py::error_already_set();
    if (Py_TYPE(unit) != reinterpret_cast<PyTypeObject*>(m->Data)) {
      set_type_error(targets::kData, unit);
      throw py::error_already_set();
    }
    const int has = targets::has_tags(unit);
    if (has < 0) throw py::error_already_set();
    tagged = has == 1;
    return py::reinterpret_borrow<py::object>(unit);
  }

  py::object find(const std::string& unit_id, bool& tagged) { return find(to_str(unit_id), tagged); }

  // With the GIL. The key of the record whose id was made up by the reader's rule (`made_up`)
  // or is its own: a made-up id that a unit of the file also carries names that unit, and the
  // read moved the made-up one to a key of its own, which is found by the reader's rule only
  // when the map holds any such key (the id followed by "#2").
  py::str key_of(const std::string& unit_id, bool made_up) {
    py::str key = to_str(unit_id);
    if (!made_up || made_up_key_.is_none() || !active()) return key;
    const py::str moved = to_str(unit_id + "#2");
    const int holds = PyDict_Contains(units_.ptr(), moved.ptr());
    if (holds < 0) throw py::error_already_set();
    if (holds == 0) return key;
    const py::object found = made_up_key_(units_, key);
    if (!PyUnicode_Check(found.ptr())) raise_type_error("str", found);
    return py::reinterpret_borrow<py::str>(found);
  }

  // With the GIL. The lookup of a language from Python's locale rule: None for a language that
  // is never rewritten, False for the source language, else (locale, whether the unit's own
  // target serves it, the locale's comparable form or None). Kept per
  // language; a file naming more languages than the bound asks again for the ones past it.
  py::object locale_of(const std::string& language) {
    const auto found = locales_.find(language);
    if (found != locales_.end()) return found->second;
    py::object chosen = locale_of_(to_str(language));
    if (!chosen.is_none() && chosen.ptr() != Py_False &&
        (!PyTuple_Check(chosen.ptr()) || PyTuple_GET_SIZE(chosen.ptr()) != 3))
      raise_type_error("tuple", chosen);
    if (locales_.size() >= kMaxLocales) locales_.clear();
    return locales_.emplace(language, std::move(chosen)).first->second;
  }

  // The same for an XLIFF file's target language (absent for a file without one), which
  // always gives a pair; the decision of the last file is kept (records come file by file).
  py::object file_locale(const std::optional<std::string>& language) {
    if (!file_chosen_.is_none() && language == file_language_) return file_chosen_;
    py::object chosen = locale_of_(optional_str(language));
    if (!PyTuple_Check(chosen.ptr()) || PyTuple_GET_SIZE(chosen.ptr()) != 2) raise_type_error("tuple", chosen);
    file_language_ = language;
    file_chosen_ = std::move(chosen);
    return file_chosen_;
  }

  // With the GIL. The text that replaces the target of `unit` for the locale `chosen` (a pair
  // from `locale_of`): the model's own target rule, or None to keep the original's.
  py::object replacement(py::handle unit, py::handle chosen) {
    const int serves = PyObject_IsTrue(PyTuple_GET_ITEM(chosen.ptr(), 1));
    if (serves < 0) throw py::error_already_set();
    return replacement(unit, PyTuple_GET_ITEM(chosen.ptr(), 0), serves == 1);
  }

  // The same for a lookup `locale` (a str or None) and whether the unit's own target serves it.
  static py::object replacement(py::handle unit, PyObject* locale, bool serves) {
    if (locale != Py_None && !serves) {
      PyObject* selected = targets::selected_target(unit.ptr(), locale);
      if (selected == nullptr) throw py::error_already_set();
      const bool none = selected == Py_None;
      Py_DECREF(selected);
      if (none) return py::none();
    }
    PyObject* text = targets::target_text(unit.ptr(), locale);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
  }

 private:
  // Languages whose locale decision is kept; a real file names a handful.
  static constexpr std::size_t kMaxLocales = 256;

  bool matched_ = false;
  std::size_t kept_ = 0;

  py::object units_;
  py::object locale_of_;
  py::object made_up_key_;
  std::unordered_map<std::string, py::object> locales_;
  std::optional<std::string> file_language_;
  py::object file_chosen_ = py::none();
};

}  // namespace varnu::pybind::regen
