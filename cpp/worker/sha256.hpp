#pragma once
// SHA-256 of a file, for the source fingerprint the worker reports ("sha256:" and lower-case hex).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnu::worker {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  std::string hex();  // finishes the digest

 private:
  void block(const unsigned char* p);
  std::uint32_t h_[8];
  unsigned char buf_[64];
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

// Opens a source package for reading without waiting on a pipe or device; what is not a
// regular file, or holds more than `limit` bytes, is refused before a byte is read.
int open_source(const std::string& path, std::uint64_t limit);
// Reads the source in 1 MiB pieces, never more than `limit` bytes (a file that grows past it is
// refused); an unreadable file throws varnu::Error.
std::string file_fingerprint(const std::string& path, std::uint64_t limit);

}  // namespace varnu::worker
