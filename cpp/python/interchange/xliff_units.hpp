#pragma once
// The complex units of a whole XLIFF document, built natively from their fragments exactly as
// the Python extractor reads them. Units of a shape this builder leaves to the extractor (gettext
// data, plural forms, prefixed or namespaced inline markup, text that needs Unicode's case or
// white-space rules) are reported as not built.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/bindings.hpp"
#include "core/interchange/record_reader.hpp"
#include "interchange/tmx_units.hpp"

namespace varnu::pyinterchange {

class XliffUnitBuilder {
 public:
  // `target_locale`: the document's, used for units whose record names no target locale.
  XliffUnitBuilder(const pybind::ModelClasses& model, std::string version,
                   std::optional<std::string> target_locale);
  ~XliffUnitBuilder();

  // The unit's Data, or None when the extractor must read it.
  py::object build(const FragmentDoc& fragment, const interchange::Record& record);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnu::pyinterchange
