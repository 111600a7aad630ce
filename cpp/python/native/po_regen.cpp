// PO regeneration for Python callers: the engine copies the original to the atomic output's file
// without the GIL and crosses back once per entry, for the replacement texts of its unit ids.
// A whole document's units are looked up here, in its own dict; Python keeps the lookup of a
// streaming document's units and of the entries whose ids do not say their msgid (their units
// are checked against the entry), the literal evaluator for strings that are not in gettext's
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
#include "regen_units.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace pr = varnu::po::regen;

namespace {

class PyHost final : public pr::Host {
 public:
  // `units`: a whole document's own dict, or None; `choose()` gives (the lookup locale or None,
  // whether a unit's own target serves it), asked once, at the first entry looked up here.
  PyHost(py::object texts, py::object evaluate, py::object event, py::object units, py::object choose)
      : texts_(std::move(texts)),
        evaluate_(std::move(evaluate)),
        cancel_(std::move(event)),
        units_(std::move(units), py::none()),
        choose_(std::move(choose)) {}

  // Whether a unit was found here under an entry's id.
  bool matched() const { return units_.matched(); }

  void replacements(const std::vector<std::string>& ids, std::vector<std::optional<std::string>>& out) override {
    replacements(ids, nullptr, out);
  }

  void replacements(const std::vector<std::string>& ids, const Entry* entry,
                    std::vector<std::optional<std::string>>& out) override {
    py::gil_scoped_acquire gil;
    if (entry == nullptr && units_.active()) return look_up(ids, out);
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
    for (std::size_t i = 0; i < ids.size(); ++i) take(texts[i], keys[i], out);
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
  // With the GIL. The texts of an entry whose ids say its msgid, from the whole document's units.
  void look_up(const std::vector<std::string>& ids, std::vector<std::optional<std::string>>& out) {
    if (!chosen_) {
      const py::object chosen = choose_();
      if (!PyTuple_Check(chosen.ptr()) || PyTuple_GET_SIZE(chosen.ptr()) != 2) vb::raise_type_error("tuple", chosen);
      locale_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(chosen.ptr(), 0));
      if (!locale_.is_none() && !PyUnicode_Check(locale_.ptr())) vb::raise_type_error("str or None", locale_);
      const int serves = PyObject_IsTrue(PyTuple_GET_ITEM(chosen.ptr(), 1));
      if (serves < 0) throw py::error_already_set();
      serves_ = serves == 1;
      chosen_ = true;
    }
    out.clear();
    for (const std::string& id : ids) {
      const py::str key = vb::to_str(id, vb::Surrogates::Keep);
      bool tagged = false;
      const py::object unit = units_.find(key, tagged);
      if (unit.is_none()) {
        out.emplace_back();
        continue;
      }
      take(vb::regen::NativeUnits::replacement(unit, locale_.ptr(), serves_), key, out);
    }
    update();
  }

  // A replacement text as the lookup gave it for the unit under `key`.
  static void take(const py::object& text, const py::handle key, std::vector<std::optional<std::string>>& out) {
    if (text.is_none()) {
      out.emplace_back();
    } else if (PyUnicode_Check(text.ptr())) {
      try {
        out.emplace_back(vb::utf8_view(text));
      } catch (py::error_already_set& e) {
        vb::raise_naming_unit(e, "PO", key, "PO");
      }
    } else {
      vb::raise_type_error("str or None", text);
    }
  }

  void update() {
    if (cancel_.requested()) cancelled_.store(true, std::memory_order_relaxed);
  }

  py::object texts_, evaluate_;
  vb::CancelFlag cancel_;
  std::atomic<bool> cancelled_{false};
  vb::regen::NativeUnits units_;
  py::object choose_;
  bool chosen_ = false;
  py::object locale_ = py::none();
  bool serves_ = true;
};

// `texts(ids, entry)` gives a str or None per unit id of a tuple (`entry`: None, or the entry's
// (msgctxt or None, msgid, msgid_plural) when its ids do not say them); `evaluate(token)` the str of a string
// token in another form than gettext's. Writes to `fd`, which the caller keeps open and commits.
// `whole_document`: the ids stay in memory, as the reader keeps them for a whole document.
// `units`: the whole document's own dict, whose units are then looked up here for the entries
// whose ids say their msgid, with the locale rule `choose()` gives (see PyHost); None leaves
// every lookup to `texts`. Gives whether a unit was found here.
bool po_regen(const py::object& source, int fd, const py::object& texts, const py::object& evaluate,
              const py::object& cancellation, const py::object& temporary_root, bool whole_document,
              const py::object& units, const py::object& choose) {
  const vb::FsPath path = vb::fs_path(source);
  const std::string root = vb::fs_path(temporary_root).native;
  if (!units.is_none() && !PyDict_CheckExact(units.ptr())) vb::raise_type_error("dict or None", units);
  PyHost host(texts, evaluate, cancellation, units, choose);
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
  if (!failure) return host.matched();
  try {
    std::rethrow_exception(failure);
  } catch (const pr::Cancelled&) {
    host.raise_cancelled();
  } catch (const pr::InvalidUtf8& e) {
    vb::raise_decode_error(e.line_bytes(), static_cast<Py_ssize_t>(e.start()), static_cast<Py_ssize_t>(e.end()),
                           py::str("invalid utf-8"), "PO", path.given, e.number());
  }
  return false;
}

void bind_po_regen(py::module_& m) {
  m.def("po_regen", &po_regen, py::arg("source"), py::arg("fd"), py::arg("texts"), py::arg("evaluate"),
        py::arg("cancellation"), py::arg("temporary_root"), py::arg("whole_document"), py::arg("units") = py::none(),
        py::arg("choose") = py::none());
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
