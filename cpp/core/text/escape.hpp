#pragma once
// The one set of escapes every encoder writes with: JSON string literals, XML text and
// attributes, the markup escape of the content model, and text fields of the COPY text format.
// Each appends to `out`; bytes that need no escape are copied as they are (UTF-8 stays UTF-8).

#include <string>
#include <string_view>

namespace varnu::escape {

// A JSON string literal, quotes included, as the host's compact encoder writes it without ASCII
// escaping: quotation mark, backslash and the characters below U+0020 are escaped (the short
// escapes where JSON has one, else \u00xx), everything else is kept.
// Inline, as is the COPY escape below: both run once per field of every row a bulk load writes.
// The body alone (no quotation marks) serves writers that escape a long text piece by piece.
inline void append_json_string_body(std::string& out, std::string_view utf8) {
  static constexpr std::string_view kControls[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  std::size_t run = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(utf8.data() + run, i - run);
    out.append(c == '"' ? std::string_view("\\\"") : c == '\\' ? std::string_view("\\\\") : kControls[c]);
    run = i + 1;
  }
  out.append(utf8.data() + run, utf8.size() - run);
}

inline void append_json_string(std::string& out, std::string_view utf8) {
  out.push_back('"');
  append_json_string_body(out, utf8);
  out.push_back('"');
}

// XML character data: &, < and >, and CR as a character reference so that it survives the
// reader's line-end normalisation.
void append_xml_text(std::string& out, std::string_view utf8);
// An XML attribute value for double quotes: as text, and the double quote, LF and TAB as well
// (attribute-value normalisation would turn the last two into blanks).
void append_xml_attribute(std::string& out, std::string_view utf8);

// The content model's markup escape (the host's standard HTML escape): &, < and >; quotes kept.
void append_markup_text(std::string& out, std::string_view utf8);
// Its attribute form: as the text form, and the double quote and the apostrophe as well.
void append_markup_attribute(std::string& out, std::string_view utf8);
// An HTML attribute value in double quotes as a page writer writes it: the text form and the
// double quote; the apostrophe stays.
void append_html_attribute(std::string& out, std::string_view utf8);

// A text field of the COPY text format: backslash, TAB, LF and CR escaped, so that no value can
// end a field or a row.
inline void append_copy_text(std::string& out, std::string_view value) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char escape;
    switch (value[i]) {
      case '\\': escape = '\\'; break;
      case '\t': escape = 't'; break;
      case '\n': escape = 'n'; break;
      case '\r': escape = 'r'; break;
      default: continue;
    }
    out.append(value.data() + run, i - run);
    out.push_back('\\');
    out.push_back(escape);
    run = i + 1;
  }
  out.append(value.data() + run, value.size() - run);
}

// A field of a CSV record in the host's default dialect: enclosed in double quotes only when it
// holds the comma, the double quote, CR or LF, a double quote inside doubled. Line ends inside a
// field are kept as they are. (A record of one empty field is the record writer's matter.)
inline void append_csv_field(std::string& out, std::string_view value) {
  std::size_t quotes = 0;
  bool special = false;
  for (const char c : value) {
    if (c == '"') {
      ++quotes;
    } else if (c == ',' || c == '\r' || c == '\n') {
      special = true;
    }
  }
  if (quotes == 0 && !special) {
    out.append(value);
    return;
  }
  out.reserve(out.size() + value.size() + quotes + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '"') continue;
    out.append(value.data() + run, i + 1 - run);
    out.push_back('"');
    run = i + 1;
  }
  out.append(value.data() + run, value.size() - run);
  out.push_back('"');
}

}  // namespace varnu::escape
