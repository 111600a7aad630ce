/*
 * Collects the entries of a PO export one at a time and hands them back in the order they were
 * added, with each plural group merged into one entry. An added entry waits in the `pending_`
 * batch, and `flush_entries` moves full batches into an in-memory table or, once `spill` has
 * opened it, an SQLite file in a temporary directory. On the way a duplicate pair of context and
 * msgid is made unique by giving the later entry a new context. Callers add, call `finish`, then
 * `start_entries`, then `next_entry` until it returns false; `close` drops whatever is held.
 */
#include "core/formats/po/export_spool.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace varnu::po::write {

namespace {

// The file has a single connection, so SQLite can keep its lock from first use until the close
// instead of taking and releasing it around each transaction.
constexpr const char* kLocking = "PRAGMA locking_mode=EXCLUSIVE";

// Run in this order, because the index needs its table. The three side tables are WITHOUT ROWID,
// so their rows lie in primary-key order and the ordered reads of `next_entry` need no sort.
// `position` restarts at 0 for each entry; `form_sequence` runs on from one entry to the next, and
// only its order within an entry matters.
constexpr const char* kSchema[] = {
    // The group keys are unique among plural entries; singular entries, the most of them, carry
    // none and stay out of the index, so their inserts touch the table alone.
    "CREATE TABLE entries (sequence INTEGER PRIMARY KEY, group_key TEXT, kind INTEGER NOT NULL, "
    "msgctxt TEXT, msgid TEXT NOT NULL, msgid_plural TEXT NOT NULL, msgstr TEXT NOT NULL, "
    "base_target TEXT NOT NULL, comment TEXT NOT NULL, tcomment TEXT NOT NULL, previous_msgctxt TEXT, "
    "previous_msgid TEXT, previous_msgid_plural TEXT, obsolete INTEGER NOT NULL)",
    "CREATE UNIQUE INDEX entries_group_key ON entries (group_key) WHERE group_key IS NOT NULL",
    "CREATE TABLE flags (entry_sequence INTEGER NOT NULL, position INTEGER NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY (entry_sequence, position)) WITHOUT ROWID",
    "CREATE TABLE occurrences (entry_sequence INTEGER NOT NULL, position INTEGER NOT NULL, path TEXT NOT NULL, "
    "line TEXT NOT NULL, PRIMARY KEY (entry_sequence, position)) WITHOUT ROWID",
    "CREATE TABLE plural_forms (entry_sequence INTEGER NOT NULL, form_sequence INTEGER NOT NULL, "
    "gettext_index INTEGER, category TEXT, suffix_index INTEGER, target TEXT NOT NULL, "
    "PRIMARY KEY (entry_sequence, form_sequence)) WITHOUT ROWID",
};

// The values index both `kStatements` and `statements_`, so a new statement needs its name and its
// SQL at the same place in both lists, before `kStatementCount`.
enum Statement {
  kInsertEntry,
  kInsertEntries,
  kInsertFlag,
  kInsertOccurrence,
  kFindGroup,
  kUpdatePluralSource,
  kInsertForm,
  kReadEntries,
  kReadFlags,
  kReadOccurrences,
  kReadForms,
  kFindKey,
  kStatementCount,
};

// The column order here is the contract for `bind_entry`, which binds by offset: `sequence` at
// offset 0, `obsolete` at offset 13.
constexpr const char* kInsertEntryColumns =
    "INSERT INTO entries (sequence, group_key, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, "
    "comment, tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete) VALUES ";
// Must equal the number of question marks in `kEntryRow`. `write_rows` uses it to find the first
// parameter of each row in a batch: row 0 starts at parameter 1, row 1 at 15, row 2 at 29.
constexpr int kEntryColumns = 14;
constexpr const char* kEntryRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The index that answers whether a key is taken, made only once the key filter has said "maybe"
// a few times: most documents never need it, and then no insert pays for it.
constexpr const char* kKeyIndex = "CREATE INDEX entries_msgid ON entries (msgid)";
// A file's key filter: 2^15 lines of 512 bits (2 MiB), five bits a key; it stays nearly free of
// false alarms up to a few hundred thousand entries.
constexpr std::size_t kKeyFilterLines = std::size_t{1} << 15;
// Eight 64-bit words make the 512 bits of one filter line.
constexpr std::size_t kLineWords = 8;
// Each of the five picks takes nine bits of the hash from bit 19 upwards, so together they use
// bits 19 to 63. A sixth would need a shift by 64, which is undefined for a 64-bit value.
constexpr int kKeyBits = 5;
// Lookups of a key in the database that read the whole table; the index is made for the next.
constexpr int kScansBeforeIndex = 4;

// Entries go in `kEntryBatch` rows per statement: one statement's fixed cost (its start, the
// cursor it opens, its reset) then serves many rows. A batch is written early once it holds
// `kEntryBatchBytes` of text, so the entries held in memory stay small whatever their size.
constexpr std::size_t kEntryBatch = 32;
constexpr std::size_t kEntryBatchBytes = 1 << 20;

// Builds one INSERT with `rows` value groups; the batch of 32 has 32 * 14 = 448 parameters. `rows`
// must be at least 1, since an INSERT that ends after VALUES does not parse.
std::string entry_insert_sql(std::size_t rows) {
  std::string sql = kInsertEntryColumns;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) sql += ", ";
    sql += kEntryRow;
  }
  return sql;
}

// Entries stand in the order of `Statement`. The key lookup compares the context with IS, because
// `=` never matches NULL and an absent context would then never be found. The UPDATE touches a row
// only while its plural source is empty, so the first source given to a group stays.
const char* const kStatements[kStatementCount] = {
    nullptr,  // kInsertEntry and kInsertEntries are made by entry_insert_sql
    nullptr,
    "INSERT INTO flags (entry_sequence, position, value) VALUES (?, ?, ?)",
    "INSERT INTO occurrences (entry_sequence, position, path, line) VALUES (?, ?, ?, ?)",
    "SELECT sequence, msgid_plural <> '' FROM entries WHERE group_key = ?",
    "UPDATE entries SET msgid_plural = ? WHERE sequence = ? AND msgid_plural = ''",
    "INSERT INTO plural_forms (entry_sequence, form_sequence, gettext_index, category, suffix_index, target) "
    "VALUES (?, ?, ?, ?, ?, ?)",
    "SELECT sequence, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, comment, tcomment, "
    "previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete FROM entries ORDER BY sequence",
    // The side tables in their primary-key order, each read once beside the entries.
    "SELECT entry_sequence, value FROM flags ORDER BY entry_sequence, position",
    "SELECT entry_sequence, path, line FROM occurrences ORDER BY entry_sequence, position",
    "SELECT entry_sequence, gettext_index, category, suffix_index, target FROM plural_forms "
    "ORDER BY entry_sequence, form_sequence",
    "SELECT 1 FROM entries WHERE msgid = ?1 AND msgctxt IS ?2 LIMIT 1",
};

