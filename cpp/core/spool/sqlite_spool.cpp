/*
 * Opens throwaway SQLite databases and owns the temporary directories that hold them.
 * open_database hands SQLite's result code back to its caller, while exec turns a failure into an
 * exception through database_error. A directory's path doubles as its ownership mark: an empty
 * path means there is nothing to remove.
 */
#include "core/spool/sqlite_spool.hpp"

#include "core/error.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace varnu::spool {

[[noreturn]] void database_error(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw varnu::Error(ErrorCode::Database, std::string(text != nullptr ? text : "SQLite failed"));
}

void exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) database_error(db, rc);
}

int open_database(const std::string& file, sqlite3** db, const char** failed) {
  *failed = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return rc;
  for (const char* sql : kPragmas) {
    rc = sqlite3_exec(*db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *failed = sql;
      return rc;
    }
  }
  return SQLITE_OK;
}

TemporaryDirectory::TemporaryDirectory(const std::string& root, std::string_view prefix) {
  std::string pattern = root.empty() ? std::string("/tmp") : root;
  if (pattern.back() != '/') pattern.push_back('/');
  pattern.append(prefix).append("XXXXXX");
  // mkdtemp overwrites the six X in place, so it needs a writable buffer with a terminating null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category());
  path_ = name.data();
}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, and an error in removing it is dropped.
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::error_code TemporaryDirectory::remove() noexcept {
  std::error_code error;
  if (path_.empty()) return error;
  // The path is given up before the deletion, so a later call or the destructor returns at once,
  // even when this removal failed.
  const std::string path = std::move(path_);
  path_.clear();
  std::filesystem::remove_all(path, error);
  return error;
}

}  // namespace varnu::spool
