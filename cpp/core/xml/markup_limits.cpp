#include "core/xml/markup_limits.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnu::xml {

namespace {

// HTML names are cut by the parser after this many characters; the rest of a longer name is
// read as the name of a further attribute.
constexpr std::size_t kHtmlNameLength = 100;
// Readings of one page followed at the same time before the page is refused.
constexpr std::size_t kMaxReadings = 16;
// Longest XML declaration, and longest value of a meta element's encoding attributes, looked into.
constexpr std::size_t kDeclarationCapture = 512;
constexpr std::size_t kMetaValueCapture = 1024;
// An HTML comment's "--!" before a closing '>'.
constexpr unsigned kBangAfterDashes = 1000;

bool blank(unsigned char c) { return c <= ' ' && (std::uint64_t{0x100002600} >> c & 1) != 0; }
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
// The characters of an HTML tag or attribute name, and those that may start one.
bool html_name_start(unsigned char c) { return ascii_letter(c) || c == '_' || c == ':' || c == '.'; }
bool html_name_char(unsigned char c) { return html_name_start(c) || ascii_digit(c) || c == '-'; }
// The ASCII characters of an XML name, which the parser's names (instruction targets, the
// document type's name) start with or are made of.
bool xml_name_start(unsigned char c) { return ascii_letter(c) || c == '_' || c == ':'; }
bool xml_name_char(unsigned char c) { return xml_name_start(c) || ascii_digit(c) || c == '.' || c == '-'; }
bool control(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (equals_ignoring_case(text.substr(i, word.size()), word)) return i;
  return std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool digits_after(std::string_view text, std::string_view prefix) {
  if (!starts_with(text, prefix) || text.size() == prefix.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return ascii_digit(static_cast<unsigned char>(c)); });
}

enum class Declared { Follows, ShiftJis, DoubleByte, Unsupported };

// What the parser does with an encoding a document declares, as far as the scan is concerned:
// it goes on reading bytes whose markup characters are ASCII (or the 16-bit units already
// detected), or it would read the rest in a way the scan cannot follow. Names are compared by
// their letters and digits alone, as the converters look them up; anything unknown is refused.
Declared classify(std::string_view declared, unsigned width, bool little_endian, MarkupSyntax syntax) {
  std::string n;
  for (char ch : declared) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_letter(c) || ascii_digit(c)) n += static_cast<char>(upper(c));
  }
  if (n.empty()) return Declared::Follows;  // no name: nothing to switch to
  const bool xml = syntax == MarkupSyntax::Xml;
  if (width == 2) {
    if (n == "UTF8") return Declared::Follows;  // kept as the 16-bit reading
    if (n == "UTF16") return xml || little_endian ? Declared::Follows : Declared::Unsupported;
    if (n == "UTF16LE") return little_endian ? Declared::Follows : Declared::Unsupported;
    if (n == "UTF16BE") return little_endian ? Declared::Unsupported : Declared::Follows;
    return Declared::Unsupported;
  }
  if (width == 4) {
    // A 32-bit document keeps its reading under any of its own names.
    static const char* const kUcs4[] = {"UTF8",   "UCS4",   "ISO10646UCS4", "UTF32",
                                        "UCS4LE", "UCS4BE", "UTF32LE",      "UTF32BE"};
    for (const char* name : kUcs4)
      if (n == name) return Declared::Follows;
    return xml && n == "UTF16" ? Declared::Follows : Declared::Unsupported;
  }
  static const char* const kFollows[] = {
      "UTF8", "USASCII", "ASCII", "ISO646US", "ANSIX341968", "TIS620", "VISCII", "MACINTOSH", "MAC", "MACROMAN",
      "KOI8R", "KOI8U", "KOI8RU", "KOI8T", "EUCJP", "EUCKR", "EUCCN", "EUCTW", "EUCJISX0213", "GB2312", "CP874",
      "WINDOWS874", "CP437", "IBM437", "CP850", "IBM850", "CP852", "IBM852", "CP855", "IBM855", "CP857", "IBM857",
      "CP860", "IBM860", "CP861", "IBM861", "CP862", "IBM862", "CP863", "IBM863", "CP864", "IBM864", "CP865", "IBM865",
      "CP866", "IBM866", "CP869", "IBM869",
      // A document of 8-bit units labelled UTF-16 is refused by the parser itself.
      "UTF16"};
  for (const char* name : kFollows)
    if (n == name) return Declared::Follows;
  if (digits_after(n, "ISO8859") || digits_after(n, "LATIN")) return Declared::Follows;
  if ((starts_with(n, "WINDOWS125") && n.size() == 11 && ascii_digit(static_cast<unsigned char>(n[10]))) ||
      (starts_with(n, "CP125") && n.size() == 6 && ascii_digit(static_cast<unsigned char>(n[5]))))
    return Declared::Follows;
  // Double-byte encodings whose second bytes may look like ASCII punctuation.
  static const char* const kShiftJis[] = {"SHIFTJIS", "SJIS", "MSKANJI", "CP932", "WINDOWS31J", "SHIFTJISX0213"};
  for (const char* name : kShiftJis)
    if (n == name) return Declared::ShiftJis;
  static const char* const kDoubleByte[] = {"BIG5", "BIG5HKSCS", "CP950", "GBK", "CP936", "GB18030", "CP949", "UHC"};
  for (const char* name : kDoubleByte)
    if (n == name) return Declared::DoubleByte;
  return Declared::Unsupported;
}

bool lead_byte(int double_byte, unsigned char c) {
  if (double_byte == 1) return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
  return c >= 0x81 && c <= 0xFE;
}

// An encoding name fit for a message: printable ASCII, not too long.
std::string shown(std::string_view name) {
  std::string out;
  for (char ch : name.substr(0, 64)) {
    const auto c = static_cast<unsigned char>(ch);
    out += c >= 0x20 && c < 0x7F ? ch : '?';
  }
  return out;
}

// The start of a name, lower-cased: enough to tell the few names the scan looks for.
struct ShortName {
  char text[16];
  std::uint8_t size = 0;
  void clear() { size = 0; }
  void assign(std::string_view v) {
    size = static_cast<std::uint8_t>(std::min(v.size(), sizeof text));
    std::memcpy(text, v.data(), size);
  }
  void add(unsigned char c) {
    if (size < sizeof text) text[size++] = static_cast<char>(lower(c));
  }
  std::string_view view() const { return std::string_view(text, size); }
  bool operator==(std::string_view v) const { return view() == v; }
};

}  // namespace

struct MarkupLimits::Machine {
  enum State : std::uint8_t {
    Text,
    Open,
    // XML
    XBang,
    XComment,
    XPi,
    XCData,
    XEndTag,
    XStartTag,
    XDoctype,
    XDtdOpen,
    XDtdBang,
    // HTML
    HEndOpen,
    HEndName,
    HEndRest,
    HBang,
    HComment,
    HPiOpen,
    HPi,
    HTagName,
    HBetween,
    HSlash,
    HBogus,
    HAttrName,
    HAfterName,
    HAfterEq,
    HQuoted,
    HUnquoted,
    HRaw,
    HDtStart,
    HDtName,
    HDtAfterName,
    HDtKeyword,
    HDtAfterKeyword,
    HDtLiteral,
    HDtBetween,
    HDtRest,
  };
  // How far an XML attribute name has matched "xmlns:".
  static constexpr int kNoName = -1;
  static constexpr int kOtherName = -2;
  static constexpr int kXmlns = 5;
  static constexpr int kXmlnsColon = 6;

