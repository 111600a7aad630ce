// Detection: one pass over a text, trying the chosen dialects' scanners at their trigger bytes.

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/placeholders/scan.hpp"
#include "core/text/utf8.hpp"

namespace varnu::placeholders {

using namespace detail;

namespace {

// The dialect table: which scanner reads a dialect, with which grammar, from which trigger bytes.
enum class Scanner : std::uint8_t {
  // The value chosen here decides the case taken in scan(). Printf comes first, so it is also what
  // a row of the table holds before it is filled.
  Printf, Numbered, Brace, JavaMf, IcuMf, Mf2, Fluent, Mustache, Handlebars, Shell, Ecmascript,
  Swift, Tilde, Kuit,
};
// One row of the table. The row says how a dialect is read, while the Syntax that indexes it still
// goes to the scanners shared by several dialects, so that they can tell them apart.
struct Dialect {
  Scanner scanner;
  // Set in the Printf rows and null in the others, since scan() dereferences it for
  // Scanner::Printf alone.
  const PrintfGrammar* grammar;
  // A zero-terminated list of bytes, not a sequence to match: "{\\" means that either a brace or a
  // backslash may start something.
  const char* triggers;
};

// Built once, on the first call, and indexed by idx(syntax). Each Syntax needs a row: one left out
// would keep null triggers, and the Detector constructor walks that pointer without a test.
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
    // The backslash is a trigger so that an escaped brace is consumed as a pair and never tried as
    // an opening one.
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
    // Two triggers that lead to two scanners: scan() looks at the byte to choose between them.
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

// Tells where a dialect's unnumbered arguments begin. The first one gets the key "0" in these four
// and "1" in the others; emit in detect_into applies the difference.
bool seq_from_zero(Syntax s) {
  return s == Syntax::PythonBrace || s == Syntax::RustFormat || s == Syntax::CxxStdFormat ||
         s == Syntax::ObjectPascal;
}

// Runs one dialect's scanner at pos and returns whether it matched. After false, h may still hold
// subs or bodies from the failed attempt, so the caller has to reset it before the next one.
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
      // A percent sign is read by the Kde rules, yet the caller still records the occurrence under
      // KdeKuit, the syntax it asked for.
      if (c.at(pos) == '<') return scan_kuit(c, pos, h);
      return scan_numbered(c, pos, Syntax::Kde, h);
  }
  return false;
}

}  // namespace

// Turns the chosen dialects into lookup tables, so that reading a text needs no further look at
// the options. Limits are checked first, because later code casts them to unsigned types and
// relies on their not being negative.
Detector::Detector(const Options& options) : limits_(options.limits) {
  check_limits(limits_);
  const Selection sel = select_dialects(options);
  automatic_ = sel.automatic;
  slot_of_.fill(-1);
  const auto& table = dialect_table();
  for (const Syntax s : sel.dialects) {
    for (const char* t = table[idx(s)].triggers; *t != 0; ++t) {
      const auto b = static_cast<unsigned char>(*t);
      const int slot = trigger_slot(b);
      // Dialects that share a trigger are kept in selection order, and detect_into takes the first
      // that matches, so this order is their priority.
      by_slot_[slot][slot_count_[slot]++] = s;
      slot_of_[b] = static_cast<std::int8_t>(slot);
      // Has to come before the bit is set on the next line: a byte shared by several dialects is
      // then listed once, and the block searches compare against it once.
      if (!is_trigger(b)) trigger_bytes_[trigger_byte_count_++] = b;
      // One bit per byte value over 64-bit words. For '{', which is 123, that is word 1, bit 59;
      // for '%', which is 37, word 0, bit 37.
      trigger_[b >> 6] |= std::uint64_t{1} << (b & 63);
      // Counts pairs of dialect and trigger, so a shared slot counts more than once. detect_into
      // tests it for zero, which means that no dialect was chosen.
      ++slots_used_;
    }
    java_ |= s == Syntax::JavaMessageFormat;
    icu_ |= s == Syntax::IcuMessageFormat1;
  }
}

// A text of exactly the limit fits. The cast of the limit is sound because the constructor has
// refused negative values; -1 would turn into the largest unsigned number.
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

