#include "core/xml/xml_events.hpp"

#include <libxml/parserInternals.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace varnu::xml {

namespace {

// Bytes handed to the parser at a time.
constexpr std::size_t kChunk = 64 * 1024;

const char* chars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

void append_utf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Files smaller than this are parsed in the caller's thread: their parse takes a few
// milliseconds, and a thread would save little more than it costs to start.
constexpr off_t kParseAheadFrom = 4 * kChunk;

// Whether a thread of its own pays for a file: one large enough, in a process that may run on
// more than one processor (on one, the thread would only take turns with the caller's).
bool worth_parsing_ahead(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size < kParseAheadFrom) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return true;
  return CPU_COUNT(&set) > 1;
}

}  // namespace

XmlEvents::XmlEvents(const std::string& path, std::string label, XmlStream::Raise raise, Parse parse)
    : label_(std::move(label)), raise_(raise) {
  if (parse == Parse::OnOwnThread && worth_parsing_ahead(path)) {
    source_ = std::make_unique<XmlEvents>(path, label_, raise);
    names_ = source_->names_;
    xml_namespace_ = source_->xml_namespace_;
    // Before the first block, where the parser stands is read from it: no thread runs yet.
    if (source_->parser_->input != nullptr) {
      line_ = static_cast<std::uint64_t>(source_->parser_->input->line);
      column_ = static_cast<std::uint64_t>(source_->parser_->input->col);
    }
    return;
  }
  file_.emplace(open_document_file(path), MarkupSyntax::Xml, kChunk);
  initialise_parser();
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = &XmlEvents::on_start;
  sax.endElementNs = &XmlEvents::on_end;
  sax.characters = &XmlEvents::on_characters;
  sax.ignorableWhitespace = &XmlEvents::on_characters;
  sax.comment = &XmlEvents::on_comment;
  sax.processingInstruction = &XmlEvents::on_instruction;
  sax.entityDecl = &XmlEvents::on_entity_declaration;
  sax.unparsedEntityDecl = &XmlEvents::on_unparsed_entity;
  sax.reference = &XmlEvents::on_reference;
  sax.serror = &XmlEvents::on_error;
  sax.internalSubset = &XmlEvents::on_document_type;
  parser_ = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
  if (parser_ == nullptr) throw std::bad_alloc();
  xmlCtxtUseOptions(parser_, kParseOptions);
  names_ = parser_->dict;
  xml_namespace_ = chars(parser_->str_xml_ns);
}

XmlEvents::~XmlEvents() {
  if (parser_thread_.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_one();
    parser_thread_.join();
  }
  if (parser_ == nullptr) return;
  // The parser makes a document of its own to keep a declared entity, even without a tree.
  if (parser_->myDoc != nullptr) xmlFreeDoc(parser_->myDoc);
  xmlFreeParserCtxt(parser_);
}

bool XmlEvents::read() {
  if (!error_.empty()) fail(error_);
  std::size_t next = started_ ? pos_ + 1 : 0;
  while (next >= visible()) {
    const std::size_t cut = compact(held_ ? held_from_ : next);
    next -= cut;
    if (held_) held_from_ -= cut;
    started_ = false;
    const bool more = source_ != nullptr ? take_more() : parse_more();
    if (!error_.empty()) fail(error_);
    if (!more && next >= visible()) return false;
  }
  pos_ = next;
  started_ = true;
  // Events parsed ahead were written by another thread and are cold here: the one a reading
  // takes a few events on is asked of memory now.
  constexpr std::size_t kEventsAhead = 32;
  if (pos_ + kEventsAhead < events_.size()) {
    const char* ahead = reinterpret_cast<const char*>(events_.data() + pos_ + kEventsAhead);
    __builtin_prefetch(ahead);
    __builtin_prefetch(ahead + sizeof(Event) - 1);
  }
  return true;
}

void XmlEvents::hold() {
  held_ = true;
  held_from_ = pos_;
}

