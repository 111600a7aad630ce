// XLIFF and TMX regeneration for Python callers: the original read and the copy written here,
// without the GIL; Python is asked once per record (with the GIL) which texts replace which
// targets. Cancellation reaches the pass as an atomic flag, refreshed from the event at every
// record and every few thousand parser events, and polled at every event.

#include <pybind11/pybind11.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/path.hpp"
#include "common/text.hpp"
#include "core/formats/tmx/regen.hpp"
#include "core/formats/xliff/regen.hpp"
#include "core/io/sink.hpp"
#include "core/xml/rewriter.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;

namespace {

// Thrown through the core when the pass must stop for a reason Python holds: the event was
// set, or a callback raised (its exception is kept until the GIL is back).
struct Stopped {};

class Pass {
 public:
  static constexpr unsigned kEventsPerRefresh = 4096;

  explicit Pass(py::object cancellation) : cancellation_(std::move(cancellation)) {}
  ~Pass() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }

  // The pass runs on the calling thread without the GIL; the callbacks take it back through
  // that thread's own state, the cheapest way there is (once per record).
  void release() { saved_ = PyEval_SaveThread(); }
  void restore() {
    PyEval_RestoreThread(saved_);
    saved_ = nullptr;
  }
  class Held {
   public:
    explicit Held(Pass& pass) : pass_(pass) { pass_.restore(); }
    ~Held() { pass_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Pass& pass_;
  };

  // Before every event, without the GIL.
  void poll() {
    if (cancelled_.load(std::memory_order_relaxed)) throw Stopped{};
    if (cancellation_.is_none() || ++events_ % kEventsPerRefresh != 0) return;
    Held gil(*this);
    refresh();
    if (cancelled_.load(std::memory_order_relaxed)) throw Stopped{};
  }

  // With the GIL: the event's state into the flag; a failing is_set() stops the pass.
  void refresh() {
    if (cancellation_.is_none()) return;
    try {
      if (cancellation_.attr("is_set")().cast<bool>()) cancelled_.store(true);
    } catch (py::error_already_set& e) {
      keep(e);
    }
  }

  // Runs `body` (which calls Python) with the GIL; a Python error is kept and stops the pass.
  template <class F>
  auto call(F&& body) -> decltype(body()) {
    Held gil(*this);
    refresh();
    if (cancelled_.load()) throw Stopped{};
    try {
      return body();
    } catch (py::error_already_set& e) {
      keep(e);
    }
  }

  // After the pass, with the GIL: the kept error, or the cancellation error.
  [[noreturn]] void raise_stop() {
    if (type_ != nullptr) {
      PyErr_Restore(type_, value_, traceback_);
      type_ = value_ = traceback_ = nullptr;
      throw py::error_already_set();
    }
    py::module_::import("varnu.io.atomic").attr("raise_if_cancelled")(cancellation_);
    throw std::logic_error("regeneration stopped without a cause");
  }

 private:
  [[noreturn]] void keep(py::error_already_set& e) {
    e.restore();
    PyErr_Fetch(&type_, &value_, &traceback_);
    throw Stopped{};
  }

  py::object cancellation_;
  PyThreadState* saved_ = nullptr;
  std::atomic<bool> cancelled_{false};
  unsigned events_ = 0;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

std::string text_of(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) vb::raise_type_error(what, value);
  return std::string(vb::utf8_view(value));
}

std::optional<std::string> optional_text_of(py::handle value, const char* what) {
  if (value.is_none()) return std::nullopt;
  return text_of(value, what);
}

py::object optional_str(const std::optional<std::string>& value) {
  if (!value) return py::none();
  return vb::to_str(*value);
}

class TmxLookup final : public varnu::tmx::RegenLookup {
 public:
  TmxLookup(Pass& pass, py::object resolve) : pass_(pass), resolve_(std::move(resolve)) {}

  bool replacements(const std::string& unit_id, const std::vector<std::string>& languages,
                    std::vector<std::optional<std::string>>& out) override {
    return pass_.call([&] {
      py::list names(languages.size());
      for (std::size_t i = 0; i < languages.size(); ++i) names[i] = vb::to_str(languages[i]);
      const py::object result = resolve_(vb::to_str(unit_id), names);
      if (result.is_none()) return false;
      if (!PyList_Check(result.ptr())) vb::raise_type_error("list", result);
      const py::list texts = result.cast<py::list>();
      for (std::size_t i = 0; i < out.size() && i < texts.size(); ++i)
        out[i] = optional_text_of(texts[i], "str or None");
      return true;
    });
  }

