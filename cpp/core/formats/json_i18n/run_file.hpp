#pragma once
// Records of a spool's run file, read from any offset through a window of the file's bytes. A
// record starts with its whole size as 8 bytes (native order: the file never leaves the run).

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

// Record fields: fixed-size numbers as their bytes, texts as an 8-byte size and the bytes, an
// optional text as a flag byte first. The readers take from the front of `in`.
template <class T>
void put_raw(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}
inline void put_text(std::string& out, std::string_view text) {
  put_raw<std::uint64_t>(out, text.size());
  out.append(text);
}
inline void put_optional(std::string& out, std::optional<std::string_view> text) {
  out.push_back(text ? '\1' : '\0');
  if (text) put_text(out, *text);
}
template <class T>
T get_raw(std::string_view& in) {
  T value;
  std::memcpy(&value, in.data(), sizeof(T));
  in.remove_prefix(sizeof(T));
  return value;
}
inline std::string_view get_text(std::string_view& in) {
  const auto size = static_cast<std::size_t>(get_raw<std::uint64_t>(in));
  const std::string_view text = in.substr(0, size);
  in.remove_prefix(size);
  return text;
}
inline std::optional<std::string_view> get_optional(std::string_view& in) {
  const char flag = in.front();
  in.remove_prefix(1);
  if (flag == '\0') return std::nullopt;
  return get_text(in);
}

}  // namespace varnu::json_i18n
