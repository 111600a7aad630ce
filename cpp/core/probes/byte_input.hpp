#pragma once
// Byte sources for the detection probes: a buffer in memory or a file read in blocks.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace varnu::probes {

// An operating-system failure (open or read): code Os, the errno value and the file name.
class OsError : public varnu::Error {
 public:
  OsError(int err, std::string filename)
      : varnu::Error(varnu::ErrorCode::Os, "OS error: " + filename, varnu::Position{}, err),
        filename_(std::move(filename)) {
    set_path(filename_);
  }
  const std::string& filename() const noexcept { return filename_; }

 private:
  std::string filename_;
};

class ByteInput {
 public:
  virtual ~ByteInput() = default;
  // Reads up to `n` bytes into `buffer`; 0 at the end. Throws OsError.
  virtual std::size_t read(char* buffer, std::size_t n) = 0;
  // The file read, for messages that name it; empty for bytes in memory.
  virtual const std::string& name() const {
    static const std::string none;
    return none;
  }
};

class MemoryInput final : public ByteInput {
 public:
  explicit MemoryInput(std::string_view data) : data_(data) {}
  std::size_t read(char* buffer, std::size_t n) override;

 private:
  std::string_view data_;
  std::size_t offset_ = 0;
};

class FileInput final : public ByteInput {
 public:
  explicit FileInput(const std::string& path);  // throws OsError
  ~FileInput() override;
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  std::size_t read(char* buffer, std::size_t n) override;
  const std::string& name() const override { return path_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

}  // namespace varnu::probes
