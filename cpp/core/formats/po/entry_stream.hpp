#pragma once
// The PO lexer: reads a gettext PO or POT file one physical line at a time, groups the lines
// into blank-line separated blocks and hands out one Entry per block that holds a keyword line;
// as gettext does, a msgctxt or msgid after a translation starts the next entry of the block.
// Memory stays bounded by the limits below, whatever the size of the file.
//
// Text is UTF-8 throughout. Octal and hexadecimal escapes name bytes of that UTF-8, as gettext
// reads them; a literal whose escaped bytes do not make valid UTF-8 is refused. Line ends are LF
// or CR LF: a CR anywhere else would turn a file of CR line ends into one entry of garbage, so it
// is refused too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace varnu::po {

// Content bytes of one physical line, line end excluded.
inline constexpr std::size_t kMaxLineBytes = 1048576;
// One read takes at most this much: the limit plus CR LF plus one byte to see an over-long line.
inline constexpr std::size_t kMaxLineRead = kMaxLineBytes + 3;
// Raw bytes (line ends included) and lines of the non-blank lines of one block.
inline constexpr std::size_t kMaxEntryBytes = 16777216;
inline constexpr std::size_t kMaxEntryLines = 65536;
// Items in each repeated field (flags, references, previous lines, comments) of one block.
inline constexpr std::size_t kMaxRepeatedItems = 65536;

struct Reference {
  std::string path;
  std::string line;  // empty when the reference has no line number
  bool operator==(const Reference&) const = default;
};

struct Entry {
  bool obsolete = false;
  std::optional<std::string> msgctxt;
  std::string msgid;
  std::string msgid_plural;
  std::string msgstr;
  // In order of first appearance; a repeated index keeps its place and takes the last value.
  std::vector<std::pair<std::uint64_t, std::string>> msgstr_plural;
  std::vector<std::string> flags;
  std::vector<std::string> comment_lines;   // "#." extracted comments
  std::vector<std::string> tcomment_lines;  // every other "#" comment
  std::vector<Reference> occurrences;
  std::vector<std::string> previous;  // "#|" lines, stripped, not decoded

  const std::string* plural_text(std::uint64_t index) const;
  bool has_flag(std::string_view flag) const;
};

enum class ErrorKind {
  kOs,                       // errno_value is set
  kLineTooLong,
  kInvalidUtf8,              // detail: the charset the header declares, or empty
  kBareCarriageReturn,       // a CR that no LF follows
  kEntryTooLarge,
  kTooManyLines,
  kRepeatedField,            // detail: the field name
  kContinuationBeforeField,
  kUnsupportedSyntax,        // detail: the line (after an obsolete marker was removed)
  kInvalidLiteral,           // detail: the stripped value
  kEscapePrefix,
  kHexWithoutDigits,
  kEscapeRange,              // detail: the escape as written, shortened
  kEscapedUtf8,              // the bytes escapes name are not UTF-8
  kPluralIndexRange,         // detail: the digits as written
};

// A failure of the lexer. `detail` is the value its message names (a field, the input quoted);
// the message of each kind is composed in messages.cpp. `line` is the 1-based physical line being
// read when the stream failed (0 outside a stream).
class Error : public varnu::Error {
 public:
  explicit Error(ErrorKind kind, std::string detail = {}, int errno_value = 0);
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::size_t line() const noexcept { return line_; }
  // The stream names the file and the line it was reading: the message becomes the one callers
  // see (the file and line for faults of real files, input quoted the caller's way).
  void locate(std::size_t line, const std::string& path);

 private:
  ErrorKind kind_;
  std::string detail_;
  std::size_t line_ = 0;
};

// The plain message of a kind.
std::string message_of(ErrorKind kind, const std::string& detail, int errno_value);

// The message prefix of the kinds that quote input.
inline constexpr std::string_view kUnsupportedSyntaxPrefix = "Unsupported PO syntax: ";
inline constexpr std::string_view kInvalidLiteralPrefix = "Invalid PO string literal: ";

// Decodes the stripped value of a keyword or continuation line: one quoted literal, or several
// with white space between them, which are joined.
std::string decode_literal(std::string_view value);

class EntryStream {
 public:
  // Opens the file; Error(kOs) when it cannot be opened.
  explicit EntryStream(const std::string& path);
  ~EntryStream();
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;

  // The next entry, or false at the end of the file. After an error the stream is finished.
  bool next(Entry& out);
  void close() noexcept;

 private:
  bool next_line(std::string_view& line, std::size_t& raw_bytes);
  void fill();
  void check_carriage_returns(std::size_t taken);
  std::string declared_charset() const;
  void take_line(std::string_view line, Entry& entry);

  std::string path_;
  int fd_ = -1;
  bool eof_ = false;
  bool first_line_ = true;
  bool finished_ = false;
  std::string buffer_;
  std::size_t begin_ = 0;  // unread data is buffer_[begin_, end_)
  std::size_t end_ = 0;
  // The first CR in buffer_ at or after the last line checked, or end_ when there is
  // none; kNoScan when the buffer changed since. One search serves every line up to that CR.
  static constexpr std::size_t kNoScan = static_cast<std::size_t>(-1);
  std::size_t next_cr_ = kNoScan;
  std::size_t line_number_ = 0;
  // The block in progress.
  int field_ = 0;
  std::size_t plural_slot_ = 0;  // the msgstr[n] a continuation extends
  std::unordered_map<std::uint64_t, std::size_t> plural_slots_;
  bool has_fields_ = false;
  std::size_t entry_bytes_ = 0;
  std::size_t entry_lines_ = 0;
  // What the entry held after its last keyword or string line: the comments after it move to
  // the next entry when a msgid follows its translation without a blank line.
  struct Mark {
    std::size_t flags = 0, comment_lines = 0, tcomment_lines = 0, occurrences = 0, previous = 0;
    bool obsolete = false;
    std::size_t bytes = 0, lines = 0;
  };
  void mark(const Entry& entry) noexcept;
  void split_off(Entry& out);
  Mark mark_;
  Entry carry_;  // the next entry's first lines, when `carried_`
  bool carried_ = false;
  std::size_t carry_bytes_ = 0;
  std::size_t carry_lines_ = 0;
};

}  // namespace varnu::po
