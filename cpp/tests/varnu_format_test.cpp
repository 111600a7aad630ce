/*
 * Tests the value parser of one line and the line-file reader and writer built around it. Values
 * land on a Tape: a flat run of tokens, each container ahead of its children, with string and
 * big-integer text in a shared pool. A parse appends to what the tape already holds and puts it
 * back on a refusal, so several tests start from a tape that is not empty. The file tests work on
 * real temporary files: LineOutput goes from open through its buffer to finish or abort, and
 * LineInput from open through next until it returns false, when the FileError tells the end of the
 * file from a refusal.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>
#include <sstream>
#include <string>

#include "core/formats/varnu/line_file.hpp"
#include "core/formats/varnu/line_value.hpp"

using namespace varnu::line;

namespace {

// A refusal is recorded without stopping the test, so the caller still gets a tape, then an empty
// one. The tape owns its texts: callers pass temporary strings and read the tokens after those are
// gone.
Tape parse_ok(std::string_view text) {
  Tape tape;
  const ParseError e = parse_value(text, tape);
  EXPECT_FALSE(e) << text << ": " << e.message << " at " << e.column;
  return tape;
}

// The process id keeps test processes that run side by side out of each other's files. Within one
// process the name alone tells files apart.
std::string temp_path(const char* name) {
  return ::testing::TempDir() + "varnu_format_" + std::to_string(::getpid()) + "_" + name;
}

// Binary mode keeps line ends as they stand on disk, so the comparisons are byte for byte.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(LineValue, ContainersRecordSizesAndSubtreeEnds) {
  // Tokens stand in reading order: 0 the array, 1 "a", 2 the object, 3 its key, 4 the tuple, 5 and
  // 6 its numbers, 7 the empty array, 8 null.
  Tape t = parse_ok(R"(["a",{"k":(1,2)},[],null])");
  ASSERT_EQ(t.tokens[0].kind, Kind::Array);
  EXPECT_EQ(t.tokens[0].size, 4u);
  // The root's subtree ends one past the last token, here at 9.
  EXPECT_EQ(t.next(0), t.tokens.size());
  EXPECT_EQ(t.text(t.tokens[1]), "a");
  const std::size_t object = 2;
  EXPECT_EQ(t.tokens[object].kind, Kind::Object);
  EXPECT_EQ(t.tokens[object].size, 2u);  // key and value
  EXPECT_EQ(t.tokens[4].kind, Kind::Tuple);
  // Skips the key, the tuple and the tuple's two numbers in one step, from token 2 to token 7.
  const std::size_t empty = t.next(object);
  EXPECT_EQ(t.tokens[empty].kind, Kind::Array);
  EXPECT_EQ(t.tokens[empty].size, 0u);
  // An empty container ends right after itself, so the step from 7 leads to 8.
  EXPECT_EQ(t.tokens[t.next(empty)].kind, Kind::Null);
}

TEST(LineValue, NumbersKeepTheirKind) {
  // A fraction or an exponent makes a Float even of a whole value, as in 1.0 and 2e3. The largest
  // 64-bit integer is still an Int, while twenty nines no longer fit and become a BigInt, which
  // keeps its sign and digits as text.
  Tape t = parse_ok("[0,-7,1.0,2e3,9223372036854775807,-99999999999999999999,NaN,-Infinity]");
  EXPECT_EQ(t.tokens[1].kind, Kind::Int);
  EXPECT_EQ(t.integer(t.tokens[2]), -7);
  EXPECT_EQ(t.tokens[3].kind, Kind::Float);
  EXPECT_EQ(t.real(t.tokens[4]), 2000.0);
  EXPECT_EQ(t.integer(t.tokens[5]), INT64_MAX);
  EXPECT_EQ(t.tokens[6].kind, Kind::BigInt);
  EXPECT_EQ(t.text(t.tokens[6]), "-99999999999999999999");
  EXPECT_TRUE(std::isnan(t.real(t.tokens[7])));
  EXPECT_EQ(t.real(t.tokens[8]), -INFINITY);
}

TEST(LineValue, EscapesAndSurrogates) {
  Tape t = parse_ok(R"(["a\"b\\c\n\u00e9\ud83d\ude00","\ud800x"])");
  EXPECT_EQ(t.text(t.tokens[1]), "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80");
  // A lone surrogate keeps its three-byte form.
  EXPECT_EQ(t.text(t.tokens[2]), "\xED\xA0\x80x");
}

TEST(LineValue, EncodersRoundTrip) {
  std::string out = "[";
  // The seven bytes are q, the quote, the backslash, 0x01, the tab and the two bytes of one
  // accented letter.
  append_string(out, std::string_view("q\"\\\x01\t\xC3\xA9", 7));
  out.push_back(',');
  append_int(out, INT64_MIN);
  out.push_back(',');
  // The fraction has to be written: a bare 1 would read back as an Int.
  append_float(out, 1.0);
  out.push_back(',');
  append_float(out, 0.1);
  out.push_back(',');
  append_float(out, -0.0);
  out.push_back(']');
  EXPECT_EQ(out, "[\"q\\\"\\\\\\u0001\\t\xC3\xA9\",-9223372036854775808,1.0,0.1,-0.0]");
  Tape t = parse_ok(out);
  EXPECT_EQ(t.text(t.tokens[1]), std::string_view("q\"\\\x01\t\xC3\xA9", 7));
  EXPECT_EQ(t.integer(t.tokens[2]), INT64_MIN);
  EXPECT_EQ(t.tokens[3].kind, Kind::Float);
  EXPECT_EQ(t.real(t.tokens[4]), 0.1);
  // -0.0 compares equal to 0.0, so the sign bit is what shows that the sign survived.
  EXPECT_TRUE(std::signbit(t.real(t.tokens[5])));
}

TEST(LineValue, MalformedInputIsAnErrorWithAColumnAndLeavesTheTape) {
  // Among these are a raw control character in a string, a leading zero, a value followed by more
  // text, and 1e999, which no double can hold.
  const char* cases[] = {"[1,]",   "[1 2]",      "{1:2}",   "\"abc",   "[\"a\x01\"]", "01",
                         "1.",     "[1]]",       "tru",     "\"\\x\"", "\"\\u12\"",   "",
                         "{\"a\"}", "(1,2", "-",       "1e999"};
  for (const char* text : cases) {
    // The tape starts with two tokens, so a parser that cleared it on failure would be caught as
    // well as one that left half a value behind.
    Tape t = parse_ok("[1]");
    const std::size_t before = t.tokens.size();
    const ParseError e = parse_value(text, t);
    EXPECT_TRUE(e) << text;
    EXPECT_GE(e.column, 1u) << text;
    EXPECT_EQ(t.tokens.size(), before) << text;
  }
}

TEST(LineValue, NestingIsCapped) {
  // Exactly the permitted depth parses, and one bracket more is refused, which pins the limit from
  // both sides.
  std::string deep(kMaxDepth, '[');
  deep.append(kMaxDepth, ']');
  parse_ok(deep);
  std::string deeper(kMaxDepth + 1, '[');
  deeper.append(kMaxDepth + 1, ']');
  Tape t;
  const ParseError e = parse_value(deeper, t);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message.find("256"), std::string::npos);
}

TEST(LineValue, ValuesPerLineAreCapped) {
  // Every value counts, keys and containers included; the tape keeps what it had.
  const auto line_of = [](std::size_t values) {
    std::string text = "[";  // the array itself is one value
    // Each pair of braces adds one value: line_of(3) gives "[{},{}]", the array and two objects.
    for (std::size_t i = 1; i < values; ++i) text += i == 1 ? "{}" : ",{}";
    return text + "]";
  };
  Tape tape = parse_ok("[1]");
  const std::size_t before = tape.tokens.size();
  const ParseError e = parse_value(line_of(kMaxLineValues + 1), tape);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message, "more than " + std::to_string(kMaxLineValues) + " values in one line");
  EXPECT_EQ(tape.tokens.size(), before);
  // The limit holds per line, whatever the tape held before.
  EXPECT_FALSE(parse_value(line_of(kMaxLineValues), tape));
  // The object counts as one and each member as two, so half the limit in members comes to one
  // value over an even limit. Without its keys the line would hold about half as many and pass.
  Tape keyed;
  std::string object = "{";
  for (std::size_t i = 0; i < kMaxLineValues / 2; ++i) object += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  EXPECT_TRUE(parse_value(object + "}", keyed)) << "the keys count too";
}

TEST(LineValue, IntegerDigitsAreCapped) {
  // The sign is no digit: the longest number is accepted with a minus in front, and one more digit
  // is refused with or without it.
  const std::string longest(kMaxIntegerDigits, '7');
  Tape t = parse_ok("[-" + longest + "," + longest + "]");
  EXPECT_EQ(t.tokens[1].kind, Kind::BigInt);
  EXPECT_EQ(t.text(t.tokens[1]), "-" + longest);
  for (const std::string& text : {"[" + longest + "7]", "[-" + longest + "7]"}) {
    Tape refused;
    const ParseError e = parse_value(text, refused);
    ASSERT_TRUE(e) << text.size();
    EXPECT_EQ(e.message, "integer of more than 4300 digits");
    EXPECT_EQ(e.column, 2u);  // where the number starts
  }
  parse_ok("[0." + longest + "7]");  // the digits of a float are not an integer's
}

TEST(LineFile, WriterProducesMagicUnitsAndEndLine) {
  const std::string path = temp_path("write");
  LineOutput out;
  ASSERT_FALSE(out.open(path));
  // Just the header and the unit are appended here. The magic line and the closing E line come
  // from LineOutput itself, the latter with the count given to finish.
  out.buffer().append("H [\"en\"]\nU [\"1\",\"a\"]\n");
  ASSERT_FALSE(out.finish(1));
  EXPECT_EQ(slurp(path), "@varnu 1\nH [\"en\"]\nU [\"1\",\"a\"]\nE 1\n");
  out.abort();  // a finished file is complete: abort leaves it
  EXPECT_EQ(slurp(path), "@varnu 1\nH [\"en\"]\nU [\"1\",\"a\"]\nE 1\n");
  std::remove(path.c_str());
}

TEST(LineFile, AbortRemovesThePartialFile) {
  const std::string path = temp_path("abort");
  LineOutput out;
  ASSERT_FALSE(out.open(path));
  // Three chunks and a flush put bytes into the file first, so abort has a partial file to remove.
  out.buffer().append(std::string(3 * kWriteChunk, 'x'));
  ASSERT_FALSE(out.flush());
  out.abort();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(LineFile, ReaderSplitsLinesAcrossChunksAndDropsCarriageReturns) {
  const std::string path = temp_path("read");
  // Longer than two chunks, so no single read can hold the line and it has to be pieced together.
  const std::string long_line(kReadChunk * 2 + 17, 'y');
  {
    // The inner scope closes the stream, which puts its bytes in the file before the reader opens
    // it.
    std::ofstream f(path, std::ios::binary);
    f << "@varnu 1\r\n" << long_line << "\n\nlast";
  }
  LineInput in;
  ASSERT_FALSE(in.open(path));
  std::string_view line;
  FileError error;
  ASSERT_TRUE(in.next(line, error));
  EXPECT_EQ(line, "@varnu 1");
  EXPECT_EQ(classify(line), LineKind::Magic);
  EXPECT_TRUE(magic_revision_supported(line));
  ASSERT_TRUE(in.next(line, error));
  EXPECT_EQ(line, long_line);
  ASSERT_TRUE(in.next(line, error));
  EXPECT_EQ(classify(line), LineKind::Blank);
  ASSERT_TRUE(in.next(line, error));
  EXPECT_EQ(line, "last");
  EXPECT_EQ(in.line_number(), 4u);
  // False with an empty error is the plain end of the file.
  EXPECT_FALSE(in.next(line, error));
  EXPECT_FALSE(error);
  std::remove(path.c_str());
}

TEST(LineFile, ClassifiesLines) {
  EXPECT_EQ(classify("U [1]"), LineKind::Unit);
  EXPECT_EQ(classify("H []"), LineKind::Header);
  EXPECT_EQ(classify("E 3"), LineKind::End);
  EXPECT_EQ(classify(" \t"), LineKind::Blank);
  EXPECT_EQ(classify("X 1"), LineKind::Other);
  EXPECT_FALSE(magic_revision_supported("@varnu 2"));
}

TEST(LineFile, OpenFailureNamesTheErrno) {
  LineInput in;
  // The slash makes this a file in a directory that was not created, so the system refuses to open
  // it and its errno is passed on.
  const FileError e = in.open(temp_path("missing/none"));
  EXPECT_TRUE(e);
  EXPECT_NE(e.errno_value, 0);
}

TEST(LineFile, ALineBeyondTheLimitIsRefusedWithoutBufferingIt) {
  // A sparse file of one 10 GB line: the reader stops at the limit instead of reading it all.
  const std::string path = temp_path("huge");
  {
    std::ofstream f(path, std::ios::binary);
    f << "@varnu 1\nU [\"";
  }
  // The added bytes read as zeros and hold no line end, so the second line runs to the end of the
  // file.
  ASSERT_EQ(::truncate(path.c_str(), 10LL * 1024 * 1024 * 1024), 0);
  LineInput in;
  ASSERT_FALSE(in.open(path));
  std::string_view line;
  FileError error;
  ASSERT_TRUE(in.next(line, error));
  EXPECT_FALSE(in.next(line, error));
  ASSERT_TRUE(error);
  // Zero tells the reader's own refusal from a failed system call, which carries an errno.
  EXPECT_EQ(error.errno_value, 0);
  EXPECT_NE(error.message.find(std::to_string(kMaxLineBytes)), std::string::npos) << error.message;
  // Asking again gives the same refusal, still without reading on.
  error = {};
  EXPECT_FALSE(in.next(line, error));
  EXPECT_TRUE(error);
  in.close();
  std::remove(path.c_str());
}

TEST(LineFile, ALineJustWithinTheLimitIsRead) {
  const std::string path = temp_path("limit");
  const std::string body(kMaxLineBytes - 1, 'z');  // its "\n" makes it exactly the limit
  {
    std::ofstream f(path, std::ios::binary);
    // The second line is one byte longer, so with its line end it passes the limit by one.
    f << body << "\n" << body << "z\n";
  }
  LineInput in;
  ASSERT_FALSE(in.open(path));
  std::string_view line;
  FileError error;
  ASSERT_TRUE(in.next(line, error));
  EXPECT_EQ(line.size(), body.size());
  EXPECT_FALSE(in.next(line, error));
  EXPECT_TRUE(error);
  in.close();
  std::remove(path.c_str());
}

namespace {

// Checks the invariants a reader relies on when it walks a parsed tape: every container's
// subtree end lies within the tape and its children fill it exactly, every text lies in the
// pool.
void expect_consistent(const Tape& t, std::size_t begin) {
  ASSERT_LT(begin, t.tokens.size());
  // A stack of its own instead of recursion, so the check's call depth does not grow with the
  // nesting.
  std::vector<std::size_t> stack{begin};
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    const Token& tok = t.tokens[i];
    if (tok.kind == Kind::Str || tok.kind == Kind::BigInt) {
      // For texts, value is the offset into the pool and size the length in bytes.
      ASSERT_LE(tok.value + tok.size, t.pool.size());
      continue;
    }
    if (tok.kind != Kind::Array && tok.kind != Kind::Tuple && tok.kind != Kind::Object) continue;
    // For containers, value is the index one past the subtree and size the number of direct
    // children, keys counted beside their values.
    ASSERT_LE(tok.value, t.tokens.size());
    std::size_t c = i + 1;
    for (std::size_t k = 0; k < tok.size; ++k) {
      // Checked before the child is used, so next is not asked about a token outside the
      // container.
      ASSERT_LT(c, tok.value);
      stack.push_back(c);
      c = t.next(c);
    }
    // For ["a",[]] the children stand at 1 and 2, and the last step reaches 3, the array's
    // recorded end.
    ASSERT_EQ(c, tok.value);
  }
}

}  // namespace

TEST(LineValue, MutatedLinesNeverBreakTheParser) {
  // Deterministic mutations of written lines: flipped, dropped, inserted and repeated bytes,
  // and truncations. Each result either parses into a consistent tape or is refused with the
  // tape as it was; the sanitizers catch any stray access.
  const std::string seeds[] = {
      R"(["greeting","Hello \"you\"",null,{"de":["Hallo","translated"],"fr":["Bonjour"]}])",
      R"(["u",["x"],{"c1":["c1","b.open",{"class":"x"},"",2,0,"p1",null,"<b>"]},["Save ",["c1"]]])",
      R"(["n",{"big":-123456789012345678901234567890,"f":1e308,"z":-0.0,"t":(1,(2,[])),"s":"\ud800\u2028\u0000"}])",
      R"({"a":[NaN,Infinity,-Infinity,true,false,0.5e-3,{}]})",
  };
  // A xorshift generator from a fixed seed, so a failing round comes back on each run. The state
  // must not be zero, or it would stay zero.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Mostly characters of the grammar, so many edits stay close to valid text, with pieces of UTF-8
  // sequences and a byte that UTF-8 does not use.
  const std::string alphabet = "[](){}\",:\\u0123456789eE.-+ntfNIaxd\xC3\xA9\xED\xA0\x80\xFF";
  std::size_t parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[next() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(next() % 4);
    // A truncation at 0 empties the text, and the remainder by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = next() % text.size();
      switch (next() % 5) {
        case 0: text[at] = alphabet[next() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + next() % 3); break;
        case 2: text.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        // Copies up to eleven bytes in front of themselves; substr cuts the count off at the end
        // of the text.
        case 3: text.insert(at, text.substr(at, next() % 12)); break;
        default: text.resize(at); break;
      }
    }
    Tape tape = parse_ok("[1]");
    const std::size_t tokens = tape.tokens.size();
    const std::size_t pool = tape.pool.size();
    const ParseError error = parse_value(text, tape);
    if (error) {
      EXPECT_GE(error.column, 1u);
      // One past the last byte is a valid column, for text that ends too early.
      EXPECT_LE(error.column, text.size() + 1);
      EXPECT_EQ(tape.tokens.size(), tokens);
      EXPECT_EQ(tape.pool.size(), pool);
    } else {
      ++parsed;
      expect_consistent(tape, tokens);
      // The new value starts where the old tokens ended and is a single root that reaches the
      // tape's end.
      EXPECT_EQ(tape.next(tokens), tape.tokens.size());
    }
  }
  EXPECT_GT(parsed, 0u);  // the mutations also reach the successful paths
}

TEST(LineFile, RandomLinesAcrossChunkBoundariesReadBackExactly) {
  // Lines of random lengths (some longer than a read chunk, some with "\r\n" ends) must come
  // back exactly as a plain split of the file gives them.
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> lines;
    std::string content;
    while (content.size() < 3 * kReadChunk) {
      // About one line in eight may reach just past a chunk; the others stay under 300 bytes.
      // Either kind may be empty.
      const std::size_t length = next() % 8 == 0 ? next() % (kReadChunk + 100) : next() % 300;
      std::string line(length, 'a');
      for (char& c : line) c = static_cast<char>('a' + next() % 26);
      const bool crlf = next() % 4 == 0;
      content += line + (crlf ? "\r\n" : "\n");
      lines.push_back(line);
    }
    if (round % 2 == 1) {  // the last line without its line end
      // Odd rounds take off the last "\n" and a "\r" before it: "ab\n\r\n" becomes "ab\n", which
      // is one line and not two.
      content.pop_back();
      if (!content.empty() && content.back() == '\r') content.pop_back();
      if (lines.back().empty()) lines.pop_back();  // an empty last line without its end is no line
    }
    const std::string path = temp_path("random");
    {
      std::ofstream f(path, std::ios::binary);
      f << content;
    }
    LineInput in;
    ASSERT_FALSE(in.open(path));
    std::string_view line;
    FileError error;
    std::size_t k = 0;
    while (in.next(line, error)) {
      // Stops before the index leaves the expected lines if the reader yields too many.
      ASSERT_LT(k, lines.size());
      ASSERT_EQ(line, lines[k]) << "line " << k;
      ++k;
    }
    EXPECT_FALSE(error);
    EXPECT_EQ(k, lines.size());
    in.close();
    std::remove(path.c_str());
  }
}
