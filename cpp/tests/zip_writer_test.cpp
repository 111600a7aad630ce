// The streaming ZIP writer: what it writes reads back through the project's own ZIP reader, small
// archives carry no ZIP64 fields, and past 4 GiB (counted by a sink that keeps only the tail) the
// descriptor, the directory entry and the end records are the ZIP64 ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/io/sink.hpp"
#include "core/zip/archive.hpp"
#include "core/zip/writer.hpp"

namespace vz = varnu::zip;
namespace vio = varnu::io;

namespace {

std::uint64_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Counts every byte and keeps only the last `keep` of them.
class TailSink final : public vio::Sink {
 public:
  explicit TailSink(std::size_t keep) : keep_(keep) {}
  void write(std::string_view bytes) override {
    total_ += bytes.size();
    tail_.append(bytes.size() > keep_ ? bytes.substr(bytes.size() - keep_) : bytes);
    if (tail_.size() > 2 * keep_) tail_.erase(0, tail_.size() - keep_);
  }
  void finish() override { finished_ = true; }
  void abort() noexcept override {}
  std::uint64_t total() const { return total_; }
  // The kept bytes and the archive offset of the first of them.
  std::string tail() const { return tail_.size() > keep_ ? tail_.substr(tail_.size() - keep_) : tail_; }
  std::uint64_t tail_offset() const { return total_ - tail().size(); }
  bool finished() const { return finished_; }

 private:
  std::size_t keep_;
  std::string tail_;
  std::uint64_t total_ = 0;
  bool finished_ = false;
};

std::string read_all(const vz::Archive& archive, const vz::Entry& entry) {
  return archive.read(entry.index, entry.size + 1).data;
}

TEST(ZipWriter, SmallArchiveReadsBackAndStaysPlainZip) {
  vio::MemorySink sink;
  vz::Writer zip(sink);
  const std::vector<std::pair<std::string, std::string>> members = {
      {"a.txt", "hello"}, {"dir/empty", ""}, {"big.xml", std::string(300000, 'x') + "end"},
      {"stored", "kept as is"}, {"n\xc3\xa4me", "utf-8 name"}};
  for (const auto& [name, content] : members) {
    zip.begin(name, name == "stored" ? vz::Method::Store : vz::Method::Deflate);
    // Written in pieces, so the deflater sees several calls per member.
    for (std::size_t at = 0; at < content.size(); at += 70000) zip.write(std::string_view(content).substr(at, 70000));
    zip.end();
  }
  zip.finish();
  ASSERT_TRUE(sink.finished());
  const std::string& bytes = sink.bytes();
  vz::Archive archive = vz::Archive::open_memory(bytes.data(), bytes.size());
  const auto entries = archive.entries(100);
  ASSERT_EQ(entries.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(entries[i].name, members[i].first);
    EXPECT_EQ(read_all(archive, entries[i]), members[i].second);
  }
  // No ZIP64 record or extra field anywhere, version 2.0 needed throughout.
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
  EXPECT_EQ(bytes.find("PK\x06\x07"), std::string::npos);
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    EXPECT_EQ(le(bytes, at + 6, 2), 20u);
    EXPECT_EQ(le(bytes, at + 30, 2), 0u);  // no extra field
  }
}

TEST(ZipWriter, MisuseIsRefused) {
  vio::MemorySink sink;
  vz::Writer zip(sink);
  EXPECT_THROW(zip.write("x"), vz::ZipError);
  EXPECT_THROW(zip.begin("../escape"), vz::ZipError);
  EXPECT_THROW(zip.begin(""), vz::ZipError);
  zip.begin("a");
  EXPECT_THROW(zip.begin("b"), vz::ZipError);
  EXPECT_THROW(zip.finish(), vz::ZipError);
  zip.end();
  zip.finish();
  EXPECT_THROW(zip.begin("c"), vz::ZipError);
}

TEST(ZipWriter, MoreThan65535EntriesGetTheZip64EndRecords) {
  vio::MemorySink sink;
  vz::Writer zip(sink);
  constexpr std::size_t kCount = 70000;
  for (std::size_t i = 0; i < kCount; ++i) {
    zip.begin("m" + std::to_string(i), vz::Method::Store);
    zip.write(std::to_string(i));
    zip.end();
  }
  zip.finish();
  const std::string& bytes = sink.bytes();
  const std::size_t end = bytes.size() - 22;
  EXPECT_EQ(le(bytes, end, 4), 0x06054b50u);
  EXPECT_EQ(le(bytes, end + 8, 2), 0xFFFFu);
  const std::size_t locator = end - 20;
  EXPECT_EQ(le(bytes, locator, 4), 0x07064b50u);
  const std::size_t end64 = le(bytes, locator + 8, 8);
  EXPECT_EQ(le(bytes, end64, 4), 0x06064b50u);
  EXPECT_EQ(le(bytes, end64 + 32, 8), kCount);
  vz::Archive archive = vz::Archive::open_memory(bytes.data(), bytes.size());
  ASSERT_EQ(archive.entry_count(), kCount);
  EXPECT_EQ(read_all(archive, archive.entry(kCount - 1)), std::to_string(kCount - 1));
}

