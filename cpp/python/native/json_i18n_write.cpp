// Resource-file writers for Python callers: the flat writer of the direct road, the export spool
// with its flat and nested outputs, and the regeneration passes. Python keeps the choice of
// locales, the unit texts' rule, the atomic outputs and the temporary directories; every byte of
// output is written here.
//
// Engine errors become Python exceptions through the one table of common/errors.hpp; a syntax
// error of the original file is the host's JSON decode error.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <exception>
#include <set>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/busy.hpp"
#include "common/cancel.hpp"
#include "common/errors.hpp"
#include "common/json_errors.hpp"
#include "common/json_i18n_binding.hpp"
#include "common/native_class.hpp"
#include "common/path.hpp"
#include "common/targets.hpp"
#include "common/text.hpp"
#include "common/unit_view.hpp"
#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/formats/json_i18n/regen.hpp"
#include "core/formats/json_i18n/writer.hpp"
#include "core/io/sink.hpp"
#include "core/text/utf8.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
using vb::CancelFlag;
namespace ji = varnu::json_i18n;
using varnu::pyjson_i18n::tags_of;

namespace {

constexpr const char* kBusy = "JSON i18n writer is in use by another thread";

// Texts may hold lone surrogates only where a file gave them (names and strings of an original);
// the document's own texts are refused then, as the host's encoder refuses them.
std::string_view text_view(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) vb::raise_type_error("str", value);
  return vb::utf8_view(value);
}

std::optional<std::string_view> optional_text(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_view(value);
}

// The event is asked once every this many polls of a pass.
constexpr unsigned kPollsPerCheck = 1024;

// The names of a unit id split at every full stop, as `str.split(".")` gives them, to `take`.
template <class Take>
void split_id(std::string_view id, Take&& take) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = id.find('.', from);
    if (dot == std::string_view::npos) {
      take(id.substr(from));
      return;
    }
    take(id.substr(from, dot - from));
    from = dot + 1;
  }
}

// Runs `body` without the GIL; a cancelled pass raises the export's cancellation error.
template <class F>
void run_released(CancelFlag& cancel, F&& body) {
  try {
    py::gil_scoped_release release;
    body();
  } catch (const ji::Cancelled&) {
    cancel.raise();
  }
}

// ---- the direct road ----

class FlatFileWriter {
 public:
  explicit FlatFileWriter(int fd) : sink_(fd, false), writer_(sink_) {}

  void row(const py::handle& key, const py::handle& text) {
    vb::Busy busy(busy_, kBusy);
    writer_.row(text_view(key), text_view(text));
  }
  // Writes one member per (unit id, Data) pair of `batch`: the text the target rule gives for
  // `locale`, or the source where that is empty or absent. The event is asked before each row;
  // returns how many were written, fewer than the batch only when it was set.
  std::size_t units(const py::list& batch, const py::object& locale, const py::object& cancellation) {
    CancelFlag cancel(cancellation);
    vb::Busy busy(busy_, kBusy);
    const vb::UnitFields& f = vb::unit_fields();
    const std::size_t size = static_cast<std::size_t>(PyList_GET_SIZE(batch.ptr()));
    for (std::size_t at = 0; at < size; ++at) {
      py::object pair = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(batch.ptr(), static_cast<Py_ssize_t>(at)));
      if (!PyTuple_Check(pair.ptr())) {
        // Unpacked as the host unpacks any pair.
        PyObject* t = PySequence_Tuple(pair.ptr());
        if (t == nullptr) throw py::error_already_set();
        pair = py::reinterpret_steal<py::object>(t);
      }
      const Py_ssize_t n = PyTuple_GET_SIZE(pair.ptr());
      if (n != 2) {
        throw py::value_error(n > 2 ? "too many values to unpack (expected 2)"
                                    : "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
      }
      const py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
      const py::handle unit = PyTuple_GET_ITEM(pair.ptr(), 1);
      PyObject* chosen = vb::targets::target_text(unit.ptr(), locale.ptr());
      if (chosen == nullptr) throw py::error_already_set();
      py::object text = py::reinterpret_steal<py::object>(chosen);
      if (text.is_none() || (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) == 0)) {
        text = vb::unit_field(unit.ptr(), f.source, "source");
      }
      if (cancel.requested()) return at;
      writer_.row(text_view(key), text_view(text));
    }
    return size;
  }
  void finish() {
    vb::Busy busy(busy_, kBusy);
    py::gil_scoped_release release;
    writer_.finish();
  }
  void abort() { sink_.abort(); }

 private:
  varnu::io::FdSink sink_;
  ji::FlatWriter writer_;
  vb::BusyFlag busy_;
};

