// The CSV record splitter and the XLSX cell reader: the record rules, chunk boundaries, the
// field-size limit, sheet rows and cells, refused references and documents, and seeded mutations
// of both inputs (the sanitizers of the test build turn any bad access into a failure).

#include <gtest/gtest.h>
#include <unistd.h>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/formats/csv/splitter.hpp"
#include "core/formats/xlsx/workbook.hpp"
#include "zip_bytes.hpp"

namespace csv = varnu::csv;
namespace xlsx = varnu::xlsx;

namespace {

// Hands out the bytes in pieces of `piece` bytes, so boundaries fall everywhere.
class PieceSource final : public csv::Source {
 public:
  // The piece size must be at least 1, because a read that returns 0 bytes is how a source reports
  // its end.
  PieceSource(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::size_t read(char* buffer, std::size_t size) override {
    // Takes the smallest of the room in the buffer, the piece size and the bytes left. Once
    // everything is handed out the last term is 0, and so is each later read.
    const std::size_t n = std::min({size, piece_, bytes_.size() - at_});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

using Records = std::vector<std::vector<std::string>>;

// Collects all records as plain strings. The defaults deliver the test inputs in one read under
// the normal field limit, and tests lower either value to reach the boundary cases.
Records split(const std::string& bytes, std::size_t piece = 1 << 20, std::size_t max_field = csv::kMaxFieldBytes) {
  csv::Splitter splitter(std::make_unique<PieceSource>(bytes, piece), max_field);
  Records out;
  csv::Record record;
  while (splitter.next(record)) {
    std::vector<std::string> fields;
    // One record object is reused for each call of next, so its fields are copied out before the
    // following call. A record without fields gives an empty list, which is different from a list
    // with one empty string.
    for (std::size_t i = 0; i < record.size(); ++i) fields.emplace_back(record.field(i));
    out.push_back(fields);
  }
  return out;
}

struct SplitCase {
  const char* name;
  std::string input;
  Records expected;
};

using varnu::testing::zip_bytes;

// The sheet is found in two steps: the name "One" leads to rId1 here, and the relationships below
// turn rId1 into worksheets/sheet1.xml.
const char* kWorkbook =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
    "<sheets><sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
const char* kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>";
// Cells of type "s" refer to these by position: 0 is "Hello", 1 is "Bonjour " made of two runs
// plus a phonetic part, and 2 is an empty string.
const char* kStrings =
    "<sst><si><t>Hello</t></si><si><r><t>Bon</t></r><r><t xml:space=\"preserve\">jour </t></r>"
    "<rPh><t>x</t></rPh></si><si><t/></si></sst>";
// A cell's s attribute is a position in cellXfs, not a format number: s="1" selects the custom
// date format 164 and s="2" the built-in format 14.
const char* kStyles =
    "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/></numFmts>"
    "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";

// Wraps the given rows in a complete workbook. The rows are not escaped, so tests can pass broken
// markup on purpose.
std::string package(const std::string& sheet_data) {
  return zip_bytes({{"xl/workbook.xml", kWorkbook},
                    {"xl/_rels/workbook.xml.rels", kRels},
                    {"xl/sharedStrings.xml", kStrings},
                    {"xl/styles.xml", kStyles},
                    {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>"}});
}

// Opens the workbook from memory and reads sheet "One" to its end. Rows are returned only if the
// whole sheet can be read, since an error on a later row throws away those before it.
std::vector<xlsx::Row> rows_of(const std::string& bytes) {
  xlsx::Workbook book = xlsx::Workbook::open_memory(bytes.data(), bytes.size());
  xlsx::SheetReader reader = book.sheet("One");
  std::vector<xlsx::Row> out;
  xlsx::Row row;
  while (reader.next(row)) out.push_back(row);
  return out;
}

}  // namespace

TEST(CsvSplitter, RecordRules) {
  // Note how records are counted: a final line end closes the last record without starting
  // another, an empty line in between is a record with no fields, and a pair of quotes is a record
  // with one empty field.
  const std::vector<SplitCase> cases = {
      {"plain", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"bom dropped once", "\xEF\xBB\xBF" "a,\xEF\xBB\xBF", {{"a", "\xEF\xBB\xBF"}}},
      {"line ends", "a\rb\r\nc\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
      {"empty line is a record", "a\n\nb\n", {{"a"}, {}, {"b"}}},
      {"trailing comma", "a,\n", {{"a", ""}}},
      {"quoted comma, doubled quote, crlf kept", "\"x,\"\"y\r\nz\",w", {{"x,\"y\r\nz", "w"}}},
      {"lone cr kept in quotes", "\"a\rb\"", {{"a\rb"}}},
      {"text after closing quote appended", "\"ab\"cd,e", {{"abcd", "e"}}},
      {"quote inside unquoted field is data", "a\"b,c", {{"a\"b", "c"}}},
      {"closing quote is the last byte", "a,\"bc\nd\"", {{"a", "bc\nd"}}},
      {"spaces belong to the field", " a , b ", {{" a ", " b "}}},
      {"empty quoted field", "\"\"", {{""}}},
      {"semicolons are not separators", "a;b\n", {{"a;b"}}},
  };
  for (const SplitCase& c : cases) {
    // Pieces of one byte split each CRLF, each doubled quote and the three-byte mark across reads,
    // so the splitter must carry its state from one read to the next. The result may not depend on
    // the piece size.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1} << 20}) {
      EXPECT_EQ(split(c.input, piece), c.expected) << c.name << " piece " << piece;
    }
  }
}

// The line of every record, and of a quoted field that the input ends inside.
TEST(CsvSplitter, LinesOfRecordsAndOfAnUnclosedQuote) {
  struct LineCase {
    const char* name;
    std::string input;
    // The starting lines of the records that are delivered before the input ends or fails.
    std::vector<std::uint64_t> record_lines;
    std::uint64_t unclosed_line;  // 0: the input is complete
  };
  const std::vector<LineCase> cases = {
      {"stray quote", "a\nb,\"c\nd\ne\n", {1}, 2},
      {"line breaks kept in quotes", "\"a\r\nb\rc\nd\"\r\n\"x\"\"\ny", {1}, 5},
      {"a cr, a quote, an lf", "\"\r\"\"\n\",z\n\"", {1}, 4},
      {"complete", "\"a\r\n\"\r\nb", {1, 3}, 0},
      {"lone quote", "\"", {}, 1},
  };
  for (const LineCase& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{1} << 20}) {
      csv::Splitter splitter(std::make_unique<PieceSource>(c.input, piece));
      std::vector<std::uint64_t> lines;
      csv::Record record;
      try {
        while (splitter.next(record)) lines.push_back(record.line);
        // Reached only when the input ended without an error, which is right just for the cases
        // whose unclosed_line is 0.
        EXPECT_EQ(c.unclosed_line, 0u) << c.name << ": no error";
      } catch (const csv::UnclosedQuote& e) {
        EXPECT_EQ(e.code(), varnu::ErrorCode::Syntax) << c.name;
        EXPECT_EQ(e.where().line, c.unclosed_line) << c.name << " piece " << piece;
        EXPECT_STREQ(e.what(), "quoted field is never closed");
      }
      // Checked after an error too: records completed before the open quote must have been
      // delivered.
      EXPECT_EQ(lines, c.record_lines) << c.name << " piece " << piece;
    }
  }
}

TEST(CsvSplitter, FieldLimitStopsAStrayQuote) {
  const std::string input = "a,\"b\n" + std::string(5000, 'x') + "\n";
  try {
    split(input, 7, 1000);
    FAIL() << "no error";
  } catch (const varnu::Error& e) {
    EXPECT_EQ(e.code(), varnu::ErrorCode::Limit);
    EXPECT_NE(std::string(e.what()).find("larger than 1000 bytes"), std::string::npos);
    EXPECT_EQ(e.where().line, 1u);
  }
  // A field of exactly 1000 bytes is allowed, so the limit is inclusive.
  EXPECT_EQ(split(std::string(1000, 'y'), 7, 1000).at(0).at(0).size(), 1000u);
}

// A file's size refusal names the file and the line, as its refusal of an unclosed quote does.
TEST(CsvSplitter, FieldLimitOfAFileNamesTheFile) {
  // The process number keeps test processes that run side by side from sharing a file.
  const std::string path = ::testing::TempDir() + "csv_limit_" + std::to_string(::getpid()) + ".csv";
  // The stream is a temporary that closes at the end of this statement, so the data is in the file
  // before FileSource opens it.
  std::ofstream(path, std::ios::binary) << "a\n" << std::string(2000, 'x') << "\n";
  csv::Splitter splitter(std::make_unique<csv::FileSource>(path), 1000);
  csv::Record record;
  try {
    while (splitter.next(record)) {
    }
    FAIL() << "no error";
  } catch (const varnu::Error& e) {
    EXPECT_EQ(e.code(), varnu::ErrorCode::Limit);
    EXPECT_EQ(std::string(e.what()),
              "CSV field is larger than 1000 bytes (CSV file \"" + path + "\", record starting on line 2)");
  }
  std::remove(path.c_str());
}

TEST(XlsxSheet, CellsRowsAndGaps) {
  const auto rows = rows_of(package(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v>1</v></c><c r=\"D1\" s=\"1\"/></row>"
      "<row r=\"3\"><c t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>"
      "<c t=\"b\"><v>1</v></c><c><v>3</v></c><c><v>2.5</v></c><c><f>A1</f><v>7</v></c>"
      "<c s=\"1\"><v>45306</v></c><c s=\"2\"><v>0.5</v></c><c t=\"e\"><v>#N/A</v></c><c t=\"s\"><v>2</v></c></row>"));
  ASSERT_EQ(rows.size(), 2u);  // row 2 is missing: nothing stands in its place
  EXPECT_EQ(rows[0].number, 1u);
  // B1 is absent and the empty styled D1 is left out.
  EXPECT_EQ(rows[0].columns, (std::vector<std::uint32_t>{0, 2}));
  // Width counts columns up to the last cell, not cells: C is column 2, so the width is 3 although
  // only two cells are held.
  EXPECT_EQ(rows[0].width(), 3u);
  EXPECT_EQ(rows[0].cells[0].text, "Hello");
  EXPECT_EQ(rows[0].cells[1].text, "Bonjour ");  // runs joined, phonetic text left out
  const auto& r = rows[1];
  EXPECT_EQ(r.number, 3u);
  ASSERT_EQ(r.size(), 9u);
  // Cells without a reference take the next column, starting from 0 in each row.
  EXPECT_EQ(r.columns, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(r.cells[0].text, "inline");
  EXPECT_EQ(r.cells[1].kind, xlsx::Cell::Kind::Bool);
  EXPECT_TRUE(r.cells[1].flag);
  // A number without a fraction is reported as an integer, while 2.5 below stays a floating-point
  // number.
  EXPECT_EQ(r.cells[2].kind, xlsx::Cell::Kind::Integer);
  EXPECT_EQ(r.cells[2].text, "3");
  EXPECT_EQ(r.cells[3].kind, xlsx::Cell::Kind::Number);
  EXPECT_EQ(r.cells[3].number, 2.5);
  EXPECT_EQ(r.cells[4].text, "7");  // a formula's cached value
  EXPECT_EQ(r.cells[5].kind, xlsx::Cell::Kind::DateTime);
  // Day 45306 of the 1900 date system is 15 January 2024, and the three parts are packed into one
  // number to compare them at once.
  EXPECT_EQ(r.cells[5].year * 10000 + r.cells[5].month * 100 + r.cells[5].day, 20240115);
  // The style is a date format, but a value below 1 has no day part, so the cell is a time: half a
  // day is 12 o'clock.
  EXPECT_EQ(r.cells[6].kind, xlsx::Cell::Kind::Time);
  EXPECT_EQ(r.cells[6].hour, 12);
  EXPECT_EQ(r.cells[7].text, "#N/A");
  EXPECT_EQ(r.cells[8].kind, xlsx::Cell::Kind::Text);
  // A cell that points to an empty shared string is kept as empty text, unlike a cell with no
  // value at all.
  EXPECT_EQ(r.cells[8].text, "");
}

// Rows and columns far apart give only the cells the sheet holds; cells out of column order are
// sorted (the later of two in one column stays), and a row out of order takes the next number.
TEST(XlsxSheet, FarRowsAndColumnsGiveOnlyTheirCells) {
  const auto rows = rows_of(package(
      "<row r=\"3\"><c r=\"XFD3\"><v>1</v></c><c r=\"A3\"><v>2</v></c><c r=\"A3\"><v>3</v></c></row>"
      "<row r=\"2\"/>"
      "<row r=\"1048576\"><c r=\"B1048576\" t=\"inlineStr\"><is><t>last</t></is></c></row>"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].number, 3u);
  // Column A comes first although XFD is written before it, and the two cells for A3 leave one
  // entry.
  EXPECT_EQ(rows[0].columns, (std::vector<std::uint32_t>{0, 16383}));
  EXPECT_EQ(rows[0].cells[0].text, "3");
  EXPECT_EQ(rows[0].cells[1].text, "1");
  // XFD is the last column a sheet can have, so a single cell there gives the full width.
  EXPECT_EQ(rows[0].width(), std::size_t{xlsx::kMaxColumns});
  // The row is numbered 2 but follows row 3, so it becomes row 4.
  EXPECT_EQ(rows[1].number, 4u);
  EXPECT_EQ(rows[1].size(), 0u);
  // The last permitted row is accepted; the first one past it is among the refused inputs below.
  EXPECT_EQ(rows[2].number, std::uint64_t{xlsx::kMaxRows});
  EXPECT_EQ(rows[2].columns, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(rows[2].cells[0].text, "last");
}

TEST(XlsxSheet, RefusedInputs) {
  struct Refused {
    const char* name;
    std::string sheet;
    varnu::ErrorCode code;
    // A fragment that must occur in the message, so that a case can't pass on an unrelated error
    // with the same code.
    const char* words;
  };
  // The limit cases sit just past the edge where they can: XFE follows XFD, and row 1048577
  // follows the last row. Index 9 is out of range because the shared table has three strings.
  const std::vector<Refused> cases = {
      {"column 2^20", "<row r=\"1\"><c r=\"AVLIG1\"><v>1</v></c></row>", varnu::ErrorCode::Limit, "beyond"},
      {"column past XFD", "<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>", varnu::ErrorCode::Limit, "beyond"},
      {"row past the last", "<row r=\"1048577\"/>", varnu::ErrorCode::Limit, "beyond"},
      {"shared string out of range", "<row><c t=\"s\"><v>9</v></c></row>", varnu::ErrorCode::Corrupt, "out of range"},
      {"malformed reference", "<row><c r=\"1A\"><v>1</v></c></row>", varnu::ErrorCode::Corrupt, "malformed"},
      {"not well-formed", "<row><c><v>1</c></row>", varnu::ErrorCode::Corrupt, "not well-formed"},
  };
  for (const Refused& c : cases) {
    try {
      rows_of(package(c.sheet));
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const varnu::Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // An entity declaration is refused while the workbook is being opened, before any sheet is asked
  // for.
  const std::string dtd = zip_bytes({{"xl/workbook.xml",
                                      "<!DOCTYPE w [<!ENTITY a \"aaaa\">]><workbook>&a;</workbook>"}});
  EXPECT_THROW(xlsx::Workbook::open_memory(dtd.data(), dtd.size()), varnu::Error);
  // A sheet without rows is still a valid workbook, so the error for "Two" comes from the unknown
  // name alone.
  const std::string book = package("");
  xlsx::Workbook wb = xlsx::Workbook::open_memory(book.data(), book.size());
  EXPECT_EQ(wb.sheet_names(), std::vector<std::string>{"One"});
  EXPECT_THROW(wb.sheet("Two"), varnu::Error);
}

TEST(FuzzInputs, CsvSplitterSurvivesRandomBytes) {
  std::mt19937 rng(20260104);
  // Mostly characters that steer the splitter, plus the bytes of the byte order mark. The array is
  // not a string literal, so sizeof counts exactly these ten entries and the zero byte is one of
  // them.
  const char alphabet[] = {',', '"', '\r', '\n', 'a', '\xEF', '\xBB', '\xBF', ' ', '\0'};
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(rng() % 200, '\0');
    for (char& c : bytes) c = alphabet[rng() % sizeof alphabet];
    try {
      // Inputs have up to 199 bytes and fields at most 64, so the size limit can be reached as
      // well. When the input splits cleanly in one read, reading it in pieces of 1 to 5 bytes must
      // give the same records.
      const Records whole = split(bytes, 1 << 20, 64);
      EXPECT_EQ(split(bytes, 1 + rng() % 5, 64), whole);
    } catch (const varnu::Error& e) {
      // Random bytes may fail only by an oversized field or an unclosed quote.
      EXPECT_TRUE(e.code() == varnu::ErrorCode::Limit || e.code() == varnu::ErrorCode::Syntax);
    }
  }
}

TEST(FuzzInputs, SheetReaderSurvivesMutatedSheets) {
  std::mt19937 rng(20260105);
  const std::string seed =
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>45306.25</v></c></row>"
      "<row r=\"4\"><c t=\"inlineStr\"><is><t>x</t></is></c><c t=\"b\"><v>0</v></c><c><f>1</f><v>2</v></c></row>";
  // Half tags, lone quotes, an unclosed comment, a column and a number that are too large, and a
  // byte that is not valid UTF-8.
  const std::vector<std::string> tokens = {"<row>", "</row>", "<c r=\"", "\"", "<v>", "</v>", "t=\"s\"",
                                           "<is>", "<t>", "ZZZZ9", "999999999999", "&amp;", "<!--", "\xff"};
  for (int round = 0; round < 3000; ++round) {
    // Each round starts from the intact seed, so damage does not build up and many sheets stay
    // partly readable.
    std::string sheet = seed;
    const int edits = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < edits; ++i) {
      // The position may be the very end. Inserting there is allowed, while erasing and
      // overwriting need an existing byte and check for it.
      const std::size_t at = rng() % (sheet.size() + 1);
      switch (rng() % 3) {
        case 0: sheet.insert(at, tokens[rng() % tokens.size()]); break;
        case 1: if (at < sheet.size()) sheet.erase(at, 1 + rng() % 6); break;
        default: if (at < sheet.size()) sheet[at] = static_cast<char>(rng()); break;
      }
    }
    try {
      // A sheet that is refused ends in the handler below and counts as a pass; one that is read
      // in full must keep the promises checked here.
      for (const auto& row : rows_of(package(sheet))) {
        EXPECT_LE(row.width(), xlsx::kMaxColumns);
        EXPECT_TRUE(std::is_sorted(row.columns.begin(), row.columns.end()));
        // Sorted and without equal neighbours means that the columns strictly increase, so no
        // column appears twice in a row.
        EXPECT_EQ(std::adjacent_find(row.columns.begin(), row.columns.end()), row.columns.end());
      }
    } catch (const varnu::Error&) {
    }
  }
}
