#include "core/xml/xml_writer.hpp"

#include <cstdio>

#include "core/text/escape.hpp"

namespace varnu::xml {

namespace {

// The code point at `i` of UTF-8 that is valid apart from lone surrogates, moving `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool name_start(char32_t c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool name_char(char32_t c) noexcept {
  return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

Unfit find_unfit_character(std::string_view s) noexcept {
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80) continue;
    if (c < 0x20) {
      if (c == '\t' || c == '\n' || c == '\r') continue;
      return {i, c};
    }
    // Only the three-byte forms can be unfit: ED A0..BF (surrogates) and EF BF BE/BF.
    if (c == 0xED && i + 2 < n && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
      std::size_t k = i;
      return {i, next_code_point(s, k)};
    }
    if (c == 0xEF && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
      return {i, static_cast<unsigned char>(s[i + 2]) == 0xBE ? char32_t{0xFFFE} : char32_t{0xFFFF}};
    }
  }
  return {};
}

bool is_ncname(std::string_view s) noexcept {
  if (s.empty()) return false;
  std::size_t i = 0;
  if (!name_start(next_code_point(s, i))) return false;
  while (i < s.size()) {
    if (!name_char(next_code_point(s, i))) return false;
  }
  return true;
}

bool is_attribute_name(std::string_view s) noexcept {
  return s == "xml:lang" || s == "xml:space" || is_ncname(s);
}

bool is_qname(std::string_view s) noexcept {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return is_ncname(s);
  return is_ncname(s.substr(0, colon)) && is_ncname(s.substr(colon + 1));
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) out.push_back(next_code_point(utf8, i));
  return out;
}

std::string code_point_label(char32_t c) {
  char label[16];
  std::snprintf(label, sizeof label, "U+%04X", static_cast<unsigned>(c));
  return label;
}

void XmlWriter::check_usable() const {
  if (done_) {
    throw WriterError(WriterError::Reason::Misuse, {varnu::plain("the XML writer is closed")},
                      {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0, {});
  }
}

void XmlWriter::check_characters(std::string_view utf8) const {
  const Unfit unfit = find_unfit_character(utf8);
  if (unfit.at == Unfit::npos) return;
  throw WriterError(WriterError::Reason::Character,
                    {varnu::plain(code_point_label(unfit.code_point) +
                                  " is a character XML 1.0 cannot carry")},
                    {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown},
                    unfit.code_point, {});
}

void XmlWriter::declaration() {
  check_usable();
  buffer_.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
}

void XmlWriter::start(std::string_view name) {
  check_usable();
  close_start_tag();
  buffer_.push_back('<');
  buffer_.append(name);
  open_.emplace_back(name);
  tag_open_ = true;
}

void XmlWriter::attribute(std::string_view name, std::string_view value) {
  checked_attribute(name, value, is_attribute_name(name));
}

void XmlWriter::checked_attribute(std::string_view name, std::string_view value, bool valid_name) {
  check_usable();
  if (!tag_open_) {
    throw WriterError(WriterError::Reason::Misuse,
                      {varnu::plain("an attribute can only follow a start tag")},
                      {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0,
                      std::string(name));
  }
  if (!valid_name) {
    throw WriterError(WriterError::Reason::AttributeName,
                      {varnu::plain("attribute name "), varnu::quoted(code_points(name)),
                       varnu::plain(" is not an XML name")},
                      {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0,
                      std::string(name));
  }
  check_characters(value);
  parsed_attribute(name, value);
}

void XmlWriter::text(std::string_view utf8) {
  check_usable();
  check_characters(utf8);
  close_start_tag();
  varnu::escape::append_xml_text(buffer_, utf8);
  maybe_flush();
}

void XmlWriter::whitespace(std::string_view blanks) {
  check_usable();
  for (const char c : blanks) {
    if (c != ' ' && c != '\n' && c != '\t') {
      throw WriterError(WriterError::Reason::Misuse, {varnu::plain("white space expected")},
                        {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0, {});
    }
  }
  close_start_tag();
  buffer_.append(blanks);
}

void XmlWriter::qualified_attribute(std::string_view name, std::string_view value) {
  checked_attribute(name, value, name == "xmlns" || is_qname(name));
}

void XmlWriter::parsed_attribute(std::string_view name, std::string_view value) {
  buffer_.push_back(' ');
  buffer_.append(name);
  buffer_.append("=\"");
  varnu::escape::append_xml_attribute(buffer_, value);
  buffer_.push_back('"');
}

void XmlWriter::parsed_text(std::string_view utf8) {
  close_start_tag();
  varnu::escape::append_xml_text(buffer_, utf8);
  maybe_flush();
}

void XmlWriter::comment(std::string_view text) {
  check_usable();
  close_start_tag();
  buffer_.append("<!--");
  buffer_.append(text);
  buffer_.append("-->");
  maybe_flush();
}

void XmlWriter::instruction(std::string_view target, std::string_view data) {
  check_usable();
  close_start_tag();
  buffer_.append("<?");
  buffer_.append(target);
  if (!data.empty()) {
    buffer_.push_back(' ');
    buffer_.append(data);
  }
  buffer_.append("?>");
  maybe_flush();
}

void XmlWriter::raw(std::string_view markup) {
  check_usable();
  if (!open_.empty()) {
    throw WriterError(WriterError::Reason::Misuse, {varnu::plain("markup can only be written outside elements")},
                      {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0, {});
  }
  buffer_.append(markup);
  maybe_flush();
}

void XmlWriter::end() {
  check_usable();
  if (open_.empty()) {
    throw WriterError(WriterError::Reason::Misuse, {varnu::plain("no element is open")},
                      {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0, {});
  }
  if (tag_open_) {
    buffer_.append("/>");
    tag_open_ = false;
  } else {
    buffer_.append("</");
    buffer_.append(open_.back());
    buffer_.push_back('>');
  }
  open_.pop_back();
  maybe_flush();
}

void XmlWriter::flush() {
  check_usable();
  if (buffer_.empty()) return;
  sink_.write(buffer_);
  flushed_ += buffer_.size();
  buffer_.clear();
}

void XmlWriter::finish() {
  check_usable();
  if (!open_.empty()) {
    throw WriterError(WriterError::Reason::Unclosed,
                      {varnu::plain("the XML writer was finished with the element <" + open_.back() +
                                    "> still open")},
                      {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0,
                      open_.back());
  }
  flush();
  done_ = true;
  sink_.finish();
}

void XmlWriter::abort() noexcept {
  if (done_) return;
  done_ = true;
  buffer_.clear();
  open_.clear();
  sink_.abort();
}

}  // namespace varnu::xml
