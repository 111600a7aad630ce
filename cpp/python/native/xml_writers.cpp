// The TMX and XLIFF writers for Python callers. Each unit record is read once, straight into the
// plain structs of the encoders (core/formats/tmx/writer, core/formats/xliff/writer), and
// encoded at once; Python keeps the order of steps, the cancellation checks and the commit.
// Nothing of a unit is kept after its write.
//
// Engine errors become Python exceptions through the one table of common/errors.hpp.

#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/busy.hpp"
#include "common/errors.hpp"
#include "common/native_class.hpp"
#include "common/unit_view.hpp"
#include "core/formats/tmx/unit_fields.hpp"
#include "core/formats/tmx/vocabulary.hpp"
#include "core/formats/tmx/writer.hpp"
#include "core/formats/xliff/unit_fields.hpp"
#include "core/formats/xliff/vocabulary.hpp"
#include "core/formats/xliff/writer.hpp"
#include "core/io/sink.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vb = varnu::pybind;
namespace vt = varnu::tmx;
namespace vl = varnu::xliff;

namespace {

constexpr const char* kBusy = "XML writer is in use by another thread";
constexpr const char* kPair = "tuple[str, varnu.data.structure.Data]";
constexpr const char* kPart = "union[varnu.data.structure.TextPart, varnu.data.structure.CodePart]";
constexpr const char* kTie = "varnu.data.tag_types.TieData";
constexpr const char* kTieOrNone = "varnu.data.tag_types.TieData or None";

[[noreturn]] void raise_type_error(const char* expected, PyObject* value) {
  vb::set_type_error(expected, value);
  throw py::error_already_set();
}

bool is_instance(PyObject* value, PyObject* cls) {
  if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(cls)) return true;
  const int r = PyObject_IsInstance(value, cls);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The engine writes to a descriptor Python opened, so an OS error names the caller's file.
template <class F>
void run(const py::object& filename, F&& body) {
  try {
    body();
  } catch (const varnu::Error& e) {
    if (e.code() == varnu::ErrorCode::Os && e.path().empty()) vb::raise_os_error(e.errno_value(), filename);
    throw;
  }
}

// ---- text ------------------------------------------------------------------------------------

// UTF-8 of the strs of one unit, kept until the unit is written. ASCII strs, and strs that
// already hold their UTF-8 form, are viewed where they are; others are encoded here (lone
// surrogates in their three-byte form, for the XML writer to refuse by code point), without
// leaving a cached copy in the str.
class Arena {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  void reset() {
    if (blocks_.size() > 1) blocks_.resize(1);
    used_ = 0;
    cap_ = blocks_.empty() ? 0 : kBlock;
    big_.clear();
  }

  [[gnu::always_inline]] std::string_view put(PyObject* s) {
    if (!PyUnicode_Check(s)) raise_type_error("str", s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_COMPACT_ASCII(s)) return {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(n)};
    // The str holds the UTF-8 form an earlier reading made of it (never of a lone surrogate).
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(s);
    if (compact->utf8 != nullptr) return {compact->utf8, static_cast<std::size_t>(compact->utf8_length)};
    return encode(s, static_cast<std::size_t>(n));
  }

  std::string_view copy(std::string_view bytes) {
    char* at = room(bytes.size());
    std::copy(bytes.begin(), bytes.end(), at);
    return taken(at, bytes.size());
  }

 private:
  // Room for `size` bytes, at most: taken() then says how many were written there.
  char* room(std::size_t size) {
    if (size > kBlock / 4) {
      big_.emplace_back(size, '\0');
      return big_.back().data();
    }
    if (used_ + size > cap_) {
      blocks_.push_back(std::make_unique<char[]>(kBlock));
      used_ = 0;
      cap_ = kBlock;
      if (blocks_.size() > 1) std::swap(blocks_.front(), blocks_.back());  // the newest first
    }
    return blocks_.front().get() + used_;
  }
  std::string_view taken(char* at, std::size_t size) {
    if (!big_.empty() && at == big_.back().data()) {
      big_.back().resize(size);  // shrinking keeps the buffer where it is
    } else {
      used_ += size;
    }
    return {at, size};
  }

  // Straight into the arena, one loop per width of the str's characters.
  [[gnu::noinline]] std::string_view encode(PyObject* s, std::size_t n) {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    char* at = room(n * (kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4));
    char* end = kind == PyUnicode_1BYTE_KIND   ? utf8_of(static_cast<const Py_UCS1*>(data), n, at)
                : kind == PyUnicode_2BYTE_KIND ? utf8_of(static_cast<const Py_UCS2*>(data), n, at)
                                               : utf8_of(static_cast<const Py_UCS4*>(data), n, at);
    return taken(at, static_cast<std::size_t>(end - at));
  }

