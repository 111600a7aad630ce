// The PO readers of varnu._interchange_native, all on the one C++ PO lexer:
//   PoEntryReader  raw entries as PoEntryRecord, for varnu.parsers.po.stream;
//   PoReader       (unit id, Data) items, for the extractor and the import roads;
//   materialize_po a whole document as a BaseStructure.
// The file is read and its entries mapped to units without the GIL, a batch at a time. What the
// document's header means (locales, languages, the plural rule and each form's category) is the
// extractor's, in Python: the readers hand the header entry to it and ask it for categories.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bindings.hpp"
#include "common/checked_utf8.hpp"
#include "common/collector_pause.hpp"
#include "common/record_slots.hpp"
#include "common/failure.hpp"
#include "common/read_ahead.hpp"
#include "core/formats/po/entry_stream.hpp"
#include "core/formats/po/units.hpp"
#include "core/placeholders/placeholders.hpp"
#include "interchange/fresh_placeholders.hpp"
#include "interchange/interchange_records.hpp"
#include "interchange/po_deferred.hpp"
#include "registry.hpp"

namespace py = pybind11;
namespace po = varnu::po;
namespace vb = varnu::pybind;

namespace {

using vb::Failure;
using vb::raise_failure;
using vb::remember;

constexpr std::size_t kDefaultBatchSize = 256;
// Units mapped per GIL-free pass while a whole document is loaded: a small batch is still warm in
// the cache when its objects are made.
constexpr std::size_t kMaterializeChunk = 128;

// What the PO bindings take from the Python side, loaded once.
struct PoClasses {
  PyObject* entry_record = nullptr;  // varnu.parsers.po.stream.PoEntryRecord
  PyObject* metadata_from_header = nullptr;
  PyObject* status[3] = {nullptr, nullptr, nullptr};  // TranslationStatus for po::Status
};

const PoClasses& classes() {
  static vb::Once<PoClasses> once;
  const PoClasses* loaded = once.get([](PoClasses& c) {
    const auto& m = vb::require_model_classes();
    if ((c.entry_record = vb::import_attribute("varnu.parsers.po.stream", "PoEntryRecord")) == nullptr ||
        (c.metadata_from_header = vb::import_attribute("varnu.parsers.po.stream", "metadata_from_header")) ==
            nullptr)
      return false;
    for (const po::Status status : {po::Status::kNew, po::Status::kDraft, po::Status::kTranslated}) {
      PyObject* member = PyObject_CallFunction(m.TranslationStatus, "s", po::status_text(status));
      if (member == nullptr) return false;
      c.status[static_cast<int>(status)] = member;
    }
    return true;
  });
  if (loaded == nullptr) throw py::error_already_set();
  return *loaded;
}

// Text decoded by the lexer, which checked it is UTF-8.
py::str text(const std::string& value) { return vb::checked_str(value); }

py::object optional_text(const std::optional<std::string>& value) {
  return value ? py::object(text(*value)) : py::object(py::none());
}

py::module_ module(const char* name) { return py::module_::import(name); }

// --- Raw entries ------------------------------------------------------------------------------

py::list text_list(const std::vector<std::string>& items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = text(items[i]);
  return out;
}

py::str joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(items[i]);
  }
  return text(out);
}

// A PoEntryRecord with every field by position.
py::object entry_record(const po::Entry& e) {
  const py::handle cls = classes().entry_record;
  py::dict plurals;
  for (const auto& [index, value] : e.msgstr_plural) plurals[py::int_(index)] = text(value);
  py::list occurrences(e.occurrences.size());
  for (std::size_t i = 0; i < e.occurrences.size(); ++i)
    occurrences[i] = py::make_tuple(text(e.occurrences[i].path), text(e.occurrences[i].line));
  return cls(py::int_(e.obsolete ? 1 : 0), optional_text(e.msgctxt), text(e.msgid),
                text(e.msgid_plural), text(e.msgstr), plurals, text_list(e.flags),
                joined(e.comment_lines), joined(e.tcomment_lines), text_list(e.comment_lines),
                text_list(e.tcomment_lines), occurrences, text_list(e.previous));
}

class PoEntryReader {
 public:
  explicit PoEntryReader(const py::object& path) {
    const vb::FsPath fs = vb::fs_path(path);
    py::gil_scoped_release release;
    stream_ = std::make_unique<po::EntryStream>(fs.native);
  }

