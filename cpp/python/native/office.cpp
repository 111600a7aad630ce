// Office packages rewritten for Python callers: the translation spool, the reinsertion and the
// frames that carry translations to the worker, with the OfficeFault every Office binding
// raises. The package is read in varnu._interchange_native (interchange/office_package.cpp).

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/office/package.hpp"
#include "core/office/reinsert.hpp"
#include "core/office/unit_payload.hpp"
#include "common/cancel.hpp"
#include "common/model.hpp"
#include "common/office.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vo = varnu::office;
namespace vb = varnu::pybind;

namespace {

PyObject* fault_type = nullptr;  // set once at import; never released

constexpr const char* kBusy = vb::kOfficeBusy;

py::str text(const std::string& s) { return vb::office_text(s); }

// One translation frame, its payload byte for byte as the host's compact encoder
// (insertion order, no ASCII escaping, the bare non-finite words) writes the payload that
// data_to_unit_payload builds: {"required":{"unit_id","source","target"},
// "optional":{"target_locale","extensions"}}. None where a value is not one of the plain kinds
// written here (exact str, None, bool, int, float; extensions an exact dict of them under exact
// str keys), where a text has no UTF-8 form (a lone surrogate), or where the payload is larger
// than `max_bytes`: the host's encoder then writes the frame and raises what it raises.
class UnitFrame {
 public:
  // `header`: the frame's header but its last four bytes, the payload length written here.
  py::object encode(const py::bytes& header, const py::handle& unit_id, const py::handle& source,
                    const py::handle& target, const py::handle& target_locale, const py::handle& extensions,
                    std::uint64_t max_bytes) {
    std::string_view id, src, tgt, locale;
    if (!text(unit_id, id) || !text(source, src) || !text(target, tgt)) return fallback();
    if (!target_locale.is_none() && !text(target_locale, locale)) return fallback();
    if (!PyDict_CheckExact(extensions.ptr())) return fallback();
    members_.clear();
    literals_.clear();
    Py_ssize_t at = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(extensions.ptr(), &at, &key, &value)) {
      std::string_view name;
      vo::PayloadScalar scalar;
      if (!text(key, name) || !this->scalar(value, scalar)) return fallback();
      members_.emplace_back(name, scalar);
    }
    out_.clear();
    const std::string_view head(PyBytes_AS_STRING(header.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(header.ptr())));
    // An empty header asks for the payload alone: an element of a batch.
    const std::size_t length_bytes = head.empty() ? 0 : 4;
    out_.append(head);
    out_.append(length_bytes, '\0');
    vo::write_translation_head(out_, id, src, tgt, target_locale.is_none() ? nullptr : &locale);
    out_ += extensions_text();
    const std::size_t size = out_.size() - head.size() - length_bytes;
    if (size > max_bytes || size > UINT32_MAX) return fallback();
    for (std::size_t i = 0; i < length_bytes; ++i) out_[head.size() + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
    PyObject* made = PyBytes_FromStringAndSize(out_.data(), static_cast<Py_ssize_t>(out_.size()));
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }

