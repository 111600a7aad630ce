/*
 * Writes small JSON files into a temporary directory, walks them and compares the leaves, keys and
 * errors with literal expectations. Text moves from a file through a LeafWalker as label, path and
 * text; a SourceCursor adds the unique key a KeyIndex gives it, and target texts loaded into that
 * index earlier are looked up under the same key. The later tests walk one file twice, by its
 * bytes and by the exact reader over a FileSource, and require the same leaves and errors. Tests
 * that need no file check language tags, path texts and string decoding.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/formats/json_i18n/json_i18n.hpp"

using namespace varnu::json_i18n;
namespace fs = std::filesystem;

namespace {

// A directory of its own per test, removed afterwards.
class JsonI18nFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // local array and not a pointer to a literal.
    char pattern[] = "/tmp/json-i18n-test-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that is flushed and closed at the end of this statement, so a
    // reader may open the path as soon as it is returned. Opening truncates, which lets the loops
    // below write case after case under one name such as bad.json.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

using LeafList = std::vector<std::tuple<std::string, std::string, std::string>>;

std::string joined(const std::vector<std::string>& path) {
  std::string out;
  // A bar and not a dot separates the names, so the single member "a.b" and the path a, b come out
  // differently: "a.b" against "a|b".
  for (const auto& name : path) out += (out.empty() ? "" : "|") + name;
  return out;
}

// Drains the walker in one go. Errors thrown by next() pass through and the leaves gathered so far
// are lost, which suits the EXPECT_THROW cases; walk_outcome is the variant that keeps them.
LeafList leaves(LeafWalker& walker) {
  LeafList out;
  while (walker.next()) out.emplace_back(walker.label(), joined(walker.path()), walker.text());
  return out;
}

// The message of the syntax error a walk ends in.
std::string walk_error(LeafWalker& walker) {
  // Only a StreamError is turned into text; other exceptions go on to the caller. The message
  // comes in pieces and just piece.text is joined, without the characters a piece quotes, which is
  // why a missing colon reads "Expected , got  @6" in the malformed cases.
  try {
    while (walker.next()) {
    }
  } catch (const varnu::json::StreamError& e) {
    std::string out;
    for (const auto& piece : e.message()) out += piece.text;
    return out + " @" + std::to_string(e.offset());
  }
  return "no error";
}

const LanguageTags& tags() {
  // Built once, on the first call. A name counts as a locale only if its language is among these
  // eight: "xx" is refused, while "id" passes even where it might be an ordinary member name.
  static const LanguageTags t({"en", "fr", "de", "id", "zh", "es", "pt", "is"});
  return t;
}

}  // namespace

TEST_F(JsonI18nFiles, LeavesComeInDocumentOrderWithDecodedNamesAndTexts) {
  const std::string path = write(
      "a.json",
      "\xEF\xBB\xBF{\"a\": \"x\", \"b\": {\"c\": \"y\", \"n\": 1, \"t\": true, \"z\": null,"
      " \"arr\": [\"no\", {\"k\": \"no\"}], \"e\": {}}, \"a\": \"\", \"a.b\": \"dot\","
      " \"\\u0041\": \"line\\nfeed \\ud83d\\ude00 \\ud800\"}");
  LeafWalker walker(path);
  EXPECT_EQ(leaves(walker),
            (LeafList{{"", "a", "x"},
                      {"", "b|c", "y"},
                      {"", "a", ""},
                      {"", "a.b", "dot"},
                      {"", "A", "line\nfeed \xF0\x9F\x98\x80 \xED\xA0\x80"}}));
  // Asking again after the end has to give false once more, neither an error nor a second walk.
  EXPECT_FALSE(walker.next());
}

TEST_F(JsonI18nFiles, SelectedMembersAreWalkedByNameAndOccurrence) {
  const std::string path = write(
      "m.json",
      R"({"en": {"hi": "Hello", "x": {"y": "Y"}}, "de": {"hi": "Hallo"}, "en": {"hi": "Again"},)"
      R"( "fr": {"hi": "Salut"}, "v": "1"})");
  Selection selection;
  // The key is a member name and its occurrence counted from 1, so this picks the "en" that holds
  // "Again" and passes over the first. The value is the label put on each leaf and an optional
  // refusal. Paths start below the chosen member: "hi", not "en|hi".
  selection[{"en", 2}] = {"en-2", std::nullopt};
  selection[{"fr", 1}] = {"fr", std::nullopt};
  // There is no seventh "de"; a selection that matches nothing is passed over without an error.
  selection[{"de", 7}] = {"never", std::nullopt};
  LeafWalker walker(path, selection);
  EXPECT_EQ(leaves(walker), (LeafList{{"en-2", "hi", "Again"}, {"fr", "hi", "Salut"}}));

  // An empty selection chooses no member and gives no leaves, unlike a walker built without one,
  // which walks the whole root under an empty label.
  LeafWalker none(path, Selection{});
  EXPECT_TRUE(leaves(none).empty());

  Selection refused;
  // The constructor stands outside the expectation and so has to accept a refused member;
  // RefusedLabel is due when the walk runs.
  refused[{"de", 1}] = {"", std::string("label refused")};
  LeafWalker refusing(path, refused);
  EXPECT_THROW(leaves(refusing), RefusedLabel);

  Selection not_object;
  not_object[{"v", 1}] = {"v", std::nullopt};
  LeafWalker scalar(path, not_object);
  // These 41 characters are exactly the sentence, so the offset that walk_error appends is not
  // compared.
  EXPECT_EQ(walk_error(scalar).substr(0, 41), "Selected locale root is not a JSON object");
}

TEST_F(JsonI18nFiles, NestingLimitCountsTheWalkedObject) {
  // Depth adds up as the root, the given levels and the inner object: 1 + 254 + 1 = 256 passes and
  // 1 + 255 + 1 = 257 fails.
  auto nested = [](int levels, const std::string& inner) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{\"k\": ";
    s += inner;
    for (int i = 0; i < levels; ++i) s += "}";
    return "{\"r\": " + s + "}";
  };
  // 255 levels below the root, the deepest holding a string: walked.
  LeafWalker ok(write("ok.json", nested(254, "{\"s\": \"deep\"}")));
  EXPECT_EQ(leaves(ok).size(), 1u);
  // One more level fails, also for an empty object.
  LeafWalker deep(write("deep.json", nested(255, "{}")));
  // The 50 characters end after the first digit of the offset. The innermost brace stands at byte
  // 6 + 255 * 6 = 1536, hence the 1.
  EXPECT_EQ(walk_error(deep).substr(0, 50), "JSON nesting exceeds the 256-level safety limit @1");
  // A million brackets inside a skipped array: refused without deep recursion.
  LeafWalker arrays(write("arr.json", "{\"a\": " + std::string(1000000, '[') + "}"));
  EXPECT_NE(walk_error(arrays).find("JSON nesting exceeds"), std::string::npos);
}

TEST_F(JsonI18nFiles, MalformedFilesFailWithTheReadersMessage) {
  // Offsets count bytes from 0. A missing member name points at the brace found in its place, byte
  // 10, but a wrong separator points one past the character found: the second opening quote stands
  // at 10 and the error says 11. Input that stops early gives the file's length, here 8 and 15.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": "x",})", "Expected a JSON object member name @10"},
      {R"({"a": "x" "b": "y"})", "Expected ',' or '}' in JSON object @11"},
      {R"({"a": "x"} {})", "Extra data after the top-level JSON object @11"},
      {R"({"a": [01]})", "Leading zero in JSON number @8"},
      {R"({"a": "x)", "Unterminated JSON string @8"},
      {R"({"a": {"b": "x")", "Unexpected end of JSON input @15"},
      {R"({"a" "x"})", "Expected , got  @6"},
  };
  for (const auto& [text, message] : cases) {
    LeafWalker walker(write("bad.json", text));
    EXPECT_EQ(walk_error(walker), message) << text;
  }
  // Blank and empty files belong here too: without an opening brace the error is NotObjectRoot,
  // whatever else the root may be.
  for (const std::string text : {"", "  ", "[]", "\"s\"", "12"}) {
    LeafWalker walker(write("root.json", text));
    EXPECT_THROW(leaves(walker), NotObjectRoot) << text;
  }
  // The file holds a raw tab inside the string, and the next one a backslash before q. Both
  // strings have a proper end, so the fault lies in decoding them and not in the structure around
  // them.
  LeafWalker control(write("c.json", "{\"a\": \"x\ty\"}"));
  EXPECT_THROW(leaves(control), UndecodableString);
  LeafWalker escape(write("e.json", "{\"a\": \"\\q\"}"));
  EXPECT_THROW(leaves(escape), UndecodableString);
  // Constructing the walker on a missing path must not throw, since it stands outside the
  // expectation; the OsError has to come from the walk.
  LeafWalker missing((dir_ / "missing.json").string());
  EXPECT_THROW(leaves(missing), varnu::probes::OsError);
}

TEST_F(JsonI18nFiles, InvalidUtf8IsReportedWithItsByteOffsetAndLine) {
  // Line feeds far before the bad bytes lie in blocks already read and dropped.
  std::string far = "{";
  for (int i = 0; i < 20000; ++i) far += "\"k" + std::to_string(i) + "\": \"v\",\n";
  // Taken before the next line appends its text: the name, colon, space and opening quote are six
  // bytes, and the bad byte follows them.
  const std::uint64_t far_offset = far.size() + 6;
  far += "\"a\": \"\xff\"}";
  const std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>> cases = {
      {"{\"a\": \"\xff\"}", "invalid start byte", 7, 1},
      {"{\"a\": \"\xc3(\"}", "invalid continuation byte", 7, 1},
      {"{\"a\": \"x\"}\xe2\x82", "unexpected end of data", 10, 1},
      {"{\"a\": \"\xed\xa0\x80\"}", "invalid continuation byte", 7, 1},
      {"\xef\xbb\xbf{\r\n\n\"a\":\n \"\xff\"}", "invalid start byte", 14, 4},
      {far, "invalid start byte", far_offset, 20001},
  };
  for (const auto& [bytes, reason, offset, line] : cases) {
    LeafWalker walker(write("u.json", bytes));
    try {
      leaves(walker);
      ADD_FAILURE() << "no error";
    } catch (const InvalidUtf8& e) {
      EXPECT_EQ(std::string(e.reason), reason);
      // start and end are positions within e.bytes; adding base turns them into offsets in the
      // file.
      EXPECT_EQ(e.base + e.start, offset);
      EXPECT_EQ(e.line, line) << offset;
      EXPECT_LT(e.start, e.end);
      EXPECT_LE(e.end, e.bytes.size());
    }
  }
}

TEST_F(JsonI18nFiles, TextAcrossBlockBoundariesIsWhole) {
  // Multi-byte characters and long strings straddle every read block and chunk.
  std::string big = "{";
  std::string expected_text;
  for (int i = 0; i < 3000; ++i) {
    // The run of x grows from 0 to 60 and starts over, so the two-, three- and four-byte
    // characters after it keep shifting against any fixed block size.
    const std::string text = std::string(i % 61, 'x') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": \"" + text + "\"";
    expected_text += text;
  }
  big += ", \"long\": \"" + std::string(200000, 'y') + "\"}";
  LeafWalker walker(write("big.json", big));
  std::string all;
  std::size_t n = 0;
  while (walker.next()) {
    if (n++ < 3000) all += walker.text();
    else EXPECT_EQ(walker.text().size(), 200000u);
  }
  EXPECT_EQ(n, 3001u);
  EXPECT_EQ(all, expected_text);
}

TEST_F(JsonI18nFiles, LocaleRootsKeepTheLastOccurrenceOfEachName) {
  // Results read locale/member/occurrence. Only members of the root that hold an object and whose
  // name normalizes to a known tag are listed. If the last "en" is a string, the locale is dropped
  // even though an earlier one was an object. Occurrences are counted per spelling: after "en_US",
  // the name "en-US" is still number 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", ""},
      {R"({"en": {"a": "x"}, "fr": {"a": "y"}, "version": "2"})", "en/en/1 fr/fr/1"},
      {R"({"en": {}, "en": {}})", "en/en/2"},
      {R"({"en": {}, "en": "text"})", ""},
      {R"({"en_US": {}, "fr": {}, "en-US": {}})", "en-US/en-US/1 fr/fr/1"},
      {R"({"messages": {}, "xx": {}, "id": "str", "zh_hant_tw": {}})", "zh-Hant-TW/zh_hant_tw/1"},
      {R"({"id": {"en": {}}})", "id/id/1"},
  };
  for (const auto& [text, expected] : cases) {
    std::string got;
    for (const auto& root : inspect_locale_roots(write("r.json", text), tags())) {
      got += (got.empty() ? "" : " ") + root.locale + "/" + root.member_name + "/" +
             std::to_string(root.occurrence);
    }
    EXPECT_EQ(got, expected) << text;
  }
  EXPECT_THROW(inspect_locale_roots(write("r.json", "[]"), tags()), NotObjectRoot);
  try {
    // The root "en" is complete before the trailing comma, so this holds only if the listing reads
    // on to the end of the file instead of stopping at the locales found.
    inspect_locale_roots(write("r.json", R"({"en": {"a": "x"},})"), tags());
    ADD_FAILURE();
  } catch (const varnu::json::StreamError& e) {
    EXPECT_EQ(e.offset(), 18u);  // the closing brace
  }
}

TEST(JsonI18nLanguageTags, CanonicalFormsOfHeaders) {
  // The language comes out in lower case, a four-letter script capitalized and a two-letter region
  // in upper case, with underscores turned into hyphens. An empty result means refused: an
  // unlisted language, an empty subtag, or one of 1 or 9 characters. A space before U+FEFF is
  // stripped, but one after it is not.
  const std::vector<std::pair<std::u32string, std::string>> cases = {
      {U"en_us", "en-US"},   {U" \uFEFFzh_hant_tw\n", "zh-Hant-TW"}, {U"es-419", "es-419"},
      {U"EN", "en"},         {U"pt-br-x1", "pt-BR-x1"},             {U"xx", ""},
      {U"e", ""},            {U"engl", ""},                           {U"en-", ""},
      {U"en-a", ""},         {U"en-abcdefghi", ""},                   {U"\uFEFF en", ""},
      {U"en us", ""},        {U"IS", "is"},                           {U"en_Latn_GB", "en-Latn-GB"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(tags().normalize(value), expected);
}

TEST(JsonI18nPathText, NamesAreJsonStringsSeparatedByCommaSpace) {
  EXPECT_EQ(path_text({"menu", "file", "open"}), R"(["menu", "file", "open"])");
  EXPECT_EQ(path_text({"q\"b\\", "\n\x01", "\xC3\xA9"}),
            "[\"q\\\"b\\\\\", \"\\n\\u0001\", \"\xC3\xA9\"]");
}

TEST(JsonI18nPathText, EscapesAreFoundAnywhereInLongNames) {
  // Long names are scanned eight bytes at a time: a byte to escape in any lane, or in the tail.
  EXPECT_EQ(path_text({"section_0", "message_12345678"}), R"(["section_0", "message_12345678"])");
  // The quote stands at index 11, inside the second group of eight, the tab at 15, its last byte,
  // and the backslash at 16, in the tail.
  EXPECT_EQ(path_text({"abcdefghijk\"l", "0123456789abcdef\\", "tab after eight\tx"}),
            R"(["abcdefghijk\"l", "0123456789abcdef\\", "tab after eight\tx"])");
  EXPECT_EQ(path_text({"\xC3\xA9t\xC3\xA9 long enough \x1f"}), "[\"\xC3\xA9t\xC3\xA9 long enough \\u001f\"]");
}

TEST(JsonI18nPathText, SuccessivePathsReuseNoStaleParents) {
  // Each path as path_text writes it alone, whatever came before: same parents, a parent
  // renamed, deeper, shallower, the root itself, parents that need escapes; from a first path
  // of one name and of two.
  const std::vector<std::vector<std::string>> walk = {
      {"first"}, {"menu", "open"}, {"menu", "close"}, {"menus", "close"}, {"menu", "file", "open"},
      {"menu", "file", "save"}, {"menu"}, {"top"}, {}, {"q\"b", "x"}, {"q\"b", "y"},
      {"q\"b", "y", "z"}, {"menu", "open"},
  };
  for (std::size_t start = 0; start < 2; ++start) {
    // PathTexts carries what it learned from one path to the next, so it lives through the inner
    // loop and is made anew for each start.
    PathTexts texts;
    for (std::size_t i = start; i < walk.size(); ++i) {
      const auto& path = walk[i];
      std::string out = "before:";
      texts.append(out, path);
      EXPECT_EQ(out, "before:" + path_text(path));
    }
  }
}

TEST(JsonI18nDecodeString, EscapesAndControlsAreFoundPastTheFirstWord) {
  // The input includes its quotes; an expectation of none means decode_string returns false. Eight
  // bytes of two-byte letters in a row must not be taken for controls, while a raw 0x01 or 0x1f
  // far into the text must still be found.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"("plain text longer than a word")", "plain text longer than a word"},
      {R"("0123456789\nafter")", "0123456789\nafter"},
      {R"("01234567\u00e9\t")", "01234567\xC3\xA9\t"},
      {"\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 ok\"", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 ok"},
      {"\"012345678901\x01raw\"", std::nullopt},
      {"\"01234567\x1f\"", std::nullopt},
      {R"("0123456789\q")", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    std::string out = "stale";
    const bool decoded = decode_string(raw, out);
    EXPECT_EQ(decoded, expected.has_value()) << raw;
    if (expected) EXPECT_EQ(out, *expected) << raw;
  }
}

TEST_F(JsonI18nFiles, KeysRepeatAfterManyOthersAndAcrossScopes) {
  // Many keys logged unseen before any repeats: a repeat of an early, a middle and a late one,
  // and of one logged before another scope began, is found.
  KeyIndex index(dir_.string());
  constexpr int kKeys = 200000;
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(index.unique_key("source", "k" + std::to_string(i)), "k" + std::to_string(i));
  EXPECT_EQ(index.unique_key("other", "k0"), "k0");
  // The picks lie at both ends, on either side of 65536 and in between. Each key is asked for
  // twice, since the second repeat has to continue from #2 to #3.
  for (const int i : {0, 1, 65535, 65536, 100000, kKeys - 1}) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(index.unique_key("source", key), key + "#2") << i;
    EXPECT_EQ(index.unique_key("source", key), key + "#3") << i;
  }
  EXPECT_EQ(index.unique_key("other", "k0"), "k0#2");
  EXPECT_EQ(index.unique_key("other", "k1"), "k1");
}

TEST_F(JsonI18nFiles, KeysRepeatWithRunningSuffixesPerScope) {
  KeyIndex index(dir_.string());
  // The literal "a#2" takes that key before "a" repeats, so the second "a" skips to a#3 and the
  // third gets a#4. The next number for "a" is then 5.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"a", "a"}, {"a#2", "a#2"}, {"a", "a#3"}, {"a", "a#4"}, {"b", "b"}, {"a.b", "a.b"},
  };
  for (const auto& [flat, key] : steps) EXPECT_EQ(index.unique_key("source", flat), key);
  EXPECT_EQ(index.next_suffix("source", "a"), 5);
  // Another scope counts on its own.
  EXPECT_EQ(index.unique_key("target:de", "a"), "a");
  EXPECT_EQ(index.unique_key("target:de", "a"), "a#2");

  // A literal member that spells a later suffix is skipped for good.
  const std::string source = write(
      "s.json", R"({"a": "1", "a#2": "2", "a": "3", "a": {"b": "4"}, "a.b": "5"})");
  const std::string de = write("de.json", R"({"a": "D1", "a": "D3", "a.b": "D4"})");
  KeyIndex fresh(dir_.string());
  // Numbered on its own, this file gives a = D1, a#2 = D3 and a.b = D4.
  fresh.add_target_file("de", de);
  // Loaded twice: the second file is numbered from 2 again and replaces equal keys.
  fresh.add_target_file("de", write("de2.json", R"({"a": "E1"})"));
  SourceCursor cursor(fresh, source, std::nullopt);
  std::vector<std::string> got;
  while (cursor.next()) {
    std::string line = cursor.key() + "=" + cursor.leaf().text();
    for (const auto& [locale, text] : fresh.targets_for(cursor.key())) line += " " + locale + ":" + text;
    got.push_back(line);
  }
  // The source's literal a#2 meets D3, the second "a" of the target file. The nested a, b flattens
  // to a.b and takes that key, so the literal "a.b" after it becomes a.b#2 and finds no target.
  EXPECT_EQ(got, (std::vector<std::string>{"a=1 de:E1", "a#2=2 de:D3", "a#3=3", "a.b=4 de:D4",
                                           "a.b#2=5"}));
  EXPECT_TRUE(fresh.targets_for("zzz").empty());
}

TEST_F(JsonI18nFiles, RepeatsFarApartAreFoundAmongManyKeys) {
  // New keys wait in the log; a repeat must still find the first occurrence.
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += "\"k" + std::to_string(i) + "\": \"v\",";
  text += "\"k0\": \"again\", \"k19999\": \"again\", \"k0\": \"third\"}";
  KeyIndex index(dir_.string());
  SourceCursor cursor(index, write("many.json", text), std::nullopt);
  std::vector<std::string> tail;
  while (cursor.next()) {
    if (cursor.leaf().text() != "v") tail.push_back(cursor.key());
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"k0#2", "k19999#2", "k0#3"}));
  // Copied before close(), after which directory() is empty.
  const fs::path own = index.directory();
  ASSERT_TRUE(fs::exists(own / (std::string(kIndexDatabaseName) + "-keys")));
  index.close();
  EXPECT_FALSE(fs::exists(own));
}

TEST_F(JsonI18nFiles, TheIndexOwnsADirectoryRemovedOnEveryExit) {
  const std::string source = write("s.json", R"({"a": "1", "a": "2"})");
  // The first member is complete and the second lacks its value, so the load fails after it has
  // met a usable leaf.
  const std::string bad = write("bad.json", R"({"a": "1", "b": })");
  const std::vector<std::pair<const char*, std::function<void(KeyIndex&)>>> ways = {
      {"closed", [](KeyIndex& index) { index.close(); }},
      {"closed twice", [](KeyIndex& index) { index.close(); index.close(); }},
      {"dropped open", [](KeyIndex&) {}},
      {"dropped after a failed load",
       [&](KeyIndex& index) { EXPECT_THROW(index.add_target_file("de", bad), WalkError); }},
  };
  std::vector<fs::path> seen;
  for (const auto& [way, end] : ways) {
    {
      KeyIndex index(dir_.string());
      const fs::path own = index.directory();
      seen.push_back(own);
      EXPECT_EQ(own.parent_path(), dir_) << way;
      EXPECT_EQ(own.filename().string().rfind(kIndexDirectoryPrefix, 0), 0u) << own;
      EXPECT_TRUE(fs::exists(own / kIndexDatabaseName)) << way;
      // Keys are handed out before the index ends, so there is something to remove. The cursor is
      // still alive when close() runs and is destroyed before the index at the end of the block.
      SourceCursor cursor(index, source, std::nullopt);
      while (cursor.next()) {
      }
      end(index);
      if (!index.is_open()) {
        EXPECT_TRUE(index.directory().empty()) << way;
      }
    }
    EXPECT_FALSE(fs::exists(seen.back())) << way;
  }
  // A fresh directory each time.
  std::sort(seen.begin(), seen.end());
  // unique only drops neighbours that are equal, hence the sort; it returns the end exactly when
  // no directory name came twice.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST_F(JsonI18nFiles, AnIndexUnderAMissingRootNamesTheRoot) {
  const std::string root = (dir_ / "missing").string();
  try {
    KeyIndex index(root);
    ADD_FAILURE() << "an index was made under a missing root";
  } catch (const varnu::probes::OsError& e) {
    // The error names the root the caller gave, not the name of a directory that was to be made
    // below it.
    EXPECT_EQ(e.filename(), root);
    EXPECT_EQ(e.errno_value(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(JsonI18nFiles, MultilingualTargetsAreKeyedBelowTheirMember) {
  const std::string path = write(
      "m.json", R"({"en": {"hi": "Hello", "hi": "Twice"}, "de": {"hi": "Hallo", "hi": "Zwei"},)"
                R"( "fr": {"hi": "Salut"}})");
  KeyIndex index(dir_.string());
  Selection targets;
  targets[{"de", 1}] = {"de", std::nullopt};
  targets[{"fr", 1}] = {"fr", std::nullopt};
  index.add_multilingual_targets(path, targets, {"de", "fr"});
  Selection source;
  source[{"en", 1}] = {"en", std::nullopt};
  SourceCursor cursor(index, path, source);
  std::vector<std::string> got;
  while (cursor.next()) {
    std::string line = cursor.key();
    for (const auto& [locale, text] : index.targets_for(cursor.key())) line += " " + locale + ":" + text;
    got.push_back(line);
  }
  // Keys start below the locale member, so "hi" of de and fr meets "hi" of en. Repeats count per
  // locale: de has a second "hi" and fr has not, which leaves hi#2 with one target.
  EXPECT_EQ(got, (std::vector<std::string>{"hi de:Hallo fr:Salut", "hi#2 de:Zwei"}));
}

namespace {

// How a walk went: its leaves, then its error ("" when it ended cleanly).
struct Outcome {
  LeafList leaves;
  std::string error;
};

Outcome walk_outcome(LeafWalker& walker) {
  Outcome out;
  // The outcome is declared outside the try, so leaves handed out before an error survive it. The
  // handlers that add an offset stand before the general one, because the first match is taken.
  try {
    while (walker.next()) out.leaves.emplace_back(walker.label(), joined(walker.path()), walker.text());
  } catch (const varnu::json::StreamError& e) {
    for (const auto& piece : e.message()) {
      out.error += piece.text;
      // Quoted characters are written as code points, a quote as <34>, so that two readers quoting
      // different characters are told apart.
      for (const char32_t c : piece.quoted) out.error += "<" + std::to_string(c) + ">";
    }
    out.error += " @" + std::to_string(e.offset());
  } catch (const InvalidUtf8& e) {
    out.error = std::string(e.what()) + " @" + std::to_string(e.base + e.start);
  } catch (const varnu::Error& e) {
    out.error = e.what();
  }
  return out;
}

// The walk of a file by its bytes against the walk of the exact reader alone. Leaves before an
// undecodable byte may differ in number (the exact reader decodes ahead), never in content.
void expect_same_walk(const std::string& path, const std::optional<Selection>& selection) {
  LeafWalker bytes = selection ? LeafWalker(path, *selection) : LeafWalker(path);
  LeafWalker exact(std::make_unique<FileSource>(path), selection);
  const Outcome a = walk_outcome(bytes), b = walk_outcome(exact);
  ASSERT_EQ(a.error, b.error) << path;
  // The size check has to come first: std::equal reads as many leaves from a as b has. Failing
  // here returns from this helper only.
  ASSERT_GE(a.leaves.size(), b.leaves.size());
  ASSERT_TRUE(std::equal(b.leaves.begin(), b.leaves.end(), a.leaves.begin()));
  if (a.error.find("invalid UTF-8") == std::string::npos) {
    ASSERT_EQ(a.leaves, b.leaves);
  }
}

// The locale roots of a file, by the bytes or by the exact reader, as text; or the error met.
std::string roots_or_error(const std::string& path, bool bytes) {
  std::string out;
  try {
    // Declared outside the loop because the exact reader's source has to outlive the call that
    // reads it; it stays empty for the walk by bytes.
    std::optional<FileSource> source;
    if (!bytes) source.emplace(path);
    for (const auto& r : bytes ? inspect_locale_roots(path, tags()) : inspect_locale_roots(*source, tags())) {
      out += r.locale + r.member_name + ";";
    }
  } catch (const std::exception& e) {
    out = e.what();
  }
  return out;
}

}  // namespace

TEST_F(JsonI18nFiles, ByteWalksMatchTheExactReaderOnMutatedFiles) {
  const std::vector<std::string> seeds = {
      "\xEF\xBB\xBF{\"en\": {\"a\": \"x\\u00e9\\n\", \"b\": {\"c\": \"\xC3\xA9\xF0\x9F\x98\x80\", "
      "\"n\": [1.5e3, -0, true, {\"d\": \"y\"}], \"z\": null}}, \"de\": {\"a\": \"z\"}, \"de\": {}}",
      "{\"a\": \"x\", \"a\": \"\\ud83d\\ude00\\ud800\", \"a.b\": {\"\": \"\"}, \"x\": false}\n",
  };
  const std::vector<std::string> tokens = {"\"", "\\", "{", "}", "[", "]", ",", ":", " ", "\x0b",
                                           "\xC2\x85", "\xC3", "\xED\xA0\x80", "\x01", "0", "-",
                                           "e", "\\u12", "\xEF\xBB\xBF", "\xF4\x90\x80\x80"};
  Selection selection;
  selection[{"en", 1}] = {"en", std::nullopt};
  selection[{"de", 2}] = {"de", std::nullopt};
  // A fixed seed gives the same sequence of files on each run, so a failing round can be repeated.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seeds[rng() % seeds.size()];
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      // The position may equal the size: inserting there appends, erasing removes nothing, and
      // cutting at 0 leaves an empty file.
      const std::size_t at = rng() % (bytes.size() + 1);
      switch (rng() % 3) {
        case 0: bytes.insert(at, tokens[rng() % tokens.size()]); break;
        case 1: bytes.erase(at, 1 + rng() % 3); break;
        default: bytes = bytes.substr(0, at); break;
      }
    }
    const std::string path = write("m.json", bytes);
    expect_same_walk(path, std::nullopt);
    expect_same_walk(path, selection);
    ASSERT_EQ(roots_or_error(path, true), roots_or_error(path, false)) << bytes;
  }
}

// Strings are passed over in wide blocks: a byte that ends or spoils a plain run is met wherever
// it stands, in a block or in the tail after it, in names and texts that are walked and in those
// that are skipped; the bytes then give what the exact reader gives.
TEST_F(JsonI18nFiles, ByteWalksMatchTheExactReaderWhereverAByteStandsInAString) {
  // The length is given because the bytes are data, not text: two end or escape, two are controls,
  // 0x7F is plain, and the last two are not valid UTF-8 where they stand.
  const std::string special("\"\\\x01\x1F\x7F\x80\xC3", 7);
  {
    for (std::size_t size = 1; size <= 40; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        for (const char b : special) {
          std::string s(size, 'a');
          // A quote ends the string early. A backslash takes the byte after it, which is an "a" in
          // the middle but the closing quote when it stands last.
          s[at] = b;
          const std::string path = write(
              "b.json", "{\"en\": {\"" + s + "\": \"" + s + "\"}, \"x" + s + "\": [\"" + s + "\"]}");
          expect_same_walk(path, std::nullopt);
          ASSERT_EQ(roots_or_error(path, true), roots_or_error(path, false))
              << size << " " << at << " " << int(static_cast<unsigned char>(b));
        }
      }
    }
  }
}

TEST_F(JsonI18nFiles, ExactReaderTakesOverAfterManyLeaves) {
  // A fault far into the file: every leaf before it is handed out once, then the exact error.
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\": {\"t\": \"v" + std::to_string(i) + "\"},";
  // Drops the comma after the last member and closes the root, so the object is exactly
  // valid.size() bytes; in the bad file a space follows and the x stands one byte later.
  const std::string valid = text.substr(0, text.size() - 1) + "}";
  LeafWalker ok(write("ok.json", valid + "  \n"));
  EXPECT_EQ(leaves(ok).size(), 5000u);
  LeafWalker bad(write("bad.json", valid + " x"));
  const Outcome out = walk_outcome(bad);
  ASSERT_EQ(out.leaves.size(), 5000u);
  EXPECT_EQ(std::get<1>(out.leaves[4999]), "k4999|t");
  EXPECT_EQ(out.error, "Extra data after the top-level JSON object @" + std::to_string(valid.size() + 1));
  // A valid file that the bytes leave to the exact reader part-way: nothing lost or repeated.
  const std::string long_text(3 << 19, 'L');
  LeafWalker handed(write("long.json", "{\"a\": \"1\", \"b\": {\"c\": \"" + long_text +
                                           "\"}, \"d\": \"\u00e9\"}"));
  const LeafList all = leaves(handed);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], std::make_tuple(std::string(), std::string("a"), std::string("1")));
  EXPECT_EQ(std::get<2>(all[1]), long_text);
  EXPECT_EQ(all[2], std::make_tuple(std::string(), std::string("d"), std::string("\xC3\xA9")));
}
