// The incremental JSON stream reader over a Python text stream.
//
// The reader runs on code points converted from each chunk the stream returns. Calls that may
// span chunks (skipping and capturing values) release the GIL after their first refill and
// take it back only to read the next chunk.

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <string>

#include "core/json/stream_reader.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vj = varnu::json;

namespace {

// Builds a new Python string from code points. CPython copies the data and picks the narrowest
// storage itself, and lone surrogates are kept, so a character from a damaged text can still be
// shown in an error message.
py::str str_from_u32(const std::u32string& s) {
  PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(),
                                          static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

// Replaces the contents of `out` with one char32_t per character of `s`. Because the mapping is
// one to one, an index into `out` is also an index into the Python string, which `guarded` relies
// on when it slices the chunk.
void copy_to_u32(PyObject* s, std::u32string& out) {
#if PY_VERSION_HEX < 0x030C0000
  // Before Python 3.12 a string could exist without its compact form, and the kind and data read
  // below are valid only once it is ready.
  if (PyUnicode_READY(s) < 0) throw py::error_already_set();
#endif
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  out.resize(static_cast<std::size_t>(n));
  char32_t* dst = out.data();
  // The storage width is chosen once, outside the loops. Each unit is already a whole code point,
  // so widening is enough: byte 0xE9 becomes U+00E9.
  if (kind == PyUnicode_1BYTE_KIND) {
    const auto* src = static_cast<const Py_UCS1*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
  } else if (kind == PyUnicode_2BYTE_KIND) {
    const auto* src = static_cast<const Py_UCS2*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    const auto* src = static_cast<const Py_UCS4*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Feeds the engine from the stream's `read` and keeps the latest chunk for error reports. It also
// carries the GIL across calls: `read` may return with the GIL released, and then either the next
// `read` or the end of `ReleaseAfterRefill` takes it back, on the same thread.
class PyTextSource final : public vj::ChunkSource {
 public:
  explicit PyTextSource(py::object stream) : stream_(std::move(stream)), chunk_(py::str("")) {}

  void read(std::u32string& out, std::size_t max_chars) override {
    // The engine may call this while scanning without the GIL, so it is taken back before any
    // Python object is touched. Clearing `saved_` keeps the guard's destructor from restoring it a
    // second time, also when the read below throws.
    if (saved_) {
      PyEval_RestoreThread(saved_);
      saved_ = nullptr;
    }
    py::object result = stream_.attr("read")(max_chars);
    if (!PyUnicode_Check(result.ptr())) {
      py::object error = py::module_::import("varnu._typecheck").attr("type_error")("str", result);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      throw py::error_already_set();
    }
    copy_to_u32(result.ptr(), out);
    // The move matters: it leaves `result` empty, so its destructor, which runs after the GIL is
    // released on the next line, has no reference to drop. The previous chunk is dropped here,
    // still under the GIL.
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
    // Runs on exceptions too. `saved_` is null if no refill happened or the last one failed; the
    // GIL is then already held and must not be restored.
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
  // Non-null exactly while this source has released the GIL.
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
    return str_from_u32(std::u32string(1, *c));
  }

  py::str take() {
    char32_t c = 0;
    guarded([&] { c = reader_.take(); });
    return str_from_u32(std::u32string(1, c));
  }

  void expect(const py::object& expected) {
    // The length is tested first because only a string of one character can be read at index 0 and
    // compared by the engine.
    if (PyUnicode_Check(expected.ptr()) && PyUnicode_GET_LENGTH(expected.ptr()) == 1) {
      const char32_t c = PyUnicode_READ_CHAR(expected.ptr(), 0);
      guarded([&] { reader_.expect(c); });
      return;
    }
    // Not one character: nothing taken can equal it.
    const std::string shown = py::repr(expected).cast<std::string>();
    // Takes the next character just to report it: expecting 'ab' where x comes next gives
    // "Expected 'ab', got 'x'", followed by the offset.
    guarded([&] {
      reader_.skip_whitespace();
      const char32_t c = reader_.take();
      vj::Message message{{"Expected " + shown + ", got ", {}, false},
                          {{}, std::u32string(1, c), true}};
      reader_.fail(std::move(message));
    });
  }

  py::object read_member_name() {
    guarded([&] { reader_.check_member_name(); });
    // Called after the check has left `guarded`, since `read_value` enters it again and a nested
    // entry would be refused as busy.
    return read_value();
  }

  py::object read_value() {
    std::string raw;
    guarded([&] {
      // Lives inside the lambda so that the GIL is back before the handlers in `guarded` build
      // Python exceptions.
      PyTextSource::ReleaseAfterRefill release(source_);
      raw = reader_.read_raw_value();
    });
    // A string without escapes or control characters decodes to its inner text.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' && plain_string(raw)) {
      // Drops the two quotes: "abc" is 5 bytes, so 3 are decoded from index 1. This path skips the
      // JSON scanner altogether.
      PyObject* o = PyUnicode_DecodeUTF8(raw.data() + 1, static_cast<Py_ssize_t>(raw.size() - 2),
                                         "strict");
      if (!o) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(o);
    }
    PyObject* o = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
    if (!o) throw py::error_already_set();
    py::str text = py::reinterpret_steal<py::str>(o);
    return decode(text);
  }

  py::str read_raw_value() {
    std::string raw;
    guarded([&] {
      PyTextSource::ReleaseAfterRefill release(source_);
      raw = reader_.read_raw_value();
    });
    PyObject* o = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
  }

  void skip_value(const py::object& depth) {
    if (!PyLong_Check(depth.ptr())) {
      py::object error = py::module_::import("varnu._typecheck").attr("type_error")("int", depth);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      throw py::error_already_set();
    }
    int overflow = 0;
    long long d = PyLong_AsLongLongAndOverflow(depth.ptr(), &overflow);
    // An integer beyond the range is clamped rather than refused: 2**70 becomes LLONG_MAX.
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
    // `guarded` is declared as an ordinary returning function, so this throw keeps the
    // [[noreturn]] promise.
    throw std::logic_error("unreachable");
  }

 private:
  // Looks between the outer quotes only; for "" the loop does not run and the result is true. An
  // inner quote or backslash sends the text to the full decoder.
  static bool plain_string(const std::string& raw) {
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      // As a signed char, the bytes of non-ASCII UTF-8 would be negative and count as control
      // characters.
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
      // The scanner signals a missing value with StopIteration, whose value is the index where it
      // looked.
      if (e.matches(PyExc_StopIteration)) {
        raise_decode_error(py::str("Expecting value"), text, e.value().attr("value"));
      }
      // Anything else, such as a RecursionError, passes through unchanged.
      if (!e.matches(decode_error_)) throw;
      py::object error = e.value();
      raise_decode_error(error.attr("msg"), text, error.attr("pos"));
    }
    // The scanner stops after one value without looking further. For the text 01 it returns 0 with
    // end 1, and as the length is 2 this reports extra data at 1.
    if (end != length) raise_decode_error(py::str("Extra data"), text, py::int_(end));
    return value;
  }

  [[noreturn]] void raise_decode_error(const py::object& msg, const py::str& doc,
                                       const py::object& pos) {
    py::object error = decode_error_(msg, doc, pos);
    PyErr_SetObject(decode_error_.ptr(), error.ptr());
    throw py::error_already_set();
  }

  // Every engine call runs here. The engine state is not shared safely between threads (the GIL
  // is let go while scanning and while the stream reads), so a second caller is refused.
  template <class F>
  void guarded(F&& body) {
    // Tested before `Busy` exists, so a refused caller cannot clear the flag of the call in
    // progress. A plain bool is enough because it is read and set with the GIL held. A stream
    // whose `read` calls back into this reader is refused as well.
    if (busy_) throw std::runtime_error("JSON stream reader is already in use");
    struct Busy {
      bool& flag;
      explicit Busy(bool& f) : flag(f) { flag = true; }
      ~Busy() { flag = false; }
    };
    // Declared outside the try block, so the reader stays busy while the handlers run Python code.
    Busy busy(busy_);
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
    py::list parts;
    for (const auto& piece : e.message()) {
      if (piece.is_quoted) {
        parts.append(py::repr(str_from_u32(piece.quoted)));
      } else {
        parts.append(py::str(piece.text));
      }
    }
    parts.append(py::str(" at character offset " + std::to_string(e.offset())));
    py::str message = py::str("").attr("join")(parts);
    // JSONDecodeError counts line and column within the document it is given, here just the latest
    // chunk, which is why the message carries the character offset as well.
    py::object error = decode_error_(message, source_.chunk(), e.position());
    PyErr_SetObject(decode_error_.ptr(), error.ptr());
    throw py::error_already_set();
  }

  // Must stay declared before `reader_`, which is constructed from it.
  PyTextSource source_;
  vj::StreamReader reader_;
  py::object scan_once_;
  py::object decode_error_;
  bool busy_ = false;
};

void bind_json_stream(py::module_& m) {
  py::class_<JsonStreamReader>(m, "JsonStreamReader",
                               "Incremental JSON pull reader over a text stream.")
      .def(py::init<py::object>(), py::arg("stream"))
      .def("skip_whitespace", varnu::pybind::method(&JsonStreamReader::skip_whitespace))
      .def("peek", varnu::pybind::method(&JsonStreamReader::peek))
      .def("take", varnu::pybind::method(&JsonStreamReader::take))
      .def("expect", varnu::pybind::method(&JsonStreamReader::expect), py::arg("expected"))
      .def("read_member_name", varnu::pybind::method(&JsonStreamReader::read_member_name))
      .def("read_value", varnu::pybind::method(&JsonStreamReader::read_value))
      .def("read_raw_value", varnu::pybind::method(&JsonStreamReader::read_raw_value))
      .def("skip_value", varnu::pybind::method(&JsonStreamReader::skip_value), py::arg("depth") = 0)
      .def("ensure_finished", varnu::pybind::method(&JsonStreamReader::ensure_finished))
      .def("fail", varnu::pybind::method(&JsonStreamReader::fail), py::arg("message"));
  m.attr("JSON_READ_CHUNK_CHARS") = vj::kReadChunkChars;
  m.attr("JSON_MAX_CAPTURE_BYTES") = vj::kMaxCaptureBytes;
  m.attr("JSON_MAX_DEPTH") = vj::kMaxJsonDepth;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_json_stream);
