#pragma once
// The TMX vocabulary the reader (and next the writer) shares with the Python side: which unit
// properties carry a status word. Exported to Python as is_status_prop.

#include <string_view>

namespace varnu::tmx {

// `type` is a prop type, lower case: "status", "x-status" or any "x-...-status".
constexpr bool is_status_prop(std::string_view type) noexcept {
  if (type == "status" || type == "x-status") return true;
  return type.size() >= 9 && type.substr(0, 2) == "x-" && type.substr(type.size() - 7) == "-status";
}

// The prop type the writer puts a unit's status under; the reader takes it back as the status.
inline constexpr std::string_view kStatusProp = "x-status";
static_assert(is_status_prop(kStatusProp));

}  // namespace varnu::tmx
