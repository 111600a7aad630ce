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
#include <string_view>
#include <utility>
#include <vector>

#include "core/office/unit_payload.hpp"
#include "worker/frames.hpp"
#include "worker/json_value.hpp"
#include "worker/memory_io.hpp"
#include "worker/worker.hpp"
#include "fuzz_mutate.hpp"
#include "zip_bytes.hpp"

namespace vw = varnu::worker;

namespace {

// The tests feed the worker's layers one at a time and then together: JSON text to the parser,
// whole frame streams to the request loop through run, and translation payloads to their writer
// and to the plain reader. Where input is accepted, the result is checked against a second path,
// by writing it out and parsing again or by comparing the plain reader with the full parser.
// Refusal of random input is a valid outcome, so those checks apply only to what was taken.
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
  // Zero fragments are possible and give an empty text.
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

// Serves one whole input from memory and returns the worker's status. The output is checked on
// every call, so callers that ignore the status still test that each frame written carries a JSON
// object.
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
    // Half of the texts get byte edits on top, which can split a fragment or put arbitrary bytes
    // inside one.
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
  // The 5 passed to mkstemps is the length of ".docx", which must stay behind the X's it replaces.
  char path[] = "/tmp/varnu-fuzz-worker-XXXXXX.docx";
  const int fd = ::mkstemps(path, 5);
  ASSERT_GE(fd, 0);
  const std::string docx = sample_docx();
  ASSERT_EQ(::write(fd, docx.data(), docx.size()), static_cast<ssize_t>(docx.size()));
  ::close(fd);
  const std::string request =
      std::string("{\"required\":{\"format\":\"docx\",\"source_path\":\"") + path +
      "\",\"source_locale\":\"en\",\"target_locale\":null,\"options\":{\"max_frame_bytes\":100000}}}";
  // The output lies in a directory that is not expected to exist, so this request exercises the
  // reinsert road without leaving a document behind.
  const std::string reinsert = std::string("{\"required\":{\"format\":\"docx\",\"source_path\":\"") + path +
                               "\",\"output_path\":\"/nonexistent/out.docx\",\"target_locale\":\"de\",\"options\":{}}}";
  const std::string hello = vw::encode_frame(vw::kHello, kId, "{\"required\":{}}");
  // The order matters: the hello comes first, and the translation unit and the end frame follow
  // the reinsert request they belong to. All frames share kId.
  const std::string good = hello + vw::encode_frame(vw::kExtractRequest, kId, request) +
                           vw::encode_frame(vw::kReinsertRequest, kId, reinsert) +
                           vw::encode_frame(vw::kTranslationUnit, kId,
                                            "{\"required\":{\"unit_id\":\"body/p/0\",\"source\":\"one\",\"target\":\"eins\"}}") +
                           vw::encode_frame(vw::kTranslationEnd, kId, "{\"required\":{}}");
  // The undamaged stream must be served with status 0 first, so that the rounds below start their
  // damage from a stream known to work.
  EXPECT_EQ(run(good, SIZE_MAX), 0);
  std::mt19937 rng(43);
  for (int round = 0; round < kRounds; ++round) {
    std::string input;
    // The three cases aim at different depths: edits anywhere in the stream, frame headers
    // included; a well-formed frame of type 0 to 23 with random JSON; and a well-formed extract
    // request whose JSON is damaged. The last two keep the hello intact so that the second frame
    // is what gets tested.
    switch (round % 3) {
      case 0: input = damaged(good, rng); break;
      case 1: input = hello + vw::encode_frame(static_cast<std::uint16_t>(rng() % 24), kId, random_json(rng)); break;
      default:
        input = hello + vw::encode_frame(vw::kExtractRequest, kId, damaged(request, rng));
        break;
    }
    // The step runs from 1 to 64 and is never 0. The status is ignored because a damaged stream
    // may end either way.
    run(input, 1 + rng() % 64);
  }
  ::unlink(path);
}

namespace {

// Random valid UTF-8 leaning on what needs escaping: quotes, backslashes, controls, DEL and
// characters of every encoded length.
std::string random_text(std::mt19937& rng) {
  static const char* const kPieces[] = {"\"", "\\", "\\u0000", "\n", "\r", "\t", "\b", "\f", "\x01", "\x1f",
                                        "\x7f", "a", " ", "/", "\xC3\xA9", "\xE2\x80\xA8", "\xEF\xBB\xBF",
                                        "\xF0\x9F\x98\x80", "{", "}", ":", ","};
  std::string out;
  const int n = std::uniform_int_distribution<int>(0, 12)(rng);
  for (int i = 0; i < n; ++i) {
    if (rng() % 6 == 0) out.push_back(static_cast<char>(rng() % 0x20));
    else out += kPieces[rng() % std::size(kPieces)];
  }
  return out;
}

}  // namespace

