// The IDML replacement store against a plain model of it: a map per (locale, story) in which a
// later plan replaces an earlier one for the same paragraph. Plans that arrive in order are
// gathered into runs and the rest stored one by one, so the cases mix both: rising paragraphs,
// repeats, plans that go back, stories left and taken up again, locales interleaved, runs large
// enough to be written before the end, and more locales than may keep a run open at once.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/formats/idml/package.hpp"

namespace vi = varnu::idml;

namespace {

struct Put {
  std::string locale;
  std::string story;
  std::uint64_t paragraph;
  std::string text;
};

using Key = std::pair<std::string, std::string>;
using Model = std::map<Key, std::map<std::uint64_t, vi::Plan>>;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/varnu-idml-store-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~TempDir() {
    std::remove((path_ + "/r.sqlite3").c_str());
    ::rmdir(path_.c_str());
  }
  std::string db() const { return path_ + "/r.sqlite3"; }

 private:
  std::string path_;
};

// A plan whose every field tells which put it came from.
vi::Plan plan_of(const Put& put, std::size_t serial) {
  vi::Plan plan;
  plan.paragraph_index = put.paragraph;
  plan.target_text = put.text;
  if (serial % 3 == 1) {
    plan.tagged = true;
    plan.range_texts = {{"CharacterStyle/Bold", "b" + std::to_string(serial)}};
    // Runs keep their order, a style coming again included.
    if (serial % 2 == 0) plan.range_texts.insert(plan.range_texts.end(), {{"", "p"}, {"CharacterStyle/Bold", "c"}});
  } else if (serial % 3 == 2) {
    plan.tagged = true;  // a tagged plan with no styled text at all
  }
  return plan;
}

Model fill(vi::ReplacementStore& store, const std::vector<Put>& puts) {
  Model model;
  for (std::size_t i = 0; i < puts.size(); ++i) {
    const vi::Plan plan = plan_of(puts[i], i);
    store.put(puts[i].locale, puts[i].story, plan);
    model[{puts[i].locale, puts[i].story}][puts[i].paragraph] = plan;
  }
  return model;
}

// Every plan of the model comes back from a cursor that asks for every paragraph in turn, and
// a cursor that asks only for every other paragraph gets exactly those.
void expect_store_matches(vi::ReplacementStore& store, const Model& model, const std::vector<Key>& absent) {
  for (const auto& [key, plans] : model) {
    const std::uint64_t end = plans.rbegin()->first + 2;
    for (const std::uint64_t step : {std::uint64_t{1}, std::uint64_t{2}}) {
      auto cursor = store.plans(key.first, key.second);
      for (std::uint64_t i = 0; i < end; i += step) {
        const vi::Plan* got = cursor->take(i);
        const auto want = plans.find(i);
        if (want == plans.end()) {
          EXPECT_EQ(got, nullptr) << key.first << " " << key.second << " " << i;
          continue;
        }
        ASSERT_NE(got, nullptr) << key.first << " " << key.second << " " << i;
        EXPECT_EQ(got->paragraph_index, i);
        EXPECT_EQ(got->target_text, want->second.target_text) << key.first << " " << key.second << " " << i;
        EXPECT_EQ(got->tagged, want->second.tagged);
        EXPECT_EQ(got->range_texts, want->second.range_texts);
      }
    }
    EXPECT_TRUE(store.has_story(key.first, key.second));
  }
  for (const Key& key : absent) {
    EXPECT_FALSE(store.has_story(key.first, key.second)) << key.first << " " << key.second;
    EXPECT_EQ(store.plans(key.first, key.second)->take(0), nullptr);
  }
}

std::vector<Put> puts_of(std::initializer_list<std::tuple<const char*, const char*, std::uint64_t, const char*>> rows) {
  std::vector<Put> out;
  for (const auto& [locale, story, paragraph, text] : rows) out.push_back({locale, story, paragraph, text});
  return out;
}

