#pragma once
// The one SQLite spool: a database nobody else reads, in a temporary directory of its own that is
// removed on every exit. Used where a reader's state outgrows its memory bound (PO unit ids, JSON
// keys); the Python spools take their pragmas from here too.

#include <string>
#include <string_view>
#include <system_error>

struct sqlite3;

namespace varnu::spool {

// Nothing is kept for another connection or a crash, and the page cache stays small: the
// database is thrown away with its directory.
inline constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA temp_store=FILE",
    "PRAGMA cache_size=-2048",
};

// Opens (creating) the database `file` for one caller at a time on any thread and applies
// kPragmas. Returns SQLite's result code; on failure `*failed` names the statement that failed
// (nullptr: the open itself) and `*db` may hold a handle for the message, which the caller closes.
int open_database(const std::string& file, sqlite3** db, const char** failed);

// Throws the engine's database error with SQLite's message for `db` (or for `rc` without one).
[[noreturn]] void database_error(sqlite3* db, int rc);
// Runs `sql`, which returns no rows; a failure throws as database_error does.
void exec(sqlite3* db, const char* sql);

// A fresh directory "<root>/<prefix>XXXXXX" ("/tmp" when `root` is empty), removed with
// everything in it by remove() or, at the latest, by the destructor.
class TemporaryDirectory {
 public:
  TemporaryDirectory() = default;
  // Throws std::system_error (the errno of mkdtemp) when the directory cannot be made.
  TemporaryDirectory(const std::string& root, std::string_view prefix);
  ~TemporaryDirectory() { remove(); }
  TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const noexcept { return path_; }
  bool empty() const noexcept { return path_.empty(); }
  // Removes the directory now (once); the error of the removal, if any.
  std::error_code remove() noexcept;

 private:
  std::string path_;
};

}  // namespace varnu::spool