  template <class Char>
  static char* utf8_of(const Char* chars, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i) {
      const Py_UCS4 c = chars[i];
      if (c < 0x80) {
        *out++ = static_cast<char>(c);
      } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;  // front: the one being filled
  std::size_t used_ = 0, cap_ = 0;
  std::vector<std::string> big_;  // each longer than any short-string buffer: views survive the vector's growth
};

// ---- reading records -------------------------------------------------------------------------

// A key looked up in a map of every unit, such as its extensions. The readers share one key
// object across their units: once a map has shown it, lookups with it meet it by identity.
struct Key {
  explicit Key(py::object key) : text(std::move(key)) {}
  explicit Key(const char* key) : text(py::str(key)) {}
  py::object text;
  py::object seen;  // a key object a map was seen to hold for `text`
};

// Whether two exact strs are equal: what a map compares them by.
inline bool same_text(PyObject* a, PyObject* b) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// What the writers share of reading a unit: the model's classes and field offsets, the unit's
// objects kept alive while it is written, and its text.
struct Records {
  const vb::ModelClasses& m = vb::require_model_classes();
  const vb::UnitFields& f = vb::unit_fields();
  const vb::UnitDetailFields& d = vb::unit_detail_fields();
  // The record core where it is loaded: a slot that holds its value is read against it in place.
  const vb::RecordCore* core = [] {
    const vb::RecordCore* found = vb::record_core();
    if (found == nullptr) PyErr_Clear();
    return found;
  }();
  std::vector<py::object> keep;
  Arena arena;
  py::object parts_match = py::module_::import("varnu.types.content").attr("legacy_parts_match_text");
  py::object unknown = py::reinterpret_borrow<py::object>(m.TranslationStatus).attr("UNKNOWN");
  Key unit_id_key{"unit_id"}, space_key{"space"}, change_id_key{"change_id"};
  // Each status member with its value's UTF-8, found by identity (the members are str
  // subclasses, whose text would be copied on every read).
  std::vector<std::pair<PyObject*, std::string>> status_texts = [this] {
    std::vector<std::pair<PyObject*, std::string>> out;
    for (const py::handle member : py::reinterpret_borrow<py::object>(m.TranslationStatus)) {
      out.emplace_back(member.ptr(), py::str(member.attr("value")).cast<std::string>());
    }
    return out;
  }();

  std::string_view status_text(PyObject* status) {
    for (const auto& [member, text] : status_texts) {
      if (member == status) return text;
    }
    return arena.put(status);
  }

  // The entry `key` of `dict` (null when absent or when `dict` is null), borrowed. Looked up with
  // the key object the maps were seen to hold, once one was: an equal key, met by identity.
  static PyObject* entry(PyObject* dict, Key& key) {
    if (dict == nullptr) return nullptr;
    if (PyDict_GET_SIZE(dict) == 1 && key.seen) {
      // The one entry of the map, under that very key: found without hashing.
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      if (PyDict_Next(dict, &pos, &k, &v) && k == key.seen.ptr()) return v;
    }
    PyObject* value = PyDict_GetItemWithError(dict, key.seen ? key.seen.ptr() : key.text.ptr());
    if (value == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return nullptr;
    }
    if (!key.seen) learn(dict, value, key);
    return value;
  }
  // entry() of a map field as the writers walk it.
  static PyObject* entry(const vb::MapSlot& map, Key& key) {
    PyObject *only, *value;
    if (!map.one(&only, &value)) return entry(map.dict(), key);
    if (only == key.seen.ptr()) return value;
    // The entry's key is an exact str: a str key meets it where their texts are equal.
    PyObject* wanted = key.text.ptr();
    if (PyUnicode_CheckExact(wanted)) {
      if (!same_text(only, wanted)) return nullptr;
      if (!key.seen) key.seen = py::reinterpret_borrow<py::object>(only);
      return value;
    }
    if (!PyUnicode_Check(wanted)) return nullptr;
    const int equal = PyUnicode_Compare(only, wanted);
    if (equal == -1 && PyErr_Occurred()) throw py::error_already_set();
    return equal == 0 ? value : nullptr;
  }
  // Keeps the key object of the entry `value` of `dict` when it is an exact str equal to `key`:
  // for a key of another kind, equality is the key's own.
  [[gnu::noinline]] static void learn(PyObject* dict, PyObject* value, Key& key) {
    if (!PyUnicode_CheckExact(key.text.ptr())) return;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      if (v == value && PyUnicode_CheckExact(k) && same_text(k, key.text.ptr())) {
        key.seen = py::reinterpret_borrow<py::object>(k);
        return;
      }
    }
  }

  void reset() {
    keep.clear();
    arena.reset();
  }

  // A field, borrowed from the record (kept alive through `keep` when it was read as an
  // attribute); null for a fresh default not made yet.
  [[gnu::always_inline]] PyObject* field(PyObject* record, Py_ssize_t offset, const char* name) {
    // A slot that holds its value is read in place: the record holds what it lends. A deferred
    // form is made by the reading below.
    if (offset >= 0 && core != nullptr) {
      PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset);
      if (value != nullptr && Py_TYPE(value) != core->deferred_type) return value == core->pending ? nullptr : value;
    }
    return attribute(record, offset, name);
  }
  [[gnu::noinline]] PyObject* attribute(PyObject* record, Py_ssize_t offset, const char* name) {
    py::object value = vb::unit_field(record, offset, name);
    if (!value) return nullptr;
    PyObject* p = value.ptr();
    if (Py_REFCNT(p) == 1 || offset < 0) keep.push_back(std::move(value));
    return p;
  }
  [[gnu::always_inline]] PyObject* field_or_none(PyObject* record, Py_ssize_t offset, const char* name) {
    PyObject* v = field(record, offset, name);
    return v == nullptr ? Py_None : v;
  }
  // The `tags` field of a unit or per-locale target. A writer that resolves placeholders reads
  // tags a reader packed whose resolution leaves each text one run as none: it writes those
  // texts alone, as it writes that run, and the tags are never made.
  // A writer that resolves placeholder codes reads tags whose projection waits as they were
  // read: the resolution of their projection.
  PyObject* tags(PyObject* record, Py_ssize_t offset) {
    if (resolves_packed && vb::tags_resolve_to_text(record, offset)) return Py_None;
    if (resolves_codes) {
      if (PyObject* read = vb::unprojected_tags(record, offset)) {
        keep.push_back(py::reinterpret_borrow<py::object>(read));
        return read;
      }
    }
    return field_or_none(record, offset, "tags");
  }
  bool resolves_packed = false;
  bool resolves_codes = false;