  State state = Text;
  State resume = Text;  // where an XML comment or instruction returns to
  unsigned mark = 0;    // dashes, question marks or brackets seen before a closing '>'
  std::string bang;     // the characters after "<!" while it is not known what follows
  unsigned char quote = 0;
  unsigned char last = 0;
  bool trail = false;  // the next byte completes a double-byte character
  std::uint64_t lines = 0;
  std::uint64_t construct_start = 0;
  std::uint64_t construct_line = 1;
  // XML
  int token = kNoName;
  int previous_token = kNoName;
  std::size_t attributes = 0;
  std::size_t namespaces = 0;
  std::size_t in_scope = 0;
  std::size_t open_elements = 0;
  // (open elements outside it, declarations) of each open element that declares namespaces
  std::vector<std::pair<std::size_t, std::size_t>> scopes;
  std::size_t depth = 0;
  std::size_t doctype_weight = 0;
  bool capture = false;  // the instruction is the XML declaration
  std::string captured;
  // HTML
  ShortName name;  // of the tag
  std::size_t name_length = 0;
  ShortName attribute;
  std::size_t attribute_length = 0;
  int value_kind = 0;  // 0 another attribute, else one of the meta element's below
  std::string value;
  bool value_overflow = false;
  bool meta = false;
  std::vector<std::pair<int, std::string>> meta_values;  // (kind, value), "\x01" for too long
  std::string raw;                                       // "script" or "style" while inside its raw text
  std::size_t raw_match = 0;
  bool raw_exit = false;
  std::string keyword;
  bool public_id = false;
  int literal = 0;

  enum : int { kCharset = 1, kContent = 2, kHttpEquiv = 3 };

  bool clean() const { return state == Text || (state == HRaw && raw_match == 0); }
  void reset_tag() {
    attributes = 0;
    namespaces = 0;
    name.clear();
    name_length = 0;
    attribute.clear();
    attribute_length = 0;
    value_kind = 0;
    value.clear();
    value_overflow = false;
    meta = false;
    meta_values.clear();
  }
  void open(std::uint64_t at) {
    state = Open;
    construct_start = at;
    construct_line = lines + 1;
  }
};

MarkupLimits::MarkupLimits(MarkupSyntax syntax, MarkupLimitValues limits) : syntax_(syntax), limits_(limits) {
  machines_.emplace_back();
}
MarkupLimits::~MarkupLimits() = default;
MarkupLimits::MarkupLimits(MarkupLimits&&) noexcept = default;
MarkupLimits& MarkupLimits::operator=(MarkupLimits&&) noexcept = default;

std::string MarkupLimits::message(std::string_view label) const {
  return std::string(label) + " cannot be read: line " + std::to_string(line_) + ": " + reason_;
}

void MarkupLimits::check(const char* data, std::size_t n) {
  admit(data, n);
  if (over()) throw MarkupLimitExceeded(line_, reason_);
}

std::size_t MarkupLimits::admit(const char* data, std::size_t n) {
  if (over()) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const std::uint64_t block_start = offset_;
  if (!started_) {
    // The encoding is told from the first four bytes, as the parser tells it.
    const std::size_t take = std::min<std::size_t>(4 - head_.size(), n);
    head_.append(data, take);
    if (head_.size() < 4) {
      offset_ += n;
      return n;
    }
    const std::string head = std::move(head_);
    head_.clear();
    offset_ = 0;
    start(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    if (!over()) scan_block(reinterpret_cast<const unsigned char*>(head.data()), head.size());
    bytes += take;
    n -= take;
    data += take;
  }
  if (!over()) scan_block(bytes, n);
  if (!over()) return static_cast<std::size_t>(offset_ - block_start);
  return stop_at_ > block_start ? static_cast<std::size_t>(stop_at_ - block_start) : 0;
}

void MarkupLimits::start(const unsigned char* b, std::size_t n) {
  started_ = true;
  auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned>(b[i]) : 0x100u; };
  const unsigned b0 = at(0), b1 = at(1), b2 = at(2), b3 = at(3);
  // libxml2's own detection, in its order.
  if (b0 == 0 && b1 == 0 && b2 == 0 && b3 == 0x3C) {
    width_ = 4;
  } else if (b0 == 0x3C && b1 == 0 && b2 == 0 && b3 == 0) {
    width_ = 4;
    little_endian_ = true;
  } else if ((b0 == 0 && b1 == 0 && b2 == 0x3C && b3 == 0) || (b0 == 0 && b1 == 0x3C && b2 == 0 && b3 == 0)) {
    trip_at(1, 0, "a UCS-4 document in an unusual byte order is not supported");
  } else if (b0 == 0x4C && b1 == 0x6F && b2 == 0xA7 && b3 == 0x94) {
    // EBCDIC puts the markup characters elsewhere.
    trip_at(1, 0, "an EBCDIC document is not supported");
  } else if (b0 == 0x3C && b1 == 0 && b2 == 0x3F && b3 == 0) {
    width_ = 2;
    little_endian_ = true;
  } else if (b0 == 0 && b1 == 0x3C && b2 == 0 && b3 == 0x3F) {
    width_ = 2;
  } else if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) {
    declaration_at_ = 3;
  } else if (b0 == 0xFE && b1 == 0xFF) {
    width_ = 2;
    declaration_at_ = 2;
  } else if (b0 == 0xFF && b1 == 0xFE) {
    width_ = 2;
    little_endian_ = true;
    declaration_at_ = 2;
  }
}

