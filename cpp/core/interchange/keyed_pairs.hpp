#pragma once
// Ordered text pairs in which a key set again keeps its first position and takes the new value,
// as a unit's or a header's extensions are filled. A file may give one element thousands of
// distinct property types: past a few keys an index answers the lookups, so filling stays
// linear, while the usual handful of keys costs no more than the plain vector did.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/interchange/record_reader.hpp"

namespace varnu::interchange {

class KeyedPairs {
 public:
  KeyedPairs() = default;
  // Takes pairs filled elsewhere; a key that repeats among them is found at its first position.
  explicit KeyedPairs(TextPairs pairs) : pairs_(std::move(pairs)) {
    if (pairs_.size() > kScanLimit) build_index();
  }

  std::string* find(std::string_view key) {
    if (index_.empty()) {
      for (auto& entry : pairs_)
        if (entry.first == key) return &entry.second;
      return nullptr;
    }
    const auto found = index_.find(std::string(key));
    return found == index_.end() ? nullptr : &pairs_[found->second].second;
  }
  const std::string* find(std::string_view key) const { return const_cast<KeyedPairs*>(this)->find(key); }

  void set(std::string key, std::string value) {
    if (std::string* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    pairs_.emplace_back(std::move(key), std::move(value));
    if (!index_.empty()) index_.emplace(pairs_.back().first, pairs_.size() - 1);
    else if (pairs_.size() > kScanLimit) build_index();
  }

  // Takes `pairs` in place of the present pairs, which are left in `pairs`: a unit refilled for
  // every record keeps one list instead of freeing one per record.
  void exchange(TextPairs& pairs) {
    pairs_.swap(pairs);
    if (!index_.empty()) index_.clear();
    if (pairs_.size() > kScanLimit) build_index();
  }
  void clear() noexcept {
    pairs_.clear();
    if (!index_.empty()) index_.clear();
  }

  const TextPairs& pairs() const { return pairs_; }
  TextPairs take() {
    index_.clear();
    return std::move(pairs_);
  }

 private:
  // Up to this many keys a scan beats hashing.
  static constexpr std::size_t kScanLimit = 16;

  void build_index() {
    index_.reserve(pairs_.size() * 2);
    for (std::size_t i = 0; i < pairs_.size(); ++i) index_.try_emplace(pairs_[i].first, i);
  }

  TextPairs pairs_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace varnu::interchange
