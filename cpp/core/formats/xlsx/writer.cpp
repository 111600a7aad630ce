/*
 * Turns cell values into worksheet XML by wrapping escaped text in literal markup, and passes it
 * to the ZIP writer in chunks. The constructor completes the fixed members and leaves the sheet
 * member open. Each row is then checked in full, numbered and appended to a shared buffer, which
 * reaches the ZIP writer only through a flush. The caller flushes when a row call returns true,
 * and ends with finish, or with abort after a failure. Once either has completed, further rows are
 * refused.
 */
#include "core/formats/xlsx/writer.hpp"

#include <charconv>
#include <cstdio>
#include <utility>

#include "core/text/escape.hpp"
#include "core/text/utf8.hpp"
#include "core/xml/chars.hpp"
#include "core/xml/xml_writer.hpp"

namespace varnu::xlsx {

namespace {

constexpr std::string_view kDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

constexpr std::string_view kContentTypes =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(</Types>)";

constexpr std::string_view kPackageRelationships =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets>)"
    R"(</workbook>)";

// The target is relative to the folder of the workbook part, so it resolves to
// xl/worksheets/sheet1.xml. The Id must equal the r:id of the sheet element in kWorkbook, or the
// sheet is not found.
constexpr std::string_view kWorkbookRelationships =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(</Relationships>)";

constexpr std::string_view kSheetStart =
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
constexpr std::string_view kSheetEnd = "</sheetData></worksheet>";
// Must name the same part as the worksheet Override in kContentTypes and the target in
// kWorkbookRelationships.
constexpr std::string_view kSheetName = "xl/worksheets/sheet1.xml";

void fixed_member(zip::Writer& zip, std::string_view name, std::string_view body) {
  zip.begin(name);
  zip.write(kDeclaration);
  zip.write(body);
  zip.end();
}

// Quoted values name lone surrogates too, as the XML writer's messages do.
using varnu::xml::code_points;

// What a cell's text holds, in one pass: its length as spreadsheets count it, the first
// character XML cannot carry, and whether it is UTF-8 at all.
struct CellScan {
  // Length in UTF-16 code units, not bytes or code points.
  std::size_t units = 0;
  char32_t refused = 0;
  bool has_refused = false;
  bool malformed = false;
};

// Stops at the first malformed sequence, so units and refused then cover only the text before it,
// and malformed has to be tested first. A refused character does not stop the scan, because
// malformed bytes may still follow.
CellScan scan(std::string_view s) {
  CellScan r;
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  const auto refuse = [&r](char32_t c) {
    if (!r.has_refused) {
      r.has_refused = true;
      r.refused = c;
    }
  };
  while (p < end) {
    const unsigned char c = *p;
    // ASCII skips the decoder, and only the control range below 0x20 has to be asked about.
    if (c < 0x80) {
      if (c < 0x20 && !xml::is_char(c)) refuse(c);
      ++p;
      ++r.units;
      continue;
    }
    const utf8::Sequence q = utf8::sequence_at<utf8::Surrogates::kAccept>(s, static_cast<std::size_t>(p - begin));
    if (q.fault != utf8::Fault::kNone) {
      r.malformed = true;
      return r;
    }
    const char32_t cp = q.code_point;
    const std::size_t n = q.length;
    // A lone surrogate arrives in its three-byte form: no character XML can carry.
    if (!xml::is_char(cp)) refuse(cp);
    // A four-byte sequence encodes a code point above U+FFFF, which takes a surrogate pair in
    // UTF-16. The letter "a" followed by one emoji is five bytes and counts as 3.
    r.units += n == 4 ? 2 : 1;
    p += n;
  }
  return r;
}

// Pads to at least four hex digits, so a TAB-range control such as 1 reads U+0001. The longest
// result, eight digits with the prefix and terminator, fits the buffer.
std::string hex_code(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

// Where a refused cell stands: "unit '<id>', column '<name>'" or "header '<name>'".
Message place(std::string_view unit_id, const std::string* column, std::string_view header,
              bool is_header) {
  if (is_header) return {plain("header "), quoted(code_points(header))};
  return {plain("unit "), quoted(code_points(unit_id)), plain(", column "),
          quoted(code_points(column != nullptr ? std::string_view(*column) : std::string_view()))};
}

// Throws on the first problem found and writes nothing, so callers can run it ahead of any change
// to the sheet. For a header, the text under test is also the name shown in the message.
void check_cell(std::string_view cell_text, std::string_view unit_id, const std::string* column,
                bool is_header) {
  const CellScan s = scan(cell_text);
  const auto fail = [&](ErrorCode code, std::string head, std::string tail) {
    Message m{plain(std::move(head))};
    for (MessagePiece& piece : place(unit_id, column, cell_text, is_header))
      m.push_back(std::move(piece));
    if (!tail.empty()) m.push_back(plain(std::move(tail)));
    throw SheetError(code, std::move(m));
  };
  if (s.malformed) fail(ErrorCode::Unencodable, "XLSX cell text is not UTF-8 in ", "");
  if (s.has_refused) {
    fail(ErrorCode::Unencodable,
         "XLSX cannot hold the character " + hex_code(s.refused) + " (not allowed in XML) in ", "");
  }
  if (s.units > kMaxCellCharacters) {
    fail(ErrorCode::Limit, "XLSX cell too long in ",
         ": " + std::to_string(s.units) + " characters, a cell holds at most " +
             std::to_string(kMaxCellCharacters));
  }
}

bool borders_on_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return !s.empty() && (space(s.front()) || space(s.back()));
}

}  // namespace

