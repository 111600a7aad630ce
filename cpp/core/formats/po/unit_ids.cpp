/*
 * Hands out ids that are unique within one registry: the preferred text on first use, later that
 * text with "#2", "#3" and so on. A request tries to insert the text and, when it is taken, asks
 * the base entry for its next suffix until a candidate goes in. Texts live in one hash table, or
 * in a map that moves to a temporary SQLite database once it outgrows its limits; new texts then
 * wait in a pending batch until it is flushed. Ids of the form "po-" and a number can instead be
 * held as runs of numbers, so each lookup has to consider both forms.
 */
#include "core/formats/po/unit_ids.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <system_error>
#include <vector>

#include "core/spool/sqlite_spool.hpp"

namespace varnu::po {

namespace {

// The message is copied out of `db` before the throw, so a handler may close the connection. A
// null `db` is what SQLite leaves when it could not allocate the connection at all.
[[noreturn]] void fail(sqlite3* db, const char* what) {
  throw RegistryError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(db, sql);
  return stmt;
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so `value` must stay alive and
// unchanged until the statement has been stepped. A later step needs a fresh binding first. The
// length is passed, so the text is not cut at a NUL byte.
void bind_text(sqlite3_stmt* stmt, int at, const std::string& value) {
  sqlite3_bind_text(stmt, at, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
}

constexpr const char* kInsert = "INSERT INTO ids (value, next_suffix) VALUES (?, ?)";
// Rows written per statement: the fixed cost of running a statement is most of a row's.
constexpr std::size_t kRowsPerInsert = 128;

// Row r, counted from 0, takes parameters 2r + 1 (value) and 2r + 2 (suffix); flush binds by this
// numbering.
std::string insert_rows(std::size_t rows) {
  std::string sql = "INSERT INTO ids (value, next_suffix) VALUES (?, ?)";
  for (std::size_t i = 1; i < rows; ++i) sql += ", (?, ?)";
  return sql;
}

constexpr const char* kSelect = "SELECT next_suffix FROM ids WHERE value = ?";
// The parameters run the other way round from kInsert: the suffix is 1, the value is 2.
constexpr const char* kUpdate = "UPDATE ids SET next_suffix = ? WHERE value = ?";

// A power of two lets filter_mark pick a word by masking the hash.
constexpr std::uint64_t kFilterWords = kIdFilterBytes / 8;
static_assert((kFilterWords & (kFilterWords - 1)) == 0, "the filter's size is a power of two");

// The filter's mark of a value: two bits in one word, so a test or a mark touches one cache line.
struct FilterMark {
  std::size_t word;
  std::uint64_t bits;
};

FilterMark filter_mark(const std::string& value) {
  const std::uint64_t h = std::hash<std::string>{}(value);
  // The word comes from the low bits of `h` and the two bit positions from this remixed number, so
  // values that share a word still tend to differ in their bits. Both positions may coincide,
  // which leaves one bit set and only makes the mark less selective.
  std::uint64_t mix = (h ^ (h >> 31)) * 0x9E3779B97F4A7C15ULL;
  mix ^= mix >> 29;
  return {static_cast<std::size_t>(h & (kFilterWords - 1)),
          (std::uint64_t{1} << (mix & 63)) | (std::uint64_t{1} << ((mix >> 6) & 63))};
}

// The first eight bytes of `value`, zero-padded, as a number that orders like the bytes: most
// comparisons of a sort in the table's key order are settled by it.
std::uint64_t order_prefix(const std::string& value) noexcept {
  // "ab" becomes 0x6162000000000000. Padding makes "a" and "a" followed by a NUL equal here, so a
  // tie has to be settled by comparing the whole strings.
  unsigned char bytes[8] = {};
  std::memcpy(bytes, value.data(), std::min<std::size_t>(value.size(), 8));
  std::uint64_t prefix = 0;
  for (const unsigned char b : bytes) prefix = prefix << 8 | b;
  return prefix;
}

std::uint64_t hash_of(std::string_view value) noexcept {
  const std::uint64_t h = std::hash<std::string_view>{}(value);
  return h | (std::uint64_t{1} << 63);  // never a zero top half, so a used slot is never 0
}

}  // namespace

// Linear probing: returns the slot that holds `value`, or the empty slot where it would go. The
// table must not be empty, and at least one slot must be 0 or the loop would not end; add keeps
// both true by growing first.
std::uint64_t* IdTable::probe(std::string_view value, std::uint64_t hash) noexcept {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = hash >> 32;
  for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
    std::uint64_t& slot = slots_[at];
    if (slot == 0) return &slot;
    // A slot holds the hash's upper 32 bits above the item's position plus one. Equal tags only
    // save most text comparisons; the text itself decides.
    if ((slot >> 32) == tag) {
      const Item& item = items_[(slot & 0xFFFFFFFFu) - 1];
      if (std::string_view(arena_.data() + item.offset, item.size) == value) return &slot;
    }
  }
}

// The pointer leads to the value's next suffix inside `items_`, so it holds only until the next
// add or clear, which may move or free the items.
std::uint64_t* IdTable::find(std::string_view value) noexcept {
  if (slots_.empty()) return nullptr;
  const std::uint64_t slot = *probe(value, hash_of(value));
  return slot == 0 ? nullptr : &items_[(slot & 0xFFFFFFFFu) - 1].next;
}

bool IdTable::add(std::string_view value) {
  // Keeps the table at most three quarters full: with 1024 slots, the add that finds 768 items
  // doubles it. It must come before probe, whose returned slot would be stale after a rebuild. An
  // empty table grows here on its first add.
  if ((items_.size() + 1) * 4 > slots_.size() * 3) grow();
  const std::uint64_t hash = hash_of(value);
  std::uint64_t* slot = probe(value, hash);
  if (*slot != 0) return false;
  if (items_.size() >= 0xFFFFFFFFu) throw std::length_error("too many PO unit IDs");
  // The offset is the arena's size before the text is appended, so this must precede the append.
  // The 2 is the suffix that the first repeat will get.
  items_.push_back(Item{arena_.size(), value.size(), 2, hash});
  arena_.append(value);
  *slot = (hash & 0xFFFFFFFF00000000ULL) | items_.size();
  return true;
}

void IdTable::grow() {
  slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    // The whole hash is kept in the item because a slot has only its upper half, while the
    // position comes from the lower bits. The items are distinct, so an empty slot is all that has
    // to be found.
    const std::uint64_t hash = items_[i].hash;
    std::size_t at = static_cast<std::size_t>(hash) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = (hash & 0xFFFFFFFF00000000ULL) | (i + 1);
  }
}

void IdTable::clear() noexcept {
  // Swapping with empty temporaries gives the memory back, which clear() would not promise. The
  // table can be used again: find sees no slots and add starts over.
  std::string().swap(arena_);
  std::vector<Item>().swap(items_);
  std::vector<std::uint64_t>().swap(slots_);
}

bool NumberRuns::contains(std::uint64_t number) const noexcept {
  // The last run that starts at or below `number`.
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), number,
                                      [](std::uint64_t n, const auto& run) { return n < run.first; });
  return after != runs_.begin() && number <= std::prev(after)->second;
}

