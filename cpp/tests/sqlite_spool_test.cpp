/*
 * Covers the temporary directory that holds a spool and the SQLite database opened inside it. The
 * directory belongs to one object at a time and goes away with its contents, by scope exit or by
 * remove(). The database tests read the settings back through the same connection, because SQLite
 * keeps such settings per connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/spool/sqlite_spool.hpp"

namespace fs = std::filesystem;
using varnu::spool::TemporaryDirectory;

namespace {

std::string pragma_value(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The text belongs to the statement and is gone after sqlite3_finalize(), so it is copied first.
  std::string value(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return value;
}

}  // namespace

TEST(SqliteSpool, DirectoryIsRemovedWithItsFilesOnEveryExit) {
  const fs::path root = fs::temp_directory_path();
  std::string kept;
  {
    TemporaryDirectory dir(root.string(), "varnu-spool-test-");
    kept = dir.path();
    EXPECT_EQ(fs::path(kept).parent_path(), root);
    EXPECT_EQ(fs::path(kept).filename().string().rfind("varnu-spool-test-", 0), 0u);
    std::ofstream(kept + "/file") << "x";
    // Ownership passes to moved, so dir must have nothing left to delete when both are destroyed
    // at the end of the block.
    TemporaryDirectory moved = std::move(dir);
    EXPECT_TRUE(dir.empty());
    EXPECT_TRUE(fs::exists(kept + "/file"));
  }
  EXPECT_FALSE(fs::exists(kept));

  TemporaryDirectory dir(root.string(), "varnu-spool-test-");
  kept = dir.path();
  EXPECT_FALSE(dir.remove());
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(dir.remove());  // once only
}

TEST(SqliteSpool, DirectoryInAMissingRootIsRefused) {
  EXPECT_THROW(TemporaryDirectory("/nonexistent/varnu-root", "p-"), std::system_error);
}

TEST(SqliteSpool, DatabaseHasTheSpoolPragmas) {
  TemporaryDirectory dir(fs::temp_directory_path().string(), "varnu-spool-test-");
  sqlite3* db = nullptr;
  // A non-null start value shows that open_database() itself sets failed to null.
  const char* failed = "unset";
  ASSERT_EQ(varnu::spool::open_database(dir.path() + "/s.sqlite3", &db, &failed), SQLITE_OK);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(pragma_value(db, "PRAGMA journal_mode"), "off");
  EXPECT_EQ(pragma_value(db, "PRAGMA synchronous"), "0");
  EXPECT_EQ(pragma_value(db, "PRAGMA temp_store"), "1");
  EXPECT_EQ(pragma_value(db, "PRAGMA cache_size"), "-2048");
  sqlite3_close(db);

  db = nullptr;
  EXPECT_NE(varnu::spool::open_database(dir.path() + "/missing/s.sqlite3", &db, &failed), SQLITE_OK);
  EXPECT_EQ(failed, nullptr);  // the open itself
  // sqlite3_open can hand back a handle even when it fails, and that handle still has to be
  // closed; closing null does nothing.
  sqlite3_close(db);
}
