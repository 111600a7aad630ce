#pragma once
// Units read ahead on a worker thread: the file is lexed, its entries mapped and their ids
// registered while the caller turns the previous units into its own objects. Units come out in
// file order, and an error comes out after every unit before it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/formats/po/units.hpp"

namespace varnu::po {

// Units per hand-over, and the text bytes after which a hand-over (or a caller's batch) is cut
// short, so a file of huge entries holds a few of them at a time, not a batch of them.
inline constexpr std::size_t kPrefetchUnits = 512;
inline constexpr std::size_t kBatchBytes = 16 * 1024 * 1024;
// Hand-overs waiting at most.
inline constexpr std::size_t kPrefetchDepth = 2;

// The bytes of text a unit holds of its own (texts shared by plural forms count at form 0).
std::size_t unit_bytes(const Unit& unit) noexcept;

class UnitPrefetcher {
 public:
  // `stream` must have been started and outlive the prefetcher; nothing else may use it until
  // `stop` returned.
  explicit UnitPrefetcher(UnitStream& stream);
  ~UnitPrefetcher();
  UnitPrefetcher(const UnitPrefetcher&) = delete;
  UnitPrefetcher& operator=(const UnitPrefetcher&) = delete;

  // Appends the next units to `out`, at most `limit` of them and fewer once their text passes
  // kBatchBytes; fewer also at the end. Returns the error that ended the file once the units
  // before it were taken; the stream is finished then.
  std::exception_ptr take(std::vector<Unit>& out, std::size_t limit);

  // True once the end of the file (or its error) was taken.
  bool finished() const noexcept { return finished_; }

  // Stops the worker and waits for it.
  void stop() noexcept;

 private:
  struct Chunk {
    std::vector<Unit> units;
    std::exception_ptr error;
    bool last = false;
  };

  void run();

  UnitStream& stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  bool stopping_ = false;
  bool finished_ = false;  // the last chunk was taken
  Chunk current_;
  std::size_t current_at_ = 0;
  std::thread worker_;
};

}  // namespace varnu::po
