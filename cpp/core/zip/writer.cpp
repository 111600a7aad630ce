/*
 * Writes a ZIP archive front to back into a sink, without ever seeking back. Each member is a
 * local header, its data and a descriptor with the checksum and sizes, which are known only at the
 * end; finish then writes the central directory from the entries kept in memory. One member is
 * open at a time: a begin call opens it, write or write_stored feeds it, and end or end_stored
 * closes it. Calls out of this order throw a State error.
 */
#include "core/zip/writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/zip/archive.hpp"
#include "core/zip/crc32.hpp"
#include "core/zip/format.hpp"

namespace varnu::zip {

namespace {

// Bit 3 of the flags says that the checksum and sizes follow the data; bit 11 says that the name
// is UTF-8.
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kVersionPlain = 20;  // deflate, data descriptors
constexpr std::uint16_t kVersionZip64 = 45;
// The high byte names the host system whose attributes the entry carries, 3 being Unix; the low
// byte is left for the version.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kDosTime = 0;                         // 00:00:00
// A DOS date packs years since 1980, month and day, so this is 33. The fixed time and date keep
// the clock out of the output.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// The Unix mode sits in the upper 16 bits: a regular file, writable by its owner and readable by
// all.
constexpr std::uint32_t kRegularFileAttributes = 0100644u << 16;

constexpr std::size_t kDeflateChunk = std::size_t{1} << 16;

void le16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint64_t v) {
  le16(out, v & 0xFFFF);
  le16(out, (v >> 16) & 0xFFFF);
}
void le64(std::string& out, std::uint64_t v) {
  le32(out, v & 0xFFFFFFFFu);
  le32(out, v >> 32);
}

[[noreturn]] void misuse(const std::string& what) { throw ZipError(ErrorCode::State, what); }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// The one zlib stream and output buffer that all deflated members share. ready is set only once
// deflateInit2 has succeeded, so the destructor never ends a stream that was not set up.
struct Writer::Deflater {
  z_stream z{};
  bool ready = false;
  std::string out = std::string(kDeflateChunk, '\0');
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

Writer::Writer(io::Sink& sink, int level)
    : sink_(sink), level_(level), deflater_(std::make_unique<Deflater>()) {}

Writer::~Writer() = default;

// Headers, data and directory all go through here, so position_ keeps step with the sink and can
// serve as the source of the recorded offsets.
void Writer::put(std::string_view bytes) {
  sink_.write(bytes);
  position_ += bytes.size();
}

void Writer::begin(std::string_view name, Method method) {
  if (done_) misuse("the ZIP archive is already finished");
  if (open_) misuse("a ZIP member is still open");
  if (name.empty() || name.size() > kMax16 || !is_safe_member_name(name)) {
    misuse("a ZIP member name must be a relative path of at most 65535 bytes");
  }
  Entry entry;
  entry.name = std::string(name);
  entry.method = method;
  begin_entry(std::move(entry), kFlagDescriptor | (is_ascii(name) ? 0 : kFlagUtf8), kDosTime,
              kDosDate, {});
}

void Writer::begin_copy(const SourceRecord& record, bool force_zip64) {
  if (done_) misuse("the ZIP archive is already finished");
  if (open_) misuse("a ZIP member is still open");
  if (record.name.empty() || record.name.size() > kMax16 || !is_safe_member_name(record.name)) {
    misuse("a ZIP member name must be a relative path of at most 65535 bytes");
  }
  // The 32 bytes leave room for the ZIP64 field that shares the 16-bit length: at most 4 bytes of
  // header and three 8-byte values, 28 in all, in the directory.
  if (record.extra.size() + 32 > kMax16 || record.comment.size() > kMax16) {
    misuse("a ZIP member's extra field or comment is too long");
  }
  // The writer keeps its own copy, as finish still needs the record's time, attributes, extra
  // field and comment. Each copy has its own allocation, so the pointer in the entry stays valid
  // when copies_ grows.
  copies_.push_back(std::make_unique<SourceRecord>(record));
  Entry entry;
  entry.name = record.name;
  // Any method other than 0 becomes Deflate, so the caller must supply inflated bytes unless the
  // data is carried over as stored.
  entry.method = record.method == 0 ? Method::Store : Method::Deflate;
  entry.zip64 = force_zip64;
  entry.copied = copies_.back().get();
  std::string extra;
  // This makes a 20-byte field: tag, length 16, and two 64-bit sizes.
  if (force_zip64) {
    le16(extra, kZip64ExtraTag);
    le16(extra, 16);
    le64(extra, 0);  // the sizes follow in the descriptor
    le64(extra, 0);
  }
  extra += record.extra;
  begin_entry(std::move(entry), kFlagDescriptor | (record.flags & kFlagUtf8), record.time,
              record.date, extra);
}

void Writer::begin_stored_copy(const SourceRecord& record, bool force_zip64) {
  if (record.method != 0 && record.method != 8) misuse("only stored and deflated members are carried over");
  begin_copy(record, force_zip64);
  Entry& entry = entries_.back();
  // From here on write refuses the member, write_stored accepts it, and end leaves the deflate
  // stream alone.
  entry.stored_copy = true;
}

void Writer::write_stored(std::string_view compressed) {
  if (!open_ || !entries_.back().stored_copy) misuse("no carried-over ZIP member is open");
  put(compressed);
  // Only the compressed size can be counted here; end_stored supplies the checksum and the
  // inflated size.
  entries_.back().compressed += compressed.size();
}

void Writer::end_stored(std::uint32_t crc, std::uint64_t size) {
  if (!open_ || !entries_.back().stored_copy) misuse("no carried-over ZIP member is open");
  Entry& entry = entries_.back();
  entry.crc = crc;
  entry.size = size;
  end();
}

// The limit is that of the 16-bit length field in the end record. The comment is written by
// finish, so it has to be set before that.
void Writer::set_comment(std::string comment) {
  if (comment.size() > kMax16) misuse("a ZIP archive comment is at most 65535 bytes");
  comment_ = std::move(comment);
}

void Writer::begin_entry(Entry entry, std::uint16_t flags, std::uint16_t time, std::uint16_t date,
                         std::string_view extra) {
  const Method method = entry.method;
  // Taken before the header is put, because the directory must point at the header's first byte.
  entry.offset = position_;
  entry.crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  if (method == Method::Deflate) {
    Deflater& d = *deflater_;
    if (!d.ready) {
      // Negative window bits select raw deflate, without the zlib header and trailer, which is the
      // form ZIP members use.
      if (deflateInit2(&d.z, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        misuse("the deflate stream could not be set up");
      }
      d.ready = true;
    } else if (deflateReset(&d.z) != Z_OK) {
      misuse("the deflate stream could not be reset");
    }
  }
  header_.clear();
  le32(header_, kLocalSignature);
  le16(header_, entry.zip64 ? kVersionZip64 : kVersionPlain);
  le16(header_, flags);
  le16(header_, static_cast<std::uint16_t>(method));
  le16(header_, time);
  le16(header_, date);
  le32(header_, 0);  // checksum and sizes follow in the descriptor
  // The marker in both size fields sends a reader to the ZIP64 extra field, which begin_copy has
  // put in extra.
  le32(header_, entry.zip64 ? kMax32 : 0);
  le32(header_, entry.zip64 ? kMax32 : 0);
  le16(header_, entry.name.size());
  le16(header_, extra.size());
  header_.append(entry.name);
  header_.append(extra);
  put(header_);
  entries_.push_back(std::move(entry));
  open_ = true;
}

// Feeds the open member's bytes to zlib and puts whatever comes out, counting it as compressed
// size. Without final, zlib may hold input back until a later call.
void Writer::deflate(const char* data, std::size_t size, bool final) {
  Deflater& d = *deflater_;
  Entry& entry = entries_.back();
  // zlib counts in 32 bits: feed it in slices it can count.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  // The body runs at least once, so end can pass no data and still have the stream finished.
  do {
    const std::size_t slice = std::min(size, kSlice);
    d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    d.z.avail_in = static_cast<uInt>(slice);
    data += slice;
    size -= slice;
    // Only the last slice may finish the stream: of 3 GiB passed as final, the first two slices of
    // 1 GiB go in with Z_NO_FLUSH.
    const int flush = final && size == 0 ? Z_FINISH : Z_NO_FLUSH;
    int status;
    do {
      d.z.next_out = reinterpret_cast<Bytef*>(d.out.data());
      d.z.avail_out = static_cast<uInt>(d.out.size());
      status = ::deflate(&d.z, flush);
      if (status == Z_STREAM_ERROR) misuse("deflating a ZIP member failed");
      const std::size_t produced = d.out.size() - d.z.avail_out;
      if (produced > 0) {
        put(std::string_view(d.out.data(), produced));
        entry.compressed += produced;
      }
    } while (d.z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  } while (size > 0);
}

void Writer::write(std::string_view bytes) {
  if (!open_) misuse("no ZIP member is open");
  if (entries_.back().stored_copy) misuse("a carried-over ZIP member takes its stored bytes only");
  if (bytes.empty()) return;
  Entry& entry = entries_.back();
  // The checksum and size cover the bytes before compression, so they are updated here and not
  // where the output is put.
  entry.crc = zip::crc32(entry.crc, bytes.data(), bytes.size());
  entry.size += bytes.size();
  if (entry.method == Method::Deflate) {
    deflate(bytes.data(), bytes.size(), false);
  } else {
    put(bytes);
    entry.compressed += bytes.size();
  }
}

void Writer::end() {
  if (!open_) misuse("no ZIP member is open");
  Entry& entry = entries_.back();
  // Even an empty deflated member needs its closing block. A carried-over member already has one
  // in its stored bytes.
  if (entry.method == Method::Deflate && !entry.stored_copy) deflate(nullptr, 0, true);
  header_.clear();
  le32(header_, kDescriptorSignature);
  le32(header_, entry.crc);
  // The sizes take 8 bytes each as soon as one of them needs it or the header announced 64-bit
  // fields, giving a descriptor of 24 bytes, otherwise 16.
  if (entry.zip64 || entry.compressed >= kMax32 || entry.size >= kMax32) {
    le64(header_, entry.compressed);
    le64(header_, entry.size);
  } else {
    le32(header_, entry.compressed);
    le32(header_, entry.size);
  }
  put(header_);
  open_ = false;
}

void Writer::finish() {
  if (done_) misuse("the ZIP archive is already finished");
  if (open_) misuse("a ZIP member is still open");
  const std::uint64_t directory_offset = position_;
  for (const Entry& entry : entries_) {
    const SourceRecord* source = entry.copied;
    const bool big_size = entry.zip64 || entry.size >= kMax32;
    const bool big_compressed = entry.zip64 || entry.compressed >= kMax32;
    std::string extra;
    // The ZIP64 field lists only the values whose 32-bit field holds the marker, in the order
    // size, compressed size, offset. A small member at offset 5 GiB gets the offset alone: 8 bytes
    // of data, 12 with tag and length.
    if (big_size) le64(extra, entry.size);
    if (big_compressed) le64(extra, entry.compressed);
    if (entry.offset >= kMax32) le64(extra, entry.offset);
    const std::size_t copied_extra = source != nullptr ? source->extra.size() : 0;
    const std::size_t extra_length = (extra.empty() ? 0 : extra.size() + 4) + copied_extra;
    // A copied entry keeps its host byte, which tells how to read its external attributes, while
    // its version is raised to at least 45: 0x0314 becomes 0x032D.
    const std::uint16_t made_by =
        source != nullptr ? static_cast<std::uint16_t>((source->version_made_by & 0xFF00) |
                                                       std::max<std::uint16_t>(source->version_made_by & 0xFF, kVersionZip64))
                          : static_cast<std::uint16_t>(kMadeByUnix | kVersionZip64);
    const std::uint16_t flags =
        kFlagDescriptor | (source != nullptr ? (source->flags & kFlagUtf8) : (is_ascii(entry.name) ? 0 : kFlagUtf8));
    header_.clear();
    le32(header_, kCentralSignature);
    le16(header_, made_by);
    le16(header_, extra.empty() ? kVersionPlain : kVersionZip64);
    le16(header_, flags);
    le16(header_, static_cast<std::uint16_t>(entry.method));
    le16(header_, source != nullptr ? source->time : kDosTime);
    le16(header_, source != nullptr ? source->date : kDosDate);
    le32(header_, entry.crc);
    le32(header_, big_compressed ? kMax32 : entry.compressed);
    le32(header_, big_size ? kMax32 : entry.size);
    le16(header_, entry.name.size());
    le16(header_, extra_length);
    le16(header_, source != nullptr ? source->comment.size() : 0);  // comment
    le16(header_, 0);  // disk
    le16(header_, source != nullptr ? source->internal_attributes : 0);
    le32(header_, source != nullptr ? source->external_attributes : kRegularFileAttributes);
    // An offset of 0xFFFFFFFF or more turns into the marker, matching the test that put it in the
    // extra field.
    le32(header_, std::min(entry.offset, kMax32));
    header_.append(entry.name);
    if (!extra.empty()) {
      le16(header_, kZip64ExtraTag);
      le16(header_, extra.size());
      header_.append(extra);
    }
    if (source != nullptr) {
      header_.append(source->extra);
      header_.append(source->comment);
    }
    put(header_);
  }
  const std::uint64_t directory_size = position_ - directory_offset;
  const std::uint64_t count = entries_.size();
  header_.clear();
  // The comparisons include the maximum itself, as a field holding 0xFFFF or 0xFFFFFFFF would be
  // read as the marker. Exactly 65535 members therefore already bring the 64-bit records.
  if (count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32) {
    const std::uint64_t end64_offset = position_;
    le32(header_, kZip64EndSignature);
    le64(header_, 44);  // the size of the record after this field
    le16(header_, kMadeByUnix | kVersionZip64);
    le16(header_, kVersionZip64);
    le32(header_, 0);  // this disk
    le32(header_, 0);  // the directory's disk
    le64(header_, count);
    le64(header_, count);
    le64(header_, directory_size);
    le64(header_, directory_offset);
    le32(header_, kZip64LocatorSignature);
    le32(header_, 0);
    le64(header_, end64_offset);
    le32(header_, 1);  // disks
  }
  // Written in both cases, since readers look for this record first. With 70000 members its counts
  // are capped at 65535 and the true number stands in the ZIP64 record.
  le32(header_, kEndSignature);
  le16(header_, 0);
  le16(header_, 0);
  le16(header_, std::min(count, kMax16));
  le16(header_, std::min(count, kMax16));
  le32(header_, std::min(directory_size, kMax32));
  le32(header_, std::min(directory_offset, kMax32));
  le16(header_, comment_.size());
  header_.append(comment_);
  put(header_);
  // Set before the sink is finished, so if that throws, a second finish is refused and the
  // directory is not written twice.
  done_ = true;
  sink_.finish();
}

// Marks the archive finished with no member open, so later calls to begin, write, end or finish
// throw and put nothing more into the sink.
void Writer::abort() noexcept {
  done_ = true;
  open_ = false;
  sink_.abort();
}

}  // namespace varnu::zip
