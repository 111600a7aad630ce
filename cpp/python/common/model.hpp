#pragma once
// The document model's Python classes, as every binding sees them: imported by name on first
// use and kept for the process, so the library never depends on how the records are written.

#include <pybind11/pybind11.h>

#include "common/once.hpp"

namespace varnu::pybind {

struct ModelClasses {
  // varnu.data.structure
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
  PyObject* TranslationStatus = nullptr;
  PyObject* PluralCategory = nullptr;
  PyObject* BaseStructure = nullptr;
  // varnu.data.tag_types
  PyObject* TieData = nullptr;
  PyObject* TieType = nullptr;
};

namespace model_detail {

inline bool load(ModelClasses& m) {
  struct Entry {
    const char* module;
    const char* name;
    PyObject** slot;
  };
  const Entry entries[] = {
      {"varnu.data.structure", "Data", &m.Data},
      {"varnu.data.structure", "TargetData", &m.TargetData},
      {"varnu.data.structure", "Plural", &m.Plural},
      {"varnu.data.structure", "Meta", &m.Meta},
      {"varnu.data.structure", "Origin", &m.Origin},
      {"varnu.data.structure", "Comment", &m.Comment},
      {"varnu.data.structure", "AdjacentContext", &m.AdjacentContext},
      {"varnu.data.structure", "Tags", &m.Tags},
      {"varnu.data.structure", "TargetTags", &m.TargetTags},
      {"varnu.data.structure", "TextPart", &m.TextPart},
      {"varnu.data.structure", "CodePart", &m.CodePart},
      {"varnu.data.structure", "TranslationStatus", &m.TranslationStatus},
      {"varnu.data.structure", "PluralCategory", &m.PluralCategory},
      {"varnu.data.structure", "BaseStructure", &m.BaseStructure},
      {"varnu.data.tag_types", "TieData", &m.TieData},
      {"varnu.data.tag_types", "TieType", &m.TieType},
  };
  for (const Entry& e : entries) {
    if ((*e.slot = import_attribute(e.module, e.name)) == nullptr) return false;
  }
  return true;
}

}  // namespace model_detail

// The classes, or nullptr with the import error set.
inline const ModelClasses* model_classes() {
  static Once<ModelClasses> once;
  return once.get(model_detail::load);
}

// The same for code that reports errors by throwing.
inline const ModelClasses& require_model_classes() {
  const ModelClasses* m = model_classes();
  if (m == nullptr) throw pybind11::error_already_set();
  return *m;
}

}  // namespace varnu::pybind
