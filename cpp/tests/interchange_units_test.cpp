// The core's TMX and XLIFF unit builders and the plural-group state they share with the host's
// element road.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/formats/tmx/units.hpp"
#include "core/formats/xliff/units.hpp"
#include "core/interchange/plural_groups.hpp"
#include "core/interchange/unit.hpp"
#include "core/xml/fragment.hpp"
#include "core/xml/tree_text.hpp"

using namespace varnu;
using interchange::PluralGroups;
using interchange::Unit;

namespace {

std::string extension(const Unit& unit, std::string_view key) {
  const std::string* value = unit.extensions.find(key);
  return value == nullptr ? std::string("<none>") : *value;
}

// A gettext form of a TMX unit; no `tuid` when `tuid` is empty.
std::string po_tu(const std::string& tuid, const std::string& props) {
  const std::string id = tuid.empty() ? std::string() : " tuid=\"" + tuid + "\"";
  return "<tu" + id + ">" + props + "<tuv xml:lang=\"en\"><seg>s</seg></tuv></tu>";
}

std::string prop(const std::string& type, const std::string& value) {
  return "<prop type=\"" + type + "\">" + value + "</prop>";
}

tmx::UnitOptions tmx_options() {
  tmx::UnitOptions options;
  options.source_locale = "en";
  options.source_base = "en";
  return options;
}

// --- the state's protocol -------------------------------------------------------------------

struct FormStep {
  const char* root;
  const char* index;
  const char* msgid;
  const char* variant;
  const char* expected_msgid;
  bool completes_root;
  std::optional<std::string> open_root_after;
  bool opened_after;
};

TEST(PluralGroups, FormsOpenCompleteAndEndGroups) {
  const std::vector<FormStep> steps = {
      // A first form opens its group; a later form takes its msgid and may complete it once.
      {"a", "0", "apple", "", "apple", false, "a", true},
      {"a", "1", "", "apples", "apple", true, "a", false},
      {"a", "2", "", "more", "apple", false, "a", false},
      // A form of a group never seen opens it, whatever its index.
      {"b", "3", "bee", "bees", "bee", false, "b", true},
      // A first form that brings its plural text leaves nothing to complete.
      {"c", "0", "cat", "cats", "cat", false, "c", true},
      {"c", "1", "", "x", "cat", false, "c", false},
      // Groups stay open together: a form of an earlier one goes on in it.
      {"a", "3", "", "late", "apple", false, "a", false},
      {"d", "0", "dog", "", "dog", false, "d", true},
      {"b", "4", "", "x", "bee", false, "b", false},
      {"d", "1", "", "dogs", "dog", true, "d", false},
      // A first form of an open group begins it again and ends the others.
      {"a", "0", "ape", "", "ape", false, "a", true},
      // A form of a group that already ended opens nothing and completes nothing.
      {"d", "2", "", "more", "dog", false, std::nullopt, false},
  };
  PluralGroups groups;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.root) + "[" + step.index + "]");
    const PluralGroups::Form form = groups.form(step.root, step.index, step.msgid, step.variant);
    EXPECT_EQ(form.msgid, step.expected_msgid);
    EXPECT_EQ(form.completes_root, step.completes_root);
    if (form.completes_root) groups.complete_root(step.variant);
    EXPECT_EQ(groups.open_root(), step.open_root_after);
    EXPECT_EQ(groups.opened(), step.opened_after);
  }
}

TEST(PluralGroups, InterleavedGroupsCompleteTheirOwnFirstFormsWithinTheBound) {
  PluralGroups groups;
  groups.form("a", "0", "apple", "");
  EXPECT_TRUE(groups.restarted());
  groups.form("b", "0", "bee", "");
  EXPECT_FALSE(groups.restarted());
  ASSERT_TRUE(groups.form("a", "1", "", "apples").completes_root);
  groups.complete_root("apples");
  EXPECT_EQ(groups.completion_group(), 0u);
  EXPECT_EQ(groups.take_completion(), "apples");
  ASSERT_TRUE(groups.form("b", "1", "", "bees").completes_root);
  groups.complete_root("bees");
  EXPECT_EQ(groups.completion_group(), 1u);
  // Past the bound a group begun ends the others: a later form of the first completes nothing.
  for (std::size_t n = 2; n < varnu::interchange::kMaxOpenGroups; ++n) groups.form("g" + std::to_string(n), "0", "m", "");
  EXPECT_FALSE(groups.restarted());
  groups.form("last", "0", "m", "");
  EXPECT_TRUE(groups.restarted());
  EXPECT_FALSE(groups.form("a", "2", "", "x").completes_root);
  EXPECT_FALSE(groups.any_open());
}

