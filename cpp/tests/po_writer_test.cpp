// The PO writer's engine: exact bytes of rendered entries, the previous-field decoder, the
// spool's plural placement, and random entries that must lex back through the reader's entry
// stream to the fields they were rendered from (run under the sanitizers of the test build).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/formats/po/entry_stream.hpp"
#include "core/formats/po/export_spool.hpp"
#include "core/formats/po/text.hpp"
#include "core/formats/po/writer.hpp"

namespace pw = varnu::po::write;
namespace po = varnu::po;

namespace {

std::string rendered(const pw::ExportEntry& entry) {
  std::string out;
  pw::render_entry(entry, out);
  return out;
}

std::string temporary_file(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()))).string();
}

}  // namespace

TEST(PoWriter, RendersGettextLayout) {
  pw::ExportEntry e;
  e.tcomment = "t1\n\nt2";
  e.comment = "note";
  e.occurrences = {{"a.c", "3"}, {"b.c", ""}};
  e.flags = {"fuzzy", "c-format"};
  e.previous_msgid = "old";
  e.msgctxt = "ctx";
  e.msgid = "Tab\there \"q\" \\ \x01\x7f";
  e.msgstr = "one\ntwo\n";
  EXPECT_EQ(rendered(e),
            "# t1\n#\n# t2\n#. note\n#: a.c:3 b.c\n#, fuzzy, c-format\n#| msgid \"old\"\n"
            "msgctxt \"ctx\"\nmsgid \"Tab\\there \\\"q\\\" \\\\ \\001\x7f\"\nmsgstr \"\"\n\"one\\n\"\n\"two\\n\"\n");
  e.obsolete = true;
  EXPECT_EQ(rendered(e),
            "# t1\n#\n# t2\n#. note\n#: a.c:3 b.c\n#, fuzzy, c-format\n#~| msgid \"old\"\n"
            "#~ msgctxt \"ctx\"\n#~ msgid \"Tab\\there \\\"q\\\" \\\\ \\001\x7f\"\n#~ msgstr \"\"\n#~ \"one\\n\"\n#~ \"two\\n\"\n");
}

TEST(PoWriter, WrapsLongStringsAfterSpacesWithinThePageWidth) {
  pw::ExportEntry e;
  e.msgid = std::string(30, 'a') + " " + std::string(30, 'b') + " " + std::string(30, 'c');
  const std::string text = rendered(e);
  EXPECT_EQ(text, "msgid \"\"\n\"" + std::string(30, 'a') + " " + std::string(30, 'b') + " \"\n\"" +
                      std::string(30, 'c') + "\"\nmsgstr \"\"\n");
  e.msgid = "x\ny";  // a break before the end always wraps
  EXPECT_EQ(rendered(e), "msgid \"\"\n\"x\\n\"\n\"y\"\nmsgstr \"\"\n");
  e.msgid = "x\\ny";  // an escaped backslash before n is no break
  EXPECT_EQ(rendered(e), "msgid \"x\\\\ny\"\nmsgstr \"\"\n");
}

TEST(PoWriter, PluralGapsAreFilledAndTheHighestIndexIsBounded) {
  pw::ExportEntry e;
  e.plural = true;
  e.msgid = "f";
  e.msgid_plural = "fs";
  e.msgstr_plural = {{2, "c"}, {0, "a"}};
  EXPECT_EQ(rendered(e), "msgid \"f\"\nmsgid_plural \"fs\"\nmsgstr[0] \"a\"\nmsgstr[1] \"\"\nmsgstr[2] \"c\"\n");
  e.msgstr_plural = {{0, "a"}, {4294967295ULL, "z"}};
  EXPECT_THROW(rendered(e), varnu::Error);
}

TEST(PoWriter, EntryLimitsAreExact) {
  pw::ExportEntry e;
  e.msgid = std::string(pw::kMaxEntryBytes - 2, 'a');
  e.occurrences = {{"p", "1"}};
  EXPECT_NO_THROW(pw::validate_entry(e));
  e.flags = {"x"};
  EXPECT_THROW(pw::validate_entry(e), varnu::Error);
  pw::ExportEntry flags;
  flags.flags.assign(pw::kMaxRepeatedFields, "f");
  EXPECT_NO_THROW(pw::validate_entry(flags));
  flags.flags.emplace_back("f");
  EXPECT_THROW(pw::validate_entry(flags), varnu::Error);
}

