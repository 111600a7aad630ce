// VarnuReader: the native line format (docs/varnu-format.md) for Python; the writer is bound in
// varnu._native (native/varnu_writer.cpp).
// File reading and line parsing run without the GIL, a batch at a time; records are built
// and read with the GIL held.

#include <pybind11/pybind11.h>

#include <array>
#include <iterator>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/varnu/line_file.hpp"
#include "core/formats/varnu/line_value.hpp"
#include "common/failure.hpp"
#include "registry.hpp"
#include "line/line_binding.hpp"
#include "line/varnu_format_codec.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;

namespace varnu::pyline {
namespace {

// A batch stops taking lines once its parsed form holds this many bytes (after at least one
// line), so a file of many lines near the line limit costs one batch of this size at a time,
// not the batch size times the line limit. Ordinary batches of 256 units stay far below it.
constexpr std::size_t kMaxBatchBytes = line::kMaxLineBytes;

// At most this many bytes of a value read from a file are quoted in a message.
constexpr std::size_t kQuotedBytes = 80;

std::string quoted(std::string_view text) {
  if (text.size() <= kQuotedBytes) return std::string(text);
  return std::string(text.substr(0, kQuotedBytes)) + "...";
}

using vb::fetch_error;

using vb::Failure;
using vb::raise_failure;
using vb::remember;

// One thread at a time: the GIL is released while the file is read.
constexpr const char* kReaderBusy = "native line reader is in use by another thread";

void check_text(const py::handle& v, const char* expected = "str") {
  if (!PyUnicode_Check(v.ptr())) vb::raise_type_error(expected, v);
}
void check_text_or_none(const py::handle& v) {
  if (!v.is_none() && !PyUnicode_Check(v.ptr())) vb::raise_type_error("str or None", v);
}

// ------------------------------------------------------------------------------------------

class VarnuReader {
 public:
  explicit VarnuReader(const py::object& path) : model_(require_model()) {
    const vb::FsPath file = vb::fs_path(path);
    path_ = file.text();
    if (auto e = in_.open(file.native); e) raise_error(file_error(e, path_));
    try {
      read_header();
    } catch (...) {
      in_.close();
      throw;
    }
  }

  py::list read_batch(const py::object& batch_size) {
    const std::size_t n = check_batch_size(batch_size);
    vb::Busy busy(busy_, kReaderBusy);
    return read_units(n, [](Decoder& d, std::size_t root) { return d.unit(root); });
  }

  py::list read_target_batch(const py::object& locale, const py::object& legacy_locale,
                             const py::object& include_missing, const py::object& batch_size) {
    check_text(locale);
    check_text_or_none(legacy_locale);
    if (include_missing.ptr() != Py_True && include_missing.ptr() != Py_False)
      vb::raise_type_error("bool", include_missing);
    const std::size_t n = check_batch_size(batch_size);
    vb::Busy busy(busy_, kReaderBusy);
    if (!load_target_rules(model_)) throw py::error_already_set();
    // Locale keys are compared as the bytes the writer wrote: UTF-8, lone surrogates kept.
    const std::string wanted = vb::to_utf8(locale, vb::Surrogates::Keep);
    const bool include = include_missing.ptr() == Py_True;
    return read_units(n, [&](Decoder& d, std::size_t root) {
      return d.target_unit(root, wanted, locale.ptr(), legacy_locale.ptr(), include);
    });
  }

  void close() {
    vb::Busy busy(busy_, kReaderBusy);
    in_.close();
    closed_ = true;
    pending_.clear();
    tape_.clear();
  }

  bool closed() const { return closed_; }

  // The header fields, in the order of kHeaderNames.
  std::array<py::object, kHeaderNames.size()> header;

 private:
  struct Pending {
    std::size_t root;
    std::uint64_t line;
  };

  static std::size_t check_batch_size(const py::object& batch_size) {
    if (!PyLong_Check(batch_size.ptr())) vb::raise_type_error("int", batch_size);
    const long long n = PyLong_AsLongLong(batch_size.ptr());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (n < 1) throw py::value_error("batch_size must be at least 1");
    return static_cast<std::size_t>(n);
  }

