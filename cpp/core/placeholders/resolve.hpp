#pragma once
// Export of projected placeholders: a part list's placeholder codes dissolved back into its
// text, and the literal markup a placeholder code carries. On plain structs; the bindings read a
// unit's part lists into them and rebuild the records from the result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnu::placeholders {

// One element of a part list, as export sees it.
struct ExportPart {
  enum class Kind : std::uint8_t {
    Text,         // a text run; `text` is its value
    Placeholder,  // a placeholder code; `text` is its token (empty when it records none)
    Code,         // any other code part
    Other,        // anything else in the list
  };
  Kind kind = Kind::Other;
  std::string_view text;
};

struct DissolvedPart {
  bool merged = false;  // a new text run: `text`; else the old part `index`, kept
  std::string text;
  std::size_t index = 0;
  std::size_t order = 0;  // kept code parts: order among the code parts
};

// Each run of text parts and placeholder codes becomes one text run (the tokens in their places);
// every other part is kept, and the kept code parts are numbered in list order.
std::vector<DissolvedPart> dissolve_placeholders(const std::vector<ExportPart>& parts);

// The recorded markup of a placeholder code whose token is `token`: the token under the content
// model's markup escape, so that a renderer writing recorded markup writes the token as text.
std::string literal_markup(std::string_view token);

}  // namespace varnu::placeholders
