/*
 * Checks that the backend's version text contains the release constant.
 */
#include <gtest/gtest.h>

#include "core/version.hpp"

TEST(Version, BackendNamesItsRelease) {
  const auto v = varnu::interchange_backend_version();
  EXPECT_NE(v.find(varnu::kVersion), std::string_view::npos);
}