// ---- the spool ----

class ExportSpoolObject {
 public:
  ExportSpoolObject(bool nested, const py::list& locales, const py::object& temporary_root)
      : locale_count_(locales.size()),
        nested_(nested),
        locale_objects_(locales),
        spool_(nested, string_list(locales), temporary_root.is_none() ? std::string() : vb::fs_path(temporary_root).native) {}

  // `entries`: the unit's TargetData (or None) for each spool locale; `path`: its key path.
  void add(const py::handle& key, const py::handle& unit, const py::handle& default_target,
           const py::tuple& entries, const py::object& path) {
    vb::Busy busy(busy_, kBusy);
    const vb::UnitFields& f = vb::unit_fields();
    const py::object source = vb::unit_field(unit.ptr(), f.source, "source");
    const py::object legacy = vb::unit_field(unit.ptr(), f.target, "target");
    targets_.assign(locale_count_, {});
    held_.clear();
    for (std::size_t i = 0; i < locale_count_ && i < entries.size(); ++i) {
      const py::handle entry = entries[i];
      if (entry.is_none()) continue;
      held_.push_back(vb::unit_field(entry.ptr(), f.target_text, "text"));
      targets_[i].present = true;
      targets_[i].text = optional_text(held_.back());
    }
    path_.clear();
    if (!path.is_none()) {
      for (const py::handle name : py::reinterpret_borrow<py::tuple>(path)) path_.emplace_back(text_view(name));
    }
    spool_.add(text_view(key), text_view(source), optional_text(legacy), optional_text(default_target),
               targets_, path_);
  }
  // Spools the (unit id, Data) pairs of `batch`, asking `cancellation` before each, and returns
  // how many were spooled: fewer than the batch only when the event was set. Each unit's texts
  // follow the one target rule; its key path is the one the exporter's `_unit_path` gives.
  std::size_t add_units(const py::list& batch, const py::object& cancellation) {
    CancelFlag cancel(cancellation);
    vb::Busy busy(busy_, kBusy);
    const vb::UnitFields& f = vb::unit_fields();
    const vb::UnitDetailFields& d = vb::unit_detail_fields();
    PyObject* data_class = vb::require_model_classes().Data;
    const std::size_t size = static_cast<std::size_t>(PyList_GET_SIZE(batch.ptr()));
    for (std::size_t at = 0; at < size; ++at) {
      if (cancel.requested()) return at;
      const py::handle item = PyList_GET_ITEM(batch.ptr(), static_cast<Py_ssize_t>(at));
      PyObject* p = item.ptr();
      if (!PyTuple_Check(p) || PyTuple_GET_SIZE(p) != 2) vb::raise_type_error(kItem, item);
      const py::handle key = PyTuple_GET_ITEM(p, 0);
      const py::handle unit = PyTuple_GET_ITEM(p, 1);
      const int is_data = vb::targets::instance_of(unit.ptr(), data_class);
      if (is_data < 0) throw py::error_already_set();
      if (is_data == 0) vb::raise_type_error(vb::targets::kData, unit);
      const py::object source = vb::unit_field(unit.ptr(), f.source, "source");
      const py::object legacy = vb::unit_field(unit.ptr(), f.target, "target");
      const py::object chosen = owned(vb::targets::target_text(unit.ptr(), Py_None));
      targets_.assign(locale_count_, {});
      held_.clear();
      for (std::size_t i = 0; i < locale_count_; ++i) {
        const py::object entry = owned(vb::targets::per_locale_target(unit.ptr(), locale_objects_[i].ptr()));
        if (entry.is_none()) continue;
        held_.push_back(vb::unit_field(entry.ptr(), f.target_text, "text"));
        targets_[i].present = true;
        targets_[i].text = optional_text(held_.back());
      }
      const std::string_view id = text_view(key);
      path_.clear();
      if (nested_) unit_path(id, key, unit, d);
      spool_.add(id, text_view(source), optional_text(legacy), optional_text(chosen), targets_, path_);
    }
    return size;
  }

