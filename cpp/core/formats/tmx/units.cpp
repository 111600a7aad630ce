/*
 * Turns one libxml2 `tu` element into a unit in two steps. build_into walks the children once for
 * the variants and their segments, has parse_all gather properties, notes and metadata in full
 * mode, then walks the props again for gettext data. Across units it keeps only the builder's
 * locale spellings and the resolved source and target locales. settle comes second, once per unit
 * and in reading order, because it draws on the running plural groups and generated ids.
 * NeedsElementRoad thrown anywhere in the first step ends as a false return with an empty result.
 */
#include "core/formats/tmx/units.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/formats/po/vocabulary.hpp"
#include "core/formats/tmx/tmx_reader.hpp"
#include "core/formats/tmx/vocabulary.hpp"
#include "core/interchange/segment_builder.hpp"
#include "core/text/status_words.hpp"
#include "core/xml/tree_text.hpp"

namespace varnu::tmx {

namespace {

using interchange::KeyedPairs;
using interchange::Unit;
using interchange::UnitComment;
using interchange::UnitMeta;
using interchange::UnitNeighbour;
using interchange::UnitSegment;
using namespace xml;

constexpr std::string_view kOpen = "custom.open";
constexpr std::string_view kClose = "custom.close";
constexpr std::string_view kStandalone = "custom.standalone";

// Translation status values by status code; 0 is "unknown".
constexpr std::string_view kStatusValues[] = {"unknown", "approved", "reviewed", "translated",
                                              "new",     "draft",    "rejected"};

// After this an absent value and an empty one look alike, so callers that must tell them apart
// test the optional first.
std::string non_empty(std::optional<std::string> value) { return value ? std::move(*value) : std::string(); }

// The `tu` attributes the builder reads, each the first of its name, found in one pass.
struct TuAttributes {
  // By the place of their names in kMetadataAttributes.
  enum Metadata { ChangeDate, CreationId, CreationDate, LastUsageDate, ChangeId, UsageCount };
  const xmlAttr* tuid = nullptr;
  // Pointers into the tree, null for an absent attribute; they hold only while the `tu` element
  // lives.
  const xmlAttr* metadata[kMetadataAttributes.size()] = {};

  explicit TuAttributes(const xmlNode* tu) {
    for (const xmlAttr* a = tu->properties; a != nullptr; a = a->next) {
      // An attribute in a namespace is passed over, so a prefixed `x:tuid` never counts as the
      // unit's id.
      if (a->ns == nullptr) note(a);
    }
  }
  // Presence is what counts here: `changedate=""` is metadata too.
  bool any_metadata() const {
    return std::any_of(std::begin(metadata), std::end(metadata), [](const xmlAttr* a) { return a != nullptr; });
  }
  std::optional<std::string> value(Metadata which) const {
    const xmlAttr* a = metadata[which];
    return a == nullptr ? std::nullopt : std::optional<std::string>(attribute_value(a));
  }

 private:
  // Whether `name` is `expected`, compared as the names are walked: most differ at once.
  static bool same(const xmlChar* name, std::string_view expected) {
    // A shorter name stops the loop at its own zero byte, so nothing is read past its end: "tu"
    // against "tuid" fails at the third character. The check after the loop turns away longer
    // names such as "tuidx".
    for (const char c : expected)
      if (*name++ != static_cast<xmlChar>(c)) return false;
    return *name == 0;
  }

