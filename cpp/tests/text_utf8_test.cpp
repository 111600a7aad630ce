// The one UTF-8 decoder: each kind of malformed input under each rule for what is not UTF-8,
// against what the interpreter's codec and its error handlers make of the same bytes.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/text/utf8.hpp"

namespace u8 = varnu::utf8;
using namespace std::string_literals;

namespace {

// decode_next takes the index by reference and moves it past what it read, so the loop has no step
// of its own and ends only because each call consumes at least one byte. Each call yields one code
// point.
template <u8::Invalid kInvalid, u8::Surrogates kSurrogates>
std::u32string decode_all(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(u8::decode_next<kInvalid, kSurrogates>(s, i));
  return out;
}

constexpr char32_t R = 0xFFFD;

struct Case {
  const char* name;
  std::string bytes;
  u8::Fault fault;          // of the sequence at the start, surrogates refused
  std::uint32_t length;     // its bytes, or its maximal subpart's
  std::u32string replace;   // the host's "replace"
  std::u32string replace_each_byte;
  std::u32string latin1;
  std::u32string escape;    // the host's "surrogateescape"
  std::u32string model;     // surrogates accepted, a bad byte as itself
};

// Where one bad sequence spans several bytes, the columns part. For F0 9F 98 followed by "(", the
// fault covers three bytes, so replace gives one R while replace_each_byte gives three. For E0 80
// AF the second byte already breaks the sequence: the fault covers one byte, the other two are
// faults of their own, and both columns hold three. The NUL row needs its s suffix, since a plain
// literal would end at the zero byte and give an empty string.
const Case kCases[] = {
    {"two-byte cut off", "\xC3", u8::Fault::kEndOfData, 1, {R}, {R}, {0xC3}, {0xDCC3}, {0xC3}},
    {"three-byte cut off", "\xE4\xB8", u8::Fault::kEndOfData, 2, {R}, {R, R}, {0xE4, 0xB8}, {0xDCE4, 0xDCB8},
     {0xE4, 0xB8}},
    {"four-byte cut off", "\xF0\x9F\x98", u8::Fault::kEndOfData, 3, {R}, {R, R, R}, {0xF0, 0x9F, 0x98},
     {0xDCF0, 0xDC9F, 0xDC98}, {0xF0, 0x9F, 0x98}},
    {"stray continuation", "\x80z", u8::Fault::kStartByte, 1, {R, U'z'}, {R, U'z'}, {0x80, U'z'}, {0xDC80, U'z'},
     {0x80, U'z'}},
    {"overlong two-byte", "\xC0\xAF", u8::Fault::kStartByte, 1, {R, R}, {R, R}, {0xC0, 0xAF}, {0xDCC0, 0xDCAF},
     {0xC0, 0xAF}},
    {"overlong three-byte", "\xE0\x80\xAF", u8::Fault::kContinuationByte, 1, {R, R, R}, {R, R, R},
     {0xE0, 0x80, 0xAF}, {0xDCE0, 0xDC80, 0xDCAF}, {0xE0, 0x80, 0xAF}},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", u8::Fault::kContinuationByte, 1, {R, R, R, R}, {R, R, R, R},
     {0xF0, 0x8F, 0xBF, 0xBF}, {0xDCF0, 0xDC8F, 0xDCBF, 0xDCBF}, {0xF0, 0x8F, 0xBF, 0xBF}},
    {"surrogate", "\xED\xA0\x80", u8::Fault::kContinuationByte, 1, {R, R, R}, {R, R, R}, {0xED, 0xA0, 0x80},
     {0xDCED, 0xDCA0, 0xDC80}, {0xD800}},
    {"last surrogate", "\xED\xBF\xBF", u8::Fault::kContinuationByte, 1, {R, R, R}, {R, R, R},
     {0xED, 0xBF, 0xBF}, {0xDCED, 0xDCBF, 0xDCBF}, {0xDFFF}},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u8::Fault::kContinuationByte, 1, {R, R, R, R}, {R, R, R, R},
     {0xF4, 0x90, 0x80, 0x80}, {0xDCF4, 0xDC90, 0xDC80, 0xDC80}, {0xF4, 0x90, 0x80, 0x80}},
    {"lead byte above U+10FFFF", "\xF5\x80", u8::Fault::kStartByte, 1, {R, R}, {R, R}, {0xF5, 0x80},
     {0xDCF5, 0xDC80}, {0xF5, 0x80}},
    {"never a lead byte", "\xFF", u8::Fault::kStartByte, 1, {R}, {R}, {0xFF}, {0xDCFF}, {0xFF}},
    {"ASCII after a lead", "\xE4(", u8::Fault::kContinuationByte, 1, {R, U'('}, {R, U'('}, {0xE4, U'('},
     {0xDCE4, U'('}, {0xE4, U'('}},
    {"ASCII inside a sequence", "\xF0\x9F\x98(", u8::Fault::kContinuationByte, 3, {R, U'('}, {R, R, R, U'('},
     {0xF0, 0x9F, 0x98, U'('}, {0xDCF0, 0xDC9F, 0xDC98, U'('}, {0xF0, 0x9F, 0x98, U'('}},
    {"NUL", "\0z"s, u8::Fault::kNone, 1, {0, U'z'}, {0, U'z'}, {0, U'z'}, {0, U'z'}, {0, U'z'}},
    {"last code point", "\xF4\x8F\xBF\xBF", u8::Fault::kNone, 4, {0x10FFFF}, {0x10FFFF}, {0x10FFFF},
     {0x10FFFF}, {0x10FFFF}},
    {"replacement character", "\xEF\xBF\xBD", u8::Fault::kNone, 3, {R}, {R}, {R}, {R}, {R}},
    {"before the surrogates", "\xED\x9F\xBF", u8::Fault::kNone, 3, {0xD7FF}, {0xD7FF}, {0xD7FF}, {0xD7FF},
     {0xD7FF}},
};

