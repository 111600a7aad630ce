#include "core/text/escape.hpp"

#include <string>

namespace varnu::escape {

namespace {

// Copies `text` to `out`, replacing each byte for which `escape` returns a non-empty text. The
// escaped bytes are all ASCII, so a multi-byte UTF-8 sequence is never split.
template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view replacement = escape(static_cast<unsigned char>(text[i]));
    if (replacement.empty()) continue;
    out.append(text.data() + run, i - run);
    out.append(replacement);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string_view markup_text_escape(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
  }
}

std::string_view xml_text_escape(unsigned char c) {
  return c == '\r' ? std::string_view("&#13;") : markup_text_escape(c);
}

}  // namespace

void append_xml_text(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, xml_text_escape);
}

void append_xml_attribute(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, [](unsigned char c) -> std::string_view {
    switch (c) {
      case '"': return "&quot;";
      case '\n': return "&#10;";
      case '\t': return "&#9;";
      default: return xml_text_escape(c);
    }
  });
}

void append_markup_text(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, markup_text_escape);
}

void append_markup_attribute(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, [](unsigned char c) -> std::string_view {
    switch (c) {
      case '"': return "&quot;";
      case '\'': return "&#x27;";
      default: return markup_text_escape(c);
    }
  });
}

void append_html_attribute(std::string& out, std::string_view utf8) {
  append_escaped(out, utf8, [](unsigned char c) -> std::string_view {
    return c == '"' ? std::string_view("&quot;") : markup_text_escape(c);
  });
}

}  // namespace varnu::escape
