#pragma once
// Writing CSV records in the host's default dialect: fields separated by commas, quoted only
// where they must be (see escape::append_csv_field), every record ended by CRLF, and a record of
// one empty field written as "" so that it is not an empty line. UTF-8 in, UTF-8 out, no
// byte-order mark.
//
// Records collect in a buffer that the caller hands on to the sink when `record` says it is
// full, so a binding can let other threads run while the bytes go out.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/io/sink.hpp"

namespace varnu::csv {

class Writer {
 public:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 18;

  explicit Writer(io::Sink& sink) : sink_(sink) {}

  // Appends one record; true when the buffer should be flushed.
  bool record(std::span<const std::string_view> fields);
  // The record's fields one at a time, for callers that make them one by one.
  void field(std::string_view value);
  bool end_record();

  void flush();
  void finish();
  void abort() noexcept;

 private:
  io::Sink& sink_;
  std::string buffer_;
  std::size_t fields_ = 0;       // in the record being built
  bool only_field_empty_ = false;
};

}  // namespace varnu::csv
