#pragma once
// A byte-level pull reader for well-formed resource files: the fast road of the walkers.
//
// It reads the file's UTF-8 bytes as they are (no widening to code points) and offers the
// calls of json::StreamReader that the walkers use, for input that is certainly valid. Whatever
// it cannot vouch for (any syntax error, invalid UTF-8, non-ASCII outside strings, a raw control
// character or a bad escape in a string, deep nesting, a string over a mebibyte) throws Bail: the
// caller then reads the same file again with the exact reader, which gives the precise error
// and character offset, or the same result where the input was valid after all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/stream_reader.hpp"
#include "core/probes/byte_input.hpp"

namespace varnu::json_i18n {

// Thrown by ByteReader where the exact reader must take over.
struct Bail {};

class ByteReader {
 public:
  explicit ByteReader(const std::string& path);  // throws probes::OsError
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  void skip_whitespace() {
    // Between tokens there is most often no space at all; no byte above U+0020 is one.
    if (pos_ < buf_.size() && static_cast<unsigned char>(buf_[pos_]) > 0x20) return;
    skip_spaces();
  }
  std::optional<char32_t> peek() {
    if (pos_ >= buf_.size() && !fill()) return std::nullopt;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  char32_t take() {
    if (pos_ >= buf_.size() && !fill()) throw Bail{};
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  void expect(char32_t expected);
  void check_member_name();
  // The raw text of the string that follows (quotation marks included); valid until the next
  // call. Only strings: any other value bails.
  std::string_view read_raw_value();
  void skip_value(std::int64_t depth = 0);
  void ensure_finished();
  [[noreturn]] void fail(const std::string&) const { throw Bail{}; }

 private:
  template <class Reader>
  friend void json::skip_value_walk(Reader& reader, std::int64_t depth);

  bool fill();
  void skip_spaces();
  // The byte `off` past the current position, reading on as needed; -1 at the end.
  int at(std::size_t off);
  // Scans the string at the current position; returns its length, quotation marks included.
  // With `keep` the position stays on the opening mark, so the whole string stays buffered.
  std::size_t scan_string(bool keep);
  // The steps of json::skip_value_walk; whatever it would refuse bails.
  void advance() noexcept { ++pos_; }
  void skip_string_value() { pos_ += scan_string(false); }
  void skip_member_name() {
    check_member_name();
    pos_ += scan_string(false);
    expect(U':');
  }
  [[noreturn]] void fail(json::Problem, std::u32string = {}) const { throw Bail{}; }
  void skip_number();
  void skip_literal(const char32_t* literal);
  void value_boundary();

  probes::FileInput input_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace varnu::json_i18n
