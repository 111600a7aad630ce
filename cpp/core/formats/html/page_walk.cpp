#include "core/formats/html/page_walk.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/globals.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "core/text/utf8.hpp"

namespace varnu::html {

namespace {

// The element vocabulary of the reader's tag tables (varnu.parsers.html.extraction).
constexpr std::array<std::string_view, 18> kBlockTags = {
    "p",  "h1", "h2", "h3", "h4",      "h5",         "h6",         "li",    "td",
    "th", "dt", "dd", "caption", "figcaption", "blockquote", "label", "option", "title"};
constexpr std::array<std::string_view, 23> kInlineTags = {
    "b",    "i",   "em",  "strong", "a",   "span", "u",    "s",   "small", "mark", "code", "sub",
    "sup",  "abbr", "q",  "cite",   "dfn", "kbd",  "samp", "var", "br",    "img",  "wbr"};
constexpr std::array<std::string_view, 3> kStandaloneTags = {"br", "img", "wbr"};

// One text node of the tree builder holds at most this much without the huge-input option; the
// walk stops at the same point as a tree-building parse would.
constexpr std::size_t kMaxTextRun = XML_MAX_TEXT_LENGTH;

template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view entry : set)
    if (entry == name) return true;
  return false;
}

std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at `at` and its length; a malformed sequence reads as one non-space unit.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
  std::size_t next = at;
  const char32_t c = utf8::decode_next<utf8::Invalid::kReplace, utf8::Surrogates::kRefuse>(s, next);
  return {c, next - at};
}

std::size_t leading_space(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t next = at;
    if (!is_space(utf8::decode_next<utf8::Invalid::kReplace, utf8::Surrogates::kRefuse>(s, next))) break;
    at = next;
  }
  return at;
}

std::size_t trailing_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    char32_t c = static_cast<unsigned char>(s[start]);
    if (c >= 0x80) {
      // A character is at most four bytes long.
      start = utf8::code_point_start(s, start, end >= 4 ? end - 4 : 0);
      const auto [wide, n] = decode(s, start);
      if (start + n != end) break;
      c = wide;
    }
    if (!is_space(c)) break;
    end = start;
  }
  return s.size() - end;
}

}  // namespace

std::string_view strip(std::string_view text) {
  text.remove_prefix(leading_space(text));
  text.remove_suffix(trailing_space(text));
  return text;
}

namespace {

struct Frame {
  std::string name;
  std::int64_t owner = -1;       // the open unit whose text this element's content feeds
  std::int64_t code_owner = -1;  // the open unit holding this element's opening code
  std::int64_t pair = -1;
  bool unit = false;             // the element opened a unit of its own (or an opaque one)
  bool top = false;              // a container outside every unit: its text forms runs
  bool run_open = false;         // a top container's run is the innermost open unit
  std::int64_t ordinal = -1;     // an img, or a meta of the head
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::size_t text_run = 0;      // length of the text since the last child node
  std::int64_t element = 0;      // its place among the page's start tags
};

struct Context {
  Block block;
  std::string run;
  std::int64_t ordinal = 0;
  std::int64_t element = 0;  // the element whose text it is (a run's: its container)
  std::int64_t pairs = 0;
  bool opaque = false;     // pre, script, style: their text and codes are no unit
  bool light = false;      // only whether the unit has text is kept
  bool nonblank = false;   // light: some text that is not white space came
  bool has_text = false;   // over the unit's text so far
  bool ends_space = false;
  int line_feeds = 0;      // the separator due before the next text: line feeds of br
  bool space = false;      // ... or the space of an element that left the unit

  void flush() {
    if (!run.empty()) block.parts.push_back(Part{std::move(run), -1});
    run.clear();
  }
  void add_code(Code code) {
    flush();
    block.parts.push_back(Part{{}, static_cast<std::int64_t>(block.codes.size())});
    block.codes.push_back(std::move(code));
  }
  // Where an element left the unit (or a br stood), the texts on both sides are kept apart,
  // unless one of them already ends or starts with white space.
  void separate(bool line_feed) {
    if (line_feed)
      ++line_feeds;
    else
      space = true;
  }
  void append(std::string_view chunk) {
    if (chunk.empty()) return;
    if (light) {
      // Separators are white space: they never decide whether the unit has text.
      nonblank = nonblank || !strip(chunk).empty();
      return;
    }
    if (line_feeds > 0 || space) {
      if (has_text && !ends_space && leading_space(chunk) == 0) {
        if (line_feeds > 0)
          run.append(static_cast<std::size_t>(line_feeds), '\n');
        else
          run.push_back(' ');
      }
      line_feeds = 0;
      space = false;
    }
    run.append(chunk);
    has_text = true;
    ends_space = trailing_space(chunk) > 0;
  }
};

std::optional<std::string> attribute(const xmlChar** atts, std::string_view name) {
  for (const xmlChar** a = atts; a != nullptr && a[0] != nullptr; a += 2)
    if (view(a[0]) == name) return std::string(a[1] == nullptr ? std::string_view() : view(a[1]));
  return std::nullopt;
}

}  // namespace

