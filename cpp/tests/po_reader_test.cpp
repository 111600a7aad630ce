// The PO lexer's literals and read chunks, and the unit-id registry with its spill database.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/formats/po/entry_stream.hpp"
#include "core/formats/po/text.hpp"
#include "core/formats/po/unit_ids.hpp"
#include "core/formats/po/units.hpp"

namespace fs = std::filesystem;
using varnu::po::decode_literal;
using varnu::po::Entry;
using varnu::po::EntryStream;
using varnu::po::Error;
using varnu::po::ErrorKind;
using varnu::po::IdStorage;
using varnu::po::UnitIdRegistry;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "varnu-po-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string write(const std::string& content) const {
    const auto file = path_ / "in.po";
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  std::size_t spill_directories() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(path_))
      if (e.path().filename().string().rfind(varnu::po::kIdDirectoryPrefix, 0) == 0) ++n;
    return n;
  }

 private:
  fs::path path_;
};

std::vector<Entry> read_all(const std::string& file) {
  EntryStream stream(file);
  std::vector<Entry> out;
  Entry e;
  while (stream.next(e)) out.push_back(e);
  return out;
}

ErrorKind error_of(const std::string& literal) {
  try {
    decode_literal(literal);
  } catch (const Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << literal << " decoded";
  return ErrorKind::kOs;
}

}  // namespace

TEST(PoLexer, LiteralsDecodeEscapesAsBytesOfUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\x41\x0041")", "AA"},
      {R"("\1012\0")", std::string("A2\0", 3)},
      {R"("caf\303\251")", "caf\xC3\xA9"},
      {R"("\xf0\x9f\x98\x80")", "\xF0\x9F\x98\x80"},
      {R"("\q\u00e9\X41")", "qu00e9X41"},
      {"\"a\\\xC3\xA9\"", "a\xC3\xA9"},  // a backslash before a character of several bytes
      // Several literals on one line are joined, as continuation lines are.
      {R"("one" "two")", "onetwo"},
      {"\"a\"\t\"\"  \"\\\"b\"", "a\"b"},
  };
  for (const auto& [literal, text] : cases) EXPECT_EQ(decode_literal(literal), text) << literal;
  const std::vector<std::pair<std::string, ErrorKind>> errors = {
      {"\"", ErrorKind::kInvalidLiteral},
      {"\"a\" b", ErrorKind::kInvalidLiteral},
      {"\"a\"b\"", ErrorKind::kInvalidLiteral},
      {"\"a\" \"", ErrorKind::kInvalidLiteral},
      {R"("a\")", ErrorKind::kEscapePrefix},
      {R"("a" "b\")", ErrorKind::kEscapePrefix},
      {R"("\xg")", ErrorKind::kHexWithoutDigits},
      {R"("\x4142")", ErrorKind::kEscapeRange},
      {R"("\777")", ErrorKind::kEscapeRange},
      {"\"\\x" + std::string(5000, 'f') + "\"", ErrorKind::kEscapeRange},
      {R"("\303")", ErrorKind::kEscapedUtf8},
      {"\"\\303\xC2\xA9\"", ErrorKind::kEscapedUtf8},
      {R"("\355\240\200")", ErrorKind::kEscapedUtf8},  // a surrogate is not UTF-8
  };
  for (const auto& [literal, kind] : errors) EXPECT_EQ(error_of(literal), kind) << literal;
}

// Escapes and literal ends are found eight bytes at a time: every offset within a word counts.
TEST(PoLexer, EscapesAndLiteralEndsAtEveryOffset) {
  for (std::size_t before = 0; before < 20; ++before) {
    for (std::size_t after = 0; after < 20; ++after) {
      const std::string a(before, 'a'), b(after, 'b');
      EXPECT_EQ(decode_literal("\"" + a + "\\n" + b + "\""), a + "\n" + b) << before << " " << after;
      EXPECT_EQ(decode_literal("\"" + a + "\" \"" + b + "\""), a + b) << before << " " << after;
      EXPECT_EQ(decode_literal("\"" + a + "\\303\\251" + b + "\""), a + "\xC3\xA9" + b);
    }
  }
}