  py::list read_batch(long long batch_size) {
    if (batch_size < 1) throw py::value_error("batch_size must be at least 1");
    vb::Busy busy(busy_, "PO entry reader is in use by another thread");
    if (failure_) raise_failure(failure_);
    std::vector<po::Entry> entries;
    std::optional<po::Error> error;
    if (stream_) {
      py::gil_scoped_release release;
      try {
        po::Entry entry;
        std::size_t bytes = 0;
        while (entries.size() < static_cast<std::size_t>(batch_size) && bytes < po::kBatchBytes &&
               stream_->next(entry)) {
          bytes += entry.msgid.size() + entry.msgid_plural.size() + entry.msgstr.size();
          for (const auto& [index, text] : entry.msgstr_plural) bytes += text.size();
          entries.push_back(std::move(entry));
        }
      } catch (const po::Error& e) {
        error = e;
      }
    }
    py::list out;
    for (const auto& entry : entries) out.append(entry_record(entry));
    if (error) {
      stream_.reset();
      failure_ = remember(vb::host_error(*error));
      if (out.empty()) raise_failure(failure_);
    }
    return out;
  }

  void close() {
    vb::Busy busy(busy_, "PO entry reader is in use by another thread");
    stream_.reset();
  }
  bool closed() const { return !stream_; }

 private:
  std::unique_ptr<po::EntryStream> stream_;
  Failure failure_;
  vb::BusyFlag busy_;
};

// --- Units ------------------------------------------------------------------------------------

// Extension keys are few and repeat on every unit: made once, interned for good.
PyObject* key(const char* name) {
  PyObject* k = PyUnicode_InternFromString(name);
  if (k == nullptr) throw py::error_already_set();
  return k;
}

PyObject* key(po::ExtensionKey which) {
  static PyObject* keys[po::kExtensionKeyCount] = {};
  PyObject*& k = keys[static_cast<std::size_t>(which)];
  if (k == nullptr) k = key(po::extension_key_name(which));
  return k;
}

