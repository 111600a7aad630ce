#pragma once
// The worker's side of the frame format: a 32-byte big-endian header ("VRN1", major, minor, frame
// type, flags, the 16-byte request id, payload length) and one JSON object as payload.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "worker/json_value.hpp"

namespace varnu::worker {

inline constexpr std::string_view kMagic = "VRN1";
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::uint16_t kProtocolMajor = 1;
inline constexpr std::uint16_t kProtocolMinor = 0;

enum FrameType : std::uint16_t {
  kHello = 1,
  kReady = 2,
  kExtractRequest = 3,
  kReinsertRequest = 4,
  kTranslationUnit = 5,
  kTranslationEnd = 6,
  kCancel = 7,
  kTranslationBatch = 8,  // several translations, {"required":{"units":[...]}}
  kDocumentStart = 16,
  kUnit = 17,
  kWarning = 18,
  kProgress = 19,
  kResult = 20,
  kError = 21,
  kDone = 22,
  kUnitBatch = 23,  // several extracted units, {"required":{"units":[...]}}
};

using RequestId = std::array<unsigned char, 16>;

struct Header {
  std::array<char, 4> magic{};
  std::uint16_t major = 0, minor = 0, frame_type = 0, flags = 0;
  RequestId request_id{};
  std::uint32_t length = 0;
};

Header decode_header(const unsigned char* bytes) noexcept;
// The whole frame: header (flags 1, version 1.0) followed by the payload text.
std::string encode_frame(std::uint16_t frame_type, const RequestId& id, std::string_view payload);

struct Frame {
  Header header;
  Value payload;
};

}  // namespace varnu::worker