void MarkupLimits::scan_block(const unsigned char* data, std::size_t n) {
  if (width_ == 1) {
    std::size_t i = 0;
    while (i < n && !over()) {
      if (machines_.size() == 1) {
        Machine& m = machines_.front();
        // Text, tags and end tags, nearly all of a document, go through a loop of their own.
        if (syntax_ == MarkupSyntax::Xml &&
            (m.state == Machine::Text || m.state == Machine::Open || m.state == Machine::XStartTag ||
             m.state == Machine::XEndTag)) {
          i = static_cast<std::size_t>(scan_xml(m, data, data + i, data + n) - data);
          continue;
        }
        if (m.state >= Machine::HTagName && m.state <= Machine::HUnquoted) {
          i = static_cast<std::size_t>(scan_html_tag(m, data, data + i, data + n) - data);
          continue;
        }
        // One reading: text, values, comments and names, most of a document, are passed over
        // to the next byte that matters.
        const unsigned char* stop = skip(m, data + i, data + n);
        if (stop != data + i) {
          m.lines += static_cast<std::uint64_t>(std::count(data + i, stop, '\n'));
          m.trail = false;
          if (m.state == Machine::XStartTag && m.quote == 0) m.last = stop[-1];
          i = static_cast<std::size_t>(stop - data);
          if (i == n) break;
        }
        step(m, data[i], offset_ + i);
        ++i;
        if (!forks_.empty()) {
          for (auto& f : forks_) machines_.push_back(std::move(f));
          forks_.clear();
        }
        continue;
      }
      // Several readings go through the bytes together, and fold into one where they agree.
      for (std::size_t k = 0; k < machines_.size() && !over(); ++k) step(machines_[k], data[i], offset_ + i);
      ++i;
      for (auto& f : forks_) machines_.push_back(std::move(f));
      forks_.clear();
      merge();
    }
    offset_ += n;
    return;
  }
  // 16- and 32-bit units, a unit split between blocks carried to the next.
  units_.clear();
  std::size_t i = 0;
  std::uint64_t first = offset_;
  if (!carry_.empty()) {
    first = offset_ - carry_.size();
    while (carry_.size() < width_ && i < n) carry_ += static_cast<char>(data[i++]);
    if (carry_.size() < width_) {
      offset_ += n;
      return;
    }
    std::uint32_t v = 0;
    for (char c : carry_) v = v << 8 | static_cast<unsigned char>(c);
    units_.push_back(v);
    carry_.clear();
  }
  for (; i + width_ <= n; i += width_) {
    std::uint32_t v = 0;
    for (unsigned k = 0; k < width_; ++k) v = v << 8 | data[i + k];
    units_.push_back(v);
  }
  carry_.assign(reinterpret_cast<const char*>(data + i), n - i);
  for (std::uint32_t& v : units_) {
    if (!little_endian_) continue;
    v = width_ == 2 ? ((v & 0xFF) << 8) | (v >> 8)
                    : ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
  }
  for (std::size_t u = 0; u < units_.size() && !over(); ++u) {
    const std::uint32_t v = units_[u];
    const unsigned char c = v < 0x80 ? static_cast<unsigned char>(v) : 0x80;
    const std::uint64_t at = first + u * width_;
    for (std::size_t k = 0; k < machines_.size() && !over(); ++k) step(machines_[k], c, at);
    for (auto& f : forks_) machines_.push_back(std::move(f));
    forks_.clear();
    if (machines_.size() > 1) merge();
  }
  offset_ += n;
}

namespace {

const unsigned char* find(const unsigned char* b, const unsigned char* e, unsigned char c) {
  const void* at = std::memchr(b, c, static_cast<std::size_t>(e - b));
  return at == nullptr ? e : static_cast<const unsigned char*>(at);
}

// Where the bytes that may matter lie in a window of up to 64 bytes, a bit for each byte: the
// scan moves from one of them to the next instead of looking at every byte.
struct Window {
  static constexpr std::size_t kSize = 64;
  std::uint64_t open = 0;     // '<'
  std::uint64_t close = 0;    // '>'
  std::uint64_t quote = 0;    // '"' and '\''
  std::uint64_t equals = 0;   // '='
  std::uint64_t x = 0;        // 'x', which every namespace declaration's name starts with

  // The window at `p`, holding `n` (at most kSize) bytes.
  Window(const unsigned char* p, std::size_t n) {
    if (n < kSize) {
      // A short window is read from a copy filled out with a byte that matters nowhere.
      unsigned char padded[kSize];
      std::memset(padded, 'a', kSize);
      std::memcpy(padded, p, n);
      fill(padded);
    } else {
      fill(p);
    }
  }

 private:
#if defined(__SSE2__)
  static std::uint64_t mask(__m128i v, unsigned k) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(v))) << (16 * k);
  }
  void fill(const unsigned char* p) {
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), dq = _mm_set1_epi8('"'),
                  sq = _mm_set1_epi8('\''), eq = _mm_set1_epi8('='), ex = _mm_set1_epi8('x');
    for (unsigned k = 0; k < kSize / 16; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      open |= mask(_mm_cmpeq_epi8(v, lt), k);
      close |= mask(_mm_cmpeq_epi8(v, gt), k);
      quote |= mask(_mm_or_si128(_mm_cmpeq_epi8(v, dq), _mm_cmpeq_epi8(v, sq)), k);
      equals |= mask(_mm_cmpeq_epi8(v, eq), k);
      x |= mask(_mm_cmpeq_epi8(v, ex), k);
    }
  }
#else
  void fill(const unsigned char* p) {
    for (unsigned k = 0; k < kSize; ++k) {
      const std::uint64_t bit = std::uint64_t{1} << k;
      switch (p[k]) {
        case '<': open |= bit; break;
        case '>': close |= bit; break;
        case '"': case '\'': quote |= bit; break;
        case '=': equals |= bit; break;
        case 'x': x |= bit; break;
        default: break;
      }
    }
  }
#endif
};

unsigned lowest(std::uint64_t bits) { return static_cast<unsigned>(std::countr_zero(bits)); }

std::uint64_t newlines(const unsigned char* b, const unsigned char* e) {
  std::uint64_t n = 0;
#if defined(__SSE2__)
  // 64 bytes at a time, in byte-wide counters summed before they can overflow.
  const __m128i nl = _mm_set1_epi8('\n');
  const auto at = [&](int k) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k)), nl);
  };
  while (e - b >= 64) {
    __m128i counts = _mm_setzero_si128();
    for (int k = 0; k < 63 && e - b >= 64; ++k, b += 64)
      counts = _mm_sub_epi8(counts, _mm_add_epi8(_mm_add_epi8(at(0), at(1)), _mm_add_epi8(at(2), at(3))));
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  return n + static_cast<std::uint64_t>(std::count(b, e, '\n'));
}

// Bytes that end an HTML run that is no name: a blank, '>' and '/', and NUL; and the bytes of
// a name.
struct HtmlRunStops {
  bool bogus[256] = {};
  bool unquoted[256] = {};
  bool name[256] = {};
  HtmlRunStops() {
    for (unsigned char c : {' ', '\t', '\n', '\r', '>', '\0'}) bogus[c] = unquoted[c] = true;
    bogus[static_cast<unsigned char>('/')] = true;
    for (unsigned c = 0; c < 256; ++c) name[c] = html_name_char(static_cast<unsigned char>(c));
  }
};

const unsigned char* find_stop(const unsigned char* b, const unsigned char* e, const bool* stops) {
  while (b != e && !stops[*b]) ++b;
  return b;
}

}  // namespace

void MarkupLimits::begin_xml_start_tag(Machine& m, unsigned char c) {
  m.state = Machine::XStartTag;
  m.attributes = 0;
  m.namespaces = 0;
  m.quote = 0;
  m.last = c;
  m.token = Machine::kNoName;
  m.previous_token = Machine::kNoName;
  step_xml_start_tag(m, c);
}

void MarkupLimits::end_xml_end_tag(Machine& m) {
  m.state = Machine::Text;
  if (m.open_elements == 0) return;
  --m.open_elements;
  if (!m.scopes.empty() && m.scopes.back().first == m.open_elements) {
    m.in_scope -= m.scopes.back().second;
    m.scopes.pop_back();
  }
}

