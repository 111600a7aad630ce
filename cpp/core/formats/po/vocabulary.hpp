#pragma once
// The gettext vocabulary that interchange files carry: a unit property (a TMX `prop` type, an
// XLIFF `context-type`) and the extension key the readers file its value under. Read by the TMX
// and XLIFF readers on both sides of the language line (exported to Python as GETTEXT_PROPS), and
// next by their writers.

#include <array>
#include <string_view>

namespace varnu::po {

struct GettextProp {
  std::string_view prop;
  std::string_view key;
};

inline constexpr std::array<GettextProp, 8> kGettextProps = {{
    {"x-po-msgid", "po_msgid"},
    {"x-po-msgctxt", "po_msgctxt"},
    {"x-po-msgid-plural", "po_msgid_plural"},
    {"x-po-plural-index", "gettext_index"},
    {"x-po-entry-index", "po_entry_index"},
    {"x-po-flags", "flags"},
    {"x-po-references", "references"},
    {"x-po-previous", "po_previous"},
}};

// The extension key of a gettext property, or null when `prop` is none.
inline const GettextProp* gettext_prop(std::string_view prop) noexcept {
  for (const GettextProp& entry : kGettextProps) {
    if (entry.prop == prop) return &entry;
  }
  return nullptr;
}

}  // namespace varnu::po
