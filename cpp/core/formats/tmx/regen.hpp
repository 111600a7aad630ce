#pragma once
// TMX regeneration: the original streamed through the XML rewriter, each `tu` a record. The
// record's unit id follows the reader's rule; the languages of its variants go to the lookup,
// which says, per variant, which text replaces its segment. A replaced `seg` holds the new text,
// with its inline codes written by the TMX writer's own segment rules when the lookup gives
// them; its attributes and the text after it stay. A segment whose text already reads as the
// new one is left as it was. A translation into a locale the unit has no variant in yet gets a
// new `tuv` after the last one, indented as that one is.

#include <list>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/formats/tmx/writer.hpp"
#include "core/io/sink.hpp"

namespace varnu::tmx {

struct Replacement {
  std::string text;
  // The segment written in place of the text, its views into `storage`.
  bool has_segment = false;
  tmx::Segment segment;
  std::list<std::string> storage;  // allocates nothing until a text is kept

  std::string_view keep(std::string value) { return storage.emplace_back(std::move(value)); }
};

// A variant the unit is given: its xml:lang and its segment.
struct NewVariant {
  std::string language;
  Replacement replacement;
};

using SegmentText = std::function<std::optional<std::string>(std::size_t)>;

class RegenLookup {
 public:
  virtual ~RegenLookup() = default;
  // For the unit `unit_id` (`made_up` when the `tu` has no id of its own and the reader's rule
  // made one up) and the language of each `tuv` child in order (xml:lang, else lang, else ""):
  // the new segment of each variant, or nullopt to keep it. Returns false (and may leave `out`
  // as it is) when the whole unit stays.
  // `segment_text(v)` gives the text of variant v's segment as the reader takes it (nullopt
  // for a variant without one), for a lookup that checks the unit is the record's.
  // `added` (empty on entry) takes the variants to append, in order.
  virtual bool replacements(const std::string& unit_id, bool made_up, const std::vector<std::string>& languages,
                            const SegmentText& segment_text, std::vector<std::optional<Replacement>>& out,
                            std::vector<NewVariant>& added) = 0;
};

void regenerate(const std::string& source_path, const std::string& label, varnu::io::Sink& sink, RegenLookup& lookup,
                const std::function<void()>& poll);

}  // namespace varnu::tmx