  void finish() {
    vb::Busy busy(busy_, kBusy);
    spool_.finish();
  }
  void write(int fd, bool nested, const py::object& locale, const py::object& cancellation) {
    vb::Busy busy(busy_, kBusy);
    std::optional<std::size_t> index;
    if (!locale.is_none()) index = locale.cast<std::size_t>();
    CancelFlag cancel(cancellation, kPollsPerCheck);
    varnu::io::FdSink sink(fd, false);
    try {
      run_released(cancel, [&] {
        if (nested) {
          spool_.write_nested(sink, index, cancel.function());
        } else {
          spool_.write_flat(sink, index, cancel.function());
        }
      });
    } catch (...) {
      sink.abort();
      throw;
    }
  }
  void close() { spool_.close(); }
  std::string directory() const { return spool_.directory(); }

 private:
  static py::object owned(PyObject* value) {
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  }

  // The unit's "json_path" array when it holds one (decoded by the exporter's own rule), else its
  // id split at every full stop; checked against the path limits.
  void unit_path(std::string_view id, py::handle key, py::handle unit, const vb::UnitDetailFields& d) {
    bool pending = false;
    PyObject* raw = vb::targets::field(unit.ptr(), d.extensions, "extensions", pending);
    bool decoded = false;
    if (raw != nullptr) {
      const py::object extensions = py::reinterpret_steal<py::object>(raw);
      const py::object json_path = extensions.attr("get")("json_path");
      if (PyUnicode_Check(json_path.ptr()) && PyUnicode_GET_LENGTH(json_path.ptr()) > 0) {
        if (unit_path_rule_.is_none()) {
          unit_path_rule_ = py::module_::import("varnu.exporters.json_i18n").attr("_unit_path");
        }
        path_objects_ = unit_path_rule_(key, unit);
        for (const py::handle name : py::reinterpret_borrow<py::tuple>(path_objects_)) {
          path_.emplace_back(text_view(name));
        }
        decoded = true;
      }
    } else if (!pending) {
      throw py::error_already_set();
    }
    if (!decoded) split_id(id, [&](std::string_view name) { path_.emplace_back(name); });
    if (path_.empty()) throw py::value_error("JSON i18n export paths must contain at least one component");
    if (path_.size() > kMaxDepth) throw py::value_error("JSON path exceeds the 256-level safety limit");
    for (const std::string& name : path_) {
      // Bytes bound code points from above: only a long component is counted.
      if (name.size() <= kMaxComponentChars) continue;
      if (varnu::utf8::count_code_points(name) > kMaxComponentChars) {
        throw py::value_error("JSON path component exceeds the 64-million-character safety limit");
      }
    }
  }

  static std::vector<std::string> string_list(const py::list& values) {
    std::vector<std::string> out;
    for (const py::handle v : values) out.emplace_back(text_view(v));
    return out;
  }

  static constexpr std::size_t kMaxDepth = 256;
  static constexpr std::size_t kMaxComponentChars = 67108864;
  static constexpr const char* kItem = "tuple[str, varnu.data.structure.Data]";

  std::size_t locale_count_;
  bool nested_;
  py::list locale_objects_;
  py::object unit_path_rule_ = py::none();
  py::object path_objects_;
  ji::ExportSpool spool_;
  std::vector<ji::ExportSpool::Target> targets_;
  std::vector<py::object> held_;
  std::vector<std::string> path_;
  vb::BusyFlag busy_;
};


// ---- regeneration ----

// The Python form of a failure of a pass over `path`; `chunk` is the reader's text.
[[noreturn]] void raise_pass_failure(std::exception_ptr failure, const std::string& path) {
  try {
    std::rethrow_exception(failure);
  } catch (const varnu::json::StreamError& e) {
    // The one form that needs what the caller holds: the text its offsets count in (none here).
    vb::raise_json_stream_error(e, vb::to_str(std::u32string()));
  } catch (varnu::Error& e) {
    // Every other engine error takes the form the one table gives it, naming the file read.
    if (e.path().empty()) e.set_path(path);
    vb::raise_engine_error(e);
  }
}

