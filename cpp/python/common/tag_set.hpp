#pragma once
// A fixed list of tag names as the frozenset a module constant holds.

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace varnu::pybind {

template <std::size_t N>
pybind11::frozenset tag_set(const std::array<std::string_view, N>& tags) {
  pybind11::list names;
  for (const std::string_view tag : tags) names.append(pybind11::str(tag.data(), tag.size()));
  return pybind11::frozenset(names);
}

}  // namespace varnu::pybind