TEST(IdmlStore, PlansComeBackAsTheLastPutForEachParagraph) {
  const std::string big(200000, 'x');  // two of these pass the bound of what is gathered
  const struct {
    const char* name;
    std::vector<Put> puts;
  } cases[] = {
      {"rising", puts_of({{"", "S1", 0, "a"}, {"", "S1", 1, "b"}, {"", "S1", 7, "c"}})},
      {"the last again", puts_of({{"", "S1", 0, "a"}, {"", "S1", 1, "b"}, {"", "S1", 1, "b2"}})},
      {"an earlier one again", puts_of({{"", "S1", 0, "a"}, {"", "S1", 1, "b"}, {"", "S1", 0, "a2"}})},
      {"going back", puts_of({{"", "S1", 5, "f"}, {"", "S1", 2, "c"}, {"", "S1", 9, "j"}, {"", "S1", 3, "d"}})},
      {"a story taken up again",
       puts_of({{"", "S1", 0, "a"}, {"", "S1", 1, "b"}, {"", "S2", 0, "x"}, {"", "S1", 2, "c"},
                {"", "S1", 1, "b2"}, {"", "S2", 1, "y"}, {"", "S2", 0, "x2"}})},
      {"locales interleaved",
       puts_of({{"de", "S1", 0, "de0"}, {"fr", "S1", 0, "fr0"}, {"de", "S1", 1, "de1"}, {"fr", "S1", 1, "fr1"},
                {"de", "S1", 0, "de0b"}, {"", "S1", 4, "x4"}})},
      {"runs written before the end",
       {{"", "S1", 0, big}, {"", "S1", 1, big + "1"}, {"", "S1", 2, "c"}, {"", "S1", 1, "b2"},
        {"", "S1", 3, big + "3"}, {"", "S1", 0, "a2"}, {"", "S1", 4, "e"}}},
      {"paragraph numbers at the bound",
       puts_of({{"", "S1", 9999999, "last"}, {"", "S1", 0, "first"}, {"", "S1", 9999999, "last2"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    vi::ReplacementStore store(dir.db());
    const Model model = fill(store, c.puts);
    store.finish();
    expect_store_matches(store, model, {{"it", "S1"}, {"", "S3"}});
  }
}

TEST(IdmlStore, RandomPutsMatchTheModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    vi::ReplacementStore store(dir.db());
    const char* locales[] = {"", "de", "fr"};
    const char* stories[] = {"Stories/Story_a.xml", "Stories/Story_b.xml", "Stories/Story_\xc3\xa9.xml"};
    std::map<Key, std::uint64_t> next;
    std::vector<Put> puts;
    std::size_t story = 0;
    for (int i = 0; i < 3000; ++i) {
      if (rng() % 50 == 0) story = rng() % 3;
      const std::string locale = locales[rng() % 3];
      std::uint64_t& at = next[{locale, stories[story]}];
      std::uint64_t paragraph = at;
      if (rng() % 10 == 0) paragraph = rng() % (at + 1);  // a repeat or a step back
      else at += 1 + rng() % 3;
      const std::size_t size = rng() % 100 == 0 ? 100000 : rng() % 40;
      puts.push_back({locale, stories[story], paragraph, std::string(size, static_cast<char>('a' + i % 26))});
    }
    const Model model = fill(store, puts);
    // Reads made before the commit see every plan put so far.
    if (round == 0) expect_store_matches(store, model, {});
    store.finish();
    expect_store_matches(store, model, {{"it", stories[0]}});
  }
}

TEST(IdmlStore, MoreLocalesThanOpenRunsStayApart) {
  TempDir dir;
  vi::ReplacementStore store(dir.db());
  std::vector<Put> puts;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      puts.push_back({"l" + std::to_string(i), "S", static_cast<std::uint64_t>(round), std::to_string(i * 10 + round)});
    }
  }
  const Model model = fill(store, puts);
  store.finish();
  expect_store_matches(store, model, {});
}

TEST(IdmlStore, DamagedRunsAreRefused) {
  for (const char* damage : {"x'00'", "x''", "x'000000000000000001'", "zeroblob(30)"}) {
    SCOPED_TRACE(damage);
    TempDir dir;
    vi::ReplacementStore store(dir.db());
    store.put("", "S", vi::Plan{0, "text", false, {}});
    store.finish();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.db().c_str(), &db), SQLITE_OK);
    const std::string sql = std::string("UPDATE replacement_runs SET plans = ") + damage;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
      store.plans("", "S")->take(0);
      ADD_FAILURE() << "damaged run was read";
    } catch (const varnu::Error& error) {
      EXPECT_STREQ(error.what(), "invalid IDML replacement spool data");
    }
  }
}

}  // namespace

namespace {

TEST(IdmlRangeTexts, StoredRunsComeBackAsTheyWere) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {},
      {{"", ""}},
      {{"CharacterStyle/Bold", "quote \" backslash \\ slash /"}},
      {{"a", "controls \b\f\n\r\t\x01\x1f end"}, {"a", "the style again"}},
      {{"CharacterStyle/\xC3\xA9", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8"}},
  };
  for (const auto& texts : cases) {
    EXPECT_EQ(vi::decode_range_texts(vi::encode_range_texts(texts)), texts);
  }
}

TEST(IdmlRangeTexts, EscapesAreDecodedAsTheJsonReadersDecodeThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([["s","\u00e9\u0041"]])", "\xC3\xA9" "A"},
      {R"([["s","\ud83d\ude00"]])", "\xF0\x9F\x98\x80"},
      {R"([["s","\uD83D\uDE00"]])", "\xF0\x9F\x98\x80"},
      {R"([["s","\/\"\\"]])", "/\"\\"},
  };
  for (const auto& [json, text] : cases) {
    const auto decoded = vi::decode_range_texts(json);
    ASSERT_EQ(decoded.size(), 1u) << json;
    EXPECT_EQ(decoded[0].second, text) << json;
  }
}

TEST(IdmlRangeTexts, DamagedRunsAreRefused) {
  for (const std::string json : {R"([["s","x)", R"([["s","\q"]])", R"([["s","\u12"]])", R"([["s","\u12g4"]])",
                                 R"([["s","x\)", R"([["s"]])", R"({})", R"([["s","\ud83d\uzz00"]])"}) {
    EXPECT_THROW(vi::decode_range_texts(json), vi::PackageError) << json;
  }
}

}  // namespace
