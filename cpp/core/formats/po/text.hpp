#pragma once
// Text helpers of the PO reader and writer: strict validation of input lines, stepping over
// characters, white space as the interpreter's str.strip and str.isspace see it, and the escapes
// of string literals both ways.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json/text_classes.hpp"
#include "core/text/utf8.hpp"
#include "core/xml/chars.hpp"

namespace varnu::po {

// The code point at `i`, advancing `i` past it. The text is valid UTF-8, except that decoded
// literals may hold surrogates in their three-byte form, which this reads like any other.
inline char32_t decode_at(std::string_view s, std::size_t& i) noexcept { return utf8::next_code_point(s, i); }

// decode_at for text that is mostly ASCII: an ASCII byte is its own code point.
inline char32_t char_at(std::string_view s, std::size_t& i) noexcept {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  return decode_at(s, i);
}

// The start of the character that ends at `end`.
inline std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
  return utf8::code_point_start(s, end - 1);
}

// A byte that is printable ASCII other than the blank: never white space, nor part of a longer
// character. Most lines begin and end with one, so stripping them takes one test.
inline bool plain_ascii(char c) noexcept { return c > 0x20 && c < 0x7F; }

inline std::string_view lstrip(std::string_view s) noexcept {
  if (!s.empty() && plain_ascii(s.front())) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!json::is_host_space(decode_at(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

inline std::string_view rstrip(std::string_view s) noexcept {
  if (!s.empty() && plain_ascii(s.back())) return s;
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = previous_start(s, end);
    std::size_t probe = start;
    if (!json::is_host_space(decode_at(s, probe))) break;
    end = start;
  }
  return s.substr(0, end);
}

inline std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

inline bool is_blank(std::string_view s) noexcept { return lstrip(s).empty(); }

// Where strict UTF-8 (as the interpreter's codec accepts it: no surrogates, no overlong forms,
// nothing above U+10FFFF) first goes wrong: the start of the bad sequence, with `end` set past
// its maximal subpart (at least one byte); the text's size when it is valid.
inline std::size_t utf8_fault(std::string_view text, std::size_t* end = nullptr) noexcept {
  utf8::Sequence bad;
  const std::size_t at = utf8::find_fault(text, &bad);
  if (end != nullptr) *end = at == text.size() ? at : at + bad.length;
  return at;
}

inline bool valid_utf8(std::string_view text) noexcept { return utf8_fault(text) == text.size(); }

// True when XML 1.0 allows every character of the text (read as decode_at reads it).
inline bool is_xml_text(std::string_view text) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII, most of most texts, is XML's as it stands, eight bytes at a time where
    // none is a control or outside ASCII: only other bytes are decoded.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (((word | ((word - kOnes * 0x20) & ~word)) & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80) {
      ++i;
      continue;
    }
    if (!xml::is_char(decode_at(text, i))) return false;
  }
  return true;
}

}  // namespace varnu::po

namespace varnu::po {

// The lettered escapes of a PO string literal: the byte and the letter that stands for it after a
// backslash. The writer escapes each of these bytes so, the reader takes each letter back.
struct LetterEscape {
  char byte;
  char letter;
};

inline constexpr std::array<LetterEscape, 9> kLetterEscapes = {{
    {'"', '"'},
    {'\\', '\\'},
    {'\a', 'a'},
    {'\b', 'b'},
    {'\f', 'f'},
    {'\n', 'n'},
    {'\r', 'r'},
    {'\t', 't'},
    {'\v', 'v'},
}};

// The table both ways, by byte: no escaped byte and no letter is NUL, so NUL says "none".
struct LetterEscapeMaps {
  char letter_of[256];
  char byte_of[256];
};

constexpr LetterEscapeMaps make_letter_escape_maps() {
  LetterEscapeMaps maps{};
  for (const LetterEscape& e : kLetterEscapes) {
    maps.letter_of[static_cast<unsigned char>(e.byte)] = e.letter;
    maps.byte_of[static_cast<unsigned char>(e.letter)] = e.byte;
  }
  return maps;
}

inline constexpr LetterEscapeMaps kLetterEscapeMaps = make_letter_escape_maps();

// The letter that escapes `byte`, or NUL when it has none.
constexpr char escape_letter_of(unsigned char byte) noexcept { return kLetterEscapeMaps.letter_of[byte]; }

// The byte that the escape letter `letter` stands for, or NUL when it is no escape letter.
constexpr char escaped_byte_of(char letter) noexcept {
  return kLetterEscapeMaps.byte_of[static_cast<unsigned char>(letter)];
}

// The offset of the first quote or backslash of the `n` bytes at `p` (with `kControls`, of the
// first control below 0x20 too), or `n` when there is none. Eight bytes at a time, one pass for
// every kind: a character set search would call the library once per character.
template <bool kControls>
inline std::size_t find_special(const char* p, std::size_t n) noexcept {
  static_assert(std::endian::native == std::endian::little, "the lowest flagged byte comes first");
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t slash = word ^ (kOnes * '\\');
    // A zero byte of either, or a byte below 0x20, marks a match; the lowest flagged byte is
    // always a true one.
    std::uint64_t found = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
    if constexpr (kControls) found |= (word - kOnes * 0x20) & ~word;
    found &= kHigh;
    if (found != 0) return i + static_cast<std::size_t>(__builtin_ctzll(found) >> 3);
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || (kControls && c < 0x20)) return i;
  }
  return n;
}

// Whether some byte of `utf8` takes an escape in a PO string literal: a control, a quote or a
// backslash. Most texts have none and are then copied as they stand.
inline bool needs_escape(std::string_view utf8) noexcept {
  return find_special<true>(utf8.data(), utf8.size()) != utf8.size();
}

// The writer's side of decode_literal: the body of a PO string literal (quotes not included)
// with gettext's escapes. A control without a letter takes an octal escape, always of three
// digits, so that a digit that follows is never read into it; other bytes are copied, so UTF-8
// stays UTF-8.
inline void append_escaped(std::string& out, std::string_view utf8) {
  static constexpr char kOctal[] = "01234567";
  std::size_t run = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(utf8.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    if (const char letter = escape_letter_of(c); letter != 0) {
      out.push_back(letter);
    } else {
      out.push_back(kOctal[(c >> 6) & 7]);
      out.push_back(kOctal[(c >> 3) & 7]);
      out.push_back(kOctal[c & 7]);
    }
  }
  out.append(utf8.data() + run, utf8.size() - run);
}

}  // namespace varnu::po
