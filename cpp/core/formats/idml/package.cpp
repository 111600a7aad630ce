/*
 * Collects replacement plans by locale and story in an SQLite spool, then writes copies of an IDML
 * package in which the stories that have plans are rewritten. Plans arriving in rising paragraph
 * order are packed into runs, stored as one blob each; a plan that comes at or below its story's
 * last run paragraph goes into a table of single rows, and the single row wins when both are read.
 * Queries first write out the runs still in memory, so they see what was put before them. The
 * package writer walks the ZIP records in order and either rewrites a member or copies it.
 */
#include "core/formats/idml/package.hpp"

#include "core/zip/copy.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/json/strings.hpp"
#include "core/spool/record_bytes.hpp"
#include "core/spool/sqlite_spool.hpp"
#include "core/text/escape.hpp"
#include "core/zip/format.hpp"
#include "core/zip/writer.hpp"

namespace varnu::idml {

namespace {

using spool::database_error;
using spool::exec;

// The text is fetched before its length, because the length SQLite reports is that of the
// converted text. The view points into the statement and dies with its next step, reset or
// finalise.
std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return {text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

// SQLite takes its own copy here, so the caller's view may end before the statement is stepped.
void bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) database_error(db, rc);
}

[[noreturn]] void bad_spool() { throw PackageError("invalid IDML replacement spool data"); }

// Reads just the JSON that the range texts need, arrays and strings, with white space allowed
// between tokens. Numbers, objects and literals have no method here and end as bad spool data.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Lets the decoder refuse anything but white space after the closing bracket.
  bool done() {
    space();
    return at_ == text_.size();
  }
  // The next string, its escapes decoded by the JSON readers' own rule.
  std::string string() {
    if (!take('"')) bad_spool();
    // Steps back onto the opening quote, since the decoder is given the string with both its
    // quotes.
    const std::size_t start = at_ - 1;
    for (;;) {
      if (at_ >= text_.size()) bad_spool();
      const char c = text_[at_++];
      if (c == '"') break;
      // The character after a backslash is skipped unseen, so an escaped quote does not end the
      // string: in "a\"b" the quote at offset 3 is passed over, the one at offset 5 ends it, and
      // all six characters are decoded.
      if (c == '\\') {
        if (at_ >= text_.size()) bad_spool();
        ++at_;
      }
    }
    std::string out;
    if (!json::decode_string(text_.substr(start, at_ - start), out)) bad_spool();
    return out;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// Two pairs (a, x) and (b, y) become [["a","x"],["b","y"]], and no pairs become []. The order and
// any repeated style are kept, which a JSON object would not promise.
std::string encode_range_texts(const std::vector<std::pair<std::string, std::string>>& texts) {
  std::string out = "[";
  bool first = true;
  for (const auto& [style, text] : texts) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    escape::append_json_string(out, style);
    out.push_back(',');
    escape::append_json_string(out, text);
    out.push_back(']');
  }
  out.push_back(']');
  return out;
}

std::vector<std::pair<std::string, std::string>> decode_range_texts(std::string_view json) {
  JsonReader reader(json);
  std::vector<std::pair<std::string, std::string>> out;
  if (!reader.take('[')) bad_spool();
  // The empty list is taken here, because the loop below demands a pair after the opening bracket
  // and after each comma; a trailing comma is therefore refused.
  if (!reader.take(']')) {
    do {
      if (!reader.take('[')) bad_spool();
      std::string style = reader.string();
      if (!reader.take(',')) bad_spool();
      std::string text = reader.string();
      if (!reader.take(']')) bad_spool();
      out.emplace_back(std::move(style), std::move(text));
    } while (reader.take(','));
    if (!reader.take(']')) bad_spool();
  }
  if (!reader.done()) bad_spool();
  return out;
}

namespace {

// All runs being gathered hold at most about this many bytes of encoded plans together, and at
// most this many locales have a run open at once.
constexpr std::size_t kGatheredBytes = std::size_t{256} << 10;
constexpr std::size_t kMaxOpenRuns = 256;

// A run's stored form: plan after plan, each its paragraph, its target text, a flag byte, then
// the range texts' stored form (tagged plans). Numbers and lengths in the spools' record form.
constexpr unsigned char kRunTagged = 1;

// A null pointer means an untagged plan. A tagged plan without ranges still stores "[]", so the
// two stay apart when read back.
void append_run_plan(std::string& out, std::uint64_t paragraph_index, std::string_view target_text,
                     const std::string* range_texts) {
  spool::append_u64(out, paragraph_index);
  spool::append_text(out, target_text);
  out.push_back(static_cast<char>(range_texts != nullptr ? kRunTagged : 0));
  if (range_texts != nullptr) spool::append_text(out, *range_texts);
}

// Reads the plans of one stored run in turn; anything but the stored form is damaged spool data.
class RunReader {
 public:
  void reset(std::string_view bytes) { in_.reset(bytes); }
  bool done() const noexcept { return in_.done(); }
  // Reads the fields in the order append_run_plan wrote them; a change to one needs the same
  // change in the other. The plan is overwritten in place, so its range texts are cleared even
  // when the new plan has none.
  void next(Plan& plan) {
    plan.paragraph_index = in_.u64();
    plan.target_text.assign(in_.text());
    const unsigned char flags = in_.byte();
    // A flag bit this code does not write means the bytes after it cannot be told apart, so the
    // run is refused instead of misread.
    if ((flags & ~kRunTagged) != 0) bad_spool();
    plan.tagged = (flags & kRunTagged) != 0;
    plan.range_texts.clear();
    if (plan.tagged) plan.range_texts = decode_range_texts(in_.text());
  }