TEST(Utf8Decoder, MalformedInputUnderEveryRule) {
  using I = u8::Invalid;
  using S = u8::Surrogates;
  for (const Case& c : kCases) {
    // Called without a surrogate rule, sequence_at refuses them: the ED A0 80 row expects a
    // continuation fault here but a single 0xD800 from code_points below.
    const u8::Sequence q = u8::sequence_at(c.bytes, 0);
    EXPECT_EQ(q.fault, c.fault) << c.name;
    EXPECT_EQ(q.length, c.length) << c.name;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((decode_all<I::kReplace, S::kRefuse>(c.bytes)), c.replace) << c.name;
    EXPECT_EQ((decode_all<I::kReplaceByte, S::kRefuse>(c.bytes)), c.replace_each_byte) << c.name;
    EXPECT_EQ((decode_all<I::kLatin1, S::kRefuse>(c.bytes)), c.latin1) << c.name;
    EXPECT_EQ((decode_all<I::kEscape, S::kRefuse>(c.bytes)), c.escape) << c.name;
    EXPECT_EQ(u8::code_points(c.bytes), c.model) << c.name;
    // Strict reading stops at the first fault, whatever comes before it.
    const std::string text = "ab" + c.bytes;
    // Read only when a fault is expected; for valid text the returned offset, equal to the size,
    // is the whole answer.
    u8::Sequence bad;
    const std::size_t at = u8::find_fault(text, &bad);
    // The two ASCII bytes in front put every expected fault at offset 2, so a position counted
    // from the sequence instead of from the text would show.
    EXPECT_EQ(at, c.fault == u8::Fault::kNone ? text.size() : 2) << c.name;
    if (c.fault != u8::Fault::kNone) {
      EXPECT_EQ(bad.fault, c.fault) << c.name;
      EXPECT_EQ(bad.length, c.length) << c.name;
    }
    EXPECT_EQ(u8::is_valid(text), c.fault == u8::Fault::kNone) << c.name;
  }
}

TEST(Utf8Decoder, FaultsInTheCodecsWords) {
  EXPECT_STREQ(u8::fault_reason(u8::Fault::kStartByte), "invalid start byte");
  EXPECT_STREQ(u8::fault_reason(u8::Fault::kContinuationByte), "invalid continuation byte");
  EXPECT_STREQ(u8::fault_reason(u8::Fault::kEndOfData), "unexpected end of data");
}

