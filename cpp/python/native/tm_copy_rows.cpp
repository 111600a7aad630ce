// Translation-memory load rows made natively. A batch's units are read from their records with
// the GIL held (texts copied out as UTF-8, extension payloads written as JSON), then their match
// texts, ids and COPY rows are made with the GIL let go. Whatever this road does not handle
// exactly as the Python serialisation does (a str or int subclass, a boolean or oversized
// integer, a lone surrogate, a text holding U+0000, a non-text extension value, a wrong child
// record, a source whose canonical form fails) goes to the caller's own Python road for that
// unit, which writes the same rows or raises the same error, in unit order.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/bindings.hpp"
#include "core/text/utf8.hpp"
#include "core/tm/copy_rows.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vtm = varnu::tm;

namespace {

// Thrown while reading a unit: the unit takes the Python road.
struct TakePythonRoad {};

struct Names {
  PyObject *source, *target, *plural, *tags, *meta, *status, *comments, *previous_context,
      *next_context, *extensions, *value, *ref, *variant, *count, *category, *usage_count,
      *last_used, *first_used, *created, *updated, *max_length, *min_length, *unit_id, *origin,
      *system, *project, *creator_id, *context, *timestamp, *context_key, *source_tag_map,
      *target_tag_map, *source_parts, *target_parts, *type, *attributes, *attribute_data,
      *position, *order, *pair_id, *original_name, *original_text, *domain;
};

const Names& names() {
  static varnu::pybind::Once<Names> once;
  const Names* n = once.get([](Names& n) {
    const std::pair<PyObject**, const char*> all[] = {
        {&n.source, "source"}, {&n.target, "target"}, {&n.plural, "plural"}, {&n.tags, "tags"},
        {&n.meta, "meta"}, {&n.status, "status"}, {&n.comments, "comments"},
        {&n.previous_context, "previous_context"}, {&n.next_context, "next_context"},
        {&n.extensions, "extensions"}, {&n.value, "value"}, {&n.ref, "ref"},
        {&n.variant, "variant"}, {&n.count, "count"}, {&n.category, "category"},
        {&n.usage_count, "usage_count"}, {&n.last_used, "last_used"},
        {&n.first_used, "first_used"}, {&n.created, "created"}, {&n.updated, "updated"},
        {&n.max_length, "max_length"}, {&n.min_length, "min_length"}, {&n.unit_id, "unit_id"},
        {&n.origin, "origin"}, {&n.system, "system"}, {&n.project, "project"},
        {&n.creator_id, "creator_id"}, {&n.context, "context"}, {&n.timestamp, "timestamp"},
        {&n.context_key, "context_key"}, {&n.source_tag_map, "source_tag_map"},
        {&n.target_tag_map, "target_tag_map"}, {&n.source_parts, "source_parts"},
        {&n.target_parts, "target_parts"}, {&n.type, "type"}, {&n.attributes, "attributes"},
        {&n.attribute_data, "attribute_data"}, {&n.position, "position"}, {&n.order, "order"},
        {&n.pair_id, "pair_id"}, {&n.original_name, "original_name"},
        {&n.original_text, "original_text"}, {&n.domain, "domain"}};
    for (const auto& [slot, text] : all)
      if ((*slot = PyUnicode_InternFromString(text)) == nullptr) return false;
    return true;
  });
  if (n == nullptr) throw py::error_already_set();
  return *n;
}

// The record classes a unit is made of, matched exactly (records are final).
struct Kinds {
  py::object data, tags, tie, text_part, code_part, comment, origin, meta, plural, context;
};

// The keys the store's extensions object reserves, as JSON strings.
constexpr std::string_view kMetaKey = "\"_varnu_meta\"";
constexpr std::string_view kPluralExtensionsKey = "\"_varnu_plural_extensions\"";
constexpr std::string_view kPluralPresentKey = "\"_varnu_plural_present\"";
constexpr std::string_view kPreviousContextKey = "\"_varnu_previous_context\"";
constexpr std::string_view kNextContextKey = "\"_varnu_next_context\"";
constexpr std::string_view kPresenceKey = "\"_varnu_tag_original_text_presence\"";

// Reads units into a chunk; every departure from the plain kinds throws TakePythonRoad.
class UnitReader {
 public:
  UnitReader(const Kinds& kinds, vtm::Chunk& chunk) : k_(kinds), n_(names()), c_(chunk) {}