SheetWriter::SheetWriter(io::Sink& sink, std::vector<std::string> columns)
    : zip_(sink), columns_(std::move(columns)) {
  if (columns_.size() > kMaxColumns) {
    throw SheetError(ErrorCode::Limit, "an XLSX sheet holds at most " +
                                           std::to_string(kMaxColumns) +
                                           " columns (A to XFD); the table has " +
                                           std::to_string(columns_.size()));
  }
  // Column letters are worked out once here, since every cell of every row needs them for its
  // reference.
  letters_.reserve(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) letters_.push_back(column_letters(i));
  fixed_member(zip_, "[Content_Types].xml", kContentTypes);
  fixed_member(zip_, "_rels/.rels", kPackageRelationships);
  fixed_member(zip_, "xl/workbook.xml", kWorkbook);
  fixed_member(zip_, "xl/_rels/workbook.xml.rels", kWorkbookRelationships);
  // This member stays open until finish; the opening markup waits in the buffer for the first
  // flush.
  zip_.begin(kSheetName);
  buffer_.append(kDeclaration);
  buffer_.append(kSheetStart);
}

// Tests whether one more row fits, before it is counted. A view with a null data pointer marks the
// header row, so a unit with an empty id must come with a non-null pointer.
void SheetWriter::check_row_room(std::string_view unit_id) const {
  if (rows_ < kMaxRows) return;
  Message m{plain("an XLSX sheet holds at most " + std::to_string(kMaxRows) + " rows; ")};
  if (unit_id.data() == nullptr) {
    m.push_back(plain("the header row does not fit"));
  } else {
    m.push_back(plain("unit "));
    m.push_back(quoted(code_points(unit_id)));
    m.push_back(plain(" would be row " + std::to_string(rows_ + 1)));
  }
  throw SheetError(ErrorCode::Limit, std::move(m));
}

namespace {

// One inline-string cell. Header cells are written exactly as the header-only workbook has
// them; a data cell keeps the blanks at its borders, which readers would otherwise trim.
void append_cell(std::string& out, std::string_view letters, std::string_view row,
                 std::string_view value, bool data) {
  // Letters "B" and row "7" give the reference B7. The value must already have passed check_cell.
  out.append("<c r=\"");
  out.append(letters);
  out.append(row);
  out.append(data && borders_on_space(value) ? "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                                             : "\" t=\"inlineStr\"><is><t>");
  escape::append_xml_text(out, value);
  out.append("</t></is></c>");
}

}  // namespace

