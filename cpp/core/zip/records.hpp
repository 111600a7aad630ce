#pragma once
// The central directory of a package as its bytes record it, for writers that copy members under
// their source records: the fields libzip does not hand out (version made by, flags, the DOS time
// and date, internal attributes, the raw extra field and comment) and the archive comment.
// Records come in central-directory order, the order of the reader's entry indexes.

#include <cstdint>
#include <string>
#include <vector>

#include "core/zip/archive.hpp"

namespace varnu::zip {

struct SourceRecord {
  std::string name;  // the stored bytes
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::string extra;    // without the ZIP64 field, which a writer makes anew
  std::string comment;
};

struct Directory {
  std::vector<SourceRecord> records;
  std::string comment;
};

// Reads the central directory of the file at `path`; more than `max_entries` records throws a
// Limit error before any is read, a directory that cannot be read a Corrupt one.
Directory read_directory(const std::string& path, std::uint64_t max_entries);

}  // namespace varnu::zip
