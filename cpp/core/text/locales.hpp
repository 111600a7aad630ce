#pragma once
// Locale codes as the readers report them, beside python/varnu/_locales.py, which holds the same
// rules for the Python side (the two are checked against each other by one table of cases).
// ASCII case mapping only: language tags are ASCII.

#include <string>
#include <string_view>

namespace varnu::locales {

// The canonical form of a language tag: "_" read as "-", the language lower case, two-letter
// subtags upper case, four-letter subtags title case, anything else as written.
std::string canonical_locale(std::string_view tag);
// The language subtag: the text before the first "-" or "_", lower case.
std::string base_language(std::string_view tag);
// The comparable form of a tag: "_" read as "-", lower case ("pt_BR" gives "pt-br").
std::string normalize_locale(std::string_view tag);
// Whether two tags are spellings of one locale: equal in their comparable forms.
bool same_locale(std::string_view left, std::string_view right);

}  // namespace varnu::locales
