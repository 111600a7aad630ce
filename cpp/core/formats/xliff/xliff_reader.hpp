#pragma once
// The XLIFF record source (versions 1.2, 2.0 and 2.1): a streaming pass over libxml2's text
// reader, or its push parser's events, that holds one unit at a time. An XLIFF 1.2 `trans-unit` or one `segment` of an XLIFF
// 2.x `unit` becomes a simple record when its texts, status, identity keys and notes say all the
// unit holds; anything more (inline markup, other children, context data, membership of a
// gettext plural group) makes it complex, carrying its element re-serialised for the Python
// element reader. A gettext plural group is read whole before any of its forms is handed out.

#include <memory>
#include <stdexcept>
#include <string>

#include "core/interchange/record_reader.hpp"

namespace varnu::xliff {

// Malformed or refused input. The message names the file; where() is where the parser stopped,
// when it says.
class XliffError : public varnu::Error {
 public:
  using varnu::Error::Error;
};

// The prefix of the extension keys that carry a 2.x unit's notes, numbered from 0 in order.
inline constexpr const char* kNoteKeyPrefix = "__varnu_native_xliff_unit_note.";

std::unique_ptr<interchange::RecordSource> open_record_source(const interchange::ReaderOptions& options);

// The same records over the event reader, every complex one carrying its element (never its
// markup): for readers of trees, such as the file-to-file conversion.
std::unique_ptr<interchange::RecordSource> open_element_source(const interchange::ReaderOptions& options);

// The event reader's records, every complex one carrying its element, until the event reader
// refuses the file; then the record reader's, from the same place on (its error, if it has one):
// for a streamed read that takes the whole read's reader without giving up its errors.
std::unique_ptr<interchange::RecordSource> open_events_first_source(const interchange::ReaderOptions& options);

// The markup the record source gives a complex record, made from the element the event source
// gives the same record: for readers of markup fed from the event source.
std::string element_markup(const _xmlDoc& element);

}  // namespace varnu::xliff
