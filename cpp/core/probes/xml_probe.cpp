#include "core/probes/xml_probe.hpp"

#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace varnu::probes {

namespace {

struct ScanState {
  xmlParserCtxtPtr ctxt = nullptr;
  const StartElementCallback* callback = nullptr;
  bool stopped = false;
  std::exception_ptr error;
};

void on_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
              int /*nb_namespaces*/, const xmlChar** /*namespaces*/, int /*nb_attributes*/,
              int /*nb_defaulted*/, const xmlChar** /*attributes*/) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* state = static_cast<ScanState*>(ctxt->_private);
  if (state->stopped) return;
  std::string name;
  if (prefix && !uri) {
    name = reinterpret_cast<const char*>(prefix);
    name += ':';
  }
  name += reinterpret_cast<const char*>(localname);
  bool stop;
  try {
    stop = (*state->callback)(name);
  } catch (...) {
    state->error = std::current_exception();
    stop = true;
  }
  if (stop) {
    state->stopped = true;
    xmlStopParser(ctxt);
  }
}

// Follows the markup ahead of the parser, one block at a time, and admits each block only up to
// the first tag that passes a limit. It reads code units of the width the document's first
// bytes announce, as the parser's own encoding detection does; only ASCII units matter to it.
class MarkupLimits {
 public:
  // How many of the `n` bytes may go to the parser: all of them, or, once a limit is passed,
  // those before the offending tag (none when it began in an earlier block).
  std::size_t admit(const char* data, std::size_t n) {
    if (over_) return 0;
    const std::uint64_t block_start = offset_;
    if (!started_) start(data, n);
    if (width_ == 1) {
      admit_bytes(data, n);
    } else {
      admit_units(data, n);
    }
    if (!over_) {
      offset_ += n;
      return n;
    }
    return tag_start_ > block_start ? static_cast<std::size_t>(tag_start_ - block_start) : 0;
  }

  bool over() const { return over_; }

 private:
  enum class State { Text, Open, Bang, Comment, Pi, CData, EndTag, StartTag, Doctype, DtdOpen, DtdBang };

