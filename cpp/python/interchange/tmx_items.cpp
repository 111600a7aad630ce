#include "interchange/tmx_items.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/bindings.hpp"
#include "common/busy.hpp"
#include "common/collector_pause.hpp"
#include "common/native_class.hpp"
#include "common/read_ahead.hpp"
#include "common/record_slots.hpp"
#include "interchange/arena_ahead.hpp"
#include "core/formats/tmx/units.hpp"
#include "interchange/interchange_records.hpp"
#include "interchange/unit_records.hpp"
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
  SimpleUnits(const pybind::ModelClasses& m, const std::string& domain, UnitRecords& shared)
      : data_(m.Data, {"source", "target", "targets", "plural", "tags", "meta", "status", "comments",
                       "previous_context", "next_context", "extensions"}),
        target_data_(m.TargetData, {"text", "status", "tags", "plural", "meta", "comments", "extensions"}),
        statuses_(py::reinterpret_borrow<py::object>(m.TranslationStatus).attr("_value2member_map_")),
        unknown_(py::reinterpret_borrow<py::object>(m.TranslationStatus).attr("UNKNOWN")),
        shared_(shared) {
    if (!domain.empty()) domain_ = to_str(domain);
  }

  // `id`: the str of the record's unit id, which an extension of the same text shares.
  py::object build(const Record& record, const py::object& id) {
    // A map of one entry (most units: their one target, their own id) is left as its entry
    // until it is first read: one small object where a map takes two.
    py::object targets;
    if (record.targets.size() == 1) {
      const auto& [locale, text] = record.targets.front();
      targets = one_entry(shared_.shared_text(locale), target(text));
    } else {
      py::dict map;
      for (const auto& [locale, text] : record.targets) set_item(map.ptr(), shared_.shared_text(locale), target(text));
      targets = std::move(map);
    }
    const auto extension = [&](const std::string& value) {
      return value == record.unit_id ? id : py::object(to_str(value));
    };
    py::object extensions;
    if (record.extensions.size() == 1 && !domain_) {
      const auto& [key, value] = record.extensions.front();
      extensions = one_entry(shared_.shared_text(key), extension(value));
    } else {
      py::dict map;
      for (const auto& [key, value] : record.extensions)
        set_item(map.ptr(), shared_.shared_text(key), extension(value));
      if (domain_) set_item(map.ptr(), shared_.shared_text("domain"), domain_);
      extensions = std::move(map);
    }
    py::object status =
        record.status == "unknown" ? unknown_ : statuses_.attr("get")(to_str(record.status), unknown_);
    py::object source = to_str(record.source);
    py::object target = optional_text(record.target);
    PyObject* fields[] = {source.release().ptr(),
                          target.release().ptr(),
                          or_pending(std::move(targets)),
                          Py_NewRef(Py_None),
                          Py_NewRef(Py_None),
                          data_.pending(),
                          status.release().ptr(),
                          data_.pending(),
                          Py_NewRef(Py_None),
                          Py_NewRef(Py_None),
                          or_pending(std::move(extensions))};
    // Its maps are its own: texts to texts, and locales to targets made of atoms.
    return steal(data_.make_sealed(fields, {fields[2], fields[10]}));
  }

 private:
  static py::object steal(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }
  static py::object one_entry(const py::object& key, const py::object& value) {
    return steal(pybind::one_entry_map(key.ptr(), value.ptr()));
  }
  // An empty map as the stand-in for the default not made yet; a new reference.
  PyObject* or_pending(py::object map) {
    if (PyDict_CheckExact(map.ptr()) && PyDict_GET_SIZE(map.ptr()) == 0) return data_.pending();
    return map.release().ptr();
  }
  // A per-locale target of the text `text`: a text, a status and defaults, nothing that could
  // lead back to the unit.
  py::object target(const std::string& text) {
    py::object value = text.empty() ? py::object(py::none()) : py::object(to_str(text));
    PyObject* fields[] = {value.release().ptr(), Py_NewRef(unknown_.ptr()), Py_NewRef(Py_None), Py_NewRef(Py_None),
                          target_data_.pending(), target_data_.pending(), target_data_.pending()};
    return steal(target_data_.make_atoms(fields));
  }

  pybind::RecordSlots data_;
  pybind::RecordSlots target_data_;
  py::object statuses_;
  py::object unknown_;
  py::object domain_;
  // Locales and extension keys repeat across a file: one str object each.
  UnitRecords& shared_;
};

