/*
 * Reads one libxml2 element, a trans-unit or a unit, into an interchange unit, or returns nothing
 * so that the element road takes it. The builder first checks the shape, then walks the source and
 * the target separately; hooks pass text and inline codes to a segment state that also tracks
 * pairs. Markup the walk cannot handle throws NeedsElementRoad, which the builder turns into an
 * empty result. The record's extensions add the identity keys and, for 2.x, the notes. Nothing is
 * kept from one unit to the next.
 */
#include "core/formats/xliff/units.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/formats/xliff/vocabulary.hpp"
#include "core/formats/xliff/xliff_reader.hpp"
#include "core/interchange/segment_builder.hpp"
#include "core/xml/tree_text.hpp"

namespace varnu::xliff {

namespace {

using interchange::Unit;
using interchange::UnitCode;
using interchange::UnitComment;
using interchange::UnitSegment;
using namespace xml;

// Compared as a prefix, so the namespaces of 1.2 and 2.0 both match whatever version number ends
// them.
constexpr std::string_view kXliffNamespacePrefix = "urn:oasis:names:tc:xliff:document:";

std::string attribute_or_empty(const xmlNode* e, std::string_view name) {
  // From here on a missing attribute and an empty one are the same.
  return plain_attribute(e, name).value_or(std::string());
}

// Gettext data in `context` elements is left to the element road.
bool has_context(const xmlNode* root) {
  // A depth-first walk without recursion, so deep nesting costs no call stack.
  const xmlNode* n = root;
  while (n != nullptr) {
    if (is_element(n, "context")) return true;
    if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
      n = n->children;
      continue;
    }
    while (n != nullptr && n != root && n->next == nullptr) n = n->parent;
    // The climb stops at a node with a next sibling or at the root. Ending at the root keeps the
    // walk from running on into the root's own siblings.
    n = n == nullptr || n == root ? nullptr : n->next;
  }
  return false;
}

std::string_view v1_status(const xmlNode* target) {
  // No target at all is "new", but a target without a state is "unknown", since no row of the
  // table has an empty state. "Signed-Off" is lowered first and gives "approved".
  if (target == nullptr) return "new";
  return v1_state_status(ascii_lower(attribute_or_empty(target, "state")));
}

std::string_view v2_status(const xmlNode* segment) {
  // The state belongs to the segment here, so a missing target does not matter; a missing or empty
  // state reads as "initial" and gives "new".
  const std::string state = attribute_or_empty(segment, "state");
  return v2_state_status(state.empty() ? std::string("initial") : ascii_lower(state));
}

// Decides whether an inline element becomes an opening and a closing code around its content, or
// one single code. The order of the tests matters: the four names come first and are containers
// even when empty, in whatever namespace.
bool is_container(const xmlNode* e) {
  const std::string_view name = view(e->name);
  if (name == "g" || name == "mrk" || name == "pc" || name == "sub") return true;
  const bool content = e->children != nullptr;
  const std::string_view ns = e->ns != nullptr ? view(e->ns->href) : std::string_view();
  // A foreign element is judged only by whether it has child nodes, so a foreign "ph" with content
  // is a container although the XLIFF one is atomic.
  if (!ns.empty() && ns.substr(0, kXliffNamespacePrefix.size()) != kXliffNamespacePrefix) return content;
  static constexpr std::string_view kAtomic[] = {"it", "bpt", "bx", "cp", "ec", "em", "ept",
                                                 "ex", "ph", "sc", "sm", "ut", "x"};
  if (std::find(std::begin(kAtomic), std::end(kAtomic), name) != std::end(kAtomic)) return false;
  return content;
}

std::string_view inline_type(const xmlNode* e) {
  const std::string_view name = view(e->name);
  if (name == "bpt" || name == "bx" || name == "sc") return "custom.open";
  if (name == "ept" || name == "ex" || name == "ec") return "custom.close";
  // Names not listed above, such as ph, x and it, as well as childless foreign elements, stand
  // alone.
  return "custom.standalone";
}

std::string_view semantic_type(const xmlNode* e, bool open) {
  // ctype wins over type, and case is ignored: ctype="Bold" gives "b.open" and then "b.close".
  // Both calls read the same element, so the two ends agree.
  std::string value = attribute_or_empty(e, "ctype");
  if (value.empty()) value = attribute_or_empty(e, "type");
  value = ascii_lower(value);
  if (value == "b" || value == "bold" || value == "fmt:bold" || value == "x-bold") return open ? "b.open" : "b.close";
  if (value == "i" || value == "italic" || value == "fmt:italic" || value == "x-italic")
    return open ? "i.open" : "i.close";
  if (value == "em" || value == "emphasis" || value == "fmt:emphasis") return open ? "em.open" : "em.close";
  if (value == "strong" || value == "fmt:strong") return open ? "strong.open" : "strong.close";
  return open ? "custom.open" : "custom.close";
}

// Prefixed or namespaced markup needs the namespace rules of the element road.
interchange::TextPairs attributes(const xmlNode* e) {
  if (e->ns != nullptr && e->ns->prefix != nullptr) throw NeedsElementRoad{};
  interchange::TextPairs out;
  for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) {
    if (a->ns != nullptr) throw NeedsElementRoad{};
    out.emplace_back(std::string(view(a->name)), attribute_value(a));
  }
  return out;
}

