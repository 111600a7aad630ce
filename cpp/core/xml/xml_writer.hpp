#pragma once
// The one streaming XML writer: start tags with their attributes in the order given, escaped
// text, end tags, into a Sink. Every written format that is XML goes through it, so the checks
// that keep the output well formed live here once:
//  - text and attribute values may hold only what XML 1.0 can carry (no C0 controls but TAB, LF
//    and CR, no U+FFFE or U+FFFF, no lone surrogate in its three-byte form); a character
//    reference to such a character is not well formed either, so there is no escape for them;
//  - attribute names are XML names without a prefix, or xml:lang and xml:space;
//  - TAB, LF and CR in attribute values and CR in text are written as character references, so
//    a reader's normalisation gives back exactly what was written.
// Errors carry the output offset at which the writer stopped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/io/sink.hpp"

namespace varnu::xml {

class WriterError : public varnu::Error {
 public:
  enum class Reason : std::uint8_t { Character, AttributeName, Unclosed, Misuse };
  WriterError(Reason reason, varnu::Message message, varnu::Position where, char32_t code_point,
              std::string name)
      : varnu::Error(reason == Reason::Unclosed || reason == Reason::Misuse ? varnu::ErrorCode::State
                                                                            : varnu::ErrorCode::Syntax,
                     std::move(message), where),
        reason_(reason), code_point_(code_point), name_(std::move(name)) {}
  Reason reason() const noexcept { return reason_; }
  // The refused character (Reason::Character).
  char32_t code_point() const noexcept { return code_point_; }
  // The refused attribute name, or the element left open.
  const std::string& name() const noexcept { return name_; }

 private:
  Reason reason_;
  char32_t code_point_;
  std::string name_;
};

// The first character of `utf8` that XML 1.0 cannot carry, and where it starts; npos when none.
// Lone surrogates arrive in their three-byte form and count as such characters.
struct Unfit {
  static constexpr std::size_t npos = SIZE_MAX;
  std::size_t at = npos;
  char32_t code_point = 0;
};
Unfit find_unfit_character(std::string_view utf8) noexcept;

// An XML name without a colon (what a namespace-aware reader accepts as an unprefixed name).
bool is_ncname(std::string_view utf8) noexcept;
// What the writer accepts as an attribute name: an NCName, or xml:lang or xml:space.
bool is_attribute_name(std::string_view utf8) noexcept;
// A name a namespace-aware reader accepts: an NCName, or two joined by one colon.
bool is_qname(std::string_view utf8) noexcept;

// The code points of UTF-8 text (lone surrogates included), for messages that quote a value.
std::u32string code_points(std::string_view utf8);

// "U+0001": how messages name a code point.
std::string code_point_label(char32_t c);

class XmlWriter {
 public:
  // Bytes are kept until this many are waiting, then handed to the sink: as many as a file
  // sink buffers, so that each piece goes to the file in one write instead of being copied
  // through the sink's buffer.
  static constexpr std::size_t kFlushBytes = varnu::io::FdSink::kBufferBytes;

  explicit XmlWriter(varnu::io::Sink& sink) : sink_(sink) {}
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;

  // <?xml version="1.0" encoding="UTF-8"?> and a line feed.
  void declaration();
  // "<name"; attributes may follow until the next text, element or end.
  void start(std::string_view name);
  void attribute(std::string_view name, std::string_view value);
  // Character data, escaped. Also an empty text ends the start tag, so the element is written
  // with a start and an end tag rather than in the empty-element form.
  void text(std::string_view utf8);
  // White space between elements (line feeds, blanks, tabs only), written as it is.
  void whitespace(std::string_view blanks);
  // The same for a writer's own constant indentation, known to be white space: not checked.
  void indentation(std::string_view blanks) {
    check_usable();
    close_start_tag();
    buffer_.append(blanks);
  }
  // An attribute whose name is the caller's own constant, known to be an attribute name: only
  // the value is checked.
  void known_attribute(std::string_view name, std::string_view value) { checked_attribute(name, value, true); }
  // For copies of parsed documents, whose names keep their prefixes: an attribute or namespace
  // declaration with a qualified name (a QName, xmlns or xmlns:prefix), value escaped.
  void qualified_attribute(std::string_view name, std::string_view value);
  // The same for names and values a parser has read (so known to be well formed): written
  // without the checks. Text likewise.
  void parsed_attribute(std::string_view name, std::string_view value);
  void parsed_text(std::string_view utf8);
  // <!--text--> and <?target data?>, as a parser read them (so already well formed).
  void comment(std::string_view text);
  void instruction(std::string_view target, std::string_view data);
  // Markup written as it stands, outside every element (a document type declaration, a node
  // serialised before), followed by nothing.
  void raw(std::string_view markup);
  // Markup that an XmlWriter wrote before (so well formed, its start tags closed), copied as
  // it stands into the innermost open element.
  void copied(std::string_view markup);
  // The end tag of the innermost open element; the empty-element form when it has no content.
  void end();

  std::size_t depth() const noexcept { return open_starts_.size(); }
  // Bytes written so far, buffered ones included.
  std::uint64_t offset() const noexcept { return flushed_ + buffer_.size(); }

  // Hands every buffered byte to the sink (the sink is not finished).
  void flush();
  // Flushes and finishes the sink; an element still open is an error (and nothing is finished).
  void finish();
  // Drops what is buffered and aborts the sink. Adds no error of its own.
  void abort() noexcept;

 private:
  void close_start_tag() {
    if (tag_open_) {
      buffer_.push_back('>');
      tag_open_ = false;
    }
  }
  [[noreturn]] void refuse_character(char32_t code_point) const;
  void checked_attribute(std::string_view name, std::string_view value, bool valid_name);
  void maybe_flush() {
    if (buffer_.size() >= kFlushBytes) flush();
  }
  // Called by every operation, so kept inline; the refusal itself is out of line.
  void check_usable() const {
    if (done_) [[unlikely]] refuse_closed();
  }
  [[noreturn]] void refuse_closed() const;

  varnu::io::Sink& sink_;
  std::string buffer_;
  std::uint64_t flushed_ = 0;
  // The open elements' names, one after another, and where each starts: no string per element.
  std::string open_names_;
  std::vector<std::size_t> open_starts_;
  std::string_view innermost() const noexcept {
    return std::string_view(open_names_).substr(open_starts_.back());
  }
  bool tag_open_ = false;
  bool done_ = false;
};

}  // namespace varnu::xml
