#pragma once
// The comparison form of a translation-memory source after its placeholders were made marks:
// every character case-folded (full folding), every whitespace run made one space, the ends
// trimmed, and the placeholder mark U+001F kept in place as an ordinary character. The folding
// and the whitespace set are the host interpreter's (str.casefold, str.split), so that rows
// written here and there compare equal.

#include <string>
#include <string_view>

namespace varnu::tm {

// The Unicode version the folding table was made from.
std::string_view case_fold_unicode_version() noexcept;

// Appends the match-text form of UTF-8 `text` to `out`; false (with `out` holding a partial
// result) when `text` is not well-formed UTF-8.
bool append_match_text(std::string_view text, std::string& out);

}  // namespace varnu::tm
