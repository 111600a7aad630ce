// The Office worker's JSON reader and writer, its frame reading and its request loop, driven
// from memory: hostile frames end it cleanly, with an ERROR frame when the stream is in step.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "worker/frames.hpp"
#include "worker/json_value.hpp"
#include "worker/memory_io.hpp"
#include "worker/worker.hpp"

namespace vw = varnu::worker;

namespace {

// All sixteen bytes of kId differ from one another, so an ID that came back shifted or reordered
// would not compare equal.
const vw::RequestId kId{0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const vw::RequestId kOther{0xCD};

std::string hello() { return vw::encode_frame(vw::kHello, kId, "{\"required\":{}}"); }

struct Served {
  int status = 0;
  std::vector<vw::Frame> frames;
  std::string log;
};

// Runs a whole session in memory: the worker reads `input` until it ends or a fault stops it, and
// only then are the bytes it wrote parsed into frames. `step` limits how much the input gives at a
// time; the default sets no practical limit. The log callback refers to `run`, which is declared
// before the worker and so outlives it.
Served serve(const std::string& input, std::size_t step = SIZE_MAX) {
  vw::MemoryInput in(input, step);
  vw::MemoryOutput out;
  Served run;
  vw::Worker worker(in, out, [&](std::string_view line) { run.log += std::string(line) + "\n"; });
  run.status = worker.serve();
  run.frames = vw::frames_of(out.bytes);
  return run;
}

// Gives an empty string when either level is absent, so a frame of the wrong kind fails the
// comparison with its expected text and does not follow a null pointer.
std::string message_of(const vw::Frame& f) {
  const vw::Value* r = f.payload.find("required");
  const vw::Value* m = r == nullptr ? nullptr : r->find("message");
  return m == nullptr ? std::string() : m->text();
}

// Builds a header that may lie. It takes a valid frame with an empty payload, which is the header
// alone, and overwrites the magic, the major version and the length. The length need not match the
// payload the caller appends.
std::string header(std::string_view magic, std::uint16_t major, std::uint16_t type, std::uint32_t length,
                   const vw::RequestId& id = kId) {
  std::string h = vw::encode_frame(type, id, "");
  h.replace(0, 4, magic);
  h[4] = static_cast<char>(major >> 8);
  h[5] = static_cast<char>(major & 0xFF);
  // The length is big-endian in bytes 28 to 31. For (1 << 24) + 1 the shifts 24, 16, 8 and 0 give
  // 01 00 00 01.
  for (int i = 0; i < 4; ++i) h[28 + i] = static_cast<char>(length >> (24 - 8 * i));
  return h;
}

std::string frame(std::uint16_t type, std::string_view payload, const vw::RequestId& id = kId) {
  return vw::encode_frame(type, id, payload);
}

}  // namespace

TEST(WorkerJson, ReadsWhatTheClientMayWrite) {
  // NaN and the infinities are not in the JSON standard, but this parser takes them, spelled
  // exactly so. The blanks at both ends are part of the test.
  const auto p = vw::parse_json(
      " {\"a\":NaN,\"b\":-Infinity,\"c\":Infinity,\"d\":123456789012345678901234567890,\"e\":-5,"
      "\"f\":1.5e3,\"g\":\"\\u00e9\\ud83d\\ude00\\n\",\"h\":[true,false,null,[]],\"a\":1} ");
  ASSERT_EQ(p.error, vw::ParseError::None);
  const vw::Value& v = p.value;
  EXPECT_EQ(v.find("a")->as_int(), 1);  // the last of repeated names wins
  EXPECT_TRUE(std::isinf(v.find("b")->as_float()) && v.find("b")->as_float() < 0);
  EXPECT_TRUE(std::isinf(v.find("c")->as_float()));
  // Thirty digits do not fit in 64 bits. The number is kept as its own kind with its digits as
  // text, so none are lost to rounding.
  EXPECT_EQ(v.find("d")->kind(), vw::Value::Kind::BigInt);
  EXPECT_EQ(v.find("d")->text(), "123456789012345678901234567890");
  EXPECT_EQ(v.find("e")->as_int(), -5);
  EXPECT_EQ(v.find("f")->as_float(), 1500.0);
  EXPECT_EQ(v.find("g")->text(), "\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(v.find("h")->items().size(), 4u);
  EXPECT_TRUE(std::isnan(vw::parse_json("NaN").value.as_float()));
}

TEST(WorkerJson, RefusesWhatIsNotJson) {
  // Each input must give its own kind of error. The lone C3 is a lead byte with nothing after it,
  // and ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. The row of brackets is
  // never closed, yet reports Depth and not Syntax, so the limit has to be checked as each bracket
  // opens.
  const struct {
    std::string text;
    vw::ParseError error;
  } cases[] = {
      {"", vw::ParseError::Syntax},          {"{", vw::ParseError::Syntax},
      {"{\"a\":}", vw::ParseError::Syntax},  {"[1,]", vw::ParseError::Syntax},
      {"{} {}", vw::ParseError::Syntax},     {"\"tab\there\"", vw::ParseError::Syntax},
      {"01", vw::ParseError::Syntax},        {"nan", vw::ParseError::Syntax},
      {"\"\xC3\"", vw::ParseError::Utf8},    {"\"\xED\xA0\x80\"", vw::ParseError::Utf8},
      {std::string(vw::kMaxDepth + 1, '['), vw::ParseError::Depth},
  };
  for (const auto& c : cases) EXPECT_EQ(vw::parse_json(c.text).error, c.error) << c.text;
  // Nesting at the limit itself is fine.
  const std::string deepest = std::string(vw::kMaxDepth, '[') + std::string(vw::kMaxDepth, ']');
  EXPECT_EQ(vw::parse_json(deepest).error, vw::ParseError::None);
}

TEST(WorkerJson, WritesTheClientsTextRules) {
  vw::Value v = vw::Value::object();
  v.add("unit_id", vw::Value::string("b"));
  v.add("source", vw::Value::string("\"\\\b\f\n\r\t\x01 \xC3\xA9\x7F"));
  v.add("n", vw::Value::integer(-12));
  // Written as 100.0, not 100, so that it is still a floating-point number when read back.
  v.add("r", vw::Value::number(100.0));
  // FF can't occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, so the output stays
  // valid. The literal is split because b is a hex digit and would otherwise be read as part of
  // the escape.
  v.add("bad", vw::Value::string("a\xFF" "b"));
  vw::Value list = vw::Value::array();
  list.push(vw::Value::boolean(true));
  list.push(vw::Value::null());
  v.add("l", std::move(list));
  EXPECT_EQ(vw::to_json(v),
            "{\"unit_id\":\"b\",\"source\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001 \xC3\xA9\x7F\",\"n\":-12,\"r\":100.0,"
            "\"bad\":\"a\xEF\xBF\xBD" "b\",\"l\":[true,null]}");
}

TEST(WorkerFrames, HeaderRoundTrip) {
  const std::string f = vw::encode_frame(vw::kReady, kId, "{}");
  // A header of 32 bytes and the two of the payload. The size is asserted first because
  // decode_header gets a bare pointer and can't know how many bytes are there.
  ASSERT_EQ(f.size(), 34u);
  const vw::Header h = vw::decode_header(reinterpret_cast<const unsigned char*>(f.data()));
  // The magic has no terminating zero, so its length is given.
  EXPECT_EQ(std::string(h.magic.data(), 4), "VRN1");
  EXPECT_EQ(h.major, 1);
  EXPECT_EQ(h.minor, 0);
  EXPECT_EQ(h.frame_type, vw::kReady);
  EXPECT_EQ(h.flags, 1);
  EXPECT_EQ(h.request_id, kId);
  EXPECT_EQ(h.length, 2u);
}

TEST(WorkerLoop, HelloIsAnsweredByReadyAndEndOfInputEndsCleanly) {
  // The frame has 47 bytes, 32 of header and 15 of payload. In pieces of seven, the fifth covers
  // bytes 28 to 34, the length field together with the start of the payload, so the reader has to
  // gather both across several reads.
  const Served run = serve(hello(), 7);  // frames arriving in pieces
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(run.frames[0].header.frame_type, vw::kReady);
  EXPECT_EQ(run.frames[0].header.request_id, kId);
  const vw::Value* r = run.frames[0].payload.find("required");
  EXPECT_EQ(r->find("protocol_major")->as_int(), 1);
  EXPECT_TRUE(r->find("worker_version")->is_string());
  EXPECT_TRUE(run.log.empty());
}

// Each hostile stream ends the worker with a non-zero status and a line on standard error; an
// ERROR frame of the offending request goes out whenever a whole header was read.
TEST(WorkerLoop, HostileFramesEndTheWorkerCleanly) {
  // A complete request, so that sending it before HELLO can fail only for its place in the order.
  const std::string extract_nan =
      "{\"required\":{\"format\":\"docx\",\"source_path\":\"/nonexistent\",\"source_locale\":\"\","
      "\"target_locale\":null,\"options\":{\"max_compression_ratio\":NaN}}}";
  const struct {
    const char* name;
    // The truncated header is given with its length of 6, since the literal holds a zero byte and
    // would otherwise end after VRN1. The oversized frames bring no payload at all: the length
    // must be judged from the header alone, or they would be reported as truncated.
    std::string input;
    // False in the three cases where the input stops before another whole header. It is true for
    // the input that ends mid-payload: that header announces 100 bytes and only five follow, but
    // it already names the request to answer.
    bool error_frame;
    // The same text is expected in the log, after the program's prefix, and in the ERROR frame.
    const char* message;
  } cases[] = {
      {"truncated header", hello() + std::string("VRN1\0\1", 6), false, "Office protocol frame is truncated"},
      {"end of input mid-payload", hello() + header("VRN1", 1, vw::kExtractRequest, 100) + "{\"req", true,
       "Office protocol frame is truncated"},
      {"bad magic", header("VRN2", 1, vw::kHello, 2) + "{}", true, "Invalid Office protocol frame magic"},
      {"wrong major", header("VRN1", 2, vw::kHello, 2) + "{}", true, "Unsupported Office protocol major version: 2"},
      {"4 GiB length", hello() + header("VRN1", 1, vw::kExtractRequest, 0xFFFFFFFFu), true,
       "Office protocol frame exceeds max_frame_bytes"},
      {"16 MiB and one byte before any request", header("VRN1", 1, vw::kHello, (1u << 24) + 1), true,
       "Office protocol frame exceeds max_frame_bytes"},
      {"invalid UTF-8", hello() + frame(vw::kExtractRequest, "{\"a\":\"\xC0\xAF\"}"), true,
       "Office protocol payload is not valid UTF-8"},
      {"bad JSON", hello() + frame(vw::kExtractRequest, "{\"required\":"), true,
       "Office protocol payload is not valid JSON"},
      {"empty payload", hello() + frame(vw::kExtractRequest, ""), true, "Office protocol payload is not valid JSON"},
      {"deep nesting", hello() + frame(vw::kExtractRequest, std::string(100000, '[')), true,
       "Office protocol payload nests too deeply"},
      {"array payload", hello() + frame(vw::kExtractRequest, "[1]"), true, "Office protocol payload must be an object"},
      {"request before HELLO", frame(vw::kExtractRequest, extract_nan), true, "Unexpected Office worker frame: 3"},
      {"TRANSLATION_UNIT with no request", hello() + frame(vw::kTranslationUnit, "{\"required\":{}}"), true,
       "Unexpected Office worker frame: 5"},
      {"second HELLO", hello() + hello(), true, "Unexpected Office worker frame: 1"},
      {"unit of another request",
       hello() + frame(vw::kReinsertRequest, "{\"required\":{}}") + frame(vw::kTranslationUnit, "{}", kOther), true,
       "Office worker request ID mismatch"},
      {"end of input inside a reinsertion", hello() + frame(vw::kReinsertRequest, "{\"required\":{}}"), false,
       "Office worker input ended inside a reinsertion request"},
      {"no input at all", "", false, "Office worker input ended before HELLO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Served run = serve(c.input);
    EXPECT_NE(run.status, 0);
    // The comparison is exact, so a second log line would fail it too.
    EXPECT_EQ(run.log, std::string("varnu-office: ") + c.message + "\n");
    // An ERROR has to be the last frame sent. The type is checked because a session that began
    // with HELLO has a READY frame even when no ERROR follows.
    const bool has_error = !run.frames.empty() && run.frames.back().header.frame_type == vw::kError;
    EXPECT_EQ(has_error, c.error_frame);
    if (has_error) {
      EXPECT_EQ(message_of(run.frames.back()), c.message);
    }
  }
}

// Request faults answer ERROR and keep the worker serving.
TEST(WorkerLoop, RequestFaultsAnswerErrorAndTheWorkerGoesOn) {
  const struct {
    const char* name;
    std::string payload;
    const char* message;
  } cases[] = {
      {"no required object", "{}", "Office worker frame is missing required object"},
      {"format missing", "{\"required\":{\"source_path\":\"x\"}}",
       "Office worker request field is missing or not a string: format"},
      {"options not an object",
       "{\"required\":{\"format\":\"docx\",\"source_path\":\"x\",\"source_locale\":\"\",\"target_locale\":null,"
       "\"options\":5}}",
       "Office worker request options must be an object"},
      {"an option of the wrong type",
       "{\"required\":{\"format\":\"docx\",\"source_path\":\"x\",\"source_locale\":\"\",\"target_locale\":null,"
       "\"options\":{\"include_slides\":1}}}",
       "Office worker option has the wrong type: include_slides"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The faulty request is sent twice. The second ERROR shows that the worker came back to its
    // loop after the first, with the stream still in step.
    const Served run = serve(hello() + frame(vw::kExtractRequest, c.payload) + frame(vw::kExtractRequest, c.payload));
    EXPECT_EQ(run.status, 0);
    // READY and then one ERROR for each request; asserted because the next lines index the frames.
    ASSERT_EQ(run.frames.size(), 3u);
    EXPECT_EQ(message_of(run.frames[1]), c.message);
    EXPECT_EQ(message_of(run.frames[2]), c.message);
  }
}

// 1e999 is beyond the range of a double, but the fault reported is its type: a number written with
// an exponent is a float, and this option takes an integer. The request ends with an ERROR and
// status 0, so a bad option does not stop the worker.
TEST(WorkerLoop, NaNAndHugeOptionsAreOnlyTypeChecked) {
  // The options pass; the missing file is what the request then reports.
  const Served run = serve(hello() + frame(vw::kExtractRequest,
                                        "{\"required\":{\"format\":\"docx\",\"source_path\":\"/nonexistent/x.docx\","
                                        "\"source_locale\":\"\",\"target_locale\":null,\"options\":{"
                                        "\"max_compression_ratio\":NaN,\"max_unit_bytes\":1e999,"
                                        "\"max_zip_entries\":99999999999999999999999,\"max_frame_bytes\":-1}}}"));
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.frames.size(), 2u);
  // max_unit_bytes as a float is the wrong type; NaN and the 23-digit integer were accepted first.
  EXPECT_EQ(message_of(run.frames[1]), "Office worker option has the wrong type: max_unit_bytes");
}

TEST(WorkerLoop, ReinsertionReadsEveryTranslationBeforeAnswering) {
  // The limit is one translation and two are sent, so the fault exists before TRANSLATION_END
  // arrives. Were the request dropped at the second unit, the end frame would come with no request
  // open, and an unexpected frame stops the worker with a non-zero status.
  const std::string request =
      "{\"required\":{\"format\":\"docx\",\"source_path\":\"/nonexistent.docx\",\"output_path\":\"/tmp/x\","
      "\"target_locale\":\"de\",\"options\":{\"max_translation_units\":1}}}";
  const std::string unit = "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"t\"}}";
  const Served run = serve(hello() + frame(vw::kReinsertRequest, request) + frame(vw::kTranslationUnit, unit) +
                        frame(vw::kTranslationUnit, unit) + frame(vw::kTranslationEnd, "{\"required\":{}}"));
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.frames.size(), 2u);
  // The limit is reported although the source file does not exist either, so the translations are
  // judged first.
  EXPECT_EQ(message_of(run.frames[1]), "Office translations exceed max_translation_units (1)");
}

// Translation frames read in their plain form and those read in full: the same texts, the
// same faults. A second, valid translation after the case tells that the case was taken.
TEST(WorkerLoop, TranslationFramesOfEveryFormReadAlike) {
  // With a limit of one, the translation sent after the case is the one too many. The limit
  // message therefore says that the case was accepted and counted; any other message is the fault
  // of the case itself.
  const std::string request =
      "{\"required\":{\"format\":\"docx\",\"source_path\":\"/nonexistent.docx\",\"output_path\":\"/tmp/x\","
      "\"target_locale\":\"de\",\"options\":{\"max_translation_units\":1}}}";
  const std::string next = "{\"required\":{\"unit_id\":\"b\",\"source\":\"s\",\"target\":\"t\"}}";
  const std::string xml_char = "Office translation holds a character that XML does not allow: ";
  const std::string field = "Office worker request field is missing or not a string: ";
  const struct {
    const char* name;
    std::string payload;
    // 0 where the payload is good JSON and only the request fails, 2 where the payload itself
    // can't be read and the worker stops.
    int status;
    std::string message;
  } cases[] = {
      {"plain, escapes decoded", "{\"required\":{\"unit_id\":\"a\\\"\\u00e9\\/\",\"source\":\"s\",\"target\":\"\\u0001\"}}",
       0, xml_char + "a\"\xC3\xA9/"},
      {"escaped member names", "{\"requ\\u0069red\":{\"unit_\\u0069d\":\"a\",\"source\":\"s\",\"target\":\"\\u0001\"}}",
       0, xml_char + "a"},
      {"plain, with what nobody reads",
       " {\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"t\",\"x\":null},\"optional\":"
       "{\"target_locale\":null,\"extensions\":{\"k\":\"v\",\"b\":true,\"c\":false}}} ",
       0, "Office translations exceed max_translation_units (1)"},
      {"numbers beside", "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"t\"},\"n\":[1,2.5e3]}", 0,
       "Office translations exceed max_translation_units (1)"},
      {"repeated text, last wins", "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"t\",\"target\":\"\\u0002\"}}",
       0, xml_char + "a"},
      {"repeated required, last wins",
       "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"t\"},\"required\":{\"unit_id\":\"a\"}}", 0,
       field + "source"},
      {"target a number", "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":5}}", 0, field + "target"},
      {"target null", "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":null}}", 0, field + "target"},
      {"source missing", "{\"required\":{\"unit_id\":\"a\",\"target\":\"t\"}}", 0, field + "source"},
      {"required not an object", "{\"required\":\"a\"}", 0, "Office worker frame is missing required object"},
      {"trailing bytes", "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"t\"}} x", 2,
       "Office protocol payload is not valid JSON"},
      {"raw control character", "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"\x01\"}}", 2,
       "Office protocol payload is not valid JSON"},
      {"bad escape", "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"\\x\"}}", 2,
       "Office protocol payload is not valid JSON"},
      {"not UTF-8", "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"t\xFF\"}}", 2,
       "Office protocol payload is not valid UTF-8"},
      {"too deep", "{\"required\":{\"unit_id\":\"a\",\"source\":\"s\",\"target\":\"t\"},\"x\":" + std::string(300, '[') +
                       std::string(300, ']') + "}",
       2, "Office protocol payload nests too deeply"},
  };
  for (const auto& c : cases) {
    // The frames after the case are sent even when its payload stops the worker; they are then
    // simply not answered.
    const Served run = serve(hello() + frame(vw::kReinsertRequest, request) + frame(vw::kTranslationUnit, c.payload) +
                             frame(vw::kTranslationUnit, next) + frame(vw::kTranslationEnd, "{\"required\":{}}"));
    EXPECT_EQ(run.status, c.status) << c.name;
    ASSERT_FALSE(run.frames.empty()) << c.name;
    // The last frame is the one to look at, as READY comes before it in every case.
    EXPECT_EQ(message_of(run.frames.back()), c.message) << c.name;
  }
}

TEST(WorkerRepr, QuotesNamesAsTheHostDoes) {
  EXPECT_EQ(vw::python_repr("../a.xml"), "'../a.xml'");
  // A name with a single quote and no double quote is put in double quotes, which spares the
  // escape. With both kinds present, as in the next check, single quotes stay and the inner one is
  // escaped.
  EXPECT_EQ(vw::python_repr("it's"), "\"it's\"");
  EXPECT_EQ(vw::python_repr("a'\"b"), "'a\\'\"b'");
  EXPECT_EQ(vw::python_repr("t\tn\n\x01\\"), "'t\\tn\\n\\x01\\\\'");
  // é is printable and stays as it is. The byte FF is not UTF-8 and appears as the lone surrogate
  // 0xDC00 + 0xFF = 0xDCFF, the way Python's surrogateescape shows such a byte.
  EXPECT_EQ(vw::python_repr("\xC3\xA9\xFF"), "'\xC3\xA9\\udcff'");
  EXPECT_EQ(vw::python_repr("\xC2\xA0\xE2\x80\x8B"), "'\\xa0\\u200b'");
}