bool XmlEvents::parse_more() {
  if (ended_) return false;
  const std::string_view block = file_->next();
  if (file_->over()) {
    // The block never reaches the parser: its line is the scan's.
    error_ = file_->limits().reason();
    error_line_ = file_->limits().line();
    return false;
  }
  if (!file_->read_error().empty()) {
    stop(file_->read_error());
    return false;
  }
  const std::size_t size = block.size();
  const int result = size == 0 ? xmlParseChunk(parser_, nullptr, 0, 1)
                               : xmlParseChunk(parser_, block.data(), static_cast<int>(size), 0);
  if (result != 0 && error_.empty()) error_ = "the XML parser stopped";
  if (size == 0) {
    flush_text();
    ended_ = true;
  }
  return true;
}

void XmlEvents::Batch::clear() {
  events.clear();
  attributes.clear();
  declarations.clear();
  store.clear();
  marks.clear();
  failure = nullptr;
}

// The source reader's next block parsed into `batch`, in the source's own mode; true once the
// parse has stopped. A run of character data still open at the end of the block has its event
// in a later batch: its characters so far are carried over to the next one, or, past
// kCarriedText, the batch takes the next blocks until the run is closed, so that a run longer
// than a block is not copied once per block. A batch that goes on ends where its block last
// closed an element at its shallowest depth, most often between two units, and the events after
// that go at the head of the next batch: a caller that reads unit by unit then holds nothing
// when a batch arrives, and takes it whole in place of copying it.
bool XmlEvents::fill(Batch& batch) {
  XmlEvents& in = *source_;
  // The source reader fills the batch's storage in place of its own.
  in.events_.swap(batch.events);
  in.attributes_.swap(batch.attributes);
  in.declarations_.swap(batch.declarations);
  in.store_.swap(batch.store);
  if (!carry_.events.empty()) {
    // Read with the position of the block they came from, as the caller's own parse shows them.
    carry_.mark.events = carry_.events.size();
    batch.marks.push_back(carry_.mark);
    in.events_.insert(in.events_.end(), carry_.events.begin(), carry_.events.end());
    in.attributes_.insert(in.attributes_.end(), carry_.attributes.begin(), carry_.attributes.end());
    in.declarations_.insert(in.declarations_.end(), carry_.declarations.begin(), carry_.declarations.end());
    carry_.events.clear();
    carry_.attributes.clear();
    carry_.declarations.clear();
  }
  // An open run's start is counted from the carry's, which the batch's store now starts with.
  in.store_.append(carry_.store);
  carry_.store.clear();
  bool last = false;
  std::size_t block_from = 0;
  try {
    do {
      block_from = in.events_.size();
      in.shallow_cut_ = kNoEnd;
      Mark mark;
      mark.more = in.parse_more();
      mark.events = in.events_.size();
      if (in.parser_->input != nullptr) {
        mark.line = static_cast<std::uint64_t>(in.parser_->input->line);
        mark.column = static_cast<std::uint64_t>(in.parser_->input->col);
      }
      mark.error = in.error_;
      mark.error_line = in.error_line_;
      mark.ended = in.ended_;
      last = !mark.more || mark.ended || !mark.error.empty();
      batch.marks.push_back(std::move(mark));
    } while (!last && in.pending_ && in.store_.size() - in.pending_from_ > kCarriedText);
    if (!last) carry_tail(batch, block_from);
  } catch (...) {
    batch.failure = std::current_exception();
    last = true;
  }
  in.events_.swap(batch.events);
  in.attributes_.swap(batch.attributes);
  in.declarations_.swap(batch.declarations);
  in.store_.swap(batch.store);
  return last;
}

void XmlEvents::carry_tail(Batch& batch, std::size_t block_from) {
  XmlEvents& in = *source_;
  const std::size_t count = in.events_.size();
  // The shallowest close in the block, the last one at that depth (noted by on_end).
  std::size_t cut = in.shallow_cut_ == kNoEnd ? count : in.shallow_cut_;
  // Only a short tail moves: a block that closes nothing shallow keeps its events.
  if (cut == count || count - cut > (count - block_from) / 2) cut = count;
  const std::size_t text_cut = cut < count ? in.events_[cut].store_mark : in.pending_ ? in.pending_from_ : in.store_.size();
  if (cut < count) {
    const std::uint32_t attribute_cut = in.events_[cut].first_attribute;
    const std::uint32_t declaration_cut = in.events_[cut].first_declaration;
    carry_.events.assign(in.events_.begin() + static_cast<std::ptrdiff_t>(cut), in.events_.end());
    carry_.attributes.assign(in.attributes_.begin() + attribute_cut, in.attributes_.end());
    shift(carry_.events, 0, carry_.attributes, 0, 0 - text_cut, 0 - attribute_cut, 0 - declaration_cut);
    carry_.declarations.assign(in.declarations_.begin() + declaration_cut, in.declarations_.end());
    in.events_.resize(cut);
    in.attributes_.resize(attribute_cut);
    in.declarations_.resize(declaration_cut);
    Mark& mark = batch.marks.back();
    carry_.mark = mark;
    mark.events = cut;
  }
  carry_.store.assign(in.store_, text_cut);
  in.store_.resize(text_cut);
  if (in.pending_) in.pending_from_ -= text_cut;
}

