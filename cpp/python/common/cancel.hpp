#pragma once
// The cancellation event of an export or regeneration, seen from a pass that runs without the
// GIL: each poll asks the event (taking the GIL for it) until it is set, and a set event stays
// set. The pass stops by throwing Cancelled; the binding turns that into the event's own
// cancellation error once the GIL is back (raise()). For coarse polls: per member, chunk, row
// batch or row.

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <utility>

namespace varnu::pybind {

struct Cancelled {};

class CancelFlag {
 public:
  // `every`: the event is asked at the first poll and then at every `every`-th, for passes that
  // poll per row or per parsed entry.
  explicit CancelFlag(pybind11::object event, unsigned every = 1) : event_(std::move(event)), every_(every) {}
  void poll() {
    if (event_.is_none()) return;
    if (!set_ && count_++ % every_ == 0) {
      pybind11::gil_scoped_acquire gil;
      set_ = event_.attr("is_set")().cast<bool>();
    }
    if (set_) throw Cancelled{};
  }
  [[noreturn]] void raise() const {
    pybind11::module_::import("varnu.io.atomic").attr("raise_if_cancelled")(event_);
    throw std::logic_error("cancelled pass whose event is not set");
  }

 private:
  pybind11::object event_;
  unsigned every_;
  unsigned count_ = 0;
  bool set_ = false;
};

}  // namespace varnu::pybind
