// Projection of units: a unit's texts read into the core's structs (which texts, and how, is the
// core's decision, projection.hpp), scanned without the GIL, and the projection written back as
// the document model's records. The records are read through attribute access and made by
// calling their classes, so this file does not depend on how they are implemented; the records
// made most (parts, placeholder codes, a fresh unit's tags) are filled in place where they are
// slotted. Whether a part list spells its text is asked of the content model.

#include "interchange/placeholders.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/checked_utf8.hpp"
#include "common/collector_pause.hpp"
#include "common/errors.hpp"
#include "common/record_slots.hpp"
#include "core/placeholders/projection.hpp"
#include "core/text/escape.hpp"
#include "core/text/text_map.hpp"
#include "interchange/fresh_placeholders.hpp"
#include "interchange/projection_render.hpp"
#include "registry.hpp"

namespace varnu::pyplaceholders {
namespace {

// Where a projected text lives in a unit.
enum class Place : std::uint8_t { Source, Target, Locale };

struct TextWork {
  Place place = Place::Source;
  py::object locale;  // Place::Locale: the key in `targets`
  ph::TextInput input;
  ph::TextProjection projection;
};

// One unit on its way through projection. The texts the engine reads are kept alive here while
// the GIL is let go, whatever another thread does to the unit meanwhile.
struct UnitWork {
  py::object data;
  const ph::Detector* detector = nullptr;
  std::vector<TextWork> texts;
  std::vector<py::object> kept;
  std::list<std::string> owned;
  bool needs_scan = false;  // some text must go through the detector
  bool found = false;
};

// Room for a unit's texts (a source, a target, a few more targets) when its first is planned, so
// that the texts are not moved as the list grows.
void room_for_texts(UnitWork& work) {
  if (work.texts.capacity() == 0) work.texts.reserve(4);
}

// Reads one text (and its part list and tag map) into `work`, if the core projects it.
void plan_text(UnitWork& work, Place place, const py::object& locale, const py::handle& text,
               const py::handle& parts, const py::handle& tag_map, bool runtime, bool inline_) {
  if (!PyUnicode_Check(text.ptr())) return;
  // Settled before its part list is read.
  std::string_view whole;
  if (text_settled(text.ptr(), *work.detector, work.owned, whole)) return;
  const bool has_parts =
      !parts.is_none() && PyList_Check(parts.ptr()) && PyList_GET_SIZE(parts.ptr()) > 0;
  const bool map_has_entries =
      !tag_map.is_none() && (!PyDict_Check(tag_map.ptr()) || PyDict_GET_SIZE(tag_map.ptr()) > 0);
  py::object positions;
  if (has_parts && inline_) {
    // The content model's one test of whether the list spells its text; a list it refuses as
    // malformed is left unprojected (rendering reports it, if asked to render it).
    PyObject* r = part_positions(text.ptr(), parts.ptr(), tag_map.ptr());
    if (r == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      r = Py_NewRef(Py_None);
    }
    positions = py::reinterpret_steal<py::object>(r);
  }
  const bool spelled = positions && !positions.is_none();
  const ph::ProjectionMode mode =
      ph::projection_mode(has_parts, map_has_entries, spelled, runtime, inline_);
  if (mode == ph::ProjectionMode::None) return;
  if (mode == ph::ProjectionMode::Whole) {
    work.detector->check_size(whole);
    work.kept.push_back(py::reinterpret_borrow<py::object>(text));
    room_for_texts(work);
    work.texts.emplace_back();
    TextWork& t = work.texts.back();
    t.place = place;
    t.locale = locale;
    t.input.mode = mode;
    t.input.text = whole;
    work.needs_scan = true;
    return;
  }
  TextWork t;
  t.place = place;
  t.locale = locale;
  t.input.mode = mode;
  const Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
  const pb::ModelClasses& m = pb::require_model_classes();
  bool may_hold = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const py::handle part = PyList_GET_ITEM(parts.ptr(), i);
    ph::PartInput in;
    in.position = py::cast<std::size_t>(positions[py::int_(i)]);
    if (is_instance(part, m.TextPart)) {
      py::object value = attr(part, shared().value);
      in.text = engine_text(value, work.owned);
      work.detector->check_size(in.text);
      may_hold = may_hold || !ph::text_settled(*work.detector, in.text);
      work.kept.push_back(std::move(value));
    } else {
      in.code = true;
    }
    t.input.parts.push_back(in);
  }
  if (!may_hold) return;
  work.needs_scan = true;
  room_for_texts(work);
  work.texts.push_back(std::move(t));
}

// Reads the texts of a unit that projection may change.
void plan_unit(UnitWork& work, bool runtime, bool inline_, bool targets) {
  const Shared& n = shared();
  const py::object& data = work.data;
  const py::object tags = attr(data, n.tags);
  const py::object none = py::none();
  plan_text(work, Place::Source, none, attr(data, n.source), field(tags, n.source_parts),
            field(tags, n.source_tag_map), runtime, inline_);
  if (!targets) return;
  plan_text(work, Place::Target, none, attr(data, n.target), field(tags, n.target_parts),
            field(tags, n.target_tag_map), runtime, inline_);
  const py::object locale_targets = attr(data, n.targets);
  if (!PyDict_Check(locale_targets.ptr()) || PyDict_GET_SIZE(locale_targets.ptr()) == 0) return;
  for (const auto item : py::reinterpret_borrow<py::dict>(locale_targets)) {
    const py::handle td = item.second;
    if (!py::hasattr(td, n.text) || !py::hasattr(td, n.tags)) continue;
    const py::object ttags = attr(td, n.tags);
    plan_text(work, Place::Locale, py::reinterpret_borrow<py::object>(item.first), attr(td, n.text),
              field(ttags, n.parts), field(ttags, n.tag_map), runtime, inline_);
  }
}

// Engine work of one unit: needs no interpreter.
void scan_unit(UnitWork& work) {
  for (TextWork& t : work.texts) work.found |= t.projection.scan(t.input, *work.detector);
}

// A text without a part list or tag map (none: no text) into `t`, its buffers kept, as
// plan_text plans it in `mode` and scan_unit scans it: settled, else its size checked and the
// whole of it scanned. Whether it holds a placeholder. Without the interpreter.
// Made part of its callers, and its text taken by reference: an optional text handed over in
// memory is copied whole from the two halves just stored there, which stalls the copy.
[[gnu::always_inline]] inline bool scan_tagless_text(TextWork& t, const ph::Detector& detector, const std::optional<std::string_view>& text,
                       ph::ProjectionMode mode) {
  t.projection.forget();
  t.input.mode = ph::ProjectionMode::None;
  if (!text || mode == ph::ProjectionMode::None || ph::text_settled(detector, *text)) return false;
  detector.check_size(*text);
  t.input.mode = mode;
  t.input.text = *text;
  return t.projection.scan(t.input, detector);
}

std::optional<pb::RecordSlots> direct(PyObject* cls, std::initializer_list<const char*> fields) {
  try {
    return pb::RecordSlots(cls, fields);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

bool load_direct_records(DirectRecords& d) {
  const pb::ModelClasses* m = pb::model_classes();
  if (m == nullptr) return false;
  d.text_part = direct(m->TextPart, {"value"});
  d.code_part = direct(m->CodePart, {"ref"});
  d.tie_data = direct(m->TieData, {"id", "type", "attributes", "attribute_data", "position",
                                   "order", "pair_id", "original_name", "original_text"});
  d.tags = direct(m->Tags, {"source_tag_map", "target_tag_map", "source_parts", "target_parts"});
  d.target_tags = direct(m->TargetTags, {"tag_map", "parts"});
  d.target_data = direct(m->TargetData, {"text", "status", "tags", "plural", "meta", "comments", "extensions"});
  d.data = direct(m->Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                            "previous_context", "next_context", "extensions"});
  return true;
}

}  // namespace

const DirectRecords& direct_records() {
  static pb::Once<DirectRecords> once;
  const DirectRecords* d = once.get(load_direct_records);
  if (d == nullptr) throw py::error_already_set();
  return *d;
}

py::object new_record(const std::optional<pb::RecordSlots>& slots, PyObject* cls,
                      std::initializer_list<PyObject*> values) {
  PyObject* made;
  if (slots && slots->size() == values.size()) {
    std::array<PyObject*, 16> owned{};
    if (values.size() > owned.size()) throw std::length_error("record values");
    std::size_t n = 0;
    for (PyObject* v : values) owned[n++] = Py_NewRef(v);
    made = slots->make(owned.data());
  } else {
    made = PyObject_Vectorcall(cls, values.begin(), values.size(), nullptr);
  }
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

namespace {

// The token and markup texts of the placeholder codes made in one pass, by token: a catalogue
// repeats a few tokens ("%s", "%d") thousands of times, and each text made is a new host
// string. Bounded: tokens past the limits are made afresh each time.
class TokenTexts {
 public:
  const std::pair<py::object, py::object>& get(std::string_view token) {
    const bool keep = token.size() <= kLongestKept && made_.size() < kMostKept;
    if (keep) {
      const auto found = made_.find(token);
      if (found != made_.end()) return found->second;
    }
    py::str text = to_str(token);
    escaped_.clear();
    varnu::escape::append_markup_text(escaped_, token);
    py::object markup = escaped_.size() == token.size() ? py::object(text) : py::object(to_str(escaped_));
    last_ = {std::move(text), std::move(markup)};
    if (!keep) return last_;
    return made_.emplace(std::string(token), last_).first->second;
  }

  // The str of a code id: ids repeat from one unit to the next ("ph1", "ph2").
  const py::object& id(std::string_view id) { return get(id).first; }

  // A new attributes dict of a placeholder code. A catalogue repeats the same few placeholders,
  // so each one's dict is made once and copied: a copy costs a fraction of filling a new dict.
  py::object attributes(const ph::Occurrence& o, std::string_view token) {
    const bool keep = token.size() + o.key.size() <= kLongestKept && attributes_.size() < kMostKept;
    if (!keep) return new_attributes(o, token);
    attributes_key_.assign(token);
    attributes_key_ += '\0';
    attributes_key_ += o.key;
    attributes_key_ += static_cast<char>(o.syntax);
    attributes_key_ += static_cast<char>(o.role);
    attributes_key_ += static_cast<char>(o.value_type);
    auto found = attributes_.find(attributes_key_);
    if (found == attributes_.end())
      found = attributes_.emplace(attributes_key_, new_attributes(o, token)).first;
    PyObject* copy = PyDict_Copy(found->second.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
  }

 private:
  py::object new_attributes(const ph::Occurrence& o, std::string_view token) {
    const Shared& s = shared();
    const Vocabulary& v = vocabulary();
    const py::object key = o.key.size() <= kLongestKept ? get(o.key).first : py::object(to_str(o.key));
    const std::pair<PyObject*, PyObject*> items[] = {
        {s.token_key, get(token).first.ptr()},
        {s.syntax_key, v.syntaxes[static_cast<std::size_t>(o.syntax)]},
        {s.role_key, v.roles[static_cast<std::size_t>(o.role)]},
        {s.value_type_key, v.types[static_cast<std::size_t>(o.value_type)]},
        {s.key_key, key.ptr()},
    };
    py::dict made;
    for (const auto& [k, value] : items)
      if (PyDict_SetItem(made.ptr(), k, value) != 0) throw py::error_already_set();
    return made;
  }

  static constexpr std::size_t kLongestKept = 64;
  static constexpr std::size_t kMostKept = 1024;
  varnu::text::TextMap<std::pair<py::object, py::object>> made_;
  std::pair<py::object, py::object> last_;
  std::string escaped_;
  varnu::text::TextMap<py::object> attributes_;
  std::string attributes_key_;
};

// `id`: the code's id as a str.
py::object make_tie(const ph::ProjectedCode& code, const py::object& id, TokenTexts& texts) {
  const Shared& s = shared();
  const pb::ModelClasses& m = pb::require_model_classes();
  const py::object markup = texts.get(code.token).second;
  const py::object attributes = texts.attributes(code.occurrence, code.token);
  // By position, in the record's field order: a keyword call costs a unit with codes more
  // than the rest of its projection.
  const py::int_ position(code.position), order(code.order);
  return new_record(direct_records().tie_data, m.TieData,
                    {id.ptr(), s.placeholder_type, attributes.ptr(), s.empty, position.ptr(),
                     order.ptr(), Py_None, Py_None, markup.ptr()});
}

}  // namespace

void set_order(const py::dict& tag_map, const py::handle& ref, std::size_t order) {
  PyObject* entry = PyDict_GetItemWithError(tag_map.ptr(), ref.ptr());
  if (entry == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  // A code of the model's own class, the common case: its order is read from its slot, and only
  // a differing one is stored, through the field, with its check. A unit's every kept code
  // comes here once per projection.
  const pb::ModelClasses& m = pb::require_model_classes();
  static const Py_ssize_t order_at = pb::slot_offset(m.TieData, "order");
  PyObject* current = order_at >= 0 && Py_TYPE(entry) == reinterpret_cast<PyTypeObject*>(m.TieData)
                          ? pb::slot_value(entry, order_at)
                          : nullptr;
  if (current != nullptr) {
    if (PyLong_CheckExact(current)) {
      const std::size_t now = PyLong_AsSize_t(current);
      if (now == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
      } else if (now == order) {
        return;
      }
    }
    const py::int_ wanted(order);
    // Held: another kind of value's comparison may run the host's code.
    const py::object now = py::reinterpret_borrow<py::object>(current);
    const int same = PyLong_CheckExact(current) ? 0 : PyObject_RichCompareBool(now.ptr(), wanted.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same == 0 && PyObject_SetAttr(entry, shared().order, wanted.ptr()) != 0) throw py::error_already_set();
    return;
  }
  if (!PyObject_HasAttrString(entry, "order")) return;
  const py::object code = py::reinterpret_borrow<py::object>(entry);
  const py::int_ wanted(order);
  const py::object now = code.attr("order");
  if (!now.equal(wanted)) code.attr("order") = wanted;
}

namespace {

std::vector<std::string_view> taken_ids(const py::handle& tag_map, std::list<std::string>& owned) {
  std::vector<std::string_view> ids;
  if (tag_map.is_none() || !PyDict_Check(tag_map.ptr())) return ids;
  for (const auto item : py::reinterpret_borrow<py::dict>(tag_map)) {
    if (PyUnicode_Check(item.first.ptr())) ids.push_back(engine_text(item.first, owned));
  }
  return ids;
}

// Appends a new text run or placeholder code of a projection to `parts` (and a code to `tag_map`).
void append_projected(const ph::ProjectedPart& p, const std::vector<ph::ProjectedCode>& codes,
                      const py::list& parts, const py::dict& tag_map, TokenTexts& texts) {
  const pb::ModelClasses& m = pb::require_model_classes();
  const DirectRecords& records = direct_records();
  // A part holds one str: left outside the collector at once, as settling it would leave it.
  const auto append_part = [&](const std::optional<pb::RecordSlots>& slots, PyObject* cls,
                               const py::handle& value) {
    PyObject* made;
    if (slots && slots->size() == 1) {
      PyObject* values[] = {Py_NewRef(value.ptr())};
      made = slots->make_atoms(values);
    } else {
      made = PyObject_CallOneArg(cls, value.ptr());
    }
    if (made == nullptr) throw py::error_already_set();
    const py::object part = py::reinterpret_steal<py::object>(made);
    if (PyList_Append(parts.ptr(), part.ptr()) != 0) throw py::error_already_set();
  };
  if (p.kind == ph::ProjectedPart::Kind::Text) {
    // Text runs are slices of checked UTF-8 (a reader's, or a str's own form).
    append_part(records.text_part, m.TextPart, pb::checked_str(p.text));
    return;
  }
  const ph::ProjectedCode& code = codes[p.index];
  const py::object id = texts.id(code.id);
  const py::object tie = make_tie(code, id, texts);
  if (PyDict_SetItem(tag_map.ptr(), id.ptr(), tie.ptr()) != 0) throw py::error_already_set();
  append_part(records.code_part, m.CodePart, id);
}

// The projected part list and tag map of one text. `old_parts` and `old_map` are the copy's.
std::pair<py::list, py::dict> build_parts(TextWork& t, const py::handle& old_parts,
                                          const py::handle& old_map, TokenTexts& texts) {
  const pb::ModelClasses& m = pb::require_model_classes();
  py::dict tag_map = (!old_map.is_none() && PyDict_Check(old_map.ptr()))
                         ? py::reinterpret_borrow<py::dict>(old_map)
                         : py::dict();
  std::list<std::string> owned;
  t.projection.lay_out(t.input, taken_ids(tag_map, owned));
  py::list parts;
  for (const ph::ProjectedPart& p : t.projection.parts) {
    if (p.kind != ph::ProjectedPart::Kind::Kept) {
      append_projected(p, t.projection.codes, parts, tag_map, texts);
      continue;
    }
    const py::handle part = PyList_GET_ITEM(old_parts.ptr(), static_cast<Py_ssize_t>(p.index));
    if (t.input.parts[p.index].code && is_instance(part, m.CodePart)) {
      set_order(tag_map, attr(part, shared().ref), p.order);
    }
    parts.append(part);
  }
  return {parts, tag_map};
}

// The compact form of texts projected whole, kept by a unit until its tags are first read: one
// block per unit (a reader keeps one per unit of a large document, so its allocations count),
// holding for each text its part list and codes, texts as (length, bytes).
//   text:  u32 part count, then per part: u8 kind (0 text, 1 code), then a text run's text or a
//          code's id, token, key, u8 syntax, u8 role, u8 value type, u64 position, u64 order.
// A text is packed straight from its scan in one pass (TextProjection::visit_whole), into a
// buffer of the packing thread that keeps its room; the block is then made once at its size.
class CompactPacker {
 public:
  void clear() { used_ = 0; }

  // Appends the texts projected whole in `projection` (scanned), `text` its input.
  void add(const ph::TextProjection& projection, std::string_view text) {
    const std::size_t count_at = used_;
    room(sizeof(std::uint32_t));
    put(std::uint32_t{0});
    std::uint32_t count = 0;
    const std::string prefix = projection.whole_prefix();
    std::string id;
    std::size_t index = 0;
    projection.visit_whole(
        text,
        [&](std::string_view run) {
          room(1 + sizeof(std::uint32_t) + run.size());
          put(std::uint8_t{0});
          put_text(run);
          ++count;
        },
        [&](const ph::Occurrence& o, std::string_view token, std::size_t position) {
          id.clear();
          ph::append_code_id(id, prefix, index);
          room(1 + 3 * sizeof(std::uint32_t) + id.size() + token.size() + o.key.size() + 3 +
               2 * sizeof(std::uint64_t));
          put(std::uint8_t{1});
          put_text(id);
          put_text(token);
          put_text(o.key);
          put(static_cast<std::uint8_t>(o.syntax));
          put(static_cast<std::uint8_t>(o.role));
          put(static_cast<std::uint8_t>(o.value_type));
          put(static_cast<std::uint64_t>(position));
          put(static_cast<std::uint64_t>(index));  // a text projected whole: order is index
          ++index;
          ++count;
        });
    std::memcpy(bytes_.data() + count_at, &count, sizeof count);
  }

  // A byte of the caller's own, ahead of what add() packs after it (a packed unit's header).
  void add_header(std::uint8_t value) {
    room(1);
    put(value);
  }

  std::string_view bytes() const { return std::string_view(bytes_.data(), used_); }

 private:
  // Room for `n` more bytes; the buffer keeps what it grew to for the next units.
  void room(std::size_t n) {
    if (bytes_.size() - used_ < n) bytes_.resize(std::max(2 * bytes_.size(), used_ + n));
  }
  // Within the room made.
  template <class T>
  void put(T value) {
    std::memcpy(bytes_.data() + used_, &value, sizeof value);
    used_ += sizeof value;
  }
  void put_text(std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::length_error("projected text");
    put(static_cast<std::uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(bytes_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }

  std::string bytes_;
  std::size_t used_ = 0;
};

// Reads the texts of a compact form in the order packed: `next(texts)` makes one text's records.
class CompactReader {
 public:
  explicit CompactReader(const char* at) : at_(at) {}

  std::pair<py::list, py::dict> next(TokenTexts& texts) {
    py::list parts;
    py::dict tag_map;
    const std::uint32_t count = get<std::uint32_t>();
    ph::ProjectedPart part;
    std::vector<ph::ProjectedCode> code(1);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (get<std::uint8_t>() == 0) {
        part.kind = ph::ProjectedPart::Kind::Text;
        part.text = get_text();
      } else {
        part.kind = ph::ProjectedPart::Kind::Code;
        part.index = 0;
        ph::ProjectedCode& c = code[0];
        c.id.assign(get_text());
        c.token = get_text();
        c.occurrence.key.assign(get_text());
        c.occurrence.syntax = static_cast<ph::Syntax>(get<std::uint8_t>());
        c.occurrence.role = static_cast<ph::Role>(get<std::uint8_t>());
        c.occurrence.value_type = static_cast<ph::ValueType>(get<std::uint8_t>());
        c.position = static_cast<std::size_t>(get<std::uint64_t>());
        c.order = static_cast<std::size_t>(get<std::uint64_t>());
      }
      append_projected(part, code, parts, tag_map, texts);
    }
    return {parts, tag_map};
  }

 private:
  template <class T>
  T get() {
    T value;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::string_view get_text() {
    const std::uint32_t size = get<std::uint32_t>();
    const std::string_view text(at_, size);
    at_ += size;
    return text;
  }
  const char* at_;
};

// The token texts of tags made on first reading: one table for the process (the interpreter is
// held whenever it is used), never freed, so that no host string outlives the interpreter in a
// destructor.
TokenTexts& deferred_texts() {
  static TokenTexts* texts = new TokenTexts();
  return *texts;
}

// A unit's Tags (source and target sides) or a per-locale target's TargetTags, as deferred
// values of their records' `tags` fields: the header and the packed texts in one block.
class DeferredTags {
 public:
  // The block for the texts packed in `packer`: a unit's sides present (source, target), or a
  // TargetTags (`unit` false, one text).
  static std::unique_ptr<DeferredTags> make(const CompactPacker& packer, bool unit, bool source,
                                            bool target) {
    return make(packer.bytes(), unit, source, target);
  }
  // The block for texts packed elsewhere (`bytes`, copied).
  static std::unique_ptr<DeferredTags> make(std::string_view bytes, bool unit, bool source, bool target) {
    void* block = ::operator new(sizeof(DeferredTags) + bytes.size());
    auto* tags = new (block) DeferredTags(unit, source, target, bytes.size());
    std::memcpy(tags->bytes(), bytes.data(), bytes.size());
    tags->settle();
    return std::unique_ptr<DeferredTags>(tags);
  }

  static void operator delete(void* block) { ::operator delete(block); }

  // The deferred form of the texts packed in `packer`, the block kept in the form's own memory
  // (a new reference; null with the error set).
  static PyObject* form(const CompactPacker& packer, bool unit, bool source, bool target) {
    return form(packer.bytes(), unit, source, target);
  }
  static PyObject* form(std::string_view bytes, bool unit, bool source, bool target) {
    static_assert(alignof(DeferredTags) <= pb::kDeferredPayloadAlign);
    static_assert(std::is_trivially_destructible_v<DeferredTags>);
    const pb::RecordCore* core = pb::record_core();
    if (core == nullptr) return nullptr;
    void* block = nullptr;
    PyObject* made = core->defer(sizeof(DeferredTags) + bytes.size(), &made_value, nullptr, &block);
    if (made == nullptr) return nullptr;
    auto* tags = new (block) DeferredTags(unit, source, target, bytes.size());
    std::memcpy(tags->bytes(), bytes.data(), bytes.size());
    tags->settle();
    return made;
  }
  // The deferred form of a block made by make(), which stays the caller's: copied whole, its
  // texts not walked again.
  static PyObject* form(const DeferredTags& block) {
    static_assert(std::is_trivially_copyable_v<DeferredTags>);
    const pb::RecordCore* core = pb::record_core();
    if (core == nullptr) return nullptr;
    const std::size_t size = sizeof(DeferredTags) + block.size_;
    void* copy = nullptr;
    PyObject* made = core->defer(size, &made_value, nullptr, &copy);
    if (made != nullptr) std::memcpy(copy, &block, size);
    return made;
  }

  static PyObject* made_value(void* payload) { return static_cast<const DeferredTags*>(payload)->make(); }

  // The packed tags of the deferred form in the `tags` slot at `offset` of `record`, or null
  // where the slot holds anything else.
  static const DeferredTags* packed(PyObject* record, Py_ssize_t offset) {
    return static_cast<const DeferredTags*>(pb::deferred_payload(record, offset, &made_value));
  }

  // Each text packed here with its placeholder codes dissolved into its runs (the parts in order,
  // each code as its token), in `texts` by side (a TargetTags' text as the source); false where
  // a packed text has no code, whose resolution keeps its list as it is.
  bool dissolved(bool& unit, std::optional<std::string> (&texts)[2]) const {
    unit = unit_;
    std::string run;
    for (auto& text : texts) text.reset();
    return walk([&](Piece piece, int side, std::string_view text) {
      if (piece == Piece::Begin) run.clear();
      if (piece == Piece::Run || piece == Piece::Code) run += text;  // a code as its token
      if (piece == Piece::End) texts[side] = std::move(run);
    });
  }

  // Whether every packed text holds a code, as dissolved() tells: known from the packing on, so
  // that a writer asking of every unit it writes does not walk the texts again.
  bool coded() const { return coded_; }

  // Whether these are a unit's tags (else a TargetTags'), and whether a unit's `side` is packed.
  bool unit() const { return unit_; }
  bool packs(int side) const { return unit_ ? sides_[side] : side == 0; }

  // The packed text of `side` (a TargetTags' one text as the source) as it lies in the block,
  // empty where that side is not packed: the piece another block of the same layout takes.
  std::string_view side_bytes(int side) const {
    const char* at = bytes();
    const auto skip = [&at](std::size_t size) { at += size; };
    const auto skip_text = [&]() {
      std::uint32_t size = 0;
      std::memcpy(&size, at, sizeof size);
      skip(sizeof size + size);
    };
    for (int s = 0; s < 2; ++s) {
      if (!packs(s)) continue;
      const char* start = at;
      std::uint32_t count = 0;
      std::memcpy(&count, at, sizeof count);
      skip(sizeof count);
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t kind = 0;
        std::memcpy(&kind, at, sizeof kind);
        skip(sizeof kind);
        if (kind == 0) {
          skip_text();
          continue;
        }
        skip_text();  // id
        skip_text();  // token
        skip_text();  // key
        skip(3 + 2 * sizeof(std::uint64_t));  // syntax, role, value type; position, order
      }
      if (s == side) return std::string_view(start, static_cast<std::size_t>(at - start));
    }
    return std::string_view();
  }

  enum class Piece { Begin, Run, Code, End };

  // Walks each packed text in order, by side: `part(Begin, side, {})`, then `part(Run, side,
  // run)` for each text run and `part(Code, side, token)` for each code, then `part(End, side,
  // {})`; false, at the first text without a code, where there is one.
  template <class Part>
  bool walk(Part&& part) const {
    const char* at = bytes();
    const auto get = [&at](auto& value) {
      std::memcpy(&value, at, sizeof value);
      at += sizeof value;
    };
    const auto text = [&] {
      std::uint32_t size = 0;
      get(size);
      const std::string_view t(at, size);
      at += size;
      return t;
    };
    for (int side = 0; side < 2; ++side) {
      if (unit_ ? !sides_[side] : side == 1) continue;
      std::uint32_t count = 0;
      get(count);
      part(Piece::Begin, side, std::string_view());
      bool code = false;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t kind = 0;
        get(kind);
        if (kind == 0) {
          part(Piece::Run, side, text());
          continue;
        }
        code = true;
        text();  // id
        part(Piece::Code, side, text());
        text();                           // key
        at += 3;                          // syntax, role, value type
        at += 2 * sizeof(std::uint64_t);  // position, order
      }
      if (!code) return false;
      part(Piece::End, side, std::string_view());
    }
    return true;
  }

  PyObject* make() const {
    try {
      const pb::ModelClasses& m = pb::require_model_classes();
      const DirectRecords& records = direct_records();
      TokenTexts& tokens = deferred_texts();
      CompactReader reader(bytes());
      if (!unit_) {
        const auto [parts, tag_map] = reader.next(tokens);
        return new_record(records.target_tags, m.TargetTags, {tag_map.ptr(), parts.ptr()}).release().ptr();
      }
      PyObject* pending = pb::pending_default();
      std::pair<py::list, py::dict> built[2];
      PyObject* values[4];  // source map, target map, source parts, target parts
      py::object defaults[4];
      for (int side = 0; side < 2; ++side) {
        if (sides_[side]) {
          built[side] = reader.next(tokens);
          values[side] = built[side].second.ptr();
          values[side + 2] = built[side].first.ptr();
          continue;
        }
        for (int i : {side, side + 2}) {
          if (pending != nullptr) {
            values[i] = pending;
          } else {
            defaults[i] = i < 2 ? py::object(py::dict()) : py::object(py::list());
            values[i] = defaults[i].ptr();
          }
        }
      }
      return new_record(records.tags, m.Tags, {values[0], values[1], values[2], values[3]}).release().ptr();
    } catch (...) {
      return pb::set_handled_error();
    }
  }

 private:
  DeferredTags(bool unit, bool source, bool target, std::size_t size)
      : size_(static_cast<std::uint32_t>(size)), unit_(unit), sides_{source, target} {}
  // Once the texts are in place.
  void settle() { coded_ = walk([](Piece, int, std::string_view) {}); }
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }

  std::uint32_t size_;  // of the packed texts that follow
  bool unit_;
  bool sides_[2];  // source, target (a unit); a TargetTags has one text
  bool coded_ = false;
};

// Where the `tags` fields of a unit and of a per-locale target live, a unit's `targets`, and
// what a deferred projection reads (the texts, and the part lists and tag maps of the tags);
// -1 where they are not slots.
struct TagsSlots {
  Py_ssize_t data = -1, target = -1, targets = -1;
  Py_ssize_t source = -1, unit_target = -1, text = -1;  // Data's source and target, TargetData's text
  Py_ssize_t sides[2][2] = {{-1, -1}, {-1, -1}};         // Tags: (parts, tag map) by side
  Py_ssize_t parts = -1, tag_map = -1;                   // TargetTags
  bool all() const {
    for (const Py_ssize_t o : {data, target, targets, source, unit_target, text, sides[0][0], sides[0][1],
                               sides[1][0], sides[1][1], parts, tag_map})
      if (o < 0) return false;
    return true;
  }
};

const TagsSlots& tags_slots() {
  static const TagsSlots slots = [] {
    const pb::ModelClasses& m = pb::require_model_classes();
    TagsSlots s;
    s.data = pb::slot_offset(m.Data, "tags");
    s.target = pb::slot_offset(m.TargetData, "tags");
    s.targets = pb::slot_offset(m.Data, "targets");
    s.source = pb::slot_offset(m.Data, "source");
    s.unit_target = pb::slot_offset(m.Data, "target");
    s.text = pb::slot_offset(m.TargetData, "text");
    s.sides[0][0] = pb::slot_offset(m.Tags, "source_parts");
    s.sides[0][1] = pb::slot_offset(m.Tags, "source_tag_map");
    s.sides[1][0] = pb::slot_offset(m.Tags, "target_parts");
    s.sides[1][1] = pb::slot_offset(m.Tags, "target_tag_map");
    s.parts = pb::slot_offset(m.TargetTags, "parts");
    s.tag_map = pb::slot_offset(m.TargetTags, "tag_map");
    return s;
  }();
  return slots;
}

}  // namespace

bool packed_dissolved(PyObject* record, Py_ssize_t offset, bool& unit, std::optional<std::string> (&texts)[2]) {
  const DeferredTags* tags = offset < 0 ? nullptr : DeferredTags::packed(record, offset);
  return tags != nullptr && tags->dissolved(unit, texts);
}

int packed_reduced(PyObject* unit, Py_ssize_t unit_offset, PyObject* target, Py_ssize_t target_offset,
                   PyObject** form) {
  if (unit_offset < 0) return 0;
  const auto held = [](PyObject* record, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset);
  };
  const DeferredTags* own = DeferredTags::packed(unit, unit_offset);
  if (own == nullptr ? held(unit, unit_offset) != Py_None : !own->unit()) return 0;
  const DeferredTags* chosen = nullptr;
  if (target != nullptr) {
    if (target_offset < 0) return 0;
    chosen = DeferredTags::packed(target, target_offset);
    if (chosen == nullptr ? held(target, target_offset) != Py_None : chosen->unit()) return 0;
  }
  if (own == nullptr && chosen == nullptr) return 0;
  std::string block;
  const bool source = own != nullptr && own->packs(0);
  if (source) block.append(own->side_bytes(0));
  if (chosen != nullptr) block.append(chosen->side_bytes(0));
  *form = DeferredTags::form(std::string_view(block), true, source, chosen != nullptr);
  return *form == nullptr ? -1 : 1;
}

bool packed_resolves_to_text(PyObject* record, Py_ssize_t offset) {
  const DeferredTags* tags = offset < 0 ? nullptr : DeferredTags::packed(record, offset);
  return tags != nullptr && tags->coded();
}

namespace {

// The sides of a unit a packed form holds, in its first byte.
constexpr std::uint8_t kPackedSource = 1, kPackedTarget = 2;

// Stores `form` (a deferred form, taken over) as the `tags` field of `record` at `offset`.
void store_deferred(PyObject* record, Py_ssize_t offset, py::object form) {
  pb::store_untracked(record, offset, form.release().ptr());
}

// A deferred form of DeferredTags::form, owned; throws where it could not be made.
py::object tags_form(const CompactPacker& packer, bool unit, bool source, bool target) {
  PyObject* form = DeferredTags::form(packer, unit, source, target);
  if (form == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(form);
}

// Writes the projection of a unit's source or target text into its Tags record `tags`.
void write_unit_text(TextWork& t, const py::object& tags, TokenTexts& texts) {
  const Shared& s = shared();
  const bool source = t.place == Place::Source;
  PyObject* parts = source ? s.source_parts : s.target_parts;
  PyObject* tag_map = source ? s.source_tag_map : s.target_tag_map;
  auto built = build_parts(t, attr(tags, parts), attr(tags, tag_map), texts);
  set_attr(tags, tag_map, built.second);
  set_attr(tags, parts, built.first);
}

// The copy the reader projection's copier makes (a unit whose inline tags and per-locale
// targets are its own, every other field shared), made here for units whose records are all of
// their fields' exact classes: a call of the copier per unit costs more than the projection.
// Null, with no error set, for any other unit: the copier then makes it.
class RewritableCopy {
 public:
  PyObject* unit(PyObject* data) {
    const Fields& f = fields();
    if (!f.ready) return nullptr;
    PyObject* v[11];
    if (!read(data, f.data, 11, v)) return nullptr;
    Owned targets(v[2] == pending() ? Py_NewRef(v[2]) : copy_targets(v[2]));
    Owned tags(v[4] == Py_None ? Py_NewRef(Py_None) : copy_tags(v[4]));
    if (!targets || !tags) return nullptr;
    PyObject* out[11];
    for (int i = 0; i < 11; ++i) out[i] = Py_NewRef(v[i]);
    Py_SETREF(out[2], targets.release());
    Py_SETREF(out[4], tags.release());
    return made(direct_records().data->make(out));
  }

  // A copy of a Tags or TargetTags record alone, as a unit's copy holds it; null as for unit().
  PyObject* tags(PyObject* tags) { return fields().ready ? copy_tags(tags) : nullptr; }
  PyObject* target_tags(PyObject* tags) { return fields().ready ? copy_target_tags(tags) : nullptr; }

 private:
  // A new reference held until released; null stays null.
  struct Owned {
    explicit Owned(PyObject* p) : p(p) {}
    ~Owned() { Py_XDECREF(p); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    explicit operator bool() const { return p != nullptr; }
    PyObject* release() { return std::exchange(p, nullptr); }
    PyObject* p;
  };

  struct Fields {
    bool ready = false;
    Py_ssize_t data[11], target_data[7], tags[4], target_tags[2], tie[9], text_part[1], code_part[1];
  };

  static bool offsets(PyObject* cls, std::initializer_list<const char*> names, Py_ssize_t* out) {
    std::size_t i = 0;
    for (const char* name : names)
      if ((out[i++] = pb::slot_offset(cls, name)) < 0) return false;
    return true;
  }

  static bool load(Fields& f) {
    const pb::ModelClasses* m = pb::model_classes();
    if (m == nullptr) return false;
    const DirectRecords& d = direct_records();
    f.ready = d.data && d.target_data && d.tags && d.target_tags && d.tie_data && d.text_part && d.code_part &&
              offsets(m->Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                                "previous_context", "next_context", "extensions"}, f.data) &&
              offsets(m->TargetData, {"text", "status", "tags", "plural", "meta", "comments", "extensions"},
                      f.target_data) &&
              offsets(m->Tags, {"source_tag_map", "target_tag_map", "source_parts", "target_parts"}, f.tags) &&
              offsets(m->TargetTags, {"tag_map", "parts"}, f.target_tags) &&
              offsets(m->TieData, {"id", "type", "attributes", "attribute_data", "position", "order", "pair_id",
                                   "original_name", "original_text"}, f.tie) &&
              offsets(m->TextPart, {"value"}, f.text_part) && offsets(m->CodePart, {"ref"}, f.code_part);
    return true;
  }

  static const Fields& fields() {
    static pb::Once<Fields> once;
    const Fields* f = once.get(load);
    if (f == nullptr) throw py::error_already_set();
    return *f;
  }

  static PyObject* pending() { return pb::pending_default(); }

  static PyObject* made(PyObject* record) {
    if (record == nullptr) PyErr_Clear();
    return record;
  }

  // The field values of a record, borrowed; false where a slot was never filled.
  static bool read(PyObject* record, const Py_ssize_t* at, int n, PyObject** values) {
    for (int i = 0; i < n; ++i)
      if ((values[i] = pb::slot_value(record, at[i])) == nullptr) return false;
    return true;
  }

  // A copy of `record` (exactly of its class) with every field shared but the one at `swap`,
  // which takes `value` (a new reference, taken over).
  static PyObject* with(PyObject* record, const Py_ssize_t* at, int n, const std::optional<pb::RecordSlots>& slots,
                        int swap, PyObject* value) {
    if (value == nullptr) return nullptr;
    PyObject* v[9];
    if (!read(record, at, n, v)) {
      Py_DECREF(value);
      return nullptr;
    }
    for (int i = 0; i < n; ++i) v[i] = i == swap ? value : Py_NewRef(v[i]);
    return made(slots->make(v));
  }

  PyObject* copy_targets(PyObject* targets) {
    const pb::ModelClasses& m = pb::require_model_classes();
    if (!PyDict_CheckExact(targets)) return nullptr;
    Owned out(PyDict_New());
    if (!out) return made(nullptr);
    Py_ssize_t at = 0;
    PyObject *locale, *target;
    while (PyDict_Next(targets, &at, &locale, &target)) {
      if (!is_exactly(target, m.TargetData)) return nullptr;
      PyObject* v[7];
      if (!read(target, fields().target_data, 7, v)) return nullptr;
      Owned tags(v[2] == Py_None ? Py_NewRef(Py_None) : copy_target_tags(v[2]));
      if (!tags) return nullptr;
      Owned copy(with(target, fields().target_data, 7, direct_records().target_data, 2, tags.release()));
      if (!copy || PyDict_SetItem(out.p, locale, copy.p) != 0) return made(nullptr);
    }
    return out.release();
  }

  PyObject* copy_tags(PyObject* tags) {
    if (!is_exactly(tags, pb::require_model_classes().Tags)) return nullptr;
    PyObject* v[4];
    if (!read(tags, fields().tags, 4, v)) return nullptr;
    Owned a(copy_map(v[0])), b(copy_map(v[1])), c(copy_parts(v[2])), d(copy_parts(v[3]));
    if (!a || !b || !c || !d) return nullptr;
    PyObject* out[4] = {a.release(), b.release(), c.release(), d.release()};
    return made(direct_records().tags->make(out));
  }

  PyObject* copy_target_tags(PyObject* tags) {
    if (!is_exactly(tags, pb::require_model_classes().TargetTags)) return nullptr;
    PyObject* v[2];
    if (!read(tags, fields().target_tags, 2, v)) return nullptr;
    Owned a(copy_map(v[0])), b(copy_parts(v[1]));
    if (!a || !b) return nullptr;
    PyObject* out[2] = {a.release(), b.release()};
    return made(direct_records().target_tags->make(out));
  }

  // A tag map: its codes copied, each with its own attribute map.
  PyObject* copy_map(PyObject* map) {
    if (map == pending()) return Py_NewRef(map);
    if (!PyDict_CheckExact(map)) return nullptr;
    const PyObject* tie_class = pb::require_model_classes().TieData;
    Owned out(PyDict_New());
    if (!out) return made(nullptr);
    Py_ssize_t at = 0;
    PyObject *id, *code;
    while (PyDict_Next(map, &at, &id, &code)) {
      if (Py_TYPE(code) != reinterpret_cast<const PyTypeObject*>(tie_class)) return nullptr;
      PyObject* attributes = pb::slot_value(code, fields().tie[2]);
      if (attributes == nullptr || (attributes != pending() && !PyDict_CheckExact(attributes))) return nullptr;
      PyObject* own = attributes == pending() ? Py_NewRef(attributes) : made(PyDict_Copy(attributes));
      Owned copy(with(code, fields().tie, 9, direct_records().tie_data, 2, own));
      if (!copy || PyDict_SetItem(out.p, id, copy.p) != 0) return made(nullptr);
    }
    return out.release();
  }

  // A part list: each part a new record of its class.
  PyObject* copy_parts(PyObject* parts) {
    if (parts == pending()) return Py_NewRef(parts);
    if (!PyList_CheckExact(parts)) return nullptr;
    const pb::ModelClasses& m = pb::require_model_classes();
    const Py_ssize_t n = PyList_GET_SIZE(parts);
    Owned out(PyList_New(n));
    if (!out) return made(nullptr);
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* part = PyList_GET_ITEM(parts, i);
      const bool text = is_exactly(part, m.TextPart);
      if (!text && !is_exactly(part, m.CodePart)) return nullptr;
      PyObject* value = pb::slot_value(part, text ? fields().text_part[0] : fields().code_part[0]);
      if (value == nullptr) return nullptr;
      PyObject* v[1] = {Py_NewRef(value)};
      PyObject* copy = made((text ? direct_records().text_part : direct_records().code_part)->make(v));
      if (copy == nullptr) return nullptr;
      PyList_SET_ITEM(out.p, i, copy);
    }
    return out.release();
  }
};

// The copy of a unit that its projection rewrites: `copier(unit)` where one is given (a copy
// whose tags and targets are its own), else, or where that fails, a deep copy.
py::object unit_copy(const py::object& data, const py::handle& copier) {
  if (!copier.is_none()) {
    RewritableCopy native;
    if (PyObject* copy = native.unit(data.ptr())) return py::reinterpret_steal<py::object>(copy);
    PyObject* copy = PyObject_CallOneArg(copier.ptr(), data.ptr());
    if (copy != nullptr) return py::reinterpret_steal<py::object>(copy);
    PyErr_Clear();
  }
  return deep_copy(data);
}

// The projected unit: the given one when nothing was found, else a rewritten copy (see
// `unit_copy`; without a copier it shares nothing mutable with the given unit).
// Writes the projection of `work` into `copy` (the unit itself, or a copy of it whose tags and
// targets are its own).
void write_projection(UnitWork& work, const py::object& copy, TokenTexts& texts) {
  const pb::ModelClasses& m = pb::require_model_classes();
  // Field names interned once: a unit with codes reads and writes a dozen of them.
  const Shared& s = shared();
  py::object ctags = attr(copy, s.tags);
  const py::object ctargets = attr(copy, s.targets);
  for (TextWork& t : work.texts) {
    if (!t.projection.found()) continue;
    if (t.place == Place::Locale) {
      py::object td = ctargets[t.locale];
      py::object ttags = attr(td, s.tags);
      if (ttags.is_none()) {
        ttags = py::reinterpret_borrow<py::object>(m.TargetTags)();
        set_attr(td, s.tags, ttags);
      }
      auto built = build_parts(t, attr(ttags, s.parts), attr(ttags, s.tag_map), texts);
      set_attr(ttags, s.tag_map, built.second);
      set_attr(ttags, s.parts, built.first);
      continue;
    }
    if (ctags.is_none()) {
      ctags = py::reinterpret_borrow<py::object>(m.Tags)();
      set_attr(copy, s.tags, ctags);
    }
    write_unit_text(t, ctags, texts);
  }
}

py::object finish_unit(UnitWork& work, TokenTexts& texts, const py::handle& copier = py::none()) {
  if (!work.found) return work.data;
  py::object copy = unit_copy(work.data, copier);
  write_projection(work, copy, texts);
  return copy;
}

py::object project_data(py::object data, bool runtime, bool inline_, bool targets,
                        const ph::Options& options) {
  std::optional<ph::Detector> detector;
  engine_step([&] { detector.emplace(options); });
  if (!runtime && !inline_) return data;
  UnitWork work;
  work.data = std::move(data);
  work.detector = &*detector;
  engine_step([&] { plan_unit(work, runtime, inline_, targets); });
  if (work.needs_scan) engine([&] { return scan_unit(work), 0; });
  TokenTexts texts;
  return finish_unit(work, texts);
}

// ---------------------------------------------------------------------------------------------
// The reader projection's batches: items in, items out, the GIL let go once for the whole scan.

// Asks for the unit of an item a few places ahead, and its fields' objects, to be fetched into the
// cache while the items before it are planned: planning a plain unit is mostly waiting for memory.
void prefetch_item(PyObject* items, std::size_t i, std::size_t n) {
  if (i >= n) return;
  PyObject* item = PyList_GET_ITEM(items, static_cast<Py_ssize_t>(i));
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return;
  __builtin_prefetch(PyTuple_GET_ITEM(item, 0));
  __builtin_prefetch(PyTuple_GET_ITEM(item, 1));
}

// Reads up to `count` items from `source` and projects them: (items, error or None, whether the
// source ended). The items come in order, up to the first that failed; the error is what stopped
// the batch: that unit's, else the source's own failure after the items read before it. An item
// without placeholders comes back as the very item read.
// With `render` (options of the renderer), each item's texts that have tags are then written as
// markup in the same pass, and a fourth element names the positions of the items whose rendering
// is left to the content model's functions (see render_unit).
py::tuple project_item_batch(const py::handle& source, std::size_t count, bool runtime,
                             bool inline_, const py::object& syntaxes, const py::handle& copier,
                             const std::optional<varnu::markup::RenderOptions>& render) {
  const pb::ModelClasses& m = pb::require_model_classes();
  if (!PyIter_Check(source.ptr())) pb::raise_argument_type_error("source", "iterator", source);
  py::list items;
  py::object error = py::none();
  bool ended = false;
  while (static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())) < count) {
    PyObject* item = PyIter_Next(source.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) {
        error = pb::fetch_error();
      } else {
        ended = true;
      }
      break;
    }
    if (PyList_Append(items.ptr(), item) != 0) {
      Py_DECREF(item);
      throw py::error_already_set();
    }
    Py_DECREF(item);
  }
  const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(items.ptr()));
  std::vector<UnitWork> works(n);
  std::size_t planned = 0;
  ph::Options base;
  base.syntaxes = string_list(syntaxes, "syntax");
  ph::DetectorSet detectors(std::move(base));  // outlives the scan: the units point into it
  try {
    for (; planned < n; ++planned) {
      prefetch_item(items.ptr(), planned + 8, n);
      const py::handle item = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(planned));
      if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2 ||
          !PyUnicode_Check(PyTuple_GET_ITEM(item.ptr(), 0)) ||
          Py_TYPE(PyTuple_GET_ITEM(item.ptr(), 1)) != reinterpret_cast<PyTypeObject*>(m.Data)) {
        pb::raise_type_error("tuple[str, varnu.data.structure.Data]", item);
      }
      UnitWork& work = works[planned];
      work.data = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
      const py::object extensions = attr(work.data, shared().extensions);
      py::object flags = py::none();
      if (PyDict_Check(extensions.ptr())) {
        PyObject* f = PyDict_GetItemWithError(extensions.ptr(), shared().flags_key);
        if (f == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (f != nullptr) flags = py::reinterpret_borrow<py::object>(f);
      } else {
        flags = extensions.attr("get")("flags");
      }
      if (!flags.is_none() && !PyUnicode_Check(flags.ptr())) {
        pb::raise_type_error("str or None", flags);
      }
      engine_step([&] {
        work.detector = &detector_for(detectors, flags);
        if (!unit_settled(work.data.ptr(), work.detector, false, work.owned))
          plan_unit(work, runtime, inline_, true);
      });
    }
  } catch (py::error_already_set& e) {
    error = e.value();
  } catch (const py::builtin_exception& e) {
    e.set_error();
    error = pb::fetch_error();
  }
  // Scan what needs scanning without the GIL; an engine error stops the batch at its unit.
  std::size_t scanned = planned;
  std::optional<std::string> failure;
  bool any = false;
  for (std::size_t i = 0; i < planned && !any; ++i) any = works[i].needs_scan;
  if (any) {
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < planned; ++i) {
      if (!works[i].needs_scan) continue;
      try {
        scan_unit(works[i]);
      } catch (const ph::PlaceholderError& e) {
        failure = e.what();
        scanned = i;
        break;
      }
    }
  }
  if (failure) error = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(PyExc_ValueError, "s", failure->c_str()));
  py::list out, left;
  TokenTexts texts;
  // The copies made here hold no cycles; the collector would only rescan the reader's units.
  const pb::CollectorPause pause;
  for (std::size_t i = 0; i < scanned; ++i) {
    const py::handle item = PyList_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
    try {
      py::object projected = finish_unit(works[i], texts, copier);
      if (render && !render_unit(projected.ptr(), *render)) left.append(i);
      if (projected.is(works[i].data)) {
        out.append(item);
      } else {
        out.append(py::make_tuple(py::handle(PyTuple_GET_ITEM(item.ptr(), 0)), projected));
      }
    } catch (py::error_already_set& e) {
      error = e.value();
      break;
    }
  }
  if (render) return py::make_tuple(out, error, py::bool_(ended), left);
  return py::make_tuple(out, error, py::bool_(ended));
}

