// Random and mutated inputs for the engines that read outside bytes: the JSON stream reader,
// the detection probes, the ZIP layer, the PO, JSON i18n, TMX and XLIFF readers, PO
// regeneration, the TMX and XLIFF conversions and the HTML page walk. A fixed seed and a bounded
// number of rounds keep the
// run deterministic and short; the sanitizers of the test build turn any out-of-bounds access,
// overflow or leak into a failure.

#include <gtest/gtest.h>

#include <unistd.h>

#include <libxml/parser.h>
#include <zip.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/html/page_walk.hpp"
#include "core/formats/po/regen.hpp"
#include "core/formats/po/units.hpp"
#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/formats/json_i18n/regen.hpp"
#include "core/io/sink.hpp"
#include "core/formats/tmx/tmx_reader.hpp"
#include "core/formats/xliff/xliff_reader.hpp"
#include "core/convert/conversion.hpp"
#include "core/interchange/record_reader.hpp"
#include "core/json/stream_reader.hpp"
#include "core/text/utf8.hpp"
#include "core/probes/byte_input.hpp"
#include "core/probes/json_probe.hpp"
#include "core/probes/significant_line.hpp"
#include "core/probes/xml_probe.hpp"
#include "core/zip/archive.hpp"
#include "zip_bytes.hpp"

namespace {

// Each test scales this base to the cost of one round: the in-memory JSON and probe tests run all
// 20000, while the tests that write files, open archives or run several passes take a quarter, an
// eighth or a sixteenth, down to 1250 for the conversions.
constexpr int kRounds = 20000;

// The seeds are mostly valid so that a few mutations leave much of the structure intact. The 300
// nested arrays go past the 256-level nesting limit without any mutation, and the last seed starts
// with a byte order mark and ends in CRLF.
const std::vector<std::string> kJsonSeeds = {
    R"({"source_locale": "en", "data": {"u1": {"source": "Hello", "target": null}}})",
    R"({"data": {"a": {"source": "x", "meta": {"n": [1, -2.5e+3, true, false]}}}, "source_locale": "de"})",
    R"(["\u00e9\"\\", {"k": [[[]]]}, 0, -0.0E-1, "\ud83d\ude00"])",
    "{\"a\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\", \"b\":\t\r\n\"\\/\\b\\f\\n\\r\\t\"}",
    std::string(300, '[') + std::string(300, ']'),
    "\xef\xbb\xbf{\"source_locale\":\"en\",\"data\":{}}\r\n",
};

const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", ":", ",", "\"", "\\", "\\u", "\\ud800", "0", "-", ".", "e", "+",
    "true", "fals", "null", "NaN", " ", "\t", "\r", "\n", "\xc2\xa0", "\xe3\x80\x80", "\x1c",
    "\x00", "\x1f", "\xd9\xa3", "\xc2\xb2", "\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80",
    "\"source\"", "\"data\"", "\"source_locale\"", "<", "<?xml version=\"1.0\"?>", "PK\x03\x04",
};

// Together the catalogues cover a header entry, each comment kind, a context, hex and octal
// escapes, plural forms with a continuation line, obsolete entries, mixed line endings, a repeated
// msgid and a numbered msgstr that has no msgid_plural.
const std::vector<std::string> kPoSeeds = {
    "msgid \"\"\nmsgstr \"\"\n\"Language: de\\n\"\n\n# c\n#. e\n#: a.c:1 b\n#, fuzzy, c-format\n"
    "#| msgid \"o\"\nmsgctxt \"m\"\nmsgid \"a\\n\\t\\x41\\101\"\nmsgstr \"b\"\n",
    "msgid \"f\"\nmsgid_plural \"fs\"\nmsgstr[0] \"x\"\n\"y\"\nmsgstr[1] \"z\"\n\n#~ msgid \"o\"\n#~ msgstr \"p\"\n",
    "\xef\xbb\xbfmsgid \"a\"\r\nmsgstr \"\\\"\\\\\"\r\n\r\nmsgid \"a\"\nmsgstr[2] \"\"\n",
};

// Keywords and index brackets are cut into parts, so an insertion can build an unclosed "msgstr["
// or a doubled index as easily as a whole statement.
const std::vector<std::string> kPoTokens = {
    "msgid ", "msgstr ", "msgctxt ", "msgid_plural ", "msgstr[", "]", "[1] ", "\"", "\\", "\\x",
    "\\7", "#", "#~", "#,", "#:", "#|", "#.", "\n", "\r", "\n\n", " ", "\t", "\xc2\xa0",
    "\xe2\x80\xa8", "\xef\xbb\xbf", "\xff", "\xed\xa0\x80", "\xd9\xa1", ":", ",", "0", "99",
};

// Takes the seed by value and applies one to six edits in turn, each working on the result of the
// one before. Edits count bytes, not characters, so they can split a multi-byte sequence or an
// escape. The result may be empty.
std::string mutate(std::string s, std::mt19937& rng,
                   const std::vector<std::string>& tokens = kTokens) {
  std::uniform_int_distribution<int> ops(1, 6);
  const int n = ops(rng);
  for (int i = 0; i < n; ++i) {
    // The position runs from 0 to the size inclusive, so a four-byte string has five places and an
    // insertion can append. The edits that read or remove a byte must therefore check at < size
    // first. An emptied string stays at 0, where a later insertion can fill it again.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:  // insert a token
        s.insert(at, tokens[rng() % tokens.size()]);
        break;
      case 1:  // delete a run
        // erase clamps the count to what is left, so a run of up to 8 bytes near the end needs no
        // bound of its own.
        if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:  // flip a byte
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 3:  // duplicate a slice
        // With "abcd", position 1 and length 2, the slice "bc" goes in before itself and gives
        // "abcbcd". Repeated keys, quotes and brackets come about this way.
        if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 32));
        break;
      default:  // truncate
        // Cuts everything from the chosen position on: 0 empties the string, and a position equal
        // to the size leaves it as it was.
        s.resize(at);
        break;
    }
  }
  return s;
}

