#pragma once
// Whole-document loads build many records that hold no reference cycles; letting the cyclic
// collector rescan the growing document while it is built only costs time. A pause restores
// the collector's state when it ends.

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

  // Hands every tracked object to the collector's oldest generation, where a whole document
  // belongs once built: the first young collection after the pause would otherwise scan each
  // of its records. Skipped while the program keeps objects frozen, which this would release.
  static void age_built_objects() {
    const pybind11::module_ gc = pybind11::module_::import("gc");
    if (gc.attr("get_freeze_count")().cast<long>() != 0) return;
    gc.attr("freeze")();
    gc.attr("unfreeze")();
  }

 private:
  bool was_enabled_;
};

}  // namespace varnu::pybind