void bind_placeholder_projection(py::module_& mod) {
  mod.def(
      "project_placeholders",
      [](py::object text, py::object syntaxes, py::object flags, py::object auto_detect,
         py::object a, py::object b, py::object c, py::object d) {
        require_str(text, "text must be str");
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        TextWork t;
        std::list<std::string> owned;
        t.input.mode = ph::ProjectionMode::Whole;
        t.input.text = engine_text(text, owned);
        engine([&] { return t.projection.scan(t.input, ph::Detector(o)); });
        TokenTexts texts;
        auto built = build_parts(t, py::list(), py::none(), texts);
        return py::make_tuple(text, built.second, built.first,
                              to_str(ph::free_code_prefix({}, 0)));
      },
      "A text with its placeholders as inline codes: (text, tag map, parts, token prefix).");
  mod.def(
      "project_data_placeholders",
      [](py::object data, py::object runtime, py::object inline_, py::object targets,
         py::object syntaxes, py::object flags, py::object auto_detect, py::object a,
         py::object b, py::object c, py::object d) {
        const bool r = expect_bool(runtime, "runtime_placeholders");
        const bool i = expect_bool(inline_, "inline_placeholders");
        const bool t = expect_bool(targets, "project_targets");
        const ph::Options o = make_options(syntaxes, flags, auto_detect, a, b, c, d);
        return project_data(std::move(data), r, i, t, o);
      },
      "A unit with its placeholders projected into inline codes.");
  mod.def(
      "project_placeholder_items",
      [](py::handle source, std::size_t count, py::object runtime, py::object inline_,
         py::object syntaxes, py::object copier, py::object render) {
        std::optional<varnu::markup::RenderOptions> options;
        if (!render.is_none()) {
          const py::tuple r = render.cast<py::tuple>();
          if (r.size() != 3) throw py::value_error("render: (syntax, native syntax, policy)");
          options = render_options(r[0], r[1], r[2]);
          if (!options) throw py::type_error("render: not members of the content model");
        }
        return project_item_batch(source, count, expect_bool(runtime, "runtime_placeholders"),
                                  expect_bool(inline_, "inline_placeholders"), syntaxes, copier,
                                  options);
      },
      py::arg("source"), py::arg("count"), py::arg("runtime"), py::arg("inline_"),
      py::arg("syntaxes"), py::arg("copier"), py::arg("render") = py::none(),
      "Up to `count` (unit id, unit) items read from an iterator, with their placeholders "
      "projected as project_data_placeholders projects each unit with its gettext flags, a unit "
      "that changes rewritten in copier(unit) (a deep copy where copier is None or fails): "
      "(items, error, ended): the items before the first that failed, the error that stopped "
      "the batch (the unit's, else the source's; None when none did), and whether the source "
      "ended. With render=(syntax, native syntax, policy), each item's texts that have tags are "
      "written as markup too, and a fourth element lists the positions of the items left for the "
      "content model's functions to render.");
}

