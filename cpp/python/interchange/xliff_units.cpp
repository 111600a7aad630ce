/*
 * Builds the Data of one complex XLIFF unit from its libxml2 tree, making the Python records
 * directly. The unit's source and target are each walked into plain text, a map of inline codes
 * and a list of parts; status, extensions and comments are then added from the tree and the
 * record. Whatever the code does not cover throws LeaveToExtractor, at whatever depth, and the
 * public build() turns that into None so that the caller can read the unit another way.
 * Enumeration members and repeated texts are cached in the builder across units, so it must be
 * used with the GIL held.
 */
#include "interchange/xliff_units.hpp"

#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/formats/xliff/xliff_reader.hpp"
#include "common/record_slots.hpp"
#include "interchange/xml_fragments.hpp"

namespace varnu::pyinterchange {

namespace {

using pybind::to_str;

// Stops before the version number, so the namespaces of versions 1.2 and 2.0 both match.
constexpr std::string_view kXliffNamespacePrefix = "urn:oasis:names:tc:xliff:document:";

// Compares the local name alone: an element of another namespace with the same name matches too.
bool is_element(const xmlNode* n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE && view(n->name) == name;
}

// The host's str.strip() for ASCII text (its white space includes 0x1c to 0x1f).
std::string strip(std::string_view text) {
  // Python's strip() also removes white space outside ASCII, such as U+00A0, which the test below
  // does not know. Text with such characters is therefore left to the extractor.
  if (!is_ascii(text)) throw LeaveToExtractor{};
  const auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); };
  std::size_t start = 0, end = text.size();
  while (start < end && space(text[start])) ++start;
  while (end > start && space(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

// lxml's .text: the text nodes before the first other child; nullopt when there are none.
std::optional<std::string> leading_text(const xmlNode* e) {
  // Having no text is told apart from empty text, as lxml tells None from ""; the callers here
  // turn both into an empty string.
  if (e->children == nullptr || !is_text(e->children)) return std::nullopt;
  std::string out;
  for (const xmlNode* n = e->children; n != nullptr && is_text(n); n = n->next) out.append(view(n->content));
  return out;
}

// lxml's .tail.
std::string tail_text(const xmlNode* e) {
  // The tail lies after the element and so belongs to its parent's content. The loop stops at the
  // first sibling that is not text.
  std::string out;
  for (const xmlNode* n = e->next; n != nullptr && is_text(n); n = n->next) out.append(view(n->content));
  return out;
}

// parse() takes text through leading_text() and tail_text(), so its walk must step over the text
// nodes or they would count twice.
const xmlNode* next_non_text(const xmlNode* n) {
  while (n != nullptr && is_text(n)) n = n->next;
  return n;
}

// A missing attribute and an empty one give the same result, so the callers cannot tell them
// apart.
std::string attribute_or_empty(const xmlNode* e, std::string_view name) {
  return plain_attribute(e, name).value_or(std::string());
}

std::string xml_space(const xmlNode* e) { return xml_attribute(e, "space").value_or(std::string()); }

// Looks at direct children only. A `target` deeper down, as in an `alt-trans`, is not taken for
// the unit's own.
const xmlNode* first_child(const xmlNode* e, std::string_view name) {
  for (const xmlNode* c = e->children; c != nullptr; c = c->next)
    if (is_element(c, name)) return c;
  return nullptr;
}

// Gettext data in `context` elements is left to the extractor.
bool has_context(const xmlNode* root) {
  // A walk in document order without recursion, so deep nesting does not use up the call stack.
  const xmlNode* n = root;
  while (n != nullptr) {
    if (is_element(n, "context")) return true;
    if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
      n = n->children;
      continue;
    }
    while (n != nullptr && n != root && n->next == nullptr) n = n->parent;
    // Having climbed to a node with a next sibling, go there. Reaching the root ends the walk, so
    // the root's own siblings are not searched.
    n = n == nullptr || n == root ? nullptr : n->next;
  }
  return false;
}

// No target at all means new, but a target without a state falls through to unknown. The
// comparison ignores case: "Final" gives approved.
const char* v1_status(const xmlNode* target) {
  if (target == nullptr) return "new";
  const std::string state = ascii_lower(attribute_or_empty(target, "state"));
  if (state == "final" || state == "signed-off") return "approved";
  if (state == "translated" || state == "needs-review-translation") return "translated";
  if (state == "needs-review-adaptation" || state == "needs-review-l10n") return "reviewed";
  if (state == "new" || state == "needs-translation") return "new";
  return "unknown";
}

// Here a missing state counts as "initial" and gives new, unlike in version 1, where it gives
// unknown.
const char* v2_status(const xmlNode* segment) {
  std::string state = attribute_or_empty(segment, "state");
  state = state.empty() ? std::string("initial") : ascii_lower(state);
  if (state == "final") return "approved";
  if (state == "reviewed") return "reviewed";
  if (state == "translated") return "translated";
  if (state == "initial") return "new";
  return "unknown";
}

// The arguments are borrowed. Temporaries in the braces, such as to_str(...), live until the
// caller's full expression ends, which is after the call returns.
py::object call(PyObject* cls, std::initializer_list<py::handle> args) {
  std::vector<PyObject*> raw;
  raw.reserve(args.size());
  for (const auto& a : args) raw.push_back(a.ptr());
  PyObject* result = PyObject_Vectorcall(cls, raw.data(), raw.size(), nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

struct XliffUnitBuilder::Impl {
  // Only a reference is kept, so the model classes must outlive the builder.
  const pybind::ModelClasses& m;
  std::string version;
  // The first character decides: "1.2" is version 1, while "2.0" and an empty version both take
  // the version 2 road.
  bool v1;
  std::optional<std::string> target_locale;
  py::object statuses, tie_types, kind_key, empty;
  // Enumeration members and the texts every unit repeats, made once.
  mutable std::map<std::string, py::object, std::less<>> members, texts;

  Impl(const pybind::ModelClasses& model, std::string v, std::optional<std::string> locale)
      : m(model), version(std::move(v)), v1(!version.empty() && version[0] == '1'), target_locale(std::move(locale)) {
    statuses = py::reinterpret_borrow<py::object>(m.TranslationStatus);
    tie_types = py::reinterpret_borrow<py::object>(m.TieType);
    kind_key = to_str("po_comment_kind");
    empty = to_str("");
  }

  // The cache is keyed by the value alone and shared by both enumerations, so they must have no
  // value in common. The values used here differ: tie types have a dot, as in "custom.open", and
  // status words have none. The reference stays good because a std::map does not move its entries.
  const py::object& member(const py::object& enumeration, std::string_view value) const {
    auto found = members.find(value);
    if (found == members.end()) found = members.emplace(std::string(value), enumeration(to_str(std::string(value)))).first;
    return found->second;
  }

  // Nothing is ever removed, so this is for texts that repeat from unit to unit. Ids and
  // translated text go through to_str() instead, or the map would grow with the file.
  const py::object& text(std::string_view value) const {
    auto found = texts.find(value);
    if (found == texts.end()) found = texts.emplace(std::string(value), to_str(std::string(value))).first;
    return found->second;
  }

  // Both containers start as empty Python objects. Plain text leaves them empty, which build()
  // reads as a segment without tags.
  struct Segment {
    std::string text;
    py::dict tag_map;
    py::list parts;
  };

  struct State {
    std::string text;
    // The length of `text` as code_points() counts it, kept as a running sum so that a code's
    // position needs no recount of the text before it.
    std::size_t length = 0;
    // The number of codes so far: the next code's order and the digits of its id.
    long order = 0;
    py::dict tag_map;
    py::list parts;
    // Maps the value of an identifying attribute to the generated pair id, such as "p0".
    std::map<std::string, std::string> pair_ids;
    std::string run;  // the text since the last code, one part however many nodes it spans
    // The codes that carry a pair id: (pair id, type, made from an `sc` or `ec`, the record).
    struct Paired {
      std::string pair;
      const char* type;
      bool end;
      py::object code;
    };
    std::vector<Paired> paired;
    bool any_end = false;
  };

  // The text, its length and the open run change together here; adding to one alone would shift
  // the positions of later codes. The length is not text.size(), because "é" takes two bytes in
  // UTF-8 but is one character of a Python str.
  void append_text(State& st, const std::string& text) const {
    if (text.empty()) return;
    st.text += text;
    st.length += code_points(text);
    st.run += text;
  }

  // Does nothing when the run is empty, so codes that follow each other directly get no empty text
  // part between them.
  void end_run(State& st) const {
    if (st.run.empty()) return;
    st.parts.append(call(m.TextPart, {to_str(st.run)}));
    st.run.clear();
  }

  // Tells whether an element is read as an opening and a closing code around its content, or as
  // one code that swallows it. The four names tested first are containers even when empty.
  static bool is_container(const xmlNode* e) {
    const std::string_view name = view(e->name);
    if (name == "g" || name == "mrk" || name == "pc" || name == "sub") return true;
    const bool content = e->children != nullptr;
    const std::string_view ns = e->ns != nullptr ? view(e->ns->href) : std::string_view();
    // An element of a foreign namespace is judged by its content alone, even if it bears a name
    // from the list below.
    if (!ns.empty() && ns.substr(0, kXliffNamespacePrefix.size()) != kXliffNamespacePrefix) return content;
    static constexpr std::string_view kAtomic[] = {"it", "bpt", "bx", "cp", "ec", "em", "ept",
                                                   "ex", "ph", "sc", "sm", "ut", "x"};
    // A listed element stays one code even with content. An unknown name counts as a container
    // when it has children.
    if (std::find(std::begin(kAtomic), std::end(kAtomic), name) != std::end(kAtomic)) return false;
    return content;
  }

  static const char* inline_type(const xmlNode* e) {
    const std::string_view name = view(e->name);
    if (name == "bpt" || name == "bx" || name == "sc") return "custom.open";
    if (name == "ept" || name == "ex" || name == "ec") return "custom.close";
    return "custom.standalone";
  }

  // `ctype` is asked first and `type` only when that is missing or empty. For example,
  // ctype="x-bold" on an opening code gives "b.open", while a value not listed, such as "link",
  // gives "custom.open".
  static const char* semantic_type(const xmlNode* e, bool open) {
    std::string value = attribute_or_empty(e, "ctype");
    if (value.empty()) value = attribute_or_empty(e, "type");
    value = ascii_lower(value);
    const char* kind = "custom";
    if (value == "b" || value == "bold" || value == "fmt:bold" || value == "x-bold") kind = "b";
    else if (value == "i" || value == "italic" || value == "fmt:italic" || value == "x-italic") kind = "i";
    else if (value == "em" || value == "emphasis" || value == "fmt:emphasis") kind = "em";
    else if (value == "strong" || value == "fmt:strong") kind = "strong";
    static const std::map<std::pair<std::string, bool>, const char*> names = {
        {{"b", true}, "b.open"},           {{"b", false}, "b.close"},         {{"i", true}, "i.open"},
        {{"i", false}, "i.close"},         {{"em", true}, "em.open"},         {{"em", false}, "em.close"},
        {{"strong", true}, "strong.open"}, {{"strong", false}, "strong.close"}, {{"custom", true}, "custom.open"},
        {{"custom", false}, "custom.close"}};
    // at() finds an entry for each kind set above, since the table holds all five with both flags.
    // A new kind needs two new rows, or this throws.
    return names.at({kind, open});
  }

  static py::object pair_id(State& st, const xmlNode* e) {
    // An XLIFF 2 `ec` (or `em`) names the start it closes; a start outside this content (in
    // another segment) pairs nothing.
    if (auto start = plain_attribute(e, "startRef"); start && !start->empty()) {
      // A start that is not known here falls through to the attributes below, where the code gets
      // a pair id of its own; unpair_lone_ends() may take it away again.
      const auto found = st.pair_ids.find(*start);
      if (found != st.pair_ids.end()) return to_str(found->second);
    }
    // The first of these that is not empty decides. A `bpt` with id="1" rid="7" and an `ept` with
    // id="2" rid="7" share "7" and so both get "p0"; going by `id` first would part them.
    for (const char* name : {"rid", "id", "xid", "ctype"}) {
      auto value = plain_attribute(e, name);
      if (!value || value->empty()) continue;
      auto found = st.pair_ids.find(*value);
      // The number is the map's size before the insertion, so ids run p0, p1, p2 in order of first
      // use.
      if (found == st.pair_ids.end())
        found = st.pair_ids.emplace(*value, "p" + std::to_string(st.pair_ids.size())).first;
      return to_str(found->second);
    }
    return py::none();
  }

  // Prefixed or namespaced markup needs the namespace rules of the extractor.
  static py::dict attributes(const xmlNode* e) {
    if (e->ns != nullptr && e->ns->prefix != nullptr) throw LeaveToExtractor{};
    py::dict out;
    for (const xmlAttr* a = e->properties; a != nullptr; a = a->next) {
      // This covers xml: attributes too: an inline element with xml:space sends the whole unit
      // back to the extractor.
      if (a->ns != nullptr) throw LeaveToExtractor{};
      out[to_str(std::string(view(a->name)))] = to_str(attribute_value(a));
    }
    return out;
  }

  // A code adds nothing to the text; its position is the length of the text before it. In "Hi <x
  // id="1"/>there" the `x` gets the id "c0", order 0 and position 3.
  void add_code(State& st, const xmlNode* e, const char* type, const py::object& pair, const py::dict& attrs,
                const std::optional<std::string>& original_text) const {
    // The run must be closed first, or the text before the code would land after it in the parts.
    end_run(st);
    const py::object id = to_str("c" + std::to_string(st.order));
    py::object original = original_text ? py::object(to_str(*original_text)) : py::object(py::none());
    py::object code = call(m.TieData, {id, member(tie_types, type), attrs, empty, py::int_(st.length),
                                       py::int_(st.order), pair, text(view(e->name)), original});
    st.tag_map[id] = code;
    st.parts.append(call(m.CodePart, {id}));
    ++st.order;
    if (!pair.is_none()) {
      const bool end = view(e->name) == "sc" || view(e->name) == "ec";
      st.any_end = st.any_end || end;
      // The code may be moved from here because the tag map already holds its own reference.
      st.paired.push_back({py::cast<std::string>(pair), type, end, std::move(code)});
    }
  }

  // XLIFF 2 writes a code that spans segments, or is isolated, as an `sc` or an `ec` whose
  // partner is not in the same content: such an end stands alone here and keeps no pair id.
  static void unpair_lone_ends(State& st) {
    // Without an `sc` or `ec` no group can be lone, and the grouping is skipped.
    if (!st.any_end) return;
    struct Group {
      const char* type = nullptr;
      bool lone = true;
      // Points into st.paired, which must not change while the groups are in use.
      std::vector<const py::object*> codes;
    };
    std::map<std::string, Group> groups;
    for (const auto& paired : st.paired) {
      Group& group = groups[paired.pair];
      if (group.type == nullptr) group.type = paired.type;
      // A group stays lone while its codes all come from `sc` or `ec` and share one type. An `sc`
      // with the `ec` that names it has custom.open and custom.close, so the pair is kept; an `ec`
      // by itself loses its pair id.
      group.lone = group.lone && paired.end && std::string_view(group.type) == paired.type;
      group.codes.push_back(&paired.code);
    }
    for (const auto& [pair, group] : groups)
      if (group.lone)
        for (const py::object* code : group.codes) code->attr("pair_id") = py::none();
  }

  // Walks the content with a stack of open containers. For a<g id="1">b</g>c the text is "abc",
  // with c0 opening at position 1 and c1 closing at 2, both in pair p0, and the parts are a, c0,
  // b, c1, c. A missing element gives an empty segment.
  Segment parse(const xmlNode* element) const {
    Segment out;
    if (element == nullptr) return out;
    if (!has_inline_nodes(element)) {
      // No element inside (comments and processing instructions at most): the plain text.
      out.text = text_content(element).value_or(std::string());
      return out;
    }
    const xmlNode* first = next_non_text(element->children);
    State st;
    // The text before the first child is taken here, since `first` already points past it.
    append_text(st, leading_text(element).value_or(std::string()));
    struct Frame {
      const xmlNode* element;
      const xmlNode* next;
      py::object pair;
      py::dict attrs;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{element, first, py::none(), py::dict()});
    while (!stack.empty()) {
      // This reference dies when a frame is pushed, because the vector may move. The step to the
      // next sibling is therefore stored before any push.
      Frame& frame = stack.back();
      const xmlNode* child = frame.next;
      if (child == nullptr) {
        // Moved out before pop_back() destroys the frame, as its pair and attributes are still
        // needed for the closing code.
        Frame done = std::move(frame);
        stack.pop_back();
        // The outermost element is the content itself: it gets no closing code, and the text after
        // it is not part of the segment.
        if (done.element == element) break;
        // The closing code takes the pair id worked out at the opening and the same attribute
        // dict, not a copy of it.
        add_code(st, done.element, semantic_type(done.element, false), done.pair, py::dict(done.attrs), std::nullopt);
        append_text(st, tail_text(done.element));
        continue;
      }
      frame.next = next_non_text(child->next);
      if (is_comment_or_pi(child)) {
        // A comment or processing instruction is left out; the text after it stays.
        append_text(st, tail_text(child));
        continue;
      }
      // Text, comments and processing instructions are dealt with by now, so what else is no
      // element, such as an entity reference, goes to the extractor.
      if (child->type != XML_ELEMENT_NODE) throw LeaveToExtractor{};
      if (is_container(child)) {
        py::object pair = pair_id(st, child);
        py::dict attrs = attributes(child);
        add_code(st, child, semantic_type(child, true), pair, attrs, std::nullopt);
        append_text(st, leading_text(child).value_or(std::string()));
        // The text after the container is not taken yet; it follows when this frame is finished,
        // behind the closing code.
        stack.push_back(Frame{child, next_non_text(child->children), std::move(pair), std::move(attrs)});
        continue;
      }
      py::object pair = pair_id(st, child);
      // The native code's whole text: a sub-flow inside it (a `sub`) is part of the code.
      add_code(st, child, inline_type(child), pair, attributes(child), text_content(child));
      append_text(st, tail_text(child));
    }
    // Text after the last code is still in the run and would be missing from the parts without
    // this.
    end_run(st);
    // Has to wait until the walk is over, because a partner may come later in the content.
    unpair_lone_ends(st);
    out.text = std::move(st.text);
    out.tag_map = std::move(st.tag_map);
    out.parts = std::move(st.parts);
    return out;
  }

  py::object status(const char* value) const { return member(statuses, value); }

  // `element` is what holds source and target: the `trans-unit` itself in version 1, the first
  // `segment` of the `unit` in version 2. The refusals come as exceptions, and the Python objects
  // made so far are released on the way out.
  py::object build(const xmlNode* root, const interchange::Record& record) const {
    const xmlNode* element = root;
    const xmlNode* unit = nullptr;
    std::string unit_id;
    if (v1) {
      if (!is_element(root, "trans-unit")) throw LeaveToExtractor{};
      unit_id = attribute_or_empty(root, "id");
      // A plural form keeps the extractor's registry of roots.
      if (!unit_id.empty() && unit_id.back() == ']') throw LeaveToExtractor{};
    } else {
      if (!is_element(root, "unit")) throw LeaveToExtractor{};
      unit = root;
      element = first_child(root, "segment");
      if (element == nullptr || first_child(root, "note") != nullptr) throw LeaveToExtractor{};
      unit_id = attribute_or_empty(root, "id");
    }
    if (has_context(element)) throw LeaveToExtractor{};
    const xmlNode* source = first_child(element, "source");
    const xmlNode* target = first_child(element, "target");
    // Source and target are parsed with separate states, so code ids start again at c0 and pair
    // ids at p0 in each.
    Segment src = parse(source);
    Segment tgt = parse(target);
    const py::object unit_status = status(v1 ? v1_status(target) : v2_status(element));

    // Record extensions: the identity keys, and (2.x) the notes.
    std::string resource, resource_index = "0", data_type;
    std::vector<std::pair<long long, std::string>> notes;
    const std::string prefix = xliff::kNoteKeyPrefix;
    for (const auto& [key, value] : record.extensions) {
      // Numbered notes are checked in both versions, though only version 2 makes comments of them;
      // a malformed note key therefore refuses a version 1 unit as well.
      if (key.compare(0, prefix.size(), prefix) == 0) {
        const std::string digits = key.substr(prefix.size());
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 15)
          throw LeaveToExtractor{};
        notes.emplace_back(std::stoll(digits), value);
      } else if (key == "resource") {
        resource = value;
      } else if (key == "resource_index") {
        resource_index = value;
      } else if (key == "data_type") {
        data_type = value;
      }
    }
    if (resource_index.empty() || resource_index.size() > 15 ||
        !std::all_of(resource_index.begin(), resource_index.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw LeaveToExtractor{};
    py::dict extensions;
    extensions[text("resource")] = text(resource);
    // Going through a number drops leading zeros: "007" becomes "7". The check above keeps
    // std::stoll from throwing or overflowing.
    extensions[text("resource_index")] = text(std::to_string(std::stoll(resource_index)));
    extensions[text("unit_id")] = to_str(unit_id);
    if (!data_type.empty()) extensions[text("data_type")] = text(data_type);
    // Read from the `trans-unit` or the `segment`, and not from the `source` or `target` inside
    // it.
    const std::string space = xml_space(element);
    if (!space.empty()) extensions["space"] = to_str(space);
    const std::string restype = attribute_or_empty(element, "restype");
    if (!restype.empty()) extensions["xliff_restype"] = to_str(restype);

    py::list comments;
    if (v1) {
      for (const xmlNode* c = root->children; c != nullptr; c = c->next) {
        if (!is_element(c, "note")) continue;
        py::dict note_extensions;
        // The comparison is exact, so another spelling of the word, or no `from` at all, makes the
        // note an extracted one.
        note_extensions[kind_key] = to_str(attribute_or_empty(c, "from") == "po-translator" ? "translator" : "extracted");
        // Takes the note's text up to its first child node. A note with characters outside ASCII
        // makes strip() refuse the whole unit.
        py::object comment = call(m.Comment, {to_str(strip(leading_text(c).value_or(std::string())))});
        comment.attr("extensions") = note_extensions;
        comments.append(comment);
      }
    } else {
      const std::string segment_id = attribute_or_empty(element, "id");
      if (!segment_id.empty()) extensions[text("segment_id")] = to_str(segment_id);
      extensions[text("xliff_version")] = text(version);
      // The record's order need not be numeric, so note 10 could stand before note 2. Equal
      // numbers keep the order they came in.
      std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // Inside this loop `text` is the note's string and hides the method of that name.
      for (const auto& [number, text] : notes) comments.append(call(m.Comment, {to_str(text)}));
      // Written last, so an entry of the record replaces a value set above under the same key.
      for (const auto& [key, value] : record.extensions)
        if (key.compare(0, prefix.size(), prefix) != 0)
          extensions[text(key)] = key == "unit_id" || key == "segment_id" ? to_str(value) : text(value);
    }

    // The record's first target locale wins; the builder's own target locale counts only when the
    // record names none.
    std::optional<std::string> locale = record.targets.empty() ? target_locale
                                                                : std::optional<std::string>(record.targets.front().first);
    py::dict targets;
    py::object target_text = py::none();
    // Without a `target` element, `targets` stays empty and the text None. With one, the text goes
    // under its locale, or straight into the unit when no locale is known. An empty target still
    // makes an entry, with an empty text and its status.
    if (target != nullptr) {
      if (locale) {
        py::object tags = py::none();
        if (py::len(tgt.tag_map) != 0 || py::len(tgt.parts) != 0) tags = call(m.TargetTags, {tgt.tag_map, tgt.parts});
        targets[text(*locale)] = call(m.TargetData, {to_str(tgt.text), unit_status, tags});
      } else {
        target_text = to_str(tgt.text);
      }
    }
    py::object tags = py::none();
    // Codes on one side are enough: the record then carries the maps and parts of both, with the
    // other side's map empty.
    if (py::len(src.tag_map) != 0 || py::len(tgt.tag_map) != 0)
      tags = call(m.Tags, {src.tag_map, tgt.tag_map, src.parts, tgt.parts});
    py::object none = py::none();
    // Metadata the unit has none of, and empty maps and lists, stay defaults made on first reading.
    const auto held = [](const py::object& container) {
      PyObject* kept = pybind::or_pending(Py_NewRef(container.ptr()));
      return py::reinterpret_steal<py::object>(kept);
    };
    const py::object meta = py::reinterpret_steal<py::object>(pybind::pending_record(m.Meta));
    if (!meta) throw py::error_already_set();
    // The arguments are positional and must follow the field order of Data: source, target,
    // targets, plural, tags, meta, status, comments, previous and next context, extensions.
    return call(m.Data, {to_str(src.text), target_text, held(targets), none, tags, meta, unit_status, held(comments),
                         none, none, held(extensions)});
  }
};

XliffUnitBuilder::XliffUnitBuilder(const pybind::ModelClasses& model, std::string version,
                                   std::optional<std::string> target_locale)
    : impl_(std::make_unique<Impl>(model, std::move(version), std::move(target_locale))) {}

// Impl is complete only in this file, and the unique_ptr needs it complete to destroy it.
XliffUnitBuilder::~XliffUnitBuilder() = default;

// None means that the caller has to read the unit another way: the fragment has no document or no
// root, or the unit was refused. Other exceptions, Python errors among them, pass through.
py::object XliffUnitBuilder::build(const FragmentDoc& fragment, const interchange::Record& record) {
  if (fragment.doc == nullptr) return py::none();
  const xmlNode* root = xmlDocGetRootElement(fragment.doc);
  if (root == nullptr) return py::none();
  try {
    return impl_->build(root, record);
  } catch (const LeaveToExtractor&) {
    return py::none();
  }
}

}  // namespace varnu::pyinterchange
