#pragma once
// The one poller of the bindings: the cancellation event of an export or regeneration, seen from
// a native loop. Each poll asks the event (taking the GIL for it when the pass runs without it)
// until it is set, and a set event stays set; the pass stops by throwing varnu::io::Cancelled,
// which raise() turns into the event's own cancellation error once the GIL is back, or the one
// table of engine errors where it leaves a binding on its own.
//
// The event's answer is read as the Python side's check reads it: True or False. Any other
// answer stops the pass too, and raise() then raises what that check raises for it.

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <utility>

#include "core/io/cancel.hpp"

namespace varnu::pybind {

using varnu::io::Cancelled;

class CancelFlag {
 public:
  // `every`: the event is asked at the first poll and then at every `every`-th, for passes that
  // poll per row or per parsed entry.
  explicit CancelFlag(pybind11::object event, unsigned every = 1) : event_(std::move(event)), every_(every) {}

  // Whether there is an event to ask at all.
  bool active() const { return !event_.is_none(); }
  // Whether the event is set, for a loop that stops on its own terms.
  bool requested() {
    if (set_ || event_.is_none()) return set_;
    if (count_++ % every_ != 0) return false;
    if (PyGILState_Check()) {
      set_ = ask();
    } else {
      pybind11::gil_scoped_acquire gil;
      set_ = ask();
    }
    return set_;
  }
  // Throws Cancelled once the event is set.
  void poll() {
    if (requested()) throw Cancelled();
  }
  // The poll as an engine takes it.
  varnu::io::CancelPoll function() {
    return [this] { return requested(); };
  }
  // Raises the event's own cancellation error (with the GIL held).
  [[noreturn]] void raise() const {
    pybind11::module_::import("varnu.io.atomic").attr("raise_if_cancelled")(event_);
    throw std::logic_error("cancelled pass whose event is not set");
  }

 private:
  bool ask() const {
    const pybind11::object state = event_.attr("is_set")();
    return state.ptr() != Py_False;
  }

  pybind11::object event_;
  unsigned every_;
  unsigned count_ = 0;
  bool set_ = false;
};

}  // namespace varnu::pybind
