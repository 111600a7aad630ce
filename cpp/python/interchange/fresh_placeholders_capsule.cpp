// FreshUnitPlaceholders offered to the readers of varnu._native through a capsule
// (common/fresh_placeholders_api.hpp): their units are projected by this library's engine and
// records, as a PO unit is.

#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "common/fresh_placeholders_api.hpp"
#include "core/placeholders/projection.hpp"
#include "interchange/fresh_placeholders.hpp"
#include "interchange/placeholders.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace varnu::pyinterchange {
namespace {

// Puts a C-style function table over the placeholder projection so that another extension module
// can call it through a capsule. A caller opens a projector, scans units into it, asks for their
// tags by index, clears it between groups of units and closes it at the end. Tags come either
// directly, with the GIL, or in two steps: packed without the GIL, then unpacked with it. The
// projector holds the scanned units and the text of the last refusal, so pointers handed out from
// it do not outlive it.
struct Projector {
  explicit Projector(const py::object& syntaxes) : units(syntaxes) {}
  FreshUnitPlaceholders units;
  std::string message;
};

// Host errors are set before returning null; nothing is thrown across the capsule.
void set_error() {
  // Rethrows the exception being handled, so this may only be called from inside a catch block.
  // The pybind11 types and bad_alloc come before std::exception, their base, which would otherwise
  // turn a host error into a plain RuntimeError.
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

void* open_projector(PyObject* syntaxes) {
  try {
    // The caller owns the result and gives it back through close_projector; `syntaxes` stays the
    // caller's reference.
    return new Projector(py::reinterpret_borrow<py::object>(syntaxes));
  } catch (...) {
    set_error();
    return nullptr;
  }
}

void close_projector(void* projector) { delete static_cast<Projector*>(projector); }

void clear_projector(void* projector) { static_cast<Projector*>(projector)->units.clear(); }

// Runs without the GIL, so a refusal comes back as text and no host error is set. Null means
// success here, the reverse of the functions that return objects.
const char* scan_unit(void* projector, const char* flags, Py_ssize_t flags_size, const char* source,
                      Py_ssize_t source_size, const char* target, Py_ssize_t target_size) {
  Projector& p = *static_cast<Projector*>(projector);
  const auto view = [](const char* s, Py_ssize_t n) {
    return std::string_view(s, static_cast<std::size_t>(n));
  };
  try {
    // A null target means the unit has none, while a non-null one of size 0 is a target with empty
    // text.
    p.units.scan(view(flags, flags_size), view(source, source_size),
                 target == nullptr ? std::nullopt : std::optional<std::string_view>(view(target, target_size)));
    return nullptr;
  } catch (const varnu::placeholders::PlaceholderError& e) {
    p.message = e.what();
  } catch (const std::bad_alloc&) {
    p.message = "out of memory";
  }
  // Borrowed from the projector: a later refusal overwrites it and closing frees it.
  return p.message.c_str();
}

PyObject* unit_deferred_tags(void* projector, Py_ssize_t index) {
  try {
    // release() passes the new reference to the caller; a unit without placeholders gives None, so
    // null is left to mean an error.
    return static_cast<Projector*>(projector)->units.deferred_tags(static_cast<std::size_t>(index)).release().ptr();
  } catch (...) {
    set_error();
    return nullptr;
  }
}

// Size 0 means no placeholder and -1 a failure, with no host error set because the GIL is not
// held. The bytes belong to the projector and last until the next pack or clear, so a caller
// keeping them longer must copy them.
Py_ssize_t pack_unit(void* projector, Py_ssize_t index, const char** bytes) {
  try {
    const std::string_view packed = static_cast<Projector*>(projector)->units.packed(static_cast<std::size_t>(index));
    *bytes = packed.data();
    return static_cast<Py_ssize_t>(packed.size());
  } catch (const std::exception&) {
    return -1;
  }
}

PyObject* unpack_unit(const char* bytes, Py_ssize_t size) {
  try {
    // Needs no projector, since the packed bytes carry their own copy of the texts.
    return FreshUnitPlaceholders::unpacked(std::string_view(bytes, static_cast<std::size_t>(size))).release().ptr();
  } catch (...) {
    set_error();
    return nullptr;
  }
}

int resolves_to_text(PyObject* record, Py_ssize_t offset) {
  return pyplaceholders::packed_resolves_to_text(record, offset) ? 1 : 0;
}

int reduced_tags(PyObject* unit, Py_ssize_t unit_offset, PyObject* target, Py_ssize_t target_offset,
                 PyObject** form) {
  try {
    return pyplaceholders::packed_reduced(unit, unit_offset, target, target_offset, form);
  } catch (...) {
    set_error();
    return -1;
  }
}

PyObject* resolve_unit(PyObject* data) {
  try {
    return pyplaceholders::resolve_data(py::reinterpret_borrow<py::object>(data)).release().ptr();
  } catch (...) {
    set_error();
    return nullptr;
  }
}

void bind_fresh_placeholders_capsule(py::module_& m) {
  // Static because the capsule stores only this address and has no destructor; the table must
  // outlive every importer's use of it.
  static pybind::FreshPlaceholdersApi api;
  api.open = &open_projector;
  api.close = &close_projector;
  api.clear = &clear_projector;
  api.scan = &scan_unit;
  api.deferred_tags = &unit_deferred_tags;
  api.pack = &pack_unit;
  api.unpack = &unpack_unit;
  api.resolves_to_text = &resolves_to_text;
  api.part_positions = &pyplaceholders::part_positions;
  api.resolve_unit = &resolve_unit;
  api.reduced_tags = &reduced_tags;
  api.unprojected_tags = &pyplaceholders::unprojected_tags;
  PyObject* capsule = PyCapsule_New(&api, pybind::kFreshPlaceholdersCapsule, nullptr);
  if (capsule == nullptr) throw py::error_already_set();
  m.add_object("_fresh_placeholders", py::reinterpret_steal<py::object>(capsule));
}

VARNU_INTERCHANGE_BINDING(bind_fresh_placeholders_capsule);

}  // namespace
}  // namespace varnu::pyinterchange
