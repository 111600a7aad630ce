#pragma once
// TMX regeneration: the original streamed through the XML rewriter, each `tu` a record. The
// record's unit id follows the reader's rule; the languages of its variants go to the lookup,
// which says, per variant, which text replaces its segment. A replaced `seg` holds plain text:
// its inline codes go, its attributes and the text after it stay.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/io/sink.hpp"

namespace varnu::tmx {

class RegenLookup {
 public:
  virtual ~RegenLookup() = default;
  // For the unit `unit_id` and the language of each `tuv` child in order (xml:lang, else lang,
  // else ""): the text of each variant's new segment, or nullopt to keep it. Returns false (and
  // may leave `out` as it is) when the whole unit stays.
  virtual bool replacements(const std::string& unit_id, const std::vector<std::string>& languages,
                            std::vector<std::optional<std::string>>& out) = 0;
};

void regenerate(const std::string& source_path, const std::string& label, varnu::io::Sink& sink, RegenLookup& lookup,
                const std::function<void()>& poll);

}  // namespace varnu::tmx
