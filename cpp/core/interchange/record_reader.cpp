/*
 * Looks up the record source of a format in the registered table, wraps it in a reader and hands
 * its records out in batches. Once the source runs out, further batches come back empty; once the
 * reader is closed, asking for records throws instead. The document header comes from the source
 * until close() copies it and releases the source.
 */
#include "core/interchange/record_reader.hpp"

#include <cstring>

namespace varnu::interchange {

UnsupportedFormat::UnsupportedFormat(std::string_view format)
    : varnu::Error(ErrorCode::Caller, "Unsupported interchange format: " + std::string(format)) {}

SourceFileError::SourceFileError(int errno_value, std::string path)
    : varnu::Error(ErrorCode::Os, path + ": " + std::strerror(errno_value), {}, errno_value) {
  set_path(std::move(path));
}

ReaderClosed::ReaderClosed() : varnu::Error(ErrorCode::State, "read_batch on a closed reader") {}

void Record::clear() noexcept {
  const auto empty = [](std::string& text) {
    // clear() alone would keep the capacity; swapping with an empty string releases it.
    if (text.capacity() > kKeptTextRoom) std::string().swap(text);
    else text.clear();
  };
  complex = false;
  empty(unit_id);
  empty(source);
  target.reset();
  targets.clear();
  status.assign("unknown");
  extensions.clear();
  markup.reset();
  element.reset();
}

RecordSourceFactory find_record_source(std::string_view format) noexcept {
  for (const auto& entry : record_sources()) {
    if (entry.format == format) return entry.open;
  }
  return nullptr;
}

RecordReader::RecordReader(std::unique_ptr<RecordSource> source) : source_(std::move(source)) {
  if (!source_) throw varnu::Error(ErrorCode::Caller, "record source is missing");
}

RecordReader RecordReader::open(const ReaderOptions& options) {
  const auto factory = find_record_source(options.format);
  if (factory == nullptr) throw UnsupportedFormat(options.format);
  return RecordReader(factory(options));
}

std::vector<Record> RecordReader::read_batch(std::size_t limit) {
  if (closed_) throw ReaderClosed();
  std::vector<Record> batch;
  if (exhausted_) return batch;
  // A limit of 5000 reserves 1024 places and the vector grows from there, so a huge limit does not
  // allocate for records that may never come.
  batch.reserve(limit < 1024 ? limit : 1024);
  read_each(limit, [&](Record& record) { batch.push_back(std::move(record)); });
  return batch;
}

const DocumentHeader& RecordReader::header() const noexcept {
  // Until close() the reference points into the source and ends with it.
  return source_ ? source_->header() : last_header_;
}

void RecordReader::close() noexcept {
  if (closed_) return;
  closed_ = true;
  // The header stays readable after the file is released.
  last_header_ = source_->header();
  source_.reset();
}

}  // namespace varnu::interchange