TEST(PoWriter, PreviousLiteralsDecodeCodePoints) {
  struct Case {
    const char* literal;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\"a\\tb\\101\\x41\\u00e9\"", "a\tbAA\xc3\xa9"},
      {"\"\\777\"", "\xc7\xbf"},
      {"\"\\ud800\"", "\xed\xa0\x80"},  // kept, refused later by validation
      {"\"\\U0001F600x\"", "\xf0\x9f\x98\x80x"},
      {"\"\\q\"", "q"},
  };
  for (const auto& c : cases) EXPECT_EQ(pw::decode_previous_literal(c.literal), c.expected) << c.literal;
  for (const char* bad : {"\"\\x4\"", "\"a\\\"", "x", "\"", "\"\\U00110000\"", "\"\\u12\xc3\xa9\""}) {
    EXPECT_THROW(pw::decode_previous_literal(bad), varnu::Error) << bad;
  }
  pw::ExportEntry e;
  pw::apply_previous(e, "msgid \"\\ud800\"");
  EXPECT_THROW(pw::validate_entry(e), varnu::Error);
}

TEST(PoWriter, SpoolPlacesPluralFormsAndKeepsDocumentOrder) {
  pw::ExportSpool spool("");
  const std::string directory = spool.directory();
  pw::UnitInput one;
  one.source = "file";
  one.has_plural = true;
  one.plural_variant = "";
  one.plural_category = "one";
  one.target = "Datei";
  pw::UnitInput other = one;
  other.plural_variant = "files";
  other.plural_category = "other";
  other.target = "Dateien";
  pw::UnitInput middle;
  middle.source = "mid";
  spool.add_plural("n", "n[0]", one);
  spool.add_singular("mid", middle);
  spool.add_plural("n", "n[1]", other);
  spool.finish();
  spool.start_entries(2, {{"one", 0}, {"other", 1}});
  pw::ExportEntry e;
  ASSERT_TRUE(spool.next_entry(e));
  EXPECT_EQ(e.msgid, "file");
  EXPECT_EQ(e.msgid_plural, "files");
  EXPECT_EQ(e.msgstr_plural, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "Datei"}, {1, "Dateien"}}));
  ASSERT_TRUE(spool.next_entry(e));
  EXPECT_EQ(e.msgid, "mid");
  EXPECT_FALSE(spool.next_entry(e));
  spool.close();
  EXPECT_FALSE(std::filesystem::exists(directory));
}

namespace {

pw::UnitInput singular_unit(std::string source, std::string flags, std::string references) {
  pw::UnitInput unit;
  unit.source = std::move(source);
  unit.target = unit.source + "-de";
  if (!flags.empty()) unit.flags = pw::Extension{pw::Extension::kText, std::move(flags)};
  if (!references.empty()) unit.references = pw::Extension{pw::Extension::kText, std::move(references)};
  return unit;
}

pw::UnitInput plural_unit(std::string source, std::string variant, std::string category, std::string target) {
  pw::UnitInput unit;
  unit.source = std::move(source);
  unit.has_plural = true;
  unit.plural_variant = std::move(variant);
  unit.plural_category = std::move(category);
  unit.target = std::move(target);
  return unit;
}

using References = std::vector<std::pair<std::string, std::string>>;

References references_of(const pw::ExportEntry& e) {
  References out;
  for (const auto& r : e.occurrences) out.emplace_back(r.path, r.line);
  return out;
}

}  // namespace