// Must run before the handle is closed or used for another call, since the text comes from the
// connection's last error. A null handle means that SQLite could not allocate even the connection.
[[noreturn]] void database_error(sqlite3* db, const char* what) {
  throw varnu::Error(ErrorCode::Database,
                     std::string("PO export spool: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// SQLITE_STATIC makes SQLite keep the pointer and not copy the text, so the text has to stay alive
// and unchanged until the statement has been stepped. For a batch this holds for every row until
// the one `run` at the end. The size must fit in an int.
void bind_text(sqlite3_stmt* st, int index, std::string_view text) {
  // An empty view may have no data pointer, which SQLite would store as NULL.
  sqlite3_bind_text(st, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// An absent text becomes NULL and a present but empty one becomes ''. The two must stay apart,
// because an entry without a context and one with an empty context are different keys.
void bind_optional(sqlite3_stmt* st, int index, const std::optional<std::string>& text) {
  if (text) {
    bind_text(st, index, *text);
  } else {
    sqlite3_bind_null(st, index);
  }
}

// SQLite integers are signed, so a value above 2^63 - 1 is stored as a negative number: 2^64 - 1
// goes in as -1. `plural_translations` casts it back to the same unsigned value.
void bind_index(sqlite3_stmt* st, int index, std::optional<std::uint64_t> value) {
  if (value) {
    sqlite3_bind_int64(st, index, static_cast<sqlite3_int64>(*value));
  } else {
    sqlite3_bind_null(st, index);
  }
}

// The view points into SQLite's own buffer and ends with the next step or reset of the statement.
// The text is asked for before its size, so that the size is that of the UTF-8 form. NULL gives an
// empty view; a caller that must tell it from '' checks the column type first.
std::string_view column_view(sqlite3_stmt* st, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(st, column)))
              : std::string_view();
}

// Column reads into the fields of the entry handed out last, whose buffers are reused.
void read_text(sqlite3_stmt* st, int column, std::string& out) { out.assign(column_view(st, column)); }

// Asks for the type before reading the text, as SQLite leaves the type undefined after a
// conversion. An optional that already holds a string is assigned to, which keeps its buffer.
void read_optional(sqlite3_stmt* st, int column, std::optional<std::string>& out) {
  if (sqlite3_column_type(st, column) == SQLITE_NULL) {
    out.reset();
  } else if (out) {
    read_text(st, column, *out);
  } else {
    out.emplace(column_view(st, column));
  }
}

// The slot for the `count`-th item of a list being refilled: an old item's buffer when there is one.
template <class T>
T& slot(std::vector<T>& items, std::size_t count) {
  // Callers ask for items 0, 1, 2 and so on, then resize the list to the final count, which drops
  // leftovers of the previous entry. A list of three refilled with one item reuses item 0 and is
  // then cut to one.
  if (count < items.size()) return items[count];
  return items.emplace_back();
}

// Runs a statement that gives no rows, then resets it. Its callers bind every parameter before
// each run, so the bindings are left for the next run to replace.
void run(sqlite3* db, sqlite3_stmt* st, const char* what) {
  // The result is kept before the reset and judged after it, so the statement is ready for reuse
  // even when the step failed. `sqlite3_reset` reports the failed step's error again, so the
  // message `database_error` reads is still the right one.
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) database_error(db, what);
}

}  // namespace

// Opens no database and creates no directory; that waits until `spill`.
ExportSpool::ExportSpool(const std::string& temporary_root, std::size_t memory_budget)
    : temporary_root_(temporary_root), memory_budget_(memory_budget) {
  // The batch keeps this size for good, and `pending_count_` says how many slots are in use. The
  // strings in the slots keep their buffers from batch to batch. The add methods prepare the slot
  // just past the count, and `insert_entry` then counts it in.
  pending_.resize(kEntryBatch);
  flags_ = SideCursor{kReadFlags};
  occurrences_ = SideCursor{kReadOccurrences};
  forms_ = SideCursor{kReadForms};
}

ExportSpool::~ExportSpool() {
  // `close` throws when the database or the directory cannot be disposed of, and an exception
  // leaving a destructor ends the program. A caller that wants to hear of such a failure has to
  // call `close` itself.
  try {
    close();
  } catch (...) {
  }
}

// Everything is built in local variables and handed to the members only at the end. If a step
// fails, `db_` is still null and the entries in the table are untouched.
void ExportSpool::open_database() {
  spool::TemporaryDirectory directory(temporary_root_, kSpoolPrefix);
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> statements(kStatementCount, nullptr);
  const char* failed = nullptr;
  const std::string file = directory.path() + "/entries.sqlite3";
  try {
    if (spool::open_database(file, &db, &failed) != SQLITE_OK) database_error(db, failed ? failed : "open");
    // Set before the schema, the first write, so that the lock this write takes is already kept.
    if (sqlite3_exec(db, kLocking, nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db, kLocking);
    for (const char* sql : kSchema)
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db, "schema");
    const std::string one_entry = entry_insert_sql(1);
    const std::string entry_batch = entry_insert_sql(kEntryBatch);
    for (int i = 0; i < kStatementCount; ++i) {
      const char* sql = i == kInsertEntry ? one_entry.c_str() : i == kInsertEntries ? entry_batch.c_str() : kStatements[i];
      if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statements[i], nullptr) != SQLITE_OK)
        database_error(db, "prepare");
    }
    // One transaction holds every add; `finish` commits it.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db, "begin");
  } catch (...) {
    // Statements go first, because `sqlite3_close` refuses a connection that still has some. Those
    // not yet prepared are null, which `sqlite3_finalize` accepts.
    for (sqlite3_stmt* st : statements) sqlite3_finalize(st);
    sqlite3_close(db);
    throw;  // the directory goes with `directory`
  }
  db_ = db;
  statements_ = std::move(statements);
  directory_ = std::move(directory);
}

void ExportSpool::check_open() const {
  if (closed_) throw varnu::Error(ErrorCode::State, "PO export spool is closed");
}

// Guards against a null `db_`, for then `statements_` is empty or holds null pointers. Code that
// has passed through here may index `statements_` directly, as `next_entry` does for the side
// tables.
sqlite3_stmt* ExportSpool::statement(int which) {
  if (db_ == nullptr) throw varnu::Error(ErrorCode::State, "PO export spool is closed");
  return statements_[static_cast<std::size_t>(which)];
}

// The order matters: statements are finalized before the connection closes, and the connection
// closes before its directory is removed. The removal is tried even when the close failed, so both
// errors are gathered first and the one from the close is reported in preference.
void ExportSpool::close() {
  closed_ = true;
  table_.clear();
  for (sqlite3_stmt*& st : statements_) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  // The message is copied out here because the handle is given up before anything is thrown.
  std::string close_error;
  if (db_ != nullptr) {
    if (sqlite3_close(db_) != SQLITE_OK) close_error = sqlite3_errmsg(db_);
    db_ = nullptr;
  }
  const std::string path = directory_.path();
  const std::error_code removed = directory_.remove();
  if (!close_error.empty()) throw varnu::Error(ErrorCode::Resource, "could not close the PO export spool: " + close_error);
  if (removed) {
    throw varnu::Error(ErrorCode::Resource, "could not remove " + path + ": " + removed.message());
  }
}

// `first` is the 1-based parameter at which this row begins. Only a plural entry binds its group
// key; a singular one binds NULL, which keeps it out of the unique index, where two equal keys
// would clash. Texts are bound without a copy, so `p` must not change before the statement runs.
void ExportSpool::bind_entry(sqlite3_stmt* st, int first, const PendingEntry& p) {
  const ExportEntry& e = p.entry;
  sqlite3_bind_int64(st, first, p.sequence);
  if (p.kind == kPluralEntry) {
    bind_text(st, first + 1, p.group_key);
  } else {
    sqlite3_bind_null(st, first + 1);
  }
  sqlite3_bind_int(st, first + 2, p.kind);
  bind_optional(st, first + 3, e.msgctxt);
  bind_text(st, first + 4, e.msgid);
  bind_text(st, first + 5, e.msgid_plural);
  bind_text(st, first + 6, e.msgstr);
  bind_text(st, first + 7, p.base_target);
  bind_text(st, first + 8, e.comment);
  bind_text(st, first + 9, e.tcomment);
  bind_optional(st, first + 10, e.previous_msgctxt);
  bind_optional(st, first + 11, e.previous_msgid);
  bind_optional(st, first + 12, e.previous_msgid_plural);
  sqlite3_bind_int(st, first + 13, e.obsolete ? 1 : 0);
}

// Only a full batch fits the many-row statement, whose 448 parameters must all be bound; its last
// row takes 435 to 448. A shorter batch goes in row by row, and a count of 0 writes nothing, which
// the last call in `spill` relies on.
void ExportSpool::write_rows(const PendingEntry* rows, std::size_t count) {
  if (count == kEntryBatch) {
    sqlite3_stmt* st = statement(kInsertEntries);
    for (std::size_t i = 0; i < count; ++i) bind_entry(st, static_cast<int>(i) * kEntryColumns + 1, rows[i]);
    run(db_, st, "insert entry");
  } else {
    sqlite3_stmt* st = statement(kInsertEntry);
    for (std::size_t i = 0; i < count; ++i) {
      bind_entry(st, 1, rows[i]);
      run(db_, st, "insert entry");
    }
  }
}

