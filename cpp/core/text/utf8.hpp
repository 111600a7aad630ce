#pragma once
// UTF-8 reading and writing for every engine.
//
// Every engine reads UTF-8 through `read_sequence` and the readers over it; what differs from
// one caller to the next is named, not written again:
// - strict, stopping at the first fault, where and as the interpreter's codec reports it
//   (`find_fault`, `fault_reason`, `decode_utf8`): bytes read from a file;
// - going on past a fault (`decode_next` with an `Invalid` rule): U+FFFD for the bad part, or
//   for each bad byte, each bad byte as itself, or as the host's "surrogateescape" gives it;
// - lone surrogates in their three-byte form accepted or not (`Surrogates`): the model's texts
//   hold them (the host's "surrogatepass" form), files may not.
// `next_code_point` is the model's texts' reader: surrogates accepted, a bad byte as itself.
//
// Writing (append_utf8, append_code_point) is as the interpreter's strict codec sees it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varnu::utf8 {

// ---- Reading: one decoder, with what a reader makes of bytes that are not UTF-8 ----

// How a sequence went wrong, in the interpreter's codec's words (`fault_reason`).
enum class Fault : std::uint8_t { kNone, kStartByte, kContinuationByte, kEndOfData };

inline const char* fault_reason(Fault fault) noexcept {
  switch (fault) {
    case Fault::kStartByte: return "invalid start byte";
    case Fault::kContinuationByte: return "invalid continuation byte";
    case Fault::kEndOfData: return "unexpected end of data";
    case Fault::kNone: break;
  }
  return "";
}

// One sequence: the code point and its bytes, or, for one that is not UTF-8, the bytes of its
// maximal subpart (at least one), the ones the interpreter's codec marks as bad and its
// "replace" handler gives one U+FFFD.
struct Sequence {
  char32_t code_point = 0;
  std::uint32_t length = 1;
  Fault fault = Fault::kNone;
};

// Whether the three-byte forms of lone surrogates (ED A0..BF xx) are characters: in the model's
// texts, which the host's "surrogatepass" gives them, they are; in bytes read from a file, not.
enum class Surrogates : bool { kRefuse, kAccept };

// The sequence whose bytes `byte_at(0)`, `byte_at(1)`, … give (-1 past the end; the first is
// there): no overlong forms, nothing past U+10FFFF, surrogates as `kSurrogates` says.
template <Surrogates kSurrogates, class ByteAt>
inline Sequence read_sequence(ByteAt&& byte_at) noexcept {
  const int b0 = byte_at(std::size_t{0});
  if (b0 < 0x80) return {static_cast<char32_t>(b0), 1, Fault::kNone};
  std::uint32_t length;
  char32_t c;
  int lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = static_cast<char32_t>(b0 & 0x1F);
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = static_cast<char32_t>(b0 & 0x0F);
    if (b0 == 0xE0) lo = 0xA0;
    if (kSurrogates == Surrogates::kRefuse && b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = static_cast<char32_t>(b0 & 0x07);
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, Fault::kStartByte};
  }
  for (std::uint32_t k = 1; k < length; ++k) {
    const int b = byte_at(std::size_t{k});
    if (b < 0) return {0, k, Fault::kEndOfData};
    if (b < lo || b > hi) return {0, k, Fault::kContinuationByte};
    lo = 0x80, hi = 0xBF;
    c = (c << 6) | static_cast<char32_t>(b & 0x3F);
  }
  return {c, length, Fault::kNone};
}

namespace detail {

// Four-byte characters and every fault: rarer, so out of the readers' loops.
template <Surrogates kSurrogates>
[[gnu::noinline]] inline Sequence sequence_slow(const unsigned char* p, std::size_t left) noexcept {
  if (left >= 4) return read_sequence<kSurrogates>([p](std::size_t k) { return int{p[k]}; });
  return read_sequence<kSurrogates>([p, left](std::size_t k) { return k < left ? int{p[k]} : -1; });
}

}  // namespace detail

// The sequence that starts at `s[i]` (i < s.size()). The characters of one to three bytes, the
// text of nearly every script, are read in place; the rest as `read_sequence` reads them.
template <Surrogates kSurrogates = Surrogates::kRefuse>
[[gnu::always_inline]] inline Sequence sequence_at(std::string_view s, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1, Fault::kNone};
  if (b0 - 0xC2u <= 0xDFu - 0xC2u && left >= 2 && (p[1] & 0xC0) == 0x80) {
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, Fault::kNone};
  }
  if ((b0 & 0xF0) == 0xE0 && left >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    const auto c = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    if (c >= 0x800 && (kSurrogates == Surrogates::kAccept || c - 0xD800u >= 0x800u)) return {c, 3, Fault::kNone};
  }
  return detail::sequence_slow<kSurrogates>(p, left);
}