// Flags, references and plural forms are read back beside the entries: each entry gets its own
// rows, also when its neighbours have none, when a group's later forms come after other entries,
// and when a later form brings flags and references of its own (they are not the entry's).
TEST(PoWriter, SpoolGivesEachEntryItsOwnFlagsReferencesAndForms) {
  pw::ExportSpool spool("");
  spool.add_singular("a", singular_unit("a", "c-format, no-wrap", "x.c:1, y.c"));
  pw::UnitInput first = plural_unit("file", "files", "one", "Datei");
  first.flags = pw::Extension{pw::Extension::kText, "python-format"};
  first.references = pw::Extension{pw::Extension::kText, "p.c:9"};
  spool.add_plural("g", "g[0]", first);
  spool.add_singular("b", singular_unit("b", "", ""));
  spool.add_plural("h", "h[0]", plural_unit("dir", "dirs", "one", "Ordner"));
  spool.add_singular("c", singular_unit("c", "", "z.c:3"));
  pw::UnitInput later = plural_unit("files", "files", "other", "Dateien");
  later.flags = pw::Extension{pw::Extension::kText, "later-flag"};
  later.references = pw::Extension{pw::Extension::kText, "later.c:1"};
  spool.add_plural("g", "g[1]", later);
  spool.add_singular("d", singular_unit("d", "range: 1..2", ""));
  spool.add_plural("h", "h[1]", plural_unit("dirs", "", "other", "Ordner-n"));
  spool.finish();
  spool.start_entries(2, {{"one", 0}, {"other", 1}});

  using Forms = std::vector<std::pair<std::uint64_t, std::string>>;
  struct Expected {
    std::string msgid;
    std::vector<std::string> flags;
    References references;
    Forms forms;
  };
  const std::vector<Expected> expected = {
      {"a", {"c-format", "no-wrap"}, {{"x.c", "1"}, {"y.c", ""}}, {}},
      {"file", {"python-format"}, {{"p.c", "9"}}, {{0, "Datei"}, {1, "Dateien"}}},
      {"b", {}, {}, {}},
      {"dir", {}, {}, {{0, "Ordner"}, {1, "Ordner-n"}}},
      {"c", {}, {{"z.c", "3"}}, {}},
      {"d", {"range: 1..2"}, {}, {}},
  };
  pw::ExportEntry e;
  for (const Expected& want : expected) {
    ASSERT_TRUE(spool.next_entry(e)) << want.msgid;
    EXPECT_EQ(e.msgid, want.msgid);
    EXPECT_EQ(e.flags, want.flags) << want.msgid;
    EXPECT_EQ(references_of(e), want.references) << want.msgid;
    EXPECT_EQ(e.msgstr_plural, want.forms) << want.msgid;
    EXPECT_EQ(e.plural, !want.forms.empty()) << want.msgid;
    EXPECT_EQ(e.msgstr, want.forms.empty() ? want.msgid + "-de" : "") << want.msgid;
  }
  EXPECT_FALSE(spool.next_entry(e));
}

// A group keeps its first non-empty plural source, whether its forms follow each other or other
// groups stand between them; a group that never gets one renders its msgid.
TEST(PoWriter, SpoolKeepsTheFirstNonEmptyPluralSource) {
  pw::ExportSpool spool("");
  spool.add_plural("a", "a[0]", plural_unit("a", "", "one", ""));
  spool.add_plural("b", "b[0]", plural_unit("b", "", "one", ""));
  spool.add_plural("a", "a[1]", plural_unit("a1", "as", "other", ""));
  spool.add_plural("b", "b[1]", plural_unit("b1", "", "other", ""));
  spool.add_plural("b", "b[2]", plural_unit("b2", "bs", "other", ""));
  spool.add_plural("b", "b[3]", plural_unit("b3", "bx", "other", ""));
  spool.add_plural("a", "a[2]", plural_unit("a2", "ax", "other", ""));
  spool.add_plural("c", "c[0]", plural_unit("c", "", "one", ""));
  spool.add_plural("c", "c[1]", plural_unit("c1", "", "other", ""));
  spool.finish();
  spool.start_entries(std::nullopt, {});
  pw::ExportEntry e;
  for (const auto& [msgid, msgid_plural] : std::vector<std::pair<std::string, std::string>>{
           {"a", "as"}, {"b", "bs"}, {"c", "c"}}) {
    ASSERT_TRUE(spool.next_entry(e));
    EXPECT_EQ(e.msgid, msgid);
    EXPECT_EQ(e.msgid_plural, msgid_plural) << msgid;
  }
  EXPECT_FALSE(spool.next_entry(e));
}

