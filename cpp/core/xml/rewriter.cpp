/*
 * Copies an XML event stream to a sink, handing each element with a given local name to a handler
 * as a whole record that may be changed before it is written. Events outside records are written
 * as they arrive. Inside a record they are only counted against limits and held until its end;
 * then Record indexes them, the handler stores its replacements and insertions, and write_record
 * merges these with the held events. Scope mirrors the namespace bindings already written, so
 * source and created elements share one view of the prefixes. A failure at any point aborts the
 * writer and passes on to the caller.
 */
#include "core/xml/rewriter.hpp"

#include <memory>

#include "core/text/utf8.hpp"
#include "core/xml/xml_writer.hpp"

namespace varnu::xml {

namespace {

// The open elements while a record's table is built: one per thread, kept between records.
std::vector<std::size_t>& open_scratch() {
  // Still holds whatever the previous record left in it, so a user must clear it first.
  thread_local std::vector<std::size_t> open;
  return open;
}

}  // namespace

// Both ends of the range are included, hence the + 1. The storage comes from the previous record
// so that its capacity is used again; its old values are overwritten below.
Record::Record(const XmlEvents& events, std::size_t first, std::size_t last, std::vector<std::size_t> storage)
    : events_(events), first_(first), size_(last - first + 1), end_of_(std::move(storage)) {
  end_of_.resize(size_);
  std::vector<Index>& open = open_scratch();
  open.clear();
  for (Index i = 0; i < size_; ++i) {
    // Anything but a non-empty start event ends at itself. For <r><a>x</a><b/></r> the events are
    // r, a, x, /a, b, /r, numbered 0 to 5, and the table becomes 5, 3, 2, 3, 4, 5.
    end_of_[i] = i;
    const XmlEvents::Event& e = event(i);
    if (e.kind == XmlEvents::Kind::Start && !e.empty) {
      open.push_back(i);
    } else if (e.kind == XmlEvents::Kind::End && !open.empty()) {
      end_of_[open.back()] = i;
      open.pop_back();
    }
  }
}

// The colon is included, so a caller can put a local name straight after the result; an element
// without a prefix gives an empty string.
std::string Record::prefix(Index i) const {
  const char* p = event(i).prefix;
  return p == nullptr ? std::string() : std::string(p) + ":";
}

std::optional<std::string_view> Record::attribute(Index i, std::string_view wanted) const {
  return events_.plain_attribute(event(i), wanted);
}

// A non-empty lang in the XML namespace wins wherever it stands among the attributes. The first
// lang without a namespace is only remembered until the loop ends. An empty xml:lang is passed
// over, and with neither present the result is empty.
std::string_view Record::language(Index i) const {
  const XmlEvents::Event& e = event(i);
  const XmlEvents::Attribute* a = events_.attributes_of(e);
  std::optional<std::string_view> plain;
  for (std::uint32_t k = 0; k < e.attribute_count; ++k) {
    if (XmlEvents::view(a[k].local) != "lang") continue;
    const std::string_view uri = XmlEvents::view(a[k].uri);
    const std::string_view value = events_.text(a[k].value);
    if (uri == kXmlNamespace && !value.empty()) return value;
    if (uri.empty() && !plain) plain = value;
  }
  return plain ? *plain : std::string_view();
}

Record::Index Record::find_child(Index i, std::string_view wanted) const {
  // Jumping past the end of each event keeps the search to direct children. With r, a, x, /a, b,
  // /r, a search for b from 0 visits 1, then 3 + 1 = 4. An empty element ends at itself, so the
  // loop never starts and npos is returned.
  for (Index j = i + 1; j < end_of_[i]; j = end_of_[j] + 1)
    if (is_element(j) && local(j) == wanted) return j;
  return npos;
}

// An element has at most one replacement: a second call for the same index discards the nodes of
// the first.
void Record::replace_content(Index i, std::vector<RecordNode> nodes) {
  for (Replacement& r : replacements_) {
    if (r.element == i) {
      r.nodes = std::move(nodes);
      return;
    }
  }
  replacements_.push_back({i, std::move(nodes)});
}

// Several insertions before one event are kept and written in the order of the calls. The index of
// an end event places the node last inside that element.
void Record::insert_before(Index i, RecordNode node) { insertions_.push_back({i, std::move(node)}); }

namespace {

// Characters as the host counts them: code points of the UTF-8 text.
std::uint64_t characters(std::string_view utf8) {
  return utf8::count_code_points(utf8);
}

// A name in brace notation ("{namespace}local", or the local name alone) counts in full.
std::uint64_t brace_name_characters(std::string_view uri, std::string_view local) {
  // The 2 stands for the braces: "urn:a" with "id" counts 5 + 2 + 2 = 9.
  return uri.empty() ? characters(local) : characters(uri) + 2 + characters(local);
}

// The namespace bindings in scope at the writer's position.
class Scope {
 public:
  // Scopes nest as a stack: take a mark before an element's declarations are bound and restore it
  // once the element is closed, innermost first.
  std::size_t mark() const { return bindings_.size(); }
  void restore(std::size_t mark) { bindings_.resize(mark); }
  void bind(std::string prefix, std::string uri) { bindings_.emplace_back(std::move(prefix), std::move(uri)); }
  // Searches from the newest binding, so an inner declaration shadows an outer one. The pointer
  // leads into the vector and must not be used after the next bind or restore.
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
      // A match may be hidden by a later binding of the same prefix. With p bound to A and then to
      // B, a search for A finds the outer p, but p now means B, so it is not usable.
      const std::string* current = lookup(it->first);
      if (current != nullptr && *current == uri) return &it->first;
    }
    return nullptr;
  }
  // A prefix bound neither here nor among `pending` (declarations about to be written).
  std::string unused_prefix(const std::vector<std::pair<std::string, std::string>>& pending) const {
    // Tries ns0, ns1 and so on: with ns0 in scope and ns1 pending the result is ns2. Since a
    // prefix in scope is never taken, a generated declaration cannot change what an outer prefix
    // means further down.
    for (unsigned n = 0;; ++n) {
      std::string candidate = "ns" + std::to_string(n);
      bool taken = lookup(candidate) != nullptr;
      for (const auto& p : pending) taken = taken || p.first == candidate;
      if (!taken) return candidate;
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
  // The xml prefix is accepted for attributes though it is never bound in the scope, and refused
  // for tags. The text of `what` decides this, so callers must pass exactly "tag" for an element.
  if (prefix == "xml" ? std::string_view(what) == "tag" : scope.lookup(prefix) == nullptr) invalid_name(what, name);
}

class Rewriter {
 public:
  // The handler and the poll function are kept by reference and must outlive run(); the record
  // name is copied.
  Rewriter(XmlEvents& events, varnu::io::Sink& sink, std::string_view record_name, RecordHandler& handler,
           const std::function<void()>& poll)
      : events_(events), writer_(sink), record_name_(record_name), handler_(handler), poll_(poll) {}

  void run() {
    try {
      pass();
    } catch (...) {
      // Exceptions from the handler, the poll function and the limits come through here as well as
      // parse errors, so no failed pass reaches finish().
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
    if (record_depth_ != 0 || !frames_.empty())
      throw RewriteError("XML document ended before all elements were closed");
    if (!root_seen_) throw RewriteError("XML document does not contain a root element");
    // Comments and instructions after the root were held back and go out only now, once the
    // document is known to be complete. Each one is put on a line of its own.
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
    if (record_depth_ != 0) {
      count_element(e);
      if (!e.empty) ++record_depth_;
      return;
    }
    // Only the local name is compared, so the namespace of a record does not matter. An element of
    // the same name inside a record never gets here and is part of the outer record.
    if (events_.local_name() == record_name_) {
      // The record's events stay readable until it is written.
      events_.hold();
      record_elements_ = 0;
      record_characters_ = 0;
      count_element(e);
      record_depth_ = 1;
      // An empty element has no end event to wait for, so the record is complete at once.
      if (e.empty) finish_record();
      return;
    }
    if (frames_.empty()) {
      if (root_seen_) throw RewriteError("XML document contains multiple roots");
      root_seen_ = true;
      // The document type needs the root to have been reached, so comments and instructions read
      // before the root are already in the output ahead of it.
      write_document_type();
    }
    handler_.open(events_);
    // The mark is taken before the tag is written, so that closing the frame also drops the
    // declarations made on the tag itself.
    frames_.push_back(scope_.mark());
    write_start_tag(e);
    if (e.empty) close_frame(events_.local_name());
  }

  void on_end() {
    if (record_depth_ != 0) {
      // The depth started at 1 for the record's own start tag, so it reaches 0 at the matching end
      // tag and not at that of a nested element.
      if (--record_depth_ == 0) finish_record();
      return;
    }
    if (frames_.empty()) throw RewriteError("XML event stream is not properly nested");
    close_frame(events_.local_name());
  }

  void on_text() {
    const std::string_view text = events_.value();
    if (record_depth_ != 0) {
      record_characters_ += characters(text);
      check_record();
      return;
    }
    // Text outside the root element is dropped; the line breaks there are written by this class.
    if (!frames_.empty()) writer_.parsed_text(text);
  }

  void on_markup() {
    const XmlEvents::Event& e = events_.current();
    if (record_depth_ != 0) {
      // A comment or instruction uses up one of the record's elements, so a record made mostly of
      // them is bounded too. The target of an instruction is not counted.
      ++record_elements_;
      record_characters_ += characters(events_.text(e.text));
      check_record();
      return;
    }
    // Inside the root, or before it, the markup can be written directly. Only what follows the
    // root is collected below.
    if (!frames_.empty() || !root_seen_) {
      write_markup(e);
      if (frames_.empty()) writer_.raw("\n");
      return;
    }
    const bool comment = e.kind == XmlEvents::Kind::Comment;
    std::string chunk = comment ? "<!--" + std::string(events_.text(e.text)) + "-->"
                                : "<?" + std::string(events_.text(e.target)) +
                                      (e.text.size == 0 ? "" : " " + std::string(events_.text(e.text))) + "?>";
    epilog_bytes_ += chunk.size();
    if (epilog_bytes_ > kMaxEpilogBytes) throw RewriteError("XML epilog exceeds its regeneration size limit");
    epilog_.push_back(std::move(chunk));
  }

  // --- records ---

  void count_element(const XmlEvents::Event& e) {
    ++record_elements_;
    const XmlEvents::Attribute* a = events_.attributes_of(e);
    for (std::uint32_t i = 0; i < e.attribute_count; ++i)
      record_characters_ += brace_name_characters(XmlEvents::view(a[i].uri), XmlEvents::view(a[i].local)) +
                            characters(events_.text(a[i].value));
    check_record();
  }

  // Runs after every addition while the record is being read, so an oversized one is refused
  // before the handler sees it and before many more events are held. A record exactly at a limit
  // passes.
  void check_record() const {
    if (record_elements_ > kMaxRecordElements)
      throw RewriteError("XML record has more than " + std::to_string(kMaxRecordElements) + " elements");
    if (record_characters_ > kMaxRecordCharacters)
      throw RewriteError("XML record exceeds its regeneration text limit");
  }

  void finish_record() {
    record_depth_ = 0;
    // The range runs from the held start event to the current one, which is the end tag or, for an
    // empty record, the same start event.
    Record record(events_, events_.held_from(), events_.position(), std::move(record_storage_));
    handler_.record(record);
    write_record(record);
    record_storage_ = record.release_storage();
    // Must come last: the record reads its names and text from the held events until it has been
    // written.
    events_.release();
  }

  // The record's events as they were read, with the handler's changes in their places.
  void write_record(const Record& record) {
    std::vector<std::size_t> marks;
    for (Record::Index i = 0; i < record.size(); ++i) {
      // Insertions go out before the event they name, so those at index 0 precede the record's own
      // start tag.
      for (const Record::Insertion& insertion : record.insertions())
        if (insertion.before == i) write_node(insertion.node);
      const XmlEvents::Event& e = record.event(i);
      switch (e.kind) {
        case XmlEvents::Kind::Start: {
          const Record::Replacement* replacement = nullptr;
          for (const Record::Replacement& r : record.replacements())
            if (r.element == i) replacement = &r;
          const std::size_t mark = scope_.mark();
          write_start_tag(e);
          if (replacement != nullptr) {
            for (const RecordNode& node : replacement->nodes) write_node(node);
            writer_.end();
            scope_.restore(mark);
            // Skips the old content together with its end event; after replacing a in r, a, x, /a,
            // b, /r the loop goes on at b. Changes aimed at the skipped events are therefore not
            // written. The element's own tag and attributes stay.
            i = record.end_of(i);
          } else if (e.empty) {
            writer_.end();
            scope_.restore(mark);
          } else {
            marks.push_back(mark);
          }
          break;
        }
        case XmlEvents::Kind::End:
          writer_.end();
          // There is a mark for each end event met here, because empty and replaced elements close
          // themselves and never push one.
          scope_.restore(marks.back());
          marks.pop_back();
          break;
        case XmlEvents::Kind::Text:
          writer_.parsed_text(events_.text(e.text));
          break;
        case XmlEvents::Kind::Comment:
        case XmlEvents::Kind::Instruction:
          write_markup(e);
          break;
      }
    }
  }

  // --- output ---

  void write_markup(const XmlEvents::Event& e) {
    if (e.kind == XmlEvents::Kind::Comment) writer_.comment(events_.text(e.text));
    else writer_.instruction(events_.text(e.target), events_.text(e.text));
  }

  void write_document_type() {
    const XmlEvents::DocumentType& d = events_.document_type();
    if (!d.present) return;
    std::string out = "<!DOCTYPE " + d.name;
    const auto quote = [](const std::string& id) {
      // A quoted identifier in XML cannot contain its own delimiter, so it holds at most one kind
      // of quote and the other kind can enclose it.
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

  // A declaration the output does not have in scope yet is written and bound; the XML
  // namespace is never declared.
  void declare(std::string_view prefix, std::string_view uri) {
    if (uri == kXmlNamespace) return;
    const std::string* current = scope_.lookup(prefix);
    // Repeating a binding already in force is left out, and so is xmlns="" where no default
    // namespace is bound. Inside xmlns="urn:a", however, xmlns="" differs from the current value
    // and is written.
    if (current != nullptr ? *current == uri : uri.empty()) return;
    if (prefix.empty()) {
      writer_.parsed_attribute("xmlns", uri);
    } else {
      std::string name = "xmlns:";
      name += prefix;
      writer_.parsed_attribute(name, uri);
    }
    scope_.bind(std::string(prefix), std::string(uri));
  }

  void write_start_tag(const XmlEvents::Event& e) {
    name_.clear();
    if (e.prefix != nullptr) {
      name_ += e.prefix;
      name_ += ':';
    }
    name_ += XmlEvents::view(e.local);
    writer_.start(name_);
    const XmlEvents::Declaration* d = events_.declarations_of(e);
    // Declarations are compared with what the output has in scope, not with the source, so they
    // come out right even beside elements the handler created.
    for (std::uint32_t i = 0; i < e.declaration_count; ++i) declare(XmlEvents::view(d[i].prefix), XmlEvents::view(d[i].uri));
    const XmlEvents::Attribute* a = events_.attributes_of(e);
    for (std::uint32_t i = 0; i < e.attribute_count; ++i) {
      name_.clear();
      if (a[i].uri != nullptr && XmlEvents::view(a[i].uri) == kXmlNamespace) {
        // The XML namespace is skipped by declare(), so its attributes must use the reserved
        // prefix, which needs no declaration.
        name_ = "xml:";
      } else if (a[i].prefix != nullptr) {
        name_ += a[i].prefix;
        name_ += ':';
      }
      name_ += XmlEvents::view(a[i].local);
      writer_.parsed_attribute(name_, events_.text(a[i].value));
    }
  }

  void close_frame(std::string_view local) {
    writer_.end();
    scope_.restore(frames_.back());
    frames_.pop_back();
    handler_.close(local);
  }

  // A created element's name as it is written: as given, or a prefix in scope for its namespace
  // (declared when there is none).
  std::string element_name(const RecordNode& n, std::vector<std::pair<std::string, std::string>>& pending) {
    if (!n.name.empty()) return n.name;
    if (n.uri.empty()) {
      const std::string* fallback = scope_.lookup("");
      // Without xmlns="" the unprefixed name would fall into the default namespace that surrounds
      // it.
      if (fallback != nullptr && !fallback->empty()) pending.emplace_back("", "");
      return n.local;
    }
    if (const std::string* prefix = scope_.prefix_for(n.uri, true))
      return prefix->empty() ? n.local : *prefix + ":" + n.local;
    std::string prefix = scope_.unused_prefix(pending);
    pending.emplace_back(prefix, n.uri);
    return prefix + ":" + n.local;
  }

  std::string attribute_name(const RecordAttribute& a, std::vector<std::pair<std::string, std::string>>& pending) {
    if (!a.name.empty()) return a.name;
    if (a.uri.empty()) return a.local;
    if (a.uri == kXmlNamespace) return "xml:" + a.local;
    // Pending declarations are not in the scope yet, so they are searched first; an element and
    // its attributes in one new namespace then share a single ns0. The empty prefix is passed over
    // because it gives an attribute no namespace.
    for (const auto& [prefix, uri] : pending)
      if (uri == a.uri && !prefix.empty()) return prefix + ":" + a.local;
    if (const std::string* prefix = scope_.prefix_for(a.uri, false)) return *prefix + ":" + a.local;
    std::string prefix = scope_.unused_prefix(pending);
    pending.emplace_back(prefix, a.uri);
    return prefix + ":" + a.local;
  }

  // A node a handler made, with its subtree (at most a few levels: a target and its codes).
  void write_node(const RecordNode& n) {
    if (n.kind == RecordNode::Kind::Text) {
      writer_.text(n.value);
      return;
    }
    const std::size_t mark = scope_.mark();
    std::vector<std::pair<std::string, std::string>> pending;
    const std::string name = element_name(n, pending);
    std::vector<std::string> attribute_names;
    attribute_names.reserve(n.attributes.size());
    // All names are settled before the tag is started, since each may add a declaration that has
    // to be written and bound ahead of the checks below.
    for (const RecordAttribute& a : n.attributes) attribute_names.push_back(attribute_name(a, pending));
    writer_.start(name);
    for (const auto& [prefix, uri] : pending) {
      writer_.qualified_attribute(prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix, uri);
      scope_.bind(prefix, uri);
    }
    // The check has to follow the binding of the pending declarations, or a prefix generated for
    // this very element would be refused as unbound.
    check_written_name(scope_, "tag", name);
    for (std::size_t i = 0; i < n.attributes.size(); ++i) {
      check_written_name(scope_, "attribute", attribute_names[i]);
      writer_.qualified_attribute(attribute_names[i], n.attributes[i].value);
    }
    for (const RecordNode& child : n.children) write_node(child);
    writer_.end();
    // Declarations end with the node that made them, so two sibling nodes in the same undeclared
    // namespace each declare it again, both as ns0.
    scope_.restore(mark);
  }

  XmlEvents& events_;
  XmlWriter writer_;
  std::string record_name_;
  RecordHandler& handler_;
  const std::function<void()>& poll_;
  Scope scope_;
  std::vector<std::size_t> frames_;  // the scope's mark at each open element outside records
  std::string name_;                 // a name being put together
  int record_depth_ = 0;             // open elements of the record being read
  std::uint64_t record_elements_ = 0;
  std::uint64_t record_characters_ = 0;
  bool root_seen_ = false;
  std::vector<std::string> epilog_;
  std::uint64_t epilog_bytes_ = 0;
  std::vector<std::size_t> record_storage_;  // the last record's element table, for the next
};

// Passed to XmlEvents as its error callback; it leaves by throwing, so a parse failure unwinds
// through run(), which aborts the output.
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
