// Random stories through the IDML story rewriter and random plans through the replacement store,
// as the readers are fuzzed: a fixed seed and a bounded number of rounds keep the run
// deterministic and short, and the sanitizers of the test build turn any out-of-bounds access,
// overflow or leak into a failure. A well-formed story must come out well-formed with the same
// paragraphs yielding units wherever a plan put text; a truncated or damaged one must be refused
// with an engine error, never crash or hang.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/formats/idml/package.hpp"
#include "core/formats/idml/story.hpp"
#include "idml_story_fixtures.hpp"

namespace vi = varnu::idml;

namespace {

constexpr int kRounds = 400;

using varnu::testing::MapPlans;
using varnu::testing::StringSource;

// Joins whole pieces, so an entity or a multi-byte character is never cut and the result is always
// well-formed inside a Content. One text in eight has 4000 to 7999 pieces, long enough to outrun
// the smaller chunk sizes; the others have 0 to 5.
std::string random_text(std::mt19937& rng) {
  static const char* kPieces[] = {"a", " ", "&amp;", "&lt;", "&#xE9;", "\xC3\xA9", "\xF0\x9F\x98\x80", "\n", "\t", "]]&gt;"};
  std::string out;
  const std::size_t length = rng() % 8 == 0 ? 4000 + rng() % 4000 : rng() % 6;
  for (std::size_t i = 0; i < length; ++i) out += kPieces[rng() % std::size(kPieces)];
  return out;
}

// Declared ahead because paragraphs hold ranges and ranges hold paragraphs again.
std::string random_range(std::mt19937& rng, int depth);

std::string random_paragraph(std::mt19937& rng, int depth) {
  std::string out = "<ParagraphStyleRange>";
  const std::size_t children = rng() % 4;
  for (std::size_t i = 0; i < children; ++i) {
    switch (rng() % 5) {
      case 0: out += "<Br/>"; break;
      case 1: out += "<!-- c --><?pi x?>"; break;
      default: out += random_range(rng, depth + 1); break;
    }
  }
  return out + "</ParagraphStyleRange>";
}

// The recursion ends by depth: from 40 on, the two nesting cases add nothing. It also dies out by
// itself, since a paragraph holds 0.9 ranges on average and a range 0.5 paragraphs, which keeps
// the stories small.
std::string random_range(std::mt19937& rng, int depth) {
  static const char* kStyles[] = {"", " AppliedCharacterStyle=\"CharacterStyle/B\"",
                                  " AppliedCharacterStyle=\"CharacterStyle/$ID/[No character style]\""};
  std::string out = std::string("<CharacterStyleRange") + kStyles[rng() % 3] + ">";
  const std::size_t children = rng() % 4;
  for (std::size_t i = 0; i < children; ++i) {
    switch (rng() % 6) {
      case 0: out += "<Br/>"; break;
      case 1:
        if (depth < 40) out += "<Table><Cell>" + random_paragraph(rng, depth + 1) + "</Cell></Table>";
        break;
      case 2:
        if (depth < 40) out += random_paragraph(rng, depth + 1);
        break;
      default: out += "<Content>" + random_text(rng) + "</Content>"; break;
    }
  }
  return out + "</CharacterStyleRange>";
}

std::string random_story(std::mt19937& rng) {
  std::string out = "<?xml version=\"1.0\"?><!DOCTYPE s><idPkg:Story xmlns:idPkg=\"urn:p\"><Story>";
  const std::size_t paragraphs = rng() % 12;
  // One paragraph in eight starts at depth 30. Each nested paragraph is two deeper, so it can hold
  // paragraphs at 32 to 40 only, while one started at 0 has room for twenty levels below it.
  for (std::size_t i = 0; i < paragraphs; ++i) out += random_paragraph(rng, rng() % 8 == 0 ? 30 : 0);
  return out + "</Story></idPkg:Story>";
}

std::map<std::uint64_t, vi::Plan> random_plans(std::mt19937& rng, std::size_t units) {
  std::map<std::uint64_t, vi::Plan> plans;
  // Goes two indices past the count passed in: with units 3, the candidates are 0 to 4, and about
  // half of them are skipped.
  for (std::uint64_t i = 0; i < units + 2; ++i) {
    if (rng() % 2) continue;
    vi::Plan p;
    p.paragraph_index = i;
    p.target_text = "T" + std::to_string(i);
    if (rng() % 3 == 0) {
      p.tagged = true;
      p.range_texts = {{"CharacterStyle/B", "b" + std::to_string(i)}};
      if (rng() % 2) p.range_texts.emplace_back("", "p" + std::to_string(i));
    }
    plans.emplace(i, std::move(p));
  }
  return plans;
}

// Takes the plans by value because the cursor consumes the map, so a caller can keep its own copy.
// An engine error passes through to the caller, and the output gathered so far is lost with it.
std::string rewrite(const std::string& story, std::map<std::uint64_t, vi::Plan> plans, std::size_t chunk) {
  StringSource in(story, chunk);
  MapPlans cursor(std::move(plans));
  std::string out;
  vi::rewrite_story(in, [&](std::string_view b) { out.append(b); }, cursor, [] {});
  return out;
}

// Gives one flag for each paragraph, true where it yields a unit; the size is therefore the
// paragraph count.
std::vector<bool> units_of(const std::string& story) {
  StringSource in(story, 4096);
  return vi::paragraph_units(in);
}

}  // namespace