void ExportSpool::flush_entries() {
  // Keys are made final first, since a rename changes the context, the comment and the hash that
  // are about to be stored.
  settle_keys();
  if (pending_count_ == 0) return;
  if (db_ != nullptr) {
    write_rows(pending_.data(), pending_count_);
  } else {
    for (std::size_t i = 0; i < pending_count_; ++i) {
      const PendingEntry& p = pending_[i];
      table_.add(p.entry, p.group_key, p.base_target, p.kind, p.key_hash);
    }
  }
  // The batch is emptied before a spill can start. `spill` writes the flags and references of the
  // table's entries and of the waiting ones, so an entry counted in both places would break the
  // primary key of the side tables.
  pending_count_ = 0;
  pending_bytes_ = 0;
  settled_ = 0;
  spill_if_over();
}

// The table is read through views into its own blocks, so it is cleared only at the very end. The
// rows built here are separate from `pending_`, whose entries are still waiting.
void ExportSpool::spill() {
  open_database();
  // The entries in memory go in as they would have gone at once, a batch of rows at a time; the
  // key filter learns their keys, which the table answered alone until now.
  std::vector<PendingEntry> rows(kEntryBatch);
  std::size_t count = 0;
  std::int64_t form_sequence = 0;
  for (std::size_t i = 0; i < table_.size(); ++i) {
    const EntryTable::Entry& stored = table_.entry(i);
    PendingEntry& row = rows[count];
    std::string_view group_key;
    std::string_view base_target;
    table_.read(i, row.entry, group_key, base_target);
    row.group_key.assign(group_key);
    row.base_target.assign(base_target);
    // Entries reach the table in the order of their sequences, which start at 1, so the entry at
    // index 0 has sequence 1 and the one at index 41 has sequence 42.
    row.sequence = static_cast<std::int64_t>(i) + 1;
    row.kind = stored.kind;
    insert_side_rows(row.sequence, row.entry);
    keys_seen_.add(stored.key_hash);
    // The chain gives an entry's forms in the order they were added, and the fresh numbers keep
    // that order. `form_sequence_` has counted at least as many forms, so a form added later gets
    // a higher number and still sorts last.
    for (std::uint32_t f = table_.first_form(i); f != EntryTable::kNoForm; f = table_.form(f).next) {
      const EntryTable::Form& form = table_.form(f);
      insert_form(row.sequence, ++form_sequence, form.gettext_index(), form.category_text(), form.suffix_index(),
                  form.target_text());
    }
    if (++count == kEntryBatch) {
      write_rows(rows.data(), count);
      count = 0;
    }
  }
  // Writes the last, partly filled batch; its count may be 0.
  write_rows(rows.data(), count);
  // The waiting entries keep their rows for the next batch; their flags and references go in now.
  for (std::size_t i = 0; i < pending_count_; ++i) {
    // `insert_entry` writes these rows only when the database is already open, and `write_rows`
    // does not write them at all, so for entries that were waiting during the spill this is the
    // one chance.
    insert_side_rows(pending_[i].sequence, pending_[i].entry);
    // A settled key must be in the filter, or a later duplicate of it would be taken for new. A
    // key that still waits joins when `settle_keys` looks it up; added now, it would make that
    // lookup say "maybe" and cost a needless read of the table.
    if (!pending_[i].key_waits) keys_seen_.add(pending_[i].key_hash);
  }
  table_.clear();
}

void ExportSpool::insert_form(std::int64_t sequence, std::int64_t form_sequence,
                              std::optional<std::uint64_t> gettext_index, std::optional<std::string_view> category,
                              std::optional<std::uint64_t> suffix_index, std::string_view target) {
  sqlite3_stmt* form = statement(kInsertForm);
  sqlite3_bind_int64(form, 1, sequence);
  sqlite3_bind_int64(form, 2, form_sequence);
  bind_index(form, 3, gettext_index);
  if (category) {
    bind_text(form, 4, *category);  // bound without a copy: it must outlive the step
  } else {
    // NULL has to be bound explicitly: `run` leaves old bindings in place, so the category of the
    // form before would otherwise be stored again.
    sqlite3_bind_null(form, 4);
  }
  bind_index(form, 5, suffix_index);
  bind_text(form, 6, target);
  run(db_, form, "insert plural form");
}

// Finds a waiting entry by arithmetic, as the batch holds consecutive sequences ending at
// `entry_sequence_`. With `entry_sequence_` 40 and 8 entries waiting, the first is 33: sequence 35
// is slot 2, and 32 has left the batch and gives null. The pointer is good only until the next
// flush.
ExportSpool::PendingEntry* ExportSpool::pending_entry(std::int64_t sequence) {
  const std::int64_t first = entry_sequence_ - static_cast<std::int64_t>(pending_count_) + 1;
  if (sequence < first) return nullptr;
  return &pending_[static_cast<std::size_t>(sequence - first)];
}

namespace {

// Spreads each input bit over the whole word. This matters because the parts of a hash are used
// separately: low bits pick a filter line or a table slot, high bits pick the filter bits and form
// the slot's tag. Each step can be undone, so different inputs keep different results.
std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The context's hash is mixed on its own before the two are joined, so the pair is not symmetric:
// swapping context and msgid gives another input. Equal hashes only nominate a candidate; the
// texts are compared afterwards. `std::hash` promises no fixed values between programs, so this
// hash must not go into a file.
std::uint64_t entry_key_hash(std::optional<std::string_view> msgctxt, std::string_view msgid) noexcept {
  const std::uint64_t id = std::hash<std::string_view>{}(msgid);
  // No context and an empty one are different keys.
  const std::uint64_t context = msgctxt ? mix(std::hash<std::string_view>{}(*msgctxt)) : 0x2545F4914F6CDD1DULL;
  return mix(id ^ (context + 0x9E3779B97F4A7C15ULL + (id << 6) + (id >> 2)));
}

}  // namespace

ExportSpool::KeyFilter::KeyFilter()
    // Zeroed by the system page by page as they are first touched: a small file touches few.
    : words_(static_cast<std::uint64_t*>(std::calloc(kKeyFilterLines * kLineWords, sizeof(std::uint64_t)))) {
  if (!words_) throw std::bad_alloc();
}

// A key's five bits lie in one cache line of the filter, picked by the hash's low bits; nine
// bits of the rest pick each bit in the line. A look costs one memory access.
const std::uint64_t* ExportSpool::KeyFilter::line(std::uint64_t hash) const noexcept {
  // The mask works because the number of lines is a power of two. Low bits of value 3 select words
  // 24 to 31.
  return words_.get() + (hash & (kKeyFilterLines - 1)) * kLineWords;
}

// The second argument announces a write, since `add` sets bits in the same line it tests.
void ExportSpool::KeyFilter::prefetch(std::uint64_t hash) const noexcept { __builtin_prefetch(line(hash), 1); }

// Tests and sets the five bits in one pass. False means that the key was surely not added before;
// true means only "maybe", because other keys may have set the same bits. A pick of 130, for
// example, is bit 2 of word 2: 130 >> 6 is 2 and 130 & 63 is 2.
bool ExportSpool::KeyFilter::add(std::uint64_t hash) noexcept {
  auto* words = const_cast<std::uint64_t*>(line(hash));
  bool held = true;
  for (int i = 0; i < kKeyBits; ++i) {
    const std::uint64_t bit = (hash >> (19 + 9 * i)) & 511;
    std::uint64_t& word = words[bit >> 6];
    const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
    held = held && (word & mask) != 0;
    word |= mask;
  }
  return held;
}

