/*
 * Scores how alike two texts are by summing their common blocks, longest first. The constructor
 * numbers the query's distinct characters once; matched lists where each occurs in the second
 * text, then works through a stack of range pairs, and ratio scales the sum. The scratch vectors
 * are members, so an object serves one call at a time, and the query's text must outlive it
 * because only a view is kept.
 */
#include "core/text/similarity.hpp"

#include <algorithm>

namespace varnu::text {

SimilarityQuery::SimilarityQuery(std::u32string_view a) : a_(a) {
  alphabet_.assign(a.begin(), a.end());
  std::sort(alphabet_.begin(), alphabet_.end());
  alphabet_.erase(std::unique(alphabet_.begin(), alphabet_.end()), alphabet_.end());
  std::fill(std::begin(ascii_), std::end(ascii_), -1);
  // The alphabet is sorted, so its ASCII characters come first; -1 stays for those the query
  // lacks.
  for (std::size_t s = 0; s < alphabet_.size() && alphabet_[s] < 128; ++s) {
    ascii_[alphabet_[s]] = static_cast<int>(s);
  }
  a_symbols_.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) a_symbols_[i] = symbol_of(a[i]);
  counts_.resize(alphabet_.size());
  offsets_.resize(alphabet_.size() + 1);
}

int SimilarityQuery::symbol_of(char32_t c) const {
  if (c < 128) return ascii_[c];
  auto it = std::lower_bound(alphabet_.begin(), alphabet_.end(), c);
  if (it == alphabet_.end() || *it != c) return -1;
  return static_cast<int>(it - alphabet_.begin());
}

std::size_t SimilarityQuery::matched(std::u32string_view b) {
  const std::size_t na = a_.size();
  const std::size_t nb = b.size();
  if (na == 0 || nb == 0) return 0;

  // Index the second text: the ascending positions of each query character, popular ones left
  // out. Characters the query lacks can never seed a block, so they need no entry.
  std::fill(counts_.begin(), counts_.end(), 0);
  std::vector<int>& b_symbols = b_symbols_;
  b_symbols.resize(nb);
  for (std::size_t j = 0; j < nb; ++j) {
    const int s = symbol_of(b[j]);
    b_symbols[j] = s;
    if (s >= 0) ++counts_[static_cast<std::size_t>(s)];
  }
  if (nb >= kPopularityMinLength) {
    // With 250 characters the limit is 3, so a character found four times is popular. Its count of
    // zero leaves it an empty slice in positions_.
    const int limit = static_cast<int>(nb / 100 + 1);
    for (int& c : counts_) {
      if (c > limit) c = 0;
    }
  }
  // Running sums: counts 2, 0, 3 give offsets 0, 2, 2, 5.
  offsets_[0] = 0;
  for (std::size_t s = 0; s < counts_.size(); ++s) offsets_[s + 1] = offsets_[s] + counts_[s];
  positions_.resize(static_cast<std::size_t>(offsets_.back()));
  {
    std::vector<int>& fill = fill_;
    fill.assign(offsets_.begin(), offsets_.end() - 1);
    // Walking j upwards keeps each slice ascending, which the binary search and the early break
    // below rely on.
    for (std::size_t j = 0; j < nb; ++j) {
      const int s = b_symbols[j];
      if (s >= 0 && counts_[static_cast<std::size_t>(s)] != 0) {
        positions_[static_cast<std::size_t>(fill[static_cast<std::size_t>(s)]++)] = static_cast<int>(j);
      }
    }
  }

  // row_prev_[j + 1]: length of the run of indexed characters ending at (i - 1, j).
  row_prev_.assign(nb + 1, 0);
  row_cur_.assign(nb + 1, 0);
  touched_prev_.clear();
  touched_cur_.clear();

  std::size_t total = 0;
  work_.clear();
  work_.push_back({0, na, 0, nb});
  while (!work_.empty()) {
    const Range r = work_.back();
    work_.pop_back();

    std::size_t best_i = r.alo, best_j = r.blo, best_k = 0;
    for (std::size_t i = r.alo; i < r.ahi; ++i) {
      const int s = a_symbols_[i];
      if (s >= 0) {
        const int* p = positions_.data() + offsets_[static_cast<std::size_t>(s)];
        const int* end = positions_.data() + offsets_[static_cast<std::size_t>(s) + 1];
        p = std::lower_bound(p, end, static_cast<int>(r.blo));
        for (; p != end; ++p) {
          const std::size_t j = static_cast<std::size_t>(*p);
          if (j >= r.bhi) break;
          // Extends the run that ended one character earlier in both texts. The shift by one gives
          // j = 0 a zero cell to read.
          const int k = row_prev_[j] + 1;
          row_cur_[j + 1] = k;
          touched_cur_.push_back(static_cast<int>(j + 1));
          // Strictly greater, so the first block found wins among equally long ones.
          if (static_cast<std::size_t>(k) > best_k) {
            best_k = static_cast<std::size_t>(k);
            best_i = i + 1 - best_k;
            best_j = j + 1 - best_k;
          }
        }
      }
      // Only the cells written are zeroed, so a row costs its matches and not the length of the
      // second text.
      for (int t : touched_prev_) row_prev_[static_cast<std::size_t>(t)] = 0;
      touched_prev_.clear();
      std::swap(row_prev_, row_cur_);
      std::swap(touched_prev_, touched_cur_);
    }
    // The last row is still filled here and would leak runs into the next range.
    for (int t : touched_prev_) row_prev_[static_cast<std::size_t>(t)] = 0;
    touched_prev_.clear();

    // Grow the block over equal neighbours, popular characters included.
    while (best_i > r.alo && best_j > r.blo && a_[best_i - 1] == b[best_j - 1]) {
      --best_i;
      --best_j;
      ++best_k;
    }
    // Without a seed the block is empty at the range's corner, yet it can still grow here over
    // popular characters.
    while (best_i + best_k < r.ahi && best_j + best_k < r.bhi &&
           a_[best_i + best_k] == b[best_j + best_k]) {
      ++best_k;
    }
    if (best_k == 0) continue;
    total += best_k;
    // A side that is empty in either text cannot match and is not pushed. The order of the stack
    // does not affect the sum.
    if (r.alo < best_i && r.blo < best_j) work_.push_back({r.alo, best_i, r.blo, best_j});
    if (best_i + best_k < r.ahi && best_j + best_k < r.bhi) {
      work_.push_back({best_i + best_k, r.ahi, best_j + best_k, r.bhi});
    }
  }
  return total;
}

double SimilarityQuery::ratio(std::u32string_view b) {
  const std::size_t length = a_.size() + b.size();
  if (length == 0) return 1.0;
  // "abcd" and "bcde" share "bcd": 2 * 3 / 8 = 0.75.
  return 2.0 * static_cast<double>(matched(b)) / static_cast<double>(length);
}

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
  SimilarityQuery query(a);
  return query.ratio(b);
}

}  // namespace varnu::text
