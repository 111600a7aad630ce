// The CSV and XLSX regeneration engines: edits applied across batch boundaries, rows padded,
// header rows passed through; worksheet rows keyed by the sheet reader's numbering, shared
// strings through the spool and its cache, and random worksheets (with truncations and damage)
// through the package writer under the sanitizers, which must come out well-formed or be
// refused with an engine error.

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/formats/csv/regen.hpp"
#include "core/formats/xlsx/regen.hpp"
#include "core/formats/xlsx/workbook.hpp"
#include "core/io/sink.hpp"
#include "core/zip/archive.hpp"
#include "core/zip/records.hpp"
#include "zip_bytes.hpp"

namespace vc = varnu::csv;
namespace vx = varnu::xlsx;

namespace {

// Offers no edits of its own: a test fills plan with edits keyed by row index, and indexes keeps
// the order in which rows were offered. A row without a plan leaves its slot in edits untouched.
class RecordingEditor final : public vc::RowEditor {
 public:
  std::vector<std::uint64_t> indexes;
  std::map<std::uint64_t, vc::Edits> plan;
  // Called once for a batch of rows. Position i in the batch is data row first + i, while edits is
  // addressed by the batch position alone, so mixing the two up would put an edit on the wrong row
  // in every batch after the first.
  void edit(const std::vector<vc::Record>&, std::size_t count, std::uint64_t first, std::vector<vc::Edits>& edits) override {
    for (std::size_t i = 0; i < count; ++i) {
      indexes.push_back(first + i);
      auto it = plan.find(first + i);
      if (it != plan.end()) edits[i] = it->second;
    }
  }
};

// Runs one whole regeneration in memory. The first record is read before run, and first_is_data
// then tells run whether that record is a header to pass through or row 0 for the editor. With
// empty input first returns false, yet run is still called so that the sink gets finished.
std::string regen_csv(const std::string& input, bool first_is_data, RecordingEditor& editor) {
  vc::Regenerator regen(std::make_unique<vc::MemorySource>(input));
  vc::Record first;
  varnu::io::MemorySink sink;
  if (regen.first(first)) {
    regen.run(sink, first_is_data, editor, [] {});
  } else {
    regen.run(sink, first_is_data, editor, [] {});
  }
  EXPECT_TRUE(sink.finished());
  return sink.bytes();
}

TEST(CsvRegen, EditsLandOnTheirRowsAcrossBatches) {
  std::string input = "\xEF\xBB\xBFsource,target\n";
  // Two full batches and a rest of seven rows, so the test crosses two batch boundaries and ends
  // in a partly filled batch.
  const std::size_t rows = vc::kRegenBatchRows * 2 + 7;
  for (std::size_t i = 0; i < rows; ++i) input += "s" + std::to_string(i) + "\n";
  RecordingEditor editor;
  // Row 0 opens the first batch and row kRegenBatchRows opens the second, where an index counted
  // per batch would show. The input rows have one field, so an edit in column 3 needs columns 1
  // and 2 filled with empty fields. The last row has two edits for one column, of which the later
  // must stay.
  editor.plan[0] = {{1, "first"}};
  editor.plan[vc::kRegenBatchRows] = {{3, "padded"}};
  editor.plan[rows - 1] = {{1, "a"}, {1, "last, wins"}};
  const std::string out = regen_csv(input, false, editor);
  ASSERT_EQ(editor.indexes.size(), rows);
  for (std::size_t i = 0; i < rows; ++i) EXPECT_EQ(editor.indexes[i], i);
  // A search with rfind from position 0 matches only at the start, so this also proves that the
  // byte order mark is gone. The input's bare LF line ends come out as CRLF.
  EXPECT_EQ(out.rfind("source,target\r\ns0,first\r\ns1\r\n", 0), 0u);
  EXPECT_NE(out.find("\r\ns" + std::to_string(vc::kRegenBatchRows) + ",,,padded\r\n"), std::string::npos);
  // The comma inside the new text forces quotes around the field on output.
  EXPECT_NE(out.find("\r\ns" + std::to_string(rows - 1) + ",\"last, wins\"\r\n"), std::string::npos);
}

TEST(CsvRegen, FirstRecordAsDataAndEmptyInputs) {
  RecordingEditor editor;
  // Empties the only field of row 0. It must be written as a pair of quotes, because a bare line
  // end would read back as a record with no fields, which is what row 1 of this input is.
  editor.plan[0] = {{0, ""}};
  EXPECT_EQ(regen_csv("only\n\n", true, editor), "\"\"\r\n\r\n");
  EXPECT_EQ(editor.indexes, (std::vector<std::uint64_t>{0, 1}));
  // One editor serves both empty inputs, the second of which holds nothing but a byte order mark.
  // Neither may produce a row or any output.
  RecordingEditor none;
  EXPECT_EQ(regen_csv("", false, none), "");
  EXPECT_EQ(regen_csv("\xEF\xBB\xBF", false, none), "");
  EXPECT_TRUE(none.indexes.empty());
}

TEST(CsvRegen, FailureAbortsTheSink) {
  const std::string input = "a\n\"open\n";  // the source reads it in place
  vc::Regenerator regen(std::make_unique<vc::MemorySource>(input));
  vc::Record first;
  // The record "a" is complete, so first succeeds and the open quote is met only inside run, when
  // the sink is already in use.
  ASSERT_TRUE(regen.first(first));
  RecordingEditor editor;
  varnu::io::MemorySink sink;
  EXPECT_THROW(regen.run(sink, true, editor, [] {}), vc::UnclosedQuote);
  // The exception must reach the caller and also leave the sink aborted, so that partial output is
  // not taken for a finished file.
  EXPECT_TRUE(sink.aborted());
}

// ---- XLSX ----

class TempFile {
 public:
  // mkstemp replaces the X characters in place, so the name has to be a writable array and is
  // copied to path_ only after the call.
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/varnu-regen-test-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      (void)n;
      ::close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string kNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The rows are pasted in unescaped, so a test decides the exact markup the reader sees.
std::string worksheet(const std::string& rows) {
  return "<?xml version=\"1.0\"?><worksheet xmlns=\"" + kNs + "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

// Works row by row, where the CSV editor gets batches. It notes the id and index of each row it is
// offered and hands back the edits planned for that index.
struct KeyEditor final : public vx::RowEditor {
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  std::map<std::uint64_t, std::vector<vx::CellEdit>> plan;
  std::vector<std::string> sources;
  void edit(std::string_view id, const std::function<std::optional<std::string>()>& source, std::uint64_t index,
            std::vector<vx::CellEdit>& out) override {
    seen.emplace_back(std::string(id), index);
    // The source text comes through a callback that may have no value, and "-" marks that case.
    // Calling it for each row makes the tests run the source lookup even where they don't check
    // its result.
    sources.push_back(source().value_or("-"));
    auto it = plan.find(index);
    if (it != plan.end()) out = it->second;
  }
};

std::string member(const std::string& package, const std::string& name) {
  auto archive = varnu::zip::Archive::open_memory(package.data(), package.size());
  const auto entry = archive.find(name);
  EXPECT_TRUE(entry.has_value());
  return archive.read(entry->index, 1u << 30).data;
}

struct Regenerated {
  std::string package;
  std::string sheet;
};

// Builds a small package, rewrites its sheet and reads the result back. The member order matters:
// the sheet is entry 0 and the shared strings, when given, are entry 1, and those positions are
// passed on as plain numbers. An empty shared string means that the package has no such member at
// all.
Regenerated regen_xlsx(const std::string& sheet_xml, const std::string& shared, const vx::SheetLayout* layout,
                       vx::RowEditor& editor) {
  std::vector<std::pair<std::string, std::string>> members = {{"xl/worksheets/sheet1.xml", sheet_xml}};
  if (!shared.empty()) members.emplace_back("xl/sharedStrings.xml", shared);
  // Declared before the archive, so the file is deleted only after the archive that opened it has
  // been destroyed.
  TempFile file(varnu::testing::zip_bytes(members));
  auto archive = varnu::zip::Archive::open_file(file.path());
  const auto directory = varnu::zip::read_directory(file.path(), 100);
  std::optional<std::uint64_t> strings;
  if (!shared.empty()) strings = 1;
  vx::SharedStringStore store(archive, strings, shared.size(), "", [] {});
  varnu::io::MemorySink sink;
  vx::write_package(archive, directory, sink, 0, store, layout, editor, [] {});
  Regenerated out;
  out.package = sink.bytes();
  // Opening the output as an archive again checks the container as well as the sheet, since a
  // broken package fails here.
  out.sheet = member(out.package, "xl/worksheets/sheet1.xml");
  return out;
}

TEST(XlsxRegen, RowsAreNumberedAsTheReaderNumbersThem) {
  // Rows 1, 2, 5, one without a number (6), one numbered below its predecessor (7).
  const std::string rows = "<row r=\"1\"/><row r=\"2\"/><row r=\"5\"/><row/><row r=\"3\"/>";
  KeyEditor editor;
  const vx::SheetLayout header{true, -1};
  regen_xlsx(worksheet(rows), "", &header, editor);
  std::vector<std::uint64_t> indexes;
  for (const auto& s : editor.seen) indexes.push_back(s.second);
  // With a header the index is the sheet row number minus 2: rows 2, 5, 6 and 7 give 0, 3, 4 and
  // 5. Row 1 is the header and is not offered, and the gap at rows 3 and 4 stays a gap in the
  // indexes.
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{0, 3, 4, 5}));
  KeyEditor as_data;
  const vx::SheetLayout data{false, -1};
  regen_xlsx(worksheet(rows), "", &data, as_data);
  // Without a header the count starts at row 1, so all five rows are offered.
  EXPECT_EQ(as_data.seen.front().second, 0u);
  EXPECT_EQ(as_data.seen.size(), 5u);
}

TEST(XlsxRegen, IdCellsReadSharedStringsAndEditsBecomeInlineCells) {
  const std::string shared = "<sst xmlns=\"" + kNs + "\"><si><t>a</t></si><si><r><t>b</t></r><r><t>c</t></r></si></sst>";
  const std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"C1\" s=\"2\"><v>5</v></c></row>";
  KeyEditor editor;
  // The three edits cover three cases: column 1 has no cell and must be inserted between A1 and
  // C1, column 2 replaces a cell that exists, and column 4 lies past the end of the row.
  editor.plan[0] = {{1, "x"}, {2, "y"}, {4, " z"}};
  // The first row is data, the id is in column 0 and the source text in column 2.
  const vx::SheetLayout layout{false, 0, 2};
  const Regenerated out = regen_xlsx(worksheet(rows), shared, &layout, editor);
  ASSERT_EQ(editor.seen.size(), 1u);
  // String 1 is made of two runs, "b" and "c", which are joined to form the id.
  EXPECT_EQ(editor.seen[0].first, "bc");
  // C1 is both the source and the target of an edit, and the source must still be the value from
  // before that edit.
  EXPECT_EQ(editor.sources, (std::vector<std::string>{"5"}));
  // The untouched A1 keeps its markup, C1 keeps its style s="2", and no empty D1 is made up for
  // the gap before E1. The leading space of " z" needs xml:space="preserve" to survive.
  EXPECT_NE(out.sheet.find("<c r=\"A1\" t=\"s\"><v>1</v></c>"
                           "<c r=\"B1\" t=\"inlineStr\"><is><t>x</t></is></c>"
                           "<c r=\"C1\" s=\"2\" t=\"inlineStr\"><is><t>y</t></is></c>"
                           "<c r=\"E1\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> z</t></is></c></row>"),
            std::string::npos)
      << out.sheet;
}

TEST(XlsxRegen, SharedStringCacheAnswersAfterEviction) {
  std::string shared = "<sst xmlns=\"" + kNs + "\">";
  for (int i = 0; i < 1500; ++i) shared += "<si><t>s" + std::to_string(i) + "</t></si>";
  shared += "</sst>";
  TempFile file(varnu::testing::zip_bytes({{"xl/sharedStrings.xml", shared}}));
  auto archive = varnu::zip::Archive::open_file(file.path());
  vx::SharedStringStore store(archive, 0, shared.size(), "", [] {});
  // A negative index answers with an empty string and must not cause the strings to be loaded.
  EXPECT_EQ(store.get(-1), "");
  EXPECT_FALSE(store.loaded());
  // Each round asks for 500 different strings, and the second asks for the same ones again after
  // the whole first round has passed through the cache.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1500; i += 3) EXPECT_EQ(store.get(i), "s" + std::to_string(i));
  }
  // The last valid index is 1499, so this is the first one past the end.
  EXPECT_EQ(store.get(1500), "");
  // The path is copied before close, so that the test can check afterwards that the directory is
  // gone.
  const std::string directory = store.directory();
  EXPECT_FALSE(directory.empty());
  store.close();
  EXPECT_NE(access(directory.c_str(), F_OK), 0);
  EXPECT_EQ(store.get(0), "");
}

