#pragma once
// Texts with every byte value at every place, for engines that pass over blocks of bytes at once:
// sizes around a sixteen-byte block and its tail, filled with ASCII or with the bytes of longer
// characters.

#include <cstddef>
#include <string>

namespace varnu::testing {

inline constexpr std::size_t kLongestPlacedText = 40;

// Calls check(text, byte, at, filler) for each text of kLongestPlacedText bytes at most that holds
// `byte` at `at` and `filler` everywhere else.
template <class Check>
void for_each_byte_at_each_place(Check check) {
  for (const char filler : {'a', '\xC3'}) {
    for (std::size_t size = 1; size <= kLongestPlacedText; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text(size, filler);
        for (int b = 0; b < 256; ++b) {
          text[at] = static_cast<char>(b);
          check(text, static_cast<unsigned char>(b), at, filler);
        }
      }
    }
  }
}

}  // namespace varnu::testing
