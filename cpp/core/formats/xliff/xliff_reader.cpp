#include "core/formats/xliff/xliff_reader.hpp"

#include <libxml/tree.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/formats/xliff/vocabulary.hpp"
#include "core/interchange/messages.hpp"
#include "core/text/locales.hpp"
#include "core/xml/fragment.hpp"
#include "core/xml/xml_events.hpp"
#include "core/xml/xml_stream.hpp"

namespace varnu::xliff {

using interchange::DocumentHeader;
using interchange::ReaderOptions;
using interchange::Record;
using interchange::RecordSource;
using interchange::TextPairs;
using xml::view;

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXliffNamespacePrefix = "urn:oasis:names:tc:xliff:document:";

[[noreturn]] void raise(varnu::ErrorCode code, const std::string& message, const varnu::Position& where) {
  throw XliffError(code, message, where);
}

std::string_view name_of(const xmlNode* node) { return view(node->name); }

bool is_element(const xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && name_of(node) == name;
}

bool is_text_node(const xmlNode* node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

// Entities are refused, so an attribute's value is one text node or none.
std::string attribute_value(const xmlAttr* attr) {
  std::string out;
  for (const xmlNode* part = attr->children; part != nullptr; part = part->next)
    if (part->content != nullptr) out.append(reinterpret_cast<const char*>(part->content));
  return out;
}

// An attribute without namespace, or (xml_namespace) in the XML namespace; empty when absent.
std::string attribute_of(const xmlNode* node, std::string_view name, bool xml_namespace = false) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (view(attr->name) != name) continue;
    const bool in_xml = attr->ns != nullptr && view(attr->ns->href) == kXmlNamespace;
    if (xml_namespace ? in_xml : attr->ns == nullptr) return attribute_value(attr);
  }
  return {};
}

const xmlNode* first_child(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next)
    if (is_element(child, name)) return child;
  return nullptr;
}

// The text of a source or target; false when it holds anything but text.
bool plain_text(const xmlNode* element, std::string& out) {
  out.clear();
  if (element == nullptr) return true;
  for (const xmlNode* part = element->children; part != nullptr; part = part->next) {
    if (!is_text_node(part)) return false;
    if (part->content != nullptr) out.append(reinterpret_cast<const char*>(part->content));
  }
  return true;
}

// All text below an element, in document order, without recursion.
std::string text_content(const xmlNode* element) {
  std::string out;
  const xmlNode* node = element->children;
  while (node != nullptr) {
    if (is_text_node(node) && node->content != nullptr) out.append(reinterpret_cast<const char*>(node->content));
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == element) node = nullptr;
    }
    if (node != nullptr) node = node->next;
  }
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// XLIFF 2.x segment state, "initial" when missing, to a status word.
const char* v2_status(const std::string& raw) {
  return v2_state_status(raw.empty() ? std::string("initial") : ascii_lower(raw)).data();
}