TEST(FuzzOfficeWorker, TranslationPayloadsReadBackAsWritten) {
  // These are written without quotes and must come back byte for byte in the last check, so the
  // spelling counts: 100.0 may not return as 100. 1180591620717411303424 is 2 to the power 70, too
  // large for a 64-bit integer.
  static const char* const kLiterals[] = {"null", "true", "false", "0", "-7", "1180591620717411303424", "100.0",
                                          "1e-05", "1e+16", "NaN", "Infinity", "-Infinity", "-0.0"};
  std::mt19937 rng(4344);
  for (int round = 0; round < kRounds * 5; ++round) {
    const std::string id = random_text(rng), source = random_text(rng), target = random_text(rng);
    const std::string locale_text = random_text(rng);
    const std::string_view locale = locale_text;
    const bool has_locale = rng() % 2 == 0;
    std::vector<std::string> names, texts;
    for (int i = rng() % 4; i > 0; --i) {
      names.push_back(random_text(rng));
      texts.push_back(random_text(rng));
    }
    // The extensions hold views into names and texts, so both vectors must be complete before this
    // loop: a later push_back could reallocate them and leave the views dangling.
    std::vector<std::pair<std::string_view, varnu::office::PayloadScalar>> extensions;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool literal = rng() % 3 == 0;
      const std::string_view value =
          literal ? std::string_view(kLiterals[rng() % std::size(kLiterals)]) : std::string_view(texts[i]);
      extensions.emplace_back(names[i], varnu::office::PayloadScalar{value, literal});
    }
    std::string payload;
    // A null pointer stands for no locale and must read back as JSON null, whereas an empty locale
    // text must read back as an empty string.
    varnu::office::write_translation_payload(payload, id, source, target, has_locale ? &locale : nullptr,
                                             extensions);
    const vw::Parsed p = vw::parse_json(payload);
    ASSERT_EQ(p.error, vw::ParseError::None) << payload;
    const vw::Value* required = p.value.find("required");
    ASSERT_NE(required, nullptr);
    // find does not tell the position, so this separately checks that "required" is written first.
    ASSERT_EQ(p.value.members().front().first, "required");
    EXPECT_EQ(required->find("unit_id")->text(), id);
    EXPECT_EQ(required->find("source")->text(), source);
    EXPECT_EQ(required->find("target")->text(), target);
    const vw::Value* optional = p.value.find("optional");
    ASSERT_NE(optional, nullptr);
    const vw::Value* read_locale = optional->find("target_locale");
    if (has_locale) {
      EXPECT_EQ(read_locale->text(), locale);
    } else {
      EXPECT_EQ(read_locale->kind(), vw::Value::Kind::Null);
    }
    const auto& members = optional->find("extensions")->members();
    // Random names can repeat, for instance two empty ones. The equal count and the comparison by
    // index therefore require the reader to keep duplicates and their order.
    ASSERT_EQ(members.size(), extensions.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].first, extensions[i].first);
      EXPECT_EQ(members[i].second.is_string(), !extensions[i].second.literal);
      if (!extensions[i].second.literal) {
        EXPECT_EQ(members[i].second.text(), extensions[i].second.text);
      }
    }
    // Compact in the one form: the worker's own writer gives back the same bytes.
    EXPECT_EQ(vw::to_json(p.value), payload);
  }
}

TEST(FuzzOfficeWorker, PlainTranslationPayloadsReadAsTheFullReadingReadsThem) {
  const std::string good =
      "{\"required\":{\"unit_id\":\"u\\\"1\",\"source\":\"s\\u00e9\",\"target\":\"t\\n\",\"extra\":null},"
      "\"optional\":{\"target_locale\":null,\"extensions\":{\"a\":\"b\",\"flag\":true}}}";
  varnu::office::TranslationPayload plain;
  ASSERT_TRUE(varnu::office::read_plain_translation_payload(good, plain));
  // The escaped quote in the payload must arrive decoded, so the plain form includes escapes.
  EXPECT_EQ(plain.unit_id, "u\"1");
  // Deeper than the plain form goes: the full reading decides (and reports its depth fault).
  const std::string deep = "{\"required\":{\"unit_id\":\"u\",\"source\":\"s\",\"target\":\"t\"},\"x\":" +
                           std::string(100000, '{') + std::string(100000, '}') + "}";
  // Unbounded recursion over 100000 opening braces could exhaust the stack, so this also checks
  // that the reader gives up in time.
  EXPECT_FALSE(varnu::office::read_plain_translation_payload(deep, plain));
  std::mt19937 rng(4345);
  int taken = 0;
  // Of 10000 rounds, 2500 use random fragments and 7500 damage the good payload; more than 100
  // texts must be accepted for the final check to hold.
  for (int round = 0; round < kRounds * 25; ++round) {
    const std::string text = round % 4 == 0 ? random_json(rng) : damaged(good, rng);
    // A fresh result each round keeps fields of an earlier payload out of the comparison. The
    // plain reader is called only after valid_utf8 has accepted the text.
    varnu::office::TranslationPayload out;
    if (!vw::valid_utf8(text) || !varnu::office::read_plain_translation_payload(text, out)) continue;
    ++taken;
    const vw::Parsed p = vw::parse_json(text);
    ASSERT_EQ(p.error, vw::ParseError::None) << text;
    const vw::Value* required = p.value.find("required");
    ASSERT_TRUE(required != nullptr && required->is_object()) << text;
    // Spelling out the pair type in the first element fixes the list's type, which lets the other
    // two be bare braces.
    for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"unit_id", &out.unit_id},
                                      {"source", &out.source},
                                      {"target", &out.target}}) {
      const vw::Value* read = required->find(name);
      ASSERT_TRUE(read != nullptr && read->is_string()) << text;
      EXPECT_EQ(read->text(), *value) << text;
    }
  }
  EXPECT_GT(taken, kRounds / 4);  // the damage leaves many payloads plain: the check is not idle
}
