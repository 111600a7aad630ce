// Random cell texts through the XLSX sheet writer and the ZIP writer, as the readers are fuzzed:
// a fixed seed and a bounded number of rounds keep the run deterministic and short, and the
// sanitizers of the test build turn any out-of-bounds access, overflow or leak into a failure.
// Every workbook written must open in the project's own ZIP and sheet readers with the cells
// that went in; texts a sheet cannot hold must be refused, never written.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/formats/xlsx/workbook.hpp"
#include "core/formats/xlsx/writer.hpp"
#include "core/io/sink.hpp"
#include "core/text/utf8.hpp"

namespace vx = varnu::xlsx;
namespace vio = varnu::io;

namespace {

constexpr int kRounds = 1000;

// A text of random code points, weighted towards what needs escaping or counts twice, and
// now and then of a length at or just past the cell limit.
std::string random_text(std::mt19937& rng, bool& refusable) {
  static const char32_t kSpecial[] = {'&', '<', '>', '"', '\'', '\t', '\n', '\r', ' ', 0x01, 0x1F,
                                      0x7F, 0x85, 0xA0, 0x2028, 0xFFFD, 0xFFFE, 0xFFFF, 0x1F600, 0x10FFFF};
  std::size_t length = rng() % 40;
  switch (rng() % 20) {
    case 0: length = vx::kMaxCellCharacters - rng() % 3; break;
    case 1: length = vx::kMaxCellCharacters + 1; break;
    default: break;
  }
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c;
    switch (rng() % 4) {
      case 0: c = kSpecial[rng() % std::size(kSpecial)]; break;
      case 1: c = 0x20 + rng() % 0x5F; break;
      case 2: c = 0x80 + rng() % (0xD800 - 0x80); break;
      default: c = 0xE000 + rng() % (0x110000 - 0xE000); break;
    }
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF) refusable = true;
    varnu::utf8::append_code_point(out, c);
  }
  return out;
}

std::size_t utf16_units(const std::string& s) {
  std::size_t n = 0;
  for (const unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

TEST(FuzzWriters, SheetsOfRandomCellsReadBack) {
  std::mt19937 rng(20240618);
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t width = 1 + rng() % 6;
    std::vector<std::string> columns;
    for (std::size_t i = 0; i < width; ++i) columns.push_back("c" + std::to_string(i));
    vio::MemorySink sink;
    vx::SheetWriter sheet(sink, columns);
    const bool header = rng() % 2 == 0;
    if (header) sheet.header_row();
    std::vector<std::vector<std::string>> written;
    bool refused = false;
    const std::size_t rows = rng() % 8;
    for (std::size_t r = 0; r < rows && !refused; ++r) {
      std::vector<std::string> cells(width);
      bool refusable = false;
      for (std::string& cell : cells) {
        cell = random_text(rng, refusable);
        refusable = refusable || utf16_units(cell) > vx::kMaxCellCharacters;
      }
      const std::vector<std::string_view> views(cells.begin(), cells.end());
      try {
        if (sheet.row("u" + std::to_string(r), views)) sheet.flush();
        ASSERT_FALSE(refusable) << "round " << round << ": a cell the sheet cannot hold was written";
        written.push_back(cells);
      } catch (const vx::SheetError&) {
        ASSERT_TRUE(refusable) << "round " << round << ": a cell the sheet can hold was refused";
        refused = true;
      }
    }
    if (refused) {
      sheet.abort();
      continue;
    }
    sheet.finish();
    const std::string& package = sink.bytes();
    vx::Workbook book = vx::Workbook::open_memory(package.data(), package.size());
    vx::SheetReader reader = book.sheet("Sheet1");
    vx::Row row;
    if (header) {
      ASSERT_TRUE(reader.next(row));
      ASSERT_EQ(row.size(), width);
    }
    for (const auto& cells : written) {
      ASSERT_TRUE(reader.next(row)) << "round " << round;
      std::vector<std::string> got(width);
      for (std::size_t i = 0; i < row.size(); ++i) got[row.columns[i]] = row.cells[i].text;
      ASSERT_EQ(got, cells) << "round " << round;
    }
    if (written.empty() && !header) {
      ASSERT_TRUE(reader.next(row));  // the empty row 1
      EXPECT_EQ(row.size(), 0u);
    }
    EXPECT_FALSE(reader.next(row)) << "round " << round;
  }
}

}  // namespace
