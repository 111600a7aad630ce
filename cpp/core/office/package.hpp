#pragma once
// An Office package opened for reading: the directory checks that run before any part is
// inflated, the kind of package, the parts that carry text, and the bounded, hardened read of
// one XML part. Everything a package fault reports is a Fault with its kind, so that the host
// raises the matching error and formats names the way its users see them.

#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/zip/archive.hpp"

namespace varnu::office {

inline constexpr std::string_view kContentTypes = "[Content_Types].xml";
inline constexpr std::string_view kMacroPackageError = "Macro-enabled Office packages are not supported";
inline constexpr std::string_view kDocxMainType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
inline constexpr std::string_view kPptxMainType =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";
inline constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view kPresentationNs = "http://schemas.openxmlformats.org/presentationml/2006/main";
inline constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kOfficeRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

enum class FaultKind : std::uint8_t {
  Package,      // unsafe, oversized or malformed
  Unsupported,  // encrypted, macro-enabled, wrong or unknown kind
  UnsafeName,   // `detail` is the entry's name; the host quotes it
  Reinsertion,  // a translation limit or policy, or a rewritten part's size
  Archive,      // not a readable ZIP archive (`detail` empty) or a member that cannot be read
                // (`detail` its name); the host names the caller's file, the text says why
};

// The kind's name for the host: "package", "unsupported", "unsafe_name", "reinsertion", "archive".
const char* fault_kind_name(FaultKind kind) noexcept;

// The Fault of a ZIP layer error met while reading `member` ("" for the archive itself); an error
// of the operating system is passed on as it is.
[[noreturn]] void rethrow_archive_fault(const varnu::Error& e, std::string member = {});

class Fault : public varnu::Error {
 public:
  Fault(FaultKind kind, std::string message, std::string detail = {})
      : varnu::Error(ErrorCode::Caller, message), kind_(kind), text_(std::move(message)),
        detail_(std::move(detail)) {}
  FaultKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  FaultKind kind_;
  std::string text_;
  std::string detail_;
};

struct Limits {
  std::uint64_t max_unit_bytes = 8388608;
  std::uint64_t max_zip_entries = 10000;
  std::uint64_t max_compressed_bytes = 1073741824;
  std::uint64_t max_uncompressed_bytes = 4294967296ull;
  double max_compression_ratio = 100.0;
};

// The normal form of an entry name, or "" when the name is unsafe.
std::string normalize_part_name(std::string_view name);
bool is_vba_project_part(std::string_view name);
bool is_macro_content_type(std::string_view content_type);
// A relationship target as a package name; a target that climbs above the root is a Fault.
std::string resolve_relationship_target(std::string_view source_part, std::string_view target);
std::string relationship_part(std::string_view source_part);

// The local name of a node's tag: what follows the first "}" of the "{ns}name" form, which for a
// libxml2 node is its name alone.
inline std::string_view local_name(const xmlNode* n) {
  return n->name == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(n->name));
}
inline bool is_element(const xmlNode* n) { return n->type == XML_ELEMENT_NODE; }
// Elements, comments, processing instructions and entity references are the nodes that take a
// place in node counts; text never does.
inline bool is_counted_node(const xmlNode* n) {
  return n->type == XML_ELEMENT_NODE || n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE ||
         n->type == XML_ENTITY_REF_NODE;
}
bool has_name(const xmlNode* n, std::string_view ns, std::string_view local);
// The attribute without a namespace, or nullptr.
const xmlChar* plain_attribute(const xmlNode* n, std::string_view name);

// The next counted node after `n` in document order below `root`, never entering an entity
// reference (its children belong to the declaration). No recursion.
const xmlNode* next_node(const xmlNode* n, const xmlNode* root, bool enter = true);

struct XmlDocFree {
  void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// Parses one part: the markup scan first, then libxml2 with no entity substitution, no network,
// no huge mode and no recovery. Any failure is "Malformed XML in Office part <part>".
XmlDoc parse_part(std::string_view data, std::string_view part);

class Package {
 public:
  Package(const std::string& path, const Limits& limits);
  void close() noexcept { archive_.close(); }
  bool is_open() const noexcept { return archive_.is_open(); }

  // The directory checks; returns the package names (each its own normal form).
  const std::vector<std::string>& preflight();
  // "docx", "pptx", "xlsx" or "idml"; only after preflight.
  std::string detect();
  bool has(std::string_view name) const { return index_.count(std::string(name)) != 0; }

  // The part's bytes, at most max_unit_bytes of them.
  std::string read_part(std::string_view part);
  XmlDoc read_xml(std::string_view part) { return parse_part(read_part(part), part); }

  std::vector<std::string> docx_parts(bool headers_footers, bool comments) const;
  // Relationship id to raw target, External ones left out.
  std::unordered_map<std::string, std::string> read_relationships(std::string_view part);

  const Limits& limits() const noexcept { return limits_; }
  const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  Limits limits_;  // checked first, before the archive is opened
  zip::Archive archive_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint64_t> index_;
  bool checked_ = false;
};

}  // namespace varnu::office