namespace {

// A name is followed only as far as it matters: how much of "xmlns:" it has matched.
int name_token(int token, const unsigned char* p, const unsigned char* e) {
  static constexpr std::string_view kPrefix = "xmlns:";
  using M = MarkupLimits::Machine;
  if (token == M::kNoName) token = 0;
  for (; p != e && token >= 0 && token < M::kXmlnsColon; ++p)
    token = static_cast<unsigned char>(kPrefix[static_cast<std::size_t>(token)]) == *p ? token + 1 : M::kOtherName;
  return token;
}

// Whether an attribute of this name declares a namespace: "xmlns" or "xmlns:" and a prefix.
bool xmlns_name(const unsigned char* name, const unsigned char* end) {
  return name_token(MarkupLimits::Machine::kNoName, name, end) == MarkupLimits::Machine::kXmlnsColon ||
         (end - name == 5 && name_token(MarkupLimits::Machine::kNoName, name, end) == MarkupLimits::Machine::kXmlns);
}

}  // namespace

void MarkupLimits::close_xml_value(Machine& m) {
  m.last = m.quote;
  m.quote = 0;
  m.token = Machine::kNoName;
  m.previous_token = Machine::kNoName;
}

void MarkupLimits::count_xml_attribute(Machine& m, bool declares_namespace) {
  if (declares_namespace) ++m.namespaces;
  if (++m.attributes > limits_.attributes_per_tag)
    return trip(m, "a start tag has more than " + std::to_string(limits_.attributes_per_tag) + " attributes");
  if (m.in_scope + m.namespaces > limits_.namespaces_in_scope)
    return trip(m, "more than " + std::to_string(limits_.namespaces_in_scope) + " namespace declarations are in scope");
  m.token = Machine::kNoName;
  m.previous_token = Machine::kNoName;
  m.last = '=';
}

void MarkupLimits::end_xml_start_tag(Machine& m, bool empty) {
  if (!empty) {
    if (m.namespaces != 0) m.scopes.emplace_back(m.open_elements, m.namespaces);
    ++m.open_elements;
    m.in_scope += m.namespaces;
  }
  m.state = Machine::Text;
}

inline void MarkupLimits::step_xml_start_tag(Machine& m, unsigned char c) {
  if (m.quote != 0) {
    if (c == m.quote) close_xml_value(m);
    return;
  }
  switch (c) {
    case '"':
    case '\'':
      m.quote = c;
      return;
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      if (m.token != Machine::kNoName) m.previous_token = m.token;
      m.token = Machine::kNoName;
      return;
    case '=': {
      const int name = m.token == Machine::kNoName ? m.previous_token : m.token;
      return count_xml_attribute(m, name == Machine::kXmlns || name == Machine::kXmlnsColon);
    }
    case '>':
      return end_xml_start_tag(m, m.last == '/');
    default:
      m.last = c;
      m.token = name_token(m.token, &c, &c + 1);
      return;
  }
}

// Text, start tags and end tags of a single XML reading: the bytes are taken a window at a
// time, and within a window the scan jumps from one byte that matters to the next. In a start
// tag those are the quotes, '=' and '>': the name before an '=' and the byte before a '>' are
// looked up backwards, within the bytes since the last value or '=' (the tag's "segment").
const unsigned char* MarkupLimits::scan_xml(Machine& m, const unsigned char* block, const unsigned char* p,
                                            const unsigned char* e) {
  // In a double-byte encoding no byte that matters here is the second byte of a character.
  m.trail = false;
  // Lines are counted only where they are needed: from here, where `m.lines` holds.
  const unsigned char* const first = p;
  const std::uint64_t first_offset = offset_ + static_cast<std::uint64_t>(p - block);
  const auto settle_line = [&] {
    if (m.state != Machine::Text && m.construct_start >= first_offset)
      m.construct_line = m.lines + newlines(first, first + (m.construct_start - first_offset)) + 1;
  };
  // In a start tag: where its segment starts, and whether the tag's state there is the one
  // after a value or '=' (otherwise it is the state `m` holds, carried from the block before).
  const unsigned char* segment = p;
  bool reset = false;
  // Hands the reading back at `q` with its state complete.
  const auto leave = [&](const unsigned char* q) {
    settle_line();
    m.lines += newlines(first, q);
    if (m.state == Machine::XStartTag && m.quote == 0) {
      if (reset) {
        m.token = Machine::kNoName;
        m.previous_token = Machine::kNoName;
        m.last = '=';
      }
      // Blanks and names only: no byte here counts.
      for (const unsigned char* b = segment; b < q; ++b) step_xml_start_tag(m, *b);
    }
    return q;
  };
  for (const unsigned char* w = p; w < e; w += Window::kSize) {
    const std::size_t size = std::min<std::size_t>(Window::kSize, static_cast<std::size_t>(e - w));
    const unsigned char* const end = w + size;
    const Window bits(w, size);
    // The window's bits from `q` on (`q` is inside the window).
    const auto ahead = [&](std::uint64_t mask, const unsigned char* q) { return mask >> (q - w) << (q - w); };
    // An end tag ends at its first '>'.
    const auto close_end_tag = [&] {
      const std::uint64_t next = ahead(bits.close, p);
      if (next == 0) {
        p = end;
        return;
      }
      p = w + lowest(next) + 1;
      end_xml_end_tag(m);
    };
    while (p < end) {
      switch (m.state) {
        case Machine::Text: {
          const std::uint64_t next = ahead(bits.open, p);
          if (next == 0) {
            p = end;
            break;
          }
          p = w + lowest(next);
          m.state = Machine::Open;
          m.construct_start = offset_ + static_cast<std::uint64_t>(p - block);
          if (++p == end) break;
          [[fallthrough]];
        }
        case Machine::Open: {
          const unsigned char c = *p;
          if (c == '!' || c == '?') {
            // Comments, instructions, CDATA and the document type are followed byte by byte.
            leave(p);
            step_xml(m, c, offset_ + static_cast<std::uint64_t>(p - block));
            return p + 1;
          }
          if (c == '/') {
            m.state = Machine::XEndTag;
            if (++p != end) close_end_tag();
            break;
          }
          // The tag's first byte is read as any other of its bytes, from the state before it.
          m.state = Machine::XStartTag;
          m.attributes = 0;
          m.namespaces = 0;
          m.quote = 0;
          segment = p;
          reset = true;
          [[fallthrough]];
        }
        case Machine::XStartTag:
          for (;;) {
            if (m.quote != 0) {
              std::uint64_t next = ahead(bits.quote, p);
              while (next != 0 && w[lowest(next)] != m.quote) next &= next - 1;
              if (next == 0) {
                p = end;
                break;
              }
              p = w + lowest(next) + 1;
              m.quote = 0;
              segment = p;
              reset = true;
              if (p == end) break;
            }
            const std::uint64_t next = ahead(bits.quote | bits.equals | bits.close, p);
            if (next == 0) {
              p = end;
              break;
            }
            const unsigned char* const x = w + lowest(next);
            const unsigned char c = *x;
            p = x + 1;
            if (!reset) {
              // The segment began in the block before: followed byte by byte from the state carried.
              settle_line();  // a limit may be passed here
              for (const unsigned char* b = segment; b < x; ++b) step_xml_start_tag(m, *b);
              step_xml_start_tag(m, c);
              if (over()) return leave(p);
              segment = p;
              reset = true;
            } else if (c == '=') {
              // The name the value belongs to is the last one before the '='; only one with an
              // 'x' in it can declare a namespace.
              bool declares = false;
              if (segment < w || ahead(bits.x, segment) != ahead(bits.x, x)) {
                const unsigned char* name_end = x;
                while (name_end > segment && blank(name_end[-1])) --name_end;
                const unsigned char* name = name_end;
                while (name > segment && !blank(name[-1])) --name;
                declares = xmlns_name(name, name_end);
              }
              if (declares || m.attributes >= limits_.attributes_per_tag) settle_line();
              count_xml_attribute(m, declares);
              if (over()) return leave(p);
              segment = p;
            } else if (c == '>') {
              const unsigned char* last = x;
              while (last > segment && blank(last[-1])) --last;
              end_xml_start_tag(m, last > segment && last[-1] == '/');
              break;
            } else {
              m.quote = c;
            }
            if (m.state != Machine::XStartTag || p == end) break;
          }
          break;
        case Machine::XEndTag:
          close_end_tag();
          break;
        default:
          return leave(p);
      }
    }
  }
  return leave(e);
}

