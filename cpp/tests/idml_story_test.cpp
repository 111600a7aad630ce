// The streaming story rewrite: plans land in the paragraphs the reader numbered, a nested
// paragraph keeps its own text when the paragraph around it is translated, everything else of
// the story comes back as it was, and broken stories are refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/formats/idml/story.hpp"
#include "idml_story_fixtures.hpp"

namespace vi = varnu::idml;

namespace {

using varnu::testing::MapPlans;
using varnu::testing::StringSource;

// MapPlans finds a plan by its map key and never looks at this index, so a case has to give the
// same number in both places. The other fields keep their defaults; the tagged test sets its own
// on top of this.
vi::Plan plain(std::uint64_t index, std::string text) {
  vi::Plan p;
  p.paragraph_index = index;
  p.target_text = std::move(text);
  return p;
}

// The source hands out at most 7 bytes a read, so tags, references and multi-byte characters get
// cut between reads in nearly every story here. The output is put together from however many
// pieces the rewriter emits. A StoryError passes through to the caller, and what was written up to
// then is lost with it.
std::string rewrite(const std::string& story, std::map<std::uint64_t, vi::Plan> plans) {
  StringSource in(story);
  MapPlans cursor(std::move(plans));
  std::string out;
  vi::rewrite_story(in, [&](std::string_view b) { out.append(b); }, cursor, [] {});
  return out;
}

// Each expected output starts with this, line break included, whether or not the story fed in had
// a declaration.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// These helpers escape nothing: what they are given goes into the markup as it stands, so a text
// with an ampersand must be passed as &amp; already.
std::string psr(const std::string& inner) { return "<ParagraphStyleRange>" + inner + "</ParagraphStyleRange>"; }
// Without a style the attribute is left out altogether, not written with an empty value.
std::string csr(const std::string& inner, const std::string& style = "") {
  return "<CharacterStyleRange" + (style.empty() ? "" : " AppliedCharacterStyle=\"" + style + "\"") + ">" + inner +
         "</CharacterStyleRange>";
}
std::string content(const std::string& text) { return "<Content>" + text + "</Content>"; }

}  // namespace

TEST(IdmlStory, UntouchedStoryComesBackWithAFreshDeclaration) {
  const std::string body =
      "<idPkg:Story xmlns:idPkg=\"urn:p\" DOMVersion=\"8.0\"><Story Self=\"u1\">"
      "<!-- note --><?ACE 7?>" + psr(csr(content("a &amp; b") + "<Br/>" + content("c"))) +
      "<Empty/></Story></idPkg:Story>";
  // All that surrounds the document element is dropped: the standalone flag, the DOCTYPE and the
  // comments on either side. The comment and the processing instruction inside the story must
  // survive, which is why one body serves as both input and expectation.
  const std::string source = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                             "<!DOCTYPE x><!-- before -->" + body + "<!-- after -->";
  EXPECT_EQ(rewrite(source, {}), kDecl + body);
}

