#pragma once
// Carrying the members of a source package over into a new one under their source records, as
// the package writers do (IDML, XLSX regeneration): every member's inflated bytes are held to its
// record (never past its size, exactly its size at the end; the checksum by the reader) before
// its stored bytes are copied, so nothing is compressed again. Messages name the package's
// format by its label ("IDML ZIP entry exceeds its declared size: <name>").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/zip/archive.hpp"
#include "core/zip/records.hpp"
#include "core/zip/writer.hpp"

namespace varnu::zip {

// A member broke its record: the caller's value error.
class CopyError : public varnu::Error {
 public:
  explicit CopyError(std::string message) : varnu::Error(ErrorCode::Caller, std::move(message)) {}
};

using CopyPoll = std::function<void()>;

// Reads a member, reporting one that runs past its declared size as `overrun`.
std::size_t read_member(MemberStream& in, char* out, std::size_t size, const std::string& overrun);

// A member's inflated bytes, never more than `limit` of them handed out: a member that yields
// more is refused as `overrun`. `poll` runs before every read.
class BoundedReader {
 public:
  BoundedReader(MemberStream& in, std::uint64_t limit, std::string overrun, const CopyPoll& poll)
      : in_(in), limit_(limit), overrun_(std::move(overrun)), poll_(poll) {}
  std::size_t read(char* out, std::size_t size);
  std::uint64_t bytes_read() const noexcept { return read_; }

 private:
  MemberStream& in_;
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
  std::string overrun_;
  const CopyPoll& poll_;
};

// Inflates the member in chunks of `buffer`'s size, handing each to `chunk` once the sizes allow
// it, `poll` run before every read; more than the record's size or `max_member` bytes, or fewer
// than its size at the end, is refused.
void inflate_member(Archive& archive, std::uint64_t index, const SourceRecord& record, std::vector<char>& buffer,
                    const CopyPoll& poll, std::string_view label, std::uint64_t max_member,
                    const std::function<void(std::string_view)>& chunk);

// Copies one member under a copy of its record, with 64-bit size fields from the local header
// on when its recorded size is `force_zip64_bytes` or more. `checked` says whether the member's
// inflated bytes were already held to its record (by an earlier output of the same source) and
// is set once they are.
void copy_member(Archive& archive, std::uint64_t index, const SourceRecord& record, Writer& writer,
                 std::vector<char>& buffer, const CopyPoll& poll, std::string_view label, std::uint64_t max_member,
                 std::uint64_t force_zip64_bytes, bool& checked);

}  // namespace varnu::zip