  // Reads one unit; on TakePythonRoad the chunk is left as it was.
  void read(PyObject* key, PyObject* data, PyObject* locale, std::string_view project,
            std::string_view domain) {
    const std::size_t arena = c_.arena.size(), tags = c_.tags.size(), parts = c_.parts.size(),
                      comments = c_.comments.size();
    try {
      read_unit(key, data, locale, project, domain);
    } catch (const TakePythonRoad&) {
      PyErr_Clear();
      c_.arena.resize(arena);
      c_.tags.resize(tags);
      c_.parts.resize(parts);
      c_.comments.resize(comments);
      throw;
    }
  }

 private:
  using Entries = std::vector<std::pair<std::string, std::string>>;

  static bool is(PyObject* o, const py::object& kind) {
    return reinterpret_cast<PyObject*>(Py_TYPE(o)) == kind.ptr();
  }

  py::object get(PyObject* o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o, name);
    if (v == nullptr) throw TakePythonRoad{};
    return py::reinterpret_steal<py::object>(v);
  }

  // The UTF-8 of an exact str, valid until the next call. A text holding U+0000, which the
  // store cannot keep, takes the Python road, whose refusal names the unit and the field.
  std::string_view utf8(PyObject* o) {
    if (!PyUnicode_CheckExact(o)) throw TakePythonRoad{};
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) throw TakePythonRoad{};
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    if (PyUnicode_IS_ASCII(o)) {
      const auto* data = static_cast<const char*>(PyUnicode_DATA(o));
      if (std::memchr(data, 0, static_cast<std::size_t>(n)) != nullptr) throw TakePythonRoad{};
      return {data, static_cast<std::size_t>(n)};
    }
    scratch_.clear();
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) throw TakePythonRoad{};
      varnu::utf8::append_code_point(scratch_, c);
    }
    return scratch_;
  }

  vtm::Span put(std::string_view v) {
    vtm::Span s{c_.arena.size(), v.size()};
    c_.arena.append(v);
    return s;
  }
  vtm::Span text(PyObject* o) { return put(utf8(o)); }
  // `value or ""` of an optional text.
  vtm::Span text_or_empty(PyObject* o) { return o == Py_None ? vtm::Span{} : text(o); }

  std::int64_t integer(PyObject* o) {
    if (!PyLong_CheckExact(o)) throw TakePythonRoad{};
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) throw TakePythonRoad{};
    return v;
  }

  std::string_view enum_value(PyObject* member) {
    value_holder_ = get(member, n_.value);
    return utf8(value_holder_.ptr());
  }

  void json_string(PyObject* o, std::string& out) { vtm::append_json_string(utf8(o), out); }

  void json_int(PyObject* o, std::string& out) { out += std::to_string(integer(o)); }

  // A text-to-text dict as a compact JSON object; nothing for an empty one.
  void str_dict(PyObject* d, std::string& out) {
    if (!PyDict_CheckExact(d)) throw TakePythonRoad{};
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool first = true;
    while (PyDict_Next(d, &pos, &key, &value)) {
      out += first ? '{' : ',';
      first = false;
      json_string(key, out);
      out += ':';
      json_string(value, out);
    }
    if (!first) out += '}';
  }

  // payload[key] = value: a key already there keeps its place.
  static void set(Entries& entries, std::string_view key, std::string value) {
    for (auto& entry : entries) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return;
      }
    }
    entries.emplace_back(std::string(key), std::move(value));
  }

  // Adds `"key":value` to an object being written when `o` is not None.
  template <class Write>
  void optional_member(std::string& out, std::string_view key, PyObject* o, Write write) {
    if (o == Py_None) return;
    out += out.empty() ? '{' : ',';
    vtm::append_json_string(key, out);
    out += ':';
    write(o, out);
  }
  void close_object(std::string& out) {
    if (!out.empty()) out += '}';
  }
  void dict_member(std::string& out, PyObject* d) {
    if (!PyDict_CheckExact(d)) throw TakePythonRoad{};
    if (PyDict_GET_SIZE(d) == 0) return;
    out += out.empty() ? '{' : ',';
    out += "\"extensions\":";
    str_dict(d, out);
  }

  void read_unit(PyObject* key, PyObject* data, PyObject* locale, std::string_view project,
                 std::string_view domain) {
    if (!is(data, k_.data)) throw TakePythonRoad{};
    vtm::UnitFields u;
    u.unit_key = text(key);
    u.target_locale = text(locale);
    u.source = text(get(data, n_.source).ptr());
    py::object target = get(data, n_.target);
    if (!target.is_none()) {
      u.has_target = true;
      u.target = text(target.ptr());
    }
    u.status = put(enum_value(get(data, n_.status).ptr()));

    // The extensions object, its members in the order the Python road adds them.
    py::object extensions = get(data, n_.extensions);
    if (!PyDict_CheckExact(extensions.ptr())) throw TakePythonRoad{};
    Entries entries;
    {
      Py_ssize_t pos = 0;
      PyObject *k, *v;
      while (PyDict_Next(extensions.ptr(), &pos, &k, &v)) {
        std::string jk, jv;
        json_string(k, jk);
        json_string(v, jv);
        entries.emplace_back(std::move(jk), std::move(jv));
      }
    }

    // Comments first: the project may come from one of them.
    py::object comments = get(data, n_.comments);
    if (!PyList_CheckExact(comments.ptr())) throw TakePythonRoad{};
    u.comments_begin = c_.comments.size();
    PyObject* comment_project = nullptr;
    py::object comment_project_holder;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comments.ptr()); ++i) {
      py::object comment = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(comments.ptr(), i));
      if (!is(comment.ptr(), k_.comment)) throw TakePythonRoad{};
      vtm::CommentFields f;
      f.context = text(get(comment.ptr(), n_.context).ptr());
      f.timestamp = text_or_empty(get(comment.ptr(), n_.timestamp).ptr());
      f.context_key = text_or_empty(get(comment.ptr(), n_.context_key).ptr());
      py::object origin = get(comment.ptr(), n_.origin);
      if (!origin.is_none()) {
        if (!is(origin.ptr(), k_.origin)) throw TakePythonRoad{};
        f.system = text_or_empty(get(origin.ptr(), n_.system).ptr());
        py::object origin_project = get(origin.ptr(), n_.project);
        f.project = text_or_empty(origin_project.ptr());
        f.creator_id = text_or_empty(get(origin.ptr(), n_.creator_id).ptr());
        if (comment_project == nullptr && !origin_project.is_none()) {
          comment_project_holder = origin_project;
          comment_project = origin_project.ptr();
        }
      }
      std::string ext;
      str_dict(get(comment.ptr(), n_.extensions).ptr(), ext);
      f.extensions = put(ext);
      c_.comments.push_back(f);
    }
    u.comments_end = c_.comments.size();

    if (!project.empty()) {
      u.project = put(project);
    } else {
      PyObject* given = PyDict_GetItemWithError(extensions.ptr(), n_.project);
      if (given != nullptr && PyUnicode_GET_LENGTH(given) > 0) {
        u.project = text(given);
      } else if (comment_project != nullptr) {
        u.project = text(comment_project);
      }
    }
    if (!domain.empty()) {
      u.domain = put(domain);
    } else {
      PyObject* given = PyDict_GetItemWithError(extensions.ptr(), n_.domain);
      if (given != nullptr) u.domain = text(given);
    }
    if (PyErr_Occurred()) throw TakePythonRoad{};

    py::object meta = get(data, n_.meta);
    if (!is(meta.ptr(), k_.meta)) throw TakePythonRoad{};
    {
      std::string payload;
      py::object usage = get(meta.ptr(), n_.usage_count);
      if (!usage.is_none()) u.usage_count = integer(usage.ptr());
      auto as_int = [this](PyObject* o, std::string& out) { json_int(o, out); };
      auto as_text = [this](PyObject* o, std::string& out) { json_string(o, out); };
      optional_member(payload, "usage_count", usage.ptr(), as_int);
      optional_member(payload, "last_used", get(meta.ptr(), n_.last_used).ptr(), as_text);
      optional_member(payload, "first_used", get(meta.ptr(), n_.first_used).ptr(), as_text);
      optional_member(payload, "created", get(meta.ptr(), n_.created).ptr(), as_text);
      optional_member(payload, "updated", get(meta.ptr(), n_.updated).ptr(), as_text);
      optional_member(payload, "max_length", get(meta.ptr(), n_.max_length).ptr(), as_int);
      optional_member(payload, "min_length", get(meta.ptr(), n_.min_length).ptr(), as_int);
      dict_member(payload, get(meta.ptr(), n_.extensions).ptr());
      close_object(payload);
      if (!payload.empty()) set(entries, kMetaKey, std::move(payload));
    }

    py::object plural = get(data, n_.plural);
    if (!plural.is_none()) {
      if (!is(plural.ptr(), k_.plural)) throw TakePythonRoad{};
      u.plural_variant = text(get(plural.ptr(), n_.variant).ptr());
      py::object count = get(plural.ptr(), n_.count);
      if (!count.is_none()) {
        u.has_plural_count = true;
        u.plural_count = integer(count.ptr());
      }
      py::object category = get(plural.ptr(), n_.category);
      if (!category.is_none()) u.plural_category = put(enum_value(category.ptr()));
      set(entries, kPluralPresentKey, "true");
      std::string ext;
      str_dict(get(plural.ptr(), n_.extensions).ptr(), ext);
      if (!ext.empty()) set(entries, kPluralExtensionsKey, std::move(ext));
    }

    const std::pair<PyObject*, std::string_view> contexts[] = {
        {n_.previous_context, kPreviousContextKey}, {n_.next_context, kNextContextKey}};
    for (const auto& [name, entry_key] : contexts) {
      py::object context = get(data, name);
      if (context.is_none()) continue;
      if (!is(context.ptr(), k_.context)) throw TakePythonRoad{};
      (name == n_.previous_context ? u.previous_source : u.next_source) =
          text_or_empty(get(context.ptr(), n_.source).ptr());
      std::string payload;
      auto as_text = [this](PyObject* o, std::string& out) { json_string(o, out); };
      optional_member(payload, "unit_id", get(context.ptr(), n_.unit_id).ptr(), as_text);
      optional_member(payload, "target", get(context.ptr(), n_.target).ptr(), as_text);
      dict_member(payload, get(context.ptr(), n_.extensions).ptr());
      close_object(payload);
      if (!payload.empty()) set(entries, entry_key, std::move(payload));
    }

    u.tags_begin = c_.tags.size();
    u.parts_begin = c_.parts.size();
    py::object tags = get(data, n_.tags);
    if (!tags.is_none()) {
      if (!is(tags.ptr(), k_.tags)) throw TakePythonRoad{};
      std::string presence;
      const std::pair<PyObject*, const char*> maps[] = {{n_.source_tag_map, "source"},
                                                        {n_.target_tag_map, "target"}};
      for (const auto& [name, side] : maps) {
        py::object map = get(tags.ptr(), name);
        if (!PyDict_CheckExact(map.ptr())) throw TakePythonRoad{};
        const bool is_source = name == n_.source_tag_map;
        std::string ids;
        Py_ssize_t pos = 0;
        PyObject *tag_id, *tag;
        while (PyDict_Next(map.ptr(), &pos, &tag_id, &tag)) {
          if (!is(tag, k_.tie)) throw TakePythonRoad{};
          vtm::TagFields f;
          f.is_source = is_source;
          f.tag_id = text(tag_id);
          f.type = put(enum_value(get(tag, n_.type).ptr()));
          f.position = integer(get(tag, n_.position).ptr());
          f.order = integer(get(tag, n_.order).ptr());
          f.attribute_data = text(get(tag, n_.attribute_data).ptr());
          f.pair_id = text_or_empty(get(tag, n_.pair_id).ptr());
          f.original_name = text_or_empty(get(tag, n_.original_name).ptr());
          py::object original_text = get(tag, n_.original_text);
          f.original_text = text_or_empty(original_text.ptr());
          if (!original_text.is_none() && PyUnicode_GET_LENGTH(original_text.ptr()) == 0) {
            ids += ids.empty() ? '[' : ',';
            json_string(tag_id, ids);
          }
          std::string attributes;
          str_dict(get(tag, n_.attributes).ptr(), attributes);
          f.attributes = put(attributes);
          c_.tags.push_back(f);
        }
        if (!ids.empty()) {
          presence += presence.empty() ? '{' : ',';
          presence += '"';
          presence += side;
          presence += "\":";
          presence += ids;
          presence += ']';
        }
      }
      if (!presence.empty()) set(entries, kPresenceKey, presence + '}');
      const std::pair<PyObject*, bool> part_lists[] = {{n_.source_parts, true},
                                                      {n_.target_parts, false}};
      for (const auto& [name, is_source] : part_lists) {
        py::object parts = get(tags.ptr(), name);
        if (!PyList_CheckExact(parts.ptr())) throw TakePythonRoad{};
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
          PyObject* part = PyList_GET_ITEM(parts.ptr(), i);
          vtm::PartFields f;
          f.is_source = is_source;
          f.position = i;
          if (is(part, k_.text_part)) {
            f.value = text(get(part, n_.value).ptr());
          } else if (is(part, k_.code_part)) {
            f.code = true;
            f.value = text(get(part, n_.ref).ptr());
          } else {
            throw TakePythonRoad{};
          }
          c_.parts.push_back(f);
        }
      }
    }
    u.tags_end = c_.tags.size();
    u.parts_end = c_.parts.size();

    if (!entries.empty()) {
      std::string object;
      for (const auto& [k, v] : entries) {
        object += object.empty() ? '{' : ',';
        object += k;
        object += ':';
        object += v;
      }
      object += '}';
      u.extensions = put(object);
    }
    c_.units.push_back(u);
  }

  const Kinds& k_;
  const Names& n_;
  vtm::Chunk& c_;
  std::string scratch_;
  py::object value_holder_;
};

