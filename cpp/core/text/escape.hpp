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
void append_json_string(std::string& out, std::string_view utf8);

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

// A text field of the COPY text format: backslash, TAB, LF and CR escaped, so that no value can
// end a field or a row.
void append_copy_text(std::string& out, std::string_view value);

}  // namespace varnu::escape
