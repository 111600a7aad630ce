/*
 * Reads ZIP archives through libzip, from a file or from memory, and turns its failures into
 * ZipError. Opening also walks the central directory directly, because libzip hands out names as C
 * strings, which end at the first NUL byte; the full names found are put back when an entry is
 * described. Member data comes through a MemberStream, which holds the libzip file handle and
 * compares the bytes read with the size the directory declares. Archive and stream own their
 * handles: they can be moved, and use after closing throws an error with the State code.
 */
#include "core/zip/archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "core/zip/format.hpp"

namespace varnu::zip {

namespace {

using varnu::ErrorCode;

// For OpenFile and IsDirectory the text ends in a space and leaves `detail` out: error() appends
// the file name as a piece of its own.
std::string compose(Problem problem, const std::string& detail) {
  switch (problem) {
    case Problem::OpenFile:
      return "cannot open ";
    case Problem::IsDirectory:
      return "is a directory: ";
    case Problem::NotAnArchive:
      return "File is not a zip file";
    case Problem::ReadBuffer:
      return "cannot read ZIP buffer";
    case Problem::ReadEntry:
      return "cannot read ZIP entry";
    case Problem::OpenMember:
      return "cannot open ZIP member";
    case Problem::ReadMember:
      return "cannot read ZIP member";
    case Problem::Closed:
      return "archive is closed";
    case Problem::TooManyEntries:
      return "ZIP archive has more than " + detail + " entries";
    case Problem::LargerThanDeclared:
      return "ZIP member " + detail + " is larger than its declared size";
  }
  return "ZIP error";
}

// The error for a failure libzip reported with `code` (and the system's `sys`).
ZipError library_error(Problem problem, int code, int sys, const std::string& detail = {}) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // The string belongs to `err`, so it is copied before zip_error_fini releases it.
  const std::string reason = zip_error_strerror(&err);
  zip_error_fini(&err);
  switch (code) {
    case ZIP_ER_NOENT:
      return error(problem, detail, reason, ErrorCode::Os, ENOENT);
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
      // The failure is always reported with a system error number: EIO stands in when libzip
      // recorded none.
      return error(problem, detail, reason, ErrorCode::Os, sys ? sys : EIO);
    case ZIP_ER_MEMORY:
      // Thrown, not returned, so running out of memory does not reach callers as a ZipError.
      throw std::bad_alloc();
    default:
      return error(problem, detail, reason);
  }
}

// Must be called before `err` is finalised, as it reads both codes from it.
ZipError library_error(Problem problem, zip_error_t* err) {
  return library_error(problem, zip_error_code_zip(err), zip_error_code_system(err));
}

// `e`, an OS error naming the archive's file `path` (none for an archive in memory).
ZipError located(ZipError e, const std::string& path) {
  if (e.code() == ErrorCode::Os && !path.empty()) e.set_path(path);
  return e;
}

}  // namespace

ZipError error(Problem problem, const std::string& detail, const std::string& reason,
               ErrorCode code, int errno_value) {
  // A file's name is shown as the caller shows names: its bytes need not be UTF-8.
  const bool names_file = problem == Problem::OpenFile || problem == Problem::IsDirectory;
  // The pieces are put in reading order: the fixed text, then the file name, then a colon and the
  // reason.
  varnu::Message message{varnu::plain(compose(problem, detail))};
  if (names_file) message.push_back(varnu::path_piece(detail));
  if (!reason.empty()) message.push_back(varnu::plain(": " + reason));
  return ZipError(code, std::move(message), varnu::Position{}, errno_value);
}

