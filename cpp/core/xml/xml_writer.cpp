/*
 * Builds XML in a string buffer and hands it to the sink in large pieces. Values are classed
 * through byte tables fixed at compile time, so one pass both escapes a value and stops at a
 * character XML cannot carry. A start tag is left without its closing bracket so that attributes
 * can still follow; the next content or the end of the element completes it. A refused value is
 * taken back out of the buffer before the error is thrown. Once finish() has closed the writer, or
 * abort() has dropped it, operations that begin with check_usable() throw.
 */
#include "core/xml/xml_writer.hpp"

#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text/escape.hpp"
#include "core/text/utf8.hpp"
#include "core/xml/chars.hpp"

namespace varnu::xml {

namespace {

using utf8::next_code_point;

// What one byte of a value asks for when it is written: nothing (copied as it is), a
// replacement, a refusal (a C0 control XML cannot carry), or a closer look (the lead bytes of
// the only three-byte forms that can be unfit: ED for surrogates, EF for U+FFFE and U+FFFF).
enum ByteClass : unsigned char { kCopy, kReplace, kRefuse, kLook };

struct ByteClasses {
  ByteClass text[256];
  ByteClass attribute[256];
};

constexpr ByteClasses make_byte_classes() {
  ByteClasses t{};
  for (int c = 0; c < 256; ++c) {
    ByteClass k = kCopy;
    if (!is_char(static_cast<char32_t>(c))) k = kRefuse;  // only C0 controls, as bytes
    if (c == 0xED || c == 0xEF) k = kLook;
    t.text[c] = t.attribute[c] = k;
  }
  // These loops must come after the one above: is_char accepts CR, LF and TAB, so they were first
  // classed as kCopy and are overwritten here. The double quote, LF and TAB change only in the
  // attribute table, so text keeps them as they are.
  for (const unsigned char c : {'&', '<', '>', '\r'}) t.text[c] = t.attribute[c] = kReplace;
  for (const unsigned char c : {'"', '\n', '\t'}) t.attribute[c] = kReplace;
  return t;
}

constexpr ByteClasses kByteClasses = make_byte_classes();

// The unfit character that starts at a kLook byte, or none (code point 0) when it is fit.
char32_t unfit_at(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
  const auto c = static_cast<unsigned char>(s[i]);
  // A second byte of A0 or more marks a surrogate: ED 9F BF is U+D7FF and fit, ED A0 80 is U+D800
  // and not. The test of i + 2 keeps the reads inside `s`.
  if (c == 0xED && i + 2 < n && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
    std::size_t k = i;
    return next_code_point(s, k);
  }
  // The mask drops the lowest bit, so BE and BF both match as third byte. EF BB BF, the byte order
  // mark, fails the test on the second byte and is copied.
  if (c == 0xEF && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
    return static_cast<unsigned char>(s[i + 2]) == 0xBE ? char32_t{0xFFFE} : char32_t{0xFFFF};
  }
  return 0;
}

// Called only for bytes classed kReplace, which is why the default case can stand for TAB.
std::string_view replacement(unsigned char c) noexcept {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    case '"': return "&quot;";
    case '\n': return "&#10;";
    default: return "&#9;";  // TAB
  }
}

#if defined(__SSE2__)
// Whether a sixteen-byte block holds no byte but those copied as they are: none below U+0020
// (controls, and TAB, LF and CR, which some values replace), no '&', '<', '>', no '"' in an
// attribute value, and no lead byte of a three-byte form that may be unfit.
template <bool Attribute>
bool plain_block(const char* at) noexcept {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // SSE2 has no unsigned byte comparison, so the minimum with 1F is compared with the byte itself:
  // they are equal only for 00 to 1F. A byte such as 80 gives 1F and is not taken for a control.
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1F)), b);
  __m128i found = low | _mm_cmpeq_epi8(b, _mm_set1_epi8('&')) | _mm_cmpeq_epi8(b, _mm_set1_epi8('<')) |
                  _mm_cmpeq_epi8(b, _mm_set1_epi8('>')) | _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(0xED))) |
                  _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(0xEF)));
  if constexpr (Attribute) found = found | _mm_cmpeq_epi8(b, _mm_set1_epi8('"'));
  return _mm_movemask_epi8(found) == 0;
}
#endif

