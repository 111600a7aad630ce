#pragma once
// The one ZIP writer of varnu (XLSX now; IDML, XLSX regeneration and the Office packages later),
// beside the reader. It streams: a member is deflated straight into the sink while it is being
// written, so neither a member nor the archive is ever held whole, and nothing is seeked back.
//
// Every member carries a data descriptor, since its sizes and checksum are known only at its
// end. ZIP64 fields appear only where a value needs them: a member whose sizes pass 4 GiB gets a
// 64-bit descriptor and a ZIP64 field in its directory entry, a member that starts past 4 GiB
// the same for its offset, and an archive whose directory passes the 32-bit fields or 65,535
// entries gets the ZIP64 end records. Small packages stay plain ZIP, which every reader opens.
//
// Member timestamps are fixed (1980-01-01 00:00), so the same content gives the same bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/sink.hpp"
#include "core/zip/format.hpp"
#include "core/zip/records.hpp"

namespace varnu::zip {

enum class Method : std::uint16_t { Store = 0, Deflate = 8 };

// zlib's levels; the writers choose speed, the sheets being large and repetitive.
inline constexpr int kDefaultDeflateLevel = 3;

class Writer {
 public:
  explicit Writer(io::Sink& sink, int level = kDefaultDeflateLevel);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  // Starts a member; the one before must have been ended. Names are UTF-8, not empty, at most
  // 65,535 bytes, and relative.
  void begin(std::string_view name, Method method = Method::Deflate);
  // Starts a member under a copy of a source record: its name, flags for the name's encoding,
  // DOS time and date, method, system and attributes, extra field and comment. Sizes and checksum
  // are those of the bytes written. Methods other than stored and deflated are written deflated.
  // `force_zip64` gives the member 64-bit size fields from its local header on.
  void begin_copy(const SourceRecord& record, bool force_zip64);
  // Starts a member under a copy of a source record (as begin_copy) whose data is handed over as
  // the source stores it, compressed by the record's method (stored or deflated only).
  // write_stored() takes those bytes; end_stored() the checksum and size of the inflated data,
  // which the caller has checked.
  void begin_stored_copy(const SourceRecord& record, bool force_zip64);
  void write_stored(std::string_view compressed);
  void end_stored(std::uint32_t crc, std::uint64_t size);
  // The archive comment written with the directory (at most 65,535 bytes).
  void set_comment(std::string comment);
  void write(std::string_view bytes);
  void end();
  // Writes the central directory and finishes the sink. An open member is a State error.
  void finish();
  // Drops the archive: the sink is aborted, nothing more is written.
  void abort() noexcept;

  // Bytes handed to the sink so far.
  std::uint64_t position() const noexcept { return position_; }

 private:
  struct Entry {
    std::string name;
    Method method = Method::Deflate;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool zip64 = false;  // 64-bit size fields from the local header on
    bool stored_copy = false;  // the data arrives compressed already
    const SourceRecord* copied = nullptr;  // owned by copies_
  };
  void begin_entry(Entry entry, std::uint16_t flags, std::uint16_t time, std::uint16_t date,
                   std::string_view extra);
  struct Deflater;

  void put(std::string_view bytes);
  void deflate(const char* data, std::size_t size, bool final);

  io::Sink& sink_;
  int level_;
  std::unique_ptr<Deflater> deflater_;
  std::vector<Entry> entries_;
  bool open_ = false;
  bool done_ = false;
  std::uint64_t position_ = 0;
  std::string header_;  // scratch for the records around the members
  std::vector<std::unique_ptr<SourceRecord>> copies_;
  std::string comment_;
};

}  // namespace varnu::zip
