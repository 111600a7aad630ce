#include "core/office/docx_stream.hpp"

#include <algorithm>
#include <charconv>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "core/office/docx.hpp"
#include "core/office/package.hpp"
#include "core/office/paragraph_walk.hpp"
#include "core/office/text_rules.hpp"
#include "core/text/utf8.hpp"
#include "core/xml/chars.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnu::office {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// What the serialiser can lengthen: a quote or '>' becomes an entity (at most 6 bytes), a
// character reference of a quote one byte longer, a non-ASCII character of an attribute in a
// document without a declared encoding a hexadecimal reference (at most three times its UTF-8
// bytes), and a newline follows the declaration and each node at the top (each at least four
// bytes long). The bytes' share, one byte at a time:
constexpr auto kCeilingExtra = [] {
  std::array<std::uint8_t, 256> t{};
  t['"'] = t['\''] = t['>'] = 5;
  t['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}();

// False where the document's encoding may take more room in UTF-8 than its bytes.
bool ceiling_holds(std::string_view xml) {
  const unsigned char first = xml.empty() ? 0 : static_cast<unsigned char>(xml[0]);
  if (first == 0x00 || first == 0xFE || first == 0xFF || (xml.size() > 1 && xml[1] == '\0')) return false;
  if (xml.substr(0, 5) == "<?xml") {
    const std::string_view declaration = xml.substr(0, xml.find("?>"));
    const std::size_t at = declaration.find("encoding");
    if (at != std::string_view::npos) {
      const std::size_t open = declaration.find_first_of("\"'", at);
      if (open == std::string_view::npos) return false;
      std::string name(declaration.substr(open + 1, 5));
      for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      if (name != "UTF-8" || declaration.size() <= open + 6 || declaration[open + 6] != declaration[open])
        return false;
    }
  }
  return true;
}

// The bound from the part's size and its bytes' share (kCeilingExtra summed over them).
std::uint64_t ceiling_of(std::uint64_t size, std::uint64_t extra) {
  return saturating_add(saturating_add(size, extra), size / 4 + 256);
}

}  // namespace

std::int64_t next_code_point(std::string_view s, std::size_t& at) {
  const utf8::Sequence q = utf8::sequence_at<utf8::Surrogates::kAccept>(s, at);
  at += q.length;
  return q.fault == utf8::Fault::kNone ? static_cast<std::int64_t>(q.code_point) : -1;
}

std::uint64_t escaped_upper_bytes(std::string_view text, bool attribute) {
  // What an ASCII character may take, looked up: most characters are plain ASCII that the
  // serialiser writes as they are.
  static constexpr auto kAscii = [](bool in_attribute) {
    std::array<std::uint8_t, 0x80> t{};
    for (auto& bytes : t) bytes = 1;
    t['&'] = t['\r'] = 5;
    t['<'] = t['>'] = 4;
    if (in_attribute) {
      t['"'] = 6;
      t['\t'] = t['\n'] = 5;
    }
    return t;
  };
  static constexpr auto kText = kAscii(false), kAttribute = kAscii(true);
  const auto& ascii = attribute ? kAttribute : kText;
  std::uint64_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      n += ascii[b];
      ++at;
      continue;
    }
    const std::int64_t cp = next_code_point(text, at);
    if (cp == '&' || cp == '\r') n += 5;
    else if (cp == '<' || cp == '>') n += 4;
    else if (attribute && cp == '"') n += 6;
    else if (attribute && (cp == '\t' || cp == '\n')) n += 5;
    else if (cp < 0 || cp >= 0x10000) n += 4;  // a broken sequence is written as a character reference at most
    else if (cp >= 0x800) n += 3;
    else if (cp >= 0x80) n += 2;
    else n += 1;
  }
  return n;
}

// Each byte's share (kCeilingExtra) summed, with room for the newlines.
std::uint64_t serialized_ceiling(std::string_view xml) {
  if (!ceiling_holds(xml)) return UINT64_MAX;
  std::uint64_t extra = 0;
  for (const char c : xml) extra += kCeilingExtra[static_cast<unsigned char>(c)];
  return ceiling_of(xml.size(), extra);
}

std::uint64_t docx_paragraph_growth(std::uint64_t removed, bool has_texts, std::uint64_t prefix,
                                    std::string_view replacement) {
  const auto separators = static_cast<std::uint64_t>(
      std::count_if(replacement.begin(), replacement.end(), [](char c) { return c == '\t' || c == '\n'; }));
  // A separator becomes an element and the text after it a new text element.
  const std::uint64_t structure = (has_texts ? 64 : 256) + 4 * prefix + separators * (48 + 3 * prefix);
  const std::uint64_t grown = escaped_upper_bytes(replacement, false) + structure;
  return grown > removed ? grown - removed : 0;
}

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;
// Well inside the parser's own depth limit, so that every part the pass takes the parser takes.
constexpr std::size_t kMaxDepth = 128;
// Names, texts and values past these go to the parser, whose limits then decide.
constexpr std::size_t kMaxName = 1000;
constexpr std::size_t kMaxRun = 1u << 20;
constexpr std::size_t kMaxAttributes = 256;
constexpr std::size_t kMaxBindings = 256;
constexpr std::size_t kCheckAhead = 16384;
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";

// Thrown inside the pass: the part takes the tree road.
struct TreeRoad {};
[[noreturn]] void give_up() { throw TreeRoad{}; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Names in ASCII (this pass leaves any other name to the tree road): bit 2 may start one, bit 1
// may follow.
constexpr auto kNameBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (char32_t c = 0; c < 0x80; ++c)
    t[c] = static_cast<std::uint8_t>((xml::is_name_start(c) ? 2 : 0) | (xml::is_name_char(c) ? 1 : 0));
  return t;
}();
bool name_start(char c) { return (kNameBytes[static_cast<unsigned char>(c)] & 2) != 0; }
bool name_char(char c) { return (kNameBytes[static_cast<unsigned char>(c)] & 1) != 0; }