// A segment builder that also logs which codes got a pair id. Ids are given during the walk, but
// whether a partner exists is known only at its end, so some are taken back then.
struct SegmentState : interchange::SegmentBuilder {
  // The codes that carry a pair id: (code index, made from an `sc` or `ec`).
  std::vector<std::pair<std::size_t, bool>> paired;
  bool any_end = false;

  std::optional<std::string> pair_id(const xmlNode* e) {
    // An XLIFF 2 `ec` (or `em`) names the start it closes; a start outside this content (in
    // another segment) pairs nothing.
    if (auto start = plain_attribute(e, "startRef"); start && !start->empty()) {
      // When the start is not known here, the search goes on with the element's own attributes
      // below.
      const auto found = pair_ids.find(*start);
      if (found != pair_ids.end()) return found->second;
    }
    // rid comes first because the two ends of a pair share it while their ids may differ: a bx
    // with id 1 and rid 7 and an ex with id 2 and rid 7 both ask for the pair of "7". ctype is the
    // last resort for codes without an id.
    for (const char* name : {"rid", "id", "xid", "ctype"}) {
      auto value = plain_attribute(e, name);
      if (value && !value->empty()) return pair_for(*value);
    }
    return std::nullopt;
  }

  void add_code(const xmlNode* e, std::string_view type, std::optional<std::string> pair,
                interchange::TextPairs attrs, std::optional<std::string> original_text) {
    const bool has_pair = pair.has_value();
    const std::size_t index = SegmentBuilder::add_code(type, std::move(attrs), std::string(), std::move(pair),
                                                       std::string(view(e->name)), std::move(original_text));
    if (has_pair) {
      const bool end = view(e->name) == "sc" || view(e->name) == "ec";
      // Remembers that an sc or ec was paired, so that content without them skips the grouping
      // later.
      any_end = any_end || end;
      paired.emplace_back(index, end);
    }
  }