VARNU_INTERCHANGE_BINDING(bind_placeholder_projection);

}  // namespace

namespace {

// The projection of `work` written as records at once (where the tags fields are no slots).
bool project_now(UnitWork& work, PyObject* data, TokenTexts& texts) {
  const pb::ModelClasses& m = pb::require_model_classes();
  const DirectRecords& records = direct_records();
  PyObject* pending = pb::pending_default();
  py::object sides[4];  // source map, target map, source parts, target parts
  bool tagged = false;
  for (TextWork& t : work.texts) {
    if (!t.projection.found()) continue;
    auto [parts, tag_map] = build_parts(t, py::list(), py::none(), texts);
    if (t.place == Place::Locale) {
      const py::object targets = attr(work.data, shared().targets);
      const py::object target = targets[t.locale];
      const py::object tags = new_record(records.target_tags, m.TargetTags, {tag_map.ptr(), parts.ptr()});
      if (PyObject_SetAttr(target.ptr(), shared().tags, tags.ptr()) != 0) throw py::error_already_set();
      continue;
    }
    const int side = t.place == Place::Source ? 0 : 1;
    sides[side] = std::move(tag_map);
    sides[side + 2] = std::move(parts);
    tagged = true;
  }
  if (tagged) {
    const auto held = [&](const py::object& made) {
      return made ? made.ptr() : pending != nullptr ? pending : nullptr;
    };
    PyObject* values[4];
    for (int i = 0; i < 4; ++i) {
      values[i] = held(sides[i]);
      if (values[i] == nullptr) {
        // No record core: the defaults are made now.
        sides[i] = i < 2 ? py::object(py::dict()) : py::object(py::list());
        values[i] = sides[i].ptr();
      }
    }
    const py::object tags =
        new_record(records.tags, m.Tags, {values[0], values[1], values[2], values[3]});
    if (PyObject_SetAttr(data, shared().tags, tags.ptr()) != 0) throw py::error_already_set();
  }
  return true;
}

}  // namespace

