#pragma once
// The request loop of the Office worker: HELLO answered by READY, then extraction and
// reinsertion requests, one at a time, for as long as input lasts. Input and output are
// abstract so that tests and the fuzzer drive the same loop from memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/office/unit_payload.hpp"
#include "worker/frames.hpp"

namespace varnu::worker {

// Every failure the worker cannot put more precisely: a fault of its own, not of the package or
// of the client.
inline constexpr std::string_view kInternalError = "Office worker internal error";
inline constexpr std::uint64_t kStartupFrameLimit = 16777216;
inline constexpr std::size_t kPayloadChunk = 1 << 20;

class Input {
 public:
  virtual ~Input() = default;
  // Up to `n` bytes; 0 only at the end of input.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

// One translation as the client sent it.
struct Translation {
  std::string unit_id, source, target;
  std::vector<std::pair<std::string, std::string>> extensions;
};

struct ReinsertRequest {
  std::string format, source_path, output_path;
  std::string target_locale;
  bool has_target_locale = false;
};

struct WarningRecord {
  std::string code, message, unit_id, part;
};

struct ReinsertOutcome {
  std::uint64_t units_written = 0;
  std::string source_fingerprint;
  std::uint64_t output_bytes = 0;
  std::vector<WarningRecord> warnings;
};

// What a request has on disk while it runs, for the termination handler to remove: the output
// being written, and the translation spool's directory with its database.
void set_pending_output(const std::string& path) noexcept;
void clear_pending_output() noexcept;
void set_pending_spool(const std::string& directory, const std::string& database) noexcept;
void clear_pending_spool() noexcept;
void remove_pending_output() noexcept;  // async-signal-safe: removes all of them

struct Options;

class Worker {
 public:
  using Log = std::function<void(std::string_view)>;
  Worker(Input& in, Output& out, Log log) : in_(in), out_(out), log_(std::move(log)) {}
  // Serves until the end of input; the exit status: 0 at a clean end, non-zero after a fault of
  // the stream (an ERROR frame went out first when the stream was still in step).
  int serve();

 private:
  enum class Read : std::uint8_t { Frame, End, Failed };
  // With `plain`: a TRANSLATION_UNIT frame whose payload is of the plain form has its texts read
  // into `*plain` and its payload left unparsed (`*taken` true); any other goes through the full
  // JSON reading, with its faults.
  Read read_frame(Frame& frame, std::uint64_t limit, office::TranslationPayload* plain = nullptr,
                  bool* taken = nullptr);
  bool read_exact(char* buf, std::size_t n, std::size_t& got);
  // A TRANSLATION_BATCH payload of the plain form into `batch_` (its first `batch_size_`).
  bool read_plain_batch(std::string_view payload);
  int fail(const RequestId* id, std::string_view message);
  void send(std::uint16_t type, const RequestId& id, const Value& payload);
  void send_text(std::uint16_t type, const RequestId& id, std::string_view payload);
  void send_error(const RequestId& id, std::string_view message);
  void extract(const Frame& request);
  int reinsert(const Frame& request);

  Input& in_;
  Output& out_;
  Log log_;
  std::uint64_t frame_limit_ = kStartupFrameLimit;
  std::vector<office::TranslationPayload> batch_;
  std::size_t batch_size_ = 0;
};

// The one-shot self test: a built-in package extracted and rewritten; returns 0 when both give
// what they should, with a line on `log` otherwise.
int self_test(const Worker::Log& log);

std::string python_repr(std::string_view utf8);

}  // namespace varnu::worker
