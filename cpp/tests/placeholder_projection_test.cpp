/*
 * Checks how a text is split into plain runs and codes that stand for its placeholders, and how
 * such codes are turned back into text. A projection works in two steps: scan finds the
 * placeholders, then lay_out fills codes and parts from that result, picking ids that avoid the
 * taken ones. Both steps get the same input, whose mode is set beforehand; the tests fill text for
 * Whole and parts for Runs. Dissolving goes the other way and starts from a finished part list.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/placeholders/placeholders.hpp"
#include "core/placeholders/projection.hpp"
#include "core/placeholders/resolve.hpp"

namespace ph = varnu::placeholders;

namespace {

// lay_out is given no detector, so it depends on what the preceding scan left in p. It runs here
// even when the scan found nothing.
ph::TextProjection projected(const ph::TextInput& input,
                             const std::vector<std::string_view>& taken) {
  ph::TextProjection p;
  p.scan(input, ph::Detector(ph::Options{}));
  p.lay_out(input, taken);
  return p;
}

}  // namespace

// Whole needs a text without parts, an empty map and the runtime switch; Runs needs parts, a
// spelled list and the inline switch. Neither switch stands in for the other. Entries in the map
// rule out Whole but not Runs.
TEST(PlaceholderProjection, ModeFollowsThePartListAndTheSwitches) {
  using M = ph::ProjectionMode;
  struct Case {
    bool has_parts, map_has_entries, spelled, runtime, inline_;
    M mode;
  } cases[] = {
      {false, false, false, true, false, M::Whole},
      {false, false, false, false, true, M::None},
      {false, true, false, true, true, M::None},  // codes recorded beside a text without parts
      {true, true, true, false, true, M::Runs},
      {true, false, false, true, true, M::None},  // a stale list
      {true, false, true, true, false, M::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ph::projection_mode(c.has_parts, c.map_has_entries, c.spelled, c.runtime, c.inline_),
              c.mode);
  }
}

// New ids are the prefix followed by 1 up to count, and a prefix is crowded when a taken id is one
// of those. With ph2 taken and two new ids, ph would produce ph2 again, so the result is ph1_,
// giving ph1_1 and ph1_2. The lowest free prefix wins: ph1, ph1_1 and ph3_1 lead to ph2_.
TEST(PlaceholderProjection, FreePrefixSkipsEveryCrowdedOne) {
  struct Case {
    std::vector<std::string_view> taken;
    // With a count of 0 no id is made, so even a taken ph1 leaves the plain prefix free.
    std::size_t count;
    std::string prefix;
  } cases[] = {
      {{}, 0, "ph"},
      {{"ph1"}, 0, "ph"},
      {{"ph3"}, 2, "ph"},  // beyond the new ids
      {{"ph2"}, 2, "ph1_"},
      {{"ph2", "ph1_1", "ph2_2"}, 2, "ph3_"},
      {{"ph01", "ph1_01", "ph01_1", "ph0_1", "x1"}, 1, "ph"},  // not written as ids are
      {{"ph1", "ph1_1", "ph3_1"}, 1, "ph2_"},
      {{"ph99999999999999999999999", "ph1"}, 1, "ph1_"},
  };
  // The last case holds a number too long for 64 bits. It lies beyond the new ids and must not
  // wrap into their range, so only ph1 crowds the plain prefix.
  for (const Case& c : cases) EXPECT_EQ(ph::free_code_prefix(c.taken, c.count), c.prefix);
}

TEST(PlaceholderProjection, WholeTextGetsCodesWithCodePointPositions) {
  ph::TextInput in;
  in.mode = ph::ProjectionMode::Whole;
  in.text = "Grüße %s und %d";
  const auto p = projected(in, {});
  ASSERT_EQ(p.codes.size(), 2u);
  EXPECT_EQ(p.codes[0].id, "ph1");
  EXPECT_EQ(p.codes[0].token, "%s");
  // Six code points stand before the first token, though they take eight UTF-8 bytes. The second
  // position also counts the first token: 6 + 2 + 5 for " und " is 13.
  EXPECT_EQ(p.codes[0].position, 6u);
  EXPECT_EQ(p.codes[1].position, 13u);
  ASSERT_EQ(p.parts.size(), 4u);
  EXPECT_EQ(p.parts[0].text, "Grüße ");
  EXPECT_EQ(p.parts[1].kind, ph::ProjectedPart::Kind::Code);
  EXPECT_EQ(p.parts[2].text, " und ");
  EXPECT_EQ(p.parts[3].order, 1u);
}

TEST(PlaceholderProjection, RunsKeepCodesAndOrderThemAmongTheNewOnes) {
  // "é<b>%s</b> x": a run, a code, a run holding a placeholder, a code, a run without one.
  ph::TextInput in;
  in.mode = ph::ProjectionMode::Runs;
  // Each entry says whether it is a code, then gives its text and its start in code points. Codes
  // take no room, so the code and the %s run after it both start at 1.
  in.parts = {{false, "é", 0}, {true, {}, 1},    {false, "%s", 1},
              {true, {}, 3},   {false, " x", 3}, {false, "", 5}};
  const auto p = projected(in, {"ph1"});
  ASSERT_EQ(p.codes.size(), 1u);
  EXPECT_EQ(p.codes[0].id, "ph1_1");
  EXPECT_EQ(p.codes[0].position, 1u);
  // Kept and new codes are numbered together from left to right: 0 for the code before the token,
  // 1 for the new one, 2 for the code after it.
  EXPECT_EQ(p.codes[0].order, 1u);
  using K = ph::ProjectedPart::Kind;
  ASSERT_EQ(p.parts.size(), 5u);  // the empty run is dropped
  EXPECT_EQ(p.parts[0].kind, K::Kept);
  EXPECT_EQ(p.parts[1].kind, K::Kept);
  EXPECT_EQ(p.parts[1].order, 0u);
  EXPECT_EQ(p.parts[2].kind, K::Code);
  EXPECT_EQ(p.parts[3].kind, K::Kept);
  EXPECT_EQ(p.parts[3].order, 2u);
  EXPECT_EQ(p.parts[4].index, 4u);
}

TEST(PlaceholderProjection, DetectorSkipsTextsWithoutTriggers) {
  const ph::Detector d(ph::Options{});
  EXPECT_FALSE(d.may_hold("plain text, nothing here"));
  // A true answer promises only a trigger byte, not a placeholder.
  EXPECT_TRUE(d.may_hold("50% off"));
  ph::Options small;
  small.limits.max_input_bytes = 4;
  EXPECT_THROW(ph::Detector(small).check_size("plain"), ph::PlaceholderError);
}

TEST(PlaceholderProjection, DissolvingMergesRunsAndKeepsOtherCodesInOrder) {
  using K = ph::ExportPart::Kind;
  // "a" {ph1 "%s"} "b" <b/> {ph2, no token} <i/> "c"
  const std::vector<ph::ExportPart> parts = {{K::Text, "a"},  {K::Placeholder, "%s"},
                                             {K::Text, "b"},  {K::Code, {}},
                                             {K::Placeholder, {}}, {K::Other, {}},
                                             {K::Code, {}},   {K::Text, "c"}};
  // The code at 3 and the other part at 5 each end a run, which leaves the placeholder at 4 as a
  // run of its own.
  const auto out = ph::dissolve_placeholders(parts);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_TRUE(out[0].merged);
  EXPECT_EQ(out[0].text, "a%sb");
  EXPECT_EQ(out[1].index, 3u);
  EXPECT_EQ(out[1].order, 0u);
  EXPECT_TRUE(out[2].merged);  // a placeholder without token still ends as a (empty) run
  EXPECT_EQ(out[2].text, "");
  EXPECT_EQ(out[3].index, 5u);
  // Neither the Other part nor the dissolved placeholders use up an order number.
  EXPECT_EQ(out[4].order, 1u);
  EXPECT_EQ(out[5].text, "c");
}

// One projection scanned text after text (as readers keep theirs) lays out each as a fresh one
// would: nothing of an earlier text, with more runs or more codes, is left over.
TEST(PlaceholderProjection, ProjectionReusedAcrossTextsLaysOutOnlyTheLatest) {
  const ph::Detector detector(ph::Options{});
  ph::TextInput runs;
  runs.mode = ph::ProjectionMode::Runs;
  runs.parts = {{false, "a %s", 0}, {true, "", 4}, {false, "{0} b %d", 4}, {false, "c", 12}};
  ph::TextInput many;
  many.mode = ph::ProjectionMode::Whole;
  many.text = "%s %d {0} {1}";
  ph::TextInput none;
  none.mode = ph::ProjectionMode::Whole;
  none.text = "no placeholder";
  ph::TextInput one;
  one.mode = ph::ProjectionMode::Whole;
  one.text = "x {0}";
  ph::TextProjection kept;
  // The sequence goes from several runs to a single text and from many codes to none to one, so
  // entries that were not cleared would show up as extra ones.
  for (const ph::TextInput* input : {&runs, &many, &none, &one, &runs, &one}) {
    const ph::TextProjection fresh = projected(*input, {});
    ASSERT_EQ(kept.scan(*input, detector), fresh.found());
    // With nothing found kept is not laid out, so the next text follows directly on the earlier
    // layout.
    if (!fresh.found()) continue;
    kept.lay_out(*input, {});
    ASSERT_EQ(kept.codes.size(), fresh.codes.size());
    for (std::size_t i = 0; i < fresh.codes.size(); ++i) {
      EXPECT_EQ(kept.codes[i].id, fresh.codes[i].id);
      EXPECT_EQ(kept.codes[i].token, fresh.codes[i].token);
      EXPECT_EQ(kept.codes[i].position, fresh.codes[i].position);
    }
    ASSERT_EQ(kept.parts.size(), fresh.parts.size());
    for (std::size_t i = 0; i < fresh.parts.size(); ++i) {
      EXPECT_EQ(kept.parts[i].kind, fresh.parts[i].kind);
      EXPECT_EQ(kept.parts[i].text, fresh.parts[i].text);
      EXPECT_EQ(kept.parts[i].index, fresh.parts[i].index);
    }
  }
}
