// PO regeneration for Python callers: the engine copies the original to the atomic output's file
// without the GIL and crosses back once per entry, for the replacement texts of its unit ids.
// Python keeps the unit lookup, the literal evaluator for strings that are not in gettext's
// double-quoted form, the atomic output and the cancellation event, which reaches the engine as
// a flag updated at every crossing.

#include <pybind11/pybind11.h>

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/path.hpp"
#include "common/cancel.hpp"
#include "common/text.hpp"
#include "core/formats/po/export_spool.hpp"
#include "core/formats/po/regen.hpp"
#include "core/formats/po/writer.hpp"
#include "core/io/sink.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace pr = varnu::po::regen;

namespace {

class PyHost final : public pr::Host {
 public:
  PyHost(py::object texts, py::object evaluate, py::object event)
      : texts_(std::move(texts)), evaluate_(std::move(evaluate)), cancel_(std::move(event)) {}

  void replacements(const std::vector<std::string>& ids, std::vector<std::optional<std::string>>& out) override {
    replacements(ids, nullptr, out);
  }

  void replacements(const std::vector<std::string>& ids, const Entry* entry,
                    std::vector<std::optional<std::string>>& out) override {
    py::gil_scoped_acquire gil;
    py::tuple keys(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) keys[i] = vb::to_str(ids[i], vb::Surrogates::Keep);
    // The entry's texts go along only when its ids do not say them.
    py::object texts_of_entry = py::none();
    if (entry != nullptr) {
      texts_of_entry = py::make_tuple(
          entry->msgctxt ? py::object(vb::to_str(*entry->msgctxt, vb::Surrogates::Keep)) : py::object(py::none()),
          vb::to_str(entry->msgid, vb::Surrogates::Keep), vb::to_str(entry->msgid_plural, vb::Surrogates::Keep));
    }
    const py::object answer = texts_(keys, texts_of_entry);
    const py::sequence texts = py::reinterpret_borrow<py::sequence>(answer);
    out.clear();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const py::object text = texts[i];
      if (text.is_none()) {
        out.emplace_back();
      } else if (PyUnicode_Check(text.ptr())) {
        try {
          out.emplace_back(vb::utf8_view(text));
        } catch (py::error_already_set& e) {
          vb::raise_naming_unit(e, "PO", keys[i], "PO");
        }
      } else {
        vb::raise_type_error("str or None", text);
      }
    }
    update();
  }

  std::string evaluate(std::string_view token) override {
    py::gil_scoped_acquire gil;
    const py::object value = evaluate_(vb::to_str(token));
    if (!PyUnicode_Check(value.ptr())) vb::raise_type_error("str", value);
    return vb::to_utf8(value, vb::Surrogates::Keep);
  }

  void idle() override {
    if (!cancel_.active()) return;
    py::gil_scoped_acquire gil;
    update();
  }

  const std::atomic<bool>& cancelled() const noexcept { return cancelled_; }
  [[noreturn]] void raise_cancelled() const { cancel_.raise(); }

 private:
  void update() {
    if (cancel_.requested()) cancelled_.store(true, std::memory_order_relaxed);
  }

  py::object texts_, evaluate_;
  vb::CancelFlag cancel_;
  std::atomic<bool> cancelled_{false};
};

// `texts(ids, entry)` gives a str or None per unit id of a tuple (`entry`: None, or the entry's
// (msgctxt or None, msgid, msgid_plural) when its ids do not say them); `evaluate(token)` the str of a string
// token in another form than gettext's. Writes to `fd`, which the caller keeps open and commits.
// `whole_document`: the ids stay in memory, as the reader keeps them for a whole document.
void po_regen(const py::object& source, int fd, const py::object& texts, const py::object& evaluate,
              const py::object& cancellation, const py::object& temporary_root, bool whole_document) {
  const vb::FsPath path = vb::fs_path(source);
  const std::string root = vb::fs_path(temporary_root).native;
  PyHost host(texts, evaluate, cancellation);
  varnu::io::FdSink sink(fd, false);
  std::exception_ptr failure;
  {
    py::gil_scoped_release release;
    try {
      pr::regenerate(path.native, sink, host, host.cancelled(), root,
                     whole_document ? varnu::po::IdStorage::kMemory : varnu::po::IdStorage::kSpill);
      sink.finish();
    } catch (...) {
      sink.abort();
      failure = std::current_exception();
    }
  }
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const pr::Cancelled&) {
    host.raise_cancelled();
  } catch (const pr::InvalidUtf8& e) {
    vb::raise_decode_error(e.line_bytes(), static_cast<Py_ssize_t>(e.start()), static_cast<Py_ssize_t>(e.end()),
                           py::str("invalid utf-8"), "PO", path.given, e.number());
  }
}

void bind_po_regen(py::module_& m) {
  m.def("po_regen", &po_regen, py::arg("source"), py::arg("fd"), py::arg("texts"), py::arg("evaluate"),
        py::arg("cancellation"), py::arg("temporary_root"), py::arg("whole_document"));
  // The block limit the engine enforces, for the module constant that names it.
  m.attr("PO_REGEN_MAX_BLOCK_CHARACTERS") = py::int_(pr::kMaxBlockCharacters);
  // The PO writer's limits and entry kinds, beside the regeneration's, for the exporter's constants.
  namespace pw = varnu::po::write;
  m.attr("PO_MAX_ENTRY_BYTES") = py::int_(pw::kMaxEntryBytes);
  m.attr("PO_MAX_REPEATED_FIELDS") = py::int_(pw::kMaxRepeatedFields);
  m.attr("PO_MAX_PLURAL_OUTPUT_FORMS") = py::int_(pw::kMaxPluralOutputForms);
  m.attr("PO_MAX_GETTEXT_INDEX") = py::int_(pw::kMaxGettextIndex);
  m.attr("PO_UNIT_ID_MARKER_PREFIX") = py::str(pw::kUnitIdMarkerPrefix.data(), pw::kUnitIdMarkerPrefix.size());
  m.attr("PO_SINGULAR_ENTRY") = py::int_(pw::kSingularEntry);
  m.attr("PO_PLURAL_ENTRY") = py::int_(pw::kPluralEntry);
}

}  // namespace

VARNU_NATIVE_BINDING(bind_po_regen);
