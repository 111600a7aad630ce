// DOCX units read by the byte pass against the tree walk it stands in for: the same ids, texts,
// kinds and errors for ordinary parts (which the pass must take, or it would compare nothing),
// and for hostile, damaged and generated ones, where the pass may hand the part back but never
// answers otherwise than the tree.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/office/docx.hpp"
#include "core/office/docx_stream.hpp"
#include "core/office/package.hpp"
#include "fuzz_mutate.hpp"

namespace vo = varnu::office;

namespace {

const std::string kOpen =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" xmlns:wp=\"urn:wp\"><w:body>";
const std::string kClose = "<w:sectPr/></w:body></w:document>";
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

std::string doc(const std::string& inner) { return kDeclaration + kOpen + inner + kClose; }

// Units as one line each, or the fault's text.
std::vector<std::string> lines(const std::vector<vo::UnitRecord>& units) {
  std::vector<std::string> out;
  for (const auto& u : units)
    out.push_back(u.unit_id + "|" + std::to_string(static_cast<int>(u.kind)) + "|" +
                  std::to_string(u.paragraph_index) + "|" + u.text);
  return out;
}

struct Read {
  bool taken = true;  // the pass decided
  std::vector<std::string> units;
  std::string error;
};

Read by_tree(const std::string& xml, const std::string& part, std::uint64_t max_chars, bool alt) {
  Read r;
  try {
    const vo::XmlDoc d = vo::parse_part(xml, part);
    r.units = lines(vo::extract_docx_part(xmlDocGetRootElement(d.get()), part, max_chars, alt));
  } catch (const vo::Fault& f) {
    r.error = f.text();
  }
  return r;
}

Read by_pass(const std::string& xml, const std::string& part, std::uint64_t max_chars, bool alt) {
  Read r;
  try {
    std::vector<vo::UnitRecord> units;
    r.taken = vo::scan_docx_part(xml, part, max_chars, alt, units);
    if (r.taken) r.units = lines(units);
    else r = by_tree(xml, part, max_chars, alt), r.taken = false;
  } catch (const vo::Fault& f) {
    r.error = f.text();
  }
  return r;
}

// Both roads agree; `taken`: the pass must decide the part itself.
void expect_same(const std::string& xml, bool taken, std::uint64_t max_chars = 1000000, bool alt = true,
                 const std::string& part = "word/document.xml") {
  SCOPED_TRACE(xml.size() > 400 ? xml.substr(0, 400) : xml);
  const Read tree = by_tree(xml, part, max_chars, alt);
  const Read pass = by_pass(xml, part, max_chars, alt);
  EXPECT_EQ(pass.error, tree.error);
  EXPECT_EQ(pass.units, tree.units);
  if (taken) {
    EXPECT_TRUE(pass.taken);
  }
}

}  // namespace

