/*
 * Builds match text in one pass over the code points: each is decoded, then either noted as
 * whitespace or folded and appended. Whitespace is written only once a later character proves it
 * is neither leading nor trailing. Malformed UTF-8 stops the pass at once.
 */
#include "core/tm/match_text.hpp"

#include "core/text/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace varnu::tm {

namespace {

struct CaseFold {
  char32_t from;
  std::uint8_t size;
  char32_t to[3];
};

#include "core/tm/case_fold_table.inc"

bool is_split_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return std::binary_search(std::begin(kSplitSpaces), std::end(kSplitSpaces), c);
}

void append_folded(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  const auto* end = std::end(kCaseFolds);
  // The binary search relies on the table being sorted by `from`; a character without an entry
  // folds to itself.
  const auto* at = std::lower_bound(std::begin(kCaseFolds), end, c,
                                    [](const CaseFold& f, char32_t v) { return f.from < v; });
  if (at == end || at->from != c) {
    utf8::append_code_point(out, c);
    return;
  }
  for (std::uint8_t i = 0; i < at->size; ++i) utf8::append_code_point(out, at->to[i]);
}

// Decodes one well-formed UTF-8 character at text[i]; false for anything else.
bool decode(std::string_view text, std::size_t& i, char32_t& c) {
  const utf8::Sequence q = utf8::sequence_at(text, i);
  if (q.fault != utf8::Fault::kNone) return false;
  c = q.code_point;
  i += q.length;
  return true;
}

}  // namespace

std::string_view case_fold_unicode_version() noexcept { return kCaseFoldUnicodeVersion; }

bool append_match_text(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    if (!decode(text, i, c)) return false;
    // U+001F counts as whitespace in the set, so the placeholder mark has to be excepted here.
    if (c != 0x1F && is_split_space(c)) {
      pending_space = true;
      continue;
    }
    // Measured from `start`, so text already in `out` causes no leading space: "  A \t b " appends
    // "a b".
    if (pending_space && out.size() > start) out += ' ';
    pending_space = false;
    append_folded(c, out);
  }
  return true;
}

}  // namespace varnu::tm
