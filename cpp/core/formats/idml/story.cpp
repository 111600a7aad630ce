#include "core/formats/idml/story.hpp"

#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <cstring>
#include <memory>
#include <unordered_map>

#include "core/json/text_classes.hpp"
#include "core/text/escape.hpp"
#include "core/xml/xml_stream.hpp"

namespace varnu::idml {

namespace {

constexpr const char* kParagraph = "ParagraphStyleRange";
constexpr const char* kRange = "CharacterStyleRange";
constexpr const char* kContent = "Content";
constexpr const char* kBreak = "Br";
constexpr std::string_view kDefaultCharacterStyle = "CharacterStyle/$ID/[No character style]";
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;
constexpr unsigned kPollEvery = 4096;  // reader nodes between cancellation polls

// Network off; no entity substitution, DTD loading or huge-document mode.
constexpr int kOptions = XML_PARSE_NONET;

bool is_named(const xmlNode* node, const char* local) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), local) == 0;
}

std::string_view text_of(const xmlChar* s) { return varnu::xml::view(s); }

// The reader's text: true when a code point other than white space (as the host strips it) occurs.
bool has_visible_text(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    std::size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if (c < 0xE0) cp = c & 0x1F, n = 2;
    else if (c < 0xF0) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (std::size_t k = 1; k < n && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    if (!varnu::json::is_host_space(cp)) return true;
    i += n;
  }
  return false;
}

// The character data of a Content element before its first child node of another kind.
std::string leading_text(const xmlNode* content) {
  std::string out;
  for (const xmlNode* c = content->children; c != nullptr; c = c->next) {
    if (c->type != XML_TEXT_NODE && c->type != XML_CDATA_SECTION_NODE) break;
    out += text_of(c->content);
  }
  return out;
}

// Every node of `range`'s subtree in document order whose nearest enclosing paragraph is the
// range's own: nested paragraphs are not entered.
template <class Visit>
void walk_own(const xmlNode* range, Visit visit) {
  std::vector<const xmlNode*> stack;
  for (const xmlNode* c = range->last; c != nullptr; c = c->prev) stack.push_back(c);
  while (!stack.empty()) {
    const xmlNode* node = stack.back();
    stack.pop_back();
    if (node->type != XML_ELEMENT_NODE || is_named(node, kParagraph)) continue;
    visit(node);
    for (const xmlNode* c = node->last; c != nullptr; c = c->prev) stack.push_back(c);
  }
}

std::vector<const xmlNode*> ranges_of(const xmlNode* paragraph) {
  std::vector<const xmlNode*> ranges;
  for (const xmlNode* c = paragraph->children; c != nullptr; c = c->next) {
    if (is_named(c, kRange)) ranges.push_back(c);
  }
  return ranges;
}

bool yields_unit(const xmlNode* paragraph) {
  bool visible = false;
  for (const xmlNode* range : ranges_of(paragraph)) {
    walk_own(range, [&](const xmlNode* node) {
      if (!visible && is_named(node, kContent)) visible = has_visible_text(leading_text(node));
    });
    if (visible) return true;
  }
  return false;
}

// The paragraphs of a subtree in the order their elements end.
std::vector<const xmlNode*> paragraphs_in_end_order(const xmlNode* top) {
  std::vector<const xmlNode*> out;
  std::vector<std::pair<const xmlNode*, bool>> stack{{top, false}};
  while (!stack.empty()) {
    auto [node, expanded] = stack.back();
    stack.pop_back();
    if (expanded) {
      out.push_back(node);
      continue;
    }
    if (node->type != XML_ELEMENT_NODE) continue;
    if (is_named(node, kParagraph)) stack.emplace_back(node, true);
    for (const xmlNode* c = node->last; c != nullptr; c = c->prev) stack.emplace_back(c, false);
  }
  return out;
}

using Overrides = std::unordered_map<const xmlNode*, std::string>;

// The first Content of the range takes the text, every later one the empty text.
void set_range_text(const xmlNode* range, const std::string& text, Overrides& overrides) {
  bool first = true;
  walk_own(range, [&](const xmlNode* node) {
    if (!is_named(node, kContent)) return;
    overrides[node] = first ? text : std::string();
    first = false;
  });
}

std::string_view applied_style(const xmlNode* range) {
  for (const xmlAttr* a = range->properties; a != nullptr; a = a->next) {
    if (a->ns == nullptr && std::strcmp(reinterpret_cast<const char*>(a->name), "AppliedCharacterStyle") == 0) {
      return a->children != nullptr ? text_of(a->children->content) : std::string_view();
    }
  }
  return {};
}

