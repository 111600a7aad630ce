#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "core/formats/tmx/vocabulary.hpp"

namespace vt = varnu::tmx;

namespace {

struct PropCase {
  std::string_view type;
  bool unit;      // fills a field of its own
  bool neighbour; // fills a neighbour's field
};

// Lower-case types as the readers look them up; none is both, and a status prop
// is neither.
constexpr PropCase kPropCases[] = {
    {"x-project", true, false},
    {"x-system", true, false},
    {"x-domain", true, false},
    {"x-context", true, false},
    {"x-key", true, false},
    {"note", true, false},
    {"x-comment", true, false},
    {"x-previous-id", false, true},
    {"x-next-target-text", false, true},
    {"x-previous-other", false, false},
    {"x-status", false, false},
    {"", false, false},
    {"X-Project", false, false},
    {"x-previous-", false, false},
};

TEST(TmxVocabulary, LookupsOfPropTypes) {
  for (const PropCase &k : kPropCases) {
    EXPECT_EQ(vt::find_type(vt::kUnitProps, k.type) != nullptr, k.unit)
        << k.type;
    EXPECT_EQ(vt::find_type(vt::kNeighbourProps, k.type) != nullptr,
              k.neighbour)
        << k.type;
  }
}

// Each word of the vocabulary stands once, and none is a status prop.
TEST(TmxVocabulary, NoTypeOrAttributeTwice) {
  std::set<std::string_view> types;
  for (const vt::UnitProp &p : vt::kUnitProps)
    EXPECT_TRUE(types.insert(p.type).second) << p.type;
  for (const vt::NeighbourProp &p : vt::kNeighbourProps)
    EXPECT_TRUE(types.insert(p.type).second) << p.type;
  for (const std::string_view type : types)
    EXPECT_FALSE(vt::is_status_prop(type)) << type;
  std::set<std::string_view> attributes, keys;
  for (const vt::HeaderAttribute &h : vt::kHeaderAttributes) {
    EXPECT_TRUE(attributes.insert(h.attribute).second) << h.attribute;
    EXPECT_TRUE(keys.insert(h.key).second) << h.key;
  }
}

TEST(TmxVocabulary, WrittenNeighbourTypesReadBack) {
  for (int side = 0; side < 2; ++side) {
    for (int field = 0; field < 3; ++field) {
      const vt::NeighbourProp *read = vt::find_type(
          vt::kNeighbourProps, vt::kWrittenNeighbourProps[side][field]);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->side, side);
      EXPECT_EQ(read->field, field);
    }
  }
}

} // namespace