// Goes from the cheapest answer to the dearest: the header's key, the filter, the waiting entries,
// then the table or the database. `pending` says how many leading entries of the batch to compare
// with, so an entry being settled is not matched against itself or those after it.
bool ExportSpool::key_taken(const std::optional<std::string>& msgctxt, std::string_view msgid, std::uint64_t hash,
                            std::size_t pending) {
  // The header's key: every file begins with it.
  if (!msgctxt && msgid.empty()) return true;
  // The key goes into the filter as it is looked up: an entry refused later, or renamed, only
  // leaves a "maybe" that the exact check below answers. The table in memory answers alone.
  if (db_ != nullptr && !keys_seen_.add(hash)) return false;
  // Waiting entries are in neither the table nor the database yet, so without this loop two equal
  // keys within one batch would both be kept.
  for (std::size_t i = 0; i < pending; ++i) {
    const ExportEntry& e = pending_[i].entry;
    if (pending_[i].key_hash == hash && e.msgctxt == msgctxt && e.msgid == msgid) return true;
  }
  if (db_ == nullptr) return table_.holds_key(msgctxt, msgid, hash);
  // Counts only lookups that got past the filter and the batch. The first four read the table; the
  // fifth builds the index and uses it, as do all after it.
  if (key_scans_ < kScansBeforeIndex) {
    ++key_scans_;
  } else if (!key_index_) {
    // The sort that makes the index takes memory as large as the page cache: a small cache for
    // that one statement keeps it within the spool's bounds.
    for (const char* sql : {"PRAGMA cache_size=-256", kKeyIndex, "PRAGMA cache_size=-2048"})
      if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db_, "key index");
    key_index_ = true;
  }
  sqlite3_stmt* find = statement(kFindKey);
  bind_text(find, 1, msgid);
  bind_optional(find, 2, msgctxt);
  const int rc = sqlite3_step(find);
  const bool taken = rc == SQLITE_ROW;
  if (!taken && rc != SQLITE_DONE) {
    sqlite3_reset(find);
    database_error(db_, "find entry key");
  }
  // A statement left standing on its row would keep its read cursor open, so it is reset whether
  // or not the key was found.
  sqlite3_reset(find);
  return taken;
}

std::uint64_t ExportSpool::unique_key(ExportEntry& entry, std::string_view identity, std::uint64_t hash,
                                      std::size_t pending) {
  if (!key_taken(entry.msgctxt, entry.msgid, hash, pending)) return hash;
  return renamed_key(entry, identity, pending);
}

// Returns the hash of the key the entry ends up with, which the caller must store in place of the
// old one. The msgid is left as it is.
std::uint64_t ExportSpool::renamed_key(ExportEntry& entry, std::string_view identity, std::size_t pending) {
  // gettext refuses a second entry with the same context and msgid (the header's included):
  // the unit's own id becomes its context, numbered on in the rare case that it is taken too.
  std::optional<std::string> context(std::in_place, identity);
  std::uint64_t hash = 0;
  // Tries the plain identity first, then numbers from 2: if `menu.open` is taken it becomes
  // `menu.open (2)`, then `menu.open (3)`. Each failed candidate is rebuilt from the identity, so
  // the numbers do not pile up. The hash is made anew each time because the context is part of it.
  for (std::uint64_t n = 2;; ++n) {
    hash = entry_key_hash(context, entry.msgid);
    if (!key_taken(context, entry.msgid, hash, pending)) break;
    context->assign(identity).append(" (").append(std::to_string(n)).push_back(')');
  }
  entry.msgctxt = std::move(context);
  return hash;
}

// Settles the waiting keys in the order of addition, each against the entries before it, so the
// first holder of a key keeps its context and the later one is renamed. `settled_` marks how far
// this has come; entries below it are not looked at again until a flush resets it.
void ExportSpool::settle_keys() {
  for (; settled_ < pending_count_; ++settled_) {
    PendingEntry& p = pending_[settled_];
    if (!p.key_waits) continue;
    p.key_waits = false;
    ExportEntry& e = p.entry;
    if (!key_taken(e.msgctxt, e.msgid, p.key_hash, settled_)) continue;
    p.key_hash = renamed_key(e, p.identity, settled_);
    // The marker depends on the context: made again for the new one, and the entry checked again.
    if (p.marker) {
      // Cuts the comment back to its length before the marker, so that the old marker is replaced
      // and not followed by a second one.
      e.comment.resize(p.comment_size);
      append_unit_id_marker(e, p.identity);
    }
    // The new context and marker may have made the entry longer than it was when `add_singular`
    // checked it.
    check_entry_size(entry_size(e));
    // `insert_entry` does not count contexts, so the new one is added here. `renamed_key` has just
    // set it, so the optional holds a value.
    pending_bytes_ += e.msgctxt->size();
  }
}

// Takes the content of `e` by move and returns the entry's sequence, which starts at 1, so that 0
// can mean "no entry" in `add_plural`. The caller sets `key_waits`, and whatever goes with it, in
// the slot beforehand; this method does not touch those fields, and the slot still holds what its
// last user left.
std::int64_t ExportSpool::insert_entry(ExportEntry& e, const std::string_view* group_key, int kind,
                                       std::string_view base_target, std::uint64_t key_hash) {
  const std::int64_t sequence = entry_sequence_ + 1;
  check_open();
  PendingEntry& p = pending_[pending_count_];
  p.sequence = sequence;
  p.key_hash = key_hash;
  p.kind = kind;
  p.group_key.assign(group_key ? *group_key : std::string_view());
  p.base_target.assign(base_target);
  pending_bytes_ += e.msgid.size() + e.msgid_plural.size() + e.msgstr.size() + e.comment.size() + e.tcomment.size() +
                    base_target.size() + p.group_key.size();
  // The flags and references go in now, from the entry as built, before it is kept for the batch
  // (the table in memory takes them with the entry).
  if (db_ != nullptr) insert_side_rows(sequence, e);
  p.entry = std::move(e);
  ++pending_count_;
  // Both counters are updated before the flush, which works on the whole batch, the new entry
  // included. `pending_entry` also needs them to move together.
  entry_sequence_ = sequence;
  if (pending_count_ == kEntryBatch || pending_bytes_ >= kEntryBatchBytes) flush_entries();
  return sequence;
}

// The list index becomes `position`, which brings the items back in their old order. The rows may
// be written before the entry's own row, as no foreign key ties the tables together.
void ExportSpool::insert_side_rows(std::int64_t sequence, const ExportEntry& e) {
  if (!e.flags.empty()) {
    sqlite3_stmt* flag = statement(kInsertFlag);
    for (std::size_t i = 0; i < e.flags.size(); ++i) {
      sqlite3_bind_int64(flag, 1, sequence);
      sqlite3_bind_int64(flag, 2, static_cast<sqlite3_int64>(i));
      bind_text(flag, 3, e.flags[i]);
      run(db_, flag, "insert flag");
    }
  }
  if (!e.occurrences.empty()) {
    sqlite3_stmt* occurrence = statement(kInsertOccurrence);
    for (std::size_t i = 0; i < e.occurrences.size(); ++i) {
      sqlite3_bind_int64(occurrence, 1, sequence);
      sqlite3_bind_int64(occurrence, 2, static_cast<sqlite3_int64>(i));
      bind_text(occurrence, 3, e.occurrences[i].path);
      bind_text(occurrence, 4, e.occurrences[i].line);
      run(db_, occurrence, "insert reference");
    }
  }
}

// Looks the key up at once, against the whole batch, so `settle_keys` must have run before;
// otherwise it would compare with keys that may still change. The marker comes last because it
// depends on the context that `unique_key` leaves.
ExportEntry ExportSpool::keyed_entry(std::string_view entry_id, const UnitInput& unit, std::string_view identity_id,
                                     std::uint64_t& key_hash) {
  // The key's place in the filter is fetched while the entry is built.
  const EntryKey key = entry_key(entry_id, unit);
  const std::uint64_t hash = entry_key_hash(key.msgctxt, key.msgid);
  prefetch_key(hash);
  ExportEntry entry = build_entry_fields(key, unit);
  key_hash = unique_key(entry, unit_identity(identity_id, unit), hash, pending_count_);
  apply_unit_id_marker(entry, identity_id, unit);
  return entry;
}

