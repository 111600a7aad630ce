// The PO writer's binding: units cross one at a time into the export spool, whose engine builds,
// checks and spools their entries; the header and the entries are then written by the engine
// straight to the file descriptor of the caller's atomic output.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/native_class.hpp"
#include "common/text.hpp"
#include "core/formats/po/export_spool.hpp"
#include "core/formats/po/fd_output.hpp"
#include "core/formats/po/writer.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace pw = varnu::po::write;

namespace varnu::pybind {
namespace {

// An extension value: absent, None, or text; anything else is a type error, and so is None
// where `none_allowed` is false.
pw::Extension extension(PyObject* extensions, const char* key, bool none_allowed) {
  // An absent key returns this value untouched, so its state stays the one the type starts with
  // and is distinct from kNone.
  pw::Extension out;
  PyObject* value = PyDict_GetItemString(extensions, key);  // borrowed
  if (value == nullptr) return out;
  if (value == Py_None && none_allowed) {
    out.state = pw::Extension::kNone;
    return out;
  }
  // A None that is not allowed gets here too and is refused as a non-str: po_msgid set to None
  // raises a type error naming "str", while po_msgctxt set to None has already returned kNone.
  if (!PyUnicode_Check(value)) raise_type_error(none_allowed ? "str or None" : "str", value);
  out.state = pw::Extension::kText;
  out.text = std::string(utf8_view(value));
  return out;
}

// The returned dict holds its own reference, so it outlives `value`. The borrowed items that
// extension() takes from it need that when the attribute makes its dict on the fly.
py::dict extensions_of(py::handle owner) {
  py::object value = owner.attr("extensions");
  if (!PyDict_Check(value.ptr())) raise_type_error("dict", value);
  return py::reinterpret_borrow<py::dict>(value);
}

std::string text_of(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error("str", value);
  return std::string(utf8_view(value));
}

// None and the empty str stay apart: the first gives no value, the second an engaged empty string.
std::optional<std::string> optional_text(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_of(value);
}

// Copies all that the engine needs into plain C++ values, so the spool keeps no reference to a
// Python object. The GIL must be held throughout. The target is the caller's argument, not an
// attribute of the unit, and the flag given to extension() decides key by key whether None is
// accepted.
pw::UnitInput unit_input(py::handle unit, py::handle target, bool draft) {
  pw::UnitInput in;
  in.source = text_of(unit.attr("source"));
  in.target = optional_text(target);
  in.draft = draft;
  const py::dict ext = extensions_of(unit);
  PyObject* e = ext.ptr();
  in.po_msgctxt = extension(e, "po_msgctxt", true);
  in.po_msgid = extension(e, "po_msgid", false);
  in.po_previous = extension(e, "po_previous", false);
  in.po_obsolete = extension(e, "po_obsolete", true);
  in.obsolete = extension(e, "obsolete", true);
  in.flags = extension(e, "flags", true);
  in.references = extension(e, "references", true);
  in.varnu_unit_id = extension(e, "varnu_unit_id", false);
  in.gettext_index = extension(e, "gettext_index", true);
  in.po_msgid_plural = extension(e, "po_msgid_plural", false);
  const py::object comments = unit.attr("comments");
  if (!PyList_Check(comments.ptr())) raise_type_error("list", comments);
  const Py_ssize_t count = PyList_GET_SIZE(comments.ptr());
  // Checked before the reserve and before a comment is copied. A list of exactly
  // kMaxRepeatedFields passes, and one more raises the Limit error.
  if (static_cast<std::size_t>(count) > pw::kMaxRepeatedFields) {
    throw varnu::Error(ErrorCode::Limit, "PO entry exceeds the " + std::to_string(pw::kMaxRepeatedFields) +
                                             "-comment limit");
  }
  in.comments.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    const py::handle comment = PyList_GET_ITEM(comments.ptr(), i);
    pw::UnitComment c;
    c.text = text_of(comment.attr("context"));
    c.context_key = optional_text(comment.attr("context_key"));
    // The temporary dict lives to the end of this statement, which is enough because extension()
    // copies the text out.
    const pw::Extension kind = extension(extensions_of(comment).ptr(), "po_comment_kind", true);
    // An exact match: a missing kind, None, "Translator" or another text all give false.
    c.translator = kind.has_text() && kind.text == "translator";
    in.comments.push_back(std::move(c));
  }
  const py::object plural = unit.attr("plural");
  if (!plural.is_none()) {
    in.has_plural = true;
    in.plural_variant = text_of(plural.attr("variant"));
    const py::object category = plural.attr("category");
    if (!category.is_none()) in.plural_category = text_of(category.attr("value"));
    // Read from the plural record's own extensions and kept apart from the unit's gettext_index
    // above, so the two may differ.
    in.plural_gettext_index = extension(extensions_of(plural).ptr(), "gettext_index", true);
  }
  return in;
}

// Returns a view, not a copy: the str must stay alive while it is used, as the arguments of
// add_singular and add_plural do for the whole call.
std::string_view key_text(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error("str", value);
  return utf8_view(value);
}

// Moves from taking units to writing them out: start_output must come before write_entries, which
// raises a State error otherwise. After close() the spool is gone, and calls that go through
// spool() raise as well.
class PoExportSpool {
 public:
  explicit PoExportSpool(const std::string& root) : spool_(std::make_unique<pw::ExportSpool>(root)) {}

