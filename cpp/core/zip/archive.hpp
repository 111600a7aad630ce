#pragma once
// The one ZIP layer of varnu: open a package from a file or from memory, list its entries
// (with the entry limit checked before any name is listed), read one member inflating at most
// a given number of bytes, and judge whether a member name is safe to use as a relative path.
//
// Nothing here inflates more than the caller asked for, and nothing is extracted to disk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

struct zip;
struct zip_file;

namespace varnu::zip {

// What went wrong; the message of each is composed in one place (archive.cpp). The error's
// code tells the caller how to report it: Os (the file could not be opened or read; the error's
// path() names the archive's file), Corrupt
// (not a readable ZIP archive, or a corrupt member), Limit (a limit of the caller), State.
enum class Problem {
  OpenFile,            // the file named in the detail
  IsDirectory,         // the file named in the detail
  NotAnArchive,
  ReadBuffer,          // an archive in memory
  ReadEntry,
  OpenMember,
  ReadMember,
  Closed,
  TooManyEntries,      // the limit in the detail
  LargerThanDeclared,  // the member named in the detail
};

class ZipError : public varnu::Error {
 public:
  using varnu::Error::Error;
};

// The error for `problem`. `reason` is the library's explanation, appended where it has one;
// `errno_value` the system's, for problems whose code is Os.
ZipError error(Problem problem, const std::string& detail = {}, const std::string& reason = {},
               varnu::ErrorCode code = varnu::ErrorCode::Corrupt, int errno_value = 0);

struct Entry {
  std::uint64_t index = 0;
  std::string name;  // UTF-8: names without the UTF-8 flag are read as CP437
  std::uint64_t size = 0;             // declared uncompressed size
  bool size_known = false;            // the directory records the size
  std::uint64_t compressed_size = 0;  // declared compressed size
  bool is_directory = false;
  bool encrypted = false;                    // the member is stored encrypted
  std::uint32_t external_attributes = 0;     // as the directory records them (Unix mode << 16)
};

// One member read block by block, inflating no more than its declared size: each read asks
// for at most one byte past it, and a member that yields that byte is refused. The stream
// holds a handle inside the archive's: close it (or let it go) before the archive closes.
class MemberStream {
 public:
  MemberStream() = default;
  MemberStream(MemberStream&& other) noexcept;
  MemberStream& operator=(MemberStream&& other) noexcept;
  MemberStream(const MemberStream&) = delete;
  MemberStream& operator=(const MemberStream&) = delete;
  ~MemberStream();

  // Up to `size` bytes into `buffer`, fewer only at the member's end; 0 at the end.
  std::size_t read(char* buffer, std::size_t size);
  void close() noexcept;
  bool is_open() const noexcept { return file_ != nullptr; }
  const std::string& name() const noexcept { return name_; }
  // Whether the member yielded more than its declared size (the error read() then raised), for
  // callers that report an overlong member in words of their own.
  bool overran() const noexcept { return declared_ != UINT64_MAX && total_ > declared_; }

 private:
  friend class Archive;
  zip_file* file_ = nullptr;
  std::string name_;
  std::string path_;  // the archive's file, naming its OS errors
  std::uint64_t declared_ = UINT64_MAX;  // UINT64_MAX when the directory records no size
  std::uint64_t total_ = 0;
};

struct ReadResult {
  std::string data;
  bool truncated = false;  // the member holds more than the limit
};

// One member opened for inflating block by block. It never yields more bytes than the member's
// declared size: a member that inflates to more is refused once the excess shows.
class Member {
 public:
  Member(Member&& other) noexcept;
  Member& operator=(Member&& other) noexcept;
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  ~Member();

  // Up to `size` bytes into `out`; 0 at the end of the member.
  std::size_t read(char* out, std::size_t size);
  void close() noexcept;
  bool is_open() const noexcept { return file_ != nullptr; }

 private:
  friend class Archive;
  Member(void* file, Entry declared) : file_(file), declared_(std::move(declared)) {}
  void* file_ = nullptr;  // zip_file_t
  Entry declared_;
  std::uint64_t total_ = 0;
};

class Archive {
 public:
  static Archive open_file(const std::string& path);
  // The bytes are not copied: they must outlive the archive.
  static Archive open_memory(const void* data, std::size_t size);

  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&& other) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  void close() noexcept;
  bool is_open() const noexcept { return za_ != nullptr; }

  std::uint64_t entry_count() const;
  // Every entry in directory order; more than `max_entries` throws a Limit error first.
  std::vector<Entry> entries(std::uint64_t max_entries) const;
  Entry entry(std::uint64_t index) const;
  // The last entry whose stored name equals `name`.
  std::optional<Entry> find(std::string_view name) const;
  // Inflates at most `limit` bytes of the member; `truncated` tells whether more followed.
  // A member that inflates to more than its declared size is refused as a bad archive.
  ReadResult read(std::uint64_t index, std::uint64_t limit) const;
  // The member as a stream (see MemberStream).
  MemberStream open_member(std::uint64_t index) const;
  // The member's data as stored (still compressed), bounded by its declared compressed size,
  // for a writer that carries a member over unchanged.
  MemberStream open_stored(std::uint64_t index) const;

 private:
  Archive(::zip* za, std::string path) : za_(za), path_(std::move(path)) {}
  ::zip* za_ = nullptr;
  std::string path_;  // the file opened, naming its OS errors; empty for an archive in memory
  // The library reads a stored name as a C string (a NUL inside becomes a space), so two
  // readers could see two members: each name is read again with its stored length, and one
  // that holds a NUL is handed out as stored, for the callers' name checks to refuse.
  std::vector<std::pair<std::uint64_t, std::string>> nul_names_;
  template <class ReadAt>
  void find_nul_names(ReadAt&& read_at, std::uint64_t size);
};

// A member name is safe when it is a relative path that stays inside the package: not empty,
// no NUL, no backslash, no leading slash or drive letter, and no "." or ".." component.
bool is_safe_member_name(std::string_view name) noexcept;

}  // namespace varnu::zip
