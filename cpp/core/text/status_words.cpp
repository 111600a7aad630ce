/*
 * Finds a word's status by scanning kStatusWords for an exact match.
 */
#include "core/text/status_words.hpp"

namespace varnu::text {

StatusCode status_code(std::string_view word) noexcept {
  for (const auto& entry : kStatusWords) {
    if (entry.word == word) return entry.code;
  }
  return StatusCode::None;
}

}  // namespace varnu::text