// Every character of x[at, to) is one XML allows, in well-formed UTF-8, and kCeilingExtra of its
// bytes is added to `extra`. It stops at a character's end at or past `to` (it may read ahead);
// that place is returned, and the next call starts there.
std::size_t check_and_measure(std::string_view x, std::size_t at, std::size_t to, std::uint64_t& extra) {
#if defined(__SSE2__)
  // Sixteen printable ASCII bytes at a time, their quotes, '>' and '&' counted in byte-wide
  // counters summed before they can overflow; the first other byte goes to the byte loop.
  alignas(16) static constexpr std::uint8_t kLanes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), apostrophe = _mm_set1_epi8('\''),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&'), zero = _mm_setzero_si128();
  __m128i fives = zero, ones = zero;
  unsigned rounds = 0;
  const auto sum = [&](__m128i counts) {
    const __m128i s = _mm_sad_epu8(counts, zero);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
  };
  const auto flush = [&] {
    extra += 5 * sum(fives) + sum(ones);
    fives = ones = zero;
    rounds = 0;
  };
#endif
  while (at < to) {
#if defined(__SSE2__)
    if (at + 16 <= x.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.data() + at));
      // Signed: a byte past ASCII is below a space too.
      const auto odd = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, space)));
      const std::size_t plain = odd == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(odd));
      if (plain != 0) {
        const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLanes + 16 - plain));
        const __m128i five = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, apostrophe)),
                                          _mm_cmpeq_epi8(v, gt));
        fives = _mm_sub_epi8(fives, _mm_and_si128(five, keep));
        ones = _mm_sub_epi8(ones, _mm_and_si128(_mm_cmpeq_epi8(v, amp), keep));
        if (++rounds == 255) flush();
        at += plain;
      }
      if (odd == 0) continue;
    }
#endif
    const auto b = static_cast<unsigned char>(x[at]);
    if (b >= 0x20 && b < 0x80) {
      extra += kCeilingExtra[b];
      ++at;
      continue;
    }
    if (b < 0x80) {
      if (b != 0x9 && b != 0xA && b != 0xD) give_up();
      ++at;
      continue;
    }
    const std::size_t start = at;
    const std::int64_t cp = next_code_point(x, at);
    // Overlong forms decode to a value that fits fewer bytes.
    const std::size_t n = at - start;
    if (cp < 0 || !xml::is_char(static_cast<char32_t>(cp)) || (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) ||
        (n == 4 && cp < 0x10000))
      give_up();
    extra += 2 * n;
  }
#if defined(__SSE2__)
  flush();
#endif
  return at;
}

// A document type is the tree's to read; outside comments, instructions and character data the
// scan refuses one as markup it does not know.
bool names_document_type(std::string_view node) {
  return node.find("<!D") != std::string_view::npos || node.find("<!d") != std::string_view::npos;
}

// A reference at `at` ('&'), known to the parser without a document type; moves past it and
// appends what it stands for.
void reference(std::string_view x, std::size_t& at, std::string* out) {
  const std::size_t semi = x.find(';', at);
  if (semi == std::string_view::npos || semi - at > 12) give_up();
  const std::string_view body = x.substr(at + 1, semi - at - 1);
  char c = 0;
  if (body == "lt") c = '<';
  else if (body == "gt") c = '>';
  else if (body == "amp") c = '&';
  else if (body == "quot") c = '"';
  else if (body == "apos") c = '\'';
  if (c != 0) {
    if (out != nullptr) *out += c;
  } else {
    if (body.size() < 2 || body[0] != '#') give_up();
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) give_up();
    std::int64_t cp = 0;
    for (const char d : digits) {
      int v;
      if (d >= '0' && d <= '9') v = d - '0';
      else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
      else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
      else give_up();
      cp = cp * (hex ? 16 : 10) + v;
      if (cp > 0x10FFFF) give_up();
    }
    if (!xml::is_char(static_cast<char32_t>(cp))) give_up();
    if (out != nullptr) {
      const auto u = static_cast<std::uint32_t>(cp);
      if (u < 0x80) {
        *out += static_cast<char>(u);
      } else if (u < 0x800) {
        *out += static_cast<char>(0xC0 | (u >> 6));
        *out += static_cast<char>(0x80 | (u & 0x3F));
      } else if (u < 0x10000) {
        *out += static_cast<char>(0xE0 | (u >> 12));
        *out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (u & 0x3F));
      } else {
        *out += static_cast<char>(0xF0 | (u >> 18));
        *out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
  }
  at = semi + 1;
}

// Character data as the parser reports it: references replaced, line ends made line feeds.
void append_decoded(std::string_view raw, std::string& out) {
  for (std::size_t at = 0; at < raw.size();) {
    // A plain loop: find_first_of looks each byte up in its set by a call of its own.
    std::size_t plain = at;
    while (plain < raw.size() && raw[plain] != '&' && raw[plain] != '\r') ++plain;
    if (plain == raw.size()) plain = std::string_view::npos;
    if (plain != at) {
      out.append(raw.substr(at, plain == std::string_view::npos ? std::string_view::npos : plain - at));
      if (plain == std::string_view::npos) return;
      at = plain;
    }
    const char c = raw[at];
    if (c == '&') {
      reference(raw, at, &out);
    } else if (c == '\r') {
      out += '\n';
      at += at + 1 < raw.size() && raw[at + 1] == '\n' ? 2 : 1;
    } else {
      out += c;
      ++at;
    }
  }
}

// Text between markup: its references known, no "]]>" in it.
void check_text(std::string_view raw) {
  if (raw.size() > kMaxRun) give_up();
  if (raw.find("]]>") != std::string_view::npos) give_up();
  for (std::size_t at = raw.find('&'); at != std::string_view::npos; at = raw.find('&', at)) reference(raw, at, nullptr);
}

void escape_text(std::string_view text, std::string& out) {
  // A table: find_first_of looks each byte up in its set by a call of its own.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    t['&'] = t['<'] = t['>'] = t['\r'] = true;
    return t;
  }();
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!kSpecial[static_cast<unsigned char>(c)]) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&#13;"; break;
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

// A stretch of one of the pass's own buffers, by offset: the buffer may move as it grows.
struct Span {
  std::uint32_t at = 0, size = 0;
};

struct Node {
  enum class Kind : std::uint8_t { Element, Text, CData, Other } kind = Kind::Element;
  std::uint32_t parent = kNone, first = kNone, last = kNone, prev = kNone, next = kNone;
  std::size_t begin = 0, end = 0;       // the source bytes of the whole node
  std::size_t head_end = 0;             // element: where its start tag's last name or value ends
  std::size_t space_begin = 0, space_end = 0;  // the xml:space value, quotes excluded; equal when none
  bool has_space = false;
  std::string_view qname, local;
  bool paragraph = false;
  std::int64_t index = -1;  // a word paragraph's number in the part
  bool created = false;
  bool dirty = false;
  bool head_changed = false;
  // In the pass's node texts: a changed or created start tag without its end, a created
  // element's qualified name, a field mark's type or a simple field's instruction.
  Span head, name, field;
  Span chars;  // a created text node's characters, in the translations held
};

