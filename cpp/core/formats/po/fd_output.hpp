#pragma once
// The PO writer's one byte output: a buffer over a file descriptor that the caller opened (the
// temporary file of an atomic output). Every byte the writer produces passes through here.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varnu::po::write {

class FdOutput {
 public:
  static constexpr std::size_t kFlushBytes = 1 << 20;
  explicit FdOutput(int fd) : fd_(fd) {}

  // The buffer to append to; `maybe_flush` writes it out once it is large.
  std::string& buffer() noexcept { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= kFlushBytes) flush();
  }
  void flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        buffer_.clear();
        throw varnu::Error(ErrorCode::Os, std::string(), {}, error);
      }
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace varnu::po::write