struct TaglessProjection::Impl {
  TokenTexts texts;
  CompactPacker packer;
};

TaglessProjection::TaglessProjection() : impl_(std::make_unique<Impl>()) {}
TaglessProjection::~TaglessProjection() = default;

namespace {

// Plans and scans the unit `data` into `work`; false where the projection would raise (the
// reader projection then raises it at its unit).
bool planned(UnitWork& work, PyObject* data, const ph::Detector& detector, bool runtime, bool inline_) {
  work.data = py::reinterpret_borrow<py::object>(data);
  work.detector = &detector;
  try {
    plan_unit(work, runtime, inline_, true);
    if (work.needs_scan) scan_unit(work);
  } catch (const ph::PlaceholderError&) {
    return false;
  } catch (py::error_already_set&) {
    return false;
  }
  return true;
}

}  // namespace

bool TaglessProjection::project(PyObject* data, const ph::Detector& detector, bool runtime, bool inline_) {
  UnitWork work;
  if (!planned(work, data, detector, runtime, inline_)) return false;
  if (!work.found) return true;
  // Each text without a part list is projected whole. Its parts and codes are kept in compact
  // form and the records made when the unit's (or the per-locale target's) tags are first read:
  // most units a reader builds are never looked at that closely.
  const TagsSlots& slots = tags_slots();
  if (slots.data < 0 || slots.target < 0) return project_now(work, data, impl_->texts);
  // plan_unit plans the source before the target, the order the compact form keeps them in.
  CompactPacker& packer = impl_->packer;
  packer.clear();
  bool sides[2] = {false, false};
  for (TextWork& t : work.texts) {
    if (!t.projection.found() || t.place == Place::Locale) continue;
    sides[t.place == Place::Source ? 0 : 1] = true;
    packer.add(t.projection, t.input.text);
  }
  const bool tagged = sides[0] || sides[1];
  py::object unit_tags;
  if (tagged) unit_tags = tags_form(packer, true, sides[0], sides[1]);
  for (TextWork& t : work.texts) {
    if (!t.projection.found() || t.place != Place::Locale) continue;
    const py::object targets = attr(work.data, shared().targets);
    PyObject* target = PyDict_GetItemWithError(targets.ptr(), t.locale.ptr());
    if (target == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, t.locale.ptr());
      throw py::error_already_set();
    }
    packer.clear();
    packer.add(t.projection, t.input.text);
    store_deferred(target, slots.target, tags_form(packer, false, true, false));
  }
  if (tagged) store_deferred(data, slots.data, std::move(unit_tags));
  return true;
}