  py::object malformed_error(std::uint64_t line, const std::string& what) const {
    PyErr_Format(PyExc_ValueError, "malformed native line file %U, line %llu: %s", path_.ptr(),
                 static_cast<unsigned long long>(line), what.c_str());
    return fetch_error();
  }

  [[noreturn]] void malformed(std::uint64_t line, const std::string& what) const {
    raise_error(malformed_error(line, what));
  }

  [[noreturn]] void not_a_line_file() const {
    PyErr_Format(PyExc_ValueError,
                 "not a native line file (its first line must begin with \"@varnu\"): %U",
                 path_.ptr());
    throw py::error_already_set();
  }

  // A damaged unit, line or read ends the file for this reader: the units before it are
  // handed out, and every later read raises the same error, so a caller that goes on reading
  // never sees a shortened file as complete.
  void stop(const py::object& error) {
    failure_ = remember(error);
    finished_ = true;
  }

  // Decodes the pending unit lines of each parsed run with `decode`, which gives a new pair,
  // Py_None for a unit left out, or nullptr on failure.
  template <class Decode>
  py::list read_units(std::size_t n, Decode decode) {
    py::list out;
    while (py::len(out) < n && (py::len(out) == 0 || (!failure_ && !batch_full_))) {
      if (!parse_lines(n - py::len(out))) break;
      for (const auto& item : pending_) {
        Decoder d(model_, tape_);
        PyObject* pair = decode(d, item.root);
        if (pair == nullptr) {
          stop(PyErr_Occurred() ? fetch_error() : malformed_error(item.line, d.error()));
          if (py::len(out) > 0) break;
          raise_failure(failure_);
        }
        if (pair == Py_None) {
          Py_DECREF(pair);
          continue;
        }
        out.append(py::reinterpret_steal<py::object>(pair));
      }
    }
    return out;
  }

  void read_header() {
    std::string_view text;
    line::FileError error;
    bool magic = false;
    while (in_.next(text, error)) {
      if (in_.line_number() == 1 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
      const line::LineKind kind = line::classify(text);
      if (kind == line::LineKind::Blank) continue;
      if (!magic) {
        if (kind != line::LineKind::Magic) not_a_line_file();
        if (!line::magic_revision_supported(text))
          malformed(in_.line_number(), "unsupported format revision \"" + quoted(text) + "\"");
        magic = true;
        continue;
      }
      if (kind != line::LineKind::Header) malformed(in_.line_number(), "expected the header line");
      line::Tape tape;
      if (auto e = line::parse_value(line::payload(text), tape); e)
        malformed(in_.line_number(), "column " + std::to_string(e.column + 2) + ": " + e.message);
      decode_header(tape, in_.line_number());
      return;
    }
    if (error) {
      if (error.errno_value == 0) malformed(in_.line_number() + 1, error.message);
      raise_error(file_error(error, path_));
    }
    if (!magic) not_a_line_file();
    malformed(in_.line_number(), "the file ends before its header line");
  }

  void decode_header(const line::Tape& tape, std::uint64_t line) {
    const auto& root = tape.tokens[0];
    const std::size_t count = model_.header.size();
    if (root.kind != line::Kind::Array || root.size != count)
      malformed(line, "the header must be an array of " + std::to_string(count) + " items");
    Decoder d(model_, tape);
    std::size_t c = 1;
    for (std::size_t i = 0; i < count; ++i) {
      PyObject* v = d.header_field(c, model_.header[i]);
      if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        malformed(line, d.error());
      }
      header[i] = py::reinterpret_steal<py::object>(v);
      c = tape.next(c);
    }
  }

