#pragma once
// Placeholder projection of one text into inline codes, on plain structs: whether and how a text
// is projected, where each placeholder code goes in its part list, and each code's id, position
// and order. The bindings read a unit's texts and part lists into these structs, scan them
// without the interpreter, and build the document model's records from the result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/placeholders/placeholders.hpp"
#include "core/text/utf8.hpp"

namespace varnu::placeholders {

// How one text is projected.
enum class ProjectionMode : std::uint8_t {
  None,   // left as it is
  Whole,  // a text without a part list: placeholders anywhere in it
  Runs,   // a part list that spells its text: placeholders inside its text runs only
};

// A text without a part list is projected whole when runtime placeholders are on and no codes are
// recorded beside it (such codes are not part of the text: rendering ignores them while the list
// stays empty, but would refuse them as unreferenced beside new parts). A part list is projected
// inside its runs when inline placeholders are on and it spells its text (`spelled`).
ProjectionMode projection_mode(bool has_parts, bool map_has_entries, bool spelled, bool runtime,
                               bool inline_) noexcept;

// One element of a part list.
struct PartInput {
  bool code = false;         // a code part; otherwise a text run
  std::string_view text;     // a text run's value, UTF-8
  std::size_t position = 0;  // where the part starts in the text, in code points
};

struct TextInput {
  ProjectionMode mode = ProjectionMode::None;
  std::string_view text;         // the whole text, UTF-8 (Whole)
  std::vector<PartInput> parts;  // the part list (Runs)
};

// One placeholder code of the projected text.
struct ProjectedCode {
  std::string id;
  Occurrence occurrence;     // offsets into `token`'s run
  std::string_view token;    // the placeholder as written
  std::size_t position = 0;  // where it stands in the text, in code points
  std::size_t order = 0;     // among the code parts of the new list
};

// One element of the projected part list.
struct ProjectedPart {
  enum class Kind : std::uint8_t { Text, Code, Kept };
  Kind kind = Kind::Text;
  std::string_view text;  // Text: a new run
  std::size_t index = 0;  // Code: into `codes`; Kept: the old part's index
  std::size_t order = 0;  // Code and kept code parts: order among the code parts
};

// Code points from `from` to `to` (byte offsets) of a UTF-8 text: continuation bytes are skipped.
inline std::size_t code_points_between(std::string_view text, std::size_t from, std::size_t to) noexcept {
  return utf8::count_code_points(text.substr(from, to - from));
}

// Appends the id of the code at `index` (from 0) among a text's new codes: `prefix`, then the
// code's number from 1.
void append_code_id(std::string& out, std::string_view prefix, std::size_t index);

// The new parts of one text run that starts at code point `position` of its text, in order:
// `on_text(run)` for each text run between the placeholders `found` (top-level, in text order,
// offsets into `text`), `on_code(occurrence, token, position)` for each placeholder, with its
// position in the text in code points.
template <class OnText, class OnCode>
void visit_run(std::string_view text, std::size_t position, const std::vector<Occurrence>& found,
               OnText&& on_text, OnCode&& on_code) {
  std::size_t at = 0;
  // Code points are counted once along the run, not from its start for every code.
  std::size_t counted_to = 0, counted = 0;
  for (const Occurrence& o : found) {
    if (o.start > at) on_text(text.substr(at, o.start - at));
    counted += code_points_between(text, counted_to, o.start);
    counted_to = o.start;
    on_code(o, text.substr(o.start, o.end - o.start), position + counted);
    at = o.end;
  }
  if (at < text.size()) on_text(text.substr(at));
}

class TextProjection {
 public:
  // Finds the text's placeholders; true when there is at least one. Raises PlaceholderError as
  // detection does. Works on the input only: no interpreter needed.
  bool scan(const TextInput& input, const Detector& detector);
  bool found() const noexcept;
  // Back to a projection of nothing found, its buffers kept for the next scan.
  void forget() noexcept;

  // Lays out the projected part list. `taken` holds the ids already in the text's tag map; the
  // new codes get ids under a prefix none of them uses.
  void lay_out(const TextInput& input, const std::vector<std::string_view>& taken);

  // The parts of a text projected whole (ProjectionMode::Whole, `text` its input), as visit_run
  // tells them, without laying them out: the order of each code is its index, and its id is
  // made by append_code_id under the prefix whole_prefix() gives. The same parts lay_out lays
  // out with no ids taken.
  template <class OnText, class OnCode>
  void visit_whole(std::string_view text, OnText&& on_text, OnCode&& on_code) const {
    if (runs_used_ > 0) visit_run(text, 0, runs_.front(), on_text, on_code);
  }
  // The id prefix of the new codes of a text projected whole with no ids taken.
  std::string whole_prefix() const;

  std::string prefix;
  std::vector<ProjectedPart> parts;
  std::vector<ProjectedCode> codes;

 private:
  // Top-level placeholders of each run, in order: the first runs_used_; those beyond keep their
  // room for the next scan.
  std::vector<std::vector<Occurrence>> runs_;
  std::size_t runs_used_ = 0;
};

// The id prefix of `count` new codes: "ph", else "ph1_", "ph2_" ..., the first under which none
// of ids 1..count is taken. One pass over the taken ids.
std::string free_code_prefix(const std::vector<std::string_view>& taken, std::size_t count);

}  // namespace varnu::placeholders
