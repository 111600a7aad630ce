// XLIFF and TMX regeneration for Python callers: the original read and the copy written here,
// without the GIL; Python is asked once per record (with the GIL) which texts replace which
// targets. With a whole document's unit map the record's unit is found here, and a unit without
// inline markup gets its text here by the one target rule: Python is then asked only for the
// locale of a language it has not seen yet and for the units with markup. Cancellation reaches the pass as an atomic flag, refreshed from the event at every
// record and every few thousand parser events, and polled at every event.

#include <pybind11/pybind11.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/errors.hpp"
#include "common/model.hpp"
#include "common/path.hpp"
#include "common/targets.hpp"
#include "common/text.hpp"
#include "core/formats/tmx/regen.hpp"
#include "core/formats/xliff/regen.hpp"
#include "core/io/sink.hpp"
#include "core/xml/rewriter.hpp"
#include "regen_units.hpp"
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

  explicit Pass(py::object cancellation) : cancel_(std::move(cancellation)) {}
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
    if (!cancel_.active() || ++events_ % kEventsPerRefresh != 0) return;
    Held gil(*this);
    refresh();
    if (cancelled_.load(std::memory_order_relaxed)) throw Stopped{};
  }

  // With the GIL: the event's state into the flag; a failing is_set() stops the pass.
  void refresh() {
    try {
      if (cancel_.requested()) cancelled_.store(true);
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

  // `call` for the lookup of the unit `unit_id`: a text of it that has no UTF-8 (a lone
  // surrogate) stops the pass with a refusal that names the unit, as the writers refuse it.
  template <class F>
  auto call_for(const char* kind, const std::string& unit_id, F&& body) -> decltype(body()) {
    return call([&]() -> decltype(body()) {
      try {
        return body();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        vb::raise_naming_unit(e, kind, vb::to_str(unit_id, vb::Surrogates::Keep), "XML 1.0");
      }
    });
  }

  // After the pass, with the GIL: the kept error, or the cancellation error.
  [[noreturn]] void raise_stop() {
    if (type_ != nullptr) {
      PyErr_Restore(type_, value_, traceback_);
      type_ = value_ = traceback_ = nullptr;
      throw py::error_already_set();
    }
    cancel_.raise();
  }

 private:
  [[noreturn]] void keep(py::error_already_set& e) {
    e.restore();
    PyErr_Fetch(&type_, &value_, &traceback_);
    throw Stopped{};
  }

  vb::CancelFlag cancel_;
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

using vb::regen::NativeUnits;
using vb::regen::optional_str;

class TmxLookup final : public varnu::tmx::RegenLookup {
 public:
  // `added_locales` is (the locales a unit may get a new variant in, whether the locales of its
  // targets follow them), or None.
  TmxLookup(Pass& pass, py::object resolve, NativeUnits& units, py::object added_locales)
      : pass_(pass), resolve_(std::move(resolve)), units_(units) {
    if (added_locales.is_none()) return;
    if (!PyTuple_Check(added_locales.ptr()) || PyTuple_GET_SIZE(added_locales.ptr()) != 2)
      vb::raise_type_error("tuple", added_locales);
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(added_locales);
    for (const py::handle locale : pair[0].cast<py::tuple>()) fixed_locales_.push_back(text_of(locale, "str"));
    with_targets_ = PyObject_IsTrue(pair[1].ptr()) == 1;
  }

  bool replacements(const std::string& unit_id, bool made_up, const std::vector<std::string>& languages,
                    const varnu::tmx::SegmentText& segment_text,
                    std::vector<std::optional<varnu::tmx::Replacement>>& out,
                    std::vector<varnu::tmx::NewVariant>& added) override {
    return pass_.call_for("TMX", unit_id, [&] {
      // The key the read stored the record's unit under.
      const py::str key = units_.key_of(unit_id, made_up);
      // The record's source is the segment of its first variant in the source language.
      std::optional<std::size_t> source;
      for (std::size_t i = 0; i < languages.size() && !source; ++i)
        if (units_.locale_of(languages[i]).ptr() == Py_False) source = i;
      if (units_.active()) {
        const std::optional<bool> answered = native(key, languages, source, segment_text, out, added);
        if (answered) return *answered;
      }
      py::list names(languages.size());
      for (std::size_t i = 0; i < languages.size(); ++i) names[i] = vb::to_str(languages[i]);
      const py::object source_text = optional_str(source ? segment_text(*source) : std::nullopt);
      // A streaming document's lookup tells a made-up id's unit from the file's own under it.
      const py::object result = resolve_(key, names, source_text, py::bool_(made_up));
      if (result.is_none()) return false;
      if (!PyList_Check(result.ptr())) vb::raise_type_error("list", result);
      const py::list answers = result.cast<py::list>();
      for (std::size_t i = 0; i < out.size() && i < answers.size(); ++i) {
        out[i].reset();
        if (!answers[i].is_none()) replacement_of(answers[i], out[i].emplace());
      }
      // The answers past the variants are the new ones, each (its language, its segment).
      for (std::size_t i = languages.size(); i < answers.size(); ++i) {
        const py::handle answer = answers[i];
        if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 2) vb::raise_type_error("tuple", answer);
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(answer);
        varnu::tmx::NewVariant& variant = added.emplace_back();
        variant.language = text_of(pair[0], "str");
        replacement_of(pair[1], variant.replacement);
      }
      return true;
    });
  }

 private:
  // A plain unit gets plain text, so it needs no Python here: the unit is looked up at the first
  // variant that may be rewritten (else after them all, for the variants it may be given), as
  // the Python resolver does. A unit with markup is left to Python (nullopt), which decides
  // whether its codes go with its text.
  std::optional<bool> native(const py::str& key, const std::vector<std::string>& languages,
                             std::optional<std::size_t> source, const varnu::tmx::SegmentText& segment_text,
                             std::vector<std::optional<varnu::tmx::Replacement>>& out,
                             std::vector<varnu::tmx::NewVariant>& added) {
    py::object unit;
    bool looked = false;
    bool any = false;
    // Whether the record's unit is found here and is the record's; nullopt hands it to Python.
    const auto look = [&]() -> std::optional<bool> {
      looked = true;
      bool tagged = false;
      unit = units_.find(key, tagged);
      if (tagged) return std::nullopt;
      return !unit.is_none() && (!source || units_.is_record_unit(unit, segment_text(*source)));
    };
    const bool adds = !fixed_locales_.empty() || with_targets_;
    covered_.clear();
    for (std::size_t i = 0; i < languages.size() && i < out.size(); ++i) {
      const py::object chosen = units_.locale_of(languages[i]);
      if (adds) cover(chosen);
      if (chosen.is_none() || chosen.ptr() == Py_False) continue;
      if (!looked) {
        const std::optional<bool> found = look();
        if (!found) return std::nullopt;
        if (!*found) return false;
      }
      const py::object text = units_.replacement(unit, chosen);
      if (text.is_none()) continue;
      out[i].emplace().text = text_of(text, "str or None");
      any = true;
    }
    if (!adds) return any;
    if (!looked) {
      bool tagged = false;
      unit = units_.find(key, tagged);
      if (unit.is_none() || (source && !units_.is_record_unit(unit, segment_text(*source)))) return false;
      if (tagged) {
        // Python writes a unit's codes: it is asked only when the unit is given a variant.
        if (!new_variants(unit, added) || !added.empty()) {
          added.clear();
          return std::nullopt;
        }
        return false;
      }
    }
    if (!new_variants(unit, added)) {
      for (auto& replacement : out) replacement.reset();
      added.clear();
      return std::nullopt;
    }
    return any || !added.empty();
  }

  // The variants a plain unit is given: one per locale it has a translation for that no variant
  // of the record stands for (`covered_`, the lookup locales of its variants), in the order of
  // `fixed_locales_` and then of its targets. False leaves the unit to Python (targets that are
  // not a dict of str keys).
  bool new_variants(py::handle unit, std::vector<varnu::tmx::NewVariant>& added) {
    const auto consider = [&](const py::object& chosen) {
      if (!is_new(chosen)) return;
      const py::object text = units_.replacement(unit, chosen);
      if (text.is_none()) return;
      cover(chosen);
      varnu::tmx::NewVariant& variant = added.emplace_back();
      variant.language = text_of(PyTuple_GET_ITEM(chosen.ptr(), 0), "str");
      variant.replacement.text = text_of(text, "str or None");
    };
    // The decisions of the fixed locales are asked once a run.
    if (fixed_chosen_.size() != fixed_locales_.size())
      for (const std::string& locale : fixed_locales_) fixed_chosen_.push_back(units_.locale_of(locale));
    for (const py::object& chosen : fixed_chosen_) consider(chosen);
    if (!with_targets_) return true;
    bool pending = false;
    PyObject* targets = vb::targets::field(unit.ptr(), vb::unit_fields().targets, "targets", pending);
    if (targets == nullptr) {
      if (pending) return true;
      throw py::error_already_set();
    }
    const py::object owned = py::reinterpret_steal<py::object>(targets);
    if (!PyDict_CheckExact(targets)) return false;
    // The keys are taken first: the decisions below may call Python.
    target_locales_.clear();
    Py_ssize_t at = 0;
    PyObject* locale = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(targets, &at, &locale, &value)) {
      if (!PyUnicode_Check(locale)) return false;
      target_locales_.push_back(py::reinterpret_borrow<py::object>(locale));
    }
    for (const py::object& locale_key : target_locales_) consider(target_decision(locale_key));
    return true;
  }

  // The decision of a target's locale; the last one is kept by the key itself, which the units
  // of one read mostly share.
  py::object target_decision(const py::object& locale) {
    if (locale.ptr() != last_target_locale_.ptr()) {
      last_target_chosen_ = units_.locale_of(std::string(vb::utf8_view(locale)));
      last_target_locale_ = locale;
    }
    return last_target_chosen_;
  }

  // A locale decision's comparable form among those the record's variants stand for.
  void cover(const py::object& chosen) {
    if (!PyTuple_Check(chosen.ptr())) return;
    PyObject* form = PyTuple_GET_ITEM(chosen.ptr(), 2);
    if (form != Py_None) covered_.push_back(py::reinterpret_borrow<py::object>(form));
  }

  // Whether a locale decision may take a new variant: one that is rewritten and that no variant
  // stands for yet.
  bool is_new(const py::object& chosen) {
    if (!PyTuple_Check(chosen.ptr())) return false;
    PyObject* form = PyTuple_GET_ITEM(chosen.ptr(), 2);
    if (form == Py_None) return false;
    for (const py::object& known : covered_) {
      const int same = PyObject_RichCompareBool(known.ptr(), form, Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (same == 1) return false;
    }
    return true;
  }

  // A text alone, or (text, codes, parts): the codes as (id, type, attribute pairs, order,
  // pair id, original name, original text), each part a text or the index of its code (None
  // for a code the unit's map lacks).
  static void replacement_of(py::handle answer, varnu::tmx::Replacement& r) {
    if (PyUnicode_Check(answer.ptr())) {
      r.text = text_of(answer, "str");
      return;
    }
    if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 3) vb::raise_type_error("tuple", answer);
    const py::tuple triple = py::reinterpret_borrow<py::tuple>(answer);
    r.text = text_of(triple[0], "str");
    r.has_segment = true;
    namespace vt = varnu::tmx;
    const auto optional_view = [&r](py::handle value) -> std::optional<std::string_view> {
      const std::optional<std::string> text = optional_text_of(value, "str or None");
      if (!text) return std::nullopt;
      return r.keep(*text);
    };
    for (const py::handle item : triple[1].cast<py::list>()) {
      const py::tuple code = py::reinterpret_borrow<py::tuple>(item);
      vt::InlineCode c;
      c.id = r.keep(text_of(code[0], "str"));
      c.type = r.keep(text_of(code[1], "str"));
      for (const py::handle attribute : code[2].cast<py::tuple>()) {
        const py::tuple pair = attribute.cast<py::tuple>();
        c.attributes.push_back({r.keep(text_of(pair[0], "str")), r.keep(text_of(pair[1], "str"))});
      }
      int overflow = 0;
      const long long order = PyLong_AsLongLongAndOverflow(code[3].ptr(), &overflow);
      if (order == -1 && PyErr_Occurred()) throw py::error_already_set();
      c.order = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : order;
      c.order_text = r.keep(py::str(code[3]).cast<std::string>());
      c.pair_id = optional_view(code[4]);
      c.original_name = optional_view(code[5]);
      c.original_text = optional_view(code[6]);
      r.segment.codes.push_back(std::move(c));
    }
    for (const py::handle part : triple[2].cast<py::list>()) {
      if (PyUnicode_Check(part.ptr())) {
        r.segment.parts.push_back({vt::Part::kText, r.keep(text_of(part, "str"))});
      } else if (part.is_none()) {
        r.segment.parts.push_back({vt::Part::kMissing, {}});
      } else {
        const std::size_t index = part.cast<std::size_t>();
        if (index >= r.segment.codes.size()) throw std::invalid_argument("inline code index out of range");
        r.segment.parts.push_back({index, {}});
      }
    }
  }

  Pass& pass_;
  py::object resolve_;
  NativeUnits& units_;
  std::vector<std::string> fixed_locales_;
  bool with_targets_ = false;
  std::vector<py::object> covered_;
  std::vector<py::object> target_locales_;
  std::vector<py::object> fixed_chosen_;
  py::object last_target_locale_;
  py::object last_target_chosen_;
};