  // XLIFF 2 writes a code that spans segments, or is isolated, as an `sc` or an `ec` whose
  // partner is not in the same content: such an end stands alone here and keeps no pair id.
  void unpair_lone_ends() {
    if (!any_end) return;
    struct Group {
      std::string_view type;
      bool lone = true;
      std::vector<std::size_t> codes;
    };
    std::map<std::string, Group> groups;
    auto& codes = segment().codes;
    for (const auto& [index, end] : paired) {
      // Each index in the log belongs to a code that was given a pair id, so reading the id is
      // valid; ids are cleared only after this loop.
      const UnitCode& code = codes[index];
      Group& group = groups[*code.pair_id];
      if (group.type.empty()) group.type = code.type;
      // A group stays lone while each code in it is an sc or ec and all have the same type. A
      // single ec is lone and loses its id; an sc and an ec with one id differ in type,
      // custom.open and custom.close, and keep it.
      group.lone = group.lone && end && group.type == code.type;
      group.codes.push_back(index);
    }
    for (const auto& [pair, group] : groups)
      if (group.lone)
        for (const std::size_t index : group.codes) codes[index].pair_id.reset();
  }
};

// The walk's hooks: containers carry their pair id and attributes to their closing code.
struct SegmentHooks {
  using Open = std::pair<std::optional<std::string>, interchange::TextPairs>;
  SegmentState& st;

  void text(const std::optional<std::string>& text) { st.append_text(text); }
  static bool is_container(const xmlNode* e) { return xliff::is_container(e); }
  Open open(const xmlNode* e) {
    // The pair id is worked out once and handed to the closing code, so both ends carry the same
    // one. The opening code therefore gets copies, and only the close may move them.
    Open open{st.pair_id(e), attributes(e)};
    st.add_code(e, semantic_type(e, true), open.first, open.second, std::nullopt);
    return open;
  }
  void close(const xmlNode* e, Open open) {
    st.add_code(e, semantic_type(e, false), std::move(open.first), std::move(open.second), std::nullopt);
  }
  void atomic(const xmlNode* e) {
    std::optional<std::string> pair = st.pair_id(e);
    // The native code's whole text: a sub-flow inside it (a `sub`) is part of the code.
    st.add_code(e, inline_type(e), std::move(pair), attributes(e), text_content(e));
  }
};

UnitSegment parse_segment(const xmlNode* element) {
  // A missing source or target is an empty segment, not a reason to give up.
  if (element == nullptr) return {};
  if (!has_inline_nodes(element)) {
    // No element inside (comments and processing instructions at most): the plain text.
    return UnitSegment{text_content(element).value_or(std::string()), {}, {}};
  }
  SegmentState st;
  SegmentHooks hooks{st};
  walk_inline(element, hooks);
  // Has to wait for the whole walk, since a partner may come later, and has to run before the
  // segment is handed over.
  st.unpair_lone_ends();
  return st.finish();
}

}  // namespace

// The version test reads the member, not the moved parameter, so version_ must stay declared
// before v1_. "1.2" selects the 1.x rules; an empty version is handled as 2.x.
UnitBuilder::UnitBuilder(std::string version, std::optional<std::string> target_locale)
    : version_(std::move(version)), v1_(!version_.empty() && version_[0] == '1'), target_locale_(std::move(target_locale)) {}