// Where strict UTF-8 first goes wrong, and how far its bad sequence looks valid, against the
// table of well-formed byte sequences: random strings of the bytes at the edges of that table,
// and valid text of every sequence length at each offset in an eight-byte word.
TEST(PoText, Utf8FaultsMatchTheTableOfWellFormedSequences) {
  const auto expected = [](const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
      const unsigned char b = s[i];
      std::size_t len = 1;
      unsigned char lo = 0x80, hi = 0xBF;
      if (b < 0x80) {
        ++i;
        continue;
      } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
      } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
      } else {
        return std::pair{i, i + 1};
      }
      for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) return std::pair{i, n};
        const unsigned char c = s[i + k];
        const bool ok = k == 1 ? c >= lo && c <= hi : c >= 0x80 && c <= 0xBF;
        if (!ok) return std::pair{i, i + k};
      }
      i += len;
    }
    return std::pair{n, n};
  };
  const unsigned char edges[] = {'a', ' ', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 40, 'x');
    for (auto& c : text) c = static_cast<char>(random() % 3 == 0 ? 'a' + random() % 26 : edges[random() % sizeof edges]);
    texts.push_back(text);
  }
  for (const char* c : {"\xC3\xA9", "\xE4\x85\x82", "\xF0\x9F\x98\x80"}) {
    for (std::size_t before = 0; before < 17; ++before) {
      texts.push_back(std::string(before, 'a') + c + "bcdefghij");
      texts.push_back(std::string(before, 'a') + c + c + c);
      texts.push_back(std::string(before, 'a') + std::string(c).substr(0, std::strlen(c) - 1));
    }
  }
  for (const auto& text : texts) {
    std::size_t end = 0;
    const std::size_t at = varnu::po::utf8_fault(text, &end);
    const auto [want_at, want_end] = expected(text);
    ASSERT_EQ(at, want_at) << ::testing::PrintToString(text);
    if (at != text.size()) ASSERT_EQ(end, want_end) << ::testing::PrintToString(text);
    ASSERT_EQ(varnu::po::valid_utf8(text), want_at == text.size());
  }
}

TEST(PoLexer, LinesAcrossReadChunksReadWhole) {
  TempDir dir;
  std::mt19937 rng(7);
  std::string content;
  std::vector<std::string> expected;
  // Lengths around the 64 KiB read chunk, so line ends fall on every side of a boundary.
  for (int i = 0; i < 60; ++i) {
    std::string text(65536 - 40 + rng() % 80, static_cast<char>('a' + i % 26));
    expected.push_back(text);
    content += "msgid \"" + text + "\"\r\n" + (i % 3 ? "\n" : "\r\n");
  }
  const auto entries = read_all(dir.write(content));
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].msgid, expected[i]);
}

TEST(PoLexer, AnErrorEndsTheStream) {
  TempDir dir;
  EntryStream stream(dir.write("msgid \"a\"\n\nmsgid \"b\n\nmsgid \"c\"\n"));
  Entry e;
  ASSERT_TRUE(stream.next(e));
  EXPECT_THROW(stream.next(e), Error);
  EXPECT_FALSE(stream.next(e));
}

// Errors of a stream name the physical line it was reading.
std::pair<ErrorKind, std::size_t> stream_error(const TempDir& dir, const std::string& content) {
  try {
    read_all(dir.write(content));
  } catch (const Error& e) {
    return {e.kind(), e.line()};
  }
  ADD_FAILURE() << content << " read";
  return {ErrorKind::kOs, 0};
}

