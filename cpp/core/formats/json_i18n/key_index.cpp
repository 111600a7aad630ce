/*
 * Turns flattened JSON paths into keys unique within a scope, and keeps target texts in a
 * temporary SQLite database for lookup by those keys. A key is first tested against an in-memory
 * bit filter: if one of its bits is clear it cannot have been given out, so it is only appended to
 * a log. If all are set, the log is inserted into seen_keys and the primary key decides, a real
 * repeat getting a #n suffix. Source and target leaves are numbered by the same rule, so the
 * second "a" becomes "a#2" on both sides. Closing drops the database, the log and the directory.
 */
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/spool/sqlite_spool.hpp"

namespace varnu::json_i18n {

namespace {

// After the spool's own pragmas.
constexpr const char* kSetup[] = {
    "CREATE TABLE seen_keys (scope TEXT NOT NULL, key TEXT NOT NULL, "
    "PRIMARY KEY (scope, key)) WITHOUT ROWID",
    "CREATE TABLE key_suffixes (scope TEXT NOT NULL, base_key TEXT NOT NULL, "
    "next_suffix INTEGER NOT NULL, PRIMARY KEY (scope, base_key)) WITHOUT ROWID",
    "CREATE TABLE target_values (flat_key TEXT NOT NULL, locale TEXT NOT NULL, "
    "text TEXT NOT NULL, PRIMARY KEY (flat_key, locale)) WITHOUT ROWID",
    // Nothing is ever read back by another connection: one transaction, never committed.
    "BEGIN",
};

// Locale scopes begin with "target:", so even a locale called "source" yields "target:source" and
// cannot share keys with this scope.
const std::string kSourceScope = "source";

std::string target_scope(std::string_view locale) {
  std::string scope = "target:";
  scope += locale;
  return scope;
}

// SQLITE_STATIC makes SQLite keep the pointer rather than copy, so the text must stay alive and
// unchanged until the statement has been stepped.
void bind_text(sqlite3_stmt* st, int index, std::string_view text) {
  sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Runs a statement to completion and resets it; the result code of the step.
int run(sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  // Without the reset, the next bind on this statement would fail with SQLITE_MISUSE.
  sqlite3_reset(st);
  return rc;
}

// Each step is reversible, so different inputs keep different outputs: the bits are spread without
// adding collisions.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Eight bits per key, all in one 512-bit block: one cache line read per test.
constexpr int kFilterProbes = 8;
constexpr std::size_t kFilterBlockWords = 8;

// Keys logged in memory before they are written to the log file.
constexpr std::size_t kLogSpillBytes = std::size_t{64} << 10;

template <class F>
void for_each_probe(std::uint64_t h1, F&& f) {
  // A probe uses nine bits of h2: the low six pick the bit, the next three the word. Low bits
  // worth 323 (5 * 64 + 3) mean word 5, bit 3. Eight probes need 72 bits, more than h2 holds, so
  // it is mixed again after the sixth.
  std::uint64_t h2 = mix(h1);
  const std::size_t block = (h1 % (kSeenFilterBits / 512)) * kFilterBlockWords;
  for (int i = 0; i < kFilterProbes; ++i) {
    f(block + ((h2 >> 6) & 7), h2 & 63);
    h2 >>= 9;
    if (i == 5) h2 = mix(h2 ^ h1);
  }
}

}  // namespace

std::uint64_t KeyIndex::key_hash(std::string_view scope, std::string_view key) {
  // A walk keys all its leaves in one scope: its hash is kept.
  if (!hashed_scope_ || *hashed_scope_ != scope) {
    hashed_scope_.emplace(scope);
    scope_hash_ = mix(std::hash<std::string_view>{}(scope));
  }
  // The scope hash goes in before the last mix, so one key in two scopes lands on unrelated bits.
  return mix(std::hash<std::string_view>{}(key) ^ scope_hash_);
}

// False is certain: the hash was never marked. True may be chance, when other keys have set the
// same bits, so the caller must then ask the table.
bool KeyIndex::maybe_seen(std::uint64_t hash) const {
  bool all = true;
  for_each_probe(hash, [&](std::size_t word, unsigned bit) {
    all = all && (filter_.words[word] >> bit & 1);
  });
  return all;
}

void KeyIndex::mark_seen(std::uint64_t hash) {
  for_each_probe(hash, [&](std::size_t word, unsigned bit) { filter_.words[word] |= 1ull << bit; });
}

// A record is two 4-byte sizes, then the scope and the key without terminators. Scope "source"
// with key "ab" takes 8 + 6 + 2 = 16 bytes. insert_logged reads the same layout.
void KeyIndex::log_key(std::string_view scope, std::string_view key) {
  const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(scope.size()),
                                  static_cast<std::uint32_t>(key.size())};
  const std::size_t at = log_buffer_.size();
  log_buffer_.resize(at + sizeof sizes + scope.size() + key.size());
  char* out = log_buffer_.data() + at;
  std::memcpy(out, sizes, sizeof sizes);
  std::memcpy(out + sizeof sizes, scope.data(), scope.size());
  std::memcpy(out + sizeof sizes + scope.size(), key.data(), key.size());
  if (log_buffer_.size() >= kLogSpillBytes) spill_log();
}

void KeyIndex::spill_log() {
  if (std::fwrite(log_buffer_.data(), 1, log_buffer_.size(), log_) != log_buffer_.size()) {
    throw probes::OsError(errno ? errno : EIO, log_path_);
  }
  log_buffer_.clear();
  // From here part of the log is on disk, so flush_log has to read the file and not just the
  // buffer.
  log_spilled_ = true;
}

// Moves the logged keys into seen_keys. This must happen before that table is asked about a key or
// cleared of a scope, since logged keys are not in it yet.
void KeyIndex::flush_log() {
  if (log_spilled_) {
    // The tail still in memory goes to the file too, so that the records are read back from one
    // place.
    spill_log();
    if (std::fflush(log_) != 0 || std::fseek(log_, 0, SEEK_SET) != 0) {
      throw probes::OsError(errno ? errno : EIO, log_path_);
    }
    // Read back a buffer at a time; a record may straddle two reads.
    std::size_t held = 0;
    for (;;) {
      // The held bytes of an unfinished record stay at the front and the next read lands behind
      // them. A record longer than one read makes held grow until it is whole.
      log_buffer_.resize(held + kLogSpillBytes);
      const std::size_t n = std::fread(log_buffer_.data() + held, 1, kLogSpillBytes, log_);
      if (n == 0) break;
      log_buffer_.resize(held + n);
      const std::size_t used = insert_logged(log_buffer_);
      held = log_buffer_.size() - used;
      log_buffer_.erase(0, used);
    }
    // A read of zero bytes means either the end or an error, and only ferror tells them apart.
    if (std::ferror(log_)) throw probes::OsError(errno ? errno : EIO, log_path_);
    // Bytes left over at the end of the file mean its last record is cut short.
    if (held != 0) throw probes::OsError(EIO, log_path_);
    log_buffer_.clear();
    // Empty the log for the keys to come.
    std::FILE* fresh = std::freopen(nullptr, "w+b", log_);
    if (!fresh) {
      // A failed freopen has already closed the old stream, so the pointer is dropped to keep
      // close() from closing it twice.
      log_ = nullptr;
      throw probes::OsError(errno ? errno : EIO, log_path_);
    }
    log_ = fresh;
    log_spilled_ = false;
    return;
  }
  if (log_buffer_.empty()) return;
  insert_logged(log_buffer_);
  log_buffer_.clear();
}

// Inserts the complete records and returns how many bytes they took; the caller keeps the rest for
// its next read.
std::size_t KeyIndex::insert_logged(std::string_view records) {
  std::size_t at = 0;
  std::uint32_t sizes[2];
  while (records.size() - at >= sizeof sizes) {
    std::memcpy(sizes, records.data() + at, sizeof sizes);
    const std::size_t size = sizeof sizes + std::size_t{sizes[0]} + sizes[1];
    if (records.size() - at < size) break;
    bind_text(insert_seen_, 1, records.substr(at + sizeof sizes, sizes[0]));
    bind_text(insert_seen_, 2, records.substr(at + sizeof sizes + sizes[0], sizes[1]));
    const int rc = run(insert_seen_);
    // Logged keys were new to the filter and marked at once, so a repeat never reaches the log and
    // even a constraint error counts as a failure here.
    if (rc != SQLITE_DONE) fail(rc);
    at += size;
  }
  return at;
}

KeyIndex::KeyIndex(const std::string& temporary_root) {
  try {
    directory_ = spool::TemporaryDirectory(temporary_root, kIndexDirectoryPrefix);
  } catch (const std::system_error& error) {
    throw probes::OsError(error.code().value(), temporary_root);
  }
  // From here a failure leaves the directory to directory_'s destructor.
  const std::string database_path = directory_.path() + "/" + kIndexDatabaseName;
  // The connection is used by one caller at a time, from whichever thread runs it.
  const char* failed = nullptr;
  const int rc = spool::open_database(database_path, &db_, &failed);
  if (rc != SQLITE_OK && failed != nullptr) {
    // The message text belongs to the connection, so the error is built before the close.
    SqliteFailure error(rc, sqlite3_errmsg(db_));
    sqlite3_close(db_);
    db_ = nullptr;
    throw error;
  }
  if (rc != SQLITE_OK) {
    SqliteFailure error(rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    throw error;
  }
  // The destructor does not run for a constructor that throws, so the catch block below calls
  // close() to release whatever was acquired so far.
  try {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    // The extra huge page leaves room to move the start up to a 2 MiB boundary: a base at 3 MiB
    // gives a start at 4 MiB. Anonymous memory reads as zero, so the filter begins empty.
    filter_.size = kSeenFilterBits / 8 + kHugePage;
    filter_.base = mmap(nullptr, filter_.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (filter_.base == MAP_FAILED) {
      filter_.base = nullptr;
      throw probes::OsError(errno ? errno : ENOMEM, "key filter");
    }
    const auto start = (reinterpret_cast<std::uintptr_t>(filter_.base) + kHugePage - 1) &
                       ~(kHugePage - 1);
    filter_.words = reinterpret_cast<std::uint64_t*>(start);
    madvise(filter_.words, kSeenFilterBits / 8, MADV_HUGEPAGE);  // a hint; refusal is harmless
    log_path_ = database_path + "-keys";
    log_ = std::fopen(log_path_.c_str(), "w+b");
    if (!log_) throw probes::OsError(errno ? errno : EIO, log_path_);
    // The tables must exist before the statements below are prepared, because SQLite resolves
    // table names at that point.
    for (const char* sql : kSetup) exec(sql);
    insert_seen_ = prepare("INSERT INTO seen_keys (scope, key) VALUES (?, ?)");
    select_suffix_ = prepare("SELECT next_suffix FROM key_suffixes WHERE scope = ? AND base_key = ?");
    insert_suffix_ = prepare("INSERT INTO key_suffixes (scope, base_key, next_suffix) VALUES (?, ?, ?)");
    update_suffix_ = prepare("UPDATE key_suffixes SET next_suffix = ? WHERE scope = ? AND base_key = ?");
    // REPLACE lets the last text win when a later file for the same locale brings a key again.
    insert_target_ = prepare(
        "INSERT OR REPLACE INTO target_values (flat_key, locale, text) VALUES (?, ?, ?)");
    delete_seen_ = prepare("DELETE FROM seen_keys WHERE scope = ?");
    delete_suffixes_ = prepare("DELETE FROM key_suffixes WHERE scope = ?");
    select_targets_ = prepare("SELECT locale, text FROM target_values WHERE flat_key = ?");
  } catch (...) {
    close();
    throw;
  }
}

KeyIndex::~KeyIndex() {
  try {
    close();
  } catch (...) {
  }
}

// May be called again: once db_ is null only the directory removal is repeated. It also copes with
// a half-built index, since finalizing a null statement does nothing.
void KeyIndex::close() {
  if (!db_) {
    directory_.remove();
    return;
  }
  if (filter_.base) munmap(filter_.base, filter_.size);
  filter_ = {};
  if (log_) {
    std::fclose(log_);
    log_ = nullptr;
    std::remove(log_path_.c_str());
  }
  // sqlite3_close refuses with SQLITE_BUSY while a prepared statement remains, so these go first.
  for (sqlite3_stmt* st : {insert_seen_, select_suffix_, insert_suffix_, update_suffix_,
                           insert_target_, delete_seen_, delete_suffixes_, select_targets_}) {
    sqlite3_finalize(st);
  }
  insert_seen_ = select_suffix_ = insert_suffix_ = update_suffix_ = nullptr;
  insert_target_ = delete_seen_ = delete_suffixes_ = select_targets_ = nullptr;
  sqlite3* db = db_;
  // Cleared before the close, so the index counts as closed even if the close reports an error.
  db_ = nullptr;
  const int rc = sqlite3_close(db);
  // A removal that fails is not reported: nothing else uses the directory.
  directory_.remove();
  if (rc != SQLITE_OK) throw SqliteFailure(rc, sqlite3_errstr(rc));
}

// Never returns. With no connection the code is ignored and a State error is thrown, which is how
// the SQLITE_MISUSE guards in the public calls report a closed index.
void KeyIndex::fail(int code) {
  if (!db_) throw varnu::Error(varnu::ErrorCode::State, "the JSON key index is closed");
  throw SqliteFailure(code, sqlite3_errmsg(db_));
}

sqlite3_stmt* KeyIndex::prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return st;
}

void KeyIndex::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

// Returns the number to try now and stores the one after it. The first repeat of a key returns 2
// and stores 3, the next returns 3 and stores 4.
std::int64_t KeyIndex::next_suffix(std::string_view scope, std::string_view flat_key) {
  if (!db_) fail(SQLITE_MISUSE);
  flush_log();
  bind_text(select_suffix_, 1, scope);
  bind_text(select_suffix_, 2, flat_key);
  const int rc = sqlite3_step(select_suffix_);
  if (rc == SQLITE_ROW) {
    const std::int64_t n = sqlite3_column_int64(select_suffix_, 0);
    sqlite3_reset(select_suffix_);
    sqlite3_bind_int64(update_suffix_, 1, n + 1);
    bind_text(update_suffix_, 2, scope);
    bind_text(update_suffix_, 3, flat_key);
    const int urc = run(update_suffix_);
    if (urc != SQLITE_DONE) fail(urc);
    return n;
  }
  sqlite3_reset(select_suffix_);
  if (rc != SQLITE_DONE) fail(rc);
  bind_text(insert_suffix_, 1, scope);
  bind_text(insert_suffix_, 2, flat_key);
  sqlite3_bind_int64(insert_suffix_, 3, 3);
  const int irc = run(insert_suffix_);
  if (irc != SQLITE_DONE) fail(irc);
  return 2;
}

std::string KeyIndex::unique_key(std::string_view scope, std::string_view flat_key) {
  std::string key(flat_key);
  make_unique_key(scope, key);
  return key;
}

// Changes key in place. With "a#2" already given out, a second "a" tries "a#2", finds it taken,
// and ends as "a#3".
void KeyIndex::make_unique_key(std::string_view scope, std::string& key) {
  if (!db_) fail(SQLITE_MISUSE);
  const std::uint64_t hash = key_hash(scope, key);
  if (!maybe_seen(hash)) {
    log_key(scope, key);
    mark_seen(hash);
    return;
  }
  flush_log();
  bind_text(insert_seen_, 1, scope);
  bind_text(insert_seen_, 2, key);
  int rc = run(insert_seen_);
  // The filter was mistaken and the key is new. Its bits are all set already, so no marking is
  // needed.
  if (rc == SQLITE_DONE) return;
  // Extended result codes keep the primary code in the low byte: 1555, a primary key violation,
  // gives 19, SQLITE_CONSTRAINT.
  if ((rc & 0xFF) != SQLITE_CONSTRAINT) fail(rc);
  // Given out before in this scope: the next suffix whose candidate is still free.
  const std::size_t base = key.size();
  for (;;) {
    const std::int64_t suffix = next_suffix(scope, std::string_view(key).substr(0, base));
    key.resize(base);
    key += '#';
    key += std::to_string(suffix);
    bind_text(insert_seen_, 1, scope);
    bind_text(insert_seen_, 2, key);
    rc = run(insert_seen_);
    if (rc == SQLITE_DONE) {
      // The suffixed key skipped the log but must be in the filter, or a literal "a#2" arriving
      // later would pass as new.
      mark_seen(key_hash(scope, key));
      return;
    }
    if ((rc & 0xFF) != SQLITE_CONSTRAINT) fail(rc);
  }
}

void KeyIndex::store_target(std::string_view scope, const std::vector<std::string>& path,
                            std::string_view locale, std::string_view text) {
  assign_joined_path(key_, path);
  make_unique_key(scope, key_);
  bind_text(insert_target_, 1, key_);
  bind_text(insert_target_, 2, locale);
  bind_text(insert_target_, 3, text);
  const int rc = run(insert_target_);
  if (rc != SQLITE_DONE) fail(rc);
  has_targets_ = true;
}

// Frees the scope's keys and suffix counters, so the next file of that locale starts again from
// plain keys. The filter bits stay set; such keys merely take the slower route through the table.
void KeyIndex::forget_scope(std::string_view scope) {
  flush_log();
  bind_text(delete_seen_, 1, scope);
  int rc = run(delete_seen_);
  if (rc != SQLITE_DONE) fail(rc);
  bind_text(delete_suffixes_, 1, scope);
  rc = run(delete_suffixes_);
  if (rc != SQLITE_DONE) fail(rc);
}

void KeyIndex::add_target_file(const std::string& locale, const std::string& path) {
  if (!db_) fail(SQLITE_MISUSE);
  const std::string scope = target_scope(locale);
  LeafWalker walker(path);
  try {
    while (walker.next()) store_target(scope, walker.path(), locale, walker.text());
  } catch (const json::StreamError& e) {
    throw WalkError(e, walker.chunk());
  }
  forget_scope(scope);
}

// One file holds several locales, so the scope follows the label of each leaf. Scopes are
// forgotten after the whole walk, because the leaves of one locale need not be adjacent.
void KeyIndex::add_multilingual_targets(const std::string& path, Selection selection,
                                        const std::vector<std::string>& locales) {
  if (!db_) fail(SQLITE_MISUSE);
  LeafWalker walker(path, std::move(selection));
  std::string scope;
  try {
    while (walker.next()) {
      scope = target_scope(walker.label());
      store_target(scope, walker.path(), walker.label(), walker.text());
    }
  } catch (const json::StreamError& e) {
    throw WalkError(e, walker.chunk());
  }
  for (const auto& locale : locales) forget_scope(target_scope(locale));
}

// Returns a locale and text pair per stored target, or an empty list for an unknown key.
std::vector<std::pair<std::string, std::string>> KeyIndex::targets_for(std::string_view key) {
  if (!db_) fail(SQLITE_MISUSE);
  std::vector<std::pair<std::string, std::string>> found;
  bind_text(select_targets_, 1, key);
  for (;;) {
    const int rc = sqlite3_step(select_targets_);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      sqlite3_reset(select_targets_);
      fail(rc);
    }
    // SQLite's pointers last only until the next step or reset, so the bytes are copied out, by
    // length to keep any embedded zero.
    const auto* locale = reinterpret_cast<const char*>(sqlite3_column_text(select_targets_, 0));
    const int locale_size = sqlite3_column_bytes(select_targets_, 0);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select_targets_, 1));
    const int text_size = sqlite3_column_bytes(select_targets_, 1);
    found.emplace_back(std::string(locale ? locale : "", static_cast<std::size_t>(locale_size)),
                       std::string(text ? text : "", static_cast<std::size_t>(text_size)));
  }
  sqlite3_reset(select_targets_);
  return found;
}

SourceCursor::SourceCursor(KeyIndex& index, std::string path, std::optional<Selection> selection)
    : index_(index),
      walker_(selection ? LeafWalker(std::move(path), std::move(*selection))
                        : LeafWalker(std::move(path))) {}

// Keys are made unique in walk order, so the leaves have to be taken one after another for their
// suffixes to match those of the targets.
bool SourceCursor::next() {
  if (!walker_.next()) return false;
  assign_joined_path(key_, walker_.path());
  index_.make_unique_key(kSourceScope, key_);
  return true;
}

}  // namespace varnu::json_i18n
