#include <pybind11/pybind11.h>

#include <string>

#include "core/version.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
  m.doc() = "varnu's own C++ engines";
  m.attr("__version__") = std::string(varnu::kVersion);
}