  std::string_view text(PyObject* s) { return arena.put(s); }
  std::optional<std::string_view> text_or_none(PyObject* s) {
    if (s == Py_None) return std::nullopt;
    return arena.put(s);
  }
  // Non-empty text, or nothing for None and "".
  std::optional<std::string_view> present(PyObject* s) {
    if (s == nullptr || s == Py_None) return std::nullopt;
    if (!PyUnicode_Check(s)) raise_type_error("str or None", s);
    if (PyUnicode_GET_LENGTH(s) == 0) return std::nullopt;
    return arena.put(s);
  }

  // A dict field as the writers walk it: a dict (borrowed from the record), or the entry of a
  // one-entry map a reader left unmade (borrowed from its form), read without making it.
  [[gnu::always_inline]] vb::MapSlot map(PyObject* record, Py_ssize_t offset, const char* name) {
    if (offset >= 0 && core != nullptr) {
      PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset);
      PyObject *key, *item;
      if (value != nullptr && Py_TYPE(value) == core->deferred_type && core->one_entry(value, &key, &item))
        return vb::MapSlot::entry(key, item);
    }
    return vb::MapSlot::over(dict(record, offset, name));
  }
  // A dict field (null for an empty fresh default), checked to be a dict.
  [[gnu::always_inline]] PyObject* dict(PyObject* record, Py_ssize_t offset, const char* name) {
    PyObject* v = field(record, offset, name);
    if (v != nullptr && !PyDict_Check(v)) raise_type_error("dict", v);
    return v;
  }
  [[gnu::always_inline]] PyObject* list(PyObject* record, Py_ssize_t offset, const char* name) {
    PyObject* v = field(record, offset, name);
    if (v != nullptr && !PyList_Check(v)) raise_type_error("list", v);
    return v;
  }

  // The placeholder library's functions, or null where it cannot be loaded.
  static const vb::FreshPlaceholdersApi* placeholders_api() {
    static const vb::FreshPlaceholdersApi* api = [] {
      const vb::FreshPlaceholdersApi* found = vb::fresh_placeholders_api();
      if (found == nullptr) PyErr_Clear();
      return found;
    }();
    return api;
  }

  // Whether the parts spell the text: the model's own test.
  bool spelled(PyObject* text, PyObject* parts, PyObject* tag_map) {
    // One text run spells the text it equals (what resolving a text whose every code is a
    // placeholder leaves): the model's test says the same without a call into it.
    if (PyUnicode_CheckExact(text) && PyList_CheckExact(parts) && PyList_GET_SIZE(parts) == 1) {
      PyObject* part = PyList_GET_ITEM(parts, 0);
      if (Py_TYPE(part) == reinterpret_cast<PyTypeObject*>(m.TextPart)) {
        const py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(part, "value"));
        if (!value) throw py::error_already_set();
        if (PyUnicode_CheckExact(value.ptr())) {
          const int same = PyUnicode_Compare(value.ptr(), text);
          if (same == -1 && PyErr_Occurred()) throw py::error_already_set();
          if (same == 0) return true;
        }
      }
    }
    const py::object map = tag_map == nullptr ? py::dict() : py::reinterpret_borrow<py::object>(tag_map);
    // The library's form of the same test where it is loaded; a text of another type goes to the
    // model's function, which refuses it.
    if (PyUnicode_Check(text)) {
      if (const vb::FreshPlaceholdersApi* api = placeholders_api(); api != nullptr && api->part_positions != nullptr) {
        PyObject* positions = api->part_positions(text, parts, map.ptr());
        if (positions == nullptr) throw py::error_already_set();
        const bool spells = positions != Py_None;
        Py_DECREF(positions);
        return spells;
      }
    }
    const py::object result = parts_match(py::handle(text), py::handle(parts), map);
    return result.ptr() == Py_True;
  }

  // The parts and tag map a segment is written with: its own when they spell its text, else
  // none (the text alone). `parts` and `tag_map` may be null (empty).
  bool use_parts(PyObject* text, PyObject* parts, PyObject* tag_map) {
    if (parts == nullptr || PyList_GET_SIZE(parts) == 0) return false;
    return spelled(text, parts, tag_map);
  }

  // The two part classes are unrelated: a part of either exact class needs no subclass test.
  bool is_text_part(PyObject* p) {
    if (Py_TYPE(p) == reinterpret_cast<PyTypeObject*>(m.CodePart)) return false;
    return is_instance(p, m.TextPart);
  }
  bool is_code_part(PyObject* p) {
    if (Py_TYPE(p) == reinterpret_cast<PyTypeObject*>(m.TextPart)) return false;
    return is_instance(p, m.CodePart);
  }
};

// ---- TMX -------------------------------------------------------------------------------------

class TmxWriter {
 public:
  TmxWriter(int fd, const py::object& filename, const py::list& header_attributes,
            const py::list& header_props, const py::object& source_locale,
            const py::object& target_locale, bool resolves_packed)
      : filename_(filename), sink_(fd, false) {
    records_.resolves_packed = resolves_packed;
    if (!PyUnicode_Check(source_locale.ptr())) raise_type_error("str", source_locale.ptr());
    if (!target_locale.is_none() && !PyUnicode_Check(target_locale.ptr()))
      raise_type_error("str or None", target_locale.ptr());
    source_locale_ = vb::to_utf8(source_locale, vb::Surrogates::Keep);
    if (!target_locale.is_none()) target_locale_ = vb::to_utf8(target_locale, vb::Surrogates::Keep);
    vt::Header header;
    for (const auto* list : {&header_attributes, &header_props}) {
      for (const py::handle pair : *list) {
        const py::tuple t = py::reinterpret_borrow<py::tuple>(pair);
        auto& into = list == &header_attributes ? header.attributes : header.props;
        into.push_back({records_.text(t[0].ptr()), records_.text(t[1].ptr())});
      }
    }
    try {
      run(filename_, [&] { writer_.emplace(sink_, header); });
    } catch (...) {
      sink_.abort();
      throw;
    }
  }

