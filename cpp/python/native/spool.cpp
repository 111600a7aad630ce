// The spool pragmas of the core, for the Python spools to open their databases with.

#include <pybind11/pybind11.h>

#include "core/spool/sqlite_spool.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

void bind_spool(py::module_& m) {
  py::tuple pragmas(std::size(varnu::spool::kPragmas));
  for (std::size_t i = 0; i < std::size(varnu::spool::kPragmas); ++i) pragmas[i] = py::str(varnu::spool::kPragmas[i]);
  m.attr("SPOOL_PRAGMAS") = pragmas;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_spool);
