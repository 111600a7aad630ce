#pragma once
// The XLIFF unit builder: the element of a complex record (a 1.2 `trans-unit`, a 2.x `unit`) read
// into a plain unit with the rules of the element road (the host's lxml reading, which stays as
// its differential oracle). Units of a shape the builder leaves to the element road (gettext
// data, plural forms, prefixed or namespaced inline markup, text that needs Unicode's case or
// white-space rules) are not built.

#include <libxml/tree.h>

#include <optional>
#include <string>

#include "core/interchange/record_reader.hpp"
#include "core/interchange/unit.hpp"

namespace varnu::xliff {

class UnitBuilder {
 public:
  // `target_locale`: the document's, for units whose record names no target locale.
  UnitBuilder(std::string version, std::optional<std::string> target_locale);

  // The unit of the record's element `root`, or nullopt when the element road must read it.
  std::optional<interchange::Unit> build(const xmlNode* root, const interchange::Record& record) const;

 private:
  std::string version_;
  bool v1_;
  std::optional<std::string> target_locale_;
};

}  // namespace varnu::xliff