TEST(DocxRead, OrdinaryPartsGiveTheTreeWalksUnits) {
  const std::string nested =
      "<w:r><mc:AlternateContent><mc:Choice Requires=\"wp\"><w:drawing><wp:docPr id=\"3\" descr=\"Box\"/>"
      "<w:txbxContent><w:p><w:r><w:t>inner choice</w:t></w:r></w:p></w:txbxContent></w:drawing></mc:Choice>"
      "<mc:Fallback><w:pict><w:txbxContent><w:p><w:r><w:t>inner fallback</w:t><w:tab/><w:t>x</w:t></w:r></w:p>"
      "</w:txbxContent></w:pict></mc:Fallback></mc:AlternateContent></w:r>";
  const std::string cases[] = {
      doc("<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p/><w:p><w:r><w:t> </w:t></w:r></w:p><w:p><w:r><w:t>b"
          "</w:t></w:r></w:p>"),
      // Tab stops of the properties give nothing; run tabs, breaks and carriage returns do.
      doc("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>a</w:t><w:tab/>"
          "<w:t>b</w:t><w:br w:type=\"page\"/><w:t>c</w:t><w:cr/></w:r><w:r><w:tab>x</w:tab><w:br>y</w:br></w:r>"
          "<w:tab/></w:p>"),
      // Own text ends at the first child; comments, instructions and CDATA; references and line ends.
      doc("<w:p><w:r><w:t>a<!--c-->b</w:t><w:t>c<w:x/>d</w:t><w:t><?pi x?>e</w:t><w:t>\n   \t<w:x/></w:t>"
          "<w:t><![CDATA[raw <t>\r\nz]]> tail\r\nend\rx</w:t></w:r><!-- note --><?pi y?></w:p>"),
      doc("<w:p><w:r><w:t>fish &amp; chips &lt;b&gt; &quot;&apos; caf\xC3\xA9 &#233;&#x1F600;&#13;&#10;&#9;"
          "</w:t></w:r></w:p>"),
      // Nested paragraphs: their own units, their text kept out of the enclosing one.
      doc("<w:p><w:r><w:t>outer</w:t></w:r>" + nested + "<w:r><w:t>after</w:t></w:r></w:p>"),
      // Fields, hyperlinks, tables, whitespace between elements.
      doc("<w:tbl>\n <w:tr><w:tc><w:p>\n  <w:fldSimple w:instr=\"PAGE\"><w:r><w:t>1</w:t></w:r></w:fldSimple>"
          "<w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink>\n</w:p></w:tc></w:tr></w:tbl>"),
      // Descriptions: the description, else the title; blank ones none; values normalised; node
      // numbers counting elements, comments and instructions but not text.
      doc("<w:p><w:r><w:t>a</w:t></w:r></w:p><!--x--><?y?>text<wp:docPr descr=\"A chart\"/>"
          "<wp:docPr descr=\"\" title=\"Title only\"/><wp:docPr descr=\" \" title=\"not this\"/><wp:docPr title=\"\"/>"
          "<wp:docPr descr=\"tab\tline\nend &#10;&#9;kept &amp; &lt;\"/><wp:docPr w:descr=\"namespaced\"/>"
          "<wp:docPr descr='single \"quoted\"'/>"),
      doc("<w:p descr=\"on the paragraph\"><w:r><w:t>x</w:t></w:r></w:p>"),
      // A default namespace; a "p" of another namespace is no paragraph.
      kDeclaration + "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                     "xmlns:o=\"urn:other\"><body><p><r><t>x</t></r><o:p><t>in</t></o:p></p><o:p><t>no</t></o:p>"
                     "</body></document>",
      kOpen + "<w:p><w:r><w:t>no declaration</w:t></w:r></w:p>" + kClose,
      "<?xml version='1.0' encoding='utf-8'?>\r\n" + kOpen + "<w:p><w:r><w:t>single quotes</w:t></w:r></w:p>" +
          kClose + "\n\n",
  };
  for (const std::string& c : cases) {
    expect_same(c, true);
    expect_same(c, true, 1000000, false);
  }
  // Other containers.
  for (const std::string part : {"word/header2.xml", "word/footer.xml", "word/comments.xml", "word/footnotes.xml"})
    expect_same(cases[6], true, 1000000, true, part);
}

TEST(DocxRead, TheLengthBoundAndMalformedPartsAfterIt) {
  const std::string long_paragraph = "<w:p><w:r><w:t>caf\xC3\xA9 \xF0\x9F\x98\x80</w:t></w:r></w:p>";  // 6 code points
  for (const std::uint64_t max : {5, 6, 100}) {
    expect_same(doc(long_paragraph + "<w:p><w:r><w:t>ok</w:t></w:r></w:p>"), true, max);
    // A part that does not parse is malformed, whatever came before.
    expect_same(kOpen + long_paragraph + "<w:p></w:x>" + kClose, false, max);
  }
}

TEST(DocxRead, HostileAndUnusualPartsAnswerAsTheTree) {
  const std::string p = "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  std::string many_attributes = "<w:p";
  for (int i = 0; i < 3000; ++i) many_attributes += " a" + std::to_string(i) + "=\"v\"";
  many_attributes += "><w:r><w:t>a</w:t></w:r></w:p>";
  std::string some_attributes = "<w:p";
  for (int i = 0; i < 300; ++i) some_attributes += " a" + std::to_string(i) + "=\"v\"";
  some_attributes += "><w:r><w:t>a</w:t></w:r></w:p>";
  const std::string cases[] = {
      kOpen + p + "</w:body>",  // truncated
      kOpen + p + "</w:bod></w:document>",
      kOpen.substr(0, 40),
      "",
      kOpen + "<w:p><w:r><w:t>a &nbsp; b</w:t></w:r></w:p>" + kClose,  // unknown entity
      kOpen + "<w:p><w:r><w:t>a & b</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p><w:r><w:t>a ]]> b</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p a=\"1\" a=\"2\"><w:r><w:t>a</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p><w:r><w:t>\x01</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p><w:r><w:t>\xC3</w:t></w:r></w:p>" + kClose,  // invalid UTF-8
      kOpen + "<w:p><w:r><w:t>\xC0\xAF</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p><w:r><w:t>\xED\xA0\x80</w:t></w:r></w:p>" + kClose,  // a surrogate
      kOpen + "<w:p><w:r><w:t>&#0;&#xD800;</w:t></w:r></w:p>" + kClose,
      kOpen + "<w:p><!-- a -- b --><w:r><w:t>a</w:t></w:r></w:p>" + kClose,
      kOpen + p + kClose + "<x/>",
      "<!DOCTYPE d [<!ENTITY e \"E\">]><w:document " + w + "><w:p><w:r><w:t>&e;</w:t></w:r></w:p></w:document>",
      "<!DOCTYPE d [<!ATTLIST x descr CDATA \"fixed\">]><w:document " + w + "><x/></w:document>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + kOpen + "<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>" + kClose,
      "<!-- before -->" + kOpen + p + kClose,
      "\xEF\xBB\xBF" + kOpen + p + kClose,
      kOpen + "<w:p><x:r><w:t>a</w:t></x:r></w:p>" + kClose,  // unbound prefix
      kOpen + "<w:p><w:r><w:t>caf\xC3\xA9</w:t><w\xC3\xA9/></w:r></w:p>" + kClose,
      kOpen + "<w:p><w:r><w:t>" + std::string(1100000, 'x') + "</w:t></w:r></w:p>" + kClose,  // huge text
      kOpen + "<w:p><w:r><w:t>" + std::string(11000000, 'x') + "</w:t></w:r></w:p>" + kClose,
      kOpen + many_attributes + kClose,
      kOpen + some_attributes + kClose,
      kOpen + "<wp:docPr descr=\"cr\r\nlf\rcr\"/>" + kClose,  // line ends in a value
      kOpen + "<wp:docPr descr=\"&#13;\"/>" + kClose,
  };
  for (const std::string& c : cases) expect_same(c, false);
  for (const int depth : {100, 200, 255, 300, 5000}) {
    std::string deep;
    for (int i = 0; i < depth; ++i) deep += "<w:x>";
    deep += p;
    for (int i = 0; i < depth; ++i) deep += "</w:x>";
    expect_same(doc(deep), depth < 100);
  }
  std::string paragraphs_in_paragraphs;
  for (int i = 0; i < 50; ++i) paragraphs_in_paragraphs += "<w:p><w:r><w:t>" + std::to_string(i) + "</w:t></w:r>";
  for (int i = 0; i < 50; ++i) paragraphs_in_paragraphs += "</w:p>";
  expect_same(doc(paragraphs_in_paragraphs), true);
}

