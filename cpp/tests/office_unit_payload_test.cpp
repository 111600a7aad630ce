// The plain form of extracted units' payloads: what it reads, what it leaves to the full JSON
// decoding, and that no cut or damaged payload reads past its end (the sanitizers of the test
// build catch any such access).

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/office/unit_payload.hpp"

namespace vo = varnu::office;

namespace {

const std::string kPlain =
    R"({"required":{"unit_id":"docx:body:p/0","source":"A \u00e9 \ud83d\ude00 \"q\"\n","status":"unknown"},)"
    R"("optional":{"extensions":{"office.part":"word/document.xml","k":"v","k":"w"}}})";

TEST(OfficeUnitPayload, ReadsThePlainForm) {
  vo::UnitPayload p;
  // Asserted, not just expected, because the checks that follow look at fields that mean nothing
  // after a refused read.
  ASSERT_TRUE(vo::read_plain_unit_payload(kPlain, p));
  EXPECT_EQ(p.unit_id, "docx:body:p/0");
  EXPECT_EQ(p.source, "A \xC3\xA9 \xF0\x9F\x98\x80 \"q\"\n");
  EXPECT_FALSE(p.target.has_value());
  EXPECT_EQ(p.status, "unknown");
  // Extensions are a list of pairs, so a repeated name keeps both of its values in the order of
  // the payload. A map would lose one k.
  const std::vector<std::pair<std::string, std::string>> extensions{
      {"office.part", "word/document.xml"}, {"k", "v"}, {"k", "w"}};
  EXPECT_EQ(p.extensions, extensions);

  // The first payload also had the status "unknown". Without this reset the status check below
  // would pass on what the first read left behind.
  p = {};
  // Blanks stand around every token here, and the members x and o are names the reader has no
  // field for. It passes over their values, an object of strings and a string, and does not insist
  // on unit_id, source or status.
  ASSERT_TRUE(vo::read_plain_unit_payload(R"( { "required" : { "target" : "t" , "x" : { "y" : "z" } } , "o" : "" } )", p));
  EXPECT_EQ(p.target, std::optional<std::string>("t"));
  EXPECT_EQ(p.status, "unknown");
}

TEST(OfficeUnitPayload, LeavesEveryOtherFormToTheFullDecoding) {
  // Some of these are good JSON and some are broken; the plain reader answers false to both and
  // leaves it to the full decoding to tell them apart. A string under "optional" is refused
  // although a string under an unknown name is accepted above. The case with \x01 is an ordinary
  // literal, not a raw one, so that the payload holds the control byte itself and not an escape.
  const char* cases[] = {
      R"({"required":{"unit_id":5}})",
      R"({"required":{"target":null}})",
      R"({"required":{"source":{"a":"b"}}})",
      R"({"required":{},"optional":{"extensions":{"k":{"a":"b"}}}})",
      R"({"required":{},"optional":"s"})",
      R"({"required":{},"required":{}})",
      R"({"required":{"source":"\x"}})",
      R"({"required":{"source":"\u12"}})",
      "{\"required\":{\"source\":\"\x01\"}}",
      R"({"required":{}} x)",
      R"({"optional":{}})",
      R"([])",
      "",
  };
  for (const char* c : cases) {
    // A new payload for each case, so that nothing a refused read may have stored reaches the next
    // one.
    vo::UnitPayload p;
    EXPECT_FALSE(vo::read_plain_unit_payload(c, p)) << c;
  }
}

TEST(OfficeUnitPayload, CutAndDamagedPayloadsAreRefusedWithinTheirBytes) {
  vo::UnitPayload p;
  // The loop stops one short of the full length, because the whole payload is accepted. Every n
  // below that lacks at least the last brace and has to be refused, n = 0 being the empty payload.
  for (std::size_t n = 0; n < kPlain.size(); ++n) {
    // A copy of exactly n bytes, so that a read past its end is one the sanitizers see.
    const std::string cut = kPlain.substr(0, n);
    // The assignment clears p and yields p itself, so the reader gets an emptied payload by
    // reference.
    EXPECT_FALSE(vo::read_plain_unit_payload(cut, p = {})) << n;
  }
  // The sequence of mt19937 is fixed by the standard, so a seed gives the same damage on every run
  // and a failing round can be repeated.
  std::mt19937 random(44);
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = kPlain;
    // Up to three bytes change: a position can be drawn twice, or a byte replaced by its own
    // value. The right side of an assignment is evaluated first since C++17, so the value takes
    // the first draw and the position the second.
    for (int k = 0; k < 3; ++k) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    // The + 1 lets the full length be drawn as well as zero, so some rounds damage the payload
    // without cutting it.
    damaged.resize(random() % (damaged.size() + 1));
    // The result is not checked, because a byte changed inside a text can leave a payload that is
    // still plain. This loop only asks that the read stays within its bytes.
    vo::read_plain_unit_payload(damaged, p = {});
  }
}

