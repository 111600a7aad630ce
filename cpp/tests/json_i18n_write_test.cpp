// Resource-file writing: the flat and nested layouts byte for byte, the export spool's tree,
// and the regeneration passes over small originals, with their errors and offsets.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/formats/json_i18n/regen.hpp"
#include "core/formats/json_i18n/writer.hpp"
#include "core/io/sink.hpp"

using namespace varnu::json_i18n;
namespace fs = std::filesystem;
using varnu::io::MemorySink;

namespace {

// Records each write apart, to see where a long text was cut.
class PieceSink final : public varnu::io::Sink {
 public:
  // Each piece is copied into a string of its own, since the view may point into a buffer the
  // writer fills again.
  void write(std::string_view bytes) override { pieces.emplace_back(bytes); }
  void finish() override {}
  void abort() noexcept override {}
  std::string joined() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
  std::vector<std::string> pieces;
};

class JsonI18nWriteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/json-i18n-write-test-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Only forms the name and creates nothing, for the index and spool files that the tested code
  // makes itself.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  fs::path dir_;
};

// Runs the rows through a FlatWriter into memory. finish() has to follow the last row: it closes
// the object, writes "{}" when there was no row, and also finishes the sink, which is checked here
// for every caller.
std::string flat_of(const std::vector<std::pair<std::string, std::string>>& rows) {
  MemorySink sink;
  FlatWriter writer(sink);
  for (const auto& [k, v] : rows) writer.row(k, v);
  writer.finish();
  EXPECT_TRUE(sink.finished());
  return sink.bytes();
}

struct NestedRow {
  // Members of the root are at depth 1; there is no row for the root itself.
  std::int64_t depth;
  std::string name;
  std::optional<std::string> value;  // none: a branch
};

std::string nested_of(const std::vector<NestedRow>& rows) {
  MemorySink sink;
  NestedWriter writer(sink);
  for (const auto& r : rows) {
    // Held in a variable of the loop because row() takes a pointer to the view. A branch passes a
    // null pointer instead, so an empty text and no text stay distinct.
    const std::string_view v = r.value ? std::string_view(*r.value) : std::string_view();
    writer.row(r.depth, r.name, r.value ? kValueNode : kBranchNode, r.value ? &v : nullptr);
  }
  writer.finish();
  return sink.bytes();
}

}  // namespace

// ---- layouts ----

