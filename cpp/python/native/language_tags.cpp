// Canonical locale tags over the host's language codes, and the locale roots of a resource file
// read with them: bound with the writers, since the tabular rules of both sides use the tags.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/json_i18n_binding.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace ji = varnu::json_i18n;
namespace vb = varnu::pybind;

using namespace varnu::pyjson_i18n;

namespace {

class LanguageTagsObject {
 public:
  explicit LanguageTagsObject(const py::iterable& codes) : tags_(to_codes(codes)) {}
  py::str normalize(const py::object& value) const {
    if (!PyUnicode_Check(value.ptr())) vb::raise_type_error("str", value);
    std::u32string points;
    vb::to_code_points(value, points);
    return text_object(tags_.normalize(points));
  }
  const ji::LanguageTags& tags() const { return tags_; }

 private:
  static std::vector<std::string> to_codes(const py::iterable& codes) {
    std::vector<std::string> out;
    for (const py::handle c : codes) out.push_back(text_arg(c));
    return out;
  }
  ji::LanguageTags tags_;
};

py::list inspect_roots(const py::object& filepath, const LanguageTagsObject& tags) {
  const std::string path = path_arg(filepath);
  std::vector<ji::LocaleRootInfo> roots;
  try {
    py::gil_scoped_release release;
    roots = ji::inspect_locale_roots(path, tags.tags());
  } catch (...) {
    raise_failure(std::current_exception(), {}, path);
  }
  py::list out;
  for (const auto& root : roots) {
    out.append(py::make_tuple(text_object(root.locale), text_object(root.member_name),
                              root.occurrence));
  }
  return out;
}

void bind_language_tags(py::module_& m) {
  add_host_forms();
  vb::NativeClass<LanguageTagsObject>(m, "LanguageTags",
                                      "Canonical locale tags over a set of language codes.")
      .def(py::init<const py::iterable&>(), py::arg("codes"))
      .def("normalize", &LanguageTagsObject::normalize, py::arg("value"));
  m.def("json_i18n_inspect_roots", &inspect_roots, py::arg("filepath"), py::arg("tags"));
}

}  // namespace

VARNU_NATIVE_BINDING(bind_language_tags);