// Runs stay sorted and disjoint because only numbers above the last one are taken: 1, 2, 3, 7 give
// the runs 1-3 and 7-7, and a later 5 is refused although it is absent. So false means "not
// recorded here", not "already present", and the caller must then go through the text path.
bool NumberRuns::add(std::uint64_t number) {
  if (!runs_.empty()) {
    auto& last = runs_.back();
    if (number <= last.second) return false;
    if (number == last.second + 1) {
      last.second = number;
      return true;
    }
  }
  if (runs_.size() >= kNumberedRuns) return false;
  runs_.emplace_back(number, number);
  return true;
}

void NumberRuns::clear() noexcept { std::vector<std::pair<std::uint64_t, std::uint64_t>>().swap(runs_); }

// Accepts just the spelling that unique_numbered produces, so a text and its number match one to
// one: "po-7" and "po-0" pass, "po-07" and "po-" do not. `number` is left alone on failure.
bool numbered_id(std::string_view value, std::uint64_t& number) noexcept {
  constexpr std::size_t kMaxDigits = 20;  // of the largest 64-bit number
  if (value.size() < 4 || value.size() > 3 + kMaxDigits || value.compare(0, 3, "po-") != 0) return false;
  const std::string_view digits = value.substr(3);
  if (digits.size() > 1 && digits[0] == '0') return false;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot wrap: 18446744073709551615 passes, and a last digit
    // of 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  number = n;
  return true;
}

