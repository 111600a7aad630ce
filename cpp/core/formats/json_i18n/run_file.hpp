#pragma once
// Records of a spool's run file, read from any offset through a window of the file's bytes. A
// record starts with its whole size as 8 bytes (native order: the file never leaves the run).

#include <cstdint>
#include <string>

namespace varnu::json_i18n {

class RunReader {
 public:
  RunReader(const std::string& path, std::size_t window);  // an Os error when it cannot open
  ~RunReader();
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  // The record at `offset` into `out`; false at the end of the file.
  bool record_at(std::uint64_t offset, std::string& out);
  // Appends `size` bytes at `offset` to `out`; false when the file ends first.
  bool read(std::uint64_t offset, std::uint64_t size, std::string& out);

 private:
  std::size_t pread_all(std::uint64_t offset, char* into, std::size_t size);

  int fd_ = -1;
  std::size_t window_size_;
  std::string window_;
  std::uint64_t start_ = 0;
};

// The size a record starts with.
std::uint64_t record_size(const char* record);

}  // namespace varnu::json_i18n
