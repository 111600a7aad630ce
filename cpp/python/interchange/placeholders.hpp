#pragma once
// What the placeholder binding files share: texts and options across the language line, the
// engine's vocabulary and the model's names looked up once, and the few record helpers more
// than one of them calls. Texts cross in their UTF-8 form with lone surrogates kept (three bytes
// each), so a half pair never aborts a read: the engine sees it as one more non-ASCII character.
//
// The files split as the core does: detection (placeholders_detect.cpp), projection of units
// (placeholders_projection.cpp), the proof that a unit is settled (placeholders_settled.cpp) and
// export's resolution (placeholders_resolve.cpp). Each converts; every rule is the core's.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bindings.hpp"
#include "common/record_slots.hpp"
#include "core/placeholders/placeholders.hpp"
#include "core/placeholders/settled.hpp"
#include "interchange/fresh_placeholders.hpp"

namespace varnu::pyplaceholders {

namespace py = pybind11;
namespace ph = varnu::placeholders;
namespace pb = varnu::pybind;

inline constexpr pb::Surrogates kKeep = pb::Surrogates::Keep;

// The UTF-8 form of a str for the engine: borrowed from the str when it has one, else (a lone
// surrogate) encoded into `owned`, whose elements never move.
inline std::string_view engine_text(const py::handle& text, std::list<std::string>& owned) {
  return pb::utf8_kept(text, owned);
}
std::string engine_string(const py::handle& text);
inline py::str to_str(std::string_view s) { return pb::to_str(s, kKeep); }

std::optional<std::vector<std::string>> string_list(const py::handle& value, const char* what);
bool expect_bool(const py::handle& value, const char* name);
void require_str(const py::handle& text, const char* message);
ph::Options make_options(const py::handle& syntaxes, const py::handle& flags,
                         const py::handle& auto_detect, const py::handle& max_input_bytes,
                         const py::handle& max_occurrences, const py::handle& max_placeholder_bytes,
                         const py::handle& max_nesting);

// Runs engine work without the GIL; engine errors become the host's value error.
template <class Fn>
auto engine(Fn&& fn) -> decltype(fn()) {
  std::optional<std::string> failure;
  {
    py::gil_scoped_release release;
    try {
      return fn();
    } catch (const ph::PlaceholderError& e) {
      failure = e.what();
    }
  }
  throw py::value_error(*failure);
}

// Engine errors of a unit, as the value error the caller sees.
template <class Fn>
void engine_step(Fn&& fn) {
  try {
    fn();
  } catch (const ph::PlaceholderError& e) {
    throw py::value_error(e.what());
  }
}

// The vocabulary texts shared by every result, made once.
struct Vocabulary {
  std::vector<PyObject*> syntaxes, roles, types;
};
const Vocabulary& vocabulary();

// What the unit functions look up once: the placeholder code attributes' names, the helpers of
// the model they call, and the field names they read.
struct Shared {
  PyObject* token_key = nullptr;  // "<prefix>token" and the other attribute names
  PyObject* syntax_key = nullptr;
  PyObject* role_key = nullptr;
  PyObject* value_type_key = nullptr;
  PyObject* key_key = nullptr;
  PyObject* flags_key = nullptr;       // a unit's gettext flags in its extensions
  PyObject* part_positions = nullptr;  // whether (and how) a part list spells its text
  PyObject* placeholder_type = nullptr;
  PyObject* empty = nullptr;      // ""
  PyObject* empty_map = nullptr;  // {}, never changed: what a map field not made yet reads as
  // Field names read on every unit, interned once.
  PyObject *source = nullptr, *target = nullptr, *tags = nullptr, *targets = nullptr,
           *extensions = nullptr, *text = nullptr, *value = nullptr, *source_parts = nullptr,
           *source_tag_map = nullptr, *target_parts = nullptr, *target_tag_map = nullptr,
           *parts = nullptr, *tag_map = nullptr, *order = nullptr, *ref = nullptr;
};
const Shared& shared();

// The host's deep copy of `data`; the copy module loads when a unit first needs one.
py::object deep_copy(const py::object& data);

// `data` with its placeholder codes dissolved back into its text runs: itself where it has none,
// else a new unit sharing what the resolution leaves as it was.
py::object resolve_data(py::object data);

// The content model's `_part_positions` (where each part starts in the text, in code points,
// when the parts spell it; else None), natively for the model's own classes; any other part,
// tie or map goes to the model's function, which reads and type-tests it. A new reference, or
// null with the error set.
PyObject* part_positions(PyObject* text, PyObject* parts, PyObject* tag_map);

inline bool is_instance(const py::handle& value, PyObject* cls) {
  return PyObject_IsInstance(value.ptr(), cls) == 1;
}

inline bool is_exactly(PyObject* value, PyObject* cls) {
  return Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(cls);
}

inline py::object attr(const py::handle& record, PyObject* name) {
  PyObject* v = PyObject_GetAttr(record.ptr(), name);
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

inline void set_attr(const py::handle& record, PyObject* name, const py::handle& value) {
  if (PyObject_SetAttr(record.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

inline py::object field(const py::handle& record, PyObject* name) {
  return record.is_none() ? py::object(py::none()) : attr(record, name);
}

// The detector of a unit's gettext flags (None or a str).
inline const ph::Detector& detector_for(ph::DetectorSet& set, const py::handle& flags) {
  if (flags.is_none() || PyUnicode_GET_LENGTH(flags.ptr()) == 0) return set.get({});
  return set.get(engine_string(flags));
}

// Whether a str surely holds no placeholder under `d` (ph::text_settled), told from its
// characters where it is stored wider than ASCII, so that the host need not make its UTF-8 form.
// `whole` receives that form where it was asked for.
bool text_settled(PyObject* text, const ph::Detector& d, std::list<std::string>& owned,
                  std::string_view& whole);

// Whether projection surely leaves `data` (exactly a Data) as it is and raises nothing for it:
// each text it would scan is settled under `detector` (null: placeholders are not projected),
// and every record on the way is complete and of the kind a reader makes, so that the full pass
// would read nothing it could fail on. With `no_tags`, a unit with inline tags is not settled:
// tag rendering rewrites it.
bool unit_settled(PyObject* data, const ph::Detector* detector, bool no_tags,
                  std::list<std::string>& owned);

// Placeholder projection of units a native reader has just built and owns, in place: a unit
// without inline tags anywhere (none on it, none on its per-locale targets) comes out as the
// reader projection would make it, without the copy that projection makes of a unit it is
// handed. Repeated tokens share their texts across the units of one reading.
class TaglessProjection {
 public:
  TaglessProjection();
  ~TaglessProjection();
  TaglessProjection(const TaglessProjection&) = delete;
  TaglessProjection& operator=(const TaglessProjection&) = delete;
  // With the GIL: projects `data` (exactly a Data without inline tags) with `detector`. False,
  // with `data` left as it was, where the projection would raise: the reader projection then
  // raises it at its unit.
  bool project(PyObject* data, const ph::Detector& detector, bool runtime, bool inline_);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Placeholder projection, in place, of a unit a native reader built and alone holds, inline tags
// and all (its tag maps, codes and part lists were made for it alone): it comes out as the
// reader projection makes the copy it takes of a unit it is handed, without the copy.
class OwnedProjection {
 public:
  OwnedProjection();
  ~OwnedProjection();
  OwnedProjection(const OwnedProjection&) = delete;
  OwnedProjection& operator=(const OwnedProjection&) = delete;
  // With the GIL: projects `data` (exactly a Data) with `detector`. False, with `data` left as it
  // was, where the projection would raise: the reader projection then raises it at its unit.
  bool project(PyObject* data, const ph::Detector& detector, bool runtime, bool inline_);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// OwnedProjection's projection put off to the first reading of each `tags` field it would write:
// the unit's (for its source and target) and each per-locale target's keep the tags as read,
// with the texts as read beside them, in a deferred form that makes OwnedProjection's tags from
// them when the field is first read (projected in place where the form's one slot alone holds
// it, else afresh each time: a copy of the record shares the form). A
// writer that resolves placeholder codes writes the tags as read (unprojected_tags): resolving
// the projection's codes gives back those parts.
class DeferredProjection {
 public:
  DeferredProjection(const ph::Options& options, bool runtime, bool inline_);
  ~DeferredProjection();
  DeferredProjection(const DeferredProjection&) = delete;
  DeferredProjection& operator=(const DeferredProjection&) = delete;
  // With the GIL: `data` (a unit a native reader built and alone holds, its detector the one of
  // the options given) with its projection deferred. False, `data` untouched, where the unit is
  // not of the model's exact records or a text is too long to be sure that projecting it raises
  // nothing: the caller projects it now.
  bool defer(PyObject* data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The tags as read that the `tags` slot at `offset` of `record` holds while their projection is
// deferred (borrowed: None, or a Tags or TargetTags record), else null.
PyObject* unprojected_tags(PyObject* record, Py_ssize_t offset);

// TaglessProjection's projection of a unit made ahead from the texts its records will hold, on
// the thread that builds it and without the GIL, as bytes that hold their own copy of what its
// tags are made of; the records, once made, take it with store().
class TaglessPacker {
 public:
  TaglessPacker();
  ~TaglessPacker();
  TaglessPacker(const TaglessPacker&) = delete;
  TaglessPacker& operator=(const TaglessPacker&) = delete;
  // The projection project() makes of a unit without inline tags whose texts are these (see
  // UnitTextScan::pack), into `out`; false, `out` empty, where project() would return false.
  bool pack(const ph::Detector& detector, bool runtime, bool inline_, std::string_view source,
            const std::optional<std::string_view>& target, const std::vector<pyinterchange::LocaleText>& targets,
            std::string& out);
  // With the GIL: what pack() made stored into the tags slots of `data` (exactly a Data without
  // inline tags, made of those texts) and of its per-locale targets, as project() stores it.
  // False, `data` untouched, where those fields are no slots.
  static bool store(PyObject* data, std::string_view packed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The model records the placeholder bindings build most, made without a call of their class where
// they are slotted as expected (each value is of its field's kind by construction); each is
// empty where its class is not, and the class is called instead.
struct DirectRecords {
  std::optional<pb::RecordSlots> text_part, code_part, tie_data, tags, target_tags, target_data, data;
};
const DirectRecords& direct_records();
// A record of `cls` with the field values `values` (borrowed), in field order.
py::object new_record(const std::optional<pb::RecordSlots>& slots, PyObject* cls,
                      std::initializer_list<PyObject*> values);

// For a record whose `tags` slot at `offset` still holds the tags a reader packed (every code in
// them a placeholder code): each packed text with its codes dissolved into it, as resolution for
// export dissolves them, by side (`texts[0]` the source or a target's one text, `texts[1]` a
// unit's target; none for a side not packed), the slot left as it is. False where the slot holds
// anything else or a packed text has no code.
bool packed_dissolved(PyObject* record, Py_ssize_t offset, bool& unit, std::optional<std::string> (&texts)[2]);
// Whether the slot holds such packed tags with a code in every text: resolution then leaves each
// text a single run and no code, which a writer writes as it writes the text alone.
bool packed_resolves_to_text(PyObject* record, Py_ssize_t offset);
// The packed tags of a unit reduced to one target (FreshPlaceholdersApi::reduced_tags).
int packed_reduced(PyObject* unit, Py_ssize_t unit_offset, PyObject* target, Py_ssize_t target_offset,
                   PyObject** form);

// Sets the order of a code to `order`, where it has one and it differs.
void set_order(const py::dict& tag_map, const py::handle& ref, std::size_t order);

}  // namespace varnu::pyplaceholders