  void write(const py::handle item) {
    vb::Busy busy(busy_, kBusy);
    if (!writer_) throw std::runtime_error("the TMX writer is closed");
    PyObject* it = item.ptr();
    if (!PyTuple_Check(it) || PyTuple_GET_SIZE(it) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(it, 0)) ||
        !is_instance(PyTuple_GET_ITEM(it, 1), records_.m.Data)) {
      raise_type_error(kPair, it);
    }
    records_.reset();
    read(PyTuple_GET_ITEM(it, 0), PyTuple_GET_ITEM(it, 1));
    run(filename_, [&] { writer_->unit(unit_); });
  }

  // Writes every (unit id, unit) pair of `items` in turn, as a loop of write() would.
  void write_all(const py::handle items) {
    vb::write_each(items, [this](const py::handle item) { write(item); });
  }

  void finish() {
    vb::Busy busy(busy_, kBusy);
    if (!writer_) throw std::runtime_error("the TMX writer is closed");
    run(filename_, [&] {
      py::gil_scoped_release release;
      writer_->finish();
    });
    writer_.reset();
  }

  void abort() {
    if (writer_) {
      writer_->abort();
      writer_.reset();
    } else {
      sink_.abort();
    }
  }

 private:
  void read(PyObject* unit_id, PyObject* data);
  void segment(vt::Segment& out, PyObject* text, PyObject* parts, PyObject* tag_map);

  py::object filename_;
  varnu::io::FdSink sink_;
  std::optional<vt::Writer> writer_;
  std::string source_locale_;
  std::optional<std::string> target_locale_;
  Records records_;
  vt::Unit unit_;
  std::vector<std::pair<PyObject*, std::size_t>> code_index_;
  std::vector<std::string> order_texts_;
  vb::BusyFlag busy_;
};

// A unit record's fields, as the TMX unit rule reads them, each checked as it is read.
class TmxRecordFields {
 public:
  TmxRecordFields(Records& records, PyObject* data) : r_(records), data_(data) {}

  bool own_id(std::string_view& id) {
    // Extensions: every entry text, whatever its key.
    extensions_ = r_.map(data_, r_.d.extensions, "extensions");
    if (!extensions_.present()) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value, *own = nullptr;
    while (extensions_.next(pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise_type_error("str", key);
      if (!PyUnicode_Check(value)) raise_type_error("str", value);
      if (key == r_.unit_id_key.seen.ptr()) own = value;  // the key object a lookup would meet
    }
    if (own == nullptr) own = Records::entry(extensions_, r_.unit_id_key);
    if (own == nullptr) return false;
    only_own_ = extensions_.size() == 1 && r_.unit_id_key.seen && extensions_.first_key() == r_.unit_id_key.seen.ptr();
    id = PyUnicode_GET_LENGTH(own) > 0 ? r_.text(own) : std::string_view();
    return true;
  }
  std::optional<std::string_view> created() {
    meta_ = r_.field(data_, r_.d.meta, "meta");
    if (meta_ == nullptr) return std::nullopt;
    return r_.present(r_.field_or_none(meta_, r_.d.meta_created, "created"));
  }
  std::optional<std::string_view> updated() {
    if (meta_ == nullptr) return std::nullopt;
    return r_.present(r_.field_or_none(meta_, r_.d.meta_updated, "updated"));
  }
  void origins(std::optional<std::string_view> (&first)[3]) {
    comments_ = r_.list(data_, r_.f.comments, "comments");
    if (comments_ == nullptr) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comments_); ++i) {
      PyObject* comment = PyList_GET_ITEM(comments_, i);
      if (!is_instance(comment, r_.m.Comment)) raise_type_error("varnu.data.structure.Comment", comment);
    }
    const Py_ssize_t origin_fields[3] = {r_.d.origin_creator_id, r_.d.origin_project, r_.d.origin_system};
    const char* origin_names[3] = {"creator_id", "project", "system"};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comments_); ++i) {
      if (first[0] && first[1] && first[2]) break;
      PyObject* origin = r_.field_or_none(PyList_GET_ITEM(comments_, i), r_.d.comment_origin, "origin");
      if (origin == Py_None) continue;
      for (int k = 0; k < 3; ++k) {
        if (first[k]) continue;
        PyObject* v = r_.field_or_none(origin, origin_fields[k], origin_names[k]);
        if (v != Py_None && PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) > 0) first[k] = r_.text(v);
      }
    }
  }
  std::optional<std::string_view> change_id() {
    if (meta_ == nullptr) return std::nullopt;
    PyObject* meta_ext = r_.dict(meta_, r_.d.meta_extensions, "extensions");
    PyObject* change = Records::entry(meta_ext, r_.change_id_key);
    if (change != nullptr && change != Py_None && !PyUnicode_Check(change)) raise_type_error("str or None", change);
    return r_.present(change);
  }
  std::optional<std::string_view> usage_count() {
    if (meta_ == nullptr) return std::nullopt;
    PyObject* usage = r_.field_or_none(meta_, r_.d.meta_usage_count, "usage_count");
    if (usage == Py_None) return std::nullopt;
    const py::str decimal = py::str(py::handle(usage));
    r_.keep.push_back(decimal);
    return r_.text(decimal.ptr());
  }
  std::optional<std::string_view> status() {
    PyObject* status = r_.field_or_none(data_, r_.f.status, "status");
    if (status == r_.unknown.ptr()) return std::nullopt;
    return r_.status_text(status);
  }
  std::optional<std::string_view> neighbour(int side, int field) {
    if (field == 0) {
      neighbour_ = side == 0 ? r_.field_or_none(data_, r_.d.previous_context, "previous_context")
                             : r_.field_or_none(data_, r_.d.next_context, "next_context");
    }
    if (neighbour_ == Py_None) return std::nullopt;
    const Py_ssize_t offsets[3] = {r_.d.adjacent_unit_id, r_.d.adjacent_source, r_.d.adjacent_target};
    const char* names[3] = {"unit_id", "source", "target"};
    return r_.present(r_.field_or_none(neighbour_, offsets[field], names[field]));
  }
  template <class F>
  void properties(F&& add) {
    if (!extensions_.present() || only_own_) return;
    const std::string_view prefix = vt::kPropertyExtensionPrefix;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (extensions_.next(pos, &key, &value)) {
      const std::string_view k = r_.text(key);
      if (k.substr(0, prefix.size()) != prefix || PyUnicode_GET_LENGTH(value) == 0) continue;
      add(k.substr(prefix.size()), r_.text(value));
    }
  }
  template <class F>
  void notes(F&& add) {
    if (comments_ == nullptr) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comments_); ++i) {
      PyObject* context_text = r_.field_or_none(PyList_GET_ITEM(comments_, i), r_.f.comment_context, "context");
      if (auto note = r_.present(context_text)) add(*note);
    }
  }

 private:
  Records& r_;
  PyObject* data_;
  vb::MapSlot extensions_;
  bool only_own_ = false;  // the extensions hold the unit's own id alone
  PyObject* meta_ = nullptr;
  PyObject* comments_ = nullptr;
  PyObject* neighbour_ = Py_None;
};