  void note(const xmlAttr* a) {
    if (same(a->name, "tuid")) {
      if (tuid == nullptr) tuid = a;
      return;
    }
    for (std::size_t i = 0; i < kMetadataAttributes.size(); ++i) {
      if (!same(a->name, kMetadataAttributes[i])) continue;
      if (metadata[i] == nullptr) metadata[i] = a;
      return;
    }
  }
};
// The enum is used as an index into kMetadataAttributes, so reordering one without the other would
// file values under the wrong name; this makes that a compile error.
static_assert(kMetadataAttributes[TuAttributes::ChangeDate] == "changedate" &&
              kMetadataAttributes[TuAttributes::CreationId] == "creationid" &&
              kMetadataAttributes[TuAttributes::CreationDate] == "creationdate" &&
              kMetadataAttributes[TuAttributes::LastUsageDate] == "lastusagedate" &&
              kMetadataAttributes[TuAttributes::ChangeId] == "changeid" &&
              kMetadataAttributes[TuAttributes::UsageCount] == "usagecount");

// An attribute's value in place when it is one text node, as in every tree the reader copies
// out; a value of several nodes is joined into `joined`.
std::string_view value_view(const xmlAttr* a, std::string& joined) {
  // The view points into the tree or into `joined`, so the caller must keep both alive and leave
  // `joined` alone while it reads the result.
  if (a->children == nullptr) return {};
  if (a->children->next == nullptr) return view(a->children->content);
  joined = attribute_value(a);
  return joined;
}

// A variant's language: its xml:lang when not empty, else its plain `lang`.
std::string_view variant_lang(const xmlNode* tuv, std::string& joined) {
  const xmlAttr* xml = nullptr;
  const xmlAttr* plain = nullptr;
  for (const xmlAttr* a = tuv->properties; a != nullptr; a = a->next) {
    // The name is compared without its prefix; the namespace then tells the two kinds apart. A
    // `lang` in some namespace other than XML's matches neither branch and is ignored.
    if (view(a->name) != "lang") continue;
    if (a->ns == nullptr) {
      if (plain == nullptr) plain = a;
    } else if (xml == nullptr && view(a->ns->href) == kXmlNamespace) {
      xml = a;
    }
  }
  // An empty xml:lang does not settle the matter: the plain `lang` is still tried, and with
  // neither the result is empty.
  if (xml != nullptr) {
    const std::string_view lang = value_view(xml, joined);
    if (!lang.empty()) return lang;
  }
  return plain == nullptr ? std::string_view() : value_view(plain, joined);
}

// The locale of a variant that names no language.
const std::string kNoLocale;

// Makes spellings of a prop type share one extension key: "Due-Date" and "due date" both give
// "due_date".
std::string normalize_key(std::string_view value) {
  std::string out = ascii_lower(value);
  for (auto& c : out)
    if (c == ' ' || c == '-') c = '_';
  return out;
}

std::string_view status_from(const std::vector<std::string>& values) {
  // Searched from the back, so the last recognised status word wins, and an unrecognised one after
  // it does not hide it.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    const auto code = text::status_code(*it);
    // The code's number is the index, so kStatusValues must stay in the order of text::StatusCode.
    if (code != text::StatusCode::None) return kStatusValues[static_cast<int>(code)];
  }
  return kStatusValues[0];
}

// --- inline codes ------------------------------------------------------------------------------

std::string qualified_name(const xmlNode* e) {
  std::string out;
  if (e->ns != nullptr && e->ns->prefix != nullptr) {
    out += view(e->ns->prefix);
    out += ':';
  }
  out += view(e->name);
  return out;
}

// lxml's nsmap order: the element's own declarations, then its ancestors' outward.
std::vector<std::pair<const xmlChar*, const xmlChar*>> nsmap(const xmlNode* e) {
  std::vector<std::pair<const xmlChar*, const xmlChar*>> out;
  for (const xmlNode* n = e; n != nullptr && n->type == XML_ELEMENT_NODE; n = n->parent) {
    for (const xmlNs* ns = n->nsDef; ns != nullptr; ns = ns->next) {
      const bool taken = std::any_of(out.begin(), out.end(), [&](const auto& entry) {
        // A null prefix, the default namespace, matches only another null one. An inner
        // declaration is met first and so shadows an outer one of the same prefix.
        return view(entry.first) == view(ns->prefix) && (entry.first == nullptr) == (ns->prefix == nullptr);
      });
      if (!taken) out.emplace_back(ns->prefix, ns->href);
    }
  }
  return out;
}

// The prefixes a code's name and attributes use, with their namespaces, so that it can be
// written back as it was.
std::string namespace_data(const xmlNode* e) {
  // The result is a heading line and then one `prefix=namespace` line for each prefix needed:
  // `<x:ph>` under `xmlns:x="urn:a"` gives "varnu:xml-namespaces", a newline and "x=urn:a". It is
  // empty when no prefix is needed.
  std::vector<std::string_view> needed;
  if (e->ns != nullptr && e->ns->prefix != nullptr && *e->ns->prefix != 0) needed.push_back(view(e->ns->prefix));
  bool namespaced = false;
  for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) namespaced = namespaced || a->ns != nullptr;
  // Spares a code without prefixes the walk up through its ancestors.
  if (needed.empty() && !namespaced) return {};
  const auto map = nsmap(e);
  for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr) continue;
    for (const auto& [prefix, href] : map) {
      // An attribute's prefix is found through its namespace, so the innermost declared prefix
      // bound to that namespace is the one noted. A namespace that no prefixed declaration binds
      // adds nothing.
      if (prefix != nullptr && *prefix != 0 && view(href) == view(a->ns->href)) {
        needed.push_back(view(prefix));
        break;
      }
    }
  }
  if (needed.empty()) return {};
  std::string out = "varnu:xml-namespaces\n";
  bool first = true;
  for (const auto& [prefix, href] : map) {
    if (prefix == nullptr || *prefix == 0) continue;
    // Lines follow the order of the map, not of `needed`, so a prefix noted twice is still written
    // once.
    if (std::find(needed.begin(), needed.end(), view(prefix)) == needed.end()) continue;
    if (!first) out += '\n';
    first = false;
    out += view(prefix);
    out += '=';
    out += view(href);
  }
  return out;
}

