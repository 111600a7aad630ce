// What each engine that reads UTF-8 does with bytes that are not: cut-off and stray bytes,
// overlong forms, surrogates, code points past U+10FFFF and NUL, caller by caller.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/html/page_walk.hpp"
#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/formats/po/text.hpp"
#include "core/formats/xlsx/writer.hpp"
#include "core/io/sink.hpp"
#include "core/office/docx_stream.hpp"
#include "core/office/text_rules.hpp"
#include "core/text/utf8.hpp"
#include "core/tm/match_text.hpp"
#include "worker/json_value.hpp"
#include "worker/worker.hpp"

using namespace std::string_literals;

namespace {

// ---- the PO reader: where strict UTF-8 first goes wrong, and the bytes it marks ----

struct Fault {
  std::string text;
  std::size_t at;
  std::size_t end;
};

TEST(Utf8Readers, PoMarksTheMaximalBadSubpart) {
  const Fault cases[] = {
      {"a\xC3", 1, 2},
      {"a\xE4\xB8", 1, 3},
      {"a\xF0\x9F\x98", 1, 4},
      {"a\x80" "b", 1, 2},
      {"\xC0\xAF", 0, 1},
      {"\xE0\x80\xAF", 0, 1},
      {"\xF0\x80\x80\xAF", 0, 1},
      {"\xED\xA0\x80", 0, 1},
      {"\xF4\x90\x80\x80", 0, 1},
      {"\xF5\x80\x80\x80", 0, 1},
      {"\xE4(", 0, 1},
      {"\xE4\xB8(", 0, 2},
      {"\xF0\x9F\x98(", 0, 3},
      {"a\0b"s, 3, 3},
      {"\xF4\x8F\xBF\xBF\xED\x9F\xBF", 7, 7},
  };
  for (const Fault& c : cases) {
    std::size_t end = 99;
    EXPECT_EQ(varnu::po::utf8_fault(c.text, &end), c.at) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
    EXPECT_EQ(varnu::po::valid_utf8(c.text), c.at == c.text.size()) << c.text;
  }
}

// ---- the model's texts: UTF-8 with lone surrogates in their three-byte form ----

struct Point {
  std::string text;
  char32_t code_point;
  std::size_t length;
};

const std::vector<Point>& model_points() {
  static const std::vector<Point> points = {
      {"a", U'a', 1},
      {"\0"s, 0, 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xED\xA0\x80", 0xD800, 3},
      {"\xED\xBF\xBF", 0xDFFF, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
  };
  return points;
}

TEST(Utf8Readers, ModelTextsReadTheSameEverywhere) {
  const varnu::json_i18n::LanguageTags tags({"de"});
  for (const Point& p : model_points()) {
    const std::string text = p.text + "x";
    std::size_t i = 0;
    EXPECT_EQ(varnu::po::decode_at(text, i), p.code_point) << p.text;
    EXPECT_EQ(i, p.length) << p.text;
    i = 0;
    EXPECT_EQ(varnu::utf8::next_code_point(text, i), p.code_point) << p.text;
    EXPECT_EQ(i, p.length) << p.text;
    i = 0;
    EXPECT_EQ(varnu::office::next_code_point(text, i), static_cast<std::int64_t>(p.code_point)) << p.text;
    EXPECT_EQ(i, p.length) << p.text;
    // A language header is read by its code points, whatever they are.
    const std::u32string points = {U' ', p.code_point, U'd', U'E'};
    EXPECT_EQ(tags.normalize_utf8(" " + p.text + "dE"), tags.normalize(points)) << p.text;
  }
  EXPECT_EQ(tags.normalize_utf8("\xE3\x80\x80" "DE\xC2\xA0"), "de");
}

// ---- stripping white space as the host does ----

struct Strip {
  std::string text;
  std::string stripped;
};

TEST(Utf8Readers, StripsKeepWhatIsNotWhiteSpace) {
  const Strip cases[] = {
      {"\xE3\x80\x80 a\xC2\xA0\xE2\x80\x83", "a"},
      {" \xED\xA0\x80 ", "\xED\xA0\x80"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},
      {"\xC2\x85x\xC2\x85", "x"},
      {" \xC3", "\xC3"},
      {"\x80 ", "\x80"},
      {" \xE4\xB8", "\xE4\xB8"},
  };
  for (const Strip& c : cases) {
    EXPECT_EQ(varnu::html::strip(c.text), c.stripped) << c.text;
    if (varnu::po::valid_utf8(c.text) || c.text == " \xED\xA0\x80 ") {
      EXPECT_EQ(varnu::po::strip(c.text), c.stripped) << c.text;
    }
  }
}

// Overlong forms of a blank are no blank: the host's codec refuses them.
TEST(Utf8Readers, OverlongBlanksAreNotWhiteSpace) {
  // A blank after a bad lead byte is a blank of its own.
  const Strip cases[] = {{"\xC0\xA0", "\xC0\xA0"}, {"\xE0\x80\xA0", "\xE0\x80\xA0"}, {"\xC1\x80", "\xC1\x80"},
                         {"\xC2 ", "\xC2"}};
  for (const Strip& c : cases) {
    EXPECT_EQ(varnu::html::strip(" " + c.text + " "), c.stripped) << c.text;
    EXPECT_FALSE(varnu::office::is_blank(c.text)) << c.text;
  }
}

TEST(Utf8Readers, OfficeBlankTexts) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\r\n", true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", true},
      {"\xE2\x80\x8B", false},
      {"\xED\xA0\x80", false},
      {" \xC2", false},
      {" \xE3\x80", false},
      {"\x85", false},
      {" \xF0\x9F\x98", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(varnu::office::is_blank(text), blank) << text;
}

// ---- the Office engine's reader: -1 for a broken sequence, past its bytes ----

TEST(Utf8Readers, OfficeBrokenSequences) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"\xC3", 1}, {"\xE4\xB8", 2}, {"\xF0\x9F\x98", 3}, {"\x80", 1}, {"\xBF", 1},
      {"\xE4(", 1}, {"\xE4\xB8(", 2}, {"\xF8\x88\x80\x80\x80", 1}, {"\xFF", 1},
      // Overlong forms are no characters: the serialiser would write their bytes as they came.
      {"\xC0\xAF", 1}, {"\xE0\x80\xAF", 1}, {"\xF0\x80\x80\xAF", 1},
  };
  for (const auto& [text, length] : cases) {
    std::size_t at = 0;
    EXPECT_EQ(varnu::office::next_code_point(text, at), -1) << text;
    EXPECT_EQ(at, length) << text;
  }
}