void apply_plan(const xmlNode* paragraph, const Plan& plan, Overrides& overrides) {
  const std::vector<const xmlNode*> ranges = ranges_of(paragraph);
  if (ranges.empty()) return;
  if (!plan.tagged) {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      set_range_text(ranges[i], i == 0 ? plan.target_text : std::string(), overrides);
    }
    return;
  }
  std::optional<std::string> plain = plan.plain_text;
  for (const xmlNode* range : ranges) {
    const std::string_view style = applied_style(range);
    const std::string* styled = nullptr;
    for (const auto& [name, text] : plan.range_texts) {
      if (name == style) styled = &text;
    }
    if (styled != nullptr) {
      set_range_text(range, *styled, overrides);
    } else if (plain && (style.empty() || style == kDefaultCharacterStyle)) {
      set_range_text(range, *plain, overrides);
      plain.reset();
    } else {
      set_range_text(range, std::string(), overrides);
    }
  }
}

std::string qualified(const xmlNode* node) {
  std::string name;
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    name += text_of(node->ns->prefix);
    name += ':';
  }
  name += text_of(node->name);
  return name;
}

class Output {
 public:
  explicit Output(const Emit& emit) : emit_(emit) {}
  std::string& buffer() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= kFlushBytes) flush();
  }
  void flush() {
    if (buffer_.empty()) return;
    emit_(buffer_);
    buffer_.clear();
  }

 private:
  const Emit& emit_;
  std::string buffer_;
};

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

[[noreturn]] void refuse_entity() {
  throw StoryError(ErrorCode::Syntax, "IDML Story XML uses an entity reference");
}

// A held subtree written out, the overridden Content elements with their new leading text.
void write_subtree(const xmlNode* top, const Overrides& overrides, Output& output) {
  std::vector<std::pair<const xmlNode*, bool>> stack{{top, false}};
  while (!stack.empty()) {
    auto [node, closing] = stack.back();
    stack.pop_back();
    std::string& out = output.buffer();
    if (closing) {
      out += "</";
      out += qualified(node);
      out += '>';
      continue;
    }
    switch (node->type) {
      case XML_ELEMENT_NODE: {
        out += '<';
        out += qualified(node);
        for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
          std::string name = "xmlns";
          if (ns->prefix != nullptr) name += ":" + std::string(text_of(ns->prefix));
          write_attribute(out, name, text_of(ns->href));
        }
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
          std::string name;
          if (a->ns != nullptr && a->ns->prefix != nullptr) name = std::string(text_of(a->ns->prefix)) + ":";
          name += text_of(a->name);
          std::string value;
          for (const xmlNode* c = a->children; c != nullptr; c = c->next) {
            if (c->type == XML_ENTITY_REF_NODE) refuse_entity();
            value += text_of(c->content);
          }
          write_attribute(out, name, value);
        }
        const auto found = overrides.find(node);
        const xmlNode* first = node->children;
        if (found != overrides.end()) {
          while (first != nullptr && (first->type == XML_TEXT_NODE || first->type == XML_CDATA_SECTION_NODE)) {
            first = first->next;
          }
          out += '>';
          varnu::escape::append_xml_text(out, found->second);
        } else if (first == nullptr) {
          out += "/>";
          break;
        } else {
          out += '>';
        }
        stack.emplace_back(node, true);
        if (first != nullptr) {
          for (const xmlNode* c = node->last; c != nullptr; c = c->prev) {
            stack.emplace_back(c, false);
            if (c == first) break;
          }
        }
        break;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        varnu::escape::append_xml_text(out, text_of(node->content));
        break;
      case XML_COMMENT_NODE:
        write_comment(out, text_of(node->content));
        break;
      case XML_PI_NODE:
        write_pi(out, text_of(node->name), text_of(node->content));
        break;
      case XML_ENTITY_REF_NODE:
        refuse_entity();
      default:
        break;
    }
    output.maybe_flush();
  }
}

