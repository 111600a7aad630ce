#include "core/formats/idml/story.hpp"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <exception>
#include <optional>

#include "core/json/text_classes.hpp"
#include "core/text/escape.hpp"
#include "core/text/utf8.hpp"
#include "core/xml/xml_stream.hpp"

namespace varnu::idml {

namespace {

constexpr const char* kParagraph = "ParagraphStyleRange";
constexpr const char* kRange = "CharacterStyleRange";
constexpr const char* kContent = "Content";
constexpr std::string_view kDefaultCharacterStyle = "CharacterStyle/$ID/[No character style]";
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;
constexpr unsigned kPollEvery = 4096;  // parser events between cancellation polls

// Network off; no entity substitution, DTD loading or huge-document mode.
constexpr int kOptions = XML_PARSE_NONET;

std::string_view text_of(const xmlChar* s) { return varnu::xml::view(s); }

// The reader's text: true when a code point other than white space (as the host strips it) occurs.
bool has_visible_text(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    if (!varnu::json::is_host_space(varnu::utf8::next_code_point(utf8, i))) return true;
  }
  return false;
}

std::string_view text_of(const xmlChar* s, const xmlChar* end) {
  return {reinterpret_cast<const char*>(s), static_cast<std::size_t>(end - s)};
}

void write_attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  varnu::escape::append_xml_attribute(out, value);
  out += '"';
}

void write_comment(std::string& out, std::string_view text) {
  out += "<!--";
  out += text;
  out += "-->";
}

void write_pi(std::string& out, std::string_view target, std::string_view text) {
  out += "<?";
  out += target;
  if (!text.empty()) {
    out += ' ';
    out += text;
  }
  out += "?>";
}

void append_qname(std::string& out, const xmlChar* prefix, const xmlChar* local) {
  if (prefix != nullptr) {
    out += text_of(prefix);
    out += ':';
  }
  out += text_of(local);
}

[[noreturn]] void refuse_entity() {
  throw StoryError(ErrorCode::Syntax, "IDML Story XML uses an entity reference");
}

// An attribute value as the parser hands it over without substituting entities: a literal "&"
// comes as "&#38;", and any other reference is an entity's.
std::string_view attribute_value(std::string_view raw, std::string& scratch) {
  if (raw.find('&') == std::string_view::npos) return raw;
  scratch.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      scratch += raw[i];
      continue;
    }
    if (raw.substr(i, 5) != "&#38;") refuse_entity();
    scratch += '&';
    i += 4;
  }
  return scratch;
}

// The story as SAX events. Outside the outermost paragraphs every event is written as it comes;
// an outermost ParagraphStyleRange is held as written bytes with a slot for each Content element's
// leading text, numbered and filled as its paragraphs end, and written when it ends.
class Rewriter {
 public:
  Rewriter(ByteSource& in, const Emit* emit, Plans* plans, const Poll* poll, std::vector<bool>* units)
      : in_(in), emit_(emit), plans_(plans), poll_(poll), units_(units) {}

