#pragma once
// The CRC-32 of ZIP members (the one zlib's crc32 computes), folded with carry-less multiplies
// where the processor has them: zlib's table walk reads a byte or a word at a time, and a written
// package checksums every byte it deflates.

#include <cstddef>
#include <cstdint>

namespace varnu::zip {

// `crc` continued over `size` bytes at `data`; crc32(0, ...) starts a checksum, as zlib's does.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) noexcept;

}  // namespace varnu::zip
