/*
 * Chooses the parts of a presentation to read and turns one parsed part into text units with ids.
 * pptx_parts starts from the slide list and follows relationships outward: slides to notes and
 * layouts, layouts to masters, notes to notes masters. extract_pptx_part classifies a part by its
 * name prefix and walks its tree for property values, comments, drawing paragraphs and alternative
 * texts. An id joins the container name with a position counted in the tree, so the counters must
 * advance exactly as they do where translations are written back by id. No state is kept between
 * calls.
 */
#include "core/office/pptx.hpp"

#include <algorithm>

#include "core/office/text_rules.hpp"

namespace varnu::office {

namespace {

// substr clamps its length, so a name shorter than the prefix just compares unequal.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }


// Matched by local name alone, whatever the namespace; an element of the core part that is not
// listed, such as `created`, yields no unit.
constexpr std::string_view kMetadataProperties[] = {
    "category", "contentStatus", "coverage", "creator", "description", "identifier", "keywords", "language",
    "publisher", "relation", "rights", "source", "subject", "title", "type"};

// An absent attribute and an empty one both come back as "", so callers cannot tell them apart.
std::string attr(const xmlNode* n, std::string_view name) {
  const xmlChar* v = plain_attribute(n, name);
  return v == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(v));
}

// The limit is inclusive: with max_chars 5 a text of 5 passes and one of 6 throws, which ends the
// extraction of the part instead of cutting the text.
void validate(const std::string& text, std::uint64_t max_chars) {
  if (code_points(text) > max_chars) throw Fault(FaultKind::Package, "PPTX text unit exceeds max_text_unit_chars");
}

std::string own_text(const xmlNode* n) {
  std::string out;
  append_own_text(n, out);
  return out;
}

// Plain code-point order of names, numbers compared by value without limit of size.
bool numeric_less(const std::string& a, const std::string& b) {
  std::string na = slide_number(a), nb = slide_number(b);
  // Once leading zeros are gone, the longer digit string is the larger number, so slide2 sorts
  // before slide10 and no conversion can overflow. A string of zeros only gives npos, which min
  // cuts to the length: "00" becomes "".
  na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
  nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
  if (na.size() != nb.size()) return na.size() < nb.size();
  if (na != nb) return na < nb;
  // Equal numbers, as in slide1 and slide01, fall back to the whole name, so the order does not
  // depend on how the names came in.
  return a < b;
}

// `numeric` decides how numbers sort: with it slide2 comes before slide10, without it plain string
// order puts slide10 first.
std::vector<std::string> matching(const std::vector<std::string>& names, std::string_view prefix, bool numeric) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (starts(n, prefix) && n.size() >= 4 && n.compare(n.size() - 4, 4, ".xml") == 0 &&
        n.find("/_rels/") == std::string::npos)
      out.push_back(n);
  if (numeric)
    std::sort(out.begin(), out.end(), numeric_less);
  else
    std::sort(out.begin(), out.end());
  return out;
}

// A part reached by two ways keeps its first place and is read once; a set would lose the reading
// order.
void extend_distinct(std::vector<std::string>& parts, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (std::find(parts.begin(), parts.end(), c) == parts.end()) parts.push_back(c);
}

// Follows one relationship step from each source, in source order. A source without a relationship
// part, an external target and a target the package does not hold are skipped silently.
std::vector<std::string> related(Package& package, const std::vector<std::string>& sources, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& source : sources) {
    const std::string rels = relationship_part(source);
    if (!package.has(rels)) continue;
    const XmlDoc doc = package.read_xml(rels);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    for (const xmlNode* n = root; n != nullptr; n = next_node(n, root)) {
      if (!has_name(n, kRelNs, "Relationship")) continue;
      const std::string type = attr(n, "Type");
      const std::string target = attr(n, "Target");
      if (target.empty() || attr(n, "TargetMode") == "External") continue;
      // The type is compared by its ending, so the base of the URI in front does not matter. The
      // size test must come first, since the subtraction would wrap for a type shorter than the
      // suffix.
      if (type.size() < suffix.size() || type.compare(type.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      std::string resolved = resolve_relationship_target(source, target);
      if (package.has(resolved) && std::find(out.begin(), out.end(), resolved) == out.end())
        out.push_back(std::move(resolved));
    }
  }
  return out;
}

// The order is that of the sldId list, not of the numbers in the part names. The result is empty
// when either presentation part is absent, and pptx_parts then falls back to the names.
std::vector<std::string> presentation_slides(Package& package) {
  std::vector<std::string> out;
  if (!package.has("ppt/presentation.xml") || !package.has("ppt/_rels/presentation.xml.rels")) return out;
  const auto rels = package.read_relationships("ppt/_rels/presentation.xml.rels");
  const XmlDoc doc = package.read_xml("ppt/presentation.xml");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  for (const xmlNode* n = root; n != nullptr; n = next_node(n, root)) {
    if (!has_name(n, kPresentationNs, "sldId")) continue;
    // xmlGetNsProp allocates its result, so it is freed below, after the lookup that still reads
    // it.
    const xmlChar* id = xmlGetNsProp(n, reinterpret_cast<const xmlChar*>("id"),
                                     reinterpret_cast<const xmlChar*>(std::string(kOfficeRelNs).c_str()));
    if (id == nullptr) continue;
    const auto found = rels.find(reinterpret_cast<const char*>(id));
    xmlFree(const_cast<xmlChar*>(id));
    std::string resolved = resolve_relationship_target("ppt/presentation.xml", found == rels.end() ? "" : found->second);
    if (package.has(resolved) && std::find(out.begin(), out.end(), resolved) == out.end())
      out.push_back(std::move(resolved));
  }
  return out;
}

}  // namespace