struct OwnedProjection::Impl {
  TokenTexts texts;
};

OwnedProjection::OwnedProjection() : impl_(std::make_unique<Impl>()) {}
OwnedProjection::~OwnedProjection() = default;

bool OwnedProjection::project(PyObject* data, const ph::Detector& detector, bool runtime, bool inline_) {
  UnitWork work;
  // Reading the unit's tags hands them back to the collector's view; the unit alone holds them
  // and what the projection writes, so they leave it again now, while they are still in the
  // caches, not in a later walk over a whole document.
  try {
    if (unit_settled(data, &detector, false, work.owned)) {
      pb::settle_built(data);
      return true;
    }
  } catch (py::error_already_set&) {
    return false;
  }
  if (!planned(work, data, detector, runtime, inline_)) return false;
  // Nothing else holds the unit: what the batch writes into its copy is written into it.
  if (work.found) write_projection(work, work.data, impl_->texts);
  pb::settle_built(data);
  return true;
}

namespace {

// What a deferred projection is made with: the detector and options of the read that put it
// off, shared by every form of that read and kept as long as the last of them.
struct DeferredContext {
  DeferredContext(const ph::Options& options, bool runtime, bool inline_)
      : detector(options), runtime(runtime), inline_(inline_) {
    // Detection refuses a text only past a limit: its size, or more occurrences than allowed. A
    // text of at most `longest` bytes can hold no more than that many on each nesting level,
    // twice over for the arguments a placeholder names inside itself, so neither limit is met.
    const ph::Limits& l = options.limits;
    const std::int64_t dense = l.max_occurrences / (2 * (std::max<std::int64_t>(l.max_nesting, 0) + 1));
    longest = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(l.max_input_bytes, dense)));
  }
  ph::Detector detector;
  bool runtime, inline_;
  std::size_t longest = 0;
};

