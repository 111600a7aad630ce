#pragma once
// The TMX record source: a streaming pass over libxml2's push parser (its events, no tree) that
// holds one `tu` at a time. A unit whose every part fits a simple record (plain segment texts, a
// `tuid`) becomes one; any other unit is complex and carries its `tu` element re-serialised, for
// the Python element reader, or, once elements are kept, the element's tree alone. The parser runs with network access off, entities left unexpanded, no DTD
// loaded and libxml2's default size and depth limits.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/interchange/record_reader.hpp"
#include "core/text/locales.hpp"

namespace varnu::tmx {

// Malformed or refused input. The message names the file; where() is where the parser stopped,
// when it says.
class TmxError : public varnu::Error {
 public:
  using varnu::Error::Error;
};

// The reader's locale rules are the shared ones.
using locales::base_language;
using locales::canonical_locale;

// `options.mode` is "full", "text" or "text_status".
std::unique_ptr<interchange::RecordSource> open_record_source(const interchange::ReaderOptions& options);

}  // namespace varnu::tmx