// The key is not looked up here. The entry gets its marker as if its own context were kept, and
// the slot records what `settle_keys` needs to redo it: the identity, whether there is a marker,
// and where it starts.
void ExportSpool::add_singular(std::string_view unit_id, const UnitInput& unit) {
  const EntryKey key = entry_key(unit_id, unit);
  const std::uint64_t hash = entry_key_hash(key.msgctxt, key.msgid);
  prefetch_key(hash);
  ExportEntry entry = build_entry_fields(key, unit);
  // Has to be taken before the marker is appended, as it is the length to cut back to.
  const std::size_t comment_size = entry.comment.size();
  apply_unit_id_marker(entry, unit_id, unit);
  // The one check of the entry as it is stored; an empty base target needs none.
  check_entry_size(entry_size(entry));
  PendingEntry& waiting = pending_[pending_count_];
  waiting.key_waits = true;
  waiting.marker = carries_unit_id_marker(unit);
  waiting.comment_size = comment_size;
  waiting.identity.assign(unit_identity(unit_id, unit));
  insert_entry(entry, nullptr, kSingularEntry, std::string_view(), hash);
}

// Adds one form to the group `base_id`, creating the group's entry with its first form. The group
// is looked for in the last one used, in the batch, and then in the table or the database, where
// the filter spares a lookup for a group not seen before. `sequence` stays 0 when none is found.
void ExportSpool::add_plural(std::string_view base_id, std::string_view unit_id, const UnitInput& unit) {
  validate_field(base_id, "plural group ID");
  const std::string& plural_source = unit.po_msgid_plural.present() ? unit.po_msgid_plural.text : unit.plural_variant;
  validate_field(plural_source, "plural source");
  // Everything of the form that can fail is read before the group changes.
  const std::optional<std::uint64_t> gettext_index = explicit_gettext_index(unit);
  const auto suffix = plural_suffix(unit_id);
  std::int64_t sequence = 0;
  bool has_plural_source = false;
  // Consecutive forms of one group need no lookup at all. A sequence of 0 means that there is no
  // last group yet, so an empty `base_id` cannot match by accident on the first call.
  if (last_group_sequence_ != 0 && base_id == last_group_) {
    sequence = last_group_sequence_;
    has_plural_source = last_group_has_plural_source_;
  } else if (const PendingEntry* kept = pending_group(base_id)) {
    sequence = kept->sequence;
    has_plural_source = !kept->entry.msgid_plural.empty();
  } else if (db_ == nullptr && groups_seen_.may_hold(base_id)) {
    if (std::size_t found = 0; table_.find_group(base_id, found)) {
      sequence = static_cast<std::int64_t>(found) + 1;
      has_plural_source = table_.has_plural_source(found);
    }
  } else if (groups_seen_.may_hold(base_id)) {
    sqlite3_stmt* find = statement(kFindGroup);
    bind_text(find, 1, base_id);
    const int rc = sqlite3_step(find);
    if (rc == SQLITE_ROW) {
      sequence = sqlite3_column_int64(find, 0);
      has_plural_source = sqlite3_column_int(find, 1) != 0;
    }
    // The step's result is already in `rc`, so the statement can be reset before errors are
    // judged. The binding points at the caller's text and is cleared, so that it does not outlive
    // it.
    sqlite3_reset(find);
    sqlite3_clear_bindings(find);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) database_error(db_, "find plural group");
  }
  const std::string_view target = unit.target ? std::string_view(*unit.target) : std::string_view();
  if (sequence == 0) {
    std::uint64_t key_hash = 0;
    settle_keys();  // the group's key is looked up at once, after the keys of the entries before it
    ExportEntry entry = keyed_entry(base_id, unit, unit_id.empty() ? base_id : unit_id, key_hash);
    // The entry is checked as built, then as stored, in one pass: the two differ only in its
    // msgstr (the target, then empty) and its msgid_plural (empty, then the plural source).
    std::size_t size = entry_size(entry);
    // An entry of 500 bytes with a msgstr of 40 and a plural source of 25 is checked at 500, then
    // at 500 - 40 + 25 = 485. The subtraction cannot wrap, because the msgstr is part of the size.
    check_entry_size(size);
    size = size - entry.msgstr.size() + plural_source.size();
    check_entry_size(size);
    validate_field(target, "plural target");
    entry.msgid_plural = plural_source;
    entry.msgstr.clear();
    // `keyed_entry` has already made this key unique, so `settle_keys` has to pass over the slot.
    pending_[pending_count_].key_waits = false;
    // The first form's target is kept as the group's base target, the text for index 0 unless a
    // form claims that index. The same target is also stored as a form further down.
    sequence = insert_entry(entry, &base_id, kPluralEntry, target, key_hash);
    groups_seen_.add(base_id);
    has_plural_source = !plural_source.empty();
  } else {
    validate_field(target, "plural target");
    // The first plural source that is not empty wins. It is written wherever the entry now lives:
    // the batch, the table or the database. Each branch sets `has_plural_source`, so the later
    // ones are skipped.
    if (!has_plural_source && !plural_source.empty()) {
      if (PendingEntry* kept = pending_entry(sequence)) {
        kept->entry.msgid_plural = plural_source;
        pending_bytes_ += plural_source.size();
        has_plural_source = true;
      }
    }
    if (!has_plural_source && !plural_source.empty() && db_ == nullptr) {
      table_.set_plural_source(static_cast<std::size_t>(sequence) - 1, plural_source);
      has_plural_source = true;
    }
    if (!has_plural_source && !plural_source.empty()) {
      sqlite3_stmt* update = statement(kUpdatePluralSource);
      bind_text(update, 1, plural_source);
      sqlite3_bind_int64(update, 2, sequence);
      run(db_, update, "update plural source");
      has_plural_source = true;
    }
  }
  // Set after the entry is stored, so a failed add does not leave a group here that has no entry.
  last_group_.assign(base_id);
  last_group_sequence_ = sequence;
  last_group_has_plural_source_ = has_plural_source;
  ++form_sequence_;
  const std::optional<std::string_view> category =
      unit.has_plural && unit.plural_category ? std::optional<std::string_view>(*unit.plural_category) : std::nullopt;
  const std::optional<std::uint64_t> suffix_index =
      suffix ? std::optional<std::uint64_t>(suffix->second) : std::nullopt;
  // `db_` is tested again and not remembered from above, since storing the entry may have flushed
  // the batch and opened the database in between.
  if (db_ != nullptr) {
    insert_form(sequence, form_sequence_, gettext_index, category, suffix_index, target);
    return;
  }
  table_.add_form(static_cast<std::size_t>(sequence) - 1, gettext_index, category, suffix_index, target);
  spill_if_over();
}

namespace {
// Both positions may fall on the same bit; that only makes a false "maybe" likelier and cannot
// hide a key.
std::pair<std::size_t, std::size_t> group_bits(std::string_view key, std::size_t bits) {
  const std::size_t hash = std::hash<std::string_view>{}(key);
  // Two positions from one hash: the second from its high half, spread by an odd multiplier.
  return {hash % bits, ((hash >> 32) * 0x9E3779B1u + hash) % bits};
}
}  // namespace

// False is certain and lets `add_plural` create the group without a lookup; true has to be
// confirmed.
bool ExportSpool::GroupFilter::may_hold(std::string_view key) const {
  const auto [a, b] = group_bits(key, bits_.size());
  return bits_[a] && bits_[b];
}

void ExportSpool::GroupFilter::add(std::string_view key) {
  const auto [a, b] = group_bits(key, bits_.size());
  bits_[a] = true;
  bits_[b] = true;
}

// Walks the batch, at most 32 entries. The kind is compared too because singular entries have an
// empty group key, which an empty `base_id` would otherwise match.
const ExportSpool::PendingEntry* ExportSpool::pending_group(std::string_view base_id) const {
  for (std::size_t i = 0; i < pending_count_; ++i)
    if (pending_[i].kind == kPluralEntry && pending_[i].group_key == base_id) return &pending_[i];
  return nullptr;
}