// A `tags` field whose projection waits: the tags as read (None, or a Tags or TargetTags record
// the form alone holds, never changed) and the texts they were read with (a unit's source and
// target, or a per-locale target's text; null for none).
class UnprojectedTags {
 public:
  UnprojectedTags(bool unit, PyObject* tags, PyObject* first, PyObject* second,
                  std::shared_ptr<const DeferredContext> context)
      : unit_(unit), tags_(Py_NewRef(tags)), texts_{Py_XNewRef(first), Py_XNewRef(second)},
        context_(std::move(context)) {}
  UnprojectedTags(UnprojectedTags&& other) noexcept
      : unit_(other.unit_), spent_(other.spent_), tags_(std::exchange(other.tags_, nullptr)),
        texts_{std::exchange(other.texts_[0], nullptr), std::exchange(other.texts_[1], nullptr)},
        context_(std::move(other.context_)) {}
  UnprojectedTags(const UnprojectedTags&) = delete;
  UnprojectedTags& operator=(const UnprojectedTags&) = delete;
  UnprojectedTags& operator=(UnprojectedTags&&) = delete;
  ~UnprojectedTags() {
    Py_XDECREF(tags_);
    Py_XDECREF(texts_[0]);
    Py_XDECREF(texts_[1]);
  }

  PyObject* held() const { return tags_; }

  // The tags OwnedProjection writes into the unit (or target) the texts were read with, in a new
  // record of their own, the held ones left as they are; or, where this form is made for the one
  // slot that holds it and nothing else holds the tags, those tags themselves, projected in
  // place while the collector waits (no finalizer can then read the field meanwhile).
  PyObject* make() {
    const pb::RecordCore* core = pb::record_core();
    if (core == nullptr) return nullptr;
    if (spent_) {
      // Handed out to a making that failed: what it held is gone.
      PyErr_SetString(PyExc_SystemError, "a deferred value whose making failed");
      return nullptr;
    }
    const bool alone = core->made_alone != nullptr && core->made_alone(this) && tags_ != Py_None &&
                       Py_REFCNT(tags_) == 1;
    if (!alone) return made(nullptr);
    const int collecting = PyGC_Disable();
    PyObject* out = made(std::exchange(tags_, Py_NewRef(Py_None)));
    if (collecting) PyGC_Enable();
    spent_ = out == nullptr;
    return out;
  }