namespace {

std::uint64_t little(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  // ZIP stores numbers with the lowest byte first, so the bytes are taken from the last to the
  // first: 34 12 gives 0x1234. At most eight bytes fit the result.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

// Walks the directory the end record names, as the library does: the last end record that
// fits the file and whose directory holds exactly the entries the library counted. Where no
// such directory is found the two readings disagree, and the archive is refused.
template <class ReadAt>
void Archive::find_nul_names(ReadAt&& read_at, std::uint64_t size) {
  const std::uint64_t expected = entry_count();
  // Also keeps the subtraction in the loop below from wrapping, since tail_size is then at least
  // kEndBytes.
  if (size < kEndBytes) throw error(Problem::NotAnArchive);
  // The end record may be followed by a comment whose length is a 16-bit number, so it cannot
  // start earlier than this tail.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, kEndBytes + kMax16);
  std::string tail(tail_size, '\0');
  if (!read_at(size - tail_size, tail.data(), tail_size)) throw error(Problem::NotAnArchive);
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  // Runs from the last place an end record could start down to 0; testing before the decrement
  // lets the unsigned index stop there. Going backwards makes the last fitting record win.
  for (std::uint64_t i = tail_size - kEndBytes + 1; i-- > 0;) {
    // The two bytes at 20 are the comment length. Signature bytes that occur by chance, say inside
    // a comment, are passed over when the record they would begin runs past the end.
    if (little(t + i, 4) != kEndSignature || i + kEndBytes + little(t + i + 20, 2) > tail_size) continue;
    const std::uint64_t end_at = size - tail_size + i;
    std::uint64_t count = little(t + i + 10, 2);
    std::uint64_t offset = little(t + i + 16, 4);
    unsigned char locator[20];
    // A Zip64 locator takes the 20 bytes just before the end record and holds the position of the
    // Zip64 end record, whose wider count and offset then replace the short ones. If that record
    // cannot be read, the candidate is dropped and the short values are not used.
    if (end_at >= 20 && read_at(end_at - 20, locator, sizeof locator) && little(locator, 4) == kZip64LocatorSignature) {
      unsigned char end64[56];
      if (!read_at(little(locator + 8, 8), end64, sizeof end64) || little(end64, 4) != kZip64EndSignature) continue;
      count = little(end64 + 32, 8);
      offset = little(end64 + 48, 8);
    }
    if (count != expected) continue;
    std::vector<std::pair<std::uint64_t, std::string>> found;
    std::uint64_t at = offset;
    bool whole = true;
    // `n` becomes the entry's index, so the headers must be walked in directory order. One
    // unreadable header or name rejects the whole candidate.
    for (std::uint64_t n = 0; whole && n < count; ++n) {
      unsigned char h[46];
      if (!read_at(at, h, sizeof h) || little(h, 4) != kCentralSignature) {
        whole = false;
        break;
      }
      const std::uint64_t name_length = little(h + 28, 2);
      std::string name(name_length, '\0');
      if (!read_at(at + 46, name.data(), name_length)) {
        whole = false;
        break;
      }
      if (name.find('\0') != std::string::npos) found.emplace_back(n, std::move(name));
      // A header is 46 fixed bytes followed by name, extra field and comment. With a name of 5
      // bytes, an extra field of 4 and no comment, the next header starts 55 bytes further on.
      at += 46 + name_length + little(h + 30, 2) + little(h + 32, 2);
    }
    if (!whole) continue;
    // Set only once the full directory was read, so a rejected candidate leaves no names behind.
    // The list holds just the names with a NUL byte and is empty for ordinary archives.
    nul_names_ = std::move(found);
    return;
  }
  throw error(Problem::NotAnArchive);
}

Archive Archive::open_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved first, since building the message may change it.
    const int err = errno;
    throw located(error(Problem::OpenFile, path, {}, ErrorCode::Os, err), path);
  }
  if (S_ISDIR(st.st_mode)) {
    throw located(error(Problem::IsDirectory, path, {}, ErrorCode::Os, EISDIR), path);
  }
  // libzip reads an empty file as an empty archive; every other reader refuses it.
  if (st.st_size == 0) throw error(Problem::NotAnArchive);
  int code = 0;
  ::zip* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) throw located(library_error(Problem::OpenFile, code, errno, path), path);
  // From here the Archive owns `za`, so an exception below discards it through the destructor.
  Archive archive(za, path);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    const int err = errno;
    throw located(error(Problem::OpenFile, path, {}, ErrorCode::Os, err), path);
  }
  archive.find_nul_names(
      [&](std::uint64_t offset, void* out, std::uint64_t length) {
        // An empty read succeeds without touching the file, which a header with an empty name
        // relies on. A short read counts as failure.
        return length == 0 || (fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) == 0 &&
                               std::fread(out, 1, length, file.get()) == length);
      },
      static_cast<std::uint64_t>(st.st_size));
  return archive;
}

