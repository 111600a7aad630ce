// The table encoders: CSV records in the host's default dialect, the record rule of table
// exports, and the XLSX sheet writer with its limits, read back by the project's XLSX reader.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/formats/csv/writer.hpp"
#include "core/formats/tables/columns.hpp"
#include "core/formats/xlsx/workbook.hpp"
#include "core/formats/xlsx/writer.hpp"
#include "core/io/sink.hpp"
#include "core/zip/archive.hpp"

namespace vc = varnu::csv;
namespace vt = varnu::tables;
namespace vx = varnu::xlsx;
namespace vio = varnu::io;

namespace {

struct CsvCase {
  std::vector<std::string_view> fields;
  std::string out;
};

TEST(CsvWriter, RecordsAreThoseOfTheDefaultDialect) {
  // Only a comma, a quote, CR or LF forces quotes, and an inner quote is doubled. Leading spaces,
  // tabs, semicolons and backslashes go out bare. A single empty field is written as "" because a
  // bare line end already stands for a record without fields; with two empty fields the comma
  // tells them apart.
  const CsvCase cases[] = {
      {{"a", "b"}, "a,b\r\n"},
      {{""}, "\"\"\r\n"},
      {{"", ""}, ",\r\n"},
      {{}, "\r\n"},
      {{"x,y"}, "\"x,y\"\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"\""}, "\"\"\"\"\r\n"},
      {{"line\nfeed", "cr\rx"}, "\"line\nfeed\",\"cr\rx\"\r\n"},
      {{" lead", "tab\t", "semi;", "back\\"}, " lead,tab\t,semi;,back\\\r\n"},
      {{"\xc3\xa9\xf0\x9f\x98\x80"}, "\xc3\xa9\xf0\x9f\x98\x80\r\n"},
  };
  for (const CsvCase& c : cases) {
    vio::MemorySink sink;
    vc::Writer writer(sink);
    writer.record(c.fields);
    writer.finish();
    EXPECT_EQ(sink.bytes(), c.out);
  }
}

TEST(TableColumns, LaterRulesWinAndUnknownNamesAreEmpty) {
  vt::ColumnNames names;
  // "de" is both the source column and a locale, and the locale wins. The plain name "source"
  // still yields the source text.
  names.source = "de";  // a source column named like a target locale
  names.target = "target";
  names.locales = {{"de", "target_de"}, {"fr", "target_fr"}};
  names.status_from_targets = true;
  const auto plan = vt::plan_columns({"id", "de", "source", "target_fr", "status", "nothing"}, names);
  ASSERT_EQ(plan.size(), 6u);
  EXPECT_EQ(plan[0].value, vt::Value::Id);
  EXPECT_EQ(plan[1].value, vt::Value::LocaleTarget);
  // locale is an index into names.locales: 0 is de, 1 is fr.
  EXPECT_EQ(plan[1].locale, 0u);
  EXPECT_EQ(plan[2].value, vt::Value::Source);
  EXPECT_EQ(plan[3].locale, 1u);
  EXPECT_EQ(plan[4].value, vt::Value::Status);
  EXPECT_TRUE(plan[4].status_from_targets);
  EXPECT_EQ(plan[5].value, vt::Value::Empty);
}

TEST(TableColumns, LocalesSpeltLikeFixedColumnsLeaveThemAlone) {
  vt::ColumnNames names;
  names.source = "source";
  names.target = "target";
  // Here the first name of each locale is also a fixed column, and the fixed column wins, unlike
  // the configured source name in the test above. Such a locale is reached only through its second
  // name, as target_id is.
  names.locales = {{"id", "target_id"}, {"status", "target_status"}, {"comment", "target_comment"}};
  const auto plan =
      vt::plan_columns({"id", "source", "target_id", "status", "comment", "target_comment"}, names);
  ASSERT_EQ(plan.size(), 6u);
  EXPECT_EQ(plan[0].value, vt::Value::Id);
  EXPECT_EQ(plan[1].value, vt::Value::Source);
  EXPECT_EQ(plan[2].value, vt::Value::LocaleTarget);
  EXPECT_EQ(plan[2].locale, 0u);
  EXPECT_EQ(plan[3].value, vt::Value::Status);
  EXPECT_EQ(plan[4].value, vt::Value::Comment);
  EXPECT_EQ(plan[5].locale, 2u);
}

TEST(SheetWriter, ColumnLetters) {
  // There are 26 one-letter names and 26 * 26 = 676 two-letter ones, so index 701 is the last of
  // these, ZZ, and 702 starts at AAA. There is no zero digit, which is why 26 gives AA and not BA.
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
  for (const auto& [index, letters] : cases) EXPECT_EQ(vx::column_letters(index), letters);
}

std::string member(const std::string& package, const char* name) {
  auto archive = varnu::zip::Archive::open_memory(package.data(), package.size());
  const auto entry = archive.find(name);
  EXPECT_TRUE(entry.has_value());
  // EXPECT_TRUE does not leave the function, so a missing entry has to be handled here; it gives
  // an empty string and the caller's comparison fails too.
  return entry ? archive.read(entry->index, 1 << 20).data : std::string();
}

constexpr const char* kSheetStart =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";

