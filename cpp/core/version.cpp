/*
 * Reports the interchange backend's release as a literal that outlives callers.
 */
#include "core/version.hpp"

namespace varnu {

std::string_view interchange_backend_version() noexcept {
  return "varnu-interchange 0.1.0";
}

}  // namespace varnu