TEST(OfficeUnitBatch, SplitsTheCompactFormIntoItsUnits) {
  std::vector<std::string_view> units;
  // The middle unit has braces, a comma, an escaped quote and a bracket inside a string. A
  // splitter that counted braces without following strings would end the unit at the first }, and
  // one that missed the backslash would end the string too early. The batch is a named local
  // because the views in units own no text.
  const std::string batch = std::string(vo::kBatchHead) + kPlain + "," + R"({"a":"}{,\"]"})" + "," + kPlain +
                            std::string(vo::kBatchTail);
  ASSERT_TRUE(vo::split_unit_batch(batch, units));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], kPlain);
  EXPECT_EQ(units[1], R"({"a":"}{,\"]"})");
  EXPECT_EQ(units[2], kPlain);
  // An empty batch is a success with no units, not a refusal, and the three views of the call
  // before must be gone from the vector.
  ASSERT_TRUE(vo::split_unit_batch(std::string(vo::kBatchHead) + std::string(vo::kBatchTail), units));
  EXPECT_TRUE(units.empty());
}

TEST(OfficeUnitBatch, LeavesEveryOtherFormToTheFullDecoding) {
  std::vector<std::string_view> units;
  const std::string head(vo::kBatchHead), tail(vo::kBatchTail);
  // The first two are still JSON, but an added member or a single blank outside the units is
  // enough for a refusal. The others break the list itself: an element that is not an object, a
  // comma with nothing beside it, a blank before a comma, a string that runs on through the tail,
  // or a head one byte short.
  for (const std::string& other : {
           std::string(R"({"required":{"units":[]},"optional":{}})"),
           std::string(R"({ "required":{"units":[]}})"),
           head + "1" + tail,
           head + kPlain + "," + tail,
           head + "," + kPlain + tail,
           head + kPlain + " ," + kPlain + tail,
           head + "[]" + tail,
           head + R"({"a":"unterminated)" + tail,
           head.substr(0, head.size() - 1) + tail,
       })
    EXPECT_FALSE(vo::split_unit_batch(other, units)) << other;
}

TEST(OfficeUnitBatch, CutAndDamagedBatchesAreRefusedWithinTheirBytes) {
  std::vector<std::string_view> units;
  const std::string batch = std::string(vo::kBatchHead) + kPlain + "," + kPlain + std::string(vo::kBatchTail);
  for (std::size_t n = 0; n < batch.size(); ++n) {
    const std::string cut = batch.substr(0, n);
    // Every cut lacks the end of the tail, so even one that holds both units whole is refused.
    EXPECT_FALSE(vo::split_unit_batch(cut, units)) << n;
  }
  std::mt19937 random(45);
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = batch;
    for (int k = 0; k < 3; ++k) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    damaged.resize(random() % (damaged.size() + 1));
    // Damage inside a unit can leave the batch divisible, so the units it yields go on to the unit
    // reader. Each gets its own payload on the heap, which lives until the end of the call
    // statement.
    if (vo::split_unit_batch(damaged, units))
      for (const std::string_view unit : units) vo::read_plain_unit_payload(unit, *std::make_unique<vo::UnitPayload>());
  }
}

// The translations of a batch as the batch read in one pass gives them, or nothing where it
// leaves the batch to the full reading; and the same of the batch cut into units, each read alone.
using Texts = std::vector<std::array<std::string, 3>>;