// The parsing thread: batch after batch, at most kBatchesAhead of them waiting.
void XmlEvents::parse_ahead() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!stop_ && ready_.size() >= kBatchesAhead) {
        parser_waits_ = true;
        room_.wait(lock, [&] { return stop_ || ready_.size() < kBatchesAhead; });
        parser_waits_ = false;
      }
      if (stop_) return;
      if (!spare_batches_.empty()) {
        batch = std::move(spare_batches_.back());
        spare_batches_.pop_back();
      }
    }
    const bool last = fill(batch);
    bool wake;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(std::move(batch));
      wake = taker_waits_;
    }
    if (wake) ready_changed_.notify_one();
    if (last) return;
  }
}

// The next batch appended to the caller's events, its spans moved past those already held; its
// storage goes back to the parsing thread.
void XmlEvents::receive(std::unique_lock<std::mutex>& lock) {
  if (ready_.empty()) {
    taker_waits_ = true;
    ready_changed_.wait(lock, [&] { return !ready_.empty(); });
    taker_waits_ = false;
  }
  Batch batch = std::move(ready_.front());
  ready_.pop_front();
  const bool wake = parser_waits_;
  lock.unlock();
  if (wake) room_.notify_one();
  if (batch.failure) {
    if (batch.marks.empty()) {
      // The parsing thread has stopped: every later read fails as this one.
      failure_ = batch.failure;
      std::rethrow_exception(failure_);
    }
    // The blocks read before the failure are read first, as the caller's own parse shows them.
    failure_after_ = batch.failure;
    batch.failure = nullptr;
  }
  if (events_.empty() && attributes_.empty() && declarations_.empty() && store_.empty()) {
    // Nothing held: the batch's storage becomes the caller's, and the caller's goes back.
    events_.swap(batch.events);
    attributes_.swap(batch.attributes);
    declarations_.swap(batch.declarations);
    store_.swap(batch.store);
    for (Mark& mark : batch.marks) marks_.push_back(std::move(mark));
    batch.clear();
    lock.lock();
    spare_batches_.push_back(std::move(batch));
    return;
  }
  const std::size_t text_base = store_.size();
  const auto attribute_base = static_cast<std::uint32_t>(attributes_.size());
  const auto declaration_base = static_cast<std::uint32_t>(declarations_.size());
  const std::size_t event_base = events_.size();
  store_.append(batch.store);
  declarations_.insert(declarations_.end(), batch.declarations.begin(), batch.declarations.end());
  attributes_.insert(attributes_.end(), batch.attributes.begin(), batch.attributes.end());
  events_.insert(events_.end(), batch.events.begin(), batch.events.end());
  shift(events_, event_base, attributes_, attribute_base, text_base, attribute_base, declaration_base);
  for (Mark& mark : batch.marks) {
    mark.events += event_base;
    marks_.push_back(std::move(mark));
  }
  batch.clear();
  lock.lock();
  spare_batches_.push_back(std::move(batch));
}