// Hands out the decoded text in pieces of random sizes, so boundaries fall everywhere.
class RandomPieces final : public varnu::json::ChunkSource {
 public:
  // The generator belongs to this object and starts from the given seed, so the piece sizes do not
  // depend on how much the caller draws from its own generator.
  RandomPieces(std::u32string text, std::uint32_t seed) : text_(std::move(text)), rng_(seed) {}
  void read(std::u32string& chunk, std::size_t max_chars) override {
    // The size lies between 1 and the smaller of max_chars and 70, so max_chars must not be 0. A
    // piece is never empty while text remains.
    const std::size_t want = 1 + rng_() % std::min<std::size_t>(max_chars, 70);
    // At the end offset_ equals the text's length, for which substr gives an empty string instead
    // of throwing; the empty chunk is what the reader sees as the end of input.
    chunk = text_.substr(offset_, want);
    offset_ += chunk.size();
  }

 private:
  std::u32string text_;
  std::mt19937 rng_;
  std::size_t offset_ = 0;
};

// Bytes as code points: valid UTF-8 decoded, every other byte taken as one code point, and
// now and then a lone surrogate, which only a host string can carry.
std::u32string code_points(const std::string& bytes, std::mt19937& rng) {
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::u32string one;
    // Asks for at most one code point per call, so a bad byte costs just itself and decoding picks
    // up again at the next one.
    const auto res = varnu::utf8::decode_utf8(std::string_view(bytes).substr(i), one, 1, true);
    if (res.consumed == 0) {
      // Nothing could be decoded here, so the byte's own value becomes the code point: 0xE9 turns
      // into U+00E9. The cast to unsigned keeps bytes above 0x7F from becoming negative. Both
      // branches move i forward, which is what ends the loop.
      out.push_back(static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out += one;
      i += res.consumed;
    }
    // About once in 97 characters a value from 0xD800 to 0xDFFF is added, the whole surrogate
    // range.
    if (rng() % 97 == 0) out.push_back(0xD800 + rng() % 0x800);
  }
  return out;
}

// Calls the reader's methods in random order, with no regard for what the text holds at that
// point. What must hold is that the position stays inside the buffer and that an error describes a
// place in it. An exception of another type leaves this function and fails the test.
void drive_stream_reader(const std::u32string& text, std::uint32_t seed) {
  RandomPieces source(text, seed);
  varnu::json::StreamReader reader(source);
  std::mt19937 rng(seed);
  try {
    for (int step = 0; step < 12; ++step) {
      switch (rng() % 9) {
        case 0: reader.skip_whitespace(); break;
        case 1: reader.peek(); break;
        case 2: reader.take(); break;
        // The index covers the seven characters of the literal and leaves out its terminating
        // null.
        case 3: reader.expect(U"{}[],:\""[rng() % 7]); break;
        case 4: reader.check_member_name(); break;
        case 5: reader.read_raw_value(); break;
        // Passes 0 to 259, so values on both sides of the 256-level limit are tried.
        case 6: reader.skip_value(static_cast<std::int64_t>(rng() % 260)); break;
        case 7: reader.ensure_finished(); break;
        default: reader.skip_value(); break;
      }
      // A failed ASSERT returns from this helper alone; the calling test goes on with its next
      // round.
      ASSERT_LE(reader.position(), reader.buffer().size());
    }
  } catch (const varnu::json::StreamError& e) {
    // The reader is declared outside the try block, so its buffer can still be compared with the
    // error. Position counts from the start of the buffer and offset from the start of the text: a
    // buffer starting at 100 and position 5 must give offset 105.
    EXPECT_LE(e.position(), reader.buffer().size());
    EXPECT_EQ(e.offset(), reader.buffer_start() + e.position());
  } catch (const varnu::json::UnencodableFragment& e) {
    EXPECT_LE(e.begin(), e.end());
    EXPECT_LE(e.end(), reader.buffer().size());
  }
}

// The answers are dropped because random bytes have no expected one. Nothing is caught either, so
// a probe that throws on malformed input fails the test.
void drive_probes(const std::string& bytes) {
  varnu::probes::is_native_json_document(bytes);
  varnu::probes::first_significant_line(bytes);
  varnu::probes::MemoryInput input(bytes);
  int seen = 0;
  // The callback counts start elements and gives true from the fourth on, so both of its answers
  // occur on longer inputs.
  varnu::probes::scan_xml_start_elements(input, [&](std::string_view) { return ++seen > 3; });
}

// Opens the archive over the caller's bytes, which outlive it here, then lists and reads what it
// can. ZipError is the one accepted failure, and it may come from opening, listing or reading.
void drive_zip(const std::string& bytes) {
  try {
    auto archive = varnu::zip::Archive::open_memory(bytes.data(), bytes.size());
    for (const auto& entry : archive.entries(1000)) {
      // The 4096-byte limit must hold for the data that comes out, whatever size a mutated header
      // claims.
      const auto result = archive.read(entry.index, 4096);
      EXPECT_LE(result.data.size(), 4096u);
      varnu::zip::is_safe_member_name(entry.name);
    }
  } catch (const varnu::zip::ZipError&) {
  }
}

// A small deflated archive to mutate.
std::string zip_seed() {
  // The middle member is 2000 equal letters, which deflate shrinks greatly, so the archive stays
  // small and the random flips have a fair chance of hitting headers and the directory.
  return varnu::testing::zip_bytes({
      {"[Content_Types].xml", "<Types><Override ContentType=\"x.main+xml\"/></Types>"},
      {"word/document.xml", std::string(2000, 'a')},
      {"Stories/s.xml", "<Story/>"},
  });
}