 private:
  Pass& pass_;
  py::object resolve_;
};

class XliffLookup final : public varnu::xliff::RegenLookup {
 public:
  XliffLookup(Pass& pass, py::object resolve) : pass_(pass), resolve_(std::move(resolve)) {}

  bool target(const std::string& unit_id, const std::optional<std::string>& file_language,
              varnu::xliff::TargetContent& out) override {
    return pass_.call([&] {
      // A file's language is one str for all its units.
      if (file_language != language_) {
        language_ = file_language;
        language_str_ = optional_str(file_language);
      }
      const py::object result = resolve_(vb::to_str(unit_id), language_str_);
      if (result.is_none()) return false;
      // A text alone is the whole target; a pair carries the target's pieces too.
      if (PyUnicode_Check(result.ptr())) {
        out.text = text_of(result, "str");
        return true;
      }
      if (!PyTuple_Check(result.ptr()) || PyTuple_GET_SIZE(result.ptr()) != 2) vb::raise_type_error("tuple", result);
      const py::tuple pair = result.cast<py::tuple>();
      out.text = text_of(pair[0], "str");
      const py::handle pieces = pair[1];
      if (pieces.is_none()) return true;
      out.has_pieces = true;
      for (const py::handle piece : pieces.cast<py::list>()) out.pieces.push_back(piece_of(piece));
      return true;
    });
  }

 private:
  static varnu::xliff::TargetPiece piece_of(py::handle piece) {
    varnu::xliff::TargetPiece out;
    if (PyUnicode_Check(piece.ptr())) {
      out.text = text_of(piece, "str");
      return out;
    }
    const py::tuple code = piece.cast<py::tuple>();
    out.is_code = true;
    if (!code[0].is_none()) out.code.name = text_of(code[0], "str");
    for (const py::handle attribute : code[1].cast<py::tuple>()) {
      const py::tuple pair = attribute.cast<py::tuple>();
      out.code.attributes.emplace_back(text_of(pair[0], "str"), text_of(pair[1], "str"));
    }
    out.code.text = optional_text_of(code[2], "str or None");
    return out;
  }

  Pass& pass_;
  py::object resolve_;
  std::optional<std::string> language_;
  py::object language_str_ = py::none();
};

// Rewrites the XLIFF or TMX file `source` into the open descriptor `fd` (the atomic output's
// temporary file), asking `resolve` once per record.
void xml_regen(const py::object& source, int fd, const std::string& kind, const py::object& resolve,
               const py::object& cancellation) {
  const vb::FsPath path = vb::fs_path(source);
  if (kind != "tmx" && kind != "xliff") throw std::invalid_argument("unknown regeneration kind: " + kind);
  const std::string label = (kind == "tmx" ? "TMX file '" : "XLIFF file '") + path.native + "'";
  Pass pass(cancellation);
  TmxLookup tmx(pass, resolve);
  XliffLookup xliff(pass, resolve);
  varnu::io::FdSink sink(fd, false);
  const std::function<void()> poll = [&pass] { pass.poll(); };
  bool stopped = false;
  pass.release();
  try {
    if (kind == "tmx") varnu::tmx::regenerate(path.native, label, sink, tmx, poll);
    else varnu::xliff::regenerate(path.native, label, sink, xliff, poll);
  } catch (const Stopped&) {
    stopped = true;
  } catch (...) {
    pass.restore();
    throw;
  }
  pass.restore();
  if (stopped) pass.raise_stop();
}

void bind_xml_regen(py::module_& m) {
  m.def("xml_regen", &xml_regen, py::arg("source"), py::arg("fd"), py::arg("kind"), py::arg("resolve"),
        py::arg("cancellation"));
  m.attr("XML_REGEN_MAX_RECORD_ELEMENTS") = varnu::xml::kMaxRecordElements;
  m.attr("XML_REGEN_MAX_RECORD_CHARACTERS") = varnu::xml::kMaxRecordCharacters;
  m.attr("XML_REGEN_MAX_EPILOG_BYTES") = varnu::xml::kMaxEpilogBytes;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_xml_regen);