 private:
  // The projection written into `tags` (a new reference taken over; null: a copy of the held ones).
  PyObject* made(PyObject* tags) const {
    py::object copy = py::reinterpret_steal<py::object>(tags);
    try {
      if (!copy) copy = own_copy();
      const Shared& s = shared();
      const pb::ModelClasses& m = pb::require_model_classes();
      const DeferredContext& c = *context_;
      UnitWork work;
      work.detector = &c.detector;
      const auto text = [](PyObject* t) { return py::handle(t == nullptr ? Py_None : t); };
      if (unit_) {
        plan_text(work, Place::Source, py::none(), text(texts_[0]), field(copy, s.source_parts),
                  field(copy, s.source_tag_map), c.runtime, c.inline_);
        plan_text(work, Place::Target, py::none(), text(texts_[1]), field(copy, s.target_parts),
                  field(copy, s.target_tag_map), c.runtime, c.inline_);
      } else {
        plan_text(work, Place::Locale, py::none(), text(texts_[0]), field(copy, s.parts), field(copy, s.tag_map),
                  c.runtime, c.inline_);
      }
      if (work.needs_scan) scan_unit(work);
      if (!work.found) return copy.release().ptr();
      TokenTexts& tokens = deferred_texts();
      if (copy.is_none()) copy = py::reinterpret_borrow<py::object>(unit_ ? m.Tags : m.TargetTags)();
      for (TextWork& t : work.texts) {
        if (!t.projection.found()) continue;
        if (unit_) {
          write_unit_text(t, copy, tokens);
          continue;
        }
        auto built = build_parts(t, attr(copy, s.parts), attr(copy, s.tag_map), tokens);
        set_attr(copy, s.tag_map, built.second);
        set_attr(copy, s.parts, built.first);
      }
      return copy.release().ptr();
    } catch (...) {
      return pb::set_handled_error();
    }
  }

  // The held tags copied as a unit's copy holds them (a deep copy where they are of other shapes).
  py::object own_copy() const {
    if (tags_ == Py_None) return py::none();
    RewritableCopy native;
    if (PyObject* made = unit_ ? native.tags(tags_) : native.target_tags(tags_))
      return py::reinterpret_steal<py::object>(made);
    return deep_copy(py::reinterpret_borrow<py::object>(tags_));
  }

  bool unit_;
  bool spent_ = false;  // handed out to a making that failed
  PyObject* tags_;      // None once handed out (make)
  PyObject* texts_[2];
  std::shared_ptr<const DeferredContext> context_;
};

PyObject* raw_slot(PyObject* record, Py_ssize_t offset) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset);
}

// The most UTF-8 bytes the str `text` can take.
std::size_t utf8_bound(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(text) < 0) throw py::error_already_set();
#endif
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  if (PyUnicode_IS_ASCII(text)) return n;
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return 2 * n;
    case PyUnicode_2BYTE_KIND: return 3 * n;  // a lone surrogate too
    default: return 4 * n;
  }
}

}  // namespace

struct DeferredProjection::Impl {
  std::shared_ptr<const DeferredContext> context;
  std::list<std::string> owned;
};

DeferredProjection::DeferredProjection(const ph::Options& options, bool runtime, bool inline_)
    : impl_(std::make_unique<Impl>()) {
  engine_step([&] { impl_->context = std::make_shared<const DeferredContext>(options, runtime, inline_); });
}

DeferredProjection::~DeferredProjection() = default;

bool DeferredProjection::defer(PyObject* data) {
  const TagsSlots& s = tags_slots();
  const pb::ModelClasses& m = pb::require_model_classes();
  Impl& d = *impl_;
  const DeferredContext& c = *d.context;
  if (!s.all() || !is_exactly(data, m.Data)) return false;
  // A slot to defer: its record, the tags as read and their texts.
  struct Slot {
    PyObject* record;
    Py_ssize_t offset;
    bool unit;
    PyObject* texts[2];
  };
  std::array<Slot, 8> few;
  std::vector<Slot> many;
  std::size_t count = 0;
  std::string_view whole;
  // Whether a text may be projected with the part list and tag map of its side of `tags` (null:
  // none), as plan_text tells: a str the detector does not settle, in a mode that scans it;
  // `sure` false where it cannot be sure that projecting it raises nothing.
  bool sure = true;
  const auto unsettled = [&](PyObject* text, PyObject* tags, Py_ssize_t parts_at, Py_ssize_t map_at) {
    if (text == nullptr || !PyUnicode_Check(text)) return false;
    PyObject* parts = tags == nullptr ? nullptr : raw_slot(tags, parts_at);
    PyObject* map = tags == nullptr ? nullptr : raw_slot(tags, map_at);
    if (tags != nullptr && (parts == nullptr || map == nullptr)) {
      sure = false;
      return false;
    }
    // A default not made yet is an empty container.
    const bool has_parts = parts != nullptr && PyList_Check(parts) && PyList_GET_SIZE(parts) > 0;
    const bool map_has_entries =
        map != nullptr && map != pb::pending_default() && (!PyDict_Check(map) || PyDict_GET_SIZE(map) > 0);
    if (has_parts ? !c.inline_ : !c.runtime || map_has_entries) return false;
    d.owned.clear();
    if (text_settled(text, c.detector, d.owned, whole)) return false;
    if (utf8_bound(text) > c.longest) sure = false;
    return true;
  };
  const auto add = [&](const Slot& slot) {
    if (count < few.size()) few[count] = slot;
    else many.push_back(slot);
    ++count;
  };
  PyObject* tags = raw_slot(data, s.data);
  if (tags == nullptr || (tags != Py_None && !is_exactly(tags, m.Tags))) return false;
  PyObject* source = raw_slot(data, s.source);
  PyObject* target = raw_slot(data, s.unit_target);
  if (source == nullptr || target == nullptr) return false;
  PyObject* held = tags == Py_None ? nullptr : tags;
  const bool unit_texts = unsettled(source, held, s.sides[0][0], s.sides[0][1]) |
                          unsettled(target, held, s.sides[1][0], s.sides[1][1]);
  if (unit_texts) add({data, s.data, true, {source, target == Py_None ? nullptr : target}});
  PyObject* targets = raw_slot(data, s.targets);
  if (targets == nullptr) return false;
  if (targets != pb::pending_default()) {
    if (!PyDict_CheckExact(targets)) return false;
    Py_ssize_t at = 0;
    PyObject *locale, *value;
    while (PyDict_Next(targets, &at, &locale, &value)) {
      if (!is_exactly(value, m.TargetData)) return false;
      PyObject* ttags = raw_slot(value, s.target);
      PyObject* text = raw_slot(value, s.text);
      if (ttags == nullptr || text == nullptr || (ttags != Py_None && !is_exactly(ttags, m.TargetTags))) return false;
      if (unsettled(text, ttags == Py_None ? nullptr : ttags, s.parts, s.tag_map))
        add({value, s.target, false, {text, nullptr}});
    }
  }
  if (!sure) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const Slot& slot = i < few.size() ? few[i] : many[i - few.size()];
    PyObject* form = pb::deferred(UnprojectedTags(slot.unit, raw_slot(slot.record, slot.offset), slot.texts[0],
                                                  slot.texts[1], d.context));
    if (form == nullptr) throw py::error_already_set();
    pb::store_untracked(slot.record, slot.offset, form);
  }
  return true;
}

PyObject* unprojected_tags(PyObject* record, Py_ssize_t offset) {
  const UnprojectedTags* payload = pb::deferred_payload_of<UnprojectedTags>(record, offset);
  return payload == nullptr ? nullptr : payload->held();
}

// A unit's packed projection: the byte of its sides found, then (where any was) their compact
// form; then, for each per-locale target found to hold a placeholder, its locale and its text's
// compact form. Each compact form and locale is a u32 size and its bytes.
struct TaglessPacker::Impl {
  TextWork source, target, text;  // their buffers kept from one unit to the next
  CompactPacker packer;
  std::size_t last_size = 0;  // of the unit packed last, the room a buffer without any is given
  std::unordered_map<std::string_view, std::size_t> last_of_locale;  // a unit's many targets
};

TaglessPacker::TaglessPacker() : impl_(std::make_unique<Impl>()) {}
TaglessPacker::~TaglessPacker() = default;