struct PageWalk::State {
  htmlParserCtxtPtr ctxt = nullptr;
  std::vector<Frame> frames;
  std::vector<Context> blocks;
  std::vector<Action>* out = nullptr;
  PageListener* listener = nullptr;
  std::int64_t elements = 0;
  std::int64_t event_ordinal = 0;
  std::int64_t parked = 0;  // body units and images waiting for the outermost open unit to end
  bool in_head = false;
  bool head_emitted = false;
  bool light = false;
  std::string fatal;
  std::exception_ptr failure;
  // Once the walk stops the parse, the closing of the open elements that the parser still
  // reports at the end is no part of the page.
  bool stopped = false;

  void stop(const char* message) {
    if (fatal.empty()) fatal = message;
    stopped = true;
    xmlStopParser(ctxt);
  }

  void emit(Action action) { out->push_back(std::move(action)); }

  void pop_head() {
    Action a;
    a.kind = ActionKind::PopHead;
    emit(std::move(a));
    head_emitted = true;
  }

  // Every element that is not inline has a unit of its own once a unit is open (a nested block,
  // a container such as a div or a table, pre, script and style, whose unit is dropped). Outside
  // every unit, a container's text and inline elements form runs: each run is a unit keyed by
  // the container, from its first text or inline element to the container's next child that is
  // not inline, or its end.
  void start(std::string name, const xmlChar** atts) {
    // The tree builder refuses to go deeper than this, and the parse ends there.
    if (frames.size() > xmlParserMaxDepth) {
      stop("Excessive depth in document: use XML_PARSE_HUGE option");
      return;
    }
    ++elements;
    ElementRole role;
    if (name == "html") {
      Action a;
      a.kind = ActionKind::Language;
      a.text = attribute(atts, "lang");
      emit(std::move(a));
    } else if (name == "head") {
      in_head = true;
    } else if (name == "body" && !head_emitted) {
      pop_head();
    }
    const bool inline_tag = member(kInlineTags, name);
    std::int64_t parent_owner = -1;
    if (!frames.empty()) {
      Frame& parent = frames.back();
      parent.text_run = 0;
      if (parent.top && !inline_tag && parent.run_open) {
        parent.run_open = false;
        end_unit();
      }
      parent_owner = inline_tag ? text_owner(parent) : parent.owner;
    }
    Frame frame;
    const bool block = member(kBlockTags, name);
    if (block || (!inline_tag && (parent_owner >= 0 || member(kOpaqueTags, name)))) {
      if (parent_owner >= 0) blocks[static_cast<std::size_t>(parent_owner)].separate(false);
      Context context;
      context.block.tag = name;
      context.light = light;
      context.ordinal = event_ordinal++;
      context.opaque = !block && member(kOpaqueTags, name);
      context.element = elements;
      role.unit = context.ordinal;
      blocks.push_back(std::move(context));
      frame.owner = static_cast<std::int64_t>(blocks.size()) - 1;
      frame.unit = true;
    } else if (!inline_tag) {
      frame.top = true;
    } else {
      if (name == "img") {
        frame.ordinal = event_ordinal++;
        frame.first = attribute(atts, "alt");
      }
      // An empty element's content, where the parser gives it one (wbr), is the text after it.
      frame.owner = parent_owner;
      if (parent_owner >= 0) {
        role.owner = blocks[static_cast<std::size_t>(parent_owner)].ordinal;
        add_open_code(name, atts, frame, parent_owner);
        role.pair = frame.pair;
      }
      role.attribute = frame.ordinal;
    }
    if (name == "meta" && in_head) {
      frame.ordinal = event_ordinal++;
      frame.first = attribute(atts, "name");
      frame.second = attribute(atts, "content");
      role.attribute = frame.ordinal;
    }
    frame.element = elements;
    if (listener != nullptr) listener->start(name, reinterpret_cast<const char* const*>(atts), role);
    frame.name = std::move(name);
    frames.push_back(std::move(frame));
  }