TEST(PluralGroups, ACompletionIsTakenOnceAndEndedWithItsGroup) {
  PluralGroups groups;
  groups.form("g", "0", "m", "");
  EXPECT_EQ(groups.take_completion(), std::nullopt);
  ASSERT_TRUE(groups.form("g", "1", "", "ms").completes_root);
  groups.complete_root("ms");
  EXPECT_EQ(groups.take_completion(), "ms");
  EXPECT_EQ(groups.take_completion(), std::nullopt);
  // Outside an open group nothing is completed.
  groups.end();
  groups.complete_root("late");
  EXPECT_EQ(groups.take_completion(), std::nullopt);
  EXPECT_FALSE(groups.open_root().has_value());
}

TEST(PluralGroups, GeneratedIdsCountFromZeroAndPeekingTakesNone) {
  PluralGroups groups;
  EXPECT_EQ(groups.peek_generated_id(), "auto_0");
  EXPECT_EQ(groups.next_generated_id(), "auto_0");
  EXPECT_EQ(groups.peek_generated_id(), "auto_1");
  EXPECT_EQ(groups.next_generated_id(), "auto_1");
  EXPECT_EQ(groups.generated(), 2u);
}

// --- TMX: the builder and the element road share one state ----------------------------------

struct TmxCase {
  const char* name;
  std::string markup;
};

std::optional<tmx::BuiltUnit> read_tmx(tmx::UnitBuilder& builder, const std::string& markup) {
  xml::FragmentParser parser;
  const xml::FragmentDoc doc(parser, markup);
  return builder.build(doc.root());
}

// Built and settled at once, as a reading without an element road between the two steps.
std::optional<Unit> build_tmx(tmx::UnitBuilder& builder, PluralGroups& groups, const std::string& markup) {
  auto built = read_tmx(builder, markup);
  if (!built) return std::nullopt;
  builder.settle(*built, groups);
  return std::move(built->unit);
}

TEST(TmxUnits, PluralGroupAndGeneratedIdsContinueAcrossTheElementRoad) {
  PluralGroups groups;
  tmx::UnitBuilder builder(tmx_options());
  // Both units are built before the element road reads the one between them: building asks
  // nothing of the reading's state, settling takes each unit's turn in reading order.
  auto first = read_tmx(builder, po_tu("", prop("x-po-plural-index", "0") + prop("x-po-msgid", "apple")));
  auto third = read_tmx(builder, po_tu("", prop("x-po-plural-index", "2") + prop("x-po-entry-index", "auto_0") +
                                               prop("x-po-msgid-plural", "more")));
  ASSERT_TRUE(first);
  ASSERT_TRUE(third);
  EXPECT_EQ(groups.peek_generated_id(), "auto_0");
  EXPECT_EQ(groups.open_root(), std::nullopt);
  // The first unit opens a group on a unit without a `tuid`: its id and root key is auto_0.
  builder.settle(*first, groups);
  EXPECT_EQ(extension(first->unit, "po_entry_index"), "auto_0");
  // The element road reads the next form as its own reading would: the next generated id, and
  // the group the builder opened, which it completes.
  EXPECT_EQ(groups.next_generated_id(), "auto_1");
  const auto road = groups.form("auto_0", "1", "", "apples");
  EXPECT_EQ(road.msgid, "apple");
  ASSERT_TRUE(road.completes_root);
  groups.complete_root("apples");
  EXPECT_EQ(groups.take_completion(), "apples");
  // The third unit goes on in the same group and with the next id.
  builder.settle(*third, groups);
  EXPECT_EQ(extension(third->unit, "po_msgid"), "apple");
  EXPECT_EQ(third->unit.plural->index, "2");
  EXPECT_EQ(groups.open_root(), "auto_0");
  EXPECT_FALSE(groups.opened());
  // The root had its plural text already: nothing more to complete.
  EXPECT_EQ(groups.take_completion(), std::nullopt);
  EXPECT_EQ(groups.next_generated_id(), "auto_3");
}

