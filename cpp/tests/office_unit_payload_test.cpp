// The plain form of extracted units' payloads: what it reads, what it leaves to the full JSON
// decoding, and that no cut or damaged payload reads past its end (the sanitizers of the test
// build catch any such access).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/office/unit_payload.hpp"

namespace vo = varnu::office;

namespace {

const std::string kPlain =
    R"({"required":{"unit_id":"docx:body:p/0","source":"A \u00e9 \ud83d\ude00 \"q\"\n","status":"unknown"},)"
    R"("optional":{"extensions":{"office.part":"word/document.xml","k":"v","k":"w"}}})";

TEST(OfficeUnitPayload, ReadsThePlainForm) {
  vo::UnitPayload p;
  ASSERT_TRUE(vo::read_plain_unit_payload(kPlain, p));
  EXPECT_EQ(p.unit_id, "docx:body:p/0");
  EXPECT_EQ(p.source, "A \xC3\xA9 \xF0\x9F\x98\x80 \"q\"\n");
  EXPECT_FALSE(p.target.has_value());
  EXPECT_EQ(p.status, "unknown");
  const std::vector<std::pair<std::string, std::string>> extensions{
      {"office.part", "word/document.xml"}, {"k", "v"}, {"k", "w"}};
  EXPECT_EQ(p.extensions, extensions);

  p = {};
  ASSERT_TRUE(vo::read_plain_unit_payload(R"( { "required" : { "target" : "t" , "x" : { "y" : "z" } } , "o" : "" } )", p));
  EXPECT_EQ(p.target, std::optional<std::string>("t"));
  EXPECT_EQ(p.status, "unknown");
}

TEST(OfficeUnitPayload, LeavesEveryOtherFormToTheFullDecoding) {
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
    vo::UnitPayload p;
    EXPECT_FALSE(vo::read_plain_unit_payload(c, p)) << c;
  }
}

TEST(OfficeUnitPayload, CutAndDamagedPayloadsAreRefusedWithinTheirBytes) {
  vo::UnitPayload p;
  for (std::size_t n = 0; n < kPlain.size(); ++n) {
    // A copy of exactly n bytes, so that a read past its end is one the sanitizers see.
    const std::string cut = kPlain.substr(0, n);
    EXPECT_FALSE(vo::read_plain_unit_payload(cut, p = {})) << n;
  }
  std::mt19937 random(44);
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = kPlain;
    for (int k = 0; k < 3; ++k) damaged[random() % damaged.size()] = static_cast<char>(random() % 256);
    damaged.resize(random() % (damaged.size() + 1));
    vo::read_plain_unit_payload(damaged, p = {});
  }
}

}  // namespace
