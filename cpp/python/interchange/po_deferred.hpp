#pragma once
// A PO unit's singular extensions and its comments as the reader keeps them until the field is
// first read (record_slots.hpp): the PO writer reads them in this form, so a catalogue read and
// written again makes no dict or Comment record per unit.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <vector>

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

}  // namespace varnu::pyinterchange