tmx::UnitOptions options_of(const py::object& extractor) {
  // (mode, source locale, target locale, source base, target base, requested target, domain)
  const py::tuple given = extractor.attr("unit_options")();
  tmx::UnitOptions options;
  options.mode = py::cast<std::string>(given[0]);
  options.source_locale = py::cast<std::optional<std::string>>(given[1]);
  options.target_locale = py::cast<std::optional<std::string>>(given[2]);
  options.source_base = py::cast<std::string>(given[3]);
  options.target_base = py::cast<std::string>(given[4]);
  options.requested_target = py::cast<bool>(given[5]);
  options.domain = py::cast<std::string>(given[6]);
  return options;
}

}  // namespace

std::vector<Record> read_with_fragments(interchange::RecordReader& reader, py::handle file, xml::FragmentParser& parser,
                                        std::vector<xml::FragmentDoc>& fragments, std::size_t limit) {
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
  // A unit made: (unit id, Data), with what the reading thread found of its texts.
  struct Entry {
    py::object first, second;
    UnitTexts texts = UnitTexts::Unscanned;
    // With `packed`, the projection the reading thread made of the unit (UnitTextScan::pack):
    // `projection` points into its Read while that lives; a unit held back keeps its own copy.
    bool packed = false;
    std::string_view projection{};
    std::string kept{};
    // Whether the unit was built here, its records made for it alone (not by the element road).
    bool owned = false;
    std::string_view packed_projection() const { return projection.empty() ? kept : projection; }
  };

  py::object extractor;
  py::object element_unit;
  py::object register_target;
  py::object groups_object;  // keeps `groups` alive
  interchange::PluralGroups& groups;
  UnitRecords records;
  SimpleUnits simple;
  tmx::UnitBuilder units;
  xml::FragmentParser fragments;
  std::unordered_set<std::string> registered;
  std::vector<Entry> held;
  // Where in `held` the first form of each open plural group stands, in the order they began.
  std::vector<std::size_t> first_forms;
  bool ended = false;
  // Where the units read are watched: their texts are looked at on the reading thread.
  std::unique_ptr<UnitTextScan> scan;
  // With `scan`: whether the units found to hold placeholders are projected there too, for the
  // units put to be settled without a scan of their own (Out::projected).
  bool packing = false;
  std::vector<LocaleText> pack_targets;  // the reading thread's
  // One reading at a time: the fragment parser and the builder are used without the GIL.
  pybind::BusyFlag busy;
  // With a projection of the handed-out units: the watch that settles them, the ids it notes
  // (dropped after each batch) and the positions in the batch of the units it left as read.
  std::optional<UnsettledUnits> own_watch;
  py::list noted;
  py::list unsettled;

  Impl(const py::object& e, const pybind::ModelClasses& model, tmx::UnitOptions options)
      : extractor(e),
        element_unit(e.attr("element_unit")),
        register_target(e.attr("register_target_locale")),
        groups_object(e.attr("plural_groups")),
        groups(plural_groups_of(groups_object)),
        records(model),
        simple(model, options.domain, records),
        units(std::move(options)) {}


  // Where released items go: a list of (unit id, Data) pairs, or straight into a document's map.
  struct Out {
    PyObject* list = nullptr;
    PyObject* map = nullptr;
    UnsettledUnits* watch = nullptr;  // with `map`: shown each unit put
    PyObject* repeats = nullptr;      // with `map`: takes the items whose unit id is already there
    // With `watch`: in place of being shown, each unit put is settled (UnsettledUnits::settle)
    // while it is fresh, and those projected in place are kept here, for the caller to take
    // back the projection of any whose unit id turns out to repeat.
    std::vector<py::object>* projected = nullptr;
    // With `list`: each unit is settled while fresh; the positions of those left as read go to
    // `unsettled`.
    UnsettledUnits* list_watch = nullptr;
    PyObject* unsettled = nullptr;
    // Units built here were settled as they were made; the element road's are settled by add.
    void put(const Entry& entry) const {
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
        if (watch == nullptr) return;
        if (projected == nullptr) watch->see(entry.first.ptr(), entry.second.ptr(), entry.texts);
        else if (entry.packed ? watch->settle_packed(entry.first.ptr(), entry.second.ptr(), entry.packed_projection())
                              : !watch->proven(entry.first.ptr(), entry.second.ptr(), entry.texts) &&
                                    watch->settle_unproven(entry.first.ptr(), entry.second.ptr()))
          projected->push_back(entry.second);
        return;
      }
      if (list_watch != nullptr && !settled_in_place(*list_watch, entry)) {
        PyObject* at = PyLong_FromSsize_t(PyList_GET_SIZE(list));
        if (at == nullptr) throw py::error_already_set();
        const int failed = PyList_Append(unsettled, at);
        Py_DECREF(at);
        if (failed != 0) throw py::error_already_set();
      }
      append_pair(list, entry);
    }
    static bool settled_in_place(UnsettledUnits& watch, const Entry& entry) {
      if (entry.packed) return watch.settle_packed(entry.first.ptr(), entry.second.ptr(), entry.packed_projection());
      // A unit with inline codes built here is projected in place too, as the whole read projects
      // the units it noted: the list alone holds it, so no copy is needed, nor a call per batch.
      return watch.proven(entry.first.ptr(), entry.second.ptr(), entry.texts) ||
             watch.settle_unproven(entry.first.ptr(), entry.second.ptr()) ||
             (entry.owned && watch.settle_owned(entry.first.ptr(), entry.second.ptr()));
    }
    static void append_pair(PyObject* to, const Entry& entry) {
      PyObject* pair = PyTuple_Pack(2, entry.first.ptr(), entry.second.ptr());
      if (pair == nullptr) throw py::error_already_set();
      // A pair of a text and a unit the collector does not see can hold no cycle, and never
      // will: leaving it out spares every collection a look at the units a caller keeps.
      if (!PyObject_GC_IsTracked(entry.first.ptr()) && !PyObject_GC_IsTracked(entry.second.ptr()))
        PyObject_GC_UnTrack(pair);
      const int failed = PyList_Append(to, pair);
      Py_DECREF(pair);
      if (failed != 0) throw py::error_already_set();
    }
  };

  void release(const Out& out) {
    // A held first form may have been given its plural text since it was made.
    for (const auto& entry : held) {
      pybind::settle_built(entry.second.ptr());
      out.put(entry);
    }
    held.clear();
    first_forms.clear();
  }

  // A record as read without the GIL: a complex unit comes with the unit built from its
  // element, whose tree is dropped then; a unit left to the element road keeps its element.
  // What making a simple unit's items reads lies together at the start: the record, what the
  // scan found and the projection, then the built unit.
  struct Read {
    Record record;
    UnitTexts texts = UnitTexts::Unscanned;
    // A Marked unit projected by the reading thread (`packing`): its projection's packed form.
    bool packed = false;
    std::string projection;
    std::optional<tmx::BuiltUnit> built;
  };

  // Whether a built unit's records get inline tags: a segment with codes or parts gives its
  // unit (or target) tags.
  static bool has_tags(const interchange::Unit& unit) {
    const auto tagless = [](const interchange::UnitSegment& segment) {
      return segment.codes.empty() && segment.parts.empty();
    };
    if (!tagless(unit.source) || !tagless(unit.target)) return true;
    for (const auto& target : unit.targets)
      if (!target.shares_unit_target && !tagless(target.segment)) return true;
    return false;
  }

  // What `scan` finds of the texts the unit of `read` will have (those UnsettledUnits looks at);
  // unscanned for a unit with gettext flags, whose detector differs, or one left to the element road.
  UnitTexts texts_of(const Read& read) const {
    bool plain = true;
    const auto look = [&](std::string_view text) { plain = plain && scan->settled(text); };
    bool tags = false;
    const Record& record = read.record;
    if (!record.complex) {
      // SimpleUnits makes its records without tags.
      for (const auto& [key, value] : record.extensions)
        if (key == "flags") return UnitTexts::Unscanned;
      look(record.source);
      if (record.target) look(*record.target);
      for (const auto& [locale, text] : record.targets) look(text);
    } else if (read.built) {
      const interchange::Unit& unit = read.built->unit;
      if (unit.extensions.find("flags")) return UnitTexts::Unscanned;
      tags = has_tags(unit);
      look(unit.source.text);
      if (unit.has_target) look(unit.target.text);
      for (const auto& target : unit.targets)
        if (target.has_text) look(target.shares_unit_target ? unit.target.text : target.segment.text);
    } else {
      return UnitTexts::Unscanned;
    }
    if (!plain) return UnitTexts::Marked;
    return tags ? UnitTexts::Plain : UnitTexts::Settled;
  }

  // The projection of a Marked unit whose records will be made without tags from exactly the
  // texts looked at (texts_of), made here for the caller to store as it puts the unit.
  void pack(Read& read) {
    const Record& record = read.record;
    pack_targets.clear();
    if (!record.complex) {
      // SimpleUnits gives an empty per-locale text as None.
      for (const auto& [locale, text] : record.targets)
        pack_targets.push_back({locale, text.empty() ? std::nullopt : std::optional<std::string_view>(text)});
      const std::optional<std::string_view> target =
          record.target ? std::optional<std::string_view>(*record.target) : std::nullopt;
      read.packed = scan->pack(record.source, target, pack_targets, read.projection);
      return;
    }
    const interchange::Unit& unit = read.built->unit;
    if (has_tags(unit)) return;
    for (const auto& t : unit.targets) {
      std::optional<std::string_view> text;
      if (t.has_text) text = t.shares_unit_target ? unit.target.text : t.segment.text;
      pack_targets.push_back({t.locale, text});
    }
    const std::optional<std::string_view> target =
        unit.has_target ? std::optional<std::string_view>(unit.target.text) : std::nullopt;
    read.packed = scan->pack(unit.source.text, target, pack_targets, read.projection);
  }

  // The lines of a spent read that reading into it touches first, asked of memory ahead.
  static void ask_ahead(const Read& read) {
    const char* record = reinterpret_cast<const char*>(&read.record);
    for (std::size_t line = 0; line < sizeof(Record); line += 64) __builtin_prefetch(record + line, 1);
    // The flag of the optional unit, after its room, and the projection's buffer.
    __builtin_prefetch(reinterpret_cast<const char*>(&read.built) + sizeof(read.built) - 1, 1);
    __builtin_prefetch(&read.projection, 1);
  }
  // The lists of a read asked ahead before (ask_ahead), now that it is at hand, and the room of
  // the unit it holds, which is freed as it is read into.
  static void ask_ahead_lists(const Read& read) {
    const Record& record = read.record;
    if (!record.targets.empty()) __builtin_prefetch(record.targets.data(), 1);
    if (!record.extensions.empty()) __builtin_prefetch(record.extensions.data(), 1);
    if (!read.built) return;
    const char* unit = reinterpret_cast<const char*>(&*read.built);
    for (std::size_t line = 0; line < sizeof(tmx::BuiltUnit); line += 64) __builtin_prefetch(unit + line);
  }

  // A read whose items are about to be made was written last by the reading thread, on another
  // core: what making them reads is asked of memory a few units ahead, the read's own lines first
  // and the texts they point at once those are at hand.
  static void ask_ahead_of_items(const Read& read) {
    const char* start = reinterpret_cast<const char*>(&read);
    const char* end = reinterpret_cast<const char*>(&read.projection) + sizeof(read.projection);
    for (const char* line = start; line < end; line += 64) __builtin_prefetch(line);
  }
  static void ask_ahead_texts(const Read& read) {
    const Record& record = read.record;
    __builtin_prefetch(record.unit_id.data());
    __builtin_prefetch(record.source.data());
    if (!record.targets.empty()) __builtin_prefetch(record.targets.data());
    if (!read.projection.empty()) __builtin_prefetch(read.projection.data());
  }
  static void ask_ahead_target(const Read& read) {
    if (!read.record.targets.empty()) __builtin_prefetch(read.record.targets.front().second.data());
  }

  // The next records of `reader`, each complex unit built as soon as it is read. Without the GIL.
  // `batch`, a spent batch or empty, is read into: each of its reads is overwritten in turn, its
  // record read into in place (RecordReader::read_each_into), so that the texts and lists of a
  // spent record and the projection's buffer are used again by the record that takes its room;
  // what is left over past the last record is dropped.
  void read_records(interchange::RecordReader& reader, std::size_t limit, std::vector<Read>& batch) {
    if (batch.empty()) batch.reserve(limit < 1024 ? limit : 1024);
    std::size_t used = 0;
    const auto slot = [&]() -> Record& {
      // A spent read was last touched by the thread that made its items: what reading into the
      // next ones touches first is asked of memory a unit or two ahead.
      if (used + 2 < batch.size()) ask_ahead(batch[used + 2]);
      if (used + 1 < batch.size()) ask_ahead_lists(batch[used + 1]);
      return (used < batch.size() ? batch[used] : batch.emplace_back()).record;
    };
    reader.read_each_into(limit, slot, [&](Record& record) {
      Read& read = batch[used];
      ++used;
      read.texts = UnitTexts::Unscanned;
      read.packed = false;
      read.projection.clear();
      if (record.complex) {
        {
          const xml::FragmentDoc fragment =
              record.element ? xml::FragmentDoc(record.element)
                             : xml::FragmentDoc(fragments, record.markup ? *record.markup : std::string());
          units.build_into(fragment.root(), read.built);
        }
        if (read.built) {
          record.element.reset();
          record.markup.reset();
        }
      } else {
        read.built.reset();
      }
      if (scan) read.texts = texts_of(read);
      if (packing && read.texts == UnitTexts::Marked) pack(read);
    });
    batch.resize(used);
  }

  std::vector<Read> read_batch(interchange::RecordReader& reader, py::handle file, std::size_t limit) {
    return reading_file(file, [&] {
      py::gil_scoped_release release;
      std::vector<Read> batch;
      read_records(reader, limit, batch);
      return batch;
    });
  }

  // Reads the batches of a reader that no one else holds on a thread of its own, a few ahead of
  // the one whose items are being made; a failure reaches the caller where its batch would have.
  // The batches whose items are made come back to the thread to be read into again or freed: it
  // made their texts and units, so freeing them costs the caller nothing and the allocator no
  // lock across threads.
  // Each side wakes the other only when it waits.
  class ReadAhead {
   public:
    ReadAhead(Impl& impl, interchange::RecordReader& reader, std::size_t limit)
        : impl_(impl), reader_(reader), limit_(limit), thread_([this] { run(); }) {}
    ~ReadAhead() {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      room_.notify_one();
      pybind::join_read_ahead(thread_);
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The next batch, empty once the records have ended; `spent`, the batch before it, is taken
    // to be freed by the thread. With the GIL, which it lets go to wait.
    std::vector<Read> next(std::vector<Read>& spent) {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(mutex_);
      if (!spent.empty()) spent_.push_back(std::move(spent));
      spent.clear();
      if (ready_.empty() && !done_) {
        taker_waits_ = true;
        ready_changed_.wait(lock, [&] { return !ready_.empty() || done_; });
        taker_waits_ = false;
      }
      if (ready_.empty()) {
        if (error_) std::rethrow_exception(error_);
        return {};
      }
      std::vector<Read> batch = std::move(ready_.front());
      ready_.pop_front();
      const bool wake = reader_waits_;
      lock.unlock();
      if (wake) room_.notify_one();
      return batch;
    }

   private:
    // Enough to cover a batch whose items cost more than usual, and the time the thread takes
    // to be woken on a busy machine once the caller has taken one; few enough to hold little.
    static constexpr std::size_t kBatchesAhead = 4;

    void run() {
      try {
        // The batches handed back, each read into in turn: a caller that takes several batches
        // while this thread waits hands back as many, and the reading then makes none anew.
        // Past what can be in flight at once, they are freed.
        std::vector<std::vector<Read>> spare;
        for (;;) {
          {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!stop_ && ready_.size() >= kBatchesAhead) {
              reader_waits_ = true;
              room_.wait(lock, [&] { return stop_ || ready_.size() < kBatchesAhead; });
              reader_waits_ = false;
            }
            if (stop_) return;
            for (auto& handed : spent_) spare.push_back(std::move(handed));
            spent_.clear();
          }
          std::vector<Read> batch;
          if (!spare.empty()) {
            batch = std::move(spare.back());
            spare.pop_back();
          }
          while (spare.size() > kBatchesAhead) spare.pop_back();
          impl_.read_records(reader_, limit_, batch);
          const bool last = batch.empty();
          bool wake;
          {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!last) ready_.push_back(std::move(batch));
            done_ = last;
            wake = taker_waits_;
          }
          if (wake) ready_changed_.notify_one();
          if (last) return;
        }
      } catch (...) {
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          error_ = std::current_exception();
          done_ = true;
        }
        ready_changed_.notify_one();
      }
    }

    Impl& impl_;
    interchange::RecordReader& reader_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_changed_;  // the caller waits here for a batch
    std::condition_variable room_;           // the thread waits here for room
    std::deque<std::vector<Read>> ready_;
    std::vector<std::vector<Read>> spent_;  // handed back, for the thread to read into again or free
    bool taker_waits_ = false;
    bool reader_waits_ = false;
    bool done_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: started once the rest is ready
  };

  // Every remaining item into `out`, `after_batch` called after each batch.
  void read_all(interchange::RecordReader& reader, py::handle file, std::size_t limit, const Out& out,
                const std::function<void()>& after_batch) {
    const pybind::Busy hold(busy, "TMX units are being read by another caller");
    if (ended) return;
    if (ahead) throw py::value_error(kReadAhead);
    reader.keep_elements();
    // Made before the reading thread starts, and dropped once it has ended.
    struct Scan {
      Impl& impl;
      ~Scan() {
        impl.scan.reset();
        impl.packing = false;
      }
    } scanning{*this};
    if (out.watch != nullptr) scan = out.watch->text_scan();
    packing = scan && out.projected != nullptr && scan->packs();
    // A whole document's records: their fresh memory is made ready on another thread.
    const ArenaAhead arenas;
    ReadAhead ahead(*this, reader, limit);
    std::vector<Read> batch;
    for (;;) {
      batch = reading_file(file, [&] { return ahead.next(batch); });
      if (batch.empty()) break;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i + 4 < batch.size()) ask_ahead_of_items(batch[i + 4]);
        if (i + 2 < batch.size()) ask_ahead_texts(batch[i + 2]);
        if (i + 1 < batch.size()) ask_ahead_target(batch[i + 1]);
        add(batch[i], out);
      }
      after_batch();
    }
    ended = true;
    if (held.empty()) return;
    release(out);
    after_batch();
  }

  void add(Read& read, const Out& out) {
    const Record& record = read.record;
    Entry entry;
    if (!record.complex) {
      groups.end();
      py::object id = to_str(record.unit_id);
      py::object unit = simple.build(record, id);
      entry = {std::move(id), std::move(unit), read.texts, read.packed, read.projection};
      entry.owned = true;
    } else if (read.built) {
      units.settle(*read.built, groups);
      const interchange::Unit& unit = read.built->unit;
      // The extractor learns of each target locale a unit names, as its own reading would.
      for (const auto& target : unit.targets)
        if (registered.insert(target.locale).second) register_target(records.shared_text(target.locale));
      py::object id = to_str(record.unit_id);
      py::object data = records.data(unit, record.unit_id, id);
      entry = {std::move(id), std::move(data), read.texts, read.packed, read.projection};
      entry.owned = true;
    } else {
      const py::tuple item = element_unit(record_tuple(record, true));
      entry = {item[0], item[1]};
      pybind::settle_built(entry.second.ptr());
    }
    if (auto variant = groups.take_completion(); variant && groups.completion_group() < first_forms.size())
      complete_plural_root(held[first_forms[groups.completion_group()]].second, *variant);
    if (!groups.any_open()) {
      release(out);
      out.put(entry);
    } else {
      if (groups.opened()) {
        if (groups.restarted()) release(out);
        first_forms.push_back(held.size());
      }
      // Its Read goes back to the reading thread before the entry is put.
      if (entry.packed) entry.kept.assign(entry.projection);
      entry.projection = {};
      held.push_back(std::move(entry));
    }
  }

  // Reads the next batch into `out`; false once the records had ended and nothing was held.
  bool read(interchange::RecordReader& reader, py::handle file, std::size_t limit, const Out& out) {
    const pybind::Busy hold(busy, "TMX units are being read by another caller");
    if (ended) return false;
    if (ahead) throw py::value_error(kReadAhead);
    reader.keep_elements();
    std::vector<Read> batch = read_batch(reader, file, limit);
    if (batch.empty()) {
      ended = true;
      if (held.empty()) return false;
      release(out);
      return true;
    }
    for (Read& read : batch) add(read, out);
    return true;
  }

  // As read(), the records read on a thread of their own a few batches ahead (ReadAhead), which
  // runs until the records end or stop_ahead(); `reader` must not be touched by anyone else
  // meanwhile.
  bool read_ahead(interchange::RecordReader& reader, py::handle file, std::size_t limit, const Out& out) {
    const pybind::Busy hold(busy, "TMX units are being read by another caller");
    if (ended) return false;
    if (!ahead) {
      // Records read ahead and dropped by a stop cannot be read again.
      if (ahead_reader != nullptr) throw py::value_error(kReadAhead);
      reader.keep_elements();
      ahead_reader = &reader;
      ahead = std::make_unique<ReadAhead>(*this, reader, limit);
    } else if (ahead_reader != &reader) {
      throw py::value_error(kReadAhead);
    }
    std::vector<Read> batch = reading_file(file, [&] { return ahead->next(ahead_spent); });
    if (batch.empty()) {
      ended = true;
      stop_ahead();
      if (held.empty()) return false;
      release(out);
      return true;
    }
    for (Read& read : batch) add(read, out);
    // Kept until the next batch is asked for: the entries held back point into it no longer,
    // and the reading thread frees it.
    ahead_spent = std::move(batch);
    return true;
  }

  void stop_ahead() {
    ahead.reset();
    ahead_spent.clear();
  }

  static constexpr const char* kReadAhead = "TMX units are being read ahead by another reading";
  // Last, so that the reading thread is stopped before anything it uses goes.
  std::vector<Read> ahead_spent;
  interchange::RecordReader* ahead_reader = nullptr;
  std::unique_ptr<ReadAhead> ahead;
};