void TmxWriter::read(PyObject* unit_id, PyObject* data) {
  Records& r = records_;
  const auto& f = r.f;
  const auto& d = r.d;
  unit_.id = r.text(unit_id);
  TmxRecordFields fields(r, data);
  vt::fill_unit_fields(fields, unit_.id, unit_);

  // Variants: the source, the selected target, then each per-locale target.
  std::size_t count = 0;
  const auto variant = [&]() -> vt::Variant& {
    if (unit_.variants.size() <= count) unit_.variants.emplace_back();
    return unit_.variants[count++];
  };
  PyObject* tags = r.tags(data, d.tags);
  PyObject* source = r.field_or_none(data, f.source, "source");
  {
    vt::Variant& v = variant();
    v.lang = source_locale_;
    if (tags == Py_None) {
      segment(v.segment, source, nullptr, nullptr);
    } else {
      segment(v.segment, source, r.list(tags, d.source_parts, "source_parts"),
              r.dict(tags, d.source_tag_map, "source_tag_map"));
    }
  }
  PyObject* target = r.field_or_none(data, f.target, "target");
  if (target_locale_ && target != Py_None) {
    vt::Variant& v = variant();
    v.lang = *target_locale_;
    if (tags == Py_None) {
      segment(v.segment, target, nullptr, nullptr);
    } else {
      segment(v.segment, target, r.list(tags, d.target_parts, "target_parts"),
              r.dict(tags, d.target_tag_map, "target_tag_map"));
    }
  }
  const vb::MapSlot targets = r.map(data, f.targets, "targets");
  if (targets.present()) {
    Py_ssize_t pos = 0;
    PyObject *locale, *entry;
    while (targets.next(pos, &locale, &entry)) {
      if (!PyUnicode_Check(locale)) raise_type_error("str", locale);
      if (!is_instance(entry, r.m.TargetData)) raise_type_error("varnu.data.structure.TargetData", entry);
      PyObject* text = r.field_or_none(entry, f.target_text, "text");
      if (text == Py_None) continue;
      vt::Variant& v = variant();
      v.lang = r.text(locale);
      PyObject* target_tags = r.tags(entry, d.target_tags);
      if (target_tags == Py_None) {
        segment(v.segment, text, nullptr, nullptr);
      } else {
        segment(v.segment, text, r.list(target_tags, d.parts, "parts"),
                r.dict(target_tags, d.tag_map, "tag_map"));
      }
    }
  }
  unit_.variants.resize(count);
}