const unsigned char* MarkupLimits::scan_html_tag(Machine& m, const unsigned char* block, const unsigned char* p,
                                                 const unsigned char* e) {
  static const HtmlRunStops html_run;
  while (p < e && m.state >= Machine::HTagName && m.state <= Machine::HUnquoted && !over()) {
    const unsigned char* q = p;
    if (m.state == Machine::HQuoted && m.value_kind == 0) {
      q = find(p, find(p, e, m.quote), 0);
      m.lines += static_cast<std::uint64_t>(std::count(p, q, '\n'));
    } else if (m.state == Machine::HUnquoted && m.value_kind == 0) {
      q = find_stop(p, e, html_run.unquoted);
    } else if (m.state == Machine::HBogus) {
      q = find_stop(p, e, html_run.bogus);
    } else if (m.state == Machine::HTagName || m.state == Machine::HAttrName) {
      // A name's characters, up to where the parser cuts it.
      const bool tag = m.state == Machine::HTagName;
      std::size_t& length = tag ? m.name_length : m.attribute_length;
      ShortName& name = tag ? m.name : m.attribute;
      for (; q != e && length < kHtmlNameLength && html_run.name[*q]; ++q) {
        ++length;
        name.add(*q);
      }
    }
    p = q;
    if (p == e) break;
    const unsigned char c = *p;
    const std::uint64_t at = offset_ + static_cast<std::uint64_t>(p - block);
    ++p;
    if (c == '\n') ++m.lines;
    if (c == 0)
      step_html(m, c, at);
    else
      step_html_tag(m, c, at);
  }
  return p;
}

// Where the next byte that can change the state of reading `m` is, from `b` on (`b` itself when
// every byte counts, `e` when none of them does).
const unsigned char* MarkupLimits::skip(const Machine& m, const unsigned char* b, const unsigned char* e) const {
  static const HtmlRunStops html_run;
  switch (m.state) {
    case Machine::Text:
      return find(b, e, '<');
    case Machine::HRaw:
      return m.raw_match == 0 ? find(b, e, '<') : b;
    case Machine::HQuoted: {
      if (m.value_kind != 0) return b;
      const unsigned char* end = find(b, e, m.quote);
      return find(b, end, 0);  // a NUL ends an HTML value
    }
    case Machine::XEndTag:
    case Machine::HPi:
      return find(b, e, '>');
    case Machine::HEndName:
      // The name of an end tag that ends no raw text is not looked at: its end, cut or not,
      // is read as the rest of the tag.
      if (m.raw_exit) return b;
      while (b != e && html_run.name[*b]) ++b;
      return b;
    case Machine::HEndRest:
      return find(b, find(b, e, '>'), 0);
    case Machine::XComment:
    case Machine::HComment:
      return m.mark == 0 ? find(b, e, '-') : b;
    case Machine::XPi:
      return m.mark == 0 && !m.capture ? find(b, e, '?') : b;
    case Machine::XCData:
      // In a double-byte encoding ']' may be the second byte of a character.
      return m.mark == 0 && double_byte_ == 0 ? find(b, e, ']') : b;
    case Machine::HBogus:
      return find_stop(b, e, html_run.bogus);
    case Machine::HUnquoted:
      return m.value_kind == 0 ? find_stop(b, e, html_run.unquoted) : b;
    default:
      return b;
  }
}

void MarkupLimits::merge() {
  // Readings that are back between constructs read the rest alike: one of them stays.
  for (std::size_t a = 0; a < machines_.size(); ++a) {
    if (!machines_[a].clean()) continue;
    for (std::size_t b = machines_.size(); b-- > a + 1;) {
      if (machines_[b].clean() && machines_[b].state == machines_[a].state && machines_[b].raw == machines_[a].raw)
        machines_.erase(machines_.begin() + static_cast<std::ptrdiff_t>(b));
    }
  }
  if (machines_.size() > kMaxReadings)
    trip_at(machines_.front().lines + 1, offset_, "the page's markup can be read in too many ways to check");
}

void MarkupLimits::fork(const Machine& m, int state) {
  Machine copy = m;
  copy.state = static_cast<Machine::State>(state);
  copy.reset_tag();
  copy.raw_match = 0;
  copy.raw_exit = false;
  if (copy.state != Machine::HRaw) copy.raw.clear();
  forks_.push_back(std::move(copy));
}

std::uint64_t MarkupLimits::settled() const {
  if (!started_) return offset_;
  // Raw script text is no place to stop either: the parser, handed the rest later, may take an
  // end tag at its start for the end of the script, depending on where it stopped before.
  std::uint64_t out = offset_;
  for (const Machine& m : machines_)
    if (m.state != Machine::Text) out = std::min(out, m.construct_start);
  return out;
}

void MarkupLimits::handed_over() {
  const std::size_t count = machines_.size();
  for (std::size_t k = 0; k < count; ++k) {
    const Machine& m = machines_[k];
    if (m.state == Machine::Text) continue;
    // The parser meets the end of its input inside the construct and gives it up, or ends
    // the script at the next end tag: what follows is read as content.
    fork(m, Machine::Text);
    // An end tag of the script cut here is taken for text, and the script goes on to the
    // next one.
    if (m.state == Machine::HRaw && m.raw_match > 0) fork(m, Machine::HRaw);
  }
  for (auto& f : forks_) machines_.push_back(std::move(f));
  forks_.clear();
  merge();
}

void MarkupLimits::trip(const Machine& m, std::string reason) {
  trip_at(m.construct_line, m.construct_start, std::move(reason));
}

void MarkupLimits::trip_at(std::uint64_t line, std::uint64_t at, std::string reason) {
  if (over()) return;
  reason_ = std::move(reason);
  line_ = line;
  stop_at_ = at;
}