// What a reader that goes on makes of a sequence that is not UTF-8.
enum class Invalid : std::uint8_t {
  kReplace,      // one U+FFFD for the maximal subpart, as the host's "replace" handler
  kReplaceByte,  // one U+FFFD for each byte
  kLatin1,       // each byte as the code point of its value
  kEscape,       // each byte b as U+DC00 + b, as the host's "surrogateescape" handler
};

// The code point at `i`, moving `i` past it; a sequence that is not UTF-8 reads as `kInvalid` says.
template <Invalid kInvalid, Surrogates kSurrogates>
[[gnu::always_inline]] inline char32_t decode_next(std::string_view s, std::size_t& i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  const Sequence q = sequence_at<kSurrogates>(s, i);
  if (q.fault == Fault::kNone || kInvalid == Invalid::kReplace) {
    i += q.length;
    return q.fault == Fault::kNone ? q.code_point : char32_t{0xFFFD};
  }
  ++i;
  if constexpr (kInvalid == Invalid::kReplaceByte) return 0xFFFD;
  if constexpr (kInvalid == Invalid::kEscape) return 0xDC00 + b;
  return b;
}

// Where strict UTF-8 first goes wrong, with `*bad` set to that sequence; the text's size when
// it is all UTF-8.
template <Surrogates kSurrogates = Surrogates::kRefuse>
inline std::size_t find_fault(std::string_view s, Sequence* bad = nullptr) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      // ASCII comes in runs: eight bytes at a time once one is seen.
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      continue;
    }
    // Two-byte characters, most of the text of many scripts, take a test of their own.
    if (p[i] - 0xC2u <= 0xDFu - 0xC2u && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    const Sequence q = read_sequence<kSurrogates>([p, i, n](std::size_t k) { return i + k < n ? int{p[i + k]} : -1; });
    if (q.fault != Fault::kNone) {
      if (bad != nullptr) *bad = q;
      return i;
    }
    i += q.length;
  }
  return n;
}

template <Surrogates kSurrogates = Surrogates::kRefuse>
inline bool is_valid(std::string_view s) noexcept {
  return find_fault<kSurrogates>(s) == s.size();
}

// The code point at `i` of a text of the model, moving `i` past it: UTF-8 but for lone
// surrogates, which read as code points; a stray or cut-off byte reads as itself.
[[gnu::always_inline]] inline char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  return decode_next<Invalid::kLatin1, Surrogates::kAccept>(s, i);
}

// The length a lead byte announces: 2 to 4, or 1 for a byte that starts no longer sequence.
inline constexpr std::size_t lead_length(unsigned char lead) noexcept {
  return lead >= 0xC0 && lead < 0xF8 ? 2 + (lead >= 0xE0) + (lead >= 0xF0) : 1;
}