void TmxWriter::segment(vt::Segment& out, PyObject* text, PyObject* parts, PyObject* tag_map) {
  Records& r = records_;
  const auto& d = r.d;
  out.codes.clear();
  out.parts.clear();
  if (!r.use_parts(text, parts, tag_map)) {
    out.parts.push_back({vt::Part::kText, r.text(text)});
    return;
  }
  code_index_.clear();
  if (tag_map != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *tie;
    while (PyDict_Next(tag_map, &pos, &key, &tie)) {
      if (!is_instance(tie, r.m.TieData)) raise_type_error(kTie, tie);
      vt::InlineCode code;
      code.id = r.text(r.field(tie, d.tie_id, "id"));
      code.type = r.text(r.field(tie, d.tie_type, "type"));
      PyObject* attributes = r.dict(tie, d.tie_attributes, "attributes");
      if (attributes != nullptr) {
        Py_ssize_t apos = 0;
        PyObject *name, *value;
        while (PyDict_Next(attributes, &apos, &name, &value)) {
          code.attributes.push_back({r.text(name), r.text(value)});
        }
      }
      PyObject* order = r.field(tie, d.tie_order, "order");
      int overflow = 0;
      const long long o = PyLong_AsLongLongAndOverflow(order, &overflow);
      if (o == -1 && PyErr_Occurred()) throw py::error_already_set();
      code.order = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : o;
      if (overflow == 0) {
        code.order_text = r.arena.copy(std::to_string(o));
      } else {
        const py::str decimal = py::str(py::handle(order));
        r.keep.push_back(decimal);
        code.order_text = r.text(decimal.ptr());
      }
      code.pair_id = r.text_or_none(r.field_or_none(tie, d.tie_pair_id, "pair_id"));
      code.original_name = r.text_or_none(r.field_or_none(tie, d.tie_original_name, "original_name"));
      code.original_text = r.text_or_none(r.field_or_none(tie, d.tie_original_text, "original_text"));
      code_index_.emplace_back(tie, out.codes.size());
      out.codes.push_back(std::move(code));
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); ++i) {
    PyObject* part = PyList_GET_ITEM(parts, i);
    if (r.is_text_part(part)) {
      out.parts.push_back({vt::Part::kText, r.text(r.field(part, d.text_value, "value"))});
      continue;
    }
    if (!r.is_code_part(part)) raise_type_error(kPart, part);
    PyObject* ref = r.field(part, d.code_ref, "ref");
    PyObject* tie = tag_map == nullptr ? nullptr : PyDict_GetItemWithError(tag_map, ref);
    if (tie == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (tie == nullptr || tie == Py_None) {
      out.parts.push_back({vt::Part::kMissing, {}});
      continue;
    }
    if (!is_instance(tie, r.m.TieData)) raise_type_error(kTieOrNone, tie);
    std::size_t index = vt::Part::kMissing;
    for (const auto& [object, at] : code_index_) {
      if (object == tie) {
        index = at;
        break;
      }
    }
    out.parts.push_back({index, {}});
  }
}

// ---- XLIFF -----------------------------------------------------------------------------------

class XliffWriter {
 public:
  XliffWriter(int fd, const py::object& filename, bool resolves_packed, bool resolves_codes)
      : filename_(filename), sink_(fd, false) {
    records_.resolves_packed = resolves_packed;
    records_.resolves_codes = resolves_codes;
    resolves_codes_ = resolves_codes;
    if (resolves_codes) token_key_ = Key(py::str(py::module_::import("varnu._markup").attr("PLACEHOLDER_TOKEN")));
    try {
      run(filename_, [&] { writer_.emplace(sink_); });
    } catch (...) {
      sink_.abort();
      throw;
    }
  }

  // The file elements of one document follow: its languages, and whether units are grouped by
  // their resource.
  void begin_files(const py::object& source_locale, const py::object& target_locale, bool group) {
    vb::Busy busy(busy_, kBusy);
    live();
    if (!PyUnicode_Check(source_locale.ptr())) raise_type_error("str", source_locale.ptr());
    if (!target_locale.is_none() && !PyUnicode_Check(target_locale.ptr()))
      raise_type_error("str or None", target_locale.ptr());
    source_locale_ = vb::to_utf8(source_locale, vb::Surrogates::Keep);
    target_locale_.reset();
    target_locale_key_ = Key(target_locale);
    if (!target_locale.is_none()) target_locale_ = vb::to_utf8(target_locale, vb::Surrogates::Keep);
    group_ = group;
    file_open_ = false;
    files_ = 0;
    in_files_ = true;
  }

  void write(const py::handle item) {
    vb::Busy busy(busy_, kBusy);
    live();
    if (!in_files_) throw std::runtime_error("the XLIFF writer has no document open");
    PyObject* it = item.ptr();
    if (!PyTuple_Check(it) || PyTuple_GET_SIZE(it) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(it, 0)) ||
        !is_instance(PyTuple_GET_ITEM(it, 1), records_.m.Data)) {
      raise_type_error(kPair, it);
    }
    records_.reset();
    PyObject* data = PyTuple_GET_ITEM(it, 1);
    const vb::MapSlot extensions = records_.map(data, records_.d.extensions, "extensions");
    // A new file at the first unit and, when grouping, wherever the resource changes.
    std::string_view key = "varnu";
    if (group_ && extensions.present()) {
      PyObject* resource = Records::entry(extensions, resource_key_);
      if (resource != nullptr) {
        if (!PyUnicode_Check(resource)) raise_type_error("str", resource);
        key = records_.text(resource);
      }
    }
    // Without grouping every unit's key is the first file's.
    if (!file_open_ || (group_ && key != resource_)) {
      std::string data_type = "plaintext";
      if (extensions.present()) {
        PyObject* dt = Records::entry(extensions, data_type_key_);
        if (dt != nullptr) {
          if (!PyUnicode_Check(dt)) raise_type_error("str", dt);
          data_type = vb::to_utf8(dt, vb::Surrogates::Keep);
        }
      }
      if (file_open_) run(filename_, [&] { writer_->end_file(); });
      resource_.assign(key);
      open_file(data_type);
    }
    read(PyTuple_GET_ITEM(it, 0), data, extensions);
    run(filename_, [&] { writer_->trans_unit(unit_); });
  }

  // Writes every (unit id, unit) pair of `items` in turn, as a loop of write() would: a blocking
  // export's pass over its units without a Python call per unit.
  void write_all(const py::handle items) {
    vb::write_each(items, [this](const py::handle item) { write(item); });
  }

  // The end of one document's file elements: one empty file when it had no unit.
  void end_files() {
    vb::Busy busy(busy_, kBusy);
    live();
    if (!in_files_) throw std::runtime_error("the XLIFF writer has no document open");
    if (!file_open_) {
      resource_ = "varnu";
      open_file("plaintext");
    }
    run(filename_, [&] { writer_->end_file(); });
    file_open_ = false;
    in_files_ = false;
  }

  void finish() {
    vb::Busy busy(busy_, kBusy);
    live();
    run(filename_, [&] {
      py::gil_scoped_release release;
      writer_->finish();
    });
    writer_.reset();
  }

  void abort() {
    if (writer_) {
      writer_->abort();
      writer_.reset();
    } else {
      sink_.abort();
    }
  }

 private:
  void live() const {
    if (!writer_) throw std::runtime_error("the XLIFF writer is closed");
  }

  void open_file(const std::string& data_type) {
    vl::FileAttributes file;
    file.original = resource_.empty() ? std::string_view("varnu") : std::string_view(resource_);
    file.datatype = data_type;
    file.source_language = source_locale_;
    if (target_locale_) file.target_language = *target_locale_;
    run(filename_, [&] { writer_->begin_file(file); });
    file_open_ = true;
    ++files_;
  }

  friend class XliffRecordFields;
  void read(PyObject* unit_id, PyObject* data, const vb::MapSlot& extensions);
  void segment(vl::Segment& out, PyObject* text, PyObject* parts, PyObject* tag_map);

  py::object filename_;
  varnu::io::FdSink sink_;
  std::optional<vl::Writer> writer_;
  Records records_;
  Key data_type_key_{"data_type"}, resource_key_{"resource"};
  // Whether the writer resolves placeholder codes itself, and the key of their token.
  bool resolves_codes_ = false;
  Key token_key_{""};
  std::string source_locale_;
  std::optional<std::string> target_locale_;
  Key target_locale_key_{py::none()};
  std::string resource_;
  bool group_ = false, file_open_ = false, in_files_ = false;
  std::size_t files_ = 0;
  vl::TransUnit unit_;
  // A segment's parts as read, before they point at its codes: kept from one segment to the next.
  std::vector<std::pair<std::size_t, std::string_view>> pending_;
  vb::BusyFlag busy_;
};