TEST(XlsxRegen, ColumnLettersAndCellLimit) {
  // Columns count from zero, and the letters have no zero digit: 26 columns have one letter and
  // 676 have two, so 702 is the first with three.
  EXPECT_EQ(vx::column_letters(0), "A");
  EXPECT_EQ(vx::column_letters(27), "AB");
  EXPECT_EQ(vx::column_letters(702), "AAA");
  EXPECT_EQ(vx::column_letters(16383), "XFD");
  std::string accents;
  // These 32767 characters take 65534 bytes and must still pass.
  for (int i = 0; i < 32767; ++i) accents += "\xC3\xA9";  // counted in code points, not bytes
  EXPECT_NO_THROW(vx::check_cell_text(accents, "X"));
  std::string four(32767, 'a');
  EXPECT_NO_THROW(vx::check_cell_text(four, "X"));
  // One more character makes 32768, the first length that is refused.
  four.push_back('b');
  EXPECT_THROW(vx::check_cell_text(four, "X"), vx::RegenError);
}

// ---- random worksheets through the package writer ----

std::string random_cell(std::mt19937& rng, int row) {
  static const char* kTexts[] = {"a", "&amp;", "\xC3\xA9", "\xF0\x9F\x98\x80", " ", "x y", ""};
  std::string ref;
  // Of five draws one gives no reference, one a full reference up to column AD, one a reference
  // with a dollar sign, and two give letters without a row number. The last kind uses only columns
  // A to F, so repeated and unordered columns are common.
  switch (rng() % 5) {
    case 0: break;
    case 1: ref = " r=\"" + vx::column_letters(rng() % 30) + std::to_string(row) + "\""; break;
    case 2: ref = " r=\"$A1\""; break;
    default: ref = " r=\"" + vx::column_letters(rng() % 6) + "\""; break;
  }
  switch (rng() % 4) {
    // The index runs from -2 to 5 although the shared table has three strings, so both negative
    // and too large values occur. The cast comes before the subtraction to keep the arithmetic
    // signed.
    case 0: return "<c" + ref + " t=\"s\"><v>" + std::to_string(static_cast<int>(rng() % 8) - 2) + "</v></c>";
    case 1: return "<c" + ref + " t=\"inlineStr\"><is><r><t>" + kTexts[rng() % 7] + "</t></r><t>b</t></is></c>";
    case 2: return "<c" + ref + "><f>1+1</f><v>2</v></c>";
    default: return "<c" + ref + "/>";
  }
}

