// Random and damaged Office packages through the package rewrite, with hostile translations
// (control characters, broken UTF-8 and surrogates, huge texts, markup characters, tabs and
// line feeds), as the readers are fuzzed: a fixed seed and a bounded number of rounds keep the
// run short, and the sanitizers of the test build turn any out-of-bounds access, overflow,
// use after free or leak into a failure. Every round either writes a package that reads again
// or is refused with an engine error; none crashes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/office/docx.hpp"
#include "core/office/package.hpp"
#include "core/office/pptx.hpp"
#include "core/office/reinsert.hpp"
#include "core/zip/archive.hpp"
#include "fuzz_mutate.hpp"
#include "xml_canonical.hpp"
#include "zip_bytes.hpp"

namespace vo = varnu::office;

namespace {

constexpr int kRounds = 150;

const char* const kFragments[] = {
    "<w:p><w:r><w:t>text</w:t></w:r></w:p>", "<w:t>t</w:t>", "text", "<w:tab/>", "<w:br/>", "<w:br w:type='page'/>",
    "<w:cr/>", "<a:r><a:rPr b='1'/><a:t>x</a:t></a:r>", "<a:br/>", "<a:endParaRPr/>", "<!-- c -->", "<?pi x?>",
    "&amp;", "<x descr='d' title='t'/>", "\xC3\xA9", " ", "<![CDATA[c]]>", "<a:t>y</a:t>", "<p:text>c</p:text>",
};

const char* const kTranslations[] = {
    "", " ", "plain", "a\tb\nc", "\n", "\t\t", "line\n", "<&>\"'", "\r\n", "\xF0\x9F\x98\x80", "a\x7F", "\x01",
    "caf\xC3\xA9", "\xED\xA0\x80", "\xC3", "\xEF\xBF\xBE",
};

const char* const kElements[] = {"w:p", "w:r", "w:t", "w:tab", "w:br", "w:txbxContent", "w:hyperlink", "a:p",
                                 "a:r", "a:t", "a:br", "a:fld", "a:rPr", "a:endParaRPr", "p:text", "property", "x"};

// Mostly well-formed trees (the refusals of malformed ones are the other fuzzer's), with the
// fragments as leaves.
void random_tree(std::mt19937& rng, std::string& out, int depth) {
  const int n = std::uniform_int_distribution<int>(0, depth > 5 ? 1 : 4)(rng);
  for (int i = 0; i < n; ++i) {
    if (rng() % 3 == 0 || depth > 7) {
      out += kFragments[rng() % std::size(kFragments)];
      continue;
    }
    const std::string name = kElements[rng() % std::size(kElements)];
    out += "<" + name + (rng() % 5 == 0 ? " descr='d\u00e9' title=' '" : "") + ">";
    random_tree(rng, out, depth + 1);
    out += "</" + name + ">";
  }
}

std::string random_part(std::mt19937& rng) {
  std::string out = "<root xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main' "
                    "xmlns:a='http://schemas.openxmlformats.org/drawingml/2006/main' "
                    "xmlns:p='http://schemas.openxmlformats.org/presentationml/2006/main'>";
  random_tree(rng, out, 0);
  out += "</root>";
  return out;
}

using varnu::testing::damaged;

std::string translation(std::mt19937& rng, bool hostile) {
  if (rng() % 29 == 0) return std::string(100000 + rng() % 1000, "ab\t\n&"[rng() % 5]);
  std::string out;
  const int n = std::uniform_int_distribution<int>(1, 4)(rng);
  // The last five hold what the spool refuses (and one it takes): one round in ten offers them.
  const std::size_t choices = std::size(kTranslations) - (hostile ? 0 : 5);
  for (int i = 0; i < n; ++i) out += kTranslations[rng() % choices];
  return out;
}

struct Temp {
  std::string path;
  explicit Temp(const std::string& bytes) {
    char name[] = "/tmp/varnu-office-rfuzz-XXXXXX";
    close(mkstemp(name));
    path = name;
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~Temp() { std::remove(path.c_str()); }
};

std::uint64_t streamed_parts = 0;

// A member's document as libxml2 writes it again, so that spellings compare equal.
std::string canonical_member(const std::string& path, const std::string& name) {
  varnu::zip::Archive a = varnu::zip::Archive::open_file(path);
  const auto entry = a.find(name);
  if (!entry) return "absent";
  return varnu::testing::canonical_xml(a.read(entry->index, 1 << 26).data);
}

// Every unit id of the package (when it reads), so that translations hit real positions.
std::vector<std::string> ids(const std::string& path, bool pptx) {
  std::vector<std::string> out;
  try {
    vo::Package package(path, {});
    package.preflight();
    const vo::PptxSwitches sw;
    const auto parts = pptx ? vo::pptx_parts(package, sw) : package.docx_parts(true, true);
    for (const auto& part : parts) {
      if (!package.has(part)) continue;
      const vo::XmlDoc doc = package.read_xml(part);
      const xmlNode* root = xmlDocGetRootElement(doc.get());
      for (const auto& u : pptx ? vo::extract_pptx_part(root, part, sw, 1000000)
                                : vo::extract_docx_part(root, part, 1000000, true))
        out.push_back(u.unit_id);
      for (int i = 0; i < 12; ++i) out.push_back((pptx ? "pptx:slide/1:p/" : "docx:body:p/") + std::to_string(i));
    }
  } catch (const varnu::Error&) {
  }
  return out;
}

// Whether a package was written.
bool rewrite(const std::string& bytes, bool pptx, std::mt19937& rng) {
  Temp source(bytes);
  Temp output("");
  std::vector<std::pair<std::string, std::string>> pairs;
  const bool hostile = rng() % 10 == 0;
  for (const auto& id : ids(source.path, pptx))
    if (rng() % 4 != 0) pairs.emplace_back(id, translation(rng, hostile));
  vo::ReinsertOptions options;
  options.limits.max_compression_ratio = 1e9;
  options.missing = static_cast<vo::MissingPolicy>(rng() % 3);
  // Descriptions send a DOCX part to the tree road; without them the byte pass takes more.
  if (!pptx) options.switches.alt_text = rng() % 2 == 0;
  std::string failure;
  vo::ReinsertResult result;
  try {
    result = vo::reinsert_package(source.path, output.path, pptx ? "pptx" : "docx", pairs, "", options, [] {});
  } catch (const varnu::Error& e) {
    failure = e.what();
  }
  if (!pptx) {
    // The tree road gives the same answer and, part by part, the same document.
    Temp reference("");
    vo::ReinsertOptions tree = options;
    tree.streaming = false;
    std::string tree_failure;
    vo::ReinsertResult expected;
    try {
      expected = vo::reinsert_package(source.path, reference.path, "docx", pairs, "", tree, [] {});
    } catch (const varnu::Error& e) {
      tree_failure = e.what();
    }
    EXPECT_EQ(failure, tree_failure);
    EXPECT_EQ(result.units_written, expected.units_written);
    EXPECT_EQ(result.warnings.size(), expected.warnings.size());
    EXPECT_EQ(result.extra_translations, expected.extra_translations);
    streamed_parts += result.parts_streamed;
    if (failure.empty() && tree_failure.empty())
      for (const char* part : {"word/document.xml", "word/header1.xml"})
        EXPECT_EQ(canonical_member(output.path, part), canonical_member(reference.path, part)) << part;
  }
  if (!failure.empty()) return false;
  // What was written reads again.
  vo::Package package(output.path, options.limits);
  package.preflight();
  EXPECT_EQ(package.detect(), pptx ? "pptx" : "docx");
  const vo::PptxSwitches sw;
  for (const auto& part : pptx ? vo::pptx_parts(package, sw) : package.docx_parts(true, true)) {
    if (!package.has(part)) continue;
    const vo::XmlDoc doc = package.read_xml(part);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (pptx)
      vo::extract_pptx_part(root, part, sw, 1000000);
    else
      vo::extract_docx_part(root, part, 1000000, true);
  }
  return true;
}

}  // namespace

TEST(FuzzOfficeReinsert, RandomAndDamagedPackagesWithHostileTranslations) {
  std::mt19937 rng(45);
  const std::string docx_types =
      "<Types><Override PartName='/word/document.xml' ContentType='application/vnd.openxmlformats-officedocument."
      "wordprocessingml.document.main+xml'/></Types>";
  const std::string pptx_types = "<Types><Override PartName='/ppt/presentation.xml' ContentType='x'/></Types>";
  int written = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool pptx = round % 2 == 1;
    std::vector<std::pair<std::string, std::string>> members{{"[Content_Types].xml", pptx ? pptx_types : docx_types}};
    if (pptx) {
      members.emplace_back("ppt/presentation.xml", "<p:presentation xmlns:p='x'/>");
      members.emplace_back("ppt/slides/slide1.xml", random_part(rng));
      members.emplace_back("ppt/comments/comment1.xml", random_part(rng));
      members.emplace_back("docProps/custom.xml", random_part(rng));
      members.emplace_back("ppt/media/image1.png", std::string(rng() % 5000, 'x'));
    } else {
      members.emplace_back("word/document.xml", random_part(rng));
      members.emplace_back("word/header1.xml", random_part(rng));
      members.emplace_back("word/media/image1.png", std::string(rng() % 5000, 'x'));
    }
    const std::string bytes = varnu::testing::zip_bytes(members);
    written += rewrite(bytes, pptx, rng);
    rewrite(damaged(bytes, rng), pptx, rng);
  }
  // Enough rounds get past the refusals to exercise the rewriters, the byte pass among them.
  EXPECT_GT(written, kRounds / 4);
  EXPECT_GT(streamed_parts, 0u);
}
