// PO regeneration: untouched files come out byte for byte, entries are asked for under the ids
// the reader gives them, directive lines are replaced in place in every form gettext reads, and
// translations are written with gettext's escapes. Mutated catalogues: fuzz_inputs_test.cpp.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/po/regen.hpp"
#include "core/formats/po/units.hpp"
#include "core/io/sink.hpp"

namespace fs = std::filesystem;
namespace pr = varnu::po::regen;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "varnu-po-regen-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string root() const { return path_.string(); }
  std::string write(const std::string& content) const {
    const auto file = path_ / "in.po";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file.string();
  }

 private:
  fs::path path_;
};

// Answers from a table of texts by unit id, and records every id asked for.
class TableHost : public pr::Host {
 public:
  std::map<std::string, std::string> texts;
  std::vector<std::string> asked;
  std::vector<std::string> evaluated;
  std::function<std::optional<std::string>(const std::string&)> answer;

  void replacements(const std::vector<std::string>& ids, std::vector<std::optional<std::string>>& out) override {
    out.clear();
    for (const auto& id : ids) {
      asked.push_back(id);
      if (answer) {
        out.push_back(answer(id));
        continue;
      }
      const auto found = texts.find(id);
      out.push_back(found == texts.end() ? std::nullopt : std::optional(found->second));
    }
  }
  std::string evaluate(std::string_view token) override {
    evaluated.emplace_back(token);
    if (token.size() >= 2 && token.front() == '\'' && token.back() == '\'')
      return std::string(token.substr(1, token.size() - 2));
    throw std::invalid_argument("not a literal");
  }
};

std::string regen(std::string_view original, pr::Host& host, const std::string& root) {
  varnu::io::MemorySink sink;
  std::atomic<bool> cancelled{false};
  pr::regenerate_text(original, sink, host, cancelled, root);
  return sink.bytes();
}

std::string regen(std::string_view original, pr::Host& host) { return regen(original, host, TempDir().root()); }

std::string regen(std::string_view original, const std::map<std::string, std::string>& texts) {
  TableHost host;
  host.texts = texts;
  return regen(original, host);
}

// Every unit id the reader gives the file, in order.
std::vector<std::string> reader_ids(const std::string& content) {
  TempDir dir;
  varnu::po::UnitStream units(dir.write(content), varnu::po::Mode::kGettext, dir.root());
  varnu::po::Entry header;
  units.start(header);
  std::vector<std::string> ids;
  varnu::po::Unit unit;
  while (units.next(unit)) ids.push_back(unit.id);
  units.close();
  return ids;
}

}  // namespace

TEST(PoRegen, UntouchedCataloguesComeOutByteForByte) {
  const std::vector<std::string> originals = {
      "msgid \"\"\nmsgstr \"\"\n\"Language: de\\n\"\n\nmsgid \"a\"\nmsgstr \"b\"\n",
      "\xEF\xBB\xBFmsgid \"a\"\r\nmsgstr \"b\"\r\n\r\n\r\n  \t\r\nmsgid \"c\"\r\nmsgstr \"d\"",
      "# only a comment\n\n\n#~ msgid \"old\"\n#~ msgstr \"alt\"\n\nmsgid \"x\"\rmsgstr \"y\"\r\r",
      "msgid \"p\"\nmsgid_plural \"ps\"\nmsgstr[0] \"\"\n\"q\"\nmsgstr[1] \"qs\"\n\n\n",
      "",
      "\n\n",
  };
  for (const auto& original : originals) {
    TableHost host;
    EXPECT_EQ(regen(original, host), original);
  }
}

