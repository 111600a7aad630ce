/*
 * Checks that each table word maps to its code and that matching is exact, with no trimming, case
 * folding or prefix match.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text/status_words.hpp"

using varnu::text::kStatusWords;
using varnu::text::status_code;
using varnu::text::StatusCode;

TEST(StatusWords, EveryWordAndNothingNearIt) {
  for (const auto& entry : kStatusWords) {
    const std::string word(entry.word);
    EXPECT_EQ(status_code(word), entry.code) << word;
    // Subtracting 32 turns an ASCII lowercase letter into its capital, 'n' (110) into 'N' (78).
    for (const std::string& near : {word + " ", " " + word, word.substr(1), word + "s",
                                    std::string(1, static_cast<char>(word[0] - 32)) + word.substr(1)}) {
      EXPECT_EQ(status_code(near), StatusCode::None) << near;
    }
  }
  EXPECT_EQ(status_code("not approved"), StatusCode::None);
  EXPECT_EQ(status_code(""), StatusCode::None);
  EXPECT_EQ(status_code(std::string_view("new\0", 4)), StatusCode::None);
}