std::string header_cell(std::string_view letters, std::uint64_t row, std::string_view value) {
  check_cell(value, {}, nullptr, true);
  std::string out;
  append_cell(out, letters, std::to_string(row), value, false);
  return out;
}

// Uses the row number text set by the calling row method, so that must be updated before the first
// cell.
void SheetWriter::cell(std::size_t column, std::string_view value, bool data) {
  append_cell(buffer_, letters_[column], row_number_, value, data);
}

// Takes the next row number, so it is row 1 only when called before any data row. All names are
// checked before the count or buffer changes, so a refused name leaves the sheet as it was. Unlike
// in a data row, an empty name still gets a cell.
bool SheetWriter::header_row() {
  if (done_) throw SheetError(ErrorCode::State, "the XLSX sheet is already finished");
  check_row_room({});
  for (const std::string& name : columns_) check_cell(name, {}, nullptr, true);
  ++rows_;
  row_number_ = std::to_string(rows_);
  buffer_.append("<row r=\"" + row_number_ + "\">");
  for (std::size_t i = 0; i < columns_.size(); ++i) cell(i, columns_[i], false);
  buffer_.append("</row>");
  return buffer_.size() >= kFlushBytes;
}

// Cells match columns by position and may be fewer than the columns. Every check comes before the
// row is counted, so a refused row leaves no partial markup and uses up no number.
bool SheetWriter::row(std::string_view unit_id, std::span<const std::string_view> cells) {
  if (done_) throw SheetError(ErrorCode::State, "the XLSX sheet is already finished");
  if (cells.size() > columns_.size()) {
    throw SheetError(ErrorCode::Caller, "an XLSX row has more cells than the sheet has columns");
  }
  // Without this, a null id would be reported as the header row by check_row_room.
  if (unit_id.data() == nullptr) unit_id = std::string_view("", 0);
  check_row_room(unit_id);
  for (std::size_t i = 0; i < cells.size(); ++i) check_cell(cells[i], unit_id, &columns_[i], false);
  ++rows_;
  row_number_.clear();
  char digits[24];
  // A 64-bit number has at most 20 digits, so the conversion cannot run out of room. Row text is
  // built in a reused string rather than a new one per row.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, rows_);
  (void)ec;
  row_number_.assign(digits, end);
  buffer_.append("<row r=\"");
  buffer_.append(row_number_);
  buffer_.append("\">");
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Gaps are harmless because each cell carries its own reference: "x", "", "z" in row 3 become
    // A3 and C3. A row of empty cells still writes its row element.
    if (!cells[i].empty()) cell(i, cells[i], true);
  }
  buffer_.append("</row>");
  return buffer_.size() >= kFlushBytes;
}

void SheetWriter::flush() {
  // Also makes a flush after finish or abort do nothing, as both leave the buffer empty.
  if (buffer_.empty()) return;
  zip_.write(buffer_);
  buffer_.clear();
}

void SheetWriter::finish() {
  if (done_) throw SheetError(ErrorCode::State, "the XLSX sheet is already finished");
  // This placeholder is not counted, so rows() still returns 0.
  if (rows_ == 0) buffer_.append("<row r=\"1\"></row>");
  buffer_.append(kSheetEnd);
  flush();
  zip_.end();
  zip_.finish();
  // Set last, so that if a write above throws, the sheet does not count as finished and the caller
  // can still abort.
  done_ = true;
}

void SheetWriter::abort() noexcept {
  done_ = true;
  buffer_.clear();
  zip_.abort();
}

// The sheet is constructed outside the try block, since a failed constructor leaves no object to
// abort. The flush hint from header_row can be ignored because finish flushes whatever is
// buffered.
void write_header_only(io::Sink& sink, const std::vector<std::string>& headers) {
  SheetWriter sheet(sink, headers);
  try {
    if (!headers.empty()) sheet.header_row();
    sheet.finish();
  } catch (...) {
    sheet.abort();
    throw;
  }
}

}  // namespace varnu::xlsx
