#pragma once
// File-to-file conversion of a TMX, XLIFF or PO file into TMX or XLIFF 1.2: the format's record
// source feeds the one TMX and the one XLIFF encoder a unit at a time, each unit built the way the host's
// streaming read builds it and handed to the encoder the way the host's writer binding hands a
// unit record over. Nothing is kept between units beyond the reading's own state (the plural
// groups) and a few dozen records read ahead, so memory stays flat whatever the file's size.
//
// How a unit fills a `tu` or a `trans-unit` is one rule (formats/{tmx,xliff}/unit_fields.hpp)
// that the writer binding (cpp/python/native/xml_writers.cpp) reads over unit records and this
// conversion over core units; the segments' parts are each road's own reading of its units, and
// the tests compare the two roads' bytes on real and constructed files.
//
// A PO file is read by the PO unit stream, each entry's units as the host's streaming read
// builds them; neither writer reads what only the host's reading adds (plural categories, the
// extensions), and its placeholder projection is resolved back into the same texts on writing.
//
// Both read their units' trees from the push parser's events (TMX's record source, XLIFF's
// element source), so no unit is serialised to be parsed again.
//
// Where a unit needs what only the host's reading can build (the element road), or a limit of
// this road is passed, the conversion declines: the caller discards what was written and runs
// its ordinary road, which writes what this road would have written. An XLIFF file the event
// reader refuses is declined too: the ordinary road's reader reports the fault its own way.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/formats/tmx/units.hpp"
#include "core/interchange/record_reader.hpp"
#include "core/io/sink.hpp"

namespace varnu::convert {

enum class ConversionOutput : std::uint8_t { Tmx, Xliff };

// What the ordinary road's writer takes from the document header, settled by the host.
struct ConversionHeader {
  ConversionOutput output = ConversionOutput::Tmx;
  std::string source_locale;
  std::optional<std::string> target_locale;
  // The TMX header's attributes and properties, in writing order.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::pair<std::string, std::string>> props;
};

// Plural groups one conversion follows before it declines: their first forms are remembered by
// the reading, so an unbounded count would grow with the file.
inline constexpr std::uint64_t kMaxConversionPluralGroups = 1u << 16;

struct ConversionResult {
  bool declined = false;
  std::uint64_t units = 0;
};

// Converts `reader.path` (a TMX file) into `sink`, which is finished on success and aborted
// when the conversion declines or fails. Reader and encoder errors propagate.
ConversionResult convert_tmx(const interchange::ReaderOptions& reader, const tmx::UnitOptions& units,
                             const ConversionHeader& header, io::Sink& sink);

// The same for an XLIFF file: `version` is the file's, `target_locale` the document's, as the
// host's reading gives them to the XLIFF unit builder. With `split_locales` (the document's
// target locales, where it selects none of them), XLIFF is written one file element per target
// locale, those first, as a document split per target locale is written.
ConversionResult convert_xliff(const interchange::ReaderOptions& reader, const std::string& version,
                               const std::optional<std::string>& target_locale, const ConversionHeader& header,
                               io::Sink& sink, const std::vector<std::string>& split_locales = {});

// The same for a PO file, its units read in the PO reading `mode` ("auto", "source",
// "gettext"); `temporary_root` holds the unit ids of a large catalogue. A unit with a character
// XML cannot carry declines: the ordinary road reports it its own way.
ConversionResult convert_po(const std::string& path, const std::string& mode, const std::string& temporary_root,
                            const ConversionHeader& header, io::Sink& sink);

}  // namespace varnu::convert