TEST(JsonI18nLayout, FlatBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string expected;
  };
  // The literal is split after \x96 because a hex escape would swallow the letters "ff" that
  // follow. Of the escape row, only the quote, the backslash and bytes below 0x20 change; the
  // slash, 0x7f and the multi-byte characters go out as they are. Repeated ids are both written,
  // as the writer does not look back.
  const std::vector<Case> cases = {
      {"two rows", {{"title", "Hallo"}, {"menu.open", "\xc3\x96" "ffnen"}},
       "{\n  \"title\": \"Hallo\",\n  \"menu.open\": \"\xc3\x96" "ffnen\"\n}\n"},
      {"one row", {{"k", "v"}}, "{\n  \"k\": \"v\"\n}\n"},
      {"no rows", {}, "{}\n"},
      {"escapes", {{"k", "\"\\\t\x01\x1f\b\f\n\r/\x7f\xc3\xa9\xe2\x80\xa8"}},
       "{\n  \"k\": \"\\\"\\\\\\t\\u0001\\u001f\\b\\f\\n\\r/\x7f\xc3\xa9\xe2\x80\xa8\"\n}\n"},
      {"repeated ids stay", {{"a", "1"}, {"a", "2"}}, "{\n  \"a\": \"1\",\n  \"a\": \"2\"\n}\n"},
      {"empty text", {{"", ""}}, "{\n  \"\": \"\"\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(flat_of(c.rows), c.expected) << c.name;
}

TEST(JsonI18nLayout, NestedBytes) {
  struct Case {
    const char* name;
    std::vector<NestedRow> rows;
    std::string expected;
  };
  // No row says that a branch ends: the writer infers it from the depth. Going from depth 3 to
  // depth 1 closes two objects, and finish() closes whatever is left open. A branch with no member
  // is written as {} on one line.
  const std::vector<Case> cases = {
      {"branch then member",
       {{1, "app", std::nullopt}, {2, "title", "Hallo"}, {1, "ok", "OK"}},
       "{\n  \"app\": {\n    \"title\": \"Hallo\"\n  },\n  \"ok\": \"OK\"\n}\n"},
      {"depth 3 then depth 1 closes both",
       {{1, "a", std::nullopt}, {2, "b", std::nullopt}, {3, "c", "x"}, {1, "d", "y"}},
       "{\n  \"a\": {\n    \"b\": {\n      \"c\": \"x\"\n    }\n  },\n  \"d\": \"y\"\n}\n"},
      {"empty branch", {{1, "a", std::nullopt}}, "{\n  \"a\": {}\n}\n"},
      {"open at the end", {{1, "a", std::nullopt}, {2, "b", "x"}},
       "{\n  \"a\": {\n    \"b\": \"x\"\n  }\n}\n"},
      {"no rows", {}, "{}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(nested_of(c.rows), c.expected) << c.name;
}

TEST(JsonI18nLayout, NestedRowsThatBreakTheOrderAreRefused) {
  struct Case {
    const char* name;
    std::vector<NestedRow> rows;
    const char* message;
  };
  // A row may be at most one level below the last open branch. The first case starts at depth 2
  // with no parent, the second goes below "a", which is a value and not a branch, and depth 0
  // would be the root.
  const std::vector<Case> cases = {
      {"skips a level", {{2, "a", "x"}}, "Invalid JSON i18n path ordering in export spool"},
      {"below a value", {{1, "a", "x"}, {2, "b", "y"}}, "Invalid JSON i18n path ordering in export spool"},
      {"depth 0", {{0, "a", "x"}}, "Invalid JSON i18n path ordering in export spool"},
  };
  for (const auto& c : cases) {
    try {
      nested_of(c.rows);
      ADD_FAILURE() << c.name;
    } catch (const varnu::Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  MemorySink sink;
  NestedWriter writer(sink);
  try {
    // A value row without a text has its own message, apart from the ordering error, although its
    // depth is right.
    writer.row(1, "a", kValueNode, nullptr);
    ADD_FAILURE();
  } catch (const varnu::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid value node in JSON i18n export spool");
  }
}

TEST(JsonI18nLayout, LongTextsAreWrittenInSlicesWithTheSameBytes) {
  // 65537 code points, a line feed at position 65536 and a two-byte letter inside the slices.
  std::string text(65536, 'a');
  text[10] = '\t';
  // One byte is replaced by two, so the text is 65537 bytes but still 65536 code points before the
  // line feed is added. Cutting by bytes or by code points therefore falls at different places.
  text.replace(20, 1, "\xc3\xa9");
  text += "\n";
  std::string expected = "\"";
  for (char c : text) {
    if (c == '\n') {
      expected += "\\n";
    } else if (c == '\t') {
      expected += "\\t";
    } else {
      expected += c;
    }
  }
  expected += "\"";
  PieceSink sink;
  std::string scratch;
  write_json_string(sink, text, scratch);
  // write_json_string leaves the end of its output in scratch, so the caller has to write that
  // out; without this line the comparison would miss the tail.
  sink.write(scratch);
  EXPECT_EQ(sink.joined(), expected);
  // At least two writes show that the text went out in parts; had it all gathered in scratch there
  // would be one.
  EXPECT_GE(sink.pieces.size(), 2u);
}

// ---- the export spool ----

TEST_F(JsonI18nWriteFiles, SpoolTreeKeepsFirstPlaceAndLaterUnitWins) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> paths;
    std::string expected;
  };
  // The text is "t" and the unit's number, so the file shows which unit won. In the repeated path,
  // x is first set by unit 0 and again by unit 2: it keeps its place before y but holds t2.
  const std::vector<Case> cases = {
      {"value replaces an object", {{"a", "b"}, {"a"}}, "{\n  \"a\": \"t1\"\n}\n"},
      {"object replaces a value", {{"a"}, {"a", "b"}}, "{\n  \"a\": {\n    \"b\": \"t1\"\n  }\n}\n"},
      {"repeated path keeps its place", {{"x"}, {"y"}, {"x"}}, "{\n  \"x\": \"t2\",\n  \"y\": \"t1\"\n}\n"},
      {"shared prefixes", {{"a", "b"}, {"c"}, {"a", "d"}},
       "{\n  \"a\": {\n    \"b\": \"t0\",\n    \"d\": \"t2\"\n  },\n  \"c\": \"t1\"\n}\n"},
      {"deep value replaced then rebuilt", {{"a", "b", "c"}, {"a", "b"}, {"a", "b", "d"}},
       "{\n  \"a\": {\n    \"b\": {\n      \"d\": \"t2\"\n    }\n  }\n}\n"},
      // Only the replaced branch's own subtree goes: its later sibling and that sibling's
      // children stay, and a grandchild goes with its parent.
      {"replaced branch keeps its siblings", {{"a", "b", "c", "d"}, {"a", "x", "y"}, {"a", "b"}, {"a", "b2"}},
       "{\n  \"a\": {\n    \"b\": \"t2\",\n    \"x\": {\n      \"y\": \"t1\"\n    },\n"
       "    \"b2\": \"t3\"\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    ExportSpool spool(true, {}, dir_.string());
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      const std::string text = "t" + std::to_string(i);
      // The key is the same "k" for each unit, because a nested spool places units by path alone.
      spool.add("k", "source", text, text, {}, c.paths[i]);
    }
    spool.finish();
    MemorySink sink;
    spool.write_nested(sink, std::nullopt, {});
    EXPECT_EQ(sink.bytes(), c.expected) << c.name;
    // Closed in each round, so that the directory can be checked for leftovers after the last one.
    spool.close();
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

// A name met again only after many new ones, and an object turned into a value then, behave as
// when they come early: the first place stays, the later unit wins, the object's members go.
TEST_F(JsonI18nWriteFiles, SpoolTreeLaterUnitWinsAfterManyNewNames) {
  ExportSpool spool(true, {}, dir_.string());
  std::string expected = "{\n  \"p\": {";
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "k" + std::to_string(i);
    spool.add("p." + name, "p" + name, std::nullopt, std::nullopt, {}, {"p", name});
    spool.add("q." + name, "q" + name, std::nullopt, std::nullopt, {}, {"q", name});
    // The first member is expected to hold "again" from the start: p.k0 is set once more after the
    // loop, and the later text has to appear in the first place.
    expected += std::string(i ? "," : "") + "\n    \"" + name + "\": \"" + (i ? "p" + name : "again") + "\"";
  }
  expected += "\n  },\n  \"q\": \"last\",\n  \"r\": {\n    \"k0\": \"r\"\n  }\n}\n";
  spool.add("p.k0", "again", std::nullopt, std::nullopt, {}, {"p", "k0"});
  // Turns an object of 2000 members into a value; all of them have to go while q keeps its place
  // between p and r.
  spool.add("q", "last", std::nullopt, std::nullopt, {}, {"q"});
  // The name k0 is known below p but new below r, so it must make a node of its own rather than
  // touch p's.
  spool.add("r.k0", "r", std::nullopt, std::nullopt, {}, {"r", "k0"});
  spool.finish();
  MemorySink sink;
  spool.write_nested(sink, std::nullopt, {});
  EXPECT_EQ(sink.bytes(), expected);
}

namespace {

// The key tree as the nested layout defines it, kept whole in memory: the first place kept, the
// later unit wins, a value and an object replacing each other.
struct ModelUnit {
  std::vector<std::string> path;
  std::string source;
  std::optional<std::string> legacy;
  // One per locale: absent, or present with or without a text.
  std::vector<std::optional<std::optional<std::string>>> targets;
};

// The targets hold views into the unit's strings, so the unit has to outlive the result. Both
// levels of optional are carried over: present tells whether the locale has an entry, and text
// stays empty when that entry has none.
std::vector<ExportSpool::Target> targets_of(const ModelUnit& u) {
  std::vector<ExportSpool::Target> out;
  for (const auto& t : u.targets) {
    ExportSpool::Target target;
    target.present = t.has_value();
    if (t && *t) target.text = std::string_view(**t);
    out.push_back(target);
  }
  return out;
}

struct ModelNode {
  std::string name;
  const ModelUnit* unit = nullptr;  // null: an object
  // The vector owns the nodes and keeps them in order of first appearance, while by_name finds
  // them. Because each node is held by pointer, the raw pointers in the map stay valid when the
  // vector grows.
  std::vector<std::unique_ptr<ModelNode>> children;
  std::map<std::string, ModelNode*> by_name;
};

// Walks the path from the root, making nodes that are missing. After {a, b}, the path {a} finds a
// as its last name, drops b and makes a a value; a later {a, c} turns a back into an object. The
// node is reused each time, so its place among its siblings does not change. The unit's address is
// kept, so the caller's units must stay where they are.
void model_assign(ModelNode& root, const ModelUnit& u) {
  ModelNode* at = &root;
  for (std::size_t i = 0; i < u.path.size(); ++i) {
    const bool leaf = i + 1 == u.path.size();
    auto found = at->by_name.find(u.path[i]);
    ModelNode* node;
    if (found == at->by_name.end()) {
      at->children.push_back(std::make_unique<ModelNode>());
      node = at->children.back().get();
      node->name = u.path[i];
      at->by_name[node->name] = node;
    } else {
      node = found->second;
      // Members are dropped when the node becomes a value, or stops being one. An object that is
      // merely passed through keeps them. The map is cleared together with the vector, since its
      // pointers would otherwise lead to destroyed nodes.
      if (leaf || node->unit != nullptr) {
        node->children.clear();
        node->by_name.clear();
      }
    }
    node->unit = leaf ? &u : nullptr;
    at = node;
  }
}

// The text of a value for one locale: the locale's target unless it is empty or absent, else
// the plain target, else the source; with no locale the plain target, else the source.
std::string model_text(const ModelUnit& u, std::optional<std::size_t> locale) {
  std::optional<std::string_view> chosen;
  if (u.legacy) chosen = *u.legacy;
  // A unit may list fewer targets than there are locales; the missing ones count as absent.
  if (locale && *locale < u.targets.size() && u.targets[*locale]) {
    // A target that is present takes the plain target out of play, even if it is empty or has no
    // text. With plain target "t-1" and a present "", the result is the source; only an absent
    // entry leaves "t-1" standing.
    chosen.reset();
    if (*u.targets[*locale]) chosen = **u.targets[*locale];
  }
  return chosen && !chosen->empty() ? std::string(*chosen) : u.source;
}

void model_rows(const ModelNode& node, std::int64_t depth, NestedWriter& writer, std::optional<std::size_t> locale) {
  for (const auto& child : node.children) {
    if (child->unit == nullptr) {
      // The branch row goes out before its members, which then follow one level deeper; the writer
      // closes the object when a shallower row arrives or at finish().
      writer.row(depth, child->name, kBranchNode, nullptr);
      model_rows(*child, depth + 1, writer, locale);
    } else {
      const std::string text = model_text(*child->unit, locale);
      const std::string_view v = text;
      writer.row(depth, child->name, kValueNode, &v);
    }
  }
}

// Spools `units` with target locales `locales` and checks every file against the model.
void expect_spool_matches_model(const std::string& dir, const std::vector<ModelUnit>& units,
                                const std::vector<std::string>& locales, const std::string& label) {
  ModelNode root;
  ExportSpool spool(true, locales, dir);
  // Taken by reference, because the model stores the address of each unit; a copy would be gone
  // after its turn of the loop.
  for (const ModelUnit& u : units) {
    model_assign(root, u);
    spool.add("k", u.source, u.legacy, u.legacy, targets_of(u), u.path);
  }
  spool.finish();
  // The file for no locale is checked first, then one for each index into locales. All of them are
  // written from a single finished spool, so writing one must leave it fit for the next.
  std::vector<std::optional<std::size_t>> wanted = {std::nullopt};
  for (std::size_t i = 0; i < locales.size(); ++i) wanted.push_back(i);
  for (const auto& locale : wanted) {
    MemorySink expected_sink;
    NestedWriter expected(expected_sink);
    model_rows(root, 1, expected, locale);
    expected.finish();
    MemorySink sink;
    spool.write_nested(sink, locale, {});
    // The 99 in the label stands for no locale.
    ASSERT_EQ(sink.bytes(), expected_sink.bytes()) << label << " locale " << (locale ? *locale : 99);
  }
  spool.close();
}

ModelUnit model_unit(std::vector<std::string> path, std::string text) {
  ModelUnit u;
  u.path = std::move(path);
  // The prefixes show where a text came from: "s-" is the source and "t-" the target.
  u.source = "s-" + text;
  u.legacy = "t-" + text;
  return u;
}

// The benchmark's shape: keys that leave an object and come back to it, never a name twice.
std::vector<ModelUnit> interleaved_units(int count, std::size_t text_bytes) {
  // Consecutive units fall into different sections, so each one leaves the object before it. Unit
  // 33 goes to section 33 % 30 = 3 and group 33 / 30 = 1 as key33. The number in the key keeps
  // every path distinct.
  std::vector<ModelUnit> units;
  for (int i = 0; i < count; ++i) {
    const std::string tail(text_bytes, static_cast<char>('a' + i % 26));
    units.push_back(model_unit({"section" + std::to_string(i % 30), "group" + std::to_string((i / 30) % 100),
                                "key" + std::to_string(i)},
                               std::to_string(i) + tail));
  }
  return units;
}

}  // namespace

// Keys out of order, a key coming back, a value replaced by an object and an object by a value,
// early and after the values have filled several runs: every road gives the model's file.
TEST_F(JsonI18nWriteFiles, NestedSpoolMatchesTheKeyTreeOnEveryRoad) {
  struct Case {
    const char* name;
    std::vector<ModelUnit> units;
  };
  std::vector<Case> cases;
  cases.push_back({"out of order, no name twice", interleaved_units(3000, 4)});
  {
    auto units = interleaved_units(3000, 4);
    // Unit 33 made exactly this path, so its text is replaced in place; key9999 on the next line
    // lies beyond the 3000 units and is new.
    units.push_back(model_unit({"section3", "group1", "key33"}, "again"));
    units.push_back(model_unit({"section3", "group1", "key9999"}, "after"));
    cases.push_back({"a key comes back", std::move(units)});
  }
  {
    auto units = interleaved_units(3000, 4);
    // key64 is a value from unit 64 (64 % 30 = 4, 64 / 30 = 2) and now has to become an object.
    units.push_back(model_unit({"section4", "group2", "key64", "deeper"}, "branch"));
    cases.push_back({"a value replaced by an object", std::move(units)});
  }
  {
    auto units = interleaved_units(3000, 4);
    // Up to here the group is an object holding key35. It becomes a value and, with the next unit,
    // an object again that holds "new" and must not bring key35 back.
    units.push_back(model_unit({"section5", "group1"}, "value"));
    units.push_back(model_unit({"section5", "group1", "new"}, "rebuilt"));
    cases.push_back({"an object replaced by a value and rebuilt", std::move(units)});
  }
  {
    // Over 8 MiB of values: several sorted runs merged, and the move reads them back.
    auto units = interleaved_units(40000, 300);
    // Passed as a copy, since the same units are extended for the next case. The source texts
    // alone come to 40000 * 300 = 12 million bytes, past the 8 MiB mentioned above.
    cases.push_back({"several runs", units});
    units.push_back(model_unit({"section0", "group0", "key0"}, "last"));
    units.push_back(model_unit({"section0", "group0", "key0", "x"}, "object"));
    cases.push_back({"several runs, then a key comes back", std::move(units)});
  }
  {
    // Random paths over few names: clashes of every kind, anywhere.
    std::mt19937 rng(39);
    std::vector<ModelUnit> units;
    for (int i = 0; i < 4000; ++i) {
      // Paths of one to four names over three letters allow 3 + 9 + 27 + 81 = 120 different paths,
      // so 4000 units are bound to clash many times over.
      std::vector<std::string> path(1 + rng() % 4);
      for (auto& name : path) name = std::string(1, static_cast<char>('a' + rng() % 3));
      units.push_back(model_unit(std::move(path), std::to_string(i)));
    }
    cases.push_back({"random clashes", std::move(units)});
  }
  {
    // Deep, single-name levels.
    std::vector<ModelUnit> units;
    std::vector<std::string> path;
    for (int i = 0; i < 256; ++i) {
      path.push_back("n" + std::to_string(i % 3));
      units.push_back(model_unit(path, std::to_string(i)));
      // Renames the last level before the next name is pushed, so nothing is replaced: after the
      // value n0 comes n0b, n1, then n0b, n1b, n2. Each level but the deepest holds a value and an
      // object beside it, down to 256 names.
      path.back() += "b";
    }
    cases.push_back({"deep", std::move(units)});
  }
  for (const auto& c : cases) expect_spool_matches_model(dir_.string(), c.units, {}, c.name);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Per-locale targets (present, without text, empty, absent) reach each locale's file on the road
// without the database and after the move into it.
TEST_F(JsonI18nWriteFiles, NestedSpoolTargetsPerLocaleOnEveryRoad) {
  for (const bool clash : {false, true}) {
    // Seeded inside the loop, so both rounds draw the same targets and differ only in the clashing
    // unit.
    std::mt19937 rng(7);
    std::vector<ModelUnit> units = interleaved_units(2000, 2);
    for (ModelUnit& u : units) {
      const auto r = rng() % 5;
      // One unit in about five has no plain target and another one in five an empty one, so the
      // fall back to the source is exercised beside the targets per locale.
      if (r == 0) u.legacy.reset();
      if (r == 1) u.legacy = "";
      u.targets.resize(2);
      for (std::size_t i = 0; i < 2; ++i) {
        // A pick of 0 leaves the entry absent, which is the one case where the plain target is
        // used.
        const auto pick = rng() % 4;
        if (pick == 1) u.targets[i].emplace();  // present, no text
        if (pick == 2) u.targets[i] = std::optional<std::string>("");
        if (pick == 3) u.targets[i] = std::optional<std::string>("l" + std::to_string(i) + u.source);
      }
    }
    // Unit 1 already made this path, so one repeat at the very end forces the move. This unit
    // carries no target list at all, although the spool has two locales.
    if (clash) units.push_back(model_unit({"section1", "group0", "key1"}, "again"));
    expect_spool_matches_model(dir_.string(), units, {"de", "fr"}, clash ? "moved" : "direct");
  }
}

TEST_F(JsonI18nWriteFiles, SpoolTextsPerLocale) {
  ExportSpool spool(false, {"de", "fr"}, dir_.string());
  using T = ExportSpool::Target;
  // (key, source, plain target, targets for de and fr)
  spool.add("a", "A", "legacy", "legacy", {T{true, "de-a"}, T{false, std::nullopt}}, {});
  // Both locales have an entry here, one empty and one without a text, and both must give the
  // source.
  spool.add("b", "B", std::nullopt, std::nullopt, {T{true, ""}, T{true, std::nullopt}}, {});
  spool.add("c", "C", "", std::nullopt, {}, {});
  // Several per-locale targets: no default, whatever the plain target says.
  spool.add("d", "D", "plain", std::nullopt, {}, {});
  spool.finish();
  struct Case {
    std::optional<std::size_t> locale;
    std::string expected;
  };
  // For "a", de has its own text and fr has no entry, so fr takes the plain target. For "d", each
  // locale takes "plain", but the file for no locale asks the default target, which is absent, and
  // so gives the source "D".
  const std::vector<Case> cases = {
      {0, "{\n  \"a\": \"de-a\",\n  \"b\": \"B\",\n  \"c\": \"C\",\n  \"d\": \"plain\"\n}\n"},
      {1, "{\n  \"a\": \"legacy\",\n  \"b\": \"B\",\n  \"c\": \"C\",\n  \"d\": \"plain\"\n}\n"},
      {std::nullopt, "{\n  \"a\": \"legacy\",\n  \"b\": \"B\",\n  \"c\": \"C\",\n  \"d\": \"D\"\n}\n"},
  };
  for (const auto& c : cases) {
    MemorySink sink;
    spool.write_flat(sink, c.locale, {});
    EXPECT_EQ(sink.bytes(), c.expected);
  }
  // Read before close(), since the check after it needs the name of a directory that is then gone.
  const std::string directory = spool.directory();
  EXPECT_TRUE(fs::exists(directory));
  spool.close();
  EXPECT_FALSE(fs::exists(directory));
}

// With no target locales only the text for no locale is written: the default target unless it
// is empty or absent, whatever the plain target says, else the source; no locale is there to ask.
TEST_F(JsonI18nWriteFiles, SpoolWithoutLocalesWritesTheDefaultTextOrTheSource) {
  for (const bool nested : {false, true}) {
    ExportSpool spool(nested, {}, dir_.string());
    // After the key and the source come the plain target and the default target. Only the default
    // decides here: "b" has a plain target but no default and gives "B", "c" has an empty default
    // and gives "C", and "d" gives "default" without any plain target. The paths have one name
    // each, so both layouts produce the same bytes.
    spool.add("a", "A", "legacy", "legacy", {}, {"a"});
    spool.add("b", "B", "legacy", std::nullopt, {}, {"b"});
    spool.add("c", "C", "legacy", "", {}, {"c"});
    spool.add("d", "D", std::nullopt, "default", {}, {"d"});
    spool.add("e", "E", "", std::nullopt, {}, {"e"});
    spool.finish();
    MemorySink sink;
    if (nested) {
      spool.write_nested(sink, std::nullopt, {});
    } else {
      spool.write_flat(sink, std::nullopt, {});
    }
    EXPECT_EQ(sink.bytes(),
              "{\n  \"a\": \"legacy\",\n  \"b\": \"B\",\n  \"c\": \"C\",\n  \"d\": \"default\",\n"
              "  \"e\": \"E\"\n}\n")
        << nested;
    MemorySink other;
    // Index 0 is already out of range when there are no locales, and has to be an error rather
    // than a fall back to the default text.
    EXPECT_THROW(nested ? spool.write_nested(other, 0, {}) : spool.write_flat(other, 0, {}), varnu::Error);
    spool.close();
  }
}

// A nested spool keeps each value's texts with the unit that set it last, per locale too, and
// orders siblings by first appearance past the first byte of their creation numbers.
TEST_F(JsonI18nWriteFiles, NestedSpoolTextsPerLocaleAndManySiblings) {
  ExportSpool spool(true, {"de"}, dir_.string());
  using T = ExportSpool::Target;
  spool.add("a", "A", std::nullopt, std::nullopt, {T{true, "de-a"}}, {"g", "a"});
  spool.add("b", "B", "legacy-b", "legacy-b", {}, {"g", "b"});
  // Replaces g.a: its own per-locale text, not the earlier unit's.
  spool.add("a", "A2", std::nullopt, std::nullopt, {T{true, "de-a2"}}, {"g", "a"});
  std::string expected_de = "{\n  \"g\": {\n    \"a\": \"de-a2\",\n    \"b\": \"legacy-b\"\n  },\n  \"s\": {";
  // Differs from the expectation for de in g.a alone: without a locale that unit has no target and
  // gives its second source, "A2".
  std::string expected_none = "{\n  \"g\": {\n    \"a\": \"A2\",\n    \"b\": \"legacy-b\"\n  },\n  \"s\": {";
  // Names that sort against their order of appearance: z299 first, z0 last.
  for (int i = 299; i >= 0; --i) {
    const std::string name = "z" + std::to_string(i);
    spool.add(name, name, std::nullopt, std::nullopt, {}, {"s", name});
    const std::string member = std::string(i == 299 ? "" : ",") + "\n    \"" + name + "\": \"" + name + "\"";
    expected_de += member;
    expected_none += member;
  }
  expected_de += "\n  }\n}\n";
  expected_none += "\n  }\n}\n";
  spool.finish();
  MemorySink de;
  spool.write_nested(de, 0, {});
  EXPECT_EQ(de.bytes(), expected_de);
  MemorySink none;
  spool.write_nested(none, std::nullopt, {});
  EXPECT_EQ(none.bytes(), expected_none);
  // The layout the spool was made for is the one it writes.
  MemorySink flat;
  // A spool made for the nested layout refuses the flat one before anything reaches the sink, and
  // the flat spool below refuses the nested layout in turn.
  EXPECT_THROW(spool.write_flat(flat, 0, {}), varnu::Error);
  EXPECT_TRUE(flat.bytes().empty());
  spool.close();
  ExportSpool flat_spool(false, {}, dir_.string());
  flat_spool.finish();
  MemorySink nested;
  EXPECT_THROW(flat_spool.write_nested(nested, std::nullopt, {}), varnu::Error);
  flat_spool.close();
}

// ---- regeneration ----

namespace {

const LanguageTags& tags() {
  static const LanguageTags t({"en", "de", "fr"});
  return t;
}

// Builds the key under which replacements are stored. It holds member names only, with no array
// positions and no occurrence numbers, so strings in one array, or under repeated members, share a
// key.
std::string key_of(const std::vector<std::string>& names) {
  std::string key = "[";
  for (const auto& n : names) append_key_component(key, n);
  return key + "]";
}

}  // namespace

TEST_F(JsonI18nWriteFiles, RewriteLaysOutAnewAtEveryIndent) {
  const std::string input = write("in.json", "{\"a\":1,\"b\":[true,{\"c\":\"x\"}],\"d\":{},\"e\":[ ]}");
  struct Case {
    int indent;
    std::string expected;
  };
  // An indent of 0 still breaks lines but adds no spaces, while -1 writes everything on one line
  // without a space after colons or commas. Empty objects and arrays stay closed up, "[ ]"
  // becoming "[]", and each form ends in one line feed.
  const std::vector<Case> cases = {
      {2, "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    {\n      \"c\": \"x\"\n    }\n  ],\n  \"d\": {},\n"
          "  \"e\": []\n}\n"},
      {0, "{\n\"a\": 1,\n\"b\": [\ntrue,\n{\n\"c\": \"x\"\n}\n],\n\"d\": {},\n\"e\": []\n}\n"},
      {-1, "{\"a\":1,\"b\":[true,{\"c\":\"x\"}],\"d\":{},\"e\":[]}\n"},
  };
  for (const auto& c : cases) {
    // The file name uses the indent plus one, giving r3, r1 and r0, so each round has an index of
    // its own. The index is empty but finished before it is read.
    ReplacementIndex index(path("r" + std::to_string(c.indent + 1) + ".sqlite3"), 1);
    index.finish();
    FileSource source(input);
    MemorySink sink;
    rewrite_single(source, sink, index, 0, c.indent, {});
    EXPECT_EQ(sink.bytes(), c.expected) << c.indent;
  }
}

TEST_F(JsonI18nWriteFiles, RewriteReplacesIndexedStringsAndCopiesTheRest) {
  // A byte-order mark, CRLF, escapes as written, numbers in every spelling, arrays under their
  // member's path, repeated names, non-BMP text.
  const std::string input = write(
      "in.json",
      "\xef\xbb\xbf{\r\n \"menu\": {\"title\": \"Open\", \"count\": 1.0E+2, \"z\": -0},\r\n"
      " \"list\": [\"a\", 3, {\"in\": \"b\"}, [\"c\"]],\r\n"
      " \"caf\\u00e9\": \"\\\"q\\\" \\ud83d\\ude00\", \"menu\": {\"title\": \"Again\"},\r\n"
      " \"keep\": \"\\u00e9\\n\", \"empty\": \"x\", \"lit\": [null, false]}\r\n\r\n");
  ReplacementIndex index(path("r.sqlite3"), 2);
  index.add(key_of({"menu", "title"}), {std::string_view("Ouvrir\t\xc3\xa9"), std::nullopt});
  // Strings directly in an array go by the name of the member that holds it, also through nested
  // arrays: "a" and "c" both become "L". The string in the object inside needs the longer key
  // list, in. The number 3 is copied.
  index.add(key_of({"list"}), {std::string_view("L"), std::string_view("other slot")});
  index.add(key_of({"list", "in"}), {std::string_view("\xf0\x9f\x98\x80")});
  index.add(key_of({"caf\xc3\xa9"}), {std::string_view("/")});
  // An empty text is a replacement like any other and differs from none, which would leave "x" in
  // place.
  index.add(key_of({"empty"}), {std::string_view("")});
  index.add(key_of({"gone"}), {std::string_view("first")});
  // The later add replaces the key's texts in all slots. "first" is therefore gone from slot 0,
  // even though this add has nothing to put there.
  index.add(key_of({"gone"}), {std::nullopt, std::string_view("second")});
  index.finish();
  std::string found;
  EXPECT_FALSE(index.lookup(key_of({"gone"}), 0, found));
  EXPECT_TRUE(index.lookup(key_of({"gone"}), 1, found));
  EXPECT_EQ(found, "second");
  FileSource source(input);
  MemorySink sink;
  rewrite_single(source, sink, index, 0, 2, {});
  // Both "menu" objects get the new title, as keys do not tell occurrences apart. "keep" has no
  // entry and goes out with its escapes as written; the byte-order mark and the CRLF layout are
  // not carried over.
  EXPECT_EQ(sink.bytes(),
            "{\n"
            "  \"menu\": {\n    \"title\": \"Ouvrir\\t\xc3\xa9\",\n    \"count\": 1.0E+2,\n    \"z\": -0\n  },\n"
            "  \"list\": [\n    \"L\",\n    3,\n    {\n      \"in\": \"\xf0\x9f\x98\x80\"\n    },\n"
            "    [\n      \"L\"\n    ]\n  ],\n"
            "  \"caf\\u00e9\": \"/\",\n"
            "  \"menu\": {\n    \"title\": \"Ouvrir\\t\xc3\xa9\"\n  },\n"
            "  \"keep\": \"\\u00e9\\n\",\n"
            "  \"empty\": \"\",\n"
            "  \"lit\": [\n    null,\n    false\n  ]\n"
            "}\n");
}

TEST_F(JsonI18nWriteFiles, IndexKeepsEachKeysLastAddAcrossManyAdds) {
  // Adds whose texts far outweigh any batch the index holds in memory: a key added again long
  // after, or twice in a row, keeps only its last add, whichever batch each add fell into.
  using Texts = std::vector<std::optional<std::string_view>>;
  // Two hundred of these make 200 * 64 KiB = 12.5 MiB between the two adds of "far".
  const std::string filler(64 * 1024, 'f');
  struct Case {
    std::size_t slots;
    Texts first, last;
    std::vector<std::optional<std::string>> expected;  // per slot; none: no row
  };
  // In the last case the second add lists one text for two slots: slot 0 becomes the empty text,
  // and slot 1 loses "b", because a slot left off the list counts as none.
  const std::vector<Case> cases = {
      {1, {std::string_view("old")}, {std::string_view("new")}, {"new"}},
      {1, {std::string_view("old")}, {std::nullopt}, {std::nullopt}},
      {2, {std::string_view("a"), std::string_view("b")}, {std::nullopt, std::string_view("c")},
       {std::nullopt, "c"}},
      {2, {std::nullopt, std::string_view("b")}, {std::string_view("")}, {"", std::nullopt}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    ReplacementIndex index(path("many" + std::to_string(n++) + ".sqlite3"), c.slots);
    index.add(key_of({"far"}), c.first);
    for (int i = 0; i < 200; ++i) index.add(key_of({"filler", std::to_string(i)}), {std::string_view(filler)});
    index.add(key_of({"far"}), c.last);
    // Added twice with nothing in between, so that both adds may still be held together, unlike
    // those of "far".
    index.add(key_of({"near"}), c.first);
    index.add(key_of({"near"}), c.last);
    index.finish();
    std::string found;
    for (const char* key : {"far", "near"}) {
      for (std::size_t slot = 0; slot < c.slots; ++slot) {
        const bool has = index.lookup(key_of({key}), slot, found);
        EXPECT_EQ(has, c.expected[slot].has_value()) << key << " slot " << slot;
        if (has && c.expected[slot]) {
          EXPECT_EQ(found, *c.expected[slot]) << key << " slot " << slot;
        }
      }
    }
    EXPECT_TRUE(index.lookup(key_of({"filler", "199"}), 0, found));
    EXPECT_EQ(found, filler);
  }
}

// Many keys over many pages and runs, looked up in an order of their own: every key holds its
// last add's texts, and keys between, before and after the stored ones hold none. Long texts
// make pages of their own.
TEST_F(JsonI18nWriteFiles, IndexFindsEveryKeyAcrossPagesAndRuns) {
  using Texts = std::vector<std::optional<std::string_view>>;
  ReplacementIndex index(path("pages"), 2);
  const std::string pad(200, 'p');
  const std::string long_text(100000, 'L');
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> expected;
  const auto add = [&](const std::string& key, std::optional<std::string> a, std::optional<std::string> b) {
    // The views point at the parameters a and b, which end with this call, so they are good only
    // while index.add runs. The map records the same texts as strings of its own and, like the
    // index, keeps only the last add.
    Texts texts;
    for (const auto* t : {&a, &b}) texts.push_back(*t ? std::optional<std::string_view>(**t) : std::nullopt);
    index.add(key, texts);
    expected[key] = {a, b};
  };
  for (int i = 0; i < 60000; ++i) {
    // Taking the group as i % 97 spreads neighbouring numbers over different groups, so the keys
    // do not arrive in sorted order.
    const std::string key = key_of({"g" + std::to_string(i % 97), "k" + std::to_string(i)});
    add(key, std::to_string(i) + pad, i % 4 == 0 ? std::optional<std::string>("fr" + std::to_string(i)) : std::nullopt);
  }
  // Again, later: every fifth key gets new texts, one of them none at all.
  for (int i = 0; i < 60000; i += 5) {
    const std::string key = key_of({"g" + std::to_string(i % 97), "k" + std::to_string(i)});
    if (i == 500) {
      add(key, std::nullopt, std::nullopt);
    } else {
      // Numbers with i % 1000 == 5 are 5, 1005 and so on up to 59005, which gives sixty long
      // texts. For the other repeated keys slot 0 is emptied, although the first add had filled
      // it, and slot 1 becomes "again".
      add(key, i % 1000 == 5 ? std::optional<std::string>(long_text + std::to_string(i)) : std::nullopt, "again");
    }
  }
  index.finish();
  // finish() ends the adding: a late key is an error and not silently left out.
  EXPECT_THROW(index.add(key_of({"late"}), {std::string_view("x")}), varnu::Error);
  std::string found;
  // Goes through the keys from the last to the first, so lookups cannot rely on being asked in
  // ascending order.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    const auto& [key, texts] = *it;
    for (std::size_t slot = 0; slot < 2; ++slot) {
      const auto& want = slot == 0 ? texts.first : texts.second;
      ASSERT_EQ(index.lookup(key, slot, found), want.has_value()) << key << " slot " << slot;
      if (want) {
        ASSERT_EQ(found, *want) << key;
      }
    }
    // Just after it, a key that is not there.
    EXPECT_FALSE(index.lookup(key.substr(0, key.size() - 1) + "x]", 0, found)) << key;
  }
  for (const std::string& absent : {std::string("["), std::string("[]"), key_of({"a"}), key_of({"zzz"}),
                                    std::string("\xff")}) {
    EXPECT_FALSE(index.lookup(absent, 0, found)) << absent;
  }
  // Slot 2 lies past the two slots of this index; the answer is false and not an error.
  EXPECT_FALSE(index.lookup(expected.begin()->first, 2, found));
  index.close();
  EXPECT_TRUE(fs::is_empty(dir_));

  // This index gets neither an add nor finish(), and a lookup still has to answer false.
  ReplacementIndex empty(path("empty"), 1);
  EXPECT_FALSE(empty.lookup(key_of({"a"}), 0, found));
}

TEST_F(JsonI18nWriteFiles, MultilingualRootClonesAndRewrites) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"target as a string, target missing", "{\"en\": {\"k\": \"s\"}, \"fr\": \"x\"}",
       "{\n  \"en\": {\n    \"k\": \"s\"\n  },\n  \"fr\": {\n    \"k\": \"t\"\n  },\n  \"de\": {\n"
       "    \"k\": \"u\"\n  }\n}\n"},
      {"target object rewritten in place, other members copied",
       "{\"x\": [1], \"fr\": {\"k\": \"old\", \"n\": \"keep\"}, \"en\": {\"k\": \"s\"}}",
       "{\n  \"x\": [\n    1\n  ],\n  \"fr\": {\n    \"k\": \"t\",\n    \"n\": \"keep\"\n  },\n"
       "  \"en\": {\n    \"k\": \"s\"\n  },\n  \"de\": {\n    \"k\": \"u\"\n  }\n}\n"},
  };
  for (const auto& c : cases) {
    const std::string input = write("in.json", c.input);
    const std::string spool_path = path("source-root.json");
    {
      // The sink and both sources end with this block, before the spooled file is read back below.
      FileSource source(input);
      const RootMembers members = inspect_root(source, tags(), {"en", "fr", "de"}, {});
      ASSERT_EQ(members.count("en"), 1u) << c.name;
      EXPECT_TRUE(members.at("en").is_object);
      // The inspection has read through the first source, so the copy needs a second one from the
      // start of the file.
      FileSource again(input);
      auto spool = varnu::io::FdSink::open(spool_path);
      spool_source_root(again, spool, tags(), "en", members.at("en").occurrence, {});
    }
    std::ifstream spooled(spool_path, std::ios::binary);
    // The spool holds just the object under "en", without spaces and without a line feed at the
    // end, whatever the layout of the input.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(spooled), {}), "{\"k\":\"s\"}") << c.name;
    // The next index takes the same name, so the file of the round before is removed first.
    fs::remove(path("r.sqlite3"));
    ReplacementIndex index(path("r.sqlite3"), 2);
    // The key is relative to the locale object: "k", not "en" and "k". Slot 0 serves fr and slot 1
    // serves de.
    index.add(key_of({"k"}), {std::string_view("t"), std::string_view("u")});
    index.finish();
    MultilingualPlan plan;
    plan.target_slots = {{"fr", 0}, {"de", 1}};
    const bool fr_is_object = c.input.find("\"fr\": {") != std::string::npos;
    plan.rewritten = {{"fr", 1}};
    // When fr is a string there is no object to rewrite, so its place is filled with a clone of
    // the spooled source in which "s" becomes "t". When it is an object, its own members are
    // rewritten and "n" is kept.
    if (!fr_is_object) plan.clone_slots.insert(0);
    // No input has a "de", so it is cloned in each case and comes after the last member.
    plan.clone_slots.insert(1);
    plan.appended = {{"de", 1}};
    plan.spool_path = spool_path;
    FileSource source(input);
    MemorySink sink;
    rewrite_multilingual(source, sink, index, tags(), plan, 2, {});
    EXPECT_EQ(sink.bytes(), c.expected) << c.name;
  }
}

TEST_F(JsonI18nWriteFiles, MalformedOriginalsFailWithTheirOffsets) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;  // empty: not an object root
    std::uint64_t offset;
  };
  const std::string deep = "{\"a\":" + std::string(257, '[') + std::string(257, ']') + "}";
  // An offset of 0 means that the offset is not compared. In the extra data row the x stands at
  // byte 11; in the separator row the quote stands at 10 and the error points one past it.
  const std::vector<Case> cases = {
      {"extra data", "{\"a\": \"x\"} x", "Extra data after the top-level JSON object", 11},
      {"truncated", "{\"a\": \"x\"", "", 0},
      {"bad separator", "{\"a\": \"x\" \"b\": 1}", "Expected ',' or '}' in top-level JSON object", 11},
      {"array root", "[\"a\"]", "", 0},
      {"string root", "\"a\"", "", 0},
      {"nothing", "  ", "", 0},
      {"deep nesting", deep, "JSON nesting exceeds the 256-level safety limit", 0},
  };
  for (const auto& c : cases) {
    const std::string input = write("bad.json", c.input);
    fs::remove(path("r.sqlite3"));
    ReplacementIndex index(path("r.sqlite3"), 1);
    index.finish();
    bool failed = false;
    try {
      FileSource source(input);
      // The root is inspected first and rewritten only if that passes, so an error from either
      // pass satisfies the case.
      inspect_root(source, tags(), {"en"}, {});
      FileSource again(input);
      MemorySink sink;
      rewrite_single(again, sink, index, 0, 2, {});
    } catch (const NotObjectRoot&) {
      failed = true;
      EXPECT_TRUE(c.message.empty()) << c.name;
    } catch (const varnu::json::StreamError& e) {
      failed = true;
      // A case with an empty message accepts any StreamError, because nothing more is compared;
      // the truncated file may end this way or as NotObjectRoot.
      if (!c.message.empty() && c.offset != 0) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        EXPECT_EQ(e.offset(), c.offset) << c.name;
      } else if (!c.message.empty()) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
      }
    }
    EXPECT_TRUE(failed) << c.name;
  }
}