  // Text and quoted values, most of a document, are skipped to the next byte that matters.
  void admit_bytes(const char* data, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !over_) {
      const char* skip_to = nullptr;
      if (state_ == State::Text) {
        skip_to = static_cast<const char*>(std::memchr(data + i, '<', n - i));
      } else if (state_ == State::StartTag && quote_ != 0) {
        skip_to = static_cast<const char*>(std::memchr(data + i, quote_, n - i));
      } else {
        const auto byte = static_cast<unsigned char>(data[i]);
        step(byte < 0x80 ? static_cast<char>(byte) : '\x80', offset_ + i);
        ++i;
        continue;
      }
      if (skip_to == nullptr) return;
      i = static_cast<std::size_t>(skip_to - data);
      step(data[i], offset_ + i);
      ++i;
    }
  }

  void admit_units(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n && !over_; ++i) {
      unit_ = unit_ << 8 | static_cast<unsigned char>(data[i]);
      if (++fill_ < width_) continue;
      std::uint32_t value = unit_;
      if (little_endian_) value = swap(value);
      const std::uint64_t unit_offset = offset_ + i + 1 - width_;
      fill_ = 0;
      unit_ = 0;
      step(value < 0x80 ? static_cast<char>(value) : '\x80', unit_offset);
    }
  }

  void start(const char* data, std::size_t n) {
    started_ = true;
    auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(data[i]) : 0x100u; };
    const unsigned b0 = at(0), b1 = at(1), b2 = at(2), b3 = at(3);
    if ((b0 == 0xFF && b1 == 0xFE && b2 == 0 && b3 == 0) || (b0 == 0x3C && b1 == 0 && b2 == 0 && b3 == 0)) {
      width_ = 4;
      little_endian_ = true;
    } else if ((b0 == 0 && b1 == 0 && b2 == 0xFE && b3 == 0xFF) || (b0 == 0 && b1 == 0 && b2 == 0 && b3 == 0x3C)) {
      width_ = 4;
    } else if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0x3C && b1 == 0 && b2 == 0x3F && b3 == 0)) {
      width_ = 2;
      little_endian_ = true;
    } else if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0 && b1 == 0x3C && b2 == 0 && b3 == 0x3F)) {
      width_ = 2;
    } else if (b0 == 0x4C && b1 == 0x6F && b2 == 0xA7 && b3 == 0x94) {
      // EBCDIC puts the markup characters elsewhere; its tags cannot be followed here.
      over_ = true;
    }
  }

  std::uint32_t swap(std::uint32_t v) const {
    if (width_ == 2) return ((v & 0xFF) << 8) | (v >> 8);
    return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
  }

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void trip() { over_ = true; }

  void step(char c, std::uint64_t at) {
    switch (state_) {
      case State::Text:
        if (c == '<') {
          state_ = State::Open;
          tag_start_ = at;
        }
        return;
      case State::Open:
        if (c == '!') {
          state_ = State::Bang;
          bang_.clear();
        } else if (c == '?') {
          state_ = State::Pi;
          resume_ = State::Text;
          mark_ = 0;
        } else if (c == '/') {
          state_ = State::EndTag;
        } else {
          state_ = State::StartTag;
          attributes_ = 0;
          namespaces_ = 0;
          quote_ = 0;
          last_ = c;
          token_ = kNoName;
          previous_token_ = kNoName;
          extend_token(c);
        }
        return;
      case State::Bang:
        bang_ += c;
        if (bang_ == "--") {
          state_ = State::Comment;
          resume_ = State::Text;
          mark_ = 0;
        } else if (bang_ == "[CDATA[") {
          state_ = State::CData;
          mark_ = 0;
        } else if (bang_.size() >= 7 || (bang_[0] != '-' && bang_[0] != '[')) {
          // DOCTYPE, or a declaration the parser refuses: followed as a document type.
          state_ = State::Doctype;
          quote_ = 0;
          depth_ = 0;
          literal_equals_ = 0;
          step_doctype(c);
        }
        return;
      case State::Comment:
        if (c == '>' && mark_ >= 2) {
          state_ = resume_;
        } else {
          mark_ = c == '-' ? mark_ + 1 : 0;
        }
        return;
      case State::Pi:
        if (c == '>' && mark_ == 1) {
          state_ = resume_;
        } else {
          mark_ = c == '?' ? 1 : 0;
        }
        return;
      case State::CData:
        if (c == '>' && mark_ >= 2) {
          state_ = State::Text;
        } else {
          mark_ = c == ']' ? mark_ + 1 : 0;
        }
        return;
      case State::EndTag:
        if (c == '>') {
          if (!scopes_.empty()) {
            in_scope_ -= scopes_.back();
            scopes_.pop_back();
          }
          state_ = State::Text;
        }
        return;
      case State::StartTag:
        step_start_tag(c);
        return;
      case State::Doctype:
        step_doctype(c);
        return;
      case State::DtdOpen:
        if (c == '!') {
          state_ = State::DtdBang;
        } else if (c == '?') {
          state_ = State::Pi;
          resume_ = State::Doctype;
          mark_ = 0;
        } else {
          state_ = State::Doctype;
          step_doctype(c);
        }
        return;
      case State::DtdBang:
        if (c == '-') {
          state_ = State::Comment;
          resume_ = State::Doctype;
          mark_ = 1;
        } else {
          state_ = State::Doctype;
          step_doctype(c);
        }
        return;
    }
  }

  void step_start_tag(char c) {
    if (quote_ != 0) {
      if (c == quote_) {
        quote_ = 0;
        token_ = kNoName;
        previous_token_ = kNoName;
        last_ = c;
      }
      return;
    }
    if (c == '"' || c == '\'') {
      quote_ = c;
      return;
    }
    if (space(c)) {
      if (token_ != kNoName) previous_token_ = token_;
      token_ = kNoName;
      return;
    }
    if (c == '=') {
      const int name = token_ == kNoName ? previous_token_ : token_;
      if (name == kXmlns || name == kXmlnsColon) ++namespaces_;
      if (++attributes_ > kXmlScanMaxAttributesPerTag) return trip();
      if (in_scope_ + namespaces_ > kXmlScanMaxNamespacesInScope) return trip();
      token_ = kNoName;
      previous_token_ = kNoName;
      last_ = c;
      return;
    }
    if (c == '>') {
      if (last_ != '/') {
        scopes_.push_back(namespaces_);
        in_scope_ += namespaces_;
      }
      state_ = State::Text;
      return;
    }
    last_ = c;
    extend_token(c);
  }

  // A name is followed only as far as it matters: how much of "xmlns:" it has matched.
  static constexpr int kNoName = -1;
  static constexpr int kOtherName = -2;
  static constexpr int kXmlns = 5;
  static constexpr int kXmlnsColon = 6;

  void extend_token(char c) {
    static constexpr std::string_view kPrefix = "xmlns:";
    if (token_ == kNoName) token_ = 0;
    if (token_ == kOtherName || token_ == kXmlnsColon) return;
    token_ = kPrefix[static_cast<std::size_t>(token_)] == c ? token_ + 1 : kOtherName;
  }

  void step_doctype(char c) {
    if (quote_ != 0) {
      if (c == quote_) {
        quote_ = 0;
        literal_equals_ = 0;
      } else if (c == '=' && ++literal_equals_ > kXmlScanMaxAttributesPerTag) {
        // An entity's replacement text is parsed as markup where it is referenced.
        trip();
      }
      return;
    }
    if (c == '"' || c == '\'') {
      quote_ = c;
    } else if (c == '<') {
      state_ = State::DtdOpen;
    } else if (c == '[') {
      ++depth_;
    } else if (c == ']') {
      if (depth_ > 0) --depth_;
    } else if (c == '>' && depth_ == 0) {
      state_ = State::Text;
    }
  }

  bool started_ = false;
  bool over_ = false;
  unsigned width_ = 1;
  bool little_endian_ = false;
  unsigned fill_ = 0;
  std::uint32_t unit_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t tag_start_ = 0;
  State state_ = State::Text;
  State resume_ = State::Text;
  unsigned mark_ = 0;
  std::string bang_;
  char quote_ = 0;
  char last_ = 0;
  int token_ = kNoName;
  int previous_token_ = kNoName;
  std::size_t attributes_ = 0;
  std::size_t namespaces_ = 0;
  std::size_t in_scope_ = 0;
  std::vector<std::size_t> scopes_;
  std::size_t depth_ = 0;
  std::size_t literal_equals_ = 0;
};

