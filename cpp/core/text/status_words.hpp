#pragma once
// The status words that exchange files and translation memories use for the state of a
// translation, and the code each stands for. Readers classify a status property's text,
// already trimmed and lower-cased, with `status_code`.

#include <array>
#include <string_view>

namespace varnu::text {

// The translation statuses in their order; None: the word names no status.
enum class StatusCode : int {
  None = 0,
  Approved = 1,
  Reviewed = 2,
  Translated = 3,
  New = 4,
  Draft = 5,
  Rejected = 6,
};

struct StatusWord {
  std::string_view word;
  StatusCode code;
};

inline constexpr std::array<StatusWord, 13> kStatusWords = {{
    {"approved", StatusCode::Approved},
    {"signed-off", StatusCode::Approved},
    {"final", StatusCode::Approved},
    {"reviewed", StatusCode::Reviewed},
    {"review", StatusCode::Reviewed},
    {"translated", StatusCode::Translated},
    {"complete", StatusCode::Translated},
    {"new", StatusCode::New},
    {"draft", StatusCode::Draft},
    {"notapproved", StatusCode::Draft},
    {"not-approved", StatusCode::Draft},
    {"unapproved", StatusCode::Draft},
    {"rejected", StatusCode::Rejected},
}};

// The code of one word: exact, whole-text, case-sensitive, untrimmed; None for any other text.
StatusCode status_code(std::string_view word) noexcept;

}  // namespace varnu::text
