#pragma once
// The byte form of records that a spool keeps as blobs: numbers as 8 bytes little-endian, texts
// as their length in that form followed by their bytes, flags as single bytes. Written and read
// here only, so every spool that packs records agrees on them.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnu::spool {

inline void append_u64(std::string& out, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out.append(bytes, 8);
}

inline void append_text(std::string& out, std::string_view text) {
  append_u64(out, text.size());
  out.append(text);
}

// Reads the fields of packed records in turn; a field that runs past the bytes calls `damaged`,
// which throws the owner's error.
class RecordReader {
 public:
  using Damaged = void (*)();
  explicit RecordReader(Damaged damaged, std::string_view bytes = {}) : damaged_(damaged), bytes_(bytes) {}
  void reset(std::string_view bytes) {
    bytes_ = bytes;
    at_ = 0;
  }
  bool done() const noexcept { return at_ == bytes_.size(); }
  std::uint64_t u64() {
    need(8);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    at_ += 8;
    return value;
  }
  // A view into the bytes being read.
  std::string_view text() {
    const std::uint64_t size = u64();
    need(size);
    const std::string_view out = bytes_.substr(at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return out;
  }
  unsigned char byte() {
    need(1);
    return static_cast<unsigned char>(bytes_[at_++]);
  }

 private:
  void need(std::uint64_t size) {
    if (size > bytes_.size() - at_) {
      damaged_();
      throw std::logic_error("damaged spool record");  // `damaged` throws; this is not reached
    }
  }
  Damaged damaged_;
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace varnu::spool
