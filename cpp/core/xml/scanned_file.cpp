/*
 * Runs the markup scan beside the parser, with one mutex and one condition variable per object for
 * the hand-over. BlockScanner takes one block at a time from its caller: each submit must be
 * matched by a wait before the next block goes in. ScannedFile reads the file itself: its thread
 * queues scanned blocks, next() takes them in order, and used buffers travel back for refilling.
 * The limits object has one user at a time, so it is used outside the mutex.
 */
#include "core/xml/scanned_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace varnu::xml {

BlockScanner::~BlockScanner() {
  if (!scanner_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  scanner_.join();
}

std::size_t BlockScanner::admit(const char* data, std::size_t size) {
  if (submitted_) throw std::logic_error("BlockScanner: a block is submitted");
  return limits_.admit(data, size);
}

void BlockScanner::submit(const char* data, std::size_t size) {
  if (submitted_) throw std::logic_error("BlockScanner: a block is submitted");
  if (!scanner_.joinable()) {
    try {
      scanner_ = std::thread([this] { scan_submitted(); });
    } catch (const std::system_error&) {
      admitted_ = limits_.admit(data, size);
      submitted_ = true;
      // With no thread running, the result is marked ready here, so wait() returns at once.
      scanned_ = true;
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    data_ = data;
    size_ = size;
    submitted_ = true;
    scanned_ = false;
  }
  changed_.notify_all();
}

std::size_t BlockScanner::wait() {
  if (!submitted_) throw std::logic_error("BlockScanner: no block is submitted");
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return scanned_; });
    submitted_ = false;
  }
  // Taking the exception out clears it, so the next block's wait does not rethrow it.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return admitted_;
}

void BlockScanner::scan_submitted() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A scanned block stays marked as submitted until wait() collects it; the second test keeps it
    // from being scanned twice.
    changed_.wait(lock, [&] { return stop_ || (submitted_ && !scanned_); });
    if (stop_) return;
    lock.unlock();
    try {
      admitted_ = limits_.admit(data_, size_);
    } catch (...) {
      failure_ = std::current_exception();
    }
    lock.lock();
    scanned_ = true;
    changed_.notify_all();
  }
}

// A block size of 0 becomes 1, since a read of zero bytes would look like the end of the file.
ScannedFile::ScannedFile(int fd, MarkupSyntax syntax, std::size_t block)
    : fd_(fd), block_(block == 0 ? 1 : block), limits_(syntax) {}

ScannedFile::~ScannedFile() {
  if (reader_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
  }
  // Closed only after the join, because the thread may still be reading from it.
  if (fd_ >= 0) ::close(fd_);
}

ScannedFile::Block ScannedFile::fill(std::vector<char> bytes) {
  Block out;
  if (bytes.size() != block_) bytes.resize(block_);
  ssize_t got;
  do got = ::read(fd_, bytes.data(), bytes.size());
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    out.error = std::string("the file could not be read: ") + std::strerror(errno);
    return out;
  }
  if (got == 0) {
    out.end = true;
    return out;
  }
  out.size = static_cast<std::size_t>(got);
  try {
    out.admitted = limits_.admit(bytes.data(), out.size);
    out.over = limits_.over();
  } catch (const std::exception& e) {
    out.error = std::string("the file could not be read: ") + e.what();
  }
  out.bytes = std::move(bytes);
  return out;
}

void ScannedFile::read_ahead() {
  for (;;) {
    std::vector<char> bytes;
    {
      std::unique_lock lock(mutex_);
      // Only this thread adds blocks, so the queue cannot pass kAhead although the lock is
      // released during the read.
      changed_.wait(lock, [&] { return stop_ || ready_.size() < kAhead; });
      if (stop_) return;
      if (!spare_.empty()) {
        bytes = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    Block block = fill(std::move(bytes));
    const bool last = block.end || block.over || !block.error.empty();
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(block));
    }
    changed_.notify_all();
    // Stopping after the block that went over leaves the limits unchanged for the caller to
    // inspect.
    if (last) return;
  }
}

std::string_view ScannedFile::next() {
  if (done_) return {};
  // The last block's buffer is reused, which ends the life of the view returned before.
  std::vector<char> spare = std::move(held_.bytes);
  if (!reader_.joinable()) {
    held_ = fill(std::move(spare));
    // A file larger than one block: the blocks after this one are read on a thread, or in
    // this one where no thread can be had.
    if (held_.size == block_ && !held_.over && held_.error.empty()) {
      try {
        reader_ = std::thread([this] { read_ahead(); });
      } catch (const std::system_error&) {
      }
    }
  } else {
    {
      std::unique_lock lock(mutex_);
      if (!spare.empty()) spare_.push_back(std::move(spare));
      changed_.wait(lock, [&] { return !ready_.empty(); });
      held_ = std::move(ready_.front());
      ready_.pop_front();
    }
    changed_.notify_all();
  }
  if (held_.end || !held_.error.empty()) {
    done_ = true;
    read_error_ = held_.error;
    return {};
  }
  if (held_.over) {
    over_ = true;
    // Later calls must return early: the reading thread adds nothing after this block, and waiting
    // on the empty queue would never end.
    done_ = true;
  }
  return std::string_view(held_.bytes.data(), held_.admitted);
}

}  // namespace varnu::xml
