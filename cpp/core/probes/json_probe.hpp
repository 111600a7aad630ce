#pragma once
// Whether a JSON text is a native JSON document: a top-level object with a string
// "source_locale" and a "data" object that is empty or whose first unit has a string "source".
//
// The probe tokenizes the text itself, holds one decoded chunk and at most one short string,
// never builds values, and stops at the first decisive point. Any syntax error, decoding error
// or read error answers false.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnu::probes {

inline constexpr std::size_t kJsonProbeChunkChars = 8192;
inline constexpr std::size_t kJsonProbeCaptureChars = 256;
inline constexpr int kJsonProbeMaxDepth = 128;

// The text is UTF-8 with an optional byte-order mark, read with universal newlines.
bool is_native_json_document(std::string_view data);
bool path_is_native_json_document(const std::string& path);

}  // namespace varnu::probes
