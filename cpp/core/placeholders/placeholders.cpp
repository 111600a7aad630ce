/*
 * Finds placeholders of many format-string and template syntaxes in a text, and builds canonical
 * texts and re-formed translations from them. Detection turns the options into an ordered list of
 * dialects, walks the text, and offers each trigger byte to the dialects that start with it; the
 * first scanner to fill a Hit wins. Scanners read through one Ctx, which bounds the attempt and
 * carries quoting flags and search memos. Hits then get their keys from counters kept per dialect,
 * nested message bodies are queued for a deeper pass, and the result is sorted by position.
 * Canonicalizing and re-forming use the outermost occurrences and need them in text order without
 * overlap.
 */
#include "core/placeholders/placeholders.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace varnu::placeholders {
namespace {

// The index of a name is the numeric value of its Syntax: syntax_value() indexes this array and
// syntax_from_value() casts the index back. A syntax that is added or moved must sit at the same
// place here as in the enum.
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

// Indexed by the numeric value of Role, so the order has to follow that enum.
constexpr std::array<std::string_view, 5> kRoleValues = {"value", "width", "precision", "selector",
                                                         "markup"};
// Indexed by the numeric value of ValueType. The words end up in signatures, so changing one
// changes every signature that contains that type.
constexpr std::array<std::string_view, 10> kValueTypeValues = {
    "any", "string", "integer", "number", "float", "character", "date", "time", "pointer", "count"};

// gettext's format names, as they appear in "X-format" flags.
struct FlagName {
  // What is left of a flag once "no-" or "possible-" and "-format" are cut off: "no-c++-format" is
  // looked up as "c++".
  std::string_view flag;
  Syntax syntax;
};
// Looked up before the syntax names. A flag that is missing here can still name a syntax by its
// own value, so "icu-message-format-1-format" works without an entry.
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

// The order is the priority among dialects with the same trigger byte. "{0}" is taken by ICU;
// "{0:N2}" fails there at the colon and goes to python-brace; "{0,5}" fails in both, since 5 is no
// ICU type name and Python has no comma, and goes to .NET.
constexpr Syntax kAutomatic[] = {Syntax::CPrintf, Syntax::PythonPercent, Syntax::IcuMessageFormat1,
                                 Syntax::PythonBrace, Syntax::DotnetComposite};

// ---------------------------------------------------------------------------------------------
// Character classes (ASCII only: every byte >= 0x80 belongs to a multi-byte character).

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds capitals onto small letters. Bytes from 0x80 up stay above 'z' and so are
// never letters here.
inline bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
// Bytes of multi-byte characters all count as identifier bytes, so a name with accents is read
// byte by byte without decoding. Scanners that want ASCII names must exclude them themselves, as
// scan_shell() and fluent_ident() do.
inline bool is_ident_start(unsigned char c) { return is_alpha(c) || c == '_' || c >= 0x80; }
inline bool is_ident(unsigned char c) { return is_ident_start(c) || is_digit(c); }
inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// The test for 0 is needed because strchr() also finds the terminating null of the set. Ctx::at()
// gives 0 past the limit, so the end of an attempt is never a member of any set. A null set is an
// empty one.
inline bool in(const char* set, unsigned char c) {
  return c != 0 && set != nullptr && std::strchr(set, c) != nullptr;
}

// Decodes the second letter of each pair in PrintfGrammar::types. A letter without a case, such as
// the 'A' used in the tables, means Any.
ValueType letter_type(char code) {
  switch (code) {
    case 'S': return ValueType::String;
    case 'I': return ValueType::Integer;
    case 'N': return ValueType::Number;
    case 'F': return ValueType::Float;
    case 'C': return ValueType::Character;
    case 'D': return ValueType::Date;
    case 'T': return ValueType::Time;
    case 'P': return ValueType::Pointer;
    case 'K': return ValueType::Count;
    default: return ValueType::Any;
  }
}

// The usual meaning of a printf conversion letter.
ValueType printf_type(unsigned char c) {
  // Reached when a grammar has no override for the letter, and directly for Boost's bar
  // directives. Letters without a case give Any, for example Objective-C's '@'.
  switch (c) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'b': case 'B':
    case 'D': case 'U': case 'O':
      return ValueType::Integer;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      return ValueType::Float;
    case 'c': case 'C': return ValueType::Character;
    case 's': case 'S': return ValueType::String;
    case 'p': return ValueType::Pointer;
    case 'n': return ValueType::Count;
    default: return ValueType::Any;
  }
}

// ---------------------------------------------------------------------------------------------
// Scanning state.

enum class KeyKind : std::uint8_t { Explicit, Sequential, Previous, None };

// One argument that a placeholder refers to: the value itself, or a width, precision or similar
// taken from another argument. A scanner fills it, and emit() in detect() turns it into an
// Occurrence.
struct Arg {
  Role role = Role::Value;
  ValueType type = ValueType::Any;
  // Half-open byte offsets into the whole text, also when the scanner works inside a nested body.
  std::size_t start = 0, end = 0;
  // Decides where emit() gets the key: Explicit copies the written text, Sequential takes the
  // dialect's next number, Previous repeats the key of the last keyed occurrence, and None copies
  // key_start..key_end without reporting offsets.
  KeyKind kind = KeyKind::Sequential;
  std::size_t key_start = 0, key_end = 0;  // explicit keys: the written key
  // KeyKind::None: the key is the text at key_start..key_end (empty by default) but is not
  // written inside this placeholder, so no key offsets are reported.

};

// The result of one scanner attempt. detect() resets all fields but `end` before each attempt, so
// a scanner that returns true must set `end`. After a return of false the contents are meaningless
// and are not read.
struct Hit {
  // Must lie beyond the trigger byte and within Ctx::limit, otherwise detect() drops the hit.
  std::size_t end = 0;
  bool escape = false;     // consumed text that is no placeholder (%%, {{, ...)
  // With true, "%*d" gives the width key 1 and the value key 2. With false, Python's "{:{}}" gives
  // the value key 0 and the width key 1.
  bool subs_first = true;  // sub-arguments consume their argument numbers before the main one
  Arg main;
  std::vector<Arg> subs;
  // Half-open ranges of nested message text. They are scanned with all selected dialects, not just
  // the one that found them.
  std::vector<std::pair<std::size_t, std::size_t>> bodies;  // to be scanned again, one level deeper
};

// What a search for a fixed text learnt, kept across attempts so that runs of openers that are
// never closed ("{{{{...") cost one pass in all rather than one bounded pass per opener.
struct TextMemo {
  // npos means that no search has been made yet. A memo belongs to one search text; using it for
  // another would return offsets of the wrong text.
  std::size_t from = std::string_view::npos;  // searched s[from, searched) ...
  std::size_t searched = 0;
  std::size_t found = std::string_view::npos;  // ... and the first match at or after `from`
};

// The end of the last PHP flag run (flags with 'x padding can swallow a later '%'): attempts that
// start inside that run share its end, so a run such as "%'%'%'..." is read once.
struct FlagMemo {
  std::size_t begin = std::string_view::npos, end = 0;
  // When set, the run may go on beyond `end`, and an attempt with a later limit has to continue
  // reading there.
  bool at_limit = false;  // the run stopped at the attempt's limit, not at a non-flag byte
};

// What a scanner may see. `s` is the whole text and positions are absolute. `limit` and `quoted`
// change with each attempt, while the memos live for the whole detect() call; they are mutable
// because scanners get the context as const.
struct Ctx {
  std::string_view s;
  // The smaller of the current range's end and the trigger position plus max_placeholder_bytes.
  std::size_t limit = 0;  // end of what this attempt may read
  // True when the dialects were not asked for but picked from kAutomatic. Scanners then refuse
  // forms that are common in plain prose or that belong to another dialect.
  bool automatic = false;
  std::int64_t max_nesting = 0;
  const std::vector<std::uint8_t>* quoted = nullptr;  // message-format quoting, when in use
  mutable TextMemo close2, close4, close_raw;  // "}}", "--}}" and "}}}}"
  mutable FlagMemo pad_flags;
  // Gives 0 at and beyond the limit, so looking a few bytes ahead needs no check of its own. A
  // null byte in the text looks the same, which is why loops that accept arbitrary bytes also
  // compare their position with the limit.
  unsigned char at(std::size_t i) const { return i < limit ? static_cast<unsigned char>(s[i]) : 0; }
  // The vector has one entry per byte of the whole text and is read without a bounds check, so `i`
  // must be a real position in the text.
  bool is_quoted(std::size_t i) const { return quoted != nullptr && (*quoted)[i] != 0; }
};

// Returns `p` itself when there is no digit; callers compare the two to learn whether something
// was read. The other skip helpers keep the same convention.
std::size_t skip_digits(const Ctx& c, std::size_t p) {
  while (p < c.limit && is_digit(c.at(p))) ++p;
  return p;
}
// A digit may not start an identifier but may follow in it, so "a1" is read whole while "1a"
// returns `p`.
std::size_t skip_ident(const Ctx& c, std::size_t p) {
  if (p < c.limit && is_ident_start(c.at(p))) {
    ++p;
    while (p < c.limit && is_ident(c.at(p))) ++p;
  }
  return p;
}
std::size_t skip_space(const Ctx& c, std::size_t p) {
  while (p < c.limit && is_space(c.at(p))) ++p;
  return p;
}
// Length announced by the lead byte: 0xC3 gives 2. A stray continuation byte or an invalid lead
// gives 1, so a reader always moves on. The result can reach past the limit when a character is
// cut off there.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// An argument number written as digits in [p, d): positions count from 1, so all zeros is none.
bool argument_number(const Ctx& c, std::size_t p, std::size_t d) {
  // Leading zeros are fine as long as one digit is not zero: "01" is accepted, "0" and "00" are
  // not.
  if (d == p) return false;
  for (std::size_t i = p; i < d; ++i) {
    if (c.at(i) != '0') return true;
  }
  return false;
}

// Builds a complete Arg. Assigning it to a hit's main argument replaces everything set there
// before, so a type or role that differs has to be set after the call.
Arg explicit_arg(Role role, ValueType type, std::size_t start, std::size_t end, std::size_t ks,
                 std::size_t ke) {
  Arg a;
  a.role = role;
  a.type = type;
  a.start = start;
  a.end = end;
  a.kind = KeyKind::Explicit;
  a.key_start = ks;
  a.key_end = ke;
  return a;
}