// Every entry and unit of the file, or one of the lexer's own errors; all within the limits.
void drive_po(const std::string& file, const std::string& temp_root) {
  try {
    varnu::po::UnitStream units(file, varnu::po::Mode::kGettext, temp_root);
    varnu::po::Entry header;
    // start must run before next: it takes the header entry, and the loop then goes through the
    // units.
    units.start(header);
    varnu::po::Unit unit;
    while (units.next(unit)) {
      EXPECT_LE(unit.source_text().size(), varnu::po::kMaxEntryBytes);
    }
    // Reached when the whole file was read. After an error the stream is destroyed while the
    // exception leaves the block, and its temporary files must go then too; the test checks for
    // leftovers at the end.
    units.close();
  } catch (const varnu::po::Error&) {
  }
}

// Resource-file walks: whole, selected and the top-level inspection, over random pieces.
void drive_json_i18n(const std::u32string& text, std::uint32_t seed) {
  namespace ji = varnu::json_i18n;
  static const ji::LanguageTags tags({"en", "de", "fr"});
  ji::Selection selection;
  // The selection names two roots by name and number. The first seed of the walk test holds "de"
  // twice, so a repeated name can be met.
  selection[{"en", 1}] = {"en", std::nullopt};
  selection[{"de", 2}] = {"de", std::nullopt};
  for (int mode = 0; mode < 3; ++mode) {
    // Adding the mode to the seed gives each walk its own piece boundaries over the same text. The
    // source is made anew because the walker takes ownership of it.
    auto source = std::make_unique<RandomPieces>(text, seed + mode);
    try {
      if (mode == 2) {
        // Mode 2 needs no walker: it inspects the roots and goes to the next mode. Mode 0 walks
        // without a selection and mode 1 with it.
        ji::inspect_locale_roots(*source, tags);
        continue;
      }
      ji::LeafWalker walker(std::move(source), mode ? std::optional(selection) : std::nullopt);
      int leaves = 0;
      // The count stops the walk at the thousandth leaf, before that leaf's path is checked.
      while (walker.next() && ++leaves < 1000) {
        ASSERT_FALSE(walker.path().empty());
        ASSERT_LE(walker.path().size(), static_cast<std::size_t>(ji::kMaxJsonDepth));
      }
    } catch (const varnu::json::StreamError&) {
    } catch (const varnu::json::UnencodableFragment&) {
    } catch (const ji::NotObjectRoot&) {
    } catch (const ji::UndecodableString&) {
    }
  }
}

}  // namespace

