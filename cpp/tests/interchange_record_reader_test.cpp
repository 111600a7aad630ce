/*
 * Drives RecordReader with a source that makes up its own records, to check batching, the end of a
 * reading and the release of the source. The reader owns the source, so a global count of live
 * sources shows when it lets go. The header is complete only once the source's end was reached, so
 * checks on it must read that far first. The last tests check that an unknown format is refused
 * and that the format table agrees with its lookup.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "core/interchange/record_reader.hpp"

using namespace varnu::interchange;

namespace {

int g_sources_alive = 0;

// Counts its records and fills its header only once the file's end is reached, as a reader that
// learns metadata late would.
class CountingSource : public RecordSource {
 public:
  explicit CountingSource(int count) : count_(count) {
    ++g_sources_alive;
    header_.source_locale = "en";
  }
  ~CountingSource() override { --g_sources_alive; }

  bool next(Record& out) override {
    if (produced_ == count_) {
      // Assigned, not appended, so further calls after the end still leave two locales.
      header_.target_locales = {"de", "fr"};
      return false;
    }
    out.unit_id = "u" + std::to_string(produced_++);
    out.source = "text";
    return true;
  }
  const DocumentHeader& header() const override { return header_; }

 private:
  int count_;
  int produced_ = 0;
  DocumentHeader header_;
};

}  // namespace

TEST(RecordReader, BatchesSplitTheRecordsAndEndWithEmptyBatches) {
  RecordReader reader(std::make_unique<CountingSource>(5));
  auto first = reader.read_batch(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].unit_id, "u0");
  EXPECT_EQ(first[0].status, "unknown");
  EXPECT_EQ(reader.read_batch(2).size(), 2u);
  auto last = reader.read_batch(2);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].unit_id, "u4");
  EXPECT_TRUE(reader.read_batch(2).empty());
  EXPECT_TRUE(reader.read_batch(2).empty());
  EXPECT_EQ(reader.header().target_locales.size(), 2u);
}

TEST(RecordReader, CloseReleasesOnceAndKeepsTheHeader) {
  {
    RecordReader reader(std::make_unique<CountingSource>(3));
    EXPECT_EQ(g_sources_alive, 1);
    // Ten is more than the three records, so this call meets the end and fills the target locales
    // checked below.
    reader.read_batch(10);
    reader.close();
    EXPECT_TRUE(reader.closed());
    EXPECT_EQ(g_sources_alive, 0);
    reader.close();
    // The source and its own header are gone by now, so the reader must answer from what it kept.
    EXPECT_EQ(reader.header().source_locale, "en");
    EXPECT_EQ(reader.header().target_locales.size(), 2u);
    EXPECT_THROW(reader.read_batch(1), ReaderClosed);
  }
  // A second release by the destructor would bring the count to -1.
  EXPECT_EQ(g_sources_alive, 0);
}

TEST(RecordReader, OpenRefusesFormatsWithoutASource) {
  try {
    RecordReader::open({"file.x", "tmx-unknown", {}, {}, "full"});
    FAIL() << "no exception";
  } catch (const UnsupportedFormat& error) {
    EXPECT_STREQ(error.what(), "Unsupported interchange format: tmx-unknown");
  }
}

TEST(RecordReader, TheSourceTableNamesEachFormatOnceWithAFactory) {
  std::set<std::string_view> seen;
  for (const auto& entry : record_sources()) {
    EXPECT_FALSE(entry.format.empty());
    EXPECT_NE(entry.open, nullptr) << entry.format;
    EXPECT_TRUE(seen.insert(entry.format).second) << entry.format;
    EXPECT_EQ(find_record_source(entry.format), entry.open);
  }
  EXPECT_EQ(find_record_source(""), nullptr);
}
