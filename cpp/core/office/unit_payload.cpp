#include "core/office/unit_payload.hpp"

#include <cstdint>

#include "core/json/utf8.hpp"

namespace varnu::office {

namespace {

class PlainReader {
 public:
  explicit PlainReader(std::string_view s) : s_(s) {}

  bool payload(UnitPayload& out) {
    bool required = false, optional = false;
    const bool ok = object([&](const std::string& key) {
      if (key == "required") {
        if (required) return false;
        required = true;
        const auto text_field = [](const std::string& name) {
          return name == "unit_id" || name == "source" || name == "target" || name == "status";
        };
        return section(text_field, [&](const std::string& name, std::string value) {
          if (name == "unit_id") out.unit_id = std::move(value);
          else if (name == "source") out.source = std::move(value);
          else if (name == "target") out.target = std::move(value);
          else if (name == "status") out.status = std::move(value);
          return true;
        });
      }
      if (key == "optional") {
        if (optional) return false;
        optional = true;
        bool extensions = false;
        return object([&](const std::string& name) {
          if (name != "extensions") return skip();
          if (extensions || peek() != '{') return false;
          extensions = true;
          return section([](const std::string&) { return true; }, [&](const std::string& k, std::string value) {
            out.extensions.emplace_back(k, std::move(value));
            return true;
          });
        });
      }
      return skip();
    });
    space();
    return ok && required && i_ == s_.size();
  }

 private:
  // An object whose string values are handed to `take`; a nested object is skipped where the
  // key is not one whose value must be a string (`text_field`).
  template <class TextField, class Take>
  bool section(TextField&& text_field, Take&& take) {
    return object([&](const std::string& key) {
      if (peek() != '"') return !text_field(key) && skip();
      std::string value;
      return string(value) && take(key, std::move(value));
    });
  }

  // `member(key)` reads the value after each key's colon.
  template <class Member>
  bool object(Member&& member) {
    space();
    if (peek() != '{') return false;
    ++i_;
    space();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    while (true) {
      std::string key;
      space();
      if (!string(key)) return false;
      space();
      if (peek() != ':') return false;
      ++i_;
      space();
      if (!member(key)) return false;
      space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != '}') return false;
      ++i_;
      return true;
    }
  }

  bool skip() {
    space();
    if (peek() == '"') {
      std::string ignored;
      return string(ignored);
    }
    return object([&](const std::string&) { return skip(); });
  }

  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool hex4(std::uint32_t& value) {
    if (s_.size() - i_ < 4) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // The raw bytes are copied as they are; the caller checks that the text is UTF-8.
  bool string(std::string& out) {
    if (peek() != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        std::size_t end = i_;
        while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' && static_cast<unsigned char>(s_[end]) >= 0x20)
          ++end;
        out.append(s_.data() + i_, end - i_);
        i_ = end;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          json::append_code_point(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool read_plain_unit_payload(std::string_view json, UnitPayload& out) { return PlainReader(json).payload(out); }

}  // namespace varnu::office