struct Attribute {
  std::string_view name;
  std::size_t value_begin, value_end;
};

struct Binding {
  std::string_view prefix, uri;
};

// What the reading road asks for and gets: paragraph units in document order, then the
// descriptions with their node numbers, whose ids wait for the paragraphs' count.
struct ReadRequest {
  std::string_view container;
  std::uint64_t max_text_unit_chars = 0;
  bool include_alt_text = false;
  std::vector<UnitRecord> units;
  std::vector<std::pair<std::uint64_t, std::string>> alt;
  // A paragraph past the length bound; reported only once the whole part is known well-formed,
  // as the tree road parses before it walks.
  bool too_long = false;
};

const ReinsertOptions kReadOptions{};
const Lookup kNoLookup = [](std::string_view, std::string&) { return false; };
const Poll kNoPoll = [] {};

// An attribute's value as the parser normalises it: references replaced, white space made
// spaces. A carriage return (whose pairing the parser settles) goes to the tree.
void append_attribute_value(std::string_view raw, std::string& out) {
  for (std::size_t at = 0; at < raw.size();) {
    const char c = raw[at];
    if (c == '&') {
      reference(raw, at, &out);
      continue;
    }
    if (c == '\r') give_up();
    out += c == '\t' || c == '\n' ? ' ' : c;
    ++at;
  }
}

class Pass {
 public:
  Pass(std::string_view x, std::string_view part, const Lookup& lookup, const ReinsertOptions& options,
       const Poll& poll)
      : x_(x), lookup_(lookup), options_(options), poll_(poll), prefix_("docx:" + docx_container(part) + ":p/"),
        part_(part) {}
  Pass(std::string_view x, std::string_view part, ReadRequest& request)
      : Pass(x, part, kNoLookup, kReadOptions, kNoPoll) {
    reading_ = &request;
  }

  StreamedPart run();
  // The reading road: the part's units as extract_docx_part gives them; false where the tree
  // must decide.
  bool read();

 private:
  // ---- the scan ----
  std::string_view name_at(std::size_t& at) const;
  std::size_t start_tag(std::size_t lt);
  std::size_t end_tag(std::size_t lt);
  std::string_view resolve(std::string_view prefix) const;

  // ---- one paragraph's nodes ----
  std::uint32_t add(Node n);
  void link_last(std::uint32_t parent, std::uint32_t n);
  void touch(std::uint32_t n);
  void unlink(std::uint32_t n);
  void insert_after(std::uint32_t anchor, std::uint32_t n);
  void insert_first(std::uint32_t parent, std::uint32_t n);
  std::uint32_t next_counted(std::uint32_t n, std::uint32_t root, bool enter) const;
  // The node list as the paragraph walk sees it.
  struct View {
    using Node = std::uint32_t;
    static constexpr Node kNone = varnu::office::kNone;
    const Pass& pass;
    Node next(Node n, Node root, bool enter) const { return pass.next_counted(n, root, enter); }
    bool element(Node n) const { return pass.nodes_[n].kind == varnu::office::Node::Kind::Element; }
    bool paragraph(Node n) const { return pass.nodes_[n].paragraph; }
    std::string_view local(Node n) const { return pass.nodes_[n].local; }
    Node parent(Node n) const { return pass.nodes_[n].parent; }
    void own_text(Node n, std::string& out) const { pass.own_text(n, out); }
    // The one attribute kept of a field mark or simple field (the only ones asked).
    std::string word_attribute(Node n, std::string_view) const {
      return std::string(pass.node_text(pass.nodes_[n].field));
    }
  };
  void own_text(std::uint32_t n, std::string& out) const;
  std::string paragraph_text(std::uint32_t p) const;
  struct Own {
    std::vector<std::uint32_t> texts, tabs, breaks;
  };
  // Fills `own` (emptied first).
  void own(std::uint32_t p, Own& own) const;
  std::uint32_t created(std::uint32_t like, const char* local);
  // `chars`: a stretch of the translations held, none to leave the element without text.
  void set_own_text(std::uint32_t t, Span chars);
  void preserve_space(std::uint32_t t);
  std::uint32_t reuse_or_new(std::vector<std::uint32_t>& pool, std::size_t& next, std::uint32_t like,
                             const char* local);
  // Writes the translation `text` (in the translations held) into the paragraph whose own
  // nodes `own_` holds.
  void replace(std::uint32_t p, Span text);
  void finish_paragraphs();
  void emit(std::uint32_t n, std::string& out) const;
  // The unit id of paragraph `p`, valid until the next call.
  const std::string& paragraph_id(std::uint32_t p);
  // The node list and its texts emptied for the next paragraph.
  void clear_group();

  // The node texts, the translations held (both per paragraph and its nested ones, their room
  // kept from one to the next, so that a paragraph costs no allocation once the first is done).
  Span keep(std::initializer_list<std::string_view> pieces);
  void extend(Span& span, std::string_view more);
  std::string_view node_text(Span span) const { return std::string_view(texts_).substr(span.at, span.size); }
  std::string_view held_text(Span span) const { return std::string_view(held_).substr(span.at, span.size); }
  std::string texts_, held_;
  std::string replacement_, id_, scratch_;
  std::vector<std::uint32_t> group_;
  std::vector<Span> found_;  // per paragraph of the group; `at` kNone where none was found
  Own own_;
  std::vector<Span> pieces_;
  std::string seps_;

  std::string_view x_;
  const Lookup& lookup_;
  const ReinsertOptions& options_;
  const Poll& poll_;
  std::string prefix_;
  std::string_view part_;