// An event tree binds the namespaces its names take from ancestors outside it on no element, so
// libxml2's copy of a part of it would invent a prefix for such a name, or drop an attribute's
// namespace. While the copy is made, the tree's root hangs below a stand-in ancestor that
// declares those bindings, and the copy declares them as it does for a node of a whole
// document's tree. A tree whose bindings are all declared in it is left as it is.
class OutsideBindings {
 public:
  OutsideBindings(const xmlNode* container, const std::vector<const xmlNode*>& children) {
    if (container != nullptr) note(container);
    for (const xmlNode* child : children) {
      const xmlNode* node = child;
      while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE) note(node);
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
          node = node->children;
          continue;
        }
        while (node != nullptr && node != child && node->next == nullptr) node = node->parent;
        node = node == nullptr || node == child ? nullptr : node->next;
      }
    }
    if (bindings_.empty()) return;
    root_ = const_cast<xmlNode*>(container != nullptr ? container : children.front());
    while (root_->parent != nullptr && root_->parent->type == XML_ELEMENT_NODE) root_ = root_->parent;
    for (std::size_t i = 0; i + 1 < bindings_.size(); ++i) bindings_[i].next = &bindings_[i + 1];
    stand_in_.type = XML_ELEMENT_NODE;
    stand_in_.name = reinterpret_cast<const xmlChar*>("");
    stand_in_.nsDef = bindings_.data();
    stand_in_.parent = root_->parent;
    stand_in_.doc = root_->doc;
    root_->parent = &stand_in_;
  }
  OutsideBindings(const OutsideBindings&) = delete;
  OutsideBindings& operator=(const OutsideBindings&) = delete;
  ~OutsideBindings() {
    if (root_ != nullptr) root_->parent = stand_in_.parent;
  }

 private:
  // Records the namespaces of `element` and its attributes that nothing in scope declares.
  void note(const xmlNode* element) {
    note(element, element->ns);
    for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) note(element, attr->ns);
  }
  void note(const xmlNode* element, const xmlNs* ns) {
    const bool xml_prefix = ns != nullptr && xmlStrEqual(ns->prefix, reinterpret_cast<const xmlChar*>("xml"));
    if (ns == nullptr || xml_prefix) return;
    for (const xmlNode* at = element; at != nullptr && at->type == XML_ELEMENT_NODE; at = at->parent)
      for (const xmlNs* declared = at->nsDef; declared != nullptr; declared = declared->next)
        if (declared == ns) return;
    for (const xmlNs& kept : bindings_)
      if (xmlStrEqual(kept.prefix, ns->prefix) && xmlStrEqual(kept.href, ns->href)) return;
    xmlNs binding{};
    binding.type = XML_NAMESPACE_DECL;
    binding.href = ns->href;
    binding.prefix = ns->prefix;
    bindings_.push_back(binding);
  }

  std::vector<xmlNs> bindings_;
  xmlNode stand_in_{};
  xmlNode* root_ = nullptr;
};

// The fragment of a complex unit in a document of its own: `container` copied with its
// attributes and, below it, deep copies of `children`; or, with no container, the single child
// alone. libxml2's copy declares on the copy every namespace the copied names take from
// ancestors left behind.
std::shared_ptr<xmlDoc> fragment_doc(const xmlNode* container, const std::vector<const xmlNode*>& children) {
  std::shared_ptr<xmlDoc> doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")), xmlFreeDoc);
  if (doc == nullptr) throw std::bad_alloc();
  const OutsideBindings outside(container, children);
  xmlNodePtr root = nullptr;
  if (container != nullptr) {
    root = xmlDocCopyNode(const_cast<xmlNode*>(container), doc.get(), 2);
    if (root == nullptr) throw std::bad_alloc();
    xmlDocSetRootElement(doc.get(), root);
    for (const xmlNode* child : children) {
      xmlNodePtr copy = xmlDocCopyNode(const_cast<xmlNode*>(child), doc.get(), 1);
      if (copy == nullptr || xmlAddChild(root, copy) == nullptr) {
        xmlFreeNode(copy);
        throw std::bad_alloc();
      }
    }
  } else {
    root = xmlDocCopyNode(const_cast<xmlNode*>(children.front()), doc.get(), 1);
    if (root == nullptr) throw std::bad_alloc();
    xmlDocSetRootElement(doc.get(), root);
  }
  return doc;
}

// The same fragment serialised, for a reader of the markup.
std::string fragment(const xmlNode* container, const std::vector<const xmlNode*>& children) {
  return xml::serialised_root(fragment_doc(container, children).get());
}

// What a 2.x segment's fragment holds below its unit: the unit's loose notes, then the segment.
std::vector<const xmlNode*> segment_parts(const std::vector<const xmlNode*>& loose_notes, const xmlNode* segment) {
  std::vector<const xmlNode*> parts(loose_notes);
  parts.push_back(segment);
  return parts;
}

// The `file` a unit belongs to.
struct FileContext {
  long long index = -1;
  std::string original;
  std::string data_type;
  std::string target_locale;  // empty when unknown
};