// One drawn unit on its way into a batch.
struct Drawn {
  py::object key, data, locale;
  vtm::EncodedUnit rows;
  bool native = false;
};

class TmCopyRows {
 public:
  TmCopyRows(py::object units, py::object source_locale, py::object project, py::object domain,
             bool staged, py::object python_rows, py::tuple kinds)
      : units_(std::move(units)), source_locale_(std::move(source_locale)),
        project_(std::move(project)), domain_(std::move(domain)), staged_(staged),
        python_rows_(std::move(python_rows)) {
    if (kinds.size() != 10) throw py::value_error("ten record classes expected");
    kinds_ = Kinds{kinds[0], kinds[1], kinds[2], kinds[3], kinds[4],
                   kinds[5], kinds[6], kinds[7], kinds[8], kinds[9]};
  }

  // The next batch: (units, unit rows, tag rows, part rows, comment rows) with the rows as
  // bytes, or None when the units have run out.
  py::object next_batch(std::size_t batch_size, std::size_t max_batch_bytes) {
    varnu::pybind::Busy busy(busy_, "the load's rows are being made by another caller");
    if (batch_size < 1) throw py::value_error("batch_size must be at least 1");
    std::string units, tags, parts, comments;
    std::size_t count = 0, size = 0;
    while (count < batch_size) {
      if (queue_.empty() &&
          !refill(std::min(batch_size - count, kChunkUnits), max_batch_bytes))
        break;
      Drawn& next = queue_.front();
      if (!next.native) python_rows(next);
      const std::size_t estimate = next.rows.estimate;
      if (estimate > max_batch_bytes) {
        const std::string key = py::repr(next.key);
        throw py::value_error("translation-memory unit " + key + " requires " +
                              std::to_string(estimate) + " serialized bytes; max_batch_bytes is " +
                              std::to_string(max_batch_bytes));
      }
      if (count > 0 && size + estimate > max_batch_bytes) break;
      units += next.rows.unit_row;
      tags += next.rows.tag_rows;
      parts += next.rows.part_rows;
      comments += next.rows.comment_rows;
      size += estimate;
      ++count;
      queue_.pop_front();
    }
    if (count == 0) return py::none();
    return py::make_tuple(count, py::bytes(units), py::bytes(tags), py::bytes(parts),
                          py::bytes(comments));
  }

