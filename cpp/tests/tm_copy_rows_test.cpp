/*
 * Checks how a chunk of translation units becomes rows of tab-separated text, from the helpers up
 * to the whole encoder. The helpers fold text for matching, escape fields and JSON strings, and
 * format UUIDs, each appending to a string the caller owns. RowEncoder then reads units, tags and
 * parts whose texts are spans into one shared arena, and gives for each unit its rows, a size
 * estimate and a flag saying whether it could be encoded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tm/copy_rows.hpp"
#include "core/tm/match_text.hpp"

using namespace varnu::tm;

namespace {

// Uses EXPECT and not ASSERT because a fatal assertion can't be used in a function that returns a
// value.
std::string match_text(std::string_view text) {
  std::string out;
  EXPECT_TRUE(append_match_text(text, out)) << text;
  return out;
}

// The span takes the arena's size before the append, which is where the new text will start. Being
// an offset, it stays right when the arena grows and moves.
Span put(Chunk& c, std::string_view v) {
  Span s{c.arena.size(), v.size()};
  c.arena.append(v);
  return s;
}

}  // namespace

TEST(TmMatchText, FoldsCaseAndWhitespaceKeepingMarks) {
  struct Case {
    std::string in, out;
  };
  // Runs of whitespace shrink to one space and vanish at the ends. 1C to 1E count as whitespace
  // but 1F is kept as a mark. Literals are split where the next letter or digit would join the hex
  // escape.
  const Case cases[] = {
      {"", ""},
      {"  \t\n ", ""},
      {"Hello  World", "hello world"},
      {"\x1f" "1\x1f  X", "\x1f" "1\x1f x"},  // the mark is no space, at the ends neither
      {"a\x1c\x1d\x1e" "b", "a b"},
      {"Stra\xc3\x9f" "e \xe1\xba\x9e", "strasse ss"},                  // ß and ẞ fold to ss
      {"\xce\xa3\xce\x91\xcf\x82", "\xcf\x83\xce\xb1\xcf\x83"},          // ΣΑς -> σασ
      {"\xc4\xb0", "i\xcc\x87"},                                         // İ -> i + dot above
      {"a\xe3\x80\x80" "b\xe2\x80\xa8" "c\xc2\x85" "d\xc2\xa0" "e", "a b c d e"},  // wide spaces
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                          // astral Deseret
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},                          // ZWSP is no space
  };
  for (const Case& c : cases) EXPECT_EQ(match_text(c.in), c.out) << c.in;
}

TEST(TmMatchText, RefusesMalformedUtf8) {
  for (std::string_view bad : {"\xff", "\xc3", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                               "a\xc3(", "\xc0\xaf"}) {
    std::string out;
    EXPECT_FALSE(append_match_text(bad, out)) << bad;
  }
}

TEST(TmCopyRows, EscapesFieldsAndJson) {
  std::string copy;
  // A backslash in the data is doubled, so a field that contains \N stays distinct from the bare
  // \N the encoder writes in a unit row.
  append_copy_text("a\\b\tc\nd\re\\N", copy);
  EXPECT_EQ(copy, "a\\\\b\\tc\\nd\\re\\\\N");
  std::string json;
  append_json_string(std::string("q\"\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 13), json);
  EXPECT_EQ(json, "\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  std::string nul;
  append_json_string(std::string_view("\0", 1), nul);
  EXPECT_EQ(nul, "\"\\u0000\"");
}

TEST(TmCopyRows, UuidsAreVersionFourTexts) {
  unsigned char bytes[16];
  // All ones and then all zeros show that the version digit is forced to 4 and the top two bits of
  // the variant digit to 10, giving b and 8.
  for (auto& b : bytes) b = 0xff;
  std::string out;
  append_uuid(bytes, out);
  EXPECT_EQ(out, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  for (auto& b : bytes) b = 0;
  out.clear();
  append_uuid(bytes, out);
  EXPECT_EQ(out, "00000000-0000-4000-8000-000000000000");
}

TEST(TmCopyRows, RowsAndEstimateOfAUnitWithChildren) {
  Chunk c;
  UnitFields u;
  u.unit_key = put(c, "k\t1");
  u.source = put(c, "Hello %s");
  u.target_locale = put(c, "de");
  u.status = put(c, "new");
  u.extensions = put(c, "{\"a\":\"\\\\\"}");
  u.has_plural_count = true;
  u.plural_count = -3;
  u.tags_begin = 0;
  TagFields t;
  t.tag_id = put(c, "1");
  t.type = put(c, "b.open");
  t.order = 12;
  t.is_source = false;
  c.tags.push_back(t);
  // The children of a unit are half-open index ranges into the chunk's shared tag and part lists.
  u.tags_end = 1;
  PartFields p;
  p.value = put(c, "x\ny");
  p.code = true;
  p.position = 4;
  c.parts.push_back(p);
  u.parts_end = 1;
  c.units.push_back(u);

  for (bool staged : {true, false}) {
    std::vector<EncodedUnit> out;
    RowEncoder(staged ? "en" : "en", staged).encode(c, out);
    ASSERT_EQ(out.size(), 1u);
    const EncodedUnit& e = out[0];
    ASSERT_TRUE(e.ok);
    // A staged row starts with a 36-character key and a tab, so the unit's id begins at 37. Tag
    // and part rows then carry that key as their owner instead of the unit's id.
    const std::size_t id_at = staged ? 37 : 0;
    const std::string unit_id = e.unit_row.substr(id_at, 36);
    const std::string owner = staged ? e.unit_row.substr(0, 36) : unit_id;
    EXPECT_EQ(e.unit_row.substr(id_at + 36),
              "\tk\\t1\tHello %s\thello \x1f" "1\x1f\tc-printf:string:1\t1\t\\N\ten\tde\tnew\t\t\t\t\t0\t\t-3"
              "\t\t{\"a\":\"\\\\\\\\\"}\n");
    EXPECT_EQ(e.tag_rows, owner + "\ten\t1\tb.open\t0\t12\t\t\t\t\t{}\tf\n");
    EXPECT_EQ(e.part_rows, owner + "\ten\tt\t4\tcode\tx\\ny\n");
    EXPECT_TRUE(e.comment_rows.empty());
    // Unescaped bytes plus separators; the staging key counted on both roads.
    const std::size_t unit = 20 + 36 * 2 + 3 + 8 + 9 + 17 + 1 + 2 + 2 + 2 + 3 + 1 + 2 + 10;
    const std::size_t tag = 12 + 36 + 2 + 1 + 6 + 1 + 2 + 2 + 1;
    const std::size_t part = 6 + 36 + 2 + 1 + 1 + 4 + 3;
    EXPECT_EQ(e.estimate, unit + tag + part);
  }
}

TEST(TmCopyRows, ASourceOverThePlaceholderLimitIsLeftToTheCaller) {
  Chunk c;
  UnitFields u;
  // One byte over the limit is enough. The unit still gets its entry in the output, with ok false.
  u.source = put(c, std::string(varnu::placeholders::kDefaultMaxInputBytes + 1, 'x'));
  c.units.push_back(u);
  std::vector<EncodedUnit> out;
  RowEncoder("en", true).encode(c, out);
  EXPECT_FALSE(out[0].ok);
}
