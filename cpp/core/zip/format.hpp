#pragma once
// The record layout every reader and writer of ZIP archives in the core shares: the signatures
// that open each record, the extra field that carries 64-bit values, the fixed size of the end
// record, the widths past which a field holds the "see the 64-bit field" marker, and the size
// from which a copied member is given 64-bit fields before its end is known.

#include <cstddef>
#include <cstdint>

namespace varnu::zip {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;

// The tag of the extra field that holds a member's 64-bit sizes and offset.
inline constexpr std::uint16_t kZip64ExtraTag = 0x0001;

// The end record without its comment; the comment's length is a 16-bit field.
inline constexpr std::size_t kEndBytes = 22;

// Beyond these a 32-bit or 16-bit field holds its "see the ZIP64 field" marker.
inline constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
inline constexpr std::uint64_t kMax16 = 0xFFFFu;

// From this recorded size on a copied member gets 64-bit size fields from its local header on,
// since deflating may make it pass 4 GiB before its end is known.
inline constexpr std::uint64_t kForceZip64Bytes = 2000000000ull;

}  // namespace varnu::zip