// `db_` is looked at only after the flush, which may itself open the database and begin its
// transaction. On the database a second call fails, since no transaction is open any more.
void ExportSpool::finish() {
  check_open();
  flush_entries();
  if (db_ != nullptr && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    database_error(db_, "commit");
}

// Rewinds both forms of storage, so the entries can be read again with other plural settings. The
// side cursors and their statements must go back together with the entries: the four are read in
// step. Without `nplurals` no index is out of range.
void ExportSpool::start_entries(std::optional<std::uint64_t> nplurals,
                                std::vector<std::pair<std::string, std::uint64_t>> category_indexes) {
  check_open();
  flush_entries();
  read_at_ = 0;
  if (db_ != nullptr) {
    sqlite3_reset(statement(kReadEntries));
    flags_ = SideCursor{kReadFlags};
    occurrences_ = SideCursor{kReadOccurrences};
    forms_ = SideCursor{kReadForms};
    for (const SideCursor* side : {&flags_, &occurrences_, &forms_}) sqlite3_reset(statement(side->which));
  }
  nplurals_ = nplurals;
  categories_ = std::move(category_indexes);
}

// Moves to the next row of a side table and notes which entry it belongs to. It must not be called
// once `done` is set, because stepping a finished SQLite statement starts it again from the first
// row; `side_at` sees to that.
void ExportSpool::advance(SideCursor& side) {
  const int rc = sqlite3_step(statement(side.which));
  side.started = true;
  if (rc == SQLITE_ROW) {
    side.sequence = sqlite3_column_int64(statements_[static_cast<std::size_t>(side.which)], 0);
    return;
  }
  side.done = true;
  if (rc != SQLITE_DONE) database_error(db_, "read entries");
}

// Tells whether the cursor stands on a row of this entry, which merges the sorted side table with
// the sorted entries in one pass. If only entries 1 and 3 have flags, the cursor rests on 3 while
// entry 2 is read, answers false, and is still there when entry 3 comes.
bool ExportSpool::side_at(SideCursor& side, std::int64_t sequence) {
  if (!side.started) advance(side);
  // Rows of an earlier entry remain only when reading that entry failed part-way.
  while (!side.done && side.sequence < sequence) advance(side);
  return !side.done && side.sequence == sequence;
}

// The counterpart of the database path in `next_entry`, sharing `plural_slots` and `place_form`
// with it so that both give the same result. The views it reads point into the table, which must
// not change meanwhile.
bool ExportSpool::next_memory_entry(ExportEntry& out) {
  if (read_at_ >= table_.size()) return false;
  const std::size_t at = read_at_++;
  const EntryTable::Entry& stored = table_.entry(at);
  std::string_view group_key;
  std::string_view base_target;
  table_.read(at, out, group_key, base_target);
  out.plural = false;
  out.msgstr_plural.clear();
  if (stored.kind == kPluralEntry) {
    out.plural = true;
    // A group for which no plural source was given uses its msgid as the plural text.
    if (out.msgid_plural.empty()) out.msgid_plural = out.msgid;
    std::size_t total = plural_slots(base_target, out);
    for (std::uint32_t f = table_.first_form(at); f != EntryTable::kNoForm; f = table_.form(f).next) {
      const EntryTable::Form& form = table_.form(f);
      place_form(form.gettext_index(), form.category_text(), form.suffix_index(), form.target_text(), out, total);
    }
  }
  return true;
}

// `out` is meant to be passed in again and again: its strings and lists are refilled in place, so
// each field has to be set or cleared here, or the previous entry's value would show through. Once
// it has returned false, call `start_entries` before reading again.
bool ExportSpool::next_entry(ExportEntry& out) {
  check_open();
  if (db_ == nullptr) return next_memory_entry(out);
  sqlite3_stmt* st = statement(kReadEntries);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) database_error(db_, "read entries");
  const std::int64_t sequence = sqlite3_column_int64(st, 0);
  const int kind = sqlite3_column_int(st, 1);
  read_optional(st, 2, out.msgctxt);
  read_text(st, 3, out.msgid);
  read_text(st, 4, out.msgid_plural);
  read_text(st, 5, out.msgstr);
  const std::string_view base_target = column_view(st, 6);
  read_text(st, 7, out.comment);
  read_text(st, 8, out.tcomment);
  read_optional(st, 9, out.previous_msgctxt);
  read_optional(st, 10, out.previous_msgid);
  read_optional(st, 11, out.previous_msgid_plural);
  out.obsolete = sqlite3_column_int(st, 12) != 0;
  out.plural = false;
  out.msgstr_plural.clear();
  std::size_t count = 0;
  sqlite3_stmt* flags = statements_[kReadFlags];
  // Reads this entry's rows and stops on the first row of a later entry, which stays for that
  // entry's turn.
  for (; side_at(flags_, sequence); advance(flags_)) read_text(flags, 1, slot(out.flags, count++));
  out.flags.resize(count);
  count = 0;
  sqlite3_stmt* occurrences = statements_[kReadOccurrences];
  for (; side_at(occurrences_, sequence); advance(occurrences_)) {
    Reference& reference = slot(out.occurrences, count++);
    read_text(occurrences, 1, reference.path);
    read_text(occurrences, 2, reference.line);
  }
  out.occurrences.resize(count);
  if (kind == kPluralEntry) {
    out.plural = true;
    if (out.msgid_plural.empty()) out.msgid_plural = out.msgid;
    // The base target stays valid: the entries statement is not stepped before this returns.
    plural_translations(sequence, base_target, out);
  }
  return true;
}

namespace {

// A linear search, as an entry has few forms. The pointer goes bad when the list grows, so it must
// be used before the next insertion.
std::string* plural_slot(std::vector<std::pair<std::uint64_t, std::string>>& map, std::uint64_t index) {
  for (auto& slot : map)
    if (slot.first == index) return &slot.second;
  return nullptr;
}

[[noreturn]] void too_many_forms() {
  throw varnu::Error(ErrorCode::Limit, "PO plural entry exceeds the " + std::to_string(kMaxPluralOutputForms) +
                                           "-form in-memory rendering limit");
}

}  // namespace

// Makes an empty slot for each known category index in range, so forms without a translation still
// appear, then puts the base target at index 0. With `nplurals` 2 and categories at 0, 1 and 2,
// the slots are 0 and 1. With `nplurals` 0 there are none and the base target is dropped. Returns
// the bytes now held, the start of the running total in `place_form`.
std::size_t ExportSpool::plural_slots(std::string_view base_target, ExportEntry& out) {
  auto& map = out.msgstr_plural;
  for (const auto& [category, index] : categories_) {
    if (nplurals_ && index >= *nplurals_) continue;
    if (!plural_slot(map, index)) map.emplace_back(index, std::string());
  }
  if (map.size() > kMaxPluralOutputForms) too_many_forms();
  if (nplurals_ && *nplurals_ == 0) return 0;
  if (std::string* at0 = plural_slot(map, 0)) {
    at0->assign(base_target);
  } else {
    map.emplace_back(0, std::string(base_target));
  }
  return base_target.size();
}

// The index comes from the explicit gettext index, else from the category, else from the suffix. A
// form with no index, or with one outside `nplurals`, is left out without an error. If a category
// is listed twice, the last index counts.
void ExportSpool::place_form(std::optional<std::uint64_t> gettext_index, std::optional<std::string_view> category,
                             std::optional<std::uint64_t> suffix_index, std::string_view target, ExportEntry& out,
                             std::size_t& total) {
  std::optional<std::uint64_t> index = gettext_index;
  if (!index && category) {
    for (const auto& [name, value] : categories_)
      if (name == *category) index = value;
  }
  if (!index) index = suffix_index;
  if (!index) return;
  if (nplurals_ && *index >= *nplurals_) return;
  auto& map = out.msgstr_plural;
  std::string* slot = plural_slot(map, *index);
  if (slot == nullptr && map.size() >= kMaxPluralOutputForms) too_many_forms();
  // Replacing a 4-byte text with one of 5 turns a total of 20 into 20 - 4 + 5 = 21. The slot's old
  // text is part of the total, so the subtraction cannot wrap below zero.
  total = total - (slot ? slot->size() : 0) + target.size();
  if (total > kMaxEntryBytes) {
    throw varnu::Error(ErrorCode::Limit, "PO plural translations exceed the " + std::to_string(kMaxEntryBytes) +
                                             "-byte rendering limit");
  }
  if (slot) {
    slot->assign(target);
  } else {
    map.emplace_back(*index, std::string(target));
  }
}