interchange::TextPairs attributes_of(const xmlNode* e) {
  interchange::TextPairs out;
  for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) {
    std::string key;
    if (a->ns != nullptr) {
      // A namespaced attribute is keyed as `{namespace}name`, for example "{urn:a}id", which keeps
      // it apart from a plain `id` on the same element.
      key = "{";
      key += view(a->ns->href);
      key += '}';
    }
    key += view(a->name);
    out.emplace_back(std::move(key), attribute_value(a));
  }
  return out;
}

// The state of one segment: text and codes gather in the base builder, and the functions here
// derive what a code needs from its element.
struct SegmentState : interchange::SegmentBuilder {
  std::optional<std::string> pair_id_for(const std::optional<std::string>& source) {
    if (!source) return std::nullopt;
    return pair_for(*source);
  }

  std::optional<std::string> container_pair_id(const xmlNode* e) {
    auto source = plain_attribute(e, "i");
    // `i` comes first; `id` is read only when `i` is absent or empty.
    if (!source || source->empty()) source = plain_attribute(e, "id");
    if (!source) {
      // A container with neither attribute still needs an id to tie its two codes together. It is
      // numbered by the size of the map and entered there, so the map grows and the next generated
      // number differs: with two ids known, this one takes number 2 under the key "__generated_2".
      const std::size_t n = pair_ids.size();
      std::string id = interchange::numbered('p', n);
      pair_ids.emplace("__generated_" + std::to_string(n), id);
      return id;
    }
    return pair_id_for(source);
  }

  void add_code(const xmlNode* e, std::string_view type, std::optional<std::string>&& pair_id,
                std::optional<std::string>&& original_text) {
    SegmentBuilder::add_code(type, attributes_of(e), namespace_data(e), std::move(pair_id), qualified_name(e),
                             std::move(original_text));
  }
};

// An `it` whose `pos` is neither "begin" nor "end" falls through to standalone, as do `ph`, `ut`
// and any other name.
std::string_view tie_type(const xmlNode* e, std::string_view name) {
  if (name == "it") {
    const std::string pos = ascii_lower(non_empty(plain_attribute(e, "pos")));
    if (pos == "begin") return kOpen;
    if (pos == "end") return kClose;
  }
  if (name == "bpt") return kOpen;
  if (name == "ept") return kClose;
  return kStandalone;
}

