#pragma once
// Writing a one-sheet XLSX workbook, streamed: the package's fixed parts first, then the sheet
// "Sheet1" row by row, each cell an inline string, deflated into the ZIP writer as it goes, so
// neither the sheet nor the package is ever held whole.
//
// The package has five members, in this order: "[Content_Types].xml", "_rels/.rels",
// "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml"; no styles, shared
// strings or properties. A sheet without any row still has an empty row 1.
//
// What a spreadsheet program cannot hold is refused before it is written, naming where it stands:
// more columns or rows than a sheet has, a cell longer than a cell holds, and characters XML 1.0
// cannot carry (the C0 controls other than TAB, LF and CR, U+FFFE, U+FFFF and lone surrogates,
// which arrive in their three-byte form). CR is written as a character reference, so that it
// reads back as CR.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/formats/xlsx/cells.hpp"
#include "core/formats/xlsx/workbook.hpp"
#include "core/io/sink.hpp"
#include "core/zip/writer.hpp"

namespace varnu::xlsx {

class SheetError : public varnu::Error {
 public:
  using varnu::Error::Error;
};

// The markup of one header cell at column `letters`, row `row`, as the header-only workbook
// writes it; `value` is refused as a header would be.
std::string header_cell(std::string_view letters, std::uint64_t row, std::string_view value);

class SheetWriter {
 public:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 16;

  // Writes the fixed members and opens the sheet. `columns` names the columns, for the header
  // row and for messages; more than kMaxColumns is a Limit error before anything is written.
  SheetWriter(io::Sink& sink, std::vector<std::string> columns);
  SheetWriter(const SheetWriter&) = delete;
  SheetWriter& operator=(const SheetWriter&) = delete;

  // The column names as row 1.
  bool header_row();
  // One unit's cells as the next row; an empty cell is left out. True when the buffered sheet
  // text should be flushed. `unit_id` only names the unit in messages.
  bool row(std::string_view unit_id, std::span<const std::string_view> cells);

  void flush();
  void finish();
  void abort() noexcept;

  std::uint64_t rows() const noexcept { return rows_; }

 private:
  void check_row_room(std::string_view unit_id) const;
  void cell(std::size_t column, std::string_view text, bool data);

  zip::Writer zip_;
  std::vector<std::string> columns_;
  std::vector<std::string> letters_;
  std::string buffer_;
  std::string row_number_;
  std::uint64_t rows_ = 0;
  bool done_ = false;
};

// The workbook for a document without units: row 1 holds `headers` (an empty row 1 when there
// are none).
void write_header_only(io::Sink& sink, const std::vector<std::string>& headers);

}  // namespace varnu::xlsx