  // The unit that takes a top container's text, its run opened on first use.
  std::int64_t text_owner(Frame& frame) {
    if (frame.owner >= 0 || !frame.top) return frame.owner;
    if (!frame.run_open) {
      Context context;
      context.block.tag = frame.name;
      context.light = light;
      context.ordinal = event_ordinal++;
      context.element = frame.element;
      if (listener != nullptr) listener->run(context.ordinal, frame.name);
      blocks.push_back(std::move(context));
      frame.run_open = true;
    }
    return static_cast<std::int64_t>(blocks.size()) - 1;
  }

  void add_open_code(const std::string& name, const xmlChar** atts, Frame& frame, std::int64_t owner) {
    Context& context = blocks[static_cast<std::size_t>(owner)];
    if (context.opaque) return;
    Code code;
    code.name = name;
    for (const xmlChar** a = context.light ? nullptr : atts; a != nullptr && a[0] != nullptr; a += 2) {
      // A valueless attribute: its own name for the boolean ones, else empty.
      std::string value(a[1] != nullptr ? view(a[1])
                        : htmlIsBooleanAttr(a[0]) ? view(a[0])
                                                  : std::string_view());
      code.attributes.emplace_back(std::string(view(a[0])), std::move(value));
    }
    if (member(kStandaloneTags, name)) {
      code.kind = CodeKind::Standalone;
      context.add_code(std::move(code));
      if (name == "br") context.separate(true);
      return;
    }
    code.kind = CodeKind::Open;
    code.pair = context.pairs++;
    frame.pair = code.pair;
    frame.code_owner = owner;
    context.add_code(std::move(code));
  }

  void end() {
    if (frames.empty()) return;
    Frame frame = std::move(frames.back());
    frames.pop_back();
    if (!frames.empty()) frames.back().text_run = 0;
    const std::string& name = frame.name;
    if (frame.run_open) end_unit();
    if (frame.code_owner >= 0) {
      Code code;
      code.kind = CodeKind::Close;
      code.name = name;
      code.pair = frame.pair;
      blocks[static_cast<std::size_t>(frame.code_owner)].add_code(std::move(code));
    }
    if (name == "meta" && in_head && frame.ordinal >= 0) {
      Action a;
      a.kind = ActionKind::Meta;
      a.ordinal = frame.ordinal;
      a.element = frame.element;
      a.text = std::move(frame.first);
      a.second = std::move(frame.second);
      emit(std::move(a));
    }
    if (frame.unit) {
      end_unit();
    } else if (name == "img") {
      Action a;
      a.kind = ActionKind::Image;
      a.ordinal = frame.ordinal;
      a.element = frame.element;
      a.text = std::move(frame.first);
      a.placement = in_head ? Placement::Head : !blocks.empty() ? Placement::Park : Placement::Direct;
      if (a.placement == Placement::Park) ++parked;
      emit(std::move(a));
    }
    if (name == "head") {
      in_head = false;
      if (!head_emitted) pop_head();
    }
    if (listener != nullptr) listener->end(name);
  }

  void end_unit() {
    Context context = std::move(blocks.back());
    blocks.pop_back();
    if (listener != nullptr) listener->unit_end(context.ordinal);
    if (!context.opaque) end_block(context);
    if (blocks.empty() && !in_head && parked > 0) {
      // This unit and every unit that started inside it may go now.
      Action a;
      a.kind = ActionKind::PopBody;
      a.ordinal = context.ordinal;
      a.stop = event_ordinal;
      emit(std::move(a));
      parked = 0;
    }
  }

  void end_block(Context& context) {
    context.flush();
    Block& block = context.block;
    bool has_item;
    if (context.light) {
      block.tagged = !block.codes.empty();
      block.parts.clear();
      block.codes.clear();
      has_item = context.nonblank;
    } else if (block.codes.empty()) {
      std::string joined;
      for (const Part& part : block.parts) joined += part.text;
      block.source = std::string(strip(joined));
      block.parts.clear();
      has_item = !block.source.empty();
    } else {
      block.tagged = true;
      trim(block.parts);
      for (const Part& part : block.parts)
        if (part.code < 0) block.source += part.text;
      has_item = !strip(block.source).empty();
    }
    if (has_item) {
      Action a;
      a.kind = ActionKind::Block;
      a.ordinal = context.ordinal;
      a.element = context.element;
      a.in_head = in_head;
      a.block = std::move(block);
      if (!in_head) ++parked;
      emit(std::move(a));
    }
  }