// Entries reach the database in batches: a group found, and its plural source set, must give the
// same entries whether its first form's row is already written (a full batch, or one cut short
// by large texts) or still waits, and the rows keep document order across batch boundaries.
TEST(PoWriter, SpoolKeepsGroupsAndOrderAcrossWrittenBatches) {
  pw::ExportSpool spool("");
  struct Expected {
    std::string msgid;
    std::string msgid_plural;  // empty for a singular entry
    std::vector<std::pair<std::uint64_t, std::string>> forms;
  };
  std::vector<Expected> expected;
  const auto singulars = [&](int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
      std::string source = "s" + std::to_string(expected.size());
      source.resize(std::max(source.size(), size), 'x');
      spool.add_singular(source, singular_unit(source, "", ""));
      expected.push_back({source, "", {}});
    }
  };
  // "early" starts in the first batch; its later forms come when that batch is written, one
  // right after other groups (found in the database), one after singulars only.
  spool.add_plural("early", "early[0]", plural_unit("early", "", "one", "E0"));
  expected.push_back({"early", "earlies", {{0, "E0"}, {1, "E1"}, {2, "E2"}}});
  singulars(40, 0);
  spool.add_plural("mid", "mid[0]", plural_unit("mid", "", "one", "M0"));
  expected.push_back({"mid", "mids", {{0, "M0"}, {1, "M1"}}});
  spool.add_plural("early", "early[1]", plural_unit("early1", "", "other", "E1"));
  singulars(3, 0);
  // "mid" still waits: its source and form reach the waiting row.
  spool.add_plural("mid", "mid[1]", plural_unit("mid1", "mids", "other", "M1"));
  // Large texts cut the next batch short.
  singulars(3, 600 * 1024);
  spool.add_plural("early", "early[2]", plural_unit("early2", "earlies", "few", "E2"));
  singulars(30, 0);
  spool.finish();
  spool.start_entries(std::nullopt, {});
  pw::ExportEntry e;
  for (const Expected& want : expected) {
    ASSERT_TRUE(spool.next_entry(e)) << want.msgid;
    EXPECT_EQ(e.msgid, want.msgid);
    EXPECT_EQ(e.plural, !want.forms.empty()) << want.msgid;
    if (e.plural) EXPECT_EQ(e.msgid_plural, want.msgid_plural) << want.msgid;
    EXPECT_EQ(e.msgstr_plural, want.forms) << want.msgid;
  }
  EXPECT_FALSE(spool.next_entry(e));
}

