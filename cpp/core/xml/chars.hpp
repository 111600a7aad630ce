#pragma once
// The XML 1.0 character and name rules, for every writer and reader of the core that judges a
// character or a name itself: the characters a document may carry, and the characters that may
// start and continue a name without a colon (the colon is the namespace separator, which each
// caller places itself).

namespace varnu::xml {

// A character XML 1.0 allows in a document: TAB, LF, CR and everything from U+0020 on, but the
// surrogates and U+FFFE, U+FFFF.
constexpr bool is_char(char32_t c) noexcept {
  // The common case first: most characters of a text are at least a space.
  return (c >= 0x20 && c <= 0xD7FF) || c == 0x9 || c == 0xA || c == 0xD || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A character that may start a name without a colon.
constexpr bool is_name_start(char32_t c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// A character that may follow the first of a name without a colon.
constexpr bool is_name_char(char32_t c) noexcept {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace varnu::xml
