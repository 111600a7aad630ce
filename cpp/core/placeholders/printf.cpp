// The printf family and the %1 style of qt, kde, ycp and smalltalk.

#include "core/placeholders/scan.hpp"

namespace varnu::placeholders::detail {

namespace {

// The types string is a run of letter pairs, a conversion and then its type letter, and the first
// matching pair wins. With "qS" in the Lua table, q gets the type of letter S, while d has no pair
// and falls back to printf_type.
ValueType conversion_type(const PrintfGrammar& grammar, unsigned char conv) {
  for (const char* t = grammar.types; t != nullptr && t[0] != 0 && t[1] != 0; t += 2) {
    if (static_cast<unsigned char>(t[0]) == conv) return letter_type(t[1]);
  }
  return printf_type(conv);
}

// Returns the position after a length modifier, or p unchanged when there is none. Modifiers are
// tried in list order, so a longer one must stand before its own prefix: with ll before l, %lld
// leaves d as the conversion, while l first would leave the second l there and the placeholder
// would be refused.
std::size_t match_length(const Ctx& c, std::size_t p, const char* lengths) {
  // strchr also finds the terminating zero of the list, hence the separate test for a zero byte.
  if (lengths == nullptr || std::strchr(lengths, c.at(p)) == nullptr || c.at(p) == 0) return p;
  const char* l = lengths;
  while (*l != 0) {
    const char* e = l;
    while (*e != 0 && *e != ' ') ++e;
    const std::size_t n = static_cast<std::size_t>(e - l);
    if (n > 0 && p + n <= c.limit && c.s.compare(p, n, std::string_view(l, n)) == 0) return p + n;
    l = (*e == ' ') ? e + 1 : e;
  }
  return p;
}

// Width or precision: digits, *, *n$ or (go) [n]*. Adds a sub-argument for a star.
bool printf_count(const Ctx& c, std::size_t& p, const PrintfGrammar& grammar, Role role, Hit& h) {
  const std::size_t start = p;
  // A bracket with no star behind it is not consumed: for %[2]d this returns with p still on the
  // bracket, and scan_printf reads it later as the index of the verb.
  if ((grammar.features & kGoIndex) && c.at(p) == '[') {
    const std::size_t d = skip_digits(c, p + 1);
    if (argument_number(c, p + 1, d) && c.at(d) == ']' && c.at(d + 1) == '*') {
      h.subs.push_back(explicit_arg(role, ValueType::Integer, start, d + 2, p + 1, d));
      p = d + 2;
      return true;
    }
  }
  if (c.at(p) == '*' && (grammar.features & kStar)) {
    ++p;
    Arg a;
    a.role = role;
    a.type = ValueType::Integer;
    a.start = start;
    if (grammar.features & kStarPos) {
      // Digits after the star are a position only if $ follows. In %*5d, p stays just after the
      // star, and the 5 then fails as a conversion.
      const std::size_t d = skip_digits(c, p);
      if (argument_number(c, p, d) && c.at(d) == '$') {
        a = explicit_arg(role, ValueType::Integer, start, d + 1, p, d);
        p = d + 1;
      }
    }
    a.end = p;
    h.subs.push_back(a);
    return true;
  }
  // Finding no digits is accepted too, so a missing width and the bare point of %.f both pass.
  p = skip_digits(c, p);
  return true;
}

}  // namespace

// Reads one placeholder whose introducing byte is at pos, going left to right through argument
// choice, flags, width, precision, length and conversion. The result in h counts only when true is
// returned: %*5d has already pushed its star into h.subs when the conversion is refused.
bool scan_printf(const Ctx& c, std::size_t pos, const PrintfGrammar& grammar, Hit& h) {
  std::size_t p = pos + 1;
  const unsigned char first = c.at(p);
  if (first == 0) return false;
  if (first == '%' || in(grammar.escapes, first)) {
    h.escape = true;
    h.end = p + 1;
    return true;
  }
  // Markup is tested directly after the introducer, before flags and conversions, so it takes no
  // width and carries no key.
  if (in(grammar.markup, first)) {
    h.main.role = Role::Markup;
    h.main.kind = KeyKind::None;
    h.main.start = pos;
    h.main.end = h.end = p + 1;
    return true;
  }
  Arg& m = h.main;
  m.start = pos;
  // The argument is the next in sequence unless a later step finds a name, a number or a reference
  // to the previous one.
  m.kind = KeyKind::Sequential;
  if (grammar.features & kBoost) {
    // %N% and %|directive|
    const std::size_t d = skip_digits(c, p);
    // %1% is complete here, with the key on the digit and the span over all three bytes. Without
    // the closing % the digits are left unread and may still become a width below.
    if (argument_number(c, p, d) && c.at(d) == '%') {
      m = explicit_arg(Role::Value, ValueType::Any, pos, d + 1, p, d);
      h.end = d + 1;
      return true;
    }
    if (first == '|') {
      std::size_t q = p + 1;
      while (q < c.limit && c.at(q) != '|' && c.at(q) != '%') ++q;
      // An empty directive, %||, is refused, as is one that meets % or the limit before its
      // closing bar.
      if (c.at(q) != '|' || q == p + 1) return false;
      const std::size_t dd = skip_digits(c, p + 1);
      if (argument_number(c, p + 1, dd) && c.at(dd) == '$') {
        m = explicit_arg(Role::Value, ValueType::Any, pos, q + 1, p + 1, dd);
      } else {
        // Without a position the type comes from the last byte before the bar, so %|5d| is typed
        // by d.
        m.type = printf_type(c.at(q - 1));
      }
      m.end = h.end = q + 1;
      return true;
    }
  }
  if ((grammar.features & kPyNamed) && first == '(') {
    // Parentheses inside a name are balanced: %(a(b)c)s has the key a(b)c. The depth bound refuses
    // a name nested deeper than the caller's limit.
    std::int64_t depth = 1;
    std::size_t q = p + 1;
    for (; q < c.limit; ++q) {
      if (c.at(q) == '(' && ++depth > c.max_nesting + 1) return false;
      if (c.at(q) == ')' && --depth == 0) break;
    }
    if (q >= c.limit) return false;
    m.kind = KeyKind::Explicit;
    m.key_start = p + 1;
    m.key_end = q;
    p = q + 1;
  } else if ((grammar.features & kPyNamed) && c.automatic) {
    return false;  // automatic detection leaves plain conversions to c-printf
  } else if ((grammar.features & kRubyNamed) && (first == '<' || first == '{')) {
    const char close = first == '<' ? '>' : '}';
    const std::size_t q = skip_ident(c, p + 1);
    if (q == p + 1 || c.at(q) != static_cast<unsigned char>(close)) return false;
    m.kind = KeyKind::Explicit;
    m.key_start = p + 1;
    m.key_end = q;
    p = q + 1;
    // %{name} ends at its brace and takes no conversion, while %<name> goes on to flags, width and
    // a conversion letter.
    if (first == '{') {
      m.type = ValueType::String;
      m.end = h.end = p;
      return true;
    }
  } else if ((grammar.features & kJavaRel) && first == '<') {
    m.kind = KeyKind::Previous;
    ++p;
  } else if (grammar.features & (kPositional | kPascalIndex)) {
    const std::size_t d = skip_digits(c, p);
    // Without the $ nothing is consumed, so the digits of %10d are read again as flags and width.
    if (argument_number(c, p, d) && (grammar.features & kPositional) && c.at(d) == '$') {
      m.kind = KeyKind::Explicit;
      m.key_start = p;
      m.key_end = d;
      // An index before a colon needs only one digit and is not put through argument_number, so
      // %0:s is accepted.
      p = d + 1;
    } else if (d > p && (grammar.features & kPascalIndex) && c.at(d) == ':') {
      m.kind = KeyKind::Explicit;
      m.key_start = p;
      m.key_end = d;
      p = d + 1;
    }
  }
  // flags
  const std::size_t flags_start = p;
  // The memo lives in the context and outlasts this call. In a PHP run such as %'%'%'% the padding
  // characters can themselves start attempts, and without the memo each would walk the rest of the
  // run again, making the work quadratic.
  FlagMemo& memo = c.pad_flags;
  const bool pad = (grammar.features & kPhpPad) != 0;
  if (pad && memo.begin != std::string_view::npos && memo.begin < p && p <= memo.end) {
    // A '%' inside the last run was one of its padding characters, so this run is the rest of it.
    p = memo.end;
    // A run that stopped at a byte which is no flag is finished. One that stopped at the limit
    // goes through the loop again from its remembered end.
    if (!memo.at_limit) goto flags_done;
  }
  while (p < c.limit) {
    const unsigned char f = c.at(p);
    // The quote takes the whole next character as padding, whatever it is: in %'010d the 0 is
    // padding and 10 is the width.
    if (pad && f == '\'' && p + 1 < c.limit) {
      p += 1 + utf8_length(c.at(p + 1));
      continue;
    }
    if (!in(grammar.flags, f)) break;
    // In automatic detection a space flag is refused, since prose such as "50% discount" would
    // otherwise yield the placeholder "% d".
    if (f == ' ' && c.automatic && (grammar.features & kNoSpaceAuto)) return false;
    ++p;
  }
  if (pad) {
    // An attempt that began inside the remembered run keeps its begin, so the memo still covers
    // the whole run. A run elsewhere replaces it.
    if (memo.begin == std::string_view::npos || !(memo.begin < flags_start && flags_start <= memo.end))
      memo.begin = flags_start;
    memo.end = p;
    memo.at_limit = p >= c.limit;
  }
flags_done:
  // This must come before the width: the star of %*vd would otherwise be taken as a width
  // argument, and v would fail as a conversion. A star without v behind it is left for
  // printf_count.
  if (grammar.features & kPerlVector) {
    if (c.at(p) == 'v') {
      ++p;
    } else if (c.at(p) == '*') {
      // *v and *n$v: the string that joins the vector's numbers is an argument of its own
      const std::size_t d = skip_digits(c, p + 1);
      if (argument_number(c, p + 1, d) && c.at(d) == '$' && c.at(d + 1) == 'v') {
        h.subs.push_back(explicit_arg(Role::Value, ValueType::String, p, d + 1, p + 1, d));
        p = d + 2;
      } else if (c.at(p + 1) == 'v') {
        Arg a;
        a.type = ValueType::String;
        a.start = p;
        a.end = p + 1;
        h.subs.push_back(a);
        p += 2;
      }
    }
  }
  if (!printf_count(c, p, grammar, Role::Width, h)) return false;
  if (c.at(p) == '.') {
    ++p;
    if (!printf_count(c, p, grammar, Role::Precision, h)) return false;
  }
  // The Sequential test admits one name at most: in %<a><b>s the second < reaches the conversion
  // test and is refused.
  if ((grammar.features & kRubyNamed) && m.kind == KeyKind::Sequential &&
      (c.at(p) == '<' || c.at(p) == '{')) {
    // Ruby reads a name among the flags too: %-10<name>s, %08.3<x>f, %-5{name}
    const unsigned char open = c.at(p);
    const std::size_t q = skip_ident(c, p + 1);
    if (q == p + 1 || c.at(q) != (open == '<' ? '>' : '}')) return false;
    m.kind = KeyKind::Explicit;
    m.key_start = p + 1;
    m.key_end = q;
    p = q + 1;
    if (open == '{') {
      m.type = ValueType::String;
      m.end = h.end = p;
      return true;
    }
    while (p < c.limit && in(grammar.flags, c.at(p))) ++p;
    // Width and precision may also follow the name, as in %-<x>8.2f, so they are read a second
    // time.
    if (!printf_count(c, p, grammar, Role::Width, h)) return false;
    if (c.at(p) == '.') {
      ++p;
      if (!printf_count(c, p, grammar, Role::Precision, h)) return false;
    }
  }
  // The index of the verb comes after those of the stars: %[3]*.[2]*[1]f yields a width with key
  // 3, a precision with key 2 and a main argument with key 1.
  if ((grammar.features & kGoIndex) && c.at(p) == '[') {
    const std::size_t d = skip_digits(c, p + 1);
    if (!argument_number(c, p + 1, d) || c.at(d) != ']') return false;
    m.kind = KeyKind::Explicit;
    m.key_start = p + 1;
    m.key_end = d;
    p = d + 1;
  }
  p = match_length(c, p, grammar.lengths);
  const unsigned char conv = c.at(p);
  // %<PRIu64> stands for a macro name and has no conversion letter after it. At least one
  // character must follow PRI, and width or flags may come before, as in %08<PRIx64>.
  if ((grammar.features & kCPri) && conv == '<' && c.s.substr(p + 1, 3) == "PRI") {
    std::size_t q = p + 4;
    while (q < c.limit && (is_alpha(c.at(q)) || is_digit(c.at(q)) || c.at(q) == '_')) ++q;
    if (c.at(q) != '>' || q == p + 4) return false;
    m.type = ValueType::Integer;
    m.end = h.end = q + 1;
    return true;
  }
  // The date prefix needs a letter behind it, which belongs to the span: %1$tY ends after the Y.
  if ((grammar.features & kJavaDate) && (conv == 't' || conv == 'T')) {
    if (!is_alpha(c.at(p + 1))) return false;
    m.type = ValueType::Date;
    m.end = h.end = p + 2;
    return true;
  }
  if (!in(grammar.convs, conv)) return false;
  m.type = conversion_type(grammar, conv);
  m.end = h.end = p + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// %1 style: qt, kde, ycp, smalltalk; qt-plural's %n.

bool scan_numbered(const Ctx& c, std::size_t pos, Syntax syntax, Hit& h) {
  std::size_t p = pos + 1;
  const bool qt = syntax == Syntax::QtArg || syntax == Syntax::QtPlural;
  if (syntax == Syntax::Ycp && c.at(p) == '%') {
    h.escape = true;
    h.end = p + 1;
    return true;
  }
  if (qt && c.at(p) == 'L') ++p;
  if (syntax == Syntax::QtPlural) {
    // The key of the plural form is the letter n itself, with or without L before it, so %n and
    // %Ln share one key.
    if (c.at(p) != 'n') return false;
    h.main = explicit_arg(Role::Value, ValueType::Count, pos, p + 1, p, p + 1);
    h.end = p + 1;
    return true;
  }
  // In %<yes|no>1 the key is the digit after the bracket and the span includes it. One digit from
  // 1 to 9 is read, and a % before the closing bracket refuses the whole.
  if (syntax == Syntax::Smalltalk && c.at(p) == '<') {
    std::size_t q = p + 1;
    while (q < c.limit && c.at(q) != '>' && c.at(q) != '%') ++q;
    if (c.at(q) != '>' || !is_digit(c.at(q + 1)) || c.at(q + 1) == '0') return false;
    h.main = explicit_arg(Role::Selector, ValueType::Any, pos, q + 2, q + 1, q + 2);
    h.end = q + 2;
    return true;
  }
  // The digit cap decides where the placeholder ends: %12 is argument 12 in qt, but in ycp it is
  // argument 1 followed by the text 2.
  const std::size_t max_digits = (syntax == Syntax::Ycp || syntax == Syntax::Smalltalk) ? 1 : 2;
  std::size_t d = p;
  while (d < c.limit && d - p < max_digits && is_digit(c.at(d))) ++d;
  if (d == p) return false;
  if (d - p == 1 && c.at(p) == '0') return false;  // %0 is no argument
  h.main = explicit_arg(Role::Value, ValueType::Any, pos, d, p, d);
  h.end = d;
  return true;
}


// The order matters to match_length: hh stands before h and ll before l.
constexpr const char* kCLengths = "hh ll h l L q j z Z t";

// The leading strings are flags, conversions, type pairs and lengths. A null type list sends every
// conversion to printf_type. A new letter must be added to the conversions even when it has a type
// pair, or scan_printf refuses it.
extern const PrintfGrammar kCPrintfGrammar{"-+ #0'I", "diouxXeEfFgGaAcCsSpn", nullptr, kCLengths, nullptr,
                              nullptr, kPositional | kStar | kStarPos | kCPri | kNoSpaceAuto};
extern const PrintfGrammar kObjcGrammar{"-+ #0'", "diouxXeEfFgGaAcCsSpn@", nullptr, kCLengths, nullptr, nullptr,
                           kPositional | kStar | kStarPos | kCPri | kNoSpaceAuto};
extern const PrintfGrammar kPythonGrammar{"#0- +", "diouxXeEfFgGcrsa", "rSaSsS", "h l L", nullptr, nullptr,
                             kPyNamed | kStar | kNoSpaceAuto};
// %n takes no argument, so n is kept out of the conversions.
extern const PrintfGrammar kJavaFmtGrammar{"-#+ 0,(", "bBhHsScCdoxXeEfgGaA", "bAhSHSaFAF", nullptr, "n",
                              nullptr, kPositional | kJavaRel | kJavaDate};
extern const PrintfGrammar kJsGrammar{"-+ 0", "sdifjoOcxX", "jAoAOA", nullptr, nullptr, nullptr, kPositional};
extern const PrintfGrammar kGoGrammar{"+-# 0", "vTtbcdoOqxXUeEfFgGsp", "vATAtAqAUI", nullptr, nullptr, nullptr,
                         kGoIndex | kStar};
extern const PrintfGrammar kRubyGrammar{"-+ 0#", "bBdiouxXeEfgGaAcps", "pA", nullptr, nullptr, nullptr,
                           kPositional | kStar | kStarPos | kRubyNamed};
extern const PrintfGrammar kPhpGrammar{"-+ 0", "bcdeEfFgGhHosuxX", "hFHF", nullptr, nullptr, nullptr,
                          kPositional | kPhpPad};
extern const PrintfGrammar kShellGrammar{"-+ #0", "diouxXfFeEgGaAcsbq", "bSqS", nullptr, nullptr, nullptr,
                            kStar};
// Stars are allowed here but not numbered ones: %*1$d stops at the 1 and is refused.
extern const PrintfGrammar kAwkGrammar{"-+ #0", "cdiouxXeEfFgGs", nullptr, nullptr, nullptr, nullptr,
                          kPositional | kStar};
// With no features, %1$s reads 1 as a width and fails at the $, and %*d fails at the star.
extern const PrintfGrammar kLuaGrammar{"-+ #0", "cdiouxXeEfgGaApqs", "qS", nullptr, nullptr, nullptr, 0};
// Without kPositional the $ form is refused, and arguments are numbered by the colon form alone.
// Lower-case d, u, x, p and s have no pair and take their type from printf_type.
extern const PrintfGrammar kPascalGrammar{"-", "dDuUeEfFgGnNmMpPsSxX", "DIUIENFNGNnNNNmNMNPPSSXIfNeNgN",
                             nullptr, nullptr, nullptr, kPascalIndex | kStar | kSeqFromZero};
extern const PrintfGrammar kModula2Grammar{"-+ 0", "cdfgsux", nullptr, nullptr, nullptr, nullptr, 0};
extern const PrintfGrammar kDGrammar{"-+ #0", "sdbxXoeEfFgGaAcu", nullptr, nullptr, nullptr, nullptr,
                        kPositional | kStar};
extern const PrintfGrammar kOcamlGrammar{"-0+ #", "diXxoucCsSBbfFeEgGhHaAt", "SSBAbAhFHFaAtA", "l n L", "!@,",
                            nullptr, kStar};
extern const PrintfGrammar kBoostGrammar{"-+ #0'", "diouxXeEfFgGaAcspn", nullptr, kCLengths, nullptr, nullptr,
                            kPositional | kStar | kBoost};
extern const PrintfGrammar kTclGrammar{"-+ 0#", "duioxXcsfeEgGaAb", nullptr, "ll h l L", nullptr, nullptr,
                          kPositional | kStar | kStarPos};
extern const PrintfGrammar kPerlGrammar{"-+ 0#", "csduoxXeEfgGbBpnaDUOiF", nullptr, "ll h l q L V", nullptr,
                           nullptr, kPositional | kStar | kStarPos | kPerlVector};
extern const PrintfGrammar kElispGrammar{"-+ #0", "sSdoxXefgc", nullptr, nullptr, nullptr, nullptr,
                            kPositional};
extern const PrintfGrammar kLibrepGrammar{"-^0+ ", "dsSxXoc", nullptr, nullptr, nullptr, nullptr, kPositional};
// The pairs override printf_type for letters such as E and F, which would otherwise be typed as
// ordinary printf conversions.
extern const PrintfGrammar kGccGrammar{"-+ #0q", "diuoxXcspDEFTVAKHIJLQOPZ",
                          "DAEAFATAVAAAKAHAIAJALAQAOAPAZA", "ll l w z t", nullptr, "<>'mR",
                          kPositional | kStar};
extern const PrintfGrammar kGfcGrammar{"", "dicsuL", "LA", "l", nullptr, "C", kPositional};

}  // namespace varnu::placeholders::detail