class XliffLookup final : public varnu::xliff::RegenLookup {
 public:
  XliffLookup(Pass& pass, py::object resolve, NativeUnits& units)
      : pass_(pass), resolve_(std::move(resolve)), units_(units) {}

  bool target(const std::string& unit_id, const std::optional<std::string>& file_language,
              const varnu::xliff::SourceText& source, varnu::xliff::TargetContent& out) override {
    return pass_.call_for("XLIFF", unit_id, [&] {
      if (units_.active()) {
        // A unit with markup takes its target's pieces from Python; a plain one is answered here.
        const py::object chosen = units_.file_locale(file_language);
        bool tagged = false;
        const py::object unit = units_.find(unit_id, tagged);
        if (unit.is_none()) return false;
        if (!tagged) {
          if (!units_.is_record_unit(unit, source())) return false;
          const py::object text = units_.replacement(unit, chosen);
          if (text.is_none()) return false;
          // What the Python resolver hands back for a plain unit, checked as its answer is.
          if (!PyUnicode_Check(text.ptr())) vb::raise_type_error("tuple", text);
          out.text = text_of(text, "str");
          return true;
        }
      }
      // A file's language is one str for all its units.
      if (file_language != language_) {
        language_ = file_language;
        language_str_ = optional_str(file_language);
      }
      const py::object result = resolve_(vb::to_str(unit_id), language_str_, optional_str(source()));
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
    if (code.size() > 3) {
      const int role = code[3].cast<int>();
      if (role < 0 || role > 2) throw std::invalid_argument("unknown inline code role");
      out.role = static_cast<varnu::xliff::TargetPiece::Role>(role);
    }
    return out;
  }

  Pass& pass_;
  py::object resolve_;
  NativeUnits& units_;
  std::optional<std::string> language_;
  py::object language_str_ = py::none();
};

// Rewrites the XLIFF or TMX file `source` into the open descriptor `fd` (the atomic output's
// temporary file), asking `resolve` once per record. Returns whether a record's id found a unit
// of `units` here (the others are counted by Python's lookup) and how many records it kept here
// because their source was not their unit's.
// With `units` (a whole document's dict, else None) and `locale_of` (a language's lookup locale
// and whether the own target serves it), plain units are answered without `resolve`; with
// `made_up_key` a TMX unit whose id the reader made up is found where the read stored it; with
// `added_locales` a TMX unit is given variants in the locales it has none in (`TmxLookup`).
py::tuple xml_regen(const py::object& source, int fd, const std::string& kind, const py::object& resolve,
               const py::object& cancellation, const py::object& units, const py::object& locale_of,
               const py::object& made_up_key, const py::object& added_locales) {
  const vb::FsPath path = vb::fs_path(source);
  if (kind != "tmx" && kind != "xliff") throw std::invalid_argument("unknown regeneration kind: " + kind);
  const std::string label = (kind == "tmx" ? "TMX file '" : "XLIFF file '") + path.native + "'";
  Pass pass(cancellation);
  if (!units.is_none() && !PyDict_CheckExact(units.ptr())) vb::raise_type_error("dict or None", units);
  NativeUnits native(units, locale_of, made_up_key);
  TmxLookup tmx(pass, resolve, native, kind == "tmx" ? added_locales : py::none());
  XliffLookup xliff(pass, resolve, native);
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
  return py::make_tuple(native.matched(), native.kept());
}

void bind_xml_regen(py::module_& m) {
  m.def("xml_regen", &xml_regen, py::arg("source"), py::arg("fd"), py::arg("kind"), py::arg("resolve"),
        py::arg("cancellation"), py::arg("units") = py::none(), py::arg("locale_of") = py::none(),
        py::arg("made_up_key") = py::none(), py::arg("added_locales") = py::none());
  m.attr("XML_REGEN_MAX_RECORD_ELEMENTS") = varnu::xml::kMaxRecordElements;
  m.attr("XML_REGEN_MAX_RECORD_CHARACTERS") = varnu::xml::kMaxRecordCharacters;
  m.attr("XML_REGEN_MAX_EPILOG_BYTES") = varnu::xml::kMaxEpilogBytes;
}

}  // namespace

VARNU_NATIVE_BINDING(bind_xml_regen);
