// Office reinsertion: the translation spool's limits, the paragraph rewriters read back through
// the extraction walk (the same ids, exactly the translation), the size bound of a rewritten
// part, and the member copy.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "core/office/docx.hpp"
#include "core/office/package.hpp"
#include "core/office/pptx.hpp"
#include "core/office/reinsert.hpp"
#include "core/spool/sqlite_spool.hpp"
#include "core/zip/archive.hpp"
#include "zip_bytes.hpp"

namespace vo = varnu::office;
using Members = std::vector<std::pair<std::string, std::string>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// The declared main type is what the package kind is detected from, and reinsertion refuses a
// package whose kind differs from the requested format.
const std::string kDocxTypes =
    "<?xml version='1.0'?><Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'>"
    "<Override PartName='/word/document.xml' ContentType='application/vnd.openxmlformats-officedocument."
    "wordprocessingml.document.main+xml'/></Types>";
const std::string kPptxTypes =
    "<?xml version='1.0'?><Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'>"
    "<Override PartName='/ppt/presentation.xml' ContentType='application/vnd.openxmlformats-officedocument."
    "presentationml.presentation.main+xml'/></Types>";

// Serves as source and as destination. Without bytes it leaves an empty file at a unique path,
// which the reinsertion then fills.
struct TempPath {
  std::string path;
  explicit TempPath(const std::string& bytes = {}) {
    char name[] = "/tmp/varnu-reinsert-test-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path = name;
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempPath() { std::remove(path.c_str()); }
  // Opens the path anew on each call, so it returns what is on disk at that moment and not the
  // bytes given to the constructor.
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// Binds wp as well as w, because the drawing description in the rewrite test uses a wp: element
// that would otherwise have an undeclared prefix.
std::string body(const std::string& inner) {
  return "<w:document xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main' "
         "xmlns:wp='urn:wp'><w:body>" + inner + "</w:body></w:document>";
}

std::string slide(const std::string& inner) {
  return "<p:sld xmlns:p='http://schemas.openxmlformats.org/presentationml/2006/main' "
         "xmlns:a='http://schemas.openxmlformats.org/drawingml/2006/main'><p:txBody>" + inner + "</p:txBody></p:sld>";
}

// Either the result and bytes are filled or error is, so callers look at error before they trust
// the other two.
struct Written {
  vo::ReinsertResult result;
  std::string bytes;
  std::string error;
};

// Zips the members, runs the whole reinsertion from file to file and turns a Fault into text. Both
// files are removed on return, which is why the output is read into memory first.
Written reinsert(const Members& members, const Pairs& pairs, std::string_view format = "docx",
                 vo::ReinsertOptions options = {}) {
  TempPath source(varnu::testing::zip_bytes(members));
  TempPath output;
  Written w;
  try {
    w.result = vo::reinsert_package(source.path, output.path, format, pairs, "", options, [] {});
    w.bytes = output.read();
  } catch (const vo::Fault& f) {
    w.error = f.text();
  }
  return w;
}

// The units of one part of a written package, as extraction reads them.
std::map<std::string, std::string> read_units(const std::string& package_bytes, const std::string& part,
                                              std::string_view format = "docx") {
  // The bytes go back through a file because Package opens a path. The same preflight and parse as
  // for a source document then apply, so an output that the reader would refuse fails here.
  TempPath file(package_bytes);
  vo::Package package(file.path, {});
  package.preflight();
  vo::XmlDoc doc = package.read_xml(part);
  const auto units = format == "docx"
                         ? vo::extract_docx_part(xmlDocGetRootElement(doc.get()), part, 1000000, true)
                         : vo::extract_pptx_part(xmlDocGetRootElement(doc.get()), part, {}, 1000000);
  std::map<std::string, std::string> out;
  // The map is ordered by id as text, not by document position, and a repeated id would keep its
  // last text.
  for (const auto& u : units) out[u.unit_id] = u.text;
  return out;
}

std::string member(const std::string& package_bytes, const std::string& name) {
  TempPath file(package_bytes);
  varnu::zip::Archive a = varnu::zip::Archive::open_file(file.path);
  // The name has to be in the archive, since the result of find is dereferenced directly.
  return a.read(a.find(name)->index, 1 << 24).data;
}

}  // namespace

TEST(OfficeSpool, LimitsAreInclusiveAndCountEveryItem) {
  varnu::spool::TemporaryDirectory dir("", "varnu-spool-test-");
  vo::ReinsertOptions o;
  o.max_translation_units = 3;
  o.max_text_unit_chars = 4;
  o.max_translation_bytes = 1000;
  {
    vo::TranslationSpool spool(dir.path(), o);
    // Eight bytes but four characters, so this sits exactly on max_text_unit_chars.
    spool.add("a", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");  // four code points pass
    // A repeated id and an empty translation both use up an item: after "b" the count is 3,
    // although only two ids are held.
    spool.add("a", "x");
    spool.add("b", "");
    try {
      spool.add("a", "y");  // the fourth item, although it repeats an id
      FAIL();
    } catch (const vo::Fault& f) {
      EXPECT_EQ(f.text(), "Office translations exceed max_translation_units (3)");
    }
    spool.rollback();
  }
  // The next spools use the same directory, so a database left by this one has to go first. The
  // result is ignored.
  std::remove((dir.path() + "/translations.sqlite3").c_str());
  struct Case {
    vo::ReinsertOptions options;
    std::string target;
    std::string message;
  };
  // Three copies of the same base, each changed in one respect, so that a case meets the limit it
  // is meant for.
  vo::ReinsertOptions chars = o, bytes = o, zero = o;
  chars.max_translation_units = 10;
  bytes.max_translation_bytes = 5;
  zero.max_translation_bytes = 0;
  // In the bytes case "1234" alone would fit into 5; it is the two bytes of the id that bring the
  // sum to 6. The last two rows hold U+0001 and U+FFFE, which XML 1.0 excludes, and their message
  // ends with the id of the unit.
  const Case cases[] = {
      {chars, "12345", "Office translation exceeds max_text_unit_chars"},
      {bytes, "1234", "Office translations exceed max_translation_bytes (5)"},
      {o, std::string("a\x01", 2), "Office translation holds a character that XML does not allow: id"},
      {o, "\xEF\xBF\xBE", "Office translation holds a character that XML does not allow: id"},
  };
  for (const auto& c : cases) {
    vo::TranslationSpool spool(dir.path() + "", c.options);
    try {
      spool.add("id", c.target);
      ADD_FAILURE() << c.message;
    } catch (const vo::Fault& f) {
      EXPECT_EQ(f.text(), c.message);
    }
    // Closed before its file is removed, so that the next case starts with a new spool in an empty
    // directory.
    spool.close();
    std::remove((dir.path() + "/translations.sqlite3").c_str());
  }
  try {
    // The zero limit is refused by the constructor, before a translation is added.
    vo::TranslationSpool spool(dir.path(), zero);
    FAIL();
  } catch (const vo::Fault& f) {
    EXPECT_EQ(f.text(), "max_translation_bytes must be at least 1");
  }
}

// The same answers whether the translations stay in memory or move to the database on the way.
TEST(OfficeSpool, ConsumeMarksAndExtraCounts) {
  for (const std::size_t filler : {std::size_t{0}, std::size_t{20}}) {
    SCOPED_TRACE(filler);
    varnu::spool::TemporaryDirectory dir("", "varnu-spool-test-");
    vo::TranslationSpool spool(dir.path(), {});
    spool.add("a", "1");
    spool.add("b", "");
    // Twenty texts of 900,000 characters pass the memory bound after the first two pairs.
    for (std::size_t i = 0; i < filler; ++i) spool.add("f" + std::to_string(i), std::string(900000, 'x'));
    // Replaces a value added before the filler. With filler the first "a" may already have been
    // moved, so the replacement must win across both stores.
    spool.add("a", "2");
    spool.finish();
    std::string out;
    // Counts distinct ids not yet consumed: "a" and "b" make 2, although "a" was added twice.
    EXPECT_EQ(spool.extra_count(), 2u + filler);
    // lookup reads without marking, so the extra count is the same before and after it.
    ASSERT_TRUE(spool.lookup("a", out));
    EXPECT_EQ(out, "2");
    EXPECT_EQ(spool.extra_count(), 2u + filler);
    // An empty translation is still a found one: the return value tells found from missing, not
    // the text. Consuming it twice succeeds twice but lowers the count once.
    ASSERT_TRUE(spool.consume("b", out));
    EXPECT_EQ(out, "");
    ASSERT_TRUE(spool.consume("b", out));
    EXPECT_FALSE(spool.consume("c", out));
    EXPECT_EQ(spool.extra_count(), 1u + filler);
    if (filler != 0) {
      // With 20 fillers only "a" and 19 fillers remain after this, which is 20 and so equals
      // filler.
      ASSERT_TRUE(spool.consume("f7", out));
      EXPECT_EQ(out.size(), 900000u);
      EXPECT_EQ(spool.extra_count(), filler);
    }
    // Dropped marks come back unconsumed.
    spool.rollback();
    EXPECT_EQ(spool.extra_count(), 2u + filler);
  }
}

// A rewrite asks for the translations in the order they came, but any order, repeated ids and
// ids never supplied get the same answers, held in memory or in the database.
TEST(OfficeSpool, FindsEveryTranslationInAnyOrderOfAsking) {
  constexpr std::size_t kUnits = 300;  // past the index's first size, so that it grows
  // Near misses of real ids: one past the last, a bare prefix, an id with a letter appended, and
  // another letter case. None may match.
  std::vector<std::string> in_order, reversed, strided, absent{"u300", "u", "u1x", "U1"};
  for (std::size_t i = 0; i < kUnits; ++i) in_order.push_back("u" + std::to_string(i));
  reversed.assign(in_order.rbegin(), in_order.rend());
  // Two passes over the ids, by steps of 7 and then 3. The second starts again at u0 and meets
  // multiples of 21 a second time, so the asking jumps back and repeats.
  for (std::size_t step : {7u, 3u})
    for (std::size_t i = 0; i < kUnits; i += step) strided.push_back(in_order[i]);
  std::vector<std::string> repeats{"u5", "u5", "u4", "u5", "", "u6", "", "u299", "u0"};
  const std::vector<std::pair<const char*, std::vector<std::string>>> orders{
      {"in order", in_order}, {"reversed", reversed}, {"strided", strided}, {"repeats", repeats},
      {"absent", absent}};
  for (const std::size_t filler : {std::size_t{0}, std::size_t{20}}) {
    SCOPED_TRACE(filler);
    varnu::spool::TemporaryDirectory dir("", "varnu-spool-test-");
    vo::TranslationSpool spool(dir.path(), {});
    std::map<std::string, std::string> expected;
    // The assignment inside the call records the expected text along with the add, so the map and
    // the spool cannot drift apart.
    for (const std::string& id : in_order) spool.add(id, expected[id] = "t" + id);
    spool.add("u5", expected["u5"] = "again");  // a later one replaces the earlier
    spool.add("", expected[""] = "empty id");
    for (std::size_t i = 0; i < filler; ++i) spool.add("f" + std::to_string(i), std::string(900000, 'x'));
    // Comes after the filler and replaces "tu7" with an empty text, which must be found as empty
    // and not taken for missing.
    spool.add("u7", expected["u7"] = "");
    spool.finish();
    // 300 numbered ids and the empty id make 301; the replacements of u5 and u7 add nothing. With
    // filler the total is 321.
    const std::uint64_t all = expected.size() + filler;
    EXPECT_EQ(spool.extra_count(), all);
    std::string out;
    for (const auto& [name, order] : orders) {
      SCOPED_TRACE(name);
      for (const std::string& id : order) {
        const auto want = expected.find(id);
        // Found or not must agree with the map before the text is compared, because out has no
        // defined meaning for an id that was not found.
        ASSERT_EQ(spool.lookup(id, out), want != expected.end()) << id;
        if (want != expected.end()) {
          EXPECT_EQ(out, want->second) << id;
        }
      }
    }
    // Each distinct id consumed counts once, whatever the order of the marks.
    std::set<std::string> consumed;
    for (const auto& [name, order] : orders) {
      for (const std::string& id : order) {
        const bool held = expected.count(id) != 0;
        ASSERT_EQ(spool.consume(id, out), held) << id;
        // The set ignores repeats just as the spool's count must. Ids from the absent list leave
        // both unchanged.
        if (held) consumed.insert(id);
        EXPECT_EQ(spool.extra_count(), all - consumed.size()) << id;
      }
    }
    spool.rollback();
    EXPECT_EQ(spool.extra_count(), all);
  }
}

TEST(DocxRewrite, ParagraphsReadBackAsTheirTranslations) {
  const std::string box =
      "<w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>Box</w:t></w:r></w:p></w:txbxContent></w:drawing></w:r>";
  const std::string doc = body(
      // 0: a text box before the paragraph's own text; 1 is the box's paragraph
      "<w:p>" + box + "<w:r><w:t>Outer</w:t></w:r></w:p>"
      // 2: tabs and breaks, a page break among them
      "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br w:type='page'/><w:t>c</w:t><w:br/><w:t>d</w:t></w:r></w:p>"
      // 3: no text element at all
      "<w:p><w:pPr><w:tabs><w:tab w:val='left'/></w:tabs></w:pPr></w:p>"
      // 4: untranslated
      "<w:p><w:r><w:t>Keep</w:t></w:r></w:p>"
      // a described drawing: the description's unit follows the paragraph units
      "<w:p><w:r><wp:docPr descr='A cat' title='T'/></w:r></w:p>");
  const Members members{{"[Content_Types].xml", kDocxTypes}, {"word/document.xml", doc}};
  // The description's id holds a node number, so it is looked up by its text instead of being
  // written into the test.
  const auto before = read_units(varnu::testing::zip_bytes(members), "word/document.xml");
  std::string alt_id;
  for (const auto& [id, text] : before)
    if (text == "A cat") alt_id = id;
  ASSERT_FALSE(alt_id.empty());

  // Paragraph 4 is left out on purpose to raise the missing warning. Paragraph 2 asks for one tab
  // and one line feed where the source has a tab and two breaks, so one break is surplus. The
  // description carries characters that must be escaped in an attribute.
  const Pairs pairs{{"docx:body:p/0", "Aussen"},
                    {"docx:body:p/1", "Kasten"},
                    {"docx:body:p/2", "x\ty\nz"},
                    {"docx:body:p/3", "neu\tT"},
                    {alt_id, "Eine Katze & <Hund>"}};
  vo::ReinsertOptions options;
  options.missing = vo::MissingPolicy::Warn;
  const Written w = reinsert(members, pairs, "docx", options);
  ASSERT_EQ(w.error, "");
  // Four paragraphs and one description. The paragraph without any text element counts too, as it
  // received new text.
  EXPECT_EQ(w.result.units_written, 5u);
  ASSERT_EQ(w.result.warnings.size(), 1u);
  EXPECT_EQ(w.result.warnings[0].unit_id, "docx:body:p/4");
  EXPECT_EQ(w.result.warnings[0].part, "word/document.xml");

  const auto after = read_units(w.bytes, "word/document.xml");
  EXPECT_EQ(after.at("docx:body:p/0"), "Aussen");
  EXPECT_EQ(after.at("docx:body:p/1"), "Kasten");
  EXPECT_EQ(after.at("docx:body:p/2"), "x\ty\nz");
  EXPECT_EQ(after.at("docx:body:p/3"), "neu\tT");
  EXPECT_EQ(after.at("docx:body:p/4"), "Keep");
  // Description ids count the nodes of the source tree, which the rewrite changes.
  std::vector<std::string> texts;
  for (const auto& [id, text] : after) texts.push_back(text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Eine Katze & <Hund>"), texts.end());
  const std::string xml = member(w.bytes, "word/document.xml");
  // The page break was reused for the one line feed; the plain break went.
  EXPECT_NE(xml.find("w:type=\"page\""), std::string::npos);
  EXPECT_EQ(xml.find("<w:br/>"), std::string::npos);
  // Replacing the description must leave the other attributes of the same element alone.
  EXPECT_NE(xml.find("title=\"T\""), std::string::npos);

  // Translating the output again gives the same text, not one more tab or break each time.
  const Members again{{"[Content_Types].xml", kDocxTypes}, {"word/document.xml", xml}};
  // Only paragraph 2 is supplied, with the text it already has. The input is itself serialised
  // output, so equal bytes show that a second pass adds no tab, break or formatting change.
  const Written twice = reinsert(again, {{"docx:body:p/2", "x\ty\nz"}});
  ASSERT_EQ(twice.error, "");
  EXPECT_EQ(member(twice.bytes, "word/document.xml"), xml);
}

TEST(DocxRewrite, PoliciesAndUntouchedParts) {
  const std::string doc = body("<w:p><w:r><w:t>One</w:t></w:r></w:p><w:p><w:r><w:t>  </w:t></w:r></w:p>");
  const Members members{{"[Content_Types].xml", kDocxTypes}, {"word/document.xml", doc}};
  vo::ReinsertOptions error;
  error.missing = vo::MissingPolicy::Error;
  // Stops at the first paragraph with text that has no translation, and the message names its id.
  EXPECT_EQ(reinsert(members, {}, "docx", error).error, "Missing translation for docx:body:p/0");
  // A blank paragraph gives no warning; nothing replaced keeps the part's bytes.
  vo::ReinsertOptions warn;
  warn.missing = vo::MissingPolicy::Warn;
  const Written none = reinsert(members, {{"docx:body:p/9", "x"}, {"other", "y"}}, "docx", warn);
  ASSERT_EQ(none.error, "");
  // One warning is for the untranslated p/0. The two unmatched ids share the other, whose message
  // carries their number.
  ASSERT_EQ(none.result.warnings.size(), 2u);
  EXPECT_EQ(none.result.warnings[1].code, "office.extra_translation");
  EXPECT_EQ(none.result.warnings[1].message, "2 supplied translation unit(s) did not match source document");
  // Byte equality is stronger than equal text: parsing and writing the part again could alter
  // quotes or the declaration.
  EXPECT_EQ(member(none.bytes, "word/document.xml"), doc);
  vo::ReinsertOptions strict;
  strict.extra = vo::ExtraPolicy::Error;
  // Under this policy the unmatched id is a fault with the same wording as the warning.
  EXPECT_EQ(reinsert(members, {{"x", "y"}}, "docx", strict).error,
            "1 supplied translation unit(s) did not match source document");
  // The kind detected from the package decides, not the caller's format argument.
  EXPECT_EQ(reinsert(members, {}, "pptx").error, "Expected pptx package, detected docx");
}

TEST(OfficeRewrite, TheSizeBoundHoldsAtItsValue) {
  std::string paragraphs;
  for (int i = 0; i < 20; ++i) paragraphs += "<w:p><w:r><w:t>One</w:t></w:r></w:p>";
  const std::string doc = body(paragraphs);
  const Members members{{"[Content_Types].xml", kDocxTypes}, {"word/document.xml", doc}};
  // "Two" is as long as the "One" it replaces. This run serves to measure the true size of a
  // rewritten part, from which the limits below are derived.
  const Written plain = reinsert(members, {{"docx:body:p/0", "Two"}});
  ASSERT_EQ(plain.error, "");
  const std::uint64_t size = member(plain.bytes, "word/document.xml").size();
  // The estimate is an upper bound: a limit that only the real size meets passes the final
  // serialisation but not the estimate; a generous limit passes both.
  vo::ReinsertOptions tight;
  tight.limits.max_unit_bytes = size;
  EXPECT_EQ(reinsert(members, {{"docx:body:p/0", "Two"}}, "docx", tight).error,
            "Office rewritten XML part exceeds max_unit_bytes: word/document.xml");
  // Together with the refusal at the exact size, this pins the estimate for this part to between 1
  // and 64 bytes above the real size.
  tight.limits.max_unit_bytes = size + 64;
  EXPECT_EQ(reinsert(members, {{"docx:body:p/0", "Two"}}, "docx", tight).error, "");
  // One byte below the source part fails earlier, on reading, and the message therefore lacks the
  // word "rewritten".
  tight.limits.max_unit_bytes = doc.size() - 1;
  EXPECT_EQ(reinsert(members, {}, "docx", tight).error, "Office XML part exceeds max_unit_bytes: word/document.xml");
  // Under a limit well above the part, the bound read off its bytes stands in for the measure
  // until a translation's growth passes it; the verdict is the measure's all the same.
  const std::uint64_t roomy = 4 * doc.size() + 1024;
  tight.limits.max_unit_bytes = roomy;
  // Replacing the three letters of "Two" by roomy - size letters gives a part of roomy - 3 bytes.
  // That would fit, but the estimate lies higher, so it is refused as under the tight limit.
  EXPECT_EQ(reinsert(members, {{"docx:body:p/0", std::string(roomy - size, 'x')}}, "docx", tight).error,
            "Office rewritten XML part exceeds max_unit_bytes: word/document.xml");
  // The output is now roomy - 67 bytes, which leaves enough room for the estimate as well.
  EXPECT_EQ(reinsert(members, {{"docx:body:p/0", std::string(roomy - size - 64, 'x')}}, "docx", tight).error, "");
  // Here the translation alone fills the limit, so the part cannot fit by either measure.
  EXPECT_EQ(reinsert(members, {{"docx:body:p/0", std::string(roomy, 'x')}}, "docx", tight).error,
            "Office rewritten XML part exceeds max_unit_bytes: word/document.xml");
}

TEST(PptxRewrite, LinesBecomeRunsAndBreaksAroundFields) {
  const std::string part = slide(
      "<a:p><a:pPr/><a:r><a:rPr b='1'/><a:t>Old</a:t></a:r><a:fld id='f'><a:t>7</a:t></a:fld>"
      "<a:r><a:t>more</a:t></a:r><a:endParaRPr/></a:p>"
      "<a:p><a:pPr/><a:endParaRPr/></a:p>"
      "<a:p><a:r><a:t>x</a:t></a:r></a:p><a:p><a:r><a:rPr i='1'/><a:t>y</a:t></a:r></a:p>"
      "<p:cNvPr descr='Pic' title='Title'/>");
  const Members members{{"[Content_Types].xml", kPptxTypes}, {"ppt/presentation.xml", "<p:presentation "
                         "xmlns:p='http://schemas.openxmlformats.org/presentationml/2006/main'/>"},
                        {"ppt/slides/slide1.xml", part}};
  // In slides descr and title are units of their own, so both ids are collected. They are found by
  // text, as with the document's description.
  const auto before = read_units(varnu::testing::zip_bytes(members), "ppt/slides/slide1.xml", "pptx");
  std::string descr, title;
  for (const auto& [id, text] : before) {
    if (text == "Pic") descr = id;
    if (text == "Title") title = id;
  }
  // "neu\n" ends in a line feed, so it has a second, empty line that must still give a break and a
  // run. The tab in the description has to be written as a character reference, since XML parsing
  // turns a literal tab in an attribute into a space.
  const Pairs pairs{{"pptx:slide/1:p/0", "eins\nzwei"}, {"pptx:slide/1:p/1", "neu\n"}, {"pptx:slide/1:p/2", ""},
                    {"pptx:slide/1:p/3", "a\nb"}, {descr, "Bild\t\"1\""}, {title, "Titel"}};
  const Written w = reinsert(members, pairs, "pptx");
  ASSERT_EQ(w.error, "");
  // Four paragraphs, the description and the title. The emptied paragraph counts as written, and
  // so does the one that had no run before.
  EXPECT_EQ(w.result.units_written, 6u);
  // In the first paragraph "zwei" lands in the run that held "more", which has no properties and
  // now stands before the field. In the last one there is a single run, so the second line needs a
  // new run with copied properties.
  const std::string xml = member(w.bytes, "ppt/slides/slide1.xml");
  // Lines go into the paragraph's runs in order; a line without a run gets a copy of the first
  // run's properties; the field stays after them.
  for (const char* expected :
       {"<a:pPr/><a:r><a:rPr b=\"1\"/><a:t xml:space=\"preserve\">eins</a:t></a:r><a:br/><a:r><a:t xml:space="
        "\"preserve\">zwei</a:t></a:r><a:fld id=\"f\"><a:t>7</a:t></a:fld><a:endParaRPr/>",
        "<a:pPr/><a:r><a:t xml:space=\"preserve\">neu</a:t></a:r><a:br/><a:r><a:t xml:space=\"preserve\"/></a:r>"
        "<a:endParaRPr/>",
        "<a:p><a:r><a:rPr i=\"1\"/><a:t xml:space=\"preserve\">a</a:t></a:r><a:br/><a:r><a:rPr i=\"1\"/><a:t "
        "xml:space=\"preserve\">b</a:t></a:r></a:p>"})
    EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
  const auto after = read_units(w.bytes, "ppt/slides/slide1.xml", "pptx");
  // An empty translation is applied, not skipped: the paragraph loses its text and so no longer
  // appears as a unit.
  EXPECT_EQ(after.count("pptx:slide/1:p/2"), 0u);  // emptied
  std::vector<std::string> texts;
  for (const auto& [id, text] : after) texts.push_back(text);
  for (const char* t : {"eins\nzwei", "Bild\t\"1\"", "Titel"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), t), texts.end()) << t;
}

TEST(OfficeRewrite, MembersKeepOrderMethodAndMetadata) {
  const std::string doc = body("<w:p><w:r><w:t>One</w:t></w:r></w:p>");
  // Stored and deflated members with comments and times of their own.
  zip_error_t error;
  zip_error_init(&error);
  TempPath source;
  // Removes the empty placeholder so that libzip creates the archive from nothing at that path.
  std::remove(source.path.c_str());
  zip_t* za = zip_open(source.path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  const Members members{{"[Content_Types].xml", kDocxTypes}, {"media/image.bin", std::string(5000, 'x')},
                        {"word/document.xml", doc}, {"z-last.txt", "last"}};
  for (const auto& [name, content] : members) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // members must stay alive and unchanged until then.
    const zip_int64_t i = zip_file_add(za, name.c_str(), zip_source_buffer(za, content.data(), content.size(), 0), 0);
    // The image is stored although its 5000 equal bytes would deflate well, so a writer that
    // compressed every member alike would show up in the method check.
    zip_set_file_compression(za, i, name == "media/image.bin" ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(za, i, 1262347200, 0);  // 2010-01-01
    zip_file_set_comment(za, i, "c", 1, 0);
  }
  // The archive is written to disk here, so it has to succeed before the reinsertion opens the
  // path.
  ASSERT_EQ(zip_close(za), 0);
  TempPath output;
  const vo::ReinsertResult r =
      vo::reinsert_package(source.path, output.path, "docx", Pairs{{"docx:body:p/0", "Zwei"}}, "", {}, [] {});
  EXPECT_EQ(r.units_written, 1u);
  zip_t* in = zip_open(source.path.c_str(), ZIP_RDONLY, nullptr);
  // ZIP_CHECKCONS makes libzip apply stricter consistency checks to the archive, so a directory
  // that disagrees with the member headers makes the open fail.
  zip_t* out = zip_open(output.path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, nullptr);
  ASSERT_NE(out, nullptr);
  // Equal counts come first, because the loop uses one index for both archives. Comparing names at
  // the same index is what proves the order.
  ASSERT_EQ(zip_get_num_entries(in, 0), zip_get_num_entries(out, 0));
  for (zip_int64_t i = 0; i < zip_get_num_entries(in, 0); ++i) {
    zip_stat_t a, b;
    zip_stat_index(in, i, 0, &a);
    zip_stat_index(out, i, 0, &b);
    EXPECT_STREQ(a.name, b.name);
    EXPECT_EQ(a.comp_method, b.comp_method) << a.name;
    EXPECT_EQ(a.mtime, b.mtime) << a.name;
    zip_uint32_t la = 0, lb = 0;
    EXPECT_STREQ(zip_file_get_comment(in, i, &la, 0), zip_file_get_comment(out, i, &lb, 0));
    // The checksum covers the unpacked content. It must match for the copied members, and the
    // translated part is left out because its content changed.
    if (std::string(a.name) != "word/document.xml") EXPECT_EQ(a.crc, b.crc) << a.name;
  }
  zip_close(in);
  zip_close(out);
  // The translated part is checked by its text instead, read back through the extraction walk.
  EXPECT_EQ(read_units(output.read(), "word/document.xml").at("docx:body:p/0"), "Zwei");
}