// A cheap filter: false means that detect_into would find nothing, while true means just that a
// trigger byte is present, perhaps with no placeholder behind it.
bool Detector::may_hold(std::string_view text) const noexcept {
  // Most texts hold no trigger at all, so the whole text is looked at: sixteen bytes at a time
  // against each trigger byte; a text shorter than that byte by byte.
  if (trigger_byte_count_ == 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
#if defined(__SSE2__)
  {
    __m128i wanted[kTriggerSlots];
    for (std::size_t t = 0; t < trigger_byte_count_; ++t)
      wanted[t] = _mm_set1_epi8(static_cast<char>(trigger_bytes_[t]));
    // Compares one block with each trigger byte and merges the results. It reads wanted[0] without
    // a test, which the early return on an empty list allows.
    const auto hit = [&](const unsigned char* at) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      __m128i found = _mm_cmpeq_epi8(block, wanted[0]);
      for (std::size_t t = 1; t < trigger_byte_count_; ++t)
        found = _mm_or_si128(found, _mm_cmpeq_epi8(block, wanted[t]));
      return _mm_movemask_epi8(found) != 0;
    };
    // This guard also keeps end - 16 from falling before the text. With 20 bytes, the loop reads
    // bytes 0 to 15 and the tail reads 4 to 19.
    if (end - p >= 16) {
      for (; end - p >= 16; p += 16)
        if (hit(p)) return true;
      // The tail as the last sixteen bytes, overlapping the block before.
      return p != end && hit(end - 16);
    }
  }
#endif
  for (; p < end; ++p)
    if (is_trigger(*p)) return true;
  return false;
}

// Checks the options and fills the tables anew on each call. A caller with many texts and the same
// options can keep one Detector instead.
std::vector<Occurrence> detect(std::string_view text, const Options& options) {
  return Detector(options).detect(text);
}

std::vector<Occurrence> Detector::detect(std::string_view text) const {
  std::vector<Occurrence> out;
  detect_into(text, out);
  return out;
}

// Returns the index of the first trigger byte in [p, end), or end if there is none. Needs p <=
// end, as the unsigned difference would wrap, and at least one trigger byte, as wanted[0] is read;
// detect_into ensures both.
std::size_t Detector::next_trigger(std::string_view text, std::size_t p, std::size_t end) const noexcept {
  const auto* d = reinterpret_cast<const unsigned char*>(text.data());
#if defined(__SSE2__)
  if (end - p >= 16) {
    __m128i wanted[kTriggerSlots];
    for (std::size_t t = 0; t < trigger_byte_count_; ++t)
      wanted[t] = _mm_set1_epi8(static_cast<char>(trigger_bytes_[t]));
    for (; end - p >= 16; p += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + p));
      __m128i found = _mm_cmpeq_epi8(block, wanted[0]);
      for (std::size_t t = 1; t < trigger_byte_count_; ++t)
        found = _mm_or_si128(found, _mm_cmpeq_epi8(block, wanted[t]));
      const int mask = _mm_movemask_epi8(found);
      // Bit i of the mask stands for byte i of the block, so the lowest set bit is the earliest
      // trigger: a mask of 40, binary 101000, gives p + 3.
      if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (p < end && slot_of_[d[p]] < 0) ++p;
  return p;
}