inline constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Where the code point that holds byte `i` starts: back over continuation bytes, not below
// `floor`.
inline std::size_t code_point_start(std::string_view s, std::size_t i, std::size_t floor = 0) noexcept {
  while (i > floor && is_continuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

// How many code points the text holds, as the host counts a str's characters: every byte but a
// continuation byte starts one.
inline std::size_t count_code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

inline std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

// ---- Widening checked UTF-8: texts a reader's lexer checked, or the UTF-8 form of a str ----
// No fault is looked for: the shape (`measure_checked`) counts one code point per byte that is
// not a continuation byte, and `widen_checked` reports a text that is not of that shape.

// The code points a UTF-8 text holds and the largest value of its narrowest str form (0x7F: all
// ASCII, 0xFF, 0xFFFF or 0x10FFFF).
struct Shape {
  std::size_t length = 0;
  std::uint32_t max = 0x7F;
};

namespace checked_detail {

// Eight bytes, read as one word, that are four two-byte sequences: each lead 110xxxxx, each
// follower 10xxxxxx (the first byte is the word's low byte on a little-endian machine).
inline constexpr bool kLittle = std::endian::native == std::endian::little;
inline constexpr std::uint64_t kPairMask = kLittle ? 0xC0E0C0E0C0E0C0E0ULL : 0xE0C0E0C0E0C0E0C0ULL;
inline constexpr std::uint64_t kPairBits = kLittle ? 0x80C080C080C080C0ULL : 0xC080C080C080C080ULL;

}  // namespace checked_detail

// The code points of the UTF-8 `b[0, size)` written as `Out` units; false when the bytes end
// inside a sequence or do not make `length` code points (the text was not of that shape).
template <class Out>
bool widen_checked(const unsigned char* b, std::size_t size, Out* out, std::size_t length) noexcept {
  std::size_t at = 0;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      // ASCII comes in runs (blanks, digits, markup): eight bytes at a time where it does.
      if (i + 8 <= size && at + 8 <= length) {
        std::uint64_t word;
        std::memcpy(&word, b + i, 8);
        if ((word & 0x8080808080808080ULL) == 0) {
          for (int k = 0; k < 8; ++k) out[at + k] = static_cast<Out>(b[i + k]);
          i += 8;
          at += 8;
          continue;
        }
      }
      if (at >= length) return false;
      out[at++] = static_cast<Out>(c);
      ++i;
      continue;
    }
    // Two-byte sequences come in runs too (Cyrillic, Greek, accented Latin words): four code
    // points a word, up to two words at a time, while every pair is a lead byte and one more.
    if (c < 0xE0) {
      std::size_t words = 0;
      while (words < 2 && i + 8 * (words + 1) <= size && at + 4 * (words + 1) <= length) {
        std::uint64_t word;
        std::memcpy(&word, b + i + 8 * words, 8);
        if ((word & checked_detail::kPairMask) != checked_detail::kPairBits) break;
        ++words;
      }
      if (words > 0) {
        for (std::size_t k = 0; k < 4 * words; ++k)
          out[at + k] = static_cast<Out>((static_cast<std::uint32_t>(b[i + 2 * k] & 0x1F) << 6) | (b[i + 2 * k + 1] & 0x3F));
        i += 8 * words;
        at += 4 * words;
        continue;
      }
    }
    if (at >= length) return false;
    std::uint32_t cp;
    if (c < 0xE0) {
      if (i + 2 > size) return false;
      cp = (static_cast<std::uint32_t>(c & 0x1F) << 6) | (b[i + 1] & 0x3F);
      i += 2;
    } else if (c < 0xF0) {
      if (i + 3 > size) return false;
      cp = (static_cast<std::uint32_t>(c & 0x0F) << 12) | (static_cast<std::uint32_t>(b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
      i += 3;
    } else {
      if (i + 4 > size) return false;
      cp = (static_cast<std::uint32_t>(c & 0x07) << 18) | (static_cast<std::uint32_t>(b[i + 1] & 0x3F) << 12) |
           (static_cast<std::uint32_t>(b[i + 2] & 0x3F) << 6) | (b[i + 3] & 0x3F);
      i += 4;
    }
    out[at++] = static_cast<Out>(cp);
  }
  return at == length;
}

// The shape of checked UTF-8: one code point per byte that is not a continuation byte, and the
// width from the largest lead byte (0xC4 and up need two bytes a code point, 0xF0 and up four),
// which fixes the narrowest form, as the host requires. Needs no interpreter.
inline Shape measure_checked(std::string_view utf8) noexcept {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
  const auto* b = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t size = utf8.size();
  std::uint64_t any_high = 0;
  std::size_t continuation = 0;
  std::uint64_t wide = 0;    // bit 7 of the bytes 0xC4 and up
  std::uint64_t astral = 0;  // bit 7 of the bytes 0xF0 and up
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, b + i, 8);
    const std::uint64_t high = word & kHigh;
    if (high == 0) continue;
    any_high |= high;
    // 10xxxxxx: bit 7 set and bit 6 clear (shifted up into bit 7 of the same byte).
    // Counted as one bit a byte, summed into the top byte (no byte's count passes 8).
    continuation += static_cast<std::size_t>((((high & (~word << 1)) >> 7) * 0x0101010101010101ULL) >> 56);
    // The low seven bits plus a bias carry into bit 7 exactly from the bound on; no carry leaves
    // its byte.
    wide |= high & ((word & kLow) + 0x3C3C3C3C3C3C3C3CULL);
    astral |= high & ((word & kLow) + 0x1010101010101010ULL);
  }
  for (; i < size; ++i) {
    const unsigned char c = b[i];
    if (c < 0x80) continue;
    any_high = 1;
    continuation += (c & 0xC0) == 0x80;
    wide |= c >= 0xC4;
    astral |= c >= 0xF0;
  }
  Shape shape;
  shape.length = size - continuation;
  if (any_high != 0) shape.max = astral ? 0x10FFFF : wide ? 0xFFFF : 0xFF;
  return shape;
}

// UTF-8 as the interpreter's strict codec sees it: no surrogates, no overlong forms.

// Appends the UTF-8 form of [begin, end) to `out`. Returns false, leaving `out` unchanged,
// when the range holds a lone surrogate (which strict UTF-8 cannot carry).
bool append_utf8(std::string& out, const char32_t* begin, const char32_t* end);

// Appends the UTF-8 form of one code point; a lone surrogate gets its three-byte form, which the
// host's "surrogatepass" decoding gives back unchanged.
inline void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline std::size_t utf8_length(char32_t c) noexcept {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Incremental strict decoder: decodes whole sequences from `in` into `out` and reports how
// many bytes it used; an incomplete sequence at the end of `in` is left for the next call.
struct Utf8DecodeResult {
  std::size_t consumed = 0;
  bool error = false;
};
Utf8DecodeResult decode_utf8(std::string_view in, std::u32string& out, std::size_t max_chars,
                             bool final);

}  // namespace varnu::utf8
