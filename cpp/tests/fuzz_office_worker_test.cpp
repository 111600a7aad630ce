// Random and damaged frame streams through the Office worker's frame reader, JSON reader and
// request loop, as the readers are fuzzed: a fixed seed and a bounded number of rounds keep the
// run deterministic and short, and the sanitizers turn any out-of-bounds access, overflow or
// leak into a failure. Every stream is served or refused; none crashes, none hangs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "worker/frames.hpp"
#include "worker/json_value.hpp"
#include "worker/memory_io.hpp"
#include "worker/worker.hpp"
#include "fuzz_mutate.hpp"
#include "zip_bytes.hpp"

namespace vw = varnu::worker;

namespace {

constexpr int kRounds = 400;
const vw::RequestId kId{7, 7, 7};

const char* const kJsonFragments[] = {
    "{", "}", "[", "]", ",", ":", "\"required\"", "\"options\"", "\"format\"", "\"docx\"", "\"pptx\"", "NaN",
    "-Infinity", "1e999", "123456789012345678901234567890", "-1", "0", "true", "null", "\"\\ud800\"", "\"\\u00e9\"",
    "\"source_path\"", "\"unit_id\"", "\xC3", "\xFF", " ", "\"max_frame_bytes\"", "\"max_compression_ratio\"",
};

std::string random_json(std::mt19937& rng) {
  std::string out;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kJsonFragments) - 1);
  const int n = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int i = 0; i < n; ++i) out += kJsonFragments[pick(rng)];
  return out;
}

using varnu::testing::damaged;

std::string sample_docx() {
  return varnu::testing::zip_bytes({
      {"[Content_Types].xml",
       "<Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'><Override "
       "PartName='/word/document.xml' "
       "ContentType='application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'/></Types>"},
      {"word/document.xml",
       "<w:document xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main'><w:body>"
       "<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p><w:r><w:t>two</w:t><w:tab/></w:r></w:p></w:body></w:document>"},
  });
}

int run(const std::string& input, std::size_t step) {
  vw::MemoryInput in(input, step);
  vw::MemoryOutput out;
  vw::Worker worker(in, out, [](std::string_view) {});
  const int status = worker.serve();
  // Whatever it wrote is whole frames of valid JSON.
  for (const auto& f : vw::frames_of(out.bytes)) EXPECT_TRUE(f.payload.is_object());
  return status;
}

}  // namespace

TEST(FuzzOfficeWorker, JsonReaderRefusesOrReads) {
  std::mt19937 rng(4343);
  for (int round = 0; round < kRounds * 5; ++round) {
    const std::string text = rng() % 2 ? random_json(rng) : damaged(random_json(rng), rng);
    const vw::Parsed p = vw::parse_json(text);
    if (p.error == vw::ParseError::None) {
      // What was read writes back as text the reader takes again.
      const std::string again = vw::to_json(p.value);
      EXPECT_EQ(vw::parse_json(again).error, vw::ParseError::None) << again;
    }
  }
}

TEST(FuzzOfficeWorker, FrameStreamsAreServedOrRefused) {
  char path[] = "/tmp/varnu-fuzz-worker-XXXXXX.docx";
  const int fd = ::mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  const std::string docx = sample_docx();
  ASSERT_EQ(::write(fd, docx.data(), docx.size()), static_cast<ssize_t>(docx.size()));
  ::close(fd);
  const std::string request =
      std::string("{\"required\":{\"format\":\"docx\",\"source_path\":\"") + path +
      "\",\"source_locale\":\"en\",\"target_locale\":null,\"options\":{\"max_frame_bytes\":100000}}}";
  const std::string reinsert = std::string("{\"required\":{\"format\":\"docx\",\"source_path\":\"") + path +
                               "\",\"output_path\":\"/nonexistent/out.docx\",\"target_locale\":\"de\",\"options\":{}}}";
  const std::string hello = vw::encode_frame(vw::kHello, kId, "{\"required\":{}}");
  const std::string good = hello + vw::encode_frame(vw::kExtractRequest, kId, request) +
                           vw::encode_frame(vw::kReinsertRequest, kId, reinsert) +
                           vw::encode_frame(vw::kTranslationUnit, kId,
                                            "{\"required\":{\"unit_id\":\"body/p/0\",\"source\":\"one\",\"target\":\"eins\"}}") +
                           vw::encode_frame(vw::kTranslationEnd, kId, "{\"required\":{}}");
  EXPECT_EQ(run(good, SIZE_MAX), 0);
  std::mt19937 rng(43);
  for (int round = 0; round < kRounds; ++round) {
    std::string input;
    switch (round % 3) {
      case 0: input = damaged(good, rng); break;
      case 1: input = hello + vw::encode_frame(static_cast<std::uint16_t>(rng() % 24), kId, random_json(rng)); break;
      default:
        input = hello + vw::encode_frame(vw::kExtractRequest, kId, damaged(request, rng));
        break;
    }
    run(input, 1 + rng() % 64);
  }
  ::unlink(path);
}
