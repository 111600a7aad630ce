#include "core/interchange/plural_groups.hpp"

#include <utility>

namespace varnu::interchange {

PluralGroups::Form PluralGroups::form(std::string_view root, std::string_view index, std::string msgid,
                                       std::string_view variant) {
  opened_ = false;
  completion_.reset();
  auto found = roots_.find(std::string(root));
  if (index == "0" || found == roots_.end()) {
    if (found == roots_.end()) found = roots_.emplace(std::string(root), std::string()).first;
    found->second = msgid;
    open_ = found->first;
    open_variant_ = variant;
    opened_ = true;
    return Form{std::move(msgid), false};
  }
  Form out{found->second, false};
  if (open_ && *open_ == root) {
    // The first form is still held back: completing it in place is safe.
    out.completes_root = open_variant_.empty();
  } else {
    // A form of a group that already ended: its first form has left the reader and is never
    // changed after that.
    open_.reset();
  }
  return out;
}

void PluralGroups::complete_root(std::string variant) {
  if (!open_) return;
  open_variant_ = variant;
  completion_ = std::move(variant);
}

std::optional<std::string> PluralGroups::take_completion() { return std::exchange(completion_, std::nullopt); }

void PluralGroups::end() {
  open_.reset();
  opened_ = false;
  completion_.reset();
}

std::string PluralGroups::next_generated_id() {
  std::string id = peek_generated_id();
  ++generated_;
  return id;
}

std::string PluralGroups::peek_generated_id() const { return "auto_" + std::to_string(generated_); }

}  // namespace varnu::interchange