Archive Archive::open_memory(const void* data, std::size_t size) {
  if (size == 0) throw error(Problem::NotAnArchive);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the data. It is read in place, so the caller must keep it valid
  // and unchanged for as long as the archive is in use.
  zip_source_t* src = zip_source_buffer_create(data, size, 0, &err);
  if (!src) {
    ZipError e = library_error(Problem::ReadBuffer, &err);
    zip_error_fini(&err);
    throw e;
  }
  ::zip* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    // zip_open_from_source takes over the source only when it succeeds; after a failure it still
    // has to be freed here.
    zip_source_free(src);
    ZipError e = library_error(Problem::ReadBuffer, &err);
    zip_error_fini(&err);
    throw e;
  }
  zip_error_fini(&err);
  Archive archive(za, {});
  const auto* bytes = static_cast<const char*>(data);
  archive.find_nul_names(
      [&](std::uint64_t offset, void* out, std::uint64_t length) {
        // Compared in two steps because offset + length could wrap. With size 100 and offset 90, a
        // length of 20 is refused since only 10 bytes are left.
        if (offset > size || length > size - offset) return false;
        if (length != 0) std::memcpy(out, bytes + offset, length);
        return true;
      },
      size);
  return archive;
}

Archive::Archive(Archive&& other) noexcept
    : za_(other.za_), path_(std::move(other.path_)), nul_names_(std::move(other.nul_names_)) {
  // Leaves one owner, so the handle is discarded once; the moved-from archive then counts as
  // closed.
  other.za_ = nullptr;
}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    close();
    za_ = other.za_;
    other.za_ = nullptr;
    path_ = std::move(other.path_);
    nul_names_ = std::move(other.nul_names_);
  }
  return *this;
}

Archive::~Archive() { close(); }

void Archive::close() noexcept {
  // Discarding frees the handle without writing anything back, which suits an archive opened
  // read-only.
  if (za_) zip_discard(za_);
  za_ = nullptr;
}

std::uint64_t Archive::entry_count() const {
  if (!za_) throw error(Problem::Closed, {}, {}, ErrorCode::State);
  const zip_int64_t n = zip_get_num_entries(za_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Entry Archive::entry(std::uint64_t index) const {
  if (!za_) throw error(Problem::Closed, {}, {}, ErrorCode::State);
  zip_stat_t st;
  zip_stat_init(&st);
  // With the strict flag libzip follows the ZIP specification: names not marked as UTF-8 are taken
  // as CP437 and converted.
  if (zip_stat_index(za_, index, ZIP_FL_ENC_STRICT, &st) != 0) {
    throw located(library_error(Problem::ReadEntry, zip_get_error(za_)), path_);
  }
  Entry e;
  e.index = index;
  if (st.valid & ZIP_STAT_NAME) e.name = st.name;
  // Where the stored name holds a NUL byte, libzip's string stops there: "a", NUL, "b" would
  // arrive as "a". The bytes from the directory replace it, unconverted.
  for (const auto& [at, stored] : nul_names_)
    if (at == index) e.name = stored;
  if (st.valid & ZIP_STAT_SIZE) {
    e.size = st.size;
    // When this stays unset, open_member() reads without a size check.
    e.size_known = true;
  }
  if (st.valid & ZIP_STAT_COMP_SIZE) e.compressed_size = st.comp_size;
  e.is_directory = !e.name.empty() && e.name.back() == '/';
  e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za_, index, 0, &opsys, &attributes) == 0) {
    e.external_attributes = attributes;
  }
  return e;
}

std::vector<Entry> Archive::entries(std::uint64_t max_entries) const {
  const std::uint64_t n = entry_count();
  // Tested before the reserve below, so a huge count is refused before memory is taken for it.
  // Exactly max_entries entries still pass.
  if (n > max_entries) {
    throw error(Problem::TooManyEntries, std::to_string(max_entries), {}, ErrorCode::Limit);
  }
  std::vector<Entry> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(entry(i));
  return out;
}

std::optional<Entry> Archive::find(std::string_view name) const {
  // The loop does not stop at the first match, so the last of several entries with one name wins:
  // with matches at 2 and 5, entry 5 is returned.
  std::optional<Entry> found;
  const std::uint64_t n = entry_count();
  for (std::uint64_t i = 0; i < n; ++i) {
    const char* stored = zip_get_name(za_, i, ZIP_FL_ENC_STRICT);
    if (stored && name == stored) found = entry(i);
  }
  return found;
}

