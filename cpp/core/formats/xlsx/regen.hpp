#pragma once
// Writing an XLSX package again with translated cells in one worksheet.
//
// Every member is copied under its own source record, in directory order; the chosen worksheet
// is streamed through libxml2's text reader (the readers' hardened settings and markup scan)
// and written back node by node, one `row` element of `sheetData` held in memory at a time.
// A row whose editor gives replacements gets inline-string cells in those columns; every other
// node, attribute and row is written back as it was read. Rows are numbered as the sheet reader
// numbers them (`row_number`), so a sheet with gaps keys its rows as it was read.
//
// Shared strings are spooled to a temporary SQLite database on first use and answered through
// a small least-recently-used cache; the table is never held whole.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/formats/xlsx/cells.hpp"
#include "core/io/sink.hpp"
#include "core/spool/sqlite_spool.hpp"
#include "core/zip/archive.hpp"
#include "core/zip/records.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnu::xlsx {

inline constexpr std::uint64_t kCopyBufferBytes = 1048576;
inline constexpr std::uint64_t kMaxMemberBytes = 2147483648ull;
inline constexpr std::uint64_t kMaxWorksheetXmlBytes = 536870912ull;
inline constexpr std::uint64_t kMaxSharedStringsXmlBytes = 536870912ull;
inline constexpr std::uint64_t kMaxOutputWorksheetBytes = 4294967296ull;
inline constexpr std::uint64_t kMaxSharedStrings = 10000000;
inline constexpr std::size_t kSharedStringCacheEntries = 256;
inline constexpr std::size_t kMaxRowColumns = kMaxColumns;
inline constexpr std::uint64_t kMaxRegenZipEntries = 100000;
inline constexpr std::size_t kSharedStringBatchRows = 1000;
// One row held in memory: its nodes (elements, comments, instructions) and the characters of its
// attribute names and values and texts.
inline constexpr std::uint64_t kMaxRecordElements = 250000;
inline constexpr std::uint64_t kMaxRecordCharacters = 67108864;

// A check of the package or of a row failed: the caller's value error, with its message.
class RegenError : public varnu::Error {
 public:
  explicit RegenError(std::string message) : varnu::Error(ErrorCode::Caller, std::move(message)) {}
};

using Poll = std::function<void()>;

// Code points of UTF-8 text.
std::size_t code_points(std::string_view utf8) noexcept;
// `label` + " exceeds Excel's 32767-character limit" when the text is longer than that.
void check_cell_text(std::string_view utf8, const char* label);

// The shared-string table of a package, spooled on the first lookup.
class SharedStringStore {
 public:
  // `member` is the table's entry index and record, or none when the package has no table.
  // The spool goes into a fresh directory under `root` ("/tmp" when empty).
  SharedStringStore(zip::Archive& archive, std::optional<std::uint64_t> member, std::uint64_t size,
                    std::string root, Poll poll);
  ~SharedStringStore();
  SharedStringStore(const SharedStringStore&) = delete;
  SharedStringStore& operator=(const SharedStringStore&) = delete;

  // The entry's text, or "" for a negative index, one past the table, or no table.
  std::string get(std::int64_t index);
  void close() noexcept;
  bool loaded() const noexcept { return loaded_; }
  // The spool's directory while it exists (empty otherwise).
  const std::string& directory() const noexcept { return directory_.path(); }

 private:
  void load();

  zip::Archive& archive_;
  std::optional<std::uint64_t> member_;
  std::uint64_t size_ = 0;
  std::string root_;
  Poll poll_;
  spool::TemporaryDirectory directory_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  bool loaded_ = false;
  std::list<std::pair<std::int64_t, std::string>> order_;  // most recently used first
  std::unordered_map<std::int64_t, std::list<std::pair<std::int64_t, std::string>>::iterator> cache_;
};

// The first `row` of the worksheet's `sheetData`: its number (as the sheet reader numbers it)
// and its texts by column, or none when the sheet has no row.
struct FirstRow {
  std::uint64_t number = 0;
  std::vector<std::string> values;
};
std::optional<FirstRow> first_worksheet_row(zip::Archive& archive, std::uint64_t index,
                                            const zip::SourceRecord& record, SharedStringStore& strings,
                                            const Poll& poll);

struct CellEdit {
  std::size_t column = 0;
  std::string text;  // UTF-8
};

class RowEditor {
 public:
  virtual ~RowEditor() = default;
  // The replacements of data row `data_index` whose id cell reads `id_cell` (the empty text
  // when the layout has no id column or the row no such cell), into `out` (cleared).
  // `source_cell()` reads the row's source cell, when asked (none when the layout has no source
  // column or the row no such cell).
  virtual void edit(std::string_view id_cell, const std::function<std::optional<std::string>()>& source_cell,
                    std::uint64_t data_index, std::vector<CellEdit>& out) = 0;
};

// What the rewrite needs of the table's layout.
struct SheetLayout {
  bool header_not_data = false;  // row 1 is a header, not data
  std::int64_t id_column = -1;
  std::int64_t source_column = -1;
};

// Writes the package into `sink` (finished on success, aborted on failure). `worksheet` names
// the entry rewritten; with no layout every member, the worksheet too, is copied.
void write_package(zip::Archive& archive, const zip::Directory& directory, io::Sink& sink,
                   std::uint64_t worksheet, SharedStringStore& strings, const SheetLayout* layout,
                   RowEditor& editor, const Poll& poll);

}  // namespace varnu::xlsx
