#pragma once
// The one concurrency guard of native objects. An engine's state is not shared safely between
// threads (the GIL is let go while a file is read or scanned), so a second caller is refused
// while the first is inside, instead of racing it.

#include <atomic>
#include <stdexcept>

namespace varnu::pybind {

class BusyFlag {
 public:
  bool held() const noexcept { return held_.load(); }

 private:
  friend class Busy;
  std::atomic<bool> held_{false};
};

// Holds `flag` for its lifetime; RuntimeError(`message`) when another caller holds it.
class Busy {
 public:
  Busy(BusyFlag& flag, const char* message) : flag_(flag) {
    if (flag_.held_.exchange(true)) throw std::runtime_error(message);
  }
  ~Busy() { flag_.held_.store(false); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  BusyFlag& flag_;
};

}  // namespace varnu::pybind
