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

// Reads the file in 1 MiB pieces; an unreadable file throws varnu::Error.
std::string file_fingerprint(const std::string& path);

}  // namespace varnu::worker
