// The ZIP writer's CRC-32 against zlib's: every length around the folding's 16- and 64-byte
// steps, at every alignment, whole and continued from a running checksum in uneven pieces.

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "core/zip/crc32.hpp"

namespace {

// zlib takes and returns the finished checksum, so an earlier result can be passed straight back
// in as the start of the next piece.
std::uint32_t zlib_crc(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
}

TEST(ZipCrc32, MatchesZlibAtEveryLengthAndAlignment) {
  // The fixed seed makes a failing length and offset reproducible.
  std::mt19937 rng(3);
  std::vector<unsigned char> bytes(70000);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
  // Lengths up to 300 cover four 64-byte steps and a remainder of 44; the 16 starting offsets
  // cover each position within a 16-byte step.
  for (std::size_t size = 0; size <= 300; ++size) {
    for (std::size_t at = 0; at < 16; ++at) {
      ASSERT_EQ(varnu::zip::crc32(0, bytes.data() + at, size), zlib_crc(0, bytes.data() + at, size))
          << size << " at " << at;
      // A non-zero start shows that the running checksum enters the folding; at size 0 it must
      // come back unchanged.
      ASSERT_EQ(varnu::zip::crc32(0xdeadbeef, bytes.data() + at, size), zlib_crc(0xdeadbeef, bytes.data() + at, size))
          << size << " at " << at;
    }
  }
  for (const std::size_t size : {1023u, 4096u, 65535u, 65536u, 69999u}) {
    EXPECT_EQ(varnu::zip::crc32(0, bytes.data(), size), zlib_crc(0, bytes.data(), size)) << size;
  }
  // Uniform bytes too: all zeros and all ones.
  const std::vector<unsigned char> zeros(1000, 0), ones(1000, 0xff);
  EXPECT_EQ(varnu::zip::crc32(0, zeros.data(), zeros.size()), zlib_crc(0, zeros.data(), zeros.size()));
  EXPECT_EQ(varnu::zip::crc32(0, ones.data(), ones.size()), zlib_crc(0, ones.data(), ones.size()));
}

TEST(ZipCrc32, ContinuesAcrossPiecesOfAnySize) {
  std::mt19937 rng(5);
  std::vector<unsigned char> bytes(200000);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(rng());
  const std::uint32_t whole = zlib_crc(0, bytes.data(), bytes.size());
  for (int round = 0; round < 20; ++round) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < bytes.size();) {
      // The first ten rounds draw pieces of 0 to 99 bytes, the rest up to 19999, cut to what
      // remains. An empty piece must leave the checksum alone, and the loop then draws again.
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, rng() % (round < 10 ? 100 : 20000));
      crc = varnu::zip::crc32(crc, bytes.data() + at, n);
      at += n;
    }
    EXPECT_EQ(crc, whole) << round;
  }
}

}  // namespace
