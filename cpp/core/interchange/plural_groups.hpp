#pragma once
// The state one reading of an interchange file keeps across its units: the gettext plural groups
// (forms of one message travel as separate units, linked to the group's first form by a root
// key) and the count of unit ids made for units that name none. Every road that reads units of
// the file (a native builder, the host's element road) asks this one object, so that a unit read
// by either continues where the other stopped.
//
// The protocol, per unit: a plural form calls form(); when it says so, complete_root() gives the
// open group's first form its plural text. A unit that is no plural form calls end(). Whoever
// holds the group's first form back (until the group ends) takes the completion with
// take_completion() and applies it there. A unit without an id of its own takes
// next_generated_id().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varnu::interchange {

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
  // The open group's first form takes `variant` as its plural text.
  void complete_root(std::string variant);
  // The plural text the open group's first form was given since the last call; once.
  std::optional<std::string> take_completion();
  bool has_completion() const { return completion_.has_value(); }
  // A unit that is no plural form: no group is open.
  void end();

  const std::optional<std::string>& open_root() const { return open_; }
  // Whether the last form began its group.
  bool opened() const { return opened_; }

  // "auto_<n>", n counting from 0.
  std::string next_generated_id();
  // The id next_generated_id() gives next, without taking it.
  std::string peek_generated_id() const;
  std::uint64_t generated() const { return generated_; }
  // How many groups' first forms are remembered.
  std::size_t root_count() const { return roots_.size(); }

 private:
  std::unordered_map<std::string, std::string> roots_;  // root key -> its first form's msgid
  std::optional<std::string> open_;
  std::string open_variant_;
  std::optional<std::string> completion_;
  bool opened_ = false;
  std::uint64_t generated_ = 0;
};

}  // namespace varnu::interchange