TEST(IdmlStory, PlansFollowTheReadersNumbering) {
  struct Case {
    const char* name;
    std::string story;
    std::map<std::uint64_t, vi::Plan> plans;
    std::string want;
  };
  // Numbers are given in the order paragraphs end, not in the order they begin. The inner
  // paragraph closes first and is 0; the outer one, though opened earlier, is 1. Its own text lies
  // on both sides of the table, so a plan for it has to fill "outer" and empty "tail" while
  // stepping over "inner".
  const std::string table_inside = psr(csr(content("outer") + "<Table><Cell>" + psr(csr(content("inner"))) +
                                           "</Cell></Table>" + content("tail")));
  // A plain plan puts its whole text in the paragraph's first Content and empties the others
  // without removing them: with a, b, c and d under plan X, the result is X and three empty
  // Content elements in their old ranges. In the first case five paragraphs yield only two
  // numbers, 0 for "one" and 1 for "two", so counting the blank ones would send ZWEI to the wrong
  // place.
  const std::vector<Case> cases = {
      {"empty and blank paragraphs take no number",
       psr("") + psr(csr(content(" \t"))) + psr(csr(content("one"))) + psr("<Br/>") + psr(csr(content("two"))),
       {{0, plain(0, "EINS")}, {1, plain(1, "ZWEI")}},
       "<ParagraphStyleRange/>" + psr(csr(content(" \t"))) + psr(csr(content("EINS"))) + psr("<Br/>") + psr(csr(content("ZWEI")))},
      {"a nested paragraph ends first and keeps its own text under the outer plan",
       table_inside,
       {{1, plain(1, "OUTER")}},
       psr(csr(content("OUTER") + "<Table><Cell>" + psr(csr(content("inner"))) + "</Cell></Table>" +
               "<Content></Content>"))},
      {"the nested paragraph's plan is not blanked by the outer one",
       table_inside,
       {{0, plain(0, "INNER")}, {1, plain(1, "OUTER")}},
       psr(csr(content("OUTER") + "<Table><Cell>" + psr(csr(content("INNER"))) + "</Cell></Table>" +
               "<Content></Content>"))},
      {"plain plan over three ranges keeps the breaks",
       psr(csr(content("a")) + "<Br/>" + csr(content("b")) + csr(content("c") + content("d"))),
       {{0, plain(0, "X")}},
       psr(csr(content("X")) + "<Br/>" + csr("<Content></Content>") +
           csr("<Content></Content><Content></Content>"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite("<Story>" + c.story + "</Story>", c.plans), kDecl + "<Story>" + c.want + "</Story>");
  }
}

TEST(IdmlStory, TaggedPlansKeepTheOrderOfTheirRuns) {
  // Each run goes to the next range of its style that holds a Content element; where the runs'
  // order cannot be kept so, the whole target text goes to the first such range.
  const std::string S = "CharacterStyle/S";
  // A run with an empty style matches a range that names this style just as it matches one without
  // the attribute; the third case below relies on it.
  const std::string none = "CharacterStyle/$ID/[No character style]";
  // The index is fixed at 0 because each story in this test holds a single paragraph. The runs
  // joined together must give the target text, since that text is what gets placed when the runs
  // cannot be.
  const auto tagged = [](std::string target, std::vector<std::pair<std::string, std::string>> runs) {
    vi::Plan p = plain(0, std::move(target));
    p.tagged = true;
    p.range_texts = std::move(runs);
    return p;
  };
  // A Content emptied by a plan is written as a pair of tags, unlike other childless elements of a
  // paragraph, which are written as one empty tag.
  const std::string empty = "<Content></Content>";
  const std::string save = psr(csr(content("Click the ")) + csr(content("Save"), S) + csr(content(" button now.")));
  struct Case {
    const char* name;
    std::string story;
    vi::Plan plan;
    std::string want;
  };
  // Matching only moves forward. With the runs S, plain over the ranges plain, S, plain, the first
  // run skips range 0 and takes range 1, and the second takes range 2, so range 0 ends up empty.
  // With plain, S, plain over only two ranges, A and B find a place but C has none left after
  // them; the runs are then given up as a whole and ABC goes to the first range.
  const std::vector<Case> cases = {
      {"a styled word in mid-sentence moves with its sentence", save,
       tagged("Klicken Sie jetzt auf Speichern.", {{"", "Klicken Sie jetzt auf "}, {S, "Speichern"}, {"", "."}}),
       psr(csr(content("Klicken Sie jetzt auf ")) + csr(content("Speichern"), S) + csr(content(".")))},
      {"a styled run first leaves the first plain range empty", save,
       tagged("Speichern klicken.", {{S, "Speichern"}, {"", " klicken."}}),
       psr(csr(empty) + csr(content("Speichern"), S) + csr(content(" klicken.")))},
      {"a style met again takes the next range of that style",
       psr(csr(content("a"), S) + csr(content("b"), none) + csr(content("c"), S)),
       tagged("XY", {{S, "X"}, {"", "Y"}}),
       psr(csr(content("X"), S) + csr(content("Y"), none) + csr(empty, S))},
      {"runs in an order the ranges cannot keep are placed as plain text",
       psr(csr(content("a")) + csr(content("b"), S)),
       tagged("ABC", {{"", "A"}, {S, "B"}, {"", "C"}}),
       psr(csr(content("ABC")) + csr(empty, S))},
      {"a style no range carries places the plan as plain text",
       psr(csr(content("a")) + csr(content("b"))),
       tagged("AB", {{"", "A"}, {"CharacterStyle/T", "B"}}),
       psr(csr(content("AB")) + csr(empty))},
      {"a first range without Content passes the text on",
       psr(csr("<Br/>") + csr("<Rectangle Self=\"r\"/>" + content("Hello")) + csr(content(" world"), S)),
       tagged("Hallo Welt", {{"", "Hallo "}, {S, "Welt"}}),
       psr(csr("<Br/>") + csr("<Rectangle Self=\"r\"/>" + content("Hallo ")) + csr(content("Welt"), S))},
      {"a plain plan goes to the first range with Content",
       psr(csr("<Br/>") + csr(content("Hello")) + csr(content(" world"))),
       plain(0, "Hallo Welt"),
       psr(csr("<Br/>") + csr(content("Hallo Welt")) + csr(empty))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewrite("<Story>" + c.story + "</Story>", {{0, c.plan}}), kDecl + "<Story>" + c.want + "</Story>");
  }
}

TEST(IdmlStory, UnitNumberingMatchesNesting) {
  const std::string deep = psr(csr(content("1") + psr(csr(content("2") + psr(csr(content("3")))))));
  StringSource in("<Story>" + psr("") + psr(csr(content(" "))) + deep + "</Story>");
  // The vector has an entry for each of the five paragraphs, the empty and the blank one included,
  // whereas plan numbers count only the true entries. The first true entry is at position 2 here,
  // yet its plan would have index 0.
  EXPECT_EQ(vi::paragraph_units(in), (std::vector<bool>{false, false, true, true, true}));
}

// A paragraph is a unit when a Content of its own holds a character other than white space, of
// any script.
TEST(IdmlStory, ParagraphsOfWhiteSpaceAreNoUnits) {
  // The first text is eleven bytes long, more than one read delivers, so the white space check
  // must also work on characters that arrive in two parts. In the last text the x alone is enough
  // to make a unit.
  const std::pair<std::string, bool> contents[] = {
      {" \xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85", false},
      {"\xE2\x80\x8B", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3\xA9", true},
      {"\xE1\x9A\x80x", true},
  };
  std::string story = "<Story>";
  std::vector<bool> expected;
  for (const auto& [text, unit] : contents) {
    story += psr(csr(content(text)));
    expected.push_back(unit);
  }
  StringSource in(story + "</Story>");
  EXPECT_EQ(vi::paragraph_units(in), expected);
}

TEST(IdmlStory, BrokenStoriesAreRefused) {
  // An empty message accepts a StoryError of whatever wording, for breaks whose text is not pinned
  // down here. An entity reference is refused even though the DOCTYPE declares it, in a Content as
  // well as in an attribute value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "IDML Story XML has no document element"},
      {"<!-- only a comment -->", "IDML Story XML has no document element"},
      {"<Story>" + psr(csr(content("x"))), ""},
      {"<Story><a></b></Story>", ""},
      {"<!DOCTYPE s [<!ENTITY e \"x\">]><Story>&e;</Story>", ""},
      {"<!DOCTYPE s [<!ENTITY e \"x\">]><Story>" + psr(csr(content("&e;"))) + "</Story>",
       "IDML Story XML uses an entity reference"},
      {"<!DOCTYPE s [<!ENTITY e \"x\">]><Story><Frame Note=\"&e;\"/></Story>",
       "IDML Story XML uses an entity reference"},
  };
  for (const auto& [story, message] : cases) {
    SCOPED_TRACE(story);
    try {
      rewrite(story, {});
      // Reached only when the rewrite returned normally. An exception of another type is not
      // caught below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const vi::StoryError& e) {
      if (!message.empty()) EXPECT_EQ(std::string(e.what()), message);
      // A story that opens its document element has one, however it breaks later.
      if (story.find("<Story>") != std::string::npos) EXPECT_NE(std::string(e.what()), "IDML Story XML has no document element");
    }
  }
}

TEST(IdmlStory, ElementFormsAndTextsComeBackAsTheyWereOutsidePlans) {
  // Between paragraphs an element keeps the form it was written in; inside a held paragraph an
  // element without children is written empty. Character data, CDATA and references come back
  // escaped; attribute values keep their ampersands and line breaks as references.
  const std::string outside = "<Frame></Frame><Frame/><x:F xmlns:x=\"urn:x\" x:a=\"1 &amp; 2&#10;\">t &lt; u</x:F>";
  // No plan is given for this paragraph, and still its form changes, since it is held and written
  // anew: the Anchor pair becomes one empty tag and the CDATA section becomes escaped text.
  const std::string held_in = psr(csr(content("keep") + "<Anchor></Anchor>" + "<![CDATA[a<b]]>") +
                                  csr("<Content>x<?ACE 7?>y</Content>"));
  const std::string held_out = psr(csr(content("keep") + "<Anchor/>" + "a&lt;b") + csr("<Content>x<?ACE 7?>y</Content>"));
  EXPECT_EQ(rewrite("<Story>" + outside + held_in + "</Story>", {}),
            kDecl + "<Story><Frame></Frame><Frame/><x:F xmlns:x=\"urn:x\" x:a=\"1 &amp; 2&#10;\">t &lt; u</x:F>" +
                held_out + "</Story>");
  // A plan replaces only a Content's leading text: what follows its first child stays.
  EXPECT_EQ(rewrite("<Story>" + psr(csr("<Content>x<?ACE 7?>y</Content><Content/>")) + "</Story>", {{0, plain(0, "Z")}}),
            kDecl + "<Story>" + psr(csr("<Content>Z<?ACE 7?>y</Content><Content></Content>")) + "</Story>");
}