TmxItems::TmxItems(const py::object& extractor)
    : impl_(std::make_unique<Impl>(extractor, pybind::require_model_classes(), options_of(extractor))) {}

TmxItems::TmxItems(const py::object& extractor, bool runtime, bool inline_, const py::object& syntaxes)
    : TmxItems(extractor) {
  Impl& d = *impl_;
  d.own_watch.emplace(runtime, inline_, false, syntaxes, d.noted);
  d.scan = d.own_watch->text_scan();
  d.packing = d.scan && d.scan->packs();
}

TmxItems::~TmxItems() = default;

py::object TmxItems::read(interchange::RecordReader& reader, py::handle file, std::size_t limit, bool ahead) {
  Impl& d = *impl_;
  py::list out;
  Impl::Out to{out.ptr(), nullptr};
  if (d.own_watch) {
    d.unsettled = py::list();
    to.list_watch = &*d.own_watch;
    to.unsettled = d.unsettled.ptr();
  }
  // The copies settling makes hold no cycles; the collector would only rescan the batch.
  const pybind::CollectorPause pause;
  const bool more = ahead ? d.read_ahead(reader, file, limit, to) : d.read(reader, file, limit, to);
  if (d.own_watch && PyList_SetSlice(d.noted.ptr(), 0, PyList_GET_SIZE(d.noted.ptr()), nullptr) != 0)
    throw py::error_already_set();
  if (!more) return py::none();
  return out;
}

