// The record source of every format the record readers read, one row per format.
//
// To add a format: declare its factory in the format's own header under core/formats/<format>/,
// include that header below and add one row. Rows are kept in alphabetical order of the format
// name. A source never registers itself: the core is a static library, and the linker drops an
// object file that nothing refers to, together with anything it would have registered.

#include "core/formats/tmx/tmx_reader.hpp"
#include "core/formats/xliff/xliff_reader.hpp"
#include "core/interchange/record_reader.hpp"

namespace varnu::interchange {

namespace {

// The list ends with an empty row so that it is never empty; record_sources() leaves it out.
constexpr RecordSourceEntry kRecordSources[] = {
    {"tmx", &tmx::open_record_source},
    {"xliff", &xliff::open_record_source},
    {},
};

}  // namespace

std::span<const RecordSourceEntry> record_sources() noexcept {
  return std::span<const RecordSourceEntry>(kRecordSources).first(std::size(kRecordSources) - 1);
}

}  // namespace varnu::interchange