TEST(PoLexer, CarriageReturnsEndLinesOnlyBeforeALineFeed) {
  TempDir dir;
  const std::vector<std::tuple<std::string, ErrorKind, std::size_t>> refused = {
      {"msgid \"a\"\rmsgstr \"b\"\r", ErrorKind::kBareCarriageReturn, 1},
      {"msgid \"a\"\r\nmsgstr \"b\"\r\n\r\nmsgid \"c\"\rmsgstr \"\"\r\n", ErrorKind::kBareCarriageReturn, 4},
      {"msgid \"a\"\nmsgstr \"b\rc\"\n", ErrorKind::kBareCarriageReturn, 2},
      {"#\r\n\r\n\rmsgid \"a\"\n", ErrorKind::kBareCarriageReturn, 3},
      {"msgid \"a\"\n\nmsgid \"\\303\"\n", ErrorKind::kEscapedUtf8, 3},
      {"msgid \"a\"\n#\n#\nmsgstr \"\xFF\"\n", ErrorKind::kInvalidUtf8, 4},
  };
  for (const auto& [content, kind, line] : refused)
    EXPECT_EQ(stream_error(dir, content), std::make_pair(kind, line)) << content;
  // CR LF, LF and a last CR with no LF after it all end lines.
  const auto entries = read_all(dir.write("msgid \"a\"\r\nmsgstr \"b\"\n\nmsgid \"c\"\r"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msgstr, "b");
  EXPECT_EQ(entries[1].msgid, "c");
}

TEST(PoLexer, CarriageReturnsAreFoundAcrossReadChunks) {
  TempDir dir;
  std::string content;
  std::size_t lines = 0;
  for (; content.size() < 3 * 65536; lines += 2) content += "msgid \"" + std::string(97, 'x') + "\"\r\n\r\n";
  const auto entries = read_all(dir.write(content));
  EXPECT_EQ(entries.size(), lines / 2);
  content += "msgid \"late\"\rmsgstr \"\"\n";
  EXPECT_EQ(stream_error(dir, content), std::make_pair(ErrorKind::kBareCarriageReturn, lines + 1));
}

TEST(PoLexer, NotUtf8NamesTheDeclaredCharset) {
  TempDir dir;
  const std::string header =
      "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=ISO-8859-1\\n\"\n\nmsgid \"caf\xE9\"\n";
  try {
    read_all(dir.write(header));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kInvalidUtf8);
    EXPECT_EQ(e.detail(), "ISO-8859-1");
    EXPECT_EQ(e.line(), 5u);
  }
}

TEST(PoLexer, MissingFileIsAnOsError) {
  try {
    EntryStream stream("/nonexistent/dir/x.po");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kOs);
    EXPECT_EQ(e.errno_value(), ENOENT);
  }
}

TEST(PoUnitIds, RepeatsGetCounters) {
  TempDir dir;
  for (const auto storage : {IdStorage::kSpill, IdStorage::kMemory}) {
    UnitIdRegistry ids(dir.path().string(), storage);
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"a", "a"}, {"a", "a#2"}, {"a", "a#3"}, {"b#2", "b#2"}, {"b", "b"},
        {"b", "b#3"}, {"b#2", "b#2#2"}, {"", ""}, {"", "#2"},
    };
    for (const auto& [preferred, id] : calls) EXPECT_EQ(ids.unique(preferred), id) << preferred;
    EXPECT_FALSE(ids.spilled());
  }
}

TEST(PoUnitIds, SpillsPastTheCountAndKeepsCounters) {
  TempDir dir;
  {
    UnitIdRegistry ids(dir.path().string());
    EXPECT_EQ(ids.unique("x"), "x");
    EXPECT_EQ(ids.unique("x"), "x#2");
    for (int i = 0; i < 4094; ++i) ids.unique("id" + std::to_string(i));
    // 4096 ids are in memory now; a repeat does not move them.
    EXPECT_EQ(ids.unique("id7"), "id7#2");
    EXPECT_TRUE(ids.spilled());  // "id7#2" was the 4097th new id
    EXPECT_TRUE(fs::exists(fs::path(ids.directory()) / varnu::po::kIdDatabaseName));
    EXPECT_EQ(ids.unique("x"), "x#3");
    EXPECT_EQ(ids.unique("id7"), "id7#3");
    EXPECT_EQ(ids.unique("fresh"), "fresh");
    EXPECT_EQ(dir.spill_directories(), 1u);
    ids.release();
    EXPECT_EQ(dir.spill_directories(), 0u);
    EXPECT_EQ(ids.unique("x"), "x");  // released: empty and in memory again
  }
  {
    UnitIdRegistry ids(dir.path().string());
    for (int i = 0; i < 4096; ++i) ids.unique(std::to_string(i));
    EXPECT_FALSE(ids.spilled());
    ids.unique("one more");
    EXPECT_TRUE(ids.spilled());
  }
  EXPECT_EQ(dir.spill_directories(), 0u);  // the destructor removes it too
}

