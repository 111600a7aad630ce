// The status-word classifier of the core, for the Python side's checks and for callers that
// hold a word as text.

#include <pybind11/pybind11.h>

#include <string_view>

#include "core/text/status_words.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vt = varnu::text;

namespace {

void bind_status_words(py::module_& m) {
  m.def(
      "status_code",
      [](const py::str& word) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(word.ptr(), &size);
        if (utf8 == nullptr) {
          // A lone surrogate has no UTF-8 form, and no status word holds one.
          PyErr_Clear();
          return static_cast<int>(vt::StatusCode::None);
        }
        return static_cast<int>(vt::status_code(std::string_view(utf8, static_cast<std::size_t>(size))));
      },
      py::arg("word"), "The status code of one status word (0: no status).");
  py::tuple words(vt::kStatusWords.size());
  for (std::size_t i = 0; i < vt::kStatusWords.size(); ++i) {
    const auto& entry = vt::kStatusWords[i];
    words[i] = py::make_tuple(py::str(entry.word.data(), entry.word.size()),
                              static_cast<int>(entry.code));
  }
  m.attr("STATUS_WORDS") = words;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_status_words);