  std::vector<Binding> bindings_;
  struct Open {
    std::string_view qname;
    std::size_t bindings;
    std::uint32_t node;
    std::size_t head_end, content;  // where the start tag's last name or value ends; where it ends
  };
  // Elements with nothing between their start and end tags, which the serialiser writes as one
  // empty-element tag: (head end, end of the end tag), in document order.
  std::vector<std::pair<std::size_t, std::size_t>> empties_;
  void copy_source(std::size_t from, std::size_t to, std::string& out) const;
  // The bytes copy_source writes for [from, to).
  std::uint64_t copied_length(std::size_t from, std::size_t to) const;
  std::vector<Open> open_;
  std::vector<Attribute> attributes_;
  std::int64_t paragraphs_ = 0;
  bool root_done_ = false;
  ReadRequest* reading_ = nullptr;  // set: the pass reads units and writes nothing
  std::uint64_t counted_ = 0;       // elements, comments and instructions below the root so far

  // The declaration as the serialiser writes it again, and the end of the root; throws TreeRoad.
  std::size_t scan(std::string& declaration);
  void read_paragraphs(const std::vector<std::uint32_t>& paragraphs);
  void alt_text(std::uint64_t node_index);

  // The characters are checked, and measured for the bound, a stretch ahead of the scan, so
  // that the part is read once and whatever the scan decodes is known well-formed.
  void check_to(std::size_t to) {
    if (to > checked_)
      checked_ = check_and_measure(x_, checked_, std::max(to, std::min(x_.size(), checked_ + kCheckAhead)), extra_);
  }
  std::size_t checked_ = 0;
  std::uint64_t extra_ = 0;  // kCeilingExtra summed over the bytes up to checked_

  std::vector<Node> nodes_;  // the paragraph being read, its root first; empty outside one
  std::uint64_t grown_ = 0;
  // What the rewritten paragraphs take in out_, and what the same stretches copied would take.
  std::uint64_t emitted_ = 0, untouched_ = 0;
  std::size_t copied_ = 0;  // source bytes up to here are in out_ already, or replaced
  std::string out_;
  StreamedPart result_;
};

std::string_view Pass::name_at(std::size_t& at) const {
  const std::size_t start = at;
  if (at >= x_.size() || !name_start(x_[at])) give_up();
  bool colon = false;
  while (at < x_.size()) {
    const char c = x_[at];
    if (name_char(c)) {
      ++at;
    } else if (c == ':' && !colon && at + 1 < x_.size() && name_start(x_[at + 1])) {
      colon = true;
      ++at;
    } else {
      break;
    }
  }
  if (at - start > kMaxName) give_up();
  return x_.substr(start, at - start);
}

std::string_view Pass::resolve(std::string_view prefix) const {
  if (prefix == "xml") return kXmlNs;
  for (auto b = bindings_.rbegin(); b != bindings_.rend(); ++b)
    if (b->prefix == prefix) return b->uri;
  if (!prefix.empty()) give_up();  // unbound
  return {};
}

