// The incremental JSON stream reader over a Python text stream.
//
// The reader runs on code points converted from each chunk the stream returns. Calls that may
// span chunks (skipping and capturing values) release the GIL after their first refill and
// take it back only to read the next chunk.

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <string>

#include "common/json_errors.hpp"
#include "core/json/stream_reader.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vj = varnu::json;
namespace vb = varnu::pybind;

namespace {

class PyTextSource final : public vj::ChunkSource {
 public:
  explicit PyTextSource(py::object stream) : stream_(std::move(stream)), chunk_(py::str("")) {}

  void read(std::u32string& out, std::size_t max_chars) override {
    if (saved_) {
      PyEval_RestoreThread(saved_);
      saved_ = nullptr;
    }
    py::object result = stream_.attr("read")(max_chars);
    if (!PyUnicode_Check(result.ptr())) vb::raise_type_error("str", result);
    vb::to_code_points(result, out);
    chunk_ = std::move(result);
    if (may_release_) saved_ = PyEval_SaveThread();
  }

  const py::object& chunk() const { return chunk_; }

  // While alive, the GIL is let go after each chunk is read and taken back at the end.
  class ReleaseAfterRefill {
   public:
    explicit ReleaseAfterRefill(PyTextSource& source) : source_(source) {
      source_.may_release_ = true;
    }
    ~ReleaseAfterRefill() {
      source_.may_release_ = false;
      if (source_.saved_) {
        PyEval_RestoreThread(source_.saved_);
        source_.saved_ = nullptr;
      }
    }
    ReleaseAfterRefill(const ReleaseAfterRefill&) = delete;
    ReleaseAfterRefill& operator=(const ReleaseAfterRefill&) = delete;

   private:
    PyTextSource& source_;
  };

 private:
  py::object stream_;
  py::object chunk_;
  PyThreadState* saved_ = nullptr;
  bool may_release_ = false;
};

class JsonStreamReader {
 public:
  explicit JsonStreamReader(py::object stream)
      : source_(std::move(stream)), reader_(source_) {
    py::module_ json = py::module_::import("json");
    // The standard decoder's own scanner: what json.loads runs, without its re-checks of a
    // text that is known to start at a value and end where the value ends.
    scan_once_ = json.attr("_default_decoder").attr("scan_once");
    decode_error_ = json.attr("JSONDecodeError");
  }

  void skip_whitespace() {
    guarded([&] { reader_.skip_whitespace(); });
  }

  py::object peek() {
    std::optional<char32_t> c;
    guarded([&] { c = reader_.peek(); });
    if (!c) return py::none();
    return vb::to_str(std::u32string(1, *c));
  }

  py::str take() {
    char32_t c = 0;
    guarded([&] { c = reader_.take(); });
    return vb::to_str(std::u32string(1, c));
  }

  void expect(const py::object& expected) {
    if (PyUnicode_Check(expected.ptr()) && PyUnicode_GET_LENGTH(expected.ptr()) == 1) {
      const char32_t c = PyUnicode_READ_CHAR(expected.ptr(), 0);
      guarded([&] { reader_.expect(c); });
      return;
    }
    // Not one character: nothing taken can equal it.
    const std::string shown = py::repr(expected).cast<std::string>();
    guarded([&] { reader_.expect_shown(shown); });
  }

  py::object read_member_name() {
    guarded([&] { reader_.check_member_name(); });
    return read_value();
  }

  py::object read_value() {
    std::string raw;
    guarded([&] {
      PyTextSource::ReleaseAfterRefill release(source_);
      raw = reader_.read_raw_value();
    });
    // A string without escapes or control characters decodes to its inner text.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' && plain_string(raw)) {
      return vb::to_str(std::string_view(raw).substr(1, raw.size() - 2));
    }
    return decode(vb::to_str(raw));
  }

  py::str read_raw_value() {
    std::string raw;
    guarded([&] {
      PyTextSource::ReleaseAfterRefill release(source_);
      raw = reader_.read_raw_value();
    });
    return vb::to_str(raw);
  }

  void skip_value(const py::object& depth) {
    if (!PyLong_Check(depth.ptr())) vb::raise_type_error("int", depth);
    int overflow = 0;
    long long d = PyLong_AsLongLongAndOverflow(depth.ptr(), &overflow);
    if (overflow > 0) d = LLONG_MAX;
    if (overflow < 0) d = LLONG_MIN;
    guarded([&] {
      PyTextSource::ReleaseAfterRefill release(source_);
      reader_.skip_value(d);
    });
  }