TEST(TmxUnits, AUnitLeftToTheElementRoadChangesNoState) {
  const std::vector<TmxCase> cases = {
      {"status outside ASCII", "<tu><prop type=\"x-status\">r\xc3\xa9vis\xc3\xa9</prop><tuv xml:lang=\"en\"><seg>s</seg></tuv></tu>"},
      {"language outside ASCII", "<tu><tuv xml:lang=\"\xc3\xa9n\"><seg>s</seg></tuv></tu>"},
      {"property type outside ASCII",
       "<tu><prop type=\"x-\xc3\xa9tat\">x</prop><tuv xml:lang=\"en\"><seg>s</seg></tuv></tu>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluralGroups groups;
    groups.form("open", "0", "m", "");
    tmx::UnitBuilder builder(tmx_options());
    const std::string markup = c.markup.substr(0, c.markup.size() - 5) + prop("x-po-plural-index", "0") + "</tu>";
    EXPECT_FALSE(build_tmx(builder, groups, markup));
    EXPECT_EQ(groups.peek_generated_id(), "auto_0");
    EXPECT_EQ(groups.open_root(), "open");
  }
}

TEST(TmxUnits, KeptLanguageSpellingsStayBoundedAndCanonicalisedAlike) {
  // A hostile memory names a new xml:lang in every unit: the builder keeps at most its bound of
  // spellings, and every unit reads its languages as a fresh builder reads them.
  PluralGroups groups;
  tmx::UnitBuilder builder(tmx_options());
  const auto markup = [](std::size_t n) {
    return "<tu tuid=\"u" + std::to_string(n) + "\"><tuv xml:lang=\"en\"><seg>s</seg></tuv><tuv xml:lang=\"x-Lang" +
           std::to_string(n % 700) + "_a\"><seg>t</seg></tuv></tu>";
  };
  const auto locales = [](const Unit& unit) {
    std::vector<std::string> out;
    for (const auto& target : unit.targets) out.push_back(target.locale);
    return out;
  };
  for (std::size_t n = 0; n < 3 * tmx::kMaxKeptLocaleSpellings + 500; ++n) {
    SCOPED_TRACE(n);
    const auto unit = build_tmx(builder, groups, markup(n));
    ASSERT_TRUE(unit);
    PluralGroups fresh_groups;
    tmx::UnitBuilder fresh(tmx_options());
    const auto expected = build_tmx(fresh, fresh_groups, markup(n));
    ASSERT_TRUE(expected);
    ASSERT_EQ(locales(*expected).size(), 1u);
    EXPECT_EQ(locales(*unit), locales(*expected));
    EXPECT_LE(builder.kept_locale_spellings(), tmx::kMaxKeptLocaleSpellings);
  }
}

TEST(TmxUnits, GettextCommentsAndFlags) {
  PluralGroups groups;
  tmx::UnitBuilder builder(tmx_options());
  const auto unit = build_tmx(
      builder, groups, po_tu("k[0]", prop("x-po-plural-index", "0") + prop("x-po-msgctxt", "menu") +
                                 prop("x-po-flags", "c-format, fuzzy") +
                                 prop("x-po-extracted-comment", "e") + prop("x-po-translator-comment", "t") +
                                 "<note>t</note><note>n</note>"));
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->status, "draft");
  // A gettext comment stands for the note of the same text; its kind is the property's.
  std::vector<std::string> seen;
  for (const auto& c : unit->comments)
    seen.push_back(c.context + "/" + std::string(c.kind.value_or("-")) + "/" + c.context_key.value_or("-"));
  EXPECT_EQ(seen, (std::vector<std::string>{"n/-/-", "e/extracted/menu", "t/translator/-"}));
  EXPECT_EQ(extension(*unit, "po_entry_index"), "k");
}

// --- XLIFF ---------------------------------------------------------------------------------

std::optional<Unit> build_xliff(const std::string& version, const std::string& markup,
                                const interchange::Record& record = {}) {
  xml::FragmentParser parser;
  const xml::FragmentDoc doc(parser, markup);
  return xliff::UnitBuilder(version, std::nullopt).build(doc.root(), record);
}

TEST(XliffUnits, ALoneEndKeepsNoPairWhileAPairDoes) {
  const auto unit = build_xliff(
      "2.0", "<unit id=\"u\"><segment><source>a<ec startRef=\"s0\" id=\"e\"/>b<sc id=\"s1\"/>c<ec startRef=\"s1\"/>"
             "</source></segment></unit>");
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->source.codes.size(), 3u);
  EXPECT_EQ(unit->source.codes[0].pair_id, std::nullopt);
  EXPECT_EQ(unit->source.codes[1].pair_id, unit->source.codes[2].pair_id);
  EXPECT_TRUE(unit->source.codes[1].pair_id.has_value());
  EXPECT_EQ(unit->source.text, "abc");
}

TEST(XliffUnits, ShapesLeftToTheElementRoad) {
  const std::vector<TmxCase> cases = {
      {"plural form", "<trans-unit id=\"m[1]\"><source>s</source></trans-unit>"},
      {"gettext context", "<trans-unit id=\"m\"><source>s</source><context-group><context>c</context></context-group></trans-unit>"},
      {"prefixed inline markup", "<trans-unit id=\"m\" xmlns:x=\"urn:x\"><source>a<x:b/></source></trans-unit>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(build_xliff("1.2", c.markup));
  }
}

TEST(XliffUnits, TheTargetOfANamedLocaleSharesTheUnitsTargetSegment) {
  interchange::Record record;
  record.targets.emplace_back("de", "");
  const auto unit =
      build_xliff("1.2", "<trans-unit id=\"t\"><source>s</source><target state=\"final\">a<x id=\"1\"/></target></trans-unit>",
                  record);
  ASSERT_TRUE(unit);
  ASSERT_EQ(unit->targets.size(), 1u);
  EXPECT_TRUE(unit->targets[0].shares_unit_target);
  EXPECT_EQ(unit->targets[0].status, "approved");
  EXPECT_FALSE(unit->has_target);
  EXPECT_EQ(unit->target.codes.size(), 1u);
}

}  // namespace

