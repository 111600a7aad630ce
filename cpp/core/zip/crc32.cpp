#include "core/zip/crc32.hpp"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VARNU_CRC_FOLD 1
#endif

namespace varnu::zip {

namespace {

// zlib's own, on any length.
std::uint32_t table_crc(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept {
  while (size > 0) {
    const std::size_t n = std::min<std::size_t>(size, std::size_t{1} << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(n)));
    data += n;
    size -= n;
  }
  return crc;
}

#ifdef VARNU_CRC_FOLD

// Below this many bytes the table walk is as quick.
constexpr std::size_t kFoldMin = 64;

__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const unsigned char* at) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One lane moved 128 bits (or 512, by k) ahead onto the next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_into(__m128i x, __m128i k, __m128i next) noexcept {
  const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The bit-reflected CRC-32 register (no inversions) advanced over `size` bytes, a multiple of
// 16 of at least 64: four 128-bit lanes are folded 64 bytes ahead, then into one lane, then the
// lane is reduced to 32 bits (Barrett). The constants are powers of x modulo the polynomial,
// bit-reflected: x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32), x^64, and mu and P itself.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t fold(std::uint32_t reg, const unsigned char* p,
                                                             std::size_t size) noexcept {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = load16(p + 16);
  __m128i x3 = load16(p + 32);
  __m128i x4 = load16(p + 48);
  p += 64;
  size -= 64;
  while (size >= 64) {
    x1 = fold_into(x1, k1k2, load16(p));
    x2 = fold_into(x2, k1k2, load16(p + 16));
    x3 = fold_into(x3, k1k2, load16(p + 32));
    x4 = fold_into(x4, k1k2, load16(p + 48));
    p += 64;
    size -= 64;
  }
  x1 = fold_into(x1, k3k4, x2);
  x1 = fold_into(x1, k3k4, x3);
  x1 = fold_into(x1, k3k4, x4);
  while (size >= 16) {
    x1 = fold_into(x1, k3k4, load16(p));
    p += 16;
    size -= 16;
  }
  // 128 bits to 64, appending 32 zero bits.
  __m128i t = _mm_clmulepi64_si128(k3k4, x1, 0x01);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  // 64 bits to 32.
  t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), t);
  // Barrett reduction.
  t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool has_fold() noexcept {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

#endif

}  // namespace

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef VARNU_CRC_FOLD
  if (size >= kFoldMin && has_fold()) {
    const std::size_t body = size & ~std::size_t{15};
    // zlib's checksum is the register inverted before and after.
    crc = ~fold(~crc, p, body);
    return table_crc(crc, p + body, size - body);
  }
#endif
  return table_crc(crc, p, size);
}

}  // namespace varnu::zip
