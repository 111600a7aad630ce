#include "core/probes/json_probe.hpp"

#include <optional>
#include <vector>

#include "core/json/text_classes.hpp"
#include "core/json/utf8.hpp"
#include "core/probes/byte_input.hpp"

namespace varnu::probes {

namespace {

struct Reject {};  // the text is not one the probe accepts

// Code points of a UTF-8 text (an optional leading mark dropped, CR and CR LF read as LF),
// decoded one chunk at a time.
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
  bool refill() {
    chunk_.clear();
    index_ = 0;
    std::u32string decoded;
    while (chunk_.empty()) {
      if (pending_pos_ == pending_.size()) {
        if (input_done_) return false;
        more();
        continue;
      }
      decoded.clear();
      const auto res = json::decode_utf8(std::string_view(pending_).substr(pending_pos_), decoded,
                                         kJsonProbeChunkChars, input_done_);
      if (res.error) throw Reject{};
      pending_pos_ += res.consumed;
      if (res.consumed == 0) {  // a sequence cut by the block end: read on
        more();
        continue;
      }
      for (char32_t c : decoded) {
        if (at_start_) {
          at_start_ = false;
          if (c == 0xFEFF) continue;
        }
        if (c == U'\n' && after_cr_) {
          after_cr_ = false;
          continue;
        }
        after_cr_ = c == U'\r';
        chunk_.push_back(after_cr_ ? U'\n' : c);
      }
    }
    return true;
  }

  void more() {
    pending_.erase(0, pending_pos_);
    pending_pos_ = 0;
    char block[1 << 14];
    const std::size_t n = input_.read(block, sizeof block);
    if (n == 0) input_done_ = true;
    pending_.append(block, n);
  }

  ByteInput& input_;
  std::string pending_;
  std::size_t pending_pos_ = 0;
  bool input_done_ = false;
  bool at_start_ = true;
  bool after_cr_ = false;
  std::u32string chunk_;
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

  void skip(const Token& first, int depth) {
    if (depth > kJsonProbeMaxDepth) throw Reject{};
    switch (first.kind) {
      case Kind::String:
      case Kind::Primitive:
        return;
      case Kind::LBrace: {
        Token t = r_.next();
        if (t.kind == Kind::RBrace) return;
        for (;;) {
          if (t.kind != Kind::String) throw Reject{};
          r_.expect(Kind::Colon);
          skip(r_.next(), depth + 1);
          t = r_.next();
          if (t.kind == Kind::RBrace) return;
          if (t.kind != Kind::Comma) throw Reject{};
          t = r_.next();
        }
      }
      case Kind::LBracket: {
        Token t = r_.next();
        if (t.kind == Kind::RBracket) return;
        for (;;) {
          skip(t, depth + 1);
          t = r_.next();
          if (t.kind == Kind::RBracket) return;
          if (t.kind != Kind::Comma) throw Reject{};
          t = r_.next();
        }
      }
      default:
        throw Reject{};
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