TEST(PoRegen, EntriesAreAskedForUnderTheReadersIds) {
  // Contexts, repeated msgids, a msgid XML cannot carry, plural forms whose ids collide with a
  // singular msgid, an obsolete entry and a comment-only block between them.
  const std::string catalogue =
      "msgid \"\"\nmsgstr \"Language: de\\n\"\n\n"
      "msgid \"open\"\nmsgstr \"a\"\n\n"
      "msgctxt \"menu\"\nmsgid \"open\"\nmsgstr \"b\"\n\n"
      "# a note\n\n"
      "msgctxt \"\"\nmsgid \"open\"\nmsgstr \"c\"\n\n"
      "#~ msgid \"gone\"\n#~ msgstr \"weg\"\n\n"
      "msgid \"bell\\a\"\nmsgstr \"d\"\n\n"
      "msgid \"file[1]\"\nmsgstr \"e\"\n\n"
      "msgid \"file\"\nmsgid_plural \"files\"\nmsgstr[0] \"f0\"\nmsgstr[2] \"f2\"\nmsgstr[1] \"f1\"\n\n"
      "msgid \"open\"\nmsgstr \"g\"\n";
  TableHost host;
  EXPECT_EQ(regen(catalogue, host), catalogue);
  EXPECT_EQ(host.asked, reader_ids(catalogue));
  EXPECT_EQ(host.asked, (std::vector<std::string>{"open", "po-1", "open#2", "po-3", "file[1]", "file",
                                                  "file[1]#2", "file[2]", "open#3"}));
}