bool is_metadata_part(std::string_view part) { return starts(part, "docProps/core") || starts(part, "docProps/custom"); }

// The property a node holds the value of, or "" when it holds none.
std::string metadata_property(const xmlNode* n, std::string_view part) {
  if (!is_element(n)) return "";
  const std::string_view local = local_name(n);
  if (starts(part, "docProps/core")) {
    for (const auto p : kMetadataProperties)
      if (p == local) return std::string(local);
    return "";
  }
  // A custom property has its value in a child of `property` and its name on the parent: a value
  // element under a property named Client gives "Client".
  const xmlNode* parent = n->parent;
  if (parent == nullptr || !is_element(parent) || local_name(parent) != "property") return "";
  // A value holds text only: no child node that takes a place in the tree.
  for (const xmlNode* c = n->children; c != nullptr; c = c->next)
    if (is_counted_node(c)) return "";
  // Without a name the value element's local name stands in, so an accepted node never gives "",
  // which callers take to mean no property.
  std::string name = attr(parent, "name");
  return name.empty() ? std::string(local) : name;
}

// None of these prefixes begins another one, so the order of the tests does not matter.
std::string pptx_area(std::string_view part) {
  if (starts(part, "ppt/slides/slide")) return "slides";
  if (starts(part, "ppt/notesSlides/notesSlide")) return "speaker_notes";
  if (starts(part, "ppt/slideMasters/slideMaster")) return "slide_masters";
  if (starts(part, "ppt/slideLayouts/slideLayout")) return "slide_layouts";
  if (starts(part, "ppt/notesMasters/notesMaster")) return "notes_masters";
  if (starts(part, "ppt/handoutMasters/handoutMaster")) return "handout_masters";
  if (starts(part, "ppt/comments/comment")) return "comments";
  if (starts(part, "ppt/charts/chart")) return "charts";
  if (starts(part, "ppt/diagrams/data")) return "diagrams";
  if (is_metadata_part(part)) return "document_metadata";
  return "";
}

// Speaker notes, masters and layouts need two switches on at once. This governs the area's own
// content only; alternative texts are switched separately.
bool pptx_area_enabled(std::string_view part, const PptxSwitches& sw) {
  const std::string area = pptx_area(part);
  if (area == "slides") return sw.slides;
  if (area == "speaker_notes") return sw.speaker_notes && sw.notes;
  if (area == "slide_masters") return sw.slide_masters && sw.master_layout_content;
  if (area == "slide_layouts") return sw.slide_layouts && sw.master_layout_content;
  if (area == "notes_masters") return sw.notes_masters;
  if (area == "handout_masters") return sw.handout_masters;
  if (area == "comments") return sw.comments;
  if (area == "charts") return sw.charts;
  if (area == "diagrams") return sw.diagrams;
  if (area == "document_metadata") return sw.document_metadata;
  return false;
}