 private:
  spool::RecordReader in_{&bad_spool};
};

}  // namespace

// The prefix has 14 bytes and the suffix 4, so the shortest match is the 18 bytes of
// "Stories/Story_.xml". Case counts, and what stands between the two is not looked at.
bool is_story_member(std::string_view name) noexcept {
  constexpr std::string_view prefix = "Stories/Story_";
  constexpr std::string_view suffix = ".xml";
  return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix;
}

// ---- the store ----

struct ReplacementStore::Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const char* sql) {
    // On failure SQLite leaves the handle null, so throwing from here leaks nothing although the
    // destructor will not run.
    const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) database_error(db, rc);
  }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

ReplacementStore::ReplacementStore(const std::string& path) {
  const char* failed = nullptr;
  const int rc = spool::open_database(path, &db_, &failed);
  // A constructor that throws gets no destructor call, so the catch below has to release the
  // connection and the statements prepared so far.
  try {
    if (rc != SQLITE_OK) database_error(db_, rc);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &stmt, nullptr) != SQLITE_OK) database_error(db_, SQLITE_ERROR);
    std::int64_t page = 0;
    const int step = sqlite3_step(stmt);
    if (step == SQLITE_ROW) page = sqlite3_column_int64(stmt, 0);
    // Finalised before the result is tested, so that the throw on the next line does not leave the
    // statement open.
    sqlite3_finalize(stmt);
    if (step != SQLITE_ROW) throw varnu::Error(ErrorCode::Resource, "could not determine SQLite page size");
    // The page cap bounds the spool's disk use; a put past it fails as a full database.
    const std::int64_t cap = std::max<std::int64_t>(1, page > 0 ? static_cast<std::int64_t>(kMaxSpoolBytes) / page : 1);
    exec(db_, ("PRAGMA max_page_count = " + std::to_string(cap)).c_str());
    exec(db_,
         "CREATE TABLE replacements (locale TEXT NOT NULL, story TEXT NOT NULL, "
         "paragraph_index INTEGER NOT NULL, target_text TEXT NOT NULL, range_texts TEXT, "
         "PRIMARY KEY (locale, story, paragraph_index)) WITHOUT ROWID");
    // A run's plans are far larger than a page: kept out of the key, so that finding a story's
    // runs never assembles them from their overflow pages.
    exec(db_,
         "CREATE TABLE replacement_runs (locale TEXT NOT NULL, story TEXT NOT NULL, "
         "first_index INTEGER NOT NULL, last_index INTEGER NOT NULL, plans BLOB NOT NULL)");
    // Serves the lookup by locale and story and gives the runs their paragraph order. It also
    // makes a second run starting at the same paragraph an error.
    exec(db_, "CREATE UNIQUE INDEX replacement_runs_key ON replacement_runs (locale, story, first_index)");
    // Putting a single paragraph again replaces its row, so the latest text counts.
    insert_ = std::make_unique<Statement>(
        db_, "INSERT OR REPLACE INTO replacements (locale, story, paragraph_index, target_text, "
             "range_texts) VALUES (?, ?, ?, ?, ?)");
    insert_run_ = std::make_unique<Statement>(
        db_, "INSERT INTO replacement_runs (locale, story, first_index, last_index, plans) VALUES (?, ?, ?, ?, ?)");
    // Runs of a story do not overlap and each starts above the one before, so the run with the
    // highest first index also holds the highest last index.
    last_of_story_ = std::make_unique<Statement>(
        db_, "SELECT last_index FROM replacement_runs WHERE locale = ? AND story = ? ORDER BY first_index DESC LIMIT 1");
    // A single row lies at or below a paragraph that a run of its story holds: the runs tell.
    probe_ = std::make_unique<Statement>(db_, "SELECT 1 FROM replacement_runs WHERE locale = ? AND story = ? LIMIT 1");
  } catch (...) {
    close();
    throw;
  }
}

