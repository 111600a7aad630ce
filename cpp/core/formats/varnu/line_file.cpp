/*
 * Reads and writes line files through a buffer over a raw file descriptor. On input, next() hands
 * out views into the buffer and calls fill() when no line end is left in it; on output, lines
 * gather in the buffer until flush(), and finish() adds the end line. Failures come back as a
 * FileError with a message, and an empty message means success.
 */
#include "core/formats/varnu/line_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnu::line {

namespace {

FileError os_error(const std::string& what, int err) {
  return FileError{what + ": " + std::strerror(err), err};
}

// An empty line counts as blank too.
bool blank_only(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t') return false;
  }
  return true;
}

}  // namespace

std::string line_limit_message(std::string_view what) {
  return std::string(what) + " longer than the native line format allows (" +
         std::to_string(kMaxLineBytes) + " bytes)";
}

LineInput::~LineInput() { close(); }

FileError LineInput::open(const std::string& path) {
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return os_error(path, errno);
  // The vector's size is the room available, not the data held: unread bytes are those from begin_
  // up to end_.
  buffer_.assign(kReadChunk, '\0');
  begin_ = end_ = 0;
  eof_ = false;
  line_number_ = 0;
  return {};
}

void LineInput::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  // clear() alone keeps the capacity, which one long line may have raised to 64 MiB.
  buffer_.shrink_to_fit();
  begin_ = end_ = 0;
}

// Moves and may reallocate the buffer, so views handed out by next() before this call are no
// longer valid.
bool LineInput::fill(FileError& error) {
  // Keep the unread tail at the front, grow when one line fills the whole buffer.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) {
    // The buffer doubles from 1 MiB and reaches the limit of 64 MiB after six steps. If it is then
    // full and still has no line end, the line is refused.
    if (buffer_.size() >= kMaxLineBytes) {
      error = FileError{line_limit_message("line"), 0};
      return false;
    }
    buffer_.resize(std::min(buffer_.size() * 2, kMaxLineBytes));
  }
  for (;;) {
    // There is room for at least one byte at this point, so a result of 0 can only mean the end of
    // the file.
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = os_error("read failed", errno);
      return false;
    }
    if (got == 0) eof_ = true;
    end_ += static_cast<std::size_t>(got);
    return true;
  }
}

// False means either the end or a failure, and `error` is written only on failure, so the caller
// passes it empty and checks it afterwards.
bool LineInput::next(std::string_view& line, FileError& error) {
  if (fd_ < 0) return false;
  std::size_t scanned = begin_;
  for (;;) {
    const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
      std::size_t stop = at;
      // The test against begin_ keeps an empty line from looking at a byte before its own start.
      // For "ab\r\n" at 0, `at` is 3, `stop` becomes 2 and the next line begins at 4.
      if (stop > begin_ && buffer_[stop - 1] == '\r') --stop;
      line = std::string_view(buffer_.data() + begin_, stop - begin_);
      begin_ = at + 1;
      ++line_number_;
      return true;
    }
    if (eof_) {
      // A file that ends in a line break yields no extra empty line.
      if (begin_ == end_) return false;
      std::size_t stop = end_;
      if (buffer_[stop - 1] == '\r') --stop;
      line = std::string_view(buffer_.data() + begin_, stop - begin_);
      begin_ = end_;
      ++line_number_;
      return true;
    }
    // Everything buffered so far holds no line end; only new bytes need scanning.
    const std::size_t before = end_ - begin_;
    if (!fill(error)) return false;
    // fill() may have moved the tail to the front, so the position is rebuilt from the new begin_:
    // with begin_ 100 and end_ 150, the scan resumes at 50.
    scanned = begin_ + before;
  }
}

LineKind classify(std::string_view line) {
  if (blank_only(line)) return LineKind::Blank;
  // A prefix match, so a magic line of another revision is still Magic and
  // magic_revision_supported() can turn it down.
  if (line.substr(0, kMagic.size()) == kMagic) return LineKind::Magic;
  // Requiring the space ensures that payload() can drop two bytes; a bare "H" is Other.
  if (line.size() >= 2 && line[1] == ' ') {
    switch (line[0]) {
      case 'H': return LineKind::Header;
      case 'U': return LineKind::Unit;
      case 'E': return LineKind::End;
      default: break;
    }
  }
  return LineKind::Other;
}

bool magic_revision_supported(std::string_view line) {
  // The line must already be classified as Magic: substr() throws if it is shorter than kMagic.
  std::string_view rest = line.substr(kMagic.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return rest == kRevision;
}

LineOutput::~LineOutput() {
  if (fd_ >= 0) ::close(fd_);
}

FileError LineOutput::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return os_error(path, errno);
  // Stored only after a successful open, so abort() does not remove a file that could not be
  // opened.
  path_ = path;
  buffer_.clear();
  // The extra quarter lets the line that crosses kWriteChunk fit without reallocation if it is not
  // longer than 64 KiB.
  buffer_.reserve(kWriteChunk + kWriteChunk / 4);
  buffer_.append(kMagic);
  buffer_.push_back(' ');
  buffer_.append(kRevision);
  buffer_.push_back('\n');
  return {};
}

FileError LineOutput::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t put = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Drops what the system has accepted, so the buffer holds only unwritten bytes; errno was
      // saved first because erase() could change it.
      buffer_.erase(0, done);
      return os_error("write failed", err);
    }
    done += static_cast<std::size_t>(put);
  }
  buffer_.clear();
  return {};
}

FileError LineOutput::finish(std::uint64_t units) {
  buffer_.append("E ");
  append_int(buffer_, static_cast<std::int64_t>(units));
  buffer_.push_back('\n');
  FileError error = flush();
  // The descriptor and path_ are kept, so abort() can still close and remove the file.
  if (error) return error;
  if (::close(fd_) != 0) {
    // A descriptor is not closed a second time, even after a failed close; path_ stays set for
    // abort().
    fd_ = -1;
    return os_error("close failed", errno);
  }
  fd_ = -1;
  // The file is complete: abort() no longer removes it.
  path_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
  return {};
}

void LineOutput::abort() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

}  // namespace varnu::line
