#pragma once
// How a segment's parts become the content of a TMX `seg`: the pair numbering, the nesting of
// `hi` and `sub`, TMX's own inline elements as they were read, and every other code as a `bpt`,
// `ept` or `ph` carrying its marker. The writer and regeneration both follow these rules, each
// with its own output: `Out` offers start(name), attribute(name, value) for a code's own
// attribute, known_attribute(name, value), text(utf8) and end().

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/formats/tmx/writer.hpp"
#include "core/xml/xml_writer.hpp"

namespace varnu::tmx::rules {

inline bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
inline bool is_open(const InlineCode& c) noexcept { return ends_with(c.type, ".open"); }
inline bool is_close(const InlineCode& c) noexcept { return ends_with(c.type, ".close"); }

inline bool is_tmx_inline(std::string_view name) noexcept {
  return name == "bpt" || name == "ept" || name == "hi" || name == "it" || name == "ph" || name == "ut";
}
inline bool is_nesting(const std::optional<std::string_view>& name) noexcept {
  return name && (*name == "hi" || *name == "sub");
}

inline std::string_view pair_key(const InlineCode& c) noexcept {
  return c.pair_id && !c.pair_id->empty() ? *c.pair_id : c.id;
}

[[noreturn]] inline void pair_error(std::string_view key, const char* what) {
  throw varnu::Error(varnu::ErrorCode::Syntax,
                     varnu::Message{varnu::plain("TMX inline pair "),
                                    varnu::quoted(varnu::xml::code_points(key)), varnu::plain(what)});
}

template <class Out>
void code_element(Out& out, const InlineCode& code, std::string_view number, Scratch& s) {
  if (code.original_name && is_tmx_inline(*code.original_name)) {
    out.start(*code.original_name);
    for (const Attribute& a : code.attributes) {
      out.attribute(a.name, a.name == "i" && code.pair_id ? number : a.value);
    }
    if (code.original_text) out.text(*code.original_text);
  } else if (is_open(code)) {
    out.start("bpt");
    out.known_attribute("i", number);
    out.known_attribute("type", code.type);
    s.marker.assign("<varnu id=\"").append(pair_key(code)).append("\">");
    out.text(s.marker);
  } else if (is_close(code)) {
    out.start("ept");
    out.known_attribute("i", number);
    out.text("</varnu>");
  } else {
    out.start("ph");
    out.known_attribute("x", code.order_text);
    out.known_attribute("type", code.type);
    s.marker.assign("<varnu id=\"").append(code.id).append("\"/>");
    out.text(s.marker);
  }
  out.end();
}

// The content of the `seg` of `seg`, between its start and end tags.
template <class Out>
void segment_content(Out& out, const Segment& seg, Scratch& s) {
  const std::vector<InlineCode>& codes = seg.codes;
  if (codes.empty()) {
    // Most segments are text alone: nothing to number.
    for (const Part& part : seg.parts)
      if (part.code == Part::kText) out.text(part.text);
    return;
  }
  // Pair numbers: codes by order (stable), each new pair id numbered from 0 upwards.
  s.order.resize(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) s.order[i] = i;
  std::stable_sort(s.order.begin(), s.order.end(),
                   [&](std::size_t a, std::size_t b) { return codes[a].order < codes[b].order; });
  s.numbers.assign(codes.size(), std::string_view());
  std::unordered_map<std::string_view, std::size_t> numbered;
  std::size_t counter = 0;
  while (s.number_texts.size() < codes.size()) s.number_texts.push_back(std::to_string(s.number_texts.size()));
  for (const std::size_t i : s.order) {
    if (codes[i].pair_id && numbered.try_emplace(*codes[i].pair_id, counter).second) ++counter;
  }
  for (std::size_t i = 0; i < codes.size(); ++i) {
    s.numbers[i] = codes[i].pair_id ? std::string_view(s.number_texts[numbered[*codes[i].pair_id]])
                                    : codes[i].order_text;
  }

  s.open_keys.clear();
  for (const Part& part : seg.parts) {
    if (part.code == Part::kText) {
      out.text(part.text);
      continue;
    }
    if (part.code == Part::kMissing) continue;
    const InlineCode& code = codes[part.code];
    if (is_nesting(code.original_name) && is_open(code)) {
      out.start(*code.original_name);
      for (const Attribute& a : code.attributes) out.attribute(a.name, a.value);
      s.open_keys.push_back(pair_key(code));
    } else if (is_nesting(code.original_name) && is_close(code)) {
      const std::string_view key = pair_key(code);
      if (s.open_keys.empty() || s.open_keys.back() != key) pair_error(key, " is not properly nested");
      s.open_keys.pop_back();
      out.end();
    } else {
      code_element(out, code, s.numbers[part.code], s);
    }
  }
  if (!s.open_keys.empty()) pair_error(s.open_keys.back(), " is not closed");
}

}  // namespace varnu::tmx::rules