  std::size_t python_road_units() const { return python_road_; }

 private:
  // Draws up to `want` units (fewer once their texts pass `max_bytes`) and makes their rows;
  // false when none was left. An error of the units' source is raised once the units drawn
  // before it are used up.
  bool refill(std::size_t want, std::size_t max_bytes) {
    if (ended_) {
      if (error_type_) {
        PyErr_Restore(error_type_.release().ptr(), error_value_.release().ptr(),
                      error_traceback_.release().ptr());
        throw py::error_already_set();
      }
      return false;
    }
    settle_document_fields();
    chunk_.clear();
    std::vector<std::size_t> native_of;  // queue_ position of each chunk unit
    const std::size_t first = queue_.size();
    UnitReader reader(kinds_, chunk_);
    auto held_since = std::chrono::steady_clock::now();
    while (want-- > 0 && chunk_.arena.size() <= max_bytes) {
      if (std::chrono::steady_clock::now() - held_since >= kLongestHold) {
        let_writer_in();
        held_since = std::chrono::steady_clock::now();
      }
      PyObject* item = PyIter_Next(units_.ptr());
      if (item == nullptr) {
        ended_ = true;
        if (PyErr_Occurred()) {
          PyObject *type, *value, *traceback;
          PyErr_Fetch(&type, &value, &traceback);
          error_type_ = py::reinterpret_steal<py::object>(type);
          error_value_ = py::reinterpret_steal<py::object>(value);
          error_traceback_ = py::reinterpret_steal<py::object>(traceback);
        }
        break;
      }
      auto triple = py::reinterpret_steal<py::object>(item);
      if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 3)
        throw py::type_error("(unit key, unit, target locale) expected");
      Drawn drawn;
      drawn.key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 0));
      drawn.data = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 1));
      drawn.locale = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 2));
      if (!python_only_) {
        try {
          reader.read(drawn.key.ptr(), drawn.data.ptr(), drawn.locale.ptr(), project_utf8_,
                      domain_utf8_);
          drawn.native = true;
          native_of.push_back(queue_.size());
        } catch (const TakePythonRoad&) {
        }
      }
      queue_.push_back(std::move(drawn));
    }
    if (queue_.size() == first) return refill(0, max_bytes);  // nothing drawn: end or error
    if (!chunk_.units.empty()) {
      {
        py::gil_scoped_release unlocked;
        encoder_->encode(chunk_, encoded_);
      }
      for (std::size_t i = 0; i < native_of.size(); ++i) {
        Drawn& drawn = queue_[native_of[i]];
        drawn.rows = std::move(encoded_[i]);
        drawn.native = drawn.rows.ok;
        if (drawn.native) {
          // Its rows are made: let the unit go while it is young, cheap to collect.
          drawn.data = py::object();
          drawn.locale = py::object();
        }
      }
    }
    return true;
  }

  // The units' source is Python code, run with the GIL held. The load's COPY writer, on the
  // event loop's thread, needs the GIL each time its socket is ready; a waiting thread only
  // asks for it after the interpreter's switch interval (5 ms by default), during which the
  // server starves. So the GIL is let go every so often, for long enough that a waiting thread
  // takes it: a bare release is taken straight back.
  // Units are drawn and made into rows this many at a time, so that the Python objects of a
  // unit whose rows are made die young.
  static constexpr std::size_t kChunkUnits = 256;
  static constexpr std::chrono::microseconds kLongestHold{250};
  static constexpr std::chrono::microseconds kHandOver{20};

  static void let_writer_in() {
    py::gil_scoped_release unlocked;
    std::this_thread::sleep_for(kHandOver);
  }

  // The document's own texts, read once its units have started (the unit source checks them
  // at its first unit); texts this road cannot take (not exact, not UTF-8, holding U+0000)
  // send every unit the Python road.
  void settle_document_fields() {
    if (encoder_) return;
    auto exact = [](const py::object& o, std::string& out) {
      if (!PyUnicode_CheckExact(o.ptr())) return false;
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(o.ptr(), &n);
      if (s == nullptr) {
        PyErr_Clear();
        return false;
      }
      out.assign(s, static_cast<std::size_t>(n));
      return out.find('\0') == std::string::npos;
    };
    std::string locale;
    python_only_ = !(exact(source_locale_, locale) && exact(project_, project_utf8_) &&
                     exact(domain_, domain_utf8_));
    encoder_.emplace(locale, staged_);
  }

  void python_rows(Drawn& drawn) {
    ++python_road_;
    py::object made = python_rows_(drawn.key, drawn.data, drawn.locale);
    if (!PyTuple_CheckExact(made.ptr()) || PyTuple_GET_SIZE(made.ptr()) != 5)
      throw py::type_error("(estimate, unit rows, tag rows, part rows, comment rows) expected");
    drawn.rows.estimate = py::cast<std::size_t>(made[py::int_(0)]);
    std::string* outs[] = {&drawn.rows.unit_row, &drawn.rows.tag_rows, &drawn.rows.part_rows,
                           &drawn.rows.comment_rows};
    for (int i = 0; i < 4; ++i) {
      py::object text = made[py::int_(i + 1)];
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
      if (s == nullptr) throw py::error_already_set();
      outs[i]->assign(s, static_cast<std::size_t>(n));
    }
    drawn.native = true;
  }

  py::object units_, source_locale_, project_, domain_;
  bool staged_;
  py::object python_rows_;
  Kinds kinds_;
  std::string project_utf8_, domain_utf8_;
  bool python_only_ = false;
  std::optional<vtm::RowEncoder> encoder_;
  vtm::Chunk chunk_;
  std::vector<vtm::EncodedUnit> encoded_;
  std::deque<Drawn> queue_;
  bool ended_ = false;
  py::object error_type_, error_value_, error_traceback_;
  std::size_t python_road_ = 0;
  varnu::pybind::BusyFlag busy_;
};

void bind_tm_copy_rows(py::module_& m) {
  varnu::pybind::NativeClass<TmCopyRows>(
      m, "TmCopyRows", "The text COPY rows of a translation-memory load, batch by batch.")
      .def(py::init<py::object, py::object, py::object, py::object, bool, py::object,
                    py::tuple>(),
           py::arg("units"), py::arg("source_locale"), py::arg("project"), py::arg("domain"),
           py::arg("staged"), py::arg("python_rows"), py::arg("kinds"),
           "`units` yields (unit key, unit, target locale); `python_rows(key, unit, locale)` "
           "gives (estimate, unit rows, tag rows, part rows, comment rows) for a unit this road "
           "leaves to Python; `kinds` are the record classes Data, Tags, TieData, TextPart, "
           "CodePart, Comment, Origin, Meta, Plural, AdjacentContext.")
      .def("next_batch", &TmCopyRows::next_batch, py::arg("batch_size"),
           py::arg("max_batch_bytes"))
      .def_property_readonly("python_road_units", &TmCopyRows::python_road_units,
                             "How many units took the Python road so far.");
}

}  // namespace

VARNU_NATIVE_BINDING(bind_tm_copy_rows);
