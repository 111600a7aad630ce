#pragma once
// The XLIFF vocabulary the reader, the unit builder and the writers share: the status word of a
// unit's state, by version, the state a status word is written with, and the names a converted
// gettext catalogue carries.

#include <array>
#include <string_view>

namespace varnu::xliff {

struct StateStatus {
  std::string_view state;   // lower case
  std::string_view status;  // a status word
};

// An XLIFF 1.2 target's `state` and its status word.
inline constexpr std::array<StateStatus, 8> kV1States = {{
    {"final", "approved"},
    {"signed-off", "approved"},
    {"translated", "translated"},
    {"needs-review-translation", "translated"},
    {"needs-review-adaptation", "reviewed"},
    {"needs-review-l10n", "reviewed"},
    {"new", "new"},
    {"needs-translation", "new"},
}};

// An XLIFF 2.x segment's `state` ("initial" when missing) and its status word.
inline constexpr std::array<StateStatus, 4> kV2States = {{
    {"final", "approved"},
    {"reviewed", "reviewed"},
    {"translated", "translated"},
    {"initial", "new"},
}};

// The `restype` of a group holding one gettext entry's plural forms.
inline constexpr std::string_view kPluralGroupRestype = "x-gettext-plurals";
// The `from` of a note holding a translator's comment; any other note is an extracted one.
inline constexpr std::string_view kTranslatorNoteFrom = "po-translator";
// The `context-type` of a plural group's context holding an extracted comment.
inline constexpr std::string_view kExtractedCommentContext = "x-po-autocomment";

template <std::size_t N>
constexpr std::string_view state_status(const std::array<StateStatus, N>& table, std::string_view state) noexcept {
  for (const StateStatus& row : table)
    if (row.state == state) return row.status;
  return "unknown";
}

// An XLIFF 1.2 target's `state`, lower case, to a status word.
constexpr std::string_view v1_state_status(std::string_view state) noexcept { return state_status(kV1States, state); }

// An XLIFF 2.x segment's `state`, lower case ("initial" when missing), to a status word.
constexpr std::string_view v2_state_status(std::string_view state) noexcept { return state_status(kV2States, state); }

// The `state` an XLIFF 1.2 target is written with for a status word; empty for none.
constexpr std::string_view v1_written_state(std::string_view status) noexcept {
  if (status == "approved") return "final";
  if (status == "reviewed") return "needs-review-l10n";
  if (status == "translated") return "translated";
  if (status == "new") return "new";
  if (status == "draft" || status == "rejected") return "needs-translation";
  return {};
}

}  // namespace varnu::xliff