// A singular unit's extensions as a dict; `msgid`: the str its msgid extension holds when that is
// its source (null: the extension's own text).
py::dict singular_extensions(const po::TextPairs& pairs, PyObject* msgid) {
  py::dict out;
  for (const auto& [k, v] : pairs) {
    py::object value = k == po::ExtensionKey::kMsgid && msgid != nullptr
                           ? py::reinterpret_borrow<py::object>(msgid)
                           : py::object(text(v));
    if (PyDict_SetItem(out.ptr(), key(k), value.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

// A unit's comments as a list of Comment records.
py::list comment_list(const std::vector<po::UnitComment>& items) {
  static PyObject* const k_comment_kind = key("po_comment_kind");
  static PyObject* const k_extracted = key("extracted");
  static PyObject* const k_translator = key("translator");
  PyObject* const comment_class = vb::require_model_classes().Comment;
  py::list out(items.size());
  py::object context_key;  // the one msgctxt every extracted comment of the unit names
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& c = items[i];
    py::dict ext;
    if (PyDict_SetItem(ext.ptr(), k_comment_kind, c.extracted ? k_extracted : k_translator) < 0)
      throw py::error_already_set();
    py::object comment_key = py::none();
    if (c.context_key) {
      if (!context_key) context_key = text(*c.context_key);
      comment_key = context_key;
    }
    py::object context = text(c.text);
    PyObject* args[] = {context.ptr(), Py_None, Py_None, comment_key.ptr(), ext.ptr()};
    PyObject* made = PyObject_Vectorcall(comment_class, args, 5, nullptr);
    if (made == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), made);
  }
  return out;
}

// The gettext flags of a unit, as its extensions give them ("flags"); empty when it has none.
std::string_view unit_flags(const po::Unit& unit) {
  const po::TextPairs& pairs = unit.plural ? unit.plural->extensions : unit.extensions;
  for (const auto& [k, v] : pairs)
    if (k == po::ExtensionKey::kFlags) return v;
  return {};
}

// What the reading thread makes of a unit beside it, so that the caller only allocates: its
// compact tags (null: none) and the shapes of the texts the caller makes strs of.
struct Prepared {
  varnu::pyinterchange::CompactTagsPtr tags;
  vb::Utf8Shape id, source, target;
  // The id is the source text (an entry known by its msgid): one str for both.
  bool id_is_source = false;
};

// A batch handed back to the reading thread to be freed.
struct Spent {
  std::vector<po::Unit> units;
  std::vector<Prepared> prepared;
};

// On the reading thread: the shapes of a unit's own texts.
void measure(const po::Unit& unit, Prepared& out) noexcept {
  out.id_is_source = unit.id_is_source || unit.id == unit.source_text();
  if (!out.id_is_source) out.id = vb::measure_utf8(unit.id);
  if (!unit.shared_source) out.source = vb::measure_utf8(unit.source);
  if (unit.target) out.target = vb::measure_utf8(*unit.target);
}

// The unit reading state shared by PoReader and materialize_po.
class UnitSource {
 public:
  // `placeholders`: the projection of the units' placeholders, made on the mapping thread; null
  // for none. It must outlive the source.
  UnitSource(const py::object& path, const py::object& host, po::IdStorage ids,
             varnu::pyinterchange::FreshUnitPlaceholders* placeholders = nullptr)
      : model_(vb::require_model_classes()),
        data_(model_.Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                            "previous_context", "next_context", "extensions"}),
        host_(host),
        placeholders_(placeholders) {
    const vb::FsPath fs = vb::fs_path(path);
    const std::string& file = fs.native;
    path_ = fs.text();
    const std::string mode = py::cast<std::string>(host.attr("mode").attr("value"));
    const std::string root = py::cast<std::string>(module("tempfile").attr("gettempdir")());
    po::Entry header;
    po::UnitStream::Start start;
    try {
      py::gil_scoped_release release;
      stream_ = std::make_unique<po::UnitStream>(file, po::mode_from_text(mode), root, ids);
      // The record's id is made from the source's str where they are one text.
      stream_->share_source_ids(true);
      start = stream_->start(header);
    } catch (const po::Error&) {
      stream_.reset();
      throw;
    }
    try {
      if (start == po::UnitStream::Start::kHeader) {
        const py::object record = entry_record(header);
        const py::object metadata = py::handle(classes().metadata_from_header)(record);
        host_.attr("_read_metadata")(metadata, record);
      } else if (start == po::UnitStream::Start::kNoHeader) {
        host_.attr("_read_metadata")(py::dict(), py::none());
      }
    } catch (...) {
      close_quietly();
      throw;
    }
  }

  ~UnitSource() { close_quietly(); }
  UnitSource(const UnitSource&) = delete;
  UnitSource& operator=(const UnitSource&) = delete;

  // Up to `limit` units (appended to `units`), mapped without the GIL. An error is returned, not
  // raised, so the units before it can still be handed out; the pass is over then, and the file
  // and ids released. The file is mapped on a thread of this source, batches of the first
  // call's `limit` ahead of the caller, so that the next units are lexed while the host builds
  // the records of these; a call hands out at most one such batch, so its byte cut holds.
  // `prepared` gets what the thread made of each unit beside it; with placeholders projected, its
  // compact tags (null: none), and at a unit whose projection fails, that unit and those after it are left out of `units` and the
  // engine's message is put in `placeholder_failure`; no unit is projected after it.
  std::exception_ptr read(std::vector<po::Unit>& units, std::size_t limit,
                          std::vector<Prepared>& prepared,
                          std::optional<std::string>* placeholder_failure = nullptr) {
    if (!stream_ || done_) return nullptr;
    if (current_at_ == current_.units.size() && !current_.end) {
      py::gil_scoped_release release;
      if (!producer_.joinable()) producer_ = std::thread([this, limit] { read_ahead(limit); });
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty(); });
      for (auto& spent : spent_) to_free_.push_back(std::move(spent));
      spent_.clear();
      if (!current_.units.empty() || !current_.prepared.empty())
        to_free_.push_back(Spent{std::move(current_.units), std::move(current_.prepared)});
      current_ = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= current_.bytes;
      current_at_ = 0;
      lock.unlock();
      ready_.notify_all();
    }
    const std::size_t take = std::min(limit, current_.units.size() - current_at_);
    std::size_t kept = take;
    if (current_.placeholder_at < current_at_ + take) {
      kept = current_.placeholder_at > current_at_ ? current_.placeholder_at - current_at_ : 0;
      if (placeholder_failure != nullptr && !*placeholder_failure)
        *placeholder_failure = std::move(current_.placeholder_error);
    }
    if (kept == current_.units.size() && current_at_ == 0 && units.empty() && prepared.empty()) {
      // The whole batch as it stands: no unit is moved.
      units.swap(current_.units);
      prepared.swap(current_.prepared);
      current_.units.clear();
      current_.prepared.clear();
    } else {
      for (std::size_t i = 0; i < kept; ++i) {
        units.push_back(std::move(current_.units[current_at_ + i]));
        prepared.push_back(std::move(current_.prepared[current_at_ + i]));
      }
      current_at_ += take;
    }
    if (current_at_ < current_.units.size() || !current_.end) return nullptr;
    // The batch the mapping ended or failed in, handed out whole.
    std::exception_ptr error = std::exchange(current_.error, nullptr);
    done_ = true;
    stop_reading_ahead();
    if (error) close_quietly();
    return error;
  }

  // Units the caller is done with, and what was made of them. While the thread maps, they are
  // freed there: it made their texts and tag blocks, so freeing them costs the caller nothing and
  // the allocator no lock across threads.
  void recycle(std::vector<po::Unit>& units, std::vector<Prepared>& prepared) {
    if ((!units.empty() || !prepared.empty()) && producer_.joinable() && !done_)
      spent_.push_back(Spent{std::move(units), std::move(prepared)});
    units.clear();
    prepared.clear();
  }

  // The host exception for an error of `read`.
  py::object error_object(const std::exception_ptr& error) const {
    try {
      std::rethrow_exception(error);
    } catch (const varnu::Error& e) {
      return vb::host_error(e);
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return py::error_already_set().value();
  }

  // One unit as its id and its Data, both new references; `prepared`: what the reading thread
  // made of it. A singular unit's extensions and comments are moved out of `unit` into the record.
  // The tags stay packed until first read: the PO writer never reads them, and a writer that
  // resolves placeholders resolves them from the packed form.
  void item(po::Unit& unit, Prepared& prepared, py::object& id_out, py::object& data_out) {
    const vb::ModelClasses& m = model_;
    static PyObject* const k_gettext_index = key("gettext_index");
    py::object tags = varnu::pyinterchange::FreshUnitPlaceholders::deferred(prepared.tags.get());
    // Fields left at an empty default hold the stand-in for it, not a container made and dropped.
    PyObject* const pending = vb::pending_default();
    py::object source;
    py::object plural = py::none();
    PyObject* extensions = nullptr;
    PyObject* comments = nullptr;
    if (unit.plural) {
      const SharedTexts& shared = shared_texts(unit.plural);
      source = unit.shared_source ? (unit.gettext_index == 0 ? shared.msgid : shared.msgid_plural)
                                  : vb::checked_str(unit.source, prepared.source);
      py::dict made;
      for (const auto& [k, v] : shared.extensions) PyDict_SetItem(made.ptr(), k, v.ptr());
      py::str index(std::to_string(unit.gettext_index));
      PyDict_SetItem(made.ptr(), k_gettext_index, index.ptr());
      py::object form_category = category(unit.gettext_index);
      py::dict plural_extensions;
      PyDict_SetItem(plural_extensions.ptr(), k_gettext_index, index.ptr());
      PyObject* args[] = {shared.msgid_plural.inc_ref().ptr(), Py_NewRef(Py_None), form_category.release().ptr(),
                          plural_extensions.release().ptr()};
      plural = call(m.Plural, args, 4);
      py::list listed = comment_list(unit.comments);
      extensions = vb::or_pending(made.release().ptr());
      comments = vb::or_pending(listed.release().ptr());
    } else {
      source = vb::checked_str(unit.source, prepared.source);
      varnu::pyinterchange::PoDeferredExtensions deferred_extensions;
      deferred_extensions.pairs = std::move(unit.extensions);
      // The msgid is most often the source too: one str for both.
      if (unit.msgid_is_source) deferred_extensions.msgid = source;
      extensions = vb::deferred(std::move(deferred_extensions));
      if (extensions == nullptr) throw py::error_already_set();
      if (unit.comments.empty()) {
        comments = pending != nullptr ? Py_NewRef(pending) : PyList_New(0);
      } else {
        varnu::pyinterchange::PoDeferredComments deferred_comments;
        deferred_comments.items = std::move(unit.comments);
        comments = vb::deferred(std::move(deferred_comments));
      }
      if (comments == nullptr) {
        Py_DECREF(extensions);
        throw py::error_already_set();
      }
    }
    py::object id = prepared.id_is_source ? source : vb::checked_str(unit.id, prepared.id);
    // Per-locale targets, metadata and comments an entry has none of stay defaults made on
    // first reading. Each value is of its field's kind by construction: the record is filled in
    // place and, holding what nothing else holds, left outside the collector while it is fresh
    // in memory (a later pass over the whole document would find it far away).
    PyObject* fields[] = {source.release().ptr(),
                        unit.target ? vb::checked_str(*unit.target, prepared.target).release().ptr() : Py_NewRef(Py_None),
                        pending != nullptr ? Py_NewRef(pending) : PyDict_New(),
                        plural.release().ptr(),
                        tags.release().ptr(),
                        vb::pending_record(m.Meta),
                        Py_NewRef(classes().status[static_cast<int>(unit.status)]),
                        comments,
                        Py_NewRef(Py_None),
                        Py_NewRef(Py_None),
                        extensions};
    PyObject* made = data_.make(fields);
    if (made == nullptr) throw py::error_already_set();
    data_out = py::reinterpret_steal<py::object>(made);
    id_out = std::move(id);
  }

  void close() {
    stop_reading_ahead();
    if (!stream_) return;
    auto stream = std::move(stream_);
    try {
      py::gil_scoped_release release;
      stream->close();
    } catch (const std::exception& e) {
      throw std::runtime_error(e.what());
    }
  }

  bool closed() const { return !stream_; }
  // True once every unit was read (or the read failed).
  bool done() const { return !stream_ || done_; }
  const py::object& path() const { return path_; }
  const py::object& host() const { return host_; }

 private:
  // Calls `cls` with the owned references in `args`, which it releases.
  static py::object call(PyObject* cls, PyObject** args, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (args[i] == nullptr) {
        for (std::size_t k = 0; k < n; ++k) Py_XDECREF(args[k]);
        throw py::error_already_set();
      }
    }
    PyObject* result = PyObject_Vectorcall(cls, args, n, nullptr);
    for (std::size_t i = 0; i < n; ++i) Py_DECREF(args[i]);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  }

  // The texts every form of a plural entry shares, made once for all its forms.
  struct SharedTexts {
    const po::PluralTexts* of = nullptr;
    py::object msgid;
    py::object msgid_plural;
    std::vector<std::pair<PyObject*, py::object>> extensions;  // keys are interned for good
  };

  const SharedTexts& shared_texts(const std::shared_ptr<const po::PluralTexts>& texts) {
    if (shared_.of != texts.get()) {
      shared_ = SharedTexts();
      shared_.msgid = text(texts->msgid);
      shared_.msgid_plural = text(texts->msgid_plural);
      for (const auto& [k, v] : texts->extensions) shared_.extensions.emplace_back(key(k), text(v));
      shared_.of = texts.get();
      shared_owner_ = texts;  // keeps the address from being reused while it is cached
    }
    return shared_;
  }

  // The category of a gettext index, asked of the host once per index and pass.
  py::object category(std::uint64_t index) {
    auto found = categories_.find(index);
    if (found != categories_.end()) return found->second;
    py::object result = host_.attr("_category_from_index")(py::int_(index));
    categories_.emplace(index, result);
    return result;
  }

  // One mapped batch: its units, what was made of each beside it, and whether the mapping ended
  // (or failed) with it; with placeholders projected, the units' compact tags up to the first
  // unit whose projection failed and that unit's position (npos: none) and message.
  struct Ahead {
    std::vector<po::Unit> units;
    std::exception_ptr error;
    bool end = false;
    std::size_t bytes = 0;  // of text, as po::unit_bytes counts them
    std::vector<Prepared> prepared;
    std::size_t placeholder_at = std::string::npos;
    std::string placeholder_error;
  };

  // On the thread: the placeholders of a batch's units, projected while their texts are still
  // warm from mapping them, until a unit's projection fails.
  void project(Ahead& batch) noexcept {
    if (placeholders_ == nullptr || placeholders_failed_) return;
    placeholders_->clear();
    for (std::size_t i = 0; i < batch.units.size(); ++i) {
      const po::Unit& unit = batch.units[i];
      try {
        batch.prepared[i].tags = placeholders_->compact(
            unit_flags(unit), unit.source_text(),
            unit.target ? std::optional<std::string_view>(*unit.target) : std::nullopt);
      } catch (const varnu::placeholders::PlaceholderError& e) {
        batch.placeholder_at = i;
        batch.placeholder_error = e.what();
        placeholders_failed_ = true;
        return;
      } catch (...) {
        batch.placeholder_at = i;
        batch.placeholder_error = "placeholder projection failed";
        placeholders_failed_ = true;
        return;
      }
    }
  }
  // Batches mapped ahead of the caller at most, and the text bytes they may hold together (a
  // batch is queued past that only into an empty queue): the memory a streaming read holds stays
  // bounded. Several batches, so that the thread can run ahead while it has a processor and the
  // caller does not wait for it when a loaded machine holds it back for a while.
  static constexpr std::size_t kBatchesAhead = 8;
  static constexpr std::size_t kBytesAhead = 2 * po::kBatchBytes;

  // The thread: batches until the mapping ends or fails, or the source stops it. It touches the
  // stream only; every host object is the caller's.
  void read_ahead(std::size_t limit) noexcept {
    // The batches the caller is done with, freed a few units at a time while the next batch is
    // mapped: each unit's texts free the blocks the next units take, which the allocator then
    // hands back at once rather than sorting a whole batch of free blocks first.
    std::vector<Spent> spent;
    for (;;) {
      Ahead batch;
      try {
        batch.end = !map_batch(batch, limit, spent);
      } catch (...) {
        batch.error = std::current_exception();
        batch.end = true;
      }
      // What the steps left is freed now: a batch handed out in parts comes back twice, once as
      // the caller's units and once as the shells they were moved out of, and nothing spent may
      // wait past the batch after it.
      spent.clear();
      batch.prepared.resize(batch.units.size());
      for (std::size_t i = 0; i < batch.units.size(); ++i) measure(batch.units[i], batch.prepared[i]);
      project(batch);
      const bool end = batch.end;
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] {
        return stop_ || queue_.empty() || (queue_.size() < kBatchesAhead && queued_bytes_ + batch.bytes <= kBytesAhead);
      });
      if (stop_) return;
      queued_bytes_ += batch.bytes;
      queue_.push_back(std::move(batch));
      for (auto& done : to_free_) spent.push_back(std::move(done));
      to_free_.clear();
      lock.unlock();
      ready_.notify_all();
      if (end) return;
    }
  }

  // Units a batch is mapped in, between which as many spent units are freed.
  static constexpr std::size_t kMapStep = 16;

  // stream_->read_batch(batch.units, limit, &batch.bytes) in steps of kMapStep units, the same
  // units in the same batch, with units of `spent` freed between the steps.
  bool map_batch(Ahead& batch, std::size_t limit, std::vector<Spent>& spent) {
    batch.bytes = 0;
    batch.units.reserve(std::min<std::size_t>(limit, 4096));
    while (true) {
      free_some(spent, kMapStep);
      std::size_t step = 0;
      bool more;
      try {
        more = stream_->read_batch(batch.units, std::min(limit, batch.units.size() + kMapStep), &step,
                                   po::kBatchBytes - batch.bytes);
      } catch (...) {
        batch.bytes += step;
        throw;
      }
      batch.bytes += step;
      if (!more) return false;
      if (batch.units.size() >= limit || batch.bytes >= po::kBatchBytes) return true;
    }
  }

  // Frees up to `count` units of `spent`, last first.
  static void free_some(std::vector<Spent>& spent, std::size_t count) noexcept {
    while (count > 0 && !spent.empty()) {
      Spent& last = spent.back();
      if (last.units.empty() && last.prepared.empty()) {
        spent.pop_back();
        continue;
      }
      if (!last.units.empty()) last.units.pop_back();
      if (!last.prepared.empty()) last.prepared.pop_back();
      --count;
    }
  }

  // Stops the thread, if it runs, and waits for it: no mapping is under way after this.
  void stop_reading_ahead() noexcept {
    if (!producer_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    varnu::pybind::join_read_ahead(producer_);
    queue_.clear();
    queued_bytes_ = 0;
  }

  void close_quietly() noexcept {
    stop_reading_ahead();
    try {
      if (stream_) {
        py::gil_scoped_release release;
        stream_->close();
      }
    } catch (...) {
    }
    stream_.reset();
  }

  const vb::ModelClasses& model_;
  vb::RecordSlots data_;
  py::object path_;
  py::object host_;
  std::unique_ptr<po::UnitStream> stream_;
  bool done_ = false;
  // Reading ahead: the batch being handed out and how far, and the thread's queue.
  Ahead current_;
  std::size_t current_at_ = 0;
  std::thread producer_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Ahead> queue_;
  std::size_t queued_bytes_ = 0;  // under mutex_: the text bytes of the batches in queue_
  // Batches the caller is done with: its own, handed to the thread with the next batch, and
  // under mutex_ those the thread frees.
  std::vector<Spent> spent_;
  std::vector<Spent> to_free_;
  bool stop_ = false;
  std::unordered_map<std::uint64_t, py::object> categories_;
  varnu::pyinterchange::FreshUnitPlaceholders* placeholders_;
  bool placeholders_failed_ = false;  // the thread's own
  SharedTexts shared_;
  std::shared_ptr<const po::PluralTexts> shared_owner_;
};

