#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/varnu_format/line_file.hpp"
#include "core/varnu_format/line_value.hpp"

using namespace varnu::line;

namespace {

Tape parse_ok(std::string_view text) {
  Tape tape;
  const ParseError e = parse_value(text, tape);
  EXPECT_FALSE(e) << text << ": " << e.message << " at " << e.column;
  return tape;
}

std::string temp_path(const char* name) {
  return ::testing::TempDir() + "varnu_format_" + std::to_string(::getpid()) + "_" + name;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(LineValue, ContainersRecordSizesAndSubtreeEnds) {
  Tape t = parse_ok(R"(["a",{"k":(1,2)},[],null])");
  ASSERT_EQ(t.tokens[0].kind, Kind::Array);
  EXPECT_EQ(t.tokens[0].size, 4u);
  EXPECT_EQ(t.next(0), t.tokens.size());
  EXPECT_EQ(t.text(t.tokens[1]), "a");
  const std::size_t object = 2;
  EXPECT_EQ(t.tokens[object].kind, Kind::Object);
  EXPECT_EQ(t.tokens[object].size, 2u);  // key and value
  EXPECT_EQ(t.tokens[4].kind, Kind::Tuple);
  const std::size_t empty = t.next(object);
  EXPECT_EQ(t.tokens[empty].kind, Kind::Array);
  EXPECT_EQ(t.tokens[empty].size, 0u);
  EXPECT_EQ(t.tokens[t.next(empty)].kind, Kind::Null);
}

TEST(LineValue, NumbersKeepTheirKind) {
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
  append_string(out, std::string_view("q\"\\\x01\t\xC3\xA9", 7));
  out.push_back(',');
  append_int(out, INT64_MIN);
  out.push_back(',');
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
  EXPECT_TRUE(std::signbit(t.real(t.tokens[5])));
}

TEST(LineValue, MalformedInputIsAnErrorWithAColumnAndLeavesTheTape) {
  const char* cases[] = {"[1,]",   "[1 2]",      "{1:2}",   "\"abc",   "[\"a\x01\"]", "01",
                         "1.",     "[1]]",       "tru",     "\"\\x\"", "\"\\u12\"",   "",
                         "{\"a\"}", "(1,2", "-",       "1e999"};
  for (const char* text : cases) {
    Tape t = parse_ok("[1]");
    const std::size_t before = t.tokens.size();
    const ParseError e = parse_value(text, t);
    EXPECT_TRUE(e) << text;
    EXPECT_GE(e.column, 1u) << text;
    EXPECT_EQ(t.tokens.size(), before) << text;
  }
}

TEST(LineValue, NestingIsCapped) {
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

TEST(LineFile, WriterProducesMagicUnitsAndEndLine) {
  const std::string path = temp_path("write");
  LineOutput out;
  ASSERT_FALSE(out.open(path));
  out.buffer().append("H [\"en\"]\nU [\"1\",\"a\"]\n");
  ASSERT_FALSE(out.finish(1));
  EXPECT_EQ(slurp(path), "@varnu 1\nH [\"en\"]\nU [\"1\",\"a\"]\nE 1\n");
  out.abort();  // after finishing, abort discards the file as well
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(LineFile, AbortRemovesThePartialFile) {
  const std::string path = temp_path("abort");
  LineOutput out;
  ASSERT_FALSE(out.open(path));
  out.buffer().append(std::string(3 * kWriteChunk, 'x'));
  ASSERT_FALSE(out.flush());
  out.abort();
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(LineFile, ReaderSplitsLinesAcrossChunksAndDropsCarriageReturns) {
  const std::string path = temp_path("read");
  const std::string long_line(kReadChunk * 2 + 17, 'y');
  {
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
  const FileError e = in.open(temp_path("missing/none"));
  EXPECT_TRUE(e);
  EXPECT_NE(e.errno_value, 0);
}
