// The DOCX byte pass against the tree rewrite it stands in for: the same parts, translations and
// options through both roads give the same part bytes (sources written as the serialiser writes,
// so untouched bytes match too), the same count, warnings and errors; sources in other spellings
// give the same document. Hostile and unusual parts are handed to the tree road, and the pass
// must take the ordinary ones, or it would compare nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/office/docx_stream.hpp"
#include "core/office/reinsert.hpp"
#include "core/zip/archive.hpp"
#include "xml_canonical.hpp"
#include "zip_bytes.hpp"

namespace vo = varnu::office;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::string kTypes =
    "<?xml version='1.0'?><Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'>"
    "<Override PartName='/word/document.xml' ContentType='application/vnd.openxmlformats-officedocument."
    "wordprocessingml.document.main+xml'/></Types>";
const std::string kOpen =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" xmlns:wp=\"urn:wp\"><w:body>";
const std::string kClose = "<w:sectPr/></w:body></w:document>";
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

struct TempPath {
  std::string path;
  explicit TempPath(const std::string& bytes = {}) {
    char name[] = "/tmp/varnu-docx-stream-test-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path = name;
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempPath() { std::remove(path.c_str()); }
};

struct Outcome {
  std::string part;
  std::string error;
  std::uint64_t units = 0;
  std::uint64_t streamed = 0;
  std::uint64_t extra = 0;
  std::vector<std::string> warnings;
};

Outcome run(const std::string& document, const Pairs& pairs, bool streaming, vo::ReinsertOptions options = {},
            const std::vector<std::pair<std::string, std::string>>& more = {}) {
  std::vector<std::pair<std::string, std::string>> members = {{"[Content_Types].xml", kTypes},
                                                              {"word/document.xml", document}};
  members.insert(members.end(), more.begin(), more.end());
  TempPath source(varnu::testing::zip_bytes(members));
  TempPath output;
  options.streaming = streaming;
  Outcome o;
  try {
    const vo::ReinsertResult r = vo::reinsert_package(source.path, output.path, "docx", pairs, "", options, [] {});
    o.units = r.units_written;
    o.streamed = r.parts_streamed;
    o.extra = r.extra_translations;
    for (const auto& w : r.warnings) o.warnings.push_back(w.code + "|" + w.message + "|" + w.part);
    varnu::zip::Archive a = varnu::zip::Archive::open_file(output.path);
    o.part = a.read(a.find("word/document.xml")->index, 1 << 26).data;
  } catch (const vo::Fault& f) {
    o.error = f.text();
  }
  return o;
}

using varnu::testing::canonical_xml;

// Both roads; `same_bytes` when the source is spelled as the serialiser spells it.
void expect_same(const std::string& document, const Pairs& pairs, bool same_bytes, bool streamed,
                 vo::ReinsertOptions options = {}) {
  SCOPED_TRACE(document);
  const Outcome tree = run(document, pairs, false, options);
  const Outcome pass = run(document, pairs, true, options);
  EXPECT_EQ(tree.streamed, 0u);
  EXPECT_EQ(pass.error, tree.error);
  EXPECT_EQ(pass.units, tree.units);
  EXPECT_EQ(pass.extra, tree.extra);
  EXPECT_EQ(pass.warnings, tree.warnings);
  if (same_bytes) EXPECT_EQ(pass.part, tree.part);
  else EXPECT_EQ(canonical_xml(pass.part), canonical_xml(tree.part));
  EXPECT_EQ(pass.streamed, streamed && tree.units != 0 && tree.error.empty() ? 1u : 0u);
}

std::string doc(const std::string& inner) { return kDeclaration + kOpen + inner + kClose; }

}  // namespace

