#include "core/formats/csv/splitter.hpp"

#include <cstring>

namespace varnu::csv {

namespace {
constexpr std::size_t kBlock = std::size_t{1} << 16;
}

Splitter::Splitter(std::unique_ptr<Source> source, std::size_t max_field, std::size_t max_record)
    : source_(std::move(source)), max_field_(max_field), max_record_(max_record), buffer_(kBlock) {}

bool Splitter::fill() {
  if (eof_) return false;
  pos_ = 0;
  end_ = source_->read(buffer_.data(), buffer_.size());
  if (end_ == 0) {
    eof_ = true;
    return false;
  }
  if (at_start_) {
    at_start_ = false;
    // The mark may straddle the first reads of a tiny source; read until three bytes are in.
    while (end_ < 3) {
      const std::size_t more = source_->read(buffer_.data() + end_, buffer_.size() - end_);
      if (more == 0) break;
      end_ += more;
    }
    if (end_ >= 3 && std::memcmp(buffer_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  }
  return true;
}

void Splitter::too_large(const char* what, std::size_t limit) const {
  varnu::Position where;
  where.line = record_line_;
  const std::string refusal = std::string("CSV ") + what + " is larger than " + std::to_string(limit) + " bytes (";
  const std::string line = "record starting on line " + std::to_string(record_line_) + ")";
  // A file's refusal names it, as the refusal of an unclosed quote does.
  const std::string& file = source_->name();
  if (file.empty()) throw varnu::Error(varnu::ErrorCode::Limit, refusal + line, where);
  throw varnu::Error(varnu::ErrorCode::Limit,
                     {varnu::plain(refusal + "CSV file "), varnu::quoted_path(file), varnu::plain(", " + line)}, where);
}

void Splitter::end_field(Record& out) {
  out.ends.push_back(out.bytes.size());
  field_start_ = out.bytes.size();
}

bool Splitter::next(Record& out) {
  out.clear();
  field_start_ = 0;
  State state = State::FieldStart;
  bool started = false;  // the record holds at least one field, possibly empty and unfinished
  record_line_ = line_;
  out.line = line_;
  std::size_t separators = 0;
  for (;;) {
    if (pos_ == end_) {
      if (!fill()) {
        if (state == State::Quoted) throw UnclosedQuote(quote_line_, source_->name());
        if (!started) return false;
        end_field(out);
        return true;
      }
      continue;  // the block may hold only the byte-order mark
    }
    const char* data = buffer_.data();
    if (skip_lf_) {
      skip_lf_ = false;
      if (data[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    if (state == State::Unquoted || state == State::Quoted) {
      // Copy the run of ordinary bytes at once.
      const std::size_t from = pos_;
      if (state == State::Unquoted) {
        while (pos_ < end_ && data[pos_] != ',' && data[pos_] != '\r' && data[pos_] != '\n') ++pos_;
      } else {
        // The run ends at the next quote; then its line breaks are counted: CR, LF and CRLF
        // each end a line, also where a CRLF straddles two blocks.
        const void* quote = std::memchr(data + pos_, '"', end_ - pos_);
        const std::size_t at = quote ? static_cast<const char*>(quote) - data : end_;
        std::uint64_t lines = 0;
        bool cr = quoted_cr_;
        for (std::size_t k = pos_; k < at; ++k) {
          const char b = data[k];
          lines += (b == '\r') | ((b == '\n') & !cr);
          cr = b == '\r';
        }
        quoted_cr_ = cr;
        line_ += lines;
        pos_ = at;
      }
      out.bytes.append(data + from, pos_ - from);
      if (out.bytes.size() - field_start_ > max_field_) too_large("field", max_field_);
      if (out.bytes.size() + separators > max_record_) too_large("record", max_record_);
      if (pos_ == end_) continue;
    }
    const char c = data[pos_++];
    switch (state) {
      case State::FieldStart:
      case State::Unquoted:
      case State::AfterQuote:
        if (c == ',') {
          started = true;
          end_field(out);
          if (++separators + out.bytes.size() > max_record_) too_large("record", max_record_);
          state = State::FieldStart;
        } else if (c == '\r' || c == '\n') {
          ++line_;
          skip_lf_ = c == '\r';
          if (started) end_field(out);
          return true;
        } else if (c == '"' && state == State::FieldStart) {
          started = true;
          quote_line_ = line_;
          state = State::Quoted;
        } else if (c == '"' && state == State::AfterQuote) {
          out.bytes.push_back('"');
          state = State::Quoted;
        } else {
          started = true;
          out.bytes.push_back(c);
          state = State::Unquoted;
        }
        break;
      case State::Quoted:  // only a quote stops the run above
        quoted_cr_ = false;
        state = State::AfterQuote;
        break;
    }
  }
}

}  // namespace varnu::csv
