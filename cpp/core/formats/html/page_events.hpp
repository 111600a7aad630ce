#pragma once
// A page's walk events kept on disk, so that a second listener hears exactly what the first walk
// reported without the page being parsed again: the same elements, in the same order, with the
// same roles, so every number the listener counts is the first walk's by construction.
//
// A record is a kind byte, then its integers (as unsigned varints of the value plus one, so -1
// is 0) and its texts (a varint length, then the bytes). An attribute value the source gave
// without one is kept apart from an empty one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/html/page_walk.hpp"
#include "core/io/sink.hpp"

namespace varnu::html {

// Writes every event it hears to `path` (created, truncated). close() flushes; an Os error when
// the system refuses.
class EventRecorder final : public PageListener {
 public:
  explicit EventRecorder(const std::string& path);

  void start(std::string_view name, const char* const* attributes, const ElementRole& role) override;
  void end(std::string_view name) override;
  void run(std::int64_t unit, std::string_view container) override;
  void unit_end(std::int64_t unit) override;
  void text(std::string_view text, std::int64_t owner) override;
  void comment(std::string_view text, std::int64_t owner) override;
  void instruction(std::string_view target, std::string_view data, std::int64_t owner) override;
  void doctype() override;

  void close();

 private:
  void number(std::int64_t value);
  void bytes(std::string_view value);
  // A text or comment record: its kind, owner and text.
  void owned(char kind, std::string_view text, std::int64_t owner);
  void spill();

  io::FdSink sink_;
  std::string out_;
};

// Reads the events of `path` back, in order, into a listener.
class EventReplay {
 public:
  explicit EventReplay(const std::string& path);
  ~EventReplay();
  EventReplay(const EventReplay&) = delete;
  EventReplay& operator=(const EventReplay&) = delete;

  // Hands events to `listener` until at least `budget` bytes of records were read or the events
  // end; true once they have ended.
  bool replay(PageListener& listener, std::size_t budget);

 private:
  static constexpr std::size_t kReadBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxVarint = 10;
  bool fill(std::size_t need) { return buffer_.size() - at_ >= need || refill(need); }
  bool refill(std::size_t need);
  std::uint64_t varint();
  std::int64_t number();
  void bytes(std::string& out);

  int fd_ = -1;
  std::string buffer_;
  std::size_t at_ = 0;
  std::uint64_t passed_ = 0;  // bytes dropped from the buffer's front so far
  bool eof_ = false;
  std::string name_;
  std::string second_;
  std::vector<std::string> attributes_;
  std::vector<bool> valueless_;
  std::vector<const char*> pointers_;
};

}  // namespace varnu::html