std::uint32_t Pass::add(Node n) {
  nodes_.push_back(std::move(n));
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void Pass::link_last(std::uint32_t parent, std::uint32_t n) {
  Node& p = nodes_[parent];
  nodes_[n].parent = parent;
  nodes_[n].prev = p.last;
  nodes_[n].next = kNone;
  if (p.last != kNone) nodes_[p.last].next = n;
  else p.first = n;
  p.last = n;
}

std::size_t Pass::start_tag(std::size_t lt) {
  std::size_t at = lt + 1;
  const std::string_view qname = name_at(at);
  attributes_.clear();
  std::size_t head_end = at;
  bool empty = false;
  while (true) {
    const std::size_t before = at;
    while (at < x_.size() && is_space(x_[at])) ++at;
    if (at >= x_.size()) give_up();
    if (x_[at] == '>') {
      ++at;
      break;
    }
    if (x_[at] == '/') {
      if (at + 1 >= x_.size() || x_[at + 1] != '>') give_up();
      at += 2;
      empty = true;
      break;
    }
    if (at == before || attributes_.size() >= kMaxAttributes) give_up();
    const std::string_view name = name_at(at);
    while (at < x_.size() && is_space(x_[at])) ++at;
    if (at >= x_.size() || x_[at] != '=') give_up();
    ++at;
    while (at < x_.size() && is_space(x_[at])) ++at;
    if (at >= x_.size() || (x_[at] != '"' && x_[at] != '\'')) give_up();
    const std::size_t close = x_.find(x_[at], at + 1);
    if (close == std::string_view::npos || close - at > kMaxRun) give_up();
    const std::string_view value = x_.substr(at + 1, close - at - 1);
    if (value.find('<') != std::string_view::npos) give_up();
    for (std::size_t r = value.find('&'); r != std::string_view::npos; r = value.find('&', r)) reference(value, r, nullptr);
    for (const Attribute& a : attributes_)
      if (a.name == name) give_up();
    attributes_.push_back({name, at + 1, close});
    at = close + 1;
    head_end = at;
  }
  if (open_.size() >= kMaxDepth) give_up();

  const std::size_t scope = bindings_.size();
  for (const Attribute& a : attributes_) {
    const bool default_ns = a.name == "xmlns";
    if (!default_ns && a.name.substr(0, 6) != "xmlns:") continue;
    const std::string_view uri = x_.substr(a.value_begin, a.value_end - a.value_begin);
    const std::string_view prefix = default_ns ? std::string_view() : a.name.substr(6);
    if (uri.find('&') != std::string_view::npos || uri == kXmlNs || uri == kXmlnsNs) give_up();
    if (!default_ns && (uri.empty() || prefix == "xml" || prefix == "xmlns")) give_up();
    if (bindings_.size() >= kMaxBindings) give_up();
    bindings_.push_back({prefix, uri});
  }
  const auto split = [](std::string_view q) {
    const std::size_t colon = q.find(':');
    return colon == std::string_view::npos ? std::pair<std::string_view, std::string_view>({}, q)
                                           : std::pair(q.substr(0, colon), q.substr(colon + 1));
  };
  const auto [prefix, local] = split(qname);
  if (prefix == "xmlns") give_up();
  const bool paragraph = resolve(prefix) == kWordNs && local == "p";
  // Attributes in namespaces: bound, and no two of the same name in the same one.
  Node n;
  for (std::size_t i = 0; i < attributes_.size(); ++i) {
    const Attribute& a = attributes_[i];
    if (a.name == "xmlns" || a.name.substr(0, 6) == "xmlns:") continue;
    const auto [ap, al] = split(a.name);
    if (ap.empty()) {
      // Descriptions and titles are units of their own, counted over the whole part.
      if (reading_ == nullptr && options_.switches.alt_text && (al == "descr" || al == "title")) give_up();
      continue;
    }
    const std::string_view uri = resolve(ap);
    for (std::size_t j = 0; j < i; ++j) {
      const auto [bp, bl] = split(attributes_[j].name);
      if (!bp.empty() && bp != "xmlns" && bl == al && resolve(bp) == uri) give_up();
    }
    if (a.name == "xml:space") {
      n.has_space = true;
      n.space_begin = a.value_begin;
      n.space_end = a.value_end;
    }
  }

  if (root_done_) give_up();
  check_to(at);
  const std::uint64_t node_index = counted_++;
  if (reading_ != nullptr && reading_->include_alt_text) alt_text(node_index);
  const bool reading = !nodes_.empty();
  // A field's mark and a simple field keep the one attribute the paragraph walk asks for.
  Span field;
  if (reading && (local == "fldChar" || local == "fldSimple") && resolve(prefix) == kWordNs) {
    const std::string_view wanted = local == "fldChar" ? "fldCharType" : "instr";
    field.at = static_cast<std::uint32_t>(texts_.size());
    for (const Attribute& a : attributes_) {
      const auto [ap, al] = split(a.name);
      if (al == wanted && !ap.empty() && ap != "xmlns" && resolve(ap) == kWordNs)
        append_attribute_value(x_.substr(a.value_begin, a.value_end - a.value_begin), texts_);
    }
    field.size = static_cast<std::uint32_t>(texts_.size() - field.at);
  }
  std::uint32_t id = kNone;
  if (reading || paragraph) {
    n.kind = Node::Kind::Element;
    n.begin = lt;
    n.end = at;
    n.head_end = head_end;
    n.qname = qname;
    n.local = local;
    n.paragraph = paragraph;
    n.field = field;
    if (paragraph) n.index = paragraphs_++;
    id = add(std::move(n));
    if (reading) link_last(open_.back().node, id);
  }
  if (empty) {
    bindings_.resize(scope);
    if (open_.empty()) root_done_ = true;
    if (id == 0) finish_paragraphs();
    return at;
  }
  open_.push_back({qname, scope, id, head_end, at});
  return at;
}

std::size_t Pass::end_tag(std::size_t lt) {
  std::size_t at = lt + 2;
  const std::string_view qname = name_at(at);
  while (at < x_.size() && is_space(x_[at])) ++at;
  if (at >= x_.size() || x_[at] != '>') give_up();
  ++at;
  if (open_.empty() || open_.back().qname != qname) give_up();
  check_to(at);
  const Open closed = open_.back();
  open_.pop_back();
  if (closed.content == lt && reading_ == nullptr) empties_.emplace_back(closed.head_end, at);
  bindings_.resize(closed.bindings);
  if (open_.empty()) root_done_ = true;
  if (closed.node != kNone) {
    nodes_[closed.node].end = at;
    if (closed.node == 0) finish_paragraphs();
  }
  return at;
}

std::uint64_t Pass::copied_length(std::size_t from, std::size_t to) const {
  std::uint64_t n = to - from;
  auto e = std::lower_bound(empties_.begin(), empties_.end(), std::pair<std::size_t, std::size_t>(from, 0));
  for (; e != empties_.end() && e->second <= to; ++e) n -= (e->second - e->first) - 2;
  return n;
}

void Pass::copy_source(std::size_t from, std::size_t to, std::string& out) const {
  auto e = std::lower_bound(empties_.begin(), empties_.end(), std::pair<std::size_t, std::size_t>(from, 0));
  for (; e != empties_.end() && e->second <= to; ++e) {
    out.append(x_.substr(from, e->first - from));
    out += "/>";
    from = e->second;
  }
  out.append(x_.substr(from, to - from));
}

void Pass::touch(std::uint32_t n) {
  for (; n != kNone && !nodes_[n].dirty; n = nodes_[n].parent) nodes_[n].dirty = true;
}

void Pass::unlink(std::uint32_t n) {
  Node& node = nodes_[n];
  if (node.parent == kNone) return;
  Node& p = nodes_[node.parent];
  if (node.prev != kNone) nodes_[node.prev].next = node.next;
  else p.first = node.next;
  if (node.next != kNone) nodes_[node.next].prev = node.prev;
  else p.last = node.prev;
  touch(node.parent);
  node.parent = node.prev = node.next = kNone;
}

void Pass::insert_after(std::uint32_t anchor, std::uint32_t n) {
  unlink(n);
  const std::uint32_t parent = nodes_[anchor].parent;
  const std::uint32_t next = nodes_[anchor].next;
  nodes_[n].parent = parent;
  nodes_[n].prev = anchor;
  nodes_[n].next = next;
  nodes_[anchor].next = n;
  if (next != kNone) nodes_[next].prev = n;
  else nodes_[parent].last = n;
  touch(parent);
}

void Pass::insert_first(std::uint32_t parent, std::uint32_t n) {
  const std::uint32_t first = nodes_[parent].first;
  if (first == kNone) {
    link_last(parent, n);
  } else {
    nodes_[n].parent = parent;
    nodes_[n].prev = kNone;
    nodes_[n].next = first;
    nodes_[first].prev = n;
    nodes_[parent].first = n;
  }
  touch(parent);
}

// The tree walk's next counted node (elements, comments, instructions) below `root`.
std::uint32_t Pass::next_counted(std::uint32_t n, std::uint32_t root, bool enter) const {
  while (true) {
    const Node& node = nodes_[n];
    if (enter && node.kind == Node::Kind::Element && node.first != kNone) {
      n = node.first;
    } else {
      while (n != root && nodes_[n].next == kNone) n = nodes_[n].parent;
      if (n == root) return kNone;
      n = nodes_[n].next;
    }
    enter = true;
    const Node::Kind k = nodes_[n].kind;
    if (k == Node::Kind::Element || k == Node::Kind::Other) return n;
    enter = false;
  }
}

void Pass::own_text(std::uint32_t n, std::string& out) const {
  for (std::uint32_t c = nodes_[n].first; c != kNone; c = nodes_[c].next) {
    const Node& child = nodes_[c];
    if (child.kind == Node::Kind::Text) {
      if (child.created) out += held_text(child.chars);
      else append_decoded(x_.substr(child.begin, child.end - child.begin), out);
    } else if (child.kind == Node::Kind::CData) {
      // Line ends are made line feeds here too.
      const std::string_view raw = x_.substr(child.begin + 9, child.end - child.begin - 12);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') out += raw[i];
        else if (i + 1 >= raw.size() || raw[i + 1] != '\n') out += '\n';
      }
    } else {
      return;
    }
  }
}

