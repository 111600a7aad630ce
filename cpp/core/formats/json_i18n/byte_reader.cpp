#include "core/formats/json_i18n/byte_reader.hpp"

#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/json/skip_walk.hpp"
#include "core/json/text_classes.hpp"
#include "core/text/utf8.hpp"

namespace varnu::json_i18n {

namespace {

// The longest string kept whole here; a longer one (rare in resource files) is left to the exact
// reader, so that this reader's buffer stays small whatever the file holds.
constexpr std::size_t kMaxKeptBytes = std::size_t{1} << 20;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes ends a plain run of string text: a quotation mark, a
// backslash, a control character or a non-ASCII byte.
inline bool any_special(std::uint64_t w) {
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | control | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) != 0;
}

inline bool ascii_space(int c) { return c >= 0 && c <= 0x20 && json::is_host_space(static_cast<char32_t>(c)); }
inline bool ascii_digit(std::optional<char32_t> c) { return c && *c >= U'0' && *c <= U'9'; }

}  // namespace

ByteReader::ByteReader(const std::string& path) : input_(path) {
  while (buf_.size() < 3 && fill()) {
  }
  if (buf_.compare(0, 3, "\xEF\xBB\xBF") == 0) pos_ = 3;
}

bool ByteReader::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + kReadBlockBytes);
  const std::size_t n = input_.read(buf_.data() + old, kReadBlockBytes);
  buf_.resize(old + n);
  if (n == 0) eof_ = true;
  return n != 0;
}

int ByteReader::at(std::size_t off) {
  while (pos_ + off >= buf_.size()) {
    if (!fill()) return -1;
  }
  return static_cast<unsigned char>(buf_[pos_ + off]);
}

void ByteReader::skip_spaces() {
  for (;;) {
    while (pos_ < buf_.size()) {
      if (!ascii_space(static_cast<unsigned char>(buf_[pos_]))) return;
      ++pos_;
    }
    if (!fill()) return;
  }
}

void ByteReader::expect(char32_t expected) {
  skip_whitespace();
  if (take() != expected) throw Bail{};
}

void ByteReader::check_member_name() {
  skip_whitespace();
  if (peek() != U'"') throw Bail{};
}

std::string_view ByteReader::read_raw_value() {
  check_member_name();
  const std::size_t n = scan_string(true);
  const std::string_view raw(buf_.data() + pos_, n);
  pos_ += n;
  return raw;
}

void ByteReader::ensure_finished() {
  skip_whitespace();
  if (peek()) throw Bail{};
}

std::size_t ByteReader::scan_string(bool keep) {
  std::size_t off = 1;  // past the opening quotation mark
  for (;;) {
    const auto* d = reinterpret_cast<const unsigned char*>(buf_.data());
    const std::size_t n = buf_.size();
    std::size_t k = pos_ + off;
    bool stopped = false;  // k is at a byte that ends the plain run
#if defined(__SSE2__)
    // Sixteen bytes at a time while they last: most strings of a resource file end in the first
    // block. The same bytes stop it as below.
    {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i below_space = _mm_set1_epi8(0x1F);
      while (k + 16 <= n) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k));
        const __m128i marks = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
            _mm_cmpeq_epi8(_mm_max_epu8(block, below_space), below_space));
        // Non-ASCII bytes have their high bit set, which is what the mask takes.
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(marks) | _mm_movemask_epi8(block));
        if (mask != 0) {
          k += static_cast<std::size_t>(__builtin_ctz(mask));
          stopped = true;
          break;
        }
        k += 16;
      }
    }
#endif
    while (!stopped && k + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, d + k, 8);
      if (any_special(w)) break;
      k += 8;
    }
    while (k < n && d[k] >= 0x20 && d[k] < 0x80 && d[k] != '"' && d[k] != '\\') ++k;
    off = k - pos_;
    if (keep && off >= kMaxKeptBytes) throw Bail{};
    if (k >= n) {
      if (!keep) {
        pos_ = k;
        off = 0;
      }
      if (!fill()) throw Bail{};
      continue;
    }
    const unsigned c = d[k];
    if (c == '"') return off + 1;
    if (c < 0x20) throw Bail{};
    if (c == '\\') {
      switch (at(off + 1)) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          off += 2;
          break;
        case 'u':
          for (std::size_t h = 2; h < 6; ++h) {
            const int x = at(off + h);
            if (x < 0 || !json::is_hex_digit(static_cast<char32_t>(x))) throw Bail{};
          }
          off += 6;
          break;
        default:
          throw Bail{};
      }
      continue;
    }
    // One UTF-8 sequence, judged as strictly as the file decoder judges it.
    // Its bytes are mostly in the buffer already; near its end they are read on.
    const utf8::Sequence q =
        pos_ + off + 4 <= buf_.size()
            ? utf8::sequence_at(std::string_view(buf_).substr(pos_ + off, 4), 0)
            : utf8::read_sequence<utf8::Surrogates::kRefuse>([&](std::size_t i) { return at(off + i); });
    if (q.fault != utf8::Fault::kNone) throw Bail{};
    off += q.length;
  }
}

void ByteReader::skip_value(std::int64_t depth) { json::skip_value_walk(*this, depth); }

void ByteReader::skip_number() {
  if (peek() == U'-') ++pos_;
  const auto first = peek();
  if (first == U'0') {
    ++pos_;
    if (ascii_digit(peek())) throw Bail{};
  } else if (ascii_digit(first)) {
    while (ascii_digit(peek())) ++pos_;
  } else {
    throw Bail{};
  }
  if (peek() == U'.') {
    ++pos_;
    if (!ascii_digit(peek())) throw Bail{};
    while (ascii_digit(peek())) ++pos_;
  }
  const auto e = peek();
  if (e == U'e' || e == U'E') {
    ++pos_;
    const auto sign = peek();
    if (sign == U'+' || sign == U'-') ++pos_;
    if (!ascii_digit(peek())) throw Bail{};
    while (ascii_digit(peek())) ++pos_;
  }
  value_boundary();
}

void ByteReader::skip_literal(const char32_t* literal) {
  for (const char32_t* p = literal; *p; ++p) {
    if (take() != *p) throw Bail{};
  }
  value_boundary();
}

void ByteReader::value_boundary() {
  const auto c = peek();
  if (!c || *c == U',' || *c == U']' || *c == U'}' || ascii_space(static_cast<int>(*c))) return;
  throw Bail{};
}

}  // namespace varnu::json_i18n