// Past the move, ids wait in memory and reach the database in batches; the answers must be those
// of the plain algorithm whether a repeated id is still waiting, already written, or was written
// with a counter that moved on while it waited. A registry kept in memory (its table grows many
// times over this run) must answer the same and never spill.
// The answers of the plain algorithm, every id in memory.
class PlainIds {
 public:
  std::string unique(const std::string& preferred) {
    if (ids_.emplace(preferred, 2).second) return preferred;
    while (true) {
      std::string candidate = preferred + "#" + std::to_string(ids_[preferred]++);
      if (ids_.emplace(candidate, 2).second) return candidate;
    }
  }

 private:
  std::unordered_map<std::string, std::uint64_t> ids_;
};

class PoUnitIdStorage : public ::testing::TestWithParam<IdStorage> {};

TEST_P(PoUnitIdStorage, AnswersMatchThePlainAlgorithm) {
  TempDir dir;
  UnitIdRegistry ids(dir.path().string(), GetParam());
  PlainIds expected;
  std::mt19937 random(7);
  std::vector<std::string> seen;
  for (int i = 0; i < 30000; ++i) {
    std::string preferred;
    const auto pick = random() % 10;
    if (pick < 6 || seen.empty()) {
      preferred = "u" + std::to_string(i);
    } else if (pick < 8) {
      preferred = seen[seen.size() - 1 - random() % std::min<std::size_t>(seen.size(), 50)];  // waiting
    } else {
      preferred = seen[random() % seen.size()];  // most likely written already
    }
    const std::string id = ids.unique(preferred);
    ASSERT_EQ(id, expected.unique(preferred)) << "call " << i;
    seen.push_back(random() % 2 ? preferred : id);
  }
  EXPECT_EQ(ids.spilled(), GetParam() == IdStorage::kSpill);
  EXPECT_EQ(dir.spill_directories(), GetParam() == IdStorage::kSpill ? 1u : 0u);
}

// The numbering's "po-" ids are held as runs of numbers, not as texts: a msgid that spells one of
// them, before or after the numbering reached it, and repeats of either, must get the answers of
// the plain algorithm, across the move to the database too. Spellings that are not the canonical
// number ("po-01", "po-+1") are other ids.
TEST_P(PoUnitIdStorage, NumberedIdsAnswerAsTheirTexts) {
  TempDir dir;
  UnitIdRegistry ids(dir.path().string(), GetParam());
  PlainIds expected;
  std::mt19937 random(11);
  std::uint64_t number = 0;
  for (int i = 0; i < 30000; ++i) {
    const auto pick = random() % 20;
    std::string preferred;
    std::string id;
    if (pick < 12) {
      // Numbers mostly in runs, with gaps now and then.
      number += random() % 8 == 0 ? 2 + random() % 5 : 1;
      preferred = "po-" + std::to_string(number);
      id = ids.unique_numbered(number);
    } else {
      // Ahead of the numbering, or behind it.
      const std::uint64_t back = random() % 40;
      const std::uint64_t near = number + 10 > back ? number + 10 - back : 0;
      const char* const forms[] = {"po-", "po-", "po-", "po-0", "po-+"};
      preferred = forms[random() % 5] + std::to_string(near);
      if (random() % 4 == 0) preferred += "#2";
      id = ids.unique(preferred);
    }
    ASSERT_EQ(id, expected.unique(preferred)) << "call " << i << " for " << preferred;
  }
  EXPECT_EQ(ids.spilled(), GetParam() == IdStorage::kSpill);
  ids.release();
  EXPECT_EQ(ids.unique_numbered(0), "po-0");  // released: nothing is registered any more
  EXPECT_EQ(ids.unique("po-0"), "po-0#2");
}