std::string Pass::paragraph_text(std::uint32_t p) const { return own_paragraph_text(View{*this}, p); }

void Pass::own(std::uint32_t p, Own& own) const {
  own.texts.clear();
  own.tabs.clear();
  own.breaks.clear();
  for_each_own(View{*this}, p, [&](std::uint32_t n, OwnKind kind) {
    // Only empty tabs and breaks are moved or dropped, as the tree rewriter does.
    if (kind == OwnKind::Text) own.texts.push_back(n);
    else if (nodes_[n].first == kNone) (kind == OwnKind::Tab ? own.tabs : own.breaks).push_back(n);
  });
}

Span Pass::keep(std::initializer_list<std::string_view> pieces) {
  Span span{static_cast<std::uint32_t>(texts_.size()), 0};
  for (const std::string_view piece : pieces) texts_.append(piece);
  span.size = static_cast<std::uint32_t>(texts_.size() - span.at);
  return span;
}

void Pass::extend(Span& span, std::string_view more) {
  if (span.at + span.size != texts_.size()) {
    // Moved to the end first; reserved, so that the copy reads from where it writes to.
    texts_.reserve(texts_.size() + span.size + more.size());
    const std::uint32_t at = static_cast<std::uint32_t>(texts_.size());
    texts_.append(texts_.data() + span.at, span.size);
    span.at = at;
  }
  texts_.append(more);
  span.size += static_cast<std::uint32_t>(more.size());
}

// A new element in the paragraph's namespace, under the paragraph's prefix.
std::uint32_t Pass::created(std::uint32_t like, const char* local) {
  Node n;
  n.created = true;
  n.dirty = true;
  const std::string_view q = nodes_[like].qname;
  const std::size_t colon = q.find(':');
  // The start tag so far; the qualified name after its '<', for the end tag.
  n.head = keep({"<", colon != std::string_view::npos ? q.substr(0, colon + 1) : std::string_view(), local});
  n.name = {n.head.at + 1, n.head.size - 1};
  const std::uint32_t id = add(std::move(n));
  nodes_[id].local = local;
  return id;
}

void Pass::set_own_text(std::uint32_t t, Span chars) {
  std::uint32_t c = nodes_[t].first;
  while (c != kNone && (nodes_[c].kind == Node::Kind::Text || nodes_[c].kind == Node::Kind::CData)) {
    const std::uint32_t next = nodes_[c].next;
    unlink(c);
    c = next;
  }
  touch(t);
  if (chars.size == 0) return;
  Node n;
  n.kind = Node::Kind::Text;
  n.created = true;
  n.dirty = true;
  n.chars = chars;
  insert_first(t, add(std::move(n)));
}

void Pass::preserve_space(std::uint32_t t) {
  Node& n = nodes_[t];
  if (n.created) {
    if (n.head_changed) return;
    extend(n.head, " xml:space=\"preserve\"");
    n.head_changed = true;
    return;
  }
  if (n.head_changed) return;
  if (n.has_space) {
    if (x_.substr(n.space_begin, n.space_end - n.space_begin) == "preserve") return;
    n.head = keep({x_.substr(n.begin, n.space_begin - n.begin), "preserve",
                   x_.substr(n.space_end, n.head_end - n.space_end)});
  } else {
    n.head = keep({x_.substr(n.begin, n.head_end - n.begin), " xml:space=\"preserve\""});
  }
  n.head_changed = true;
  touch(t);
}

std::uint32_t Pass::reuse_or_new(std::vector<std::uint32_t>& pool, std::size_t& next, std::uint32_t like,
                                 const char* local) {
  if (next < pool.size()) {
    const std::uint32_t n = pool[next++];
    unlink(n);
    return n;
  }
  return created(like, local);
}

// The tree rewriter's steps, one for one: the translation into the paragraph's own text
// elements in order, tabs and line feeds as tab and break elements between them (its own reused
// in order), own texts left over emptied, own tabs and breaks left over dropped.
void Pass::replace(std::uint32_t p, Span translation) {
  Own& own_nodes = own_;
  std::vector<Span>& pieces = pieces_;
  std::string& seps = seps_;
  pieces.clear();
  seps.clear();
  const std::string_view text = held_text(translation);
  std::uint32_t start = 0;
  for (std::uint32_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\t' || text[i] == '\n') {
      pieces.push_back({translation.at + start, i - start});
      if (i < text.size()) seps += text[i];
      start = i + 1;
    }
  }
  std::uint32_t anchor;
  if (own_nodes.texts.empty()) {
    const std::uint32_t run = created(p, "r");
    link_last(p, run);
    touch(p);
    anchor = created(p, "t");
    set_own_text(anchor, pieces[0]);
    preserve_space(anchor);
    link_last(run, anchor);
  } else {
    anchor = own_nodes.texts[0];
    set_own_text(anchor, pieces[0]);
    preserve_space(anchor);
  }
  std::size_t next_text = 1, next_tab = 0, next_break = 0;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const bool tab = seps[i - 1] == '\t';
    const std::uint32_t sep =
        tab ? reuse_or_new(own_nodes.tabs, next_tab, p, "tab") : reuse_or_new(own_nodes.breaks, next_break, p, "br");
    insert_after(anchor, sep);
    anchor = sep;
    if (pieces[i].size == 0) continue;
    const std::uint32_t t = reuse_or_new(own_nodes.texts, next_text, p, "t");
    set_own_text(t, pieces[i]);
    preserve_space(t);
    insert_after(anchor, t);
    anchor = t;
  }
  for (; next_text < own_nodes.texts.size(); ++next_text) set_own_text(own_nodes.texts[next_text], Span{});
  for (; next_tab < own_nodes.tabs.size(); ++next_tab) unlink(own_nodes.tabs[next_tab]);
  for (; next_break < own_nodes.breaks.size(); ++next_break) unlink(own_nodes.breaks[next_break]);
}

