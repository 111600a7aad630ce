#pragma once
// The PO export spool: the entries of one output file, kept while the units are read so that the
// header (which depends on every unit) can be written first. They are held in memory up to a
// byte budget and move to a SQLite database on disk past it, so a document of any size is written
// with bounded memory and one that fits opens no database. Plural forms gather into one entry at
// the place of their group's first form. Reading back decides each form's msgstr index for the
// output's plural count.

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/formats/po/unit_ids.hpp"
#include "core/formats/po/writer.hpp"
#include "core/spool/sqlite_spool.hpp"

namespace varnu::po::write {

inline constexpr int kSingularEntry = 0;
inline constexpr int kPluralEntry = 1;
inline constexpr std::string_view kSpoolPrefix = "varnu-po-export-";
// The bytes of entries a spool holds in memory before it moves them to its database.
inline constexpr std::size_t kSpoolMemoryBytes = std::size_t{16} << 20;

// The entries of a file in memory: each entry's fields packed one after another in blocks of
// text that many entries share, its key and its plural group found through open addressing, so
// that an entry costs a copy of its texts and no allocation of its own.
class EntryTable {
 public:
  static constexpr std::uint32_t kNoForm = 0xFFFFFFFFu;

  // One plural form, in the order of its group's forms.
  struct Form {
    const char* target = nullptr;  // then its category's text
    std::uint32_t target_size = 0;
    std::uint32_t category_size = 0;
    std::uint64_t gettext = 0;
    std::uint64_t suffix = 0;
    std::uint32_t next = kNoForm;
    bool has_category = false;
    bool has_gettext = false;
    bool has_suffix = false;

    std::string_view target_text() const noexcept { return {target, target_size}; }
    std::optional<std::string_view> category_text() const noexcept {
      if (!has_category) return std::nullopt;
      return std::string_view(target + target_size, category_size);
    }
    std::optional<std::uint64_t> gettext_index() const noexcept {
      return has_gettext ? std::optional<std::uint64_t>(gettext) : std::nullopt;
    }
    std::optional<std::uint64_t> suffix_index() const noexcept {
      return has_suffix ? std::optional<std::uint64_t>(suffix) : std::nullopt;
    }
  };

  struct Entry {
    const char* record = nullptr;
    std::uint64_t key_hash = 0;
    std::uint32_t late_plural_source = 0;  // 1 + its index in late_sources_, 0 for none
    int kind = 0;
    bool obsolete = false;
  };

  // Copies the entry's fields (`group_key` for a plural entry); its key must be new.
  void add(const ExportEntry& entry, std::string_view group_key, std::string_view base_target, int kind,
           std::uint64_t key_hash);
  // A form of the plural entry `entry`, which may still wait to be added.
  void add_form(std::size_t entry, std::optional<std::uint64_t> gettext_index,
                std::optional<std::string_view> category, std::optional<std::uint64_t> suffix_index,
                std::string_view target);
  bool holds_key(const std::optional<std::string>& msgctxt, std::string_view msgid, std::uint64_t hash) const;
  void prefetch_key(std::uint64_t hash) const noexcept;
  // The entry of a plural group, or false.
  bool find_group(std::string_view group_key, std::size_t& entry);
  bool has_plural_source(std::size_t entry) const;
  void set_plural_source(std::size_t entry, std::string_view plural_source);

  std::size_t size() const noexcept { return entries_.size(); }
  const Entry& entry(std::size_t at) const noexcept { return entries_[at]; }
  const Form& form(std::uint32_t at) const noexcept { return forms_[at]; }
  std::uint32_t first_form(std::size_t entry) const noexcept {
    return entry < chains_.size() ? chains_[entry].first : kNoForm;
  }
  // Fills `out` (buffers reused) with the entry's fields; `group_key` and `base_target` view the
  // table's copies. Its msgstr_plural and plural are left to the caller.
  void read(std::size_t at, ExportEntry& out, std::string_view& group_key, std::string_view& base_target) const;
  // What the table holds, as its allocations count it.
  std::size_t bytes() const noexcept { return bytes_; }
  void clear() noexcept;

