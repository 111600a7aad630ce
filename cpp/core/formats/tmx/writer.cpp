#include "core/formats/tmx/writer.hpp"

#include <algorithm>
#include <unordered_map>

namespace varnu::formats::tmx {

namespace {

namespace vx = varnu::xml;

constexpr std::string_view kIndents[] = {"\n", "\n  ", "\n    ", "\n      ", "\n        "};

bool ends_with(std::string_view s, std::string_view suffix) noexcept {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool is_open(const InlineCode& c) noexcept { return ends_with(c.type, ".open"); }
bool is_close(const InlineCode& c) noexcept { return ends_with(c.type, ".close"); }

bool is_tmx_inline(std::string_view name) noexcept {
  return name == "bpt" || name == "ept" || name == "hi" || name == "it" || name == "ph" || name == "ut";
}
bool is_nesting(const std::optional<std::string_view>& name) noexcept {
  return name && (*name == "hi" || *name == "sub");
}

std::string_view pair_key(const InlineCode& c) noexcept {
  return c.pair_id && !c.pair_id->empty() ? *c.pair_id : c.id;
}

[[noreturn]] void pair_error(std::string_view key, const char* what) {
  throw varnu::Error(varnu::ErrorCode::Syntax,
                     varnu::Message{varnu::plain("TMX inline pair "), varnu::quoted(vx::code_points(key)),
                                    varnu::plain(what)});
}

// The writer's refusal of a character or a name, said of the part of the document it is in.
[[noreturn]] void refuse(const vx::WriterError& e, varnu::Message subject) {
  varnu::Message message = std::move(subject);
  if (e.reason() == vx::WriterError::Reason::Character) {
    message.push_back(varnu::plain(" holds " + vx::code_point_label(e.code_point()) +
                                   ", a character XML 1.0 cannot carry"));
  } else if (e.reason() == vx::WriterError::Reason::AttributeName) {
    message.push_back(varnu::plain(": attribute name "));
    message.push_back(varnu::quoted(vx::code_points(e.name())));
    message.push_back(varnu::plain(" is not an XML name"));
  } else {
    throw e;
  }
  throw varnu::Error(varnu::ErrorCode::Syntax, std::move(message), e.where());
}

// A code's own attribute, copied onto its element. A namespace declaration would move the
// element out of TMX for every namespace-aware reader, so it is refused as a name.
void copy_attribute(vx::XmlWriter& xml, std::string_view name, std::string_view value) {
  if (name == "xmlns") {
    throw vx::WriterError(vx::WriterError::Reason::AttributeName,
                          {varnu::plain("attribute name "), varnu::quoted(vx::code_points(name)),
                           varnu::plain(" is not an XML name")},
                          {xml.offset(), varnu::Position::kUnknown, varnu::Position::kUnknown}, 0,
                          std::string(name));
  }
  xml.attribute(name, value);
}

}  // namespace

Writer::Writer(varnu::io::Sink& sink, const Header& header) : xml_(sink) {
  xml_.declaration();
  xml_.start("tmx");
  xml_.known_attribute("version", "1.4");
  indent(1);
  try {
    xml_.start("header");
    for (const Attribute& a : header.attributes) xml_.attribute(a.name, a.value);
    for (const Attribute& p : header.props) {
      indent(2);
      xml_.start("prop");
      xml_.known_attribute("type", p.name);
      if (!p.value.empty()) xml_.text(p.value);
      xml_.end();
    }
    if (!header.props.empty()) indent(1);
    xml_.end();
  } catch (const vx::WriterError& e) {
    refuse(e, {varnu::plain("TMX header")});
  }
  indent(1);
  xml_.start("body");
  xml_.text("");
}

void Writer::indent(int level) { xml_.indentation(kIndents[level]); }

void Writer::unit(const Unit& unit) {
  try {
    indent(2);
    xml_.start("tu");
    for (const Attribute& a : unit.attributes) xml_.attribute(a.name, a.value);
    for (const Attribute& p : unit.props) {
      indent(3);
      xml_.start("prop");
      xml_.known_attribute("type", p.name);
      xml_.text(p.value);
      xml_.end();
    }
    for (const std::string_view note : unit.notes) {
      indent(3);
      xml_.start("note");
      xml_.text(note);
      xml_.end();
    }
    for (const Variant& v : unit.variants) {
      indent(3);
      xml_.start("tuv");
      xml_.known_attribute("xml:lang", v.lang);
      indent(4);
      segment(v.segment, unit.id);
      indent(3);
      xml_.end();
    }
    indent(2);
    xml_.end();
  } catch (const vx::WriterError& e) {
    refuse(e, {varnu::plain("TMX unit "), varnu::quoted(vx::code_points(unit.id))});
  }
}

void Writer::segment(const Segment& seg, std::string_view) {
  const std::vector<InlineCode>& codes = seg.codes;
  if (codes.empty()) {
    // Most segments are text alone: nothing to number.
    xml_.start("seg");
    for (const Part& part : seg.parts)
      if (part.code == Part::kText) xml_.text(part.text);
    xml_.end();
    return;
  }
  // Pair numbers: codes by order (stable), each new pair id numbered from 0 upwards.
  order_.resize(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return codes[a].order < codes[b].order; });
  numbers_.assign(codes.size(), std::string_view());
  std::unordered_map<std::string_view, std::size_t> numbered;
  std::size_t counter = 0;
  while (number_texts_.size() < codes.size()) number_texts_.push_back(std::to_string(number_texts_.size()));
  for (const std::size_t i : order_) {
    if (codes[i].pair_id && numbered.try_emplace(*codes[i].pair_id, counter).second) ++counter;
  }
  for (std::size_t i = 0; i < codes.size(); ++i) {
    numbers_[i] = codes[i].pair_id ? std::string_view(number_texts_[numbered[*codes[i].pair_id]])
                                   : codes[i].order_text;
  }

