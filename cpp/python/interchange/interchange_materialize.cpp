// materialize_interchange of varnu._interchange_native: a whole TMX or XLIFF document as a
// BaseStructure.
// The file is parsed a batch at a time without the GIL. Simple units become Data records here;
// complex units are read by the TMX extractor's element reader, the one implementation of that
// reading, which also keeps the gettext plural groups and the document header rules.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "common/bindings.hpp"
#include "core/formats/xliff/xliff_reader.hpp"
#include "core/interchange/record_reader.hpp"
#include "interchange/interchange_records.hpp"
#include "interchange/tmx_units.hpp"
#include "interchange/xliff_units.hpp"
#include "registry.hpp"

namespace py = pybind11;

namespace {

using OptionalText = std::optional<std::string>;
using varnu::interchange::DocumentHeader;
using varnu::interchange::Record;
using varnu::interchange::RecordReader;
using varnu::interchange::ReaderOptions;
using varnu::pybind::to_str;
using varnu::pyinterchange::optional_text;
using varnu::pyinterchange::text_list;
using varnu::pyinterchange::text_map;

// Records parsed per release of the GIL.
constexpr std::size_t kBatchRecords = 1024;

// The reader's header as an object with the reader's properties, for the extractor's copy.
py::object header_view(const DocumentHeader& header) {
  py::dict fields = varnu::pyinterchange::header_dict(header);
  fields["closed"] = py::bool_(true);
  return py::module_::import("types").attr("SimpleNamespace")(**fields);
}

// Builds the Data record of a simple unit through the model's classes.
class SimpleUnits {
 public:
  SimpleUnits(const varnu::pybind::ModelClasses& m, const OptionalText& domain)
      : m_(m),
        statuses_(py::reinterpret_borrow<py::object>(m.TranslationStatus).attr("_value2member_map_")),
        unknown_(py::reinterpret_borrow<py::object>(m.TranslationStatus).attr("UNKNOWN")) {
    if (domain && !domain->empty()) domain_ = to_str(*domain);
  }

  py::object build(const Record& record) {
    py::dict targets;
    for (const auto& [locale, text] : record.targets) {
      py::object value = text.empty() ? py::object(py::none()) : py::object(to_str(text));
      set_item(targets, shared_text(locale), call(m_.TargetData, {value.ptr(), unknown_.ptr()}));
    }
    py::dict extensions;
    for (const auto& [key, value] : record.extensions) set_item(extensions, shared_text(key), to_str(value));
    if (domain_) set_item(extensions, shared_text("domain"), domain_);
    py::object status =
        record.status == "unknown" ? unknown_ : statuses_.attr("get")(to_str(record.status), unknown_);
    py::object meta = call(m_.Meta, {});
    py::object source = to_str(record.source);
    py::object target = optional_text(record.target);
    py::list comments;
    PyObject* none = Py_None;
    return call(m_.Data, {source.ptr(), target.ptr(), targets.ptr(), none, none, meta.ptr(),
                          status.ptr(), comments.ptr(), none, none, extensions.ptr()});
  }

 private:
  // Locales and extension keys repeat across a file: one str object each.
  const py::object& shared_text(const std::string& text) {
    auto found = shared_.find(text);
    if (found == shared_.end()) found = shared_.emplace(text, to_str(text)).first;
    return found->second;
  }

  static void set_item(py::dict& dict, const py::object& key, const py::object& value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }

 public:
  static py::object call(PyObject* cls, std::initializer_list<PyObject*> args) {
    PyObject* result = PyObject_Vectorcall(cls, const_cast<PyObject* const*>(args.begin()),
                                           args.size(), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  }

 private:
  const varnu::pybind::ModelClasses& m_;
  py::object statuses_;
  py::object unknown_;
  py::object domain_;
  std::unordered_map<std::string, py::object> shared_;
};

// The next batch of records, read and its complex units' fragments parsed without the GIL.
std::vector<Record> read_with_fragments(RecordReader& reader, const py::object& path,
                                        varnu::pyinterchange::FragmentParser& parser,
                                        std::vector<varnu::pyinterchange::FragmentDoc>& fragments) {
  return varnu::pyinterchange::reading_file(path, [&] {
    py::gil_scoped_release release;
    std::vector<Record> records = reader.read_batch(kBatchRecords);
    fragments.reserve(records.size());
    for (const Record& record : records)
      fragments.emplace_back(parser, record.complex && record.markup ? *record.markup : std::string());
    return records;
  });
}

py::object document_of(const py::object& extractor, const py::dict& data);

py::object materialize_tmx(const varnu::pybind::FsPath& file, const OptionalText& source_language,
                           const OptionalText& target_language, const OptionalText& domain,
                           const std::string& mode) {
  const auto& model = varnu::pybind::require_model_classes();
  const varnu::pybind::CollectorPause pause;
  const py::object path = file.text();
  RecordReader reader = varnu::pyinterchange::open_reader(
      path, ReaderOptions{file.native, "tmx", source_language, target_language, mode});
  py::object extractor = py::module_::import("varnu.parsers.tmx.extraction")
                             .attr("_element_reader")(path, source_language, target_language,
                                                      domain, mode, header_view(reader.header()));
  const py::object element_unit = extractor.attr("_native_record");
  const py::object end_plural_group = extractor.attr("_close_plural_group");
  SimpleUnits simple(model, domain);
  varnu::pyinterchange::UnitContext context;
  context.mode = mode;
  context.source_locale = py::cast<std::optional<std::string>>(extractor.attr("source_locale"));
  context.target_locale = py::cast<std::optional<std::string>>(extractor.attr("target_locale"));
  context.source_base = py::cast<std::string>(extractor.attr("native_source_base"));
  context.target_base = py::cast<std::string>(extractor.attr("native_target_base"));
  context.requested_target = target_language.has_value();
  context.domain = domain.value_or(std::string());
  context.register_target = extractor.attr("_register_target_locale");
  varnu::pyinterchange::TmxUnitBuilder units(model, std::move(context));
  // Once a unit is left to the extractor, every later complex unit is too, so that one
  // registry keeps the plural groups and one counter the generated ids.
  bool extractor_reads = false;
  bool after_element_unit = false;
  py::dict data;
  varnu::pyinterchange::FragmentParser fragment_parser;
  while (true) {
    std::vector<varnu::pyinterchange::FragmentDoc> fragments;
    const std::vector<Record> batch = read_with_fragments(reader, path, fragment_parser, fragments);
    if (batch.empty()) break;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Record& record = batch[i];
      if (!record.complex) {
        units.end_plural_group();
        if (extractor_reads && after_element_unit) end_plural_group();
        after_element_unit = false;
        data[to_str(record.unit_id)] = simple.build(record);
        continue;
      }
      after_element_unit = true;
      if (!extractor_reads) {
        py::object unit = units.build(fragments[i]);
        if (!unit.is_none()) {
          data[to_str(record.unit_id)] = unit;
          continue;
        }
        extractor.attr("_gettext_plural_roots").attr("update")(units.plural_roots());
        extractor.attr("_open_plural_root") = units.open_plural_root();
        extractor.attr("_generated_id") = py::int_(units.generated_ids());
        extractor_reads = true;
      }
      const py::tuple item = element_unit(varnu::pyinterchange::record_tuple(record));
      data[item[0]] = item[1];
    }
  }
  extractor.attr("_sync_native_metadata")(header_view(reader.header()));
  reader.close();
  return document_of(extractor, data);
}

// The BaseStructure of `data` under the header an extractor settled.
py::object document_of(const py::object& extractor, const py::dict& data) {
  py::dict fields = varnu::pyinterchange::document_header_of(extractor);
  if (fields["source_locale"].is_none()) fields["source_locale"] = py::str("");
  fields["data"] = data;
  return py::module_::import("varnu.data.structure").attr("BaseStructure")(**fields);
}

// A whole XLIFF document. A simple record without notes or a plural-form id becomes its Data
// here, and so does a complex unit of the shapes the native unit builder reads; every other
// record goes through the XLIFF extractor's record conversion, which keeps the plural groups.
py::object materialize_xliff(const varnu::pybind::FsPath& file) {
  const auto& model = varnu::pybind::require_model_classes();
  const varnu::pybind::CollectorPause pause;
  const py::object path = file.text();
  RecordReader reader = varnu::pyinterchange::open_reader(path, ReaderOptions{file.native, "xliff", {}, {}, "full"});
  py::object extractor = py::module_::import("varnu.parsers.xliff.extraction")
                             .attr("_element_reader")(path, header_view(reader.header()));
  const py::object convert = extractor.attr("_native_record");
  const py::object end_plural_group = extractor.attr("_end_plural_group");
  const py::object statuses = py::reinterpret_borrow<py::object>(model.TranslationStatus).attr("_value2member_map_");
  const py::object unknown = py::reinterpret_borrow<py::object>(model.TranslationStatus).attr("UNKNOWN");
  const py::object get_status = statuses.attr("get");
  const std::string note_prefix = varnu::xliff::kNoteKeyPrefix;
  const auto needs_extractor = [&](const Record& record) {
    if (record.complex || (!record.unit_id.empty() && record.unit_id.back() == ']')) return true;
    for (const auto& entry : record.extensions)
      if (entry.first.compare(0, note_prefix.size(), note_prefix) == 0) return true;
    return false;
  };
  varnu::pyinterchange::XliffUnitBuilder units(
      model, reader.header().version, py::cast<std::optional<std::string>>(extractor.attr("target_locale")));
  varnu::pyinterchange::FragmentParser fragment_parser;
  // Keys, locales and file-level values repeat on every unit: one str object each.
  std::unordered_map<std::string, py::object> shared;
  const auto shared_text = [&](const std::string& text) -> const py::object& {
    auto found = shared.find(text);
    if (found == shared.end()) found = shared.emplace(text, to_str(text)).first;
    return found->second;
  };
  std::unordered_map<std::string, py::object> status_of;
  // Only a unit the extractor converted can have left a plural group open.
  bool group_may_be_open = false;
  const auto end_group = [&] {
    if (group_may_be_open) end_plural_group();
    group_may_be_open = false;
  };
  py::dict data;
  PyObject* none = Py_None;
  while (true) {
    std::vector<varnu::pyinterchange::FragmentDoc> fragments;
    const std::vector<Record> batch = read_with_fragments(reader, path, fragment_parser, fragments);
    if (batch.empty()) break;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Record& record = batch[i];
      if (record.complex) {
        py::object unit = units.build(fragments[i], record);
        if (!unit.is_none()) {
          end_group();
          data[to_str(record.unit_id)] = unit;
          continue;
        }
      }
      if (needs_extractor(record)) {
        const py::tuple item = convert(varnu::pyinterchange::record_tuple(record));
        data[item[0]] = item[1];
        group_may_be_open = true;
        continue;
      }
      end_group();
      auto known = status_of.find(record.status);
      if (known == status_of.end())
        known = status_of.emplace(record.status, get_status(to_str(record.status), unknown)).first;
      const py::object& status = known->second;
      py::dict targets;
      for (const auto& [locale, text] : record.targets) {
        py::object value = to_str(text);
        targets[shared_text(locale)] = SimpleUnits::call(model.TargetData, {value.ptr(), status.ptr()});
      }
      py::object source = to_str(record.source);
      py::object target = optional_text(record.target);
      py::object meta = SimpleUnits::call(model.Meta, {});
      py::list comments;
      py::dict extensions;
      for (const auto& [key, value] : record.extensions) {
        const bool per_unit = key == "unit_id" || key == "segment_id";
        extensions[shared_text(key)] = per_unit ? to_str(value) : shared_text(value);
      }
      data[to_str(record.unit_id)] =
          SimpleUnits::call(model.Data, {source.ptr(), target.ptr(), targets.ptr(), none, none, meta.ptr(),
                                         status.ptr(), comments.ptr(), none, none, extensions.ptr()});
    }
  }
  extractor.attr("_sync_native_metadata")(header_view(reader.header()));
  reader.close();
  return document_of(extractor, data);
}

void bind_interchange_materialize(py::module_& m) {
  m.def(
      "materialize_interchange",
      [](const py::object& source_path, const std::string& input_format,
         const OptionalText& source_language, const OptionalText& target_language,
         const OptionalText& domain, const std::string& mode) -> py::object {
        const varnu::pybind::FsPath file = varnu::pybind::fs_path(source_path);
        if (input_format == "xliff") return materialize_xliff(file);
        if (input_format != "tmx") return py::none();
        return materialize_tmx(file, source_language, target_language, domain, mode);
      },
      py::arg("source_path"), py::arg("input_format"), py::arg("source_language"),
      py::arg("target_language"), py::arg("domain"), py::arg("mode"),
      "Load a whole TMX or XLIFF document; a BaseStructure, or None when the format is not loaded whole.");
}

}  // namespace

VARNU_INTERCHANGE_BINDING(bind_interchange_materialize);