bool XmlEvents::take_more() {
  if (failure_) std::rethrow_exception(failure_);
  if (ended_) return false;
  if (marks_.empty()) {
    if (failure_after_) {
      failure_ = failure_after_;
      std::rethrow_exception(failure_);
    }
    if (!parser_thread_.joinable() && !parse_here_) {
      try {
        parser_thread_ = std::thread([this] { parse_ahead(); });
      } catch (const std::system_error&) {
        parse_here_ = true;  // no thread to be had: the caller parses, batch by batch
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (parse_here_) {
      Batch batch;
      if (!spare_batches_.empty()) {
        batch = std::move(spare_batches_.back());
        spare_batches_.pop_back();
      }
      fill(batch);
      ready_.push_back(std::move(batch));
    }
    receive(lock);
  }
  Mark mark = std::move(marks_.front());
  marks_.pop_front();
  visible_ = mark.events;
  line_ = mark.line;
  column_ = mark.column;
  if (!mark.error.empty()) {
    error_ = std::move(mark.error);
    error_line_ = mark.error_line;
  }
  ended_ = mark.ended;
  return mark.more;
}

// Drops the events before `cut`, which no caller can read any more; how many it dropped.
std::size_t XmlEvents::compact(std::size_t cut) {
  if (cut == 0) return 0;
  if (source_ != nullptr) {
    // The rest of a batch taken block by block stays where it is until its last block is
    // taken, rather than moving once per block.
    if (visible_ < events_.size()) return 0;
    visible_ -= cut;
    for (Mark& mark : marks_) mark.events -= cut;
  }
  // A run of character data still open keeps its characters.
  const std::size_t kept_text = pending_ ? pending_from_ : store_.size();
  if (cut >= events_.size()) {
    events_.clear();
    attributes_.clear();
    declarations_.clear();
    store_.erase(0, kept_text);
    pending_from_ = 0;
    return cut;
  }
  const Event& first = events_[cut];
  const std::size_t text_cut = first.store_mark;
  const std::uint32_t attribute_cut = first.first_attribute;
  const std::uint32_t declaration_cut = first.first_declaration;
  if (pending_) pending_from_ -= text_cut;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(cut));
  attributes_.erase(attributes_.begin(), attributes_.begin() + attribute_cut);
  declarations_.erase(declarations_.begin(), declarations_.begin() + declaration_cut);
  store_.erase(0, text_cut);
  shift(events_, 0, attributes_, 0, 0 - text_cut, 0 - attribute_cut, 0 - declaration_cut);
  return cut;
}

void XmlEvents::shift(std::vector<Event>& events, std::size_t first_event, std::vector<Attribute>& attributes,
                      std::size_t first_attribute, std::size_t text, std::uint32_t attribute,
                      std::uint32_t declaration) {
  for (auto e = events.begin() + static_cast<std::ptrdiff_t>(first_event); e != events.end(); ++e) {
    e->store_mark += text;
    e->text.offset += text;
    e->target.offset += text;
    e->first_attribute += attribute;
    e->first_declaration += declaration;
  }
  for (auto a = attributes.begin() + static_cast<std::ptrdiff_t>(first_attribute); a != attributes.end(); ++a)
    a->value.offset += text;
}

void XmlEvents::stop(const std::string& what) {
  if (error_.empty()) error_ = what;
  xmlStopParser(parser_);
}

// Out of the way of add(), which runs for every event.
void XmlEvents::grow_events() { events_.reserve(events_.capacity() < 64 ? 64 : 2 * events_.capacity()); }

XmlEvents::Event& XmlEvents::add(Kind kind) {
  if (events_.size() == events_.capacity()) [[unlikely]]
    grow_events();
  // There is room now: the event is made in place without the vector's own growing path, which
  // would only weigh on a call made for every event.
  if (events_.size() == events_.capacity()) __builtin_unreachable();
  const std::size_t mark = store_.size();
  const auto attributes = static_cast<std::uint32_t>(attributes_.size());
  const auto declarations = static_cast<std::uint32_t>(declarations_.size());
  return events_.emplace_back(Event{kind, false, open_, nullptr, nullptr, nullptr, Span{mark, 0}, Span{mark, 0},
                                    attributes, 0, declarations, 0, mark});
}

XmlEvents::Span XmlEvents::keep(std::string_view text) {
  Span span{store_.size(), text.size()};
  store_.append(text);
  return span;
}

// An attribute value as the tree would hold it: without entity substitution the parser leaves
// character references to '&' for the tree builder to read.
void XmlEvents::keep_attribute_value(const xmlChar* begin, const xmlChar* end, Span& value) {
  const std::string_view raw(chars(begin), static_cast<std::size_t>(end - begin));
  value.offset = store_.size();
  if (raw.find('&') == std::string_view::npos) {
    store_.append(raw);
    value.size = raw.size();
    return;
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      store_ += raw[i];
      continue;
    }
    const std::size_t close = raw.find(';', i);
    if (close == std::string_view::npos || i + 1 >= raw.size() || raw[i + 1] != '#') {
      stop("entity reference in an attribute value: entities are not expanded");
      break;
    }
    const bool hex = i + 2 < raw.size() && raw[i + 2] == 'x';
    const std::string digits(raw.substr(i + (hex ? 3 : 2), close - i - (hex ? 3 : 2)));
    append_utf8(store_, std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10));
    i = close;
  }
  value.size = store_.size() - value.offset;
}

