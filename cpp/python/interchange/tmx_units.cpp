/*
 * Turns one parsed TMX `tu` fragment into a Python Data record, or into None when the unit must be
 * read by the extractor instead. FragmentParser and FragmentDoc do the libxml2 parsing and touch
 * no Python object; TmxUnitBuilder::build then walks the tree and needs the GIL. It reads the
 * `tuv` segments and their inline codes first, then the metadata that the mode asks for, then the
 * gettext props, comments and extensions. Helpers throw LeaveToExtractor on input they would not
 * read as the host does, and build catches it. The builder carries plural roots, the open group
 * and the count of generated ids from unit to unit, so units must be built in reading order.
 */
#include "interchange/tmx_units.hpp"

#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/formats/po/vocabulary.hpp"
#include "core/formats/tmx/tmx_reader.hpp"
#include "core/formats/tmx/vocabulary.hpp"
#include "core/interchange/keyed_pairs.hpp"
#include "core/text/status_words.hpp"
#include "common/record_slots.hpp"
#include "interchange/xml_fragments.hpp"

namespace varnu::pyinterchange {

namespace {

using tmx::is_status_prop;

using pybind::to_str;

// Besides the usual blanks this takes 0x1c to 0x1f, which Python's str.strip() also removes
// although C's isspace() does not.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

// The host's strip(): ASCII white space here; a text that starts or ends with another
// character outside ASCII is left to the extractor, which knows Unicode's white space.
std::string strip(std::string_view text) {
  // Only the first and last bytes that remain are tested for being outside ASCII: " ok " gives
  // "ok" and "aéb" passes, but "été" throws, since its first byte is the lead byte of a longer
  // character. A text of blanks alone ends with start == end and gives an empty string.
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && ascii_space(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
  if (start < end && (static_cast<unsigned char>(text[start]) >= 0x80 ||
                      static_cast<unsigned char>(text[end - 1]) >= 0x80))
    throw LeaveToExtractor{};
  return std::string(text.substr(start, end - start));
}

// lxml's `text`: the character data before the first child node; nullopt when there is none.
std::optional<std::string> leading_text(const xmlNode* element) {
  // Any other node ends the text, a comment included: "ab", a comment, then "cd" gives "ab".
  // Several text nodes in a row are joined.
  std::optional<std::string> out;
  for (const xmlNode* n = element->children; n != nullptr && is_text(n); n = n->next) {
    if (!out) out.emplace();
    out->append(view(n->content));
  }
  // An empty text counts as no text, so callers need to test only for nullopt.
  if (out && out->empty()) out.reset();
  return out;
}

// lxml's `tail`: the character data after the node up to the next sibling node.
std::optional<std::string> tail_text(const xmlNode* node) {
  std::optional<std::string> out;
  for (const xmlNode* n = node->next; n != nullptr && is_text(n); n = n->next) {
    if (!out) out.emplace();
    out->append(view(n->content));
  }
  if (out && out->empty()) out.reset();
  return out;
}

// Text nodes are passed over because leading_text and tail_text have already taken their content;
// returns null after the last sibling.
const xmlNode* next_node(const xmlNode* n) {
  // The next child node that is not character data.
  for (n = n->next; n != nullptr && is_text(n); n = n->next) {
  }
  return n;
}

const xmlNode* first_node(const xmlNode* element) {
  const xmlNode* n = element->children;
  while (n != nullptr && is_text(n)) n = n->next;
  return n;
}

// Folds a missing attribute or text into an empty string, for callers to whom the two mean the
// same.
std::string non_empty(std::optional<std::string> value) { return value ? std::move(*value) : std::string(); }

// Only nullopt becomes None; an empty string that is present stays an empty str.
py::object text_or_none(const std::optional<std::string>& value) {
  return value ? py::object(to_str(*value)) : py::object(py::none());
}

// Calls a model class with positional values, so the order at each call site has to match the
// order of the class's fields. The array holds borrowed pointers: the caller's handles must stay
// alive until the call returns.
py::object call(PyObject* cls, std::initializer_list<py::handle> args) {
  // Records take at most a dozen values: no allocation for the argument list.
  std::array<PyObject*, 16> raw{};
  if (args.size() > raw.size()) throw std::length_error("too many record values");
  std::size_t n = 0;
  for (const auto& a : args) raw[n++] = a.ptr();
  PyObject* result = PyObject_Vectorcall(cls, raw.data(), n, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// What a record field whose default is a fresh container is given when it stays empty: the
// default, made when the field is first read (see record_construct.hpp).
py::object empty_default() {
  // The pending marker is borrowed from the record core, so a reference is added here; a null
  // means that the core was never loaded, and the unit cannot be built.
  PyObject* pending = pybind::pending_default();
  if (pending == nullptr) throw std::runtime_error("the native record core is not loaded");
  return py::reinterpret_borrow<py::object>(pending);
}

// None and an empty container are treated alike: both are replaced by the pending default, so no
// empty dict or list of this builder's own ends up in the record.
py::object or_default(const py::object& container) {
  return container.is_none() || py::len(container) == 0 ? empty_default() : container;
}

// A record made from `values` (one per field, in order) without calling its class.
py::object make(const pybind::RecordSlots& slots, std::initializer_list<py::handle> values) {
  // The size is checked before a reference is taken, so a mismatch throws without leaking one.
  // Unlike in call(), each value gets a reference of its own before slots.make receives the array.
  std::array<PyObject*, 16> raw{};
  if (values.size() != slots.size() || values.size() > raw.size()) throw std::length_error("record values");
  std::size_t n = 0;
  for (const auto& v : values) raw[n++] = Py_NewRef(v.ptr());
  PyObject* made = slots.make(raw.data());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// Makes a prop type usable as the end of an extension key: "X-My Prop" becomes "x_my_prop".
std::string normalize_key(std::string_view value) {
  std::string out = ascii_lower(value);
  for (auto& c : out)
    if (c == ' ' || c == '-') c = '_';
  return out;
}

}  // namespace

// One libxml2 context serves every fragment parsed through this object, which spares setting one
// up for each unit. It holds the state of the parse under way, so two threads must not use the
// same parser at once.
FragmentParser::FragmentParser() : context_(xmlNewParserCtxt()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

FragmentParser::~FragmentParser() { xmlFreeParserCtxt(context_); }

// The caller owns the returned document; null means that the markup was not well formed. NOCDATA
// turns CDATA sections into plain text nodes, which the text helpers then join with their
// neighbours. Entity substitution is not requested, so a reference can remain as a node of its
// own, and parse_segment leaves such a unit to the extractor.
xmlDocPtr FragmentParser::parse(const std::string& markup) {
  // Fragments are UTF-8 without a declaration, which is what the parser assumes.
  return xmlCtxtReadMemory(context_, markup.data(), static_cast<int>(markup.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Empty markup is never handed to the parser; `doc` is then null, as after a failed parse, and
// build answers both with None.
FragmentDoc::FragmentDoc(FragmentParser& parser, const std::string& markup)
    : doc(markup.empty() ? nullptr : parser.parse(markup)) {}

// With `kept_` set the tree outlives this object, and freeing it is then up to whoever holds it.
FragmentDoc::~FragmentDoc() {
  if (doc != nullptr && !kept_) xmlFreeDoc(doc);
}

// The state that lasts from one unit to the next, along with the Python objects looked up once.
// `m` is a reference, so the model classes must outlive the builder.
struct TmxUnitBuilder::Impl {
  const pybind::ModelClasses& m;
  UnitContext ctx;
  py::object unknown, draft;
  py::object statuses;  // value -> member
  // Language tag as written in the file -> canonical locale, so that each spelling is worked out
  // once.
  std::map<std::string, std::string> locales;
  // What later forms of a plural group need from the unit that opened it. `plural` and
  // `extensions` are the very objects passed to that unit's Data, so that they can be completed
  // afterwards.
  struct Root {
    std::string msgid;
    py::object plural;
    py::object extensions;
  };
  // Keyed by the `po_entry_index` of the group or, without one, by the unit id with a trailing
  // "[n]" cut off. Roots stay here after their group has ended.
  std::map<std::string, Root> roots;
  // Locales already reported through ctx.register_target, so that each is reported once per
  // builder.
  std::set<std::string> registered;

  py::object status_members[7];  // by status code; 0 is "unknown"
  py::object open_type, close_type, standalone_type;
  // The records a segment is made of, filled in place: their values are of their kinds.
  pybind::RecordSlots text_part{m.TextPart, {"value"}};
  // These slots are filled without calling the class, so the names listed here and the values
  // given in add_code must agree in number, order and kind.
  pybind::RecordSlots code_part{m.CodePart, {"ref"}};
  pybind::RecordSlots tie_data{m.TieData, {"id", "type", "attributes", "attribute_data", "position", "order", "pair_id",
                                           "original_name", "original_text"}};

  Impl(const pybind::ModelClasses& model, UnitContext c) : m(model), ctx(std::move(c)) {
    const auto status = py::reinterpret_borrow<py::object>(m.TranslationStatus);
    unknown = status.attr("UNKNOWN");
    draft = status.attr("DRAFT");
    statuses = status.attr("_value2member_map_");
    // The order must follow the numbering of text::StatusCode, because status_member uses the code
    // as an index. A value that the enum lacks raises a KeyError here, at construction, and not in
    // the middle of a file.
    static constexpr const char* kValues[] = {"unknown", "approved", "reviewed", "translated", "new", "draft", "rejected"};
    for (int i = 0; i < 7; ++i) status_members[i] = statuses[py::str(kValues[i])];
    const auto tie_type = py::reinterpret_borrow<py::object>(m.TieType);
    open_type = tie_type.attr("CUSTOM_OPEN");
    close_type = tie_type.attr("CUSTOM_CLOSE");
    standalone_type = tie_type.attr("CUSTOM_STANDALONE");
  }

  // The code is not checked against the array's bounds; status_from passes on only codes other
  // than None.
  const py::object& status_member(text::StatusCode code) const { return status_members[static_cast<int>(code)]; }

  // The reference stays valid while other locales are added, since a std::map does not move its
  // entries. A tag outside ASCII leaves the whole unit to the extractor and is not cached.
  const std::string& canonical(const std::string& lang) {
    auto found = locales.find(lang);
    if (found != locales.end()) return found->second;
    if (!is_ascii(lang)) throw LeaveToExtractor{};
    return locales.emplace(lang, tmx::canonical_locale(lang)).first->second;
  }

  // A full source locale, when given, must match exactly: with "en-GB" set, "en-US" is not the
  // source. Without one the base languages are compared. An empty locale, from a `tuv` without a
  // language, never matches.
  bool is_source(const std::string& locale) const {
    if (locale.empty()) return false;
    if (ctx.source_locale && !ctx.source_locale->empty()) return locale == *ctx.source_locale;
    return tmx::base_language(locale) == ctx.source_base;
  }

  // Same rule as is_source, for the target side. build asks is_source first, so a locale that
  // matches both counts as the source.
  bool is_requested_target(const std::string& locale) const {
    if (locale.empty()) return false;
    if (ctx.target_locale && !ctx.target_locale->empty()) return locale == *ctx.target_locale;
    return tmx::base_language(locale) == ctx.target_base;
  }

  // --- inline tags ---------------------------------------------------------------------------

  struct Segment {
    // The text with the inline codes taken out; the codes' positions refer to it.
    std::string text;
    py::object tag_map;  // None for a plain segment
    // Text and code parts in reading order, or None for a plain segment, whose text says it all.
    py::object parts;
  };

  // The name as written, with its prefix: "x:ph", or "ph" for an element without one.
  static std::string qualified_name(const xmlNode* e) {
    std::string out;
    if (e->ns != nullptr && e->ns->prefix != nullptr) {
      out += view(e->ns->prefix);
      out += ':';
    }
    out += view(e->name);
    return out;
  }

  // lxml's nsmap order: the element's own declarations, then its ancestors' outward.
  static std::vector<std::pair<const xmlChar*, const xmlChar*>> nsmap(const xmlNode* e) {
    std::vector<std::pair<const xmlChar*, const xmlChar*>> out;
    for (const xmlNode* n = e; n != nullptr && n->type == XML_ELEMENT_NODE; n = n->parent) {
      for (const xmlNs* ns = n->nsDef; ns != nullptr; ns = ns->next) {
        // The first entry for a prefix wins, so an inner declaration hides an outer one. The null
        // test keeps the default namespace, whose prefix is null, apart from a prefix that is an
        // empty string.
        const bool taken = std::any_of(out.begin(), out.end(), [&](const auto& entry) {
          return view(entry.first) == view(ns->prefix) && (entry.first == nullptr) == (ns->prefix == nullptr);
        });
        if (!taken) out.emplace_back(ns->prefix, ns->href);
      }
    }
    return out;
  }

  // Records the prefixes that an inline element relies on, so that its names can be written out
  // again away from their ancestors. The result is a marker line and then one "prefix=uri" line
  // for each needed prefix, in nsmap order: an element x:ph bound to urn:a gives the marker and
  // "x=urn:a". Elements without any prefix give an empty string, before the costlier nsmap walk.
  static std::string namespace_data(const xmlNode* e) {
    std::vector<std::string_view> needed;
    if (e->ns != nullptr && e->ns->prefix != nullptr && *e->ns->prefix != 0) needed.push_back(view(e->ns->prefix));
    bool namespaced = false;
    for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) namespaced = namespaced || a->ns != nullptr;
    if (needed.empty() && !namespaced) return {};
    const auto map = nsmap(e);
    // attributes_of keeps an attribute's namespace URI but not its prefix, so the first prefix
    // bound to that URI is chosen here, whichever one the attribute was written with.
    for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) {
      if (a->ns == nullptr) continue;
      for (const auto& [prefix, href] : map) {
        if (prefix != nullptr && *prefix != 0 && view(href) == view(a->ns->href)) {
          needed.push_back(view(prefix));
          break;
        }
      }
    }
    // Still empty when the namespaced attributes use only the built-in `xml` prefix, as in
    // xml:lang, which no element has to declare.
    if (needed.empty()) return {};
    std::string out = "varnu:xml-namespaces\n";
    bool first = true;
    for (const auto& [prefix, href] : map) {
      if (prefix == nullptr || *prefix == 0) continue;
      if (std::find(needed.begin(), needed.end(), view(prefix)) == needed.end()) continue;
      if (!first) out += '\n';
      first = false;
      out += view(prefix);
      out += '=';
      out += view(href);
    }
    return out;
  }

  // Namespaced attributes are keyed as lxml does it, "{uri}name", others by their bare name:
  // "{urn:a}kind" beside "kind". Document order is kept.
  py::dict attributes_of(const xmlNode* e) const {
    py::dict out;
    for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) {
      std::string key;
      if (a->ns != nullptr) {
        key = "{";
        key += view(a->ns->href);
        key += '}';
      }
      key += view(a->name);
      out[to_str(key)] = to_str(attribute_value(a));
    }
    return out;
  }

  // What a single parse_segment call gathers. `text` is the whole segment without codes, `run`
  // only the stretch since the last code; append_text must feed both, or the parts would no longer
  // add up to the text.
  struct ParseState {
    std::string text;
    std::size_t length = 0;  // code points
    long order = 0;
    py::list parts;
    py::dict tag_map;
    std::map<std::string, std::string> pair_ids;  // source pair id (or generated key) -> pair id
    std::string run;  // the text since the last code, one part however many nodes it spans
  };

  void append_text(ParseState& st, const std::optional<std::string>& text) const {
    if (!text) return;
    st.text += *text;
    st.run += *text;
    // Counted in code points because Python indexes str that way: after "é" a code stands at
    // position 1, not at byte 2.
    st.length += code_points(*text);
  }

  // Does nothing on an empty run, so no empty text part appears between two neighbouring codes.
  void end_run(ParseState& st) const {
    if (st.run.empty()) return;
    st.parts.append(make(text_part, {to_str(st.run)}));
    st.run.clear();
  }

  // Numbers the source ids in order of first sight, from "p0". A `bpt` with i="1" creates "p0",
  // and the `ept` with i="1" finds it again, which is what ties the two together. A code without
  // an id gets None.
  py::object pair_id_for(ParseState& st, const std::optional<std::string>& source) const {
    if (!source) return py::none();
    auto found = st.pair_ids.find(*source);
    if (found == st.pair_ids.end())
      found = st.pair_ids.emplace(*source, "p" + std::to_string(st.pair_ids.size())).first;
    return to_str(found->second);
  }

  // A container always needs a pair id, since its opening and closing codes come from one element.
  // Without `i` or `id` one is made up and entered in the same map, so that the numbering moves
  // on: with one id known this gives "p1", and the next new id gets "p2".
  py::object container_pair_id(ParseState& st, const xmlNode* e) const {
    auto source = plain_attribute(e, "i");
    if (!source || source->empty()) source = plain_attribute(e, "id");
    if (!source) {
      const std::size_t n = st.pair_ids.size();
      std::string id = "p" + std::to_string(n);
      st.pair_ids.emplace("__generated_" + std::to_string(n), id);
      return to_str(id);
    }
    return pair_id_for(st, source);
  }

  // Adds one code at the current end of the text. The text before it has to be closed off first,
  // or it would land behind the code in `parts`. The id, "c" and the order, is both the key in
  // `tag_map` and the reference in `parts`; the caller must raise `order` afterwards, or the next
  // code would overwrite this one.
  void add_code(ParseState& st, const xmlNode* e, const py::object& tie_type, const py::object& pair_id,
                const std::optional<std::string>& original_text) const {
    end_run(st);
    const py::object id = to_str("c" + std::to_string(st.order));
    const py::object code = make(tie_data, {id, tie_type, attributes_of(e), to_str(namespace_data(e)),
                                            py::int_(st.length), py::int_(st.order), pair_id,
                                            to_str(qualified_name(e)), text_or_none(original_text)});
    if (PyDict_SetItem(st.tag_map.ptr(), id.ptr(), code.ptr()) != 0) throw py::error_already_set();
    st.parts.append(make(code_part, {id}));
  }

  // An `it` is half of a pair whose other half lies in another segment, so its `pos` decides, in
  // any letter case. An `it` with another or no `pos` stands alone, as does every element not
  // named here.
  const py::object& tie_type(const xmlNode* e, std::string_view name) const {
    if (name == "it") {
      const std::string pos = ascii_lower(non_empty(plain_attribute(e, "pos")));
      if (pos == "begin") return open_type;
      if (pos == "end") return close_type;
    }
    if (name == "bpt") return open_type;
    if (name == "ept") return close_type;
    return standalone_type;
  }

  // Flattens the segment with a stack of its own, not by recursion, so deep nesting does not use
  // up the call stack. For "a", a `hi` around "b", then "c", the text is "abc", with c0 opening at
  // position 1 and c1 closing at position 2, both with pair id "p0"; the parts are "a", c0, "b",
  // c1, "c".
  Segment parse_segment(const xmlNode* seg) const {
    if (!has_inline_nodes(seg)) {
      // No element inside (comments and processing instructions at most): the plain text.
      return Segment{non_empty(text_content(seg)), py::none(), py::none()};
    }
    ParseState st;
    append_text(st, leading_text(seg));
    struct Frame {
      const xmlNode* element;  // the container (or the segment)
      const xmlNode* next;     // its next child node to visit
      py::object pair_id;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{seg, first_node(seg), py::none()});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const xmlNode* child = frame.next;
      if (child == nullptr) {
        // Moved out before the pop, because `frame` refers into the vector and is gone after
        // pop_back.
        const Frame done = std::move(frame);
        stack.pop_back();
        // The segment itself is no code: its frame ends the walk without a closing code or tail
        // text.
        if (done.element == seg) break;
        add_code(st, done.element, close_type, done.pair_id, std::nullopt);
        ++st.order;
        append_text(st, tail_text(done.element));
        continue;
      }
      // Advanced before any push_back below, which may move the stack's storage and leave `frame`
      // dangling.
      frame.next = next_node(child);
      if (is_comment_or_pi(child)) {
        // A comment or processing instruction is no part of the text; the text after it is.
        append_text(st, tail_text(child));
        continue;
      }
      // An entity reference fails the extractor's parse.
      if (child->type != XML_ELEMENT_NODE) throw LeaveToExtractor{};
      const std::string_view name = view(child->name);
      if (name == "hi" || name == "sub") {
        // Fixed at the opening and kept in the frame, so that the closing code gets the same id
        // even when it was generated.
        py::object pair_id = container_pair_id(st, child);
        add_code(st, child, open_type, pair_id, std::nullopt);
        ++st.order;
        append_text(st, leading_text(child));
        stack.push_back(Frame{child, first_node(child), std::move(pair_id)});
        continue;
      }
      auto source = plain_attribute(child, "i");
      if (!source || source->empty()) source = plain_attribute(child, "id");
      // The native code's whole text: a sub-flow inside it (a `sub`) is part of the code.
      add_code(st, child, tie_type(child, name), pair_id_for(st, source), text_content(child));
      ++st.order;
      append_text(st, tail_text(child));
    }
    // Text after the last code has no later code to close it off.
    end_run(st);
    return Segment{std::move(st.text), std::move(st.tag_map), std::move(st.parts)};
  }

  // --- properties ----------------------------------------------------------------------------

  struct Parsed {
    // parse_all's result. The four objects are null until parse_all fills them just before it
    // returns.
    py::object meta, previous, next, status;
    py::list comments;
    interchange::KeyedPairs extensions;
  };

  // None when id, source and target are all missing or empty. If at least one is filled, a record
  // is made, and the others go in as they were read.
  static py::object context_of(const std::optional<std::string> (&v)[3], const pybind::ModelClasses& m) {
    if (!((v[0] && !v[0]->empty()) || (v[1] && !v[1]->empty()) || (v[2] && !v[2]->empty()))) return py::none();
    return call(m.AdjacentContext, {text_or_none(v[0]), text_or_none(v[1]), text_or_none(v[2])});
  }

  // Reads a unit's metadata in "full" mode. Returns nullopt when nothing usable was found, which
  // can happen although build saw a reason to call: a `note` without text sets its flag but adds
  // no content here.
  std::optional<Parsed> parse_all(const xmlNode* tu) const {
    const auto timestamp = plain_attribute(tu, "changedate");
    const std::string creator = non_empty(plain_attribute(tu, "creationid"));
    std::string project, system, context_key;
    struct PendingComment {
      std::string context;
      std::optional<std::string> timestamp;
    };
    std::vector<PendingComment> comments;
    std::vector<std::string> status_values;
    Parsed out;
    // First index: 0 previous, 1 next; second index: 0 id, 1 source text, 2 target text.
    std::optional<std::string> contexts[2][3];
    bool has_content = false;
    for (const xmlNode* child = tu->children; child != nullptr; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      const std::string_view name = view(child->name);
      if (name == "note") {
        if (auto text = leading_text(child)) {
          comments.push_back({strip(*text), timestamp});
          has_content = true;
        }
        continue;
      }
      if (name != "prop") continue;
      has_content = true;
      const std::string type = ascii_lower(non_empty(plain_attribute(child, "type")));
      const std::string value = non_empty(leading_text(child));
      if (is_status_prop(type)) {
        // All status values are collected, since the last one that is recognised counts, not
        // simply the last one.
        status_values.push_back(ascii_lower(strip(value)));
      } else if (type == "x-project") {
        project = value;
      } else if (type == "x-system") {
        system = value;
      } else if (type == "x-domain") {
        out.extensions.set("domain", value);
      } else if (type == "x-context" || type == "x-key") {
        context_key = value;
      } else if (type == "note" || type == "x-note" || type == "comment" || type == "x-comment") {
        comments.push_back({strip(value), timestamp});
      } else if (type.rfind("x-previous-", 0) == 0 || type.rfind("x-next-", 0) == 0) {
        // The third letter tells the two prefixes apart; they are 11 and 7 characters long.
        // "x-next-source-text" leaves "source-text" and fills contexts[1][1]. A field not listed,
        // as in "x-next-foo", is kept as the extension "property.x_next_foo".
        const int which = type[2] == 'p' ? 0 : 1;
        const std::string_view field = std::string_view(type).substr(which == 0 ? 11 : 7);
        int index = -1;
        if (field == "id") index = 0;
        else if (field == "source" || field == "source-text") index = 1;
        else if (field == "target" || field == "target-text") index = 2;
        if (index >= 0) contexts[which][index] = value;
        else out.extensions.set("property." + normalize_key(type), value);
      } else {
        out.extensions.set("property." + normalize_key(type.empty() ? "unknown" : type), value);
      }
    }
    const auto usage_raw = plain_attribute(tu, "usagecount");
    py::object usage_count = py::none();
    if (usage_raw && !usage_raw->empty()) {
      // Python's int() also takes digits of other scripts, so such a value is left to the
      // extractor.
      if (!is_ascii(*usage_raw)) throw LeaveToExtractor{};
      if (std::all_of(usage_raw->begin(), usage_raw->end(), [](char c) { return c >= '0' && c <= '9'; }))
        usage_count = py::reinterpret_steal<py::object>(PyLong_FromString(usage_raw->c_str(), nullptr, 10));
      // Null only if PyLong_FromString failed, as it does when there are more digits than the
      // interpreter's limit allows. A value that is not all digits leaves the count None; its text
      // is still kept as `usage_count_raw`.
      if (!usage_count) throw py::error_already_set();
    }
    py::dict meta_extensions;
    if (auto change_id = plain_attribute(tu, "changeid"); change_id && !change_id->empty())
      meta_extensions["change_id"] = to_str(*change_id);
    if (usage_raw && !usage_raw->empty()) meta_extensions["usage_count_raw"] = to_str(*usage_raw);
    const auto last_used = plain_attribute(tu, "lastusagedate");
    const auto created = plain_attribute(tu, "creationdate");
    const bool has_metadata = !usage_count.is_none() || last_used || created || timestamp || py::len(meta_extensions) > 0;
    if (!has_content && !has_metadata) return std::nullopt;

    // Project, system, creator and context key are stored on comments. When a unit has them but no
    // comment, an empty one is added to carry them.
    if ((!project.empty() || !system.empty() || !creator.empty() || !context_key.empty()) && comments.empty())
      comments.push_back({"", std::nullopt});
    // One Origin object, shared by all comments of the unit.
    py::object origin = py::none();
    if (!system.empty() || !project.empty() || !creator.empty()) {
      const auto opt = [](const std::string& s) { return s.empty() ? py::object(py::none()) : py::object(to_str(s)); };
      origin = call(m.Origin, {opt(system), opt(project), opt(creator)});
    }
    const py::object key = context_key.empty() ? py::object(py::none()) : py::object(to_str(context_key));
    for (auto& c : comments) {
      const auto& stamp = c.timestamp && !c.timestamp->empty() ? c.timestamp : timestamp;
      out.comments.append(call(m.Comment, {to_str(c.context), text_or_none(stamp), origin, key}));
    }
    out.meta = call(m.Meta, {usage_count, text_or_none(last_used), py::none(),
                             created && !created->empty() ? py::object(to_str(*created)) : py::object(py::none()),
                             text_or_none(timestamp), py::none(), py::none(), or_default(meta_extensions)});
    // Contexts that were never filled come out as None.
    out.previous = context_of(contexts[0], m);
    out.next = context_of(contexts[1], m);
    out.status = status_from(status_values);
    return out;
  }

  // Searched from the end: with "approved" followed by a word that text::status_code does not
  // know, the result is the member for "approved". No recognised value gives "unknown".
  py::object status_from(const std::vector<std::string>& values) const {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      const auto code = text::status_code(*it);
      if (code != text::StatusCode::None) return status_member(code);
    }
    return unknown;
  }
};

TmxUnitBuilder::TmxUnitBuilder(const pybind::ModelClasses& model, UnitContext context)
    : impl_(std::make_unique<Impl>(model, std::move(context))) {}

TmxUnitBuilder::~TmxUnitBuilder() = default;

// The dict and its tuples are new with each call, but the plural and extensions objects inside are
// those the builder holds, so a change made to them is seen by later builds.
py::dict TmxUnitBuilder::plural_roots() const {
  py::dict out;
  for (const auto& [key, root] : impl_->roots)
    out[to_str(key)] = py::make_tuple(to_str(root.msgid), root.plural, root.extensions);
  return out;
}

// The key of the group whose root a following form may still complete, or None when no group is
// open.
py::object TmxUnitBuilder::open_plural_root() const {
  return open_root_ ? py::object(to_str(*open_root_)) : py::object(py::none());
}

// None stands for a unit that the extractor has to read: an unparsed fragment, a root other than
// `tu`, or input on which a helper threw LeaveToExtractor. Python errors are not caught and reach
// the caller.
py::object TmxUnitBuilder::build(const FragmentDoc& fragment) {
  if (fragment.doc == nullptr) return py::none();
  const xmlNode* root = xmlDocGetRootElement(fragment.doc);
  if (root == nullptr || view(root->name) != "tu") return py::none();
  Impl& im = *impl_;
  const auto& m = im.m;
  try {
    const std::string tuid = non_empty(plain_attribute(root, "tuid"));
    // The element reader numbers the units it reads without a `tuid` on its own; plural roots
    // are keyed by that number.
    const std::string element_id = tuid.empty() ? "auto_" + std::to_string(generated_) : tuid;
    const bool full = im.ctx.mode == "full";
    bool has_metadata = false;
    if (full) {
      // The presence of an attribute is enough, even with an empty value. This spares units
      // without any metadata the second walk in parse_all.
      for (const char* name : {"changedate", "creationid", "creationdate", "lastusagedate", "changeid", "usagecount"})
        has_metadata = has_metadata || plain_attribute(root, name).has_value();
    }
    const bool with_status = im.ctx.mode == "text_status";
    std::vector<std::string> status_values;
    std::string source_text, target_text;
    py::object source_map = py::none(), source_parts = py::none(), target_map = py::none(), target_parts = py::none();
    py::dict targets;
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      const std::string_view name = view(child->name);
      if (name == "tuv") {
        // xml:lang goes before the plain `lang` attribute, which is read only when the first is
        // missing or empty.
        std::string lang = non_empty(xml_attribute(child, "lang"));
        if (lang.empty()) lang = non_empty(plain_attribute(child, "lang"));
        const std::string locale = lang.empty() ? std::string() : im.canonical(lang);
        const bool source = im.is_source(locale);
        // Other languages are dropped before their segment is parsed, so an inline construct there
        // that this builder cannot read does not send the unit to the extractor.
        if (im.ctx.requested_target && !source && !im.is_requested_target(locale)) continue;
        const xmlNode* seg = nullptr;
        for (const xmlNode* n = child->children; n != nullptr && seg == nullptr; n = n->next)
          if (n->type == XML_ELEMENT_NODE && view(n->name) == "seg") seg = n;
        if (seg == nullptr) continue;
        Impl::Segment s = im.parse_segment(seg);
        // A later `tuv` for the same side replaces the earlier one, in each of these branches.
        if (source) {
          source_text = std::move(s.text);
          source_map = s.tag_map;
          source_parts = s.parts;
        } else if (im.ctx.requested_target) {
          target_text = std::move(s.text);
          target_map = s.tag_map;
          target_parts = s.parts;
        } else if (!locale.empty()) {
          // insert() reports whether the locale is new, so the callback runs for its first
          // appearance only.
          if (im.registered.insert(locale).second) im.ctx.register_target(to_str(locale));
          py::object tags = py::none();
          const bool has_map = !s.tag_map.is_none() && py::len(s.tag_map) > 0;
          const bool has_parts = !s.parts.is_none() && py::len(s.parts) > 0;
          if (has_map || has_parts)
            tags = call(m.TargetTags, {has_map ? s.tag_map : empty_default(), has_parts ? s.parts : empty_default()});
          targets[to_str(locale)] = call(
              m.TargetData, {s.text.empty() ? py::object(py::none()) : py::object(to_str(s.text)), im.unknown, tags});
        }
      } else if (name == "prop") {
        if (full) {
          // In this mode status props are left to parse_all, which collects them itself.
          has_metadata = true;
        } else if (with_status) {
          const std::string type = ascii_lower(non_empty(plain_attribute(child, "type")));
          if (is_status_prop(type)) status_values.push_back(ascii_lower(strip(non_empty(leading_text(child)))));
        }
      } else if (name == "note" && full) {
        has_metadata = true;
      }
    }

    std::optional<Impl::Parsed> parsed;
    py::object status = im.unknown;
    if (full && has_metadata) {
      parsed = im.parse_all(root);
      if (parsed) status = parsed->status;
    } else if (with_status) {
      status = im.status_from(status_values);
    }
    py::object tags = py::none();
    // A side whose segment is plain has None for its map; as long as the other side has codes,
    // that side gets the pending default.
    if (!source_map.is_none() || !target_map.is_none()) {
      tags = call(m.Tags, {or_default(source_map), or_default(target_map), or_default(source_parts),
                           or_default(target_parts)});
    }
    interchange::KeyedPairs ext;
    if (parsed) ext = std::move(parsed->extensions);
    ext.set("unit_id", tuid);

    // Gettext data.
    struct PoComment {
      std::string context;
      std::string kind;
    };
    std::vector<PoComment> po_comments;
    // A second walk over the props, made in every mode: the gettext data shapes plural groups and
    // extensions even where metadata is not wanted.
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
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
      if (type == "x-po-translator-comment") po_comments.push_back({value, "translator"});
      else if (type == "x-po-extracted-comment") po_comments.push_back({value, "extracted"});
    }
    // Fuzzy flag.
    if (const std::string* flags = ext.find("flags")) {
      // The flags are a comma-separated list: "c-format, fuzzy" is cut into "c-format" and "
      // fuzzy", and the second, stripped, makes the unit a draft. This overrides a status read
      // from the props.
      std::size_t start = 0;
      while (start <= flags->size()) {
        const std::size_t comma = flags->find(',', start);
        const std::size_t end = comma == std::string::npos ? flags->size() : comma;
        if (strip(std::string_view(*flags).substr(start, end - start)) == "fuzzy") status = im.draft;
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    py::object plural = py::none();
    const std::string* index = ext.find("gettext_index");
    const std::string* msgid_plural_entry = ext.find("po_msgid_plural");
    std::optional<std::string> root_key;
    bool opens_group = false;
    std::string msgctxt_holder;
    bool has_msgctxt = false;
    if (index == nullptr && msgid_plural_entry == nullptr) {
      // A unit without gettext plural data ends the open group; later forms with the same key can
      // still borrow the msgid but no longer alter the root.
      open_root_.reset();
    } else {
      // A missing index counts as form 0, so a unit that has only `po_msgid_plural` opens a group.
      // The text is copied because `index` points into `ext`, which is written to further down.
      const std::string index_text = index == nullptr || index->empty() ? "0" : *index;
      const std::string* entry_index = ext.find("po_entry_index");
      std::string key;
      if (entry_index != nullptr && !entry_index->empty()) {
        key = *entry_index;
      } else {
        // Forms of one entry share their id up to the last bracket: "menu[0]" and "menu[1]" both
        // give the key "menu".
        const auto bracket = element_id.rfind('[');
        key = bracket == std::string::npos ? element_id : element_id.substr(0, bracket);
      }
      std::string msgid = ext.find("po_msgid") ? *ext.find("po_msgid") : std::string();
      const std::string msgid_plural = msgid_plural_entry ? *msgid_plural_entry : std::string();
      auto found = im.roots.find(key);
      py::dict plural_extensions;
      plural_extensions["gettext_index"] = to_str(index_text);
      plural = call(m.Plural, {to_str(msgid_plural), py::none(), py::none(), plural_extensions});
      if (index_text == "0" || found == im.roots.end()) {
        // Form 0 always opens a group, replacing an older root of the same key. Another form opens
        // one only if its key is unknown, as when a file starts with form 1.
        root_key = key;
        opens_group = true;
        open_root_ = key;
      } else {
        Impl::Root& r = found->second;
        // Forms after the first may lack the msgid; the root's is used, and it goes into this
        // unit's extensions below.
        if (msgid.empty()) msgid = r.msgid;
        if (open_root_ && *open_root_ == key) {
          // Fills in the plural text on the opening unit when only a later form states it: if form
          // 0 had none and form 1 has "files", the root's variant and its `po_msgid_plural` both
          // become "files". A text already there is not replaced.
          if (py::str(r.plural.attr("variant")).cast<std::string>().empty() && !msgid_plural.empty()) {
            r.plural.attr("variant") = to_str(msgid_plural);
            r.extensions["po_msgid_plural"] = to_str(msgid_plural);
          }
        } else {
          // The form belongs to a group that ended earlier, so its root stays as it is, and no
          // group is open from here on.
          open_root_.reset();
        }
      }
      // Each form gets the full set of gettext keys, though values from its own props take
      // precedence.
      if (!ext.find("po_msgid")) ext.set("po_msgid", msgid);
      if (!msgid_plural.empty() && !ext.find("po_msgid_plural")) ext.set("po_msgid_plural", msgid_plural);
      if (!ext.find("gettext_index")) ext.set("gettext_index", index_text);
      if (!ext.find("po_entry_index")) ext.set("po_entry_index", key);
      if (const std::string* ctxt = ext.find("po_msgctxt")) {
        msgctxt_holder = *ctxt;
        has_msgctxt = true;
      }
      // The extensions are set further down, once `ext` is complete; until then the root holds
      // None.
      if (opens_group) im.roots[key] = Impl::Root{msgid, plural, py::none()};
    }
    py::list comments;
    std::unordered_set<std::string> po_texts;
    // A metadata comment with the same text as a gettext comment is skipped, so that the text
    // appears once, in the version that carries its `po_comment_kind`.
    for (const auto& c : po_comments) po_texts.insert(c.context);
    if (parsed) {
      for (const auto& c : parsed->comments) {
        if (po_texts.empty() || po_texts.count(py::str(c.attr("context")).cast<std::string>()) == 0)
          comments.append(c);
      }
    }
    for (const auto& c : po_comments) {
      py::dict extensions;
      extensions["po_comment_kind"] = to_str(c.kind);
      // Only an extracted comment of a plural unit receives the message context as its key.
      const bool extracted = c.kind == "extracted" && !plural.is_none();
      comments.append(call(m.Comment, {to_str(c.context), py::none(), py::none(),
                                       extracted && has_msgctxt ? py::object(to_str(msgctxt_holder)) : py::object(py::none()),
                                       extensions}));
    }
    // A domain given for the whole reading replaces the one from an `x-domain` prop.
    if (!im.ctx.domain.empty()) ext.set("domain", im.ctx.domain);
    py::dict extensions;
    for (const auto& [k, v] : ext.pairs()) extensions[to_str(k)] = to_str(v);
    // The root shares this dict with the unit's Data call below, so that a later form can add the
    // plural text to it.
    if (opens_group) im.roots[*root_key].extensions = extensions;
    // Raised only when the unit is built here. One left to the extractor has not used up a number,
    // so the extractor can give it the same "auto_" id.
    if (tuid.empty()) ++generated_;
    opened_group_ = opens_group;

    return call(m.Data, {to_str(source_text), target_text.empty() ? py::object(py::none()) : py::object(to_str(target_text)),
                         or_default(targets), plural, tags, parsed ? parsed->meta : empty_default(), status,
                         or_default(comments), parsed ? parsed->previous : py::object(py::none()),
                         parsed ? parsed->next : py::object(py::none()), or_default(extensions)});
  } catch (const LeaveToExtractor&) {
    // The throws shown here all come before `roots`, `open_root_` and `generated_` are changed, so
    // the extractor takes up the unit with the plural state as the previous unit left it. A new
    // step that can throw LeaveToExtractor has to stay ahead of those changes too.
    return py::none();
  }
}

}  // namespace varnu::pyinterchange
