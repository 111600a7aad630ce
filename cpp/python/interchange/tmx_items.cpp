#include "interchange/tmx_items.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/bindings.hpp"
#include "common/busy.hpp"
#include "common/native_class.hpp"
#include "common/record_slots.hpp"
#include "interchange/interchange_records.hpp"
#include "registry.hpp"

namespace varnu::pyinterchange {

namespace {

using interchange::Record;
using pybind::to_str;

void set_item(PyObject* dict, const py::object& key, const py::object& value) {
  if (PyDict_SetItem(dict, key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Builds the Data record of a simple unit: its values are of the fields' kinds by construction,
// so the records are filled in place of calling their classes. The metadata, comments and empty
// extensions a simple unit has none of are left as defaults made on first reading.
class SimpleUnits {
 public:
  SimpleUnits(const pybind::ModelClasses& m, const std::string& domain)
      : data_(m.Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                       "previous_context", "next_context", "extensions"}),
        target_data_(m.TargetData, {"text", "status", "tags", "plural", "meta", "comments", "extensions"}),
        statuses_(py::reinterpret_borrow<py::object>(m.TranslationStatus).attr("_value2member_map_")),
        unknown_(py::reinterpret_borrow<py::object>(m.TranslationStatus).attr("UNKNOWN")) {
    if (!domain.empty()) domain_ = to_str(domain);
  }

  py::object build(const Record& record) {
    py::dict targets;
    for (const auto& [locale, text] : record.targets) {
      py::object value = text.empty() ? py::object(py::none()) : py::object(to_str(text));
      PyObject* fields[] = {value.release().ptr(), Py_NewRef(unknown_.ptr()), Py_NewRef(Py_None), Py_NewRef(Py_None),
                            target_data_.pending(), target_data_.pending(), target_data_.pending()};
      set_item(targets.ptr(), shared_text(locale), steal(target_data_.make(fields)));
    }
    py::dict extensions;
    for (const auto& [key, value] : record.extensions) set_item(extensions.ptr(), shared_text(key), to_str(value));
    if (domain_) set_item(extensions.ptr(), shared_text("domain"), domain_);
    py::object status =
        record.status == "unknown" ? unknown_ : statuses_.attr("get")(to_str(record.status), unknown_);
    py::object source = to_str(record.source);
    py::object target = optional_text(record.target);
    PyObject* fields[] = {source.release().ptr(),
                          target.release().ptr(),
                          PyDict_GET_SIZE(targets.ptr()) == 0 ? data_.pending() : targets.release().ptr(),
                          Py_NewRef(Py_None),
                          Py_NewRef(Py_None),
                          data_.pending(),
                          status.release().ptr(),
                          data_.pending(),
                          Py_NewRef(Py_None),
                          Py_NewRef(Py_None),
                          PyDict_GET_SIZE(extensions.ptr()) == 0 ? data_.pending() : extensions.release().ptr()};
    return steal(data_.make(fields));
  }

 private:
  static py::object steal(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }

  // Locales and extension keys repeat across a file: one str object each.
  const py::object& shared_text(const std::string& text) {
    auto found = shared_.find(text);
    if (found == shared_.end()) found = shared_.emplace(text, to_str(text)).first;
    return found->second;
  }

  pybind::RecordSlots data_;
  pybind::RecordSlots target_data_;
  py::object statuses_;
  py::object unknown_;
  py::object domain_;
  std::unordered_map<std::string, py::object> shared_;
};

UnitContext context_of(const py::object& extractor) {
  UnitContext context;
  context.mode = py::cast<std::string>(extractor.attr("mode").attr("value"));
  context.source_locale = py::cast<std::optional<std::string>>(extractor.attr("source_locale"));
  context.target_locale = py::cast<std::optional<std::string>>(extractor.attr("target_locale"));
  context.source_base = py::cast<std::string>(extractor.attr("native_source_base"));
  context.target_base = py::cast<std::string>(extractor.attr("native_target_base"));
  context.requested_target = py::cast<bool>(extractor.attr("_requested_target_language"));
  context.domain = py::cast<std::string>(extractor.attr("domain"));
  context.register_target = extractor.attr("_register_target_locale");
  return context;
}

}  // namespace

std::vector<Record> read_with_fragments(interchange::RecordReader& reader, py::handle file, FragmentParser& parser,
                                        std::vector<FragmentDoc>& fragments, std::size_t limit) {
  return reading_file(file, [&] {
    py::gil_scoped_release release;
    std::vector<Record> records = reader.read_batch(limit);
    fragments.reserve(records.size());
    for (const Record& record : records) {
      if (record.complex && record.element) fragments.emplace_back(record.element);
      else fragments.emplace_back(parser, record.complex && record.markup ? *record.markup : std::string());
    }
    return records;
  });
}

struct TmxItems::Impl {
  py::object extractor;
  py::object element_unit;
  py::object end_element_group;
  py::object open_root_name;
  py::object group_opened_name;
  SimpleUnits simple;
  TmxUnitBuilder units;
  FragmentParser fragments;
  // Once a unit is left to the extractor, every later complex unit is too.
  bool extractor_reads = false;
  bool after_element_unit = false;
  bool ended = false;
  std::vector<std::pair<py::object, py::object>> held;
  // One reading at a time: the fragment parser is used without the GIL.
  pybind::BusyFlag busy;

  Impl(const py::object& e, const pybind::ModelClasses& model, UnitContext context)
      : extractor(e),
        element_unit(e.attr("_native_record")),
        end_element_group(e.attr("_close_plural_group")),
        open_root_name(py::str("_open_plural_root")),
        group_opened_name(py::str("_plural_group_opened")),
        simple(model, context.domain),
        units(model, std::move(context)) {}

  using Entry = std::pair<py::object, py::object>;  // (unit id, Data)

  // Where released items go: a list of (unit id, Data) pairs, or straight into a document's map.
  struct Out {
    PyObject* list = nullptr;
    PyObject* map = nullptr;
    UnsettledUnits* watch = nullptr;  // with `map`: shown each unit put
    PyObject* repeats = nullptr;      // with `map`: takes the items whose unit id is already there
    void put(const Entry& entry) const {
      pybind::settle_built(entry.second.ptr());
      if (map != nullptr) {
        if (repeats == nullptr) {
          if (PyDict_SetItem(map, entry.first.ptr(), entry.second.ptr()) != 0) throw py::error_already_set();
        } else {
          // One lookup either way: a document without repeated ids pays nothing more.
          PyObject* stored = PyDict_SetDefault(map, entry.first.ptr(), entry.second.ptr());
          if (stored == nullptr) throw py::error_already_set();
          if (stored != entry.second.ptr()) {
            append_pair(repeats, entry);
            return;
          }
        }
        if (watch != nullptr) watch->see(entry.first.ptr(), entry.second.ptr());
        return;
      }
      append_pair(list, entry);
    }
    static void append_pair(PyObject* to, const Entry& entry) {
      PyObject* pair = PyTuple_Pack(2, entry.first.ptr(), entry.second.ptr());
      if (pair == nullptr) throw py::error_already_set();
      const int failed = PyList_Append(to, pair);
      Py_DECREF(pair);
      if (failed != 0) throw py::error_already_set();
    }
  };

  void release(const Out& out) {
    for (const auto& entry : held) out.put(entry);
    held.clear();
  }

  void add(const Record& record, const FragmentDoc& fragment, const Out& out) {
    Entry entry;
    bool open = false;
    bool opened = false;
    if (!record.complex) {
      units.end_plural_group();
      if (extractor_reads && after_element_unit) end_element_group();
      after_element_unit = false;
      entry = {to_str(record.unit_id), simple.build(record)};
    } else {
      after_element_unit = true;
      if (!extractor_reads) {
        py::object unit = units.build(fragment);
        if (!unit.is_none()) {
          entry = {to_str(record.unit_id), std::move(unit)};
          open = units.open_plural_root_key() != nullptr;
          opened = units.opened_plural_group();
        } else {
          // The extractor takes over the plural groups and the generated ids.
          extractor.attr("_gettext_plural_roots").attr("update")(units.plural_roots());
          py::setattr(extractor, open_root_name, units.open_plural_root());
          extractor.attr("_generated_id") = py::int_(units.generated_ids());
          extractor_reads = true;
        }
      }
      if (extractor_reads) {
        const py::tuple item = element_unit(record_tuple(record));
        entry = {item[0], item[1]};
        open = !extractor.attr(open_root_name).is_none();
        opened = py::cast<bool>(extractor.attr(group_opened_name));
      }
    }
    if (!open) {
      release(out);
      out.put(entry);
    } else if (opened) {
      release(out);
      held.push_back(std::move(entry));
    } else {
      held.push_back(std::move(entry));
    }
  }

  // Reads the next batch into `out`; false once the records had ended and nothing was held.
  bool read(interchange::RecordReader& reader, py::handle file, std::size_t limit, const Out& out) {
    const pybind::Busy hold(busy, "TMX units are being read by another caller");
    if (ended) return false;
    std::vector<FragmentDoc> docs;
    reader.keep_elements();
    const std::vector<Record> batch = read_with_fragments(reader, file, fragments, docs, limit);
    if (batch.empty()) {
      ended = true;
      if (held.empty()) return false;
      release(out);
      return true;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) add(batch[i], docs[i], out);
    return true;
  }
};

TmxItems::TmxItems(const py::object& extractor)
    : impl_(std::make_unique<Impl>(extractor, pybind::require_model_classes(), context_of(extractor))) {}

TmxItems::~TmxItems() = default;

py::object TmxItems::read(interchange::RecordReader& reader, py::handle file, std::size_t limit) {
  py::list out;
  if (!impl_->read(reader, file, limit, Impl::Out{out.ptr(), nullptr})) return py::none();
  return out;
}

bool TmxItems::read_into(interchange::RecordReader& reader, py::handle file, std::size_t limit, const py::dict& data,
                         UnsettledUnits* watch, PyObject* repeats) {
  return impl_->read(reader, file, limit, Impl::Out{nullptr, data.ptr(), watch, repeats});
}

namespace {

void bind_tmx_items(py::module_& m) {
  pybind::NativeClass<TmxItems>(m, "TmxUnits",
                                "The units of a TMX extractor's reader, built natively; read through "
                                "Reader.read_units.")
      .def(py::init<const py::object&>(), py::arg("extractor"));
}

VARNU_INTERCHANGE_BINDING(bind_tmx_items);

}  // namespace

}  // namespace varnu::pyinterchange
