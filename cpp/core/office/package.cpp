/*
 * Opens an Office package, vets its directory and serves its XML parts as bounded bytes or parsed
 * libxml2 trees. A Package is built from a path and limits, then preflight() must succeed before
 * anything is read: it fills the name list and the name-to-index map that has(), read_part(),
 * detect() and docx_parts() rely on. Path helpers turn entry names and relationship targets into
 * one normal form, so a name can be compared as plain text. Tree helpers read names and attributes
 * and walk nodes without recursion. ZIP layer errors are turned into a Fault with a kind, except
 * operating system errors, which pass through.
 */
#include "core/office/package.hpp"

#include <libxml/parser.h>

#include <algorithm>
#include <cmath>

#include "core/xml/markup_limits.hpp"

namespace varnu::office {

namespace {

// No letter outside ASCII folds into the letters of the two markers, so ASCII folding decides
// exactly what full case folding would.
std::string ascii_fold(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// "/"-separated normalisation: empty and "." components dropped, ".." removing the one before
// it unless there is none (or it is ".." itself); an empty result is ".".
std::string normalize_path(std::string_view path) {
  // Works as a stack of components: "a/./b//../c" keeps a and b, drops b at "..", then adds c,
  // giving "a/c". A ".." with nothing to remove is kept, so "../x" stays "../x" and callers can
  // see that the path climbs out.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The bound includes path.size() so that an empty path or a trailing "/" yields one last empty
  // component, which is dropped; start then becomes size + 1 and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view c = path.substr(start, end - start);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else
        kept.push_back(c);
    } else {
      kept.push_back(c);
    }
    start = end + 1;
  }
  if (kept.empty()) return ".";
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out.append(kept[i]);
  }
  return out;
}

[[noreturn]] void package_fault(std::string message) { throw Fault(FaultKind::Package, std::move(message)); }
[[noreturn]] void unsupported(std::string message) { throw Fault(FaultKind::Unsupported, std::move(message)); }

// Copies the value at once, because plain_attribute may return a buffer that its next call
// overwrites. A missing attribute and an empty one both come back as "".
std::string attr_text(const xmlNode* n, std::string_view name) {
  const xmlChar* v = plain_attribute(n, name);
  return v == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(v));
}

}  // namespace

// Returns the cleaned name rather than refusing every untidy one: "a/../b" gives "b". Callers that
// want only names already in normal form compare the result with the input, as preflight does.
std::string normalize_part_name(std::string_view name) {
  if (!name.empty() && name.front() == '/') return "";
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return "";
  std::string out = normalize_path(name);
  // Unremoved ".." components can only stand at the front after normalisation, so testing the
  // start is enough. The slash in "../" matters: a name such as "..a" is an ordinary name and
  // passes.
  if (out.empty() || out == "." || out == ".." || out.rfind("../", 0) == 0) return "";
  return out;
}

// Only the last component counts, so the part is recognised in any folder and in any ASCII letter
// case.
bool is_vba_project_part(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return ascii_fold(last) == "vbaproject.bin";
}

bool is_macro_content_type(std::string_view content_type) {
  const std::string folded = ascii_fold(content_type);
  return folded.find("macroenabled") != std::string::npos || folded.find("vbaproject") != std::string::npos;
}

// A relative target is joined to the folder of the source part: "word/document.xml" with
// "../customXml/item1.xml" gives "customXml/item1.xml". A source at the package root adds no
// folder.
std::string resolve_relationship_target(std::string_view source_part, std::string_view target) {
  std::string joined;
  const bool absolute = !target.empty() && target.front() == '/';
  if (absolute) {
    // From the package root, taken as written; climbing above the root is refused as it is
    // from a part's folder.
    const std::size_t first = target.find_first_not_of('/');
    if (first == std::string_view::npos) return std::string();
    joined.assign(target.substr(first));
  } else {
    const std::size_t slash = source_part.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
      joined.assign(source_part.substr(0, slash));
      joined += '/';
    }
    joined.append(target);
  }
  // Normalised for both kinds of target, since this is what reveals a climb above the root. For an
  // absolute target the result serves that check alone, and the text without its leading slashes
  // is returned: "/word/./a.xml" gives "word/./a.xml".
  std::string out = normalize_path(joined);
  if (out == ".." || out.rfind("../", 0) == 0)
    package_fault("Relationship target escapes package: " + std::string(target));
  return absolute ? joined : out;
}

