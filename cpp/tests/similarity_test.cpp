#include <gtest/gtest.h>

#include <string>

#include "core/text/similarity.hpp"

using varnu::text::similarity_ratio;
using varnu::text::SimilarityQuery;

TEST(Similarity, SmallCases) {
  struct Case {
    std::u32string a, b;
    double ratio;
  };
  const Case cases[] = {
      {U"", U"", 1.0},
      {U"", U"abc", 0.0},
      {U"abc", U"", 0.0},
      {U"abcd", U"bcde", 0.75},
      {U"abc", U"abc", 1.0},
      {U"abc", U"xyz", 0.0},
      {U"\U0001F600a\U0001F600", U"a\U0001F600", 0.8},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(similarity_ratio(c.a, c.b), c.ratio);
}

TEST(Similarity, PopularCharactersOfLongSecondTextsSeedNoBlock) {
  const std::u32string a = U"aab";
  const std::u32string b = U"b" + std::u32string(199, U'a');
  EXPECT_DOUBLE_EQ(similarity_ratio(a, b), 2.0 / 203);  // only the 'b' matches
  EXPECT_DOUBLE_EQ(similarity_ratio(b, a), 4.0 / 203);  // short second text: nothing popular
  // One shorter and nothing is popular.
  EXPECT_DOUBLE_EQ(similarity_ratio(a, b.substr(0, 199)), 4.0 / 202);
}

TEST(Similarity, BlocksGrowOverPopularNeighbours) {
  // 'x' is popular in b; the block seeded at "yz" grows left over the 'x'.
  std::u32string b(250, U'x');
  b += U"yz";
  EXPECT_DOUBLE_EQ(similarity_ratio(U"xyz", b), 6.0 / 255);
}

TEST(Similarity, OneQueryManyTextsAgreesWithSingleCalls) {
  SimilarityQuery query(U"the quick brown fox");
  const std::u32string texts[] = {U"the quick brown fox", U"a quick brown dog", U"", U"fox brown quick the",
                                  std::u32string(5000, U'o')};
  for (const auto& t : texts) EXPECT_DOUBLE_EQ(query.ratio(t), similarity_ratio(U"the quick brown fox", t));
}

TEST(Similarity, LongRepetitiveTextsFinishWithoutDeepRecursion) {
  // Alternating blocks give a long chain of sub-ranges: the work list holds them, not the stack.
  std::u32string a, b;
  for (int i = 0; i < 20000; ++i) {
    a += (i % 2) ? U'a' : U'b';
    b += (i % 3) ? U'a' : U'b';
  }
  const double r = similarity_ratio(a, b);
  EXPECT_GT(r, 0.0);
  EXPECT_LE(r, 1.0);
}
