// Office packages: the directory checks, the package kind, the bounded hardened part read and
// the DOCX paragraph and description walks with their indexes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/office/docx.hpp"
#include "core/office/package.hpp"
#include "zip_bytes.hpp"

namespace vo = varnu::office;
using Members = std::vector<std::pair<std::string, std::string>>;

namespace {

// Names the main document type through an Override entry. Detection can therefore answer "docx"
// from this part alone, even for an archive that holds no word/document.xml.
const std::string kTypes =
    "<?xml version='1.0'?><Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'>"
    "<Override PartName='/word/document.xml' ContentType='application/vnd.openxmlformats-officedocument."
    "wordprocessingml.document.main+xml'/></Types>";

// Owns one file on disk for the length of a scope. mkstemp creates the file and hands back a
// descriptor, which is closed because the bytes are written through the path.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/varnu-office-test-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path = name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A
    // reader that opens the path afterwards sees the complete bytes.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// Runs preflight and detection over the members; "" when both pass, else the fault's text.
std::string check(const Members& members, vo::Limits limits = {}, std::string* kind = nullptr) {
  // Declared before the package, so it is destroyed after it: the file stays in place for as long
  // as the package object lives.
  TempFile file(varnu::testing::zip_bytes(members));
  // Built outside the try block, so a fault thrown on opening would escape and fail the test
  // instead of being compared as an expected text.
  vo::Package package(file.path, limits);
  try {
    package.preflight();
    const std::string k = package.detect();
    // Reached only when both steps pass. After a fault the caller's string keeps its former value.
    if (kind) *kind = k;
    return "";
  } catch (const vo::Fault& f) {
    // Text and detail are joined without a separator, so the expected strings in the tables must
    // contain the whole message with its own punctuation.
    return f.text() + f.detail();
  }
}

// Only the prefix w is bound here. Inner markup that uses another prefix has to declare it itself,
// as the AlternateContent case does with mc.
std::string body(const std::string& inner) {
  return "<w:document xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main'><w:body>" + inner +
         "</w:body></w:document>";
}

// Parses the XML and walks it from the root in one call. The tree is freed on return while the
// callers go on reading the records, so a record must not point into the tree.
std::vector<vo::UnitRecord> units(const std::string& xml, std::string_view part = "word/document.xml",
                                  std::uint64_t max_chars = 1000000, bool alt = true) {
  vo::XmlDoc doc = vo::parse_part(xml, part);
  return vo::extract_docx_part(xmlDocGetRootElement(doc.get()), part, max_chars, alt);
}

}  // namespace

// The first row is the accepted control, and the others depart from it to reach one refusal each.
// Names fail for an empty, "." or ".." segment, a leading slash, a backslash or a trailing slash.
// The macro part is matched whatever its letter case, while [Content_Types].xml must match
// exactly. Macros are also found through a declared content type, without a telling member name.
TEST(OfficePreflight, RefusesUnsafeHostileAndMacroPackages) {
  const std::string docx = "<w:document xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main'/>";
  const struct {
    Members members;
    std::string fault;
  } cases[] = {
      {{{"[Content_Types].xml", kTypes}, {"word/document.xml", docx}}, ""},
      {{{"[Content_Types].xml", kTypes}, {"word//document.xml", docx}}, "Unsafe Office ZIP entry name: word//document.xml"},
      {{{"[Content_Types].xml", kTypes}, {"./word/document.xml", docx}}, "Unsafe Office ZIP entry name: ./word/document.xml"},
      {{{"[Content_Types].xml", kTypes}, {"a/../b.xml", docx}}, "Unsafe Office ZIP entry name: a/../b.xml"},
      {{{"[Content_Types].xml", kTypes}, {"../evil.xml", docx}}, "Unsafe Office ZIP entry name: ../evil.xml"},
      {{{"[Content_Types].xml", kTypes}, {"/word/document.xml", docx}}, "Unsafe Office ZIP entry name: /word/document.xml"},
      {{{"[Content_Types].xml", kTypes}, {"word\\document.xml", docx}}, "Unsafe Office ZIP entry name: word\\document.xml"},
      {{{"[Content_Types].xml", kTypes}, {"word/", "x"}}, "Unsafe Office ZIP entry name: word/"},
      {{{"[Content_Types].xml", kTypes}, {"ppt/VbaProject.BIN", "x"}}, "Macro-enabled Office packages are not supported"},
      {{{"[content_types].xml", kTypes}, {"word/document.xml", docx}}, "Office package is missing [Content_Types].xml"},
      {{{"[Content_Types].xml", "<Types><Default Extension='bin' ContentType='application/vnd.ms-office.vbaProject'/></Types>"},
        {"word/document.xml", docx}},
       "Macro-enabled Office packages are not supported"},
      {{{"[Content_Types].xml", "<Types/>"}, {"other.xml", docx}}, "Unsupported OOXML package type"},
      {{{"[Content_Types].xml", "<Types"}, {"word/document.xml", docx}}, "Malformed XML in Office part [Content_Types].xml"},
      {{{"[Content_Types].xml", "<!-- only -->"}, {"word/document.xml", docx}}, "Malformed XML in Office part [Content_Types].xml"},
  };
  // The second member's name labels a failing row, since the message compared may be empty.
  for (const auto& c : cases) EXPECT_EQ(check(c.members), c.fault) << (c.members.size() > 1 ? c.members[1].first : "");
}

