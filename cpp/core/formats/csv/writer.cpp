/*
 * Formats CSV records into a buffer that reaches the sink only through flush() or finish(), so a
 * caller that ignores the result of end_record() lets the buffer grow.
 */
#include "core/formats/csv/writer.hpp"

#include "core/text/escape.hpp"

namespace varnu::csv {

void Writer::field(std::string_view value) {
  if (fields_ > 0) buffer_.push_back(',');
  if (fields_ == 0) only_field_empty_ = value.empty();
  ++fields_;
  escape::append_csv_field(buffer_, value);
}

bool Writer::end_record() {
  // One empty field gives "" and CRLF, a record without fields just CRLF.
  if (fields_ == 1 && only_field_empty_) buffer_.append("\"\"");
  buffer_.append("\r\n");
  fields_ = 0;
  return buffer_.size() >= kFlushBytes;
}

bool Writer::record(std::span<const std::string_view> fields) {
  for (const std::string_view f : fields) field(f);
  return end_record();
}

void Writer::flush() {
  if (buffer_.empty()) return;
  sink_.write(buffer_);
  buffer_.clear();
}

void Writer::finish() {
  flush();
  sink_.finish();
}

void Writer::abort() noexcept {
  buffer_.clear();
  sink_.abort();
}

}  // namespace varnu::csv