py::list TmxItems::unsettled() const { return impl_->unsettled; }

bool TmxItems::reads_ahead() const { return impl_->ahead != nullptr; }

void TmxItems::stop_ahead() { impl_->stop_ahead(); }

bool TmxItems::read_into(interchange::RecordReader& reader, py::handle file, std::size_t limit, const py::dict& data,
                         UnsettledUnits* watch, PyObject* repeats) {
  return impl_->read(reader, file, limit, Impl::Out{nullptr, data.ptr(), watch, repeats});
}

void TmxItems::read_all_into(interchange::RecordReader& reader, py::handle file, std::size_t limit,
                             const py::dict& data, UnsettledUnits* watch, PyObject* repeats,
                             const std::function<void()>& after_batch,
                             std::vector<py::object>* projected) {
  impl_->read_all(reader, file, limit, Impl::Out{nullptr, data.ptr(), watch, repeats, projected}, after_batch);
}

namespace {

void bind_tmx_items(py::module_& m) {
  pybind::NativeClass<TmxItems>(m, "TmxUnits",
                                "The units of a TMX extractor's reader, built natively; read through "
                                "Reader.read_units.")
      .def(py::init<const py::object&>(), py::arg("extractor"))
      .def(py::init<const py::object&, bool, bool, const py::object&>(), py::arg("extractor"),
           py::arg("runtime_placeholders"), py::arg("inline_placeholders"), py::arg("placeholder_syntaxes"))
      .def("unsettled", &TmxItems::unsettled,
           "Where in the last batch read the units stand that were left as read, for the reader "
           "projection (a TmxUnits made with placeholder options).");
  m.def("_arena_ahead", [] { return py::make_tuple(ArenaAhead::active(), ArenaAhead::taken()); },
        "Whether arenas are made ahead now, and how many the host took from those made ahead.");
}

VARNU_INTERCHANGE_BINDING(bind_tmx_items);

}  // namespace

}  // namespace varnu::pyinterchange