  // The payloads (as `encode` with an empty header writes them) of `pairs`, from the first, held
  // to the request's limits: (payloads, units so far, bytes so far, stop). `stop` is the index
  // of the first pair the caller takes itself, or None: one that is not a (str, Data) tuple, is
  // over a limit, or has a value only the host's encoder writes; the pairs before it are taken.
  // With `skip_untranslated`, a pair whose chosen translation is None is passed over uncounted.
  py::tuple encode_many(const py::list& pairs, const py::handle& target_locale, std::uint64_t units,
                        std::uint64_t bytes, std::uint64_t max_units, std::uint64_t max_chars,
                        std::uint64_t max_bytes, std::uint64_t max_frame_bytes, bool skip_untranslated) {
    static const vb::ModelClasses& model = vb::require_model_classes();
    static const py::str kSource("source"), kTarget("target"), kTargets("targets"), kText("text"),
        kExtensions("extensions");
    const py::bytes none_header("");
    const bool by_locale = PyUnicode_Check(target_locale.ptr()) && PyUnicode_GET_LENGTH(target_locale.ptr()) > 0;
    py::list payloads;
    const Py_ssize_t n = PyList_GET_SIZE(pairs.ptr());
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs.ptr(), i);
      if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) break;
      PyObject* unit_id = PyTuple_GET_ITEM(pair, 0);
      PyObject* data = PyTuple_GET_ITEM(pair, 1);
      if (!PyUnicode_CheckExact(unit_id) || Py_TYPE(data) != reinterpret_cast<PyTypeObject*>(model.Data)) break;
      py::object source = py::reinterpret_steal<py::object>(PyObject_GetAttr(data, kSource.ptr()));
      if (!source) throw py::error_already_set();
      py::object text = py::reinterpret_steal<py::object>(PyObject_GetAttr(data, kTarget.ptr()));
      if (!text) throw py::error_already_set();
      if (by_locale) {
        py::object targets = py::reinterpret_steal<py::object>(PyObject_GetAttr(data, kTargets.ptr()));
        if (!targets) throw py::error_already_set();
        if (!PyDict_CheckExact(targets.ptr())) break;
        PyObject* entry = PyDict_GetItemWithError(targets.ptr(), target_locale.ptr());
        if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (entry != nullptr) {
          text = py::reinterpret_steal<py::object>(PyObject_GetAttr(entry, kText.ptr()));
          if (!text) throw py::error_already_set();
        }
      }
      if (text.is_none()) {
        if (skip_untranslated) continue;
        text = py::str("");
      }
      if (units + 1 > max_units) break;
      if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_CheckExact(source.ptr())) break;
      if (static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text.ptr())) > max_chars) break;
      std::string_view id_text, source_text, target_text;
      if (!this->text(unit_id, id_text) || !this->text(source, source_text) || !this->text(text, target_text)) {
        PyErr_Clear();
        break;
      }
      const std::uint64_t grown = bytes + id_text.size() + source_text.size() + target_text.size();
      if (grown > max_bytes) break;
      py::object extensions = py::reinterpret_steal<py::object>(PyObject_GetAttr(data, kExtensions.ptr()));
      if (!extensions) throw py::error_already_set();
      py::object payload = encode(none_header, unit_id, source, text, target_locale, extensions, max_frame_bytes);
      if (payload.is_none()) break;
      if (PyList_Append(payloads.ptr(), payload.ptr()) != 0) throw py::error_already_set();
      ++units;
      bytes = grown;
    }
    return py::make_tuple(payloads, units, bytes, i == n ? py::object(py::none()) : py::object(py::int_(i)));
  }

 private:
  static py::object fallback() {
    PyErr_Clear();
    return py::none();
  }

  // The UTF-8 form of an exact str, borrowed from the str (which the caller holds).
  static bool text(const py::handle& value, std::string_view& out) {
    if (!PyUnicode_CheckExact(value.ptr())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) return false;
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
  }

  bool scalar(PyObject* value, vo::PayloadScalar& out) {
    out.literal = true;
    if (PyUnicode_CheckExact(value)) {
      out.literal = false;
      return text(value, out.text);
    }
    if (value == Py_None) out.text = "null";
    else if (value == Py_True) out.text = "true";
    else if (value == Py_False) out.text = "false";
    else if (PyFloat_CheckExact(value) && std::isnan(PyFloat_AS_DOUBLE(value))) out.text = "NaN";
    else if (PyFloat_CheckExact(value) && std::isinf(PyFloat_AS_DOUBLE(value)))
      out.text = PyFloat_AS_DOUBLE(value) > 0 ? "Infinity" : "-Infinity";
    else if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) return repr(value, out.text);
    else return false;
    return true;
  }

  // The host's own decimal form of a number (an int past the host's digit limit fails there,
  // and the host's encoder then raises it); kept until the next payload.
  bool repr(PyObject* value, std::string_view& out) {
    PyObject* made = PyObject_Repr(value);
    if (made == nullptr) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(made, &size);
    if (data == nullptr) {
      Py_DECREF(made);
      return false;
    }
    literals_.emplace_back(std::string(data, static_cast<std::size_t>(size)));
    Py_DECREF(made);
    out = literals_.back();
    return true;
  }

  // The extensions' piece of the payload for `members_`: the units of a part carry the same
  // extensions one after the other, so the piece last written is kept with what it holds and
  // copied where the next unit's are the same, in place of escaping them anew.
  const std::string& extensions_text() {
    bool same = members_.size() == written_.size();
    for (std::size_t i = 0; same && i < members_.size(); ++i) {
      const auto& [name, value] = members_[i];
      same = name == written_[i].name && value.text == written_[i].text && value.literal == written_[i].literal;
    }
    if (same) return written_text_;
    written_text_.clear();
    vo::write_translation_extensions(written_text_, members_);
    written_.resize(members_.size());
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const auto& [name, value] = members_[i];
      written_[i].name.assign(name);
      written_[i].text.assign(value.text);
      written_[i].literal = value.literal;
    }
    return written_text_;
  }

  struct Member {
    std::string name, text;
    bool literal = false;
  };

  std::vector<std::pair<std::string_view, vo::PayloadScalar>> members_;
  std::deque<std::string> literals_;  // a deque: the views into earlier ones stay valid
  std::string out_;
  std::vector<Member> written_;  // the extensions written_text_ holds, and that piece
  std::string written_text_ = "{}}}";
};