ReadResult Archive::read(std::uint64_t index, std::uint64_t limit) const {
  // The stream never inflates past the declared size; reading one byte past the limit tells
  // whether the member is longer.
  MemberStream stream = open_member(index);
  ReadResult result;
  // The largest limit means no limit, and adding one to it would wrap to 0 and read nothing.
  const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  char block[1 << 16];
  std::uint64_t total = 0;
  while (total < want) {
    const std::size_t got =
        stream.read(block, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, want - total)));
    if (got == 0) break;
    // Appends only what still fits the limit. With limit 10 and a member of 25 bytes, 11 are read,
    // 10 are kept, and total 11 sets `truncated`; a member of exactly 10 bytes does not set it.
    result.data.append(block, std::min<std::uint64_t>(got, limit - std::min(limit, total)));
    total += got;
  }
  result.truncated = total > limit;
  return result;
}

MemberStream Archive::open_member(std::uint64_t index) const {
  if (!za_) throw error(Problem::Closed, {}, {}, ErrorCode::State);
  const Entry declared = entry(index);
  zip_file_t* file = zip_fopen_index(za_, index, 0);
  if (!file) throw located(library_error(Problem::OpenMember, zip_get_error(za_)), path_);
  MemberStream stream;
  stream.file_ = file;
  stream.name_ = declared.name;
  stream.path_ = path_;
  // UINT64_MAX stands for an unknown size; MemberStream::read() then neither caps nor checks the
  // length.
  stream.declared_ = declared.size_known ? declared.size : UINT64_MAX;
  return stream;
}

MemberStream Archive::open_stored(std::uint64_t index) const {
  if (!za_) throw error(Problem::Closed, {}, {}, ErrorCode::State);
  const Entry declared = entry(index);
  // This flag makes libzip deliver the bytes as stored, without inflating them, so the bound below
  // is the compressed size.
  zip_file_t* file = zip_fopen_index(za_, index, ZIP_FL_COMPRESSED);
  if (!file) throw located(library_error(Problem::OpenMember, zip_get_error(za_)), path_);
  MemberStream stream;
  stream.file_ = file;
  stream.name_ = declared.name;
  stream.path_ = path_;
  stream.declared_ = declared.compressed_size;
  return stream;
}

MemberStream::MemberStream(MemberStream&& other) noexcept
    : file_(other.file_), name_(std::move(other.name_)), path_(std::move(other.path_)),
      declared_(other.declared_), total_(other.total_) {
  other.file_ = nullptr;
}

MemberStream& MemberStream::operator=(MemberStream&& other) noexcept {
  if (this != &other) {
    // The stream's own handle is closed before the other's is taken over, or it would be lost.
    close();
    file_ = other.file_;
    other.file_ = nullptr;
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    declared_ = other.declared_;
    total_ = other.total_;
  }
  return *this;
}

MemberStream::~MemberStream() { close(); }

void MemberStream::close() noexcept {
  if (file_) zip_fclose(file_);
  file_ = nullptr;
}

std::size_t MemberStream::read(char* buffer, std::size_t size) {
  if (!file_) throw error(Problem::Closed, {}, {}, ErrorCode::State);
  // Ask for one byte past the declared size at most, so that an overlong member shows itself
  // without inflating more of it.
  std::uint64_t room = size;
  // The test also keeps declared_ + 1 from wrapping to 0. With 10 bytes declared and 100 asked
  // for, the first call has room for 11; once 10 are read, room is 1, just enough to meet the end
  // or an extra byte.
  if (declared_ != UINT64_MAX) {
    room = std::min<std::uint64_t>(room, declared_ + 1 - std::min(total_, declared_ + 1));
  }
  std::size_t done = 0;
  // zip_fread may return fewer bytes than asked for, so it is repeated until the room is used up
  // or the data ends. A result of 0 for a nonzero `size` therefore means the end of the member.
  while (done < room) {
    const zip_int64_t got = zip_fread(file_, buffer + done, room - done);
    if (got < 0) throw located(library_error(Problem::ReadMember, zip_file_get_error(file_)), path_);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    total_ += static_cast<std::uint64_t>(got);
  }
  // By now the extra byte may already be in `buffer`; the caller gets the exception and no count.
  if (total_ > declared_) throw error(Problem::LargerThanDeclared, name_);
  return done;
}

bool is_safe_member_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  // Whole parts are compared, so "a/../b" is refused while "a/..b" passes. Empty parts pass too:
  // for "dir/" the last round starts at the end of the name, finds an empty part and leaves the
  // loop.
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    const std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace varnu::zip
