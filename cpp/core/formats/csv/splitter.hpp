#pragma once
// Cutting comma-separated text into records.
//
// The rules: fields are separated by "," only; a field that begins with a double quote runs to
// its closing quote, inside which commas, CR and LF are data and two quotes stand for one; text
// after a closing quote is appended to the field; a quote anywhere else is data. A record ends
// at CR, LF or CRLF outside quotes, or at the end of the input; an empty line is a record with
// no fields. Line breaks inside quotes are kept byte for byte. One byte-order mark at the very
// start is dropped.
//
// The splitter works on bytes (the separators are ASCII, so UTF-8 text splits correctly) and
// leaves decoding to its caller. A field or record past its limit is refused, and so is a quoted
// field still open at the end of the input: one stray quote must not pull the rest of a file
// into one cell.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/probes/byte_input.hpp"

namespace varnu::csv {

inline constexpr std::size_t kMaxFieldBytes = std::size_t{16} << 20;   // 16 MiB
inline constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;  // 64 MiB, separators counted

// The input ended inside a quoted field; where().line is the line on which the field began. A
// file's message names it and the line.
struct UnclosedQuote : varnu::Error {
  explicit UnclosedQuote(std::uint64_t line, const std::string& file = {})
      : varnu::Error(varnu::ErrorCode::Syntax, message(line, file), position(line)) {}

 private:
  static varnu::Message message(std::uint64_t line, const std::string& file) {
    if (file.empty()) return {varnu::plain("quoted field is never closed")};
    return {varnu::plain("quoted field is never closed (CSV file "), varnu::quoted_path(file),
            varnu::plain(", line " + std::to_string(line) + ")")};
  }

  static varnu::Position position(std::uint64_t line) {
    varnu::Position where;
    where.line = line;
    return where;
  }
};

// One record: the bytes of its fields back to back, and where each field ends.
struct Record {
  std::string bytes;
  std::vector<std::size_t> ends;
  std::uint64_t line = 0;  // 1-based line on which the record starts

  std::size_t size() const noexcept { return ends.size(); }
  std::string_view field(std::size_t i) const noexcept {
    const std::size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(start, ends[i] - start);
  }
  void clear() noexcept {
    bytes.clear();
    ends.clear();
  }
};

// The splitter reads from the byte inputs of the core (a buffer or a file read in blocks).
using Source = varnu::probes::ByteInput;
using MemorySource = varnu::probes::MemoryInput;
using FileSource = varnu::probes::FileInput;

class Splitter {
 public:
  explicit Splitter(std::unique_ptr<Source> source, std::size_t max_field = kMaxFieldBytes,
                    std::size_t max_record = kMaxRecordBytes);

  // The next record into `out`; false at the end of the input. A field or record over its
  // limit throws a Limit error naming the line where the record starts; a quoted field that
  // the input ends inside throws an UnclosedQuote.
  bool next(Record& out);

 private:
  enum class State { FieldStart, Unquoted, Quoted, AfterQuote };

  bool fill();
  void end_field(Record& out);
  [[noreturn]] void too_large(const char* what, std::size_t limit) const;

  std::unique_ptr<Source> source_;
  std::size_t max_field_;
  std::size_t max_record_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_start_ = true;   // the byte-order mark is looked for once
  bool eof_ = false;
  bool skip_lf_ = false;   // a CR ended the last record; an LF right after it belongs to it
  std::uint64_t line_ = 1;
  std::uint64_t record_line_ = 1;
  std::uint64_t quote_line_ = 1;  // where the quoted field being read began
  bool quoted_cr_ = false;        // the last byte read inside quotes was a CR
  std::size_t field_start_ = 0;
};

}  // namespace varnu::csv
