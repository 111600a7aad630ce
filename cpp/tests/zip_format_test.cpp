#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/zip/format.hpp"

namespace vz = varnu::zip;

namespace {

// A signature as it stands in the file: four bytes, least significant first.
std::string bytes_of(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

struct SignatureCase {
  const char* record;
  std::uint32_t signature;
  std::string bytes;
};

const SignatureCase kSignatureCases[] = {
    {"local header", vz::kLocalSignature, std::string("PK\x03\x04", 4)},
    {"data descriptor", vz::kDescriptorSignature, std::string("PK\x07\x08", 4)},
    {"central header", vz::kCentralSignature, std::string("PK\x01\x02", 4)},
    {"zip64 end record", vz::kZip64EndSignature, std::string("PK\x06\x06", 4)},
    {"zip64 end locator", vz::kZip64LocatorSignature, std::string("PK\x06\x07", 4)},
    {"end record", vz::kEndSignature, std::string("PK\x05\x06", 4)},
};

TEST(ZipFormat, SignaturesAsTheyStandInTheFile) {
  for (const SignatureCase& k : kSignatureCases) EXPECT_EQ(bytes_of(k.signature), k.bytes) << k.record;
}

// A member copied at the threshold gets 64-bit fields while deflating it can still grow by far
// more than any compression overhead before it passes what 32 bits hold.
TEST(ZipFormat, FieldWidthsAndTheCopyThreshold) {
  EXPECT_EQ(vz::kMax32, std::uint64_t{UINT32_MAX});
  EXPECT_EQ(vz::kMax16, std::uint64_t{UINT16_MAX});
  EXPECT_EQ(vz::kZip64ExtraTag, 0x0001);
  EXPECT_EQ(vz::kEndBytes, 22u);
  EXPECT_EQ(vz::kForceZip64Bytes, 2000000000u);
  EXPECT_LT(vz::kForceZip64Bytes * 2, vz::kMax32 + 1);
}

}  // namespace
