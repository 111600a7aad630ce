#include "core/probes/json_probe.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/json/text_classes.hpp"
#include "core/text/utf8.hpp"
#include "core/probes/byte_input.hpp"

namespace varnu::probes {

namespace {

struct Reject {};  // the text is not one the probe accepts

// Code points of a UTF-8 text (an optional leading mark dropped, CR and CR LF read as LF),
// served in requests of kJsonProbeChunkChars exactly as the host's text wrapper serves them,
// because a decoding error fails the request whose bytes hold it, even past the characters
// the request returns. A request first takes the characters left over from the last block;
// while it lacks characters it reads one more block of at least kRawBlockBytes (more when
// the last block decoded to fewer characters than bytes) and decodes that block whole, an
// incomplete sequence at its end waiting for the next block.
class TextStream {
 public:
  explicit TextStream(ByteInput& input) : input_(input) {}

  std::optional<char32_t> read() {
    if (index_ == chunk_.size() && !refill()) return std::nullopt;
    return chunk_[index_++];
  }
  void unread() {
    if (index_ < 1) throw Reject{};
    --index_;
  }

 private:
  static constexpr std::size_t kRawBlockBytes = 8192;

  bool refill() {
    chunk_.clear();
    index_ = 0;
    take_decoded(kJsonProbeChunkChars);
    while (chunk_.size() < kJsonProbeChunkChars) {
      if (!read_block(kJsonProbeChunkChars - chunk_.size())) break;
      take_decoded(kJsonProbeChunkChars - chunk_.size());
    }
    return !chunk_.empty();
  }

  void take_decoded(std::size_t n) {
    const std::size_t k = std::min(n, decoded_.size() - decoded_pos_);
    chunk_.append(decoded_, decoded_pos_, k);
    decoded_pos_ += k;
  }

  // Reads and decodes one block for a request that lacks `remaining` characters; false at
  // the end of the input.
  bool read_block(std::size_t remaining) {
    const std::size_t size = std::max<std::size_t>(
        kRawBlockBytes, static_cast<std::size_t>(std::max(b2cratio_, 1.0) *
                                                 static_cast<double>(remaining)));
    block_.resize(size);
    const std::size_t n = input_.read(block_.data(), size);
    const bool final = n == 0;
    pending_.append(block_.data(), n);
    std::u32string decoded;
    const auto res = utf8::decode_utf8(pending_, decoded, SIZE_MAX, final);
    if (res.error) throw Reject{};
    pending_.erase(0, res.consumed);
    decoded_.clear();
    decoded_pos_ = 0;
    // A CR is held back until the next character is known (it may start a CR LF), as the
    // host's newline decoder holds one that ends a block.
    for (char32_t c : decoded) {
      if (at_start_) {
        at_start_ = false;
        if (c == 0xFEFF) continue;
      }
      if (cr_pending_) {
        cr_pending_ = false;
        decoded_.push_back(U'\n');
        if (c == U'\n') continue;
      }
      if (c == U'\r') {
        cr_pending_ = true;
        continue;
      }
      decoded_.push_back(c);
    }
    if (final && cr_pending_) {
      cr_pending_ = false;
      decoded_.push_back(U'\n');
    }
    b2cratio_ = decoded_.empty() ? 0.0
                                 : static_cast<double>(n) / static_cast<double>(decoded_.size());
    return !(final && decoded_.empty());
  }

