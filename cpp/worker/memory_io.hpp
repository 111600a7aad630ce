#pragma once
// The request loop over bytes in memory: the self test and the tests feed it frames this way
// and read its answer back frame by frame.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "worker/worker.hpp"

namespace varnu::worker {

// `step` bounds each read, to exercise frames that arrive in pieces.
class MemoryInput final : public Input {
 public:
  explicit MemoryInput(std::string bytes, std::size_t step = SIZE_MAX) : bytes_(std::move(bytes)), step_(step) {}
  std::size_t read(char* buf, std::size_t n) override {
    const std::size_t take = std::min({n, step_, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

class MemoryOutput final : public Output {
 public:
  void write(std::string_view b) override { bytes += b; }
  void flush() override {}
  std::string bytes;
};

// The whole frames of an answer, in order.
inline std::vector<Frame> frames_of(const std::string& bytes) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (bytes.size() - at >= kHeaderBytes) {
    Frame f;
    f.header = decode_header(reinterpret_cast<const unsigned char*>(bytes.data() + at));
    at += kHeaderBytes;
    if (bytes.size() - at < f.header.length) break;
    f.payload = parse_json(std::string_view(bytes.data() + at, f.header.length)).value;
    at += f.header.length;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace varnu::worker
