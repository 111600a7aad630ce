/*
 * Moves one member of a source archive into a Writer, either passing its compressed bytes through
 * or inflating and deflating them again. Data runs through the caller's buffer, with the poll
 * callback run before each read, and is counted against the member's directory record. Some checks
 * throw after the member's header has gone out, so a failed copy can leave a partial member in the
 * output.
 */
#include "core/zip/copy.hpp"

#include <algorithm>

namespace varnu::zip {

std::size_t read_member(MemberStream& in, char* out, std::size_t size, const std::string& overrun) {
  try {
    return in.read(out, size);
  } catch (const ZipError&) {
    if (in.overran()) throw CopyError(overrun);
    throw;
  }
}

std::size_t BoundedReader::read(char* out, std::size_t size) {
  poll_();
  // One byte past the limit may be asked for, which is how an excess shows: with a limit of 10 and
  // 8 bytes read, room is 3, and getting all 3 makes read_ 11 and throws.
  const std::uint64_t room = limit_ + 1 - std::min(read_, limit_ + 1);
  const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
  const std::size_t got = read_member(in_, out, ask, overrun_);
  read_ += got;
  if (read_ > limit_) throw CopyError(overrun_);
  return got;
}

void inflate_member(Archive& archive, std::uint64_t index, const SourceRecord& record, std::vector<char>& buffer,
                    const CopyPoll& poll, std::string_view label, std::uint64_t max_member,
                    const std::function<void(std::string_view)>& chunk) {
  MemberStream in = archive.open_member(index);
  const std::string overrun = std::string(label) + " ZIP entry exceeds its declared size: " + record.name;
  std::uint64_t count = 0;
  while (true) {
    poll();
    const std::size_t got = read_member(in, buffer.data(), buffer.size(), overrun);
    if (got == 0) break;
    count += got;
    // Checked before the chunk is handed on, so the callback never receives bytes past either
    // bound.
    if (count > record.size || count > max_member) throw CopyError(overrun);
    chunk(std::string_view(buffer.data(), got));
  }
  if (count != record.size) {
    throw CopyError(std::string(label) + " ZIP entry size does not match its directory record: " + record.name);
  }
}

void copy_member(Archive& archive, std::uint64_t index, const SourceRecord& record, Writer& writer,
                 std::vector<char>& buffer, const CopyPoll& poll, std::string_view label, std::uint64_t max_member,
                 std::uint64_t force_zip64_bytes, bool& checked) {
  const bool zip64 = record.size >= force_zip64_bytes;
  // A name ending in a slash is a directory: it gets a header and descriptor, and its source data
  // is not read.
  if (!record.name.empty() && record.name.back() == '/') {
    writer.begin_copy(record, zip64);
    writer.end();
    return;
  }
  if (record.method != 0 && record.method != 8) {
    // A method this writer does not make is written deflated.
    writer.begin_copy(record, zip64);
    inflate_member(archive, index, record, buffer, poll, label, max_member,
                   [&](std::string_view bytes) { writer.write(bytes); });
    writer.end();
    return;
  }
  // This pass discards the bytes; it runs before the header is written, so a member that fails it
  // leaves nothing in the output.
  if (!checked) {
    inflate_member(archive, index, record, buffer, poll, label, max_member, [](std::string_view) {});
    checked = true;
  }
  writer.begin_stored_copy(record, zip64);
  MemberStream in = archive.open_stored(index);
  std::uint64_t count = 0;
  while (true) {
    poll();
    const std::size_t got = in.read(buffer.data(), buffer.size());
    if (got == 0) break;
    count += got;
    writer.write_stored(std::string_view(buffer.data(), got));
  }
  if (count != record.compressed_size) {
    throw CopyError(std::string(label) + " ZIP entry size does not match its directory record: " + record.name);
  }
  // The inflated size and checksum cannot be counted from compressed bytes, so they come from the
  // record.
  writer.end_stored(record.crc, record.size);
}

}  // namespace varnu::zip