ReplacementStore::~ReplacementStore() { close(); }

// Statements go before the connection they belong to. Runs not yet written are dropped and an open
// transaction is undone by SQLite, so finish() has to come first if the plans are to be kept. A
// second call finds nothing left to do.
void ReplacementStore::close() noexcept {
  insert_.reset();
  insert_run_.reset();
  last_of_story_.reset();
  probe_.reset();
  runs_.clear();
  gathered_bytes_ = 0;
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {
sqlite3* open_db(sqlite3* db) {
  if (db == nullptr) throw varnu::Error(ErrorCode::State, "IDML replacement store is closed");
  return db;
}
}  // namespace

void ReplacementStore::put(std::string_view locale, std::string_view story, const Plan& plan) {
  const std::string ranges = plan.tagged ? encode_range_texts(plan.range_texts) : std::string();
  put_row(locale, story, plan.paragraph_index, plan.target_text, plan.tagged ? &ranges : nullptr);
}

// One transaction opens at the first put and spans the later ones until finish() or rollback(),
// which spares a commit for each plan.
void ReplacementStore::begin() {
  if (!in_transaction_) {
    exec(db_, "BEGIN");
    in_transaction_ = true;
  }
}

void ReplacementStore::put_row(std::string_view locale, std::string_view story, std::uint64_t paragraph_index,
                               std::string_view target_text, const std::string* range_texts) {
  open_db(db_);
  begin();
  OpenRun& run = run_for(locale, story);
  // Keeps a run strictly rising. Paragraphs 4, 7, 5, 7 put in that order leave 4 and 7 in the run,
  // while 5 and the second 7 become single rows, which override the run when read.
  if (run.last && paragraph_index <= *run.last) {
    put_single(locale, story, paragraph_index, target_text, range_texts);
    return;
  }
  // A run's buffer is also empty just after it was written. Its last index survives the writing,
  // so the next run of the story starts above the stored one.
  if (run.plans.empty()) run.first = paragraph_index;
  const std::size_t before = run.plans.size();
  append_run_plan(run.plans, paragraph_index, target_text, range_texts);
  run.last = paragraph_index;
  gathered_bytes_ += run.plans.size() - before;
  // The bound is on the sum over all locales, so all open runs are written together. A plan larger
  // than the bound still goes in whole and is written at once.
  if (gathered_bytes_ >= kGatheredBytes) write_runs();
}

// Finds the locale's open run, or sets one up. A locale has one run open at a time, so going to
// another story writes out the old one. The reference holds until the next call, which may grow or
// clear the list.
ReplacementStore::OpenRun& ReplacementStore::run_for(std::string_view locale, std::string_view story) {
  OpenRun* run = nullptr;
  for (OpenRun& open : runs_) {
    if (open.locale == locale) run = &open;
  }
  if (run != nullptr && run->story == story) return *run;
  if (run != nullptr) {
    // Must come before the story's name is replaced below, because the row is stored under the
    // name the run carries.
    write_run(*run);
  } else {
    if (runs_.size() >= kMaxOpenRuns) {
      write_runs();
      runs_.clear();
    }
    run = &runs_.emplace_back();
    run->locale = std::string(locale);
  }
  run->story = std::string(story);
  // Coming back to a story: what its runs hold already decides where a run may go on.
  sqlite3_stmt* stmt = last_of_story_->stmt;
  sqlite3_reset(stmt);
  bind_text(db_, stmt, 1, locale);
  bind_text(db_, stmt, 2, story);
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) run->last = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
  else run->last.reset();
  // Resets the statement so that no read stays open, after the column was taken and before the
  // step's result is judged.
  sqlite3_reset(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) database_error(db_, rc);
  return *run;
}

