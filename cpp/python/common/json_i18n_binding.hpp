#pragma once
// What the JSON resource-file bindings share: the walkers, the index and the root inspection are
// bound with the other readers (varnu._interchange_native), the writer and the regeneration with
// the writers (varnu._native); each module registers the host forms.

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/json_errors.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "core/formats/json_i18n/json_i18n.hpp"

namespace varnu::pyjson_i18n {

namespace py = pybind11;
namespace ji = varnu::json_i18n;
namespace vj = varnu::json;
namespace vb = varnu::pybind;

// Names and texts may hold lone surrogates from JSON escapes: they travel in three-byte form.
inline py::str text_object(std::string_view s) { return vb::to_str(s, vb::Surrogates::Keep); }

inline std::string text_arg(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) vb::raise_type_error("str", value);
  return vb::to_utf8(value, vb::Surrogates::Keep);
}

// The language codes that make member names into locale tags, handed in as Python data (the
// tabular layout's own list), so that neither module needs the other's objects.
inline ji::LanguageTags tags_of(py::handle codes) {
  std::vector<std::string> out;
  for (const py::handle c : py::reinterpret_borrow<py::iterable>(codes)) out.push_back(text_arg(c));
  return ji::LanguageTags(std::move(out));
}

// A file name: a str without NUL bytes.
inline std::string path_arg(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) vb::raise_type_error("str", value);
  return vb::fs_path(value).native;
}

// An engine failure raised again, most of them as the module's host forms make them. Two need
// what only this call knows, so they stay here: a syntax error of a reader the binding shares
// (its document is the reader's chunk when the error is raised) and an OS error, which names the
// file the caller handed in, also when the index's spill log is what failed (the caller knows
// no other file; '' where it handed in none).
[[noreturn]] inline void raise_failure(std::exception_ptr failure, const std::u32string& chunk,
                                const std::string& path) {
  try {
    std::rethrow_exception(failure);
  } catch (const ji::WalkError&) {
    throw;  // it carries its chunk
  } catch (const vj::StreamError& e) {
    vb::raise_json_stream_error(e, vb::to_str(chunk));
  } catch (const varnu::probes::OsError& e) {
    vb::raise_os_error(e.errno_value(), vb::to_str(path, vb::Surrogates::Escape));
  }
}

inline void add_host_forms() {
  vb::add_host_form<ji::WalkError>(+[](const ji::WalkError& e) {
    return vb::json_stream_error(e, vb::to_str(e.chunk));
  });
  vb::add_host_form<ji::UndecodableString>(+[](const ji::UndecodableString& e) {
    // The host decoder judges the string and makes its own error.
    return vb::raised_by([&] {
      py::module_::import("json").attr("loads")(text_object(e.raw));
      throw std::logic_error("a JSON string was refused that the host decoder accepts");
    });
  });
  vb::add_host_form<ji::InvalidUtf8>(+[](const ji::InvalidUtf8& e) {
    return vb::raised_by([&] {
      vb::raise_decode_error(e.bytes, static_cast<Py_ssize_t>(e.start),
                             static_cast<Py_ssize_t>(e.end), py::str(e.reason), "JSON",
                             vb::to_str(e.path(), vb::Surrogates::Escape), e.line);
    });
  });
}

}  // namespace varnu::pyjson_i18n
