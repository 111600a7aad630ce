// Brace formats: python-brace, cxx-std-format, rust-format, dotnet-composite, perl-brace.

#include "core/placeholders/scan.hpp"

namespace varnu::placeholders::detail {

// Guesses the argument's type from the format text, in most dialects from its last character
// alone: Python's ".2f" is Float, while ">10" ends in a digit and gives Any. The empty check must
// come first, because back() and front() need at least one character.
ValueType brace_type(Syntax syntax, std::string_view format) {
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
    // Here the specifier letter comes first and a precision may follow, so "D4" is Integer and
    // "N2" is Number. Formats over three characters, such as "yyyy-MM", give Any.
    case Syntax::DotnetComposite: {
      const unsigned char f = static_cast<unsigned char>(format.front());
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
  // A name that starts with a digit ends at the first non-digit, so in "{0abc}" it is just "0" and
  // the leftover letters make scan_brace refuse the field. Returning p unchanged means there is no
  // name.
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
  // For "user.name[0]!r" the loop takes ".name", then "[0]", and the conversion is read after it.
  // An empty attribute or index is malformed.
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

// Reads one field whose opening brace is at pos and fills h with its end, its main argument and
// any width or precision arguments. On false, h may already be partly filled, as arguments are
// added to h.subs before the closing brace is found.
bool scan_brace(const Ctx& c, std::size_t pos, Syntax syntax, Hit& h) {
  std::size_t p = pos + 1;
  // A doubled brace is a literal one, and the hit covers both characters. Perl's form has no such
  // escape here.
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
  h.subs_first = false;
  // Perl takes only an identifier directly between braces, so the format parsing below never runs
  // for it.
  if (syntax == Syntax::PerlBrace) {
    const std::size_t q = skip_ident(c, p);
    if (q == p || c.at(q) != '}') return false;
    m = explicit_arg(Role::Value, ValueType::Any, pos, q + 1, p, q);
    h.end = q + 1;
    return true;
  }
  const std::size_t name_end = brace_arg_name(c, p, python || rust);
  // .NET needs an index, whereas the other dialects accept "{}", which leaves the main argument
  // without an explicit key.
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
    // The alignment is a literal number with an optional minus sign: in "{0,-10:N2}" this passes
    // ",-10" and leaves p at the colon. A comma without digits is refused.
    if (c.at(p) == ',') {
      p = skip_blanks(c, p + 1);
      if (c.at(p) == '-') ++p;
      const std::size_t d = skip_digits(c, p);
      if (d == p) return false;
      p = skip_blanks(c, d);
    }
  }
  // Both ends stay equal when there is no colon, so brace_type gets an empty format and answers
  // Any.
  std::size_t format_start = p, format_end = p;
  if (c.at(p) == ':') {
    ++p;
    format_start = p;
    bool dot = false;
    while (p < c.limit && c.at(p) != '}') {
      const unsigned char b = c.at(p);
      if (b == '{') {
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
        // The dot seen so far decides the role: in "{:{w}.{p}}", w is a width and p a precision.
        a.role = dot ? Role::Precision : Role::Width;
        a.type = ValueType::Integer;
        a.start = p;
        a.end = r + 1;
        // An empty nested "{}" gets no key, so it is not marked explicit.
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
      // The whole name or number is read before testing for the dollar sign: "{:>1$.2$}" gives
      // width from argument 1 and precision from argument 2. Without the sign, the run is plain
      // format text and is passed over at once.
      if (rust && (is_ident_start(b) || is_digit(b))) {
        // name$ or n$: width or precision from another argument
        const std::size_t q = is_digit(b) ? skip_digits(c, p) : skip_ident(c, p);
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
  if (c.at(p) != '}') return false;
  // The format still holds nested fields as written, so "{:{w}d}" is typed by its final "d", while
  // "{:{w}}" ends in a brace and gives Any.
  m.type = brace_type(syntax, c.s.substr(format_start, format_end - format_start));
  m.end = h.end = p + 1;
  return true;
}

}  // namespace varnu::placeholders::detail
