// Message formats: Java MessageFormat, ICU MessageFormat 1, Unicode MessageFormat 2, Fluent.

#include "core/placeholders/scan.hpp"

#include <string>

namespace varnu::placeholders::detail {

// Byte flags: 1 where a byte is inside a quoted literal (or is a quoting apostrophe).
std::vector<std::uint8_t> quoting(std::string_view s, bool icu) {
  // One flag for each byte of the text, so positions in the text index it directly.
  std::vector<std::uint8_t> q(s.size(), 0);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\'') {
      ++i;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\'') {  // '' is an apostrophe
      // Both bytes are marked, and stepping over the pair keeps its second apostrophe from opening
      // a quote.
      q[i] = q[i + 1] = 1;
      i += 2;
      continue;
    }
    // In "it's {n}" ICU leaves the brace live, since an s follows the apostrophe. In Java any
    // single apostrophe opens a quote, so there the rest of the text would be quoted.
    if (icu && !(i + 1 < s.size() && std::strchr("{}#|", s[i + 1]) != nullptr)) {
      ++i;  // a lone apostrophe is text in ICU
      continue;
    }
    q[i] = 1;
    std::size_t j = i + 1;
    while (j < s.size()) {
      if (s[j] == '\'') {
        // A doubled apostrophe inside a quote stands for itself and does not end the quote.
        if (j + 1 < s.size() && s[j + 1] == '\'') {
          q[j] = q[j + 1] = 1;
          j += 2;
          continue;
        }
        break;
      }
      q[j++] = 1;
    }
    // Marks the closing apostrophe. A quote that is never closed has run to the end of the text,
    // and there is nothing more to mark.
    if (j < s.size()) q[j++] = 1;
    i = j;
  }
  return q;
}