  // Parses up to `n` unit lines into the tape without the GIL. False when nothing is left.
  bool parse_lines(std::size_t n) {
    if (closed_) throw py::value_error("read from a closed native line reader");
    pending_.clear();
    tape_.clear();
    batch_full_ = false;
    if (failure_) raise_failure(failure_);
    if (finished_) return false;
    std::string problem;
    std::uint64_t problem_line = 0;
    line::FileError error;
    {
      py::gil_scoped_release release;
      std::string_view text;
      while (pending_.size() < n) {
        if (!in_.next(text, error)) {
          if (error.errno_value == 0) {
            // Over-long line, or the end of a file that lacks its end line.
            problem = error ? error.message : "the file ends without its end line (it is incomplete)";
            problem_line = in_.line_number() + (error ? 1 : 0);
            error = {};
          }
          break;
        }
        const line::LineKind kind = line::classify(text);
        if (kind == line::LineKind::Blank) continue;
        if (kind == line::LineKind::Unit) {
          const std::size_t root = tape_.tokens.size();
          if (auto e = line::parse_value(line::payload(text), tape_); e) {
            problem = "column " + std::to_string(e.column + 2) + ": " + e.message;
            problem_line = in_.line_number();
            break;
          }
          pending_.push_back(Pending{root, in_.line_number()});
          ++units_;
          if (tape_.pool.size() + tape_.tokens.size() * sizeof(line::Token) >= kMaxBatchBytes) {
            batch_full_ = true;
            break;
          }
          continue;
        }
        if (kind == line::LineKind::End) {
          line::Tape count;
          const auto e = line::parse_value(line::payload(text), count);
          if (e || count.tokens[0].kind != line::Kind::Int ||
              static_cast<std::uint64_t>(count.integer(count.tokens[0])) != units_) {
            problem = "the end line does not match the " + std::to_string(units_) + " units read";
            problem_line = in_.line_number();
            break;
          }
          // Nothing but blank lines may follow: units appended after the end line (two files
          // joined, say) would otherwise be dropped without a word.
          while (in_.next(text, error)) {
            if (line::classify(text) != line::LineKind::Blank) {
              problem = "text after the end line";
              problem_line = in_.line_number();
              break;
            }
          }
          if (error && error.errno_value == 0) {
            problem = error.message;
            problem_line = in_.line_number() + 1;
            error = {};
          }
          if (problem.empty() && !error) finished_ = true;
          break;
        }
        problem = "unexpected line";
        problem_line = in_.line_number();
        break;
      }
    }
    // Units read before the problem are handed out first; the next read reports it.
    if (error) stop(file_error(error, path_));
    else if (!problem.empty()) stop(malformed_error(problem_line, problem));
    if (failure_ && pending_.empty()) raise_failure(failure_);
    return !pending_.empty();
  }

  Model& model_;
  py::object path_;
  line::LineInput in_;
  line::Tape tape_;
  std::vector<Pending> pending_;
  std::uint64_t units_ = 0;
  bool finished_ = false;
  bool closed_ = false;
  bool batch_full_ = false;
  Failure failure_;
  vb::BusyFlag busy_;
};

void bind_varnu_format(py::module_& m) {
  vb::NativeClass<VarnuReader> reader(m, "VarnuReader", "Reads a native line file batch by batch.");
  reader.def(py::init<const py::object&>(), py::arg("path"))
      .def("read_batch", &VarnuReader::read_batch, py::arg("batch_size") = 256,
           "The next units as (unit id, Data) pairs; an empty list at the end.")
      .def("read_target_batch", &VarnuReader::read_target_batch, py::arg("locale"),
           py::arg("legacy_locale"), py::arg("include_missing"), py::arg("batch_size") = 256,
           "The next units reduced to one locale's target; an empty list at the end.")
      .def("close", &VarnuReader::close, "Release the file.")
      .def_property_readonly("closed", &VarnuReader::closed);
  for (std::size_t i = 0; i < kHeaderNames.size(); ++i) {
    // A list is handed out as a copy, so a caller's change never reaches the reader.
    reader.def_property_readonly(std::string(kHeaderNames[i]).c_str(), [i](const VarnuReader& r) {
      const py::object& value = r.header[i];
      return PyList_Check(value.ptr()) ? py::object(py::list(value)) : value;
    });
  }
}

}  // namespace
}  // namespace varnu::pyline

using varnu::pyline::bind_varnu_format;
VARNU_INTERCHANGE_BINDING(bind_varnu_format);
