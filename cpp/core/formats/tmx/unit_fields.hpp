#pragma once
// How a unit fills a `tu`'s attributes, properties and notes: the one rule of every road that
// writes TMX from units (the writer binding over the host's unit records, the file conversion
// over the core's units). A road hands the unit's fields over through a reader whose members
// are called once each, in this order, so a reader that checks its values as it reads them
// fails at the same field on every road:
//
//   bool own_id(std::string_view& id)              the unit names its own id (may be empty)
//   std::optional<std::string_view> created()      non-empty dates
//   std::optional<std::string_view> updated()
//   void origins(std::optional<std::string_view> (&first)[3])
//                                                  the first non-empty creator, project and
//                                                  system among the unit's comment origins
//   std::optional<std::string_view> change_id()    non-empty
//   std::optional<std::string_view> usage_count()  the count in decimal
//   std::optional<std::string_view> status()       the status word, none when unknown
//   std::optional<std::string_view> neighbour(int side, int field)
//                                                  non-empty: side 0 the previous, 1 the next
//                                                  unit; field 0 its id, 1 its source, 2 its
//                                                  target
//   void properties(F add)                         add(type, value) for each non-empty
//                                                  "property." extension, type without prefix
//   void notes(F add)                              add(text) for each non-empty comment text
//
// The views stay valid until the unit is written.

#include <optional>
#include <string_view>

#include "core/formats/tmx/vocabulary.hpp"
#include "core/formats/tmx/writer.hpp"

namespace varnu::tmx {

// The prefix of the extensions that are written as properties.
inline constexpr std::string_view kPropertyExtensionPrefix = "property.";

template <class Fields>
void fill_unit_fields(Fields& fields, std::string_view key, Unit& out) {
  out.attributes.clear();
  out.props.clear();
  out.notes.clear();
  std::string_view own;
  if (!fields.own_id(own)) out.attributes.push_back({"tuid", key});
  else if (!own.empty()) out.attributes.push_back({"tuid", own});
  if (const auto created = fields.created()) out.attributes.push_back({"creationdate", *created});
  if (const auto updated = fields.updated()) out.attributes.push_back({"changedate", *updated});
  std::optional<std::string_view> first[3];
  fields.origins(first);
  if (first[0]) out.attributes.push_back({"creationid", *first[0]});
  if (const auto change = fields.change_id()) out.attributes.push_back({"changeid", *change});
  if (const auto usage = fields.usage_count()) out.attributes.push_back({"usagecount", *usage});

  if (const auto status = fields.status()) out.props.push_back({varnu::tmx::kStatusProp, *status});
  for (int side = 0; side < 2; ++side)
    for (int field = 0; field < 3; ++field)
      if (const auto value = fields.neighbour(side, field))
        out.props.push_back({varnu::tmx::kWrittenNeighbourProps[side][field], *value});
  if (first[1]) out.props.push_back({varnu::tmx::kProjectProp, *first[1]});
  if (first[2]) out.props.push_back({varnu::tmx::kSystemProp, *first[2]});
  fields.properties([&](std::string_view type, std::string_view value) { out.props.push_back({type, value}); });
  fields.notes([&](std::string_view note) { out.notes.push_back(note); });
}

}  // namespace varnu::tmx