UnitIdRegistry::UnitIdRegistry(std::string temporary_root, IdStorage storage)
    : root_(std::move(temporary_root)), storage_(storage) {}

UnitIdRegistry::~UnitIdRegistry() {
  try {
    release();
  } catch (...) {
    // Nothing more can be done from a destructor; the removal was attempted.
  }
}

std::string UnitIdRegistry::unique(const std::string& preferred) {
  std::string other;
  return unique_or_preferred(preferred, other) ? preferred : other;
}

// Returns true when `preferred` itself was free, and leaves `other` untouched then. Otherwise
// `other` receives the suffixed id. Candidates are registered like any text, so with "a" and "a#2"
// taken, a second "a" tries "a#2", fails, and becomes "a#3".
bool UnitIdRegistry::unique_or_preferred(const std::string& preferred, std::string& other) {
  if (insert(preferred)) return true;
  while (true) {
    std::string candidate = preferred;
    candidate.push_back('#');
    candidate.append(std::to_string(next_suffix(preferred)));
    if (insert(candidate)) {
      other = std::move(candidate);
      return false;
    }
  }
}

// Numbers are recorded as runs only in the two states where next_suffix can turn one back into a
// text entry; while spillable ids are still in the map, the text path is used. numbered_.add must
// stay the last test, since it records the number and a text with the same spelling has to be
// ruled out first.
std::string UnitIdRegistry::unique_numbered(std::uint64_t number) {
  char digits[20];
  const char* const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  std::string preferred;
  preferred.reserve(3 + static_cast<std::size_t>(end - digits));
  preferred.append("po-", 3).append(digits, static_cast<std::size_t>(end - digits));
  // A text that spells such an id is rare: without one, none needs looking up.
  if ((storage_ == IdStorage::kMemory || db_ != nullptr) && (numbered_texts_ == 0 || !has_text(preferred)) &&
      numbered_.add(number))
    return preferred;
  return unique(preferred);
}

bool UnitIdRegistry::has_text(const std::string& value) {
  if (storage_ == IdStorage::kMemory) return all_.find(value) != nullptr;
  if (db_ == nullptr) return ids_.find(value) != ids_.end();
  return pending_.find(value) != pending_.end() || stored(value);
}

// Registers a text known to be absent, with a given next suffix; in the maps, emplace would keep
// an older entry's suffix. It counts numbered spellings itself because it bypasses insert.
void UnitIdRegistry::add_text(const std::string& value, std::uint64_t next) {
  if (std::uint64_t number = 0; numbered_id(value, number)) ++numbered_texts_;
  if (storage_ == IdStorage::kMemory) {
    all_.add(value);
    *all_.find(value) = next;
  } else if (db_ == nullptr) {
    ids_.emplace(value, next);
    id_bytes_ += value.size();
  } else {
    pending_.emplace(value, next);
    pending_bytes_ += value.size();
    if (pending_.size() >= kIdMemoryCount || pending_bytes_ >= kIdMemoryBytes) flush();
  }
}

// On the first repeat of an id held only as a number, gives it a text entry that can carry a
// suffix. The caller gets 2 and the entry starts at 3, so the next repeat finds the entry and gets
// 3. The number stays in its run.
bool UnitIdRegistry::take_numbered(const std::string& value, std::uint64_t& suffix) {
  std::uint64_t number = 0;
  if (!numbered_id(value, number) || !numbered_.contains(number)) return false;
  add_text(value, 3);
  suffix = 2;
  return true;
}

bool UnitIdRegistry::insert(const std::string& value) {
  std::uint64_t number = 0;
  const bool numbered = numbered_id(value, number);
  // insert_text knows only texts, so an id recorded as a number has to be caught here.
  if (numbered && numbered_.contains(number)) return false;
  const bool added = insert_text(value);
  if (added && numbered) ++numbered_texts_;
  return added;
}