TEST(DocxStream, ParagraphShapesMatchTheTreeRewrite) {
  const std::string nested =
      "<w:r><mc:AlternateContent><mc:Choice Requires=\"wp\"><w:drawing><w:txbxContent><w:p><w:r><w:t>inner "
      "choice</w:t></w:r></w:p></w:txbxContent></w:drawing></mc:Choice><mc:Fallback><w:pict><w:txbxContent><w:p>"
      "<w:r><w:t>inner fallback</w:t><w:tab/><w:t>x</w:t></w:r></w:p></w:txbxContent></w:pict></mc:Fallback>"
      "</mc:AlternateContent></w:r>";
  struct Case {
    std::string inner;
    Pairs pairs;
  };
  const Case cases[] = {
      {"<w:p><w:r><w:t>Hello</w:t></w:r></w:p>", {{"docx:body:p/0", "Hallo"}}},
      {"<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t xml:space=\"preserve\">a </w:t></w:r><w:r><w:rPr>"
       "<w:b/></w:rPr><w:t>b</w:t></w:r></w:p>",
       {{"docx:body:p/0", "one\ttwo\nthree\t\tfour\n"}}},
      // Own tabs and breaks reused in order, the rest dropped; a page break stays one.
      {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br w:type=\"page\"/><w:t>c</w:t><w:cr/></w:r><w:r><w:tab/>"
       "</w:r></w:p>",
       {{"docx:body:p/0", "x\ny"}}},
      {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>", {{"docx:body:p/0", "only"}}},
      // No text element: a new run; an empty paragraph; an empty translation.
      {"<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr></w:p><w:p/><w:p><w:r><w:t>gone</w:t></w:r></w:p>",
       {{"docx:body:p/0", "new"}, {"docx:body:p/1", "a\tb"}, {"docx:body:p/2", ""}}},
      // Markup characters, a carriage return, non-ASCII, references in the source.
      {"<w:p><w:r><w:t>fish &amp; chips &lt;b&gt; caf\xC3\xA9 &#233;</w:t></w:r></w:p>",
       {{"docx:body:p/0", "<&>\"' \r caf\xC3\xA9 \xF0\x9F\x98\x80"}}},
      // Fields, hyperlinks, comments, instructions, CDATA, a tab of the paragraph's properties.
      {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:fldSimple w:instr=\"PAGE\"><w:r>"
       "<w:t>1</w:t></w:r></w:fldSimple><w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink><!-- note --><?pi x?>"
       "<w:r><w:instrText> PAGE </w:instrText><w:t><![CDATA[raw <text>]]> tail</w:t></w:r></w:p>",
       {{"docx:body:p/0", "F\tL"}}},
      // Nested text boxes under alternate content: each paragraph its own unit.
      {"<w:p><w:r><w:t>outer</w:t></w:r>" + nested + "<w:r><w:t>after</w:t></w:r></w:p>",
       {{"docx:body:p/0", "OUTER\tX"}, {"docx:body:p/1", "CHOICE"}, {"docx:body:p/2", "FALLBACK\nY"}}},
      {"<w:p><w:r><w:t>outer</w:t></w:r>" + nested + "</w:p>", {{"docx:body:p/2", "only the fallback"}}},
      {"<w:p><w:r><w:t>outer</w:t></w:r>" + nested + "</w:p>", {{"docx:body:p/0", "only\tthe outer"}}},
      // Text elements with an existing space attribute, empty ones, ones that hold more.
      {"<w:p><w:r><w:t xml:space=\"default\">a</w:t><w:t/><w:t>b<w:x/>c</w:t></w:r></w:p>",
       {{"docx:body:p/0", "1\t2\t3"}}},
      {"<w:p><w:r><w:tab>x</w:tab><w:br>y</w:br><w:t>t</w:t></w:r></w:p>", {{"docx:body:p/0", "a\tb\nc"}}},
      // Whitespace between elements, a blank paragraph, a paragraph in tables.
      {"<w:tbl>\n <w:tr><w:tc><w:p>\n  <w:r><w:t>cell</w:t></w:r>\n</w:p></w:tc></w:tr></w:tbl><w:p><w:r><w:t> "
       "</w:t></w:r></w:p>",
       {{"docx:body:p/0", "Zelle"}, {"docx:body:p/1", "blank too"}}},
      // A translation for no paragraph, and none for any.
      {"<w:p><w:r><w:t>a</w:t></w:r></w:p>", {{"docx:body:p/7", "nowhere"}}},
      {"<w:p><w:r><w:t>a</w:t></w:r></w:p>", {}},
  };
  for (const Case& c : cases) expect_same(doc(c.inner), c.pairs, true, true);
}

TEST(DocxStream, DeclarationsAndSpellings) {
  const std::string p = "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
  const Pairs pairs = {{"docx:body:p/0", "b"}};
  struct Case {
    std::string document;
    bool same_bytes;
  };
  const Case cases[] = {
      {kOpen + p + kClose, true},
      {"<?xml version=\"1.0\"?>" + kOpen + p + kClose, true},
      {"<?xml version='1.0' encoding='utf-8' standalone='no'?>\r\n" + kOpen + p + kClose + "\n\n", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n" + kOpen + p + kClose, true},
      // Spellings the serialiser writes otherwise: the same document all the same.
      {kDeclaration +
           "<w:document xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main' ><w:body >"
           "<w:p ><w:r><w:t>a &quot;q&quot;</w:t ></w:r></w:p><w:p><w:r><w:t xml:space='preserve'>x</w:t></w:r>"
           "</w:p><w:x a='&#10;' b=\"&apos;\"></w:x></w:body></w:document>",
       false},
      // Start and end tags with nothing between: one empty-element tag, inside translated
      // paragraphs and out, as the serialiser writes them.
      {kDeclaration + kOpen + "<w:p><w:pPr><w:rPr></w:rPr></w:pPr><w:r><w:rPr></w:rPr><w:t>a</w:t></w:r></w:p>"
                              "<w:p><w:r><w:rPr><w:b></w:b></w:rPr><w:t></w:t><w:t> </w:t></w:r></w:p>"
                              "<w:p><w:r><w:rPr></w:rPr><w:t>untouched</w:t></w:r></w:p><w:x></w:x>" + kClose,
       true},
      // A default namespace: new elements come without a prefix.
      {kDeclaration + "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><body><p>"
                      "<pPr/></p><p><r><t>x</t></r></p></body></document>",
       true},
  };
  for (const Case& c : cases) expect_same(c.document, {{"docx:body:p/0", "b\tc"}, {"docx:body:p/1", "d"}},
                                          c.same_bytes, true);
  (void)pairs;
}

TEST(DocxStream, HostileAndUnusualPartsTakeTheTreeRoad) {
  const std::string p = "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  // Refused by the parser, or outside what the pass proves: both roads give the same answer.
  const std::string cases[] = {
      kOpen + p + "</w:body>",                                   // unclosed
      kOpen + p + "</w:bod></w:document>",                       // mismatched
      kOpen + "<w:p><w:r><w:t>a &nbsp; b</w:t></w:r></w:p>" + kClose,  // unknown entity
      kOpen + "<w:p><w:r><w:t>a & b</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p><w:r><w:t>a ]]> b</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p a=\"1\" a=\"2\"><w:r><w:t>a</w:t></w:r></w:p>" + kClose,  // duplicate attribute
      kOpen + "<w:p a=\"<\"><w:r><w:t>a</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p a=\"1\"b=\"2\"><w:r><w:t>a</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p><w:r><w:t>\x01</w:t></w:r></w:p>" + kClose,  // a control character
      kOpen + "<w:p><w:r><w:t>\xC3</w:t></w:r></w:p>" + kClose,  // broken UTF-8
      kOpen + "<w:p><w:r><w:t>\xC0\xAF</w:t></w:r></w:p>" + kClose,  // overlong
      kOpen + "<w:p><w:r><w:t>&#0;</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p><!-- a -- b --><w:r><w:t>a</w:t></w:r></w:p>" + kClose,
      kOpen + p + kClose + "<x/>",                               // two roots
      kOpen + p + kClose + "text",
      "<!DOCTYPE d [<!ENTITY e \"E\">]><w:document " + w + "><w:p><w:r><w:t>&e;</w:t></w:r></w:p></w:document>",
      "<?xml version=\"1.1\"?>" + kOpen + p + kClose,
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + kOpen + "<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>" + kClose,
      "<!-- before -->" + kOpen + p + kClose,
      "\xEF\xBB\xBF" + kOpen + p + kClose,
      kOpen + "<w:p><x:r><w:t>a</w:t></x:r></w:p>" + kClose,    // unbound prefix
      kOpen + "<w:p><w:r xmlns:q=\"urn:q\" q:a=\"1\" xmlns:z=\"urn:q\" z:a=\"2\"><w:t>a</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p><w:r><w:t>caf\xC3\xA9</w:t><w\xC3\xA9/></w:r></w:p>" + kClose,  // a name outside ASCII
      kOpen + "<w:p><w:r><w:t>" + std::string(1100000, 'x') + "</w:t></w:r></w:p>" + kClose,  // a long text
  };
  for (const std::string& c : cases) expect_same(c, {{"docx:body:p/0", "b"}}, true, false);

  // Deeper than the pass goes, and descriptions to translate.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<w:x>";
  deep += p;
  for (int i = 0; i < 200; ++i) deep += "</w:x>";
  expect_same(doc(deep), {{"docx:body:p/0", "b"}}, true, false);
  const std::string described = doc(p + "<w:p><w:r><wp:docPr id=\"1\" descr=\"A chart\"/></w:r></w:p>");
  expect_same(described, {{"docx:body:p/0", "b"}, {"docx:body:alt/9", "Ein Diagramm"}}, true, false);
  vo::ReinsertOptions no_alt;
  no_alt.switches.alt_text = false;
  expect_same(described, {{"docx:body:p/0", "b"}}, true, true, no_alt);
}

TEST(DocxStream, PoliciesAndTheSizeBound) {
  const std::string d = doc("<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p><w:r><w:t>two</w:t></w:r></w:p>"
                            "<w:p><w:r><w:t> </w:t></w:r></w:p>");
  const Pairs pairs = {{"docx:body:p/1", "zwei"}};
  for (const vo::MissingPolicy policy : {vo::MissingPolicy::Preserve, vo::MissingPolicy::Warn,
                                         vo::MissingPolicy::Error}) {
    vo::ReinsertOptions o;
    o.missing = policy;
    expect_same(d, pairs, true, true, o);
  }
  // Around the bound: the estimate that the pass cannot settle goes to the tree, which decides.
  const Outcome tree = run(d, pairs, false);
  for (const std::uint64_t limit : {std::uint64_t{100}, std::uint64_t{400}, std::uint64_t{d.size()},
                                    std::uint64_t{tree.part.size()}, std::uint64_t{tree.part.size() - 1}, 
                                    std::uint64_t{4096}}) {
    vo::ReinsertOptions o;
    o.limits.max_unit_bytes = limit;
    const Outcome a = run(d, pairs, false, o), b = run(d, pairs, true, o);
    EXPECT_EQ(a.error, b.error) << limit;
    EXPECT_EQ(a.part, b.part) << limit;
  }
  // Headers and footers: the container in the ids.
  const std::string header = kDeclaration + "<w:hdr " + kOpen.substr(12, kOpen.find('>') - 12) +
                             "><w:p><w:r><w:t>head</w:t></w:r></w:p></w:hdr>";
  const Pairs both = {{"docx:header/1:p/0", "Kopf"}, {"docx:body:p/0", "eins"}};
  const Outcome a = run(d, both, false, {}, {{"word/header1.xml", header}});
  const Outcome b = run(d, both, true, {}, {{"word/header1.xml", header}});
  EXPECT_EQ(a.units, b.units);
  EXPECT_EQ(a.part, b.part);
}

// Generated paragraphs of every shape above, at random, translated at random.
TEST(DocxStream, GeneratedParagraphs) {
  std::mt19937 rng(45);
  const char* const pieces[] = {
      "<w:r><w:t>word</w:t></w:r>", "<w:r><w:t xml:space=\"preserve\"> spaced </w:t></w:r>",
      "<w:r><w:rPr><w:b/></w:rPr><w:t>bold</w:t></w:r>", "<w:r><w:tab/></w:r>", "<w:r><w:br/></w:r>",
      "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r>", "<w:r><w:cr/><w:t/></w:r>",
      "<w:fldSimple w:instr=\"DATE\"><w:r><w:t>today</w:t></w:r></w:fldSimple>", "<!--c-->", "\n  ",
      "<w:r><w:t>&amp;&lt;&gt;</w:t></w:r>", "<w:bookmarkStart w:id=\"0\"/>", "<w:proofErr w:type=\"spellStart\"/>",
      "<w:r><w:txbxContent><w:p><w:r><w:t>box</w:t><w:tab/></w:r></w:p></w:txbxContent></w:r>",
      "<w:r><w:rPr><w:i></w:i></w:rPr><w:t></w:t><w:tab></w:tab><w:t>d</w:t></w:r>",
  };
  const char* const translations[] = {"", "x", "a\tb", "\n", "line\nline", "\t", "<&>", "caf\xC3\xA9", " \r "};
  for (int round = 0; round < 150; ++round) {
    std::string inner;
    Pairs pairs;
    const int paragraphs = 1 + static_cast<int>(rng() % 6);
    for (int p = 0; p < paragraphs; ++p) {
      std::string content;
      if (rng() % 2) content += "<w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>";
      for (int k = static_cast<int>(rng() % 5); k > 0; --k) content += pieces[rng() % std::size(pieces)];
      inner += content.empty() ? "<w:p/>" : "<w:p>" + content + "</w:p>";
    }
    for (int id = 0; id < paragraphs * 2; ++id)
      if (rng() % 3 != 0) {
        std::string t;
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) t += translations[rng() % std::size(translations)];
        pairs.push_back({"docx:body:p/" + std::to_string(id), t});
      }
    vo::ReinsertOptions o;
    o.missing = rng() % 2 ? vo::MissingPolicy::Warn : vo::MissingPolicy::Preserve;
    expect_same(doc(inner), pairs, true, true, o);
  }
}

namespace {

// A part of many paragraphs, longer than the stretches the pass checks at a time, with quotes,
// '>', references, tabs and characters of every UTF-8 length throughout; its first paragraph is
// "one".
std::string long_part() {
  const char* const texts[] = {"plain words", "\"quoted\" and 'single'", "a &gt; b &amp; c \"d\"",
                               "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "tab\there", "x", "&gt;&gt;&gt;''\"\"",
                               "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"};
  std::string inner = "<w:p><w:r><w:t>one</w:t></w:r></w:p>";
  for (int i = 0; i < 1500; ++i) {
    inner += "<w:p><w:pPr><w:pStyle w:val=\"S'" + std::to_string(i) + "\"/></w:pPr><w:r>";
    inner += i % 7 == 0 ? "<w:t xml:space=\"preserve\">" : "<w:t>";
    for (int k = 0; k <= i % 3; ++k) inner += texts[(i + k) % std::size(texts)];
    inner += "</w:t></w:r></w:p>";
    if (i % 50 == 0) inner += "<!-- a \"note\" > -->\n";
  }
  return doc(inner);
}

}  // namespace

// The pass reads a part once, checking its characters and measuring it for the bound as it goes:
// a fault late in a long part still sends it to the tree, and the bound it settles is the
// estimate the tree road makes of the same bytes, to the byte.
TEST(DocxStream, LongPartsAreCheckedAndMeasuredThroughout) {
  const std::string part = long_part();
  ASSERT_GT(part.size(), 100000u);
  const Pairs pairs = {{"docx:body:p/0", "eins"}};
  expect_same(part, pairs, true, true);

  // Below the bound read off the bytes, the pass measures the untouched part as the tree road
  // does (the part is spelled as the serialiser writes it, which adds a newline at the end), and
  // takes the part down to the limit where the tree road refuses it; there the tree decides.
  const std::uint64_t growth = vo::docx_paragraph_growth(3, true, 2, "eins");
  const std::uint64_t bound = vo::serialized_ceiling(part) + growth;
  const std::uint64_t exact = part.size() + 1 + growth;
  ASSERT_LT(exact, bound);
  const Outcome tree = run(part, pairs, false);
  const std::string refused = "Office rewritten XML part exceeds max_unit_bytes: word/document.xml";
  for (const auto& [limit, streamed] : {std::pair{bound, 1u}, std::pair{bound - 1, 1u}, std::pair{exact, 1u},
                                        std::pair{exact - 1, 0u}}) {
    vo::ReinsertOptions o;
    o.limits.max_unit_bytes = limit;
    const Outcome pass = run(part, pairs, true, o), slow = run(part, pairs, false, o);
    EXPECT_EQ(slow.error, streamed ? "" : refused) << limit;
    EXPECT_EQ(pass.error, slow.error) << limit;
    EXPECT_EQ(pass.streamed, streamed) << limit;
    EXPECT_EQ(pass.part, slow.part) << limit;
    if (streamed) {
      EXPECT_EQ(pass.part, tree.part) << limit;
    }
  }

  const std::size_t last = part.rfind("<w:t>") + 5;
  const std::size_t value = part.rfind("w:val=\"") + 8;
  const std::size_t comment = part.rfind("<!--") + 5;
  const char* const bad[] = {"\x01", "\x0B", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xEF\xBF\xBE", "\xF4\x90\x80\x80",
                             "\xF0\x9F\x98", "\x80"};
  for (const std::size_t at : {last, last + 17, value, comment, std::size_t{70000}, part.size() - kClose.size()})
    for (const char* b : bad) {
      std::string damaged = part;
      // Where the place falls inside a tag, the character goes just after it.
      std::size_t where = at;
      if (at == 70000) where = damaged.find("</w:t>", at);
      damaged.insert(where, b);
      expect_same(damaged, pairs, true, false);
    }
  // A document type named late, inside a comment: still the tree's.
  std::string typed = part;
  typed.insert(comment, "<!DOCTYPE x>");
  expect_same(typed, pairs, true, false);
}