void XmlEvents::flush_text() {
  if (!pending_) return;
  pending_ = false;
  // The run's characters are the last ones in the store.
  Event& e = add(Kind::Text);
  e.store_mark = e.text.offset = pending_from_;
  e.text.size = store_.size() - pending_from_;
}

std::string XmlEvents::qualified(const char* prefix, const char* local) {
  std::string out;
  if (prefix != nullptr) {
    out += prefix;
    out += ':';
  }
  out += view(local);
  return out;
}

std::optional<std::string_view> XmlEvents::plain_attribute(const Event& e, std::string_view name) const {
  const Attribute* a = attributes_of(e);
  for (std::uint32_t i = 0; i < e.attribute_count; ++i)
    if (a[i].uri == nullptr && same_name(a[i].local, name)) return text(a[i].value);
  return std::nullopt;
}

std::optional<std::string_view> XmlEvents::xml_lang() const {
  const Event& e = current();
  const Attribute* a = attributes_of(e);
  // The parser names the XML namespace by its own string; any other spelling is compared.
  const char* const xml_namespace = xml_namespace_;
  for (std::uint32_t i = 0; i < e.attribute_count; ++i) {
    const char* uri = a[i].uri;
    if (uri == nullptr || !same_name(a[i].local, "lang")) continue;
    if (uri == xml_namespace || view(uri) == chars(XML_XML_NAMESPACE)) return text(a[i].value);
  }
  return std::nullopt;
}

// The nodes of one element and every text they point at, allocated at once. Names, prefixes and
// namespace names are the parser's interned strings: the block holds a reference to the
// parser's dictionary, so a tree stays whole however long it outlives its reader.
struct XmlEvents::ElementBlock {
  explicit ElementBlock(xmlDictPtr names) : dict(names) { xmlDictReference(dict); }
  ElementBlock(const ElementBlock&) = delete;
  ElementBlock& operator=(const ElementBlock&) = delete;
  ~ElementBlock() { xmlDictFree(dict); }

  xmlDictPtr dict;
  xmlDoc doc{};
  xmlNs xml{};
  std::vector<xmlNs> namespaces;
  std::vector<xmlNode> nodes;
  std::vector<xmlAttr> attributes;
  std::vector<xmlNode> values;
  std::vector<char> text;
  // Bindings declared outside the tree, one per prefix and namespace, shared by the names
  // that use them (the parser's names are interned: equal names are one pointer).
  std::vector<std::pair<std::pair<const char*, const char*>, xmlNs*>> outside;
};

