#include "core/interchange/plural_groups.hpp"

#include <utility>

namespace varnu::interchange {

PluralGroups::Form PluralGroups::form(std::string_view root, std::string_view index, std::string msgid,
                                       std::string_view variant) {
  opened_ = false;
  restarted_ = false;
  completion_.reset();
  auto found = roots_.find(std::string(root));
  std::size_t at = 0;
  while (at < open_.size() && open_[at].root != root) ++at;
  if (index == "0" || found == roots_.end()) {
    if (found == roots_.end()) found = roots_.emplace(std::string(root), std::string()).first;
    found->second = msgid;
    // A group begun again, or one past the bound, ends those open before it.
    if (at < open_.size() || open_.size() >= kMaxOpenGroups) open_.clear();
    restarted_ = open_.empty();
    open_.push_back({found->first, std::string(variant)});
    current_ = open_.size() - 1;
    opened_ = true;
    return Form{std::move(msgid), false};
  }
  Form out{found->second, false};
  if (at < open_.size()) {
    // The first form is still held back: completing it in place is safe.
    current_ = at;
    out.completes_root = open_[at].variant.empty();
  } else {
    // A form of a group that already ended: its first form has left the reader and is never
    // changed after that.
    open_.clear();
  }
  return out;
}

void PluralGroups::complete_root(std::string variant) {
  if (open_.empty()) return;
  open_[current_].variant = variant;
  completion_ = std::move(variant);
}

std::optional<std::string> PluralGroups::take_completion() { return std::exchange(completion_, std::nullopt); }

void PluralGroups::end() {
  open_.clear();
  opened_ = false;
  restarted_ = false;
  completion_.reset();
}

std::optional<std::string> PluralGroups::open_root() const {
  if (open_.empty()) return std::nullopt;
  return open_[current_].root;
}

std::string PluralGroups::next_generated_id() {
  std::string id = peek_generated_id();
  ++generated_;
  return id;
}

std::string PluralGroups::peek_generated_id() const { return "auto_" + std::to_string(generated_); }

}  // namespace varnu::interchange
