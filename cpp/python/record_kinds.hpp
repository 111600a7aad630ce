#pragma once
// The kinds of record fields and of their defaults, by the names the Python record declarations
// use (varnu._records). The native record core exports these tables, so their codes are defined
// here only; the line-format codec reads record schemas by the same names.

#include <array>
#include <optional>
#include <string_view>

namespace varnu::records {

enum class FieldKind : int { Any = 0, Str, Int, Float, Bool, Dict, List, Tuple, Exact };

// How an omitted field is filled.
enum class DefaultKind : int { Required = 0, Value, FreshDict, FreshList, FreshCall };

inline constexpr std::array<std::string_view, 9> kFieldKindNames = {
    "any", "str", "int", "float", "bool", "dict", "list", "tuple", "exact"};
inline constexpr std::array<std::string_view, 5> kDefaultKindNames = {
    "required", "value", "fresh_dict", "fresh_list", "fresh_call"};

template <class Kind, std::size_t N>
std::optional<Kind> kind_named(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

}  // namespace varnu::records