TEST(XlsxRegenFuzz, RandomWorksheetsComeOutWellFormedOrAreRefused) {
  // The seed is fixed, so a failing round number leads back to the same worksheet on each run.
  std::mt19937 rng(41);
  const std::string shared = "<sst xmlns=\"" + kNs + "\"><si><t>id</t></si><si><t>k1</t></si><si/></sst>";
  int written = 0, refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::string rows;
    const int count = static_cast<int>(rng() % 12);
    for (int r = 1; r <= count; ++r) {
      if (rng() % 6 == 0) rows += "<!-- between -->";
      // A row number is r or 2r, so numbers can repeat or go down: row 2 may be numbered 4 and the
      // next one 3. One row in five has no number.
      std::string row = rng() % 5 == 0 ? "<row>" : "<row r=\"" + std::to_string(r * (1 + rng() % 2)) + "\">";
      const int cells = static_cast<int>(rng() % 6);
      for (int c = 0; c < cells; ++c) row += random_cell(rng, r);
      rows += row + "</row>";
    }
    std::string xml = worksheet(rows);
    switch (rng() % 6) {
      case 0: xml.resize(rng() % (xml.size() + 1)); break;  // truncated
      case 1: if (!xml.empty()) xml[rng() % xml.size()] = static_cast<char>(rng() % 256); break;  // damaged
      case 2: xml.insert(xml.find("<worksheet"), "<!DOCTYPE w [<!ENTITY e \"x\">]>"); break;
      default: break;
    }
    KeyEditor editor;
    for (int i = 0; i < 12; ++i) {
      // Each text holds an ampersand and a less-than sign, which would break the sheet if the
      // writer failed to escape them.
      if (rng() % 2) editor.plan[static_cast<std::uint64_t>(i)] = {{rng() % 8, "t&<" + std::to_string(i)}};
    }
    const vx::SheetLayout layout{rng() % 2 == 0, static_cast<std::int64_t>(rng() % 3) - 1};
    try {
      const Regenerated out = regen_xlsx(xml, rng() % 2 ? shared : "", &layout, editor);
      // libxml2 judges the written sheet independently of the engine, and a null document means
      // that it is not well-formed.
      xmlDocPtr doc = xmlReadMemory(out.sheet.data(), static_cast<int>(out.sheet.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
      EXPECT_NE(doc, nullptr) << "round " << round << ": " << out.sheet;
      xmlFreeDoc(doc);
      ++written;
    } catch (const varnu::Error&) {
      ++refused;
    }
  }
  EXPECT_GT(written, 30);  // both roads are taken often
  EXPECT_GT(refused, 30);
}

TEST(XlsxRegenFuzz, DamagedPackagesAreRefusedOrCopied) {
  std::mt19937 rng(4141);
  const std::string shared = "<sst xmlns=\"" + kNs + "\"><si><t>id</t></si><si><t>k</t></si></sst>";
  const std::string sheet = worksheet("<row r=\"1\"><c t=\"s\"><v>0</v></c></row><row r=\"2\"><c t=\"s\"><v>1</v></c></row>");
  const std::string package = varnu::testing::zip_bytes({{"xl/worksheets/sheet1.xml", sheet}, {"xl/sharedStrings.xml", shared}});
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = package;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng() % 256);
    if (rng() % 5 == 0) bytes.resize(rng() % bytes.size());
    TempFile file(bytes);
    try {
      auto archive = varnu::zip::Archive::open_file(file.path());
      const auto directory = varnu::zip::read_directory(file.path(), 100);
      // The code below uses entry 0 and takes the size of record 1 from the directory, so both
      // readings of the package must agree on a count above zero. A mismatch is counted as a
      // refusal.
      if (directory.records.size() != archive.entry_count() || directory.records.empty()) throw varnu::Error(varnu::ErrorCode::Corrupt, "x");
      std::optional<std::uint64_t> strings;
      if (directory.records.size() > 1) strings = 1;
      vx::SharedStringStore store(archive, strings, strings ? directory.records[1].size : 0, "", [] {});
      KeyEditor editor;
      editor.plan[0] = {{1, "t"}};
      const vx::SheetLayout layout{false, 0};
      varnu::io::MemorySink sink;
      // The output is not inspected. The round passes if the writer either finishes or throws an
      // engine error; any other exception fails the test.
      vx::write_package(archive, directory, sink, 0, store, &layout, editor, [] {});
    } catch (const varnu::Error&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 100);
}

}  // namespace