// Message formats read their type and style keywords without regard to case.
std::string ascii_lower(std::string_view s) {
  // Changes A to Z alone, so the result does not depend on the locale and other bytes stay as they
  // are.
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Reads one argument from its opening brace: the key, then an optional type, then either the cases
// of a plural or select, or an optional style. A failure may come after subs and bodies have been
// added; the caller discards them.
bool scan_message_format(const Ctx& c, std::size_t pos, bool icu, Hit& h) {
  if (c.is_quoted(pos)) return false;
  Arg& m = h.main;
  m.start = pos;
  // ICU allows white space around the argument; Java reads the index as a bare number.
  std::size_t p = icu ? skip_space(c, pos + 1) : pos + 1;
  const std::size_t ks = p;
  // ICU takes a name or a number, Java just digits. If no identifier is found, the digits are
  // tried.
  std::size_t ke = icu ? skip_ident(c, p) : p;
  if (ke == p) ke = skip_digits(c, p);
  if (ke == p) return false;
  // A key that starts with a digit must be all digits: {0} passes, {0a} does not.
  if (icu && is_digit(c.at(p)) && ke != skip_digits(c, p)) return false;
  // The end is given as 0 for now and filled in on the path that finds the closing brace.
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
  const bool plural = icu && (type == "plural" || type == "selectordinal");
  const bool select = icu && type == "select";
  if (plural || select) {
    if (c.at(p) != ',') return false;
    m.role = Role::Selector;
    m.type = plural ? ValueType::Count : ValueType::String;
    p = skip_space(c, p + 1);
    // The offset must be a run of digits. It is checked and stepped over, but not kept.
    if (plural && c.s.substr(p, 7) == "offset:") {
      p = skip_space(c, p + 7);
      const std::size_t d = skip_digits(c, p);
      if (d == p) return false;
      p = skip_space(c, d);
    }
    // Each turn reads one selector and its braced message, until the argument's own closing brace.
    int cases = 0;
    while (true) {
      p = skip_space(c, p);
      if (c.at(p) == '}') break;
      std::size_t se;
      // An exact selector such as =0; anything else has to be an identifier, such as one or other.
      if (c.at(p) == '=') {
        se = skip_digits(c, p + 1);
        if (se == p + 1) return false;
      } else {
        se = skip_ident(c, p);
        if (se == p) return false;
      }
      p = skip_space(c, se);
      // A quoted brace is text and cannot open a case.
      if (c.at(p) != '{' || c.is_quoted(p)) return false;
      const std::size_t close = find_close(c, p + 1, '{', '}', nullptr);
      if (close == std::string_view::npos) return false;
      if (plural) {
        // # stands for the number in the message's own text (not inside nested arguments)
        std::int64_t depth = 0;
        for (std::size_t q = p + 1; q < close; ++q) {
          // Quoted braces must not change the depth, and a quoted # is a plain character.
          if (c.is_quoted(q)) continue;
          const unsigned char b = c.at(q);
          if (b == '{') ++depth;
          else if (b == '}') --depth;
          else if (b == '#' && depth == 0) {
            // In {n, plural, other {# files}} the sub covers the # and carries the key n. A #
            // inside a nested plural lies at a depth above 0 and is left for that plural's own
            // scan.
            Arg a;  // refers to the plural's argument without writing its key
            a.type = ValueType::Number;
            a.start = q;
            a.end = q + 1;
            a.kind = KeyKind::None;
            a.key_start = ks;
            a.key_end = ke;
            h.subs.push_back(a);
          }
        }
      }
      // The message without its braces. detect_into reads it later, one level deeper.
      h.bodies.emplace_back(p + 1, close);
      p = close + 1;
      ++cases;
    }
    // A plural or select needs at least one case; which one it is does not matter here, so a
    // missing other is accepted.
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
      // An unknown type is no match, which lets the next dialect at this brace try it.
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
  if (c.at(p) == '}') {
    m.end = h.end = p + 1;
    return true;
  }
  if (c.at(p) != ',') return false;
  const std::size_t style_start = p + 1;
  const std::size_t close = find_close(c, style_start, '{', '}', nullptr);
  if (close == std::string_view::npos) return false;
  // White space is trimmed on both sides, so {0, number, integer } still gives the type Integer.
  std::size_t a = skip_space(c, style_start), b = close;
  while (b > a && is_space(c.at(b - 1))) --b;
  if (m.type == ValueType::Number && ascii_lower(c.s.substr(a, b - a)) == "integer")
    m.type = ValueType::Integer;
  // Of the types that get here, choice alone is a selector. Its style holds message texts, so
  // {0,choice,0#none|1#{1} files} has the nested placeholder {1}.
  if (m.role == Role::Selector) h.bodies.emplace_back(style_start, close);
  m.end = h.end = close + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Unicode MessageFormat 2.

ValueType mf2_function_type(std::string_view f) {
  // Takes the name without its colon. An unknown function gives Any, which scan_mf2 treats as
  // knowing nothing, not as a type.
  if (f == "number" || f == "math" || f == "currency" || f == "percent") return ValueType::Number;
  if (f == "integer") return ValueType::Integer;
  if (f == "string") return ValueType::String;
  if (f == "date") return ValueType::Date;
  if (f == "time" || f == "datetime") return ValueType::Time;
  return ValueType::Any;
}

// Reads to the closing brace of an expression or markup, skipping |quoted| literals.
std::size_t mf2_close(const Ctx& c, std::size_t p) {
  // Starts after the opening brace. Another opening brace outside a literal means that this is no
  // expression, and so does a literal left unclosed; both give npos.
  while (p < c.limit) {
    const unsigned char b = c.at(p);
    if (b == '|') {
      // A backslash takes the next byte with it, so an escaped bar does not end the literal. The
      // closing bar is stepped over by the increment at the end of the loop.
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

// Returns p itself when there is no name. A colon belongs to the name, so {$n :number} has the key
// n and a function, while {$n:number} has the single key n:number.
std::size_t mf2_name(const Ctx& c, std::size_t p) {
  while (p < c.limit && (is_ident(c.at(p)) || c.at(p) == '-' || c.at(p) == '.' || c.at(p) == ':'))
    ++p;
  return p;
}

bool scan_mf2(const Ctx& c, std::size_t pos, Hit& h) {
  if (c.at(pos) == '\\') {
    // Before any other byte the backslash is plain text, and detection goes on with the next byte.
    if (!in("{}|\\", c.at(pos + 1))) return false;
    h.escape = true;
    h.end = pos + 2;
    return true;
  }
  if (c.at(pos + 1) == '{') {  // a quoted pattern: its placeholders are found inside
    // Marked as an escape, the two braces make no occurrence, and reading goes on at the same
    // depth, so placeholders inside a quoted pattern still count as top level.
    h.escape = true;
    h.end = pos + 2;
    return true;
  }
  Arg& m = h.main;
  std::size_t p = skip_space(c, pos + 1);
  // Found before the contents are read, so malformed input is refused early and the literal below
  // has an end to stop at.
  const std::size_t close = mf2_close(c, p);
  if (close == std::string_view::npos) return false;
  const unsigned char b = c.at(p);
  // Opening and closing markup: {#b} and {/b} both get the key b. Options after the name are not
  // looked at.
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
    std::size_t e = p + 1;
    while (e < close && c.at(e) != '|') e += (c.at(e) == '\\') ? 2 : 1;
    // The key is the text between the bars, with its escapes left as written.
    m = explicit_arg(Role::Value, ValueType::String, pos, close + 1, p + 1, e);
    after = e + 1;
  } else if (b == ':') {
    // A function without an operand, as in {:fn}, has no key. after stays at the colon so that the
    // function is read below.
    m.kind = KeyKind::None;
    m.start = pos;
    m.end = close + 1;
    after = p;
  } else {
    // An unquoted literal: {42 :number} gets the key 42, and its type from the function.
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
    // A known function decides the type, and an unknown one does not erase what the operand
    // showed: {|5| :integer} is an Integer, {|a| :foo} stays a String.
    if (t != ValueType::Any || m.type == ValueType::Any) m.type = t;
  } else if (after != close && !is_space(c.at(after - 1)) && c.at(after) != '@') {
    // Something is stuck to the operand, as in {$a!}. After white space, or with an @, the rest is
    // let through unread.
    return false;
  }
  h.end = close + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Fluent placeables.

// A Fluent identifier: [a-zA-Z][a-zA-Z0-9_-]*. Returns its end (`p` when there is none).
std::size_t fluent_ident(const Ctx& c, std::size_t p) {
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
  // At most one attribute is read: brand.title is taken whole, while brand. with nothing after the
  // dot is malformed.
  if (c.at(e) == '.') {
    const std::size_t a = fluent_ident(c, e + 1);
    if (a == e + 1) return std::string_view::npos;
    e = a;
  }
  return e;
}

// Each branch reads one kind of expression and leaves its end in e; after that, nothing but the
// closing brace or an arrow may follow.
bool scan_fluent(const Ctx& c, std::size_t pos, Hit& h) {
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
    // The key starts at the dash, so the term {-brand} is "-brand" and cannot be mistaken for a
    // message called brand.
    m = explicit_arg(Role::Value, ValueType::Any, pos, close + 1, p, e);
    if (c.at(e) == '(') {  // a term called with arguments: -brand(case: "genitive")
      const std::size_t rp = find_close(c, e + 1, '(', ')', "\"");
      // A closing parenthesis beyond the brace belongs to later text.
      if (rp == std::string_view::npos || rp > close) return false;
      e = rp + 1;
    }
  } else if (b == '"') {
    e = p + 1;
    while (e < close && c.at(e) != '"') e += (c.at(e) == '\\') ? 2 : 1;
    if (e >= close) return false;
    m = explicit_arg(Role::Value, ValueType::String, pos, close + 1, p + 1, e);
    // Steps past the closing quote, which is not part of the key.
    ++e;
  } else if (is_digit(b) || (b == '-' && is_digit(c.at(p + 1)))) {
    // Starts one byte on, because the first is already known to be a digit or the minus sign. For
    // -1.5 the first run ends at the dot, the second after the 5, and the key is "-1.5".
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
      // The first argument alone is looked at: NUMBER($n) has the key n, while a call that begins
      // with something else has no key.
      if (c.at(q) == '$' && fluent_ident(c, q + 1) > q + 1) {
        m = explicit_arg(Role::Value, ValueType::Any, pos, close + 1, q + 1,
                         fluent_ident(c, q + 1));
      } else {
        m.kind = KeyKind::None;
        m.start = pos;
        m.end = close + 1;
      }
      // Set after m has been filled, since explicit_arg replaces the whole argument, type
      // included. Other functions leave the type at Any.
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
  // In {$n -> [one] {$n} file *[other] {$n} files} the outer argument becomes a selector keyed n.
  // All its variants form one body, where the inner placeables are found one level deeper.
  if (c.at(p) == '-' && c.at(p + 1) == '>') {
    m.role = Role::Selector;
    h.bodies.emplace_back(p + 2, close);
  } else if (p != close) {
    return false;
  }
  h.end = close + 1;
  return true;
}

}  // namespace varnu::placeholders::detail