// Stores the gathered plans as one row and empties the buffer, leaving the locale, story and last
// index for the plans that follow.
void ReplacementStore::write_run(OpenRun& run) {
  // A run can be empty when it was just written, or when its story has so far received single rows
  // alone.
  if (run.plans.empty()) return;
  sqlite3_stmt* stmt = insert_run_->stmt;
  sqlite3_reset(stmt);
  bind_text(db_, stmt, 1, run.locale);
  bind_text(db_, stmt, 2, run.story);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(run.first));
  sqlite3_bind_int64(stmt, 4, static_cast<sqlite3_int64>(*run.last));
  // The blob is bound without a copy, so the buffer must stay as it is until the step is over; it
  // is cleared after that.
  int rc = sqlite3_bind_blob64(stmt, 5, run.plans.data(), run.plans.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) database_error(db_, rc);
  rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) database_error(db_, rc);
  // The count and the buffer change together and after success, so a failed insert leaves both as
  // they were.
  gathered_bytes_ -= run.plans.size();
  run.plans.clear();
  // Clearing keeps the capacity for the next plans; an unusually large buffer is given back, since
  // up to 256 runs may be open.
  if (run.plans.capacity() > kGatheredBytes) run.plans.shrink_to_fit();
}

void ReplacementStore::write_runs() {
  for (OpenRun& run : runs_) write_run(run);
}

void ReplacementStore::put_single(std::string_view locale, std::string_view story, std::uint64_t paragraph_index,
                                  std::string_view target_text, const std::string* range_texts) {
  sqlite3* db = db_;
  sqlite3_stmt* stmt = insert_->stmt;
  sqlite3_reset(stmt);
  bind_text(db, stmt, 1, locale);
  bind_text(db, stmt, 2, story);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(paragraph_index));
  bind_text(db, stmt, 4, target_text);
  // NULL in this column marks an untagged plan, and the cursor reads the flag back from the
  // column's type.
  if (range_texts != nullptr) bind_text(db, stmt, 5, *range_texts);
  else sqlite3_bind_null(stmt, 5);
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) database_error(db, rc);
}

// The open runs go in before the commit. If the commit throws, the transaction still counts as
// open and rollback() can end it.
void ReplacementStore::finish() {
  sqlite3* db = open_db(db_);
  write_runs();
  if (in_transaction_) exec(db, "COMMIT");
  in_transaction_ = false;
}

void ReplacementStore::rollback() {
  sqlite3* db = open_db(db_);
  // The open runs also carry last indexes learnt from rows that are about to vanish; with the list
  // emptied, the next put asks the table again.
  runs_.clear();
  gathered_bytes_ = 0;
  // SQLite may end a transaction by itself after some errors, a full database among them. It is
  // then back in autocommit mode, where a ROLLBACK would fail.
  if (in_transaction_ && sqlite3_get_autocommit(db) == 0) exec(db, "ROLLBACK");
  in_transaction_ = false;
}

bool ReplacementStore::has_story(std::string_view locale, std::string_view story) {
  sqlite3* db = open_db(db_);
  // Plans still in memory are invisible to the query, so they are written first. This makes a
  // question a possible write, which can fail like one.
  write_runs();
  sqlite3_stmt* stmt = probe_->stmt;
  sqlite3_reset(stmt);
  bind_text(db, stmt, 1, locale);
  bind_text(db, stmt, 2, story);
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) database_error(db, rc);
  return false;
}

