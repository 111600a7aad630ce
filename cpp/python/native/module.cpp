/*
 * Fills the _native module on import: engine errors first, then the binders.
 */
#include <pybind11/pybind11.h>

#include <string>

#include "core/version.hpp"
#include "registry.hpp"

PYBIND11_MODULE(_native, m) {
  m.doc() = "varnu's own C++ engines";
  m.attr("__version__") = std::string(varnu::kVersion);
  varnu::pybind::register_engine_errors(m);
  // An exception that escapes here fails the whole import with ImportError.
  varnu::pybind::run_binders<varnu::pybind::NativeModule>(m);
}