std::shared_ptr<_xmlDoc> XmlEvents::element(std::size_t first, std::size_t last) const {
  // The last block is taken again once no tree of it is held any more: a reading that drops
  // each tree before the next allocates none past the first few.
  std::shared_ptr<ElementBlock> block;
  if (spare_ != nullptr && spare_.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last holder's release
    block = spare_;
    block->doc = xmlDoc{};
    block->xml = xmlNs{};
  } else {
    block = std::make_shared<ElementBlock>(names_);
    spare_ = block;
  }
  std::size_t node_count = 0, attribute_count = 0, namespace_count = 0, text_size = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const Event& e = events_[i];
    switch (e.kind) {
      case Kind::End:
        continue;
      case Kind::Start: {
        namespace_count += e.declaration_count;
        if (e.uri != nullptr) ++namespace_count;
        for (std::uint32_t a = 0; a < e.attribute_count; ++a) {
          const Attribute& attr = attributes_[e.first_attribute + a];
          text_size += attr.value.size + 1;
          if (attr.uri != nullptr) ++namespace_count;
        }
        attribute_count += e.attribute_count;
        break;
      }
      case Kind::Text:
      case Kind::Comment:
        text_size += e.text.size + 1;
        break;
      case Kind::Instruction:
        text_size += e.target.size + 1 + e.text.size + 1;
        break;
    }
    ++node_count;
  }
  block->nodes.assign(node_count, xmlNode{});
  block->attributes.assign(attribute_count, xmlAttr{});
  block->values.assign(attribute_count, xmlNode{});
  block->namespaces.assign(namespace_count, xmlNs{});
  block->text.resize(text_size == 0 ? 1 : text_size);
  char* out = block->text.data();
  const auto copy = [&out](std::string_view value) {
    char* start = out;
    std::memcpy(out, value.data(), value.size());
    out += value.size();
    *out++ = '\0';
    return reinterpret_cast<xmlChar*>(start);
  };
  std::size_t next_namespace = 0;
  const auto make_namespace = [&](const char* prefix, const char* uri) {
    xmlNs* ns = &block->namespaces[next_namespace++];
    ns->type = XML_NAMESPACE_DECL;
    ns->prefix = reinterpret_cast<const xmlChar*>(prefix);
    ns->href = reinterpret_cast<const xmlChar*>(uri);
    return ns;
  };
  auto& outside = block->outside;
  outside.clear();
  // The declaration in the tree that binds `prefix` to `uri` at `node`, or the binding of an
  // ancestor outside the tree.
  // Interned names are equal when their pointers are; the text decides otherwise.
  const auto same = [](const xmlChar* name, const char* other) {
    return chars(name) == other || (name != nullptr && other != nullptr && std::strcmp(chars(name), other) == 0);
  };
  const char* const xml_namespace = xml_namespace_;
  const auto bound = [&](xmlNode* node, const char* prefix, const char* uri) -> xmlNs* {
    for (xmlNode* at = node; at != nullptr && at->type == XML_ELEMENT_NODE; at = at->parent) {
      for (xmlNs* ns = at->nsDef; ns != nullptr; ns = ns->next) {
        if (!same(ns->prefix, prefix)) continue;
        if (same(ns->href, uri)) return ns;
        break;
      }
    }
    for (const auto& [key, ns] : outside)
      if (key.first == prefix && key.second == uri) return ns;
    xmlNs* ns = make_namespace(prefix, uri);
    outside.push_back({{prefix, uri}, ns});
    return ns;
  };
  // libxml2's own names of text and comment nodes: its copy and free functions tell those
  // nodes by the address of their name.
  const xmlChar* const kText = xmlStringText;
  const xmlChar* const kComment = xmlStringComment;
  xmlDoc* doc = &block->doc;
  doc->type = XML_DOCUMENT_NODE;
  block->xml.type = XML_NAMESPACE_DECL;
  block->xml.href = XML_XML_NAMESPACE;
  block->xml.prefix = reinterpret_cast<const xmlChar*>("xml");
  xmlNode* parent = nullptr;
  std::size_t next_node = 0, next_attribute = 0;
  // Links a node as the last child of `parent`, or as the document's root.
  const auto link = [&](xmlNode* node) {
    node->doc = doc;
    if (parent == nullptr) {
      node->parent = reinterpret_cast<xmlNode*>(doc);
      doc->children = doc->last = node;
      return;
    }
    node->parent = parent;
    node->prev = parent->last;
    if (parent->last != nullptr) parent->last->next = node;
    else parent->children = node;
    parent->last = node;
  };
  for (std::size_t i = first; i <= last; ++i) {
    const Event& e = events_[i];
    if (e.kind == Kind::End) {
      parent = parent == nullptr || parent->parent == reinterpret_cast<xmlNode*>(doc) ? nullptr : parent->parent;
      continue;
    }
    xmlNode* node = &block->nodes[next_node++];
    switch (e.kind) {
      case Kind::Start: {
        node->type = XML_ELEMENT_NODE;
        node->name = reinterpret_cast<const xmlChar*>(e.local);
        const Declaration* declarations = declarations_of(e);
        xmlNs* last_declared = nullptr;
        for (std::uint32_t d = 0; d < e.declaration_count; ++d) {
          xmlNs* ns = make_namespace(declarations[d].prefix, declarations[d].uri);
          if (last_declared != nullptr) last_declared->next = ns;
          else node->nsDef = ns;
          last_declared = ns;
        }
        // Linked before its names are bound, so that the search sees the ancestors.
        node->parent = parent;
        if (e.uri != nullptr) node->ns = bound(node, e.prefix, e.uri);
        xmlAttr* previous = nullptr;
        for (std::uint32_t a = 0; a < e.attribute_count; ++a) {
          const Attribute& source = attributes_[e.first_attribute + a];
          xmlAttr* attr = &block->attributes[next_attribute];
          xmlNode* value = &block->values[next_attribute++];
          attr->type = XML_ATTRIBUTE_NODE;
          attr->name = reinterpret_cast<const xmlChar*>(source.local);
          if (source.uri == nullptr) attr->ns = nullptr;
          else if (source.uri == xml_namespace || same(XML_XML_NAMESPACE, source.uri)) attr->ns = &block->xml;
          else attr->ns = bound(node, source.prefix, source.uri);
          attr->parent = node;
          attr->doc = doc;
          attr->children = attr->last = value;
          value->type = XML_TEXT_NODE;
          value->name = kText;
          value->content = copy(text(source.value));
          value->parent = reinterpret_cast<xmlNode*>(attr);
          value->doc = doc;
          attr->prev = previous;
          if (previous != nullptr) previous->next = attr;
          else node->properties = attr;
          previous = attr;
        }
        break;
      }
      case Kind::Text:
        node->type = XML_TEXT_NODE;
        node->name = kText;
        node->content = copy(text(e.text));
        break;
      case Kind::Comment:
        node->type = XML_COMMENT_NODE;
        node->name = kComment;
        node->content = copy(text(e.text));
        break;
      case Kind::Instruction:
        node->type = XML_PI_NODE;
        node->name = copy(text(e.target));
        node->content = copy(text(e.text));
        if (e.text.size == 0) node->content = nullptr;
        break;
      case Kind::End:
        break;
    }
    link(node);
    if (e.kind == Kind::Start && !e.empty) parent = node;
  }
  return std::shared_ptr<_xmlDoc>(block, doc);
}

