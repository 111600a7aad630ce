// Office packages read for Python callers: the directory checks, the package kind, the
// text-bearing parts and the units of each part, read part by part as the caller asks, and the
// units the worker's frames carry. A fault met here raises the OfficeFault of varnu._native
// (office_part_units.cpp registers its form); the reinsertion is bound there (native/office.cpp).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "core/office/docx.hpp"
#include "core/office/docx_stream.hpp"
#include "core/office/package.hpp"
#include "core/office/pptx.hpp"
#include "core/office/unit_payload.hpp"
#include "common/collector_pause.hpp"
#include "common/fresh_placeholders_api.hpp"
#include "common/model.hpp"
#include "common/office.hpp"
#include "common/record_slots.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace vo = varnu::office;
namespace vb = varnu::pybind;

namespace {

constexpr const char* kBusy = vb::kOfficeBusy;

py::str text(const std::string& s) { return vb::office_text(s); }

PyObject* interned(const char* s) {
  PyObject* made = PyUnicode_InternFromString(s);
  if (made == nullptr) throw py::error_already_set();
  return made;
}

// Builds a part's units as the finished (unit id, Data) pairs of the import: the records are
// filled in place of calling their classes (every value is of its field's kind by construction),
// each with the Office extensions in their documented order and its neighbours in the part as
// its adjacent contexts. Keys and constant values are one interned str each for the process.
class OfficeItems {
 public:
  OfficeItems()
      : model_(vb::require_model_classes()),
        data_(model_.Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                            "previous_context", "next_context", "extensions"}),
        context_(model_.AdjacentContext, {"unit_id", "source", "target", "extensions"}) {
    PyObject* unknown = PyObject_GetAttrString(model_.TranslationStatus, "UNKNOWN");
    if (unknown == nullptr) throw py::error_already_set();
    unknown_ = unknown;
  }

  // Kept for the life of the process: never released after the interpreter is gone.
  static OfficeItems& get() {
    static OfficeItems* const items = new OfficeItems();
    return *items;
  }