// What the serialiser writes for a changed node; an untouched one is its source bytes. The
// depth is bounded by the scan.
void Pass::emit(std::uint32_t n, std::string& out) const {
  const Node& node = nodes_[n];
  if (!node.dirty) {
    copy_source(node.begin, node.end, out);
    return;
  }
  if (node.kind == Node::Kind::Text) {
    escape_text(held_text(node.chars), out);
    return;
  }
  if (node.created || node.head_changed) out += node_text(node.head);
  else out.append(x_.substr(node.begin, node.head_end - node.begin));
  if (node.first == kNone) {
    out += "/>";
    return;
  }
  out += '>';
  for (std::uint32_t c = node.first; c != kNone; c = nodes_[c].next) emit(c, out);
  out += "</";
  if (node.created) out += node_text(node.name);
  else out.append(node.qname);
  out += '>';
}

const std::string& Pass::paragraph_id(std::uint32_t p) {
  id_.assign(prefix_);
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, nodes_[p].index);
  (void)ec;
  id_.append(digits, end);
  return id_;
}

void Pass::clear_group() {
  nodes_.clear();
  texts_.clear();
  held_.clear();
}

void Pass::finish_paragraphs() {
  // Every paragraph of this one (itself first) in document order: the node list's order.
  std::vector<std::uint32_t>& paragraphs = group_;
  paragraphs.clear();
  for (std::uint32_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].paragraph) paragraphs.push_back(i);
  if (reading_ != nullptr) {
    read_paragraphs(paragraphs);
    clear_group();
    return;
  }
  if (nodes_[0].index % 256 == 0) poll_();
  // Looked up and measured on the untouched nodes, as the estimate reads the untouched tree.
  found_.assign(paragraphs.size(), Span{kNone, 0});
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    const std::uint32_t p = paragraphs[i];
    if (!lookup_(paragraph_id(p), replacement_)) continue;
    own(p, own_);
    std::uint64_t removed = 0;
    for (const std::uint32_t t : own_.texts) {
      scratch_.clear();
      own_text(t, scratch_);
      removed += scratch_.size();
    }
    const std::string_view q = nodes_[p].qname;
    const std::size_t colon = q.find(':');
    const std::uint64_t prefix = colon == std::string_view::npos ? 0 : colon + 1;
    grown_ = saturating_add(grown_, docx_paragraph_growth(removed, !own_.texts.empty(), prefix, replacement_));
    if (held_.size() + replacement_.size() > UINT32_MAX) give_up();
    found_[i] = {static_cast<std::uint32_t>(held_.size()), static_cast<std::uint32_t>(replacement_.size())};
    held_ += replacement_;
  }
  bool changed = false;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (found_[i].at != kNone) {
      result_.taken.push_back(paragraph_id(paragraphs[i]));
      // A lone paragraph's own nodes are those the estimate read: nothing has changed them.
      if (paragraphs.size() != 1) own(paragraphs[i], own_);
      replace(paragraphs[i], found_[i]);
      changed = true;
      continue;
    }
    if (options_.missing == MissingPolicy::Preserve || !result_.refusal.empty()) continue;
    const std::string source = paragraph_text(paragraphs[i]);
    if (source.empty() || is_blank(source)) continue;
    const std::string& id = paragraph_id(paragraphs[i]);
    if (options_.missing == MissingPolicy::Error) result_.refusal = "Missing translation for " + id;
    else result_.warnings.push_back({"office.missing_translation", "Missing translation for " + id, id,
                                     std::string(part_)});
  }
  if (changed) {
    copy_source(copied_, nodes_[0].begin, out_);
    const std::size_t before = out_.size();
    emit(0, out_);
    emitted_ += out_.size() - before;
    untouched_ += copied_length(nodes_[0].begin, nodes_[0].end);
    copied_ = nodes_[0].end;
  }
  clear_group();
}

void Pass::read_paragraphs(const std::vector<std::uint32_t>& paragraphs) {
  ReadRequest& r = *reading_;
  for (const std::uint32_t p : paragraphs) {
    if (r.too_long) return;
    r.too_long = !add_paragraph_unit(paragraph_text(p), r.container, static_cast<std::uint64_t>(nodes_[p].index),
                                     r.max_text_unit_chars, r.units);
  }
}

void Pass::alt_text(std::uint64_t node_index) {
  const Attribute* descr = nullptr;
  const Attribute* title = nullptr;
  for (const Attribute& a : attributes_) {
    if (a.name == "descr") descr = &a;
    else if (a.name == "title") title = &a;
  }
  const auto value = [&](const Attribute& a, std::string& out) {
    append_attribute_value(x_.substr(a.value_begin, a.value_end - a.value_begin), out);
  };
  std::string text;
  if (descr != nullptr) value(*descr, text);
  if (text.empty()) {
    if (title == nullptr) return;
    value(*title, text);
  }
  reading_->alt.emplace_back(node_index, std::move(text));
}

bool Pass::read() {
  try {
    std::string declaration;
    scan(declaration);
    return true;
  } catch (const TreeRoad&) {
    return false;
  }
}