// The text reader over a ByteSource, its first error kept.
class Reader {
 public:
  explicit Reader(ByteSource& in) : in_(in) {
    varnu::xml::initialise_parser();
    reader_ = xmlReaderForIO(&Reader::io_read, nullptr, this, nullptr, nullptr, kOptions);
    if (reader_ == nullptr) throw std::bad_alloc();
    xmlTextReaderSetStructuredErrorHandler(reader_, &Reader::on_error, this);
  }
  ~Reader() { xmlFreeTextReader(reader_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  xmlTextReaderPtr get() const { return reader_; }

  // 1 for a node, 0 at the end; a parse error or a failed read throws.
  int check(int status) {
    if (pending_) std::rethrow_exception(pending_);
    if (status < 0 || !error_.empty()) {
      throw StoryError(ErrorCode::Syntax, error_.empty() ? std::string("IDML Story XML is malformed") : error_);
    }
    return status;
  }

 private:
  static int io_read(void* self, char* buffer, int size) {
    auto* r = static_cast<Reader*>(self);
    try {
      return static_cast<int>(r->in_.read(buffer, static_cast<std::size_t>(size)));
    } catch (...) {
      r->pending_ = std::current_exception();
      return -1;
    }
  }
  static void on_error(void* self, xmlError* error) {
    varnu::xml::keep_first_error(static_cast<Reader*>(self)->error_, error);
  }

  ByteSource& in_;
  xmlTextReaderPtr reader_ = nullptr;
  std::string error_;
  std::exception_ptr pending_;
};

std::string reader_qname(xmlTextReaderPtr r) { return std::string(text_of(xmlTextReaderConstName(r))); }

void write_start(xmlTextReaderPtr r, std::string& out, bool root) {
  out += '<';
  out += reader_qname(r);
  const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
  while (xmlTextReaderMoveToNextAttribute(r) == 1) {
    write_attribute(out, text_of(xmlTextReaderConstName(r)), text_of(xmlTextReaderConstValue(r)));
  }
  xmlTextReaderMoveToElement(r);
  // The document element keeps an end tag of its own, written when it closes.
  out += empty && !root ? "/>" : ">";
}

}  // namespace

void rewrite_story(ByteSource& in, const Emit& emit, Plans& plans, const Poll& poll) {
  Reader reader(in);
  xmlTextReaderPtr r = reader.get();
  Output output(emit);
  std::string root_name;
  bool closed = false;
  std::uint64_t next_paragraph = 0;
  unsigned since_poll = 0;
  int status = 0;
  try {
    // The prologue is passed over: the story gets a declaration of its own.
    do {
      status = reader.check(xmlTextReaderRead(r));
    } while (status == 1 && xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT);
  } catch (const StoryError&) {
    status = 0;  // the parser gave up before any element: there is none
  }
  if (status != 1) throw StoryError(ErrorCode::Syntax, "IDML Story XML has no document element");
  root_name = reader_qname(r);
  output.buffer() += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  write_start(r, output.buffer(), true);
  if (xmlTextReaderIsEmptyElement(r) == 1) {
    closed = true;
    output.buffer() += "</" + root_name + ">";
  }
  status = reader.check(xmlTextReaderRead(r));
  while (status == 1) {
    if (++since_poll >= kPollEvery) {
      since_poll = 0;
      poll();
    }
    const int type = xmlTextReaderNodeType(r);
    const int depth = xmlTextReaderDepth(r);
    std::string& out = output.buffer();
    if (closed) {
      // Anything after the document element is read to the end and dropped.
    } else if (type == XML_READER_TYPE_END_ELEMENT && depth == 0) {
      out += "</" + root_name + ">";
      closed = true;
    } else if (type == XML_READER_TYPE_ELEMENT &&
               std::strcmp(reinterpret_cast<const char*>(xmlTextReaderConstLocalName(r)), kParagraph) == 0) {
      poll();
      since_poll = 0;
      const xmlNode* top = xmlTextReaderExpand(r);
      reader.check(top == nullptr ? -1 : 1);
      Overrides overrides;
      for (const xmlNode* paragraph : paragraphs_in_end_order(top)) {
        if (!yields_unit(paragraph)) continue;
        const Plan* plan = plans.take(next_paragraph++);
        if (plan != nullptr) apply_plan(paragraph, *plan, overrides);
      }
      write_subtree(top, overrides, output);
      output.maybe_flush();
      status = reader.check(xmlTextReaderNext(r));
      continue;
    } else {
      switch (type) {
        case XML_READER_TYPE_ELEMENT:
          write_start(r, out, false);
          break;
        case XML_READER_TYPE_END_ELEMENT:
          out += "</" + reader_qname(r) + ">";
          break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
          varnu::escape::append_xml_text(out, text_of(xmlTextReaderConstValue(r)));
          break;
        case XML_READER_TYPE_COMMENT:
          write_comment(out, text_of(xmlTextReaderConstValue(r)));
          break;
        case XML_READER_TYPE_PROCESSING_INSTRUCTION:
          write_pi(out, text_of(xmlTextReaderConstName(r)), text_of(xmlTextReaderConstValue(r)));
          break;
        case XML_READER_TYPE_ENTITY_REFERENCE:
          refuse_entity();
        default:
          break;
      }
      output.maybe_flush();
    }
    status = reader.check(xmlTextReaderRead(r));
  }
  output.flush();
  if (!closed) throw StoryError(ErrorCode::Syntax, "IDML Story XML ended before its document element closed");
}

std::vector<bool> paragraph_units(ByteSource& in) {
  Reader reader(in);
  xmlTextReaderPtr r = reader.get();
  std::vector<bool> out;
  int status = reader.check(xmlTextReaderRead(r));
  while (status == 1) {
    if (xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT &&
        std::strcmp(reinterpret_cast<const char*>(xmlTextReaderConstLocalName(r)), kParagraph) == 0) {
      const xmlNode* top = xmlTextReaderExpand(r);
      reader.check(top == nullptr ? -1 : 1);
      for (const xmlNode* paragraph : paragraphs_in_end_order(top)) out.push_back(yields_unit(paragraph));
      status = reader.check(xmlTextReaderNext(r));
      continue;
    }
    status = reader.check(xmlTextReaderRead(r));
  }
  return out;
}

}  // namespace varnu::idml