void silent(void*, xmlErrorPtr) {}

struct CtxtDeleter {
  void operator()(xmlParserCtxtPtr ctxt) const {
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
  }
};

}  // namespace

XmlScanEnd scan_xml_start_elements(ByteInput& input, const StartElementCallback& on_start_cb) {
  xmlSAXHandler sax{};
  xmlSAXVersion(&sax, 2);
  sax.startElementNs = on_start;
  sax.serror = silent;
  // No tree is built: only start elements are wanted, and a tree of a large buffer would cost
  // many times its size. The document and its internal subset are still kept, so declared
  // entities resolve and undeclared ones fail as for any other reader.
  sax.endElementNs = nullptr;
  sax.characters = nullptr;
  sax.ignorableWhitespace = nullptr;
  sax.cdataBlock = nullptr;
  sax.comment = nullptr;
  sax.processingInstruction = nullptr;
  sax.reference = nullptr;

  std::vector<char> block(1 << 16);
  MarkupLimits limits;
  std::size_t n = input.read(block.data(), block.size());
  std::size_t size = limits.admit(block.data(), n);
  // The first bytes go to the constructor so that the encoding is detected from them.
  const int head = static_cast<int>(std::min<std::size_t>(size, 4));
  std::unique_ptr<xmlParserCtxt, CtxtDeleter> ctxt(
      xmlCreatePushParserCtxt(&sax, nullptr, block.data(), head, nullptr));
  if (!ctxt) throw std::bad_alloc();
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ScanState state;
  state.ctxt = ctxt.get();
  state.callback = &on_start_cb;
  ctxt->_private = &state;

  const char* data = block.data() + head;
  size -= static_cast<std::size_t>(head);
  for (;;) {
    const bool last = n == 0;
    if (size > 0 || last) {
      xmlParseChunk(ctxt.get(), data, static_cast<int>(size), last ? 1 : 0);
    }
    if (state.error) std::rethrow_exception(state.error);
    if (state.stopped) return XmlScanEnd::Stopped;
    if (!ctxt->wellFormed) return XmlScanEnd::NotWellFormed;
    if (limits.over()) return XmlScanEnd::OverLimit;
    if (last) return XmlScanEnd::Finished;
    n = input.read(block.data(), block.size());
    data = block.data();
    size = limits.admit(data, n);
  }
}

}  // namespace varnu::probes