// One reading over either of two streams: the text reader, whose units' trees are its own and
// are copied or serialised for the record, or the event reader, whose unit trees are built
// from its events and handed over as they are where the record's fragment is the whole unit.
template <class Stream>
class XliffSource final : public RecordSource {
  static constexpr bool kEvents = std::is_same_v<Stream, xml::XmlEvents>;

 public:
  explicit XliffSource(const ReaderOptions& options) : stream_(open_stream(options)) {
    keep_elements_ = kEvents;
    open_document();
  }

  bool next(Record& out) override {
    while (next_pending_ == pending_.size()) {
      // Drained: the list's room is kept for the next element's records.
      pending_.clear();
      next_pending_ = 0;
      if (!at_element_ && !find_element()) return false;
      at_element_ = false;
      handle_element();
    }
    out = std::move(pending_[next_pending_++]);
    return true;
  }

  const DocumentHeader& header() const override { return header_; }

  // A complex unit's fragment is then handed over as its copied tree, not serialised for the
  // reader of the record to parse again.
  void keep_elements() override { keep_elements_ = true; }

 private:
  // The event reader's parse runs ahead on a thread of its own while records are made from its
  // events, as the TMX reader's does: the caller's work per unit then overlaps the parse.
  static Stream open_stream(const ReaderOptions& options) {
    std::string label = interchange::messages::file_label("XLIFF", options.path);
    if constexpr (kEvents) return Stream(options.path, std::move(label), &raise, xml::XmlEvents::Parse::OnOwnThread);
    else return Stream(options.path, std::move(label), &raise);
  }

  std::string attribute(const char* name) const {
    const auto value = stream_.attribute(name);
    return value ? std::string(*value) : std::string();
  }

  std::string_view namespace_uri() const {
    if constexpr (kEvents) return xml::XmlEvents::view(stream_.current().uri);
    else return stream_.namespace_uri();
  }

  // The current element's subtree as a tree, read to its end: the next read() is past it.
  const xmlNode* subtree() {
    if constexpr (kEvents) {
      hold_subtree();
      return held_tree();
    } else {
      return stream_.expand();
    }
  }

  // The event reader: the current element's events held, read to its end.
  void hold_subtree() {
    stream_.hold();
    const int depth = stream_.depth();
    if (!stream_.empty_element())
      while (stream_.read() && !stream_.is_end(depth)) {
      }
  }

  // The held events as a tree; they are let go.
  const xmlNode* held_tree() {
    tree_.reset();  // so that the stream may take its block again
    tree_ = stream_.element(stream_.held_from(), stream_.position());
    stream_.release();
    return xmlDocGetRootElement(tree_.get());
  }

  void end_subtree() {
    if constexpr (!kEvents) stream_.skip_subtree();
  }

  // The root must be `xliff`; its version and (2.x) languages are read, then the elements up to
  // the first unit, so that the header holds the first file's languages when the reader opens.
  void open_document() {
    bool root = false;
    while (!root && stream_.read()) root = stream_.is_element();
    if (!root) throw XliffError(varnu::ErrorCode::Corrupt, interchange::messages::no_root_element(stream_.label(), "XLIFF"));
    if (stream_.local_name() != "xliff")
      throw XliffError(varnu::ErrorCode::Corrupt,
                       interchange::messages::wrong_root_element(stream_.label(), "XLIFF", stream_.name()));
    std::string version = attribute("version");
    const std::string_view uri = namespace_uri();
    if (version.empty() && uri.substr(0, kXliffNamespacePrefix.size()) == kXliffNamespacePrefix)
      version = std::string(uri.substr(kXliffNamespacePrefix.size()));
    if (version.empty()) version = "1.2";
    header_.version = version;
    v1_ = version[0] == '1';
    header_.extensions = {{"input_format", "xliff"}};
    if (!v1_) {
      const std::string source = attribute("srcLang");
      const std::string target = attribute("trgLang");
      if (!source.empty()) {
        header_.source_locale = source;
        header_.source_language = locales::base_language(source);
      }
      if (!target.empty()) {
        header_.target_locale = target;
        header_.target_language = locales::base_language(target);
        header_.target_locales = {target};
        header_.target_languages = {*header_.target_language};
      }
    }
    if (stream_.empty_element()) return;
    while (find_element()) {
      if (is_unit_start()) {
        at_element_ = true;
        return;
      }
      handle_element();
    }
  }

