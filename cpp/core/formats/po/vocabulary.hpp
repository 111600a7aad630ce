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

// Every gettext property's type begins so.
inline constexpr std::string_view kGettextPropPrefix = "x-po-";

// A unit property that carries a gettext comment, and the comment's kind (filed under the
// comment's po_comment_kind).
inline constexpr std::array<GettextProp, 2> kGettextCommentProps = {{
    {"x-po-translator-comment", "translator"},
    {"x-po-extracted-comment", "extracted"},
}};

// A header property (a TMX header `prop` type, an XLIFF header `prop-type`) of the gettext header
// and the document extension key it is filed under.
inline constexpr std::array<GettextProp, 5> kGettextHeaderProps = {{
    {"x-po-metadata-json", "po_metadata_json"},
    {"x-po-header-translator-comments", "po_header_translator_comments"},
    {"x-po-header-extracted-comments", "po_header_extracted_comments"},
    {"x-po-header-flags", "po_header_flags"},
    {"x-po-header-previous", "po_header_previous"},
}};

// The entry of `prop` in `table`, or null.
template <std::size_t N>
inline const GettextProp* find_prop(const std::array<GettextProp, N>& table, std::string_view prop) noexcept {
  for (const GettextProp& entry : table) {
    if (entry.prop == prop) return &entry;
  }
  return nullptr;
}

// The extension key of a gettext property, or null when `prop` is none.
inline const GettextProp* gettext_prop(std::string_view prop) noexcept { return find_prop(kGettextProps, prop); }

}  // namespace varnu::po