// No two entries of a file share a context and msgid, the header's key included: a unit whose
// key is taken gets its id as context, found taken whether the first entry still waits for its
// batch or was written long before (then the database answers, through the index it makes).
TEST(PoWriter, SpoolGivesEveryEntryAKeyOfItsOwn) {
  pw::ExportSpool spool("");
  spool.add_singular("first", singular_unit("Same", "", ""));
  spool.add_singular("near", singular_unit("Same", "", ""));
  spool.add_singular("empty", singular_unit("", "", ""));
  for (int i = 0; i < 100; ++i) spool.add_singular("f" + std::to_string(i), singular_unit("f" + std::to_string(i), "", ""));
  spool.add_singular("far", singular_unit("Same", "", ""));
  spool.add_singular("Same", singular_unit("Same", "", ""));
  spool.add_plural("far", "far[0]", plural_unit("Same", "Sames", "one", "x"));
  // More lookups than the spool answers by scanning the table: the later ones use its index.
  for (int i = 0; i < 6; ++i) spool.add_singular("last" + std::to_string(i), singular_unit("f" + std::to_string(i), "", ""));
  spool.finish();
  spool.start_entries(std::nullopt, {});
  std::vector<std::pair<std::optional<std::string>, std::string>> keys;
  pw::ExportEntry e;
  while (spool.next_entry(e)) keys.emplace_back(e.msgctxt, e.msgid);
  ASSERT_EQ(keys.size(), 112u);
  using Key = std::pair<std::optional<std::string>, std::string>;
  EXPECT_EQ(keys[0], Key(std::nullopt, "Same"));
  EXPECT_EQ(keys[1], Key("near", "Same"));
  EXPECT_EQ(keys[2], Key("empty", ""));
  EXPECT_EQ(keys[103], Key("far", "Same"));
  EXPECT_EQ(keys[104], Key("Same", "Same"));
  EXPECT_EQ(keys[105], Key("far (2)", "Same"));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(keys[106 + i], Key("last" + std::to_string(i), "f" + std::to_string(i)));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

// A unit's key is looked up after its entry is built (a batch of looks at a time): an entry
// renamed then carries the unit-id marker of its new context once, whether its msgid named it
// before or it had a marker already, beside its own comments; a plural group's first form, looked
// up at once, still finds the singular key that waits before it.
TEST(PoWriter, SpoolRenamesAWaitingEntryWithItsMarker) {
  const auto marker = [](std::string_view id) {
    std::string line = "varnu-unit-id-v1:";
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char ch : id) {
      line.push_back(kHex[static_cast<unsigned char>(ch) >> 4]);
      line.push_back(kHex[static_cast<unsigned char>(ch) & 0xF]);
    }
    return line;
  };
  pw::ExportSpool spool("");
  spool.add_singular("x", singular_unit("Same", "", ""));
  spool.add_singular("Same", singular_unit("Same", "", ""));
  pw::UnitInput noted = singular_unit("Same", "", "");
  noted.comments.push_back(pw::UnitComment{"a note", std::nullopt, false});
  spool.add_singular("y", noted);
  spool.add_singular("z", singular_unit("Other", "", ""));
  spool.add_plural("Other", "Other[0]", plural_unit("Other", "Others", "one", "x"));
  for (int i = 0; i < 40; ++i) spool.add_singular("w" + std::to_string(i), singular_unit("Same", "", ""));
  spool.finish();
  spool.start_entries(std::nullopt, {});
  std::vector<pw::ExportEntry> entries;
  pw::ExportEntry e;
  while (spool.next_entry(e)) entries.push_back(e);
  ASSERT_EQ(entries.size(), 45u);
  struct Case {
    std::size_t at;
    std::optional<std::string> msgctxt;
    std::string comment;
  };
  const Case cases[] = {
      {0, std::nullopt, marker("x")},
      {1, "Same", marker("Same")},
      {2, "y", "a note\n" + marker("y")},
      {3, std::nullopt, marker("z")},
      {4, "Other", marker("Other")},
      {44, "w39", marker("w39")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entries[c.at].msgctxt, c.msgctxt) << c.at;
    EXPECT_EQ(entries[c.at].comment, c.comment) << c.at;
  }
}

// The first form of a plural group is checked as built (its target as msgstr) and as stored (its
// plural source as msgid_plural); either one above the limit refuses the entry, which then takes
// no row and no sequence, and the group can still start with a later form.
TEST(PoWriter, SpoolChecksAPluralEntryAsBuiltAndAsStored) {
  const std::size_t half = pw::kMaxEntryBytes / 2;
  struct Case {
    const char* name;
    std::size_t target, source;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"both within", half - 8, half - 8, false},
      {"target over as built", half + 8, 1, true},
      {"plural source over as stored", 1, half + 8, true},
  };
  for (const Case& c : cases) {
    pw::ExportSpool spool("");
    const std::string msgid(half, 'm');
    pw::UnitInput first = plural_unit(msgid, std::string(c.source, 's'), "one", std::string(c.target, 't'));
    if (c.refused) {
      try {
        spool.add_plural(msgid, msgid + "[0]", first);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const varnu::Error& error) {
        EXPECT_STREQ(error.what(), "PO entry exceeds the 16777216-byte rendering limit") << c.name;
      }
    } else {
      spool.add_plural(msgid, msgid + "[0]", first);
    }
    spool.add_plural(msgid, msgid + "[1]", plural_unit(msgid, "s", "other", "u"));
    spool.add_singular("after", singular_unit("after", "", ""));
    spool.finish();
    spool.start_entries(2, {{"one", 0}, {"other", 1}});
    pw::ExportEntry e;
    ASSERT_TRUE(spool.next_entry(e)) << c.name;
    EXPECT_EQ(e.msgid_plural, c.refused ? "s" : std::string(c.source, 's')) << c.name;
    const std::string base = c.refused ? "u" : std::string(c.target, 't');
    EXPECT_EQ(e.msgstr_plural.at(0).second, base) << c.name;
    ASSERT_TRUE(spool.next_entry(e)) << c.name;
    EXPECT_EQ(e.msgid, "after") << c.name;
    EXPECT_FALSE(spool.next_entry(e)) << c.name;
  }
}

