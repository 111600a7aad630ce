// The core's escapes and locale rules, for the Python side's copies of them to be checked
// against, and for callers that hold one text.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "core/text/escape.hpp"
#include "core/text/locales.hpp"
#include "core/xml/xml_stream.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

// The escaper is a template argument, so each instantiation is an ordinary function whose address
// `def` can bind. The escaper appends, and `out` starts empty, so the result holds this one text
// alone.
template <void (*Escape)(std::string&, std::string_view)>
py::str escaped(const std::string& value) {
  std::string out;
  Escape(out, value);
  // Decodes `out` as UTF-8. pybind11 also takes bytes for a std::string argument, so malformed
  // bytes that an escaper passes through raise here.
  return py::str(out);
}

void bind_text_rules(py::module_& m) {
  namespace ve = varnu::escape;
  m.def("escape_json_string", &escaped<ve::append_json_string>, py::arg("text"),
        "A JSON string literal, quotes included, non-ASCII kept.");
  m.def("escape_xml_text", &escaped<ve::append_xml_text>, py::arg("text"));
  m.def("escape_xml_attribute", &escaped<ve::append_xml_attribute>, py::arg("text"));
  m.def("escape_markup_text", &escaped<ve::append_markup_text>, py::arg("text"));
  m.def("escape_markup_attribute", &escaped<ve::append_markup_attribute>, py::arg("text"));
  m.def("escape_copy_text", &escaped<ve::append_copy_text>, py::arg("text"));
  // pybind11 converts the argument before the lambda runs, so None raises TypeError and never
  // reaches the locale code.
  m.def("canonical_locale", [](const std::string& tag) { return varnu::locales::canonical_locale(tag); },
        py::arg("tag"));
  m.def("base_language", [](const std::string& tag) { return varnu::locales::base_language(tag); },
        py::arg("tag"));
  m.def("normalize_locale", [](const std::string& tag) { return varnu::locales::normalize_locale(tag); },
        py::arg("tag"));
  m.def("xml_ended_inside", [](const std::string& element) { return varnu::xml::ended_inside_message(element); },
        py::arg("element"), "The refusal of an XML input that ends while `element` is still open.");
}

}  // namespace

// The binder has internal linkage, so it has to be registered from this same source file.
VARNU_NATIVE_BINDING(bind_text_rules);