// "word/document.xml" gives "word/_rels/document.xml.rels". An empty source gives "_rels/.rels",
// the relationships of the package itself.
std::string relationship_part(std::string_view source_part) {
  const std::size_t slash = source_part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(source_part) + ".rels";
  return std::string(source_part.substr(0, slash)) + "/_rels/" + std::string(source_part.substr(slash + 1)) +
         ".rels";
}

// An empty `ns` matches an element that has no namespace; it is not a wildcard.
bool has_name(const xmlNode* n, std::string_view ns, std::string_view local) {
  if (n->type != XML_ELEMENT_NODE || local_name(n) != local) return false;
  if (n->ns == nullptr || n->ns->href == nullptr) return ns.empty();
  return std::string_view(reinterpret_cast<const char*>(n->ns->href)) == ns;
}

// The result is borrowed: it points into the tree or into a buffer of this thread, so copy it
// before the next call or before the document is freed. An attribute that is present but empty
// yields "", while nullptr means it is absent.
const xmlChar* plain_attribute(const xmlNode* n, std::string_view name) {
  if (n->type != XML_ELEMENT_NODE) return nullptr;
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    if (a->ns != nullptr) continue;
    if (std::string_view(reinterpret_cast<const char*>(a->name)) != name) continue;
    // An attribute's value is one text child, or several where references split it; the
    // parser has already replaced the predefined and character references.
    if (a->children != nullptr && a->children->next == nullptr && a->children->type == XML_TEXT_NODE)
      return a->children->content;
    // Kept per thread so that the returned pointer outlives the call; the next value that has to
    // be joined on this thread replaces it.
    thread_local std::string joined;
    joined.clear();
    for (const xmlNode* c = a->children; c != nullptr; c = c->next)
      if (c->content != nullptr) joined.append(reinterpret_cast<const char*>(c->content));
    return reinterpret_cast<const xmlChar*>(joined.c_str());
  }
  return nullptr;
}

// `n` must be `root` or lie below it, or the climb through parents would run past the top. Passing
// `enter` as false skips the subtree of `n`; with `n` equal to `root` that ends the walk at once.
const xmlNode* next_node(const xmlNode* n, const xmlNode* root, bool enter) {
  while (true) {
    if (enter && n->type == XML_ELEMENT_NODE && n->children != nullptr) {
      n = n->children;
    } else {
      while (n != root && n->next == nullptr) n = n->parent;
      if (n == root) return nullptr;
      n = n->next;
    }
    enter = true;
    if (is_counted_node(n)) return n;
    // Text and the like take no place: step over them without entering.
    enter = false;
  }
}

XmlDoc parse_part(std::string_view data, std::string_view part) {
  const std::string malformed = "Malformed XML in Office part " + std::string(part);
  xml::MarkupLimits scan;
  if (scan.admit(data) != data.size() || scan.over()) package_fault(malformed);
  // xmlCtxtReadMemory takes its length as an int, so a larger size must be refused before the cast
  // below.
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) package_fault(malformed);
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr) throw std::bad_alloc();
  xmlDoc* doc = xmlCtxtReadMemory(ctxt, data.data(), static_cast<int>(data.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT);
  // A declared entity stays a reference node that no text rule reads past, so text after it
  // would be neither read nor replaced: a part that declares any is refused, as an external
  // subset (whose entities are never loaded) is.
  const xmlDtd* dtd = doc == nullptr ? nullptr : doc->intSubset;
  // The DTD belongs to the document, so this is worked out before the document can be freed.
  const bool declares = dtd != nullptr && (dtd->entities != nullptr || dtd->pentities != nullptr ||
                                           dtd->ExternalID != nullptr || dtd->SystemID != nullptr);
  // wellFormed lives in the parser context and has to be read before the context is freed. The
  // document is separate and outlives it.
  const bool ok = doc != nullptr && ctxt->wellFormed && !declares && xmlDocGetRootElement(doc) != nullptr;
  xmlFreeParserCtxt(ctxt);
  if (!ok) {
    if (doc != nullptr) xmlFreeDoc(doc);
    package_fault(malformed);
  }
  return XmlDoc(doc);
}

