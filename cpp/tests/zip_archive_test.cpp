/*
 * Checks the ZIP reader against archives that libzip has just written to temporary files, opened
 * by path or from memory. The declared-size tests pass such a file through a helper that loads it,
 * deletes it and patches its headers, so a member claims fewer bytes than its data inflates to.
 * Tests that open a file by path remove it themselves. A patched archive lives in a string
 * declared before the Archive that reads it, and so outlives it.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/zip/archive.hpp"

using namespace varnu::zip;

namespace {

// Writes a ZIP with the given members (deflated) to a temporary file.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  char name[] = "/tmp/varnu-zip-XXXXXX";
  const int fd = mkstemp(name);
  close(fd);
  int error = 0;
  zip_t* za = zip_open(name, ZIP_TRUNCATE, &error);
  EXPECT_NE(za, nullptr);
  for (const auto& [member, content] : members) {
    // The extra byte keeps the request above zero for an empty member, since malloc(0) may return
    // null. The last argument of zip_source_buffer passes ownership to libzip, which frees the
    // copy.
    void* copy = malloc(content.size() + 1);
    memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
    zip_file_add(za, member.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  // libzip writes the archive out only at close, so a failure to produce the file shows here and
  // not at zip_file_add.
  EXPECT_EQ(zip_close(za), 0);
  return name;
}

// The archive at `path` (removed) with its first member declaring `declared` bytes in both
// headers, whatever it inflates to.
std::string declare_first_member_size(const std::string& path, std::uint32_t declared) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  char block[4096];
  std::size_t n;
  while (f && (n = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, n);
  if (f) std::fclose(f);
  std::remove(path.c_str());
  // Local headers and data come before the central directory, so the first match is the first
  // member's record, provided the compressed data does not hold the same four bytes.
  const std::size_t central = bytes.find("PK\x01\x02");
  EXPECT_NE(central, std::string::npos);
  // Offset 24 of a central record is the uncompressed size. The checksum at 16 and the compressed
  // size at 20 keep their values, so the data still inflates in full.
  std::memcpy(&bytes[central + 24], &declared, 4);  // little-endian hosts only
  // Offset 42 of the central record locates the local header, whose own uncompressed size is at
  // 22. Both are patched so that the two headers agree on the false size.
  std::uint32_t local = 0;
  std::memcpy(&local, &bytes[central + 42], 4);
  std::memcpy(&bytes[local + 22], &declared, 4);
  return bytes;
}

}  // namespace

TEST(ZipArchive, ListsAndReadsBounded) {
  const std::string path = make_zip({{"a.txt", std::string(10000, 'a')}, {"dir/b.xml", "<b/>"}});
  Archive archive = Archive::open_file(path);
  const auto entries = archive.entries(10);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].size, 10000u);
  // A limit of 100 on 10000 bytes gives the prefix and sets truncated. A limit equal to the size,
  // as with the 4 bytes of the second member, must leave it clear.
  const auto part = archive.read(entries[0].index, 100);
  EXPECT_EQ(part.data, std::string(100, 'a'));
  EXPECT_TRUE(part.truncated);
  const auto whole = archive.read(entries[1].index, 4);
  EXPECT_EQ(whole.data, "<b/>");
  EXPECT_FALSE(whole.truncated);
  EXPECT_TRUE(archive.find("dir/b.xml").has_value());
  EXPECT_FALSE(archive.find("DIR/b.xml").has_value());
  std::remove(path.c_str());
}

TEST(ZipArchive, EntryLimitBeforeListing) {
  const std::string path = make_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  Archive archive = Archive::open_file(path);
  // The limit is inclusive: three entries pass a limit of 3, and a limit of 2 throws instead of
  // returning the first two.
  EXPECT_EQ(archive.entries(3).size(), 3u);
  try {
    archive.entries(2);
    FAIL();
  } catch (const ZipError& e) {
    EXPECT_EQ(e.code(), varnu::ErrorCode::Limit);
    EXPECT_STREQ(e.what(), "ZIP archive has more than 2 entries");
  }
  std::remove(path.c_str());
}

TEST(ZipArchive, ErrorKinds) {
  try {
    Archive::open_file("/nonexistent/x.zip");
    FAIL();
  } catch (const ZipError& e) {
    EXPECT_EQ(e.code(), varnu::ErrorCode::Os);
    EXPECT_EQ(e.errno_value(), ENOENT);
    EXPECT_STREQ(e.what(), "cannot open /nonexistent/x.zip");
  }
  // Starts with a local header signature but has no end record, so a check of the leading bytes
  // alone would take it for an archive.
  const std::string junk = "PK\x03\x04 not an archive at all";
  try {
    Archive::open_memory(junk.data(), junk.size());
    FAIL();
  } catch (const ZipError& e) {
    EXPECT_EQ(e.code(), varnu::ErrorCode::Corrupt);
  }
  EXPECT_THROW(Archive::open_memory("", 0), ZipError);
}

TEST(ZipArchive, SafeMemberNames) {
  EXPECT_TRUE(is_safe_member_name("word/document.xml"));
  EXPECT_TRUE(is_safe_member_name("a..b/c"));
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a\\b", "C:/x", "a/./b"}) {
    EXPECT_FALSE(is_safe_member_name(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the view; from the pointer alone it would end after
  // the first letter.
  EXPECT_FALSE(is_safe_member_name(std::string_view("a\0b", 3)));
}

TEST(ZipArchive, MemberIsNeverInflatedPastItsDeclaredSize) {
  // A bomb that declares 10 bytes and inflates to 3 MB: reading stops one byte past the
  // declared size and refuses the member, whatever the caller's limit.
  const std::string path = make_zip({{"bomb.xml", std::string(3 << 20, 'a')}});
  const std::string bytes = declare_first_member_size(path, 10);

  Archive archive = Archive::open_memory(bytes.data(), bytes.size());
  EXPECT_EQ(archive.entry(0).size, 10u);
  // Limits below, at and above the declared 10. At 10 the reader has to look one byte further to
  // notice the overrun; 1 << 22 would hold all 3145728 bytes, so there the declared size is what
  // stops it.
  for (std::uint64_t limit : {std::uint64_t{5}, std::uint64_t{10}, std::uint64_t{1} << 22}) {
    if (limit < 10) {
      const auto part = archive.read(0, limit);  // below the declared size: plain truncation
      EXPECT_EQ(part.data, std::string(limit, 'a'));
      EXPECT_TRUE(part.truncated);
      continue;
    }
    try {
      archive.read(0, limit);
      FAIL() << limit;
    } catch (const ZipError& e) {
      EXPECT_EQ(e.code(), varnu::ErrorCode::Corrupt);
    }
  }
}

TEST(ZipArchive, MemberStreamStopsOneBytePastTheDeclaredSize) {
  const std::string path = make_zip({{"bomb.xml", std::string(3 << 20, 'b')}, {"ok", "fine"}});
  const std::string bytes = declare_first_member_size(path, 10);

  Archive archive = Archive::open_memory(bytes.data(), bytes.size());
  MemberStream member = archive.open_member(0);
  char block[4];
  std::size_t total = 0;
  try {
    // Only the exception ends this loop as expected: a read of 0 would mean a quiet end of the
    // member and fails the assertion. The third read throws before its bytes are added to the
    // total.
    for (;;) {
      const std::size_t got = member.read(block, sizeof block);
      ASSERT_GT(got, 0u);
      total += got;
    }
  } catch (const ZipError& e) {
    EXPECT_EQ(e.code(), varnu::ErrorCode::Corrupt);
  }
  EXPECT_EQ(total, 8u);  // two whole blocks; the third crossed the declared size
  member.close();

  // Refusing one member must leave the archive usable for the next, which reads to its end and
  // then returns 0.
  MemberStream fine = archive.open_member(1);
  char all[16];
  EXPECT_EQ(fine.read(all, sizeof all), 4u);
  EXPECT_EQ(std::string(all, 4), "fine");
  EXPECT_EQ(fine.read(all, sizeof all), 0u);
}
