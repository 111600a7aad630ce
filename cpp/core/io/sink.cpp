/*
 * Gathers written bytes in a buffer and passes them to a file descriptor in large pieces, or keeps
 * them in memory. For a descriptor, finish() writes out the rest and reports a failed close, while
 * abort() and the destructor drop what is still buffered.
 */
#include "core/io/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace varnu::io {

namespace {

[[noreturn]] void fail(const char* what, int errno_value) {
  throw Error(ErrorCode::Os, std::string(what), {}, errno_value);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // write() may take fewer bytes than asked: if it takes 60 of 100, the next round sends the
    // other 40.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("writing the output file failed", errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

FdSink::FdSink(int fd, bool owned) : fd_(fd), owned_(owned) { buffer_.reserve(kBufferBytes); }

FdSink FdSink::open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("opening the output file failed", errno);
  return FdSink(fd, true);
}

// The moved-from sink counts as done and owns nothing, so it refuses writes and its destructor
// closes nothing.
FdSink::FdSink(FdSink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      done_(std::exchange(other.done_, true)),
      buffer_(std::move(other.buffer_)) {}

FdSink::~FdSink() { close_owned(); }

void FdSink::close_owned() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  owned_ = false;
  fd_ = -1;
}

void FdSink::flush() {
  write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
}

void FdSink::write(std::string_view bytes) {
  if (done_) throw Error(ErrorCode::State, "the output is already finished");
  // With 262000 bytes held, 200 more would pass 262144, so the held bytes go out first, which also
  // keeps the order.
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    flush();
    // A piece larger than the buffer goes straight through.
    if (bytes.size() >= kBufferBytes) {
      write_all(fd_, bytes.data(), bytes.size());
      return;
    }
  }
  buffer_.append(bytes);
}

void FdSink::finish() {
  if (done_) throw Error(ErrorCode::State, "the output is already finished");
  flush();
  done_ = true;
  if (owned_) {
    // The descriptor is given up before it is closed, so the destructor does not close the same
    // number again after a failure.
    const int fd = std::exchange(fd_, -1);
    owned_ = false;
    if (::close(fd) != 0 && errno != EINTR) fail("closing the output file failed", errno);
  }
}

void FdSink::abort() noexcept {
  done_ = true;
  buffer_.clear();
  close_owned();
}

void MemorySink::write(std::string_view bytes) {
  if (finished_ || aborted_) throw Error(ErrorCode::State, "the output is already finished");
  bytes_.append(bytes);
}

}  // namespace varnu::io
