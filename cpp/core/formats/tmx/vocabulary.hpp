#pragma once
// The TMX vocabulary the readers and the writers share with the Python side: which unit
// properties carry a status word and which fill a field of their own, which unit attributes are
// metadata, which header attributes carry a document extension. Exported to Python as
// is_tmx_status_prop, TMX_UNIT_PROPS, TMX_NEIGHBOUR_PROPS, TMX_METADATA_ATTRIBUTES and
// TMX_HEADER_ATTRIBUTES.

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

// The field a unit prop other than a status or a neighbour's fills, read back by every reader.
enum class UnitField : std::uint8_t { Project, System, Domain, ContextKey, Comment };

// The fields' names, as the Python side is given them.
inline constexpr std::array<std::string_view, 5> kUnitFieldNames = {"project", "system", "domain", "context_key",
                                                                    "comment"};

struct UnitProp {
  std::string_view type;
  UnitField field;
};

// The writer puts a unit's comment origins' project and system under these.
inline constexpr std::string_view kProjectProp = "x-project";
inline constexpr std::string_view kSystemProp = "x-system";

inline constexpr std::array<UnitProp, 9> kUnitProps = {{
    {kProjectProp, UnitField::Project},
    {kSystemProp, UnitField::System},
    {"x-domain", UnitField::Domain},
    {"x-context", UnitField::ContextKey},
    {"x-key", UnitField::ContextKey},
    {"note", UnitField::Comment},
    {"x-note", UnitField::Comment},
    {"comment", UnitField::Comment},
    {"x-comment", UnitField::Comment},
}};

// A prop of a neighbouring unit: side 0 the previous, 1 the next unit; field 0 its id, 1 its
// source, 2 its target.
struct NeighbourProp {
  std::string_view type;
  int side;
  int field;
};

inline constexpr std::array<NeighbourProp, 10> kNeighbourProps = {{
    {"x-previous-id", 0, 0},
    {"x-previous-source", 0, 1},
    {"x-previous-source-text", 0, 1},
    {"x-previous-target", 0, 2},
    {"x-previous-target-text", 0, 2},
    {"x-next-id", 1, 0},
    {"x-next-source", 1, 1},
    {"x-next-source-text", 1, 1},
    {"x-next-target", 1, 2},
    {"x-next-target-text", 1, 2},
}};

// The type the writer puts each neighbour field under, by side and field.
inline constexpr std::string_view kWrittenNeighbourProps[2][3] = {
    {"x-previous-id", "x-previous-source-text", "x-previous-target-text"},
    {"x-next-id", "x-next-source-text", "x-next-target-text"}};

// The entry of a prop type (lower case) in `table`, or null.
template <class Entry, std::size_t N>
constexpr const Entry* find_type(const std::array<Entry, N>& table, std::string_view type) noexcept {
  for (const Entry& entry : table) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

// Every type the writer writes is read back as the field it was written for.
constexpr bool written_neighbours_read_back() {
  for (int side = 0; side < 2; ++side) {
    for (int field = 0; field < 3; ++field) {
      bool read = false;
      for (const NeighbourProp& prop : kNeighbourProps)
        read = read || (prop.type == kWrittenNeighbourProps[side][field] && prop.side == side && prop.field == field);
      if (!read) return false;
    }
  }
  return true;
}
static_assert(written_neighbours_read_back());

// A header attribute and the document extension key the readers file its value under (and the
// writer takes it from), in the readers' order.
struct HeaderAttribute {
  std::string_view attribute;
  std::string_view key;
};

inline constexpr std::array<HeaderAttribute, 6> kHeaderAttributes = {{
    {"adminlang", "admin_locale"},
    {"datatype", "data_type"},
    {"segtype", "segmentation"},
    {"o-tmf", "translation_memory_format"},
    {"creationtool", "tool_name"},
    {"creationtoolversion", "tool_version"},
}};

// The unit id of a `tu`, for the reader and the regeneration alike: its `tuid` when present and
// not empty, else "auto_" and the count of such units before it (`generated`, moved on).
inline std::string unit_id(std::optional<std::string_view> tuid, std::uint64_t& generated) {
  if (tuid && !tuid->empty()) return std::string(*tuid);
  return "auto_" + std::to_string(generated++);
}

}  // namespace varnu::tmx