// The placeholder projection of a reader's units, or null when it is not asked for.
std::unique_ptr<varnu::pyinterchange::FreshUnitPlaceholders> unit_placeholders(
    bool project, const py::object& syntaxes) {
  if (!project) return nullptr;
  return std::make_unique<varnu::pyinterchange::FreshUnitPlaceholders>(syntaxes);
}

// The extractor that keeps the header and plural state of a reader opened without one.
py::object new_host(const py::object& path, const std::optional<std::string>& source_locale,
                    const std::optional<std::string>& target_locale, const std::string& mode) {
  const py::module_ extraction = module("varnu.parsers.po.extraction");
  const py::object member = extraction.attr("normalize_po_import_mode")(mode);
  return extraction.attr("PoExtractor")(path, source_locale.value_or(std::string()),
                                        target_locale ? py::object(py::str(*target_locale)) : py::object(py::none()),
                                        member);
}

class PoReader {
 public:
  // `whole_document`: the caller keeps every item it reads, so the ids need no bounded store.
  // `project_placeholders`: units come with their placeholders projected, as the reader
  // projection projects them with runtime placeholders on and `placeholder_syntaxes`.
  PoReader(const py::object& path, const std::optional<std::string>& source_locale,
           const std::optional<std::string>& target_locale, const std::string& mode, py::object host,
           bool whole_document, bool project_placeholders, const py::object& placeholder_syntaxes)
      : placeholders_(unit_placeholders(project_placeholders, placeholder_syntaxes)) {
    if (host.is_none()) host = new_host(vb::fs_path(path).text(), source_locale, target_locale, mode);
    source_ = std::make_unique<UnitSource>(path, host,
                                           whole_document ? po::IdStorage::kMemory : po::IdStorage::kSpill,
                                           placeholders_.get());
    host_ = host;
  }

