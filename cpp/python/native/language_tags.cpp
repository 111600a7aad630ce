// Canonical locale tags over the host's language codes, for the tabular rules both sides use
// (the readers take the codes themselves as plain data).

#include <pybind11/pybind11.h>

#include <string>

#include "common/json_i18n_binding.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace ji = varnu::json_i18n;
namespace vb = varnu::pybind;

using namespace varnu::pyjson_i18n;

namespace {

class LanguageTagsObject {
 public:
  explicit LanguageTagsObject(const py::iterable& codes) : tags_(tags_of(codes)) {}
  py::str normalize(const py::object& value) const {
    if (!PyUnicode_Check(value.ptr())) vb::raise_type_error("str", value);
    std::u32string points;
    vb::to_code_points(value, points);
    return text_object(tags_.normalize(points));
  }

 private:
  ji::LanguageTags tags_;
};

void bind_language_tags(py::module_& m) {
  vb::NativeClass<LanguageTagsObject>(m, "LanguageTags",
                                      "Canonical locale tags over a set of language codes.")
      .def(py::init<const py::iterable&>(), py::arg("codes"))
      .def("normalize", &LanguageTagsObject::normalize, py::arg("value"));
}

}  // namespace

VARNU_NATIVE_BINDING(bind_language_tags);
