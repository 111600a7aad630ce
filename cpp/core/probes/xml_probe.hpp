#pragma once
// Start elements of an XML document, in document order, as libxml2's event parser reports
// them (network access, entity substitution and DTD loading off).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/probes/byte_input.hpp"

namespace varnu::probes {

// The markup scan of core/xml/markup_limits.hpp hands the parser no tag beyond these limits.
// Detection only needs the first elements, so it allows less than the readers do.
inline constexpr std::size_t kXmlScanMaxAttributesPerTag = 512;
inline constexpr std::size_t kXmlScanMaxNamespacesInScope = 512;

enum class XmlScanEnd {
  Stopped,        // the callback asked to stop
  Finished,       // the document ended well-formed
  NotWellFormed,  // a syntax error ended the scan; elements before it were reported
  OverLimit,      // a tag beyond the limits above ended the scan; elements before it were reported
};

// `on_start` receives each element's name: its local name, or "prefix:local" when the prefix
// is bound to no namespace. Returning true stops the scan. Throws OsError from the input.
using StartElementCallback = std::function<bool(std::string_view name)>;
XmlScanEnd scan_xml_start_elements(ByteInput& input, const StartElementCallback& on_start);

}  // namespace varnu::probes
