#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_places.hpp"
#include "core/placeholders/placeholders.hpp"
#include "core/placeholders/resolve.hpp"
#include "core/placeholders/settled.hpp"

namespace ph = varnu::placeholders;

namespace {

ph::Options only(std::vector<std::string> syntaxes, std::int64_t max_input = ph::kDefaultMaxInputBytes) {
  ph::Options o;
  o.syntaxes = std::move(syntaxes);
  o.limits.max_input_bytes = max_input;
  return o;
}

}  // namespace

TEST(PlaceholderSettled, TextIsSettledOnlyWhenShortWithinTheLimitAndWithoutTriggers) {
  const ph::Detector c(only({"c-printf"}));
  const ph::Detector small(only({"c-printf"}, 3));
  const std::string long_plain(ph::kQuickLookBytes + 1, 'a');
  struct Case {
    const ph::Detector* detector;
    std::string text;
    bool settled;
  } cases[] = {
      {&c, "plain words", true},
      {&c, "", true},
      {&c, "100% sure", false},                            // a trigger byte, even without a placeholder
      {&c, long_plain, false},                             // left to the scan
      {&c, std::string(ph::kQuickLookBytes, 'a'), true},   // at the quick look's bound
      {&small, "abcd", false},                             // above the input limit: the scan refuses it
      {&small, "abc", true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ph::text_settled(*k.detector, k.text), k.settled) << k.text.substr(0, 20);
  }
}

TEST(PlaceholderSettled, CodeUnitsAnswerAsTheirUtf8FormWouldWhereEveryTriggerIsAscii) {
  const ph::Detector c(only({"c-printf"}));
  const std::u16string plain = u"gr\u00FC\u00DFe \u4E16";
  const std::u16string percent = u"\u4E16 50%";
  EXPECT_TRUE(ph::units_settled(plain.data(), plain.size(), c));
  EXPECT_FALSE(ph::units_settled(percent.data(), percent.size(), c));
  // Three UTF-8 bytes at most per two-byte unit: the bound is on that, not on the unit count.
  const std::u16string at_bound(ph::kQuickLookBytes / 3, u'\u4E16');
  const std::u16string past_bound(ph::kQuickLookBytes / 3 + 1, u'\u4E16');
  EXPECT_TRUE(ph::units_settled(at_bound.data(), at_bound.size(), c));
  EXPECT_FALSE(ph::units_settled(past_bound.data(), past_bound.size(), c));
  // The input limit is judged on the most bytes the units could take.
  const ph::Detector small(only({"c-printf"}, 5));
  const std::u32string two = U"\U0001F600a";
  EXPECT_FALSE(ph::units_settled(two.data(), two.size(), small));
  const std::basic_string<std::uint8_t> latin = {0xE9, 'a'};
  EXPECT_TRUE(ph::units_settled(latin.data(), latin.size(), small));
}

TEST(PlaceholderSettled, DetectorSetMakesOneDetectorPerFlagsText) {
  ph::Options base;
  base.auto_detect = false;  // without flags, no dialect
  ph::DetectorSet set(base);
  const ph::Detector& plain = set.get("");
  EXPECT_EQ(&set.get(""), &plain);
  const ph::Detector& c = set.get("c-format");
  EXPECT_EQ(&set.get("c-format"), &c);
  EXPECT_NE(&c, &plain);
  EXPECT_FALSE(ph::text_settled(c, "%d files"));
  EXPECT_TRUE(ph::text_settled(plain, "%d files"));
  set.forget_beyond(2);  // two made: kept
  EXPECT_EQ(&set.get("c-format"), &c);
  ph::DetectorSet refused(only({"no-such-syntax"}));
  EXPECT_THROW(refused.get(""), ph::PlaceholderError);
}

TEST(PlaceholderSettled, GivenLimitsAreRefusedWithTheNumberAsWritten) {
  using G = ph::GivenLimit;
  struct Case {
    std::array<G, 4> given;
    const char* message;  // null: accepted
  } cases[] = {
      {{G{1, 0, "1"}, G{1, 0, "1"}, G{1, 0, "1"}, G{1024, 0, "1024"}}, nullptr},
      {{G{-1, -1, "-99999999999999999999"}, G{1, 0, ""}, G{1, 0, ""}, G{1, 0, ""}},
       "max_input_bytes must not be negative: -99999999999999999999"},
      {{G{1, 0, ""}, G{1, 0, ""}, G{-3, 0, "-3"}, G{2000, 0, "2000"}},
       "max_placeholder_bytes must not be negative: -3"},
      {{G{1, 0, ""}, G{1, 0, ""}, G{1, 0, ""}, G{INT64_MAX, 1, "1e30 as int"}},
       "max_nesting must not exceed 1024: 1e30 as int"},
      {{G{INT64_MAX, 1, ""}, G{1, 0, ""}, G{1, 0, ""}, G{1025, 0, "1025"}},
       "max_nesting must not exceed 1024: 1025"},
  };
  for (const Case& k : cases) {
    if (k.message == nullptr) {
      EXPECT_NO_THROW(ph::check_given_limits(k.given));
      continue;
    }
    try {
      ph::check_given_limits(k.given);
      ADD_FAILURE() << "accepted: " << k.message;
    } catch (const ph::PlaceholderError& e) {
      EXPECT_STREQ(e.what(), k.message);
      EXPECT_EQ(e.code(), varnu::ErrorCode::Caller);
    }
  }
  ph::Limits limits;
  limits.max_occurrences = -7;
  EXPECT_THROW(ph::check_limits(limits), ph::PlaceholderError);
}

TEST(PlaceholderResolve, LiteralMarkupEscapesTheTokenAsText) {
  EXPECT_EQ(ph::literal_markup("%s"), "%s");
  EXPECT_EQ(ph::literal_markup("<b>{0} & \"x\"</b>"), "&lt;b&gt;{0} &amp; \"x\"&lt;/b&gt;");
  EXPECT_EQ(ph::literal_markup(""), "");
}

// The wide look for trigger bytes agrees with the byte-by-byte one wherever the byte stands: in a
// sixteen-byte block or the tail after it, after ASCII or after the bytes of longer characters.
TEST(PlaceholderSettled, TriggerLookFindsEveryTriggerByteAtEveryPosition) {
  const std::vector<std::vector<std::string>> choices = {
      {"c-printf"}, {"python-brace"}, {"kde-kuit", "ecmascript-template", "lisp"}, {}};
  for (const auto& syntaxes : choices) {
    const ph::Detector d(only(syntaxes));
    varnu::testing::for_each_byte_at_each_place(
        [&](const std::string& text, unsigned char b, std::size_t at, char filler) {
          ASSERT_EQ(d.may_hold(text), d.is_trigger(b))
              << "byte " << int(b) << " at " << at << " of " << text.size() << ", filler " << int(filler);
        });
    for (const char filler : {'a', '\xC3'}) EXPECT_FALSE(d.may_hold(std::string(40, filler)));
    EXPECT_FALSE(d.may_hold(""));
  }
  // One trigger among others of the same text, found whichever comes first.
  const ph::Detector all(only({"c-printf", "python-brace", "ecmascript-template"}));
  EXPECT_TRUE(all.may_hold(std::string(33, 'x') + "$"));
  EXPECT_TRUE(all.may_hold(std::string(17, 'x') + "{" + std::string(20, 'y')));
  EXPECT_FALSE(all.may_hold(std::string(50, 'x') + "~<"));
}
