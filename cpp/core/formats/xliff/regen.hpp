#pragma once
// XLIFF regeneration: the original streamed through the XML rewriter, each `trans-unit` a
// record. The rewriter follows the `file` elements (their order and `target-language`), gives
// each unit its id by the reader's rule (its `id`, else the index of its file) and asks the
// lookup for the unit's new target; the first `target` child is rebuilt (created after the
// `source` when missing, in the unit's own namespace), everything else stays.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/io/sink.hpp"

namespace varnu::xliff {

// An inline code of a new target. `name` as the code recorded it ("bpt", "x:bpt" or
// "{namespace}bpt"); empty for the placeholder element "ph" in the unit's namespace.
struct TargetCode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::optional<std::string> text;
};

struct TargetPiece {
  // A code stands alone; an opening code starts an element that holds the pieces up to its
  // closing code (pairs nest as their codes do).
  enum class Role : std::uint8_t { Code, Open, Close };
  bool is_code = false;
  Role role = Role::Code;
  std::string text;  // a text piece
  TargetCode code;
};

// Opening codes nested deeper than this in one target are refused: the parser reads no deeper.
inline constexpr std::size_t kMaxTargetCodeDepth = 256;

struct TargetContent {
  std::string text;           // the whole target when there are no pieces
  bool has_pieces = false;    // pieces given (maybe none left after dropping unknown codes)
  std::vector<TargetPiece> pieces;
};

// The text of the unit's `source` as the reader takes it (its own text and the text inside
// container codes, never the content of a code element), worked out when asked; nullopt for a
// unit without a `source`.
using SourceText = std::function<std::optional<std::string>()>;

class RegenLookup {
 public:
  virtual ~RegenLookup() = default;
  // The new content of the target of unit `unit_id` in a file whose target-language is
  // `file_language`; false keeps the unit as it is. `source` gives the record's source text,
  // for a lookup that checks the unit is the record's.
  virtual bool target(const std::string& unit_id, const std::optional<std::string>& file_language,
                      const SourceText& source, TargetContent& out) = 0;
};

void regenerate(const std::string& source_path, const std::string& label, varnu::io::Sink& sink, RegenLookup& lookup,
                const std::function<void()>& poll);

}  // namespace varnu::xliff
