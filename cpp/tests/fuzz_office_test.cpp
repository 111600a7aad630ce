// Random and damaged Office packages through the package checks, the relationship reader and
// the DOCX and PPTX unit walks, as the readers are fuzzed: a fixed seed and a bounded number of
// rounds keep the run deterministic and short, and the sanitizers of the test build turn any
// out-of-bounds access, overflow or leak into a failure. Every input either reads or is refused
// with an engine error; none crashes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/office/docx.hpp"
#include "core/office/docx_stream.hpp"
#include "core/office/package.hpp"
#include "core/office/pptx.hpp"
#include "fuzz_mutate.hpp"
#include "zip_bytes.hpp"

namespace vo = varnu::office;

namespace {

// Each package round glues loose tags into XML parts, zips them and hands the archive to read_all
// twice, once intact and once damaged; read_all goes through a temporary file because the Package
// is opened by path. The second test leaves the ZIP layer out and damages the XML text itself, so
// the edits land on the parser and the two unit walks. Each test draws from one seeded generator
// passed by reference, so adding, dropping or reordering a draw changes every later input.
constexpr int kRounds = 300;

// Opening and closing tags are separate entries, so a random sequence seldom balances: "<w:p>"
// followed by "</w:r>" is malformed, while "text" and "<w:tab/>" keep a part well formed.
const char* const kFragments[] = {
    "<w:p>", "</w:p>", "<w:r>", "</w:r>", "<w:t>", "</w:t>", "text", "<w:tab/>", "<w:br/>", "<a:p>", "</a:p>",
    "<a:fld>", "</a:fld>", "<a:t>", "</a:t>", "<!-- c -->", "<?pi x?>", "&amp;", "<x descr='d' title='t'/>",
    "<w:txbxContent>", "</w:txbxContent>", "<p:text>", "</p:text>", "<property name='n'>", "</property>",
    "\xC3\xA9", "\xE3\x80\x80", " ", "<![CDATA[c]]>", "<Relationship Id='r' Type='/slideLayout' Target='../x.xml'/>",
};

std::string random_part(std::mt19937& rng) {
  std::string out = "<root xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main' "
                    "xmlns:a='http://schemas.openxmlformats.org/drawingml/2006/main' "
                    "xmlns:p='http://schemas.openxmlformats.org/presentationml/2006/main'>";
  // Both bounds are inclusive, hence the minus one. The standard leaves the distribution's
  // algorithm to the library, so a seed repeats the same parts only with the same standard
  // library.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kFragments) - 1);
  const int n = std::uniform_int_distribution<int>(0, 60)(rng);
  for (int i = 0; i < n; ++i) out += kFragments[pick(rng)];
  out += "</root>";
  return out;
}

using varnu::testing::damaged;

// Reads everything the engine would read of the package; engine errors are the refusals.
void read_all(const std::string& bytes) {
  // mkstemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // real path.
  char name[] = "/tmp/varnu-office-fuzz-XXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  { std::ofstream(name, std::ios::binary) << bytes; }
  try {
    vo::Limits limits;
    // Puts the ratio limit out of reach, so that no package is refused merely for how well its
    // members compress.
    limits.max_compression_ratio = 1e9;
    vo::Package package(name, limits);
    package.preflight();
    const std::string kind = package.detect();
    const vo::PptxSwitches sw;
    // Any kind other than "pptx" takes the DOCX road, here and in the loop below.
    const std::vector<std::string> parts = kind == "pptx" ? vo::pptx_parts(package, sw) : package.docx_parts(true, true);
    for (const auto& part : parts) {
      if (!package.has(part)) continue;
      if (kind == "pptx") {
        const vo::XmlDoc doc = package.read_xml(part);
        vo::extract_pptx_part(xmlDocGetRootElement(doc.get()), part, sw, 1000000);
      } else {
        vo::read_docx_part(package, part, 1000000, true);
      }
    }
    // Reached only when no part was refused, since an error leaves the try block. The size test
    // keeps size() - 5 from wrapping around on short names.
    for (const auto& n : package.names())
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".rels") == 0) package.read_relationships(n);
  } catch (const varnu::Error&) {
  }
  std::remove(name);
}

}  // namespace

TEST(FuzzOffice, RandomAndDamagedPackagesReadOrAreRefused) {
  std::mt19937 rng(44);
  const std::string types = "<Types><Override PartName='/ppt/presentation.xml' ContentType='x'/></Types>";
  for (int round = 0; round < kRounds; ++round) {
    const bool pptx = round % 2 == 1;
    std::vector<std::pair<std::string, std::string>> members{{"[Content_Types].xml", types}};
    if (pptx) {
      members.emplace_back("ppt/presentation.xml", random_part(rng));
      members.emplace_back("ppt/_rels/presentation.xml.rels", random_part(rng));
      members.emplace_back("ppt/slides/slide1.xml", random_part(rng));
      members.emplace_back("ppt/slides/_rels/slide1.xml.rels", random_part(rng));
      members.emplace_back("ppt/comments/comment1.xml", random_part(rng));
      members.emplace_back("docProps/custom.xml", random_part(rng));
    } else {
      members.emplace_back("word/document.xml", random_part(rng));
      members.emplace_back("word/header1.xml", random_part(rng));
      members.emplace_back("word/_rels/document.xml.rels", random_part(rng));
    }
    const std::string bytes = varnu::testing::zip_bytes(members);
    read_all(bytes);
    // damaged takes its input by value, so the edits fall on a copy of the whole archive, ZIP
    // structures included.
    read_all(damaged(bytes, rng));
  }
}

TEST(FuzzOffice, DamagedPartsAreRefusedWithAnEngineError) {
  std::mt19937 rng(4404);
  for (int round = 0; round < kRounds; ++round) {
    const std::string part = damaged(random_part(rng), rng);
    try {
      const vo::XmlDoc doc = vo::parse_part(part, "word/document.xml");
      vo::extract_docx_part(xmlDocGetRootElement(doc.get()), "word/document.xml", 1000000, true);
      vo::extract_pptx_part(xmlDocGetRootElement(doc.get()), "ppt/slides/slide1.xml", vo::PptxSwitches{}, 1000000);
    } catch (const vo::Fault& f) {
      // The name is the one given to parse_part, so a Fault with any other text, such as one
      // naming the slide, fails the test.
      EXPECT_EQ(f.text(), "Malformed XML in Office part word/document.xml");
    }
  }
}
