// Members copied under their source records: the directory records of the copy carry the
// source's time, attributes, extra field, comment and name encoding, the archive comment is kept,
// and a member may be given ZIP64 size fields from its local header on.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/io/sink.hpp"
#include "core/zip/archive.hpp"
#include "core/zip/records.hpp"
#include "core/zip/writer.hpp"

namespace vz = varnu::zip;
namespace vio = varnu::io;

namespace {

std::string temporary_file(const std::string& bytes) {
  char name[] = "/tmp/varnu-zip-copy-XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return name;
}

// Ties the file to a scope, so it is removed even when an ASSERT returns early from the test.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& bytes) : path(temporary_file(bytes)) {}
  ~TempFile() { std::remove(path.c_str()); }
};

// Gives the time, date, attributes, extra field and comment non-zero values, so that one lost in
// the copy fails its comparison.
vz::SourceRecord record(std::string name, std::uint16_t method) {
  vz::SourceRecord r;
  r.name = std::move(name);
  r.method = method;
  r.version_made_by = (0 << 8) | 20;  // made on MS-DOS: attributes are DOS ones
  r.time = 0x6B5A;
  r.date = 0x5A21;
  r.internal_attributes = 1;
  r.external_attributes = 0x20;
  // Tag and length take two little-endian bytes each, and the length 5 covers the five bytes after
  // them. The count of 9 is needed because the literal contains a NUL.
  r.extra = std::string("\x55\x54\x05\x00\x01\x10\x20\x30\x40", 9);  // an extended timestamp
  r.comment = "member comment";
  return r;
}

}  // namespace

TEST(ZipCopyWriter, RecordsAndCommentSurviveTheCopy) {
  vio::MemorySink sink;
  vz::Writer zip(sink);
  zip.set_comment("archive comment");
  // One case each for stored data, a directory entry without data, deflated data and a non-ASCII
  // name.
  const std::vector<std::pair<vz::SourceRecord, std::string>> members = {
      {record("mimetype", 0), "application/vnd.adobe.indesign-idml-package"},
      {record("Stories/", 0), ""},
      {record("Stories/Story_u1.xml", 8), std::string(5000, 'a')},
      {record("Resources/\xc3\xa9.xml", 8), "<x/>"},
  };
  for (const auto& [rec, data] : members) {
    zip.begin_copy(rec, false);
    zip.write(data);
    zip.end();
  }
  // The directory is written here, so the sink's bytes form a readable archive only after this
  // call.
  zip.finish();
  TempFile file(sink.bytes());

  const vz::Directory directory = vz::read_directory(file.path, 100);
  EXPECT_EQ(directory.comment, "archive comment");
  ASSERT_EQ(directory.records.size(), members.size());
  const auto archive = vz::Archive::open_file(file.path);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const vz::SourceRecord& want = members[i].first;
    const vz::SourceRecord& got = directory.records[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.time, want.time);
    EXPECT_EQ(got.date, want.date);
    // Only the high byte is compared: it names the host system, which decides how the external
    // attributes are read.
    EXPECT_EQ(got.version_made_by >> 8, 0);
    EXPECT_EQ(got.internal_attributes, want.internal_attributes);
    EXPECT_EQ(got.external_attributes, want.external_attributes);
    EXPECT_EQ(got.extra, want.extra);
    EXPECT_EQ(got.comment, want.comment);
    EXPECT_EQ(got.size, members[i].second.size());
    // Asking for one byte more than the recorded size keeps the limit itself from trimming the
    // data to the expected length.
    EXPECT_EQ(archive.read(i, got.size + 1).data, members[i].second);
  }
  // The stored member comes first and stays stored: its data follows its local header as is.
  const std::string& bytes = sink.bytes();
  // The fixed part of a local header is 30 bytes, the name "mimetype" 8 and the extra field 9, so
  // the 43 bytes of data start at offset 47.
  EXPECT_EQ(bytes.substr(30 + 8 + 9, 43), members[0].second);
}

TEST(ZipCopyWriter, ForcedZip64MemberReadsBack) {
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced);
    vio::MemorySink sink;
    vz::Writer zip(sink);
    zip.begin_copy(record("big.bin", 8), forced);
    zip.write(std::string(70000, 'z'));
    zip.end();
    zip.finish();
    const std::string& bytes = sink.bytes();
    // Local header: version needed and the size fields say whether ZIP64 is in force.
    EXPECT_EQ(static_cast<unsigned char>(bytes[4]), forced ? 45 : 20);
    // Offset 22 is the uncompressed size. All ones point to the ZIP64 extra field; the plain
    // header holds zero, although 70000 bytes follow, because the data is handed over only after
    // begin_copy.
    EXPECT_EQ(bytes.substr(22, 4), forced ? std::string(4, '\xff') : std::string(4, '\0'));
    TempFile file(bytes);
    const vz::Directory directory = vz::read_directory(file.path, 10);
    ASSERT_EQ(directory.records.size(), 1u);
    EXPECT_EQ(directory.records[0].size, 70000u);
    // The extra field must equal the source's in both runs, so a ZIP64 field may not show up in
    // what read_directory returns.
    EXPECT_EQ(directory.records[0].extra, record("big.bin", 8).extra);
    const auto archive = vz::Archive::open_file(file.path);
    EXPECT_EQ(archive.read(0, 70001).data, std::string(70000, 'z'));
  }
}

TEST(ZipCopyWriter, DirectoryReaderRefusesTooManyRecordsAndNonArchives) {
  vio::MemorySink sink;
  vz::Writer zip(sink);
  for (const char* name : {"a", "b", "c"}) {
    zip.begin_copy(record(name, 0), false);
    zip.end();
  }
  zip.finish();
  TempFile file(sink.bytes());
  // As many records as the limit are accepted; one more throws.
  EXPECT_EQ(vz::read_directory(file.path, 3).records.size(), 3u);
  EXPECT_THROW(vz::read_directory(file.path, 2), vz::ZipError);
  // At 41 bytes this is longer than the 22-byte end record, so its length alone does not rule it
  // out.
  TempFile junk("not a zip archive at all, just some bytes");
  EXPECT_THROW(vz::read_directory(junk.path, 10), vz::ZipError);
}