const char* fault_kind_name(FaultKind kind) noexcept {
  switch (kind) {
    case FaultKind::Package: return "package";
    case FaultKind::Unsupported: return "unsupported";
    case FaultKind::UnsafeName: return "unsafe_name";
    case FaultKind::Reinsertion: return "reinsertion";
    case FaultKind::Archive: return "archive";
  }
  return "package";
}

// Call this only from inside a catch block: the bare `throw` passes on the exception being
// handled, with its real type, and would terminate the program if there were none.
void rethrow_archive_fault(const varnu::Error& e, std::string member) {
  if (e.code() == ErrorCode::Os) throw;
  // The reason alone: the file the engine opened may be a temporary copy the caller never saw.
  const varnu::Message& pieces = e.message();
  // Keeps what follows the last path piece. With the pieces "cannot read ", a path and ": bad
  // header", `from` is 2 and the reason becomes "bad header". With no path piece the whole message
  // is used.
  std::size_t from = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].is_path) from = i + 1;
  std::string reason;
  if (from == 0) {
    reason = e.what();
  } else {
    for (std::size_t i = from; i < pieces.size(); ++i) reason += pieces[i].text;
    if (reason.rfind(": ", 0) == 0) reason.erase(0, 2);
  }
  throw Fault(FaultKind::Archive, reason, std::move(member));
}

namespace {

zip::Archive open_archive(const std::string& path) {
  try {
    return zip::Archive::open_file(path);
  } catch (const zip::ZipError& e) {
    rethrow_archive_fault(e);
  }
}

// A ratio that is no positive finite number would pass every comparison against it unnoticed
// (NaN compares false), so it is refused before the archive is opened.
const Limits& checked_limits(const Limits& limits) {
  if (!(limits.max_compression_ratio > 0.0) || !std::isfinite(limits.max_compression_ratio))
    package_fault("max_compression_ratio must be a positive finite number");
  return limits;
}

}  // namespace

Package::Package(const std::string& path, const Limits& limits)
    : limits_(checked_limits(limits)), archive_(open_archive(path)) {}

const std::vector<std::string>& Package::preflight() {
  // The count is compared before the entries are listed, so an oversized directory is refused
  // without building the vector.
  if (archive_.entry_count() > limits_.max_zip_entries) package_fault("Office package has too many ZIP entries");
  std::vector<zip::Entry> entries;
  try {
    entries = archive_.entries(limits_.max_zip_entries);
  } catch (const zip::ZipError& e) {
    rethrow_archive_fault(e);
  }
  names_.clear();
  index_.clear();
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  for (const auto& e : entries) {
    // A name must equal its own normal form. "word/./a.xml" and a name ending in "/" both differ
    // from theirs, and one with a backslash normalises to "", so all are refused.
    if (normalize_part_name(e.name) != e.name)
      throw Fault(FaultKind::UnsafeName, "Unsafe Office ZIP entry name: ", e.name);
    // Names are unique keys, so a part name can never stand for two entries; the stored index is
    // what read_part later hands to the archive.
    if (!index_.emplace(e.name, e.index).second) package_fault("Duplicate Office ZIP entry: " + e.name);
    names_.push_back(e.name);
    // Saturating: declared sizes are the archive's word, and may be anything.
    compressed = compressed + e.compressed_size < compressed ? UINT64_MAX : compressed + e.compressed_size;
    uncompressed = uncompressed + e.size < uncompressed ? UINT64_MAX : uncompressed + e.size;
    if (compressed > limits_.max_compressed_bytes) package_fault("Office package exceeds max_compressed_bytes");
    if (uncompressed > limits_.max_uncompressed_bytes) package_fault("Office package exceeds max_uncompressed_bytes");
    // Skipping a compressed size of zero avoids a division by zero. At the default limit of 100,
    // 1000 compressed bytes may declare 100000 bytes, but not 100001.
    if (e.compressed_size != 0 &&
        static_cast<double>(e.size) / static_cast<double>(e.compressed_size) > limits_.max_compression_ratio)
      package_fault("Suspicious compression ratio in Office ZIP entry: " + e.name);
    if (e.encrypted) unsupported("Encrypted Office packages are not supported");
    if (is_vba_project_part(e.name)) unsupported(std::string(kMacroPackageError));
  }
  if (!has(kContentTypes)) package_fault("Office package is missing [Content_Types].xml");
  // Set only after every check has passed; read_part refuses to work until then.
  checked_ = true;
  return names_;
}

