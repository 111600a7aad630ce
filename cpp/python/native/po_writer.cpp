// The PO writer's binding: units cross one at a time into the export spool, whose engine builds,
// checks and keeps their entries (in memory, or on disk past its budget); the header and the entries are then written by the engine
// to the caller's atomic output through an fd sink on its temporary file.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/native_class.hpp"
#include "common/targets.hpp"
#include "common/text.hpp"
#include "core/formats/po/export_spool.hpp"
#include "core/formats/po/writer.hpp"
#include "core/io/sink.hpp"
#include "interchange/po_deferred.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace pw = varnu::po::write;

namespace varnu::pybind {
namespace {

// The attribute and key names read per unit, made once: a lookup by an interned str hashes
// nothing and allocates nothing.
struct Names {
  PyObject *source, *extensions, *comments, *plural, *context, *context_key, *variant, *category, *value;
  PyObject *po_msgctxt, *po_msgid, *po_previous, *po_obsolete, *obsolete, *flags, *references, *varnu_unit_id,
      *gettext_index, *po_msgid_plural, *po_comment_kind, *po_entry_index, *xliff_restype;
};

const Names& names() {
  static const Names n = [] {
    const auto make = [](const char* text) {
      PyObject* made = PyUnicode_InternFromString(text);
      if (made == nullptr) throw py::error_already_set();
      return made;  // kept for the life of the process
    };
    return Names{make("source"), make("extensions"), make("comments"), make("plural"), make("context"),
                 make("context_key"), make("variant"), make("category"), make("value"), make("po_msgctxt"),
                 make("po_msgid"), make("po_previous"), make("po_obsolete"), make("obsolete"), make("flags"),
                 make("references"), make("varnu_unit_id"), make("gettext_index"), make("po_msgid_plural"),
                 make("po_comment_kind"), make("po_entry_index"), make("xliff_restype")};
  }();
  return n;
}

py::object get(py::handle owner, PyObject* attribute) {
  PyObject* value = PyObject_GetAttr(owner.ptr(), attribute);
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// A dict entry, borrowed, or null when absent.
PyObject* lookup(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// The same of a map a reader left unmade, read where it stands.
PyObject* lookup(const varnu::pybind::MapSlot& map, PyObject* key) {
  PyObject* value = map.get(key);
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// An extension value: absent, None, or text; anything else is a type error, and so is None
// where `none_allowed` is false.
template <class Map>
pw::Extension extension(const Map& extensions, PyObject* key, bool none_allowed) {
  pw::Extension out;
  PyObject* value = lookup(extensions, key);
  if (value == nullptr) return out;
  if (value == Py_None && none_allowed) {
    out.state = pw::Extension::kNone;
    return out;
  }
  if (!PyUnicode_Check(value)) raise_type_error(none_allowed ? "str or None" : "str", value);
  out.state = pw::Extension::kText;
  out.text = std::string(utf8_view(value));
  return out;
}

py::object extensions_of(py::handle owner) {
  py::object value = get(owner, names().extensions);
  if (!PyDict_Check(value.ptr())) raise_type_error("dict", value);
  return value;
}

std::string text_of(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error("str", value);
  return std::string(utf8_view(value));
}

std::optional<std::string> optional_text(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_of(value);
}

// text_of into `out`, in the room it has.
void assign_text(std::string& out, py::handle value) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error("str", value);
  out.assign(utf8_view(value));
}

void assign_optional_text(std::optional<std::string>& out, py::handle value) {
  if (value.is_none()) {
    out.reset();
  } else {
    assign_text(out ? *out : out.emplace(), value);
  }
}

void clear_extension(pw::Extension& e) noexcept {
  e.state = pw::Extension::kAbsent;
  e.text.clear();
}

// `in` emptied for the next unit, each text keeping its room: the units of a batch are read into
// one input, not into a fresh one with buffers of its own each.
void reset_input(pw::UnitInput& in) noexcept {
  // The source and the target are assigned whole right after.
  in.draft = false;
  in.comments.clear();
  for (pw::Extension* e : {&in.po_msgctxt, &in.po_msgid, &in.po_previous, &in.po_obsolete, &in.obsolete, &in.flags,
                           &in.references, &in.varnu_unit_id, &in.gettext_index, &in.po_msgid_plural,
                           &in.plural_gettext_index})
    clear_extension(*e);
  in.has_plural = false;
  in.plural_variant.clear();
  in.plural_category.reset();
}

template <class Map>
void read_extensions(const Map& e, pw::UnitInput& in) {
  const Names& n = names();
  in.po_msgctxt = extension(e, n.po_msgctxt, true);
  in.po_msgid = extension(e, n.po_msgid, false);
  in.po_previous = extension(e, n.po_previous, false);
  in.po_obsolete = extension(e, n.po_obsolete, true);
  in.obsolete = extension(e, n.obsolete, true);
  in.flags = extension(e, n.flags, true);
  in.references = extension(e, n.references, true);
  in.varnu_unit_id = extension(e, n.varnu_unit_id, false);
  in.gettext_index = extension(e, n.gettext_index, true);
  in.po_msgid_plural = extension(e, n.po_msgid_plural, false);
}

// The slots of a unit known to be a `Data` are read directly; anything else by attribute.
// The units of a batch lie far apart in memory, and reading one waits on each of its objects in
// turn: the objects of the next units are fetched while unit `at` is read, a step deeper for
// each unit nearer (its pair, then the pair's id and unit, then the unit's fields).
void prefetch_units(PyObject* batch, std::size_t at, std::size_t size, PyObject* data_class) {
  const auto item = [&](std::size_t i) { return PyList_GET_ITEM(batch, static_cast<Py_ssize_t>(i)); };
  const auto pair = [&](std::size_t i) -> PyObject* {
    PyObject* p = item(i);
    return PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2 ? p : nullptr;
  };
  if (at + 3 < size) __builtin_prefetch(item(at + 3));
  if (at + 2 < size) {
    if (PyObject* p = pair(at + 2)) {
      __builtin_prefetch(PyTuple_GET_ITEM(p, 0));
      PyObject* unit = PyTuple_GET_ITEM(p, 1);
      __builtin_prefetch(unit);
      __builtin_prefetch(reinterpret_cast<char*>(unit) + 64);
    }
  }
  if (at + 1 < size) {
    PyObject* p = pair(at + 1);
    // Only a Data itself has its fields where they are looked for.
    if (p == nullptr || Py_TYPE(PyTuple_GET_ITEM(p, 1)) != reinterpret_cast<PyTypeObject*>(data_class)) return;
    char* unit = reinterpret_cast<char*>(PyTuple_GET_ITEM(p, 1));
    const UnitFields& f = unit_fields();
    const UnitDetailFields& d = unit_detail_fields();
    for (const Py_ssize_t offset : {f.source, f.target, f.comments, d.extensions, d.plural}) {
      if (offset < 0) continue;
      if (PyObject* value = *reinterpret_cast<PyObject**>(unit + offset)) __builtin_prefetch(value);
    }
  }
}

struct DataSlots {
  Py_ssize_t source = -1, extensions = -1, comments = -1, plural = -1;
};

DataSlots data_slots(bool is_data) {
  if (!is_data) return {};
  const UnitFields& f = unit_fields();
  const UnitDetailFields& d = unit_detail_fields();
  return {f.source, d.extensions, f.comments, d.plural};
}

// A unit's extensions, or null for an empty dict not made yet.
py::object unit_extensions(py::handle unit, const DataSlots& slots) {
  py::object value = unit_field(unit.ptr(), slots.extensions, "extensions");
  if (value && !PyDict_Check(value.ptr())) raise_type_error("dict", value);
  return value;
}

using varnu::pyinterchange::PoDeferredComments;
using varnu::pyinterchange::PoDeferredExtensions;

// The reader module's make functions of its packed forms; empty (nothing is read packed) when
// that module cannot be imported.
const varnu::pyinterchange::PoPackedForms& po_packed_forms() {
  static const varnu::pyinterchange::PoPackedForms forms = [] {
    void* found = PyCapsule_Import(varnu::pyinterchange::kPoPackedFormsCapsule, 0);
    if (found == nullptr) {
      PyErr_Clear();
      return varnu::pyinterchange::PoPackedForms{};
    }
    return *static_cast<const varnu::pyinterchange::PoPackedForms*>(found);
  }();
  return forms;
}

template <class Payload>
const Payload* packed_payload(py::handle unit, Py_ssize_t offset, DeferredMake make) {
  if (make == nullptr || offset < 0 || !holds_deferred(unit.ptr(), offset)) return nullptr;
  return static_cast<const Payload*>(deferred_payload(unit.ptr(), offset, make));
}

// The extensions and the comments the PO reader left in its own form in the unit's slots (its
// texts are checked UTF-8, with no lone surrogate), or null: read the field.
const PoDeferredExtensions* packed_extensions(py::handle unit, const DataSlots& slots) {
  return packed_payload<PoDeferredExtensions>(unit, slots.extensions, po_packed_forms().extensions);
}

const PoDeferredComments* packed_comments(py::handle unit, const DataSlots& slots) {
  return packed_payload<PoDeferredComments>(unit, slots.comments, po_packed_forms().comments);
}

// The text of the extension `key` of packed extensions, or null when they have none.
const std::string* packed_text(const PoDeferredExtensions& packed, po::ExtensionKey key) {
  const std::string* found = nullptr;
  for (const auto& [k, v] : packed.pairs)
    if (k == key) found = &v;  // the dict the pairs make keeps the last
  return found;
}

// What read_extensions reads of the dict that `packed` makes: the reader's keys are all texts.
void read_packed_extensions(const PoDeferredExtensions& packed, pw::UnitInput& in) {
  for (const auto& [k, v] : packed.pairs) {
    pw::Extension* field = nullptr;
    switch (k) {
      case po::ExtensionKey::kMsgid: field = &in.po_msgid; break;
      case po::ExtensionKey::kMsgctxt: field = &in.po_msgctxt; break;
      case po::ExtensionKey::kMsgidPlural: field = &in.po_msgid_plural; break;
      case po::ExtensionKey::kReferences: field = &in.references; break;
      case po::ExtensionKey::kFlags: field = &in.flags; break;
      case po::ExtensionKey::kPrevious: field = &in.po_previous; break;
      case po::ExtensionKey::kEntryIndex: break;
    }
    if (field == nullptr) continue;
    field->state = pw::Extension::kText;
    if (k == po::ExtensionKey::kMsgid && packed.msgid) {
      field->text.assign(utf8_view(packed.msgid));
    } else {
      field->text.assign(v);
    }
  }
}

void read_packed_comments(const PoDeferredComments& packed, pw::UnitInput& in) {
  in.comments.reserve(packed.items.size());
  for (const auto& item : packed.items) {
    pw::UnitComment c;
    c.text = item.text;
    c.context_key = item.context_key;
    c.translator = !item.extracted;
    in.comments.push_back(std::move(c));
  }
}

// `packed`: the unit's packed extensions, which the caller looked for (a Data only). `in` is
// read into afresh, in the room its texts have.
void read_unit_input(pw::UnitInput& in, py::handle unit, py::handle target, bool draft, bool is_data = false,
                     const PoDeferredExtensions* packed_ext = nullptr) {
  const Names& n = names();
  const DataSlots slots = data_slots(is_data);
  reset_input(in);
  assign_text(in.source, unit_field(unit.ptr(), slots.source, "source"));
  assign_optional_text(in.target, target);
  in.draft = draft;
  if (packed_ext != nullptr) {
    read_packed_extensions(*packed_ext, in);
  } else if (const varnu::pybind::MapSlot map = slots.extensions >= 0
                                                    ? varnu::pybind::MapSlot::of(unit.ptr(), slots.extensions)
                                                    : varnu::pybind::MapSlot();
             map.walkable() && map.object() == nullptr) {
    // The one extension a reader left in a map not made yet is read where it is.
    if (map.size() != 0) read_extensions(map, in);
  } else {
    const py::object ext = unit_extensions(unit, slots);
    // Most units carry no extensions: none of the lookups below can then find anything.
    if (ext && PyDict_GET_SIZE(ext.ptr()) != 0) read_extensions(ext.ptr(), in);
  }
  // The reader packs a unit's comments only beside its extensions.
  const PoDeferredComments* packed = packed_ext != nullptr ? packed_comments(unit, slots) : nullptr;
  py::object comments = packed ? py::object() : unit_field(unit.ptr(), slots.comments, "comments");
  if (!packed && !comments) comments = py::list();
  if (comments && !PyList_Check(comments.ptr())) raise_type_error("list", comments);
  const Py_ssize_t count =
      packed ? static_cast<Py_ssize_t>(packed->items.size()) : PyList_GET_SIZE(comments.ptr());
  if (static_cast<std::size_t>(count) > pw::kMaxRepeatedFields) {
    throw varnu::Error(ErrorCode::Limit, "PO entry exceeds the " + std::to_string(pw::kMaxRepeatedFields) +
                                             "-comment limit");
  }
  if (packed) read_packed_comments(*packed, in);
  else if (count != 0) in.comments.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count && !packed; ++i) {
    const py::handle comment = PyList_GET_ITEM(comments.ptr(), i);
    pw::UnitComment c;
    c.text = text_of(get(comment, n.context));
    c.context_key = optional_text(get(comment, n.context_key));
    const pw::Extension kind = extension(extensions_of(comment).ptr(), n.po_comment_kind, true);
    c.translator = kind.has_text() && kind.text == "translator";
    in.comments.push_back(std::move(c));
  }
  const py::object plural = unit_field(unit.ptr(), slots.plural, "plural");
  if (!plural.is_none()) {
    in.has_plural = true;
    in.plural_variant = text_of(get(plural, n.variant));
    const py::object category = get(plural, n.category);
    if (Py_IS_TYPE(category.ptr(), reinterpret_cast<PyTypeObject*>(require_model_classes().PluralCategory))) {
      // A member of the model's str enum is its own value: no Python-level property to run.
      in.plural_category = std::string(utf8_view(category));
    } else if (!category.is_none()) {
      in.plural_category = text_of(get(category, n.value));
    }
    in.plural_gettext_index = extension(extensions_of(plural).ptr(), n.gettext_index, true);
  }
}

pw::UnitInput unit_input(py::handle unit, py::handle target, bool draft) {
  pw::UnitInput in;
  read_unit_input(in, unit, target, draft);
  return in;
}

// `extensions.get(key)`: a plain dict is read directly, anything else through its own get.
py::object extension_get(const py::object& extensions, PyObject* key) {
  if (PyDict_CheckExact(extensions.ptr())) {
    PyObject* value = lookup(extensions.ptr(), key);
    return value ? py::reinterpret_borrow<py::object>(value) : py::none();
  }
  return extensions.attr("get")(py::handle(key));
}

std::string_view key_text(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error("str", value);
  return utf8_view(value);
}

constexpr const char* kItem = "tuple[str, varnu.data.structure.Data]";
constexpr std::string_view kHeaderRestype = "x-gettext-domain-header";

class PoExportSpool {
 public:
  // No budget: the entries stay in memory whatever their size.
  PoExportSpool(const std::string& root, std::optional<std::size_t> memory_budget)
      : spool_(std::make_unique<pw::ExportSpool>(root, memory_budget.value_or(SIZE_MAX))) {}

  void add_singular(py::handle unit_id, py::handle unit, py::handle target, bool draft) {
    const std::string_view id = key_text(unit_id);
    spool().add_singular(id, unit_input(unit, target, draft));
  }

  void add_plural(py::handle base_id, py::handle unit_id, py::handle unit, py::handle target, bool draft) {
    const std::string_view base = key_text(base_id);
    const std::string_view id = key_text(unit_id);
    spool().add_plural(base, id, unit_input(unit, target, draft));
  }

  // Spools the units of `batch`, a list of (unit id, Data) pairs, from `start` on, up to the
  // first gettext header unit, and returns that unit's position (the length of the batch when
  // there is none): the header is the caller's. The target and its status are chosen by the
  // model's one target rule, for `target_locale`.
  std::size_t add_units(const py::list& batch, std::size_t start, const py::object& target_locale,
                        const py::object& draft) {
    const Names& n = names();
    PyObject* data_class = require_model_classes().Data;
    const std::size_t size = static_cast<std::size_t>(PyList_GET_SIZE(batch.ptr()));
    for (std::size_t at = start; at < size; ++at) {
      prefetch_units(batch.ptr(), at, size, data_class);
      const py::handle item = PyList_GET_ITEM(batch.ptr(), static_cast<Py_ssize_t>(at));
      current_ = at;
      PyObject* p = item.ptr();
      if (!PyTuple_CheckExact(p) || PyTuple_GET_SIZE(p) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(p, 0))) {
        raise_type_error(kItem, item);
      }
      const py::handle unit_id = PyTuple_GET_ITEM(p, 0);
      const py::handle unit = PyTuple_GET_ITEM(p, 1);
      const int is_data = PyObject_IsInstance(unit.ptr(), data_class);
      if (is_data < 0) throw py::error_already_set();
      if (is_data == 0) raise_type_error(kItem, item);
      const DataSlots slots = data_slots(true);
      // The reader's packed extensions name no restype; they are read as they stand below.
      const PoDeferredExtensions* packed = packed_extensions(unit, slots);
      // The one extension a reader left in a map not made yet is read where it is.
      const varnu::pybind::MapSlot waiting =
          packed ? varnu::pybind::MapSlot() : varnu::pybind::MapSlot::of(unit.ptr(), slots.extensions);
      const bool one = waiting.walkable() && waiting.object() == nullptr && waiting.size() == 1;
      const py::object extensions =
          packed || one ? py::object() : unit_field(unit.ptr(), slots.extensions, "extensions");
      const auto extension_of = [&](PyObject* key) -> py::object {
        if (one) {
          PyObject* value = lookup(waiting, key);
          return value ? py::reinterpret_borrow<py::object>(value) : py::none();
        }
        return extensions ? extension_get(extensions, key) : py::none();
      };
      const py::object restype = extension_of(n.xliff_restype);
      if (!restype.is_none()) {
        if (key_text(restype) == kHeaderRestype) return at;
      }
      PyObject* chosen_text = nullptr;
      PyObject* chosen_status = nullptr;
      if (targets::target_text_and_status(unit.ptr(), target_locale.ptr(), &chosen_text, &chosen_status) < 0)
        throw py::error_already_set();
      const py::object text = py::reinterpret_steal<py::object>(chosen_text);
      const bool is_draft = py::reinterpret_steal<py::object>(chosen_status).ptr() == draft.ptr();
      const py::object plural = unit_field(unit.ptr(), slots.plural, "plural");
      if (plural.is_none()) {
        read_unit_input(input_, unit, text, is_draft, true, packed);
        spool().add_singular(key_text(unit_id), input_);
        continue;
      }
      py::object entry_index = extension_of(n.po_entry_index);
      if (packed) {
        if (const std::string* index = packed_text(*packed, po::ExtensionKey::kEntryIndex))
          entry_index = to_str(*index);
      }
      // The suffix rule runs for every plural id, so its index limit always applies.
      const std::string_view id = key_text(unit_id);
      const auto suffix = pw::plural_suffix(id);
      std::string group;
      if (!entry_index.is_none()) {
        group = "po-entry-" + std::string(key_text(entry_index));
      } else if (suffix) {
        group = std::string(suffix->first);
      } else {
        group = std::string(id);
      }
      read_unit_input(input_, unit, text, is_draft, true, packed);
      spool().add_plural(group, id, input_);
    }
    return size;
  }

  // `add_units`, with a text that has no UTF-8 (a lone surrogate) refused naming its unit.
  std::size_t add_units_named(const py::list& batch, std::size_t start, const py::object& target_locale,
                              const py::object& draft) {
    try {
      return add_units(batch, start, target_locale, draft);
    } catch (py::error_already_set& error) {
      // Only an item that passed its checks gets as far as encoding its texts.
      if (!error.matches(PyExc_UnicodeEncodeError)) throw;
      const py::handle item = PyList_GET_ITEM(batch.ptr(), static_cast<Py_ssize_t>(current_));
      raise_naming_unit(error, "PO", PyTuple_GET_ITEM(item.ptr(), 0), "PO");
    }
  }

  void finish() {
    py::gil_scoped_release release;
    spool().finish();
  }

  // Writes the header entry, then readies the entries for `write_entries`.
  void start_output(int fd, const std::vector<std::pair<std::string, std::string>>& metadata,
                    const std::string& translator_comments, const std::string& extracted_comments,
                    const std::string& flags, const std::string& previous,
                    std::optional<std::uint64_t> nplurals,
                    std::vector<std::pair<std::string, std::uint64_t>> categories) {
    pw::ExportEntry header = pw::build_header(metadata, translator_comments, extracted_comments, flags, previous);
    py::gil_scoped_release release;
    // The caller's atomic output owns the descriptor and closes it.
    sink_.emplace(fd, false);
    scratch_.clear();
    pw::render_entry(header, scratch_);
    sink_->write(scratch_);
    spool().start_entries(nplurals, std::move(categories));
  }

  // Writes up to `limit` more entries, each after one line feed; false once none is left (the
  // output is then finished).
  bool write_entries(std::size_t limit) {
    if (!sink_) throw varnu::Error(ErrorCode::State, "PO output was not started");
    py::gil_scoped_release release;
    pw::ExportEntry entry;
    for (std::size_t n = 0; n < limit; ++n) {
      if (!spool().next_entry(entry)) {
        sink_->finish();
        return false;
      }
      scratch_.assign(1, '\n');
      pw::render_entry(entry, scratch_, escaped_);
      sink_->write(scratch_);
    }
    return true;
  }

  void close() {
    if (sink_) sink_->abort();
    sink_.reset();
    if (spool_) {
      std::unique_ptr<pw::ExportSpool> spool = std::move(spool_);
      spool->close();
    }
  }

  std::string directory() const { return spool_ ? spool_->directory() : std::string(); }

 private:
  pw::ExportSpool& spool() {
    if (!spool_) throw varnu::Error(ErrorCode::State, "PO export spool is closed");
    return *spool_;
  }

  std::unique_ptr<pw::ExportSpool> spool_;
  std::optional<varnu::io::FdSink> sink_;
  std::string scratch_;
  std::string escaped_;  // the renderer's buffer for the fields of an entry
  pw::UnitInput input_;  // what `add_units` reads of each unit, in buffers kept from unit to unit
  std::size_t current_ = 0;  // the batch item `add_units` is at
};

void bind_po_writer(py::module_& m) {
  NativeClass<PoExportSpool>(m, "PoExportSpool", "The entries of one PO output, written after its header.")
      .def(py::init<const std::string&, std::optional<std::size_t>>(), py::arg("temporary_root"),
           py::arg("memory_budget") = pw::kSpoolMemoryBytes)
      .def("add_singular", &PoExportSpool::add_singular)
      .def("add_plural", &PoExportSpool::add_plural)
      .def("add_units", &PoExportSpool::add_units_named)
      .def("finish", &PoExportSpool::finish)
      .def("start_output", &PoExportSpool::start_output)
      .def("write_entries", &PoExportSpool::write_entries)
      .def("close", &PoExportSpool::close)
      .def_property_readonly("directory", &PoExportSpool::directory);
  // The engine's rules that the exporter and its tests reach directly.
  m.attr("PO_SPOOL_MEMORY_BYTES") = py::int_(pw::kSpoolMemoryBytes);
  m.def("po_gettext_nplurals", [](const std::string& value) { return pw::gettext_nplurals(value); });
  m.def("po_decode_previous_literal", [](const std::string& literal) {
    return to_str(pw::decode_previous_literal(literal), Surrogates::Keep);
  });
  m.def("po_plural_suffix", [](const std::string& unit_id) -> py::object {
    const auto found = pw::plural_suffix(unit_id);
    if (!found) return py::none();
    return py::make_tuple(to_str(found->first), found->second);
  });
  m.def("po_gettext_index", [](const std::string& value) { return pw::parse_gettext_index(value); });
  m.def("po_strip", [](const std::string& value) { return to_str(pw::strip(value)); });
  m.def("po_extension_true", [](const std::string& value) { return pw::extension_true(value); });
  m.def("po_is_xml_1_0", [](const std::string& value) { return pw::is_xml_1_0(value); });
}

}  // namespace

VARNU_NATIVE_BINDING(bind_po_writer);

}  // namespace varnu::pybind
