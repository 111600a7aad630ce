#pragma once
// The DOCX part rewrite without a tree: one forward pass over the part's bytes that copies what
// no translation touches verbatim (an element with nothing between its tags becomes one
// empty-element tag, as the serialiser writes it) and rewrites only the paragraphs that get one.
// A paragraph is
// read into a small node list of its own and changed exactly as the tree rewriter changes it
// (same walk, same ids, same reuse of text, tab and break elements), then written back the way
// the tree serialiser writes changed nodes. The pass accepts only markup it can prove
// well-formed and simple; anything else (a document type, an unusual declaration, a name
// outside ASCII, a description to translate, a bound the estimate cannot settle) is handed
// back untouched for the tree road, which then decides, so both roads refuse the same parts.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/office/docx.hpp"
#include "core/office/reinsert.hpp"

namespace varnu::office {

// Decodes one code point of UTF-8 at `at`, moving past it; -1 for a broken sequence.
std::int64_t next_code_point(std::string_view s, std::size_t& at);
// The most bytes the serialiser may need for `text` (escapes in text or in an attribute value).
std::uint64_t escaped_upper_bytes(std::string_view text, bool attribute);
// An upper bound of the serialised size of the document parsed from `xml`, or UINT64_MAX when
// its encoding may take more room in UTF-8.
std::uint64_t serialized_ceiling(std::string_view xml);
// How much writing `replacement` into a DOCX paragraph can lengthen the part: `removed` bytes of
// its own texts go, `prefix` is its prefix with the colon (0 without one).
std::uint64_t docx_paragraph_growth(std::uint64_t removed, bool has_texts, std::uint64_t prefix,
                                    std::string_view replacement);

struct StreamedPart {
  enum class Outcome : std::uint8_t { TreeRoad, Unchanged, Rewritten };
  Outcome outcome = Outcome::TreeRoad;
  std::string bytes;                // Rewritten: the new part
  std::vector<std::string> taken;   // the unit ids written, in document order
  std::vector<Warning> warnings;    // missing translations, in document order
  std::string refusal;              // the missing-translation error the policy raises, if any
};

using Lookup = std::function<bool(std::string_view unit_id, std::string& out)>;

// Reads nothing but `lookup`; the caller marks what was taken once the outcome is known.
StreamedPart stream_docx_part(std::string_view xml, std::string_view part, const Lookup& lookup,
                              const ReinsertOptions& options, const Poll& poll);

// The reading road of the same pass: the part's units exactly as extract_docx_part reads them
// from the tree, without building one. False, with `out` untouched, where the pass cannot decide
// (the tree then does); a paragraph past the length bound is the tree's error.
bool scan_docx_part(std::string_view xml, std::string_view part, std::uint64_t max_text_unit_chars,
                    bool include_alt_text, std::vector<UnitRecord>& out);
// One DOCX part's units by either road; `tree`, when given, takes the tree if one was built.
std::vector<UnitRecord> read_docx_part(Package& package, std::string_view part, std::uint64_t max_text_unit_chars,
                                       bool include_alt_text, XmlDoc* tree = nullptr);

}  // namespace varnu::office
