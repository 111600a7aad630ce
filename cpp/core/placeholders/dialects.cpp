// The dialect vocabulary, the dialect table, gettext's format flags and the choice of dialects.

#include <array>
#include <string>

#include "core/placeholders/scan.hpp"

namespace varnu::placeholders {
namespace detail {

namespace {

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

constexpr std::array<std::string_view, kRoleCount> kRoleValues = {"value", "width", "precision", "selector",
                                                         "markup"};
constexpr std::array<std::string_view, kValueTypeCount> kValueTypeValues = {
    "any", "string", "integer", "number", "float", "character", "date", "time", "pointer", "count"};

// gettext's format names, as they appear in "X-format" flags.
struct FlagName {
  std::string_view flag;
  Syntax syntax;
};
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

constexpr Syntax kAutomatic[] = {Syntax::CPrintf, Syntax::PythonPercent, Syntax::IcuMessageFormat1,
                                 Syntax::PythonBrace, Syntax::DotnetComposite};

}  // namespace

const std::array<Dialect, kSyntaxCount>& dialect_table() {
  static const std::array<Dialect, kSyntaxCount> table = [] {
    std::array<Dialect, kSyntaxCount> t{};
    auto pf = [&](Syntax s, const PrintfGrammar* grammar) { t[idx(s)] = {Scanner::Printf, grammar, "%"}; };
    pf(Syntax::CPrintf, &kCPrintfGrammar);
    pf(Syntax::ObjectiveCPrintf, &kObjcGrammar);
    pf(Syntax::CxxPrintf, &kCPrintfGrammar);
    t[idx(Syntax::CxxStdFormat)] = {Scanner::Brace, nullptr, "{"};
    pf(Syntax::PythonPercent, &kPythonGrammar);
    t[idx(Syntax::PythonBrace)] = {Scanner::Brace, nullptr, "{"};
    t[idx(Syntax::JavaMessageFormat)] = {Scanner::JavaMf, nullptr, "{"};
    pf(Syntax::JavaFormatter, &kJavaFmtGrammar);
    t[idx(Syntax::IcuMessageFormat1)] = {Scanner::IcuMf, nullptr, "{"};
    t[idx(Syntax::UnicodeMessageFormat2)] = {Scanner::Mf2, nullptr, "{\\"};
    t[idx(Syntax::DotnetComposite)] = {Scanner::Brace, nullptr, "{"};
    pf(Syntax::JavascriptPrintf, &kJsGrammar);
    t[idx(Syntax::EcmascriptTemplate)] = {Scanner::Ecmascript, nullptr, "$\\"};
    t[idx(Syntax::RustFormat)] = {Scanner::Brace, nullptr, "{"};
    pf(Syntax::GoFormat, &kGoGrammar);
    pf(Syntax::RubyFormat, &kRubyGrammar);
    pf(Syntax::PhpPrintf, &kPhpGrammar);
    pf(Syntax::ShellPrintf, &kShellGrammar);
    pf(Syntax::AwkPrintf, &kAwkGrammar);
    pf(Syntax::LuaPrintf, &kLuaGrammar);
    pf(Syntax::ObjectPascal, &kPascalGrammar);
    pf(Syntax::Modula2Printf, &kModula2Grammar);
    pf(Syntax::DFormat, &kDGrammar);
    pf(Syntax::OcamlPrintf, &kOcamlGrammar);
    t[idx(Syntax::QtArg)] = {Scanner::Numbered, nullptr, "%"};
    t[idx(Syntax::QtPlural)] = {Scanner::Numbered, nullptr, "%"};
    t[idx(Syntax::Kde)] = {Scanner::Numbered, nullptr, "%"};
    t[idx(Syntax::KdeKuit)] = {Scanner::Kuit, nullptr, "<%"};
    pf(Syntax::Boost, &kBoostGrammar);
    pf(Syntax::TclPrintf, &kTclGrammar);
    pf(Syntax::PerlPrintf, &kPerlGrammar);
    t[idx(Syntax::PerlBrace)] = {Scanner::Brace, nullptr, "{"};
    t[idx(Syntax::Scheme)] = {Scanner::Tilde, nullptr, "~"};
    t[idx(Syntax::Lisp)] = {Scanner::Tilde, nullptr, "~"};
    pf(Syntax::Elisp, &kElispGrammar);
    pf(Syntax::Librep, &kLibrepGrammar);
    t[idx(Syntax::Smalltalk)] = {Scanner::Numbered, nullptr, "%"};
    t[idx(Syntax::Fluent)] = {Scanner::Fluent, nullptr, "{"};
    t[idx(Syntax::Mustache)] = {Scanner::Mustache, nullptr, "{"};
    t[idx(Syntax::Handlebars)] = {Scanner::Handlebars, nullptr, "{"};
    t[idx(Syntax::ShellParameter)] = {Scanner::Shell, nullptr, "$"};
    t[idx(Syntax::SwiftInterpolation)] = {Scanner::Swift, nullptr, "\\"};
    pf(Syntax::GccInternal, &kGccGrammar);
    pf(Syntax::GfcInternal, &kGfcGrammar);
    t[idx(Syntax::Ycp)] = {Scanner::Numbered, nullptr, "%"};
    return t;
  }();
  return table;
}

bool seq_from_zero(Syntax s) {
  return s == Syntax::PythonBrace || s == Syntax::RustFormat || s == Syntax::CxxStdFormat ||
         s == Syntax::ObjectPascal;
}

bool scan(const Ctx& c, std::size_t pos, Syntax syntax, Hit& h) {
  const Dialect& d = dialect_table()[idx(syntax)];
  switch (d.scanner) {
    case Scanner::Printf: return scan_printf(c, pos, *d.grammar, h);
    case Scanner::Numbered: return scan_numbered(c, pos, syntax, h);
    case Scanner::Brace: return scan_brace(c, pos, syntax, h);
    case Scanner::JavaMf: return scan_message_format(c, pos, false, h);
    case Scanner::IcuMf: return scan_message_format(c, pos, true, h);
    case Scanner::Mf2: return scan_mf2(c, pos, h);
    case Scanner::Fluent: return scan_fluent(c, pos, h);
    case Scanner::Mustache: return scan_template(c, pos, false, h);
    case Scanner::Handlebars: return scan_template(c, pos, true, h);
    case Scanner::Shell: return scan_shell(c, pos, h);
    case Scanner::Ecmascript: return scan_expression(c, pos, '{', '}', "\"'`", "\\$", h);
    case Scanner::Swift: return scan_expression(c, pos, '(', ')', "\"", "\\", h);
    case Scanner::Tilde: return scan_tilde(c, pos, h);
    case Scanner::Kuit:
      if (c.at(pos) == '<') return scan_kuit(c, pos, h);
      return scan_numbered(c, pos, Syntax::Kde, h);
  }
  return false;
}

int trigger_slot(unsigned char b) {
  switch (b) {
    case '%': return 0;
    case '{': return 1;
    case '$': return 2;
    case '~': return 3;
    case '\\': return 4;
    case '<': return 5;
    default: return -1;
  }
}

void append_number(std::string& out, std::int64_t n) {
  char buffer[24];
  std::size_t at = sizeof buffer;
  do {
    buffer[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  out.append(buffer + at, sizeof buffer - at);
}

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

std::string_view syntax_value(Syntax s) noexcept { return kSyntaxValues[idx(s)]; }
std::optional<Syntax> syntax_from_value(std::string_view value) noexcept {
  for (std::size_t i = 0; i < kSyntaxCount; ++i) {
    const std::string_view v = kSyntaxValues[i];
    if (v.size() == value.size() && v[0] == value[0] && v == value) return static_cast<Syntax>(i);
  }
  return std::nullopt;
}
std::string_view role_value(Role r) noexcept { return kRoleValues[static_cast<std::size_t>(r)]; }
std::string_view value_type_value(ValueType v) noexcept {
  return kValueTypeValues[static_cast<std::size_t>(v)];
}

void check_limits(const Limits& l) {
  auto non_negative = [](std::int64_t v, const char* name) {
    if (v < 0) throw PlaceholderError(std::string(name) + " must not be negative: " + std::to_string(v));
  };
  non_negative(l.max_input_bytes, "max_input_bytes");
  non_negative(l.max_occurrences, "max_occurrences");
  non_negative(l.max_placeholder_bytes, "max_placeholder_bytes");
  non_negative(l.max_nesting, "max_nesting");
  if (l.max_nesting > kMaxNestingCeiling) {
    throw PlaceholderError("max_nesting must not exceed " + std::to_string(kMaxNestingCeiling) +
                           ": " + std::to_string(l.max_nesting));
  }
}

Selection select_dialects(const Options& options) {
  std::array<bool, kSyntaxCount> on{}, off{};
  bool any = false;
  if (options.syntaxes) {
    for (const std::string& v : *options.syntaxes) {
      const auto s = syntax_from_value(v);
      if (!s) throw PlaceholderError("Unknown placeholder syntax: " + quote_value(v));
      on[idx(*s)] = true;
      any = true;
    }
  }
  if (options.gettext_flags) {
    for (const std::string& text : *options.gettext_flags) {
      std::size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || is_space(static_cast<unsigned char>(text[i]))))
          ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ',' && !is_space(static_cast<unsigned char>(text[j])))
          ++j;
        std::string_view flag(text.data() + i, j - i);
        i = j;
        bool negate = false;
        if (flag.substr(0, 3) == "no-") {
          negate = true;
          flag.remove_prefix(3);
        } else if (flag.substr(0, 9) == "possible-") {
          flag.remove_prefix(9);
        }
        constexpr std::string_view suffix = "-format";
        if (flag.size() <= suffix.size() || flag.substr(flag.size() - suffix.size()) != suffix)
          continue;
        flag.remove_suffix(suffix.size());
        std::optional<Syntax> s;
        for (const FlagName& f : kGettextFormats) {
          if (f.flag == flag) s = f.syntax;
        }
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
    if (on[i] && !off[i]) sel.dialects.push_back(static_cast<Syntax>(i));
  }
  if (sel.dialects.empty() && !any && options.auto_detect) {
    sel.automatic = true;
    for (const Syntax s : kAutomatic) {
      if (!off[idx(s)]) sel.dialects.push_back(s);
    }
  }
  return sel;
}


}  // namespace varnu::placeholders