// A stored member past 4 GiB, then a small member that starts past 4 GiB: the first gets a 64-bit data
// descriptor and both sizes in its directory entry's ZIP64 field, the second its offset there,
// and the archive the ZIP64 end records. Nothing but the tail is kept.
TEST(ZipWriter, StoredMemberPastFourGibUsesZip64Fields) {
  const vz::Method method = vz::Method::Store;
  TailSink sink(std::size_t{1} << 20);
  vz::Writer zip(sink, 1);
  const std::string block(std::size_t{1} << 22, '\0');
  constexpr std::uint64_t kBig = (std::uint64_t{4} << 30) + (std::uint64_t{1} << 22);
  zip.begin("big", method);
  for (std::uint64_t written = 0; written < kBig; written += block.size()) zip.write(block);
  zip.end();
  const std::uint64_t second_offset = zip.position();
  zip.begin("small", vz::Method::Store);
  zip.write("tail");
  zip.end();
  zip.finish();
  ASSERT_TRUE(sink.finished());
  ASSERT_GT(second_offset, vz::kMax32);

  const std::string t = sink.tail();
  const std::uint64_t base = sink.tail_offset();
  const std::size_t end = t.size() - 22;
  ASSERT_EQ(le(t, end, 4), 0x06054b50u);
  EXPECT_EQ(le(t, end + 16, 4), 0xFFFFFFFFu);  // the directory's offset is in the ZIP64 record
  const std::size_t locator = end - 20;
  ASSERT_EQ(le(t, locator, 4), 0x07064b50u);
  const std::size_t end64 = le(t, locator + 8, 8) - base;
  ASSERT_EQ(le(t, end64, 4), 0x06064b50u);
  EXPECT_EQ(le(t, end64 + 24, 8), 2u);
  const std::uint64_t directory = le(t, end64 + 48, 8);
  ASSERT_GE(directory, base);

  // The big member's directory entry.
  std::size_t at = directory - base;
  ASSERT_EQ(le(t, at, 4), 0x02014b50u);
  EXPECT_EQ(le(t, at + 6, 2), 45u);
  EXPECT_EQ(le(t, at + 20, 4), 0xFFFFFFFFu);
  EXPECT_EQ(le(t, at + 24, 4), 0xFFFFFFFFu);
  const std::size_t name_length = le(t, at + 28, 2);
  const std::size_t extra = at + 46 + name_length;
  ASSERT_EQ(le(t, extra, 2), 1u);
  ASSERT_EQ(le(t, extra + 2, 2), 16u);
  EXPECT_EQ(le(t, extra + 4, 8), kBig);
  const std::uint64_t compressed = le(t, extra + 12, 8);
  if (method == vz::Method::Store) EXPECT_EQ(compressed, kBig);
  const std::uint32_t crc = static_cast<std::uint32_t>(le(t, at + 16, 4));

  // The small member's entry carries only its offset in the ZIP64 field.
  at = extra + 20;
  ASSERT_EQ(le(t, at, 4), 0x02014b50u);
  EXPECT_EQ(le(t, at + 42, 4), 0xFFFFFFFFu);
  const std::size_t small_extra = at + 46 + le(t, at + 28, 2);
  ASSERT_EQ(le(t, small_extra + 2, 2), 8u);
  EXPECT_EQ(le(t, small_extra + 4, 8), second_offset);

  // The big member's descriptor, just before the small member's local header: 64-bit sizes.
  const std::size_t descriptor = second_offset - base - 24;
  ASSERT_EQ(le(t, descriptor, 4), 0x08074b50u);
  EXPECT_EQ(le(t, descriptor + 4, 4), crc);
  EXPECT_EQ(le(t, descriptor + 8, 8), compressed);
  EXPECT_EQ(le(t, descriptor + 16, 8), kBig);
}

// Deflated, the same member compresses far below 4 GiB: only its size needs the ZIP64 field and
// the 64-bit descriptor; the archive's own fields stay 32-bit.
TEST(ZipWriter, DeflatedMemberPastFourGibUsesZip64Fields) {
  TailSink sink(std::size_t{1} << 20);
  vz::Writer zip(sink, 1);
  const std::string block(std::size_t{1} << 22, 'v');
  constexpr std::uint64_t kBig = (std::uint64_t{4} << 30) + (std::uint64_t{1} << 22);
  zip.begin("big");
  for (std::uint64_t written = 0; written < kBig; written += block.size()) zip.write(block);
  zip.end();
  const std::uint64_t directory = zip.position();
  zip.finish();
  const std::string t = sink.tail();
  const std::uint64_t base = sink.tail_offset();
  ASSERT_GE(directory, base + 24);
  EXPECT_EQ(t.find("PK\x06\x06"), std::string::npos);
  std::size_t at = directory - base;
  ASSERT_EQ(le(t, at, 4), 0x02014b50u);
  EXPECT_EQ(le(t, at + 6, 2), 45u);
  const std::uint64_t compressed = le(t, at + 20, 4);
  EXPECT_LT(compressed, vz::kMax32);
  EXPECT_EQ(le(t, at + 24, 4), 0xFFFFFFFFu);
  const std::size_t extra = at + 46 + le(t, at + 28, 2);
  ASSERT_EQ(le(t, extra, 2), 1u);
  ASSERT_EQ(le(t, extra + 2, 2), 8u);
  EXPECT_EQ(le(t, extra + 4, 8), kBig);
  const std::size_t descriptor = directory - base - 24;
  ASSERT_EQ(le(t, descriptor, 4), 0x08074b50u);
  EXPECT_EQ(le(t, descriptor + 4, 4), le(t, at + 16, 4));
  EXPECT_EQ(le(t, descriptor + 8, 8), compressed);
  EXPECT_EQ(le(t, descriptor + 16, 8), kBig);
}

}  // namespace
