#include "core/office/unit_payload.hpp"

#include "core/json/strings.hpp"
#include "core/text/escape.hpp"

namespace varnu::office {

namespace {

class PlainReader {
 public:
  explicit PlainReader(std::string_view s) : s_(s) {}

  bool payload(UnitPayload& out) {
    const bool ok = unit_object(out);
    space();
    return ok && i_ == s_.size();
  }

  // A batch's body (between kBatchHead and kBatchTail): the units' payloads, one after the other,
  // as split_unit_batch cuts them and payload() reads each, read in one pass. `out` grows where
  // it holds fewer entries than the batch; `count` tells how many it got.
  bool units(std::vector<UnitPayload>& out, std::size_t& count) {
    return entries(out, count, [&](std::size_t i) { return unit_object(out[i], i > 0 ? &out[i - 1] : nullptr); });
  }

  bool translation(TranslationPayload& out) {
    const bool ok = translation_object(out);
    space();
    return ok && i_ == s_.size();
  }

  // The same of translations, as translation() reads each.
  bool translations(std::vector<TranslationPayload>& out, std::size_t& count) {
    return entries(out, count, [&](std::size_t i) { return translation_object(out[i]); });
  }

 private:
  // The objects of a batch's body, separated by commas, each read into the next entry of `out`
  // by `read(index)`.
  template <class Entry, class Read>
  bool entries(std::vector<Entry>& out, std::size_t& count, Read&& read) {
    count = 0;
    while (i_ < s_.size()) {
      if (s_[i_] != '{') return false;
      if (count == out.size()) out.emplace_back();
      if (!read(count)) return false;
      ++count;
      if (i_ == s_.size()) break;
      if (s_[i_] != ',' || ++i_ == s_.size()) return false;
    }
    return true;
  }

  // One unit's payload object, from here to its end. Every field of `out` is set anew, its
  // texts copied into the room they already have, so an entry serves one batch after another.
  // The units of a batch mostly carry the same "optional" object, byte for byte: where this
  // one's bytes are those `previous` was read from, its extensions are copied from there.
  bool unit_object(UnitPayload& out, const UnitPayload* previous = nullptr) {
    out.unit_id.clear();
    out.source.clear();
    out.target.reset();
    out.status.assign("unknown");
    // What the unit before lends: the bytes of its "optional" object, none where it had none.
    const std::string_view lent = previous != nullptr ? optional_bytes_ : std::string_view();
    optional_bytes_ = {};
    std::size_t extension_count = 0;
    bool required = false, optional = false;
    const bool ok = object([&](std::string_view key) {
      if (key == "required") {
        if (required) return false;
        required = true;
        const auto text_field = [](std::string_view name) {
          return name == "unit_id" || name == "source" || name == "target" || name == "status";
        };
        return section(text_field, [&](std::string_view name, std::string_view value) {
          if (name == "unit_id") out.unit_id.assign(value);
          else if (name == "source") out.source.assign(value);
          else if (name == "target") out.target.emplace(value);
          else if (name == "status") out.status.assign(value);
          return true;
        });
      }
      if (key == "optional") {
        if (optional) return false;
        optional = true;
        if (!lent.empty() && s_.substr(i_, lent.size()) == lent) {
          i_ += lent.size();
          out.extensions = previous->extensions;
          extension_count = out.extensions.size();
          optional_bytes_ = lent;
          return true;
        }
        const std::size_t start = i_;
        bool extensions = false;
        const bool read = object([&](std::string_view name) {
          if (name != "extensions") return skip();
          if (extensions || peek() != '{') return false;
          extensions = true;
          return section([](std::string_view) { return true; }, [&](std::string_view k, std::string_view value) {
            if (extension_count == out.extensions.size()) out.extensions.emplace_back();
            auto& entry = out.extensions[extension_count++];
            entry.first.assign(k);
            entry.second.assign(value);
            return true;
          });
        });
        if (read) optional_bytes_ = s_.substr(start, i_ - start);
        return read;
      }
      return skip();
    });
    out.extensions.resize(extension_count);
    return ok && required;
  }

  // One translation's payload object, from here to its end.
  bool translation_object(TranslationPayload& out) {
    bool required = false;
    unsigned seen = 0;
    const bool ok = object([&](std::string_view key) {
      if (key != "required") return skip_repeated();
      if (required) return false;
      required = true;
      const auto text_field = [](std::string_view name) {
        return name == "unit_id" || name == "source" || name == "target";
      };
      // Copied into the caller's texts, which keep their room from one payload to the next.
      return section(text_field, [&](std::string_view name, std::string_view value) {
        if (name == "unit_id") out.unit_id.assign(value), seen |= 1;
        else if (name == "source") out.source.assign(value), seen |= 2;
        else if (name == "target") out.target.assign(value), seen |= 4;
        return true;
      });
    });
    return ok && required && seen == 7;
  }

  // An object whose string values are handed to `take`; a nested object is skipped where the
  // key is not one whose value must be a string (`text_field`).
  template <class TextField, class Take>
  bool section(TextField&& text_field, Take&& take) {
    return object([&](std::string_view key) {
      if (peek() != '"') return !text_field(key) && skip();
      std::string_view value;
      return text(value) && take(key, value);
    });
  }

  // `member(key)` reads the value after each key's colon. Deeper nesting than the plain form
  // has is left to the full reading, which has its own depth limit.
  template <class Member>
  bool object(Member&& member) {
    space();
    if (peek() != '{' || depth_ == kMaxPlainDepth) return false;
    ++i_;
    ++depth_;
    const bool ok = members(member);
    --depth_;
    return ok;
  }