  void run() {
    varnu::xml::initialise_parser();
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    // The default handlers keep the document type's entity declarations; the content handlers
    // are ours, so no tree is built.
    xmlSAXVersion(&sax, 2);
    sax.startElementNs = &Rewriter::on_start;
    sax.endElementNs = &Rewriter::on_end;
    sax.characters = &Rewriter::on_text;
    sax.ignorableWhitespace = &Rewriter::on_text;
    sax.cdataBlock = &Rewriter::on_text;
    sax.comment = &Rewriter::on_comment;
    sax.processingInstruction = &Rewriter::on_pi;
    sax.reference = &Rewriter::on_reference;
    sax.serror = &Rewriter::on_error;
    sax.warning = nullptr;
    sax.error = nullptr;
    sax.fatalError = nullptr;
    ctxt_ = xmlCreateIOParserCtxt(&sax, nullptr, &Rewriter::io_read, nullptr, this, XML_CHAR_ENCODING_NONE);
    if (ctxt_ == nullptr) throw std::bad_alloc();
    ctxt_->_private = this;
    xmlCtxtUseOptions(ctxt_, kOptions);
    xmlParseDocument(ctxt_);
    const bool well_formed = ctxt_->wellFormed != 0;
    if (ctxt_->myDoc != nullptr) xmlFreeDoc(ctxt_->myDoc);
    ctxt_->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt_);
    ctxt_ = nullptr;
    if (pending_) std::rethrow_exception(pending_);
    if (!started_) throw StoryError(ErrorCode::Syntax, "IDML Story XML has no document element");
    if (!error_.empty() || !well_formed) {
      throw StoryError(ErrorCode::Syntax, error_.empty() ? std::string("IDML Story XML is malformed") : error_);
    }
    flush();
    if (!closed_) throw StoryError(ErrorCode::Syntax, "IDML Story XML ended before its document element closed");
  }

 private:
  // One Content element of the held paragraph.
  struct Slot {
    std::string leading;  // its character data before its first child of another kind
    std::optional<std::string> text;  // the replacement, when a plan gave one
    bool has_children = false;
    std::size_t name_at = 0, name_size = 0;  // its qualified name in names_
  };
  struct Range {
    std::string style;
    std::vector<std::size_t> contents;  // slots, in document order
  };
  struct Paragraph {
    std::vector<std::size_t> ranges;
  };
  // An element open inside the held paragraph.
  struct Open {
    enum Kind { Other, Para, Range, Content } kind = Other;
    std::size_t index = 0;              // of the paragraph, range or slot
    std::size_t paragraph = kNone;      // nearest enclosing paragraph (itself for one)
    std::size_t own_range = kNone;      // the range whose own Content elements lie here
    bool has_children = false;
    bool leading = false;               // a Content still in its leading text
    std::size_t name_at = 0, name_size = 0;  // its qualified name in names_
  };
  // The held bytes: literal runs, each followed by a slot's opening or closing form.
  struct Piece {
    std::size_t end;  // of the literal run in held_
    std::size_t slot;
    bool closing;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The handlers get the parser context, as the default ones need it; the rewriter rides on it.
  static Rewriter& self(void* ctx) { return *static_cast<Rewriter*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

  template <class F>
  void guarded(F&& f) {
    if (pending_) return;
    try {
      f();
    } catch (...) {
      pending_ = std::current_exception();
      xmlStopParser(ctxt_);
    }
  }

  void tick() {
    if (poll_ != nullptr && ++since_poll_ >= kPollEvery) {
      since_poll_ = 0;
      (*poll_)();
    }
  }

  // The output between held paragraphs.
  void put_out(std::string_view bytes) {
    if (emit_ != nullptr) out_ += bytes;
  }
  void maybe_flush() {
    if (out_.size() >= kFlushBytes) flush();
  }
  void flush() {
    if (out_.empty() || emit_ == nullptr) return;
    (*emit_)(out_);
    out_.clear();
  }

  // The attributes the element states itself: those a document type defaults are left out.
  int own_attributes(int nb_attributes, int nb_defaulted) const {
    return nb_defaulted != 0 && (ctxt_->loadsubset & XML_COMPLETE_ATTRS) == 0 ? nb_attributes - nb_defaulted
                                                                               : nb_attributes;
  }

  void write_start_tag(std::string& out, const xmlChar* local, const xmlChar* prefix, int nb_namespaces,
                       const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                       const xmlChar** attributes) {
    out += '<';
    append_qname(out, prefix, local);
    for (int i = 0; i < nb_namespaces; ++i) {
      const xmlChar* ns_prefix = namespaces[2 * i];
      std::string name = "xmlns";
      if (ns_prefix != nullptr) name.append(":").append(text_of(ns_prefix));
      const xmlChar* href = namespaces[2 * i + 1];
      write_attribute(out, name, href != nullptr ? text_of(href) : std::string_view());
    }
    const int count = own_attributes(nb_attributes, nb_defaulted);
    for (int i = 0; i < count; ++i) {
      const xmlChar** a = attributes + 5 * i;
      scratch_name_.clear();
      append_qname(scratch_name_, a[1], a[0]);
      write_attribute(out, scratch_name_, attribute_value(text_of(a[3], a[4]), scratch_value_));
    }
  }

  std::string names_of(const xmlChar* local, const xmlChar* prefix) {
    std::string name;
    append_qname(name, prefix, local);
    return name;
  }

  // The held element on top takes a child: its start tag is closed first.
  void child_of_top() {
    if (open_.empty()) return;
    Open& top = open_.back();
    if (top.kind == Open::Content) {
      slots_[top.index].has_children = true;
    } else if (!top.has_children) {
      held_ += '>';
    }
    top.has_children = true;
  }
  // A child other than character data ends a Content's leading text.
  void end_leading() {
    if (!open_.empty()) open_.back().leading = false;
  }

  void start(const xmlChar* local, const xmlChar* prefix, int nb_namespaces, const xmlChar** namespaces,
             int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    tick();
    if (closed_) return;
    const bool paragraph = std::strcmp(reinterpret_cast<const char*>(local), kParagraph) == 0;
    if (!started_) {
      started_ = true;
      root_name_.clear();
      append_qname(root_name_, prefix, local);
      out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
      write_start_tag(out_, local, prefix, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
      out_ += '>';
      depth_ = 1;
      return;
    }
    if (open_.empty() && !paragraph) {
      // Streamed: an element written as empty keeps that form.
      const bool empty = ctxt_->input != nullptr && ctxt_->input->cur != nullptr && ctxt_->input->cur[0] == '/' &&
                         ctxt_->input->cur[1] == '>';
      write_start_tag(out_, local, prefix, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
      out_ += empty ? "/>" : ">";
      streamed_.push_back(empty ? std::string() : std::string(names_of(local, prefix)));
      ++depth_;
      maybe_flush();
      return;
    }
    if (open_.empty()) {
      // An outermost paragraph: held until it ends.
      if (poll_ != nullptr) {
        since_poll_ = 0;
        (*poll_)();
      }
      held_.clear();
      pieces_.clear();
      slots_.clear();
      ranges_.clear();
      paragraphs_.clear();
      names_.clear();
    } else {
      child_of_top();
      end_leading();
    }
    Open element;
    element.name_at = names_.size();
    append_qname(names_, prefix, local);
    element.name_size = names_.size() - element.name_at;
    const Open* parent = open_.empty() ? nullptr : &open_.back();
    if (parent != nullptr) {
      element.paragraph = parent->paragraph;
      element.own_range = parent->own_range;
    }
    write_start_tag(held_, local, prefix, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
    if (paragraph) {
      element.kind = Open::Para;
      element.index = paragraphs_.size();
      element.paragraph = element.index;
      element.own_range = kNone;
      paragraphs_.emplace_back();
    } else if (parent != nullptr && parent->kind == Open::Para &&
               std::strcmp(reinterpret_cast<const char*>(local), kRange) == 0) {
      element.kind = Open::Range;
      element.index = ranges_.size();
      element.own_range = element.index;
      Range range;
      const int count = own_attributes(nb_attributes, nb_defaulted);
      for (int i = 0; i < count; ++i) {
        const xmlChar** a = attributes + 5 * i;
        if (a[1] == nullptr && std::strcmp(reinterpret_cast<const char*>(a[0]), "AppliedCharacterStyle") == 0) {
          range.style = std::string(attribute_value(text_of(a[3], a[4]), scratch_value_));
        }
      }
      ranges_.push_back(std::move(range));
      paragraphs_[parent->index].ranges.push_back(element.index);
    } else if (std::strcmp(reinterpret_cast<const char*>(local), kContent) == 0) {
      element.kind = Open::Content;
      element.index = slots_.size();
      element.leading = true;
      slots_.emplace_back();
      slots_.back().name_at = element.name_at;
      slots_.back().name_size = element.name_size;
      if (element.own_range != kNone) ranges_[element.own_range].contents.push_back(element.index);
      pieces_.push_back({held_.size(), element.index, false});
    }
    open_.push_back(element);
  }

  void end() {
    tick();
    if (closed_) return;
    if (open_.empty()) {
      if (depth_ == 1) {
        out_ += "</" + root_name_ + ">";
        closed_ = true;
        depth_ = 0;
      } else {
        // An element written as empty has no end tag.
        if (!streamed_.back().empty()) {
          out_ += "</";
          out_ += streamed_.back();
          out_ += '>';
          maybe_flush();
        }
        streamed_.pop_back();
        --depth_;
      }
      return;
    }
    const Open element = open_.back();
    open_.pop_back();
    const std::string_view name(names_.data() + element.name_at, element.name_size);
    if (element.kind == Open::Content) {
      pieces_.push_back({held_.size(), element.index, true});
    } else if (element.has_children) {
      held_ += "</";
      held_ += name;
      held_ += '>';
    } else {
      held_ += "/>";
    }
    if (element.kind == Open::Para) finish_paragraph(element.index);
    if (open_.empty()) write_held();
  }

  // A paragraph that ends yields a unit when one of its own Content elements holds visible text;
  // such a paragraph takes the next number, and its plan, if any.
  void finish_paragraph(std::size_t index) {
    const Paragraph& paragraph = paragraphs_[index];
    bool visible = false;
    for (const std::size_t r : paragraph.ranges) {
      for (const std::size_t s : ranges_[r].contents) {
        if (has_visible_text(slots_[s].leading)) {
          visible = true;
          break;
        }
      }
      if (visible) break;
    }
    if (units_ != nullptr) units_->push_back(visible);
    if (!visible || plans_ == nullptr) return;
    const Plan* plan = plans_->take(next_paragraph_++);
    if (plan != nullptr) apply_plan(paragraph, *plan);
  }

  // The first Content of the range takes the text, every later one the empty text.
  void set_range_text(const Range& range, const std::string& text) {
    bool first = true;
    for (const std::size_t s : range.contents) {
      slots_[s].text = first ? text : std::string();
      first = false;
    }
  }

  static bool unstyled(std::string_view style) { return style.empty() || style == kDefaultCharacterStyle; }
  static bool same_style(std::string_view range, std::string_view run) {
    return unstyled(run) ? unstyled(range) : range == run;
  }

  void apply_plan(const Paragraph& paragraph, const Plan& plan) {
    if (plan.tagged && place_runs(paragraph, plan)) return;
    // Plain: the whole text to the first range that holds a Content element (an anchored frame
    // or a lone break takes none), every other range emptied.
    bool first = true;
    for (const std::size_t r : paragraph.ranges) {
      if (ranges_[r].contents.empty()) continue;
      set_range_text(ranges_[r], first ? plan.target_text : std::string());
      first = false;
    }
  }

  // Each run to the next range of its style that holds a Content element, so the runs keep
  // their order; false, with nothing set, where they cannot.
  bool place_runs(const Paragraph& paragraph, const Plan& plan) {
    run_texts_.assign(paragraph.ranges.size(), nullptr);
    std::size_t at = 0;
    for (const auto& [style, text] : plan.range_texts) {
      while (at < paragraph.ranges.size() && (ranges_[paragraph.ranges[at]].contents.empty() ||
                                              !same_style(ranges_[paragraph.ranges[at]].style, style))) {
        ++at;
      }
      if (at == paragraph.ranges.size()) return false;
      run_texts_[at++] = &text;
    }
    for (std::size_t i = 0; i < paragraph.ranges.size(); ++i) {
      const Range& range = ranges_[paragraph.ranges[i]];
      if (!range.contents.empty()) set_range_text(range, run_texts_[i] != nullptr ? *run_texts_[i] : std::string());
    }
    return true;
  }

  void write_held() {
    std::size_t at = 0;
    for (const Piece& piece : pieces_) {
      out_.append(held_, at, piece.end - at);
      at = piece.end;
      const Slot& slot = slots_[piece.slot];
      if (piece.closing) {
        if (slot.text || slot.has_children) {
          out_ += "</";
          out_.append(names_, slot.name_at, slot.name_size);
          out_ += '>';
        }
        continue;
      }
      if (slot.text) {
        out_ += '>';
        varnu::escape::append_xml_text(out_, *slot.text);
      } else if (slot.has_children) {
        out_ += '>';
        varnu::escape::append_xml_text(out_, slot.leading);
      } else {
        out_ += "/>";
      }
    }
    out_.append(held_, at, std::string_view::npos);
    maybe_flush();
  }

  void text(std::string_view bytes) {
    tick();
    if (!started_ || closed_) return;
    if (open_.empty()) {
      varnu::escape::append_xml_text(out_, bytes);
      maybe_flush();
      return;
    }
    if (bytes.empty()) return;
    Open& top = open_.back();
    if (top.kind == Open::Content && top.leading) {
      slots_[top.index].has_children = true;
      top.has_children = true;
      slots_[top.index].leading += bytes;
      return;
    }
    child_of_top();
    varnu::escape::append_xml_text(held_, bytes);
  }

  void other(std::string_view target, std::string_view value, bool comment) {
    tick();
    if (!started_ || closed_) return;
    std::string* out = &out_;
    if (!open_.empty()) {
      child_of_top();
      end_leading();
      out = &held_;
    }
    if (comment) write_comment(*out, value);
    else write_pi(*out, target, value);
    if (open_.empty()) maybe_flush();
  }

  static void on_start(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int nb_namespaces,
                       const xmlChar** namespaces, int nb_attributes, int nb_defaulted, const xmlChar** attributes) {
    Rewriter& r = self(ctx);
    r.guarded([&] { r.start(local, prefix, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes); });
  }
  static void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    Rewriter& r = self(ctx);
    r.guarded([&] { r.end(); });
  }
  static void on_text(void* ctx, const xmlChar* ch, int len) {
    Rewriter& r = self(ctx);
    r.guarded([&] { r.text(std::string_view(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len))); });
  }
  static void on_comment(void* ctx, const xmlChar* value) {
    Rewriter& r = self(ctx);
    r.guarded([&] { r.other({}, text_of(value), true); });
  }
  static void on_pi(void* ctx, const xmlChar* target, const xmlChar* data) {
    Rewriter& r = self(ctx);
    r.guarded([&] { r.other(text_of(target), data != nullptr ? text_of(data) : std::string_view(), false); });
  }
  static void on_reference(void* ctx, const xmlChar*) {
    Rewriter& r = self(ctx);
    r.guarded([&] {
      if (r.started_ && !r.closed_) refuse_entity();
    });
  }
  static void on_error(void* ctx, xmlError* error) {
    varnu::xml::keep_first_error(self(ctx).error_, error);
  }
  static int io_read(void* ctx, char* buffer, int size) {
    Rewriter& r = *static_cast<Rewriter*>(ctx);
    if (r.pending_) return -1;
    try {
      // The parser pulls and needs its look-ahead: a short read is topped up until the end.
      std::size_t got = 0;
      while (got < static_cast<std::size_t>(size)) {
        const std::size_t n = r.in_.read(buffer + got, static_cast<std::size_t>(size) - got);
        if (n == 0) break;
        got += n;
      }
      return static_cast<int>(got);
    } catch (...) {
      r.pending_ = std::current_exception();
      return -1;
    }
  }

  ByteSource& in_;
  const Emit* emit_;
  Plans* plans_;
  const Poll* poll_;
  std::vector<bool>* units_;
  xmlParserCtxtPtr ctxt_ = nullptr;
  std::exception_ptr pending_;
  std::string error_;
  std::string out_;
  std::string root_name_;
  bool started_ = false;
  bool closed_ = false;
  std::size_t depth_ = 0;
  // The names of the streamed elements open outside held paragraphs; empty for one written empty.
  std::vector<std::string> streamed_;
  unsigned since_poll_ = 0;
  std::uint64_t next_paragraph_ = 0;
  // The held paragraph.
  std::string held_;
  std::vector<Piece> pieces_;
  std::vector<Slot> slots_;
  std::vector<Range> ranges_;
  std::vector<Paragraph> paragraphs_;
  std::vector<Open> open_;
  std::string names_;
  std::string scratch_name_;
  std::string scratch_value_;
  std::vector<const std::string*> run_texts_;  // per range of the paragraph being planned
};

}  // namespace

void rewrite_story(ByteSource& in, const Emit& emit, Plans& plans, const Poll& poll) {
  Rewriter(in, &emit, &plans, &poll, nullptr).run();
}

std::vector<bool> paragraph_units(ByteSource& in) {
  std::vector<bool> out;
  Rewriter(in, nullptr, nullptr, nullptr, &out).run();
  return out;
}

}  // namespace varnu::idml