namespace {

void append_sized(std::string& out, std::string_view bytes) {
  if (bytes.size() > UINT32_MAX) throw std::length_error("packed projection");
  const auto size = static_cast<std::uint32_t>(bytes.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(bytes);
}

std::string_view take_sized(std::string_view& in) {
  std::uint32_t size;
  if (in.size() < sizeof size) throw std::logic_error("packed projection cut short");
  std::memcpy(&size, in.data(), sizeof size);
  in.remove_prefix(sizeof size);
  if (in.size() < size) throw std::logic_error("packed projection cut short");
  const std::string_view bytes = in.substr(0, size);
  in.remove_prefix(size);
  return bytes;
}

}  // namespace

bool TaglessPacker::pack(const ph::Detector& detector, bool runtime, bool inline_, std::string_view source,
                         const std::optional<std::string_view>& target,
                         const std::vector<pyinterchange::LocaleText>& targets, std::string& out) {
  Impl& p = *impl_;
  out.clear();
  // Laid out straight into `out`, whose room the caller keeps from one unit to the next; one
  // that has none yet is given the room the last unit took, not grown piece by piece.
  std::string& packed = out;
  if (packed.capacity() < p.last_size) packed.reserve(p.last_size);
  const ph::ProjectionMode mode = ph::projection_mode(false, false, false, runtime, inline_);
  const auto scan = [&](TextWork& t, const std::optional<std::string_view>& text) {
    return scan_tagless_text(t, detector, text, mode);
  };
  try {
    const bool sides[2] = {scan(p.source, source), scan(p.target, target)};
    packed.push_back(static_cast<char>((sides[0] ? kPackedSource : 0) | (sides[1] ? kPackedTarget : 0)));
    if (sides[0] || sides[1]) {
      p.packer.clear();
      if (sides[0]) p.packer.add(p.source.projection, source);
      if (sides[1]) p.packer.add(p.target.projection, *target);
      append_sized(packed, p.packer.bytes());
    }
    // The map holds the last target of each locale: past a few targets, where each is found in
    // a table rather than by a look at those after it, which a unit of many would pay for twice over.
    constexpr std::size_t kFewTargets = 8;
    if (targets.size() > kFewTargets) {
      p.last_of_locale.clear();
      for (std::size_t i = 0; i < targets.size(); ++i) p.last_of_locale[targets[i].locale] = i;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      bool replaced = false;
      if (targets.size() > kFewTargets) {
        replaced = p.last_of_locale.find(targets[i].locale)->second != i;
      } else {
        for (std::size_t j = i + 1; j < targets.size() && !replaced; ++j)
          replaced = targets[j].locale == targets[i].locale;
      }
      if (replaced || !scan(p.text, targets[i].text)) continue;
      append_sized(packed, targets[i].locale);
      p.packer.clear();
      p.packer.add(p.text.projection, *targets[i].text);
      append_sized(packed, p.packer.bytes());
    }
  } catch (const ph::PlaceholderError&) {
    out.clear();
    return false;
  }
  p.last_size = packed.size();
  return true;
}

bool TaglessPacker::store(PyObject* data, std::string_view packed) {
  const TagsSlots& slots = tags_slots();
  if (slots.data < 0 || slots.target < 0 || slots.targets < 0 || packed.empty()) return false;
  const auto sides = static_cast<std::uint8_t>(packed.front());
  packed.remove_prefix(1);
  py::object unit_tags;
  if (sides != 0) {
    const std::string_view bytes = take_sized(packed);
    unit_tags = py::reinterpret_steal<py::object>(
        DeferredTags::form(bytes, true, (sides & kPackedSource) != 0, (sides & kPackedTarget) != 0));
    if (!unit_tags) throw py::error_already_set();
  }
  while (!packed.empty()) {
    const std::string_view locale = take_sized(packed);
    const std::string_view bytes = take_sized(packed);
    PyObject* target = nullptr;
    PyObject* only_locale = nullptr;
    PyObject* only_target = nullptr;
    if (pb::one_entry(raw_slot(data, slots.targets), &only_locale, &only_target)) {
      // A unit's one target, its map not made yet.
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(only_locale, &size);
      if (text == nullptr) PyErr_Clear();
      if (text != nullptr && std::string_view(text, static_cast<std::size_t>(size)) == locale) target = only_target;
    }
    PyObject* targets = target != nullptr ? nullptr : pb::slot_value(data, slots.targets);
    if (targets != nullptr && PyDict_CheckExact(targets) && PyDict_GET_SIZE(targets) > 8) {
      // A unit of many targets: each found by its key, not by a walk over the map.
      target = PyDict_GetItemWithError(targets, to_str(locale).ptr());
      if (target == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (target == nullptr && targets != nullptr && PyDict_CheckExact(targets) && PyDict_GET_SIZE(targets) <= 8 &&
           PyDict_Next(targets, &at, &key, &value)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
      if (text == nullptr) PyErr_Clear();
      if (text != nullptr && std::string_view(text, static_cast<std::size_t>(size)) == locale) target = value;
    }
    if (target == nullptr) {
      PyErr_SetObject(PyExc_KeyError, to_str(locale).ptr());
      throw py::error_already_set();
    }
    PyObject* form = DeferredTags::form(bytes, false, true, false);
    if (form == nullptr) throw py::error_already_set();
    store_deferred(target, slots.target, py::reinterpret_steal<py::object>(form));
  }
  if (unit_tags) store_deferred(data, slots.data, std::move(unit_tags));
  return true;
}

}  // namespace varnu::pyplaceholders

namespace varnu::pyinterchange {

using namespace varnu::pyplaceholders;

struct FreshUnitPlaceholders::Impl {
  explicit Impl(ph::Options base) : detectors(std::move(base)) {}
  struct Unit {
    TextWork source, target;
    bool has_target = false;
  };
  ph::DetectorSet detectors;
  // Packing buffers: one for the units whose tags are taken with the GIL, one for compact(),
  // which runs on a thread of its own, with the unit it scans into (its buffers kept too).
  CompactPacker packer, compact_packer;
  Unit compact_unit;
  // For packed(), on the thread that scanned.
  CompactPacker packed_packer;
  // The units scanned since clear() are the first `used`; the slots beyond are kept for the
  // next ones, so that their buffers are not made again for every unit.
  std::vector<Unit> units;
  std::size_t used = 0;
  TokenTexts texts;

  Unit& at(std::size_t index) {
    if (index >= used) throw std::out_of_range("no such unit scanned");
    return units[index];
  }

  // Scans one unit's source and target into `unit` with the detector of its gettext flags; the
  // unit's buffers are reused.
  void scan_into(Unit& unit, std::string_view flags, std::string_view source,
                 std::optional<std::string_view> target) {
    const ph::Detector& detector = detectors.get(flags);
    unit.has_target = false;
    // As the reader projection plans a text without a part list: settled, else its size checked
    // and the whole of it scanned.
    const auto project = [&](TextWork& t, Place place, std::string_view text) {
      t.place = place;
      scan_tagless_text(t, detector, text, ph::ProjectionMode::Whole);
    };
    project(unit.source, Place::Source, source);
    if (target) {
      unit.has_target = true;
      project(unit.target, Place::Target, *target);
    }
  }

  // As the reader projection keeps a unit's tags (TaglessProjection): the compact form of each
  // side found, source first, made into records when first read. Null when neither holds one.
  // `packer` keeps its room from one unit to the next.
  static std::unique_ptr<DeferredTags> pack(const Unit& unit, CompactPacker& packer) {
    bool sides[2];
    if (!pack_sides(unit, packer, sides)) return nullptr;
    return DeferredTags::make(packer, true, sides[0], sides[1]);
  }

  // The sides found (source, target) packed into `packer`; false, and nothing packed, when
  // neither holds one.
  static bool pack_sides(const Unit& unit, CompactPacker& packer, bool (&sides)[2]) {
    const bool source = unit.source.projection.found();
    const bool target = unit.has_target && unit.target.projection.found();
    if (!source && !target) return false;
    packer.clear();
    if (source) packer.add(unit.source.projection, unit.source.input.text);
    if (target) packer.add(unit.target.projection, unit.target.input.text);
    sides[0] = source;
    sides[1] = target;
    return true;
  }
};

FreshUnitPlaceholders::FreshUnitPlaceholders(const py::object& syntaxes) {
  ph::Options base;
  base.syntaxes = string_list(syntaxes, "syntax");
  impl_ = std::make_unique<Impl>(std::move(base));
  engine_step([&] { impl_->detectors.get(std::string_view()); });
}

FreshUnitPlaceholders::~FreshUnitPlaceholders() = default;

void FreshUnitPlaceholders::clear() {
  impl_->used = 0;
  impl_->detectors.forget_beyond(ph::kMostKeptDetectors);
}

void FreshUnitPlaceholders::scan(std::string_view flags, std::string_view source,
                                 std::optional<std::string_view> target) {
  if (impl_->used == impl_->units.size()) impl_->units.emplace_back();
  impl_->scan_into(impl_->units[impl_->used], flags, source, target);
  ++impl_->used;
}

py::object FreshUnitPlaceholders::deferred_tags(std::size_t index) {
  Impl::Unit& unit = impl_->at(index);
  if (!unit.source.projection.found() && !(unit.has_target && unit.target.projection.found()))
    return py::none();
  if (tags_slots().data < 0) return tags(index);
  bool sides[2] = {false, false};
  Impl::pack_sides(unit, impl_->packer, sides);
  return tags_form(impl_->packer, true, sides[0], sides[1]);
}

// The packed form: a byte of the sides found (kPackedSource, kPackedTarget), then their compact
// form, source first; nothing where neither holds a placeholder.

std::string_view FreshUnitPlaceholders::packed(std::size_t index) {
  const Impl::Unit& unit = impl_->at(index);
  const bool source = unit.source.projection.found();
  const bool target = unit.has_target && unit.target.projection.found();
  if (!source && !target) return {};
  CompactPacker& packer = impl_->packed_packer;
  packer.clear();
  packer.add_header(static_cast<std::uint8_t>((source ? kPackedSource : 0) | (target ? kPackedTarget : 0)));
  if (source) packer.add(unit.source.projection, unit.source.input.text);
  if (target) packer.add(unit.target.projection, unit.target.input.text);
  return packer.bytes();
}

py::object FreshUnitPlaceholders::unpacked(std::string_view packed) {
  if (packed.empty()) return py::none();
  const auto sides = static_cast<std::uint8_t>(packed.front());
  const bool source = (sides & kPackedSource) != 0, target = (sides & kPackedTarget) != 0;
  // Without the record core there is no slot to defer into: the record itself, as
  // deferred_tags() gives it then.
  PyObject* form = tags_slots().data < 0 ? DeferredTags::make(packed.substr(1), true, source, target)->make()
                                         : DeferredTags::form(packed.substr(1), true, source, target);
  if (form == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(form);
}

py::object FreshUnitPlaceholders::tags(std::size_t index) {
  Impl::Unit& unit = impl_->at(index);
  const bool source = unit.source.projection.found();
  const bool target = unit.has_target && unit.target.projection.found();
  if (!source && !target) return py::none();
  // As a fresh Tags record with the projected texts written into it.
  const auto built = [&](bool found, TextWork& t) {
    return found ? build_parts(t, py::list(), py::dict(), impl_->texts)
                 : std::pair<py::list, py::dict>();
  };
  const auto [source_parts, source_map] = built(source, unit.source);
  const auto [target_parts, target_map] = built(target, unit.target);
  // The side without codes keeps its containers as defaults, made when first read.
  PyObject* pending = pb::pending_default();
  const auto side = [&](bool found, const py::object& made) {
    return found || pending == nullptr ? made.ptr() : pending;
  };
  return new_record(direct_records().tags, pb::require_model_classes().Tags,
                    {side(source, source_map), side(target, target_map), side(source, source_parts),
                     side(target, target_parts)});
}


// A unit's compact tags are its DeferredTags block itself: CompactTags is never defined, only
// named, so that holding a unit's tags costs that one block.
void CompactTagsRelease::operator()(CompactTags* tags) const noexcept {
  delete reinterpret_cast<DeferredTags*>(tags);
}

CompactTagsPtr FreshUnitPlaceholders::compact(std::string_view flags, std::string_view source,
                                              std::optional<std::string_view> target) {
  Impl::Unit& unit = impl_->compact_unit;
  impl_->scan_into(unit, flags, source, target);
  // The form tags() makes its records of, sides in the same order: source, then target.
  return CompactTagsPtr(reinterpret_cast<CompactTags*>(Impl::pack(unit, impl_->compact_packer).release()));
}

py::object FreshUnitPlaceholders::deferred(const CompactTags* tags) {
  if (tags == nullptr) return py::none();
  const auto* block = reinterpret_cast<const DeferredTags*>(tags);
  // Without the record core there is no slot to defer into: the record itself.
  PyObject* form = tags_slots().data < 0 ? block->make() : DeferredTags::form(*block);
  if (form == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(form);
}

}  // namespace varnu::pyinterchange
