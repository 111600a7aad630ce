#pragma once
// What the scanners of the placeholder engine share: character classes, the scanning state of one
// attempt, the printf grammars and the dialect table. Internal to the engine.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/placeholders/placeholders.hpp"
#include "core/text/utf8.hpp"

// Hidden: the scanners call each other once per attempt, which must not go through the
// dynamic linker's tables when the engine is linked into an extension module.
#pragma GCC visibility push(hidden)

namespace varnu::placeholders::detail {

// ---------------------------------------------------------------------------------------------
// Character classes (ASCII only: every byte >= 0x80 belongs to a multi-byte character).

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_alpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ident_start(unsigned char c) { return is_alpha(c) || c == '_' || c >= 0x80; }
inline bool is_ident(unsigned char c) { return is_ident_start(c) || is_digit(c); }
inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
inline bool in(const char* set, unsigned char c) {
  return c != 0 && set != nullptr && std::strchr(set, c) != nullptr;
}

inline ValueType letter_type(char code) {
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
inline ValueType printf_type(unsigned char c) {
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

struct Arg {
  Role role = Role::Value;
  ValueType type = ValueType::Any;
  std::size_t start = 0, end = 0;
  KeyKind kind = KeyKind::Sequential;
  std::size_t key_start = 0, key_end = 0;  // explicit keys: the written key
  // KeyKind::None: the key is the text at key_start..key_end (empty by default) but is not
  // written inside this placeholder, so no key offsets are reported.

};

struct Hit {
  std::size_t end = 0;
  bool escape = false;     // consumed text that is no placeholder (%%, {{, ...)
  bool subs_first = true;  // sub-arguments consume their argument numbers before the main one
  Arg main;
  std::vector<Arg> subs;
  std::vector<std::pair<std::size_t, std::size_t>> bodies;  // to be scanned again, one level deeper
};

// What a search for a fixed text learnt, kept across attempts so that runs of openers that are
// never closed ("{{{{...") cost one pass in all rather than one bounded pass per opener.
struct TextMemo {
  std::size_t from = std::string_view::npos;  // searched s[from, searched) ...
  std::size_t searched = 0;
  std::size_t found = std::string_view::npos;  // ... and the first match at or after `from`
};

// The end of the last PHP flag run (flags with 'x padding can swallow a later '%'): attempts that
// start inside that run share its end, so a run such as "%'%'%'..." is read once.
struct FlagMemo {
  std::size_t begin = std::string_view::npos, end = 0;
  bool at_limit = false;  // the run stopped at the attempt's limit, not at a non-flag byte
};

struct Ctx {
  std::string_view s;
  std::size_t limit = 0;  // end of what this attempt may read
  bool automatic = false;
  std::int64_t max_nesting = 0;
  const std::vector<std::uint8_t>* quoted = nullptr;  // message-format quoting, when in use
  mutable TextMemo close2, close4, close_raw;  // "}}", "--}}" and "}}}}"
  mutable FlagMemo pad_flags;
  unsigned char at(std::size_t i) const { return i < limit ? static_cast<unsigned char>(s[i]) : 0; }
  bool is_quoted(std::size_t i) const { return quoted != nullptr && (*quoted)[i] != 0; }
};

inline std::size_t skip_digits(const Ctx& c, std::size_t p) {
  while (p < c.limit && is_digit(c.at(p))) ++p;
  return p;
}
inline std::size_t skip_ident(const Ctx& c, std::size_t p) {
  if (p < c.limit && is_ident_start(c.at(p))) {
    ++p;
    while (p < c.limit && is_ident(c.at(p))) ++p;
  }
  return p;
}
inline std::size_t skip_space(const Ctx& c, std::size_t p) {
  while (p < c.limit && is_space(c.at(p))) ++p;
  return p;
}
inline std::size_t utf8_length(unsigned char lead) { return utf8::lead_length(lead); }

// An argument number written as digits in [p, d): positions count from 1, so all zeros is none.
inline bool argument_number(const Ctx& c, std::size_t p, std::size_t d) {
  if (d == p) return false;
  for (std::size_t i = p; i < d; ++i) {
    if (c.at(i) != '0') return true;
  }
  return false;
}

inline Arg explicit_arg(Role role, ValueType type, std::size_t start, std::size_t end, std::size_t ks,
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

// Whether s[a, b) is the word w.
inline bool word_is(std::string_view s, std::size_t a, std::size_t b, std::string_view w) {
  return s.substr(a, b - a) == w;
}

// Finds the brace that closes the one opened just before `p`, honouring nesting (bounded by
// max_nesting), the quoting of message formats and, when asked, string literals opened by one of
// the bytes of `strings` (with backslash escapes). Returns npos when it is not closed within the
// attempt's limit.
inline std::size_t find_close(const Ctx& c, std::size_t p, char open, char close, const char* strings) {
  std::int64_t depth = 1;
  while (p < c.limit) {
    const unsigned char b = c.at(p);
    if (c.is_quoted(p)) {
      ++p;
      continue;
    }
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

struct PrintfGrammar {
  const char* flags;
  const char* convs;
  const char* types;    // overrides: pairs of conversion letter and type code
  const char* lengths;  // space-separated, longest first
  const char* escapes;  // %c that consume no argument and are no placeholder
  const char* markup;   // %c that consume no argument but are placeholders
  unsigned features;
};

extern const PrintfGrammar kCPrintfGrammar, kObjcGrammar, kPythonGrammar, kJavaFmtGrammar,
    kJsGrammar, kGoGrammar, kRubyGrammar, kPhpGrammar, kShellGrammar, kAwkGrammar, kLuaGrammar,
    kPascalGrammar, kModula2Grammar, kDGrammar, kOcamlGrammar, kBoostGrammar, kTclGrammar,
    kPerlGrammar, kElispGrammar, kLibrepGrammar, kGccGrammar, kGfcGrammar;

// One attempt of a dialect's scanner at `pos`; fills `h` and returns true on a match.
bool scan_printf(const Ctx& c, std::size_t pos, const PrintfGrammar& grammar, Hit& h);
bool scan_numbered(const Ctx& c, std::size_t pos, Syntax syntax, Hit& h);
bool scan_brace(const Ctx& c, std::size_t pos, Syntax syntax, Hit& h);
bool scan_message_format(const Ctx& c, std::size_t pos, bool icu, Hit& h);
bool scan_mf2(const Ctx& c, std::size_t pos, Hit& h);
bool scan_fluent(const Ctx& c, std::size_t pos, Hit& h);
bool scan_template(const Ctx& c, std::size_t pos, bool handlebars, Hit& h);
bool scan_shell(const Ctx& c, std::size_t pos, Hit& h);
bool scan_expression(const Ctx& c, std::size_t pos, char open, char close, const char* strings,
                     const char* escapes, Hit& h);
bool scan_tilde(const Ctx& c, std::size_t pos, Hit& h);
bool scan_kuit(const Ctx& c, std::size_t pos, Hit& h);

// Byte flags of message-format quoting: 1 where a byte is inside a quoted literal.
std::vector<std::uint8_t> quoting(std::string_view s, bool icu);

constexpr std::size_t idx(Syntax s) { return static_cast<std::size_t>(s); }


// The distinct trigger bytes, each with a slot below Detector::kTriggerSlots (-1: no trigger).
inline int trigger_slot(unsigned char b) {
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

void append_number(std::string& out, std::int64_t n);
std::string quote_value(std::string_view v);

}  // namespace varnu::placeholders::detail

#pragma GCC visibility pop
