// Templates and interpolations: mustache, handlebars, shell parameters, ECMAScript
// templates, Swift interpolation, Lisp and Scheme directives, KUIT markup.

#include "core/placeholders/scan.hpp"

#include <algorithm>
#include <iterator>

namespace varnu::placeholders::detail {

// First `needle` at or after `p` that ends within the attempt's limit. Positions only move
// forward within a scan, so what an earlier search found (or ruled out) is reused.
std::size_t find_text(const Ctx& c, std::size_t p, std::string_view needle, TextMemo& memo) {
  constexpr std::size_t npos = std::string_view::npos;
  if (p >= c.limit) return npos;
  const std::size_t n = needle.size();
  // The memo can answer only for positions at or after the one it was searched from; an earlier
  // position falls through to a fresh search.
  if (memo.from != npos && memo.from <= p) {
    // No match lies between the memo's start and this one, so it is also the first at or after p.
    // The limit is checked again because this attempt may read less than the one that filled the
    // memo.
    if (memo.found != npos && memo.found >= p) return memo.found + n <= c.limit ? memo.found : npos;
    if (memo.found == npos) {
      // Nothing in [from, searched): go on from where that search stopped.
      std::size_t q = memo.searched >= n - 1 ? memo.searched - (n - 1) : 0;
      // Stepping back n - 1 bytes catches a needle that straddles the old end: with "}}" searched
      // up to 10, the search resumes at 9.
      if (q < p) q = p;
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

// Tries the longest opener first: four braces (handlebars only), then three, then two. Taken in
// another order, the shorter forms would claim the longer ones. The key is the first word inside
// the braces, while the main argument spans the braces too.
bool scan_template(const Ctx& c, std::size_t pos, bool handlebars, Hit& h) {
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
    // A brace between the name and the close means that the close may belong to a later opener, so
    // this one is refused.
    if (c.s.substr(e, close - e).find('{') != std::string_view::npos) return false;
    // A closing tag takes a name and nothing else, whereas an opening one may carry helper
    // arguments.
    if (closing && skip_space(c, e) != close) return false;
    m.role = closing ? Role::Markup : Role::Selector;
    m.type = ValueType::Any;
    m.key_start = p;
    m.key_end = e;
    m.end = h.end = close + 4;
    return true;
  }
  if (c.at(pos + 2) == '{') {
    std::size_t p = skip_space(c, pos + 3);
    std::size_t e = p;
    while (e < c.limit && !is_space(c.at(e)) && c.at(e) != '}' && c.at(e) != '{') ++e;
    const std::size_t q = skip_space(c, e);
    // Only a bare name fits between triple braces. In "{{{ name }}}" at 0 the key is 4 to 8, q is
    // 9 and the end is 12. The limit is checked separately because substr reads the whole text,
    // not just this attempt's part.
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
    // The long form runs to "--}}", so a plain "}}" inside the comment does not end it.
    const bool long_comment = handlebars && c.s.substr(p, 3) == "!--";
    const std::size_t close =
        long_comment ? find_text(c, p, "--}}", c.close4) : find_text(c, p, "}}", c.close2);
    if (close == std::string_view::npos) return false;
    const std::size_t end = close + (long_comment ? 4 : 2);
    if (end > c.limit) return false;
    m.role = Role::Markup;
    // A comment names no argument, so its key stays empty.
    m.kind = KeyKind::None;
    m.type = ValueType::Any;
    m.end = h.end = end;
    return true;
  }
  const std::size_t close = find_text(c, p, "}}", c.close2);
  if (close == std::string_view::npos || close + 2 > c.limit) return false;
  std::size_t content_end = close;
  // The whitespace mark before the close is left out of the content: "{{~#if x~}}" at 0 closes at
  // 9, has its content end at 8 and gets the key "if".
  if (handlebars && content_end > p && c.at(content_end - 1) == '~') --content_end;
  if (in("#^/>&=", sigil)) ++p;
  p = skip_space(c, p);
  std::size_t e = p;
  while (e < content_end && !is_space(c.at(e)) && c.at(e) != '{') ++e;
  if (e == p) return false;
  // In "{{a {{b}}" the nearest close belongs to the inner opener, so the outer one is refused.
  if (c.s.substr(p, content_end - p).find('{') != std::string_view::npos) return false;
  // Without handlebars the name must fill the tag. The "=" tag is exempt because it holds two
  // delimiters separated by a space.
  if (!handlebars && sigil != '=' && skip_space(c, e) != content_end) return false;
  m.key_start = p;
  m.key_end = e;
  // Tags matched by neither branch, such as a plain name or one after "&", keep the default role
  // and the string type.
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
    // A parameter is either all digits or an identifier, so "${1a}" stops after the 1 and is then
    // refused for lack of an operator.
    std::size_t e = is_digit(c.at(s)) ? skip_digits(c, s) : skip_ident(c, s);
    if (e == s) return false;
    // skip_ident also accepts bytes from 0x80 up, which are refused in these names.
    for (std::size_t i = s; i < e; ++i) {
      if (c.at(i) >= 0x80) return false;
    }
    std::size_t close = e;
    if (c.at(e) != '}') {
      // The length form must close right after its name; the other form may go on only with one of
      // these operators.
      if (length || !in(":-=?+#%/^,", c.at(e))) return false;
      // Braces are counted, so "${a:-${b}}" at 0 closes at 9, not at 8, and becomes one
      // placeholder with the key "a".
      close = find_close(c, e, '{', '}', nullptr);
      if (close == std::string_view::npos) return false;
    }
    m = explicit_arg(Role::Value, length ? ValueType::Integer : ValueType::String, pos, close + 1,
                     s, e);
    h.end = close + 1;
    return true;
  }
  // Without braces just one digit belongs to the parameter: "$10" is "$1" followed by the text
  // "0".
  if (is_digit(b)) {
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
    if (!in(escaped, c.at(pos + 1))) {
      // For the parenthesis form, a backslash not followed by an escapable byte goes on to the
      // opener check below.
      if (open != '(') return false;  // a backslash is the trigger of `\(` itself
    } else {
      h.escape = true;
      h.end = pos + 2;
      return true;
    }
  }
  if (c.at(pos + 1) != static_cast<unsigned char>(open)) return false;
  // Delimiters inside string literals are not counted when their quote is in `strings`, so a
  // closing brace in a quoted argument does not end the expression.
  const std::size_t end = find_close(c, pos + 2, open, close, strings);
  if (end == std::string_view::npos) return false;
  std::size_t a = skip_space(c, pos + 2), b = end;
  while (b > a && is_space(c.at(b - 1))) --b;
  // A blank expression is refused. Otherwise the key is the trimmed expression, while the argument
  // covers the delimiters as well.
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
    // Each pass reads one parameter, which may be empty: "~,,2F" takes three passes. An eighth
    // pass is refused even if nothing follows the seventh comma.
    if (++params > kMaxTildeParameters) return false;
    const unsigned char b = c.at(p);
    if (b == '\'') {
      if (p + 1 >= c.limit) return false;
      // The quoted character is skipped whole, however many bytes it has, so a comma taken as a
      // padding character is not read as a separator.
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
  // Reads past the limit give zero, so a directive cut off before its letter ends here.
  if (d == 0) return false;
  // Clearing this bit folds letters to upper case. It is used for letters only, since it would
  // turn "~" into "^" and "{" into "[".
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
  // These directives are consumed as escapes and yield no placeholder: "~~" ends after its second
  // tilde.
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

bool scan_kuit(const Ctx& c, std::size_t pos, Hit& h) {
  std::size_t p = pos + 1;
  if (c.at(p) == '/') ++p;
  std::size_t e = p;
  while (e < c.limit && is_alpha(c.at(e))) ++e;
  const std::string_view name = c.s.substr(p, e - p);
  // The whole run of letters must equal a listed name, in lower case, so "Link" and "links" are
  // both refused.
  if (std::find(std::begin(kKuitTags), std::end(kKuitTags), name) == std::end(kKuitTags))
    return false;
  std::size_t q = e;
  char quote = 0;
  while (q < c.limit) {
    const unsigned char b = c.at(q);
    // Inside quotes only the same quote character counts: in "<link url='a>b'>" at 0 the ">" at 12
    // is skipped and the tag ends at 16.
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
  // Reached the limit with the tag, or a quote in it, still open.
  if (q >= c.limit) return false;
  // The name must be followed by the close, a space or a slash, so "<nl/>" passes but "<link2>"
  // does not.
  if (q > e && !is_space(c.at(e)) && c.at(e) != '/') return false;
  // The key is the bare name without the slash, so an opening tag and its closing tag have the
  // same key text.
  h.main = explicit_arg(Role::Markup, ValueType::Any, pos, q + 1, p, e);
  h.end = q + 1;
  return true;
}

}  // namespace varnu::placeholders::detail
