// The dialect vocabulary, gettext's format flags and the choice of dialects.

#include <array>
#include <utility>
#include <string>

#include "core/placeholders/scan.hpp"

namespace varnu::placeholders {
namespace detail {

namespace {

// Indexed by the value of Syntax, so the order must follow the enum: a name moved or inserted out
// of step would rename the dialects after it, both when written and when read back.
constexpr std::array<std::string_view, kSyntaxCount> kSyntaxValues = {
    "c-printf", "objective-c-printf", "cxx-printf", "cxx-std-format", "python-percent",
    "python-brace", "java-message-format", "java-formatter", "icu-message-format-1",
    "unicode-message-format-2", "dotnet-composite", "javascript-printf", "ecmascript-template",
    "rust-format", "go-format", "ruby-format", "php-printf", "shell-printf", "awk-printf",
    "lua-printf", "object-pascal", "modula2-printf", "d-format", "ocaml-printf", "qt-arg",
    "qt-plural", "kde", "kde-kuit", "boost", "tcl-printf", "perl-printf", "perl-brace", "scheme",
    "lisp", "elisp", "librep", "smalltalk", "fluent", "mustache", "handlebars", "shell-parameter",
    "swift-interpolation", "gcc-internal", "gfc-internal", "ycp",
};

// In the order of Role, for the same reason as above; the next table follows ValueType.
constexpr std::array<std::string_view, kRoleCount> kRoleValues = {"value", "width", "precision", "selector",
                                                         "markup"};
constexpr std::array<std::string_view, kValueTypeCount> kValueTypeValues = {
    "any", "string", "integer", "number", "float", "character", "date", "time", "pointer", "count"};

// gettext's format names, as they appear in "X-format" flags.
struct FlagName {
  // Held without the "-format" ending, which select_dialects cuts off before it compares.
  std::string_view flag;
  Syntax syntax;
};
// These names are not those of kSyntaxValues and may point elsewhere than expected: "c++" is
// std::format and not printf, "java" is MessageFormat while "java-printf" is Formatter, and "sh"
// is parameter expansion while "sh-printf" is printf.
constexpr FlagName kGettextFormats[] = {
    {"c", Syntax::CPrintf},
    {"objc", Syntax::ObjectiveCPrintf},
    {"c++", Syntax::CxxStdFormat},
    {"python", Syntax::PythonPercent},
    {"python-brace", Syntax::PythonBrace},
    {"java", Syntax::JavaMessageFormat},
    {"java-printf", Syntax::JavaFormatter},
    {"csharp", Syntax::DotnetComposite},
    {"javascript", Syntax::JavascriptPrintf},
    {"scheme", Syntax::Scheme},
    {"lisp", Syntax::Lisp},
    {"elisp", Syntax::Elisp},
    {"librep", Syntax::Librep},
    {"rust", Syntax::RustFormat},
    {"go", Syntax::GoFormat},
    {"ruby", Syntax::RubyFormat},
    {"sh", Syntax::ShellParameter},
    {"sh-printf", Syntax::ShellPrintf},
    {"awk", Syntax::AwkPrintf},
    {"lua", Syntax::LuaPrintf},
    {"pascal", Syntax::ObjectPascal},
    {"modula2", Syntax::Modula2Printf},
    {"d", Syntax::DFormat},
    {"ocaml", Syntax::OcamlPrintf},
    {"smalltalk", Syntax::Smalltalk},
    {"qt", Syntax::QtArg},
    {"qt-plural", Syntax::QtPlural},
    {"kde", Syntax::Kde},
    {"kde-kuit", Syntax::KdeKuit},
    {"boost", Syntax::Boost},
    {"tcl", Syntax::TclPrintf},
    {"perl", Syntax::PerlPrintf},
    {"perl-brace", Syntax::PerlBrace},
    {"php", Syntax::PhpPrintf},
    {"gcc-internal", Syntax::GccInternal},
    {"gfc-internal", Syntax::GfcInternal},
    {"ycp", Syntax::Ycp},
};

// The order is the priority at a shared trigger: at a percent sign C is tried before Python, and
// at a brace ICU comes before Python and .NET.
constexpr Syntax kAutomatic[] = {Syntax::CPrintf, Syntax::PythonPercent, Syntax::IcuMessageFormat1,
                                 Syntax::PythonBrace, Syntax::DotnetComposite};

}  // namespace

// Appends n in decimal; n must not be negative. Digits are written from the buffer's end
// backwards: 305 stores 5, then 0, then 3. The 24 bytes hold the 19 digits of the largest value,
// and the do loop makes 0 come out as "0".
void append_number(std::string& out, std::int64_t n) {
  char buffer[24];
  std::size_t at = sizeof buffer;
  do {
    buffer[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  out.append(buffer + at, sizeof buffer - at);
}

// Wraps a value in single quotes for an error message, with a backslash before each quote and
// backslash, so that the end of the value stays clear. Other bytes pass unchanged.
std::string quote_value(std::string_view v) {
  std::string out = "'";
  for (const char ch : v) {
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  out += "'";
  return out;
}

}  // namespace detail

using namespace detail;

// The index is not checked, so s must be a real enumerator; the same holds for the role and value
// type names below.
std::string_view syntax_value(Syntax s) noexcept { return kSyntaxValues[idx(s)]; }
// The reverse of syntax_value: an exact match, with case significant, and nullopt for an unknown
// name.
std::optional<Syntax> syntax_from_value(std::string_view value) noexcept {
  for (std::size_t i = 0; i < kSyntaxCount; ++i) {
    const std::string_view v = kSyntaxValues[i];
    // Sizes are compared first, so an empty value never reaches value[0], as no name in the table
    // is empty. The first byte then rejects most of the others cheaply.
    if (v.size() == value.size() && v[0] == value[0] && v == value) return static_cast<Syntax>(i);
  }
  return std::nullopt;
}
std::string_view role_value(Role r) noexcept { return kRoleValues[static_cast<std::size_t>(r)]; }
std::string_view value_type_value(ValueType v) noexcept {
  return kValueTypeValues[static_cast<std::size_t>(v)];
}

namespace {

// The first of the four limits refused, in Limits order, and whether for being above the
// ceiling rather than negative; -1: none.
std::pair<int, bool> refused_limit(const std::array<std::int64_t, 4>& value,
                                   const std::array<int, 4>& beyond) noexcept {
  // A nonzero beyond replaces the value: below zero it counts as negative, above zero as too
  // large. The value itself is compared only when beyond is 0.
  for (int i = 0; i < 4; ++i) {
    if (beyond[i] < 0 || (beyond[i] == 0 && value[i] < 0)) return {i, false};
  }
  // Nesting alone has a ceiling, so a huge value for one of the other three is accepted. A
  // negative limit anywhere is reported before this one.
  if (beyond[3] > 0 || (beyond[3] == 0 && value[3] > kMaxNestingCeiling)) return {3, true};
  return {-1, false};
}

// Takes the number as text, so that one which does not fit in 64 bits can still be shown as it was
// given. The names must stay in the order of Limits, which the index i follows.
[[noreturn]] void refuse_limit(int i, bool above, const std::string& shown) {
  static constexpr const char* kNames[4] = {"max_input_bytes", "max_occurrences",
                                            "max_placeholder_bytes", "max_nesting"};
  if (above) {
    throw PlaceholderError(varnu::ErrorCode::Caller, std::string(kNames[i]) + " must not exceed " +
                                                         std::to_string(kMaxNestingCeiling) +
                                                         ": " + shown);
  }
  throw PlaceholderError(varnu::ErrorCode::Caller,
                         std::string(kNames[i]) + " must not be negative: " + shown);
}

}  // namespace

// For limits that may lie outside the 64-bit range: beyond carries that fact, and the message uses
// the caller's own spelling of the number.
void check_given_limits(const std::array<GivenLimit, 4>& given) {
  std::array<std::int64_t, 4> value{};
  std::array<int, 4> beyond{};
  for (std::size_t i = 0; i < 4; ++i) {
    value[i] = given[i].value;
    beyond[i] = given[i].beyond;
  }
  const auto [at, above] = refused_limit(value, beyond);
  if (at >= 0) refuse_limit(at, above, given[static_cast<std::size_t>(at)].shown);
}

void check_limits(const Limits& l) {
  const std::array<std::int64_t, 4> value = {l.max_input_bytes, l.max_occurrences,
                                             l.max_placeholder_bytes, l.max_nesting};
  // The empty second argument sets each beyond to 0, since these values are 64-bit numbers
  // already.
  const auto [at, above] = refused_limit(value, {});
  if (at >= 0) refuse_limit(at, above, std::to_string(value[static_cast<std::size_t>(at)]));
}

// Joins the dialects named in syntaxes with those from the gettext flags, takes away the negated
// ones, and falls back to the automatic set if nothing was named. Explicit choices come out in
// enum order and without duplicates, whatever order they were given in.
Selection select_dialects(const Options& options) {
  std::array<bool, kSyntaxCount> on{}, off{};
  bool any = false;
  if (options.syntaxes) {
    for (const std::string& v : *options.syntaxes) {
      const auto s = syntax_from_value(v);
      // An unknown name here is the caller's mistake and throws, while an unknown flag further
      // down is passed over, because flag lists also carry words that name no format.
      if (!s)
        throw PlaceholderError(varnu::ErrorCode::Caller,
                               "Unknown placeholder syntax: " + quote_value(v));
      on[idx(*s)] = true;
      any = true;
    }
  }
  if (options.gettext_flags) {
    for (const std::string& text : *options.gettext_flags) {
      // One string may hold several flags, parted by commas or white space: "fuzzy, c-format"
      // gives two, and the first is skipped for lack of the ending.
      std::size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || is_space(static_cast<unsigned char>(text[i]))))
          ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ',' && !is_space(static_cast<unsigned char>(text[j])))
          ++j;
        std::string_view flag(text.data() + i, j - i);
        // Advanced before the tests below, so that their continue statements cannot repeat the
        // same flag.
        i = j;
        bool negate = false;
        // "no-c-format" becomes a negated "c-format". A "possible-" flag selects its dialect just
        // as the plain one does.
        if (flag.substr(0, 3) == "no-") {
          negate = true;
          flag.remove_prefix(3);
        } else if (flag.substr(0, 9) == "possible-") {
          flag.remove_prefix(9);
        }
        constexpr std::string_view suffix = "-format";
        // The size test also drops a bare "-format" and the empty piece left after trailing
        // separators.
        if (flag.size() <= suffix.size() || flag.substr(flag.size() - suffix.size()) != suffix)
          continue;
        flag.remove_suffix(suffix.size());
        std::optional<Syntax> s;
        for (const FlagName& f : kGettextFormats) {
          if (f.flag == flag) s = f.syntax;
        }
        // Falls back to this library's own names, so "fluent-format" works although the gettext
        // table has no such entry.
        if (!s) s = syntax_from_value(flag);
        if (!s) continue;
        if (negate) {
          off[idx(*s)] = true;
        } else {
          on[idx(*s)] = true;
          any = true;
        }
      }
    }
  }
  Selection sel;
  for (std::size_t i = 0; i < kSyntaxCount; ++i) {
    // A negation wins wherever it stands, before or after the flag that selects the dialect.
    if (on[i] && !off[i]) sel.dialects.push_back(static_cast<Syntax>(i));
  }
  // If dialects were named but all were negated, as in "c-format, no-c-format", any is true and
  // the selection stays empty: nothing is detected, rather than guessed.
  if (sel.dialects.empty() && !any && options.auto_detect) {
    sel.automatic = true;
    for (const Syntax s : kAutomatic) {
      // "no-c-format" alone leaves the other four automatic dialects in use.
      if (!off[idx(s)]) sel.dialects.push_back(s);
    }
  }
  return sel;
}

}  // namespace varnu::placeholders
