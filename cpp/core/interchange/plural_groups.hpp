#pragma once
// The state one reading of an interchange file keeps across its units: the gettext plural groups
// (forms of one message travel as separate units, linked to the group's first form by a root
// key) and the count of unit ids made for units that name none. Every road that reads units of
// the file (a native builder, the host's element road) asks this one object, so that a unit read
// by either continues where the other stopped.
//
// The protocol, per unit: a plural form calls form(); when it says so, complete_root() gives the
// first form of the form's group its plural text. A unit that is no plural form calls end(). The
// groups whose first forms are held back stay open together, so that forms of several groups may
// interleave (a[0], b[0], a[1]), up to kMaxOpenGroups of them: the group begun past the bound
// ends the others (restarted(): the group begun is the only one open). Whoever holds the first forms back (until no group is open)
// takes the completion with take_completion() and applies it to the first form of the group
// completion_group() names, counted in the order the open groups began. A unit without an id of
// its own takes next_generated_id().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnu::interchange {

// Plural groups open at once, their first forms held back: forms that interleave across more
// groups than this leave the earlier groups without the later forms' plural text.
inline constexpr std::size_t kMaxOpenGroups = 16;

class PluralGroups {
 public:
  struct Form {
    // The form's msgid: its own for a form that begins a group, the first form's otherwise.
    std::string msgid;
    // Whether the open group's first form has no plural text yet and this form may give it one.
    bool completes_root = false;
  };

  // A plural form of the group `root` at `index` ("0" is a first form), of `msgid` and with the
  // plural text `variant`. A first form, or a form of a group never seen, begins a group; a form
  // of a group that already ended leaves no group open.
  Form form(std::string_view root, std::string_view index, std::string msgid, std::string_view variant);
  // The first form of the last form's group takes `variant` as its plural text.
  void complete_root(std::string variant);
  // The plural text a first form was given since the last call; once.
  std::optional<std::string> take_completion();
  bool has_completion() const { return completion_.has_value(); }
  // Which open group's first form the completion is for: its place among the open groups, in
  // the order they began.
  std::size_t completion_group() const { return current_; }
  // A unit that is no plural form: no group is open.
  void end();

  // The root key of the last form's group while any group is open.
  std::optional<std::string> open_root() const;
  bool any_open() const { return !open_.empty(); }
  // Whether the last form began its group.
  bool opened() const { return opened_; }
  // Whether the group the last form began is the only one open (none was, or it ended those).
  bool restarted() const { return restarted_; }

  // "auto_<n>", n counting from 0.
  std::string next_generated_id();
  // The id next_generated_id() gives next, without taking it.
  std::string peek_generated_id() const;
  std::uint64_t generated() const { return generated_; }
  // How many groups' first forms are remembered.
  std::size_t root_count() const { return roots_.size(); }

 private:
  struct OpenGroup {
    std::string root;
    std::string variant;  // the first form's plural text
  };

  std::unordered_map<std::string, std::string> roots_;  // root key -> its first form's msgid
  std::vector<OpenGroup> open_;                        // in the order they began
  std::size_t current_ = 0;                            // the last form's group in open_
  std::optional<std::string> completion_;
  bool opened_ = false;
  bool restarted_ = false;
  std::uint64_t generated_ = 0;
};

}  // namespace varnu::interchange