// Accepting surrogates relaxes that one rule: the first and last surrogate pass, while an overlong
// form and a value above U+10FFFF are still refused.
TEST(Utf8Decoder, SurrogatesAreCharactersOnlyWhereAccepted) {
  EXPECT_TRUE(u8::is_valid<u8::Surrogates::kAccept>("\xED\xA0\x80\xED\xBF\xBF"));
  EXPECT_FALSE(u8::is_valid<u8::Surrogates::kAccept>("\xE0\x80\xAF"));
  EXPECT_FALSE(u8::is_valid<u8::Surrogates::kAccept>("\xF4\x90\x80\x80"));
  EXPECT_FALSE(u8::is_valid("\xED\xA0\x80"));
}

// A reader of a stream hands the decoder its bytes one at a time: the end of the data is where
// the getter says so.
TEST(Utf8Decoder, ReadsThroughAByteGetter) {
  const std::string bytes = "\xE2\x82\xAC";
  for (std::size_t have = 1; have <= bytes.size(); ++have) {
    // A negative value from the getter means the end of the data. The cast to unsigned char
    // matters: where char is signed, a byte such as 0xFF would otherwise turn into -1 and look
    // like the end.
    const u8::Sequence q = u8::read_sequence<u8::Surrogates::kRefuse>(
        [&](std::size_t k) { return k < have ? static_cast<unsigned char>(bytes[k]) : -1; });
    EXPECT_EQ(q.fault, have == bytes.size() ? u8::Fault::kNone : u8::Fault::kEndOfData) << have;
    // While the sequence is cut, its length is the number of bytes that were there: 1, then 2,
    // then the full 3.
    EXPECT_EQ(q.length, have == bytes.size() ? 3u : have) << have;
    if (have == bytes.size()) EXPECT_EQ(q.code_point, U'\u20AC');
  }
}

TEST(Utf8Decoder, IncrementalDecodingWaitsForACutSequence) {
  std::u32string out;
  // With the last argument false, a sequence cut at the end is no error. It is left unconsumed, so
  // only "a" counts, and the caller must pass E2 82 again together with what follows.
  auto r = u8::decode_utf8("a\xE2\x82", out, 10, false);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.consumed, 1u);
  // The same two bytes are an error once the last argument says that nothing follows; nothing is
  // consumed and nothing is added to out.
  r = u8::decode_utf8("\xE2\x82", out, 10, true);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.consumed, 0u);
  // The literal is split because "\xACb" would be read as one longer hex escape. Consumed is 3
  // bytes for the euro sign plus 1 for "b"; E2 before "(" can never become valid, so it is an
  // error even with more input to come.
  r = u8::decode_utf8("\xE2\x82\xAC" "b\xE2(", out, 10, false);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.consumed, 4u);
  // The output is appended to across the calls: "a" comes from the first, the rest from the third.
  EXPECT_EQ(out, U"a\u20ACb");
}

TEST(Utf8Decoder, CodePointBoundaries) {
  // The characters start at offsets 0, 1 and 3 and the text is 7 bytes long, so offset 6 is the
  // last byte of the four-byte character.
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(u8::code_point_start(s, 0), 0u);
  EXPECT_EQ(u8::code_point_start(s, 2), 1u);
  EXPECT_EQ(u8::code_point_start(s, 6), 3u);
  // The extra argument is a lower bound for the walk back: it stops at 5, although the character
  // starts at 3.
  EXPECT_EQ(u8::code_point_start(s, 6, 5), 5u);
  EXPECT_EQ(u8::count_code_points(s), 3u);
  // The length comes from the lead byte's bit pattern alone and is no verdict on validity: C0
  // gives 2 and F7 gives 4, though neither can begin a valid sequence. Continuation bytes and F8
  // give 1, so a caller stepping by this length still advances.
  const std::pair<unsigned char, std::size_t> leads[] = {
      {0x41, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2}, {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 1},
  };
  for (const auto& [lead, length] : leads) EXPECT_EQ(u8::lead_length(lead), length) << int{lead};
}

}  // namespace