// A note's text is stripped of what the host's str.strip() strips: white space outside ASCII
// included, and nothing that only looks blank.
TEST(TreeText, HostStripKnowsTheHostsWhiteSpace) {
  const struct {
    std::string text, stripped;
  } cases[] = {
      {"  plain \t\n", "plain"},
      {"\xc3\x9c" "bersetzung", "\xc3\x9c" "bersetzung"},                        // Ü at the start
      {"\xe3\x80\x80" "x\xe3\x80\x80", "x"},                                       // ideographic space
      {"\xc2\xa0" "a b\xc2\xa0", "a b"},                                           // no-break space
      {"\xc2\x85" "next\xe2\x80\xa8", "next"},                                     // next line, line separator
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},                                          // zero width space stays
      {"\x1c\x1f" "k" "\xe2\x80\x8a", "k"},                                        // separators, hair space
      {"\xe2\x80\x80\xe2\x80\x80", ""},                                            // nothing but space
      {"\xe7\xb5\x82", "\xe7\xb5\x82"},                                            // one character
  };
  for (const auto& c : cases) EXPECT_EQ(xml::host_strip(c.text), c.stripped) << c.text;
}

// --- the fold of a document's one target locale ----------------------------------------------

interchange::UnitSegment coded(const std::string& text) {
  interchange::UnitSegment segment{text, {}, {}};
  segment.codes.push_back(interchange::UnitCode{"c1", "x", {}, "", 0, 1, std::nullopt, "x", std::nullopt});
  segment.parts.push_back(interchange::UnitPart{true, "", 0});
  return segment;
}

struct FoldCase {
  const char* name;
  Unit unit;
  bool folds;
};

TEST(UnitFold, OnlyAFoldWithNothingToUndoIsMade) {
  const auto translated = [](std::string locale, std::string_view status, bool shares) {
    Unit unit;
    unit.source.text = "Save";
    unit.status = "translated";
    if (shares) unit.target.text = "Sichern";
    interchange::UnitTarget target{std::move(locale), true, status, {}, shares};
    if (!shares) target.segment.text = "Sichern";
    unit.targets.push_back(std::move(target));
    return unit;
  };
  std::vector<FoldCase> cases;
  cases.push_back({"a target shared with the unit", translated("de", "translated", true), true});
  cases.push_back({"a target of its own", translated("de", "translated", false), true});
  cases.push_back({"another locale", translated("fr", "translated", true), false});
  cases.push_back({"another status", translated("de", "final", true), false});
  {
    Unit unit = translated("de", "translated", true);
    unit.targets.push_back(interchange::UnitTarget{"fr", true, "translated", {}, false});
    cases.push_back({"two translations", std::move(unit), false});
  }
  {
    Unit unit = translated("de", "translated", false);
    unit.has_target = true;
    cases.push_back({"a target of the unit's own", std::move(unit), false});
  }
  {
    Unit unit = translated("de", "translated", true);
    unit.meta = interchange::UnitMeta{};
    cases.push_back({"metadata", std::move(unit), false});
  }
  {
    Unit unit = translated("de", "translated", true);
    unit.source = coded("Save");
    cases.push_back({"a coded source", std::move(unit), false});
  }
  {
    Unit unit = translated("de", "translated", true);
    unit.target = coded("Sichern");
    cases.push_back({"a coded shared target", std::move(unit), false});
  }
  {
    Unit unit = translated("de", "translated", false);
    unit.targets.front().segment = coded("Sichern");
    cases.push_back({"a coded target of its own", std::move(unit), false});
  }
  for (FoldCase& c : cases) {
    const Unit before = c.unit;
    EXPECT_EQ(interchange::fold_target(c.unit, "de"), c.folds) << c.name;
    if (!c.folds) {
      EXPECT_EQ(c.unit.targets.size(), before.targets.size()) << c.name;
      EXPECT_EQ(c.unit.has_target, before.has_target) << c.name;
      continue;
    }
    // The translation is the unit's own now, with the status both had, and no other is left.
    EXPECT_TRUE(c.unit.has_target) << c.name;
    EXPECT_EQ(c.unit.target.text, "Sichern") << c.name;
    EXPECT_EQ(c.unit.status, "translated") << c.name;
    EXPECT_TRUE(c.unit.targets.empty()) << c.name;
  }
}
