#pragma once
// The PO export spool: the entries of one output file on disk while the units are read, so that
// the header (which depends on every unit) can be written first and a document of any size is
// written with bounded memory. Plural forms gather into one entry at the place of their group's
// first form. Reading back decides each form's msgstr index for the output's plural count.

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/formats/po/writer.hpp"
#include "core/spool/sqlite_spool.hpp"

namespace varnu::po::write {

inline constexpr int kSingularEntry = 0;
inline constexpr int kPluralEntry = 1;
inline constexpr std::string_view kSpoolPrefix = "varnu-po-export-";

class ExportSpool {
 public:
  // A new spool in a directory of its own under `temporary_root` ("/tmp" when empty).
  explicit ExportSpool(const std::string& temporary_root);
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

  // Takes an entry whose checks have passed (its fields are swapped out); its row goes in with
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
  // The waiting entry of `sequence`, or null when its row is written.
  PendingEntry* pending_entry(std::int64_t sequence);
  const PendingEntry* pending_group(std::string_view base_id) const;
  void plural_translations(std::int64_t sequence, std::string_view base_target, ExportEntry& out);
  sqlite3_stmt* statement(int which);
  void advance(SideCursor& side);
  // True when the current row of `side` belongs to entry `sequence`, after stepping over rows of
  // earlier entries.
  bool side_at(SideCursor& side, std::int64_t sequence);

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
