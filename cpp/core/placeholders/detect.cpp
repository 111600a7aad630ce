// Detection: one pass over a text, trying the chosen dialects' scanners at their trigger bytes.

#include <algorithm>
#include <array>
#include <string>

#include "core/placeholders/scan.hpp"

namespace varnu::placeholders {

using namespace detail;

namespace {

// The dialect table: which scanner reads a dialect, with which grammar, from which trigger bytes.
enum class Scanner : std::uint8_t {
  Printf, Numbered, Brace, JavaMf, IcuMf, Mf2, Fluent, Mustache, Handlebars, Shell, Ecmascript,
  Swift, Tilde, Kuit,
};
struct Dialect {
  Scanner scanner;
  const PrintfGrammar* grammar;
  const char* triggers;
};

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

}  // namespace

Detector::Detector(const Options& options) : limits_(options.limits) {
  check_limits(limits_);
  const Selection sel = select_dialects(options);
  automatic_ = sel.automatic;
  const auto& table = dialect_table();
  for (const Syntax s : sel.dialects) {
    for (const char* t = table[idx(s)].triggers; *t != 0; ++t) {
      const auto b = static_cast<unsigned char>(*t);
      const int slot = trigger_slot(b);
      by_slot_[slot][slot_count_[slot]++] = s;
      trigger_[b >> 6] |= std::uint64_t{1} << (b & 63);
      ++slots_used_;
    }
    java_ |= s == Syntax::JavaMessageFormat;
    icu_ |= s == Syntax::IcuMessageFormat1;
  }
}

bool Detector::fits(std::string_view text) const noexcept {
  return static_cast<std::uint64_t>(text.size()) <=
         static_cast<std::uint64_t>(limits_.max_input_bytes);
}

void Detector::check_size(std::string_view text) const {
  if (!fits(text)) {
    throw PlaceholderError(varnu::ErrorCode::Limit,
                           "Placeholder input of " + std::to_string(text.size()) +
                               " bytes exceeds the limit of " +
                               std::to_string(limits_.max_input_bytes) + " bytes");
  }
}

bool Detector::may_hold(std::string_view text) const noexcept {
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((trigger_[b >> 6] >> (b & 63)) & 1) return true;
  }
  return false;
}

std::vector<Occurrence> detect(std::string_view text, const Options& options) {
  return Detector(options).detect(text);
}

