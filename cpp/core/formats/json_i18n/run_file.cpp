/*
 * Gives access by offset to size-prefixed records in a file, through one buffered window.
 * record_at reads the 8-byte size and then the rest of the record; both go through read, which
 * takes bytes from the window, refills it at an offset it does not cover, or bypasses it for long
 * pieces. Records close together can thus share one pread.
 */
#include "core/formats/json_i18n/run_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.hpp"

namespace varnu::json_i18n {

namespace {
[[noreturn]] void os_failure(const char* what, int code) {
  throw varnu::Error(varnu::ErrorCode::Os, what, {}, code);
}
}  // namespace

std::uint64_t record_size(const char* record) {
  std::uint64_t size;
  std::memcpy(&size, record, sizeof size);
  return size;
}

RunReader::RunReader(const std::string& path, std::size_t window) : window_size_(window) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) os_failure("cannot open the spool run", errno);
}

RunReader::~RunReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool RunReader::record_at(std::uint64_t offset, std::string& out) {
  out.clear();
  if (!read(offset, 8, out)) return false;
  const std::uint64_t size = record_size(out.data());
  // The size counts its own 8 bytes, so a smaller one would make size - 8 wrap around to a huge
  // length.
  if (size < 8 || !read(offset + 8, size - 8, out)) {
    throw varnu::Error(varnu::ErrorCode::Os, "the spool run is truncated");
  }
  return true;
}

bool RunReader::read(std::uint64_t offset, std::uint64_t size, std::string& out) {
  while (size > 0) {
    if (offset < start_ || offset >= start_ + window_.size()) {
      // With a window of 4096, a 10000-byte record at the window's start gives 4096 bytes from it;
      // the other 5904 come directly and leave the window as it was.
      if (size >= window_size_) {
        // Longer than the window: straight into the record.
        const std::size_t at = out.size();
        out.resize(at + size);
        return pread_all(offset, out.data() + at, size) == size;
      }
      window_.resize(window_size_);
      const std::size_t got = pread_all(offset, window_.data(), window_size_);
      window_.resize(got);
      start_ = offset;
      if (got == 0) return false;
    }
    const std::size_t at = static_cast<std::size_t>(offset - start_);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, window_.size() - at));
    out.append(window_, at, take);
    offset += take;
    size -= take;
  }
  return true;
}

// A count below `size` means the end of the file: partial reads and EINTR go round again, other
// errors throw.
std::size_t RunReader::pread_all(std::uint64_t offset, char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      os_failure("cannot read the spool run", errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace varnu::json_i18n