// Runs one pass over the file at `path` without the GIL; its failures take their Python forms.
template <class F>
void run_pass(const std::string& path, CancelFlag& cancel, F&& body) {
  std::exception_ptr failure;
  try {
    py::gil_scoped_release release;
    try {
      body();
    } catch (const ji::Cancelled&) {
      throw;
    } catch (const varnu::Error&) {
      failure = std::current_exception();
    }
  } catch (const ji::Cancelled&) {
    cancel.raise();
  }
  if (failure) raise_pass_failure(failure, path);
}

std::string native_path(const py::handle& path) { return vb::fs_path(path).native; }

class RegenIndex {
 public:
  RegenIndex(const py::object& file, std::size_t slots) : index_(native_path(file), slots), slots_(slots) {}

  // `path`: the member names; `texts`: a str or None per slot.
  void add(const py::tuple& path, const py::tuple& texts) {
    vb::Busy busy(busy_, kBusy);
    key_.assign("[");
    for (const py::handle name : path) ji::append_key_component(key_, text_view(name));
    key_.push_back(']');
    if (code_points(key_) > ji::kMaxPathChars) {
      throw py::value_error("Encoded JSON path exceeds the 64-million-character safety limit");
    }
    texts_.clear();
    for (std::size_t i = 0; i < slots_ && i < texts.size(); ++i) texts_.push_back(optional_text(texts[i]));
    index_.add(key_, texts_);
  }
  // Indexes the (unit id, Data) pairs of `batch` under the texts the target rule gives for each
  // of `locales` (one per slot), asking `cancellation` before each; returns how many were
  // indexed: fewer than the batch only when the event was set. A unit whose "json_path" is a
  // non-empty value has its path from the module's own rule; the rest split their ids.
  std::size_t add_units(const py::list& batch, const py::tuple& locales, const py::object& cancellation) {
    CancelFlag cancel(cancellation);
    vb::Busy busy(busy_, kBusy);
    const vb::UnitDetailFields& d = vb::unit_detail_fields();
    PyObject* data_class = vb::require_model_classes().Data;
    const std::size_t size = static_cast<std::size_t>(PyList_GET_SIZE(batch.ptr()));
    std::vector<py::object> held;
    std::vector<std::string_view> names;
    for (std::size_t at = 0; at < size; ++at) {
      const py::handle item = PyList_GET_ITEM(batch.ptr(), static_cast<Py_ssize_t>(at));
      PyObject* p = item.ptr();
      bool pair = PyTuple_Check(p) && PyTuple_GET_SIZE(p) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(p, 0));
      if (pair) {
        const int is_data = vb::targets::instance_of(PyTuple_GET_ITEM(p, 1), data_class);
        if (is_data < 0) throw py::error_already_set();
        pair = is_data == 1;
      }
      if (!pair) vb::raise_type_error(kItem, item);
      if (cancel.requested()) return at;
      const py::handle unit_id = PyTuple_GET_ITEM(p, 0);
      const py::handle unit = PyTuple_GET_ITEM(p, 1);
      held.clear();
      names.clear();
      bool pending = false;
      PyObject* raw = vb::targets::field(unit.ptr(), d.extensions, "extensions", pending);
      if (raw == nullptr && !pending) throw py::error_already_set();
      py::object json_path = py::none();
      if (raw != nullptr) json_path = py::reinterpret_steal<py::object>(raw).attr("get")("json_path");
      if (json_path.is_none() || (PyUnicode_Check(json_path.ptr()) && PyUnicode_GET_LENGTH(json_path.ptr()) == 0)) {
        split_id(text_view(unit_id), [&](std::string_view name) { names.push_back(name); });
        check_path(names);
      } else {
        if (path_rule_.is_none()) {
          path_rule_ = py::module_::import("varnu.exporters.json_i18n_regen").attr("_encoded_unit_path");
        }
        held.push_back(path_rule_(unit_id, unit));
        for (const py::handle name : py::reinterpret_borrow<py::tuple>(held.back())) names.push_back(text_view(name));
      }
      key_.assign("[");
      for (const std::string_view name : names) ji::append_key_component(key_, name);
      key_.push_back(']');
      if (code_points(key_) > ji::kMaxPathChars) {
        throw py::value_error("Encoded JSON path exceeds the 64-million-character safety limit");
      }
      texts_.clear();
      for (std::size_t i = 0; i < slots_ && i < locales.size(); ++i) {
        PyObject* text = vb::targets::target_text(unit.ptr(), locales[i].ptr());
        if (text == nullptr) throw py::error_already_set();
        held.push_back(py::reinterpret_steal<py::object>(text));
        texts_.push_back(optional_text(held.back()));
      }
      index_.add(key_, texts_);
    }
    return size;
  }

  void finish() {
    vb::Busy busy(busy_, kBusy);
    index_.finish();
  }
  void close() { index_.close(); }
  ji::ReplacementIndex& index() { return index_; }

 private:
  static constexpr const char* kItem = "tuple[str, varnu.data.structure.Data]";

  // The limits of a path split from a unit id, with the messages of the module's own checks.
  static void check_path(const std::vector<std::string_view>& names) {
    if (names.size() > 256) throw py::value_error("JSON path exceeds the 256-level safety limit");
    for (const std::string_view name : names) {
      if (name.size() > kMaxComponentChars && code_points(name) > kMaxComponentChars) {
        throw py::value_error("JSON path component exceeds the 64-million-character safety limit");
      }
    }
  }
  static constexpr std::uint64_t kMaxComponentChars = 67108864;

  static std::uint64_t code_points(std::string_view utf8) { return varnu::utf8::count_code_points(utf8); }
  ji::ReplacementIndex index_;
  std::size_t slots_;
  py::object path_rule_ = py::none();
  std::string key_;
  std::vector<std::optional<std::string_view>> texts_;
  vb::BusyFlag busy_;
};

