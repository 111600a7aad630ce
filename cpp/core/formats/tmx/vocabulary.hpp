#pragma once
// The TMX vocabulary the reader and the unit builder (and next the writer) share with the Python
// side: which unit properties carry a status word, which unit attributes are metadata. Exported
// to Python as is_tmx_status_prop and TMX_METADATA_ATTRIBUTES.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnu::tmx {

// How a locale of the file stands to a language asked for (`wanted`): it is the one `wanted`
// names when written alike, or, for a language asked for without a region or script, when it is
// the only locale of that language, which `resolved` keeps once met. A second locale of that
// language, or the locale written alike after another, makes the request ambiguous.
enum class Resolution { Other, Named, Ambiguous };

// Both are canonical (canonical_locale): a locale of the language `wanted` starts with it and a
// hyphen, which is tested without making either's base language, once per variant read.
inline Resolution resolve_locale(const std::string& wanted, const std::string& locale, std::string& resolved) {
  if (locale != wanted && (wanted.find('-') != std::string::npos || locale.size() <= wanted.size() ||
                           locale[wanted.size()] != '-' || locale.compare(0, wanted.size(), wanted) != 0))
    return Resolution::Other;
  if (resolved.empty() || resolved == locale) {
    resolved = locale;
    return Resolution::Named;
  }
  return resolved == wanted ? Resolution::Other : Resolution::Ambiguous;
}

// `type` is a prop type, lower case: "status", "x-status" or any "x-...-status".
constexpr bool is_status_prop(std::string_view type) noexcept {
  if (type == "status" || type == "x-status") return true;
  return type.size() >= 9 && type.substr(0, 2) == "x-" && type.substr(type.size() - 7) == "-status";
}

// The `tu` attributes that make up a unit's metadata.
inline constexpr std::array<std::string_view, 6> kMetadataAttributes = {"changedate",    "creationid", "creationdate",
                                                                        "lastusagedate", "changeid",   "usagecount"};

// The prop type the writer puts a unit's status under; the reader takes it back as the status.
inline constexpr std::string_view kStatusProp = "x-status";
static_assert(is_status_prop(kStatusProp));

// The unit id of a `tu`, for the reader and the regeneration alike: its `tuid` when present and
// not empty, else "auto_" and the count of such units before it (`generated`, moved on).
inline std::string unit_id(std::optional<std::string_view> tuid, std::uint64_t& generated) {
  if (tuid && !tuid->empty()) return std::string(*tuid);
  return "auto_" + std::to_string(generated++);
}

}  // namespace varnu::tmx