// A caller's text as UTF-8; a text that has none (a lone surrogate) raises the codec's error.
std::string_view utf8(const py::handle& value) {
  if (!PyUnicode_Check(value.ptr())) throw py::type_error("Office translation unit ids and texts must be str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

vo::ReinsertOptions reinsert_options(const py::object& o) {
  vo::ReinsertOptions r;
  const auto u64 = [&](const char* name) { return o.attr(name).cast<std::uint64_t>(); };
  const auto limit = [&](const char* name) {
    // Below 1 is refused by the spool by name; negative values must reach that check intact.
    const auto v = o.attr(name).cast<std::int64_t>();
    return v < 1 ? std::uint64_t{0} : static_cast<std::uint64_t>(v);
  };
  r.limits = vo::Limits{u64("max_unit_bytes"), u64("max_zip_entries"), u64("max_compressed_bytes"),
                        u64("max_uncompressed_bytes"), o.attr("max_compression_ratio").cast<double>()};
  r.switches = vb::pptx_switches(o);
  r.headers_footers = o.attr("include_headers_footers").cast<bool>();
  r.max_text_unit_chars = limit("max_text_unit_chars");
  r.max_translation_units = limit("max_translation_units");
  r.max_translation_bytes = limit("max_translation_bytes");
  const std::string missing = py::str(o.attr("missing_translation_policy").attr("value"));
  r.missing = missing == "error" ? vo::MissingPolicy::Error
              : missing == "warn" ? vo::MissingPolicy::Warn
                                  : vo::MissingPolicy::Preserve;
  const std::string extra = py::str(o.attr("extra_translation_policy").attr("value"));
  r.extra = extra == "error" ? vo::ExtraPolicy::Error : vo::ExtraPolicy::Warn;
  return r;
}

class TranslationSpoolObject {
 public:
  TranslationSpoolObject(const py::object& directory, const py::object& options) {
    const std::string dir = vb::fs_path(directory).native;
    const vo::ReinsertOptions opts = reinsert_options(options);
    spool_.emplace(dir, opts);
  }
  // (unit id, target) pairs, in order.
  void add_many(const py::list& pairs) {
    vb::Busy busy(busy_, kBusy);
    auto& spool = open();
    for (const py::handle item : pairs) {
      const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      spool.add(utf8(pair[0]), utf8(pair[1]));
    }
  }
  void finish() {
    vb::Busy busy(busy_, kBusy);
    open().finish();
  }
  void rollback() {
    if (spool_) spool_->rollback();
  }
  py::object lookup(const py::handle& unit_id) { return query(unit_id, false); }
  py::object consume(const py::handle& unit_id) { return query(unit_id, true); }
  std::uint64_t extra_count() {
    vb::Busy busy(busy_, kBusy);
    return open().extra_count();
  }
  void close() {
    vb::Busy busy(busy_, kBusy);
    spool_.reset();
  }
  vo::TranslationSpool& open() {
    if (!spool_) throw std::runtime_error("Office translation spool is closed");
    return *spool_;
  }
  vb::BusyFlag& busy() { return busy_; }

 private:
  py::object query(const py::handle& unit_id, bool mark) {
    vb::Busy busy(busy_, kBusy);
    std::string out;
    const bool found = mark ? open().consume(utf8(unit_id), out) : open().lookup(utf8(unit_id), out);
    if (!found) return py::none();
    return text(out);
  }
  std::optional<vo::TranslationSpool> spool_;
  vb::BusyFlag busy_;
};

// Writes the translated package; (units written, [(code, message, unit id, part)]).
py::tuple reinsert(const py::object& source, const py::object& output, const std::string& file_format,
                   TranslationSpoolObject& spool, const py::object& options, const py::object& cancellation) {
  const std::string src = vb::fs_path(source).native;
  const std::string out = vb::fs_path(output).native;
  const vo::ReinsertOptions opts = reinsert_options(options);
  vb::Busy busy(spool.busy(), kBusy);
  vo::TranslationSpool& store = spool.open();
  varnu::pybind::CancelFlag cancel(cancellation, 16);
  vo::ReinsertResult result;
  try {
    py::gil_scoped_release release;
    result = vo::reinsert_package(src, out, file_format, store, opts, [&] { cancel.poll(); });
  } catch (const varnu::pybind::Cancelled&) {
    cancel.raise();
  }
  py::list warnings;
  for (const auto& w : result.warnings)
    warnings.append(py::make_tuple(text(w.code), text(w.message), w.unit_id.empty() ? py::object(py::none()) : py::object(text(w.unit_id)),
                                   w.part.empty() ? py::object(py::none()) : py::object(text(w.part))));
  return py::make_tuple(result.units_written, warnings);
}

py::object fault_error(const vo::Fault& f) {
  return py::handle(fault_type)(vo::fault_kind_name(f.kind()), text(f.text()), text(f.detail()));
}

void bind_office(py::module_& m) {
  fault_type = PyErr_NewException("varnu._native.OfficeFault", PyExc_ValueError, nullptr);
  if (fault_type == nullptr) throw py::error_already_set();
  m.attr("OfficeFault") = py::handle(fault_type);
  m.attr("OFFICE_MACRO_PACKAGE_ERROR") = text(std::string(vo::kMacroPackageError));
  vb::add_host_form<vo::Fault>(&fault_error);
  vb::NativeClass<TranslationSpoolObject>(m, "OfficeTranslationSpool",
                                          "The translations of one Office export, spooled to disk.")
      .def(py::init<const py::object&, const py::object&>(), py::arg("directory"), py::arg("options"))
      .def("add_many", &TranslationSpoolObject::add_many, py::arg("pairs"))
      .def("finish", &TranslationSpoolObject::finish)
      .def("rollback", &TranslationSpoolObject::rollback)
      .def("lookup", &TranslationSpoolObject::lookup, py::arg("unit_id"))
      .def("consume", &TranslationSpoolObject::consume, py::arg("unit_id"))
      .def("extra_count", &TranslationSpoolObject::extra_count)
      .def("close", &TranslationSpoolObject::close);
  m.def("office_reinsert", &reinsert, py::arg("source"), py::arg("output"), py::arg("file_format"),
        py::arg("spool"), py::arg("options"), py::arg("cancellation"));
  // How many units, and bytes of payload, one batch frame carries at most (the frame limit too).
  m.attr("office_batch_units") = vo::kBatchUnits;
  m.attr("office_batch_bytes") = vo::kBatchBytes;
  m.attr("office_batch_head") = py::bytes(vo::kBatchHead.data(), vo::kBatchHead.size());
  m.attr("office_batch_tail") = py::bytes(vo::kBatchTail.data(), vo::kBatchTail.size());
  m.def(
      "office_unit_frame",
      [](const py::bytes& header, const py::handle& unit_id, const py::handle& source, const py::handle& target,
         const py::handle& target_locale, const py::handle& extensions, std::uint64_t max_bytes) {
        static UnitFrame* const encoder = new UnitFrame();  // one buffer for the process, under the GIL
        return encoder->encode(header, unit_id, source, target, target_locale, extensions, max_bytes);
      },
      py::arg("header"), py::arg("unit_id"), py::arg("source"), py::arg("target"), py::arg("target_locale"), py::arg("extensions"),
      py::arg("max_bytes"));
  m.def(
      "office_translation_payloads",
      [](const py::list& pairs, const py::handle& target_locale, std::uint64_t units, std::uint64_t bytes,
         std::uint64_t max_units, std::uint64_t max_chars, std::uint64_t max_bytes, std::uint64_t max_frame_bytes,
         bool skip_untranslated) {
        static UnitFrame* const encoder = new UnitFrame();
        return encoder->encode_many(pairs, target_locale, units, bytes, max_units, max_chars, max_bytes,
                                    max_frame_bytes, skip_untranslated);
      },
      py::arg("pairs"), py::arg("target_locale"), py::arg("units"), py::arg("bytes"), py::arg("max_units"),
      py::arg("max_chars"), py::arg("max_bytes"), py::arg("max_frame_bytes"), py::arg("skip_untranslated"));
}

}  // namespace

VARNU_NATIVE_BINDING(bind_office);