// The caller keeps `out` from one batch to the next, so it may hold more entries than this batch
// has; only the first `count` belong to it. The texts are copied out, which keeps the result valid
// when `out` is filled again. An empty list means an empty batch, and nullopt a refused one.
std::optional<Texts> read_whole(const std::string& batch, std::vector<vo::TranslationPayload>& out) {
  std::size_t count = 0;
  if (!vo::read_plain_translation_batch(batch, out, count)) return std::nullopt;
  Texts texts;
  for (std::size_t i = 0; i < count; ++i) texts.push_back({out[i].unit_id, out[i].source, out[i].target});
  return texts;
}

// One unit refused refuses the whole batch, since the read in one pass also gives all or nothing.
// Each unit gets a new payload, so this road has nothing to carry over and serves as the measure
// for the other.
std::optional<Texts> read_cut(const std::string& batch) {
  std::vector<std::string_view> units;
  if (!vo::split_unit_batch(batch, units)) return std::nullopt;
  Texts texts;
  for (const std::string_view unit : units) {
    vo::TranslationPayload p;
    if (!vo::read_plain_translation_payload(unit, p)) return std::nullopt;
    texts.push_back({p.unit_id, p.source, p.target});
  }
  return texts;
}

// The target mixes a raw character beyond ASCII with escapes, and "optional" holds a null and an
// object that the translation read has to pass over.
const std::string kTranslation =
    R"({"required":{"unit_id":"docx:body:p/0","source":"A \"q\" \u00e9","target":"Ã \\ \n"},)"
    R"("optional":{"target_locale":null,"extensions":{"office.part":"word/document.xml","k":"v"}}})";

TEST(OfficeUnitBatch, TranslationsReadInOnePassAsTheirUnitsReadAlone) {
  const std::string head(vo::kBatchHead), tail(vo::kBatchTail);
  // The last character is a blank. With it the batch is refused, as blanks may stand inside a unit
  // but not between units; the case that cuts it off leaves only the inner blanks. The } in the
  // string must not close x.
  const std::string other = R"({ "required" : { "target" : "t" , "source" : "s" , "unit_id" : "u" , "x" : { "y" : "}" } } } )";
  const std::string repeated = R"({"required":{"unit_id":"a","source":"b","target":"c","unit_id":"d"},"o":true})";
  const std::string nested = R"({"required":{"unit_id":"a","source":"b","target":"c"},"o":{"p":{"q":{"r":"]"}}}})";
  // Values skipped over that repeat the one before, or almost.
  const std::string literal = R"({"required":{"unit_id":"a","source":"b","target":"c"},"o":null})";
  // Begins with the same four bytes as the null before it. A reader that recognises a repeated
  // value by its bytes must also look at what follows them.
  const std::string longer = R"({"required":{"unit_id":"a","source":"b","target":"c"},"o":nullx})";
  const std::string escaped = R"({"required":{"unit_id":"a","source":"b","target":"c"},"o":"\u00e9"})";
  const std::string broken = R"({"required":{"unit_id":"a","source":"b","target":"c"},"o":"\u00e"})";
  const std::vector<std::string> cases{
      head + tail,
      head + kTranslation + tail,
      head + kTranslation + "," + repeated + "," + nested + "," + kTranslation + tail,
      head + kTranslation + "," + kTranslation + "," + kTranslation + tail,
      head + literal + "," + literal + "," + longer + tail,
      head + escaped + "," + escaped + "," + broken + tail,
      head + kTranslation + "," + literal + "," + kTranslation + "," + kTranslation + tail,
      head + other.substr(0, other.size() - 1) + "," + kTranslation + tail,
      // Left to the full reading, by either road.
      head + other + tail,
      head + kTranslation + "," + tail,
      head + "," + kTranslation + tail,
      head + kTranslation + " ," + kTranslation + tail,
      head + kTranslation + kTranslation + tail,
      head + R"({"required":{"unit_id":"a","source":"b"}})" + tail,
      head + R"({"required":{"unit_id":"a","source":"b","target":null}})" + tail,
      head + R"({"required":{"unit_id":"a","source":"b","target":"c"},"required":{}})" + tail,
      head + R"({"required":{"unit_id":"a","source":"b","target":"c"},"o":[]})" + tail,
      head + R"({"required":{"unit_id":"a","source":"b","target":"c"})" + tail,
      head + kTranslation.substr(0, kTranslation.size() - 1) + tail,
      head + "[]" + tail,
      head.substr(0, head.size() - 1) + kTranslation + tail,
      head + kTranslation + tail.substr(1),
      kTranslation,
  };
  std::vector<vo::TranslationPayload> out;
  // Two refusals compare equal, so this alone would hold even if both roads refused everything.
  // The checks after the loop pin that some cases are really read; they go by index, so a case
  // added near the top shifts them.
  for (const std::string& batch : cases) EXPECT_EQ(read_whole(batch, out), read_cut(batch)) << batch;
  EXPECT_TRUE(read_whole(cases[2], out).has_value());
  EXPECT_EQ(read_whole(cases[3], out)->size(), 3u);
  EXPECT_FALSE(read_whole(head + other + tail, out).has_value());

  // The entries of one batch are all the next one's: none keeps a text of the batch before.
  std::vector<vo::TranslationPayload> reused;
  ASSERT_TRUE(read_whole(cases[2], reused).has_value());
  // One entry with empty texts, read into a vector that has just held four filled ones.
  const std::string shorter = head + R"({"required":{"unit_id":"x","source":"","target":""}})" + tail;
  EXPECT_EQ(read_whole(shorter, reused), read_cut(shorter));
}