  void ensure_finished() {
    guarded([&] { reader_.ensure_finished(); });
  }

  [[noreturn]] void fail(const py::object& message) {
    const std::string text = py::str(message).cast<std::string>();
    guarded([&] { reader_.fail(text); });
    throw std::logic_error("unreachable");
  }

 private:
  static bool plain_string(const std::string& raw) {
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(raw[i]);
      if (c == '\\' || c == '"' || c < 0x20) return false;
    }
    return true;
  }

  // json.loads(text), with a decoding failure raised again against the captured text.
  py::object decode(const py::str& text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == 0xFEFF) {
      raise_decode_error(py::str("Unexpected UTF-8 BOM (decode using utf-8-sig)"), text,
                         py::int_(0));
    }
    py::object value;
    Py_ssize_t end = 0;
    try {
      py::tuple result = scan_once_(text, 0);
      value = result[0];
      end = result[1].cast<Py_ssize_t>();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_StopIteration)) {
        raise_decode_error(py::str("Expecting value"), text, e.value().attr("value"));
      }
      if (!e.matches(decode_error_)) throw;
      py::object error = e.value();
      raise_decode_error(error.attr("msg"), text, error.attr("pos"));
    }
    if (end != length) raise_decode_error(py::str("Extra data"), text, py::int_(end));
    return value;
  }

  [[noreturn]] void raise_decode_error(const py::object& msg, const py::str& doc,
                                       const py::object& pos) {
    vb::raise(decode_error_(msg, doc, pos));
  }

  // Every engine call runs here. The engine state is not shared safely between threads (the GIL
  // is let go while scanning and while the stream reads), so a second caller is refused. Its two
  // errors stay here rather than in a host form: both are made from the caller's own chunk (the
  // JSONDecodeError's document, the slice whose encoding fails), which only this reader holds.
  template <class F>
  void guarded(F&& body) {
    vb::Busy busy(busy_, "JSON stream reader is already in use");
    try {
      body();
    } catch (const vj::StreamError& e) {
      raise_stream_error(e);
    } catch (const vj::UnencodableFragment& e) {
      // Encoding the same slice raises the host's own UnicodeEncodeError.
      py::object fragment = source_.chunk()[py::slice(static_cast<Py_ssize_t>(e.begin()),
                                                      static_cast<Py_ssize_t>(e.end()), 1)];
      fragment.attr("encode")("utf-8");
      throw std::logic_error("a lone surrogate was expected in the captured fragment");
    }
  }

  [[noreturn]] void raise_stream_error(const vj::StreamError& e) {
    vb::raise_json_stream_error(e, source_.chunk());
  }

  PyTextSource source_;
  vj::StreamReader reader_;
  py::object scan_once_;
  py::object decode_error_;
  vb::BusyFlag busy_;
};

void bind_json_stream(py::module_& m) {
  vb::NativeClass<JsonStreamReader>(m, "JsonStreamReader",
                                    "Incremental JSON pull reader over a text stream.")
      .def(py::init<py::object>(), py::arg("stream"))
      .def("skip_whitespace", &JsonStreamReader::skip_whitespace)
      .def("peek", &JsonStreamReader::peek)
      .def("take", &JsonStreamReader::take)
      .def("expect", &JsonStreamReader::expect, py::arg("expected"))
      .def("read_member_name", &JsonStreamReader::read_member_name)
      .def("read_value", &JsonStreamReader::read_value)
      .def("read_raw_value", &JsonStreamReader::read_raw_value)
      .def("skip_value", &JsonStreamReader::skip_value, py::arg("depth") = 0)
      .def("ensure_finished", &JsonStreamReader::ensure_finished)
      .def("fail", &JsonStreamReader::fail, py::arg("message"));
  m.attr("JSON_READ_CHUNK_CHARS") = vj::kReadChunkChars;
  m.attr("JSON_MAX_CAPTURE_BYTES") = vj::kMaxCaptureBytes;
  m.attr("JSON_MAX_DEPTH") = vj::kMaxJsonDepth;
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_json_stream);
