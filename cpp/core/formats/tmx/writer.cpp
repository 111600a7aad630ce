/*
 * Builds a TMX document in stages: the constructor opens tmx and body, unit() adds one tu inside
 * them, and finish() closes both, so the calls must come in that order. All output passes through
 * xml_, whose open elements are the state carried from call to call. Segment content goes to the
 * segment rules, which write back through XmlOut. Refusals of the XML writer arrive as WriterError
 * and leave as errors that name the header or the unit.
 */
#include "core/formats/tmx/writer.hpp"

#include "core/formats/tmx/segment_rules.hpp"

namespace varnu::tmx {

namespace {

namespace vx = varnu::xml;

// Indexed by nesting level: level n is a line break and 2n spaces, so level 4, used before seg,
// gives eight spaces. A deeper level needs a new entry here first.
constexpr std::string_view kIndents[] = {"\n", "\n  ", "\n    ", "\n      ", "\n        "};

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
    // Other reasons keep their WriterError type and message; the subject is not added to them.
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

// The segment rules' output: the one XML writer.
struct XmlOut {
  // A reference, so the inline elements land in the same document, inside the seg that segment()
  // has opened.
  vx::XmlWriter& xml;
  void start(std::string_view name) { xml.start(name); }
  void attribute(std::string_view name, std::string_view value) { copy_attribute(xml, name, value); }
  void known_attribute(std::string_view name, std::string_view value) { xml.known_attribute(name, value); }
  void text(std::string_view utf8) { xml.text(utf8); }
  void end() { xml.end(); }
};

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
    // Without props the header has no child on a line of its own, so its end tag gets no line
    // break.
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
    // This also receives what copy_attribute throws for a code inside a segment. Elements already
    // started are not ended here, so the document cannot go on with another unit after a refusal.
    refuse(e, {varnu::plain("TMX unit "), varnu::quoted(vx::code_points(unit.id))});
  }
}

// No indentation is written between the seg tags, because white space there would become part of
// the segment's text. A WriterError raised here is caught in unit(), which knows the unit's id.
void Writer::segment(const Segment& seg, std::string_view) {
  XmlOut out{xml_};
  xml_.start("seg");
  rules::segment_content(out, seg, scratch_);
  xml_.end();
}

void Writer::finish() {
  indent(1);
  xml_.end();  // body
  indent(0);
  xml_.end();  // tmx
  xml_.finish();
}

}  // namespace varnu::tmx