  py::list read_batch(long long batch_size) {
    py::list out;
    read(batch_size, "read_batch", [&](py::object id, py::object data) {
      py::tuple pair = py::make_tuple(std::move(id), std::move(data));
      // A pair of a text and a unit the collector does not see can hold no cycle: a caller that
      // keeps streamed units has no collection look at them again.
      if (!PyObject_GC_IsTracked(PyTuple_GET_ITEM(pair.ptr(), 1))) PyObject_GC_UnTrack(pair.ptr());
      out.append(std::move(pair));
    });
    return out;
  }

  // The same items put into `data` by unit id, in order, without a list of them: the number put.
  std::size_t read_into(const py::dict& data, long long batch_size) {
    return read(batch_size, "read_into", [&](const py::object& id, const py::object& unit) {
      if (PyDict_SetItem(data.ptr(), id.ptr(), unit.ptr()) < 0) throw py::error_already_set();
    });
  }

  void close() {
    vb::Busy busy(busy_, "PO reader is in use by another thread");
    if (source_) source_->close();
    closed_ = true;
  }

  bool closed() const { return closed_; }
  const py::object& host() const { return host_; }

 private:
  // Reads up to `batch_size` items and hands each to `put`: the number handed. An error after
  // some items comes with the next call.
  template <class Put>
  std::size_t read(long long batch_size, const char* name, Put&& put) {
    if (batch_size < 1) throw py::value_error("batch_size must be at least 1");
    vb::Busy busy(busy_, "PO reader is in use by another thread");
    if (failure_) raise_failure(failure_);
    if (closed_) throw std::runtime_error(std::string(name) + " on a closed reader");
    std::vector<po::Unit> units;
    std::vector<Prepared> prepared;
    std::optional<std::string> placeholder_failure;
    const auto error = source_->read(units, static_cast<std::size_t>(batch_size), prepared, &placeholder_failure);
    std::size_t handed = 0;
    try {
      for (; handed < units.size(); ++handed) {
        py::object id, data;
        source_->item(units[handed], prepared[handed], id, data);
        put(std::move(id), std::move(data));
      }
    } catch (py::error_already_set& e) {
      // Units before the failing one are handed out; the error comes with the next read.
      failure_ = remember(e.value());
      source_->close();
      if (handed == 0) throw;
      return handed;
    }
    if (placeholder_failure) {
      // As a read error, and before any read error after it.
      PyErr_SetString(PyExc_ValueError, placeholder_failure->c_str());
      failure_ = remember(vb::fetch_error());
      source_->close();
      if (handed == 0) raise_failure(failure_);
      return handed;
    }
    source_->recycle(units, prepared);
    if (error) {
      failure_ = remember(source_->error_object(error));
      if (handed == 0) raise_failure(failure_);
    }
    return handed;
  }