namespace {

// Holds one plan of each table ahead of the rewriter and hands out the single row where both
// hold the paragraph; the statements are finalised with the cursor.
class PlanCursor final : public Plans {
 public:
  // Both statements are ordered by paragraph, and the first plan of each is loaded here, so take()
  // has a plan of either kind to compare from its first call.
  PlanCursor(sqlite3* db, std::string_view locale, std::string_view story) : db_(db) {
    try {
      runs_ = prepare("SELECT plans FROM replacement_runs WHERE locale = ? AND story = ? ORDER BY first_index",
                      locale, story);
      singles_ = prepare(
          "SELECT paragraph_index, target_text, range_texts FROM replacements "
          "WHERE locale = ? AND story = ? ORDER BY paragraph_index", locale, story);
      advance_run();
      advance_single();
    } catch (...) {
      finalize();
      throw;
    }
  }
  ~PlanCursor() override { finalize(); }

  // The indexes asked for must rise: plans below the index are dropped on the way, and asking for
  // one later gives null. The pointer leads to a plan the cursor reuses, good until the next
  // take() that finds one.
  const Plan* take(std::uint64_t index) override {
    while (has_run_ && run_plan_.paragraph_index < index) advance_run();
    while (has_single_ && single_.paragraph_index < index) advance_single();
    bool found = false;
    if (has_single_ && single_.paragraph_index == index) {
      std::swap(given_, single_);
      advance_single();
      found = true;
    }
    // The run moves on even when the single row was given. With a run of 1, 2, 3 and a single 2,
    // take(2) returns the single row and leaves the run at 3.
    if (has_run_ && run_plan_.paragraph_index == index) {
      if (!found) std::swap(given_, run_plan_);
      advance_run();
      found = true;
    }
    return found ? &given_ : nullptr;
  }

 private:
  sqlite3_stmt* prepare(const char* sql, std::string_view locale, std::string_view story) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      database_error(db_, rc);
    }
    // The handle is not yet in a member here, so finalize() would miss it if a bind threw.
    try {
      bind_text(db_, stmt, 1, locale);
      bind_text(db_, stmt, 2, story);
    } catch (...) {
      sqlite3_finalize(stmt);
      throw;
    }
    return stmt;
  }

  void finalize() noexcept {
    sqlite3_finalize(runs_);
    sqlite3_finalize(singles_);
    runs_ = singles_ = nullptr;
  }

  // Steps `stmt` to its next row; false (and the statement finalised) at its end.
  bool step(sqlite3_stmt*& stmt) {
    if (stmt == nullptr) return false;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    sqlite3_finalize(stmt);
    // The caller's own pointer is cleared, so later steps return false and finalize() does not
    // free the statement twice.
    stmt = nullptr;
    if (rc != SQLITE_DONE) database_error(db_, rc);
    return false;
  }

  void advance_run() {
    // The blob stays valid while its statement rests on the row.
    if (has_run_ && !reader_.done()) {
      // Goes on inside the current blob; the next row is fetched once its plans are used up.
      reader_.next(run_plan_);
      return;
    }
    has_run_ = step(runs_);
    if (!has_run_) return;
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(runs_, 0));
    reader_.reset({bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(runs_, 0))});
    // write_run stores no empty run, so an empty blob is damage.
    if (reader_.done()) bad_spool();
    reader_.next(run_plan_);
  }

  void advance_single() {
    has_single_ = step(singles_);
    if (!has_single_) return;
    single_.paragraph_index = static_cast<std::uint64_t>(sqlite3_column_int64(singles_, 0));
    single_.target_text.assign(column_text(singles_, 1));
    single_.tagged = sqlite3_column_type(singles_, 2) != SQLITE_NULL;
    single_.range_texts.clear();
    if (single_.tagged) single_.range_texts = decode_range_texts(column_text(singles_, 2));
  }

  sqlite3* db_;
  sqlite3_stmt* runs_ = nullptr;
  sqlite3_stmt* singles_ = nullptr;
  RunReader reader_;
  Plan run_plan_;
  Plan single_;
  Plan given_;
  bool has_run_ = false;
  bool has_single_ = false;
};

}  // namespace

// The cursor reads through the store's connection, so the store must stay open for as long as the
// cursor is used.
std::unique_ptr<Plans> ReplacementStore::plans(std::string_view locale, std::string_view story) {
  open_db(db_);
  write_runs();
  return std::make_unique<PlanCursor>(db_, locale, story);
}

// ---- the package ----

