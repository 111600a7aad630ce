#pragma once
// The damage the fuzzers do to a valid input: up to `most` edits, each overwriting a byte,
// cutting up to 15 bytes or inserting up to 7 copies of one byte. An input cut to nothing stays
// empty.

#include <algorithm>
#include <random>
#include <string>

namespace varnu::testing {

inline std::string damaged(std::string bytes, std::mt19937& rng, int most = 8) {
  const int edits = bytes.empty() ? 0 : std::uniform_int_distribution<int>(1, most)(rng);
  for (int i = 0; i < edits && !bytes.empty(); ++i) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng);
    switch (rng() % 3) {
      case 0: bytes[at] = static_cast<char>(rng()); break;
      case 1: bytes.erase(at, std::min<std::size_t>(bytes.size() - at, rng() % 16)); break;
      default: bytes.insert(at, std::string(rng() % 8, static_cast<char>(rng()))); break;
    }
  }
  return bytes;
}

}  // namespace varnu::testing