std::string Package::read_part(std::string_view part) {
  const auto found = index_.find(std::string(part));
  if (!checked_ || found == index_.end()) throw varnu::Error(ErrorCode::State, "Office part is not a package name");
  zip::ReadResult r;
  try {
    // The limit applies to the bytes actually read, whatever size the directory declared. A part
    // that hits it is refused below rather than returned cut short.
    r = archive_.read(found->second, limits_.max_unit_bytes);
  } catch (const zip::ZipError& e) {
    rethrow_archive_fault(e, std::string(part));
  }
  if (r.truncated) package_fault("Office XML part exceeds max_unit_bytes: " + std::string(part));
  // The move is needed because a member of a local object is not moved implicitly on return;
  // without it the whole part would be copied.
  return std::move(r.data);
}

std::string Package::detect() {
  const XmlDoc doc = read_xml(kContentTypes);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  std::unordered_map<std::string, std::string> overrides;
  for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
    if (!is_element(c)) continue;
    const std::string_view local = local_name(c);
    if (local != "Default" && local != "Override") continue;
    const std::string type = attr_text(c, "ContentType");
    // Tested for Default and Override entries alike, so a macro type refuses the package even if
    // no part uses it.
    if (is_macro_content_type(type)) unsupported(std::string(kMacroPackageError));
    if (local == "Override") {
      std::string name = attr_text(c, "PartName");
      // Strips the leading slashes, so "/word/document.xml" becomes "word/document.xml"; a name
      // made only of slashes becomes empty. A repeated name keeps the last type.
      name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
      overrides[name] = type;
    }
  }
  const auto any_type = [&](std::string_view wanted) {
    return std::any_of(overrides.begin(), overrides.end(), [&](const auto& kv) { return kv.second == wanted; });
  };
  // The order decides: a package that fits several kinds gets the first match. A declared main
  // type or the usual part name is enough for the first two kinds, while the later ones go by part
  // names alone.
  if (any_type(kDocxMainType) || has("word/document.xml")) return "docx";
  if (any_type(kPptxMainType) || has("ppt/presentation.xml")) return "pptx";
  if (has("xl/workbook.xml")) return "xlsx";
  if (std::any_of(names_.begin(), names_.end(), [](const std::string& n) { return n.rfind("Stories/", 0) == 0; }))
    return "idml";
  unsupported("Unsupported OOXML package type");
}

std::vector<std::string> Package::docx_parts(bool headers_footers, bool comments) const {
  // The main part heads the list without a check that the package has it; the others are added
  // only when present.
  std::vector<std::string> out{"word/document.xml"};
  if (headers_footers) {
    // Sorted as text, not by number: footers come before headers, and "word/header10.xml" before
    // "word/header2.xml".
    std::vector<std::string> hf;
    for (const auto& n : names_) {
      const bool prefix = n.rfind("word/header", 0) == 0 || n.rfind("word/footer", 0) == 0;
      if (prefix && n.size() >= 4 && n.compare(n.size() - 4, 4, ".xml") == 0) hf.push_back(n);
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(hf.begin(), hf.end());
    out.insert(out.end(), hf.begin(), hf.end());
  }
  if (comments && has("word/comments.xml")) out.emplace_back("word/comments.xml");
  if (has("word/footnotes.xml")) out.emplace_back("word/footnotes.xml");
  if (has("word/endnotes.xml")) out.emplace_back("word/endnotes.xml");
  return out;
}

std::unordered_map<std::string, std::string> Package::read_relationships(std::string_view part) {
  const XmlDoc doc = read_xml(part);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  std::unordered_map<std::string, std::string> out;
  for (const xmlNode* n = root; n != nullptr; n = next_node(n, root)) {
    if (!has_name(n, kRelNs, "Relationship")) continue;
    const std::string id = attr_text(n, "Id");
    const std::string target = attr_text(n, "Target");
    // An entry without an id or a target is skipped, not treated as an error.
    if (id.empty() || target.empty() || attr_text(n, "TargetMode") == "External") continue;
    // Targets stay as written, relative to the source part, so resolve_relationship_target still
    // has to be applied. A repeated id keeps its last target.
    out[id] = target;
  }
  return out;
}

}  // namespace varnu::office
