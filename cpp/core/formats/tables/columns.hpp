#pragma once
// The record rule of table exports (CSV and XLSX), decided once per export: which value of a
// unit fills each named column. A unit's values are the unit id, its source, its own target, its
// status, its joined comments and the target text of each of the document's target locales;
// several names can lead to the same value (the source under its column name and under
// "source"), and a later rule wins over an earlier one for the same name, in this order:
//   "id"; the source column name and "source"; the target column name and "target"; "status";
//   "comment"; for each target locale its column name and the locale itself (unless it is
//   spelt like one of the fixed names before it, as "id" is); the target column
//   name again when it reads a named locale; and, for a document without a selected target
//   locale, "status" from the unit's first per-locale status that is known.
// A name no rule gives is an empty column.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnu::tables {

enum class Value : std::uint8_t { Empty, Id, Source, OwnTarget, Status, Comment, LocaleTarget };

struct Column {
  Value value = Value::Empty;
  std::size_t locale = 0;            // LocaleTarget: the index in ColumnNames::locales
  bool status_from_targets = false;  // the first known per-locale status replaces the value
};

struct ColumnNames {
  std::string source;  // the source column's name
  std::string target;  // the single target column's name
  // Each target locale of the document with the name of its own column.
  std::vector<std::pair<std::string, std::string>> locales;
  // The own target is read from a named locale (the target column name chose one).
  bool own_target_from_locale = false;
  // The document selects no target locale: per-locale statuses take part.
  bool status_from_targets = false;
};

std::vector<Column> plan_columns(const std::vector<std::string>& fieldnames,
                                 const ColumnNames& names);

}  // namespace varnu::tables