// Generated parts of the shapes above, then damaged.
TEST(DocxRead, GeneratedAndDamagedParts) {
  std::mt19937 rng(46);
  const char* const pieces[] = {
      "<w:r><w:t>word</w:t></w:r>", "<w:r><w:t xml:space=\"preserve\"> spaced </w:t></w:r>",
      "<w:r><w:rPr><w:b/></w:rPr><w:t>bold</w:t></w:r>", "<w:r><w:tab/></w:r>", "<w:r><w:br/></w:r>",
      "<w:pPr><w:tabs><w:tab w:pos=\"1\"/></w:tabs></w:pPr>", "<w:r><w:cr/><w:t/></w:r>", "<!--c-->", "<?i?>",
      "\n  ", "<w:r><w:t>&amp;&lt;&#x41;\r\n</w:t></w:r>", "<w:r><w:t><![CDATA[c\rd]]>e</w:t></w:r>",
      "<w:r><w:txbxContent><w:p><w:r><w:t>box</w:t><w:tab/></w:r></w:p></w:txbxContent></w:r>",
      "<wp:docPr descr=\"pic &amp; \t\"/>", "<wp:docPr title=\"t\" descr=\"\"/>", "<w:r><w:t>\xE3\x80\x80</w:t></w:r>",
  };
  for (int round = 0; round < 200; ++round) {
    std::string inner;
    for (int p = 1 + static_cast<int>(rng() % 6); p > 0; --p) {
      std::string content;
      for (int k = static_cast<int>(rng() % 5); k > 0; --k) content += pieces[rng() % std::size(pieces)];
      inner += content.empty() ? "<w:p/>" : "<w:p>" + content + "</w:p>";
    }
    const std::string part = doc(inner);
    expect_same(part, true, 1 + rng() % 12, rng() % 2 == 0);
    expect_same(varnu::testing::damaged(part, rng), false, 1000000, true);
  }
}

// The characters are checked a stretch at a time as the scan goes: a fault anywhere in a long
// part, however late, is still the tree's to report.
TEST(DocxRead, LatePartsOfLongPartsAreCheckedToo) {
  std::string inner;
  for (int i = 0; i < 3000; ++i)
    inner += "<w:p><w:r><w:t>paragraph " + std::to_string(i) + " caf\xC3\xA9 \"q\" &amp;</w:t></w:r></w:p>";
  const std::string part = doc(inner);
  expect_same(part, true);
  const std::size_t last = part.rfind("<w:t>") + 5;
  for (const std::size_t at : {std::size_t{20000}, std::size_t{70001}, last, last + 12, part.size() - kClose.size()})
    for (const char* bad : {"\x01", "\xC3", "\xED\xA0\x80", "\xEF\xBF\xBF", "\xF8\x88\x80\x80\x80"}) {
      std::string damaged = part;
      damaged.insert(at, bad);
      expect_same(damaged, false);
    }
}
