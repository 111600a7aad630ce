/*
 * Parses a ZIP file's central directory straight from its bytes into records, without inflating a
 * member. It works backwards first: the end record is searched for in the file's tail, a ZIP64
 * locator just before it may replace the count and offset, and then the directory is read forwards
 * in one pass. That pass relies on the file position, so each field must be consumed in its stored
 * order.
 */
#include "core/zip/records.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/zip/format.hpp"

namespace varnu::zip {

namespace {

// The end record lies at most this far from the end of the file: 22 fixed bytes plus a comment of
// up to 65535.
constexpr std::size_t kMaxTail = kEndBytes + kMax16;

// Reads a little-endian number by starting at its highest byte: 50 4b 01 02 gives 0x02014b50. It
// works on any alignment and takes at most 8 bytes.
std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Closes the file on every way out of read_directory, the thrown errors included.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
};

[[noreturn]] void corrupt() { throw error(Problem::NotAnArchive); }

void read_at(std::FILE* f, std::uint64_t offset, void* out, std::size_t size) {
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fread(out, 1, size, f) != size) {
    corrupt();
  }
}

void read_next(std::FILE* f, void* out, std::size_t size) {
  if (size != 0 && std::fread(out, 1, size, f) != size) corrupt();
}

}  // namespace

Directory read_directory(const std::string& path, std::uint64_t max_entries) {
  File file;
  file.f = std::fopen(path.c_str(), "rb");
  if (file.f == nullptr) {
    throw error(Problem::OpenFile, path, {}, ErrorCode::Os, errno);
  }
  std::FILE* f = file.f;
  if (fseeko(f, 0, SEEK_END) != 0) corrupt();
  const std::uint64_t file_size = static_cast<std::uint64_t>(ftello(f));
  if (file_size < kEndBytes) corrupt();
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kMaxTail));
  std::string tail(tail_size, '\0');
  read_at(f, file_size - tail_size, tail.data(), tail_size);
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  // The last end record whose comment reaches exactly to the end of the file.
  std::size_t end_at = std::string::npos;
  // Counts down from the last place where a whole end record fits. In a file of exactly 22 bytes
  // the start value is 1 and the only position tried is 0.
  for (std::size_t i = tail_size - kEndBytes + 1; i-- > 0;) {
    // The signature alone is not enough, since the same four bytes may occur inside a comment; the
    // comment length at offset 20 must also lead exactly to the end of the tail.
    if (le(t + i, 4) == kEndSignature && i + kEndBytes + le(t + i + 20, 2) == tail_size) {
      end_at = i;
      break;
    }
  }
  if (end_at == std::string::npos) corrupt();
  const unsigned char* end = t + end_at;
  Directory directory;
  directory.comment.assign(reinterpret_cast<const char*>(end + kEndBytes), le(end + 20, 2));
  std::uint64_t count = le(end + 10, 2);
  std::uint64_t offset = le(end + 16, 4);
  const std::uint64_t end_offset = file_size - tail_size + end_at;
  // A ZIP64 locator takes the 20 bytes directly before the end record. Its bytes 8 to 15 hold the
  // file offset of the 64-bit end record, whose count and directory offset then replace the
  // narrower ones.
  if (end_offset >= 20) {
    unsigned char locator[20];
    read_at(f, end_offset - 20, locator, sizeof locator);
    if (le(locator, 4) == kZip64LocatorSignature) {
      unsigned char end64[56];
      read_at(f, le(locator + 8, 8), end64, sizeof end64);
      if (le(end64, 4) != kZip64EndSignature) corrupt();
      count = le(end64 + 32, 8);
      offset = le(end64 + 48, 8);
    }
  }
  // The count comes from the file, so it is held to the limit before it sizes the reservation
  // below.
  if (count > max_entries) throw error(Problem::TooManyEntries, std::to_string(max_entries), {}, ErrorCode::Limit);
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) corrupt();
  directory.records.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t n = 0; n < count; ++n) {
    unsigned char h[46];
    read_next(f, h, sizeof h);
    if (le(h, 4) != kCentralSignature) corrupt();
    SourceRecord r;
    r.version_made_by = static_cast<std::uint16_t>(le(h + 4, 2));
    r.flags = static_cast<std::uint16_t>(le(h + 8, 2));
    r.method = static_cast<std::uint16_t>(le(h + 10, 2));
    r.time = static_cast<std::uint16_t>(le(h + 12, 2));
    r.date = static_cast<std::uint16_t>(le(h + 14, 2));
    r.crc = static_cast<std::uint32_t>(le(h + 16, 4));
    r.compressed_size = le(h + 20, 4);
    r.size = le(h + 24, 4);
    const std::size_t name_length = le(h + 28, 2);
    const std::size_t extra_length = le(h + 30, 2);
    const std::size_t comment_length = le(h + 32, 2);
    r.internal_attributes = static_cast<std::uint16_t>(le(h + 36, 2));
    r.external_attributes = static_cast<std::uint32_t>(le(h + 38, 4));
    // Name, extra field and comment follow the 46 fixed bytes in this order, with the lengths just
    // read.
    r.name.resize(name_length);
    read_next(f, r.name.data(), name_length);
    std::string extra(extra_length, '\0');
    read_next(f, extra.data(), extra_length);
    r.comment.resize(comment_length);
    read_next(f, r.comment.data(), comment_length);
    // The extra field is a list of (tag, length, data); the ZIP64 one is dropped, a tail too
    // short to be a field is kept as it stands.
    std::size_t at = 0;
    const auto* x = reinterpret_cast<const unsigned char*>(extra.data());
    while (at + 4 <= extra.size()) {
      const std::uint64_t tag = le(x + at, 2);
      const std::size_t length = le(x + at + 2, 2);
      if (at + 4 + length > extra.size()) break;
      if (tag == kZip64ExtraTag) {
        const unsigned char* z = x + at + 4;
        std::size_t used = 0;
        // The ZIP64 field holds only the values whose 32-bit field is the marker, in fixed order,
        // so used moves on only when the size was taken. With size 0xFFFFFFFF and compressed size
        // 100, the first 8 bytes are the size and the 100 stands.
        if (r.size == kMax32 && used + 8 <= length) r.size = le(z + used, 8), used += 8;
        if (r.compressed_size == kMax32 && used + 8 <= length) r.compressed_size = le(z + used, 8);
      } else {
        r.extra.append(extra, at, 4 + length);
      }
      at += 4 + length;
    }
    // Here at is at most the length of extra; when the fields fill it exactly, nothing is
    // appended.
    r.extra.append(extra, at, std::string::npos);
    directory.records.push_back(std::move(r));
  }
  return directory;
}

}  // namespace varnu::zip
