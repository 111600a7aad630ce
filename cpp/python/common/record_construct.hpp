// Construction of a registered record from C++ code in another extension module: the values
// are the record's fields in declaration order, checked exactly as a call of the class checks
// them. The record module publishes it as a capsule under kRecordConstructCapsule.
#pragma once

#include <Python.h>

namespace varnu::pybind {

inline constexpr const char* kRecordConstructCapsule = "varnu._native._record_construct";

// New reference, or null with the error set; a class that is not registered is called.
using RecordConstruct = PyObject* (*)(PyObject* cls, PyObject* const* values, Py_ssize_t count);

}  // namespace varnu::pybind