  xml_.start("seg");
  open_keys_.clear();
  for (const Part& part : seg.parts) {
    if (part.code == Part::kText) {
      xml_.text(part.text);
      continue;
    }
    if (part.code == Part::kMissing) continue;
    const InlineCode& code = codes[part.code];
    if (is_nesting(code.original_name) && is_open(code)) {
      xml_.start(*code.original_name);
      for (const Attribute& a : code.attributes) copy_attribute(xml_, a.name, a.value);
      open_keys_.push_back(pair_key(code));
    } else if (is_nesting(code.original_name) && is_close(code)) {
      const std::string_view key = pair_key(code);
      if (open_keys_.empty() || open_keys_.back() != key) pair_error(key, " is not properly nested");
      open_keys_.pop_back();
      xml_.end();
    } else {
      code_element(code, numbers_[part.code]);
    }
  }
  if (!open_keys_.empty()) pair_error(open_keys_.back(), " is not closed");
  xml_.end();
}

void Writer::code_element(const InlineCode& code, std::string_view number) {
  if (code.original_name && is_tmx_inline(*code.original_name)) {
    xml_.start(*code.original_name);
    for (const Attribute& a : code.attributes) {
      copy_attribute(xml_, a.name, a.name == "i" && code.pair_id ? number : a.value);
    }
    if (code.original_text) xml_.text(*code.original_text);
  } else if (is_open(code)) {
    xml_.start("bpt");
    xml_.known_attribute("i", number);
    xml_.known_attribute("type", code.type);
    marker_.assign("<varnu id=\"").append(pair_key(code)).append("\">");
    xml_.text(marker_);
  } else if (is_close(code)) {
    xml_.start("ept");
    xml_.known_attribute("i", number);
    xml_.text("</varnu>");
  } else {
    xml_.start("ph");
    xml_.known_attribute("x", code.order_text);
    xml_.known_attribute("type", code.type);
    marker_.assign("<varnu id=\"").append(code.id).append("\"/>");
    xml_.text(marker_);
  }
  xml_.end();
}

void Writer::finish() {
  indent(1);
  xml_.end();  // body
  indent(0);
  xml_.end();  // tmx
  xml_.finish();
}

}  // namespace varnu::formats::tmx