TEST(FuzzInputs, PoReaderSurvivesMutatedCatalogues) {
  std::mt19937 rng(20260104);
  // The process id keeps test processes running at the same time out of each other's directory,
  // which matters because the test later requires it to be empty.
  const auto root = std::filesystem::temp_directory_path() / ("varnu-po-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  const std::string file = (root / "in.po").string();
  for (int round = 0; round < kRounds / 4; ++round) {
    std::string bytes = mutate(kPoSeeds[rng() % kPoSeeds.size()], rng, kPoTokens);
    // One round in three joins two mutated catalogues, which brings repeated entries, a second
    // header or a byte order mark in mid-file.
    if (rng() % 3 == 0) bytes += mutate(kPoSeeds[rng() % kPoSeeds.size()], rng, kPoTokens);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // drive_po opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    drive_po(file, root.string());
  }
  // The input file must go first, or the check for an empty directory would always fail.
  std::filesystem::remove(file);
  // Every registry removed its spill directory, if it made one.
  EXPECT_TRUE(std::filesystem::is_empty(root));
  std::filesystem::remove_all(root);
}

TEST(FuzzInputs, JsonI18nWalksSurviveMutatedText) {
  std::mt19937 rng(20260104);
  const std::vector<std::string> seeds = {
      R"({"en": {"a": "x", "b": {"c": "\u00e9", "n": [1, {"d": "y"}]}}, "de": {"a": "z"}, "de": {}})",
      R"({"a": "x", "a": "\ud83d\ude00\ud800", "a.b": {"": ""}, "x": null})",
  };
  for (int round = 0; round < kRounds / 4; ++round) {
    const std::string bytes = mutate(seeds[rng() % seeds.size()], rng);
    drive_json_i18n(code_points(bytes, rng), static_cast<std::uint32_t>(rng()));
  }
}

TEST(FuzzInputs, JsonStreamReaderSurvivesMutatedText) {
  std::mt19937 rng(20260101);
  for (int round = 0; round < kRounds; ++round) {
    const std::string bytes = mutate(kJsonSeeds[rng() % kJsonSeeds.size()], rng);
    drive_stream_reader(code_points(bytes, rng), static_cast<std::uint32_t>(rng()));
  }
}

TEST(FuzzInputs, ProbesSurviveMutatedBytes) {
  std::mt19937 rng(20260102);
  for (int round = 0; round < kRounds; ++round) {
    std::string bytes = mutate(kJsonSeeds[rng() % kJsonSeeds.size()], rng);
    if (rng() % 4 == 0) bytes = "<?xml version=\"1.0\"?><tmx><body>" + bytes;
    // Applied after the XML prefix, so when both are drawn the comment and blank line stand in
    // front of the XML declaration.
    if (rng() % 4 == 0) bytes = "# c\n\n" + bytes;
    drive_probes(bytes);
  }
}

TEST(FuzzInputs, ZipLayerSurvivesMutatedArchives) {
  std::mt19937 rng(20260103);
  const std::string seed = zip_seed();
  // Guards the loop below, which takes remainders by the size and would divide by zero on an empty
  // archive.
  ASSERT_GT(seed.size(), 100u);
  for (int round = 0; round < kRounds / 4; ++round) {
    std::string bytes = seed;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    // Truncation comes after the flips, because they index by the current size and this may cut
    // the archive to nothing.
    if (rng() % 8 == 0) bytes.resize(rng() % bytes.size());
    drive_zip(bytes);
  }
}

namespace {

const std::vector<std::string> kTmxSeeds = {
    "<?xml version=\"1.0\"?><tmx version=\"1.4\"><header srclang=\"en\" creationtool=\"t\">"
    "<prop type=\"x-a\">v</prop><note>n</note></header><body><tu tuid=\"a\"><tuv xml:lang=\"en\">"
    "<seg>Hello &amp; <bpt i=\"1\">&lt;b&gt;</bpt>world<ept i=\"1\"/></seg></tuv><tuv lang=\"de_de\"><seg>"
    "Hallo</seg></tuv></tu><tu><prop type=\"x-po-msgid\">m</prop><tuv xml:lang=\"fr\"><seg/></tuv></tu>"
    "</body></tmx>",
    "<tmx xmlns:v=\"urn:v\"><body xmlns=\"urn:d\"><tu usagecount=\"3\"><!--c--><?p d?><tuv xml:lang=\"en\">"
    "<seg><![CDATA[<x>]]><v:ph v:a=\"&#10;\"/></seg></tuv></tu><tu/></body></tmx>",
    "<!DOCTYPE tmx SYSTEM \"tmx14.dtd\"><tmx><header/><body><tu><tuv xml:lang=\"en\"><seg>\xc3\xa9\xf0\x9f\x98\x80"
    "</seg></tuv></tu></body></tmx>",
};

// Reads every record of `bytes` in each parse mode, copying the complex units' elements in all
// but one; a refusal is an exception, never a crash.
void drive_tmx(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  for (const std::string mode : {"full", "text", "text_status"}) {
    try {
      auto reader = varnu::interchange::RecordReader::open(
          varnu::interchange::ReaderOptions{path, "tmx", std::nullopt, std::nullopt, mode});
      // The copying is switched on before the first batch is read, so it applies to the whole
      // document.
      if (mode != "text") reader.keep_elements();
      // A batch of at most three records makes longer documents take several calls; an empty batch
      // marks the end.
      while (!reader.read_batch(3).empty()) {
      }
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

TEST(FuzzInputs, TmxReaderSurvivesMutatedDocuments) {
  std::mt19937 rng(20260104);
  const std::string path = ::testing::TempDir() + "fuzz_" + std::to_string(::getpid()) + ".tmx";
  for (int round = 0; round < kRounds / 8; ++round) {
    drive_tmx(path, mutate(kTmxSeeds[rng() % kTmxSeeds.size()], rng));
  }
  std::remove(path.c_str());
}

namespace {

const std::vector<std::string> kXliffSeeds = {
    "<?xml version=\"1.0\"?><xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\"><file "
    "original=\"a\" source-language=\"en\" target-language=\"de\" datatype=\"po\"><header><prop-group><prop "
    "prop-type=\"x-po-header-flags\">f</prop></prop-group></header><body><trans-unit id=\"a\" xml:space=\"preserve\">"
    "<source>Hi <g id=\"1\" ctype=\"bold\">b</g><x id=\"2\"/></source><target state=\"final\">Hallo</target><note "
    "from=\"po-translator\">n</note></trans-unit><group id=\"g\" restype=\"x-gettext-plurals\"><context-group><context "
    "context-type=\"x-po-autocomment\">c</context></context-group><trans-unit id=\"m[0]\"><source>o</source>"
    "</trans-unit><trans-unit id=\"m[1]\"><source>m</source></trans-unit></group></body></file></xliff>",
    "<xliff xmlns=\"urn:oasis:names:tc:xliff:document:2.0\" xmlns:v=\"urn:v\" version=\"2.0\" srcLang=\"en\" "
    "trgLang=\"fr\"><file id=\"f\"><unit id=\"u\"><notes><note>a</note></notes><segment id=\"s\" state=\"final\">"
    "<source>One <pc id=\"1\">x</pc><v:e v:k=\"1\"/></source><target>Un</target></segment><ignorable><source> "
    "</source></ignorable><segment><source><![CDATA[<&>]]></source></segment></unit></file></xliff>",
    "<xliff version=\"2.1\"><file><group><unit><segment><source>\xc3\xa9\xf0\x9f\x98\x80</source></segment>"
    "</unit></group></file></xliff>",
};

// Every record of the file, or nullopt when the source refuses it.
template <class Open>
std::optional<std::vector<varnu::interchange::Record>> xliff_records(Open open) {
  // Opening and reading share one try block, so a refusal at any point gives nullopt and drops the
  // records read so far. Callers compare complete readings or refusals, never a partial list.
  std::vector<varnu::interchange::Record> out;
  try {
    auto source = open();
    varnu::interchange::Record record;
    while (source->next(record)) {
      out.push_back(std::move(record));
      // The record was moved from, so it is replaced by a fresh one; otherwise leftovers of one
      // unit could show up in the next.
      record = varnu::interchange::Record();
    }
  } catch (const varnu::xliff::XliffError&) {
    return std::nullopt;
  }
  return out;
}

// Reads every record of `bytes` over the text reader and over the event reader: a refusal is
// the reader's error, never a crash, and the two readings refuse or read the same records.
void drive_xliff(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const varnu::interchange::ReaderOptions options{path, "xliff", std::nullopt, std::nullopt, "full"};
  // Three readings of the same file follow: the text reader keeping elements, the event reader,
  // and the text reader again without keeping them, which gives the markup as a string.
  const auto read = xliff_records([&] {
    auto source = varnu::xliff::open_record_source(options);
    source->keep_elements();
    return source;
  });
  const auto events = xliff_records([&] { return varnu::xliff::open_element_source(options); });
  const auto serialised = xliff_records([&] { return varnu::xliff::open_record_source(options); });
  ASSERT_EQ(read.has_value(), events.has_value()) << bytes;
  ASSERT_EQ(read.has_value(), serialised.has_value()) << bytes;
  // The assertions above showed that all three agree, so a refusal here means that all refused and
  // there is nothing to compare.
  if (!read) return;
  // These checks must be fatal: the loop uses one index for all three lists and would run past the
  // end of a shorter one.
  ASSERT_EQ(read->size(), events->size()) << bytes;
  ASSERT_EQ(read->size(), serialised->size()) << bytes;
  for (std::size_t i = 0; i < read->size(); ++i) {
    const auto& r = (*read)[i];
    const auto& e = (*events)[i];
    EXPECT_EQ(r.unit_id, e.unit_id) << bytes;
    EXPECT_EQ(r.complex, e.complex) << bytes;
    EXPECT_EQ(r.source, e.source) << bytes;
    EXPECT_EQ(r.target, e.target) << bytes;
    EXPECT_EQ(r.targets, e.targets) << bytes;
    EXPECT_EQ(r.status, e.status) << bytes;
    EXPECT_EQ(r.extensions, e.extensions) << bytes;
    // The elements are separate objects, so what is compared is whether each reader has one, not
    // the pointers.
    EXPECT_EQ(r.element != nullptr, e.element != nullptr) << bytes;
    const auto& markup = (*serialised)[i].markup;
    EXPECT_EQ(markup.has_value(), e.element != nullptr) << bytes;
    if (markup && e.element) {
      // Writing out the event reader's element must give the very markup the text reader stored,
      // which ties the two forms of a unit together.
      EXPECT_EQ(*markup, varnu::xliff::element_markup(*e.element)) << bytes;
    }
  }
}

}  // namespace

TEST(FuzzInputs, XliffReaderSurvivesMutatedDocuments) {
  std::mt19937 rng(20261217);
  const std::string path = ::testing::TempDir() + "fuzz_" + std::to_string(::getpid()) + ".xlf";
  for (int round = 0; round < kRounds / 8; ++round) {
    drive_xliff(path, mutate(kXliffSeeds[rng() % kXliffSeeds.size()], rng));
  }
  std::remove(path.c_str());
}

namespace {

// Converts `bytes` (written to `path`) into both outputs. A conversion either fails with the
// reader's or the encoder's error, having aborted the sink, or declines, having aborted it, or
// finishes the sink with a document that libxml2 parses.
// Gives how many of the two conversions wrote a document.
int drive_conversion(const std::string& path, const std::string& bytes, bool tmx_input) {
  int written = 0;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  for (const auto output : {varnu::convert::ConversionOutput::Tmx, varnu::convert::ConversionOutput::Xliff}) {
    varnu::convert::ConversionHeader header;
    header.output = output;
    header.source_locale = "en";
    header.target_locale = "de";
    header.attributes = {{"srclang", "en"}};
    // Each output gets its own sink, so a finished state or bytes from the first conversion cannot
    // hide a fault in the second.
    varnu::io::MemorySink sink;
    varnu::convert::ConversionResult result;
    try {
      if (tmx_input) {
        result = varnu::convert::convert_tmx({path, "tmx", std::nullopt, std::nullopt, "full"},
                                                 varnu::tmx::UnitOptions{}, header, sink);
      } else {
        result = varnu::convert::convert_xliff({path, "xliff", std::nullopt, std::nullopt, "full"}, "1.2",
                                                   std::string("de"), header, sink);
      }
    } catch (const varnu::Error&) {
      EXPECT_FALSE(sink.finished());
      continue;
    }
    if (result.declined) {
      EXPECT_FALSE(sink.finished());
      continue;
    }
    EXPECT_TRUE(sink.finished());
    // The parser may not fetch anything over the network, and its messages are silenced; a null
    // document is the whole verdict. The bytes are printed when it fails.
    xmlDocPtr doc = xmlReadMemory(sink.bytes().data(), static_cast<int>(sink.bytes().size()), "out.xml",
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr) << sink.bytes();
    // xmlFreeDoc accepts null, so the non-fatal check above may fail and still come through here.
    xmlFreeDoc(doc);
    ++written;
  }
  return written;
}

}  // namespace

TEST(FuzzInputs, ConversionSurvivesMutatedDocumentsAndWritesWellFormedXml) {
  std::mt19937 rng(20261219);
  // The path has no extension because both formats share the file and the options name the format
  // outright.
  const std::string path = ::testing::TempDir() + "fuzz_convert_" + std::to_string(::getpid());
  int written = 0;
  const int rounds = kRounds / 16;
  for (int round = 0; round < rounds; ++round) {
    written += drive_conversion(path, mutate(kTmxSeeds[rng() % kTmxSeeds.size()], rng), true);
    written += drive_conversion(path, mutate(kXliffSeeds[rng() % kXliffSeeds.size()], rng), false);
  }
  std::remove(path.c_str());
  // Most mutations break the document and end in the reader's errors; those that keep it well
  // formed reach the encoders, and some must.
  EXPECT_GT(written, rounds / 100);
  // Each round makes two calls that write at most two documents each, so 1250 rounds could give
  // 5000. Staying below that shows that some inputs were refused or declined; the bound above asks
  // for more than 12 written.
  EXPECT_LT(written, 4 * rounds);
}

TEST(FuzzInputs, HtmlPageWalkSurvivesMutatedPages) {
  std::mt19937 rng(20261218);
  const std::vector<std::string> seeds = {
      "<html lang=fr><head><title>T</title><meta name=description content=d></head><body>"
      "<p>Click <a href='/go'>here <b>now</b></a><br>ok<img alt=A></p><ul><li>a<ul><li>b</li>"
      "</ul>c</li></ul><!-- c --><table><tr><td>x<th>y</table></body></html>",
      "<P>&amp;&nbsp;&#x1F600;&foo;<span class=k><em>x<code>y</code></em></span><?pi?>\xc3\xa9",
      "<meta charset=iso-8859-1><li>\xe9<script>a<b</script><div>d<p>e</div><img alt=' '>",
  };
  const std::vector<std::string> tokens = {
      "<p>", "</p>", "<b>", "</b>", "<li>", "</ul>", "<img alt=x>", "<br>", "<!--", "-->", "<?",
      "&amp;", "&", "<", ">", "'", "\"", "=", " ", "\n", "\xc2\xa0", "\xff", "\xc3", "<html>",
      "<head>", "</head>", "<body>", "<meta name=keywords content=k>", "<![CDATA[", "<script>"};
  for (int round = 0; round < kRounds / 4; ++round) {
    const std::string page = mutate(seeds[rng() % seeds.size()], rng, tokens);
    varnu::html::PageWalk walk;
    std::vector<varnu::html::Action> actions;
    try {
      // Feeds pieces of 1 to 40 bytes, so a tag, an entity or a multi-byte character can be split
      // between calls. The last step may go past the end, which is harmless because substr clamps
      // its length and the loop condition stops next.
      for (std::size_t at = 0; at < page.size();) {
        const std::size_t piece = 1 + rng() % 40;
        walk.feed(std::string_view(page).substr(at, piece), false, actions);
        at += piece;
      }
      // The empty piece with the flag set ends the page. It is sent for an empty page too, where
      // the loop above never runs.
      walk.feed({}, true, actions);
    } catch (const varnu::html::PageStopped&) {
    } catch (const varnu::xml::MarkupLimitExceeded&) {
      // A mutated meta element may name an encoding the markup scan refuses.
    }
    // Runs after a stopped walk as well: the actions given out before the exception must already
    // be consistent.
    for (const auto& a : actions) {
      // Every code part names a code of its block, and every pair closes.
      std::int64_t open = 0;
      for (const auto& part : a.block.parts) {
        // A negative code marks a part that refers to no code, so the range check applies from 0
        // up.
        if (part.code >= 0) {
          ASSERT_LT(static_cast<std::size_t>(part.code), a.block.codes.size());
        }
      }
      // Adds 1 for an opening code, takes 1 off for a closing one and ignores other kinds. A link
      // holding bold text counts 1, 2, 1, 0. The sum shows equal numbers, not the right nesting.
      for (const auto& code : a.block.codes)
        open += code.kind == varnu::html::CodeKind::Open ? 1 : code.kind == varnu::html::CodeKind::Close ? -1 : 0;
      ASSERT_EQ(open, 0);
      if (a.kind == varnu::html::ActionKind::PopBody) {
        ASSERT_LE(a.ordinal, a.stop);
      }
    }
  }
}

namespace {

namespace ji = varnu::json_i18n;

// Used in failure messages. Google Test evaluates what is streamed into an assertion when that
// assertion fails, so passing rounds do not pay for the read.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The compact copy of a file's root with every string as written (an index that holds nothing).
std::string compact_copy(const std::string& file, ji::ReplacementIndex& empty) {
  ji::FileSource source(file);
  varnu::io::MemorySink sink;
  // The indent of -1 asks for the compact layout, so two files that differ in white space between
  // tokens give the same bytes and can be compared directly.
  ji::rewrite_single(source, sink, empty, 0, -1, {});
  return sink.bytes();
}

// One mutated original through every regeneration pass. The validating pass either refuses it
// with one of the readers' errors, or every later pass over it succeeds (but for the nesting
// cap, which the copier counts from the root while validation counts from each top-level
// value); the rewritten file is then valid again, and apart from its layout and the replaced
// strings it is the original.
void drive_regen_passes(const std::string& file, const std::string& root, ji::ReplacementIndex& index,
                 ji::ReplacementIndex& empty, std::mt19937& rng) {
  static const ji::LanguageTags tags({"en", "de", "fr"});
  ji::RootMembers members;
  try {
    ji::FileSource source(file);
    members = ji::inspect_root(source, tags, {"en", "de", "fr"}, {});
  } catch (const varnu::json::StreamError&) {
    return;
  } catch (const ji::NotObjectRoot&) {
    return;
  } catch (const ji::InvalidUtf8&) {
    return;
  } catch (const ji::UndecodableString&) {
    // A member name only the host decoder can judge (a raw control character, say).
    return;
  }
  const std::string out = root + "/out.json";
  // Gives -1 to 2: the compact layout, or an indent of zero, one or two.
  const int indent = static_cast<int>(rng() % 4) - 1;
  {
    ji::FileSource source(file);
    auto sink = varnu::io::FdSink::open(out);
    // Rewrites with slot 0 of the index. The enclosing braces end the source and sink before the
    // output is opened again below.
    ji::rewrite_single(source, sink, index, 0, indent, {});
  }
  {
    ji::FileSource again(out);
    ASSERT_NO_THROW(ji::inspect_root(again, tags, {}, {})) << read_file(file);
  }
  const std::string in_copy = compact_copy(file, empty);
  // All keys in the index end in "k", so a file without that string cannot match one. The test
  // also skips files where "k" is merely a value, which loses some checks but raises no false
  // alarm.
  if (indent >= 0 && in_copy.find("\"k\"") == std::string::npos &&
      in_copy.find("\"en\"") == std::string::npos) {
    // No string had a text in the index: only the layout changed.
    ASSERT_EQ(compact_copy(out, empty), in_copy) << read_file(file);
  }
  const auto en = members.find("en");
  // The multilingual pass copies from the "en" root, so it needs one that is an object. Other
  // inputs end here, having been through the single-language rewrite.
  if (en == members.end() || !en->second.is_object) return;
  const std::string spool = root + "/source-root.json";
  {
    ji::FileSource source(file);
    auto sink = varnu::io::FdSink::open(spool);
    // Takes the occurrence that inspection recorded, since "en" may stand in the file more than
    // once. The spool file must be complete before the plan that names it is used.
    ji::spool_source_root(source, sink, tags, "en", en->second.occurrence, {});
  }
  ji::MultilingualPlan plan;
  // The slot numbers must match the order in which the test adds texts to the index: first "de",
  // then "fr".
  plan.target_slots = {{"de", 0}, {"fr", 1}};
  for (const char* key : {"de", "fr"}) {
    const auto m = members.find(key);
    const std::size_t slot = plan.target_slots[key];
    if (m == members.end()) {
      // A missing language is appended and filled from the source root; a present one is rewritten
      // where it stands, and filled from the source as well if it is no object. For {"en": {},
      // "fr": [], ...}, "de" is appended, "fr" is rewritten, and both slots are cloned.
      plan.appended.emplace_back(key, slot);
      plan.clone_slots.insert(slot);
    } else {
      plan.rewritten[key] = m->second.occurrence;
      if (!m->second.is_object) plan.clone_slots.insert(slot);
    }
  }
  plan.spool_path = spool;
  {
    ji::FileSource source(file);
    auto sink = varnu::io::FdSink::open(out);
    ji::rewrite_multilingual(source, sink, index, tags, plan, indent, {});
  }
  ji::FileSource again(out);
  ASSERT_NO_THROW(ji::inspect_root(again, tags, {}, {})) << read_file(file);
}

// A random well-formed original: names the index and the locale roots know, strings with every
// kind of escape, numbers in every spelling, literals, random white space, now and then a nesting
// near or past the cap.
class OriginalGenerator {
 public:
  // Shares the caller's generator by reference, so it must not outlive it, and each document moves
  // the test's random sequence on.
  explicit OriginalGenerator(std::mt19937& rng) : rng_(rng) {}
  std::string make() {
    std::string out = rng_() % 4 == 0 ? "\xef\xbb\xbf" : "";
    space(out);
    object(out, 0);
    space(out);
    return out;
  }

 private:
  void space(std::string& out) {
    static const char* const kSpaces[] = {"", "", " ", "\n", "\r\n", "\t", "  "};
    out += kSpaces[rng_() % 7];
  }
  void string(std::string& out) {
    static const char* const kPieces[] = {"a",        "k",      "\\u00e9", "\\\"", "\\n",    "\xc3\xa9",
                                          "\xf0\x9f\x98\x80", "\\ud83d\\ude00", "\\/",   " ",   "\\u0001", "\\\\"};
    out += '"';
    const int n = static_cast<int>(rng_() % 5);
    // Pieces are joined whole, so an escape is never cut and the string stays valid JSON until
    // mutate touches it.
    for (int i = 0; i < n; ++i) out += kPieces[rng_() % 12];
    out += '"';
  }
  void name(std::string& out) {
    static const char* const kNames[] = {"\"k\"", "\"en\"", "\"de\"", "\"fr\"", "\"fr_FR\"", "\"m\"",
                                         "\"caf\\u00e9\"", "\"\""};
    // With eight names and up to four members, repeats within one object are common. That is
    // wanted, because the passes tell equal names apart by occurrence.
    out += kNames[rng_() % 8];
  }
  void value(std::string& out, int depth) {
    static const char* const kScalars[] = {"0", "-0", "1.0E+2", "-2.5e-3", "true", "false", "null", "12"};
    const unsigned pick = rng_() % 10;
    // Below depth 6 nearly every value is a string. The one in fifty that goes on keeps deeper
    // shapes possible without letting the recursion grow freely.
    if (depth > 6 && rng_() % 50 != 0) {
      string(out);
    } else if (pick < 2) {
      object(out, depth);
    } else if (pick < 3) {
      array(out, depth);
    } else if (pick < 4 && rng_() % 20 == 0) {
      // Deep: 250 to 260 levels of arrays, about the cap.
      const int levels = 250 + static_cast<int>(rng_() % 11);
      // The arrays are written directly instead of through array(), so the depth is exact and
      // needs no recursion. The enclosing objects come on top of it.
      out += std::string(levels, '[') + "\"x\"" + std::string(levels, ']');
    } else if (pick < 6) {
      // Picks 4 and 5 land here, and so does pick 3 whenever the one-in-twenty draw for a deep
      // value fails.
      out += kScalars[rng_() % 8];
    } else {
      string(out);
    }
  }
  void object(std::string& out, int depth) {
    out += '{';
    const int n = static_cast<int>(rng_() % 5);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      space(out);
      name(out);
      space(out);
      out += ':';
      space(out);
      value(out, depth + 1);
      space(out);
    }
    out += '}';
  }
  void array(std::string& out, int depth) {
    out += '[';
    const int n = static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      space(out);
      value(out, depth + 1);
      space(out);
    }
    out += ']';
  }
  std::mt19937& rng_;
};

void drive_regen(const std::string& file, const std::string& root, ji::ReplacementIndex& index,
                 ji::ReplacementIndex& empty, std::mt19937& rng) {
  try {
    drive_regen_passes(file, root, index, empty, rng);
  } catch (const varnu::json::StreamError& e) {
    // Errors from validation were handled inside the passes, so one arriving here comes from a
    // later pass, where only the nesting cap is allowed. For example, 256 arrays under the root
    // object count as 256 in validation but as 257 in the copier. The exact text is compared
    // because the type alone cannot tell the causes apart.
    ASSERT_STREQ(e.what(), "JSON nesting exceeds the 256-level safety limit") << read_file(file);
  }
}

}  // namespace

TEST(FuzzInputs, JsonI18nRewriterSurvivesMutatedOriginals) {
  std::mt19937 rng(20261218);
  const auto root = std::filesystem::temp_directory_path() / ("varnu-regen-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  // With the root object, 255 arrays make 256 levels, so this seed sits right at the limit.
  const std::string deep = "{\"k\":" + std::string(255, '[') + "\"x\"" + std::string(255, ']') + "}";
  const std::vector<std::string> seeds = {
      "\xef\xbb\xbf{\r\n \"en\": {\"k\": \"s\", \"n\": [1, -0, 1.0E+2, {\"k\": \"\\u00e9\\\"\"}]},\r\n"
      " \"fr\": \"x\", \"de\": {\"k\": \"\\ud83d\\ude00\"}, \"en\": {\"k\": \"again\"}}\r\n",
      R"({"k": "a", "m": {"k": ["b", {"k": null}], "caf\u00e9": true}, "k": "\n\t\u0001"})",
      "{\"k\": \"" + std::string(70000, 'y') + "\xc3\xa9\"}",
      deep,
      R"({"en": {}, "fr": [], "x": {"y": {"z": false}}})",
      R"(["k", {"k": "v"}])",
  };
  ji::ReplacementIndex index((root / "r.sqlite3").string(), 2);
  // Builds an index key from a path of names. Only the outer brackets are added here; what stands
  // between components is up to append_key_component.
  auto key = [](std::initializer_list<const char*> names) {
    std::string k = "[";
    for (const char* n : names) ji::append_key_component(k, n);
    return k + "]";
  };
  // Each entry gives one text per slot. The first needs escaping in JSON, and the second is an
  // empty string, which is a real replacement, unlike the nullopt used below for no text.
  index.add(key({"k"}), {std::string_view("T\xc3\xa9\"\n"), std::string_view("")});
  index.add(key({"en", "k"}), {std::string_view("E"), std::nullopt});
  index.add(key({"m", "k"}), {std::nullopt, std::string_view("F")});
  // All texts are added before finish, and both indexes are finished before any pass reads them.
  index.finish();
  ji::ReplacementIndex empty((root / "e.sqlite3").string(), 1);
  empty.finish();
  const std::string file = (root / "in.json").string();
  OriginalGenerator generator(rng);
  for (int round = 0; round < kRounds / 8; ++round) {
    // Half the rounds keep a well-formed original, so the passes after validation run too.
    const std::string seed = rng() % 3 == 0 ? seeds[rng() % seeds.size()] : generator.make();
    std::string bytes = rng() % 2 == 0 ? seed : mutate(seed, rng);
    // One round in five puts more text behind the document, so validation also meets content after
    // the root value.
    if (rng() % 5 == 0) bytes += mutate(seeds[rng() % seeds.size()], rng);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    drive_regen(file, root.string(), index, empty, rng);
    // An ASSERT in a helper ends that helper alone, so the loop has to look for the failure
    // itself. Breaking instead of returning still runs the cleanup below.
    if (::testing::Test::HasFatalFailure()) break;
  }
  // Both database files lie under root, so the indexes are closed before the directory is removed.
  index.close();
  empty.close();
  std::filesystem::remove_all(root);
}

namespace {

// Regeneration's host: a text (needing escapes) for most ids, nothing for the rest; a string in
// another form than gettext's is refused, as the host's evaluator refuses most of them.
class FuzzRegenHost : public varnu::po::regen::Host {
 public:
  FuzzRegenHost(std::mt19937& rng, bool translate) : rng_(rng), translate_(translate) {}
  void replacements(const std::vector<std::string>& ids, std::vector<std::optional<std::string>>& out) override {
    // The list must come back with one entry per id, in the same order, so old contents are
    // cleared and an id without a text still adds an empty optional.
    out.clear();
    for (const auto& id : ids) {
      // Without translate_ the second condition is not evaluated, so the shared generator is not
      // drawn from and every answer is empty.
      if (translate_ && rng_() % 4 != 0) {
        out.emplace_back(id + "\x01\"\n");
      } else {
        out.emplace_back();
      }
    }
  }
  // The throw passes through the engine to the test, which accepts it as a refusal.
  std::string evaluate(std::string_view) override { throw std::invalid_argument("not a literal"); }

 private:
  std::mt19937& rng_;
  bool translate_;
};

}  // namespace

TEST(FuzzInputs, PoRegenerationSurvivesMutatedCatalogues) {
  namespace pr = varnu::po::regen;
  std::mt19937 rng(20261219);
  const auto root = std::filesystem::temp_directory_path() / ("varnu-po-regen-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::vector<std::string> seeds = kPoSeeds;
  // Adds forms on the edge of the syntax: an index with a leading zero or with spaces, a
  // single-quoted string, bare carriage returns, and a msgid_plural after its msgstr lines.
  seeds.push_back("msgid \"a\"\n  msgstr[02]\t\"\"\n'b'\nmsgstr[ 1 ] \"x\"\r\"y\"\rmsgid_plural \"p\"");
  std::vector<std::string> tokens = kPoTokens;
  // The 20-digit number is too large for 64 bits, so an index made from it has to be handled as an
  // overflow.
  tokens.insert(tokens.end(), {"'", "[ 01 ]", "\r\n", "99999999999999999999"});
  const std::atomic<bool> running{false};
  for (int round = 0; round < kRounds / 8; ++round) {
    std::string original = mutate(seeds[rng() % seeds.size()], rng, tokens);
    if (rng() % 3 == 0) original += mutate(seeds[rng() % seeds.size()], rng, tokens);
    // The same text goes through twice, first without translations, where the output can be
    // compared exactly, then with them, where the replacement and escaping code runs. Host and
    // sink are new each time.
    for (const bool translate : {false, true}) {
      FuzzRegenHost host(rng, translate);
      varnu::io::MemorySink sink;
      try {
        pr::regenerate_text(original, sink, host, running, root.string());
        // With nothing translated, whatever the engine accepts comes out unchanged.
        if (!translate) {
          // Compared byte for byte, so line endings, odd spacing and a byte order mark must
          // survive too. It runs only when the engine accepted the text, since a refusal jumps to
          // the handlers.
          EXPECT_EQ(sink.bytes(), original);
        }
      } catch (const varnu::Error&) {
      } catch (const std::invalid_argument&) {
      }
    }
  }
  // Every registry removed its spill directory, if it made one.
  EXPECT_TRUE(std::filesystem::is_empty(root));
  std::filesystem::remove_all(root);
}
