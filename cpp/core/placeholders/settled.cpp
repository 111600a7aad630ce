/*
 * Makes a detector on the first request for a flags text and returns that same one afterwards,
 * owned by the map.
 */
#include "core/placeholders/settled.hpp"

namespace varnu::placeholders {

const Detector& DetectorSet::make(std::string_view flags) {
  const std::string key(flags);
  const auto it = made_.find(key);
  if (it != made_.end()) return *it->second;
  Options o = base_;
  if (!flags.empty()) o.gettext_flags = std::vector<std::string>{key};
  auto made = std::make_unique<Detector>(o);
  const Detector& d = *made_.emplace(key, std::move(made)).first->second;
  if (flags.empty()) plain_ = &d;
  return d;
}

void DetectorSet::forget_beyond(std::size_t most) {
  if (made_.size() <= most) return;
  made_.clear();
  // This points into the map, so get() would otherwise return a destroyed detector.
  plain_ = nullptr;
}

}  // namespace varnu::placeholders