// The walk's hooks: `hi` and `sub` are containers, every other element a code of its own.
struct SegmentHooks {
  using Open = std::optional<std::string>;  // the container's pair id
  SegmentState& st;

  void text(const std::optional<std::string>& text) { st.append_text(text); }
  static bool is_container(const xmlNode* e) { return view(e->name) == "hi" || view(e->name) == "sub"; }
  Open open(const xmlNode* e) {
    Open pair_id = st.container_pair_id(e);
    // add_code takes its id by rvalue, so it is given a copy; the original is returned as the
    // container's state and marks the closing code with the same id.
    st.add_code(e, kOpen, Open(pair_id), std::nullopt);
    return pair_id;
  }
  void close(const xmlNode* e, Open pair_id) { st.add_code(e, kClose, std::move(pair_id), std::nullopt); }
  // Unlike a container, a code with neither `i` nor `id` gets no pair id at all; nothing is
  // generated for it.
  void atomic(const xmlNode* e) {
    auto source = plain_attribute(e, "i");
    if (!source || source->empty()) source = plain_attribute(e, "id");
    // The native code's whole text: a sub-flow inside it (a `sub`) is part of the code.
    st.add_code(e, tie_type(e, view(e->name)), st.pair_id_for(source), text_content(e));
  }
};

UnitSegment parse_segment(const xmlNode* seg) {
  if (!has_inline_nodes(seg)) {
    // No element inside (comments and processing instructions at most): the plain text.
    return UnitSegment{non_empty(text_content(seg)), {}, {}};
  }
  SegmentState st;
  SegmentHooks hooks{st};
  // The hooks only refer to `st`, so it must outlive the walk; finish comes after it, when the
  // last text and code are in.
  walk_inline(seg, hooks);
  return st.finish();
}

// --- properties, notes and metadata -------------------------------------------------------------

struct Parsed {
  UnitMeta meta;
  std::optional<UnitNeighbour> previous, next;
  // Views a literal in kStatusValues, so it stays valid after this struct is gone.
  std::string_view status;
  std::vector<UnitComment> comments;
  KeyedPairs extensions;
};

// One non-empty field is enough to make a neighbour, and the others go along as they are: an empty
// id, the source "Hello" and no target still give one. The strings are moved out, so each array
// can be used once.
std::optional<UnitNeighbour> neighbour(std::optional<std::string> (&v)[3]) {
  if (!((v[0] && !v[0]->empty()) || (v[1] && !v[1]->empty()) || (v[2] && !v[2]->empty()))) return std::nullopt;
  return UnitNeighbour{std::move(v[0]), std::move(v[1]), std::move(v[2])};
}