// Forms arrive in the order they were added, so of two forms for one index the later one wins,
// also over the base target at index 0.
void ExportSpool::plural_translations(std::int64_t sequence, std::string_view base_target, ExportEntry& out) {
  std::size_t total = plural_slots(base_target, out);
  sqlite3_stmt* forms = statements_[kReadForms];
  const auto index_of = [forms](int column) {
    return sqlite3_column_type(forms, column) == SQLITE_NULL
               ? std::nullopt
               : std::optional<std::uint64_t>(static_cast<std::uint64_t>(sqlite3_column_int64(forms, column)));
  };
  for (; side_at(forms_, sequence); advance(forms_)) {
    const std::optional<std::string_view> category =
        sqlite3_column_type(forms, 2) == SQLITE_NULL ? std::nullopt
                                                     : std::optional<std::string_view>(column_view(forms, 2));
    place_form(index_of(1), category, index_of(3), column_view(forms, 4), out, total);
  }
}

// --- the entries in memory ------------------------------------------------------------------------

namespace {

// An entry's record: the sizes of its texts (kNoText for an absent optional one), the texts one
// after another, then its flags and its references, each a size and its text.
enum RecordText {
  // `EntryTable::add` writes the texts in this order and `read` takes them in the same order, so
  // the three must change together. `holds_key` also relies on the context and the msgid being the
  // first two.
  kMsgctxt,
  kMsgid,
  kMsgidPlural,
  kMsgstr,
  kBaseTarget,
  kComment,
  kTcomment,
  kPreviousMsgctxt,
  kPreviousMsgid,
  kPreviousMsgidPlural,
  kGroupKey,
  kRecordTexts,
};
// Marks an absent text, which is how it differs from an empty one of size 0. No stored text may
// have this size.
constexpr std::uint32_t kNoText = 0xFFFFFFFFu;
// Eleven sizes of four bytes, so the texts start at byte 44.
constexpr std::size_t kRecordHead = kRecordTexts * sizeof(std::uint32_t);
// Records are cut from blocks of this size; a larger one has a block of its own.
constexpr std::size_t kTableBlock = std::size_t{1} << 18;
// Has to be a power of two, since slots are picked with a mask and the table grows by doubling.
constexpr std::size_t kFirstKeySlots = 1024;

// Copied byte by byte because records are packed without padding: after a text of 3 bytes the next
// size starts at an odd address, where a direct 32-bit read is not allowed.
std::uint32_t read_size(const char* at) noexcept {
  std::uint32_t size;
  std::memcpy(&size, at, sizeof size);
  return size;
}

char* put_size(char* at, std::size_t size) noexcept {
  const auto value = static_cast<std::uint32_t>(size);
  std::memcpy(at, &value, sizeof value);
  return at + sizeof value;
}

char* put_text(char* at, std::string_view text) noexcept {
  // An empty view may hold a null pointer, which `memcpy` must not be given even for 0 bytes.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

std::size_t optional_size(const std::optional<std::string>& text) noexcept { return text ? text->size() : 0; }

// Reads a record's parts in order.
class RecordReader {
 public:
  // Keeps two places: the next size in the head and the next byte of text behind it. Calls must
  // follow the order of `RecordText`; after the eleventh text the second place stands on the flag
  // count, where `count` and `listed` take over.
  explicit RecordReader(const char* record) : head_(record), at_(record + kRecordHead) {}
  std::string_view text() noexcept { return take(read_size(head_ + 4 * next_++)); }
  void optional(std::optional<std::string>& out) {
    const std::uint32_t size = read_size(head_ + 4 * next_++);
    // An absent text has no bytes in the record, so the text position stays where it is.
    if (size == kNoText) {
      out.reset();
    } else if (out) {
      out->assign(take(size));
    } else {
      out.emplace(take(size));
    }
  }
  std::uint32_t count() noexcept {
    const std::uint32_t n = read_size(at_);
    at_ += sizeof n;
    return n;
  }
  std::string_view listed() noexcept { return take(count()); }

 private:
  std::string_view take(std::uint32_t size) noexcept {
    const std::string_view text(at_, size);
    at_ += size;
    return text;
  }
  const char* head_;
  const char* at_;
  int next_ = 0;
};

}  // namespace

// Cuts records from 256 KiB blocks; anything above 64 KiB gets its own. If the shared block has
// too little room, its rest is left unused and a new one begins. Blocks do not move when the list
// of them grows, so entries and forms can keep plain pointers until `clear`. The bytes are not
// aligned, and a request for 0 may return null.
char* EntryTable::allocate(std::size_t size) {
  if (size > kTableBlock / 4) {
    // A large record takes a block of its own and leaves the shared one as it is.
    blocks_.push_back(std::make_unique<char[]>(size));
    bytes_ += size;
    return blocks_.back().get();
  }
  if (size > free_size_) {
    blocks_.push_back(std::make_unique<char[]>(kTableBlock));
    bytes_ += kTableBlock;
    free_ = blocks_.back().get();
    free_size_ = kTableBlock;
  }
  char* at = free_;
  free_ += size;
  free_size_ -= size;
  return at;
}

// Measures the record, then writes it in one piece. Both passes must count the same parts, or the
// writing would run past the allocation. The two extra sizes are the counts of flags and
// references. With msgid `Open`, msgstr `Ouvrir` and the flag `fuzzy` the record takes 44 + 4 + 6
// + 8 + (4 + 5) = 71 bytes.
void EntryTable::add(const ExportEntry& e, std::string_view group_key, std::string_view base_target, int kind,
                     std::uint64_t key_hash) {
  std::size_t size = kRecordHead + optional_size(e.msgctxt) + e.msgid.size() + e.msgid_plural.size() +
                     e.msgstr.size() + base_target.size() + e.comment.size() + e.tcomment.size() +
                     optional_size(e.previous_msgctxt) + optional_size(e.previous_msgid) +
                     optional_size(e.previous_msgid_plural) + group_key.size() + 2 * sizeof(std::uint32_t);
  for (const std::string& flag : e.flags) size += sizeof(std::uint32_t) + flag.size();
  for (const Reference& r : e.occurrences) size += 2 * sizeof(std::uint32_t) + r.path.size() + r.line.size();
  char* const record = allocate(size);
  char* head = record;
  char* at = record + kRecordHead;
  const auto text = [&](std::string_view value) {
    head = put_size(head, value.size());
    at = put_text(at, value);
  };
  const auto optional = [&](const std::optional<std::string>& value) {
    if (value) {
      text(*value);
    } else {
      head = put_size(head, kNoText);
    }
  };
  optional(e.msgctxt);
  text(e.msgid);
  text(e.msgid_plural);
  text(e.msgstr);
  text(base_target);
  text(e.comment);
  text(e.tcomment);
  optional(e.previous_msgctxt);
  optional(e.previous_msgid);
  optional(e.previous_msgid_plural);
  text(group_key);
  at = put_size(at, e.flags.size());
  for (const std::string& flag : e.flags) at = put_text(put_size(at, flag.size()), flag);
  at = put_size(at, e.occurrences.size());
  for (const Reference& r : e.occurrences) at = put_text(put_size(put_text(put_size(at, r.path.size()), r.path), r.line.size()), r.line);

  Entry& entry = entries_.emplace_back();
  entry.record = record;
  entry.key_hash = key_hash;
  entry.kind = kind;
  entry.obsolete = e.obsolete;
  bytes_ += sizeof(Entry);
  // Keeps at most half of the slots in use, so a probe stays short and is sure to meet an empty
  // slot, which is what ends the search in `holds_key`. With 1024 slots the table grows at the
  // 512th entry.
  if ((entries_.size() + 1) * 2 > key_slots_.size()) grow_keys();
  const std::size_t mask = key_slots_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(key_hash) & mask;
  while (key_slots_[slot] != 0) slot = (slot + 1) & mask;
  // A slot packs the upper half of the hash with the entry's number counted from 1, so 0 can mean
  // empty. The 7th entry with hash 0xABCD000100000005 starts probing at slot 5 of 1024 and is
  // stored as 0xABCD000100000007.
  key_slots_[slot] = (key_hash & 0xFFFFFFFF00000000ULL) | entries_.size();
  if (kind == kPluralEntry) {
    groups_.add(group_key);
    *groups_.find(group_key) = entries_.size() - 1;
    bytes_ += group_key.size() + 4 * sizeof(std::uint64_t);
  }
}

// A slot's place depends on the table's size, so all entries are placed anew. The full hash kept
// in each entry makes this possible without reading any record.
void EntryTable::grow_keys() {
  const std::size_t slots = key_slots_.empty() ? kFirstKeySlots : key_slots_.size() * 2;
  bytes_ += (slots - key_slots_.size()) * sizeof(std::uint64_t);
  key_slots_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::uint64_t hash = entries_[i].key_hash;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (key_slots_[slot] != 0) slot = (slot + 1) & mask;
    key_slots_[slot] = (hash & 0xFFFFFFFF00000000ULL) | (i + 1);
  }
}