void MarkupLimits::check_encoding(std::string_view name, std::uint64_t line, std::uint64_t at) {
  switch (classify(name, width_, little_endian_, syntax_)) {
    case Declared::Follows:
      return;
    case Declared::ShiftJis:
      double_byte_ = 1;
      return;
    case Declared::DoubleByte:
      double_byte_ = 2;
      return;
    case Declared::Unsupported:
      trip_at(line, at, "the encoding '" + shown(name) + "' is not supported");
      return;
  }
}

void MarkupLimits::step(Machine& m, unsigned char c, std::uint64_t at) {
  if (c == '\n') ++m.lines;
  if (syntax_ == MarkupSyntax::Html) return step_html(m, c, at);
  if (double_byte_ != 0 && width_ == 1) {
    // The second byte of a double-byte character is no markup, whatever it looks like.
    if (m.trail) {
      m.trail = false;
      c = 0x80;
    } else if (lead_byte(double_byte_, c)) {
      m.trail = true;
    }
  }
  step_xml(m, c, at);
}

// --- XML --------------------------------------------------------------------------------------

void MarkupLimits::step_xml(Machine& m, unsigned char c, std::uint64_t at) {
  switch (m.state) {
    case Machine::Text:
      if (c == '<') m.open(at);
      return;
    case Machine::Open:
      if (c == '!') {
        m.state = Machine::XBang;
        m.bang.clear();
      } else if (c == '?') {
        m.state = Machine::XPi;
        m.resume = Machine::Text;
        m.mark = 0;
        // Only an instruction that opens the document can be its declaration.
        m.capture = m.construct_start == declaration_at_;
        m.captured.clear();
      } else if (c == '/') {
        m.state = Machine::XEndTag;
      } else {
        begin_xml_start_tag(m, c);
      }
      return;
    case Machine::XBang:
      m.bang += static_cast<char>(c);
      if (m.bang == "--") {
        m.state = Machine::XComment;
        m.resume = Machine::Text;
        m.mark = 0;
      } else if (m.bang == "[CDATA[") {
        m.state = Machine::XCData;
        m.mark = 0;
      } else if (m.bang.size() >= 7 || (m.bang[0] != '-' && m.bang[0] != '[')) {
        // DOCTYPE, or a declaration the parser refuses: followed as a document type.
        m.state = Machine::XDoctype;
        m.quote = 0;
        m.depth = 0;
        step_xml_doctype(m, c);
      }
      return;
    case Machine::XComment:
      if (c == '>' && m.mark >= 2) {
        m.state = m.resume;
      } else {
        m.mark = c == '-' ? m.mark + 1 : 0;
      }
      return;
    case Machine::XPi:
      if (m.capture && m.captured.size() <= kDeclarationCapture) m.captured += static_cast<char>(c);
      if (c == '>' && m.mark == 1) {
        m.state = m.resume;
        if (m.capture) end_declaration(m);
      } else {
        m.mark = c == '?' ? 1 : 0;
      }
      return;
    case Machine::XCData:
      if (c == '>' && m.mark >= 2) {
        m.state = Machine::Text;
      } else {
        m.mark = c == ']' ? m.mark + 1 : 0;
      }
      return;
    case Machine::XEndTag:
      if (c == '>') end_xml_end_tag(m);
      return;
    case Machine::XStartTag:
      step_xml_start_tag(m, c);
      return;
    case Machine::XDoctype:
      step_xml_doctype(m, c);
      return;
    case Machine::XDtdOpen:
      if (c == '!') {
        m.state = Machine::XDtdBang;
      } else if (c == '?') {
        m.state = Machine::XPi;
        m.resume = Machine::XDoctype;
        m.mark = 0;
        m.capture = false;
      } else {
        m.state = Machine::XDoctype;
        step_xml_doctype(m, c);
      }
      return;
    case Machine::XDtdBang:
      if (c == '-') {
        m.state = Machine::XComment;
        m.resume = Machine::XDoctype;
        m.mark = 1;
      } else {
        m.state = Machine::XDoctype;
        step_xml_doctype(m, c);
      }
      return;
    default:
      return;
  }
}

void MarkupLimits::step_xml_doctype(Machine& m, unsigned char c) {
  // Every value the document type declares may reach a start tag: an attribute default is added
  // to each element it names, and an entity's replacement text (character references decoded)
  // is parsed as markup where the entity is used. Values, and the equals signs and references
  // inside them, are counted for the whole document type.
  if (m.quote != 0) {
    if (c == m.quote) {
      m.quote = 0;
      return;
    }
    if (c != '=' && c != '&') return;
  } else if (c == '"' || c == '\'') {
    m.quote = c;
  } else {
    if (c == '<') {
      m.state = Machine::XDtdOpen;
    } else if (c == '[') {
      ++m.depth;
    } else if (c == ']') {
      if (m.depth > 0) --m.depth;
    } else if (c == '>' && m.depth == 0) {
      m.state = Machine::Text;
    }
    return;
  }
  if (++m.doctype_weight > limits_.attributes_per_tag)
    trip(m, "the document type could give a start tag more than " + std::to_string(limits_.attributes_per_tag) +
                " attributes");
}

