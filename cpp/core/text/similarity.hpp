#pragma once
// The Ratcliff/Obershelp similarity ratio over code points, without a junk predicate: the
// longest common block is taken, then the same is done left and right of it, and the ratio is
// twice the matched length over the summed lengths. When the second text has 200 code points
// or more, its characters that occur more than len/100 + 1 times are "popular": they never
// seed a block, though a block may grow over them.

#include <cstddef>
#include <string_view>
#include <vector>

namespace varnu::text {

// Below this length of the second text no character is popular.
inline constexpr std::size_t kPopularityMinLength = 200;

// One query compared with many texts: the query's alphabet is indexed once.
class SimilarityQuery {
 public:
  explicit SimilarityQuery(std::u32string_view a);

  // The ratio of the query (first text) and `b` (second text), from 0.0 to 1.0.
  double ratio(std::u32string_view b);

  // The summed length of the matching blocks.
  std::size_t matched(std::u32string_view b);

 private:
  int symbol_of(char32_t c) const;

  std::u32string_view a_;
  std::vector<int> a_symbols_;     // each query character's symbol (index into the alphabet)
  std::vector<char32_t> alphabet_; // sorted distinct query characters
  int ascii_[128];                 // fast path of symbol_of

  // Scratch reused from one second text to the next.
  std::vector<int> counts_;
  std::vector<int> b_symbols_;
  std::vector<int> fill_;
  std::vector<int> offsets_;       // per symbol, start of its positions in positions_
  std::vector<int> positions_;
  std::vector<int> row_prev_, row_cur_;
  std::vector<int> touched_prev_, touched_cur_;
  struct Range {
    std::size_t alo, ahi, blo, bhi;
  };
  std::vector<Range> work_;
};

// The ratio of two texts (the order matters: popularity looks at `b` only).
double similarity_ratio(std::u32string_view a, std::u32string_view b);

}  // namespace varnu::text