  bool find_element() {
    while (stream_.read())
      if (stream_.is_element()) return true;
    return false;
  }

  bool is_unit_start() const {
    const std::string_view name = stream_.local_name();
    if (!v1_) return name == "unit";
    if (name == "trans-unit") return true;
    return name == "group" && attribute("restype") == kPluralGroupRestype;
  }

  void handle_element() {
    const std::string_view name = stream_.local_name();
    if (name == "file") {
      enter_file();
    } else if (v1_ && name == "trans-unit") {
      if constexpr (kEvents) {
        // Most units are simple: read off their events, they need no tree.
        hold_subtree();
        pending_.emplace_back();
        if (read_simple_v1_unit(pending_.back())) {
          stream_.release();
          return;
        }
        pending_.back() = Record();
        read_v1_unit(held_tree(), nullptr, pending_.back());
        return;
      }
      const xmlNode* unit = subtree();
      pending_.emplace_back();
      read_v1_unit(unit, nullptr, pending_.back());
      end_subtree();
    } else if (v1_ && name == "group" && is_unit_start()) {
      read_plural_group(subtree());
      end_subtree();
    } else if (!v1_ && name == "unit") {
      read_v2_unit(subtree());
      end_subtree();
    }
  }

  void enter_file() {
    ++file_count_;
    file_ = FileContext{};
    file_.index = file_count_ - 1;
    file_.original = attribute("original");
    if (file_.original.empty()) file_.original = attribute("id");
    file_.data_type = attribute("datatype");
    if (!v1_) {
      file_.target_locale = header_.target_locale.value_or(std::string());
      return;
    }
    const std::string source = attribute("source-language");
    const std::string target = attribute("target-language");
    if (!header_.source_locale && !source.empty()) {
      header_.source_locale = source;
      header_.source_language = locales::base_language(source);
    }
    if (!target.empty()) {
      if (!header_.target_locale && header_.target_locales.empty()) {
        header_.target_locale = target;
        header_.target_language = locales::base_language(target);
      }
      auto& locales = header_.target_locales;
      if (std::find(locales.begin(), locales.end(), target) == locales.end()) {
        locales.push_back(target);
        header_.target_languages.push_back(locales::base_language(target));
      }
      if (locales.size() > 1) {
        header_.target_locale.reset();
        header_.target_language.reset();
      }
    }
    file_.target_locale = !target.empty() ? target : header_.target_locale.value_or(std::string());
  }

  // The identity keys every record carries.
  void identity(Record& out, const std::string& unit_id) const {
    const long long index = file_.index < 0 ? 0 : file_.index;
    out.extensions.reserve(8);
    out.extensions.emplace_back("resource", file_.original);
    out.extensions.emplace_back("resource_index", std::to_string(index));
    out.extensions.emplace_back("unit_id", unit_id);
    if (!file_.data_type.empty()) out.extensions.emplace_back("data_type", file_.data_type);
  }

  void element_keys(Record& out, const xmlNode* element) const {
    element_keys(out, attribute_of(element, "space", true), attribute_of(element, "restype"));
  }

  static void element_keys(Record& out, std::string_view space, std::string_view restype) {
    if (!space.empty()) out.extensions.emplace_back("space", space);
    if (!restype.empty()) out.extensions.emplace_back("xliff_restype", restype);
  }

  void set_target(Record& out, const xmlNode* target, std::string text) const {
    set_target(out, target != nullptr, std::move(text));
  }

  void set_target(Record& out, bool has_target, std::string text) const {
    if (!has_target) return;
    if (file_.target_locale.empty()) out.target = std::move(text);
    else out.targets.emplace_back(file_.target_locale, std::move(text));
  }