// A plural entry refused while it is read back leaves its remaining forms behind; the entries
// after it still get exactly their own rows.
TEST(PoWriter, SpoolReadsOnAfterARefusedPluralEntry) {
  pw::ExportSpool spool("");
  for (std::uint64_t i = 0; i <= pw::kMaxPluralOutputForms; ++i) {
    pw::UnitInput form = plural_unit("many", "many", "", "t");
    form.plural_category.reset();
    form.gettext_index = pw::Extension{pw::Extension::kText, std::to_string(i)};
    spool.add_plural("many", "many[" + std::to_string(i) + "]", form);
  }
  spool.add_singular("next", singular_unit("next", "fuzzy-ish", "n.c:2"));
  spool.add_plural("few", "few[0]", plural_unit("few", "fews", "one", "f0"));
  spool.add_plural("few", "few[1]", plural_unit("few", "fews", "other", "f1"));
  spool.finish();
  spool.start_entries(std::nullopt, {});
  pw::ExportEntry e;
  EXPECT_THROW(spool.next_entry(e), varnu::Error);
  ASSERT_TRUE(spool.next_entry(e));
  EXPECT_EQ(e.msgid, "next");
  EXPECT_EQ(e.flags, std::vector<std::string>{"fuzzy-ish"});
  EXPECT_EQ(references_of(e), (References{{"n.c", "2"}}));
  ASSERT_TRUE(spool.next_entry(e));
  EXPECT_EQ(e.msgid, "few");
  EXPECT_TRUE(e.flags.empty());
  EXPECT_EQ(e.msgstr_plural, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "f0"}, {1, "f1"}}));
  EXPECT_FALSE(spool.next_entry(e));
}

namespace {

const std::vector<std::string> kPieces = {
    "a", "Z", " ", "  ", "\t", "\n", "\r", "\r\n", "\"", "\\", "\\n", "%d", "\x01", "\x1f", "\x7f", std::string(1, '\0'),
    "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "msgid ", "#", "#~ ", "word ", std::string(90, 'w'),
};

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
  std::string out;
  const std::size_t n = rng() % (max_pieces + 1);
  for (std::size_t i = 0; i < n; ++i) {
    out.append(kPieces[rng() % kPieces.size()]);
  }
  return out;
}

// Text without white space or commas: a flag or a reference token survives the comment line.
std::string random_token(std::mt19937& rng) {
  static const std::vector<std::string> kToken = {"a", "b", "-", ".", "/", "\xc3\xa9", "9"};
  std::string out;
  const std::size_t n = 1 + rng() % 6;
  for (std::size_t i = 0; i < n; ++i) out += kToken[rng() % kToken.size()];
  return out;
}

}  // namespace