 private:
  char* allocate(std::size_t size);
  void grow_keys();

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t free_size_ = 0;
  std::vector<Entry> entries_;
  std::vector<Form> forms_;
  struct Chain {
    std::uint32_t first = kNoForm;
    std::uint32_t last = kNoForm;
  };
  std::vector<Chain> chains_;  // the forms of each entry, by entry index
  std::vector<std::string> late_sources_;
  std::vector<std::uint64_t> key_slots_;  // the hash's top half and the entry's index plus one; 0 is empty
  IdTable groups_;                        // group key to entry index
  std::size_t bytes_ = 0;
};

class ExportSpool {
 public:
  // A new spool; its database, when the entries outgrow `memory_budget` bytes, goes in a
  // directory of its own under `temporary_root` ("/tmp" when empty).
  explicit ExportSpool(const std::string& temporary_root, std::size_t memory_budget = kSpoolMemoryBytes);
  ~ExportSpool();
  ExportSpool(const ExportSpool&) = delete;
  ExportSpool& operator=(const ExportSpool&) = delete;

  void add_singular(std::string_view unit_id, const UnitInput& unit);
  void add_plural(std::string_view base_id, std::string_view unit_id, const UnitInput& unit);
  // Commits every add.
  void finish();

  // Starts the one pass over the entries. `category_indexes` is the output locale's category to
  // msgstr index map, in its order (empty when forms are placed by explicit index and suffix).
  void start_entries(std::optional<std::uint64_t> nplurals,
                     std::vector<std::pair<std::string, std::uint64_t>> category_indexes);
  // The next entry in document order, or false after the last.
  bool next_entry(ExportEntry& out);

  // Closes the database, then removes the directory (also when the close failed); raises the
  // first failure. Idempotent.
  void close();
  // The database's directory, empty while the entries are held in memory.
  const std::string& directory() const noexcept { return directory_.path(); }

 private:
  // A side table (flags, references, plural forms) read in its key order beside the entries:
  // each entry takes the rows that carry its sequence, so reading back runs no query per entry.
  struct SideCursor {
    int which = 0;
    bool started = false;
    bool done = false;
    std::int64_t sequence = 0;  // the entry sequence of the current row
  };

  // An entry whose row waits for the next batch insert.
  struct PendingEntry {
    ExportEntry entry;
    std::string group_key;  // for a plural entry
    std::string base_target;
    std::int64_t sequence = 0;
    std::uint64_t key_hash = 0;  // of its context and msgid
    int kind = 0;
    // A singular entry waits with its key not yet looked up: the looks of a batch run together
    // (settle_keys), by when the filter's lines they need have been fetched, so their memory
    // accesses overlap instead of stalling each add. A taken key then renames the entry as it
    // would have been renamed at once.
    bool key_waits = false;
    bool marker = false;           // whether the entry may carry a unit-id marker
    std::size_t comment_size = 0;  // its comment before the marker
    std::string identity;          // what the marker, and a context made for it, name
  };