SourcePackage::SourcePackage(const std::string& path)
    : archive_(zip::Archive::open_file(path)), directory_(zip::read_directory(path, kMaxZipEntries)) {
  // The records and the reader's entries must be the same members, index for index.
  if (directory_.records.size() != archive_.entry_count()) {
    throw varnu::Error(ErrorCode::Corrupt, "IDML package's ZIP directory changed while it was read");
  }
  // The flags live with the source, not with one output, so writing several locales from one
  // source checks a copied member once.
  checked_.assign(directory_.records.size(), false);
}

namespace {

void copy_member(SourcePackage& source, std::uint64_t index, const zip::SourceRecord& record,
                 zip::Writer& writer, std::vector<char>& buffer, const Poll& poll) {
  // An unchanged member is carried over as stored once its inflated bytes have been held to its
  // record; the check is made once for every output.
  bool checked = source.checked(index);
  zip::copy_member(source.archive(), index, record, writer, buffer, poll, "IDML", kMaxMemberBytes,
                   zip::kForceZip64Bytes, checked);
  // Reached when the copy did not throw, so a member that failed its check stays unmarked.
  if (checked) source.set_checked(index);
}

// The story's bytes, never more than `limit` of them handed out.
class BoundedSource final : public ByteSource {
 public:
  BoundedSource(zip::MemberStream& in, std::uint64_t limit, const std::string& name, const Poll& poll)
      : reader_(in, limit, name + " exceeds its decompression limit", poll) {}
  std::size_t read(char* out, std::size_t size) override { return reader_.read(out, size); }
  std::uint64_t bytes_read() const noexcept { return reader_.bytes_read(); }

 private:
  zip::BoundedReader reader_;
};

// Streams one story through the rewriter into the new archive. Input and output have separate
// limits, because replacement texts may make a story longer than its source.
void rewrite_member(zip::Archive& archive, std::uint64_t index, const zip::SourceRecord& record,
                    zip::Writer& writer, ReplacementStore& store, std::string_view locale,
                    const Poll& poll) {
  writer.begin_copy(record, false);
  zip::MemberStream in = archive.open_member(index);
  BoundedSource source(in, std::min(record.size, kMaxStoryBytes), record.name, poll);
  const std::string too_long = record.name + " exceeds its output limit";
  std::uint64_t written = 0;
  const Emit emit = [&](std::string_view bytes) {
    poll();
    // Tested before the bytes are written, so the output stops at the limit; a story of exactly
    // that length passes.
    if (written + bytes.size() > kMaxOutputStoryBytes) throw PackageError(too_long);
    writer.write(bytes);
    written += bytes.size();
  };
  {
    // The inner scope ends the cursor, and with it its open statements, before the member is
    // closed.
    std::unique_ptr<Plans> plans = store.plans(locale, record.name);
    rewrite_story(source, emit, *plans, poll);
  }
  // Catches a story that inflated to fewer bytes than its record states, or that was not read to
  // its end.
  if (source.bytes_read() != record.size) {
    throw PackageError("IDML Story size does not match its directory record: " + record.name);
  }
  writer.end();
  in.close();
}

}  // namespace

// Writes the package for one locale, members in the order of the source. Any failure aborts the
// writer and goes on to the caller.
void write_package(SourcePackage& source, io::Sink& sink, ReplacementStore& store,
                   std::string_view locale, const Poll& poll) {
  zip::Writer writer(sink);
  try {
    writer.set_comment(source.directory().comment);
    // One buffer serves all copied members.
    std::vector<char> buffer(kCopyBufferBytes);
    const auto& records = source.directory().records;
    for (std::uint64_t i = 0; i < records.size(); ++i) {
      poll();
      const zip::SourceRecord& record = records[i];
      // Plans are looked up by the member's full name, so they must have been put under it, folder
      // and ".xml" included. A story without plans for this locale is copied like any other
      // member.
      if (is_story_member(record.name) && store.has_story(locale, record.name)) {
        rewrite_member(source.archive(), i, record, writer, store, locale, poll);
      } else {
        copy_member(source, i, record, writer, buffer, poll);
      }
    }
    writer.finish();
  } catch (...) {
    writer.abort();
    throw;
  }
}

}  // namespace varnu::idml
