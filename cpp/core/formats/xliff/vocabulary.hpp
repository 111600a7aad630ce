#pragma once
// The XLIFF vocabulary the reader and the unit builder (and next the writer) share: the status
// word of a unit's state, by version.

#include <string_view>

namespace varnu::xliff {

// An XLIFF 1.2 target's `state`, lower case, to a status word.
constexpr std::string_view v1_state_status(std::string_view state) noexcept {
  if (state == "final" || state == "signed-off") return "approved";
  if (state == "translated" || state == "needs-review-translation") return "translated";
  if (state == "needs-review-adaptation" || state == "needs-review-l10n") return "reviewed";
  if (state == "new" || state == "needs-translation") return "new";
  return "unknown";
}

// An XLIFF 2.x segment's `state`, lower case ("initial" when missing), to a status word.
constexpr std::string_view v2_state_status(std::string_view state) noexcept {
  if (state == "final") return "approved";
  if (state == "reviewed") return "reviewed";
  if (state == "translated") return "translated";
  if (state == "initial") return "new";
  return "unknown";
}

}  // namespace varnu::xliff