TEST(PoRegen, DirectivesAreReplacedInPlaceInEveryFormGettextReads) {
  struct Case {
    std::string original;
    std::map<std::string, std::string> texts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Indented, tab-separated, and continued over several lines.
      {"msgid \"a\"\n  msgstr \"old\"\n\"more\"\n#, fuzzy\n", {{"a", "new"}},
       "msgid \"a\"\n  msgstr \"new\"\n#, fuzzy\n"},
      {"msgid \"a\"\nmsgstr\t\"old\"\n", {{"a", "new"}}, "msgid \"a\"\nmsgstr \"new\"\n"},
      {"msgid \"a\"\nmsgstr \"\"\n\"x\"\n\"y\"\n", {{"a", ""}}, "msgid \"a\"\nmsgstr \"\"\n"},
      // Plural indexes written with a leading zero or blanks are the plain index.
      {"msgid \"f\"\nmsgid_plural \"fs\"\nmsgstr[0] \"a\"\nmsgstr[01] \"b\"\nmsgstr[ 2 ]\t\"c\"\n",
       {{"f", "A"}, {"f[1]", "B"}, {"f[2]", "C"}},
       "msgid \"f\"\nmsgid_plural \"fs\"\nmsgstr[0] \"A\"\nmsgstr[1] \"B\"\nmsgstr[2] \"C\"\n"},
      // A form without a unit keeps its lines; a missing form 0 goes before the other forms.
      {"msgid \"f\"\nmsgid_plural \"fs\"\nmsgstr[1] \"b\"\n\"b2\"\nmsgstr[2] \"c\"\n", {{"f", "A"}, {"f[2]", "C"}},
       "msgid \"f\"\nmsgid_plural \"fs\"\nmsgstr[0] \"A\"\nmsgstr[1] \"b\"\n\"b2\"\nmsgstr[2] \"C\"\n"},
      // No msgstr at all, at the end of a file without a final line end.
      {"#: a.c:1\nmsgid \"a\"", {{"a", "x"}}, "#: a.c:1\nmsgid \"a\"\nmsgstr \"x\"\n"},
      // CRLF lines stay CRLF; the replaced line ends in LF; the BOM stays in front.
      {"\xEF\xBB\xBFmsgid \"a\"\r\nmsgstr \"b\"\r\n\r\nmsgid \"c\"\r\nmsgstr \"d\"\r\n", {{"a", "B"}},
       "\xEF\xBB\xBFmsgid \"a\"\r\nmsgstr \"B\"\n\r\nmsgid \"c\"\r\nmsgstr \"d\"\r\n"},
      // The header and obsolete entries are never rewritten, whatever the document holds.
      {"msgid \"\"\nmsgstr \"h\"\n\n#~ msgid \"a\"\n#~ msgstr \"b\"\n", {{"", "H"}, {"a", "B"}},
       "msgid \"\"\nmsgstr \"h\"\n\n#~ msgid \"a\"\n#~ msgstr \"b\"\n"},
      // Two entries without a blank line between them are two entries, as the reader and gettext
      // read them: a msgid after a translation starts the next one.
      {"msgid \"a\"\nmsgstr \"x\"\n#, fuzzy\nmsgid \"b\"\nmsgstr \"y\"\n", {{"a", "A"}, {"b", "B"}},
       "msgid \"a\"\nmsgstr \"A\"\n#, fuzzy\nmsgid \"b\"\nmsgstr \"B\"\n"},
      // A message id spread over continuation lines is read whole.
      {"msgid \"\"\n\"lo\"\n\"ng\"\nmsgstr \"x\"\n", {{"long", "y"}}, "msgid \"\"\n\"lo\"\n\"ng\"\nmsgstr \"y\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(regen(c.original, c.texts), c.expected) << c.original;
}

TEST(PoRegen, TranslationsAreWrittenWithGettextsEscapes) {
  const std::string text = std::string("q\"b\\ \a\b\t\n\v\f\r \x01\x1f\x7f \xC3\xA9");
  EXPECT_EQ(regen("msgid \"a\"\nmsgstr \"\"\n", {{"a", text}}),
            "msgid \"a\"\nmsgstr \"q\\\"b\\\\ \\a\\b\\t\\n\\v\\f\\r \\001\\037\x7f \xC3\xA9\"\n");
}

TEST(PoRegen, OtherLiteralFormsGoToTheHostsEvaluator) {
  TableHost host;
  host.texts = {{"single", "x"}};
  EXPECT_EQ(regen("msgid 'single'\nmsgstr \"\"\n", host), "msgid 'single'\nmsgstr \"x\"\n");
  EXPECT_EQ(host.evaluated, std::vector<std::string>{"'single'"});
  TableHost failing;
  EXPECT_THROW(regen("msgid \"open\nmsgstr \"\"\n", failing), std::invalid_argument);
}

TEST(PoRegen, RefusesBadInputAndStopsWhenCancelled) {
  TableHost host;
  try {
    regen("msgid \"a\"\nmsgstr \"\xC3(\"\n", host);
    FAIL() << "invalid UTF-8 was accepted";
  } catch (const pr::InvalidUtf8& e) {
    EXPECT_EQ(e.number(), 2u);
    EXPECT_EQ(e.start(), 8u);
    EXPECT_EQ(e.end(), 9u);
  }
  // A block of exactly the limit passes; one character more fails.
  const std::string line = "#" + std::string(pr::kMaxBlockCharacters - 2, 'x') + "\n";
  EXPECT_EQ(regen(line, host).size(), line.size());
  try {
    regen(line + "x", host);
    FAIL() << "an over-long block was accepted";
  } catch (const varnu::Error& e) {
    EXPECT_EQ(e.code(), varnu::ErrorCode::Limit);
    EXPECT_STREQ(e.what(), pr::kBlockTooLarge);
  }
  TempDir dir;
  varnu::io::MemorySink sink;
  std::atomic<bool> cancelled{true};
  EXPECT_THROW(pr::regenerate_text("msgid \"a\"\n", sink, host, cancelled, dir.root()), pr::Cancelled);
  EXPECT_THROW(pr::regenerate(dir.root() + "/missing.po", sink, host, cancelled, dir.root()), varnu::Error);
}

TEST(PoRegen, LineEndsThatStraddleReadChunksStayWhole) {
  for (const std::size_t shift : {0u, 1u, 2u}) {
    // A CR LF, a lone CR and an LF land on the boundary of the first read.
    std::string original = "#" + std::string(pr::kReadBytes - 2 - shift, 'x') + "\r\n";
    original += "msgid \"a\"\rmsgstr \"b\"\n";
    TableHost host;
    host.texts = {{"a", "c"}};
    const std::string out = regen(original, host);
    EXPECT_EQ(out, original.substr(0, original.size() - 11) + "msgstr \"c\"\n");
    EXPECT_EQ(host.asked, std::vector<std::string>{"a"});
  }
}

TEST(PoRegen, IdsSpilledPastTheRegistrysMemoryOrKeptThereMatchTheReader) {
  std::string catalogue;
  for (int i = 0; i < 5000; ++i) catalogue += "msgid \"m" + std::to_string(i % 4500) + "\"\nmsgstr \"\"\n\n";
  for (const auto storage : {varnu::po::IdStorage::kSpill, varnu::po::IdStorage::kMemory}) {
    TempDir dir;
    TableHost host;
    varnu::io::MemorySink sink;
    std::atomic<bool> cancelled{false};
    pr::regenerate_text(catalogue, sink, host, cancelled, dir.root(), storage);
    EXPECT_EQ(sink.bytes(), catalogue);
    EXPECT_EQ(host.asked, reader_ids(catalogue));
  }
}