TEST(OfficePreflight, LimitsPassAtTheirValueAndFailOneBeyond) {
  const Members members{{"[Content_Types].xml", kTypes}, {"word/document.xml", std::string(4000, 'a')}};
  vo::Limits limits;
  // The 4000 equal letters compress very well. The ratio limit is lifted so that the entry count
  // alone decides here: two members pass at 2 and fail at 1.
  limits.max_compression_ratio = 1e9;
  limits.max_zip_entries = 2;
  EXPECT_EQ(check(members, limits), "");
  limits.max_zip_entries = 1;
  EXPECT_EQ(check(members, limits), "Office package has too many ZIP entries");

  // The two sizes as the directory declares them.
  TempFile file(varnu::testing::zip_bytes(members));
  // check() zips the same members again, so the sums read from this copy hold for its archive too.
  std::uint64_t compressed = 0, uncompressed = 0;
  double ratio = 0;
  {
    varnu::zip::Archive archive = varnu::zip::Archive::open_file(file.path);
    for (const auto& e : archive.entries(10)) {
      compressed += e.compressed_size;
      uncompressed += e.size;
      // The ratio is uncompressed size over compressed size. Only the highly repetitive member is
      // measured, as it is the one named in the expected message.
      if (e.name == "word/document.xml") ratio = static_cast<double>(e.size) / static_cast<double>(e.compressed_size);
    }
  }
  // All three limits sit exactly on the measured values and must pass together. Each later case
  // starts from this copy and lowers one limit, so the message shows which check fired.
  vo::Limits at;
  at.max_compressed_bytes = compressed;
  at.max_uncompressed_bytes = uncompressed;
  at.max_compression_ratio = ratio;
  EXPECT_EQ(check(members, at), "");
  vo::Limits over = at;
  over.max_compressed_bytes = compressed - 1;
  EXPECT_EQ(check(members, over), "Office package exceeds max_compressed_bytes");
  over = at;
  over.max_uncompressed_bytes = uncompressed - 1;
  EXPECT_EQ(check(members, over), "Office package exceeds max_uncompressed_bytes");
  over = at;
  // A ratio is a fraction, so there is no "one less"; one percent below the measured value is
  // enough to fail.
  over.max_compression_ratio = ratio * 0.99;
  EXPECT_EQ(check(members, over), "Suspicious compression ratio in Office ZIP entry: word/document.xml");
}