  // `area` and `number` only for PPTX parts (`pptx`); `number` empty where the part has none.
  // The first `made` units are built (all of them by default), their neighbours taken from all;
  // `tags(i)`, where given, is a new reference to the `i`th unit's Tags or None (null: error set).
  template <class TagsOf = std::nullptr_t>
  py::list build(const std::vector<vo::UnitRecord>& units, const py::str& format, const py::str& part,
                 const py::str& container, const py::str& fingerprint, bool pptx, const py::str& area,
                 const py::str& number, std::size_t made = SIZE_MAX, TagsOf&& tags_of = nullptr) {
    // A part's units hold no cycles and keep out of the collector's view once made; a collection
    // set off by their allocations would only rescan the caller's heap.
    vb::CollectorPause pause;
    const std::size_t n = units.size();
    made = std::min(made, n);
    std::vector<py::object> ids(n), texts(n);
    for (std::size_t i = 0; i < std::min(made + 1, n); ++i) {
      ids[i] = text(units[i].unit_id);
      texts[i] = text(units[i].text);
    }
    // The extensions every unit of the part starts with, in their order: each unit's map is a
    // copy of this one, which costs less than filling each anew.
    py::dict common;
    set(common, k_.input_format, format.ptr());
    set(common, k_.format, format.ptr());
    set(common, k_.part, part.ptr());
    set(common, k_.container, container.ptr());
    set(common, k_.fingerprint, fingerprint.ptr());
    py::list out(made);
    for (std::size_t i = 0; i < made; ++i) {
      const auto& u = units[i];
      auto ext = py::reinterpret_steal<py::dict>(PyDict_Copy(common.ptr()));
      if (!ext) throw py::error_already_set();
      if (!pptx) {
        if (u.kind == vo::UnitKind::AltText) set(ext, k_.alt_text, k_.v_true);
      } else if (u.kind == vo::UnitKind::Paragraph) {
        set(ext, k_.area, area.ptr());
        if (PyUnicode_GET_LENGTH(number.ptr()) != 0) set(ext, k_.slide_number, number.ptr());
      } else if (u.kind == vo::UnitKind::Comment) {
        set(ext, k_.area, k_.v_comments);
        set(ext, k_.node_kind, k_.v_comment);
      } else if (u.kind == vo::UnitKind::Property) {
        set(ext, k_.area, k_.v_document_metadata);
        set(ext, k_.node_kind, k_.v_metadata);
        set(ext, k_.property, text(u.name).ptr());
      } else {
        set(ext, k_.area, k_.v_alt_text);
        set(ext, k_.alt_text, k_.v_true);
        set(ext, k_.attribute, text(u.name).ptr());
      }
      PyObject* tags = Py_None;
      if constexpr (std::is_same_v<std::decay_t<TagsOf>, std::nullptr_t>) {
        Py_INCREF(tags);
      } else {
        tags = tags_of(i);
        if (tags == nullptr) throw py::error_already_set();
      }
      PyObject* previous = i > 0 ? context(ids[i - 1], texts[i - 1]) : Py_NewRef(Py_None);
      PyObject* following = i + 1 < n ? context(ids[i + 1], texts[i + 1]) : Py_NewRef(Py_None);
      PyObject* fields[] = {Py_NewRef(texts[i].ptr()), Py_NewRef(Py_None), data_.pending(), Py_NewRef(Py_None),
                            tags,                       data_.pending(),   Py_NewRef(unknown_), data_.pending(),
                            previous,                   following,         ext.release().ptr()};
      PyObject* data = data_.make(fields);
      if (data == nullptr) throw py::error_already_set();
      PyObject* pair = PyTuple_New(2);
      if (pair == nullptr) {
        Py_DECREF(data);
        throw py::error_already_set();
      }
      PyTuple_SET_ITEM(pair, 0, Py_NewRef(ids[i].ptr()));
      PyTuple_SET_ITEM(pair, 1, data);
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), pair);
    }
    return out;
  }

 private:
  static void set(const py::dict& d, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(d.ptr(), key, value) != 0) throw py::error_already_set();
  }

  // A new reference; null values are caught by the record's make.
  PyObject* context(const py::object& id, const py::object& source) {
    PyObject* fields[] = {Py_NewRef(id.ptr()), Py_NewRef(source.ptr()), Py_NewRef(Py_None), context_.pending()};
    PyObject* made = context_.make(fields);
    if (made == nullptr) throw py::error_already_set();
    return made;
  }

  struct Keys {
    PyObject* input_format = interned("input_format");
    PyObject* format = interned("office.format");
    PyObject* part = interned("office.part");
    PyObject* container = interned("office.container");
    PyObject* fingerprint = interned("office.source_fingerprint");
    PyObject* alt_text = interned("office.alt_text");
    PyObject* area = interned("office.area");
    PyObject* slide_number = interned("office.slide_number");
    PyObject* node_kind = interned("office.node_kind");
    PyObject* property = interned("office.property");
    PyObject* attribute = interned("office.attribute");
    PyObject* v_true = interned("true");
    PyObject* v_comments = interned("comments");
    PyObject* v_comment = interned("comment");
    PyObject* v_document_metadata = interned("document_metadata");
    PyObject* v_metadata = interned("metadata");
    PyObject* v_alt_text = interned("alt_text");
  };

  const vb::ModelClasses& model_;
  vb::RecordSlots data_;
  vb::RecordSlots context_;
  PyObject* unknown_ = nullptr;
  Keys k_;
};

// The interchange library's projector for the dialect values last asked for: opened on the first
// projecting read and again only where a read asks for other dialects. With the GIL, but for the
// api's own calls that say otherwise.
class DialectProjector {
 public:
  DialectProjector() = default;
  DialectProjector(const DialectProjector&) = delete;
  DialectProjector& operator=(const DialectProjector&) = delete;
  ~DialectProjector() { close(); }