bool UnitIdRegistry::insert_text(const std::string& value) {
  if (storage_ == IdStorage::kMemory) return all_.add(value);
  if (db_ == nullptr) {
    if (ids_.find(value) != ids_.end()) return false;
    // Reaching either limit moves everything to the database, and the value then joins the pending
    // batch below. If spill throws, the value has not been registered.
    if (ids_.size() < kIdMemoryCount && id_bytes_ + value.size() <= kIdMemoryBytes) {
      ids_.emplace(value, 2);
      id_bytes_ += value.size();
      return true;
    }
    spill();
  }
  if (pending_.find(value) != pending_.end() || stored(value)) return false;
  pending_.emplace(value, 2);
  pending_bytes_ += value.size();
  if (pending_.size() >= kIdMemoryCount || pending_bytes_ >= kIdMemoryBytes) flush();
  return true;
}

// Looks only at rows already flushed, so callers check `pending_` first. An unmarked filter proves
// the value absent without a query; a marked one may be a coincidence, so the table decides. Needs
// the open database, as the filter has no words before spill.
bool UnitIdRegistry::stored(const std::string& value) {
  const FilterMark mark = filter_mark(value);
  if ((filter_[mark.word] & mark.bits) != mark.bits) return false;
  sqlite3_reset(select_);
  bind_text(select_, 1, value);
  const int rc = sqlite3_step(select_);
  sqlite3_reset(select_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail(db_, kSelect);
  return false;
}

// Writes the pending batch in key order. 300 entries run the 128-row statement twice and the
// single-row one 44 times.
void UnitIdRegistry::flush() {
  using Pending = std::pair<const std::string, std::uint64_t>;
  std::vector<std::pair<std::uint64_t, const Pending*>> keyed;
  keyed.reserve(pending_.size());
  for (const auto& entry : pending_) keyed.emplace_back(order_prefix(entry.first), &entry);
  // Byte order is the table's key order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
  });
  std::vector<const Pending*> order;
  order.reserve(keyed.size());
  for (const auto& [prefix, entry] : keyed) order.push_back(entry);
  for (std::size_t at = 0; at < order.size();) {
    const bool many = order.size() - at >= kRowsPerInsert;
    sqlite3_stmt* stmt = many ? insert_rows_ : insert_;
    const std::size_t rows = many ? kRowsPerInsert : 1;
    sqlite3_reset(stmt);
    for (std::size_t row = 0; row < rows; ++row) {
      const auto* entry = order[at + row];
      bind_text(stmt, static_cast<int>(2 * row + 1), entry->first);
      sqlite3_bind_int64(stmt, static_cast<int>(2 * row + 2), static_cast<sqlite3_int64>(entry->second));
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) fail(db_, "registering a PO unit ID");
    sqlite3_reset(stmt);
    at += rows;
  }
  // Each written value must be marked, or stored would call it absent and its id could be given
  // out twice.
  for (const auto* entry : order) {
    const FilterMark mark = filter_mark(entry->first);
    filter_[mark.word] |= mark.bits;
  }
  // Cleared last: `order` and the bound texts point into `pending_`, and spill recovers its batch
  // from there when a step above throws.
  pending_.clear();
  pending_bytes_ = 0;
}

// Returns the suffix to try now and leaves the following one in the entry. The value must already
// be registered; a miss is a logic error unless the id is held as a number.
std::uint64_t UnitIdRegistry::next_suffix(const std::string& value) {
  if (storage_ == IdStorage::kMemory) {
    std::uint64_t* next = all_.find(value);
    if (std::uint64_t suffix = 0; next == nullptr && take_numbered(value, suffix)) return suffix;
    if (next == nullptr) throw std::logic_error("PO unit ID registry lost its base entry");
    return (*next)++;
  }
  if (db_ == nullptr) {
    const auto found = ids_.find(value);
    if (found == ids_.end()) throw std::logic_error("PO unit ID registry lost its base entry");
    return found->second++;
  }
  // An entry waiting in the batch has no row yet, so its count is advanced in memory and written
  // by flush.
  const auto waiting = pending_.find(value);
  if (waiting != pending_.end()) return waiting->second++;
  sqlite3_reset(select_);
  bind_text(select_, 1, value);
  const int rc = sqlite3_step(select_);
  if (rc == SQLITE_DONE) {
    sqlite3_reset(select_);
    if (std::uint64_t suffix = 0; take_numbered(value, suffix)) return suffix;
    throw std::logic_error("PO unit ID registry lost its base entry");
  }
  if (rc != SQLITE_ROW) fail(db_, kSelect);
  // The column has to be read before the reset, which ends the current row.
  const auto n = static_cast<std::uint64_t>(sqlite3_column_int64(select_, 0));
  sqlite3_reset(select_);
  sqlite3_reset(update_);
  sqlite3_bind_int64(update_, 1, static_cast<sqlite3_int64>(n + 1));
  bind_text(update_, 2, value);
  if (sqlite3_step(update_) != SQLITE_DONE) fail(db_, kUpdate);
  sqlite3_reset(update_);
  return n;
}