std::size_t Pass::scan(std::string& declaration) {
  // The declaration, as the serialiser writes it again.
  std::size_t at = 0;
  declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"";
  if (x_.substr(0, 5) == "<?xml" && x_.size() > 5 && is_space(x_[5])) {
    const std::size_t close = x_.find("?>");
    if (close == std::string_view::npos) give_up();
    const std::string_view inside = x_.substr(5, close - 5);
    std::size_t i = 0;
    int step = 0;
    while (true) {
      const std::size_t before = i;
      while (i < inside.size() && is_space(inside[i])) ++i;
      if (i == inside.size()) break;
      if (i == before) give_up();
      const std::size_t eq = inside.find('=', i);
      if (eq == std::string_view::npos) give_up();
      std::string_view key = inside.substr(i, eq - i);
      while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
      i = eq + 1;
      while (i < inside.size() && is_space(inside[i])) ++i;
      if (i >= inside.size() || (inside[i] != '"' && inside[i] != '\'')) give_up();
      const std::size_t q = inside.find(inside[i], i + 1);
      if (q == std::string_view::npos) give_up();
      std::string value(inside.substr(i + 1, q - i - 1));
      i = q + 1;
      if (key == "version" && step == 0 && value == "1.0") {
        step = 1;
      } else if (key == "encoding" && step == 1) {
        for (char& c : value) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        if (value != "UTF-8") give_up();
        step = 2;
      } else if (key == "standalone" && (step == 1 || step == 2) && (value == "yes" || value == "no")) {
        declaration += " standalone=\"" + value + "\"";
        step = 3;
      } else {
        give_up();
      }
    }
    if (step == 0) give_up();
    at = close + 2;
  } else if (x_.substr(0, 2) == "<?") {
    give_up();
  }
  declaration += "?>\n";
  while (at < x_.size() && is_space(x_[at])) ++at;
  if (at >= x_.size() || x_[at] != '<' || at + 1 >= x_.size() || !name_start(x_[at + 1])) give_up();
  copied_ = at;
  for (std::uint32_t step = 1; !root_done_; ++step) {
    if (step % 4096 == 0) poll_();
    const std::size_t lt = x_.find('<', at);
    if (lt == std::string_view::npos) give_up();
    if (lt > at) {
      const std::string_view raw = x_.substr(at, lt - at);
      check_text(raw);
      if (!nodes_.empty()) {
        Node t;
        t.kind = Node::Kind::Text;
        t.begin = at;
        t.end = lt;
        link_last(open_.back().node, add(std::move(t)));
      }
    }
    // Most markup is a start or end tag: the byte after '<' tells them from the rest.
    const char second = lt + 1 < x_.size() ? x_[lt + 1] : '\0';
    if (second == '/') {
      at = end_tag(lt);
      continue;
    }
    std::size_t end;
    Node::Kind kind;
    if (second == '!' && x_.compare(lt, 4, "<!--") == 0) {
      const std::size_t close = x_.find("--", lt + 4);
      if (close == std::string_view::npos || x_.compare(close, 3, "-->") != 0) give_up();
      end = close + 3;
      kind = Node::Kind::Other;
    } else if (second == '!' && x_.compare(lt, 9, "<![CDATA[") == 0) {
      const std::size_t close = x_.find("]]>", lt + 9);
      if (close == std::string_view::npos) give_up();
      end = close + 3;
      kind = Node::Kind::CData;
    } else if (second == '?') {
      std::size_t i = lt + 2;
      const std::string_view target = name_at(i);
      if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
        give_up();
      const std::size_t close = x_.find("?>", i);
      if (close == std::string_view::npos || (close != i && !is_space(x_[i]))) give_up();
      end = close + 2;
      kind = Node::Kind::Other;
    } else if (second == '!') {
      give_up();
    } else {
      at = start_tag(lt);
      continue;
    }
    if (end - lt > kMaxRun || names_document_type(x_.substr(lt, end - lt))) give_up();
    if (kind == Node::Kind::Other) ++counted_;
    if (!nodes_.empty()) {
      Node o;
      o.kind = kind;
      o.begin = lt;
      o.end = end;
      link_last(open_.back().node, add(std::move(o)));
    }
    at = end;
  }
  for (std::size_t i = at; i < x_.size(); ++i)
    if (!is_space(x_[i])) give_up();
  check_to(x_.size());
  return at;
}

StreamedPart Pass::run() {
  try {
    std::string declaration;
    const std::size_t root_end = scan(declaration);
    // The estimate the tree road makes: while it settles the bound, the road holds.
    const std::uint64_t limit = options_.limits.max_unit_bytes;
    if (!result_.taken.empty()) {
      // serialized_ceiling, from the measure the scan took.
      const bool holds = ceiling_holds(x_);
      const std::uint64_t ceiling = holds ? ceiling_of(x_.size(), extra_) : UINT64_MAX;
      if (ceiling > limit || saturating_add(ceiling, grown_) > limit) {
        if (!holds) give_up();
        // Where the bound does not settle it, the tree road measures the untouched part as the
        // serialiser writes it, and refuses the part past the limit with that measure. This pass
        // writes whatever it copies as the serialiser does: the same measure is its output with
        // the rewritten paragraphs copied instead.
        const std::uint64_t untouched =
            declaration.size() + out_.size() + copied_length(copied_, root_end) + 1 - emitted_ + untouched_;
        if (saturating_add(untouched, grown_) > limit) give_up();
      }
    }
    if (!result_.refusal.empty()) {
      result_.outcome = StreamedPart::Outcome::Unchanged;
      return std::move(result_);
    }
    if (result_.taken.empty()) {
      result_.outcome = StreamedPart::Outcome::Unchanged;
      return std::move(result_);
    }
    std::string bytes = std::move(declaration);
    bytes.reserve(bytes.size() + out_.size() + (root_end - copied_) + 1);
    bytes += out_;
    copy_source(copied_, root_end, bytes);
    // The serialiser ends the document with a line feed after the root, whatever followed it.
    bytes += '\n';
    if (bytes.size() > limit) give_up();
    result_.bytes = std::move(bytes);
    result_.outcome = StreamedPart::Outcome::Rewritten;
    return std::move(result_);
  } catch (const TreeRoad&) {
    return StreamedPart{};
  }
}

}  // namespace

bool scan_docx_part(std::string_view xml, std::string_view part, std::uint64_t max_text_unit_chars,
                    bool include_alt_text, std::vector<UnitRecord>& out) {
  if (xml.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const std::string container = docx_container(part);
  ReadRequest request;
  request.container = container;
  request.max_text_unit_chars = max_text_unit_chars;
  request.include_alt_text = include_alt_text;
  Pass pass(xml, part, request);
  if (!pass.read()) return false;
  if (request.too_long) throw_text_unit_too_long();
  const std::uint64_t offset = request.units.size();
  for (auto& [index, text] : request.alt)
    add_alt_unit(std::move(text), "docx", container, offset + index, request.units);
  out = std::move(request.units);
  return true;
}

std::vector<UnitRecord> read_docx_part(Package& package, std::string_view part, std::uint64_t max_text_unit_chars,
                                       bool include_alt_text, XmlDoc* tree) {
  const std::string data = package.read_part(part);
  std::vector<UnitRecord> units;
  if (scan_docx_part(data, part, max_text_unit_chars, include_alt_text, units)) return units;
  XmlDoc doc = parse_part(data, part);
  units = extract_docx_part(xmlDocGetRootElement(doc.get()), part, max_text_unit_chars, include_alt_text);
  if (tree != nullptr) *tree = std::move(doc);
  return units;
}

StreamedPart stream_docx_part(std::string_view xml, std::string_view part, const Lookup& lookup,
                              const ReinsertOptions& options, const Poll& poll) {
  if (xml.size() > static_cast<std::size_t>(INT32_MAX)) return {};
  Pass pass(xml, part, lookup, options, poll);
  return pass.run();
}

}  // namespace varnu::office