  std::string file_index_text() const { return std::to_string(file_.index < 0 ? 0 : file_.index); }

  void keep_fragment(Record& out, const xmlNode* container, const std::vector<const xmlNode*>& children) const {
    // A whole unit of the event reader's is its own read-only tree already.
    if constexpr (kEvents) {
      if (container == nullptr && tree_ != nullptr && children.front() == xmlDocGetRootElement(tree_.get())) {
        out.element = tree_;
        return;
      }
    }
    if (keep_elements_) out.element = fragment_doc(container, children);
    else out.markup = fragment(container, children);
  }

  // The fields of a `trans-unit` record that every unit has: `state` is its target's, when
  // it has one.
  void v1_fields(Record& out, const std::string& id, std::string_view space, std::string_view restype,
                 bool has_target, std::string_view state, std::string target_text) const {
    out.unit_id = id.empty() ? file_index_text() : id;
    out.status = has_target ? v1_state_status(ascii_lower(state)).data() : "new";
    identity(out, id);
    element_keys(out, space, restype);
    set_target(out, has_target, std::move(target_text));
  }

  // A `trans-unit` of the held events, when it is simple: its children a `source` and a
  // `target` at most, each of text alone, and an ASCII state. False when it holds anything more.
  bool read_simple_v1_unit(Record& out) const {
    using Kind = xml::XmlEvents::Kind;
    const std::size_t first = stream_.held_from(), last = stream_.position();
    const xml::XmlEvents::Event& unit = stream_.at(first);
    const int depth = unit.depth;
    std::size_t target_at = 0;
    bool has_source = false, has_target = false;
    std::string source_text, target_text;
    std::string* into = nullptr;  // the text of the open child
    for (std::size_t i = first + 1; i <= last; ++i) {
      const xml::XmlEvents::Event& e = stream_.at(i);
      if (e.depth == depth + 1) {
        // Text, comments and instructions between the children are not the unit's content.
        if (e.kind == Kind::End) into = nullptr;
        if (e.kind != Kind::Start) continue;
        const std::string_view name = xml::XmlEvents::view(e.local);
        if (name == "source" && !has_source) {
          has_source = true;
          into = &source_text;
        } else if (name == "target" && !has_target) {
          has_target = true;
          target_at = i;
          into = &target_text;
        } else {
          return false;
        }
        if (e.empty) into = nullptr;
      } else if (e.depth == depth + 2) {
        if (e.kind != Kind::Text || into == nullptr) return false;
        into->append(stream_.text(e.text));
      } else if (e.depth > depth + 2) {
        return false;
      }
    }
    const std::string_view state =
        has_target ? stream_.plain_attribute(stream_.at(target_at), "state").value_or(std::string_view()) : "";
    if (!is_ascii(state)) return false;
    std::string_view space;
    const xml::XmlEvents::Attribute* attributes = stream_.attributes_of(unit);
    for (std::uint32_t a = 0; a < unit.attribute_count; ++a) {
      const std::string_view uri = xml::XmlEvents::view(attributes[a].uri);
      if (uri == kXmlNamespace && xml::XmlEvents::view(attributes[a].local) == "space") {
        space = stream_.text(attributes[a].value);
        break;
      }
    }
    out.source = std::move(source_text);
    v1_fields(out, std::string(stream_.plain_attribute(unit, "id").value_or(std::string_view())), space,
              stream_.plain_attribute(unit, "restype").value_or(std::string_view()), has_target, state,
              std::move(target_text));
    out.complex = false;
    return true;
  }

