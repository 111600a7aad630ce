/*
 * Lets libzip write the archive into a growable buffer source instead of a file, then reads the
 * finished bytes back out of that source into a string.
 */
#pragma once
// A deflated ZIP package built in memory from (name, content) pairs, for tests.

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace varnu::testing {

inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Closing the archive gives up its reference to the source. This second one keeps the buffer
  // alive for the reads that follow, until zip_source_free drops it.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : members) {
    void* copy = std::malloc(content.size() + 1);
    std::memcpy(copy, content.data(), content.size());
    zip_file_add(za, name.c_str(), zip_source_buffer(za, copy, content.size(), 1), ZIP_FL_ENC_UTF_8);
  }
  zip_close(za);
  zip_source_open(out);
  // The position at the end is the archive's size; the source must be rewound before reading.
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;  // a buffer source hands out one fragment per read
  while (got < bytes.size()) {
    const zip_int64_t n = zip_source_read(out, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

}  // namespace varnu::testing