std::optional<Unit> UnitBuilder::build(const xmlNode* root, const interchange::Record& record) const {
  if (root == nullptr) return std::nullopt;
  try {
    const xmlNode* element = root;
    std::string unit_id;
    if (v1_) {
      if (!is_element(root, "trans-unit")) return std::nullopt;
      unit_id = attribute_or_empty(root, "id");
      // A plural form belongs to a gettext plural group, which the element road links.
      if (!unit_id.empty() && unit_id.back() == ']') return std::nullopt;
    } else {
      if (!is_element(root, "unit")) return std::nullopt;
      // From here on the segment supplies the source, target, state and xml:space, while the
      // unit's id still comes from the root. In 1.x both are the same element.
      element = first_child(root, "segment");
      if (element == nullptr || first_child(root, "note") != nullptr) return std::nullopt;
      unit_id = attribute_or_empty(root, "id");
    }
    if (has_context(element)) return std::nullopt;
    const xmlNode* source = first_child(element, "source");
    const xmlNode* target = first_child(element, "target");
    Unit unit;
    // Each side has its own segment state, so a code in the source is never paired with one in the
    // target.
    unit.source = parse_segment(source);
    UnitSegment tgt = parse_segment(target);
    unit.status = v1_ ? v1_status(target) : v2_status(element);

    // Record extensions: the identity keys, and (2.x) the notes.
    std::string resource, resource_index = "0", data_type;
    std::vector<std::pair<long long, std::string>> notes;
    const std::string_view prefix = kNoteKeyPrefix;
    for (const auto& [key, value] : record.extensions) {
      if (key.compare(0, prefix.size(), prefix) == 0) {
        const std::string digits = key.substr(prefix.size());
        // The digits after the prefix are the note's number. At most 15 of them always fit a long
        // long, so the conversion cannot overflow; other keys with this prefix make the builder
        // give up.
        if (digits.empty() || !all_digits(digits) || digits.size() > 15) return std::nullopt;
        notes.emplace_back(std::stoll(digits), value);
      } else if (key == "resource") {
        resource = value;
      } else if (key == "resource_index") {
        resource_index = value;
      } else if (key == "data_type") {
        data_type = value;
      }
    }
    // A record without this key keeps the default "0", but one with an empty or non-numeric value
    // is declined.
    if (resource_index.empty() || resource_index.size() > 15 || !all_digits(resource_index)) return std::nullopt;
    interchange::KeyedPairs& extensions = unit.extensions;
    extensions.set("resource", resource);
    // Going through a number drops leading zeros, so "007" is stored as "7".
    extensions.set("resource_index", std::to_string(std::stoll(resource_index)));
    extensions.set("unit_id", unit_id);
    if (!data_type.empty()) extensions.set("data_type", data_type);
    if (std::string space = xml_attribute(element, "space").value_or(std::string()); !space.empty())
      extensions.set("space", std::move(space));
    if (std::string restype = attribute_or_empty(element, "restype"); !restype.empty())
      extensions.set("xliff_restype", std::move(restype));

    if (v1_) {
      // In 1.x the comments come from the element's direct note children; note keys of the record
      // are checked above but not used.
      for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
        if (!is_element(c, "note")) continue;
        // The attribute's temporary string is used only for the comparison; the view refers to a
        // literal and stays valid.
        const std::string_view kind = attribute_or_empty(c, "from") == kTranslatorNoteFrom ? "translator" : "extracted";
        unit.comments.push_back(UnitComment{host_strip(leading_text(c).value_or(std::string())), std::nullopt,
                                            std::nullopt, std::nullopt, kind});
      }
    } else {
      if (std::string segment_id = attribute_or_empty(element, "id"); !segment_id.empty())
        extensions.set("segment_id", std::move(segment_id));
      extensions.set("xliff_version", version_);
      // Sorted by number, so note 10 follows note 2. Equal numbers, such as "1" and "01", keep the
      // record's order.
      std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& note : notes) unit.comments.push_back(UnitComment{std::move(note.second), {}, {}, {}, {}});
      // Every key but the notes is carried over for 2.x; in 1.x only the resource keys and the
      // data type are taken from the record.
      for (const auto& [key, value] : record.extensions)
        if (key.compare(0, prefix.size(), prefix) != 0) extensions.set(key, value);
    }

    // The record's first target names the locale; the document's locale serves only when the
    // record has no targets.
    const std::optional<std::string> locale =
        record.targets.empty() ? target_locale_ : std::optional<std::string>(record.targets.front().first);
    // The test is for the element, not its text, so an empty target still counts as present. With
    // a locale it becomes an entry with the unit's status; without one only the flag records it.
    if (target != nullptr && locale) {
      unit.targets.push_back(interchange::UnitTarget{*locale, true, unit.status, {}, true});
    } else {
      unit.has_target = target != nullptr;
    }
    unit.target = std::move(tgt);
    return unit;
  } catch (const NeedsElementRoad&) {
    // The partly built unit is dropped, so the caller gets a whole unit or none.
    return std::nullopt;
  }
}

}  // namespace varnu::xliff