void MarkupLimits::end_declaration(Machine& m) {
  m.capture = false;
  std::string_view text = m.captured;
  if (text.size() < 4 || text.substr(0, 3) != "xml" || !blank(static_cast<unsigned char>(text[3]))) return;
  if (text.size() > kDeclarationCapture) {
    trip_at(m.construct_line, m.construct_start, "the XML declaration is too long to check");
    return;
  }
  // encoding = "name": the parser switches only on that exact form; every occurrence is checked.
  for (std::size_t at = text.find("encoding"); at != std::string_view::npos; at = text.find("encoding", at + 1)) {
    std::size_t i = at + 8;
    while (i < text.size() && blank(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && blank(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
    const char quote = text[i++];
    const std::size_t close = text.find(quote, i);
    if (close == std::string_view::npos) continue;
    check_encoding(text.substr(i, close - i), m.construct_line, m.construct_start);
  }
  m.captured.clear();
}

// --- HTML -------------------------------------------------------------------------------------

void MarkupLimits::count_html_attribute(Machine& m) {
  if (++m.attributes > limits_.attributes_per_tag)
    trip(m, "a start tag has more than " + std::to_string(limits_.attributes_per_tag) + " attributes");
}

void MarkupLimits::step_html(Machine& m, unsigned char c, std::uint64_t at) {
  if (c == 0) {
    // Inside tags and document types the parser takes a NUL for the end of its input: the
    // construct ends there, and the NUL is passed over. Elsewhere it is a character.
    switch (m.state) {
      case Machine::HTagName:
      case Machine::HBetween:
      case Machine::HSlash:
      case Machine::HBogus:
      case Machine::HAttrName:
      case Machine::HAfterName:
      case Machine::HAfterEq:
      case Machine::HQuoted:
      case Machine::HUnquoted:
        if (m.state == Machine::HTagName) m.meta = m.name_length == 4 && m.name == "meta";
        if ((m.state == Machine::HQuoted || m.state == Machine::HUnquoted) && m.value_kind != 0)
          m.meta_values.emplace_back(m.value_kind, m.value_overflow ? std::string("\x01") : m.value);
        // The element is closed at once: no raw text follows.
        return end_html_start_tag(m, true, at);
      case Machine::HEndName:
      case Machine::HEndRest:
        return end_html_end_tag(m, at);
      case Machine::HDtStart:
      case Machine::HDtName:
      case Machine::HDtAfterName:
      case Machine::HDtKeyword:
      case Machine::HDtAfterKeyword:
      case Machine::HDtLiteral:
      case Machine::HDtBetween:
      case Machine::HDtRest:
        m.state = Machine::Text;
        return;
      default:
        break;
    }
  }
  switch (m.state) {
    case Machine::Text:
      if (c == '<') m.open(at);
      return;
    case Machine::Open:
      if (c == '/') {
        m.state = Machine::HEndOpen;
      } else if (c == '!') {
        m.state = Machine::HBang;
        m.bang.clear();
      } else if (c == '?') {
        m.state = Machine::HPiOpen;
      } else if (ascii_letter(c)) {
        m.state = Machine::HTagName;
        m.reset_tag();
        m.name.clear();
        m.name.add(c);
        m.name_length = 1;
      } else {
        // A '<' that opens nothing is text.
        m.state = Machine::Text;
        step_html(m, c, at);
      }
      return;
    case Machine::HEndOpen:
      if (html_name_start(c)) {
        // The name of an end tag matters only where it may end raw text.
        m.state = Machine::HEndName;
        m.name_length = 1;
      } else {
        // "</" without a name is dropped and what follows read as content.
        m.state = Machine::Text;
        step_html(m, c, at);
      }
      return;
    case Machine::HEndName:
      if (html_name_char(c) && m.name_length < kHtmlNameLength) {
        ++m.name_length;
        if (m.raw_exit) m.name.add(c);
        return;
      }
      m.state = Machine::HEndRest;
      step_html(m, c, at);
      return;
    case Machine::HEndRest:
      if (c == '>') end_html_end_tag(m, at);
      return;
    case Machine::HBang: {
      m.bang += static_cast<char>(c);
      static constexpr std::string_view kDoctype = "DOCTYPE";
      if (m.bang == "--") {
        m.state = Machine::HComment;
        m.mark = 0;
        return;
      }
      if (m.bang == "-") return;
      if (m.bang.size() <= kDoctype.size() && equals_ignoring_case(m.bang, kDoctype.substr(0, m.bang.size()))) {
        if (m.bang.size() == kDoctype.size()) {
          m.state = Machine::HDtStart;
          m.keyword.clear();
          m.literal = 0;
        }
        return;
      }
      // Neither a comment nor a document type: the '<' is text, and so is what follows it.
      const std::string rest = std::move(m.bang);
      m.bang.clear();
      m.state = Machine::Text;
      for (const char r : rest) step_html(m, static_cast<unsigned char>(r), at);
      return;
    }
    case Machine::HComment:
      // Ends at "-->", or at "--!>" as well.
      if (c == '>' && (m.mark >= 2 || m.mark == kBangAfterDashes)) {
        m.state = Machine::Text;
      } else if (c == '!' && m.mark >= 2) {
        m.mark = kBangAfterDashes;
      } else {
        m.mark = c == '-' ? (m.mark == kBangAfterDashes ? 1 : m.mark + 1) : 0;
      }
      return;
    case Machine::HPiOpen:
      if (xml_name_start(c)) {
        m.state = Machine::HPi;
      } else if (c >= 0x80) {
        // Whether the parser takes the character for a letter decides where the instruction ends.
        trip(m, "a processing instruction named in non-ASCII letters is not supported in HTML");
      } else {
        m.state = Machine::Text;
        step_html(m, c, at);
      }
      return;
    case Machine::HPi:
      if (c == '>') m.state = Machine::Text;
      return;
    case Machine::HRaw:
      // Raw text ends at "</" and the element's name, in any case; the end tag is read next.
      if (m.raw_match >= 2 && lower(c) == static_cast<unsigned char>(m.raw[m.raw_match - 2])) {
        if (++m.raw_match == m.raw.size() + 2) {
          m.state = Machine::HEndName;
          m.raw_exit = true;
          m.name.assign(m.raw);
          m.name_length = m.raw.size();
          m.raw_match = 0;
        }
      } else if (m.raw_match == 1 && c == '/') {
        m.raw_match = 2;
      } else {
        m.raw_match = c == '<' ? 1 : 0;
      }
      return;
    case Machine::HDtStart:
    case Machine::HDtName:
    case Machine::HDtAfterName:
    case Machine::HDtKeyword:
    case Machine::HDtAfterKeyword:
    case Machine::HDtLiteral:
    case Machine::HDtBetween:
    case Machine::HDtRest:
      step_html_doctype(m, c, at);
      return;
    default:
      step_html_tag(m, c, at);
      return;
  }
}

inline void MarkupLimits::step_html_tag(Machine& m, unsigned char c, std::uint64_t at) {
  switch (m.state) {
    case Machine::HTagName:
      if (!html_name_char(c)) {
        m.meta = m.name_length == 4 && m.name == "meta";
        m.state = Machine::HBetween;
        return step_html_tag(m, c, at);
      }
      if (m.name_length < kHtmlNameLength) {
        ++m.name_length;
        m.name.add(c);
        return;
      }
      // The name is cut here: the rest of it is read as an attribute's name.
      m.meta = false;
      m.state = Machine::HAttrName;
      m.attribute.clear();
      m.attribute_length = 1;
      count_html_attribute(m);
      return;
    case Machine::HBetween:
      if (blank(c)) return;
      if (c == '>') return end_html_start_tag(m, false, at);
      if (c == '/') {
        m.state = Machine::HSlash;
        return;
      }
      if (html_name_start(c)) {
        m.state = Machine::HAttrName;
        m.attribute.clear();
        m.attribute.add(c);
        m.attribute_length = 1;
        count_html_attribute(m);
        return;
      }
      m.state = Machine::HBogus;
      return;
    case Machine::HSlash:
      if (c == '>') return end_html_start_tag(m, true, at);
      m.state = Machine::HBogus;
      return step_html_tag(m, c, at);
    case Machine::HBogus:
      // Something that is no attribute is dropped up to the next blank or the tag's end.
      if (blank(c))
        m.state = Machine::HBetween;
      else if (c == '>')
        end_html_start_tag(m, false, at);
      else if (c == '/')
        m.state = Machine::HSlash;
      return;
    case Machine::HAttrName:
      if (html_name_char(c)) {
        if (m.attribute_length == kHtmlNameLength) {
          m.attribute.clear();
          m.attribute_length = 1;
          count_html_attribute(m);
          return;
        }
        ++m.attribute_length;
        m.attribute.add(c);
        return;
      }
      if (blank(c)) {
        m.state = Machine::HAfterName;
        return;
      }
      if (c == '=') {
        m.state = Machine::HAfterEq;
        return;
      }
      m.state = Machine::HBetween;
      return step_html_tag(m, c, at);
    case Machine::HAfterName:
      if (blank(c)) return;
      if (c == '=') {
        m.state = Machine::HAfterEq;
        return;
      }
      m.state = Machine::HBetween;
      return step_html_tag(m, c, at);
    case Machine::HAfterEq: {
      if (blank(c)) return;
      if (c == '>') return end_html_start_tag(m, false, at);
      m.value_kind = 0;
      if (m.meta && m.attribute_length == m.attribute.size) {
        if (m.attribute == "charset")
          m.value_kind = Machine::kCharset;
        else if (m.attribute == "content")
          m.value_kind = Machine::kContent;
        else if (m.attribute == "http-equiv")
          m.value_kind = Machine::kHttpEquiv;
      }
      m.value.clear();
      m.value_overflow = false;
      if (c == '"' || c == '\'') {
        m.state = Machine::HQuoted;
        m.quote = c;
        return;
      }
      m.state = Machine::HUnquoted;
      m.quote = 0;
      break;  // c starts the value
    }
    case Machine::HQuoted:
      if (c == m.quote) {
        if (m.value_kind != 0)
          m.meta_values.emplace_back(m.value_kind, m.value_overflow ? std::string("\x01") : m.value);
        m.value_kind = 0;
        m.quote = 0;
        m.state = Machine::HBetween;
        return;
      }
      break;
    case Machine::HUnquoted:
      if (blank(c) || c == '>') {
        if (m.value_kind != 0)
          m.meta_values.emplace_back(m.value_kind, m.value_overflow ? std::string("\x01") : m.value);
        m.value_kind = 0;
        m.state = Machine::HBetween;
        if (c == '>') end_html_start_tag(m, false, at);
        return;
      }
      break;
    default:
      return;
  }
  // A character of a value: kept when it may name the page's encoding.
  if (m.value_kind != 0) {
    if (m.value.size() < kMetaValueCapture)
      m.value += static_cast<char>(c);
    else
      m.value_overflow = true;
  }
}

void MarkupLimits::end_html_start_tag(Machine& m, bool self_closing, std::uint64_t at) {
  if (m.meta && !m.meta_values.empty()) {
    // A meta element may switch the page's encoding (the first one the parser meets does):
    // through its charset attribute, or through the charset in the content of an http-equiv
    // Content-Type. Values are read here before their references are decoded, so a value
    // with a reference in it could say anything and is refused.
    bool http = false;
    for (const auto& [kind, value] : m.meta_values)
      if (kind == Machine::kHttpEquiv &&
          (equals_ignoring_case(value, "content-type") || value.find('&') != std::string::npos || value == "\x01"))
        http = true;
    for (const auto& [kind, value] : m.meta_values) {
      if (kind == Machine::kHttpEquiv || (kind == Machine::kContent && !http)) continue;
      if (value == "\x01") return trip(m, "a meta element's encoding is too long to check");
      if (value.find('&') != std::string::npos)
        return trip(m, "a meta element's encoding is written with a reference, which is not supported");
      std::string_view name = value;
      if (kind == Machine::kContent) {
        const std::size_t word = find_ignoring_case(value, "charset");
        if (word == std::string::npos) continue;
        std::size_t eq = word + 7;
        if (eq < value.size() && blank(static_cast<unsigned char>(value[eq]))) eq = value.find('=');
        if (eq >= value.size() || value[eq] != '=') continue;
        name = std::string_view(value).substr(eq + 1);
      }
      check_encoding(name, m.construct_line, m.construct_start);
      if (over()) return;
    }
  }
  const bool raw =
      !self_closing && ((m.name_length == 6 && m.name == "script") || (m.name_length == 5 && m.name == "style"));
  m.state = raw ? Machine::HRaw : Machine::Text;
  if (raw) m.construct_start = at + 1;
  m.raw = raw ? std::string(m.name.view()) : std::string();
  m.raw_match = 0;
  m.reset_tag();
}

void MarkupLimits::end_html_end_tag(Machine& m, std::uint64_t at) {
  (void)at;
  const bool left_raw = m.raw_exit;
  m.raw_exit = false;
  m.state = Machine::Text;
  if (left_raw && !(m.name_length == m.raw.size() && m.name == std::string_view(m.raw))) {
    // "</scriptx>" ends the raw text only when an element of that name is open around it,
    // which the scan cannot tell: both readings go on.
    fork(m, Machine::HRaw);
  }
  m.raw.clear();
  m.name.clear();
  m.name_length = 0;
}

void MarkupLimits::step_html_doctype(Machine& m, unsigned char c, std::uint64_t at) {
  switch (m.state) {
    case Machine::HDtStart:
      if (blank(c)) return;
      if (c >= 0x80) return trip(m, "a document type named in non-ASCII letters is not supported in HTML");
      if (xml_name_start(c)) {
        m.state = Machine::HDtName;
        return;
      }
      m.state = Machine::HDtAfterName;
      return step_html_doctype(m, c, at);
    case Machine::HDtName:
      if (c >= 0x80) return trip(m, "a document type named in non-ASCII letters is not supported in HTML");
      if (xml_name_char(c)) return;
      m.state = Machine::HDtAfterName;
      return step_html_doctype(m, c, at);
    case Machine::HDtAfterName:
      if (blank(c)) return;
      m.state = Machine::HDtKeyword;
      m.keyword.clear();
      return step_html_doctype(m, c, at);
    case Machine::HDtKeyword: {
      m.keyword += static_cast<char>(c);
      std::string up;
      for (char k : m.keyword) up += static_cast<char>(upper(static_cast<unsigned char>(k)));
      if (up == std::string_view("SYSTEM").substr(0, up.size()) ||
          up == std::string_view("PUBLIC").substr(0, up.size())) {
        if (up.size() == 6) {
          m.public_id = up == "PUBLIC";
          m.state = Machine::HDtAfterKeyword;
        }
        return;
      }
      // No external identifier: the declaration ends at the next '>', whatever comes before.
      const std::string rest = std::move(m.keyword);
      m.keyword.clear();
      m.state = Machine::HDtRest;
      for (const char r : rest) {
        if (m.state == Machine::HDtRest) {
          if (r == '>') m.state = Machine::Text;
        } else {
          step_html(m, static_cast<unsigned char>(r), at);
        }
      }
      return;
    }
    case Machine::HDtAfterKeyword:
    case Machine::HDtBetween:
      if (blank(c)) return;
      if (c == '"' || c == '\'') {
        m.literal = m.state == Machine::HDtAfterKeyword ? 1 : 2;
        m.quote = c;
        m.state = Machine::HDtLiteral;
        return;
      }
      m.state = Machine::HDtRest;
      return step_html_doctype(m, c, at);
    case Machine::HDtLiteral:
      if (c == m.quote) {
        m.quote = 0;
        m.state = m.public_id && m.literal == 1 ? Machine::HDtBetween : Machine::HDtRest;
        return;
      }
      if (control(c)) return trip(m, "a control character in a document type is not supported in HTML");
      return;
    case Machine::HDtRest:
      if (c == '>') m.state = Machine::Text;
      return;
    default:
      return;
  }
}

}  // namespace varnu::xml