// Finds the brace that closes the one opened just before `p`, honouring nesting (bounded by
// max_nesting), the quoting of message formats and, when asked, string literals opened by one of
// the bytes of `strings` (with backslash escapes). Returns npos when it is not closed within the
// attempt's limit.
std::size_t find_close(const Ctx& c, std::size_t p, char open, char close, const char* strings) {
  // Starts at 1 for the brace already consumed. With max_nesting 0 the first inner opener raises
  // it to 2, which is over the bound of 1, and the search gives up.
  std::int64_t depth = 1;
  while (p < c.limit) {
    const unsigned char b = c.at(p);
    // Must come before the brace tests: a quoted brace neither opens nor closes anything.
    if (c.is_quoted(p)) {
      ++p;
      continue;
    }
    // A literal runs to the next byte equal to its opener, so braces inside it are not counted. A
    // backslash steps over two bytes and may jump past the limit, hence the check with >= after
    // the loop.
    if (in(strings, b)) {
      ++p;
      while (p < c.limit && c.at(p) != b) p += (c.at(p) == '\\') ? 2 : 1;
      if (p >= c.limit) return std::string_view::npos;
      ++p;
      continue;
    }
    if (b == static_cast<unsigned char>(open)) {
      if (++depth > c.max_nesting + 1) return std::string_view::npos;
    } else if (b == static_cast<unsigned char>(close)) {
      if (--depth == 0) return p;
    }
    ++p;
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// printf family.

enum : unsigned {
  kPositional = 1u << 0,   // %n$
  kStar = 1u << 1,         // * width and precision
  kStarPos = 1u << 2,      // *n$
  kPyNamed = 1u << 3,      // %(name)
  kRubyNamed = 1u << 4,    // %<name> and %{name}
  kGoIndex = 1u << 5,      // %[n]
  kJavaRel = 1u << 6,      // %<s reuses the previous key
  kCPri = 1u << 7,         // %<PRId64>
  kPerlVector = 1u << 8,   // %vd
  kJavaDate = 1u << 9,     // %tY
  kBoost = 1u << 10,       // %1% and %|...|
  kPascalIndex = 1u << 11, // %0:s
  kPhpPad = 1u << 12,      // %'x10s
  kNoSpaceAuto = 1u << 13, // the space flag is refused in automatic detection
  kSeqFromZero = 1u << 14,
};

// Describes one printf dialect as data for scan_printf(). The strings are sets of bytes, apart
// from `types` and `lengths`, and a null pointer stands for an empty one.
struct PrintfGrammar {
  const char* flags;
  const char* convs;
  // For example "rSaS" makes 'r' and 'a' strings. An odd letter at the end is ignored.
  const char* types;    // overrides: pairs of conversion letter and type code
  // The order matters because match_length() takes the first entry that fits. If "h" came before
  // "hh", "%hhd" would stop after one h and the second would fail as a conversion.
  const char* lengths;  // space-separated, longest first
  const char* escapes;  // %c that consume no argument and are no placeholder
  const char* markup;   // %c that consume no argument but are placeholders
  unsigned features;
};

ValueType conversion_type(const PrintfGrammar& grammar, unsigned char conv) {
  // The overrides go first so that a dialect can give a common letter another meaning: the shell's
  // 'b' is a string through "bS", where the shared table says integer.
  for (const char* t = grammar.types; t != nullptr && t[0] != 0 && t[1] != 0; t += 2) {
    if (static_cast<unsigned char>(t[0]) == conv) return letter_type(t[1]);
  }
  return printf_type(conv);
}

std::size_t match_length(const Ctx& c, std::size_t p, const char* lengths) {
  // Quick refusal when the byte occurs nowhere in the list. The comparison with 0 is needed
  // because strchr() finds the terminating null too.
  if (lengths == nullptr || std::strchr(lengths, c.at(p)) == nullptr || c.at(p) == 0) return p;
  const char* l = lengths;
  while (*l != 0) {
    const char* e = l;
    while (*e != 0 && *e != ' ') ++e;
    const std::size_t n = static_cast<std::size_t>(e - l);
    // For "%lld" the entry "hh" fails and "ll" fits, giving p + 2. For "%ld" both fail and the
    // later "l" gives p + 1.
    if (n > 0 && p + n <= c.limit && c.s.compare(p, n, std::string_view(l, n)) == 0) return p + n;
    // Steps over the separating space, or stays on the final null so that the outer loop ends.
    l = (*e == ' ') ? e + 1 : e;
  }
  return p;
}

// Width or precision: digits, *, *n$ or (go) [n]*. Adds a sub-argument for a star.
bool printf_count(const Ctx& c, std::size_t& p, const PrintfGrammar& grammar, Role role, Hit& h) {
  // Nothing to read is no error: `p` then stays where it is. This is what makes width and
  // precision optional, so "%.f" passes with an empty precision.
  const std::size_t start = p;
  // Takes "[3]*" as a whole with the key "3". When no star follows, as in "%[2]d", nothing is
  // consumed and scan_printf() reads the bracket as the index of the value.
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
    // "*2$" refers to argument 2. If the digits or the dollar are missing, the star remains a
    // sequential argument and `p` stays just behind it.
    if (grammar.features & kStarPos) {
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
  p = skip_digits(c, p);
  return true;
}

// Reads a directive in a fixed order: escape or markup, name or index, flags, width, precision,
// length, conversion. "%2$-5.1f" gives key "2", flag '-', width 5, precision 1 and the type Float.
// Widths and precisions given by a star become sub-arguments, which take their numbers before the
// value does.
bool scan_printf(const Ctx& c, std::size_t pos, const PrintfGrammar& grammar, Hit& h) {
  std::size_t p = pos + 1;
  const unsigned char first = c.at(p);
  if (first == 0) return false;
  // Tested before anything else, so a second percent sign is consumed together with the first and
  // cannot start a directive: "%%d" contains no placeholder.
  if (first == '%' || in(grammar.escapes, first)) {
    h.escape = true;
    h.end = p + 1;
    return true;
  }
  // Takes no number from the counter, so the arguments around it keep their numbering. The key
  // stays empty.
  if (in(grammar.markup, first)) {
    h.main.role = Role::Markup;
    h.main.kind = KeyKind::None;
    h.main.start = pos;
    h.main.end = h.end = p + 1;
    return true;
  }
  Arg& m = h.main;
  m.start = pos;
  m.kind = KeyKind::Sequential;
  if (grammar.features & kBoost) {
    // %N% and %|directive|
    const std::size_t d = skip_digits(c, p);
    // "%1%" has the key "1". Digits followed by something else, as in "%1$d", fall through to the
    // ordinary directive below.
    if (argument_number(c, p, d) && c.at(d) == '%') {
      m = explicit_arg(Role::Value, ValueType::Any, pos, d + 1, p, d);
      h.end = d + 1;
      return true;
    }
    if (first == '|') {
      std::size_t q = p + 1;
      while (q < c.limit && c.at(q) != '|' && c.at(q) != '%') ++q;
      // The loop above also stops at a percent sign, so a bar that is never closed does not
      // swallow the next directive. An empty "%||" is refused too.
      if (c.at(q) != '|' || q == p + 1) return false;
      const std::size_t dd = skip_digits(c, p + 1);
      if (argument_number(c, p + 1, dd) && c.at(dd) == '$') {
        m = explicit_arg(Role::Value, ValueType::Any, pos, q + 1, p + 1, dd);
      } else {
        // Without an index the byte before the closing bar is the conversion: "%|05d|" is a
        // sequential integer. With an index, as in "%|1$d|", the type stays Any.
        m.type = printf_type(c.at(q - 1));
      }
      m.end = h.end = q + 1;
      return true;
    }
  }
  if ((grammar.features & kPyNamed) && first == '(') {
    // Parentheses inside the name are balanced, up to max_nesting levels: "%(a(b))s" has the key
    // "a(b)".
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
    // The name must be a non-empty identifier that ends directly at the matching bracket.
    if (q == p + 1 || c.at(q) != static_cast<unsigned char>(close)) return false;
    m.kind = KeyKind::Explicit;
    m.key_start = p + 1;
    m.key_end = q;
    p = q + 1;
    // "%{name}" is complete here, without a conversion letter. "%<name>" goes on to flags, width
    // and a conversion that gives the type.
    if (first == '{') {
      m.type = ValueType::String;
      m.end = h.end = p;
      return true;
    }
  } else if ((grammar.features & kJavaRel) && first == '<') {
    // The key is not known here; emit() copies that of the last keyed occurrence in the same
    // dialect.
    m.kind = KeyKind::Previous;
    ++p;
  } else if (grammar.features & (kPositional | kPascalIndex)) {
    // Digits count as an index only when '$' or ':' follows. In "%05d" they do not, so `p` stays
    // before the 0 and the digits are read again as a flag and a width.
    const std::size_t d = skip_digits(c, p);
    if (argument_number(c, p, d) && (grammar.features & kPositional) && c.at(d) == '$') {
      m.kind = KeyKind::Explicit;
      m.key_start = p;
      m.key_end = d;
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
  FlagMemo& memo = c.pad_flags;
  const bool pad = (grammar.features & kPhpPad) != 0;
  // In "%'%'%!" the first attempt reads the run from 1 to 5 and fails at the '!'. The attempts at
  // the percent signs in 2 and 4 begin at 3 and 5, inside that run, and jump straight to 5.
  if (pad && memo.begin != std::string_view::npos && memo.begin < p && p <= memo.end) {
    // A '%' inside the last run was one of its padding characters, so this run is the rest of it.
    p = memo.end;
    // The run ended at a byte that is no flag, so there is nothing more to read. If it ended at an
    // earlier limit instead, the loop below continues from there.
    if (!memo.at_limit) goto flags_done;
  }
  while (p < c.limit) {
    const unsigned char f = c.at(p);
    // An apostrophe takes the next character as padding, whatever it is, and a multi-byte one as a
    // whole. In "%'*10s" the star is padding and 10 is the width.
    if (pad && f == '\'' && p + 1 < c.limit) {
      p += 1 + utf8_length(c.at(p + 1));
      continue;
    }
    if (!in(grammar.flags, f)) break;
    // In prose such as "50% discount" the text "% d" would otherwise pass as an integer with the
    // space flag. When the dialect was asked for by name, the form is accepted.
    if (f == ' ' && c.automatic && (grammar.features & kNoSpaceAuto)) return false;
    ++p;
  }
  if (pad) {
    // An attempt that started inside the stored run keeps its beginning and can only extend it;
    // any other attempt stores a new run.
    if (memo.begin == std::string_view::npos || !(memo.begin < flags_start && flags_start <= memo.end))
      memo.begin = flags_start;
    memo.end = p;
    memo.at_limit = p >= c.limit;
  }
flags_done:
  if (grammar.features & kPerlVector) {
    // A vector flag takes no argument of its own, so "%vd" uses a single one.
    if (c.at(p) == 'v') {
      ++p;
    } else if (c.at(p) == '*') {
      // *v and *n$v: the string that joins the vector's numbers is an argument of its own
      const std::size_t d = skip_digits(c, p + 1);
      if (argument_number(c, p + 1, d) && c.at(d) == '$' && c.at(d + 1) == 'v') {
        h.subs.push_back(explicit_arg(Role::Value, ValueType::String, p, d + 1, p + 1, d));
        p = d + 2;
      } else if (c.at(p + 1) == 'v') {
        // In "%*vd" the star is a string argument with number 1 and the vector gets number 2. A
        // star without a following 'v' is left alone here and becomes the width.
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
  if ((grammar.features & kRubyNamed) && m.kind == KeyKind::Sequential &&
      (c.at(p) == '<' || c.at(p) == '{')) {
    // Ruby reads a name among the flags too: %-10<name>s, %08.3<x>f, %-5{name}
    const unsigned char open = c.at(p);
    const std::size_t q = skip_ident(c, p + 1);
    // From here on a bracket must be a proper name; otherwise the whole directive is refused.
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
    // Flags, width and precision may stand behind the name as well: "%-<x>8.2f" has its flag
    // before the name and the rest after it.
    if (!printf_count(c, p, grammar, Role::Width, h)) return false;
    if (c.at(p) == '.') {
      ++p;
      if (!printf_count(c, p, grammar, Role::Precision, h)) return false;
    }
  }
  if ((grammar.features & kGoIndex) && c.at(p) == '[') {
    // The index of the value itself, behind any width: "%[2]*[1]d" has a width with key 2 and a
    // value with key 1. A bracket at this point that holds no valid index makes the directive
    // fail.
    const std::size_t d = skip_digits(c, p + 1);
    if (!argument_number(c, p + 1, d) || c.at(d) != ']') return false;
    m.kind = KeyKind::Explicit;
    m.key_start = p + 1;
    m.key_end = d;
    p = d + 1;
  }
  p = match_length(c, p, grammar.lengths);
  const unsigned char conv = c.at(p);
  // substr() throws when its start lies beyond the text. Since a '<' was read at `p`, p + 1 is at
  // most the length, and the comparison can be made even at the very end.
  if ((grammar.features & kCPri) && conv == '<' && c.s.substr(p + 1, 3) == "PRI") {
    std::size_t q = p + 4;
    while (q < c.limit && (is_alpha(c.at(q)) || is_digit(c.at(q)) || c.at(q) == '_')) ++q;
    // At least one more character must follow "PRI", and the macro name must be closed by '>'.
    if (c.at(q) != '>' || q == p + 4) return false;
    m.type = ValueType::Integer;
    m.end = h.end = q + 1;
    return true;
  }
  if ((grammar.features & kJavaDate) && (conv == 't' || conv == 'T')) {
    // The letter after t selects the part of the date and is consumed without being checked
    // against a list: "%tY" is one placeholder of type Date.
    if (!is_alpha(c.at(p + 1))) return false;
    m.type = ValueType::Date;
    m.end = h.end = p + 2;
    return true;
  }
  // Also the exit for a directive cut off by the limit: at() then returned 0, which is in no set.
  if (!in(grammar.convs, conv)) return false;
  m.type = conversion_type(grammar, conv);
  m.end = h.end = p + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// %1 style: qt, kde, ycp, smalltalk; qt-plural's %n.

bool scan_numbered(const Ctx& c, std::size_t pos, Syntax syntax, Hit& h) {
  // Handles formats where a percent sign is followed by nothing but a short number, so the value
  // type is unknown. These keys are always written, which leaves the counters of detect()
  // untouched.
  std::size_t p = pos + 1;
  const bool qt = syntax == Syntax::QtArg || syntax == Syntax::QtPlural;
  if (syntax == Syntax::Ycp && c.at(p) == '%') {
    h.escape = true;
    h.end = p + 1;
    return true;
  }
  // The L belongs to the placeholder but not to the key: "%L1" and "%1" both have the key "1".
  if (qt && c.at(p) == 'L') ++p;
  // This syntax knows "%n" and nothing else, with the key "n". A "%1" in the same text is found
  // only if qt-arg is selected as well.
  if (syntax == Syntax::QtPlural) {
    if (c.at(p) != 'n') return false;
    h.main = explicit_arg(Role::Value, ValueType::Count, pos, p + 1, p, p + 1);
    h.end = p + 1;
    return true;
  }
  // Takes a form such as "%<yes|no>1": a choice between texts, whose key is the single digit after
  // the bracket. Zero is refused. The percent sign ends the search so that an unclosed bracket
  // cannot reach into the next placeholder.
  if (syntax == Syntax::Smalltalk && c.at(p) == '<') {
    std::size_t q = p + 1;
    while (q < c.limit && c.at(q) != '>' && c.at(q) != '%') ++q;
    if (c.at(q) != '>' || !is_digit(c.at(q + 1)) || c.at(q + 1) == '0') return false;
    h.main = explicit_arg(Role::Selector, ValueType::Any, pos, q + 2, q + 1, q + 2);
    h.end = q + 2;
    return true;
  }
  // "%123" is argument 12 followed by the text "3" in qt and kde, but argument 1 followed by "23"
  // in ycp and smalltalk.
  const std::size_t max_digits = (syntax == Syntax::Ycp || syntax == Syntax::Smalltalk) ? 1 : 2;
  std::size_t d = p;
  while (d < c.limit && d - p < max_digits && is_digit(c.at(d))) ++d;
  if (d == p) return false;
  if (d - p == 1 && c.at(p) == '0') return false;  // %0 is no argument
  h.main = explicit_arg(Role::Value, ValueType::Any, pos, d, p, d);
  h.end = d;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Brace formats: python-brace, cxx-std-format, rust-format, dotnet-composite, perl-brace.

ValueType brace_type(Syntax syntax, std::string_view format) {
  // Judges a format by its first or last character alone and does not validate it. For Python
  // ">10d" the final 'd' gives Integer. An empty format tells nothing and yields Any.
  if (format.empty()) return ValueType::Any;
  const unsigned char last = static_cast<unsigned char>(format.back());
  switch (syntax) {
    case Syntax::PythonBrace:
      if (last == 'c') return ValueType::Character;
      if (in("dboxXn", last)) return ValueType::Integer;
      if (in("eEfFgG%", last)) return ValueType::Float;
      if (last == 's') return ValueType::String;
      return ValueType::Any;
    case Syntax::CxxStdFormat:
      if (last == 's' || last == '?') return ValueType::String;
      if (in("bBdoxX", last)) return ValueType::Integer;
      if (last == 'c') return ValueType::Character;
      if (in("aAeEfFgG", last)) return ValueType::Float;
      if (last == 'p' || last == 'P') return ValueType::Pointer;
      return ValueType::Any;
    case Syntax::RustFormat:
      if (last == '?') return ValueType::Any;
      if (in("xXob", last)) return ValueType::Integer;
      if (last == 'e' || last == 'E') return ValueType::Float;
      return ValueType::Any;
    case Syntax::DotnetComposite: {
      const unsigned char f = static_cast<unsigned char>(format.front());
      // Standard formats are a letter with at most two more characters, such as "N2". The length
      // test keeps custom patterns out: "dd/MM/yyyy" starts with a 'd' too but has ten characters,
      // so it is Any.
      if (format.size() <= 3 && in("DdXx", f)) return ValueType::Integer;
      if (format.size() <= 3 && in("CcEeFfGgNnPpRr", f)) return ValueType::Number;
      return ValueType::Any;
    }
    default:
      return ValueType::Any;
  }
}

// The argument name of a field: digits or (where allowed) an identifier. Returns its end.
std::size_t brace_arg_name(const Ctx& c, std::size_t p, bool identifiers) {
  // A name that starts with a digit is only its digits; in "0abc" the end is behind the 0 and the
  // caller then fails on the 'a'. C++ and .NET pass false for `identifiers` and accept numbers
  // only.
  if (is_digit(c.at(p))) return skip_digits(c, p);
  if (identifiers) return skip_ident(c, p);
  return p;
}

std::size_t skip_blanks(const Ctx& c, std::size_t p) {
  while (p < c.limit && c.at(p) == ' ') ++p;
  return p;
}

// After a Python field's argument name: (.attr | [index])* and an optional !r, !s or !a.
// Returns where that ends, or npos when it is malformed.
std::size_t python_field_rest(const Ctx& c, std::size_t p) {
  // For "user.name[0]!r:>5" with `p` behind "user", this steps over ".name", "[0]" and "!r" and
  // returns the colon. The key of the field remains "user".
  while (c.at(p) == '.' || c.at(p) == '[') {
    if (c.at(p) == '.') {
      const std::size_t q = skip_ident(c, p + 1);
      if (q == p + 1) return std::string_view::npos;
      p = q;
    } else {
      std::size_t q = p + 1;
      while (q < c.limit && c.at(q) != ']' && c.at(q) != '{' && c.at(q) != '}') ++q;
      if (c.at(q) != ']' || q == p + 1) return std::string_view::npos;
      p = q + 1;
    }
  }
  if (c.at(p) == '!') {
    if (!in("rsa", c.at(p + 1))) return std::string_view::npos;
    p += 2;
  }
  return p;
}

// Reads a brace field as name, optional alignment or conversion, optional format, closing brace.
// Arguments used inside the format become sub-arguments. A field without a name takes the next
// automatic number, which starts at 0 for the three dialects here that allow it.
bool scan_brace(const Ctx& c, std::size_t pos, Syntax syntax, Hit& h) {
  std::size_t p = pos + 1;
  // Consuming both braces keeps the second from opening a field. Perl is excluded, so there
  // "{{name}" still contains the placeholder "{name}".
  if (syntax != Syntax::PerlBrace && c.at(p) == '{') {
    h.escape = true;
    h.end = p + 1;
    return true;
  }
  const bool python = syntax == Syntax::PythonBrace;
  const bool rust = syntax == Syntax::RustFormat;
  const bool dotnet = syntax == Syntax::DotnetComposite;
  Arg& m = h.main;
  m.start = pos;
  // The outer field takes its number before the fields nested in its format. Only Rust's ".*"
  // changes this below.
  h.subs_first = false;
  if (syntax == Syntax::PerlBrace) {
    const std::size_t q = skip_ident(c, p);
    if (q == p || c.at(q) != '}') return false;
    m = explicit_arg(Role::Value, ValueType::Any, pos, q + 1, p, q);
    h.end = q + 1;
    return true;
  }
  const std::size_t name_end = brace_arg_name(c, p, python || rust);
  // .NET has no automatic numbering, so "{}" is refused here while Python, Rust and C++ accept it.
  if (dotnet && name_end == p) return false;
  if (name_end > p) {
    m.kind = KeyKind::Explicit;
    m.key_start = p;
    m.key_end = name_end;
  }
  p = name_end;
  if (python) {
    p = python_field_rest(c, p);
    if (p == std::string_view::npos) return false;
  }
  if (dotnet) {
    // .NET takes the index right after the brace; only spaces may follow it and the alignment.
    p = skip_blanks(c, p);
    // In "{0,-10:N2}" this consumes the comma, the minus and the 10. The format "N2" then gives
    // the type Number.
    if (c.at(p) == ',') {
      p = skip_blanks(c, p + 1);
      if (c.at(p) == '-') ++p;
      const std::size_t d = skip_digits(c, p);
      if (d == p) return false;
      p = skip_blanks(c, d);
    }
  }
  // Both ends stay equal when there is no colon; brace_type() then gets an empty format and
  // answers Any.
  std::size_t format_start = p, format_end = p;
  if (c.at(p) == ':') {
    ++p;
    format_start = p;
    // Remembers whether a '.' has been passed. In "{:{w}.{p}}" the field w is therefore a width
    // and p a precision.
    bool dot = false;
    while (p < c.limit && c.at(p) != '}') {
      const unsigned char b = c.at(p);
      if (b == '{') {
        // For these two an opening brace inside the format makes the attempt fail.
        if (dotnet || rust) return false;
        // A nested replacement field: width or precision from another argument. Python's may
        // carry attributes, a conversion and a format of its own, but no further nesting.
        const std::size_t q = brace_arg_name(c, p + 1, python);
        std::size_t r = q;
        if (python) {
          r = python_field_rest(c, q);
          if (r == std::string_view::npos) return false;
          if (c.at(r) == ':') {
            ++r;
            while (r < c.limit && c.at(r) != '}' && c.at(r) != '{') ++r;
          }
        }
        if (c.at(r) != '}') return false;
        Arg a;
        a.role = dot ? Role::Precision : Role::Width;
        a.type = ValueType::Integer;
        a.start = p;
        a.end = r + 1;
        // Without a name the default kind Sequential stays, and the nested field takes the next
        // number after the outer one.
        if (q > p + 1) {
          a.kind = KeyKind::Explicit;
          a.key_start = p + 1;
          a.key_end = q;
        }
        h.subs.push_back(a);
        p = r + 1;
        continue;
      }
      if (b == '.') dot = true;
      if (rust && (is_ident_start(b) || is_digit(b))) {
        // name$ or n$: width or precision from another argument
        const std::size_t q = is_digit(b) ? skip_digits(c, p) : skip_ident(c, p);
        // In "{:width$.prec$}" this yields a width with key "width" and, because the dot has been
        // seen, a precision with key "prec". A word without the dollar is skipped whole and
        // belongs to the format.
        if (c.at(q) == '$') {
          h.subs.push_back(explicit_arg(dot ? Role::Precision : Role::Width, ValueType::Integer, p,
                                        q + 1, p, q));
          p = q + 1;
          continue;
        }
        p = q;
        continue;
      }
      if (rust && b == '*' && dot) {
        // For "{:.*}" the precision therefore gets key 0 and the value key 1.
        h.subs_first = true;  // .* takes the precision before the value
        Arg a;
        a.role = Role::Precision;
        a.type = ValueType::Integer;
        a.start = p;
        a.end = p + 1;
        h.subs.push_back(a);
      }
      ++p;
    }
    format_end = p;
  }
  // Covers trailing characters the syntax does not know as well as a field that reaches the limit,
  // where at() returns 0.
  if (c.at(p) != '}') return false;
  m.type = brace_type(syntax, c.s.substr(format_start, format_end - format_start));
  m.end = h.end = p + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Message formats with nesting: Java MessageFormat and ICU MessageFormat 1.

// Byte flags: 1 where a byte is inside a quoted literal (or is a quoting apostrophe).
std::vector<std::uint8_t> quoting(std::string_view s, bool icu) {
  // One flag for each byte of the whole text, so absolute positions can be used as an index and
  // nested ranges need no second pass.
  std::vector<std::uint8_t> q(s.size(), 0);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\'') {
      ++i;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\'') {  // '' is an apostrophe
      q[i] = q[i + 1] = 1;
      i += 2;
      continue;
    }
    // In "don't {0}" ICU treats the apostrophe as text and finds the placeholder. Java opens a
    // quote there that runs to the end of the text, so "{0}" is literal.
    if (icu && !(i + 1 < s.size() && std::strchr("{}#|", s[i + 1]) != nullptr)) {
      ++i;  // a lone apostrophe is text in ICU
      continue;
    }
    q[i] = 1;
    std::size_t j = i + 1;
    while (j < s.size()) {
      if (s[j] == '\'') {
        // A doubled apostrophe inside a quote is a literal one and does not end it.
        if (j + 1 < s.size() && s[j + 1] == '\'') {
          q[j] = q[j + 1] = 1;
          j += 2;
          continue;
        }
        break;
      }
      q[j++] = 1;
    }
    // Flags the closing apostrophe. A quote that is never closed has reached the end of the text,
    // and there is nothing left to flag.
    if (j < s.size()) q[j++] = 1;
    i = j;
  }
  return q;
}

bool word_is(std::string_view s, std::size_t a, std::size_t b, std::string_view w) {
  return s.substr(a, b - a) == w;
}

// Message formats read their type and style keywords without regard to case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Reads an argument, an optional type and an optional style. Plural, select and choice report
// their nested text through `bodies`, which detect() scans one level deeper; other styles are
// skipped as a whole. A type outside the known words refuses the hit, so the brace is treated as
// plain text.
bool scan_message_format(const Ctx& c, std::size_t pos, bool icu, Hit& h) {
  if (c.is_quoted(pos)) return false;
  Arg& m = h.main;
  m.start = pos;
  // ICU allows white space around the argument; Java reads the index as a bare number.
  std::size_t p = icu ? skip_space(c, pos + 1) : pos + 1;
  const std::size_t ks = p;
  std::size_t ke = icu ? skip_ident(c, p) : p;
  if (ke == p) ke = skip_digits(c, p);
  if (ke == p) return false;
  if (icu && is_digit(c.at(p)) && ke != skip_digits(c, p)) return false;
  // The end is not known yet; each successful exit below fills it in.
  m = explicit_arg(Role::Value, ValueType::Any, pos, 0, ks, ke);
  p = icu ? skip_space(c, ke) : ke;
  if (c.at(p) == '}') {
    m.end = h.end = p + 1;
    return true;
  }
  if (c.at(p) != ',') return false;
  p = skip_space(c, p + 1);
  const std::size_t ts = p;
  const std::size_t te = skip_ident(c, p);
  if (te == ts) return false;
  p = skip_space(c, te);
  const std::string type = ascii_lower(c.s.substr(ts, te - ts));
  // Recognized for ICU only. In Java the same words reach the type tests further down and are
  // refused.
  const bool plural = icu && (type == "plural" || type == "selectordinal");
  const bool select = icu && type == "select";
  if (plural || select) {
    if (c.at(p) != ',') return false;
    m.role = Role::Selector;
    m.type = plural ? ValueType::Count : ValueType::String;
    p = skip_space(c, p + 1);
    if (plural && c.s.substr(p, 7) == "offset:") {
      p = skip_space(c, p + 7);
      const std::size_t d = skip_digits(c, p);
      if (d == p) return false;
      p = skip_space(c, d);
    }
    int cases = 0;
    // Each round reads one selector and its braced text. "{n, plural, =0 {none} other {# files}}"
    // takes two rounds, gives the bodies "none" and "# files", and ends at the outer closing
    // brace.
    while (true) {
      p = skip_space(c, p);
      if (c.at(p) == '}') break;
      std::size_t se;
      // An exact number such as "=0", as opposed to a keyword such as "other".
      if (c.at(p) == '=') {
        se = skip_digits(c, p + 1);
        if (se == p + 1) return false;
      } else {
        se = skip_ident(c, p);
        if (se == p) return false;
      }
      p = skip_space(c, se);
      if (c.at(p) != '{' || c.is_quoted(p)) return false;
      const std::size_t close = find_close(c, p + 1, '{', '}', nullptr);
      if (close == std::string_view::npos) return false;
      if (plural) {
        // # stands for the number in the message's own text (not inside nested arguments)
        std::int64_t depth = 0;
        for (std::size_t q = p + 1; q < close; ++q) {
          // Quoted characters are passed over, so an escaped '#' is not reported and escaped
          // braces do not disturb the depth. A '#' inside a nested plural is found later, when
          // this body is scanned and that plural is met as a hit of its own.
          if (c.is_quoted(q)) continue;
          const unsigned char b = c.at(q);
          if (b == '{') ++depth;
          else if (b == '}') --depth;
          else if (b == '#' && depth == 0) {
            Arg a;  // refers to the plural's argument without writing its key
            a.type = ValueType::Number;
            a.start = q;
            a.end = q + 1;
            a.kind = KeyKind::None;
            // Points back at the name of the plural argument, so in the example with n the '#'
            // gets the key "n" although no name is written there.
            a.key_start = ks;
            a.key_end = ke;
            h.subs.push_back(a);
          }
        }
      }
      h.bodies.emplace_back(p + 1, close);
      p = close + 1;
      ++cases;
    }
    // At least one case is required; "{n, plural, }" is no placeholder.
    if (cases == 0) return false;
    m.end = h.end = p + 1;
    return true;
  }
  if (icu) {
    if (type == "number" || type == "spellout" || type == "ordinal" || type == "duration") {
      m.type = ValueType::Number;
    } else if (type == "date") {
      m.type = ValueType::Date;
    } else if (type == "time") {
      m.type = ValueType::Time;
    } else if (type == "choice") {
      m.role = Role::Selector;
      m.type = ValueType::Number;
    } else {
      return false;
    }
  } else {
    if (type == "number") m.type = ValueType::Number;
    else if (type == "date") m.type = ValueType::Date;
    else if (type == "time") m.type = ValueType::Time;
    else if (type == "choice") {
      m.role = Role::Selector;
      m.type = ValueType::Number;
    } else {
      return false;
    }
  }
  // The style is optional: "{0,number}" ends here.
  if (c.at(p) == '}') {
    m.end = h.end = p + 1;
    return true;
  }
  if (c.at(p) != ',') return false;
  const std::size_t style_start = p + 1;
  // Nested braces in the style are balanced, so a choice that contains "{1}" does not end at the
  // inner brace.
  const std::size_t close = find_close(c, style_start, '{', '}', nullptr);
  if (close == std::string_view::npos) return false;
  std::size_t a = skip_space(c, style_start), b = close;
  while (b > a && is_space(c.at(b - 1))) --b;
  // Surrounding blanks were trimmed above, so "{0,number, integer }" is an Integer too.
  if (m.type == ValueType::Number && ascii_lower(c.s.substr(a, b - a)) == "integer")
    m.type = ValueType::Integer;
  // Placeholders may stand within the alternatives: in "{0,choice,0#none|1#one {1}}" the inner
  // "{1}" is found when this range is scanned.
  if (m.role == Role::Selector) h.bodies.emplace_back(style_start, close);
  m.end = h.end = close + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Unicode MessageFormat 2.

ValueType mf2_function_type(std::string_view f) {
  // Function names are compared exactly. One that is not listed gives Any, which scan_mf2() does
  // not let override a type it already knows.
  if (f == "number" || f == "math" || f == "currency" || f == "percent") return ValueType::Number;
  if (f == "integer") return ValueType::Integer;
  if (f == "string") return ValueType::String;
  if (f == "date") return ValueType::Date;
  if (f == "time" || f == "datetime") return ValueType::Time;
  return ValueType::Any;
}

// Reads to the closing brace of an expression or markup, skipping |quoted| literals.
std::size_t mf2_close(const Ctx& c, std::size_t p) {
  // Expressions do not nest here, so an opening brace outside a literal means failure. Braces
  // between bars are skipped, with a backslash protecting the byte behind it.
  while (p < c.limit) {
    const unsigned char b = c.at(p);
    if (b == '|') {
      ++p;
      while (p < c.limit && c.at(p) != '|') p += (c.at(p) == '\\') ? 2 : 1;
      if (p >= c.limit) return std::string_view::npos;
    } else if (b == '{') {
      return std::string_view::npos;
    } else if (b == '}') {
      return p;
    }
    ++p;
  }
  return std::string_view::npos;
}

std::size_t mf2_name(const Ctx& c, std::size_t p) {
  // Wider than an identifier: digits, '-', '.' and ':' are accepted at any place. Because of the
  // colon, a function after a name needs white space before it: "{$n :number}" has the key "n".
  while (p < c.limit && (is_ident(c.at(p)) || c.at(p) == '-' || c.at(p) == '.' || c.at(p) == ':'))
    ++p;
  return p;
}

bool scan_mf2(const Ctx& c, std::size_t pos, Hit& h) {
  if (c.at(pos) == '\\') {
    // Only these four characters can be escaped; any other backslash is text.
    if (!in("{}|\\", c.at(pos + 1))) return false;
    h.escape = true;
    h.end = pos + 2;
    return true;
  }
  if (c.at(pos + 1) == '{') {  // a quoted pattern: its placeholders are found inside
    h.escape = true;
    h.end = pos + 2;
    return true;
  }
  Arg& m = h.main;
  std::size_t p = skip_space(c, pos + 1);
  // The closing brace is found first, so the parts read below can be checked against it.
  const std::size_t close = mf2_close(c, p);
  if (close == std::string_view::npos) return false;
  const unsigned char b = c.at(p);
  // "{#b}" and "{/b}" both have the key "b", so the key alone does not tell an opening tag from a
  // closing one.
  if (b == '#' || b == '/') {
    const std::size_t e = mf2_name(c, p + 1);
    if (e == p + 1) return false;
    m = explicit_arg(Role::Markup, ValueType::Any, pos, close + 1, p + 1, e);
    h.end = close + 1;
    return true;
  }
  std::size_t after;
  if (b == '$') {
    const std::size_t e = mf2_name(c, p + 1);
    if (e == p + 1) return false;
    m = explicit_arg(Role::Value, ValueType::Any, pos, close + 1, p + 1, e);
    after = e;
  } else if (b == '|') {
    // A quoted literal uses its content as key: "{|a b|}" has the key "a b" and the type String.
    std::size_t e = p + 1;
    while (e < close && c.at(e) != '|') e += (c.at(e) == '\\') ? 2 : 1;
    m = explicit_arg(Role::Value, ValueType::String, pos, close + 1, p + 1, e);
    after = e + 1;
  } else if (b == ':') {
    // A function without an operand, such as "{:now}": the key stays empty, and `after` stays on
    // the colon so that the function is read below.
    m.kind = KeyKind::None;
    m.start = pos;
    m.end = close + 1;
    after = p;
  } else {
    // An unquoted literal, which is its own key.
    const std::size_t e = mf2_name(c, p);
    if (e == p) return false;
    m = explicit_arg(Role::Value, ValueType::Any, pos, close + 1, p, e);
    after = e;
  }
  after = skip_space(c, after);
  if (c.at(after) == ':') {
    const std::size_t e = mf2_name(c, after + 1);
    if (e == after + 1) return false;
    const ValueType t = mf2_function_type(c.s.substr(after + 1, e - after - 1));
    // A known function decides the type: "{|1| :number}" is a Number. An unknown one leaves the
    // String of a literal in place.
    if (t != ValueType::Any || m.type == ValueType::Any) m.type = t;
  } else if (after != close && !is_space(c.at(after - 1)) && c.at(after) != '@') {
    return false;
  }
  h.end = close + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Fluent placeables.

// A Fluent identifier: [a-zA-Z][a-zA-Z0-9_-]*. Returns its end (`p` when there is none).
std::size_t fluent_ident(const Ctx& c, std::size_t p) {
  // ASCII letters only at the start; unlike skip_ident(), neither an underscore nor a byte from
  // 0x80 up is accepted there.
  if (!is_alpha(c.at(p))) return p;
  ++p;
  while (p < c.limit && (is_alpha(c.at(p)) || is_digit(c.at(p)) || c.at(p) == '_' || c.at(p) == '-'))
    ++p;
  return p;
}

// A message or term reference: identifier [. attribute identifier]; npos when malformed.
std::size_t fluent_reference(const Ctx& c, std::size_t p) {
  std::size_t e = fluent_ident(c, p);
  if (e == p) return std::string_view::npos;
  if (c.at(e) == '.') {
    // A dot must be followed by a name; the attribute becomes part of the reference and so of the
    // key.
    const std::size_t a = fluent_ident(c, e + 1);
    if (a == e + 1) return std::string_view::npos;
    e = a;
  }
  return e;
}

bool scan_fluent(const Ctx& c, std::size_t pos, Hit& h) {
  // Found first so that the arguments and the arrow below can be checked against it. Braces inside
  // double quotes are skipped, which lets a literal such as "}" stand in a placeable.
  const std::size_t close = find_close(c, pos + 1, '{', '}', "\"");
  if (close == std::string_view::npos) return false;
  Arg& m = h.main;
  std::size_t p = skip_space(c, pos + 1);
  const unsigned char b = c.at(p);
  std::size_t e;
  if (b == '$') {
    e = fluent_ident(c, p + 1);
    if (e == p + 1) return false;
    m = explicit_arg(Role::Value, ValueType::Any, pos, close + 1, p + 1, e);
  } else if (b == '-' && is_alpha(c.at(p + 1))) {
    e = fluent_reference(c, p + 1);
    if (e == std::string_view::npos) return false;
    // The key of a term keeps its hyphen, "-brand", so it differs from a message called "brand". A
    // variable's key is written without its dollar sign.
    m = explicit_arg(Role::Value, ValueType::Any, pos, close + 1, p, e);
    if (c.at(e) == '(') {  // a term called with arguments: -brand(case: "genitive")
      const std::size_t rp = find_close(c, e + 1, '(', ')', "\"");
      // The argument list has to end before the placeable does.
      if (rp == std::string_view::npos || rp > close) return false;
      e = rp + 1;
    }
  } else if (b == '"') {
    e = p + 1;
    while (e < close && c.at(e) != '"') e += (c.at(e) == '\\') ? 2 : 1;
    if (e >= close) return false;
    m = explicit_arg(Role::Value, ValueType::String, pos, close + 1, p + 1, e);
    ++e;
  } else if (is_digit(b) || (b == '-' && is_digit(c.at(p + 1)))) {
    // Starting one byte further covers both a first digit and a minus sign: "-3.5" is read whole
    // and becomes the key.
    e = skip_digits(c, p + 1);
    if (c.at(e) == '.') e = skip_digits(c, e + 1);
    m = explicit_arg(Role::Value, ValueType::Number, pos, close + 1, p, e);
  } else if (is_alpha(b)) {
    e = fluent_reference(c, p);
    if (e == std::string_view::npos) return false;
    if (c.at(e) == '(') {
      // FUNCTION($var, ...): the key is the first variable among the arguments
      const std::string_view fn = c.s.substr(p, e - p);
      const std::size_t rp = find_close(c, e + 1, '(', ')', "\"");
      if (rp == std::string_view::npos || rp > close) return false;
      std::size_t q = skip_space(c, e + 1);
      // The variable must be the first argument to give the key: NUMBER($n, ...) has the key "n",
      // NUMBER(5) an empty one.
      if (c.at(q) == '$' && fluent_ident(c, q + 1) > q + 1) {
        m = explicit_arg(Role::Value, ValueType::Any, pos, close + 1, q + 1,
                         fluent_ident(c, q + 1));
      } else {
        m.kind = KeyKind::None;
        m.start = pos;
        m.end = close + 1;
      }
      if (fn == "NUMBER") m.type = ValueType::Number;
      else if (fn == "DATETIME") m.type = ValueType::Date;
      e = rp + 1;
    } else {
      m = explicit_arg(Role::Value, ValueType::Any, pos, close + 1, p, e);
    }
  } else {
    return false;
  }
  p = skip_space(c, e);
  // In "{ $n -> [one] One *[other] { $n } files }" everything behind the arrow is one body, in
  // which the inner "{ $n }" is found later. Without an arrow nothing but white space may stand
  // before the closing brace.
  if (c.at(p) == '-' && c.at(p + 1) == '>') {
    m.role = Role::Selector;
    h.bodies.emplace_back(p + 2, close);
  } else if (p != close) {
    return false;
  }
  h.end = close + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Mustache and handlebars.

// First `needle` at or after `p` that ends within the attempt's limit. Positions only move
// forward within a scan, so what an earlier search found (or ruled out) is reused.
std::size_t find_text(const Ctx& c, std::size_t p, std::string_view needle, TextMemo& memo) {
  // Each memo must always be used with the same needle, and a match counts only when it lies
  // wholly within the limit. A start before `from` cannot use the memo and searches anew.
  constexpr std::size_t npos = std::string_view::npos;
  if (p >= c.limit) return npos;
  const std::size_t n = needle.size();
  if (memo.from != npos && memo.from <= p) {
    // The known match is the first one from `from` on, so it is also the first from `p` on. It may
    // still lie beyond this attempt's limit.
    if (memo.found != npos && memo.found >= p) return memo.found + n <= c.limit ? memo.found : npos;
    if (memo.found == npos) {
      // Nothing in [from, searched): go on from where that search stopped.
      std::size_t q = memo.searched >= n - 1 ? memo.searched - (n - 1) : 0;
      if (q < p) q = p;
      // Text up to `searched` is known to hold no match, so only a later limit calls for more
      // searching.
      if (c.limit > memo.searched) {
        memo.found = c.s.substr(0, c.limit).find(needle, q);
        memo.searched = c.limit;
      }
      return memo.found != npos && memo.found + n <= c.limit ? memo.found : npos;
    }
  }
  memo.from = p;
  memo.searched = c.limit;
  memo.found = c.s.substr(0, c.limit).find(needle, p);
  return memo.found;
}

bool scan_template(const Ctx& c, std::size_t pos, bool handlebars, Hit& h) {
  // The longest opener is tried first: four braces in Handlebars, then three, then two. Testing
  // two braces first would cut a longer opener apart.
  if (c.at(pos + 1) != '{') return false;
  Arg& m = h.main;
  m.start = pos;
  m.kind = KeyKind::Explicit;
  m.type = ValueType::String;
  if (handlebars && c.at(pos + 2) == '{' && c.at(pos + 3) == '{') {
    // A raw block's opening {{{{helper args}}}} or closing {{{{/helper}}}}.
    std::size_t p = pos + 4;
    const bool closing = c.at(p) == '/';
    if (closing) ++p;
    std::size_t e = p;
    while (e < c.limit && !is_space(c.at(e)) && c.at(e) != '}' && c.at(e) != '{') ++e;
    if (e == p) return false;
    const std::size_t close = find_text(c, e, "}}}}", c.close_raw);
    if (close == std::string_view::npos) return false;
    // Another opener before the end means that this tag was not closed, so the match would belong
    // to a later one.
    if (c.s.substr(e, close - e).find('{') != std::string_view::npos) return false;
    // A closing tag holds just its name. Only the tag is consumed in either case, so the text of
    // the block is scanned like the rest.
    if (closing && skip_space(c, e) != close) return false;
    m.role = closing ? Role::Markup : Role::Selector;
    m.type = ValueType::Any;
    m.key_start = p;
    m.key_end = e;
    m.end = h.end = close + 4;
    return true;
  }
  // The triple form holds a single name, with optional white space around it, and is a String
  // value.
  if (c.at(pos + 2) == '{') {
    std::size_t p = skip_space(c, pos + 3);
    std::size_t e = p;
    while (e < c.limit && !is_space(c.at(e)) && c.at(e) != '}' && c.at(e) != '{') ++e;
    const std::size_t q = skip_space(c, e);
    if (e == p || c.s.substr(q, 3) != "}}}" || q + 3 > c.limit) return false;
    m.key_start = p;
    m.key_end = e;
    m.end = h.end = q + 3;
    return true;
  }
  std::size_t p = pos + 2;
  if (handlebars && c.at(p) == '~') ++p;
  p = skip_space(c, p);
  const unsigned char sigil = c.at(p);
  if (sigil == '!') {
    // The long form may contain "}}" and ends only at "--}}". Other comments end at the first
    // "}}".
    const bool long_comment = handlebars && c.s.substr(p, 3) == "!--";
    const std::size_t close =
        long_comment ? find_text(c, p, "--}}", c.close4) : find_text(c, p, "}}", c.close2);
    if (close == std::string_view::npos) return false;
    const std::size_t end = close + (long_comment ? 4 : 2);
    if (end > c.limit) return false;
    m.role = Role::Markup;
    m.kind = KeyKind::None;
    m.type = ValueType::Any;
    m.end = h.end = end;
    return true;
  }
  const std::size_t close = find_text(c, p, "}}", c.close2);
  if (close == std::string_view::npos || close + 2 > c.limit) return false;
  std::size_t content_end = close;
  // In "{{~name~}}" neither tilde belongs to the key "name". The end of the tag itself still comes
  // from `close`.
  if (handlebars && content_end > p && c.at(content_end - 1) == '~') --content_end;
  if (in("#^/>&=", sigil)) ++p;
  p = skip_space(c, p);
  std::size_t e = p;
  while (e < content_end && !is_space(c.at(e)) && c.at(e) != '{') ++e;
  if (e == p) return false;
  // In "{{a {{b}}" the first opener would run to the only "}}". The brace inside rejects it, and
  // "{{b}}" is found when the scan gets there.
  if (c.s.substr(p, content_end - p).find('{') != std::string_view::npos) return false;
  // Mustache allows one name per tag, except in a delimiter change. Handlebars allows arguments
  // behind it: "{{t key}}" has the key "t".
  if (!handlebars && sigil != '=' && skip_space(c, e) != content_end) return false;
  m.key_start = p;
  m.key_end = e;
  // Opening sections become selectors. Closing tags, partials, delimiter changes and Handlebars'
  // "else" are markup, and everything else, including '&', stays a String value.
  if (sigil == '#' || sigil == '^') {
    m.role = Role::Selector;
    m.type = ValueType::Any;
  } else if (sigil == '/' || sigil == '>' || sigil == '=' ||
             (handlebars && word_is(c.s, p, e, "else"))) {
    m.role = Role::Markup;
    m.type = ValueType::Any;
  }
  m.end = h.end = close + 2;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Shell parameters, ECMAScript templates, Swift interpolation.

bool scan_shell(const Ctx& c, std::size_t pos, Hit& h) {
  std::size_t p = pos + 1;
  const unsigned char b = c.at(p);
  // Both dollars are consumed, so in "$$HOME" the second one does not start a name.
  if (b == '$') {
    h.escape = true;
    h.end = p + 1;
    return true;
  }
  Arg& m = h.main;
  m.type = ValueType::String;
  if (b == '{') {
    // ${#NAME} is the length of the value
    const bool length = c.at(p + 1) == '#' && c.at(p + 2) != '}';
    const std::size_t s = length ? p + 2 : p + 1;
    std::size_t e = is_digit(c.at(s)) ? skip_digits(c, s) : skip_ident(c, s);
    if (e == s) return false;
    for (std::size_t i = s; i < e; ++i) {
      // skip_ident() lets bytes from 0x80 up through, which a shell name may not contain.
      if (c.at(i) >= 0x80) return false;
    }
    std::size_t close = e;
    if (c.at(e) != '}') {
      // A name must be followed by the closing brace or by an operator. "${NAME:-x}" has the key
      // "NAME", and the part behind it is skipped with its braces balanced. After the length form
      // nothing else is allowed.
      if (length || !in(":-=?+#%/^,", c.at(e))) return false;
      close = find_close(c, e, '{', '}', nullptr);
      if (close == std::string_view::npos) return false;
    }
    m = explicit_arg(Role::Value, length ? ValueType::Integer : ValueType::String, pos, close + 1,
                     s, e);
    h.end = close + 1;
    return true;
  }
  if (is_digit(b)) {
    // Without braces a position is a single digit: "$10" is "$1" followed by the text "0".
    m = explicit_arg(Role::Value, ValueType::String, pos, p + 1, p, p + 1);
    h.end = p + 1;
    return true;
  }
  if (!(is_alpha(b) || b == '_')) return false;
  std::size_t e = p + 1;
  while (e < c.limit && (is_alpha(c.at(e)) || is_digit(c.at(e)) || c.at(e) == '_')) ++e;
  m = explicit_arg(Role::Value, ValueType::String, pos, e, p, e);
  h.end = e;
  return true;
}

// `${expr}` of a JavaScript template literal and `\(expr)` of a Swift string literal, both as
// written in source: a backslash escapes the next backslash (and, in JavaScript, the dollar).
bool scan_expression(const Ctx& c, std::size_t pos, char open, char close, const char* strings,
                     const char* escaped, Hit& h) {
  if (c.at(pos) == '\\') {
    // For JavaScript both backslash and dollar can be escaped, so in `\${x}` the dollar is
    // consumed and no placeholder starts. For Swift only a doubled backslash is an escape, and a
    // single one may open the interpolation.
    if (!in(escaped, c.at(pos + 1))) {
      if (open != '(') return false;  // a backslash is the trigger of `\(` itself
    } else {
      h.escape = true;
      h.end = pos + 2;
      return true;
    }
  }
  if (c.at(pos + 1) != static_cast<unsigned char>(open)) return false;
  const std::size_t end = find_close(c, pos + 2, open, close, strings);
  if (end == std::string_view::npos) return false;
  // The trimmed expression is the key: "${ a + b }" has the key "a + b". A blank expression is
  // refused.
  std::size_t a = skip_space(c, pos + 2), b = end;
  while (b > a && is_space(c.at(b - 1))) --b;
  if (a == b) return false;
  h.main = explicit_arg(Role::Value, ValueType::Any, pos, end + 1, a, b);
  h.end = end + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Lisp, Scheme: ~ directives.

constexpr int kMaxTildeParameters = 7;

bool scan_tilde(const Ctx& c, std::size_t pos, Hit& h) {
  std::size_t p = pos + 1;
  // No directive takes more than seven parameters (~E and ~G); more is a format error, and the
  // bound keeps runs such as "~'~,'~,..." from being read again from every tilde.
  int params = 0;
  while (true) {
    // Each round handles one parameter, which may be empty, and the comma after it. "~,2F" takes
    // two rounds, and an eighth round refuses the directive.
    if (++params > kMaxTildeParameters) return false;
    const unsigned char b = c.at(p);
    // A quoted character is a parameter and may be any character, even a comma or a tilde.
    if (b == '\'') {
      if (p + 1 >= c.limit) return false;
      p += 1 + utf8_length(c.at(p + 1));
    } else if (b == 'v' || b == 'V' || b == '#') {
      ++p;
    } else if (is_digit(b) || b == '+' || b == '-') {
      p = skip_digits(c, p + 1);
    }
    if (c.at(p) == ',') {
      ++p;
      continue;
    }
    break;
  }
  while (c.at(p) == ':' || c.at(p) == '@') ++p;
  const unsigned char d = c.at(p);
  if (d == 0) return false;
  // Clearing the bit folds small letters to capitals but would change other characters: '~' would
  // become '^'. The value is therefore used only after is_alpha().
  const unsigned char u = static_cast<unsigned char>(d & ~0x20);
  Arg& m = h.main;
  m.start = pos;
  m.end = h.end = p + 1;
  if (d >= 0x80) return false;
  switch (is_alpha(d) ? u : d) {
    case 'A': case 'S': case 'W': case 'P': m.type = ValueType::Any; return true;
    case 'D': case 'B': case 'O': case 'X': case 'R': m.type = ValueType::Integer; return true;
    case 'C': m.type = ValueType::Character; return true;
    case 'F': case 'E': case 'G': case '$': m.type = ValueType::Float; return true;
    default: break;
  }
  // Layout and control directives are reported as escapes: they are skipped whole, produce no
  // occurrence and leave the argument counter as it is.
  if (in("~%&|T*?_I()[];{}<>^\n", is_alpha(d) ? u : d)) {
    h.escape = true;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// KUIT markup of kde-kuit.

constexpr std::string_view kKuitTags[] = {
    "application", "bcode", "command", "email", "emphasis", "envar", "filename", "icode",
    "interface", "item", "link", "list", "message", "nl", "note", "numid", "para", "placeholder",
    "resource", "shortcut", "subtitle", "title", "warning",
};

// Accepts only tags from the list, so "a < b" or an HTML tag such as "<b>" stays text. Opening and
// closing tags have the same key: "<item>" and "</item>" both give "item".
bool scan_kuit(const Ctx& c, std::size_t pos, Hit& h) {
  std::size_t p = pos + 1;
  if (c.at(p) == '/') ++p;
  std::size_t e = p;
  while (e < c.limit && is_alpha(c.at(e))) ++e;
  const std::string_view name = c.s.substr(p, e - p);
  if (std::find(std::begin(kKuitTags), std::end(kKuitTags), name) == std::end(kKuitTags))
    return false;
  std::size_t q = e;
  // Inside an attribute value a '>' does not end the tag and a '<' does not break it. The value
  // ends at the same kind of quote that opened it.
  char quote = 0;
  while (q < c.limit) {
    const unsigned char b = c.at(q);
    if (quote != 0) {
      if (b == static_cast<unsigned char>(quote)) quote = 0;
    } else if (b == '"' || b == '\'') {
      quote = static_cast<char>(b);
    } else if (b == '>') {
      break;
    } else if (b == '<') {
      return false;
    }
    ++q;
  }
  if (q >= c.limit) return false;
  // The name loop reads letters only, so this check is what keeps "<item2>" from passing as
  // "<item".
  if (q > e && !is_space(c.at(e)) && c.at(e) != '/') return false;
  h.main = explicit_arg(Role::Markup, ValueType::Any, pos, q + 1, p, e);
  h.end = q + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The dialect table.

const char* const kCLengths = "hh ll h l L q j z Z t";

// The fields are flags, conversions, type overrides, lengths, escapes, markup and features, in
// this order. The C++ printf dialect shares this grammar.
const PrintfGrammar kCPrintfGrammar{"-+ #0'I", "diouxXeEfFgGaAcCsSpn", nullptr, kCLengths, nullptr,
                              nullptr, kPositional | kStar | kStarPos | kCPri | kNoSpaceAuto};
const PrintfGrammar kObjcGrammar{"-+ #0'", "diouxXeEfFgGaAcCsSpn@", nullptr, kCLengths, nullptr, nullptr,
                           kPositional | kStar | kStarPos | kCPri | kNoSpaceAuto};
// Has no '$' positions: arguments are sequential or named in parentheses. The overrides make 'r'
// and 'a' strings, where the shared table has no type for 'r' and reads 'a' as a float.
const PrintfGrammar kPythonGrammar{"#0- +", "diouxXeEfFgGcrsa", "rSaSsS", "h l L", nullptr, nullptr,
                             kPyNamed | kStar | kNoSpaceAuto};
// "%n" consumes no argument in Java, so it is an escape here and does not reach the conversions.
const PrintfGrammar kJavaFmtGrammar{"-#+ 0,(", "bBhHsScCdoxXeEfgGaA", "bAhSHSaFAF", nullptr, "n",
                              nullptr, kPositional | kJavaRel | kJavaDate};
const PrintfGrammar kJsGrammar{"-+ 0", "sdifjoOcxX", "jAoAOA", nullptr, nullptr, nullptr, kPositional};
const PrintfGrammar kGoGrammar{"+-# 0", "vTtbcdoOqxXUeEfFgGsp", "vATAtAqAUI", nullptr, nullptr, nullptr,
                         kGoIndex | kStar};
// The override of 'p' gives Any; the shared table would call it a pointer.
const PrintfGrammar kRubyGrammar{"-+ 0#", "bBdiouxXeEfgGaAcps", "pA", nullptr, nullptr, nullptr,
                           kPositional | kStar | kStarPos | kRubyNamed};
const PrintfGrammar kPhpGrammar{"-+ 0", "bcdeEfFgGhHosuxX", "hFHF", nullptr, nullptr, nullptr,
                          kPositional | kPhpPad};
const PrintfGrammar kShellGrammar{"-+ #0", "diouxXfFeEgGaAcsbq", "bSqS", nullptr, nullptr, nullptr,
                            kStar};
const PrintfGrammar kAwkGrammar{"-+ #0", "cdiouxXeEfFgGs", nullptr, nullptr, nullptr, nullptr,
                          kPositional | kStar};
// No features at all: each conversion simply takes the next argument.
const PrintfGrammar kLuaGrammar{"-+ #0", "cdiouxXeEfgGaApqs", "qS", nullptr, nullptr, nullptr, 0};
// Here 'n' and 'N' are numbers, whereas the shared table reads 'n' as a count.
const PrintfGrammar kPascalGrammar{"-", "dDuUeEfFgGnNmMpPsSxX", "DIUIENFNGNnNNNmNMNPPSSXIfNeNgN",
                             nullptr, nullptr, nullptr, kPascalIndex | kStar | kSeqFromZero};
const PrintfGrammar kModula2Grammar{"-+ 0", "cdfgsux", nullptr, nullptr, nullptr, nullptr, 0};
const PrintfGrammar kDGrammar{"-+ #0", "sdbxXoeEfFgGaAcu", nullptr, nullptr, nullptr, nullptr,
                        kPositional | kStar};
// "%!", "%@" and "%," are consumed without an argument.
const PrintfGrammar kOcamlGrammar{"-0+ #", "diXxoucCsSBbfFeEgGhHaAt", "SSBAbAhFHFaAtA", "l n L", "!@,",
                            nullptr, kStar};
const PrintfGrammar kBoostGrammar{"-+ #0'", "diouxXeEfFgGaAcspn", nullptr, kCLengths, nullptr, nullptr,
                            kPositional | kStar | kBoost};
const PrintfGrammar kTclGrammar{"-+ 0#", "duioxXcsfeEgGaAb", nullptr, "ll h l L", nullptr, nullptr,
                          kPositional | kStar | kStarPos};
const PrintfGrammar kPerlGrammar{"-+ 0#", "csduoxXeEfgGbBpnaDUOiF", nullptr, "ll h l q L V", nullptr,
                           nullptr, kPositional | kStar | kStarPos | kPerlVector};
const PrintfGrammar kElispGrammar{"-+ #0", "sSdoxXefgc", nullptr, nullptr, nullptr, nullptr,
                            kPositional};
const PrintfGrammar kLibrepGrammar{"-^0+ ", "dsSxXoc", nullptr, nullptr, nullptr, nullptr, kPositional};
// The capital conversions are all set to Any, because the shared table would read some of them as
// C types, 'D' as an integer and 'E' as a float. The markup characters, such as "%<" and "%>",
// take no argument.
const PrintfGrammar kGccGrammar{"-+ #0q", "diuoxXcspDEFTVAKHIJLQOPZ",
                          "DAEAFATAVAAAKAHAIAJALAQAOAPAZA", "ll l w z t", nullptr, "<>'mR",
                          kPositional | kStar};
// 'C' is markup and so is tested before flags and conversions; it takes no argument.
const PrintfGrammar kGfcGrammar{"", "dicsuL", "LA", "l", nullptr, "C", kPositional};

enum class Scanner : std::uint8_t {
  Printf, Numbered, Brace, JavaMf, IcuMf, Mf2, Fluent, Mustache, Handlebars, Shell, Ecmascript,
  Swift, Tilde, Kuit,
};

// How one syntax is found: the scanner to run, the bytes that start it, and for printf dialects
// the grammar.
struct Dialect {
  Scanner scanner;
  // Null for all scanners except Printf, the only one for which scan() dereferences it.
  const PrintfGrammar* grammar;
  // detect() tries the dialect at these bytes only. Each of them needs a slot in trigger_slot(),
  // because the slot is used as an array index without a check for -1.
  const char* triggers;
};

constexpr std::size_t idx(Syntax s) { return static_cast<std::size_t>(s); }

// Built once on first use and read-only afterwards. Every Syntax needs an entry: one left out
// would have a null `triggers`, which detect() dereferences when that syntax is selected.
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
    // The backslash is a trigger as well so that escaped braces are consumed before they can open
    // a placeholder. The ECMAScript entry does the same for an escaped dollar.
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
    // Two triggers: '<' for the markup tags and '%' for the numbered arguments.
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

// Whether the first automatic key is 0 or 1: two "{}" in Python get "0" and "1", two "%s" in C get
// "1" and "2".
bool seq_from_zero(Syntax s) {
  return s == Syntax::PythonBrace || s == Syntax::RustFormat || s == Syntax::CxxStdFormat ||
         s == Syntax::ObjectPascal;
}

// Runs the scanner of `syntax` at a position where one of its trigger bytes was found. On true,
// `h` describes the hit; on false the caller tries the next dialect.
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
      // The arguments are read by kde's rules, but the occurrence still carries kde-kuit, because
      // detect() records the syntax it asked for.
      return scan_numbered(c, pos, Syntax::Kde, h);
  }
  return false;
}

// The seven distinct trigger bytes, each with a slot.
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
// One more than the highest slot above. A new trigger byte needs both a case there and a higher
// value here.
constexpr int kSlots = 6;

void append_number(std::string& out, std::int64_t n) {
  // Room for more than the 19 digits of the largest 64-bit value. Digits are written from the
  // back, and the loop runs at least once so that 0 gives "0". The number must not be negative.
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
    // Backslashes and apostrophes are escaped so that the end of the value stays recognizable in
    // an error message.
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  out += "'";
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view syntax_value(Syntax s) noexcept { return kSyntaxValues[idx(s)]; }
std::optional<Syntax> syntax_from_value(std::string_view value) noexcept {
  for (std::size_t i = 0; i < kSyntaxCount; ++i) {
    const std::string_view v = kSyntaxValues[i];
    // The sizes are compared first, so the first character of an empty value is never read: no
    // name in the table is empty.
    if (v.size() == value.size() && v[0] == value[0] && v == value) return static_cast<Syntax>(i);
  }
  return std::nullopt;
}
std::string_view role_value(Role r) noexcept { return kRoleValues[static_cast<std::size_t>(r)]; }
std::string_view value_type_value(ValueType v) noexcept {
  return kValueTypeValues[static_cast<std::size_t>(v)];
}

// Runs before detect() converts the limits to unsigned types, where a negative value would turn
// into a huge one. Zero is allowed; a max_nesting of 0 keeps nested bodies from being scanned.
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

// Collects the requested dialects from names and flags. An unknown syntax name is an error,
// whereas an unknown flag is skipped, since flag lists also hold words that have nothing to do
// with formats.
Selection select_dialects(const Options& options) {
  // Kept apart and combined at the end, so the order of the flags does not matter: "c-format,
  // no-c-format" leaves the dialect off in either order. A "no-" flag also removes a dialect
  // requested by name.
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
      // One string may hold several flags separated by commas or white space, such as "fuzzy,
      // c-format".
      while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || is_space(static_cast<unsigned char>(text[i]))))
          ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ',' && !is_space(static_cast<unsigned char>(text[j])))
          ++j;
        std::string_view flag(text.data() + i, j - i);
        // Advanced before the tests below, because their `continue` would otherwise return to the
        // same flag forever.
        i = j;
        bool negate = false;
        if (flag.substr(0, 3) == "no-") {
          negate = true;
          flag.remove_prefix(3);
        } else if (flag.substr(0, 9) == "possible-") {
          flag.remove_prefix(9);
        }
        constexpr std::string_view suffix = "-format";
        // With <= a bare "-format", which names nothing, is skipped too, and so is the empty piece
        // after a trailing separator.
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
  // The result is in enum order, not in the order of the request, and this becomes the priority
  // for a shared trigger. With python-brace and ICU both requested, "{0}" goes to python-brace,
  // the opposite of automatic detection.
  for (std::size_t i = 0; i < kSyntaxCount; ++i) {
    if (on[i] && !off[i]) sel.dialects.push_back(static_cast<Syntax>(i));
  }
  // `any` remembers that something was requested even if a "no-" flag removed it again, so
  // "c-format, no-c-format" finds nothing instead of guessing. A lone "no-c-format" still guesses,
  // without c-printf.
  if (sel.dialects.empty() && !any && options.auto_detect) {
    sel.automatic = true;
    for (const Syntax s : kAutomatic) {
      if (!off[idx(s)]) sel.dialects.push_back(s);
    }
  }
  return sel;
}

// Returns all occurrences sorted by position: placeholders, their width and precision arguments,
// and those inside nested messages. Throws PlaceholderError when a limit is invalid or exceeded,
// or a syntax name is unknown; there is no partial result.
std::vector<Occurrence> detect(std::string_view text, const Options& options) {
  const Limits& lim = options.limits;
  check_limits(lim);
  if (static_cast<std::uint64_t>(text.size()) > static_cast<std::uint64_t>(lim.max_input_bytes)) {
    throw PlaceholderError("Placeholder input of " + std::to_string(text.size()) +
                           " bytes exceeds the limit of " + std::to_string(lim.max_input_bytes) +
                           " bytes");
  }
  const Selection sel = select_dialects(options);
  std::vector<Occurrence> out;
  if (sel.dialects.empty() || text.empty()) return out;

  // Dialects per trigger byte, in priority order.
  std::array<std::array<Syntax, kSyntaxCount>, kSlots> by_slot;
  // Only the first slot_count[slot] entries of a row in `by_slot` are set, and only those may be
  // read.
  std::array<std::size_t, kSlots> slot_count{};
  bool java = false, icu = false;
  const auto& table = dialect_table();
  for (const Syntax s : sel.dialects) {
    for (const char* t = table[idx(s)].triggers; *t != 0; ++t) {
      const int slot = trigger_slot(static_cast<unsigned char>(*t));
      by_slot[slot][slot_count[slot]++] = s;
    }
    java |= s == Syntax::JavaMessageFormat;
    icu |= s == Syntax::IcuMessageFormat1;
  }
  // Computed once for the whole text, and only for the dialects in use.
  std::vector<std::uint8_t> java_quotes, icu_quotes;
  if (java) java_quotes = quoting(text, false);
  if (icu) icu_quotes = quoting(text, true);

  // The next automatic argument per dialect. It runs on through nested ranges, so automatic
  // numbers do not restart inside a body.
  std::array<std::int64_t, kSyntaxCount> counter{};
  std::array<std::size_t, kSyntaxCount> previous;  // index in `out` of the last keyed occurrence
  previous.fill(SIZE_MAX);
  out.reserve(8);
  // Cut down to the text's length, so adding it to a position below cannot overflow whatever the
  // limit is.
  const std::size_t max_ph = static_cast<std::size_t>(
      std::min<std::int64_t>(lim.max_placeholder_bytes, static_cast<std::int64_t>(text.size())));
  const std::size_t max_occ = static_cast<std::size_t>(lim.max_occurrences);

  // Gives an argument its key and appends it. The order of calls fixes the automatic numbers,
  // which is why the caller decides whether sub-arguments or the main one comes first.
  auto emit = [&](Syntax syntax, const Arg& a, bool top) {
    // Checked before appending, so exactly max_occ entries are allowed. Sub-arguments and nested
    // placeholders count as well.
    if (out.size() >= max_occ) {
      throw PlaceholderError("More than " + std::to_string(lim.max_occurrences) +
                             " placeholders in one text");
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
        // Only written keys get offsets. reform() takes a negative key_start as the sign that the
        // argument goes by position.
        o.key_start = static_cast<std::int64_t>(a.key_start);
        o.key_end = static_cast<std::int64_t>(a.key_end);
        // The index the new entry will have once it is appended below.
        prev = out.size();
        // In these two dialects a written key consists of digits, and fewer than ten of them
        // always fit. "%[3]d %d" in Go sets the counter to 3, so the next key is "4"; "%2:s %s" in
        // Pascal sets it to 3, and the next key is "3".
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
        // A relative reference with nothing before it keeps an empty key.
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
  // A stack of ranges still to be scanned. It starts with the whole text at depth 0, and hits add
  // their nested bodies.
  std::vector<Range> work{{0, text.size(), 0}};
  Ctx ctx;
  ctx.s = text;
  ctx.automatic = sel.automatic;
  ctx.max_nesting = lim.max_nesting;
  Hit h;
  while (!work.empty()) {
    // Copied, not referenced: pushing bodies further down changes the vector while this range is
    // still in use.
    const Range r = work.back();
    work.pop_back();
    std::size_t p = r.begin;
    while (p < r.end) {
      const int slot = trigger_slot(static_cast<unsigned char>(text[p]));
      if (slot < 0 || slot_count[slot] == 0) {
        ++p;
        continue;
      }
      // Bounds every attempt by the enclosing range and by the size limit, so a scanner cannot
      // read out of a nested body.
      ctx.limit = std::min(r.end, p + max_ph);
      bool matched = false;
      // The first dialect that accepts wins, and the others do not see this position.
      for (std::size_t k = 0; k < slot_count[slot]; ++k) {
        const Syntax syntax = by_slot[slot][k];
        ctx.quoted = syntax == Syntax::JavaMessageFormat   ? &java_quotes
                     : syntax == Syntax::IcuMessageFormat1 ? &icu_quotes
                                                           : nullptr;
        // The same Hit is reused to keep the memory of its vectors, so whatever a failed attempt
        // left behind has to be cleared.
        h.escape = false;
        h.subs_first = true;
        h.main = Arg{};
        h.subs.clear();
        h.bodies.clear();
        if (!scan(ctx, p, syntax, h)) continue;
        // A hit that consumes nothing or passes the limit is ignored. This guarantees that `p`
        // moves forward.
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
            // For "%*d" the width was added first with key 1 and the value second with key 2. The
            // rotation puts the value in front without touching the keys.
            std::rotate(out.begin() + static_cast<std::ptrdiff_t>(at), out.end() - 1, out.end());
            // The rotation moved the main entry, so a stored index to it has to follow; otherwise
            // a later relative reference would copy a sub-argument's key.
            if (previous[idx(syntax)] == out.size() - 1) previous[idx(syntax)] = at;
          } else {
            emit(syntax, h.main, top);
            for (const Arg& a : h.subs) emit(syntax, a, false);
          }
          // A placeholder at the deepest level is still listed, but its bodies are not searched.
          if (r.depth < lim.max_nesting) {
            // The last body goes in first, so the bodies of one hit are taken off the stack in
            // text order. They wait until the current range is finished.
            for (auto it = h.bodies.rbegin(); it != h.bodies.rend(); ++it) {
              work.push_back({it->first, it->second, r.depth + 1});
            }
          }
        }
        // Also skips text consumed as an escape, and whole nested messages, whose bodies are
        // scanned separately.
        p = h.end;
        break;
      }
      if (!matched) ++p;
    }
  }
  const auto before = [](const Occurrence& a, const Occurrence& b) {
    // Ascending start, then the longer entry first, so an enclosing placeholder precedes what it
    // contains. For equal ranges the top-level one comes first.
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.top && !b.top;
  };
  // Nested bodies are scanned after the range around them, which leaves entries out of order; a
  // text without nesting is often sorted already. The stable sort keeps the emission order of
  // equal entries.
  if (!std::is_sorted(out.begin(), out.end(), before)) {
    std::stable_sort(out.begin(), out.end(), before);
  }
  return out;
}

// Keeps main placeholders found at depth 0, without their widths and precisions or the contents of
// nested messages. These never overlap, because detect() continues behind each hit, and they keep
// their text order.
std::vector<Occurrence> top_level(const std::vector<Occurrence>& all) {
  std::vector<Occurrence> top;
  for (const Occurrence& o : all) {
    if (o.top) top.push_back(o);
  }
  return top;
}

// For "%s: %d" read as C this gives "c-printf:string:1|c-printf:integer:2". A text without
// placeholders has an empty signature.
std::string signature_of(const std::vector<Occurrence>& top) {
  std::string sig;
  for (const Occurrence& o : top) {
    if (!sig.empty()) sig += '|';
    sig += syntax_value(o.syntax);
    sig += ':';
    sig += value_type_value(o.value_type);
    sig += ':';
    sig += o.key;
  }
  return sig;
}

// Replaces each top-level placeholder by its running number between two 0x1F bytes: "Hi %s, %d"
// becomes "Hi ", 1, ", ", 2, with each number enclosed. Texts that differ only in how placeholders
// are written get the same text, and the signature keeps the difference.
Canonical canonicalize(std::string_view text, const Options& options) {
  const std::vector<Occurrence> top = top_level(detect(text, options));
  Canonical c;
  c.text.reserve(text.size());
  std::size_t at = 0, n = 0;
  for (const Occurrence& o : top) {
    // The length is computed without a sign, so occurrences must come in ascending order and not
    // overlap, as top_level() delivers them.
    c.text.append(text.substr(at, o.start - at));
    c.text += '\x1f';
    c.text += std::to_string(++n);
    c.text += '\x1f';
    at = o.end;
  }
  c.text.append(text.substr(at));
  c.signature = signature_of(top);
  return c;
}

namespace {
// A view into `text`, which must be the text the occurrence was detected in and must outlive the
// result.
std::string_view written(std::string_view text, const Occurrence& o) {
  return text.substr(o.start, o.end - o.start);
}
}  // namespace

// Puts the query's placeholders into a stored translation. With the source "Open %s", the target
// "%s öffnen" and the query "Open %d", the result is "%d öffnen". Source and query placeholders
// are matched by index, target and source placeholders by form or key. Only placeholders are
// compared, not the words around them.
Reformed reform(std::string_view candidate_source, std::string_view candidate_target,
                std::string_view query_source, const Options& options) {
  const auto cs = top_level(detect(candidate_source, options));
  const auto ct = top_level(detect(candidate_target, options));
  const auto qs = top_level(detect(query_source, options));
  Reformed r;
  bool same = cs.size() == qs.size();
  for (std::size_t i = 0; same && i < cs.size(); ++i) {
    same = written(candidate_source, cs[i]) == written(query_source, qs[i]);
  }
  // The translation already fits and is returned as it is, without pairing its placeholders.
  if (same) {
    r.text.assign(candidate_target);
    r.changed = false;
    r.signature = signature_of(ct);
    return r;
  }
  // Placeholder i of the candidate source is replaced by placeholder i of the query, which needs
  // equal counts.
  if (cs.size() != qs.size()) {
    throw PlaceholderError("Cannot re-form the translation: the candidate source has " +
                           std::to_string(cs.size()) + " placeholders and the query source " +
                           std::to_string(qs.size()));
  }
  // Pair each target placeholder with a candidate-source placeholder: by its written form (the
  // k-th such target occurrence with the k-th such source occurrence, cycling), else by dialect
  // and key. Hash maps keep this linear in the number of placeholders.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_text;
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    by_text[written(candidate_source, cs[i])].push_back(i);
    std::string k(syntax_value(cs[i].syntax));
    // The separator keeps the syntax name and the key apart, so two different pairs cannot run
    // together into one string.
    k += '\x1f';
    k += cs[i].key;
    // emplace() keeps an existing entry, so a key that is used twice refers to its first
    // placeholder.
    by_key.emplace(std::move(k), i);
  }
  std::unordered_map<std::string_view, std::size_t> seen;
  std::vector<std::size_t> paired;
  paired.reserve(ct.size());
  for (std::size_t t = 0; t < ct.size(); ++t) {
    const std::string_view w = written(candidate_target, ct[t]);
    const std::size_t nth = seen[w]++;
    const auto same = by_text.find(w);
    if (same != by_text.end()) {
      // With "%s" twice in the source, the first and second target "%s" get indexes 0 and 1. With
      // one in the source and two in the target, both get index 0.
      paired.push_back(same->second[nth % same->second.size()]);
      continue;
    }
    std::string k(syntax_value(ct[t].syntax));
    k += '\x1f';
    k += ct[t].key;
    // Reached when the written forms differ: a target "%1$s" finds the source "%s", since both
    // have the syntax c-printf and the key "1".
    const auto keyed = by_key.find(k);
    if (keyed == by_key.end()) {
      throw PlaceholderError("Cannot re-form the translation: its placeholder " + quote_value(w) +
                             " has no counterpart in the candidate source");
    }
    paired.push_back(keyed->second);
  }
  // A replacement without a written key takes its argument by position: it must not move.
  std::vector<std::size_t> sequential_before(qs.size() + 1, 0);
  for (std::size_t i = 0; i < qs.size(); ++i) {
    const bool sequential = qs[i].key_start < 0 && qs[i].role != Role::Markup;
    sequential_before[i + 1] = sequential_before[i] + (sequential ? 1 : 0);
  }
  std::size_t next_sequential = 0;
  for (std::size_t t = 0; t < ct.size(); ++t) {
    const Occurrence& q = qs[paired[t]];
    if (q.key_start >= 0 || q.role == Role::Markup) continue;
    // Each positional placeholder must be preceded by exactly as many others as in the query. For
    // "%s %d" the counts are 0 and 1: using both in order passes, and so does dropping the second,
    // but starting with "%d" fails because 1 is not 0.
    if (sequential_before[paired[t]] != next_sequential) {
      throw PlaceholderError("Cannot re-form the translation: placeholder " +
                             quote_value(written(query_source, q)) +
                             " takes its argument by position and would be moved");
    }
    ++next_sequential;
  }
  std::size_t at = 0;
  // Copies the translated text between placeholders unchanged and puts the paired query
  // placeholder in place of each old one.
  for (std::size_t t = 0; t < ct.size(); ++t) {
    r.text.append(candidate_target.substr(at, ct[t].start - at));
    r.text.append(written(query_source, qs[paired[t]]));
    at = ct[t].end;
  }
  r.text.append(candidate_target.substr(at));
  r.changed = r.text != candidate_target;
  // Detected anew because the new text has other placeholders, positions and keys than the stored
  // translation.
  r.signature = signature_of(top_level(detect(r.text, options)));
  return r;
}

// Counts the characters that start within the first `bytes` bytes; a larger value is cut to the
// text's length. UTF-8 is assumed and not validated.
std::size_t count_code_points(std::string_view text, std::size_t bytes) noexcept {
  std::size_t n = 0;
  const std::size_t end = std::min(bytes, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    // Continuation bytes have the form 10xxxxxx and add nothing. For the two bytes C3 A9 only the
    // first counts, so a character cut off at the end is still counted once.
    n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  }
  return n;
}

}  // namespace varnu::placeholders