TEST(PoUnitIds, NumberedIdsOutOfOrderStillAnswerAsTheirTexts) {
  TempDir dir;
  for (const auto storage : {IdStorage::kSpill, IdStorage::kMemory}) {
    UnitIdRegistry ids(dir.path().string(), storage);
    for (int i = 0; i < 4097; ++i) ids.unique("fill" + std::to_string(i));  // past the memory tier
    const std::vector<std::pair<std::uint64_t, std::string>> calls = {
        {5, "po-5"}, {7, "po-7"}, {6, "po-6"}, {5, "po-5#2"}, {7, "po-7#2"}, {5, "po-5#3"},
    };
    for (const auto& [n, id] : calls) EXPECT_EQ(ids.unique_numbered(n), id) << n;
    EXPECT_EQ(ids.unique("po-6"), "po-6#2");
    EXPECT_EQ(ids.unique("po-5#2"), "po-5#2#2");
  }
}

INSTANTIATE_TEST_SUITE_P(BothStorages, PoUnitIdStorage,
                         ::testing::Values(IdStorage::kSpill, IdStorage::kMemory));

TEST(PoUnitIds, SpillsPastTheBytes) {
  TempDir dir;
  UnitIdRegistry exact(dir.path().string());
  exact.unique(std::string(varnu::po::kIdMemoryBytes, 'a'));
  EXPECT_FALSE(exact.spilled());
  EXPECT_EQ(exact.unique(std::string(varnu::po::kIdMemoryBytes, 'a')),
            std::string(varnu::po::kIdMemoryBytes, 'a') + "#2");
  UnitIdRegistry over(dir.path().string());
  over.unique(std::string(varnu::po::kIdMemoryBytes + 1, 'a'));
  EXPECT_TRUE(over.spilled());
}

TEST(PoUnitIds, AFailedSpillLeavesTheMemoryAsItWas) {
  UnitIdRegistry ids("/nonexistent/varnu/root");
  for (int i = 0; i < 4096; ++i) ids.unique(std::to_string(i));
  EXPECT_THROW(ids.unique("new"), varnu::po::RegistryError);
  EXPECT_FALSE(ids.spilled());
  EXPECT_TRUE(ids.directory().empty());
}

TEST(PoUnits, ReleasingTheStreamRemovesTheSpillDirectory) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "msgctxt \"c\"\nmsgid \"m\"\n\n";
  varnu::po::UnitStream units(dir.write(content), varnu::po::Mode::kGettext, dir.path().string());
  Entry header;
  ASSERT_EQ(units.start(header), varnu::po::UnitStream::Start::kNoHeader);
  varnu::po::Unit unit;
  for (int i = 0; i < 4500; ++i) ASSERT_TRUE(units.next(unit));
  EXPECT_EQ(unit.id, "po-4499");
  EXPECT_TRUE(units.registry_spilled());
  EXPECT_EQ(dir.spill_directories(), 1u);
  units.close();
  EXPECT_EQ(dir.spill_directories(), 0u);
}

namespace {

// An entry's fields, for comparing entries whole.
std::string fields_of(const Entry& e) {
  std::string out = "obsolete=" + std::to_string(e.obsolete) + " ctx=" + (e.msgctxt ? "[" + *e.msgctxt + "]" : "none") +
                    " id=[" + e.msgid + "] plural=[" + e.msgid_plural + "] str=[" + e.msgstr + "]";
  for (const auto& [index, text] : e.msgstr_plural) out += " str" + std::to_string(index) + "=[" + text + "]";
  for (const auto& f : e.flags) out += " flag=[" + f + "]";
  for (const auto& c : e.comment_lines) out += " extracted=[" + c + "]";
  for (const auto& c : e.tcomment_lines) out += " comment=[" + c + "]";
  for (const auto& r : e.occurrences) out += " ref=[" + r.path + "|" + r.line + "]";
  for (const auto& p : e.previous) out += " previous=[" + p + "]";
  return out;
}

// Entries of every kind of field; each is read after each, in one stream.
const char* const kEntries[] = {
    "msgid \"plain\"\nmsgstr \"text\"\n",
    "# translator\n#. extracted\n#: a.c:1 b.c\n#, fuzzy, c-format\n#| msgid \"old\"\nmsgctxt \"ctx\"\nmsgid \"rich\"\n"
    "msgstr \"full\"\n",
    "msgid \"\"\n\"continued \"\n\"id\\n\"\nmsgstr \"\"\n\"caf\\303\\251\"\n\"\\t\\\"end\\\"\"\n",
    "msgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"form \"\n\"zero\"\nmsgstr[1] \"\"\n\"form one\"\n",
    "#~ msgid \"gone\"\n#~ \"away\"\n#~ msgstr \"weg\"\n",
    "#~| msgctxt \"was\"\n#~ msgctxt \"\"\n#~ msgid \"obsolete context\"\n#~ msgstr \"x\"\n",
    "msgctxt \"\"\n\"\"\nmsgid \"empty context\"\nmsgstr \"\"\n",
    "msgid \"crlf\"\r\n\"line\"\r\nmsgstr \"ends\"\r\n",
    "msgid \"bare\"\n",
};

}  // namespace

