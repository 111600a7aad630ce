// The markup scan of core/xml/markup_limits.hpp for the Python roads that hand a document's bytes
// to lxml: each block read from the source goes through `feed` before the parser sees it, and a
// tag past a limit raises the value error that names the file. A reader that knows the next
// block while the parser reads the current one hands it to `submit`: it is scanned on a thread
// of the check's own, and `wait` gives the outcome before the block goes to the parser.

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/bindings.hpp"
#include "core/xml/markup_limits.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vx = varnu::xml;

namespace {

class MarkupCheck {
 public:
  MarkupCheck(std::string label, bool html)
      : label_(std::move(label)), limits_(html ? vx::MarkupSyntax::Html : vx::MarkupSyntax::Xml) {}

  ~MarkupCheck() {
    if (scanner_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      changed_.notify_all();
      // The thread never takes the interpreter's lock: it may be joined holding it.
      scanner_.join();
    }
  }

  void feed(const py::bytes& chunk) {
    vb::Busy busy(busy_, "markup check is already in use");
    if (submitted_) throw std::runtime_error("markup check has a block submitted: wait for it first");
    const auto [data, size] = bytes_of(chunk);
    {
      py::gil_scoped_release release;
      limits_.admit(data, size);
    }
    raise_if_over();
  }

  void submit(const py::bytes& chunk) {
    vb::Busy busy(busy_, "markup check is already in use");
    if (submitted_) throw std::runtime_error("markup check has a block submitted: wait for it first");
    const auto [data, size] = bytes_of(chunk);
    if (!scanner_.joinable()) {
      try {
        scanner_ = std::thread([this] { scan_submitted(); });
      } catch (const std::system_error&) {
        // No thread to be had: the block is scanned now, and `wait` reports it.
        {
          py::gil_scoped_release release;
          limits_.admit(data, size);
        }
        submitted_ = true;
        scanned_ = true;
        return;
      }
    }
    held_ = chunk;  // kept alive, and unchanged, while the thread reads it
    {
      std::lock_guard lock(mutex_);
      data_ = data;
      size_ = size;
      submitted_ = true;
      scanned_ = false;
    }
    changed_.notify_all();
  }

  void wait() {
    vb::Busy busy(busy_, "markup check is already in use");
    if (!submitted_) return;
    {
      py::gil_scoped_release release;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return scanned_; });
      submitted_ = false;
    }
    held_ = std::nullopt;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    raise_if_over();
  }

 private:
  static std::pair<const char*, std::size_t> bytes_of(const py::bytes& chunk) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
  }

  void raise_if_over() const {
    if (limits_.over()) throw py::value_error(limits_.message(label_));
  }

  void scan_submitted() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || (submitted_ && !scanned_); });
      if (stop_) return;
      lock.unlock();
      try {
        limits_.admit(data_, size_);
      } catch (...) {
        failure_ = std::current_exception();
      }
      lock.lock();
      scanned_ = true;
      changed_.notify_all();
    }
  }

  std::string label_;
  vx::MarkupLimits limits_;  // the thread's alone between a submit and its wait
  vb::BusyFlag busy_;
  std::optional<py::bytes> held_;
  std::thread scanner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool submitted_ = false;
  bool scanned_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
};

void bind_markup_check(py::module_& m) {
  vb::NativeClass<MarkupCheck>(m, "MarkupCheck",
                               "Start tags past the attribute and namespace limits, found in a document "
                               "handed in block by block before its parser reads them.")
      .def(py::init<std::string, bool>(), py::arg("label"), py::arg("html") = false)
      .def("feed", &MarkupCheck::feed, py::arg("chunk"))
      .def("submit", &MarkupCheck::submit, py::arg("chunk"))
      .def("wait", &MarkupCheck::wait);
  m.attr("MARKUP_MAX_ATTRIBUTES_PER_TAG") = vx::kMaxAttributesPerTag;
  m.attr("MARKUP_MAX_NAMESPACES_IN_SCOPE") = vx::kMaxNamespacesInScope;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_markup_check);
