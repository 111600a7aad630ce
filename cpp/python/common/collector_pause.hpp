#pragma once
// Whole-document loads build many records that hold no reference cycles; letting the cyclic
// collector rescan the growing document while it is built only costs time. A pause restores
// the collector's state when it ends. It moves no object between the collector's generations:
// the program's own objects stay where they were, and the records of a document keep themselves
// out of the collector's view (record_construct.hpp).

#include <pybind11/pybind11.h>

namespace varnu::pybind {

class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace varnu::pybind