// The lexer reads into the caller's entry again and again, keeping its buffers: every field of
// an entry is as it is where the entry is read alone, whichever entry came before it.
TEST(PoLexer, EachEntryReadsAsAloneAfterAnyOther) {
  TempDir alone_dir, pair_dir;
  for (const char* first : kEntries) {
    const auto before = read_all(alone_dir.write(first));
    ASSERT_EQ(before.size(), 1u) << first;
    for (const char* second : kEntries) {
      const auto alone = read_all(alone_dir.write(second));
      ASSERT_EQ(alone.size(), 1u) << second;
      const auto both = read_all(pair_dir.write(std::string(first) + "\n" + second));
      ASSERT_EQ(both.size(), 2u) << first << second;
      EXPECT_EQ(fields_of(both[0]), fields_of(before[0])) << first << second;
      EXPECT_EQ(fields_of(both[1]), fields_of(alone[0])) << first << second;
    }
  }
}

// Continued strings are decoded line by line into their field, as one literal is.
TEST(PoLexer, ContinuedStringsJoinTheirDecodedLines) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"msgid \"caf\"\n\"\\303\\251\"\n", "id=[caf\xC3\xA9]"},
      {"msgid \"\"\n\"a\\n\"\n\"\\tb\\\"\" \"c\"\n", "id=[a\n\tb\"c]"},
      // A keyword line starts its field anew.
      {"msgid \"a\"\n\"b\"\nmsgid \"c\"\n", "id=[c]"},
      {"msgctxt \"x\"\nmsgctxt \"\"\n\"y\"\nmsgid \"m\"\n", "ctx=[y] id=[m]"},
      {"msgid \"m\"\nmsgid_plural \"p\"\n\"s\"\nmsgstr[1] \"b\"\n\"c\"\nmsgstr[0] \"a\"\nmsgstr[1] \"d\"\n",
       "id=[m] plural=[ps] str=[] str1=[d] str0=[a]"},
      {"msgid \"m\"\nmsgstr \"s\"\n\"t\"\n#, fuzzy\nmsgid \"n\"\n\"o\"\n", "id=[m] plural=[] str=[st]|obsolete=0 ctx=none id=[no] plural=[] str=[] flag=[fuzzy]"},
  };
  for (const auto& [content, expected] : cases) {
    std::string got;
    for (const Entry& e : read_all(dir.write(content))) {
      std::string f = fields_of(e);
      if (!got.empty()) got += "|";
      got += f;
    }
    EXPECT_NE(got.find(expected), std::string::npos) << content << " read as " << got;
  }
  const std::vector<std::tuple<std::string, ErrorKind, std::size_t>> refused = {
      // Each line's escapes make UTF-8 on their own, as gettext reads them.
      {"msgid \"\\303\"\n\"\\251\"\n", ErrorKind::kEscapedUtf8, 1},
      {"msgid \"a\\303\\251\"\n\"b\\303\"\n", ErrorKind::kEscapedUtf8, 2},
      {"msgid \"a\"\nmsgstr \"\"\n\"b\"\n\"\\x\"\n", ErrorKind::kHexWithoutDigits, 4},
      {"msgid \"a\"\n\"b\" c\n", ErrorKind::kInvalidLiteral, 2},
      // Before any field, a bad literal is named rather than its place.
      {"\"a\n", ErrorKind::kInvalidLiteral, 1},
      {"# c\n\"a\"\n", ErrorKind::kContinuationBeforeField, 2},
  };
  for (const auto& [content, kind, line] : refused)
    EXPECT_EQ(stream_error(dir, content), std::make_pair(kind, line)) << content;
}