  // The projector for `syntaxes`, forgetting nothing it scanned where they are the last ones.
  void* open(const py::object& syntaxes) {
    if (handle_ != nullptr) {
      const int same = PyObject_RichCompareBool(syntaxes_.ptr(), syntaxes.ptr(), Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (same == 1) return handle_;
      close();
    }
    api_ = vb::fresh_placeholders_api();
    if (api_ == nullptr) throw py::error_already_set();
    handle_ = api_->open(syntaxes.ptr());
    if (handle_ == nullptr) throw py::error_already_set();
    syntaxes_ = syntaxes;
    return handle_;
  }

  const vb::FreshPlaceholdersApi& api() const noexcept { return *api_; }

  void close() noexcept {
    if (handle_ != nullptr) api_->close(handle_);
    handle_ = nullptr;
    syntaxes_ = py::object();
  }

 private:
  const vb::FreshPlaceholdersApi* api_ = nullptr;
  void* handle_ = nullptr;
  py::object syntaxes_;
};

// The (unit id, Data) pairs of extracted units' frame payloads, one entry per payload: None
// where a payload is not of the plain form (or names no known status), for the full decoding.
class PayloadUnits {
 public:
  PayloadUnits()
      : model_(vb::require_model_classes()),
        data_(model_.Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                            "previous_context", "next_context", "extensions"}),
        tags_(model_.Tags, {"source_tag_map", "target_tag_map", "source_parts", "target_parts"}),
        text_part_(model_.TextPart, {"value"}) {
    PyObject* members = PyObject_GetAttrString(model_.TranslationStatus, "_value2member_map_");
    if (members == nullptr) throw py::error_already_set();
    statuses_ = members;
  }

  static PayloadUnits& get() {
    static PayloadUnits* const units = new PayloadUnits();  // for the life of the process
    return *units;
  }