// Every cut of `batch`, and damaged copies of it, read alike by `whole` and `cut`.
template <class Whole, class Cut>
void expect_cuts_read_alike(const std::string& batch, unsigned seed, Whole&& whole, Cut&& cut) {
  for (std::size_t n = 0; n < batch.size(); ++n) {
    const std::string part = batch.substr(0, n);
    // Compares the two roads and does not ask for a refusal, so the helper also serves for inputs
    // that both accept.
    EXPECT_EQ(whole(part), cut(part)) << n;
  }
  std::mt19937 random(seed);
  for (int round = 0; round < 2000; ++round) {
    // Each round starts again from the whole batch, so damage does not pile up.
    std::string damaged = batch;
    for (int k = 0; k < 3; ++k) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    damaged.resize(random() % (damaged.size() + 1));
    EXPECT_EQ(whole(damaged), cut(damaged)) << damaged;
  }
}

TEST(OfficeUnitBatch, CutAndDamagedTranslationBatchesReadAsTheirUnits) {
  const std::string batch = std::string(vo::kBatchHead) + kTranslation + "," + kTranslation + std::string(vo::kBatchTail);
  std::vector<vo::TranslationPayload> out;
  // `out` is captured by reference and lives through all cuts and rounds, so leftovers of one
  // input meet the next, while read_cut starts anew each time.
  expect_cuts_read_alike(batch, 46, [&](const std::string& b) { return read_whole(b, out); }, read_cut);
}

// The units of a batch as the batch read in one pass gives them, or nothing where it leaves the
// batch to the full decoding; and the same of the batch cut into units, each read alone.
using Units = std::vector<std::tuple<std::string, std::string, std::optional<std::string>, std::string,
                                     std::vector<std::pair<std::string, std::string>>>>;

// Works as read_whole does, but compares all five fields, so a status or an extension carried over
// from another unit shows up as well.
std::optional<Units> units_whole(const std::string& batch, std::vector<vo::UnitPayload>& out) {
  std::size_t count = 0;
  if (!vo::read_plain_unit_batch(batch, out, count)) return std::nullopt;
  Units units;
  for (std::size_t i = 0; i < count; ++i)
    units.emplace_back(out[i].unit_id, out[i].source, out[i].target, out[i].status, out[i].extensions);
  return units;
}

std::optional<Units> units_cut(const std::string& batch) {
  std::vector<std::string_view> cut;
  if (!vo::split_unit_batch(batch, cut)) return std::nullopt;
  Units units;
  for (const std::string_view unit : cut) {
    vo::UnitPayload p;
    // Here too a single refused unit makes the whole result nothing.
    if (!vo::read_plain_unit_payload(unit, p)) return std::nullopt;
    units.emplace_back(p.unit_id, p.source, p.target, p.status, p.extensions);
  }
  return units;
}