// (name, occurrence, is_object) per watched root key found.
py::dict regen_inspect(const py::object& path, const py::object& tags, const py::list& watched,
                       const py::object& cancellation) {
  const std::string file = native_path(path);
  std::set<std::string> keys;
  for (const py::handle k : watched) keys.emplace(text_view(k));
  const ji::LanguageTags language = tags_of(tags);
  CancelFlag cancel(cancellation, kPollsPerCheck);
  ji::RootMembers members;
  run_pass(file, cancel, [&] {
    ji::FileSource source(file);
    members = ji::inspect_root(source, language, keys, cancel.function());
  });
  py::dict out;
  for (const auto& [key, member] : members) {
    out[vb::to_str(key, vb::Surrogates::Keep)] =
        py::make_tuple(vb::to_str(member.name, vb::Surrogates::Keep), member.occurrence, member.is_object);
  }
  return out;
}

void regen_spool_source(const py::object& path, const py::object& spool_path, const py::object& tags,
                        const py::str& key, std::int64_t occurrence, const py::object& cancellation) {
  const std::string file = native_path(path);
  const std::string spool_file = native_path(spool_path);
  const std::string root = vb::to_utf8(key, vb::Surrogates::Keep);
  const ji::LanguageTags language = tags_of(tags);
  CancelFlag cancel(cancellation, kPollsPerCheck);
  run_pass(file, cancel, [&] {
    ji::FileSource source(file);
    varnu::io::FdSink sink = varnu::io::FdSink::open(spool_file);
    try {
      ji::spool_source_root(source, sink, language, root, occurrence, cancel.function());
    } catch (...) {
      sink.abort();
      throw;
    }
  });
}