// A unit record's fields, as the XLIFF unit rule reads them, each checked as it is read.
class XliffRecordFields {
 public:
  XliffRecordFields(XliffWriter& writer, Records& records, PyObject* data, const vb::MapSlot& extensions,
                    const std::optional<std::string>& file_locale, Key& file_locale_key)
      : writer_(writer), r_(records), data_(data), extensions_(extensions), file_locale_(file_locale),
        file_locale_key_(file_locale_key) {}

  bool own_id(std::string_view& id) {
    PyObject* own = Records::entry(extensions_, r_.unit_id_key);
    if (own == nullptr) return false;
    // Extensions of the one entry under that exact str hold no other key, such as a space.
    only_own_ = extensions_.size() == 1 && r_.unit_id_key.seen && extensions_.first_key() == r_.unit_id_key.seen.ptr();
    if (!PyUnicode_Check(own)) raise_type_error("str", own);
    id = r_.text(own);
    return true;
  }
  std::optional<std::string_view> space() {
    if (only_own_) return std::nullopt;
    PyObject* space = Records::entry(extensions_, r_.space_key);
    if (space == nullptr || space == Py_None) return std::nullopt;
    if (!PyUnicode_Check(space)) raise_type_error("str or None", space);
    return r_.text(space);
  }
  void source(vl::Segment& out) {
    tags_ = r_.tags(data_, r_.d.tags);
    PyObject* source = r_.field_or_none(data_, r_.f.source, "source");
    if (tags_ == Py_None) {
      writer_.segment(out, source, nullptr, nullptr);
    } else {
      writer_.segment(out, source, r_.list(tags_, r_.d.source_parts, "source_parts"),
                      r_.dict(tags_, r_.d.source_tag_map, "source_tag_map"));
    }
  }
  void own_target() {
    text_ = r_.field_or_none(data_, r_.f.target, "target");
    status_ = r_.field_or_none(data_, r_.f.status, "status");
    if (tags_ != Py_None) {
      parts_ = r_.list(tags_, r_.d.target_parts, "target_parts");
      tag_map_ = r_.dict(tags_, r_.d.target_tag_map, "target_tag_map");
    }
    targets_ = r_.map(data_, r_.f.targets, "targets");
  }
  bool locale_entry() {
    if (!targets_.present() || !file_locale_) return false;
    entry_ = Records::entry(targets_, file_locale_key_);
    return entry_ != nullptr;
  }
  bool has_text() const { return text_ != Py_None; }
  std::size_t entry_count() const {
    return static_cast<std::size_t>(targets_.size());
  }
  bool only_entry() {
    Py_ssize_t pos = 0;
    PyObject* key;
    entry_ = nullptr;
    targets_.next(pos, &key, &entry_);
    return entry_ != nullptr;
  }
  void take_entry() {
    if (!is_instance(entry_, r_.m.TargetData)) raise_type_error("varnu.data.structure.TargetData", entry_);
    text_ = r_.field_or_none(entry_, r_.f.target_text, "text");
    PyObject* entry_status = r_.field_or_none(entry_, r_.f.target_status, "status");
    if (entry_status != r_.unknown.ptr()) status_ = entry_status;
    PyObject* target_tags = r_.tags(entry_, r_.d.target_tags);
    parts_ = tag_map_ = nullptr;
    if (target_tags != Py_None) {
      parts_ = r_.list(target_tags, r_.d.parts, "parts");
      tag_map_ = r_.dict(target_tags, r_.d.tag_map, "tag_map");
    }
  }
  void target(vl::Segment& out) { writer_.segment(out, text_, parts_, tag_map_); }
  std::string_view status() { return r_.status_text(status_); }
  template <class F>
  void notes(F&& add) {
    PyObject* comments = r_.list(data_, r_.f.comments, "comments");
    if (comments == nullptr) return;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comments); ++i) {
      PyObject* comment = PyList_GET_ITEM(comments, i);
      if (!is_instance(comment, r_.m.Comment)) raise_type_error("varnu.data.structure.Comment", comment);
      if (auto note = r_.present(r_.field_or_none(comment, r_.f.comment_context, "context"))) add(*note);
    }
  }

 private:
  XliffWriter& writer_;
  Records& r_;
  PyObject* data_;
  const vb::MapSlot& extensions_;
  const std::optional<std::string>& file_locale_;
  Key& file_locale_key_;
  bool only_own_ = false;
  PyObject* tags_ = Py_None;
  PyObject* text_ = Py_None;
  PyObject* status_ = Py_None;
  PyObject* parts_ = nullptr;
  PyObject* tag_map_ = nullptr;
  vb::MapSlot targets_;
  PyObject* entry_ = nullptr;
};

