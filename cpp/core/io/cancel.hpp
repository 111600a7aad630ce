#pragma once
// The one cancellation of the engines. A pass that may be stopped asks, at its own coarse points
// (per line, row, value, member or chunk), either a poll the caller gives it or an atomic flag
// another thread sets; once asked to stop it throws Cancelled, an engine error like every other,
// which the caller turns into its own cancellation (the Python bindings: the event's own error).

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace varnu::io {

class Cancelled : public Error {
 public:
  explicit Cancelled(std::string what = "the pass was cancelled") : Error(ErrorCode::Cancelled, std::move(what)) {}
};

// Asked at each of a pass's cancellation points; true stops the pass. An empty poll never stops.
using CancelPoll = std::function<bool()>;

inline void poll(const CancelPoll& cancelled) {
  if (cancelled && cancelled()) throw Cancelled();
}

inline void poll(const std::atomic<bool>& cancelled) {
  if (cancelled.load(std::memory_order_relaxed)) throw Cancelled();
}

}  // namespace varnu::io