TEST(SheetWriter, HeaderOnlyWorkbookIsByteExact) {
  vio::MemorySink empty;
  // Without columns the header row is still written, as an empty row element.
  vx::write_header_only(empty, {});
  EXPECT_EQ(member(empty.bytes(), "xl/worksheets/sheet1.xml"),
            std::string(kSheetStart) + R"(<row r="1"></row></sheetData></worksheet>)");
  EXPECT_EQ(member(empty.bytes(), "xl/workbook.xml"),
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)");
  vio::MemorySink named;
  // A double quote needs no escape in element text, but the CR must become &#13;, since an XML
  // parser turns a raw CR into a line feed.
  vx::write_header_only(named, {"id", "a&<b>\"", " sp\r"});
  EXPECT_EQ(member(named.bytes(), "xl/worksheets/sheet1.xml"),
            std::string(kSheetStart) +
                R"(<row r="1"><c r="A1" t="inlineStr"><is><t>id</t></is></c>)"
                R"(<c r="B1" t="inlineStr"><is><t>a&amp;&lt;b&gt;"</t></is></c>)"
                R"(<c r="C1" t="inlineStr"><is><t> sp&#13;</t></is></c></row></sheetData></worksheet>)");
}

std::vector<std::vector<std::string>> read_sheet(const std::string& package) {
  vx::Workbook book = vx::Workbook::open_memory(package.data(), package.size());
  EXPECT_EQ(book.sheet_names(), std::vector<std::string>{"Sheet1"});
  vx::SheetReader reader = book.sheet("Sheet1");
  std::vector<std::vector<std::string>> rows;
  vx::Row row;
  while (reader.next(row)) {
    // A row lists only the cells it has, with their column numbers, so the cells are spread over a
    // full-width row and gaps stay empty. With cells in columns 0 and 2, column 1 reads back as
    // "".
    std::vector<std::string> cells(row.width());
    for (std::size_t i = 0; i < row.size(); ++i) cells[row.columns[i]] = row.cells[i].text;
    rows.push_back(std::move(cells));
  }
  return rows;
}

TEST(SheetWriter, RowsReadBackThroughTheProjectReader) {
  vio::MemorySink sink;
  vx::SheetWriter sheet(sink, {"id", "text"});
  // The header is not written by the constructor; it takes row 1 only because this call comes
  // before the first row().
  sheet.header_row();
  // The CR LF would come back as a plain LF if the writer left the CR unescaped.
  const std::vector<std::string_view> first = {"u1", " a\r\nb\t"};
  const std::vector<std::string_view> second = {"u2", "&<>\"'\xc3\xa9"};
  sheet.row("u1", first);
  sheet.row("u2", second);
  sheet.finish();
  const auto rows = read_sheet(sink.bytes());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"id", "text"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"u1", " a\r\nb\t"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"u2", "&<>\"'\xc3\xa9"}));
}

struct Refused {
  std::string cell;
  varnu::ErrorCode code;
  std::string message;
};

TEST(SheetWriter, WhatASheetCannotHoldIsRefused) {
  // The length case is one past the limit. ED A0 80 decodes to 0xD800, a surrogate, so the message
  // can name the character, while C0 80 is an overlong form that UTF-8 forbids and is reported
  // without a code point.
  const Refused cases[] = {
      {std::string(32768, 'x'), varnu::ErrorCode::Limit,
       "XLSX cell too long in unit \"u\", column \"c\": 32768 characters, a cell holds at most 32767"},
      {std::string("a\x01", 2), varnu::ErrorCode::Unencodable,
       "XLSX cannot hold the character U+0001 (not allowed in XML) in unit \"u\", column \"c\""},
      {"\xef\xbf\xbf", varnu::ErrorCode::Unencodable,
       "XLSX cannot hold the character U+FFFF (not allowed in XML) in unit \"u\", column \"c\""},
      {"\xed\xa0\x80", varnu::ErrorCode::Unencodable,
       "XLSX cannot hold the character U+D800 (not allowed in XML) in unit \"u\", column \"c\""},
      {"\xc0\x80", varnu::ErrorCode::Unencodable, "XLSX cell text is not UTF-8 in unit \"u\", column \"c\""},
  };
  for (const Refused& c : cases) {
    vio::MemorySink sink;
    vx::SheetWriter sheet(sink, {"c"});
    const std::vector<std::string_view> cells = {c.cell};
    // EXPECT_THROW would check only the type; catching by hand lets the code and the full message
    // be compared.
    try {
      sheet.row("u", cells);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const vx::SheetError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  vio::MemorySink sink;
  // Too many columns are refused in the constructor, before a byte reaches the sink.
  EXPECT_THROW(vx::SheetWriter(sink, std::vector<std::string>(vx::kMaxColumns + 1, "c")), vx::SheetError);
  EXPECT_TRUE(sink.bytes().empty());
}

TEST(SheetWriter, TheRowAfterTheLastIsRefused) {
  vio::MemorySink sink;
  vx::SheetWriter sheet(sink, {"c"});
  const std::vector<std::string_view> none;
  // No header_row() call is made, so these rows alone fill the sheet, 1 to 1048576, and the next
  // one would be 1048577. Passing no cells keeps the million rows cheap.
  for (std::uint64_t i = 0; i < vx::kMaxRows; ++i) {
    // A true result from row() is the caller's cue to flush the output gathered so far.
    if (sheet.row("u", none)) sheet.flush();
  }
  try {
    sheet.row("last", none);
    ADD_FAILURE() << "a row past the sheet was accepted";
  } catch (const vx::SheetError& e) {
    EXPECT_EQ(std::string(e.what()), "an XLSX sheet holds at most 1048576 rows; unit \"last\" would be row 1048577");
  }
}

}  // namespace