TEST(OfficeUnitBatch, UnitsReadInOnePassAsTheirUnitsReadAlone) {
  const std::string head(vo::kBatchHead), tail(vo::kBatchTail);
  // Has a target, a status other than "unknown" and four extensions, so an entry that is used
  // again after it shows whatever was not cleared.
  const std::string targeted =
      R"({"required":{"unit_id":"u","source":"s","target":"t \u00e9","status":"translated"},"optional":)"
      R"({"extensions":{"a":"1","b":"2","c":"3","d":"4"}}})";
  const std::string spaced = R"({ "required" : { "source" : "s" , "x" : { "y" : "}" } } , "o" : "" } )";
  const std::string repeated = R"({"required":{"unit_id":"a","source":"b","unit_id":"d"},"o":true})";
  // Units whose "optional" objects are the same bytes as the one before, or almost.
  const std::string other = R"({"required":{"source":"o"},"optional":{"extensions":{"office.part":"word/document.xml","k":"v"}}})";
  // Its "optional" object matches the one of kPlain up to the end of the extensions and then goes
  // on with x, while `other` stops one extension earlier.
  const std::string longer = R"({"required":{"source":"l"},"optional":{"extensions":{"office.part":"word/document.xml","k":"v","k":"w"},"x":"y"}})";
  // Two "optional" objects in one unit, both the same bytes as that of kPlain before it. Both
  // roads must agree on what the repetition gives.
  const std::string twice = R"({"required":{},"optional":{"extensions":{"office.part":"word/document.xml","k":"v","k":"w"}},)"
                            R"("optional":{"extensions":{"office.part":"word/document.xml","k":"v","k":"w"}}})";
  // The units with no "optional", or an empty one, stand between copies of kPlain so that they
  // would show extensions taken over from a neighbour. The checks below use cases 2 and 6 by
  // index.
  const std::vector<std::string> cases{
      head + tail,
      head + kPlain + tail,
      head + targeted + "," + kPlain + "," + repeated + "," + targeted + tail,
      head + kPlain + "," + kPlain + "," + kPlain + tail,
      head + kPlain + "," + R"({"required":{}})" + "," + kPlain + tail,
      head + kPlain + "," + R"({"required":{},"optional":{}})" + "," + kPlain + "," + kPlain + tail,
      head + kPlain + "," + other + "," + kPlain + "," + longer + "," + kPlain + tail,
      head + kPlain + "," + twice + tail,
      head + spaced.substr(0, spaced.size() - 1) + "," + kPlain + tail,
      // Left to the full decoding, by either road.
      head + spaced + tail,
      head + kPlain + "," + tail,
      head + "," + kPlain + tail,
      head + kPlain + " ," + kPlain + tail,
      head + kPlain + kPlain + tail,
      head + R"({"optional":{}})" + tail,
      head + R"({"required":{"target":null}})" + tail,
      head + R"({"required":{},"required":{}})" + tail,
      head + R"({"required":{},"o":[]})" + tail,
      head + R"({"required":{"source":"\x"}})" + tail,
      head + kPlain.substr(0, kPlain.size() - 1) + tail,
      head + "[]" + tail,
      head.substr(0, head.size() - 1) + kPlain + tail,
      head + kPlain + tail.substr(1),
      kPlain,
  };
  std::vector<vo::UnitPayload> out;
  for (const std::string& batch : cases) EXPECT_EQ(units_whole(batch, out), units_cut(batch)) << batch;
  EXPECT_EQ(units_whole(cases[2], out)->size(), 4u);
  EXPECT_FALSE(units_whole(head + spaced + tail, out).has_value());
  EXPECT_EQ(units_whole(cases[6], out)->size(), 5u);

  // The entries of one batch serve the next: none keeps a text, a target, a status or an
  // extension of the batch before.
  std::vector<vo::UnitPayload> reused;
  ASSERT_TRUE(units_whole(head + targeted + "," + targeted + tail, reused).has_value());
  // Neither unit gives a target or a status, and the first gives no extensions, so each field left
  // over from `targeted` would make the two roads differ.
  const std::string bare = head + R"({"required":{"source":""}},{"required":{"unit_id":"x"},"optional":)"
                                  R"({"extensions":{"k":"v"}}})" + tail;
  EXPECT_EQ(units_whole(bare, reused), units_cut(bare));
}

TEST(OfficeUnitBatch, CutAndDamagedUnitBatchesReadAsTheirUnits) {
  const std::string batch = std::string(vo::kBatchHead) + kPlain + "," + kPlain + std::string(vo::kBatchTail);
  std::vector<vo::UnitPayload> out;
  expect_cuts_read_alike(batch, 47, [&](const std::string& b) { return units_whole(b, out); }, units_cut);
}

}  // namespace