  // Takes an entry whose checks have passed (its fields are moved out); its row goes in with
  // the next batch, its flags and references at once.
  std::int64_t insert_entry(ExportEntry& entry, const std::string_view* group_key, int kind,
                            std::string_view base_target, std::uint64_t key_hash);
  // The entry of `entry_id` with a context and msgid that no entry of the file has yet, its
  // unit-id marker naming `identity_id`; `key_hash` is set to the hash of that key.
  ExportEntry keyed_entry(std::string_view entry_id, const UnitInput& unit, std::string_view identity_id,
                          std::uint64_t& key_hash);
  // Gives the entry a context made from `identity` when its key (whose hash is `hash`) is taken;
  // the final key's hash. The entries that count are those stored and the first `pending` waiting.
  std::uint64_t unique_key(ExportEntry& entry, std::string_view identity, std::uint64_t hash, std::size_t pending);
  std::uint64_t renamed_key(ExportEntry& entry, std::string_view identity, std::size_t pending);
  bool key_taken(const std::optional<std::string>& msgctxt, std::string_view msgid, std::uint64_t hash,
                 std::size_t pending);
  // Looks up the keys of the waiting entries that wait for it, in their order.
  void settle_keys();
  void insert_side_rows(std::int64_t sequence, const ExportEntry& entry);
  void bind_entry(sqlite3_stmt* st, int first, const PendingEntry& pending);
  // Writes the waiting rows; every read of `entries` comes after it.
  void flush_entries();
  void write_rows(const PendingEntry* rows, std::size_t count);
  void insert_form(std::int64_t sequence, std::int64_t form_sequence, std::optional<std::uint64_t> gettext_index,
                   std::optional<std::string_view> category, std::optional<std::uint64_t> suffix_index,
                   std::string_view target);
  void check_open() const;
  // The key's place in the filter, or in the table while the entries are in memory, is fetched
  // while the entry is built.
  void prefetch_key(std::uint64_t hash) const noexcept {
    if (db_ == nullptr) {
      table_.prefetch_key(hash);
    } else {
      keys_seen_.prefetch(hash);
    }
  }
  // Opens the database and moves the entries held in memory into it; the spool goes on there.
  void spill();
  void open_database();
  void spill_if_over() {
    if (db_ == nullptr && table_.bytes() > memory_budget_) spill();
  }
  bool next_memory_entry(ExportEntry& out);
  // Readies the msgstr slots of a plural entry (the locale's categories, index 0 for the base
  // target); the bytes of its translations so far.
  std::size_t plural_slots(std::string_view base_target, ExportEntry& out);
  // Places one plural form's target in `out`, as the output's plural count and categories say.
  void place_form(std::optional<std::uint64_t> gettext_index, std::optional<std::string_view> category,
                  std::optional<std::uint64_t> suffix_index, std::string_view target, ExportEntry& out,
                  std::size_t& total);
  // The waiting entry of `sequence`, or null when its row is written.
  PendingEntry* pending_entry(std::int64_t sequence);
  const PendingEntry* pending_group(std::string_view base_id) const;
  void plural_translations(std::int64_t sequence, std::string_view base_target, ExportEntry& out);
  sqlite3_stmt* statement(int which);
  void advance(SideCursor& side);
  // True when the current row of `side` belongs to entry `sequence`, after stepping over rows of
  // earlier entries.
  bool side_at(SideCursor& side, std::int64_t sequence);

  std::string temporary_root_;
  std::size_t memory_budget_;
  EntryTable table_;
  std::size_t read_at_ = 0;  // the next entry of the table to read back
  bool closed_ = false;
  spool::TemporaryDirectory directory_;
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  std::vector<PendingEntry> pending_;
  std::size_t pending_count_ = 0;
  std::size_t pending_bytes_ = 0;
  std::int64_t entry_sequence_ = 0;
  std::int64_t form_sequence_ = 0;
  // The plural group added last: the forms of a group usually follow each other, and then
  // neither the group lookup nor the plural-source update needs the database.
  std::string last_group_;
  std::int64_t last_group_sequence_ = 0;
  bool last_group_has_plural_source_ = false;
  SideCursor flags_, occurrences_, forms_;
  // The plural groups already stored, as a fixed-size filter: a group it has never held is new
  // without asking the database, as most first forms are. A false "maybe" only costs the query,
  // and its size does not grow with the document.
  class GroupFilter {
   public:
    bool may_hold(std::string_view key) const;
    void add(std::string_view key);

   private:
    std::vector<bool> bits_ = std::vector<bool>(std::size_t{1} << 20);
  };
  GroupFilter groups_seen_;
  // The keys (context and msgid) of the entries stored, as a fixed-size filter in front of the
  // database, which answers its "maybe" (through an index once it has been asked a few times).
  class KeyFilter {
   public:
    KeyFilter();
    void prefetch(std::uint64_t hash) const noexcept;
    // Sets the key's bits; true when they were all set already ("maybe held").
    bool add(std::uint64_t hash) noexcept;

   private:
    const std::uint64_t* line(std::uint64_t hash) const noexcept;
    struct Free {
      void operator()(std::uint64_t* words) const noexcept { std::free(words); }
    };
    std::unique_ptr<std::uint64_t[], Free> words_;
  };
  KeyFilter keys_seen_;
  // The first waiting entry whose key may not have been looked up yet (see PendingEntry).
  std::size_t settled_ = 0;
  int key_scans_ = 0;
  bool key_index_ = false;
  std::optional<std::uint64_t> nplurals_;
  std::vector<std::pair<std::string, std::uint64_t>> categories_;
};

}  // namespace varnu::po::write
