/*
 * Packs and unpacks the frame header that travels ahead of a payload. Numbers are built and split
 * by shifts, high byte first, so the result does not depend on the machine's byte order. Decoding
 * only splits the bytes and judges neither magic, version nor length.
 */
#include "worker/frames.hpp"

#include <cstring>

namespace varnu::worker {

namespace {

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

// Reads p[0] to p[31] unchecked, so the caller must hold a full header.
Header decode_header(const unsigned char* p) noexcept {
  Header h;
  std::memcpy(h.magic.data(), p, 4);
  h.major = be16(p + 4);
  h.minor = be16(p + 6);
  h.frame_type = be16(p + 8);
  h.flags = be16(p + 10);
  std::memcpy(h.request_id.data(), p + 12, 16);
  h.length = (std::uint32_t(p[28]) << 24) | (std::uint32_t(p[29]) << 16) | (std::uint32_t(p[30]) << 8) |
             std::uint32_t(p[31]);
  return h;
}

std::string encode_frame(std::uint16_t frame_type, const RequestId& id, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderBytes + payload.size());
  out += kMagic;
  put16(out, kProtocolMajor);
  put16(out, kProtocolMinor);
  put16(out, frame_type);
  put16(out, 1);
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Shifts of 24, 16, 8 and 0: a length of 258 goes out as 0, 0, 1, 2.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xFF));
  out += payload;
  return out;
}

}  // namespace varnu::worker
