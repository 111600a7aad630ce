/*
 * Drives the TMX reader through files written to the temporary directory and checks the records,
 * the header and the errors that come back. A unit takes one of two roads: a simple record carries
 * its texts directly, while a complex one carries the unit's markup, or a copied element tree when
 * asked, for the unit builder to read. Several tests send the same content down both roads and
 * demand equal results. The header is partly known at opening, but its target locales grow as
 * batches are read, so tests of those read to the end first.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "core/formats/tmx/tmx_reader.hpp"
#include "core/formats/tmx/units.hpp"
#include "core/interchange/keyed_pairs.hpp"
#include "core/interchange/record_reader.hpp"
#include "core/xml/fragment.hpp"
#include "xml_canonical.hpp"

using namespace varnu::interchange;

namespace {

// The process id keeps test processes running side by side from sharing a file, but the same name
// within one process overwrites the earlier file. The stream is a temporary, so it is flushed and
// closed before the path is returned. Binary mode keeps the bytes as given.
std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "tmx_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string document(const std::string& body, const std::string& header = "<header srclang=\"en\"/>") {
  return "<?xml version=\"1.0\"?><tmx version=\"1.4\">" + header + "<body>" + body + "</body></tmx>";
}

struct Read {
  std::vector<Record> records;
  DocumentHeader header;
};

// Batches of two make most documents here cross a batch boundary, and an empty batch marks the
// end. The header is copied only after that, since target locales are added while units are read.
Read read_all(const std::string& text, const char* mode = "full", std::optional<std::string> target = std::nullopt) {
  const std::string path = write_file("doc.tmx", text);
  RecordReader reader = RecordReader::open(ReaderOptions{path, "tmx", std::nullopt, target, mode});
  Read out;
  while (true) {
    auto batch = reader.read_batch(2);
    if (batch.empty()) break;
    for (auto& r : batch) out.records.push_back(std::move(r));
  }
  out.header = reader.header();
  return out;
}

}  // namespace

TEST(TmxReader, CanonicalLocalesAndBaseLanguages) {
  using varnu::tmx::base_language;
  using varnu::tmx::canonical_locale;
  // Underscores become hyphens, and each subtag takes the case of its kind: language lower, script
  // capitalised, region upper. Empty subtags are kept, so "en--us" and "en-" keep their hyphens.
  EXPECT_EQ(canonical_locale("en_us"), "en-US");
  EXPECT_EQ(canonical_locale("ZH-hant-tw"), "zh-Hant-TW");
  EXPECT_EQ(canonical_locale("de-de-1996"), "de-DE-1996");
  EXPECT_EQ(canonical_locale("en--us"), "en--US");
  EXPECT_EQ(canonical_locale("en-"), "en-");
  EXPECT_EQ(base_language("PT_br"), "pt");
  EXPECT_EQ(base_language(""), "");
}

TEST(TmxReader, HeaderAndLanguagesAreKnownWhenOpened) {
  // With srclang '*all*' the header names no source language, so it has to come from the first
  // unit, whose first variant is en-gb. Opening must therefore read as far as that unit.
  const std::string text = document(
      "<tu><tuv xml:lang='en-gb'><seg>a</seg></tuv><tuv lang='fr_ca'><seg>b</seg></tuv></tu>",
      "<header creationtool='T' creationtoolversion='2' srclang='*all*' o-tmf='x'>"
      "<prop type='X-PO Header'>v</prop><note>n</note><note/></header>");
  const std::string path = write_file("header.tmx", text);
  RecordReader reader = RecordReader::open(ReaderOptions{path, "tmx", std::nullopt, std::nullopt, "full"});
  const DocumentHeader& h = reader.header();
  EXPECT_EQ(h.source_locale, "en-GB");
  // The first unit's other language is not one the file selects: no target is named yet.
  EXPECT_EQ(h.target_locale, std::nullopt);
  EXPECT_TRUE(h.target_locales.empty());
  EXPECT_EQ(h.export_origin, "T 2");
  // The comparison covers order as well as content. Property types are lowercased, with hyphens
  // and spaces turned into underscores, and the empty note leaves no entry.
  const TextPairs expected = {{"input_format", "tmx"}, {"translation_memory_format", "x"}, {"tool_name", "T"},
                              {"tool_version", "2"},   {"property.x_po_header", "v"},     {"property.note", "n"}};
  EXPECT_EQ(h.extensions, expected);
}

TEST(TmxReader, RepeatedHeaderPropertiesKeepTheirFirstPlaceAmongMany) {
  // More property types than a scan serves: the repeats must land where the index says.
  std::string props;
  for (int i = 0; i < 40; ++i) props += "<prop type='t" + std::to_string(i) + "'>" + std::to_string(i) + "</prop>";
  // "T3" folds to the same key as "t3", so it replaces the value "3" in place; only x-tool adds a
  // new entry, at the end.
  props += "<prop type='T3'>again</prop><prop type='t39'>last</prop><prop type='x-tool'>late</prop>";
  const std::string path = write_file("many.tmx", document("", "<header srclang='en'>" + props + "</header>"));
  RecordReader reader = RecordReader::open(ReaderOptions{path, "tmx", std::nullopt, std::nullopt, "full"});
  const TextPairs& extensions = reader.header().extensions;
  // input_format and tool_name come first.
  ASSERT_EQ(extensions.size(), 2u + 40u + 1u);
  EXPECT_EQ(extensions[1], (std::pair<std::string, std::string>{"tool_name", "unknown_origin"}));
  EXPECT_EQ(extensions[2 + 3], (std::pair<std::string, std::string>{"property.t3", "again"}));
  EXPECT_EQ(extensions[2 + 39], (std::pair<std::string, std::string>{"property.t39", "last"}));
  EXPECT_EQ(extensions.back(), (std::pair<std::string, std::string>{"property.x_tool", "late"}));
}

TEST(KeyedPairs, KeysSetAgainKeepTheirPlaceBeforeAndAfterTheIndex) {
  // The same checks run at several sizes because the way a key is looked up may change with the
  // number of pairs, and the result must not.
  for (const int count : {3, 16, 17, 100}) {
    // A key given twice at construction stays twice. Later sets and finds act on the first, so
    // "shadowed" survives at index 1 and the final size is count + 2.
    KeyedPairs pairs(TextPairs{{"a", "1"}, {"a", "shadowed"}});
    for (int i = 0; i < count; ++i) pairs.set("k" + std::to_string(i), "v");
    pairs.set("a", "2");
    pairs.set("k0", "again");
    ASSERT_NE(pairs.find("a"), nullptr);
    EXPECT_EQ(*pairs.find("a"), "2");
    EXPECT_EQ(pairs.find("missing"), nullptr);
    TextPairs taken = pairs.take();
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(count) + 2) << count;
    EXPECT_EQ(taken[0].second, "2");
    EXPECT_EQ(taken[1].second, "shadowed");
    EXPECT_EQ(taken[2], (std::pair<std::string, std::string>{"k0", "again"}));
  }
}

TEST(TmxReader, SimpleRecordsCarryTheTexts) {
  const Read read = read_all(document(
      "<tu tuid='a'><tuv xml:lang='en'><seg>Hi &amp; <![CDATA[<you>]]></seg></tuv>"
      "<tuv xml:lang='de'><seg>Hallo</seg></tuv><tuv xml:lang='fr'><seg/></tuv><tuv xml:lang='it'/></tu>"
      "<tu/><tu tuid=''><tuv xml:lang='en'><seg>x</seg></tuv></tu>"));
  ASSERT_EQ(read.records.size(), 3u);
  // The text joins the resolved entity and the CDATA section into one string. An empty seg is a
  // target with empty text, whereas the "it" variant, which has no seg, is no target and registers
  // no locale.
  const Record& a = read.records[0];
  EXPECT_FALSE(a.complex);
  EXPECT_EQ(a.source, "Hi & <you>");
  EXPECT_EQ(a.targets, (TextPairs{{"de", "Hallo"}, {"fr", ""}}));
  // The number counts generated ids, not units: the first unit has its own id, so the second gets
  // auto_0. An empty tuid also gets a generated id, but its empty value is kept in the extensions.
  EXPECT_EQ(read.records[1].unit_id, "auto_0");
  EXPECT_EQ(read.records[2].unit_id, "auto_1");
  EXPECT_EQ(read.records[2].extensions, (TextPairs{{"unit_id", ""}}));
  EXPECT_EQ(read.header.target_locales, (std::vector<std::string>{"de", "fr"}));
  EXPECT_FALSE(read.header.target_locale.has_value());
}

TEST(TmxReader, WhatASimpleRecordCannotCarryMakesTheUnitComplex) {
  struct Case {
    const char* unit;
    const char* mode;
    bool complex;
  };
  // What counts as lost depends on the mode. A note makes the unit complex in full but is ignored
  // in text; a status property counts in text_status but not in text; X-PO-Flags counts even in
  // text. Inline elements and comments inside the seg count in text too. The last row shows what
  // doesn't count even in full: a second seg, a note inside a variant and an unknown child of the
  // unit.
  const Case cases[] = {
      {"<tu><note>n</note></tu>", "full", true},
      {"<tu><note>n</note></tu>", "text", false},
      {"<tu><prop type='x-other'>p</prop></tu>", "text", false},
      {"<tu><prop type='X-PO-Flags'>fuzzy</prop></tu>", "text", true},
      {"<tu><prop type='status'>final</prop></tu>", "text", false},
      {"<tu><prop type='status'>final</prop></tu>", "text_status", true},
      {"<tu usagecount=''/>", "full", true},
      {"<tu usagecount=''/>", "text", false},
      {"<tu><tuv xml:lang='en'><seg>a<ph/></seg></tuv></tu>", "text", true},
      {"<tu><tuv xml:lang='en'><seg>a<!--c--></seg></tuv></tu>", "text", true},
      {"<tu><tuv xml:lang='en'><seg>a</seg><seg>b<ph/></seg><note/></tuv><other><x/></other></tu>", "full", false},
  };
  for (const Case& c : cases) {
    const Read read = read_all(document(c.unit), c.mode);
    ASSERT_EQ(read.records.size(), 1u) << c.unit;
    EXPECT_EQ(read.records[0].complex, c.complex) << c.unit << " " << c.mode;
    // Markup is present exactly when the unit is complex, as this reader was not asked to keep
    // elements.
    EXPECT_EQ(read.records[0].markup.has_value(), c.complex) << c.unit;
  }
}

TEST(TmxReader, BothRoadsReadAVariantsLanguageAlike) {
  // The second variant's attributes, and the target locale both the record and the unit builder
  // read from them (empty: the variant names no language and is no target).
  const std::pair<const char*, const char*> cases[] = {
      {"xml:lang='de'", "de"},
      {"xml:lang='' lang='fr'", "fr"},
      {"lang='fr' xml:lang='de'", "de"},
      {"xml:lang=''", ""},
      {"lang='fr_ca'", "fr-CA"},
      {"xmlns:o='urn:o' o:lang='it' lang='fr'", "fr"},
  };
  varnu::tmx::UnitOptions options;
  options.source_locale = "en";
  options.source_base = "en";
  for (const auto& [attributes, locale] : cases) {
    SCOPED_TRACE(attributes);
    const std::string variants =
        std::string("<tuv xml:lang='en'><seg>s</seg></tuv><tuv ") + attributes + "><seg>t</seg></tuv>";
    const Read simple = read_all(document("<tu>" + variants + "</tu>"));
    ASSERT_EQ(simple.records.size(), 1u);
    ASSERT_FALSE(simple.records[0].complex);
    // An empty locale string stands for a variant that is no target, so the expected list is
    // empty.
    const TextPairs targets = *locale == 0 ? TextPairs() : TextPairs{{locale, "t"}};
    EXPECT_EQ(simple.records[0].targets, targets);

    // The note changes nothing about the variants; it only forces the unit onto the complex road
    // in full mode.
    const Read complex = read_all(document("<tu><note>n</note>" + variants + "</tu>"));
    ASSERT_EQ(complex.records.size(), 1u);
    ASSERT_TRUE(complex.records[0].markup);
    varnu::xml::FragmentParser parser;
    const varnu::xml::FragmentDoc doc(parser, *complex.records[0].markup);
    varnu::tmx::UnitBuilder builder(options);
    const auto built = builder.build(doc.root());
    ASSERT_TRUE(built);
    EXPECT_EQ(built->unit.source.text, "s");
    std::vector<std::string> locales;
    for (const auto& target : built->unit.targets) locales.push_back(target.locale);
    const std::vector<std::string> expected = *locale == 0 ? std::vector<std::string>() : std::vector<std::string>{locale};
    EXPECT_EQ(locales, expected);
  }
}

TEST(TmxReader, UnitsThatSpanTheParsersBlocksKeepTheirIdsAndTexts) {
  // Far more than one block of the parser's, with units longer than a block: a unit's values
  // must be read where the stream keeps them once it has read on.
  std::string body;
  // Numbers 7, 57, 107 and so on get 70000 characters, the others 300. The letter changes with the
  // number, so a text taken from a neighbouring unit would be noticed.
  const auto text = [](int n) { return std::string(n % 50 == 7 ? 70000 : 300, static_cast<char>('a' + n % 26)); };
  for (int n = 0; n < 400; ++n) {
    // Every third unit gets a creation date, which makes it complex. Both roads thus alternate
    // within one stream.
    const std::string dates = n % 3 == 0 ? " creationdate='20240102T030405Z'" : "";
    body += "<tu tuid='unit-" + std::to_string(n) + "'" + dates + "><tuv xml:lang='en'><seg>" + text(n) +
            "</seg></tuv><tuv xml:lang='de'><seg>d" + std::to_string(n) + "</seg></tuv></tu>\n";
  }
  const Read read = read_all(document(body));
  ASSERT_EQ(read.records.size(), 400u);
  for (int n = 0; n < 400; ++n) {
    SCOPED_TRACE(n);
    const Record& record = read.records[n];
    const std::string id = "unit-" + std::to_string(n);
    EXPECT_EQ(record.unit_id, id);
    EXPECT_EQ(record.extensions, (TextPairs{{"unit_id", id}}));
    EXPECT_EQ(record.complex, n % 3 == 0);
    if (record.complex) {
      ASSERT_TRUE(record.markup);
      // The source quotes its attributes with single quotes, but the written markup uses double
      // ones, so the search has to as well.
      EXPECT_NE(record.markup->find("tuid=\"" + id + "\""), std::string::npos);
      EXPECT_NE(record.markup->find(text(n)), std::string::npos);
    } else {
      EXPECT_EQ(record.source, text(n));
      EXPECT_EQ(record.targets, (TextPairs{{"de", "d" + std::to_string(n)}}));
    }
  }
}

TEST(TmxReader, AFileThatNamesManyLanguagesRegistersEachTargetOnce) {
  // Past the bound of languages a reading keeps, a language seen before is still one target
  // locale, in its first place, whether its units are simple or complex.
  const std::size_t count = 3 * varnu::tmx::kMaxKeptLocaleSpellings + 50;
  std::string body;
  // The German variant comes before the new language in each unit, so its canonical form is
  // registered first, and the later repeats must not add it again.
  std::vector<std::string> expected = {"de-DE"};
  for (std::size_t n = 0; n < count; ++n) {
    const std::string lang = "x-l" + std::to_string(n);
    // Even units have a note and are complex, odd ones are simple. Record 1 is therefore a simple
    // one whose targets can be read directly.
    const std::string note = n % 2 == 0 ? "<note>n</note>" : "";
    body += "<tu>" + note + "<tuv xml:lang='en'><seg>s</seg></tuv><tuv xml:lang='de_de'><seg>d</seg></tuv>"
            "<tuv xml:lang='" + lang + "'><seg>t</seg></tuv></tu>";
    expected.push_back(lang);
  }
  const Read read = read_all(document(body));
  ASSERT_EQ(read.records.size(), count);
  EXPECT_EQ(read.header.target_locales, expected);
  EXPECT_EQ(read.header.target_languages.size(), expected.size());
  EXPECT_EQ(read.records[1].targets, (TextPairs{{"de-DE", "d"}, {"x-l1", "t"}}));
  EXPECT_EQ(read.records[count - 1].targets, (TextPairs{{"de-DE", "d"}, {"x-l" + std::to_string(count - 1), "t"}}));
  EXPECT_FALSE(read.header.target_locale.has_value());
}

TEST(TmxReader, ComplexFragmentsDeclareTheNamespacesTheyUse) {
  const Read read = read_all(
      "<tmx xmlns:v='urn:v' xmlns:unused='urn:u' xmlns='urn:tmx'><header/><body xmlns:w='urn:w'>"
      "<tu xmlns:w='urn:own'><tuv xml:lang='en'><seg>a<v:ph w:k='&quot;&#10;'/></seg></tuv></tu></body></tmx>");
  ASSERT_EQ(read.records.size(), 1u);
  // The unit's own declaration of w hides the one on body. The prefix v and the default namespace
  // are used but declared further up, so they are added, while the unused one is left out. The
  // newline in the attribute stays a character reference, since a literal one would be read back
  // as a space.
  EXPECT_EQ(*read.records[0].markup,
            "<tu xmlns:w=\"urn:own\" xmlns:v=\"urn:v\" xmlns=\"urn:tmx\"><tuv xml:lang=\"en\"><seg>a"
            "<v:ph w:k=\"&quot;&#10;\"/></seg></tuv></tu>");
}

TEST(TmxReader, RequestedTargetFillsTheSingleTarget) {
  const Read read = read_all(document("<tu><tuv xml:lang='en'><seg>s</seg></tuv><tuv xml:lang='de-DE'><seg>d</seg>"
                                      "</tuv><tuv xml:lang='fr'><seg>f</seg></tuv></tu>"),
                             "full", std::string("de_de"));
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].target, "d");
  EXPECT_TRUE(read.records[0].targets.empty());
  EXPECT_EQ(read.header.target_locales, (std::vector<std::string>{"de-DE"}));
}

TEST(TmxReader, RefusedInputsNameTheFile) {
  // The inputs cover a foreign root, an empty file, a document cut inside a tag, a declared
  // entity, a byte that is not UTF-8 and 300 elements opened without being closed.
  const std::string inputs[] = {
      "<html/>",
      "",
      "<tmx><body><tu><tuv",
      "<!DOCTYPE tmx [<!ENTITY e 'x'>]><tmx><body><tu><tuv xml:lang='en'><seg>&e;</seg></tuv></tu></body></tmx>",
      "<tmx><body><tu><tuv xml:lang='en'><seg>\xff</seg></tuv></tu></body></tmx>",
      [] {
        std::string deep = "<tmx><body>";
        for (int i = 0; i < 300; ++i) deep += "<hi>";
        return deep + "</body></tmx>";
      }(),
  };
  for (const auto& input : inputs) {
    const std::string path = write_file("bad.tmx", input);
    // A refusal may come from opening or only from a later batch, so both stand inside the try and
    // the file is read to its end.
    try {
      RecordReader reader = RecordReader::open(ReaderOptions{path, "tmx", std::nullopt, std::nullopt, "full"});
      while (!reader.read_batch(8).empty()) {
      }
      ADD_FAILURE() << "accepted: " << input.substr(0, 60);
    } catch (const varnu::tmx::TmxError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(RecordReader::open(ReaderOptions{"/nonexistent/x.tmx", "tmx", std::nullopt, std::nullopt, "full"}),
               SourceFileError);
  // The root element is a proper one here, so it is the unknown mode that is refused.
  EXPECT_THROW(RecordReader::open(ReaderOptions{write_file("m.tmx", "<tmx/>"), "tmx", std::nullopt, std::nullopt, "fast"}),
               varnu::Error);
}

// A refusal says what kind of fault it is and, where the parser knows it, the line and column
// it stopped at; a file that cannot be opened carries its errno and its name.
TEST(TmxReader, RefusalsCarryTheirCodeAndPosition) {
  constexpr auto kUnknown = varnu::Position::kUnknown;
  struct Case {
    const char* name;
    std::string input;
    std::string mode;
    varnu::ErrorCode code;
    std::uint64_t line;
  };
  const Case cases[] = {
      {"foreign root", "<html/>", "full", varnu::ErrorCode::Corrupt, kUnknown},
      {"cut short on line 3", "<tmx>\n<body>\n<tu><tuv", "full", varnu::ErrorCode::Syntax, 3},
      {"bad byte on line 2", "<tmx><body>\n<tu><tuv xml:lang='en'><seg>\xff</seg></tuv></tu></body></tmx>", "full",
       varnu::ErrorCode::Syntax, 2},
      {"unknown mode", "<tmx/>", "fast", varnu::ErrorCode::Caller, kUnknown},
  };
  for (const auto& c : cases) {
    try {
      RecordReader reader = RecordReader::open(ReaderOptions{write_file("pos.tmx", c.input), "tmx", std::nullopt, std::nullopt, c.mode});
      while (!reader.read_batch(8).empty()) {
      }
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const varnu::Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.where().line, c.line) << c.name;
      // Whenever a line is reported, a column has to come with it.
      if (c.line != kUnknown) {
        EXPECT_NE(e.where().column, kUnknown) << c.name;
      }
    }
  }
  // The call throws before a reader exists. ENOENT is read from the exception and not from the
  // global errno, which later calls may overwrite.
  try {
    RecordReader::open(ReaderOptions{"/nonexistent/x.tmx", "tmx", std::nullopt, std::nullopt, "full"});
    ADD_FAILURE() << "opened a missing file";
  } catch (const varnu::Error& e) {
    EXPECT_EQ(e.code(), varnu::ErrorCode::Os);
    EXPECT_EQ(e.errno_value(), ENOENT);
    EXPECT_EQ(e.path(), "/nonexistent/x.tmx");
  }
}

// A complex unit carries its copied element only once asked, and only when its names use no
// namespace but the XML one; the copy holds the unit as read.
TEST(TmxReader, ComplexUnitsCarryTheirElementWhenAsked) {
  const std::string unit = "<tu tuid='a'><note>n</note><tuv xml:lang='en'><seg>x<ph/>y</seg></tuv></tu>";
  const std::string path = write_file(
      "elements.tmx", document(unit + unit + "<tu xmlns:v='urn:v' tuid='b'><tuv xml:lang='en'><seg><v:ph/></seg></tuv></tu>"));
  RecordReader reader = RecordReader::open(ReaderOptions{path, "tmx", std::nullopt, std::nullopt, "full"});
  // This unit is read before keep_elements, so it has no tree even though it is complex. The
  // setting can be switched on partway and applies to the units returned after it.
  auto first = reader.read_batch(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].complex);
  EXPECT_EQ(first[0].element, nullptr);
  reader.keep_elements();
  auto rest = reader.read_batch(10);
  ASSERT_EQ(rest.size(), 2u);
  ASSERT_NE(rest[0].element, nullptr);
  // The record owns the tree and get() only lends it, so root is valid no longer than the record.
  const xmlNode* root = xmlDocGetRootElement(rest[0].element.get());
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "tu");
  EXPECT_FALSE(rest[0].markup.has_value());  // the tree stands for it
  // This unit uses the prefix v, so it can't be given as an element and falls back to markup even
  // though elements are being kept.
  EXPECT_TRUE(rest[1].complex && rest[1].markup);
  EXPECT_EQ(rest[1].element, nullptr);
}

// A kept element's text, for the readers that want markup, reads back as the markup written
// when no element is kept.
TEST(TmxReader, KeptElementTextReadsAsTheWrittenMarkup) {
  // Each unit holds something that makes it complex in full mode, such as usagecount, creationid,
  // a note, a property or inline elements. Between them they cover escapes in text and attributes,
  // characters of two to four bytes, comments, processing instructions and CDATA.
  const char* units[] = {
      "<tu tuid='a' usagecount='3'><tuv xml:lang='en'><seg>a &amp; b &lt; c &gt; d ]]&gt; &#13;e</seg></tuv></tu>",
      "<tu creationid='&quot;x&quot; &lt;&amp;&gt; &#9;&#10;&#13;'><note>n</note><tuv xml:lang='en'><seg>s</seg></tuv></tu>",
      "<tu><note>caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80</note><tuv xml:lang='de'><seg>\xc3\xbc</seg></tuv></tu>",
      "<tu><tuv xml:lang='en'><seg>x<!-- c - d --><?pi some data?><?bare?><ph x='1'></ph><bpt i='1'>&lt;b&gt;</bpt>"
      "<![CDATA[<raw> & ]]><sub>in<hi>h</hi></sub></seg></tuv>\n  <!--tail--></tu>",
      "<tu>\n  <prop type='x-project'>P</prop>\n  <tuv xml:lang='en'><seg/></tuv>\n</tu>",
  };
  for (const char* unit : units) {
    const std::string text = unit;
    const std::string path = write_file("kept.tmx", document(text));
    // Each call opens the file afresh, so the two readings differ only in keep. The record is
    // moved out and used after its reader is gone, so the kept tree must not depend on the reader.
    const auto first = [&](bool keep) {
      RecordReader reader = RecordReader::open(ReaderOptions{path, "tmx", std::nullopt, std::nullopt, "full"});
      if (keep) reader.keep_elements();
      auto batch = reader.read_batch(1);
      EXPECT_EQ(batch.size(), 1u) << text;
      return batch.empty() ? Record() : std::move(batch.front());
    };
    const Record written = first(false);
    const Record kept = first(true);
    ASSERT_TRUE(written.complex && written.markup) << text;
    ASSERT_NE(kept.element, nullptr) << text;
    const std::string from_tree = varnu::xml::serialised_root(kept.element.get());
    // The two texts are compared in canonical form because they come from different writers, and
    // equal XML may be spelt in different ways.
    EXPECT_EQ(varnu::testing::canonical_xml(from_tree), varnu::testing::canonical_xml(*written.markup)) << text;
    // If neither text could be parsed, both would canonicalise to the same word and the comparison
    // above would pass; this check rules that out.
    EXPECT_NE(varnu::testing::canonical_xml(from_tree), "unparsable") << from_tree;
  }
}

// A unit built into the room of the one before is the unit built alone; where there is none
// (not a unit, a unit only the element road reads) the room is left empty.
TEST(TmxReader, UnitsBuiltIntoOneRoomAreTheUnitsBuiltAlone) {
  // A unit rich in notes, codes and targets is followed by a plain one, so anything left over in
  // the room would show. The two that may yield nothing, the one with a non-ASCII language and the
  // one that is no unit, stand in the middle, so a full unit has to be built after them.
  const char* const units[] = {
      "<tu tuid='a'><note>first note</note><prop type='x-k'>v</prop>"
      "<tuv xml:lang='en'><seg>Open <ph x='1'>%s</ph> now</seg></tuv>"
      "<tuv xml:lang='de'><seg>Jetzt <ph x='1'>%s</ph> offnen</seg></tuv>"
      "<tuv xml:lang='fr'><seg>Ouvrir</seg></tuv></tu>",
      "<tu tuid='b'><tuv xml:lang='en'><seg>Plain</seg></tuv></tu>",
      "<tu tuid='c'><note>n</note><tuv xml:lang='\xc3\xa9n'><seg>road</seg></tuv></tu>",
      "<tuv xml:lang='en'><seg>not a unit</seg></tuv>",
      "<tu><note>second</note><tuv xml:lang='en'><seg>x <bpt i='1'>&lt;b&gt;</bpt>y<ept i='1'>&lt;/b&gt;</ept></seg></tuv>"
      "<tuv xml:lang='it'><seg>z</seg></tuv></tu>",
      "<tu tuid='d'><tuv xml:lang='en'><seg>last</seg></tuv><tuv xml:lang='de'><seg></seg></tuv></tu>",
  };
  varnu::tmx::UnitOptions options;
  options.source_locale = "en";
  options.source_base = "en";
  options.mode = "full";
  // Flattens the compared fields into one string, so a mismatch prints both units in full; an
  // empty optional becomes "none".
  const auto shown = [](const std::optional<varnu::tmx::BuiltUnit>& built) {
    if (!built) return std::string("none");
    const auto& u = built->unit;
    std::string out = "source=" + u.source.text + " codes=" + std::to_string(u.source.codes.size()) +
                      " status=" + std::string(u.status) + " generated=" + std::to_string(built->generated_id);
    for (const auto& t : u.targets)
      out += " target=" + t.locale + ":" + t.segment.text + "/" + std::to_string(t.segment.codes.size());
    for (const auto& c : u.comments) out += " comment=" + c.context;
    for (const auto& [key, value] : u.extensions.pairs()) out += " " + key + "=" + value;
    return out;
  };
  varnu::xml::FragmentParser parser;
  // One builder and one room serve all the units, while each expected result comes from a fresh
  // builder.
  varnu::tmx::UnitBuilder reused(options);
  std::optional<varnu::tmx::BuiltUnit> room;
  // The second round builds the first unit into the room left by the last one, a transition that a
  // single pass would not reach.
  for (int round = 0; round < 2; ++round) {
    for (const char* unit : units) {
      SCOPED_TRACE(unit);
      const varnu::xml::FragmentDoc doc(parser, unit);
      varnu::tmx::UnitBuilder alone(options);
      const auto expected = alone.build(doc.root());
      // The return value has to agree with whether the lone builder gave a unit. The line after
      // also checks the room itself, which must be empty when nothing was built and must not keep
      // the previous unit.
      EXPECT_EQ(reused.build_into(doc.root(), room), expected.has_value());
      EXPECT_EQ(shown(room), shown(expected));
    }
  }
}