// Moves the ids from memory to a new database. Members that outlive a failure are settled only
// after the first flush succeeds; until then `directory` and `db` are local, so the handler can
// close the database before the directory is removed.
void UnitIdRegistry::spill() {
  spool::TemporaryDirectory directory;
  try {
    directory = spool::TemporaryDirectory(root_, kIdDirectoryPrefix);
  } catch (const std::system_error& error) {
    throw RegistryError(std::string("could not create the PO unit ID directory: ") +
                        std::strerror(error.code().value()));
  }
  sqlite3* db = nullptr;
  try {
    const char* failed = nullptr;
    if (spool::open_database(directory.path() + "/" + kIdDatabaseName, &db, &failed) != SQLITE_OK) {
      fail(db, failed ? failed : "opening the PO unit ID spill database");
    }
    exec(db, "CREATE TABLE ids (value TEXT PRIMARY KEY, next_suffix INTEGER NOT NULL) WITHOUT ROWID");
    // Every later write runs in this one transaction, never committed: the database is thrown
    // away with its directory.
    exec(db, "BEGIN");
    insert_ = prepare(db, kInsert);
    insert_rows_ = prepare(db, insert_rows(kRowsPerInsert).c_str());
    select_ = prepare(db, kSelect);
    update_ = prepare(db, kUpdate);
    filter_.assign(kFilterWords, 0);
    // The ids in memory are written as one batch, in key order.
    pending_.swap(ids_);
    // flush reports its errors through `db_`, so it is set before the call and taken back in the
    // handler.
    db_ = db;
    flush();
  } catch (...) {
    // The memory is left as it was: the batch goes back if it was taken.
    if (ids_.empty() && !pending_.empty()) pending_.swap(ids_);
    pending_.clear();
    pending_bytes_ = 0;
    filter_ = {};
    db_ = nullptr;
    finalize_statements();
    sqlite3_close(db);
    throw;  // the directory goes with `directory`
  }
  ids_.clear();
  id_bytes_ = 0;
  directory_ = std::move(directory);
}

// Must run before sqlite3_close, which refuses to close a connection with unfinalized statements.
// Finalizing a null statement does nothing, so a half-finished spill can call this too.
void UnitIdRegistry::finalize_statements() noexcept {
  for (sqlite3_stmt** stmt : {&insert_, &insert_rows_, &select_, &update_}) {
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
  }
}

void UnitIdRegistry::release() {
  sqlite3* db = db_;
  // Cleared at once so that a second call, such as the destructor's after a throw, does not close
  // the same connection again; closing null succeeds.
  db_ = nullptr;
  finalize_statements();
  pending_.clear();
  pending_bytes_ = 0;
  filter_ = {};
  const bool closed = sqlite3_close(db) == SQLITE_OK;
  const std::string directory = directory_.path();
  const std::error_code error = directory_.remove();
  // Errors are raised only after both the close and the removal were tried, so a failed close does
  // not skip the removal. The ids kept in memory are dropped only when both succeeded.
  if (!closed) throw RegistryError("could not close the PO unit ID spill database");
  if (error) throw RegistryError("could not remove " + directory + ": " + error.message());
  ids_.clear();
  id_bytes_ = 0;
  all_.clear();
  numbered_.clear();
  numbered_texts_ = 0;
}

}  // namespace varnu::po