// Appends `s` escaped as XML text or as an attribute value (the bytes the escape module writes)
// and checks it in the same pass; most text needs neither, so a block without a byte to look at
// is passed over whole. On an unfit character `out` is left as it was and the character is
// returned.
template <bool Attribute>
Unfit append_checked(std::string& out, std::string_view s) {
  const ByteClass* const classes = Attribute ? kByteClasses.attribute : kByteClasses.text;
  const std::size_t before = out.size();
  // Bytes from `run` up to `i` are accepted but not yet appended. For the value a<b, the stop at
  // index 1 appends "a" and the replacement and sets run to 2; the append after the loop adds "b".
  std::size_t run = 0;
  std::size_t i = 0;
  std::size_t end = s.size();
  while (i < s.size()) {
#if defined(__SSE2__)
    if (i + 16 <= s.size()) {
      if (plain_block<Attribute>(s.data() + i)) {
        i += 16;
        continue;
      }
      // Only these sixteen bytes go through the byte loop, then whole blocks are tried again.
      // unfit_at reads from `s`, not from the block, so a sequence that crosses the block's edge
      // is still seen whole.
      end = i + 16;
    } else {
      end = s.size();
    }
#endif
    for (; i < end; ++i) {
      const ByteClass k = classes[static_cast<unsigned char>(s[i])];
      if (k == kCopy) continue;
      if (k == kReplace) {
        out.append(s.data() + run, i - run);
        out.append(replacement(static_cast<unsigned char>(s[i])));
        run = i + 1;
        continue;
      }
      const char32_t unfit = k == kRefuse ? static_cast<unsigned char>(s[i]) : unfit_at(s, i);
      // The class is tested as well as the code point because a NUL byte is refused with code
      // point 0. For the same reason callers must look at `at`, not at code_point, to learn
      // whether a value was refused.
      if (k == kRefuse || unfit != 0) {
        out.resize(before);
        return {i, unfit};
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  return {};
}

}  // namespace

Unfit find_unfit_character(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const ByteClass k = kByteClasses.text[static_cast<unsigned char>(s[i])];
    if (k == kRefuse) return {i, static_cast<unsigned char>(s[i])};
    if (k == kLook) {
      if (const char32_t unfit = unfit_at(s, i)) return {i, unfit};
    }
  }
  return {};
}

bool is_ncname(std::string_view s) noexcept {
  if (s.empty()) return false;
  // Names are nearly always ASCII: those are judged byte by byte.
  std::size_t ascii = 0;
  while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
  if (ascii == s.size()) {
    if (!is_name_start(static_cast<unsigned char>(s[0]))) return false;
    for (std::size_t k = 1; k < s.size(); ++k) {
      if (!is_name_char(static_cast<unsigned char>(s[k]))) return false;
    }
    return true;
  }
  std::size_t i = 0;
  // next_code_point moves `i` past the character it decodes, so the loop below goes on with the
  // second one.
  if (!is_name_start(next_code_point(s, i))) return false;
  while (i < s.size()) {
    if (!is_name_char(next_code_point(s, i))) return false;
  }
  return true;
}

bool is_attribute_name(std::string_view s) noexcept {
  return s == "xml:lang" || s == "xml:space" || is_ncname(s);
}

bool is_qname(std::string_view s) noexcept {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return is_ncname(s);
  // Splitting at the first colon is enough: in a:b:c the second part is b:c, which is_ncname
  // refuses for its colon. An empty part, as in :a or a:, is refused as well.
  return is_ncname(s.substr(0, colon)) && is_ncname(s.substr(colon + 1));
}

std::u32string code_points(std::string_view text) { return utf8::code_points(text); }

std::string code_point_label(char32_t c) {
  char label[16];
  // Four digits are the least, not the most: 1 gives U+0001 and 1F600 gives U+1F600. Even eight
  // hex digits fit the sixteen bytes.
  std::snprintf(label, sizeof label, "U+%04X", static_cast<unsigned>(c));
  return label;
}

void XmlWriter::refuse_closed() const {
  throw WriterError(WriterError::Reason::Misuse, {varnu::plain("the XML writer is closed")},
                    {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0, {});
}

// Callers restore buffer_ before they call this, so the offset in the error is the one from before
// the refused attribute or text.
void XmlWriter::refuse_character(char32_t code_point) const {
  throw WriterError(WriterError::Reason::Character,
                    {varnu::plain(code_point_label(code_point) +
                                  " is a character XML 1.0 cannot carry")},
                    {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, code_point,
                    {});
}

// Must be called before any other output, since XML allows the declaration only at the very start;
// the order is not checked here.
void XmlWriter::declaration() {
  check_usable();
  buffer_.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
}

void XmlWriter::start(std::string_view name) {
  check_usable();
  close_start_tag();
  buffer_.push_back('<');
  buffer_.append(name);
  // The start position is taken before the name is appended. With <a> and <bc> open, open_names_
  // is "abc" and open_starts_ is {0, 1}, so innermost() gives "bc". The name is written unchecked,
  // so the caller must pass a valid one.
  open_starts_.push_back(open_names_.size());
  open_names_.append(name);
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
  // Nothing between here and the end of the method flushes, so this size still marks the same
  // place when a refusal cuts the attribute off, name included.
  const std::size_t before = buffer_.size();
  buffer_.push_back(' ');
  buffer_.append(name);
  buffer_.append("=\"");
  const Unfit unfit = append_checked<true>(buffer_, value);
  if (unfit.at != Unfit::npos) {
    buffer_.resize(before);
    refuse_character(unfit.code_point);
  }
  buffer_.push_back('"');
}

void XmlWriter::text(std::string_view utf8) {
  check_usable();
  const bool tag_was_open = tag_open_;
  close_start_tag();
  const Unfit unfit = append_checked<false>(buffer_, utf8);
  if (unfit.at != Unfit::npos) {
    // Refused text leaves the output as it was, a start tag still open.
    if (tag_was_open) {
      // append_checked has already restored the buffer to its size after close_start_tag(), so the
      // last byte is the bracket that call added. This holds only because maybe_flush() runs after
      // the check, never before it.
      buffer_.pop_back();
      tag_open_ = true;
    }
    refuse_character(unfit.code_point);
  }
  maybe_flush();
}

void XmlWriter::whitespace(std::string_view blanks) {
  check_usable();
  for (const char c : blanks) {
    // The blanks are checked before the start tag is closed, so a refusal changes no output. CR is
    // not accepted, because a reader would turn it into LF.
    if (c != ' ' && c != '\n' && c != '\t') [[unlikely]] {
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

// Neither the closed state nor an open start tag is tested, so the caller must be between start()
// and the element's first content.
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
  // Without data no space is written, which gives <?target?>.
  if (!data.empty()) {
    buffer_.push_back(' ');
    buffer_.append(data);
  }
  buffer_.append("?>");
  maybe_flush();
}

void XmlWriter::raw(std::string_view markup) {
  check_usable();
  // With no element open there is no open start tag either, so close_start_tag() is not needed.
  if (!open_starts_.empty()) {
    throw WriterError(WriterError::Reason::Misuse, {varnu::plain("markup can only be written outside elements")},
                      {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0, {});
  }
  buffer_.append(markup);
  maybe_flush();
}

// Elements inside `markup` are not entered in open_names_, so it must hold its own end tags; end()
// still closes the element opened by start().
void XmlWriter::copied(std::string_view markup) {
  check_usable();
  close_start_tag();
  buffer_.append(markup);
  maybe_flush();
}

void XmlWriter::end() {
  check_usable();
  if (open_starts_.empty()) {
    throw WriterError(WriterError::Reason::Misuse, {varnu::plain("no element is open")},
                      {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0, {});
  }
  if (tag_open_) {
    buffer_.append("/>");
    tag_open_ = false;
  } else {
    buffer_.append("</");
    buffer_.append(innermost());
    buffer_.push_back('>');
  }
  // Cuts the name off the shared string, so it must come after innermost() was read and before its
  // start position is popped.
  open_names_.resize(open_starts_.back());
  open_starts_.pop_back();
  maybe_flush();
}

void XmlWriter::flush() {
  check_usable();
  if (buffer_.empty()) return;
  sink_.write(buffer_);
  // Counted only after the sink's write returns. If the write throws, the buffer and offset() stay
  // as they were.
  flushed_ += buffer_.size();
  buffer_.clear();
}

void XmlWriter::finish() {
  check_usable();
  if (!open_starts_.empty()) {
    throw WriterError(WriterError::Reason::Unclosed,
                      {varnu::plain("the XML writer was finished with the element <" + std::string(innermost()) +
                                    "> still open")},
                      {offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0,
                      std::string(innermost()));
  }
  // flush() has to run while done_ is still false, as it refuses a closed writer. If it throws,
  // abort() can still reach the sink. done_ is set before sink_.finish(), so the sink is finished
  // at most once and a later abort() does nothing.
  flush();
  done_ = true;
  sink_.finish();
}

void XmlWriter::abort() noexcept {
  if (done_) return;
  done_ = true;
  buffer_.clear();
  open_names_.clear();
  open_starts_.clear();
  sink_.abort();
}

}  // namespace varnu::xml