// Returns nullopt when the unit has neither content nor metadata. A `creationid` by itself does
// not count as metadata here, though it becomes the origin's creator when something else does.
std::optional<Parsed> parse_all(const xmlNode* tu, const TuAttributes& attributes) {
  const auto timestamp = attributes.value(TuAttributes::ChangeDate);
  const std::string creator = non_empty(attributes.value(TuAttributes::CreationId));
  std::string project, system, context_key;
  struct PendingComment {
    std::string context;
    std::optional<std::string> timestamp;
  };
  std::vector<PendingComment> comments;
  std::vector<std::string> status_values;
  Parsed out;
  // Indexed by side and field as in NeighbourProp: "x-next-source" lands in contexts[1][1].
  std::optional<std::string> contexts[2][3];
  bool has_content = false;
  for (const xmlNode* child = tu->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const std::string_view name = view(child->name);
    if (name == "note") {
      if (auto text = leading_text(child)) {
        comments.push_back({host_strip(*text), timestamp});
        // Only a note with text counts as content, while a prop counts whatever its type or value.
        has_content = true;
      }
      continue;
    }
    if (name != "prop") continue;
    has_content = true;
    const std::string type = ascii_lower(non_empty(plain_attribute(child, "type")));
    const std::string value = non_empty(leading_text(child));
    // The order decides: status words first, then a field of the unit, then a neighbour, and
    // whatever is left becomes an extension. A status is only collected here, since the last
    // recognised one is picked at the end.
    if (is_status_prop(type)) {
      status_values.push_back(ascii_lower(host_strip(value)));
    } else if (const UnitProp* prop = find_type(kUnitProps, type)) {
      switch (prop->field) {
        case UnitField::Project: project = value; break;
        case UnitField::System: system = value; break;
        case UnitField::Domain: out.extensions.set("domain", value); break;
        case UnitField::ContextKey: context_key = value; break;
        case UnitField::Comment: comments.push_back({host_strip(value), timestamp}); break;
      }
    } else if (const NeighbourProp* neighbour = find_type(kNeighbourProps, type)) {
      contexts[neighbour->side][neighbour->field] = value;
    } else {
      // A type that none of the tables knows is kept under its normalised name: "X-Due-Date"
      // becomes "property.x_due_date", and a prop without a type "property.unknown".
      out.extensions.set("property." + normalize_key(type.empty() ? "unknown" : type), value);
    }
  }
  const auto usage_raw = attributes.value(TuAttributes::UsageCount);
  if (usage_raw && !usage_raw->empty()) {
    // Whether characters beyond ASCII are digits is a question for Unicode's rules, so the whole
    // unit is left to the element road.
    if (!is_ascii(*usage_raw)) throw NeedsElementRoad{};
    // "12" fills usage_count as well as the raw extension below; "12x" is kept only as the raw
    // one.
    if (all_digits(*usage_raw)) out.meta.usage_count = *usage_raw;
  }
  if (auto change_id = attributes.value(TuAttributes::ChangeId); change_id && !change_id->empty())
    out.meta.extensions.emplace_back("change_id", *change_id);
  if (usage_raw && !usage_raw->empty()) out.meta.extensions.emplace_back("usage_count_raw", *usage_raw);
  out.meta.last_used = attributes.value(TuAttributes::LastUsageDate);
  auto created = attributes.value(TuAttributes::CreationDate);
  // Tests presence, not text, so it has to run before `created` is moved or an empty one dropped:
  // `creationdate=""` counts as metadata although no creation date is stored.
  const bool has_metadata =
      out.meta.usage_count || out.meta.last_used || created || timestamp || !out.meta.extensions.empty();
  if (created && !created->empty()) out.meta.created = std::move(created);
  if (!has_content && !has_metadata) return std::nullopt;
  out.meta.updated = timestamp;

  // Origin and context key are carried only by comments. Without this blank one, a unit with an
  // x-project prop and no note would lose its project.
  if ((!project.empty() || !system.empty() || !creator.empty() || !context_key.empty()) && comments.empty())
    comments.push_back({"", std::nullopt});
  std::optional<interchange::UnitOrigin> origin;
  if (!system.empty() || !project.empty() || !creator.empty()) {
    const auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    origin = interchange::UnitOrigin{opt(system), opt(project), opt(creator)};
  }
  const std::optional<std::string> key = context_key.empty() ? std::nullopt : std::optional<std::string>(context_key);
  for (auto& c : comments) {
    // The blank comment comes without a timestamp and takes the unit's `changedate` here, as the
    // others already have.
    auto stamp = c.timestamp && !c.timestamp->empty() ? c.timestamp : timestamp;
    out.comments.push_back(UnitComment{std::move(c.context), std::move(stamp), origin, key, std::nullopt});
  }
  out.previous = neighbour(contexts[0]);
  out.next = neighbour(contexts[1]);
  out.status = status_from(status_values);
  return out;
}