  py::list build(const py::list& bodies) {
    vb::CollectorPause pause;
    const Py_ssize_t n = PyList_GET_SIZE(bodies.ptr());
    py::list out(n);
    vo::UnitPayload payload;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* body = PyList_GET_ITEM(bodies.ptr(), i);
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(body, &data, &size) != 0) throw py::error_already_set();
      payload = vo::UnitPayload();
      PyObject* item = vo::read_plain_unit_payload(std::string_view(data, static_cast<std::size_t>(size)), payload)
                           ? unit(payload)
                           : nullptr;
      PyList_SET_ITEM(out.ptr(), i, item != nullptr ? item : Py_NewRef(Py_None));
    }
    forget();
    return out;
  }

  // The (unit id, Data) pairs of a UNIT_BATCH payload, or None where the payload or one of its
  // units is not of the plain form: the full decoding then reads the whole batch.
  py::object build_batch(const py::bytes& body) {
    vb::CollectorPause pause;
    if (!read_batch(body)) return py::none();
    return build_units(nullptr);
  }

  // build_batch with each unit's placeholders projected as it is built, as the reader projection
  // projects a unit without inline tags or a target with runtime placeholders on under the
  // dialect values `syntaxes`: (items, True); or (items, False) with the units as build_batch
  // makes them where one of them cannot be projected here (a target, or a text the engine
  // refuses), which the caller's projection then takes whole; or None as build_batch.
  py::object build_projected_batch(const py::bytes& body, const py::object& syntaxes) {
    vb::CollectorPause pause;
    if (!read_batch(body)) return py::none();
    bool projected = true;
    void* const projector = projector_.open(syntaxes);
    const vb::FreshPlaceholdersApi& api = projector_.api();
    api.clear(projector);
    for (std::size_t i = 0; i < count_; ++i) {
      const vo::UnitPayload& p = payloads_[i];
      if (p.target ||
          api.scan(projector, "", 0, p.source.data(), static_cast<Py_ssize_t>(p.source.size()), nullptr, 0) != nullptr) {
        projected = false;
        break;
      }
    }
    py::object items = build_units(projected ? projector : nullptr);
    if (items.is_none()) return items;
    return py::make_tuple(std::move(items), py::bool_(projected));
  }

 private:
  // The batch's payloads in the first `count_` entries of `payloads_`, read in one pass; false
  // where one is not of the plain form.
  bool read_batch(const py::bytes& body) {
    const std::string_view json(PyBytes_AS_STRING(body.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(body.ptr())));
    return vo::read_plain_unit_batch(json, payloads_, count_);
  }

  // The pairs of `payloads_`, with the tags of the units `projector` scanned where given; None
  // as build_batch.
  py::object build_units(void* projector) {
    py::list out(static_cast<Py_ssize_t>(count_));
    for (std::size_t i = 0; i < count_; ++i) {
      PyObject* tags = nullptr;
      if (projector != nullptr) {
        tags = projector_.api().deferred_tags(projector, static_cast<Py_ssize_t>(i));
        if (tags == nullptr) throw py::error_already_set();
        if (tags == Py_None) Py_CLEAR(tags);
      }
      PyObject* item = unit(payloads_[i], tags);
      if (item == nullptr) {
        forget();
        return py::none();
      }
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    forget();
    return out;
  }

  // A new (unit id, Data) pair, or null (no error set) where the payload goes to the full decoding;
  // `projected`: the unit's projected tags (a reference this call takes), or null for the plain ones.
  PyObject* unit(const vo::UnitPayload& p, PyObject* projected = nullptr) {
    py::object owned = py::reinterpret_steal<py::object>(projected);
    PyObject* status = PyDict_GetItemString(statuses_, p.status.c_str());
    if (status == nullptr || p.status.find('\0') != std::string::npos) return nullptr;
    py::object id = strict(p.unit_id), source = strict(p.source);
    py::object target = p.target ? strict(*p.target) : py::none();
    if (!id || !source || !target) return nullptr;
    py::object extensions = extensions_of(p);
    if (!extensions) return nullptr;
    PyObject* tags = Py_NewRef(Py_None);
    if (owned) {
      Py_DECREF(tags);
      tags = owned.release().ptr();
    } else if (!p.source.empty()) {
      PyObject* part_fields[] = {Py_NewRef(source.ptr())};
      PyObject* part = text_part_.make(part_fields);
      if (part == nullptr) throw py::error_already_set();
      PyObject* parts = PyList_New(1);
      if (parts == nullptr) {
        Py_DECREF(part);
        throw py::error_already_set();
      }
      PyList_SET_ITEM(parts, 0, part);
      PyObject* tag_fields[] = {tags_.pending(), tags_.pending(), parts, tags_.pending()};
      Py_DECREF(tags);
      tags = tags_.make(tag_fields);
      if (tags == nullptr) throw py::error_already_set();
    }
    PyObject* fields[] = {source.release().ptr(), target.release().ptr(), data_.pending(), Py_NewRef(Py_None), tags,
                          data_.pending(), Py_NewRef(status), data_.pending(), Py_NewRef(Py_None), Py_NewRef(Py_None),
                          extensions.release().ptr()};
    PyObject* made = data_.make(fields);
    if (made == nullptr) throw py::error_already_set();
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
      Py_DECREF(made);
      throw py::error_already_set();
    }
    PyTuple_SET_ITEM(pair, 0, id.release().ptr());
    PyTuple_SET_ITEM(pair, 1, made);
    return pair;
  }

  // A new map of the payload's extensions, or an empty object where one is not UTF-8. The units
  // of a part carry the same extensions one after the other: where a unit's are the last ones
  // built, its map is a copy of theirs, which costs less than filling it anew.
  py::object extensions_of(const vo::UnitPayload& p) {
    if (last_extensions_ && p.extensions == last_pairs_) {
      PyObject* copy = PyDict_Copy(last_extensions_.ptr());
      if (copy == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(copy);
    }
    py::dict extensions;
    for (const auto& [key, value] : p.extensions) {
      py::object k = shared(key), v = shared(value);
      if (!k || !v) return py::object();
      if (PyDict_SetItem(extensions.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
    }
    // Kept apart from the unit's own map, which its holder may change.
    PyObject* copy = PyDict_Copy(extensions.ptr());
    if (copy == nullptr) throw py::error_already_set();
    last_extensions_ = py::reinterpret_steal<py::object>(copy);
    last_pairs_ = p.extensions;
    return extensions;
  }

  // Forgets what one build shares between its units.
  void forget() {
    texts_.clear();
    last_extensions_ = py::object();
    last_pairs_.clear();
  }

  // `strict` of an extension's name or value: the units of a package repeat a few of them
  // (format, part, container, fingerprint), so each is made once and shared.
  py::object shared(const std::string& s) {
    if (const auto found = texts_.find(s); found != texts_.end()) return found->second;
    py::object made = strict(s);
    if (made && texts_.size() < kSharedTexts) texts_.emplace(s, made);
    return made;
  }

  // The text as a str, or an empty object where it is not UTF-8 (the full decoding says so).
  static py::object strict(const std::string& s) {
    PyObject* made = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (made == nullptr) {
      PyErr_Clear();
      return py::object();
    }
    return py::reinterpret_steal<py::object>(made);
  }

  const vb::ModelClasses& model_;
  vb::RecordSlots data_;
  vb::RecordSlots tags_;
  vb::RecordSlots text_part_;
  PyObject* statuses_ = nullptr;
  std::vector<vo::UnitPayload> payloads_;  // the first count_ are the batch's; their room is kept
  std::size_t count_ = 0;
  py::object last_extensions_;  // the last new map built, and the pairs it holds
  std::vector<std::pair<std::string, std::string>> last_pairs_;
  DialectProjector projector_;  // for the life of the process, as the builder is
  static constexpr std::size_t kSharedTexts = 4096;
  std::unordered_map<std::string, py::object> texts_;  // for one build, cleared when it ends
};

// A large part's tree, freed on a thread of its own while its units are built from their
// records: freeing it node by node costs about as much as a tenth of the whole read. Joined,
// without the GIL, before the binding returns.
class TreeRelease {
 public:
  TreeRelease() = default;
  TreeRelease(const TreeRelease&) = delete;
  TreeRelease& operator=(const TreeRelease&) = delete;
  ~TreeRelease() {
    if (!thread_.joinable()) return;
    py::gil_scoped_release unlocked;
    thread_.join();
  }

  void start(vo::XmlDoc doc, std::size_t units) {
    if (!doc || units < kMinUnits) return;  // freed here, on return: a thread costs more than a small tree
    try {
      thread_ = std::thread([tree = std::move(doc)]() mutable { tree.reset(); });
    } catch (const std::system_error&) {
      // No thread to be had: the tree goes with the task that could not start, here.
    }
  }

 private:
  static constexpr std::size_t kMinUnits = 1024;
  std::thread thread_;
};

class OfficePackage {
 public:
  OfficePackage(const py::object& path, std::uint64_t max_unit_bytes, std::uint64_t max_zip_entries,
                std::uint64_t max_compressed_bytes, std::uint64_t max_uncompressed_bytes,
                double max_compression_ratio) {
    const vb::FsPath p = vb::fs_path(path);
    vo::Limits limits{max_unit_bytes, max_zip_entries, max_compressed_bytes, max_uncompressed_bytes,
                      max_compression_ratio};
    guarded([&] {
      py::gil_scoped_release release;
      package_.emplace(p.native, limits);
    });
  }

  py::list preflight() {
    std::vector<std::string> names;
    guarded([&] {
      py::gil_scoped_release release;
      names = open().preflight();
    });
    py::list out;
    for (const auto& n : names) out.append(text(n));
    return out;
  }

  std::string detect() {
    std::string kind;
    guarded([&] {
      py::gil_scoped_release release;
      kind = open().detect();
    });
    return kind;
  }

  py::list docx_parts(bool headers_footers, bool comments) {
    std::vector<std::string> parts;
    guarded([&] { parts = open().docx_parts(headers_footers, comments); });
    py::list out;
    for (const auto& n : parts) out.append(text(n));
    return out;
  }

  // The part's units as (unit id, Data) pairs, as the import hands them out (OfficeItems).
  py::list docx_items(const std::string& part, std::uint64_t max_text_unit_chars, bool include_alt_text,
                      const py::str& fingerprint) {
    TreeRelease release;
    const std::vector<vo::UnitRecord> units = docx_records(part, max_text_unit_chars, include_alt_text, release);
    static const auto* const format = new py::str("docx");
    return OfficeItems::get().build(units, *format, text(part), text(vo::docx_container(part)), fingerprint, false,
                                    py::str(), py::str());
  }

  // docx_items with each unit's placeholders projected while it is built, as the reader
  // projection projects a unit without inline tags with runtime placeholders on under the
  // dialect values `placeholder_syntaxes`: (items, None), or, where a unit cannot be projected,
  // the items before it and its message, which the caller raises after them.
  py::tuple docx_projected_items(const std::string& part, std::uint64_t max_text_unit_chars, bool include_alt_text,
                                 const py::str& fingerprint, const py::object& placeholder_syntaxes) {
    TreeRelease release;
    const std::vector<vo::UnitRecord> units = docx_records(part, max_text_unit_chars, include_alt_text, release);
    static const auto* const format = new py::str("docx");
    const py::str& docx = *format;
    return projected(units, placeholder_syntaxes, [&](std::size_t made, const auto& tags_of) {
      return OfficeItems::get().build(units, docx, text(part), text(vo::docx_container(part)), fingerprint,
                                      false, py::str(), py::str(), made, tags_of);
    });
  }

  py::list pptx_items(const std::string& part, const py::object& options, const py::str& fingerprint) {
    std::vector<vo::UnitRecord> units = pptx_records(part, options);
    static const auto* const format = new py::str("pptx");
    const bool numbered = part.rfind("ppt/slides/slide", 0) == 0 || part.rfind("ppt/notesSlides/notesSlide", 0) == 0;
    return OfficeItems::get().build(units, *format, text(part), text(vo::pptx_container(part)), fingerprint, true,
                                    py::str(vo::pptx_area(part)), py::str(numbered ? vo::slide_number(part) : ""));
  }

  py::list pptx_parts(const py::object& options) {
    const vo::PptxSwitches sw = vb::pptx_switches(options);
    std::vector<std::string> parts;
    guarded([&] {
      py::gil_scoped_release release;
      parts = vo::pptx_parts(open(), sw);
    });
    py::list out;
    for (const auto& n : parts) out.append(text(n));
    return out;
  }


  void close() {
    guarded([&] {
      if (package_) package_->close();
      projector_.close();
    });
  }

 private:
  // Scans the units' texts without the GIL, then builds them (`build(made, tags_of)`): the
  // units up to the first that cannot be projected, and that unit's message.
  template <class Build>
  py::tuple projected(const std::vector<vo::UnitRecord>& units, const py::object& syntaxes, Build&& build) {
    std::optional<std::string> failure;
    py::list items;
    // The projector holds the scanned units until they are built: the package stays busy.
    guarded([&] {
      void* const projector = projector_.open(syntaxes);
      const vb::FreshPlaceholdersApi& api = projector_.api();
      std::size_t scanned = 0;
      {
        py::gil_scoped_release release;
        api.clear(projector);
        for (; scanned < units.size(); ++scanned) {
          const std::string& source = units[scanned].text;
          const char* message =
              api.scan(projector, "", 0, source.data(), static_cast<Py_ssize_t>(source.size()), nullptr, 0);
          if (message != nullptr) {
            failure.emplace(message);
            break;
          }
        }
      }
      const auto tags_of = [&](std::size_t i) {
        return api.deferred_tags(projector, static_cast<Py_ssize_t>(i));
      };
      items = build(scanned, tags_of);
    });
    return py::make_tuple(std::move(items), failure ? py::object(py::str(*failure)) : py::object(py::none()));
  }

  // The part's unit records; a tree built where the byte pass handed the part back is left to
  // `release`, which frees it while the caller builds the units.
  std::vector<vo::UnitRecord> docx_records(const std::string& part, std::uint64_t max_text_unit_chars,
                                           bool include_alt_text, TreeRelease& release) {
    std::vector<vo::UnitRecord> units;
    vo::XmlDoc doc;
    guarded([&] {
      py::gil_scoped_release unlocked;
      units = vo::read_docx_part(open(), part, max_text_unit_chars, include_alt_text, &doc);
    });
    release.start(std::move(doc), units.size());
    return units;
  }

  std::vector<vo::UnitRecord> pptx_records(const std::string& part, const py::object& options) {
    const vo::PptxSwitches sw = vb::pptx_switches(options);
    const auto max_chars = options.attr("max_text_unit_chars").cast<std::uint64_t>();
    std::vector<vo::UnitRecord> units;
    guarded([&] {
      py::gil_scoped_release release;
      vo::XmlDoc doc = open().read_xml(part);
      units = vo::extract_pptx_part(xmlDocGetRootElement(doc.get()), part, sw, max_chars);
    });
    return units;
  }

  vo::Package& open() {
    if (!package_ || !package_->is_open()) throw std::runtime_error("Office package is closed");
    return *package_;
  }

  template <class F>
  void guarded(F&& body) {
    vb::Busy busy(busy_, kBusy);
    body();
  }

  std::optional<vo::Package> package_;
  vb::BusyFlag busy_;
  DialectProjector projector_;
};

void bind_office_package(py::module_& m) {
  vb::NativeClass<OfficePackage>(m, "OfficePackage", "An Office package opened for reading, part by part.")
      .def(py::init<const py::object&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, double>(),
           py::arg("path"), py::arg("max_unit_bytes"), py::arg("max_zip_entries"), py::arg("max_compressed_bytes"),
           py::arg("max_uncompressed_bytes"), py::arg("max_compression_ratio"))
      .def("preflight", &OfficePackage::preflight)
      .def("detect", &OfficePackage::detect)
      .def("docx_parts", &OfficePackage::docx_parts, py::arg("headers_footers"), py::arg("comments"))
      .def("docx_items", &OfficePackage::docx_items, py::arg("part"), py::arg("max_text_unit_chars"),
           py::arg("include_alt_text"), py::arg("fingerprint"))
      .def("docx_projected_items", &OfficePackage::docx_projected_items, py::arg("part"),
           py::arg("max_text_unit_chars"), py::arg("include_alt_text"), py::arg("fingerprint"),
           py::arg("placeholder_syntaxes"))
      .def("pptx_items", &OfficePackage::pptx_items, py::arg("part"), py::arg("options"), py::arg("fingerprint"))
      .def("pptx_parts", &OfficePackage::pptx_parts, py::arg("options"))
      .def("close", &OfficePackage::close);
  m.def("office_payload_units", [](const py::list& bodies) { return PayloadUnits::get().build(bodies); },
        py::arg("bodies"));
  m.def("office_payload_batch", [](const py::bytes& body) { return PayloadUnits::get().build_batch(body); },
        py::arg("body"));
  m.def(
      "office_projected_payload_batch",
      [](const py::bytes& body, const py::object& placeholder_syntaxes) {
        return PayloadUnits::get().build_projected_batch(body, placeholder_syntaxes);
      },
      py::arg("body"), py::arg("placeholder_syntaxes"));
  m.def("pptx_container", [](const std::string& part) { return text(vo::pptx_container(part)); }, py::arg("part"));
  m.def("pptx_area", [](const std::string& part) { return vo::pptx_area(part); }, py::arg("part"));
  m.def("slide_number", [](const std::string& part) { return vo::slide_number(part); }, py::arg("part"));
  m.def("docx_container", [](const std::string& part) { return text(vo::docx_container(part)); }, py::arg("part"));
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_office_package);
