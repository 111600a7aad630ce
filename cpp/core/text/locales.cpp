/*
 * Splits locale tags at "-" or "_" and maps ASCII case by arithmetic, independent of the process
 * locale. normalize_locale and same_locale share comparable, so two tags are the same exactly when
 * their normalized strings are equal.
 */
#include "core/text/locales.hpp"

#include <algorithm>

namespace varnu::locales {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool is_separator(char c) { return c == '-' || c == '_'; }
char comparable(char c) { return c == '_' ? '-' : ascii_lower(c); }

}  // namespace

// Recases each subtag in place after copying it: "zh_hant_tw" gives "zh-Hant-TW". The subtags
// "419" and "1996" stay as written, since only all-letter ones of two or four characters change.
std::string canonical_locale(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    std::size_t end = start;
    while (end < tag.size() && !is_separator(tag[end])) ++end;
    const std::size_t at = out.size();
    if (!first) out += '-';
    out.append(tag.substr(start, end - start));
    // Points past the hyphen just added, so that size counts the subtag alone.
    char* part = out.data() + at + (first ? 0 : 1);
    const std::size_t size = out.size() - (part - out.data());
    if (first) {
      std::transform(part, part + size, part, ascii_lower);
    } else if ((size == 2 || size == 4) && std::all_of(part, part + size, ascii_alpha)) {
      std::transform(part, part + size, part, size == 2 ? ascii_upper : ascii_lower);
      if (size == 4) part[0] = ascii_upper(part[0]);
    }
    // Tested after the subtag is written, so a trailing separator still yields an empty subtag:
    // "en_" becomes "en-".
    if (end >= tag.size()) break;
    start = end + 1;
  }
  return out;
}

std::string base_language(std::string_view tag) {
  const auto end = std::find_if(tag.begin(), tag.end(), is_separator);
  std::string out(tag.begin(), end);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string normalize_locale(std::string_view tag) {
  std::string out(tag);
  std::transform(out.begin(), out.end(), out.begin(), comparable);
  return out;
}

bool same_locale(std::string_view left, std::string_view right) {
  // The sizes are compared first because std::equal reads as many characters from right as left
  // has.
  return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(),
                                                   [](char a, char b) { return comparable(a) == comparable(b); });
}

}  // namespace varnu::locales
