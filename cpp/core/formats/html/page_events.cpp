/*
 * Stores a stream of page events in a compact binary file and plays it back to a listener. The
 * recorder writes each event as a kind byte followed by its numbers and length-prefixed strings,
 * gathered in memory and spilled to the file in large blocks. The replay reads the same layout
 * through a sliding buffer and turns each event into one listener call. Nothing in the file labels
 * the values, so the write order and the read order must stay identical.
 */
#include "core/formats/html/page_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"

namespace varnu::html {

namespace {

// The first byte of an event, written by the recorder and switched on by replay(). Numbering
// starts at 1, so a zero byte where an event should begin is reported as corrupt.
enum Kind : char { kStart = 1, kEnd, kRun, kUnitEnd, kText, kComment, kInstruction, kDoctype };

constexpr std::size_t kSpillBytes = std::size_t{1} << 18;

[[noreturn]] void corrupt() { throw varnu::Error(ErrorCode::Corrupt, "HTML export events are cut short"); }

}  // namespace

EventRecorder::EventRecorder(const std::string& path) : sink_(io::FdSink::open(path)) {}

void EventRecorder::number(std::int64_t value) {
  // Adding one lets -1 travel as a single zero byte. The rest goes out seven bits at a time,
  // lowest first, with the high bit set while more follow: 300 becomes 301, written as AD 02.
  auto v = static_cast<std::uint64_t>(value + 1);
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void EventRecorder::bytes(std::string_view value) {
  number(static_cast<std::int64_t>(value.size()));
  out_.append(value);
}

void EventRecorder::spill() {
  // Checked only after a whole event has been appended, so the buffer may pass the threshold by
  // the size of that event.
  if (out_.size() < kSpillBytes) return;
  sink_.write(out_);
  out_.clear();
}

void EventRecorder::start(std::string_view name, const char* const* attributes, const ElementRole& role) {
  out_.push_back(kStart);
  bytes(name);
  number(role.unit);
  number(role.owner);
  number(role.attribute);
  number(role.pair);
  std::int64_t count = 0;
  // The array alternates names and values and ends at a null name. It is walked twice because the
  // count has to precede the pairs.
  for (const char* const* a = attributes; a != nullptr && a[0] != nullptr; a += 2) ++count;
  number(count);
  for (const char* const* a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
    bytes(a[0]);
    if (a[1] == nullptr) {
      // A missing value is stored as length -1, which keeps it distinct from an empty one of
      // length 0.
      number(-1);
    } else {
      bytes(a[1]);
    }
  }
  spill();
}

void EventRecorder::end(std::string_view name) {
  out_.push_back(kEnd);
  bytes(name);
  spill();
}

void EventRecorder::run(std::int64_t unit, std::string_view container) {
  out_.push_back(kRun);
  number(unit);
  bytes(container);
  spill();
}

void EventRecorder::unit_end(std::int64_t unit) {
  out_.push_back(kUnitEnd);
  number(unit);
  spill();
}

void EventRecorder::owned(char kind, std::string_view text, std::int64_t owner) {
  out_.push_back(kind);
  number(owner);
  bytes(text);
  spill();
}

void EventRecorder::text(std::string_view text, std::int64_t owner) { owned(kText, text, owner); }

void EventRecorder::comment(std::string_view text, std::int64_t owner) { owned(kComment, text, owner); }

void EventRecorder::instruction(std::string_view target, std::string_view data, std::int64_t owner) {
  out_.push_back(kInstruction);
  number(owner);
  bytes(target);
  bytes(data);
  spill();
}

void EventRecorder::doctype() {
  out_.push_back(kDoctype);
  spill();
}

void EventRecorder::close() {
  // Events below the spill threshold exist only in memory until this point, so a file replayed
  // before close() may lack its tail.
  if (!out_.empty()) sink_.write(out_);
  out_.clear();
  sink_.finish();
}

EventReplay::EventReplay(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw varnu::Error(ErrorCode::Os, "HTML export events", {}, errno);
}

EventReplay::~EventReplay() {
  if (fd_ >= 0) ::close(fd_);
}

// At least `need` unread bytes in the buffer, unless the file ends first.
bool EventReplay::refill(std::size_t need) {
  while (buffer_.size() - at_ < need) {
    if (eof_) return false;
    // Consumed bytes are dropped and added to passed_, so passed_ + at_ remains the absolute file
    // offset. The unread tail moves to the front and new data is appended behind it.
    passed_ += at_;
    buffer_.erase(0, at_);
    at_ = 0;
    const std::size_t had = buffer_.size();
    buffer_.resize(had + std::max(kReadBytes, need));
    ssize_t got;
    do {
      got = ::read(fd_, buffer_.data() + had, buffer_.size() - had);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      const int error = errno;
      buffer_.resize(had);
      throw varnu::Error(ErrorCode::Os, "HTML export events", {}, error);
    }
    buffer_.resize(had + static_cast<std::size_t>(got));
    // A short read is not the end; only a read of zero bytes is. The loop then tests the buffer
    // once more and returns false if it still holds too little.
    if (got == 0) eof_ = true;
  }
  return true;
}

std::uint64_t EventReplay::varint() {
  if (buffer_.size() - at_ >= kMaxVarint) {
    // The whole number is in the buffer: no check per byte.
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + at_);
    std::uint64_t value = 0;
    for (std::size_t i = 0, shift = 0; i < kMaxVarint; ++i, shift += 7) {
      value |= static_cast<std::uint64_t>(p[i] & 0x7f) << shift;
      if ((p[i] & 0x80) == 0) {
        at_ += i + 1;
        return value;
      }
    }
    corrupt();
  }
  std::uint64_t value = 0;
  // Near the end of the buffered data each byte is requested separately, since a short number may
  // be the last thing in the file.
  for (int shift = 0; shift < 64; shift += 7) {
    if (!fill(1)) corrupt();
    const auto b = static_cast<unsigned char>(buffer_[at_++]);
    value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return value;
  }
  corrupt();
}

std::int64_t EventReplay::number() { return static_cast<std::int64_t>(varint()) - 1; }

void EventReplay::bytes(std::string& out) {
  const auto size = static_cast<std::size_t>(number());
  if (!fill(size)) corrupt();
  out.assign(buffer_, at_, size);
  at_ += size;
}

bool EventReplay::replay(PageListener& listener, std::size_t budget) {
  std::size_t read = 0;
  while (read < budget) {
    // Running out of data here, between two events, is the normal end; running out inside an event
    // is corruption.
    if (!fill(1)) return true;
    // An absolute offset is needed because a refill during the event resets at_.
    const std::uint64_t began = passed_ + at_;
    const char kind = buffer_[at_++];
    switch (kind) {
      case kStart: {
        bytes(name_);
        ElementRole role;
        role.unit = number();
        role.owner = number();
        role.attribute = number();
        role.pair = number();
        const auto count = static_cast<std::size_t>(number());
        // The array only grows, so entries past count may hold strings of an earlier element;
        // count bounds what is read.
        if (attributes_.size() < 2 * count) attributes_.resize(2 * count);
        valueless_.assign(count, false);
        for (std::size_t i = 0; i < count; ++i) {
          bytes(attributes_[2 * i]);
          const std::int64_t size = number();
          valueless_[i] = size < 0;
          if (size < 0) {
            attributes_[2 * i + 1].clear();
            continue;
          }
          if (!fill(static_cast<std::size_t>(size))) corrupt();
          attributes_[2 * i + 1].assign(buffer_, at_, static_cast<std::size_t>(size));
          at_ += static_cast<std::size_t>(size);
        }
        // Pointers are taken only once all strings are in place, because assigning a string can
        // move its storage. They stay good until the next start event overwrites the strings.
        pointers_.clear();
        for (std::size_t i = 0; i < count; ++i) {
          pointers_.push_back(attributes_[2 * i].c_str());
          pointers_.push_back(valueless_[i] ? nullptr : attributes_[2 * i + 1].c_str());
        }
        pointers_.push_back(nullptr);
        pointers_.push_back(nullptr);
        listener.start(name_, count == 0 ? nullptr : pointers_.data(), role);
        break;
      }
      case kEnd:
        bytes(name_);
        listener.end(name_);
        break;
      case kRun: {
        const std::int64_t unit = number();
        bytes(name_);
        listener.run(unit, name_);
        break;
      }
      case kUnitEnd:
        listener.unit_end(number());
        break;
      case kText:
      case kComment: {
        const std::int64_t owner = number();
        bytes(name_);
        if (kind == kText)
          listener.text(name_, owner);
        else
          listener.comment(name_, owner);
        break;
      }
      case kInstruction: {
        const std::int64_t owner = number();
        bytes(name_);
        bytes(second_);
        listener.instruction(name_, second_, owner);
        break;
      }
      case kDoctype:
        listener.doctype();
        break;
      default:
        corrupt();
    }
    // The budget is compared only between events, so a call may overshoot it by part of one event.
    // With false returned, the next call continues at the following event.
    read += static_cast<std::size_t>(passed_ + at_ - began);
  }
  return false;
}

}  // namespace varnu::html