  template <class Member>
  bool members(Member&& member) {
    space();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    while (true) {
      std::string_view key;
      space();
      if (!name(key)) return false;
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

  // skip() of a member's value that the translations of a batch mostly repeat byte for byte
  // (their "optional" objects): bytes the last such value was skipped over are passed at once.
  bool skip_repeated() {
    if (!skipped_.empty() && s_.substr(i_, skipped_.size()) == skipped_) {
      i_ += skipped_.size();
      return true;
    }
    const std::size_t start = i_;
    if (!skip()) return false;
    skipped_ = s_.substr(start, i_ - start);
    return true;
  }

  // A value nobody reads: a string, null, true, false or an object of those.
  bool skip() {
    space();
    if (peek() == '"') {
      std::string_view raw;
      bool escaped = false;
      return token(raw, escaped) && (!escaped || json::decode_string(raw, scratch_));
    }
    for (const std::string_view word : {"null", "true", "false"}) {
      if (s_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    }
    return object([&](std::string_view) { return skip(); });
  }

  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A string value as a view: of the payload where it holds no escape, else decoded (valid until
  // the next such value), so that the caller copies it once.
  bool text(std::string_view& out) {
    std::string_view raw;
    bool escaped = false;
    if (!token(raw, escaped)) return false;
    if (!escaped) {
      out = raw.substr(1, raw.size() - 2);
      return true;
    }
    if (!json::decode_string(raw, value_)) return false;
    out = value_;
    return true;
  }

  // A member name: a view of the payload where it holds no escape, else decoded (valid until
  // the next name).
  bool name(std::string_view& out) {
    std::string_view raw;
    bool escaped = false;
    if (!token(raw, escaped)) return false;
    if (!escaped) {
      out = raw.substr(1, raw.size() - 2);
      return true;
    }
    if (!json::decode_string(raw, key_)) return false;
    out = key_;
    return true;
  }

  // The string token here, quotation marks included; `escaped` where it holds a backslash or a
  // raw control character, for the shared decoder to read or refuse.
  bool token(std::string_view& raw, bool& escaped) {
    if (peek() != '"') return false;
    std::size_t end = i_ + 1;
    while (true) {
      end = end < s_.size() ? json::plain_run_end<true>(s_, end, s_.size()) : end;
      if (end >= s_.size()) return false;
      if (s_[end] == '"') break;
      escaped = true;
      end += s_[end] == '\\' ? 2 : 1;
    }
    raw = s_.substr(i_, end + 1 - i_);
    i_ = end + 1;
    return true;
  }

  static constexpr int kMaxPlainDepth = 8;

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string key_, scratch_, value_;
  std::string_view skipped_;  // the last value skip_repeated() read through
  std::string_view optional_bytes_;  // the last unit's "optional" object, which its extensions came from
};

}  // namespace

bool read_plain_unit_payload(std::string_view json, UnitPayload& out) { return PlainReader(json).payload(out); }

bool read_plain_translation_payload(std::string_view json, TranslationPayload& out) {
  return PlainReader(json).translation(out);
}

void write_translation_payload(std::string& out, std::string_view unit_id, std::string_view source,
                               std::string_view target, const std::string_view* target_locale,
                               const std::vector<std::pair<std::string_view, PayloadScalar>>& extensions) {
  write_translation_head(out, unit_id, source, target, target_locale);
  write_translation_extensions(out, extensions);
}

void write_translation_head(std::string& out, std::string_view unit_id, std::string_view source,
                            std::string_view target, const std::string_view* target_locale) {
  using escape::append_json_string;
  out += "{\"required\":{\"unit_id\":";
  append_json_string(out, unit_id);
  out += ",\"source\":";
  append_json_string(out, source);
  out += ",\"target\":";
  append_json_string(out, target);
  out += "},\"optional\":{\"target_locale\":";
  if (target_locale != nullptr) append_json_string(out, *target_locale);
  else out += "null";
  out += ",\"extensions\":";
}

void write_translation_extensions(std::string& out,
                                  const std::vector<std::pair<std::string_view, PayloadScalar>>& extensions) {
  using escape::append_json_string;
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : extensions) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    if (value.literal) out += value.text;
    else append_json_string(out, value.text);
  }
  out += "}}}";
}

namespace {

// The body of a batch payload between kBatchHead and kBatchTail; false where it has not both.
bool batch_body(std::string_view json, std::string_view& body) {
  if (!json.starts_with(kBatchHead) || !json.ends_with(kBatchTail) ||
      json.size() < kBatchHead.size() + kBatchTail.size())
    return false;
  body = json.substr(kBatchHead.size(), json.size() - kBatchHead.size() - kBatchTail.size());
  return true;
}

}  // namespace

bool read_plain_unit_batch(std::string_view json, std::vector<UnitPayload>& out, std::size_t& count) {
  count = 0;
  std::string_view body;
  return batch_body(json, body) && PlainReader(body).units(out, count);
}

bool read_plain_translation_batch(std::string_view json, std::vector<TranslationPayload>& out, std::size_t& count) {
  count = 0;
  std::string_view body;
  return batch_body(json, body) && PlainReader(body).translations(out, count);
}

bool split_unit_batch(std::string_view json, std::vector<std::string_view>& elements) {
  elements.clear();
  std::string_view body;
  if (!batch_body(json, body)) return false;
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '{') return false;
    const std::size_t start = i;
    std::size_t depth = 0;
    bool in_string = false;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (in_string) {
        // The plain run of a text at once: most of a batch is texts.
        i = json::plain_run_end<true>(body, i, body.size());
        if (i >= body.size()) break;
        if (body[i] == '\\') ++i;
        else if (body[i] == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) break;
      }
    }
    if (i >= body.size()) return false;
    elements.push_back(body.substr(start, ++i - start));
    if (i == body.size()) break;
    if (body[i] != ',' || ++i == body.size()) return false;
  }
  return true;
}

}  // namespace varnu::office
