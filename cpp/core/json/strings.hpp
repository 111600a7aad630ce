#pragma once
// The text of one JSON string as the readers take it from a file: the quotation marks included,
// its escapes decoded into UTF-8 in which an escaped lone surrogate keeps its three-byte form.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varnu::json {

// The first byte of raw[i, end) that is a backslash or a control character (with `kQuote`, or a
// quotation mark), else `end`: eight bytes at a time, since most names and texts have none.
template <bool kQuote>
inline std::size_t plain_run_end(std::string_view raw, std::size_t i, std::size_t end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const char* d = raw.data();
  while (i + 8 <= end) {
    std::uint64_t w;
    std::memcpy(&w, d + i, 8);
    // A byte below 0x20 (its high bit clear) or equal to the backslash (or the quotation mark).
    const std::uint64_t x = w ^ (kOnes * '\\');
    std::uint64_t marks = ((w - kOnes * 0x20) & ~w) | ((x - kOnes) & ~x);
    if constexpr (kQuote) {
      const std::uint64_t q = w ^ (kOnes * '"');
      marks |= (q - kOnes) & ~q;
    }
    if ((marks & kHighs) != 0) break;
    i += 8;
  }
  while (i < end && d[i] != '\\' && (!kQuote || d[i] != '"') && static_cast<unsigned char>(d[i]) >= 0x20) ++i;
  return i;
}

// Decodes the raw text of one JSON string (quotation marks included) into `out`; false when a
// raw control character or an escape needs the host decoder's judgement.
bool decode_string(std::string_view raw, std::string& out);

}  // namespace varnu::json
