#pragma once
// The unit ids one PO reading pass hands out. Two entries may prefer the same id; the registry
// gives the preferred id the first time and the id with "#" and a counter (2, 3, ...) after.
// Past a bound the ids move from memory into a temporary SQLite database, so a file with any
// number of entries is read in bounded memory. The database and its directory are removed when
// the registry is released or destroyed.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/spool/sqlite_spool.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnu::po {

// The most ids, and the most UTF-8 bytes of ids, held in memory.
inline constexpr std::size_t kIdMemoryCount = 4096;
inline constexpr std::size_t kIdMemoryBytes = 2097152;

// Past the move, new ids wait in memory under the same bounds and go to the database a batch at a
// time, many rows per statement: running a statement costs about as much as the row it writes. A
// fixed bit filter of the ids in the database answers most "is it there?" questions without a
// lookup, in the same bounded memory whatever the file's size.
inline constexpr std::size_t kIdFilterBytes = 1048576;

// Ids of the form "po-" and an entry number, which the numbering of entries hands out in ascending
// order, are kept as runs of consecutive numbers rather than as texts, at most this many runs: a
// catalogue whose entries all have a context then costs a few bytes, not a row each. Past the
// bound they are kept as texts like any other id.
inline constexpr std::size_t kNumberedRuns = 65536;

inline constexpr const char* kIdDirectoryPrefix = "varnu-po-ids-";
inline constexpr const char* kIdDatabaseName = "ids.sqlite3";

// A failure of the spill database or its directory.
class RegistryError : public varnu::Error {
 public:
  explicit RegistryError(std::string message) : varnu::Error(varnu::ErrorCode::Resource, std::move(message)) {}
};

// A set of ids with a counter each, for a registry that never spills: open addressing over one
// text arena, so a registration costs a probe and an append, not a node of its own.
class IdTable {
 public:
  // The counter of `value`, or null when it is not in the table.
  std::uint64_t* find(std::string_view value) noexcept;
  // Adds `value` with the counter 2; false when it was there already.
  bool add(std::string_view value);
  void clear() noexcept;

 private:
  struct Item {
    std::size_t offset;
    std::size_t size;
    std::uint64_t next;
    std::uint64_t hash;
  };
  // A slot holds the hash's top half and the item's index plus one; 0 is empty.
  std::uint64_t* probe(std::string_view value, std::uint64_t hash) noexcept;
  void grow();

  std::string arena_;
  std::vector<Item> items_;
  std::vector<std::uint64_t> slots_;
};

// The numbers of "po-" ids registered by the numbering, as ascending runs of consecutive numbers.
class NumberRuns {
 public:
  bool contains(std::uint64_t number) const noexcept;
  // Adds `number`, which must lie above every number added so far; false (nothing added) when it
  // does not or when the runs are full.
  bool add(std::uint64_t number);
  void clear() noexcept;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;  // first and last of each run
};

// The number of an id that is "po-" followed by a number in its canonical decimal form; false
// for any other id.
bool numbered_id(std::string_view value, std::uint64_t& number) noexcept;

// Where the ids go past the memory bounds: into the spill database, or nowhere else when the
// caller keeps the whole document in memory anyway (the ids handed out are the same).
enum class IdStorage { kSpill, kMemory };

class UnitIdRegistry {
 public:
  // `temporary_root` is the directory the spill directory is made in.
  explicit UnitIdRegistry(std::string temporary_root, IdStorage storage = IdStorage::kSpill);
  ~UnitIdRegistry();
  UnitIdRegistry(const UnitIdRegistry&) = delete;
  UnitIdRegistry& operator=(const UnitIdRegistry&) = delete;

  std::string unique(const std::string& preferred);
  // unique(preferred), without a copy where that is `preferred` itself: true then; false with
  // the id in `other`.
  bool unique_or_preferred(const std::string& preferred, std::string& other);
  // unique("po-" + number), for the numbering of entries, which asks in ascending order.
  std::string unique_numbered(std::uint64_t number);

  // Closes the database and removes its directory; the registry is empty in memory afterwards.
  // A failure is raised after the directory removal was attempted.
  void release();

  bool spilled() const noexcept { return db_ != nullptr; }
  const std::string& directory() const noexcept { return directory_.path(); }

 private:
  bool insert(const std::string& value);
  // insert() of an id that is not registered as a number.
  bool insert_text(const std::string& value);
  // Whether `value` is registered as a text (not as a number of `numbered_`).
  bool has_text(const std::string& value);
  // Registers `value`, which is in neither store, as a text with the next suffix `next`.
  void add_text(const std::string& value, std::uint64_t next);
  // Whether `value` is registered as a number: it then moves to the texts with the next suffix
  // 3 and 2 is returned through `suffix`.
  bool take_numbered(const std::string& value, std::uint64_t& suffix);
  std::uint64_t next_suffix(const std::string& value);
  void spill();
  bool stored(const std::string& value);
  void flush();
  void finalize_statements() noexcept;

  std::string root_;
  IdStorage storage_;
  IdTable all_;  // IdStorage::kMemory: every id
  std::unordered_map<std::string, std::uint64_t> ids_;
  std::size_t id_bytes_ = 0;
  // Numbered ids; used once the ids are past the memory tier (or kept in memory anyway), so that
  // the move to the database happens where it would without them.
  NumberRuns numbered_;
  std::size_t numbered_texts_ = 0;  // ids registered as texts that spell a numbered id
  spool::TemporaryDirectory directory_;
  sqlite3* db_ = nullptr;
  // Ids registered since the move and not yet written, with their next suffixes.
  std::unordered_map<std::string, std::uint64_t> pending_;
  std::size_t pending_bytes_ = 0;
  std::vector<std::uint64_t> filter_;  // bits of the ids written to the database
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* insert_rows_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

}  // namespace varnu::po
