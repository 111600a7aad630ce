/*
 * Reads a UnitStream on a worker thread and passes its units to the caller in chunks through a
 * bounded queue. run() fills a chunk without holding the lock, then waits for room; take() empties
 * current_, which the worker never touches, before it pops the next chunk. mutex_ guards queue_
 * and stopping_, and one condition variable wakes both sides. The chunk marked last ends the
 * worker and carries the stream's error, if there was one.
 */
#include "core/formats/po/prefetch.hpp"

namespace varnu::po {

std::size_t unit_bytes(const Unit& unit) noexcept {
  std::size_t n = unit.id.size() + unit.source.size() + (unit.target ? unit.target->size() : 0);
  for (const auto& c : unit.comments) n += c.text.size();
  for (const auto& [k, v] : unit.extensions) n += k.size() + v.size();
  if (unit.plural && unit.gettext_index == 0) {
    n += unit.plural->msgid.size() + unit.plural->msgid_plural.size();
    for (const auto& [k, v] : unit.plural->extensions) n += k.size() + v.size();
  }
  return n;
}

UnitPrefetcher::UnitPrefetcher(UnitStream& stream) : stream_(stream) {
  current_.last = false;
  worker_ = std::thread([this] { run(); });
}

UnitPrefetcher::~UnitPrefetcher() { stop(); }

// The worker looks at stopping_ only after filling a chunk, so this can wait for that much
// reading. A second call finds nothing to join.
void UnitPrefetcher::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void UnitPrefetcher::run() {
  while (true) {
    Chunk chunk;
    std::size_t bytes = 0;
    try {
      Unit unit;
      while (chunk.units.size() < kPrefetchUnits && bytes < kBatchBytes) {
        if (!stream_.next(unit)) {
          chunk.last = true;
          break;
        }
        bytes += unit_bytes(unit);
        chunk.units.push_back(std::move(unit));
        unit = Unit();
      }
    } catch (...) {
      chunk.error = std::current_exception();
      chunk.last = true;
    }
    std::unique_lock lock(mutex_);
    // Two chunks queued, one waiting here and one in current_ make at most 4 * 512 = 2048 units
    // held.
    changed_.wait(lock, [this] { return stopping_ || queue_.size() < kPrefetchDepth; });
    if (stopping_) return;
    const bool last = chunk.last;
    queue_.push_back(std::move(chunk));
    lock.unlock();
    changed_.notify_all();
    if (last) return;
  }
}

std::exception_ptr UnitPrefetcher::take(std::vector<Unit>& out, std::size_t limit) {
  std::size_t bytes = 0;
  while (out.size() < limit && bytes < kBatchBytes) {
    if (current_at_ < current_.units.size()) {
      bytes += unit_bytes(current_.units[current_at_]);
      out.push_back(std::move(current_.units[current_at_++]));
      continue;
    }
    // If `limit` is met by the very last unit, finished_ turns true only on the next call.
    if (current_.last) {
      finished_ = true;
      std::exception_ptr error = current_.error;
      current_.error = nullptr;
      return error;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return nullptr;  // stopped
    current_ = std::move(queue_.front());
    queue_.pop_front();
    current_at_ = 0;
    lock.unlock();
    changed_.notify_all();
  }
  return nullptr;
}

}  // namespace varnu::po