void XmlEvents::fail(const std::string& what) const {
  // Where the parser stood once it had read the last block the caller took.
  std::uint64_t parser_line = 0, parser_column = varnu::Position::kUnknown;
  if (source_ != nullptr) {
    if (line_ != varnu::Position::kUnknown) {
      parser_line = line_;
      parser_column = column_;
    }
  } else if (parser_ != nullptr && parser_->input != nullptr) {
    parser_line = static_cast<std::uint64_t>(parser_->input->line);
    parser_column = static_cast<std::uint64_t>(parser_->input->col);
  }
  const std::uint64_t line = error_line_ != 0 ? error_line_ : parser_line;
  varnu::Position where;
  where.line = line;
  if (error_line_ == 0) where.column = parser_column;
  raise_(error_line_ != 0 ? varnu::ErrorCode::Limit : varnu::ErrorCode::Syntax,
         label_ + " cannot be read: line " + std::to_string(line) + ": " + what, where);
  throw std::logic_error("XmlEvents raise callback returned");
}

// --- the parser's handlers ----------------------------------------------------------------

void XmlEvents::on_start(void* self, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                         int namespace_count, const xmlChar** namespaces, int attribute_count, int defaulted,
                         const xmlChar** attributes) {
  auto* s = static_cast<XmlEvents*>(self);
  s->flush_text();
  s->empty_open_ = false;
  // The tree builder's depth limit.
  if (static_cast<unsigned>(s->open_) > xmlParserMaxDepth) {
    s->stop("Excessive depth in document: " + std::to_string(xmlParserMaxDepth) + " use XML_PARSE_HUGE option");
    return;
  }
  // A prefix bound to no namespace stays part of the name, as the tree builder keeps it.
  if (prefix != nullptr && uri == nullptr) {
    local = xmlDictQLookup(s->parser_->dict, prefix, local);
    prefix = nullptr;
  }
  const xmlChar* at = s->parser_->input != nullptr ? s->parser_->input->cur : nullptr;
  const bool empty = at != nullptr && at[0] == '/' && at[1] == '>';
  Event& e = s->add(Kind::Start);
  e.empty = empty;
  e.local = chars(local);
  e.prefix = chars(prefix);
  e.uri = chars(uri);
  for (int i = 0; i < namespace_count; ++i)
    s->declarations_.push_back({chars(namespaces[2 * i]), chars(namespaces[2 * i + 1])});
  e.declaration_count = static_cast<std::uint32_t>(namespace_count);
  // Attributes defaulted from the document type are left out, as the tree builder leaves them.
  const int given = attribute_count - defaulted;
  for (int i = 0; i < given; ++i) {
    const xmlChar** a = attributes + 5 * i;
    const xmlChar* name = a[0];
    const xmlChar* name_prefix = a[1];
    if (name_prefix != nullptr && a[2] == nullptr) {
      name = xmlDictQLookup(s->parser_->dict, name_prefix, name);
      name_prefix = nullptr;
    }
    Attribute& attribute = s->attributes_.emplace_back();
    attribute.local = chars(name);
    attribute.prefix = chars(name_prefix);
    attribute.uri = chars(a[2]);
    s->keep_attribute_value(a[3], a[4], attribute.value);
  }
  e.attribute_count = static_cast<std::uint32_t>(given);
  s->stack_.push_back({chars(local), chars(prefix), chars(uri)});
  ++s->open_;
  s->empty_open_ = empty;
}