TEST(FuzzInputs, RenderedPoEntriesLexBackToTheirFields) {
  std::mt19937 rng(20260107);
  const std::string file = temporary_file("varnu-po-render-fuzz-");
  std::vector<pw::ExportEntry> entries;
  std::string text;
  for (int round = 0; round < 3000; ++round) {
    pw::ExportEntry e;
    if (rng() % 3 == 0) e.msgctxt = random_text(rng, 4);
    e.msgid = random_text(rng, 8);
    if (rng() % 4 == 0) {
      e.plural = true;
      e.msgid_plural = random_text(rng, 4);
      const std::size_t forms = 1 + rng() % 4;
      for (std::size_t i = 0; i < forms; ++i) e.msgstr_plural.emplace_back(i, random_text(rng, 6));
    } else {
      e.msgstr = random_text(rng, 8);
    }
    for (std::size_t i = rng() % 3; i > 0; --i) e.flags.push_back(random_token(rng));
    for (std::size_t i = rng() % 3; i > 0; --i) e.occurrences.push_back({random_token(rng), rng() % 2 ? "12" : ""});
    if (rng() % 4 == 0) e.comment = random_token(rng) + "\n" + random_token(rng);
    if (rng() % 4 == 0) e.previous_msgid = random_text(rng, 6);
    if (rng() % 6 == 0) e.previous_msgctxt = random_text(rng, 3);
    if (rng() % 6 == 0) e.previous_msgid_plural = random_text(rng, 3);
    e.obsolete = rng() % 8 == 0;
    if (!text.empty()) text.push_back('\n');
    pw::render_entry(e, text);
    entries.push_back(std::move(e));
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  po::EntryStream stream(file);
  po::Entry read;
  for (const auto& e : entries) {
    ASSERT_TRUE(stream.next(read));
    EXPECT_EQ(read.obsolete, e.obsolete);
    EXPECT_EQ(read.msgctxt, e.msgctxt);
    EXPECT_EQ(read.msgid, e.msgid);
    EXPECT_EQ(read.msgid_plural, e.msgid_plural);
    EXPECT_EQ(read.msgstr, e.msgstr);
    EXPECT_EQ(read.msgstr_plural, e.msgstr_plural);
    EXPECT_EQ(read.flags, e.flags);
    EXPECT_EQ(read.occurrences, e.occurrences);
    std::vector<std::string> comment_lines;
    if (!e.comment.empty()) {
      const auto cut = e.comment.find('\n');
      comment_lines = {e.comment.substr(0, cut), e.comment.substr(cut + 1)};
    }
    EXPECT_EQ(read.comment_lines, comment_lines);
    // Previous fields, "#|" or "#~|", come back as the lines the exporter decodes.
    std::string previous;
    for (const auto& line : read.previous) previous.append(line).push_back('\n');
    pw::ExportEntry back;
    pw::apply_previous(back, previous);
    EXPECT_EQ(back.previous_msgctxt, e.previous_msgctxt);
    EXPECT_EQ(back.previous_msgid, e.previous_msgid);
    EXPECT_EQ(back.previous_msgid_plural, e.previous_msgid_plural);
  }
  EXPECT_FALSE(stream.next(read));
  std::filesystem::remove(file);
}

TEST(FuzzInputs, PreviousLiteralDecoderSurvivesAndRoundTrips) {
  std::mt19937 rng(20260108);
  const std::vector<std::string> escapes = {"\\", "\\x", "\\u", "\\U", "\\0", "\\7", "0", "f", "F", "g",
                                            "\"", "\xc3\xa9", "\\n", "D800", "10FFFF", "110000"};
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    for (std::size_t n = rng() % 8; n > 0; --n) body += escapes[rng() % escapes.size()];
    try {
      pw::decode_previous_literal("\"" + body + "\"");
    } catch (const varnu::Error&) {
    }
    // Text the renderer escapes decodes back to itself.
    const std::string value = random_text(rng, 6);
    std::string literal = "\"";
    po::append_escaped(literal, value);
    literal.push_back('"');
    EXPECT_EQ(pw::decode_previous_literal(literal), value);
  }
}

// The entries held in memory and those moved to the database past the budget read back the
// same, also when the move comes while a group's entry still waits for its batch, and a spool
// under its budget makes no directory.
TEST(PoWriter, SpoolReadsTheSameOnBothSidesOfItsMemoryBudget) {
  const auto run = [](std::size_t budget, bool& spilled) {
    pw::ExportSpool spool(std::filesystem::temp_directory_path().string(), budget);
    for (int n = 0; n < 100; ++n) {
      const std::string i = std::to_string(n);
      spool.add_singular("a" + i, singular_unit("Same", n % 3 ? "c-format" : "", n % 2 ? "a.c:" + i : ""));
      spool.add_plural("g" + i, "g" + i + "[0]", plural_unit("file " + i, "", "one", "Datei"));
      pw::UnitInput obsolete = singular_unit("old " + i, "", "");
      obsolete.obsolete = pw::Extension{pw::Extension::kText, "yes"};
      obsolete.po_previous = pw::Extension{pw::Extension::kText, "msgid \"was " + i + "\""};
      spool.add_singular("o" + i, obsolete);
      if (n >= 5) {
        const std::string g = "g" + std::to_string(n - 5);
        spool.add_plural(g, g + "[1]", plural_unit("files", "%d files", "other", "Dateien " + i));
      }
    }
    spool.finish();
    spilled = !spool.directory().empty();
    EXPECT_EQ(spilled, std::filesystem::exists(spool.directory()));
    spool.start_entries(2, {{"one", 0}, {"other", 1}});
    std::string out;
    pw::ExportEntry e;
    while (spool.next_entry(e)) pw::render_entry(e, out);
    spool.close();
    return out;
  };
  bool spilled = true;
  const std::string held = run(pw::kSpoolMemoryBytes, spilled);
  EXPECT_FALSE(spilled);
  EXPECT_NE(held.find("msgctxt \"a7\"\nmsgid \"Same\""), std::string::npos);
  EXPECT_NE(held.find("#~| msgid \"was 3\""), std::string::npos);
  for (const std::size_t budget : {std::size_t{0}, std::size_t{1}, std::size_t{2000}, std::size_t{20000}}) {
    EXPECT_EQ(run(budget, spilled), held) << budget;
    EXPECT_TRUE(spilled) << budget;
  }
}

