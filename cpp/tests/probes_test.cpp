/*
 * Pins down how a document's kind is told from its leading content: a magic line, the top-level
 * keys of a JSON object, or the names of XML start tags. Most inputs are strings in memory; the
 * path-based probes get a temporary file, which the test deletes itself after the call. The XML
 * tests pass a callback that receives element names in document order and whose result says
 * whether to stop. Several inputs are sized around a limit or a block, so their exact lengths
 * matter as much as their text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "core/probes/byte_input.hpp"
#include "core/probes/json_probe.hpp"
#include "core/probes/significant_line.hpp"
#include "core/probes/xml_probe.hpp"

using namespace varnu::probes;

namespace {

// mkstemp() rewrites the X's in place, so name has to be a writable array, and it creates the
// file, so the path is already taken when it comes back. The caller owns the file and must remove
// it.
std::string temp_file(const std::string& content) {
  char name[] = "/tmp/varnu-probe-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  const auto written = write(fd, content.data(), content.size());
  EXPECT_EQ(static_cast<std::size_t>(written), content.size());
  close(fd);
  return name;
}

// Returning true asks the scan to stop at the first name; the tests that collect names return
// false to go on. The name is copied because a string_view does not own its characters. If the
// callback is not called, the result stays nullopt.
std::optional<std::string> first_element(const std::string& xml) {
  MemoryInput input(xml);
  std::optional<std::string> found;
  scan_xml_start_elements(input, [&](std::string_view name) {
    found = std::string(name);
    return true;
  });
  return found;
}

}  // namespace

TEST(SignificantLine, SkipsBlankAndCommentLines) {
  // The tab before @varnu survives while the space and CR after it are dropped: trimming is on the
  // right only.
  EXPECT_EQ(first_significant_line("\n \r\n  # note\n\t@varnu 1 \r\nx"), "\t@varnu 1");
  EXPECT_EQ(first_significant_line("# only\n\n"), "");
  EXPECT_EQ(first_significant_line(""), "");
  // A line of tabs counts as significant, unlike the line holding a space and CR above, so it
  // hides the @varnu line below it.
  EXPECT_EQ(first_significant_line("\t\t\n@varnu"), "\t\t");
}

TEST(SignificantLine, FileMagicRespectsLineLimit) {
  // "@varnu" is 6 bytes, so this line is exactly kVarnuMaxLineBytes long without its newline; the
  // one built with - 5 is a single byte longer and must fail.
  const std::string exact = "@varnu" + std::string(kVarnuMaxLineBytes - 6, 'x') + "\n";
  const std::string path = temp_file("# c\n\n" + exact);
  EXPECT_TRUE(path_has_varnu_magic(path));
  std::remove(path.c_str());
  const std::string longer = temp_file("@varnu" + std::string(kVarnuMaxLineBytes - 5, 'x') + "\n");
  EXPECT_FALSE(path_has_varnu_magic(longer));
  std::remove(longer.c_str());
  // A path that cannot be read throws here, whereas path_is_native_json_document() answers false
  // for a missing file.
  EXPECT_THROW(path_has_varnu_magic("/nonexistent/varnu"), OsError);
  EXPECT_THROW(path_has_varnu_magic("/tmp"), OsError);
}

TEST(JsonProbe, DecidesAtTheFirstDecisivePoint) {
  EXPECT_TRUE(is_native_json_document(R"({"source_locale": "en", "data": {}})"));
  EXPECT_TRUE(is_native_json_document("\xEF\xBB\xBF{\"source_locale\": \"en\", \"data\": {}}"));
  EXPECT_FALSE(is_native_json_document(R"({"data": {"a": {"source": "x"}}})"));
  EXPECT_TRUE(is_native_json_document(R"({"data": {"a": {"source": "x"}}, "source_locale": "e"})"));
  // Both deciding keys are present in these three, so only the string's content can fail them:
  // 0xFF occurs in no UTF-8 text, a raw U+0001 is not allowed inside a JSON string, and \q is no
  // JSON escape.
  EXPECT_FALSE(is_native_json_document("{\"source_locale\": \"\xFF\", \"data\": {}}"));
  EXPECT_FALSE(is_native_json_document("{\"source_locale\": \"a\x01\", \"data\": {}}"));
  EXPECT_FALSE(is_native_json_document(R"({"source_locale": "a\q", "data": {}})"));
  // A raw control character in a literal too long to decode is never examined.
  EXPECT_TRUE(is_native_json_document("{\"source_locale\": \"" + std::string(300, 'a') +
                                      "\x01\", \"data\": {}}"));
}

TEST(JsonProbe, ReadsAFileInBlocks) {
  // The 100000 bytes of padding come before both deciding keys, so an answer from the start of the
  // file alone would be wrong.
  std::string doc = "{\"pad\": \"" + std::string(100000, 'p') + "\", \"source_locale\": \"en\", "
                    "\"data\": {\"a\": {\"source\": \"\xC3\xA9\"}}}";
  const std::string path = temp_file(doc);
  EXPECT_TRUE(path_is_native_json_document(path));
  std::remove(path.c_str());
  EXPECT_FALSE(path_is_native_json_document("/nonexistent/doc.json"));
}

TEST(XmlProbe, FirstStartElement) {
  EXPECT_EQ(first_element("<?xml version='1.0'?><!-- c --><TMX/>"), "TMX");
  EXPECT_EQ(first_element("<x:tmx xmlns:x='urn:a'/>"), "tmx");
  EXPECT_EQ(first_element("<x:tmx/>"), "x:tmx");  // an unbound prefix stays in the name
  // The start tag is enough: the name is reported although the element is not closed.
  EXPECT_EQ(first_element("<tmx>"), "tmx");
  EXPECT_EQ(first_element("garbage"), std::nullopt);
  EXPECT_EQ(first_element(""), std::nullopt);
}

TEST(XmlProbe, ElementsBeforeAnErrorAreReported) {
  MemoryInput input("<a><b/><c></a>");
  std::vector<std::string> names;
  const auto end = scan_xml_start_elements(input, [&](std::string_view name) {
    names.emplace_back(name);
    return false;
  });
  // c is still open when </a> arrives, which breaks the nesting, but by then all three start tags
  // have been reported.
  EXPECT_EQ(end, XmlScanEnd::NotWellFormed);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(JsonProbe, DecodesTheTextInWholeBlocks) {
  // The probe decides at the first unit's source; the text stream has already decoded the
  // whole block holding the bad byte to serve that read, so the probe fails.
  std::string text = R"({"source_locale": "en", "data": {"a": {"source": ")";
  // The prefix is 50 bytes and these characters take 10000, so the source string closes at offset
  // 10050 and the 0xFF appended below lands at 13254. With blocks of 8192 bytes both fall in the
  // second one, offsets 8192 to 16383.
  for (int i = 0; i < 5000; ++i) text += "\xC3\xA9";
  text += R"("}}})" + std::string(3200, ' ');
  EXPECT_TRUE(is_native_json_document(text));
  EXPECT_FALSE(is_native_json_document(text + "\xFF"));
  // A bad byte beyond every block read is never decoded.
  const std::string early = R"({"source_locale": "en", "data": {}})";
  // Here the bad byte sits at offset 35 + 20000 = 20035, past the second block of 8192.
  EXPECT_TRUE(is_native_json_document(early + std::string(20000, ' ') + "\xFF"));
  // A CR LF split across two blocks is still one line end.
  EXPECT_TRUE(is_native_json_document(R"({"source_locale": "en",)" + std::string(8192 - 23, ' ') +
                                      "\r\n\"data\": {}}"));
}

TEST(JsonProbe, DeepNestingUsesNoCallStack) {
  // Values are skipped with an explicit stack: depth 128 passes, 129 is refused, and a very
  // deep input is refused without touching the call stack.
  auto nested = [](int depth) {
    // The arrays precede the deciding keys, so they have to be skipped before an answer is
    // possible. depth counts the arrays alone: nested(2) holds [[]] inside the outer object.
    return R"({"other": )" + std::string(depth, '[') + std::string(depth, ']') +
           R"(, "source_locale": "en", "data": {}})";
  };
  EXPECT_TRUE(is_native_json_document(nested(128)));
  EXPECT_FALSE(is_native_json_document(nested(129)));
  EXPECT_FALSE(is_native_json_document(nested(1000000)));
}

namespace {

// The running number keeps the names distinct, since a repeated attribute would itself be an XML
// error. With "xmlns:p" as the name, the same text becomes namespace declarations: xmlns:p0='1',
// xmlns:p1='1'.
std::string attributes(std::size_t count, const std::string& name = "a") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += " " + name + std::to_string(i) + "='1'";
  return out;
}

// Writes the byte order mark FF FE, then each character as its low byte and a zero high byte,
// which is right for ASCII only.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

TEST(XmlProbe, TagsBeyondTheLimitsEndTheScanBeforeTheParserSeesThem) {
  const std::size_t most = kXmlScanMaxAttributesPerTag;
  const std::size_t in_scope = kXmlScanMaxNamespacesInScope;
  // Sized so that two open elements fit and a third does not: for a limit of 100 this is 34
  // declarations, 68 for two elements and 102 for three.
  const std::string third = attributes(in_scope / 3 + 1, "xmlns:p");
  const std::string long_comment = "<!--" + std::string(70000, 'c') + "-->";
  // names holds what was reported before the scan ended. The tag that passes a limit is not among
  // them: when <b> is too large, only r and a appear.
  struct Case {
    std::string xml;
    std::vector<std::string> names;
    XmlScanEnd end;
  };
  // In the DOCTYPE cases the apostrophe in "don't" must not open a quoted literal, and the
  // oversized tag inside the entity value counts although the entity is not referenced.
  const std::vector<Case> cases = {
      {"<r" + attributes(most) + "/>", {"r"}, XmlScanEnd::Finished},
      {"<r" + attributes(most + 1) + "/>", {}, XmlScanEnd::OverLimit},
      {"<r><a/><b" + attributes(most + 1) + "/></r>", {"r", "a"}, XmlScanEnd::OverLimit},
      {"<r" + attributes(in_scope + 1, "xmlns:p") + "/>", {}, XmlScanEnd::OverLimit},
      {"<r xmlns='u'" + attributes(in_scope, "xmlns:p") + "/>", {}, XmlScanEnd::OverLimit},
      // Declarations count while their element is open, and no longer once it has ended.
      {"<r" + third + "><a" + third + "><b" + third + "/></a></r>", {"r", "a"},
       XmlScanEnd::OverLimit},
      {"<r><a" + third + "/><a" + third + "></a><a" + third + "/></r>", {"r", "a", "a", "a"},
       XmlScanEnd::Finished},
      // Equals signs inside values, comments, instructions and character data are no attributes.
      {"<r v='" + std::string(2 * most, '=') + "' w=\"a>b\"><!--" + std::string(2 * most, '=') +
           "--><?pi " + std::string(2 * most, '=') + "?><![CDATA[" + std::string(2 * most, '=') +
           "]]><a/></r>",
       {"r", "a"}, XmlScanEnd::Finished},
      {"<!DOCTYPE r [<!-- don't --><!ENTITY e \"<x" + attributes(most + 1, "b") +
           "/>\">]><r/>",
       {}, XmlScanEnd::OverLimit},
      {"<!DOCTYPE r [<!-- don't --><?pi x=y?><!ENTITY e 'a=b'>]><r/>", {"r"},
       XmlScanEnd::Finished},
      {utf16le("<r" + attributes(3) + "/>"), {"r"}, XmlScanEnd::Finished},
      {utf16le("<r" + attributes(most + 1) + "/>"), {}, XmlScanEnd::OverLimit},
      // A tag that spans a block boundary.
      {long_comment + "<r" + attributes(most + 1) + "/>", {}, XmlScanEnd::OverLimit},
      {long_comment + "<r" + attributes(most) + "/>", {"r"}, XmlScanEnd::Finished},
  };
  for (const auto& c : cases) {
    MemoryInput input(c.xml);
    std::vector<std::string> names;
    const auto end = scan_xml_start_elements(input, [&](std::string_view name) {
      names.emplace_back(name);
      return false;
    });
    EXPECT_EQ(end, c.end) << c.xml.substr(0, 80);
    EXPECT_EQ(names, c.names) << c.xml.substr(0, 80);
  }
}
