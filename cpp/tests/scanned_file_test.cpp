#include "core/xml/scanned_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <fstream>
#include <string>

namespace {

using varnu::xml::MarkupSyntax;
using varnu::xml::ScannedFile;

class File {
 public:
  explicit File(const std::string& bytes)
      : path_(::testing::TempDir() + "scanned_" + std::to_string(::getpid()) + "_" + std::to_string(++serial_) + ".xml") {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~File() { std::remove(path_.c_str()); }
  int open() const { return ::open(path_.c_str(), O_RDONLY); }

 private:
  static inline int serial_ = 0;
  std::string path_;
};

std::string attributes(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += " a" + std::to_string(i) + "='1'";
  return out;
}

// Every block handed out, joined, and how the reading ended.
struct Read {
  std::string bytes;
  bool over = false;
  std::uint64_t line = 0;
  std::string error;
};

Read read_all(int fd, std::size_t block) {
  ScannedFile file(fd, MarkupSyntax::Xml, block);
  Read out;
  for (std::string_view b = file.next(); !b.empty(); b = file.next()) out.bytes += b;
  out.over = file.over();
  if (out.over) out.line = file.limits().line();
  out.error = file.read_error();
  EXPECT_TRUE(file.next().empty());  // and stays ended
  return out;
}

// The body of a document many blocks long, its units on lines of their own.
std::string body(std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) out += "<u id='" + std::to_string(i) + "' xmlns:p='urn:p'>text &amp; more</u>\n";
  return out;
}

// Blocks from one byte to more than the file, read in the caller's thread or ahead on the
// file's own: the parser is handed the whole file, or every byte before the offending tag and
// nothing past it.
TEST(ScannedFile, HandsOverEveryByteBeforeTheOffendingTag) {
  const std::string head = "<?xml version='1.0'?>\n<r>\n" + body(300);
  const std::string clean = head + "</r>\n";
  const std::string tag = "<a" + attributes(varnu::xml::kMaxAttributesPerTag + 1) + "/>";
  const std::string refused = head + tag + body(50) + "</r>";
  const File clean_file(clean), refused_file(refused);
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, ScannedFile::kBlock}) {
    const Read whole = read_all(clean_file.open(), block);
    EXPECT_EQ(whole.bytes, clean) << "blocks of " << block;
    EXPECT_FALSE(whole.over);
    EXPECT_EQ(whole.error, "");
    const Read stopped = read_all(refused_file.open(), block);
    // Blocks before the one where the tag passes the limit went whole.
    EXPECT_EQ(stopped.bytes, refused.substr(0, stopped.bytes.size())) << "blocks of " << block;
    EXPECT_GE(stopped.bytes.size(), head.size()) << "blocks of " << block;
    EXPECT_LT(stopped.bytes.size(), head.size() + tag.size()) << "blocks of " << block;
    EXPECT_TRUE(stopped.over);
    EXPECT_EQ(stopped.line, 303u);
  }
}

TEST(ScannedFile, ReportsWhatTheFileCouldNotGive) {
  const Read empty = read_all(File("").open(), 64);
  EXPECT_EQ(empty.bytes, "");
  EXPECT_FALSE(empty.over);
  EXPECT_EQ(empty.error, "");
  // A directory opens, but gives no bytes.
  const Read directory = read_all(::open(::testing::TempDir().c_str(), O_RDONLY), 64);
  EXPECT_EQ(directory.bytes, "");
  EXPECT_NE(directory.error.find("the file could not be read"), std::string::npos);
}

// A reader that stops early leaves the thread reading ahead waiting on a full queue; it is
// stopped and joined with the file.
TEST(ScannedFile, StopsReadingAheadWhenLeftEarly) {
  const File file("<r>" + body(2000) + "</r>");
  for (int i = 0; i < 20; ++i) {
    ScannedFile scanned(file.open(), MarkupSyntax::Xml, 256);
    EXPECT_FALSE(scanned.next().empty());
    EXPECT_FALSE(scanned.next().empty());
  }
}

// Blocks scanned on the scanner's thread give what the same blocks give scanned at once, and
// the caller may not hand in another block before it took the outcome of the last.
TEST(BlockScanner, ScansSubmittedBlocksAsTheyWouldBeScannedAtOnce) {
  const std::string doc = "<r>\n" + body(400) + "<a" + attributes(varnu::xml::kMaxAttributesPerTag + 1) + "/>" + body(10);
  for (std::size_t block : {std::size_t{97}, std::size_t{4096}}) {
    varnu::xml::MarkupLimits at_once;
    varnu::xml::BlockScanner ahead;
    for (std::size_t at = 0; at < doc.size() && !at_once.over(); at += block) {
      const std::size_t size = std::min(block, doc.size() - at);
      const std::size_t expected = at_once.admit(doc.data() + at, size);
      ahead.submit(doc.data() + at, size);
      EXPECT_THROW(ahead.submit(doc.data() + at, size), std::logic_error);
      EXPECT_THROW(ahead.admit(doc.data() + at, size), std::logic_error);
      ASSERT_EQ(ahead.wait(), expected) << "block at " << at;
      ASSERT_EQ(ahead.limits().over(), at_once.over());
    }
    EXPECT_TRUE(ahead.limits().over());
    EXPECT_EQ(ahead.limits().line(), 402u);
    EXPECT_EQ(ahead.limits().reason(), at_once.reason());
  }
}

}  // namespace