  void add_singular(py::handle unit_id, py::handle unit, py::handle target, bool draft) {
    const std::string_view id = key_text(unit_id);
    // The spool is looked up before the unit is read, so a closed spool raises without touching
    // the unit's attributes.
    spool().add_singular(id, unit_input(unit, target, draft));
  }

  void add_plural(py::handle base_id, py::handle unit_id, py::handle unit, py::handle target, bool draft) {
    const std::string_view base = key_text(base_id);
    const std::string_view id = key_text(unit_id);
    spool().add_plural(base, id, unit_input(unit, target, draft));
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
    // Built before output_ is replaced, so metadata that the engine refuses leaves an earlier
    // output as it was. The arguments are already C++ copies, which is why the GIL can be let go
    // next.
    pw::ExportEntry header = pw::build_header(metadata, translator_comments, extracted_comments, flags, previous);
    py::gil_scoped_release release;
    output_ = std::make_unique<pw::FdOutput>(fd);
    pw::render_entry(header, output_->buffer());
    spool().start_entries(nplurals, std::move(categories));
  }

  // Writes up to `limit` more entries, each after one line feed; false once none is left (the
  // output is then flushed).
  bool write_entries(std::size_t limit) {
    if (!output_) throw varnu::Error(ErrorCode::State, "PO output was not started");
    py::gil_scoped_release release;
    pw::ExportEntry entry;
    // True means only that the limit was reached: with 5 entries and a limit of 5, the first call
    // returns true and the next one false. Callers must go on until false, since the closing flush
    // happens there.
    for (std::size_t n = 0; n < limit; ++n) {
      if (!spool().next_entry(entry)) {
        output_->flush();
        return false;
      }
      std::string& out = output_->buffer();
      // The separator goes before the entry, once one is known to exist, so none trails the last
      // entry.
      out.push_back('\n');
      pw::render_entry(entry, out);
      output_->maybe_flush();
    }
    return true;
  }

  void close() {
    output_.reset();
    if (spool_) {
      // Moved out first, so spool_ is empty even if the engine's close throws, and a second
      // close() does nothing.
      std::unique_ptr<pw::ExportSpool> spool = std::move(spool_);
      spool->close();
    }
  }

  // Empty once closed, where the other members raise.
  std::string directory() const { return spool_ ? spool_->directory() : std::string(); }

 private:
  pw::ExportSpool& spool() {
    if (!spool_) throw varnu::Error(ErrorCode::State, "PO export spool is closed");
    return *spool_;
  }

  std::unique_ptr<pw::ExportSpool> spool_;
  std::unique_ptr<pw::FdOutput> output_;
};

void bind_po_writer(py::module_& m) {
  NativeClass<PoExportSpool>(m, "PoExportSpool", "The entries of one PO output on disk, written after its header.")
      .def(py::init<const std::string&>(), py::arg("temporary_root"))
      .def("add_singular", &PoExportSpool::add_singular)
      .def("add_plural", &PoExportSpool::add_plural)
      .def("finish", &PoExportSpool::finish)
      .def("start_output", &PoExportSpool::start_output)
      .def("write_entries", &PoExportSpool::write_entries)
      .def("close", &PoExportSpool::close)
      .def_property_readonly("directory", &PoExportSpool::directory);
  // The engine's rules that the exporter and its tests reach directly.
  m.def("po_gettext_nplurals", [](const std::string& value) { return pw::gettext_nplurals(value); });
  m.def("po_decode_previous_literal", [](const std::string& literal) {
    return to_str(pw::decode_previous_literal(literal), Surrogates::Keep);
  });
  // None when the id has no plural suffix, otherwise a tuple of the text and the value found with
  // it.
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

VARNU_INTERCHANGE_BINDING(bind_po_writer);

}  // namespace varnu::pybind