TEST_F(JsonI18nWriteFiles, CopierNestingCapCountsFromTheGivenDepth) {
  // 256 levels below the root object are written; one more fails, from the rewrite itself.
  const auto nested = [](int levels) {
    // The root object takes one of the levels, so nested(256) has 255 arrays and nested(257) has
    // 256.
    return "{\"a\":" + std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']') + "}";
  };
  ReplacementIndex index(path("r.sqlite3"), 1);
  index.finish();
  {
    FileSource source(write("ok.json", nested(256)));
    MemorySink sink;
    rewrite_single(source, sink, index, 0, -1, {});
    // With indent -1 the output equals the compact input byte for byte, plus the final line feed.
    EXPECT_EQ(sink.bytes(), nested(256) + "\n");
  }
  FileSource source(write("deep.json", nested(257)));
  MemorySink sink;
  try {
    rewrite_single(source, sink, index, 0, -1, {});
    ADD_FAILURE();
  } catch (const varnu::json::StreamError& e) {
    EXPECT_NE(std::string(e.what()).find("JSON nesting exceeds the 256-level safety limit"), std::string::npos);
    // Five bytes for {"a": and 256 opening brackets come first, so the offset is 261, where the 1
    // stands.
    EXPECT_EQ(e.offset(), 5u + 256u);
  }
}