void XmlEvents::on_end(void* self, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* s = static_cast<XmlEvents*>(self);
  if (s->stack_.empty()) return;
  s->flush_text();
  const Open open = s->stack_.back();
  s->stack_.pop_back();
  --s->open_;
  if (s->empty_open_) {
    s->empty_open_ = false;
    return;
  }
  Event& e = s->add(Kind::End);
  e.local = open.local;
  e.prefix = open.prefix;
  e.uri = open.uri;
  if (s->shallow_cut_ == kNoEnd || e.depth <= s->shallow_depth_) {
    s->shallow_depth_ = e.depth;
    s->shallow_cut_ = s->events_.size();
  }
}

void XmlEvents::on_characters(void* self, const xmlChar* text, int length) {
  auto* s = static_cast<XmlEvents*>(self);
  // The tree builder's limit on one text node.
  if (!s->pending_) {
    s->pending_ = true;
    s->pending_from_ = s->store_.size();
  }
  if (s->store_.size() - s->pending_from_ + static_cast<std::size_t>(length) > XML_MAX_TEXT_LENGTH) {
    s->stop("xmlSAX2Characters: huge text node");
    return;
  }
  s->store_.append(chars(text), static_cast<std::size_t>(length));
}

void XmlEvents::on_comment(void* self, const xmlChar* text) {
  auto* s = static_cast<XmlEvents*>(self);
  if (s->parser_->inSubset != 0) return;  // part of the document type, which the tree keeps apart
  s->flush_text();
  s->empty_open_ = false;
  Event& e = s->add(Kind::Comment);
  e.text = s->keep(view(chars(text)));
}

void XmlEvents::on_instruction(void* self, const xmlChar* target, const xmlChar* data) {
  auto* s = static_cast<XmlEvents*>(self);
  if (s->parser_->inSubset != 0) return;
  s->flush_text();
  s->empty_open_ = false;
  Event& e = s->add(Kind::Instruction);
  e.target = s->keep(view(chars(target)));
  e.text = s->keep(view(chars(data)));
}

// A declared entity could be expanded inside attribute values, where no reference is reported:
// a document that declares any is refused before one can be used.
void XmlEvents::on_entity_declaration(void* self, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  static_cast<XmlEvents*>(self)->stop("the document type declares entities, which are not read");
}

void XmlEvents::on_unparsed_entity(void* self, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  static_cast<XmlEvents*>(self)->stop("the document type declares entities, which are not read");
}

void XmlEvents::on_reference(void* self, const xmlChar* name) {
  static_cast<XmlEvents*>(self)->stop("entity reference '&" + std::string(view(chars(name))) +
                                      ";': entities are not expanded");
}

void XmlEvents::on_document_type(void* self, const xmlChar* name, const xmlChar* public_id,
                                 const xmlChar* system_id) {
  DocumentType& d = static_cast<XmlEvents*>(self)->document_type_;
  d.present = true;
  d.name = view(chars(name));
  d.public_id = view(chars(public_id));
  d.system_id = view(chars(system_id));
}

void XmlEvents::on_error(void* self, xmlErrorPtr error) { keep_first_error(static_cast<XmlEvents*>(self)->error_, error); }

}  // namespace varnu::xml
