#pragma once
// Text helpers of the PO reader and writer: strict validation of input lines, stepping over
// characters, white space as the interpreter's str.strip and str.isspace see it, and the escapes
// of string literals both ways.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json/text_classes.hpp"
#include "core/xml/chars.hpp"

namespace varnu::po {

// The code point at `i`, advancing `i` past it. The text is valid UTF-8, except that decoded
// literals may hold surrogates in their three-byte form, which this reads like any other.
inline char32_t decode_at(std::string_view s, std::size_t& i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b0 = p[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) len = s.size() - i;
  char32_t c = b0 & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
  i += len;
  return c;
}

// The start of the character that ends at `end`.
inline std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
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
// its valid-looking part (at least one byte); the text's size when it is valid.
inline std::size_t utf8_fault(std::string_view text, std::size_t* end = nullptr) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  const auto fault = [&](std::size_t at, std::size_t stop) {
    if (end != nullptr) *end = stop;
    return at;
  };
  while (i < n) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      // ASCII comes in runs: eight bytes at a time once one is seen.
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      continue;
    }
    // Two-byte characters, most of the text of many scripts, take a test of their own.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (i + 1 >= n) return fault(i, n);
      if ((s[i + 1] & 0xC0) != 0x80) return fault(i, i + 1);
      i += 2;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return fault(i, i + 1);
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char c = s[i + k];
      if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return fault(i, i + k);
    }
    if (k < len) return fault(i, n);
    i += len;
  }
  return fault(n, n);
}

inline bool valid_utf8(std::string_view text) noexcept { return utf8_fault(text) == text.size(); }

// True when XML 1.0 allows every character of the text (read as decode_at reads it).
inline bool is_xml_text(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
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