  // Declared before the source, whose thread uses it: destroyed after it.
  std::unique_ptr<varnu::pyinterchange::FreshUnitPlaceholders> placeholders_;
  py::object host_;
  std::unique_ptr<UnitSource> source_;
  Failure failure_;
  bool closed_ = false;
  vb::BusyFlag busy_;
};

// `project_placeholders` as for PoReader. A unit whose placeholders cannot be projected fails the
// load only once the whole file was read: a read error anywhere comes first.
py::object materialize_po(const py::object& path, const std::optional<std::string>& source_locale,
                          const std::optional<std::string>& target_locale, const std::string& mode,
                          bool project_placeholders, const py::object& placeholder_syntaxes) {
  const auto placeholders = unit_placeholders(project_placeholders, placeholder_syntaxes);
  const py::object host = new_host(vb::fs_path(path).text(), source_locale, target_locale, mode);
  // The whole document is held in memory anyway: so are its ids.
  UnitSource source(path, host, po::IdStorage::kMemory, placeholders.get());
  const vb::CollectorPause pause;
  py::dict data;
  std::vector<po::Unit> units;
  std::vector<Prepared> prepared;
  std::optional<std::string> placeholder_failure;
  while (true) {
    source.recycle(units, prepared);
    const bool failed = placeholder_failure.has_value();
    const auto error = source.read(units, kMaterializeChunk, prepared, &placeholder_failure);
    py::object id, unit_data;
    // The units before the first that cannot be projected are put; none after it.
    for (std::size_t i = 0; i < units.size() && !failed; ++i) {
      source.item(units[i], prepared[i], id, unit_data);
      if (PyDict_SetItem(data.ptr(), id.ptr(), unit_data.ptr()) < 0) throw py::error_already_set();
    }
    if (error) vb::raise(source.error_object(error));
    if (source.done()) break;
  }
  source.close();
  py::dict fields = varnu::pyinterchange::document_header_of(host);
  fields["data"] = data;
  py::object document = module("varnu.data.structure").attr("BaseStructure")(**fields);
  if (placeholder_failure) throw py::value_error(*placeholder_failure);
  return document;
}

