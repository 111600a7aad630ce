#pragma once
// Files of the native line format: the first significant line "@varnu 1", one header line
// "H <value>", one line "U <value>" per unit and the closing line "E <unit count>". A file
// without its closing line is incomplete and is refused when the reader reaches its end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/varnu/line_value.hpp"

namespace varnu::line {

inline constexpr std::string_view kMagic = "@varnu";
inline constexpr std::string_view kRevision = "1";
// Longest line, its "\n" included, that a writer writes and a reader accepts. Parsing a line
// takes several times its size in memory, so the bound keeps one hostile line (a file of one
// line of many gigabytes) from exhausting memory; a reader stops buffering at this size.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 26;
inline constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// A split keeps up to 32 writers open at once, so each buffers only a quarter megabyte.
inline constexpr std::size_t kWriteChunk = std::size_t{1} << 18;

// The text of the error raised when a line would exceed kMaxLineBytes.
std::string line_limit_message(std::string_view what);

struct FileError {
  std::string message;  // empty: no error
  int errno_value = 0;  // set for failures of the operating system
  explicit operator bool() const { return !message.empty(); }
};

// Reads lines with "\n" ends (a trailing "\r" is dropped) from a file descriptor in chunks.
class LineInput {
 public:
  LineInput() = default;
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;
  ~LineInput();

  FileError open(const std::string& path);
  void close();
  bool is_open() const { return fd_ >= 0; }
  // Next line into `line` (valid until the next call); false at the end of the file.
  bool next(std::string_view& line, FileError& error);
  std::uint64_t line_number() const { return line_number_; }

 private:
  bool fill(FileError& error);

  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::uint64_t line_number_ = 0;
};

// What one line of a native line file is.
enum class LineKind { Blank, Magic, Header, Unit, End, Other };

LineKind classify(std::string_view line);
// The part after the two-byte tag of a header, unit or end line.
inline std::string_view payload(std::string_view line) { return line.substr(2); }
// True when a magic line names the revision this reader understands.
bool magic_revision_supported(std::string_view line);

// Appends to an output file through a buffer; the caller encodes into `buffer()` and calls
// `flush_if_full`. `abort` closes and removes the file, unless `finish` completed it.
class LineOutput {
 public:
  LineOutput() = default;
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;
  ~LineOutput();

  // Opens (creating or truncating, keeping an existing file's permission bits) and writes the
  // magic line.
  FileError open(const std::string& path);
  std::string& buffer() { return buffer_; }
  bool full() const { return buffer_.size() >= kWriteChunk; }
  FileError flush();
  // Writes the end line with `units`, flushes, syncs nothing (the caller commits) and closes.
  FileError finish(std::uint64_t units);
  void abort();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string buffer_;
};

}  // namespace varnu::line