// Looks for "fuzzy" as a whole item of a comma-separated list. In "c-format, fuzzy" the first
// comma is at 8, so the second item starts at 9 and matches once its space is stripped; "fuzzy-x"
// does not match.
bool has_fuzzy_flag(const std::string& flags) {
  std::size_t start = 0;
  while (start <= flags.size()) {
    const std::size_t comma = flags.find(',', start);
    const std::size_t end = comma == std::string::npos ? flags.size() : comma;
    if (host_strip(std::string_view(flags).substr(start, end - start)) == "fuzzy") return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

UnitBuilder::UnitBuilder(UnitOptions options) : options_(std::move(options)) {}

UnitBuilder::~UnitBuilder() = default;

std::optional<BuiltUnit> UnitBuilder::build(const xmlNode* tu) {
  std::optional<BuiltUnit> result;
  build_into(tu, result);
  return result;
}

bool UnitBuilder::build_into(const xmlNode* tu, std::optional<BuiltUnit>& result) {
  result.reset();
  if (tu == nullptr || view(tu->name) != "tu") return false;
  try {
    // The reference returned points into locales_, and the next call may clear or regrow that
    // vector, so it must be used up before another spelling is looked up.
    const auto canonical = [&](std::string_view lang) -> const std::string& {
      for (const auto& [written, locale] : locales_)
        if (written == lang) return locale;
      if (!is_ascii(lang)) throw NeedsElementRoad{};
      // At the bound the whole list goes: the 257th distinct spelling becomes the only one kept,
      // and the others are canonicalised again when next met.
      if (locales_.size() >= kMaxKeptLocaleSpellings) locales_.clear();
      return locales_.emplace_back(std::string(lang), canonical_locale(lang)).second;
    };
    // The reading resolves the languages asked for as the reader does; an ambiguous one is the
    // element road's to refuse.
    const auto resolves = [&](const std::string& wanted, const std::string& locale, std::string& resolved) {
      // `resolved` is a member and lasts from unit to unit, so the order of reading matters. With
      // "en" wanted, "en-US" is taken first; a later "en-GB", even in another unit, is ambiguous
      // and throws.
      const Resolution resolution = resolve_locale(wanted, locale, resolved);
      if (resolution == Resolution::Ambiguous) throw NeedsElementRoad{};
      return resolution == Resolution::Named;
    };
    const auto is_source = [&](const std::string& locale) {
      if (locale.empty()) return false;
      // A source language asked for by name goes through the resolution; without one, any locale
      // whose base language is source_base counts.
      if (options_.source_locale && !options_.source_locale->empty())
        return resolves(*options_.source_locale, locale, resolved_source_);
      return base_language(locale) == options_.source_base;
    };
    const auto is_requested_target = [&](const std::string& locale) {
      if (locale.empty()) return false;
      if (options_.target_locale && !options_.target_locale->empty())
        return resolves(*options_.target_locale, locale, resolved_target_);
      return base_language(locale) == options_.target_base;
    };

    // Built in place: a unit is large, and each move of it costs.
    BuiltUnit& built = result.emplace();
    Unit& unit = built.unit;
    const TuAttributes attributes(tu);
    const std::string tuid = attributes.tuid == nullptr ? std::string() : attribute_value(attributes.tuid);
    const bool full = options_.mode == "full";
    bool has_metadata = false;
    // In full mode parse_all runs only if there is something for it: a metadata attribute now, or
    // a prop or note met in the loop.
    if (full) has_metadata = attributes.any_metadata();
    const bool with_status = options_.mode == "text_status";
    std::vector<std::string> status_values;
    for (const xmlNode* child = tu->children; child != nullptr; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      const std::string_view name = view(child->name);
      if (name == "tuv") {
        // Declared before `lang`, which may view it, and kept for the whole handling of this
        // variant.
        std::string joined;
        const std::string_view lang = variant_lang(child, joined);
        // The kept spelling's canonical form: no other lookup runs while it is read.
        const std::string& locale = lang.empty() ? kNoLocale : canonical(lang);
        const bool source = is_source(locale);
        // Tested before the segment is parsed, so languages not asked for cost no parsing. The
        // target is resolved only for a variant that is not the source, and only when a target was
        // requested.
        if (options_.requested_target && !source && !is_requested_target(locale)) continue;
        const xmlNode* seg = first_child(child, "seg");
        if (seg == nullptr) continue;
        UnitSegment s = parse_segment(seg);
        if (source) {
          // A second source variant replaces the first, and so does a second requested target
          // below.
          unit.source = std::move(s);
        } else if (options_.requested_target) {
          unit.target = std::move(s);
          unit.has_target = !unit.target.text.empty();
        } else if (!locale.empty()) {
          // A locale given twice keeps its first place and takes the later text.
          auto same = std::find_if(unit.targets.begin(), unit.targets.end(),
                                   [&](const interchange::UnitTarget& t) { return t.locale == locale; });
          // Must be read before `s` is moved into the target on the next line.
          const bool has_text = !s.text.empty();
          interchange::UnitTarget target{locale, has_text, kStatusValues[0], std::move(s)};
          if (same != unit.targets.end()) {
            *same = std::move(target);
          } else {
            // Most units have one or two targets: room for two at once.
            if (unit.targets.empty()) unit.targets.reserve(2);
            unit.targets.push_back(std::move(target));
          }
        }
      } else if (name == "prop") {
        if (full) {
          has_metadata = true;
        } else if (with_status) {
          const std::string type = ascii_lower(non_empty(plain_attribute(child, "type")));
          // This mode never calls parse_all, so it gathers the status words itself by the same
          // steps.
          if (is_status_prop(type)) status_values.push_back(ascii_lower(host_strip(non_empty(leading_text(child)))));
        }
      } else if (name == "note" && full) {
        has_metadata = true;
      }
    }

    std::optional<Parsed> parsed;
    unit.status = kStatusValues[0];
    if (full && has_metadata) {
      parsed = parse_all(tu, attributes);
      // parse_all can still find nothing, for instance when the only child besides the variants is
      // a note without text; the status then stays "unknown".
      if (parsed) unit.status = parsed->status;
    } else if (with_status) {
      unit.status = status_from(status_values);
    }
    KeyedPairs& ext = unit.extensions;
    if (parsed) ext = std::move(parsed->extensions);
    // Set after the move above, which replaces all the extensions and would wipe out an id set
    // earlier.
    ext.set("unit_id", tuid);

    // Gettext data.
    std::vector<UnitComment> po_comments;
    // Runs in every mode, so gettext data is read even when only text is asked for.
    for (const xmlNode* child = tu->children; child != nullptr; child = child->next) {
      if (child->type != XML_ELEMENT_NODE || view(child->name) != "prop") continue;
      const std::string type = ascii_lower(non_empty(plain_attribute(child, "type")));
      std::string value = non_empty(leading_text(child));
      if (const po::GettextProp* gettext = po::gettext_prop(type)) {
        // Repeated previous-text lines are joined in place: rebuilding the text for each
        // would copy it again and again.
        std::string* previous = gettext->key == "po_previous" ? ext.find(gettext->key) : nullptr;
        if (previous != nullptr) previous->append("\n").append(value);
        else ext.set(std::string(gettext->key), std::move(value));
        continue;
      }
      // The key of the table entry becomes the comment's kind, which is compared with "extracted"
      // further down.
      if (const po::GettextProp* comment = po::find_prop(po::kGettextCommentProps, type))
        po_comments.push_back(UnitComment{std::move(value), std::nullopt, std::nullopt, std::nullopt, comment->key});
    }
    // Comes after the status from the props so that a fuzzy flag overrides it: a unit marked
    // approved but flagged fuzzy ends up with the draft status.
    if (const std::string* flags = ext.find("flags"); flags != nullptr && has_fuzzy_flag(*flags))
      unit.status = kStatusValues[static_cast<int>(text::StatusCode::Draft)];

    // From here on the unit is built; its share of the reading's state is settled later.
    const std::string* index = ext.find("gettext_index");
    const std::string* msgid_plural_entry = ext.find("po_msgid_plural");
    if (index != nullptr || msgid_plural_entry != nullptr) {
      built.plural_form = true;
      built.index = index == nullptr || index->empty() ? "0" : *index;
      // The root is the gettext entry index if there is one, else the `tuid` up to its last
      // bracket: "msg[0]" and "msg[1]" both give "msg". With neither it stays unset, and settle
      // uses the id about to be generated.
      if (const std::string* entry_index = ext.find("po_entry_index"); entry_index != nullptr && !entry_index->empty()) {
        built.root = *entry_index;
      } else if (!tuid.empty()) {
        const auto bracket = tuid.rfind('[');
        built.root = bracket == std::string::npos ? tuid : tuid.substr(0, bracket);
      }
      if (const std::string* own_msgid = ext.find("po_msgid")) built.msgid = *own_msgid;
      if (msgid_plural_entry != nullptr) built.msgid_plural = *msgid_plural_entry;
      const std::string* msgctxt = ext.find("po_msgctxt");
      for (auto& c : po_comments)
        if (c.kind == "extracted" && msgctxt != nullptr) c.context_key = *msgctxt;
      unit.plural = interchange::UnitPlural{built.msgid_plural, built.index};
    }
    if (parsed) {
      // A gettext comment stands for the note of the same text.
      std::unordered_set<std::string> po_texts;
      // The texts are collected before the gettext comments are moved into the unit, after those
      // that came from notes and props.
      for (const auto& c : po_comments) po_texts.insert(c.context);
      for (auto& c : parsed->comments)
        if (po_texts.empty() || po_texts.count(c.context) == 0) unit.comments.push_back(std::move(c));
      unit.meta = std::move(parsed->meta);
      unit.previous = std::move(parsed->previous);
      unit.next = std::move(parsed->next);
    }
    for (auto& c : po_comments) unit.comments.push_back(std::move(c));
    built.generated_id = tuid.empty();
    return true;
  } catch (const NeedsElementRoad&) {
    // Also destroys what `built` and `unit` refer to. The kept spellings and resolved locales are
    // not rolled back.
    result.reset();
    return false;
  } catch (...) {
    // No half-built unit is left behind a refusal.
    result.reset();
    throw;
  }
}

void UnitBuilder::settle(BuiltUnit& built, interchange::PluralGroups& groups) const {
  KeyedPairs& ext = built.unit.extensions;
  if (!built.plural_form) {
    // A unit that is not a plural form closes the running group, so it has to be settled too, in
    // its place among the others.
    groups.end();
  } else {
    // A unit without a `tuid` is keyed by the id it is about to take.
    std::string root = built.root ? std::move(*built.root) : groups.peek_generated_id();
    // Must come before `root` is moved into the extensions at the end of this branch. As
    // built.root has been moved from, a unit can be settled only once.
    interchange::PluralGroups::Form form = groups.form(root, built.index, built.msgid, built.msgid_plural);
    if (form.completes_root && !built.msgid_plural.empty()) groups.complete_root(built.msgid_plural);
    // Here and below only gaps are filled: an entry the unit brought along is left alone.
    if (!ext.find("po_msgid")) ext.set("po_msgid", std::move(form.msgid));
    if (!built.msgid_plural.empty() && !ext.find("po_msgid_plural")) ext.set("po_msgid_plural", built.msgid_plural);
    if (!ext.find("gettext_index")) ext.set("gettext_index", built.index);
    if (!ext.find("po_entry_index")) ext.set("po_entry_index", std::move(root));
  }
  // Set after everything else, so that a domain in the options also reaches units that had one
  // from an x-domain prop.
  if (!options_.domain.empty()) ext.set("domain", options_.domain);
  // Taken last: the root peeked above must be the very id this call uses up, so no other id may be
  // drawn in between.
  if (built.generated_id) groups.next_generated_id();
}

}  // namespace varnu::tmx