  ByteInput& input_;
  std::vector<char> block_;
  std::string pending_;  // bytes of a sequence cut by the block end
  bool at_start_ = true;
  bool cr_pending_ = false;
  double b2cratio_ = 0.0;     // bytes per character of the last block
  std::u32string decoded_;    // the last block's characters
  std::size_t decoded_pos_ = 0;
  std::u32string chunk_;      // the current request's characters
  std::size_t index_ = 0;
};

enum class Kind { LBrace, RBrace, LBracket, RBracket, Colon, Comma, String, Primitive };

struct Token {
  Token(Kind k) : kind(k) {}  // NOLINT: tokens are made from their kind
  Kind kind;
  bool has_value = false;  // a string short enough to be decoded
  std::u32string value;
};

// The value of a captured string literal (quotes included) as the strict JSON decoder reads it.
std::u32string decode_literal(const std::u32string& literal) {
  std::u32string out;
  const std::size_t end = literal.size() - 1;  // the closing quote
  for (std::size_t i = 1; i < end; ++i) {
    const char32_t c = literal[i];
    if (c < 0x20) throw Reject{};
    if (c != U'\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= end) throw Reject{};
    switch (literal[i]) {
      case U'"': out.push_back(U'"'); break;
      case U'\\': out.push_back(U'\\'); break;
      case U'/': out.push_back(U'/'); break;
      case U'b': out.push_back(U'\b'); break;
      case U'f': out.push_back(U'\f'); break;
      case U'n': out.push_back(U'\n'); break;
      case U'r': out.push_back(U'\r'); break;
      case U't': out.push_back(U'\t'); break;
      case U'u': {
        if (i + 4 >= end) throw Reject{};
        char32_t v = 0;
        for (int k = 1; k <= 4; ++k) {
          const char32_t h = literal[i + k];
          if (!json::is_hex_digit(h)) throw Reject{};
          v = v * 16 + (h <= U'9' ? h - U'0' : (h | 0x20) - U'a' + 10);
        }
        i += 4;
        out.push_back(v);
        break;
      }
      default:
        throw Reject{};
    }
  }
  return out;
}

class TokenReader {
 public:
  explicit TokenReader(TextStream& stream) : stream_(stream) {}

  Token next() {
    std::optional<char32_t> c;
    do {
      c = stream_.read();
      if (!c) throw Reject{};  // unexpected end of input
    } while (json::is_host_space(*c));
    switch (*c) {
      case U'{': return {Kind::LBrace};
      case U'}': return {Kind::RBrace};
      case U'[': return {Kind::LBracket};
      case U']': return {Kind::RBracket};
      case U':': return {Kind::Colon};
      case U',': return {Kind::Comma};
      case U'"': return read_string();
      default: break;
    }
    if (std::u32string_view(U"-0123456789tfn").find(*c) != std::u32string_view::npos) {
      read_primitive();
      return {Kind::Primitive};
    }
    throw Reject{};
  }

  void expect(Kind kind) {
    if (next().kind != kind) throw Reject{};
  }

 private:
  static bool structural(char32_t c) {
    return c == U'{' || c == U'}' || c == U'[' || c == U']' || c == U':' || c == U',';
  }

  void read_primitive() {
    for (;;) {
      const auto c = stream_.read();
      if (!c || json::is_host_space(*c)) return;
      if (structural(*c)) {
        stream_.unread();
        return;
      }
    }
  }

  bool capture(std::u32string& captured, char32_t c, bool enabled) {
    if (!enabled) return false;
    if (captured.size() < kJsonProbeCaptureChars) {
      captured.push_back(c);
      return true;
    }
    captured.clear();
    return false;
  }

  Token read_string() {
    std::u32string captured(1, U'"');
    bool enabled = true;
    for (;;) {
      auto c = stream_.read();
      if (!c) throw Reject{};  // unterminated string
      enabled = capture(captured, *c, enabled);
      if (*c == U'"') break;
      if (*c == U'\\') {
        c = stream_.read();
        if (!c) throw Reject{};
        enabled = capture(captured, *c, enabled);
        if (*c == U'u') {
          for (int k = 0; k < 4; ++k) {
            const auto h = stream_.read();
            if (!h) throw Reject{};
            enabled = capture(captured, *h, enabled);
          }
        }
      }
    }
    Token token{Kind::String};
    if (enabled) {
      token.has_value = true;
      token.value = decode_literal(captured);
    }
    return token;
  }

  TextStream& stream_;
};

bool named(const Token& token, std::u32string_view name) {
  return token.has_value && token.value == name;
}

class Probe {
 public:
  explicit Probe(TokenReader& reader) : r_(reader) {}

  // Consumes one whole value. Open containers are kept on an explicit stack, so nesting in
  // the input never deepens the call stack; every value deeper than the limit is refused
  // before its first token is looked at.
  void skip(Token first, int depth) {
    struct Frame {
      bool object;
      int depth;
    };
    std::vector<Frame> open;
    Token t = std::move(first);
    int d = depth;
    for (;;) {
      if (d > kJsonProbeMaxDepth) throw Reject{};
      if (t.kind == Kind::LBrace) {
        Token n = r_.next();
        if (n.kind != Kind::RBrace) {
          if (n.kind != Kind::String) throw Reject{};
          r_.expect(Kind::Colon);
          open.push_back({true, d});
          t = r_.next();
          ++d;
          continue;
        }
      } else if (t.kind == Kind::LBracket) {
        Token n = r_.next();
        if (n.kind != Kind::RBracket) {
          open.push_back({false, d});
          t = std::move(n);
          ++d;
          continue;
        }
      } else if (t.kind != Kind::String && t.kind != Kind::Primitive) {
        throw Reject{};
      }
      // The value is complete: close every container that ends after it.
      for (;;) {
        if (open.empty()) return;
        const Frame frame = open.back();
        const Token sep = r_.next();
        if (sep.kind == (frame.object ? Kind::RBrace : Kind::RBracket)) {
          open.pop_back();
          continue;
        }
        if (sep.kind != Kind::Comma) throw Reject{};
        if (frame.object) {
          if (r_.next().kind != Kind::String) throw Reject{};
          r_.expect(Kind::Colon);
        }
        t = r_.next();
        d = frame.depth + 1;
        break;
      }
    }
  }

  bool unit(const Token& first, bool consume_all) {
    if (first.kind != Kind::LBrace) {
      skip(first, 2);
      return false;
    }
    Token t = r_.next();
    if (t.kind == Kind::RBrace) return false;
    bool result = false;
    for (;;) {
      if (t.kind != Kind::String) throw Reject{};
      r_.expect(Kind::Colon);
      const Token value = r_.next();
      if (named(t, U"source")) {
        result = value.kind == Kind::String;
        if (result && !consume_all) return true;
        if (!result) skip(value, 3);
      } else {
        skip(value, 3);
      }
      t = r_.next();
      if (t.kind == Kind::RBrace) return result;
      if (t.kind != Kind::Comma) throw Reject{};
      t = r_.next();
    }
  }

  bool data(const Token& first, bool consume_all) {
    if (first.kind != Kind::LBrace) {
      skip(first, 1);
      return false;
    }
    Token t = r_.next();
    if (t.kind == Kind::RBrace) return true;
    if (t.kind != Kind::String) throw Reject{};
    r_.expect(Kind::Colon);
    const bool result = unit(r_.next(), consume_all);
    if (!consume_all) return result;
    for (;;) {
      t = r_.next();
      if (t.kind == Kind::RBrace) return result;
      if (t.kind != Kind::Comma) throw Reject{};
      if (r_.next().kind != Kind::String) throw Reject{};
      r_.expect(Kind::Colon);
      skip(r_.next(), 2);
    }
  }

  bool document() {
    if (r_.next().kind != Kind::LBrace) return false;
    Token t = r_.next();
    if (t.kind == Kind::RBrace) return false;
    bool have_locale = false;
    std::optional<bool> data_result;
    for (;;) {
      if (t.kind != Kind::String) throw Reject{};
      r_.expect(Kind::Colon);
      const Token value = r_.next();
      if (named(t, U"source_locale")) {
        have_locale = value.kind == Kind::String;
        if (!have_locale) skip(value, 1);
        if (data_result) return have_locale && *data_result;
      } else if (named(t, U"data")) {
        if (have_locale) return data(value, false);
        data_result = data(value, true);
      } else {
        skip(value, 1);
      }
      t = r_.next();
      if (t.kind == Kind::RBrace) return false;
      if (t.kind != Kind::Comma) throw Reject{};
      t = r_.next();
    }
  }

 private:
  TokenReader& r_;
};

bool probe(ByteInput& input) {
  try {
    TextStream stream(input);
    TokenReader reader(stream);
    Probe probe(reader);
    return probe.document();
  } catch (const Reject&) {
    return false;
  } catch (const OsError&) {
    return false;
  }
}

}  // namespace

bool is_native_json_document(std::string_view data) {
  MemoryInput input(data);
  return probe(input);
}

bool path_is_native_json_document(const std::string& path) {
  try {
    FileInput input(path);
    return probe(input);
  } catch (const OsError&) {
    return false;
  }
}

}  // namespace varnu::probes
