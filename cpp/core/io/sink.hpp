#pragma once
// Where a writer's bytes go. Every encoder writes to a Sink and never to a file of its own, so
// the same encoder fills the temporary file of an atomic output, a buffer in a test, or a
// counter that only measures.
//
// A sink is written, then either finished (everything written has reached its destination) or
// aborted (what is still buffered is dropped; the caller removes the file). Nothing may be
// written after either.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varnu::io {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void finish() = 0;
  virtual void abort() noexcept = 0;
};

// A file descriptor, written through a buffer of its own. It closes the descriptor only when it
// owns it: an atomic output that opened the file keeps closing it itself.
class FdSink final : public Sink {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 18;

  FdSink(int fd, bool owned);
  // Opens `path` for writing, truncating it; an Os error when the system refuses.
  static FdSink open(const std::string& path);
  FdSink(FdSink&& other) noexcept;
  FdSink& operator=(FdSink&&) = delete;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
  ~FdSink() override;

  void write(std::string_view bytes) override;
  void finish() override;
  void abort() noexcept override;

 private:
  void flush();
  void close_owned();
  int fd_ = -1;
  bool owned_ = false;
  bool done_ = false;
  std::string buffer_;
};

// The bytes in memory, for tests and for small parts built whole.
class MemorySink final : public Sink {
 public:
  void write(std::string_view bytes) override;
  void finish() override { finished_ = true; }
  void abort() noexcept override { aborted_ = true; }

  const std::string& bytes() const noexcept { return bytes_; }
  bool finished() const noexcept { return finished_; }
  bool aborted() const noexcept { return aborted_; }

 private:
  std::string bytes_;
  bool finished_ = false;
  bool aborted_ = false;
};

}  // namespace varnu::io
