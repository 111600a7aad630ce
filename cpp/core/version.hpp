#pragma once

#include <string_view>

namespace varnu {

// The release of the C++ engines; the Python package reports the same number.
inline constexpr std::string_view kVersion = "0.1.0";

// Name and release of the interchange backend, as `backend_version()` reports them.
std::string_view interchange_backend_version() noexcept;

}  // namespace varnu
