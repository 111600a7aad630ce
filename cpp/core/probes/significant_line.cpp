/*
 * Finds the first line that is neither blank nor a # comment, in a whole buffer or in a file read
 * by blocks. Both searches hand lines without their line feed to one shared test, so they skip by
 * the same rule. Only the file search limits line length and compares the result with the magic.
 */
#include "core/probes/significant_line.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/probes/byte_input.hpp"

namespace varnu::probes {

namespace {

// The line right-stripped when it is significant; nullopt-like empty view plus flag otherwise.
bool significant(std::string_view line, std::string_view& out) {
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == ' ')) --end;
  if (end == 0) return false;
  const std::string_view stripped = line.substr(0, end);
  const std::size_t first = stripped.find_first_not_of(" \t");
  // Tabs are not stripped from the end, so a line of only tabs gives npos here and counts as
  // significant.
  if (first != std::string_view::npos && stripped[first] == '#') return false;
  out = stripped;
  return true;
}

}  // namespace

std::string_view first_significant_line(std::string_view data) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t lf = data.find('\n', offset);
    const std::size_t end = lf == std::string_view::npos ? data.size() : lf;
    std::string_view line;
    if (significant(data.substr(offset, end - offset), line)) return line;
    if (lf == std::string_view::npos) break;
    offset = lf + 1;
  }
  return {};
}

bool path_has_varnu_magic(const std::string& path) {
  FileInput input(path);
  // Lines are read with a cap of the limit plus two bytes, so an endless line costs one
  // bounded read; the rest of an over-long line is never examined.
  constexpr std::size_t cap = kVarnuMaxLineBytes + 2;
  std::vector<char> block(1 << 16);
  std::size_t block_len = 0, block_pos = 0;
  bool eof = false;
  std::string line;
  for (;;) {
    line.clear();
    bool got_lf = false;
    while (line.size() < cap) {
      if (block_pos == block_len) {
        if (eof) break;
        block_len = input.read(block.data(), block.size());
        block_pos = 0;
        if (block_len == 0) {
          eof = true;
          break;
        }
      }
      const std::size_t want = std::min(block_len - block_pos, cap - line.size());
      const char* start = block.data() + block_pos;
      const void* lf = std::memchr(start, '\n', want);
      const std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : want;
      line.append(start, take);
      block_pos += take;
      if (lf) {
        got_lf = true;
        break;
      }
    }
    // A blank line still holds its line feed at this point, so empty means the end of the file.
    if (line.empty()) return false;
    if (got_lf) line.pop_back();
    // 1048576 bytes plus a line feed pass; one byte more is refused.
    if (line.size() > kVarnuMaxLineBytes) return false;
    std::string_view sig;
    // Leading spaces are kept, so " @varnu" does not match and ends the search with false.
    if (significant(line, sig)) return sig.substr(0, kVarnuMagic.size()) == kVarnuMagic;
  }
}

}  // namespace varnu::probes