  // One `trans-unit`; `group` is the gettext plural group around it, or null.
  void read_v1_unit(const xmlNode* unit, const xmlNode* group, Record& out) {
    const std::string id = attribute_of(unit, "id");
    const xmlNode* source = first_child(unit, "source");
    const xmlNode* target = first_child(unit, "target");
    bool complex = group != nullptr;
    for (const xmlNode* child = unit->children; child != nullptr && !complex; child = child->next)
      if (child->type == XML_ELEMENT_NODE && child != source && child != target) complex = true;
    std::string target_text;
    complex = complex || !plain_text(source, out.source) || !plain_text(target, target_text);
    const std::string state = target != nullptr ? attribute_of(target, "state") : std::string();
    if (!is_ascii(state)) complex = true;
    v1_fields(out, id, attribute_of(unit, "space", true), attribute_of(unit, "restype"), target != nullptr, state,
              std::move(target_text));
    out.complex = complex;
    if (complex) {
      if (group == nullptr) {
        keep_fragment(out, nullptr, {unit});
      } else {
        std::vector<const xmlNode*> parts;
        for (const xmlNode* child = group->children; child != nullptr; child = child->next)
          if (is_element(child, "context-group") || is_element(child, "note")) parts.push_back(child);
        parts.push_back(unit);
        keep_fragment(out, group, parts);
      }
    }
  }

  // A gettext plural group is read whole: its forms leave the reader together.
  void read_plural_group(const xmlNode* group) {
    const xmlNode* node = group->children;
    while (node != nullptr) {
      if (is_element(node, "trans-unit")) {
        const xmlNode* parent = node->parent;
        const bool member = is_element(parent, "group") && attribute_of(parent, "restype") == kPluralGroupRestype;
        pending_.emplace_back();
        read_v1_unit(node, member ? parent : nullptr, pending_.back());
      } else if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
        node = node->children;
        continue;
      }
      while (node != nullptr && node->next == nullptr) {
        node = node->parent;
        if (node == group) node = nullptr;
      }
      if (node != nullptr) node = node->next;
    }
  }

  // Each `segment` of an XLIFF 2.x `unit` is a record of its own.
  void read_v2_unit(const xmlNode* unit) {
    const std::string unit_id = attribute_of(unit, "id");
    std::vector<std::string> notes;
    std::vector<const xmlNode*> loose_notes;  // `note` children outside a notes container
    std::size_t segments = 0;
    for (const xmlNode* child = unit->children; child != nullptr; child = child->next) {
      if (is_element(child, "notes")) {
        for (const xmlNode* note = child->children; note != nullptr; note = note->next)
          if (is_element(note, "note")) notes.push_back(text_content(note));
      } else if (is_element(child, "note")) {
        loose_notes.push_back(child);
      } else if (is_element(child, "segment")) {
        ++segments;
      }
    }
    // The event reader's tree of a unit of one segment stands for that segment's fragment.
    if constexpr (kEvents) whole_unit_ = segments == 1 && tree_ != nullptr && unit == xmlDocGetRootElement(tree_.get());
    for (const xmlNode* segment = unit->children; segment != nullptr; segment = segment->next) {
      if (!is_element(segment, "segment")) continue;
      pending_.emplace_back();
      read_v2_segment(unit, unit_id, segment, notes, loose_notes, pending_.back());
    }
  }

  void read_v2_segment(const xmlNode* unit, const std::string& unit_id, const xmlNode* segment,
                       const std::vector<std::string>& notes, const std::vector<const xmlNode*>& loose_notes,
                       Record& out) {
    const std::string segment_id = attribute_of(segment, "id");
    if (!unit_id.empty() && !segment_id.empty()) out.unit_id = unit_id + ":" + segment_id;
    else if (!segment_id.empty()) out.unit_id = segment_id;
    else if (!unit_id.empty()) out.unit_id = unit_id;
    else out.unit_id = file_index_text();
    const xmlNode* source = first_child(segment, "source");
    const xmlNode* target = first_child(segment, "target");
    // A key in the form of a gettext plural form would read as one on the simple road only.
    bool complex = !loose_notes.empty() || (!out.unit_id.empty() && out.unit_id.back() == ']');
    for (const xmlNode* child = segment->children; child != nullptr && !complex; child = child->next)
      if (child->type == XML_ELEMENT_NODE && child != source && child != target) complex = true;
    std::string target_text;
    complex = complex || !plain_text(source, out.source) || !plain_text(target, target_text);
    const std::string state = attribute_of(segment, "state");
    if (!is_ascii(state)) complex = true;
    out.status = v2_status(state);
    identity(out, unit_id);
    element_keys(out, segment);
    if (!segment_id.empty()) out.extensions.emplace_back("segment_id", segment_id);
    out.extensions.emplace_back("xliff_version", header_.version);
    for (std::size_t i = 0; i < notes.size(); ++i)
      out.extensions.emplace_back(kNoteKeyPrefix + std::to_string(i), notes[i]);
    set_target(out, target, std::move(target_text));
    out.complex = complex;
    if (complex) {
      if constexpr (kEvents) {
        if (whole_unit_) {
          out.element = tree_;
          return;
        }
      }
      keep_fragment(out, unit, segment_parts(loose_notes, segment));
    }
  }

  Stream stream_;
  std::shared_ptr<xmlDoc> tree_;  // the event reader's current unit
  DocumentHeader header_;
  bool v1_ = true;
  bool at_element_ = false;
  bool keep_elements_ = false;
  bool whole_unit_ = false;  // the current 2.x unit's tree is its one segment's fragment
  long long file_count_ = 0;
  FileContext file_;
  // The records of the last element read, handed out in order from `next_pending_`.
  std::vector<Record> pending_;
  std::size_t next_pending_ = 0;
};

}  // namespace

