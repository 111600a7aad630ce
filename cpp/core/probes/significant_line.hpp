#pragma once
// The magic-line test of the native line format: the first line that is neither blank nor a
// comment decides.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnu::probes {

inline constexpr std::size_t kVarnuMaxLineBytes = 1048576;
inline constexpr std::string_view kVarnuMagic = "@varnu";

// The first significant line of `data`, right-stripped of carriage returns and spaces, or
// empty when there is none.
std::string_view first_significant_line(std::string_view data);

// Whether the first significant line of the file begins with the magic. Lines longer than
// kVarnuMaxLineBytes (without the line feed) answer false. Throws OsError.
bool path_has_varnu_magic(const std::string& path);

}  // namespace varnu::probes