  // The unit's text loses the white space at its ends: the first text part its leading white
  // space and the last its trailing; a part left empty goes, and the next one is trimmed too
  // (else the text would start with white space that a second reading trims).
  static void trim(std::vector<Part>& parts) {
    for (std::size_t i = 0; i < parts.size();) {
      if (parts[i].code >= 0) {
        ++i;
        continue;
      }
      parts[i].text.erase(0, leading_space(parts[i].text));
      if (!parts[i].text.empty()) break;
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (std::size_t i = parts.size(); i-- > 0;) {
      if (parts[i].code >= 0) continue;
      parts[i].text.resize(parts[i].text.size() - trailing_space(parts[i].text));
      if (!parts[i].text.empty()) break;
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  void text(std::string_view chunk) {
    if (frames.empty()) {
      if (listener != nullptr) listener->text(chunk, -1);
      return;
    }
    Frame& top = frames.back();
    top.text_run += chunk.size();
    if (top.text_run > kMaxTextRun) {
      stop("xmlSAX2Characters: huge text node");
      return;
    }
    const std::int64_t owner = text_owner(top);
    if (listener != nullptr)
      listener->text(chunk, owner < 0 ? -1 : blocks[static_cast<std::size_t>(owner)].ordinal);
    if (owner < 0) return;
    Context& context = blocks[static_cast<std::size_t>(owner)];
    if (!context.opaque) context.append(chunk);
  }

  // A comment or processing instruction: no code, but the text after it is a new run. Returns
  // the unit it stands in (its ordinal), or -1.
  std::int64_t node() {
    if (frames.empty()) return -1;
    Frame& top = frames.back();
    top.text_run = 0;
    const std::int64_t owner = top.top ? (top.run_open ? static_cast<std::int64_t>(blocks.size()) - 1 : -1)
                                       : top.owner;
    if (owner < 0) return -1;
    blocks[static_cast<std::size_t>(owner)].flush();
    return blocks[static_cast<std::size_t>(owner)].ordinal;
  }
};

namespace {

using State = PageWalk::State;

// libxml2 calls back through C: nothing may be thrown across it.
template <class Fn>
void guarded(void* data, Fn&& fn) {
  auto* s = static_cast<State*>(data);
  if (s->failure || s->stopped) return;
  try {
    fn(*s);
  } catch (...) {
    s->failure = std::current_exception();
    xmlStopParser(s->ctxt);
  }
}

void on_start(void* data, const xmlChar* name, const xmlChar** atts) {
  guarded(data, [&](State& s) { s.start(ascii_lower(view(name)), atts); });
}

void on_end(void* data, const xmlChar*) {
  guarded(data, [](State& s) { s.end(); });
}

void on_text(void* data, const xmlChar* text, int length) {
  guarded(data, [&](State& s) {
    s.text(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
  });
}

void on_comment(void* data, const xmlChar* text) {
  guarded(data, [&](State& s) {
    const std::int64_t owner = s.node();
    if (s.listener != nullptr) s.listener->comment(view(text), owner);
  });
}

void on_instruction(void* data, const xmlChar* target, const xmlChar* text) {
  guarded(data, [&](State& s) {
    const std::int64_t owner = s.node();
    if (s.listener != nullptr) s.listener->instruction(view(target), view(text), owner);
  });
}

void on_doctype(void* data, const xmlChar*, const xmlChar*, const xmlChar*) {
  guarded(data, [](State& s) {
    if (s.listener != nullptr) s.listener->doctype();
  });
}

void on_error(void* data, xmlErrorPtr error) {
  auto* s = static_cast<State*>(data);
  if (error != nullptr && error->level == XML_ERR_FATAL && s->fatal.empty() && error->message != nullptr)
    s->fatal = std::string(strip(error->message));
}

}  // namespace

PageWalk::PageWalk(std::string label) : label_(std::move(label)), state_(std::make_unique<State>()) {
  htmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElement = on_start;
  sax.endElement = on_end;
  sax.characters = on_text;
  sax.cdataBlock = on_text;
  sax.comment = on_comment;
  sax.processingInstruction = on_instruction;
  sax.serror = on_error;
  sax.internalSubset = on_doctype;
  state_->ctxt = htmlCreatePushParserCtxt(&sax, state_.get(), nullptr, 0, nullptr,
                                          XML_CHAR_ENCODING_NONE);
  if (state_->ctxt == nullptr) throw std::bad_alloc();
}

// Set up as lxml's incremental HTML parse is, so that both read a page alike: the input reset
// with the first four bytes, from which the parser tells the encoding (bytes are otherwise read
// as UTF-8 until they prove not to be, or a declaration says otherwise), then the HTML mode and
// the options.
std::string_view PageWalk::begin(std::string_view head) {
  htmlParserCtxtPtr ctxt = state_->ctxt;
  const std::size_t first = std::min(head.size(), kEncodingBytes);
  if (xmlCtxtResetPush(ctxt, head.data(), static_cast<int>(first), nullptr, nullptr) != 0)
    throw std::bad_alloc();
  ctxt->userData = state_.get();
  ctxt->progressive = 1;
  ctxt->html = 1;
  htmlCtxtUseOptions(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_COMPACT);
  begun_ = true;
  return head.substr(first);
}

void PageWalk::listen(PageListener* listener) noexcept { state_->listener = listener; }

void PageWalk::keep_texts(bool keep) noexcept { state_->light = !keep; }

std::int64_t PageWalk::elements() const noexcept { return state_->elements; }

PageWalk::~PageWalk() {
  if (state_->ctxt != nullptr) htmlFreeParserCtxt(state_->ctxt);
}

void PageWalk::feed(std::string_view chunk, bool last, std::vector<Action>& out) {
  // The scan's refusal knows its line, the walk the page's name.
  try {
    feed_page(chunk, last, out);
  } catch (const varnu::xml::MarkupLimitExceeded& e) {
    throw PageRefused(e, label_);
  }
}

void PageWalk::feed_page(std::string_view chunk, bool last, std::vector<Action>& out) {
  State& s = *state_;
  if (chunk.size() > static_cast<std::size_t>(INT32_MAX) - held_.size())
    throw std::length_error("HTML chunk too large");
  // No byte reaches the parser before the markup scan has seen it.
  limits_.check(chunk.data(), chunk.size());
  held_.append(chunk);
  std::string_view ready = held_;
  if (!begun_) {
    // The encoding is told by the first four bytes, whatever the size of the first chunks.
    if (held_.size() < kEncodingBytes && !last) return;
    ready = begin(ready);
  }
  std::size_t cut = ready.size();
  if (!last) {
    // libxml2's incremental HTML parse reads a construct cut by the end of a chunk otherwise
    // than a whole one (it can lose track of quotes in a start tag, or take what follows a
    // script's cut for an end tag): each chunk ends where the scan has every reading of the
    // page between constructs, the rest waits for the next one (unless it grows past kMaxHeld,
    // when the scan follows the parser's other reading too).
    const std::uint64_t ready_at = fed_ + static_cast<std::uint64_t>(ready.data() - held_.data());
    const std::uint64_t settled = limits_.settled();
    cut = settled > ready_at ? static_cast<std::size_t>(std::min<std::uint64_t>(settled - ready_at, ready.size())) : 0;
    if (cut == 0 && ready.size() >= kMaxHeld) {
      cut = ready.size();
      limits_.handed_over();
      if (limits_.over()) throw varnu::xml::MarkupLimitExceeded(limits_.line(), limits_.reason());
    }
  }
  const std::size_t consumed = static_cast<std::size_t>(ready.data() - held_.data()) + cut;
  fed_ += consumed;
  if (cut > 0 || last) {
    s.out = &out;
    htmlParseChunk(s.ctxt, ready.data(), static_cast<int>(cut), last ? 1 : 0);
    s.out = nullptr;
  }
  held_.erase(0, consumed);
  if (s.failure) std::rethrow_exception(s.failure);
  if (!last) return;
  if (!s.frames.empty()) {
    // The parser closes every element at a normal end, also the ones the page leaves open.
    throw PageStopped("HTML parser stopped before the end of the page: " +
                      (s.fatal.empty() ? std::string("unknown error") : s.fatal));
  }
  if (!s.head_emitted) {
    s.out = &out;
    s.pop_head();
    s.out = nullptr;
  }
}

}  // namespace varnu::html