std::string slide_number(std::string_view part) {
  std::string out;
  for (const char c : file_stem(part))
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// The result becomes part of the unit ids, so changing a string here stops existing ids from
// matching. Slide 3 gives "slide/3"; notesSlide3 gives "slide/3:notes", with the number of the
// notes part itself and not of the slide it belongs to.
std::string pptx_container(std::string_view part) {
  const std::string stem = file_stem(part);
  if (starts(part, "ppt/slides/slide")) return "slide/" + slide_number(part);
  if (starts(part, "ppt/notesSlides/notesSlide")) return "slide/" + slide_number(part) + ":notes";
  const std::pair<std::string_view, std::string_view> groups[] = {
      {"ppt/slideLayouts/", "layout/"},        {"ppt/slideMasters/", "master/"}, {"ppt/notesMasters/", "notes-master/"},
      {"ppt/handoutMasters/", "handout-master/"}, {"ppt/comments/", "comment/"}, {"ppt/charts/", "chart/"},
      {"ppt/diagrams/", "diagram/"},             {"docProps/", "metadata/"}};
  for (const auto& [prefix, container] : groups)
    if (starts(part, prefix)) return std::string(container) + stem;
  return stem;
}

// Only slides can be hidden, and a missing or blank `show` means visible. The value is trimmed and
// lowered in ASCII first, so " False " counts as "false" and hides the slide.
bool is_hidden_slide(const xmlNode* root, std::string_view part) {
  if (!starts(part, "ppt/slides/slide")) return false;
  const xmlChar* v = plain_attribute(root, "show");
  if (v == nullptr) return false;
  std::string s(reinterpret_cast<const char*>(v));
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s == "0" || s == "false" || s == "no" || s == "off";
}

std::string pptx_paragraph_text(const xmlNode* paragraph) {
  // A field anywhere above the paragraph keeps all of it out.
  for (const xmlNode* a = paragraph->parent; a != nullptr && is_element(a); a = a->parent)
    if (local_name(a) == "fld") return "";
  std::string out;
  // Field text (slide numbers, dates) is stepped over whole.
  for (const xmlNode* n = next_node(paragraph, paragraph); n != nullptr;
       n = next_node(n, paragraph, local_name(n) != "fld")) {
    if (!is_element(n)) continue;
    const std::string_view local = local_name(n);
    // Nothing is put between runs: the texts "a" and "b" in two runs give "ab", and "a\nb" with a
    // br between them.
    if (local == "t") {
      append_own_text(n, out);
    } else if (local == "br") {
      out += '\n';
    }
  }
  return out;
}

// Makes two passes, first over the area's own content and then over alternative texts, each with
// its own counter from 0. The second runs even when the area is switched off, but an excluded
// hidden slide gives nothing at all.
std::vector<UnitRecord> extract_pptx_part(const xmlNode* root, std::string_view part, const PptxSwitches& sw,
                                          std::uint64_t max_chars) {
  std::vector<UnitRecord> out;
  if (!sw.hidden_slides && is_hidden_slide(root, part)) return out;
  const std::string container = pptx_container(part);
  const std::string prefix = "pptx:" + container;
  if (pptx_area_enabled(part, sw)) {
    if (is_metadata_part(part) || starts(part, "ppt/comments/comment")) {
      const bool metadata = is_metadata_part(part);
      std::uint64_t index = 0;
      // The index counts every node the walk visits, not the units. The increment sits in the loop
      // header so that each `continue` still counts its node.
      for (const xmlNode* n = root; n != nullptr; n = next_node(n, root), ++index) {
        if (!is_element(n)) continue;
        std::string name;
        if (metadata) {
          name = metadata_property(n, part);
          if (name.empty()) continue;
        } else if (local_name(n) != "text") {
          continue;
        }
        std::string text = own_text(n);
        if (is_blank(text)) continue;
        validate(text, max_chars);
        UnitRecord u;
        u.unit_id = metadata ? prefix + ":property/" + name + "/" + std::to_string(index)
                             : prefix + ":comment/" + std::to_string(index);
        u.text = std::move(text);
        u.paragraph_index = static_cast<std::int64_t>(index);
        u.kind = metadata ? UnitKind::Property : UnitKind::Comment;
        u.name = std::move(name);
        out.push_back(std::move(u));
      }
    } else {
      const bool diagrams = pptx_area(part) == "diagrams";
      std::uint64_t index = 0;
      for (const xmlNode* n = root; n != nullptr; n = next_node(n, root)) {
        if (!has_name(n, kDrawingNs, "p")) continue;
        // Here the index counts paragraphs, and it is taken before the test for text: paragraphs
        // "A", "" and "B" give :p/0 and :p/2.
        const std::uint64_t at = index++;
        std::string text = pptx_paragraph_text(n);
        // A diagram keeps a text of blanks as a unit, other areas drop it; an empty text is
        // dropped everywhere.
        if (text.empty() || (!diagrams && is_blank(text))) continue;
        validate(text, max_chars);
        UnitRecord u;
        u.unit_id = prefix + ":p/" + std::to_string(at);
        u.text = std::move(text);
        u.paragraph_index = static_cast<std::int64_t>(at);
        out.push_back(std::move(u));
      }
    }
  }
  if (sw.alt_text) {
    std::uint64_t index = 0;
    for (const xmlNode* n = root; n != nullptr; n = next_node(n, root), ++index) {
      if (!is_element(n) || n->properties == nullptr) continue;
      // One element can give two units at the same index, for example :alt/7/title and then
      // :alt/7/descr.
      for (const std::string_view attribute : {std::string_view("title"), std::string_view("descr")}) {
        std::string text = attr(n, attribute);
        if (is_blank(text)) continue;
        validate(text, max_chars);
        UnitRecord u;
        u.unit_id = prefix + ":alt/" + std::to_string(index) + "/" + std::string(attribute);
        u.text = std::move(text);
        u.paragraph_index = static_cast<std::int64_t>(index);
        u.kind = UnitKind::AltText;
        u.name = std::string(attribute);
        out.push_back(std::move(u));
      }
    }
  }
  return out;
}

std::vector<std::string> pptx_parts(Package& package, const PptxSwitches& sw) {
  const auto& names = package.names();
  std::vector<std::string> slides = presentation_slides(package);
  // Reached when the slide list is absent or leads to no part in the package.
  if (slides.empty()) slides = matching(names, "ppt/slides/slide", true);
  if (!sw.hidden_slides) {
    std::vector<std::string> visible;
    for (const auto& s : slides) {
      const XmlDoc doc = package.read_xml(s);
      if (!is_hidden_slide(xmlDocGetRootElement(doc.get()), s)) visible.push_back(s);
    }
    slides = std::move(visible);
  }
  // With hidden slides included, notes, comments, charts and diagrams are found by name, even when
  // no slide refers to them. Without them only what the visible slides reach is taken, so the
  // notes of a hidden slide stay out.
  const bool all = sw.hidden_slides;
  const auto or_all = [&](std::vector<std::string> found, std::string_view prefix) {
    return found.empty() && all ? matching(names, prefix, false) : found;
  };
  const std::vector<std::string> notes =
      all ? matching(names, "ppt/notesSlides/notesSlide", true) : related(package, slides, "/notesSlide");
  // Masters are reached through layouts, and notes masters through notes, so each list must be
  // resolved before the one built on it.
  const std::vector<std::string> layouts = or_all(related(package, slides, "/slideLayout"), "ppt/slideLayouts/slideLayout");
  const std::vector<std::string> masters = or_all(related(package, layouts, "/slideMaster"), "ppt/slideMasters/slideMaster");
  const std::vector<std::string> notes_masters =
      or_all(related(package, notes, "/notesMaster"), "ppt/notesMasters/notesMaster");

  std::vector<std::string> out;
  // Alternative texts bring in slides, notes, layouts and masters even when their own content is
  // switched off; comments, charts, diagrams and properties come in under their own switch only.
  if (sw.slides || sw.alt_text) extend_distinct(out, slides);
  if ((sw.speaker_notes && sw.notes) || sw.alt_text) extend_distinct(out, notes);
  if ((sw.slide_layouts && sw.master_layout_content) || sw.alt_text) extend_distinct(out, layouts);
  if ((sw.slide_masters && sw.master_layout_content) || sw.alt_text) extend_distinct(out, masters);
  if (sw.notes_masters || sw.alt_text) extend_distinct(out, notes_masters);
  if (sw.handout_masters || sw.alt_text) extend_distinct(out, matching(names, "ppt/handoutMasters/handoutMaster", false));
  if (sw.comments) extend_distinct(out, all ? matching(names, "ppt/comments/comment", false) : related(package, slides, "/comments"));
  if (sw.charts) extend_distinct(out, all ? matching(names, "ppt/charts/chart", true) : related(package, slides, "/chart"));
  if (sw.diagrams)
    extend_distinct(out, all ? matching(names, "ppt/diagrams/data", true) : related(package, slides, "/diagramData"));
  if (sw.document_metadata) {
    extend_distinct(out, matching(names, "docProps/core", false));
    extend_distinct(out, matching(names, "docProps/custom", false));
  }
  return out;
}

}  // namespace varnu::office
