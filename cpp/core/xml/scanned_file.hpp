#pragma once
// A document file read ahead of its parser through the markup scan. While the file fits one
// block it is read and scanned in the caller's thread; once it is larger, a thread of its own
// reads and scans the next blocks while the parser reads the one it was given, so the scan
// costs the parser's thread no more than a hand-over per block.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/xml/markup_limits.hpp"

namespace varnu::xml {

// The markup scan of a document whose blocks the caller reads itself: a block handed to
// `submit` is scanned on a thread of the scanner's own while the caller hands the block before
// it to the parser, and `wait` gives its outcome. Where no thread can be had, `submit` scans
// in the caller's thread.
class BlockScanner {
 public:
  explicit BlockScanner(MarkupSyntax syntax = MarkupSyntax::Xml) : limits_(syntax) {}
  ~BlockScanner();
  BlockScanner(const BlockScanner&) = delete;
  BlockScanner& operator=(const BlockScanner&) = delete;

  // A block scanned at once, in the caller's thread: as MarkupLimits::admit.
  std::size_t admit(const char* data, std::size_t size);
  // The block's bytes stay valid and unchanged until wait() returns.
  void submit(const char* data, std::size_t size);
  bool submitted() const { return submitted_; }
  // The submitted block's outcome, as MarkupLimits::admit; rethrows what the scan threw.
  std::size_t wait();
  // Not to be looked at while a block is submitted.
  const MarkupLimits& limits() const { return limits_; }

 private:
  void scan_submitted();

  MarkupLimits limits_;
  std::thread scanner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t admitted_ = 0;
  bool submitted_ = false;
  bool scanned_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
};

class ScannedFile {
 public:
  // Bytes read at a time, and blocks scanned ahead of the parser at most: enough for the parser
  // to go on for milliseconds while the reading thread waits for a processor.
  static constexpr std::size_t kBlock = 64 * 1024;
  static constexpr std::size_t kAhead = 16;

  // Takes `fd`, open for reading, over: it is closed with this object.
  explicit ScannedFile(int fd, MarkupSyntax syntax = MarkupSyntax::Xml, std::size_t block = kBlock);
  ~ScannedFile();
  ScannedFile(const ScannedFile&) = delete;
  ScannedFile& operator=(const ScannedFile&) = delete;

  // The next block's bytes that may go to the parser: all of them, or, in the block where the
  // scan stopped, those before the offending construct. Empty at the end of the file, after a
  // read error, and after the block where the scan stopped. Valid until the next call.
  std::string_view next();
  // Whether a block handed out was the one where the scan stopped; then limits() holds its
  // report (it is not to be looked at before).
  bool over() const { return over_; }
  const MarkupLimits& limits() const { return limits_; }
  // Why the file could not be read, once next() returned nothing for that reason.
  const std::string& read_error() const { return read_error_; }

 private:
  struct Block {
    std::vector<char> bytes;  // of the block's size, `size` of them read
    std::size_t size = 0;
    std::size_t admitted = 0;
    bool over = false;
    bool end = false;
    std::string error;
  };
  Block fill(std::vector<char> bytes);
  void read_ahead();

  int fd_;
  std::size_t block_;
  MarkupLimits limits_;  // the reading thread's alone while it runs
  bool over_ = false;
  bool done_ = false;
  std::string read_error_;
  Block held_;  // the block handed out last
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> ready_;
  std::vector<std::vector<char>> spare_;
  bool stop_ = false;
};

}  // namespace varnu::xml