std::unique_ptr<RecordSource> open_record_source(const ReaderOptions& options) {
  return std::make_unique<XliffSource<xml::XmlStream>>(options);
}

std::unique_ptr<RecordSource> open_element_source(const ReaderOptions& options) {
  return std::make_unique<XliffSource<xml::XmlEvents>>(options);
}

namespace {

// The event reader's records until it refuses the file; from there on the record reader's,
// after the records already handed out: the record reader then says what is wrong with the file,
// in its own words, as a whole read that falls back to it does. Records after a fall-back carry
// their markup, not their element.
class EventsFirstSource final : public RecordSource {
 public:
  explicit EventsFirstSource(const ReaderOptions& options) : options_(options) {
    try {
      source_ = open_element_source(options_);
    } catch (const varnu::Error&) {
      fall_back();
    }
  }

  bool next(Record& out) override {
    if (!events_) return source_->next(out);
    try {
      if (!source_->next(out)) return false;
    } catch (const varnu::Error&) {
      out = Record();
      fall_back();
      return source_->next(out);
    }
    ++handed_;
    return true;
  }

  const DocumentHeader& header() const override { return source_->header(); }

  void keep_elements() override {
    if (events_) source_->keep_elements();
  }

 private:
  void fall_back() {
    events_ = false;
    source_.reset();
    source_ = open_record_source(options_);
    Record skipped;
    for (std::size_t i = 0; i < handed_ && source_->next(skipped); ++i) skipped = Record();
  }

  ReaderOptions options_;
  std::unique_ptr<RecordSource> source_;
  bool events_ = true;
  std::size_t handed_ = 0;  // records the event reader handed out
};

}  // namespace

std::unique_ptr<RecordSource> open_events_first_source(const ReaderOptions& options) {
  return std::make_unique<EventsFirstSource>(options);
}

std::string element_markup(const xmlDoc& element) {
  const xmlNode* root = xmlDocGetRootElement(const_cast<xmlDoc*>(&element));
  if (is_element(root, "unit")) {
    // A 2.x unit of one segment: the fragment of that segment.
    std::vector<const xmlNode*> loose_notes;
    const xmlNode* segment = nullptr;
    std::size_t segments = 0;
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
      if (is_element(child, "note")) loose_notes.push_back(child);
      if (is_element(child, "segment") && segments++ == 0) segment = child;
    }
    if (segments == 1) return fragment(root, segment_parts(loose_notes, segment));
  }
  return fragment(nullptr, {root});
}

}  // namespace varnu::xliff
