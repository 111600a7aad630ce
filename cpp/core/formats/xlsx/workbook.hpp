#pragma once
// Reading the cells of an XLSX workbook: the sheet names in workbook order, and one worksheet's
// rows streamed one at a time.
//
// Parts are read through the ZIP layer, which inflates no member past its declared size, and
// parsed with libxml2's streaming reader (network off, no entity substitution, a document type
// declaration refused). The shared-strings table is held in memory as one pool of text; a
// worksheet is never held whole. Rows come as the sheet holds them, each with its row number,
// and only their non-empty cells, each with its column: a row or column the sheet does not
// hold costs nothing, however far away the next one is.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/formats/xlsx/cells.hpp"

namespace varnu::xlsx {

// Parts other than worksheets and the shared strings (workbook, relationships, styles).
inline constexpr std::uint64_t kMaxSmallPartBytes = std::uint64_t{64} << 20;
// The shared-strings table, as the package check bounds it.
inline constexpr std::uint64_t kMaxSharedStringsBytes = std::uint64_t{512} << 20;

struct Cell {
  enum class Kind : std::uint8_t { Empty, Text, Integer, Number, Bool, DateTime, Time };
  Kind kind = Kind::Empty;
  std::string text;     // Text; Integer as its decimal digits
  double number = 0;    // Number, and the serial value of DateTime and Time
  bool flag = false;    // Bool
  // DateTime and Time, split out: the date from the workbook's epoch, the time to the millisecond.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
};

// One row element of a sheet: its number and its non-empty cells in column order.
struct Row {
  std::uint64_t number = 0;            // 1-based; a row out of order takes the next number
  std::vector<std::uint32_t> columns;  // zero-based, increasing
  std::vector<Cell> cells;             // cells[i] stands in columns[i]; none is Empty
  std::size_t size() const noexcept { return cells.size(); }
  // One past the last non-empty cell's column: the length of the row written out in full.
  std::size_t width() const noexcept { return columns.empty() ? 0 : std::size_t{columns.back()} + 1; }
  void clear() noexcept {
    columns.clear();
    cells.clear();
  }
};

struct WorkbookState;  // the open package and what every sheet shares

class SheetReader {
 public:
  SheetReader(SheetReader&&) noexcept;
  SheetReader& operator=(SheetReader&&) noexcept;
  ~SheetReader();
  // The next row element into `out`; false after the last row.
  bool next(Row& out);

 private:
  friend class Workbook;
  struct Impl;
  explicit SheetReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Workbook {
 public:
  // Opens the package and reads the workbook part, its relationships, the styles and the
  // shared strings. Throws Os (the file), Corrupt (not a workbook) or Limit errors.
  static Workbook open(const std::string& path);
  // The same over a package in memory; the bytes must outlive the workbook and its readers.
  static Workbook open_memory(const void* data, std::size_t size);

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  const std::vector<std::string>& sheet_names() const;
  // The rows of the sheet called `name`; a name the workbook lacks throws a Missing error. The
  // reader keeps what it needs of the workbook alive on its own.
  SheetReader sheet(const std::string& name) const;

 private:
  explicit Workbook(std::shared_ptr<WorkbookState> state);
  std::shared_ptr<WorkbookState> state_;
};

// The zero-based column of the letters at the start of a cell reference ("AB12" gives 27) and
// the row number after them (0 when there is none); false when the reference is malformed.
bool parse_cell_reference(const char* ref, std::uint32_t& column, std::uint64_t& row);

// The number of a row element, numbered as the sheet holds it: its `r` attribute (`ref`, null
// when absent) when that is a number of at least `expected`, the number after the previous row,
// else `expected`. False when `ref` names a row past kMaxRows. Every reader and rewriter of
// worksheet rows numbers them by this one rule.
bool row_number(const std::string* ref, std::uint64_t expected, std::uint64_t& number);

}  // namespace varnu::xlsx
