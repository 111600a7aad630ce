/*
 * Serves bytes from a memory view or an open file through one read call, where a count of 0 for a
 * nonzero request means the end and file failures become OsError.
 */
#include "core/probes/byte_input.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace varnu::probes {

std::size_t MemoryInput::read(char* buffer, std::size_t n) {
  const std::size_t count = std::min(n, data_.size() - offset_);
  if (count) std::memcpy(buffer, data_.data() + offset_, count);
  offset_ += count;
  return count;
}

FileInput::FileInput(const std::string& path) : path_(path) {
  errno = 0;
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) throw OsError(errno ? errno : EIO, path);
  // fopen accepts a directory on POSIX; reading it is what the host refuses.
  struct stat st{};
  if (::fstat(::fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A constructor that throws never runs the destructor, so the handle is closed here.
    std::fclose(file_);
    file_ = nullptr;
    throw OsError(EISDIR, path);
  }
}

FileInput::~FileInput() {
  if (file_) std::fclose(file_);
}

std::size_t FileInput::read(char* buffer, std::size_t n) {
  const std::size_t count = std::fread(buffer, 1, n, file_);
  // A short count without the error flag is just the end.
  if (count < n && std::ferror(file_)) throw OsError(errno ? errno : EIO, path_);
  return count;
}

}  // namespace varnu::probes