// Reads the whole text first and nested bodies afterwards, then sorts the result by position. A
// text over the size limit throws before out is touched; too many placeholders throw later, with
// those already found still in out.
void Detector::detect_into(std::string_view text, std::vector<Occurrence>& out) const {
  const Limits& lim = limits_;
  check_size(text);
  out.clear();
  if (text.empty() || slots_used_ == 0) return;
  const auto& by_slot = by_slot_;
  const auto& slot_count = slot_count_;
  const bool java = java_, icu = icu_;
  // Quoting is marked only in a text with an apostrophe: in any other nothing is quoted.
  const bool apostrophe = (java || icu) && text.find('\'') != std::string_view::npos;
  // Marks cover the whole text and are looked up by absolute position, so they hold for nested
  // bodies too.
  std::vector<std::uint8_t> java_quotes, icu_quotes;
  if (java && apostrophe) java_quotes = quoting(text, false);
  if (icu && apostrophe) icu_quotes = quoting(text, true);

  // Per dialect, set at its first occurrence (most texts meet one or two dialects): the next
  // sequential argument, and the index in `out` of the last keyed occurrence.
  std::array<std::int64_t, kSyntaxCount> counter;
  std::array<std::size_t, kSyntaxCount> previous;
  std::uint64_t met = 0;
  // One bit of met per dialect, hence the bound of 64.
  static_assert(kSyntaxCount <= 64);
  const auto state = [&](Syntax syntax) {
    const std::size_t i = idx(syntax);
    if (((met >> i) & 1) == 0) {
      met |= std::uint64_t{1} << i;
      counter[i] = 0;
      previous[i] = SIZE_MAX;
    }
    return i;
  };
  out.reserve(8);
  // Capped by the text's size, so that p + max_ph below cannot overflow however large the limit
  // is.
  const std::size_t max_ph = static_cast<std::size_t>(
      std::min<std::int64_t>(lim.max_placeholder_bytes, static_cast<std::int64_t>(text.size())));
  const std::size_t max_occ = static_cast<std::size_t>(lim.max_occurrences);

  // Appends one occurrence and gives it its key. The order of calls matters, because sequential
  // keys are numbered in that order.
  auto emit = [&](Syntax syntax, const Arg& a, bool top) {
    // Tested before the append: a limit of 3 lets three occurrences through and throws at the
    // fourth.
    if (out.size() >= max_occ) {
      throw PlaceholderError(
          varnu::ErrorCode::Limit,
          "More than " + std::to_string(lim.max_occurrences) + " placeholders in one text");
    }
    // Made in place in `out`: no occurrence is built to be moved.
    Occurrence& o = out.emplace_back();
    o.syntax = syntax;
    o.role = a.role;
    o.value_type = a.type;
    o.start = a.start;
    o.end = a.end;
    o.top = top;
    const std::size_t si = state(syntax);
    std::size_t& prev = previous[si];
    switch (a.kind) {
      case KeyKind::Explicit:
        o.key.assign(text.substr(a.key_start, a.key_end - a.key_start));
        o.key_start = static_cast<std::int64_t>(a.key_start);
        o.key_end = static_cast<std::int64_t>(a.key_end);
        // Kept as an index, not a pointer, because out may reallocate as it grows.
        prev = out.size() - 1;
        // Go's %[3]d sets the counter to 3, so the next plain verb gets 3 + 1, "4". Pascal's %2:s
        // sets it to 2 + 1, and the next gets "3". The length test keeps the number to nine
        // digits, well within range; a longer key leaves the counter alone.
        if ((syntax == Syntax::GoFormat || syntax == Syntax::ObjectPascal) && o.key.size() < 10) {
          // Go after an explicit [n], and Pascal after an index n:, go on with argument n+1.
          counter[si] = std::stoll(o.key) + (seq_from_zero(syntax) ? 1 : 0);
        }
        break;
      case KeyKind::Sequential:
        append_number(o.key, counter[si]++ + (seq_from_zero(syntax) ? 0 : 1));
        prev = out.size() - 1;
        break;
      case KeyKind::Previous:
        // With no earlier keyed occurrence of this dialect, the key stays empty.
        if (prev != SIZE_MAX) o.key = out[prev].key;  // an earlier one: `o` is the last
        break;
      case KeyKind::None:
        // The key's text is kept, but no key position is recorded and prev does not move, since
        // the key is not written at this place.
        o.key.assign(text.substr(a.key_start, a.key_end - a.key_start));
        break;
    }
  };

  // Positions are absolute in the text; depth is 0 for the whole text and one more for each body
  // entered.
  struct Range {
    std::size_t begin, end;
    std::int64_t depth;
  };
  // The bodies still to read, last in first out; the whole text is read first, without a list
  // of its own. A few fit in place; deeper nesting spills over into `spill`, which holds the
  // latest pushed only while the fixed room is full.
  constexpr std::size_t kFixedWork = 16;
  std::array<Range, kFixedWork> fixed_work;
  std::size_t fixed_used = 0;
  std::vector<Range> spill;
  const auto push_work = [&](const Range& r) {
    if (fixed_used < kFixedWork) {
      fixed_work[fixed_used++] = r;
    } else {
      spill.push_back(r);
    }
  };
  std::optional<Range> whole = Range{0, text.size(), 0};
  Ctx ctx;
  ctx.s = text;
  ctx.automatic = automatic_;
  ctx.max_nesting = lim.max_nesting;
  Hit h;
  // Testing fixed_used is enough: spill gets entries only while the fixed room is full and is
  // emptied before that room is drawn on, so it cannot hold work when fixed_used is 0.
  while (whole || fixed_used != 0) {
    Range r;
    if (whole) {
      r = *whole;
      whole.reset();
    } else if (!spill.empty()) {
      r = spill.back();
      spill.pop_back();
    } else {
      r = fixed_work[--fixed_used];
    }
    std::size_t p = r.begin;
    while (p < r.end) {
      const int slot = slot_of_[static_cast<unsigned char>(text[p])];
      if (slot < 0) {
        p = next_trigger(text, p + 1, r.end);
        continue;
      }
      // Scanners may read to the end of the current body or max_ph bytes from here, whichever
      // comes first, so an unclosed brace costs a bounded search.
      ctx.limit = std::min(r.end, p + max_ph);
      bool matched = false;
      for (std::size_t k = 0; k < slot_count[slot]; ++k) {
        const Syntax syntax = by_slot[slot][k];
        ctx.quoted = !apostrophe                           ? nullptr
                     : syntax == Syntax::JavaMessageFormat ? &java_quotes
                     : syntax == Syntax::IcuMessageFormat1 ? &icu_quotes
                                                           : nullptr;
        // Reset for each candidate, since a scanner that failed may have left subs or bodies
        // behind. Clearing the lists keeps their memory for the next hit.
        h.escape = false;
        h.subs_first = true;
        h.main = Arg{};
        h.subs.clear();
        h.bodies.clear();
        if (!scan(ctx, p, syntax, h)) continue;
        // A hit that does not move forward would make the loop stand still, and one past the limit
        // would leave the range being read.
        if (h.end <= p || h.end > ctx.limit) continue;
        matched = true;
        // An escape consumes its bytes but makes no occurrence.
        if (!h.escape) {
          // Set here for each scanner alike, so the bounds a scanner writes into main itself do
          // not matter.
          h.main.start = p;
          h.main.end = h.end;
          const bool top = r.depth == 0;
          if (h.subs_first) {
            // Argument numbers go to the subs first; the main occurrence is listed first.
            const std::size_t at = out.size();
            for (const Arg& a : h.subs) emit(syntax, a, false);
            emit(syntax, h.main, top);
            // Moves the main occurrence from the end to the front of its group. With one
            // sequential sub and a sequential main, the sub has taken "1" and the main "2", and
            // the list now reads "2", "1".
            std::rotate(out.begin() + static_cast<std::ptrdiff_t>(at), out.end() - 1, out.end());
            // If the main occurrence was the last keyed one, its index has to follow it to the new
            // place.
            if (previous[state(syntax)] == out.size() - 1) previous[idx(syntax)] = at;
          } else {
            emit(syntax, h.main, top);
            for (const Arg& a : h.subs) emit(syntax, a, false);
          }
          // Deeper bodies are not read at all; with max_nesting 0, placeholders inside a body go
          // unlisted.
          if (r.depth < lim.max_nesting) {
            // Pushed in reverse because the list is last in, first out: the first body of this
            // placeholder is then read, and numbered, before its second.
            for (auto it = h.bodies.rbegin(); it != h.bodies.rend(); ++it) {
              push_work({it->first, it->second, r.depth + 1});
            }
          }
        }
        // Steps over the bodies as well; they are read later from the work list, and what they
        // hold is not marked top.
        p = h.end;
        break;
      }
      if (!matched) ++p;
    }
  }
  // An enclosing placeholder comes before those inside it: with the same start, the longer one
  // goes first.
  const auto before = [](const Occurrence& a, const Occurrence& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.top && !b.top;
  };
  // Bodies are read after the rest of their parent, so {a, select, x {{b}}} {c} yields a, c, b and
  // has to become a, b, c. Without nesting the list is often in order already, and the sort is
  // skipped.
  if (!std::is_sorted(out.begin(), out.end(), before)) {
    std::stable_sort(out.begin(), out.end(), before);
  }
}

// Copies the occurrences found outside any body, in the order given.
std::vector<Occurrence> top_level(const std::vector<Occurrence>& all) {
  std::vector<Occurrence> top;
  for (const Occurrence& o : all) {
    if (o.top) top.push_back(o);
  }
  return top;
}

// A byte count past the end is cut to the text's size, so it counts the whole text.
std::size_t count_code_points(std::string_view text, std::size_t bytes) noexcept {
  return utf8::count_code_points(text.substr(0, std::min(bytes, text.size())));
}


}  // namespace varnu::placeholders
