#include "core/xml/rewriter.hpp"

#include <memory>

#include "core/xml/xml_writer.hpp"

namespace varnu::xml {

std::string_view RecordNode::prefix() const {
  const std::size_t colon = name.find(':');
  return colon == std::string::npos ? std::string_view() : std::string_view(name).substr(0, colon + 1);
}

const std::string* RecordNode::attribute(std::string_view wanted) const {
  for (const RecordAttribute& a : attributes)
    if (a.uri.empty() && a.local == wanted) return &a.value;
  return nullptr;
}

std::string RecordNode::language() const {
  const std::string* plain = nullptr;
  for (const RecordAttribute& a : attributes) {
    if (a.local != "lang") continue;
    if (a.uri == kXmlNamespace && !a.value.empty()) return a.value;
    if (a.uri.empty() && plain == nullptr) plain = &a.value;
  }
  return plain == nullptr ? std::string() : *plain;
}

std::size_t RecordNode::find_child(std::string_view wanted) const {
  for (std::size_t i = 0; i < children.size(); ++i)
    if (children[i].is_element() && children[i].local == wanted) return i;
  return std::string::npos;
}

namespace {

// Characters as the host counts them: code points of the UTF-8 text.
std::uint64_t characters(std::string_view utf8) {
  std::uint64_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A name in brace notation ("{namespace}local", or the local name alone) counts in full.
std::uint64_t brace_name_characters(std::string_view uri, std::string_view local) {
  return uri.empty() ? characters(local) : characters(uri) + 2 + characters(local);
}

// The namespace bindings in scope at the writer's position.
class Scope {
 public:
  std::size_t mark() const { return bindings_.size(); }
  void restore(std::size_t mark) { bindings_.resize(mark); }
  void bind(std::string prefix, std::string uri) { bindings_.emplace_back(std::move(prefix), std::move(uri)); }
  const std::string* lookup(std::string_view prefix) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
      if (it->first == prefix) return &it->second;
    return nullptr;
  }
  // The innermost prefix bound to `uri` that is not shadowed; the default one only when
  // `allow_default` (attributes never take the default namespace).
  const std::string* prefix_for(std::string_view uri, bool allow_default) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
      if (it->second != uri || (!allow_default && it->first.empty())) continue;
      const std::string* current = lookup(it->first);
      if (current != nullptr && *current == uri) return &it->first;
    }
    return nullptr;
  }
  std::string unused_prefix() const {
    for (unsigned n = 0;; ++n) {
      std::string candidate = "ns" + std::to_string(n);
      if (lookup(candidate) == nullptr) return candidate;
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> bindings_;
};

[[noreturn]] void invalid_name(const char* what, std::string_view name) {
  throw RewriteError(varnu::Message{varnu::plain(std::string("Invalid ") + what + " name "),
                                    varnu::quoted(code_points(name))});
}

// A name as written must be a QName whose prefix is bound (or the reserved xml prefix).
void check_written_name(const Scope& scope, const char* what, std::string_view name) {
  if (!is_qname(name)) invalid_name(what, name);
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view prefix = name.substr(0, colon);
  if (prefix == "xml" ? std::string_view(what) == "tag" : scope.lookup(prefix) == nullptr) invalid_name(what, name);
}

class Rewriter {
 public:
  Rewriter(XmlEvents& events, varnu::io::Sink& sink, std::string_view record_name, RecordHandler& handler,
           const std::function<void()>& poll)
      : events_(events), writer_(sink), record_name_(record_name), handler_(handler), poll_(poll) {}

  void run() {
    try {
      pass();
    } catch (...) {
      writer_.abort();
      throw;
    }
  }

 private:
  void pass() {
    writer_.declaration();
    while (events_.read()) {
      poll_();
      switch (events_.kind()) {
        case XmlEvents::Kind::Start:
          on_start();
          break;
        case XmlEvents::Kind::End:
          on_end();
          break;
        case XmlEvents::Kind::Text:
          on_text();
          break;
        case XmlEvents::Kind::Comment:
        case XmlEvents::Kind::Instruction:
          on_markup();
          break;
      }
    }
    if (!building_.empty() || !frames_.empty())
      throw RewriteError("XML document ended before all elements were closed");
    if (!root_seen_) throw RewriteError("XML document does not contain a root element");
    for (const std::string& chunk : epilog_) {
      poll_();
      writer_.raw("\n");
      writer_.raw(chunk);
    }
    writer_.raw("\n");
    writer_.finish();
  }

  // --- events ---

  void on_start() {
    const XmlEvents::Event& e = events_.current();
    if (!building_.empty()) {
      RecordNode& parent = *building_.back();
      parent.children.push_back(element_of(e));
      count_element(parent.children.back());
      if (!e.empty) building_.push_back(&parent.children.back());
      return;
    }
    if (events_.local_name() == record_name_) {
      record_ = std::make_unique<RecordNode>(element_of(e));
      record_elements_ = 0;
      record_characters_ = 0;
      count_element(*record_);
      building_.push_back(record_.get());
      if (e.empty) finish_record();
      return;
    }
    if (frames_.empty()) {
      if (root_seen_) throw RewriteError("XML document contains multiple roots");
      root_seen_ = true;
      write_document_type();
    }
    handler_.open(events_);
    const std::size_t mark = scope_.mark();
    start_source_element(e);
    frames_.push_back(mark);
    if (e.empty) close_frame(events_.local_name());
  }

  void on_end() {
    if (!building_.empty()) {
      building_.pop_back();
      if (building_.empty()) finish_record();
      return;
    }
    if (frames_.empty()) throw RewriteError("XML event stream is not properly nested");
    close_frame(events_.local_name());
  }

  void on_text() {
    const std::string_view text = events_.value();
    if (!building_.empty()) {
      RecordNode& parent = *building_.back();
      if (!parent.children.empty() && parent.children.back().kind == RecordNode::Kind::Text)
        parent.children.back().value.append(text);
      else
        parent.children.push_back(RecordNode::text(std::string(text)));
      record_characters_ += characters(text);
      check_record();
      return;
    }
    if (!frames_.empty()) writer_.text(text);
  }

  void on_markup() {
    const XmlEvents::Event& e = events_.current();
    const bool comment = e.kind == XmlEvents::Kind::Comment;
    if (!building_.empty()) {
      RecordNode n;
      n.kind = comment ? RecordNode::Kind::Comment : RecordNode::Kind::Instruction;
      if (!comment) n.name = std::string(events_.text(e.target));
      n.value = std::string(events_.text(e.text));
      ++record_elements_;
      record_characters_ += characters(n.value);
      building_.back()->children.push_back(std::move(n));
      check_record();
      return;
    }
    if (!frames_.empty() || !root_seen_) {
      if (comment) writer_.comment(events_.text(e.text));
      else writer_.instruction(events_.text(e.target), events_.text(e.text));
      if (frames_.empty()) writer_.raw("\n");
      return;
    }
    std::string chunk = comment ? "<!--" + std::string(events_.text(e.text)) + "-->"
                                : "<?" + std::string(events_.text(e.target)) +
                                      (e.text.size == 0 ? "" : " " + std::string(events_.text(e.text))) + "?>";
    epilog_bytes_ += chunk.size();
    if (epilog_bytes_ > kMaxEpilogBytes) throw RewriteError("XML epilog exceeds its regeneration size limit");
    epilog_.push_back(std::move(chunk));
  }

  // --- records ---

  RecordNode element_of(const XmlEvents::Event& e) const {
    RecordNode n;
    n.name = XmlEvents::qualified_name(e);
    n.local = XmlEvents::view(e.local);
    n.uri = XmlEvents::view(e.uri);
    const XmlEvents::Declaration* d = events_.declarations_of(e);
    for (std::uint32_t i = 0; i < e.declaration_count; ++i)
      n.declarations.emplace_back(XmlEvents::view(d[i].prefix), XmlEvents::view(d[i].uri));
    const XmlEvents::Attribute* a = events_.attributes_of(e);
    for (std::uint32_t i = 0; i < e.attribute_count; ++i) {
      RecordAttribute attribute;
      attribute.local = XmlEvents::view(a[i].local);
      attribute.uri = XmlEvents::view(a[i].uri);
      attribute.name = attribute.uri == kXmlNamespace ? "xml:" + attribute.local
                                                      : [&] {
                                                          std::string q;
                                                          if (a[i].prefix != nullptr) q = std::string(a[i].prefix) + ":";
                                                          return q + attribute.local;
                                                        }();
      attribute.value = std::string(events_.text(a[i].value));
      n.attributes.push_back(std::move(attribute));
    }
    return n;
  }

  void count_element(const RecordNode& n) {
    ++record_elements_;
    for (const RecordAttribute& a : n.attributes)
      record_characters_ += brace_name_characters(a.uri, a.local) + characters(a.value);
    check_record();
  }

  void check_record() const {
    if (record_elements_ > kMaxRecordElements)
      throw RewriteError("XML record has more than " + std::to_string(kMaxRecordElements) + " elements");
    if (record_characters_ > kMaxRecordCharacters)
      throw RewriteError("XML record exceeds its regeneration text limit");
  }

  void finish_record() {
    building_.clear();
    handler_.record(*record_);
    write_node(*record_);
    record_.reset();
  }

  // --- output ---

  void write_document_type() {
    const XmlEvents::DocumentType& d = events_.document_type();
    if (!d.present) return;
    std::string out = "<!DOCTYPE " + d.name;
    const auto quote = [](const std::string& id) {
      const char q = id.find('"') == std::string::npos ? '"' : '\'';
      return std::string(1, q) + id + q;
    };
    if (!d.public_id.empty()) {
      out += " PUBLIC " + quote(d.public_id);
      if (!d.system_id.empty()) out += " " + quote(d.system_id);
    } else if (!d.system_id.empty()) {
      out += " SYSTEM " + quote(d.system_id);
    }
    out += ">\n";
    writer_.raw(out);
  }

  // Declarations the output does not have in scope yet, written and bound.
  void write_declarations(const std::vector<std::pair<std::string, std::string>>& declarations) {
    for (const auto& [prefix, uri] : declarations) {
      if (uri == kXmlNamespace) continue;
      const std::string* current = scope_.lookup(prefix);
      if (current != nullptr ? *current == uri : uri.empty()) continue;
      writer_.qualified_attribute(prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix, uri);
      scope_.bind(prefix, uri);
    }
  }

  void start_source_element(const XmlEvents::Event& e) {
    writer_.start(XmlEvents::qualified_name(e));
    const XmlEvents::Declaration* d = events_.declarations_of(e);
    std::vector<std::pair<std::string, std::string>> declarations;
    declarations.reserve(e.declaration_count);
    for (std::uint32_t i = 0; i < e.declaration_count; ++i)
      declarations.emplace_back(XmlEvents::view(d[i].prefix), XmlEvents::view(d[i].uri));
    write_declarations(declarations);
    const XmlEvents::Attribute* a = events_.attributes_of(e);
    for (std::uint32_t i = 0; i < e.attribute_count; ++i) {
      const std::string_view uri = XmlEvents::view(a[i].uri);
      const std::string_view local = XmlEvents::view(a[i].local);
      std::string name;
      if (uri == kXmlNamespace) name = "xml:";
      else if (a[i].prefix != nullptr) name = std::string(a[i].prefix) + ":";
      name += local;
      writer_.qualified_attribute(name, events_.text(a[i].value));
    }
  }

  void close_frame(std::string_view local) {
    writer_.end();
    scope_.restore(frames_.back());
    frames_.pop_back();
    handler_.close(local);
  }

  // The element's name as it is written: as given (checked when a handler made it), or a prefix
  // in scope for its namespace, declared when there is none.
  std::string element_name(const RecordNode& n, std::vector<std::pair<std::string, std::string>>& declare) {
    if (!n.name.empty()) return n.name;
    if (n.uri.empty()) {
      const std::string* fallback = scope_.lookup("");
      if (fallback != nullptr && !fallback->empty()) declare.emplace_back("", "");
      return n.local;
    }
    if (const std::string* prefix = scope_.prefix_for(n.uri, true))
      return prefix->empty() ? n.local : *prefix + ":" + n.local;
    std::string prefix = scope_.unused_prefix();
    declare.emplace_back(prefix, n.uri);
    return prefix + ":" + n.local;
  }

  std::string attribute_name(const RecordAttribute& a, std::vector<std::pair<std::string, std::string>>& declare) {
    if (!a.name.empty()) return a.name;
    if (a.uri.empty()) return a.local;
    if (a.uri == kXmlNamespace) return "xml:" + a.local;
    for (const auto& [prefix, uri] : declare)
      if (uri == a.uri && !prefix.empty()) return prefix + ":" + a.local;
    if (const std::string* prefix = scope_.prefix_for(a.uri, false)) return *prefix + ":" + a.local;
    std::string prefix = scope_.unused_prefix();
    declare.emplace_back(prefix, a.uri);
    return prefix + ":" + a.local;
  }

  // A record node and its subtree. Depth is bounded by the parser's depth limit (the handlers add
  // one level at most), so the recursion is too.
  void write_node(const RecordNode& n) {
    switch (n.kind) {
      case RecordNode::Kind::Text:
        writer_.text(n.value);
        return;
      case RecordNode::Kind::Comment:
        writer_.comment(n.value);
        return;
      case RecordNode::Kind::Instruction:
        writer_.instruction(n.name, n.value);
        return;
      case RecordNode::Kind::Element:
        break;
    }
    const std::size_t mark = scope_.mark();
    std::vector<std::pair<std::string, std::string>> declare = n.declarations;
    const std::string name = element_name(n, declare);
    std::vector<std::string> attribute_names;
    attribute_names.reserve(n.attributes.size());
    for (const RecordAttribute& a : n.attributes) attribute_names.push_back(attribute_name(a, declare));
    writer_.start(name);
    write_declarations(declare);
    if (n.created) check_written_name(scope_, "tag", name);
    for (std::size_t i = 0; i < n.attributes.size(); ++i) {
      if (n.created) check_written_name(scope_, "attribute", attribute_names[i]);
      writer_.qualified_attribute(attribute_names[i], n.attributes[i].value);
    }
    for (const RecordNode& child : n.children) write_node(child);
    writer_.end();
    scope_.restore(mark);
  }

  XmlEvents& events_;
  XmlWriter writer_;
  std::string record_name_;
  RecordHandler& handler_;
  const std::function<void()>& poll_;
  Scope scope_;
  std::vector<std::size_t> frames_;  // the scope's mark at each open element outside records
  std::unique_ptr<RecordNode> record_;
  std::vector<RecordNode*> building_;  // the record's open elements, innermost last
  std::uint64_t record_elements_ = 0;
  std::uint64_t record_characters_ = 0;
  bool root_seen_ = false;
  std::vector<std::string> epilog_;
  std::uint64_t epilog_bytes_ = 0;
};

[[noreturn]] void raise_parse_error(varnu::ErrorCode code, const std::string& message, const varnu::Position& where) {
  throw varnu::Error(code, message, where);
}

}  // namespace

void rewrite(XmlEvents& events, varnu::io::Sink& sink, std::string_view record_name, RecordHandler& handler,
             const std::function<void()>& poll) {
  Rewriter(events, sink, record_name, handler, poll).run();
}

void rewrite_file(const std::string& path, const std::string& label, varnu::io::Sink& sink,
                  std::string_view record_name, RecordHandler& handler, const std::function<void()>& poll) {
  XmlEvents events(path, label, &raise_parse_error);
  rewrite(events, sink, record_name, handler, poll);
}

}  // namespace varnu::xml
