#include <pybind11/pybind11.h>

#include <string>

#include "core/version.hpp"
#include "registry.hpp"

PYBIND11_MODULE(_interchange_native, m) {
  m.doc() = "varnu interchange backend: native readers, writers and conversions";
  m.def("backend_version", [] { return std::string(varnu::interchange_backend_version()); },
        "Name and release of the interchange backend.");
  varnu::pybind::register_engine_errors(m);
  varnu::pybind::run_binders<varnu::pybind::InterchangeModule>(m);
}