// Units are mapped from one entry read into again and again: a unit has the fields of its own
// entry only, whichever entry came before it.
TEST(PoUnits, EachUnitMapsAsAloneAfterAnyOther) {
  TempDir alone_dir, pair_dir;
  const auto units_of = [](const TempDir& dir, const std::string& content) {
    varnu::po::UnitStream stream(dir.write(content), varnu::po::Mode::kGettext, dir.path().string());
    Entry header;
    stream.start(header);
    std::vector<std::string> out;
    varnu::po::Unit unit;
    while (stream.next(unit)) {
      std::string f = "source=[" + unit.source_text() + "] target=[" + unit.target.value_or("none") +
                      "] status=" + varnu::po::status_text(unit.status);
      for (const auto& c : unit.comments)
        f += " comment=[" + c.text + "|" + std::to_string(c.extracted) + "|" + c.context_key.value_or("none") + "]";
      const auto& pairs = unit.plural ? unit.plural->extensions : unit.extensions;
      for (const auto& [k, v] : pairs)
        if (k != varnu::po::ExtensionKey::kEntryIndex) f += std::string(" ") + extension_key_name(k) + "=[" + v + "]";
      out.push_back(f);
    }
    stream.close();
    return out;
  };
  for (const char* first : kEntries) {
    const auto before = units_of(alone_dir, first);
    for (const char* second : kEntries) {
      const auto alone = units_of(alone_dir, second);
      auto both = units_of(pair_dir, std::string(first) + "\n" + second);
      ASSERT_EQ(both.size(), before.size() + alone.size()) << first << second;
      EXPECT_EQ(std::vector<std::string>(both.begin(), both.begin() + before.size()), before) << first << second;
      EXPECT_EQ(std::vector<std::string>(both.begin() + before.size(), both.end()), alone) << first << second;
    }
  }
}

// References are split at white space and read line numbers of any decimal digits; ASCII takes
// a quick road, every other character the decoder's.
TEST(PoLexer, ReferencesSplitAtAnyWhiteSpace) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#: a.c:1 b.c:22\tc.c\n", "ref=[a.c|1] ref=[b.c|22] ref=[c.c|]"},
      {"#: a.c:1\xC2\xA0" "b.c:2\xE3\x80\x80" "c.c:3\n", "ref=[a.c|1] ref=[b.c|2] ref=[c.c|3]"},
      {"#: a.c:\xD9\xA1\xD9\xA2 b.c:1x d:\n", "ref=[a.c|\xD9\xA1\xD9\xA2] ref=[b.c:1x|] ref=[d:|]"},
      {"#: caf\xC3\xA9.c:7 \x1F" "e.c\n", "ref=[caf\xC3\xA9.c|7] ref=[e.c|]"},
  };
  for (const auto& [comment, expected] : cases) {
    const auto entries = read_all(dir.write(comment + "msgid \"m\"\n"));
    ASSERT_EQ(entries.size(), 1u) << comment;
    EXPECT_NE(fields_of(entries[0]).find(expected), std::string::npos) << comment << fields_of(entries[0]);
  }
}

// A batch is read in steps into one list: each step takes up to its own count of units, and
// stops after the unit whose text passes the bytes it is given; the units are those read one
// at a time.
TEST(PoUnits, BatchesReadInStepsCutWhereTheirTextPassesTheLimit) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 40; ++i) content += "msgid \"" + std::string(50 + i, 'a' + i % 26) + "\"\nmsgstr \"x\"\n\n";
  const std::string file = dir.write(content);
  std::vector<std::string> one_by_one;
  std::vector<std::size_t> sizes;
  {
    varnu::po::UnitStream stream(file, varnu::po::Mode::kGettext, dir.path().string());
    Entry header;
    stream.start(header);
    varnu::po::Unit unit;
    while (stream.next(unit)) {
      one_by_one.push_back(unit.id_text());
      sizes.push_back(varnu::po::unit_bytes(unit));
    }
  }
  ASSERT_EQ(one_by_one.size(), 40u);
  for (const std::size_t byte_limit : {std::size_t{1}, std::size_t{300}, std::size_t{1000}, std::size_t{1} << 20}) {
    varnu::po::UnitStream stream(file, varnu::po::Mode::kGettext, dir.path().string());
    Entry header;
    stream.start(header);
    std::vector<varnu::po::Unit> units;
    std::size_t at = 0;
    for (std::size_t step = 1; at < one_by_one.size(); ++step) {
      std::size_t bytes = 0;
      const bool more = stream.read_batch(units, units.size() + step, &bytes, byte_limit);
      // The units this step took: as many as fit before the limit, and the one that passed it.
      std::size_t want = 0, want_bytes = 0;
      while (want < step && at + want < sizes.size() && want_bytes < byte_limit) want_bytes += sizes[at + want++];
      ASSERT_EQ(units.size(), at + want) << byte_limit << " " << step;
      EXPECT_EQ(bytes, want_bytes);
      at += want;
      if (!more) break;
    }
    ASSERT_EQ(units.size(), one_by_one.size());
    for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i].id_text(), one_by_one[i]) << byte_limit;
  }
}

