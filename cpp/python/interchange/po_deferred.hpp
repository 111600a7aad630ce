#pragma once
// A PO unit's singular extensions and its comments as the reader keeps them until the field is
// first read (record_slots.hpp): the PO writer reads them in this form, so a catalogue read and
// written again makes no dict or Comment record per unit.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "common/record_construct.hpp"
#include "core/formats/po/units.hpp"

namespace varnu::pyinterchange {

struct PoDeferredExtensions {
  po::TextPairs pairs;
  // The unit's source str when it is also its msgid (a str: nothing tracked); the kMsgid pair
  // then holds no text of its own.
  pybind11::object msgid;

  // The extensions dict (a new reference, or null with the error set).
  PyObject* make() const;
};

struct PoDeferredComments {
  std::vector<po::UnitComment> items;

  // The list of Comment records (a new reference, or null with the error set).
  PyObject* make() const;
};

// The make functions of the two forms as the reader's module made them. A form's make function
// tells its kind, and the writer is bound in another module, whose own instances of the make
// functions differ: it asks the reader's module for these, once (a capsule).
struct PoPackedForms {
  pybind::DeferredMake extensions = nullptr;
  pybind::DeferredMake comments = nullptr;
};

inline constexpr const char* kPoPackedFormsCapsule = "varnu._interchange_native._po_packed_forms";

}  // namespace varnu::pyinterchange
