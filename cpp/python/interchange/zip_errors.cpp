// A package read here that is no ZIP archive raises the one BadZipArchive, the class the ZIP
// binding of varnu._native defines and callers catch: the host forms are each module's own.

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "core/zip/archive.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vz = varnu::zip;
namespace vb = varnu::pybind;

namespace {

void bind_zip_errors(py::module_& m) {
  (void)m;
  // Every ZIP error but the system's (the table's OSError) is a BadZipArchive, as in _native.
  vb::add_host_form<vz::ZipError>(+[](const vz::ZipError& e) -> py::object {
    if (e.code() == varnu::ErrorCode::Os) return {};
    // Looked up when first raised, so that loading this module does not load the other.
    static PyObject* bad_archive =
        py::object(py::module_::import("varnu._native").attr("BadZipArchive")).release().ptr();
    return vb::host_exception(bad_archive, e);
  });
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_zip_errors);