// ---- strict readers: the memory's match text, the XLSX writer, the worker's frames ----

const std::vector<std::string>& malformed() {
  static const std::vector<std::string> texts = {
      "a\xC3",         "a\xE4\xB8",        "a\xF0\x9F\x98",    "a\x80" "b",        "\xBF\xBF",
      "\xC0\xAF",      "\xE0\x80\xAF",     "\xF0\x80\x80\xAF", "\xED\xA0\x80",     "\xED\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",        "\xE4(",            "\xE4\xB8(",
      "\xF0\x9F(",
  };
  return texts;
}

TEST(Utf8Readers, StrictReadersRefuseMalformedText) {
  for (const std::string& text : malformed()) {
    std::string out;
    EXPECT_FALSE(varnu::tm::append_match_text(text, out)) << text;
    EXPECT_FALSE(varnu::worker::valid_utf8(text)) << text;
    EXPECT_EQ(varnu::worker::parse_json("\"" + text + "\"").error, varnu::worker::ParseError::Utf8) << text;
  }
  for (const Point& p : model_points()) {
    const bool surrogate = p.code_point >= 0xD800 && p.code_point <= 0xDFFF;
    std::string out;
    EXPECT_EQ(varnu::tm::append_match_text(p.text, out), !surrogate) << p.text;
    EXPECT_EQ(varnu::worker::valid_utf8(p.text), !surrogate) << p.text;
  }
}

TEST(Utf8Readers, XlsxCellsThatAreNotUtf8) {
  const std::string not_utf8 = "XLSX cell text is not UTF-8 in unit \"u\", column \"c\"";
  for (const std::string& text : malformed()) {
    const bool surrogate = text.rfind("\xED\xA0", 0) == 0 || text.rfind("\xED\xBF", 0) == 0;
    varnu::io::MemorySink sink;
    varnu::xlsx::SheetWriter sheet(sink, {"c"});
    const std::vector<std::string_view> cells = {text};
    try {
      sheet.row("u", cells);
      ADD_FAILURE() << "accepted " << text;
    } catch (const varnu::xlsx::SheetError& e) {
      // A lone surrogate is a character, one that XML cannot carry.
      EXPECT_EQ(std::string(e.what()),
                surrogate ? "XLSX cannot hold the character U+" + std::string(text[1] == '\xA0' ? "D800" : "DFFF") +
                                " (not allowed in XML) in unit \"u\", column \"c\""
                          : not_utf8)
          << text;
    }
  }
  // The first fault decides: a refused character before bytes that are not UTF-8.
  varnu::io::MemorySink sink;
  varnu::xlsx::SheetWriter sheet(sink, {"c"});
  const std::string text = "\x01\xFF";
  const std::vector<std::string_view> cells = {text};
  try {
    sheet.row("u", cells);
    ADD_FAILURE() << "accepted";
  } catch (const varnu::xlsx::SheetError& e) {
    EXPECT_EQ(std::string(e.what()), not_utf8);
  }
}

// The worker writes what is not UTF-8 one replacement character a byte, and quotes it one
// escape a byte, as the host's "surrogateescape" does.
struct Worker {
  std::string text;
  std::string replaced;
  std::string quoted;
};

TEST(Utf8Readers, WorkerReplacesAndQuotesEachBadByte) {
  const std::string r = "\xEF\xBF\xBD";
  const Worker cases[] = {
      {"a\xC3", "a" + r, "'a\\udcc3'"},
      {"a\xE4\xB8", "a" + r + r, "'a\\udce4\\udcb8'"},
      {"\x80" "b", r + "b", "'\\udc80b'"},
      {"\xC0\xAF", r + r, "'\\udcc0\\udcaf'"},
      {"\xE0\x80\xAF", r + r + r, "'\\udce0\\udc80\\udcaf'"},
      {"\xED\xA0\x80", r + r + r, "'\\udced\\udca0\\udc80'"},
      {"\xF4\x90\x80\x80", r + r + r + r, "'\\udcf4\\udc90\\udc80\\udc80'"},
      {"\xE4\xB8(", r + r + "(", "'\\udce4\\udcb8('"},
      {"\xC3\xA9\xFF", "\xC3\xA9" + r, "'\xC3\xA9\\udcff'"},
      {"a\0b"s, "a\0b"s, "'a\\x00b'"},
  };
  for (const Worker& c : cases) {
    std::string written, expected;
    varnu::worker::write_json(varnu::worker::Value::string(c.text), written);
    varnu::worker::write_json(varnu::worker::Value::string(c.replaced), expected);
    EXPECT_EQ(written, expected) << c.text;
    EXPECT_EQ(varnu::worker::python_repr(c.text), c.quoted) << c.text;
  }
}

}  // namespace
