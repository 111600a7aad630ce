#pragma once
// What the IDML story tests feed the rewriter: a story's bytes handed out a few at a time, and
// plans looked up by paragraph number.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/formats/idml/story.hpp"

namespace varnu::testing {

class StringSource final : public idml::ByteSource {
 public:
  explicit StringSource(std::string bytes, std::size_t chunk = 7) : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::size_t read(char* out, std::size_t size) override {
    const std::size_t n = std::min({size, chunk_, bytes_.size() - at_});
    bytes_.copy(out, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

class MapPlans final : public idml::Plans {
 public:
  explicit MapPlans(std::map<std::uint64_t, idml::Plan> plans) : plans_(std::move(plans)) {}
  const idml::Plan* take(std::uint64_t index) override {
    const auto found = plans_.find(index);
    return found == plans_.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::uint64_t, idml::Plan> plans_;
};

}  // namespace varnu::testing