void bind_po(py::module_& m) {
  vb::NativeClass<PoEntryReader>(m, "PoEntryReader", "The raw entries of a PO or POT file, in file order.")
      .def(py::init<const py::object&>(), py::arg("path"))
      .def("read_batch", &PoEntryReader::read_batch, py::arg("batch_size") = kDefaultBatchSize)
      .def("close", &PoEntryReader::close)
      .def_property_readonly("closed", &PoEntryReader::closed);

  vb::NativeClass<PoReader> reader(m, "PoReader", "Reader of PO and POT files giving (unit id, Data) items.");
  reader
      .def(py::init<const py::object&, const std::optional<std::string>&, const std::optional<std::string>&,
                    const std::string&, py::object, bool, bool, const py::object&>(),
           py::arg("path"), py::arg("source_locale"), py::arg("target_locale"), py::arg("mode"),
           py::kw_only(), py::arg("host") = py::none(), py::arg("whole_document") = false,
           py::arg("project_placeholders") = false, py::arg("placeholder_syntaxes") = py::none())
      .def("read_batch", &PoReader::read_batch, py::arg("batch_size") = kDefaultBatchSize,
           "The next items, at most batch_size of them; an empty list at the end.")
      .def("read_into", &PoReader::read_into, py::arg("data"), py::arg("batch_size") = kDefaultBatchSize,
           "The next items, at most batch_size of them, put into the dict data by unit id; the "
           "number put, 0 at the end.")
      .def("close", &PoReader::close, "Release the file; later calls do nothing.")
      .def_property_readonly("closed", &PoReader::closed);
  // The header is the extractor's: the reader shows its fields (a PO document carries no
  // per-locale targets and no export time, so those are empty).
  varnu::pyinterchange::def_kept_header_properties<PoReader>(reader, [](PoReader& r) { return r.host(); });

  m.def("materialize_po", &materialize_po, py::arg("source_path"), py::arg("source_locale"),
        py::arg("target_locale"), py::arg("mode"), py::kw_only(),
        py::arg("project_placeholders") = false, py::arg("placeholder_syntaxes") = py::none(),
        "Load a whole PO document as a BaseStructure; with project_placeholders, its units' "
        "placeholders projected as inline codes (runtime placeholders, placeholder_syntaxes).");

  static const varnu::pyinterchange::PoPackedForms forms{
      &vb::record_slots_detail::deferred_make<varnu::pyinterchange::PoDeferredExtensions>,
      &vb::record_slots_detail::deferred_make<varnu::pyinterchange::PoDeferredComments>};
  m.attr("_po_packed_forms") = py::capsule(&forms, varnu::pyinterchange::kPoPackedFormsCapsule);
}

}  // namespace

// A singular unit's extensions and its comments are kept as the reader's texts until the field is
// first read: most units of a loaded catalogue are never asked for them, and a dict of strs, or a
// list of Comment records each with its own dict, costs more to make and to free than the texts.
PyObject* varnu::pyinterchange::PoDeferredExtensions::make() const {
  try {
    return singular_extensions(pairs, msgid ? msgid.ptr() : nullptr).release().ptr();
  } catch (...) {
    return vb::set_handled_error();
  }
}

PyObject* varnu::pyinterchange::PoDeferredComments::make() const {
  try {
    return comment_list(items).release().ptr();
  } catch (...) {
    return vb::set_handled_error();
  }
}

VARNU_INTERCHANGE_BINDING(bind_po);