// The first row has a main type but no main member, so the type decides. The others declare no
// main type and fall back to a known member name. The comment inside Types must be passed over as
// a node that is not an element.
TEST(OfficePreflight, DetectsTheKindByMainTypeThenByName) {
  const struct {
    Members members;
    std::string kind;
  } cases[] = {
      {{{"[Content_Types].xml", kTypes}}, "docx"},
      {{{"[Content_Types].xml", "<Types><!-- c --></Types>"}, {"word/document.xml", "<x/>"}}, "docx"},
      {{{"[Content_Types].xml", "<Types/>"}, {"ppt/presentation.xml", "<x/>"}}, "pptx"},
      {{{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<x/>"}}, "xlsx"},
      {{{"[Content_Types].xml", "<Types/>"}, {"Stories/Story_1.xml", "<x/>"}}, "idml"},
  };
  for (const auto& c : cases) {
    std::string kind;
    EXPECT_EQ(check(c.members, {}, &kind), "");
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(OfficeXmlRead, BoundsThePartAndHardensTheParse) {
  const std::string part = body("<w:p><w:r><w:t>x</w:t></w:r></w:p>");
  TempFile file(varnu::testing::zip_bytes({{"[Content_Types].xml", kTypes}, {"word/document.xml", part}}));
  vo::Limits limits;
  // The limit counts the bytes of the unpacked part. It is inclusive: the exact size passes and
  // one byte less is refused.
  limits.max_unit_bytes = part.size();
  vo::Package exact(file.path, limits);
  exact.preflight();
  EXPECT_EQ(exact.read_part("word/document.xml"), part);
  limits.max_unit_bytes = part.size() - 1;
  vo::Package small(file.path, limits);
  small.preflight();
  try {
    small.read_part("word/document.xml");
    // Reached only if the read returned, which would otherwise let the test pass without a fault.
    ADD_FAILURE() << "an overlong part was read";
  } catch (const vo::Fault& f) {
    EXPECT_EQ(f.text(), "Office XML part exceeds max_unit_bytes: word/document.xml");
  }

  // The 5000 open tags are matched by 5000 closing tags, so this input is well formed and can be
  // refused only for its depth.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  // Besides the depth case: no bytes at all, tags closed in the wrong order, and two root
  // elements. Each must throw instead of giving a partial tree.
  for (const std::string& bad : {deep, std::string(), std::string("<a><b></a>"), std::string("<a/><b/>")})
    EXPECT_THROW(vo::parse_part(bad, "p.xml"), vo::Fault);

  // A declared entity would stay a reference that hides the text after it: such a part is
  // refused, an external entity never fetched.
  const std::string entity =
      "<!DOCTYPE w:document [<!ENTITY big 'BOOM'><!ENTITY ext SYSTEM 'file:///etc/passwd'>]>" +
      body("<w:p><w:r><w:t>a&big;&ext;b</w:t></w:r></w:p>");
  EXPECT_THROW(units(entity), vo::Fault);
}

TEST(DocxUnits, ComputedFieldResultsAreNoText) {
  // Builds a complex field from five runs: begin, instruction, separate, result, end. The result
  // is ordinary w:t text, so the walk has to follow the field markers to know whether to leave it
  // out.
  const auto field = [](const std::string& instruction, const std::string& result) {
    return "<w:r><w:fldChar w:fldCharType='begin'/></w:r><w:r><w:instrText>" + instruction +
           "</w:instrText></w:r><w:r><w:fldChar w:fldCharType='separate'/></w:r><w:r><w:t>" + result +
           "</w:t></w:r><w:r><w:fldChar w:fldCharType='end'/></w:r>";
  };
  // PAGE, numPages, TIME, DATE and a formula are computed, so their results vanish, whatever the
  // letter case, outer spaces or switches. REF and HYPERLINK results are words of the document and
  // stay.
  const auto got = units(body(
      "<w:p><w:r><w:t xml:space='preserve'>Page </w:t></w:r>" + field(" PAGE ", "1") +
      "<w:r><w:t xml:space='preserve'> of </w:t></w:r>" + field("numPages \\* Arabic", "2") + "</w:p>"
      "<w:p><w:fldSimple w:instr=' TIME '><w:r><w:t>10:00</w:t></w:r></w:fldSimple><w:r><w:t>now</w:t></w:r></w:p>"
      "<w:p>" + field("REF _Ref1 \\h", "the table") + field("=2+2", "4") + "</w:p>" +
      // A computed field inside a words field hides only its own result.
      "<w:p><w:r><w:fldChar w:fldCharType='begin'/></w:r><w:r><w:instrText>HYPERLINK \"x\"</w:instrText></w:r>"
      "<w:r><w:fldChar w:fldCharType='separate'/></w:r><w:r><w:t>link </w:t></w:r>" + field("DATE", "today") +
      "<w:r><w:t xml:space='preserve'> end</w:t></w:r><w:r><w:fldChar w:fldCharType='end'/></w:r></w:p>"));
  std::vector<std::string> texts;
  for (const auto& u : got) texts.push_back(u.text);
  // Both double spaces are intended: "Page " and " of " each keep their own blank once the number
  // between or after them is gone, and so do "link " and " end".
  EXPECT_EQ(texts, (std::vector<std::string>{"Page  of ", "now", "the table", "link  end"}));
}

TEST(DocxUnits, ParagraphIndexesTextRulesAndContainers) {
  // These w:tab elements define tab stops inside the paragraph properties. They share a name with
  // the tab character in a run but must add nothing, so paragraph 5 reads "x" and not two tabs and
  // "x".
  const std::string tab_stops = "<w:pPr><w:tabs><w:tab w:val='left' w:pos='100'/><w:tab w:val='left' w:pos='200'/>"
                                "</w:tabs></w:pPr>";
  const auto got = units(body(
      "<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"
      "<w:p/>"
      "<w:p><w:r><w:t xml:space='preserve'>   </w:t></w:r></w:p>"
      "<w:p><w:r><w:t>\xC2\xA0\xE3\x80\x80</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><!-- n --><w:cr/><w:delText>d</w:delText>"
      "<w:instrText>PAGE</w:instrText></w:r></w:p>"
      "<w:p>" + tab_stops + "<w:r><w:t>x</w:t></w:r></w:p>"
      "<w:p><w:r><w:t xml:space='preserve'> keep </w:t></w:r></w:p>"));
  // Paragraphs 1 to 3 are empty, plain spaces, and U+00A0 with U+3000. They give no unit yet use
  // up their numbers, so the second unit is p/4. In it w:br and w:cr each give a line feed, while
  // deleted text and the field instruction give nothing.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& u : got) seen.emplace_back(u.unit_id, u.text);
  const std::vector<std::pair<std::string, std::string>> want{
      {"docx:body:p/0", "Hello"}, {"docx:body:p/4", "a\tb\nc\n"}, {"docx:body:p/5", "x"}, {"docx:body:p/6", " keep "}};
  EXPECT_EQ(seen, want);
  // The record's position in the result and its paragraph index differ: entry 1 is paragraph 4.
  EXPECT_EQ(got[1].paragraph_index, 4);

  // The container is the middle part of a unit id, so changing a mapping changes the ids. A header
  // without a suffix becomes "default", and otherwise the suffix is kept as it stands.
  const std::pair<std::string, std::string> containers[] = {
      {"word/document.xml", "body"},   {"word/header.xml", "header/default"}, {"word/header2.xml", "header/2"},
      {"word/footer3.xml", "footer/3"}, {"word/headerFirst.xml", "header/First"}, {"word/comments.xml", "comment"},
      {"word/endnotes.xml", "endnotes"}, {"word/footnotes.xml", "footnotes"}};
  for (const auto& [part, container] : containers) EXPECT_EQ(vo::docx_container(part), container);
}

TEST(DocxUnits, NestedParagraphsAreTheirOwnUnitsOnly) {
  // The same box is placed in both Choice and Fallback. Both copies are walked and numbered, with
  // no merging of equal text.
  const std::string box = "<w:txbxContent><w:p><w:r><w:t>Inner</w:t></w:r></w:p></w:txbxContent>";
  const std::string doc = body(
      "<w:p><w:r><w:t>Before</w:t></w:r><w:r><mc:AlternateContent xmlns:mc='urn:mc'>"
      "<mc:Choice><w:drawing>" + box + "</w:drawing></mc:Choice>"
      "<mc:Fallback><w:pict>" + box + "</w:pict></mc:Fallback></mc:AlternateContent></w:r>"
      "<w:r><w:t>After</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Next</w:t></w:r></w:p>");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& u : units(doc)) seen.emplace_back(u.unit_id, u.text);
  // Numbers follow the order in which paragraphs open, so the outer one is 0 and its boxes are 1
  // and 2. The outer text closes over the gap as "BeforeAfter", without the inner words or a
  // separator.
  const std::vector<std::pair<std::string, std::string>> want{
      {"docx:body:p/0", "BeforeAfter"}, {"docx:body:p/1", "Inner"}, {"docx:body:p/2", "Inner"}, {"docx:body:p/3", "Next"}};
  EXPECT_EQ(seen, want);
}

TEST(DocxUnits, TextLimitAndDescriptions) {
  // Five characters meet the limit of 5. The second paragraph has ten spaces, but a blank
  // paragraph is dropped without raising the length fault.
  EXPECT_EQ(units(body("<w:p><w:r><w:t>abcde</w:t></w:r></w:p><w:p><w:r><w:t>          </w:t></w:r></w:p>"),
                  "word/document.xml", 5).size(), 1u);
  // Code points, not bytes: five two-byte letters pass.
  EXPECT_EQ(units(body("<w:p><w:r><w:t>\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9</w:t></w:r></w:p>"),
                  "word/document.xml", 5).size(), 1u);
  try {
    units(body("<w:p><w:r><w:t>abcdef</w:t></w:r></w:p>"), "word/document.xml", 5);
    ADD_FAILURE() << "an overlong paragraph passed";
  } catch (const vo::Fault& f) {
    EXPECT_EQ(f.text(), "DOCX text unit exceeds max_text_unit_chars");
  }

  // Node indexes: document 0, body 1, p 2, r 3, t 4, comment 5, p 6, r 7, t 8, then the drawings.
  const std::string doc = body(
      "<w:p><w:r><w:t>One</w:t></w:r><!-- c --></w:p><w:p><w:r><w:t>Two</w:t></w:r></w:p>"
      "<d descr='Logo' title='Company'/><d descr='' title='Company'/><d descr='  ' title='Company'/>"
      "<d descr='" + std::string(20, 'z') + "'/>");
  // The limit of 10 does not apply to descriptions: the one with 20 letters comes through whole.
  const auto got = units(doc, "word/document.xml", 10);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& u : got) seen.emplace_back(u.unit_id, u.text);
  // The ids fit a count that includes text nodes: eleven nodes, 0 to 10, precede the first
  // drawing. An empty descr falls back to the title, but a descr of blanks does not, so node 13
  // gives no unit. Where descr has text, the title is ignored.
  const std::vector<std::pair<std::string, std::string>> want{
      {"docx:body:p/0", "One"},      {"docx:body:p/1", "Two"},          {"docx:body:alt/11", "Logo"},
      {"docx:body:alt/12", "Company"}, {"docx:body:alt/14", std::string(20, 'z')}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(got[2].kind, vo::UnitKind::AltText);
  // Descriptions belong to no paragraph, which -1 marks.
  EXPECT_EQ(got[2].paragraph_index, -1);
  EXPECT_EQ(units(doc, "word/document.xml", 10, false).size(), 2u);
}

TEST(OfficeRelationships, TargetsResolveInsideThePackage) {
  // A relative target starts from the directory of the source part, here ppt/slides, and ".."
  // climbs from there.
  EXPECT_EQ(vo::resolve_relationship_target("ppt/slides/slide1.xml", "../slideLayouts/slideLayout1.xml"),
            "ppt/slideLayouts/slideLayout1.xml");
  EXPECT_EQ(vo::resolve_relationship_target("ppt/presentation.xml", "/ppt/slides/slide1.xml"), "ppt/slides/slide1.xml");
  // An empty target resolves to the source part's directory itself, not to an empty string or a
  // fault.
  EXPECT_EQ(vo::resolve_relationship_target("ppt/presentation.xml", ""), "ppt");
  // From ppt/slides two steps up reach the package root, so "../../evil.xml" is still inside,
  // while a third step would leave it and throws.
  EXPECT_THROW(vo::resolve_relationship_target("ppt/slides/slide1.xml", "../../../evil.xml"), vo::Fault);
  EXPECT_EQ(vo::resolve_relationship_target("ppt/slides/slide1.xml", "../../evil.xml"), "evil.xml");
  EXPECT_EQ(vo::relationship_part("ppt/slides/slide3.xml"), "ppt/slides/_rels/slide3.xml.rels");
  EXPECT_EQ(vo::relationship_part("ppt/presentation.xml"), "ppt/_rels/presentation.xml.rels");
}