// A unit known by its msgid holds that text once where the msgid is also its source and the
// stream shares such ids: its id is then the source, in every mode; elsewhere the id is a text
// of its own.
TEST(PoUnits, AnIdThatIsTheSourceIsHeldOnce) {
  TempDir dir;
  using varnu::po::Mode;
  const std::string file = dir.write(
      "msgid \"Open\"\nmsgstr \"Auf\"\n\nmsgid \"Open\"\nmsgstr \"Zu\"\n\nmsgctxt \"m\"\nmsgid \"Open\"\nmsgstr \"\"\n\n"
      "msgid \"bell \\a\"\nmsgstr \"\"\n\nmsgid \"Close\"\nmsgstr \"\"\n\n"
      "msgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"eins\"\nmsgstr[1] \"viele\"\n");
  const std::vector<std::tuple<Mode, std::vector<std::pair<std::string, bool>>>> cases = {
      {Mode::kGettext,
       {{"Open", true}, {"Open#2", false}, {"po-2", false}, {"po-3", false}, {"Close", true}, {"one", false},
        {"one[1]", false}}},
      {Mode::kSource,
       {{"Open", true}, {"Open#2", false}, {"po-2", false}, {"po-3", false}, {"Close", true}, {"one", false},
        {"one[1]", false}}},
      // The translation is the source: the msgid is the id alone.
      {Mode::kTargetAsSource,
       {{"Open", false}, {"Open#2", false}, {"po-2", false}, {"po-3", false}, {"Close", true}, {"one", false},
        {"one[1]", false}}},
  };
  for (const auto& [mode, expected] : cases) {
    for (const bool share : {true, false}) {
      varnu::po::UnitStream stream(file, mode, dir.path().string());
      stream.share_source_ids(share);
      Entry header;
      stream.start(header);
      std::vector<std::pair<std::string, bool>> got;
      varnu::po::Unit unit;
      while (stream.next(unit)) {
        got.emplace_back(unit.id_text(), unit.id_is_source);
        // Without sharing, every id is a text of its own.
        EXPECT_EQ(unit.id.empty(), unit.id_is_source);
      }
      auto want = expected;
      if (!share)
        for (auto& [id, is_source] : want) is_source = false;
      EXPECT_EQ(got, want) << static_cast<int>(mode) << " " << share;
    }
  }
}

// A batch whose read fails keeps the units read before the fault, whole, and counts their
// bytes; none is left half made in its place.
TEST(PoUnits, ABatchThatFailsKeepsTheUnitsBeforeTheFault) {
  TempDir dir;
  const std::string file = dir.write("msgid \"a\"\nmsgstr \"x\"\n\nmsgid \"b\"\nmsgstr \"y\"\n\nmsgid \"c\"\nmsgstr \"\\q\n");
  varnu::po::UnitStream stream(file, varnu::po::Mode::kGettext, dir.path().string());
  Entry header;
  stream.start(header);
  std::vector<varnu::po::Unit> units;
  std::size_t bytes = 0;
  EXPECT_THROW(stream.read_batch(units, 10, &bytes), Error);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].id_text(), "a");
  EXPECT_EQ(units[1].target.value_or(""), "y");
  EXPECT_EQ(bytes, varnu::po::unit_bytes(units[0]) + varnu::po::unit_bytes(units[1]));
}