void XliffWriter::read(PyObject* unit_id, PyObject* data, const vb::MapSlot& extensions) {
  XliffRecordFields fields(*this, records_, data, extensions, target_locale_, target_locale_key_);
  vl::fill_trans_unit(fields, records_.text(unit_id), unit_);
}

void XliffWriter::segment(vl::Segment& out, PyObject* text, PyObject* parts, PyObject* tag_map) {
  Records& r = records_;
  const auto& d = r.d;
  out.codes.clear();
  out.parts.clear();
  if (!r.use_parts(text, parts, tag_map)) {
    out.parts.push_back({nullptr, r.text(text)});
    return;
  }
  // Codes first, so that the parts can point at them once the vector no longer grows.
  out.codes.reserve(static_cast<std::size_t>(PyList_GET_SIZE(parts)));
  std::vector<std::pair<std::size_t, std::string_view>>& pending = pending_;  // code index or text
  pending.clear();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); ++i) {
    PyObject* part = PyList_GET_ITEM(parts, i);
    if (r.is_text_part(part)) {
      pending.emplace_back(SIZE_MAX, r.text(r.field(part, d.text_value, "value")));
      continue;
    }
    if (!r.is_code_part(part)) raise_type_error(kPart, part);
    PyObject* ref = r.field(part, d.code_ref, "ref");
    PyObject* tie = tag_map == nullptr ? nullptr : PyDict_GetItemWithError(tag_map, ref);
    if (tie == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (tie == nullptr || tie == Py_None) continue;
    if (!is_instance(tie, r.m.TieData)) raise_type_error(kTieOrNone, tie);
    if (resolves_codes_) {
      // Resolved, a placeholder code is its token in the text around it (none: nothing).
      PyObject* token = Records::entry(r.dict(tie, d.tie_attributes, "attributes"), token_key_);
      if (token != nullptr) {
        if (token != Py_None) pending.emplace_back(SIZE_MAX, r.text(token));
        continue;
      }
    }
    vl::Code code;
    code.id = r.text(r.field(tie, d.tie_id, "id"));
    const std::string_view type = r.text(r.field(tie, d.tie_type, "type"));
    const auto ends = [&](std::string_view suffix) {
      return type.size() >= suffix.size() &&
             std::memcmp(type.data() + type.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
    };
    code.kind = ends(".open") ? vl::Code::Kind::Open : ends(".close") ? vl::Code::Kind::Close : vl::Code::Kind::Standalone;
    code.pair_id = r.text_or_none(r.field_or_none(tie, d.tie_pair_id, "pair_id"));
    pending.emplace_back(out.codes.size(), std::string_view());
    out.codes.push_back(code);
  }
  for (const auto& [index, piece] : pending) {
    if (index == SIZE_MAX) {
      if (!piece.empty()) out.parts.push_back({nullptr, piece});
    } else {
      out.parts.push_back({&out.codes[index], {}});
    }
  }
}

void bind_xml_writers(py::module_& m) {
  vb::NativeClass<TmxWriter>(m, "TmxWriter",
                             "A TMX document written unit by unit to an open file descriptor.")
      .def(py::init<int, py::object, py::list, py::list, py::object, py::object, bool>(), py::arg("fd"),
           py::arg("filename"), py::arg("header_attributes"), py::arg("header_props"),
           py::arg("source_locale"), py::arg("target_locale"), py::arg("resolves_packed") = false)
      .def("write", &TmxWriter::write, py::arg("item"))
      .def("write_all", &TmxWriter::write_all, py::arg("items"))
      .def("finish", &TmxWriter::finish)
      .def("abort", &TmxWriter::abort);
  vb::NativeClass<XliffWriter>(m, "XliffWriter",
                               "An XLIFF document written file by file and unit by unit to an open "
                               "file descriptor.")
      .def(py::init<int, py::object, bool, bool>(), py::arg("fd"), py::arg("filename"),
           py::arg("resolves_packed") = false, py::arg("resolves_codes") = false)
      .def("begin_files", &XliffWriter::begin_files, py::arg("source_locale"),
           py::arg("target_locale"), py::arg("group_by_resource"))
      .def("write", &XliffWriter::write, py::arg("item"))
      .def("write_all", &XliffWriter::write_all, py::arg("items"))
      .def("end_files", &XliffWriter::end_files)
      .def("finish", &XliffWriter::finish)
      .def("abort", &XliffWriter::abort);
}

}  // namespace

VARNU_NATIVE_BINDING(bind_xml_writers);