// `plan`: None for a single-locale file (every string under slot 0), else (target slots by root
// key, rewritten occurrence by root key, clone slots, appended (locale, slot) pairs, spool path).
void regen_rewrite(const py::object& path, int fd, RegenIndex& index, const py::object& tags,
                   const py::object& plan, int indent, const py::object& cancellation) {
  const std::string file = native_path(path);
  const ji::LanguageTags language = tags_of(tags);
  std::optional<ji::MultilingualPlan> multi;
  if (!plan.is_none()) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(plan);
    multi.emplace();
    for (const auto& [k, v] : py::reinterpret_borrow<py::dict>(t[0])) {
      multi->target_slots[vb::to_utf8(k, vb::Surrogates::Keep)] = v.cast<std::size_t>();
    }
    for (const auto& [k, v] : py::reinterpret_borrow<py::dict>(t[1])) {
      multi->rewritten[vb::to_utf8(k, vb::Surrogates::Keep)] = v.cast<std::int64_t>();
    }
    for (const py::handle s : py::reinterpret_borrow<py::iterable>(t[2])) multi->clone_slots.insert(s.cast<std::size_t>());
    for (const py::handle pair : py::reinterpret_borrow<py::iterable>(t[3])) {
      const py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
      multi->appended.emplace_back(std::string(text_view(p[0])), p[1].cast<std::size_t>());
    }
    multi->spool_path = native_path(t[4]);
  }
  CancelFlag cancel(cancellation, kPollsPerCheck);
  varnu::io::FdSink sink(fd, false);
  try {
    run_pass(file, cancel, [&] {
      ji::FileSource source(file);
      if (multi) {
        ji::rewrite_multilingual(source, sink, index.index(), language, *multi, indent, cancel.function());
      } else {
        ji::rewrite_single(source, sink, index.index(), 0, indent, cancel.function());
      }
    });
  } catch (...) {
    sink.abort();
    throw;
  }
}

void bind_regeneration(py::module_& m) {
  vb::NativeClass<RegenIndex>(m, "JsonReplacementIndex",
                              "Translations of one regeneration by path and locale slot, on disk.")
      .def(py::init<py::object, std::size_t>(), py::arg("file"), py::arg("slots"))
      .def("add", &RegenIndex::add, py::arg("path"), py::arg("texts"))
      .def("add_units", &RegenIndex::add_units, py::arg("batch"), py::arg("locales"), py::arg("cancellation"))
      .def("finish", &RegenIndex::finish)
      .def("close", &RegenIndex::close);
  m.def("json_regen_inspect", &regen_inspect, py::arg("path"), py::arg("tags"), py::arg("watched"),
        py::arg("cancellation"));
  m.def("json_regen_spool_source", &regen_spool_source, py::arg("path"), py::arg("spool_path"),
        py::arg("tags"), py::arg("key"), py::arg("occurrence"), py::arg("cancellation"));
  m.def("json_regen_rewrite", &regen_rewrite, py::arg("path"), py::arg("fd"), py::arg("index"),
        py::arg("tags"), py::arg("plan"), py::arg("indent"), py::arg("cancellation"));
}

void bind_json_i18n_write(py::module_& m) {
  varnu::pyjson_i18n::add_host_forms();
  vb::NativeClass<FlatFileWriter>(m, "JsonFlatWriter",
                                  "A flat resource file written to an open file descriptor.")
      .def(py::init<int>(), py::arg("fd"))
      .def("row", &FlatFileWriter::row, py::arg("key"), py::arg("text"))
      .def("units", &FlatFileWriter::units, py::arg("batch"), py::arg("locale"), py::arg("cancellation"))
      .def("finish", &FlatFileWriter::finish)
      .def("abort", &FlatFileWriter::abort);
  vb::NativeClass<ExportSpoolObject>(m, "JsonExportSpool",
                                     "The units of one resource-file export, on disk.")
      .def(py::init<bool, py::list, py::object>(), py::kw_only(), py::arg("nested"),
           py::arg("target_locales"), py::arg("temporary_root") = py::none())
      .def("add", &ExportSpoolObject::add, py::arg("key"), py::arg("unit"), py::arg("default_target"),
           py::arg("entries"), py::arg("path"))
      .def("add_units", &ExportSpoolObject::add_units, py::arg("batch"), py::arg("cancellation"))
      .def("finish", &ExportSpoolObject::finish)
      .def("write", &ExportSpoolObject::write, py::arg("fd"), py::arg("nested"),
           py::arg("locale"), py::arg("cancellation"))
      .def("close", &ExportSpoolObject::close)
      .def_property_readonly("directory", &ExportSpoolObject::directory);
  bind_regeneration(m);
  m.attr("JSON_I18N_WRITE_CHUNK_CHARS") = py::int_(ji::kWriteChunkChars);
  m.attr("JSON_I18N_BRANCH_NODE") = py::int_(ji::kBranchNode);
  m.attr("JSON_I18N_VALUE_NODE") = py::int_(ji::kValueNode);
}

}  // namespace

VARNU_NATIVE_BINDING(bind_json_i18n_write);