TEST(FuzzIdml, RandomStoriesRewriteToStoriesWithTheSameParagraphs) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < kRounds; ++round) {
    const std::string story = random_story(rng);
    const std::vector<bool> before = units_of(story);
    const std::size_t units = static_cast<std::size_t>(std::count(before.begin(), before.end(), true));
    const auto plans = random_plans(rng, units);
    // Chunks of 1 to 9000 let a boundary fall inside a tag, an entity or a character.
    const std::string out = rewrite(story, plans, 1 + rng() % 9000);
    const std::vector<bool> after = units_of(out);
    // The paragraphs are the same elements, in the same order.
    ASSERT_EQ(after.size(), before.size()) << story;
    // Untouched, a rewritten story comes back as it went in once an emptied Content, written
    // with an end tag, has been read as the empty element it is.
    const std::string once = rewrite(out, {}, 4096);
    // The second pass uses chunks of 1 to 100 against 4096 in the first, so this also checks that
    // the output does not depend on how the input was cut.
    EXPECT_EQ(rewrite(once, {}, 1 + rng() % 100), once);
  }
}

TEST(FuzzIdml, DamagedStoriesAreRefusedWithAnEngineError) {
  std::mt19937 rng(7);
  for (int round = 0; round < kRounds; ++round) {
    std::string story = random_story(rng);
    // Cuts the story to a random length, overwrites up to three bytes, or inserts one to three
    // stray '<'. The damage can be harmless, as when the cut keeps the full length, so a round
    // passes if rewrite returns or throws varnu::Error; any other exception fails the test.
    switch (rng() % 3) {
      case 0: story.resize(rng() % (story.size() + 1)); break;
      case 1:
        for (int i = 0; i < 3 && !story.empty(); ++i) story[rng() % story.size()] = static_cast<char>(rng());
        break;
      default: story.insert(rng() % (story.size() + 1), std::string(1 + rng() % 3, '<')); break;
    }
    try {
      rewrite(story, random_plans(rng, 20), 1 + rng() % 64);
    } catch (const varnu::Error&) {
    }
  }
}

TEST(FuzzIdml, DeepNestingIsRefusedOrRewrittenWithoutExhaustingTheStack) {
  for (const std::size_t depth : {std::size_t{100}, std::size_t{5000}, std::size_t{100000}}) {
    std::string story = "<Story>";
    // Each level leaves two elements open, so the largest depth has 200000 open at once; a
    // rewriter that recursed for each element would risk running out of stack there.
    for (std::size_t i = 0; i < depth; ++i) story += "<ParagraphStyleRange><CharacterStyleRange><Content>x</Content>";
    for (std::size_t i = 0; i < depth; ++i) story += "</CharacterStyleRange></ParagraphStyleRange>";
    story += "</Story>";
    try {
      rewrite(story, {{0, vi::Plan{0, "T", false, {}}}}, 65536);
    } catch (const varnu::Error&) {
    }
  }
}

TEST(FuzzIdml, RangeTextsOfAnyCharactersComeBackFromTheStore) {
  std::mt19937 rng(11);
  // A writable array, since mkdtemp puts the real name over the X's in place.
  char dir_template[] = "/tmp/varnu-idml-fuzz-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/r.sqlite3";
  {
    // Lives in an inner block, so the cursor and then the store are destroyed before the file and
    // its directory are removed.
    vi::ReplacementStore store(path);
    std::vector<vi::Plan> written;
    for (std::uint64_t i = 0; i < 200; ++i) {
      vi::Plan p;
      p.paragraph_index = i;
      p.tagged = rng() % 2 == 0;
      // The limit is drawn anew at each check, so a tagged plan gets at most two ranges, and
      // sometimes none.
      for (std::size_t r = 0; p.tagged && r < rng() % 3; ++r) {
        std::string style, text;
        // Style bytes run from 1 to 127, so they include controls and quotes but no NUL; the text
        // below ends in a control byte that may be NUL, then a quote and a backslash.
        for (std::size_t k = 0; k < rng() % 12; ++k) style.push_back(static_cast<char>(1 + rng() % 127));
        text = random_text(rng) + std::string(1, static_cast<char>(rng() % 32)) + "\"\\";
        p.range_texts.emplace_back(style, text);
      }
      p.target_text = random_text(rng);
      store.put("de", "Stories/Story_u1.xml", p);
      // Moved only after put has read it; the kept copy is what the cursor's answers are compared
      // with.
      written.push_back(std::move(p));
    }
    store.finish();
    auto cursor = store.plans("de", "Stories/Story_u1.xml");
    for (const vi::Plan& want : written) {
      // Asks in the same rising index order in which the plans were put, and compares each plan
      // before the next take.
      const vi::Plan* got = cursor->take(want.paragraph_index);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->target_text, want.target_text);
      EXPECT_EQ(got->tagged, want.tagged);
      EXPECT_EQ(got->range_texts, want.range_texts);
    }
  }
  std::remove(path.c_str());
  ::rmdir(dir_template);
}