void EntryTable::prefetch_key(std::uint64_t hash) const noexcept {
  if (!key_slots_.empty()) __builtin_prefetch(&key_slots_[static_cast<std::size_t>(hash) & (key_slots_.size() - 1)]);
}

// Probes from the hash's slot to the first empty one. The tag in the slot and then the full hash
// weed out other keys before a record is touched; the texts decide. An absent context matches only
// an absent one, not an empty one.
bool EntryTable::holds_key(const std::optional<std::string>& msgctxt, std::string_view msgid,
                           std::uint64_t hash) const {
  if (key_slots_.empty()) return false;
  const std::size_t mask = key_slots_.size() - 1;
  const std::uint64_t tag = hash >> 32;
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t held = key_slots_[slot];
    if (held == 0) return false;
    if ((held >> 32) != tag) continue;
    const Entry& entry = entries_[(held & 0xFFFFFFFFu) - 1];
    if (entry.key_hash != hash) continue;
    const char* record = entry.record;
    const std::uint32_t context_size = read_size(record);
    if ((context_size == kNoText) != !msgctxt) continue;
    const std::size_t context_bytes = context_size == kNoText ? 0 : context_size;
    if (msgctxt && std::string_view(record + kRecordHead, context_bytes) != *msgctxt) continue;
    // The msgid lies straight after the context's bytes, and its size is the second number in the
    // head.
    if (std::string_view(record + kRecordHead + context_bytes, read_size(record + 4)) == msgid) return true;
  }
}

bool EntryTable::find_group(std::string_view group_key, std::size_t& entry) {
  const std::uint64_t* found = groups_.find(group_key);
  if (found == nullptr) return false;
  entry = static_cast<std::size_t>(*found);
  return true;
}

// A record cannot grow in place, so a source that came later is kept in `late_sources_` and found
// by a number counted from 1, where 0 means none.
bool EntryTable::has_plural_source(std::size_t at) const {
  const Entry& entry = entries_[at];
  if (entry.late_plural_source != 0) return !late_sources_[entry.late_plural_source - 1].empty();
  return read_size(entry.record + 4 * kMsgidPlural) != 0;
}

// Does nothing when the entry already has a source, so the first one stays, as in the database's
// UPDATE.
void EntryTable::set_plural_source(std::size_t at, std::string_view plural_source) {
  if (has_plural_source(at) || plural_source.empty()) return;
  late_sources_.emplace_back(plural_source);
  entries_[at].late_plural_source = static_cast<std::uint32_t>(late_sources_.size());
  bytes_ += sizeof(std::string) + plural_source.size();
}

void EntryTable::add_form(std::size_t at, std::optional<std::uint64_t> gettext_index,
                          std::optional<std::string_view> category, std::optional<std::uint64_t> suffix_index,
                          std::string_view target) {
  const std::size_t category_size = category ? category->size() : 0;
  // One allocation holds the target and, right behind it, the category.
  char* text = allocate(target.size() + category_size);
  Form form;
  form.target = text;
  form.target_size = static_cast<std::uint32_t>(target.size());
  form.category_size = static_cast<std::uint32_t>(category_size);
  put_text(put_text(text, target), category ? *category : std::string_view());
  form.has_category = category.has_value();
  form.has_gettext = gettext_index.has_value();
  form.gettext = gettext_index.value_or(0);
  form.has_suffix = suffix_index.has_value();
  form.suffix = suffix_index.value_or(0);
  // `kNoForm` marks the end of a chain, so no form may get that number as its index.
  if (forms_.size() >= kNoForm) throw varnu::Error(ErrorCode::Limit, "PO export spool holds too many plural forms");
  const auto index = static_cast<std::uint32_t>(forms_.size());
  forms_.push_back(form);
  bytes_ += sizeof(Form);
  // Chains are indexed by entry number and not tied to `entries_`, because an entry can get forms
  // while it still waits in the batch, before its record is in the table.
  if (at >= chains_.size()) {
    bytes_ += (at + 1 - chains_.size()) * sizeof(Chain);
    chains_.resize(at + 1);
  }
  Chain& chain = chains_[at];
  // The index of the last form lets a new one be appended without walking the chain, and the order
  // of addition is kept, on which the rule that the later form wins depends.
  if (chain.last == kNoForm) {
    chain.first = index;
  } else {
    forms_[chain.last].next = index;
  }
  chain.last = index;
}

// Reads in exactly the order `add` wrote. `group_key` and `base_target` are views into the record
// and last until `clear`; the fields of `out` are copies.
void EntryTable::read(std::size_t at, ExportEntry& out, std::string_view& group_key,
                      std::string_view& base_target) const {
  const Entry& entry = entries_[at];
  RecordReader r(entry.record);
  r.optional(out.msgctxt);
  out.msgid.assign(r.text());
  out.msgid_plural.assign(r.text());
  out.msgstr.assign(r.text());
  base_target = r.text();
  out.comment.assign(r.text());
  out.tcomment.assign(r.text());
  r.optional(out.previous_msgctxt);
  r.optional(out.previous_msgid);
  r.optional(out.previous_msgid_plural);
  group_key = r.text();
  std::size_t count = r.count();
  for (std::size_t i = 0; i < count; ++i) slot(out.flags, i).assign(r.listed());
  out.flags.resize(count);
  count = r.count();
  for (std::size_t i = 0; i < count; ++i) {
    Reference& reference = slot(out.occurrences, i);
    reference.path.assign(r.listed());
    reference.line.assign(r.listed());
  }
  out.occurrences.resize(count);
  // A source that came after the record was written replaces the empty one just read.
  if (entry.late_plural_source != 0) out.msgid_plural = late_sources_[entry.late_plural_source - 1];
  out.obsolete = entry.obsolete;
}

// Swaps with empty vectors because `clear` on a vector keeps its memory, and the point here is to
// give it back. Every view and pointer into the records is invalid afterwards.
void EntryTable::clear() noexcept {
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  free_ = nullptr;
  free_size_ = 0;
  std::vector<Entry>().swap(entries_);
  std::vector<Form>().swap(forms_);
  std::vector<Chain>().swap(chains_);
  std::vector<std::string>().swap(late_sources_);
  std::vector<std::uint64_t>().swap(key_slots_);
  groups_.clear();
  bytes_ = 0;
}

}  // namespace varnu::po::write