namespace {

// The msgid lines of a text as the layout rule states them, one character at a time: the
// escaped string on one line when it fits and holds no inner line break, else an empty literal
// and lines cut after each escaped line feed and, within the room, after the last space.
std::string msgid_lines(const std::string& text) {
  std::string escaped;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      escaped += '\\';
      escaped += ch;
    } else if (c < 0x20) {
      const char letter = po::escape_letter_of(c);
      if (letter != 0) {
        escaped += '\\';
        escaped += letter;
      } else {
        static constexpr char kOctal[] = "01234567";
        escaped += {'\\', kOctal[(c >> 6) & 7], kOctal[(c >> 3) & 7], kOctal[c & 7]};
      }
    } else {
      escaped += ch;
    }
  }
  const auto columns = [](std::string_view s) {
    std::size_t n = 0;
    for (const char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
  };
  const std::size_t line_feed = text.find('\n');
  const bool inner = line_feed != std::string::npos && line_feed + 1 < text.size();
  if (!inner && 8 + columns(escaped) <= pw::kPageWidth) return "msgid \"" + escaped + "\"\n";
  std::string out = "msgid \"\"\n";
  const std::size_t room = pw::kPageWidth - 2;
  std::size_t start = 0;
  while (start < escaped.size()) {
    std::size_t end = escaped.size();
    for (std::size_t i = start; i + 1 < escaped.size(); ++i) {
      if (escaped[i] != '\\') continue;
      if (escaped[i + 1] == 'n') {
        end = i + 2;
        break;
      }
      ++i;
    }
    std::string segment = escaped.substr(start, end - start);
    while (columns(segment) > room) {
      std::size_t cut = std::string::npos, seen = 0;
      for (std::size_t i = 0; i < segment.size(); ++i) {
        seen += (static_cast<unsigned char>(segment[i]) & 0xC0) != 0x80;
        if (segment[i] != ' ') continue;
        if (seen <= room || cut == std::string::npos) cut = i + 1;
        if (seen > room) break;
      }
      if (cut == std::string::npos || cut >= segment.size()) break;
      out += "\"" + segment.substr(0, cut) + "\"\n";
      segment.erase(0, cut);
    }
    out += "\"" + segment + "\"\n";
    start = end;
  }
  return out;
}

}  // namespace

// Texts with and without escapes, short and long, with line breaks, backslashes before an n,
// quotes, controls and characters of several bytes: each field is laid out as the rule says,
// whichever road the writer takes for it.
TEST(PoWriter, FieldsAreLaidOutByTheRuleWithAndWithoutEscapes) {
  const std::string pieces[] = {"a", "word", " ", "  ", "\\", "n", "\\n", "\n", "\"", "\t", "\x01",
                                 "\xC3\xA9", "\xE6\xBC\xA2", "\r", std::string(40, 'x')};
  std::vector<std::string> texts = {"", "plain", std::string(70, 'a'), std::string(71, 'a'), std::string(200, 'b'),
                                    "ends with a line feed\n", std::string(69, 'c') + "\\", "\\" + std::string(90, 'n')};
  std::mt19937 rng(11);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const std::size_t count = rng() % 40;
    for (std::size_t i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    pw::ExportEntry e;
    e.msgid = text;
    EXPECT_EQ(rendered(e), msgid_lines(text) + "msgstr \"\"\n") << text;
  }
}
