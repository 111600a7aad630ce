#pragma once
// Joining a reader's read-ahead thread from wherever the reader is closed: with the GIL held (a
// call from Python) it is released for the wait, since the thread may be waiting for room that
// only the host's side frees; without it (a destructor run elsewhere) the thread is joined as is.

#include <pybind11/pybind11.h>

#include <Python.h>

#include <thread>

namespace varnu::pybind {

inline void join_read_ahead(std::thread& thread) {
  if (!thread.joinable()) return;
  if (PyGILState_Check()) {
    pybind11::gil_scoped_release release;
    thread.join();
  } else {
    thread.join();
  }
}

}  // namespace varnu::pybind