std::vector<Occurrence> Detector::detect(std::string_view text) const {
  const Limits& lim = limits_;
  check_size(text);
  std::vector<Occurrence> out;
  if (text.empty() || slots_used_ == 0) return out;
  const auto& by_slot = by_slot_;
  const auto& slot_count = slot_count_;
  const bool java = java_, icu = icu_;
  // Without an apostrophe nothing is quoted: no flags are made (an empty set reads as none).
  std::vector<std::uint8_t> java_quotes, icu_quotes;
  const bool apostrophe = (java || icu) && text.find('\'') != std::string_view::npos;
  if (java && apostrophe) java_quotes = quoting(text, false);
  if (icu && apostrophe) icu_quotes = quoting(text, true);
  const std::vector<std::uint8_t>* java_quoted = java_quotes.empty() ? nullptr : &java_quotes;
  const std::vector<std::uint8_t>* icu_quoted = icu_quotes.empty() ? nullptr : &icu_quotes;

  std::array<std::int64_t, kSyntaxCount> counter{};
  std::array<std::size_t, kSyntaxCount> previous;  // index in `out` of the last keyed occurrence
  previous.fill(SIZE_MAX);
  out.reserve(8);
  const std::size_t max_ph = static_cast<std::size_t>(
      std::min<std::int64_t>(lim.max_placeholder_bytes, static_cast<std::int64_t>(text.size())));
  const std::size_t max_occ = static_cast<std::size_t>(lim.max_occurrences);

  auto emit = [&](Syntax syntax, const Arg& a, bool top) {
    if (out.size() >= max_occ) {
      throw PlaceholderError(
          varnu::ErrorCode::Limit,
          "More than " + std::to_string(lim.max_occurrences) + " placeholders in one text");
    }
    Occurrence o;
    o.syntax = syntax;
    o.role = a.role;
    o.value_type = a.type;
    o.start = a.start;
    o.end = a.end;
    o.top = top;
    std::size_t& prev = previous[idx(syntax)];
    switch (a.kind) {
      case KeyKind::Explicit:
        o.key.assign(text.substr(a.key_start, a.key_end - a.key_start));
        o.key_start = static_cast<std::int64_t>(a.key_start);
        o.key_end = static_cast<std::int64_t>(a.key_end);
        prev = out.size();
        if ((syntax == Syntax::GoFormat || syntax == Syntax::ObjectPascal) && o.key.size() < 10) {
          // Go after an explicit [n], and Pascal after an index n:, go on with argument n+1.
          counter[idx(syntax)] = std::stoll(o.key) + (seq_from_zero(syntax) ? 1 : 0);
        }
        break;
      case KeyKind::Sequential:
        append_number(o.key, counter[idx(syntax)]++ + (seq_from_zero(syntax) ? 0 : 1));
        prev = out.size();
        break;
      case KeyKind::Previous:
        if (prev != SIZE_MAX) o.key = out[prev].key;
        break;
      case KeyKind::None:
        o.key.assign(text.substr(a.key_start, a.key_end - a.key_start));
        break;
    }
    out.push_back(std::move(o));
  };

  struct Range {
    std::size_t begin, end;
    std::int64_t depth;
  };
  std::vector<Range> work{{0, text.size(), 0}};
  Ctx ctx;
  ctx.s = text;
  ctx.automatic = automatic_;
  ctx.max_nesting = lim.max_nesting;
  Hit h;
  while (!work.empty()) {
    const Range r = work.back();
    work.pop_back();
    std::size_t p = r.begin;
    while (p < r.end) {
      const int slot = trigger_slot(static_cast<unsigned char>(text[p]));
      if (slot < 0 || slot_count[slot] == 0) {
        ++p;
        continue;
      }
      ctx.limit = std::min(r.end, p + max_ph);
      bool matched = false;
      for (std::size_t k = 0; k < slot_count[slot]; ++k) {
        const Syntax syntax = by_slot[slot][k];
        ctx.quoted = syntax == Syntax::JavaMessageFormat   ? java_quoted
                     : syntax == Syntax::IcuMessageFormat1 ? icu_quoted
                                                           : nullptr;
        h.escape = false;
        h.subs_first = true;
        h.main = Arg{};
        h.subs.clear();
        h.bodies.clear();
        if (!scan(ctx, p, syntax, h)) continue;
        if (h.end <= p || h.end > ctx.limit) continue;
        matched = true;
        if (!h.escape) {
          h.main.start = p;
          h.main.end = h.end;
          const bool top = r.depth == 0;
          if (h.subs_first) {
            // Argument numbers go to the subs first; the main occurrence is listed first.
            const std::size_t at = out.size();
            for (const Arg& a : h.subs) emit(syntax, a, false);
            emit(syntax, h.main, top);
            std::rotate(out.begin() + static_cast<std::ptrdiff_t>(at), out.end() - 1, out.end());
            if (previous[idx(syntax)] == out.size() - 1) previous[idx(syntax)] = at;
          } else {
            emit(syntax, h.main, top);
            for (const Arg& a : h.subs) emit(syntax, a, false);
          }
          if (r.depth < lim.max_nesting) {
            for (auto it = h.bodies.rbegin(); it != h.bodies.rend(); ++it) {
              work.push_back({it->first, it->second, r.depth + 1});
            }
          }
        }
        p = h.end;
        break;
      }
      if (!matched) ++p;
    }
  }
  const auto before = [](const Occurrence& a, const Occurrence& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.top && !b.top;
  };
  if (!std::is_sorted(out.begin(), out.end(), before)) {
    std::stable_sort(out.begin(), out.end(), before);
  }
  return out;
}

std::vector<Occurrence> top_level(const std::vector<Occurrence>& all) {
  std::vector<Occurrence> top;
  for (const Occurrence& o : all) {
    if (o.top) top.push_back(o);
  }
  return top;
}

std::size_t count_code_points(std::string_view text, std::size_t bytes) noexcept {
  std::size_t n = 0;
  const std::size_t end = std::min(bytes, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  }
  return n;
}


}  // namespace varnu::placeholders
