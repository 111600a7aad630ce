/*
 * Writes an XLIFF 1.2 document piece by piece through a streaming XML writer. The constructor
 * opens the root, each file is begun and ended around its units, and finishing closes the root.
 * This order must be kept, because an end closes whichever element is innermost. Line breaks and
 * indentation are written explicitly by level. A character XML cannot carry is reported with the
 * name of the file or unit that holds it.
 */
#include "core/formats/xliff/writer.hpp"

namespace varnu::xliff {

namespace {

namespace vx = varnu::xml;

// Indexed by level without a check, so a level must be 0 to 4.
constexpr std::string_view kIndents[] = {"\n", "\n  ", "\n    ", "\n      ", "\n        "};

// The writer's refusal of a character, said of the part of the document it is in.
[[noreturn]] void refuse(const vx::WriterError& e, varnu::Message subject) {
  // Other writer failures pass on without the file or unit name.
  if (e.reason() != vx::WriterError::Reason::Character) throw e;
  subject.push_back(varnu::plain(" holds " + vx::code_point_label(e.code_point()) +
                                 ", a character XML 1.0 cannot carry"));
  throw varnu::Error(varnu::ErrorCode::Syntax, std::move(subject), e.where());
}

}  // namespace

Writer::Writer(varnu::io::Sink& sink) : xml_(sink) {
  xml_.declaration();
  xml_.start("xliff");
  xml_.attribute("xmlns", kNamespace);
  xml_.attribute("version", "1.2");
  xml_.text("");
}

void Writer::indent(int level) { xml_.whitespace(kIndents[level]); }

void Writer::begin_file(const FileAttributes& file) {
  try {
    indent(1);
    xml_.start("file");
    xml_.attribute("original", file.original);
    xml_.attribute("datatype", file.datatype);
    xml_.attribute("source-language", file.source_language);
    if (file.target_language) xml_.attribute("target-language", *file.target_language);
    indent(2);
    xml_.start("header");
    xml_.end();
    indent(2);
    xml_.start("body");
    xml_.text("");
  } catch (const vx::WriterError& e) {
    refuse(e, {varnu::plain("XLIFF file "), varnu::quoted(vx::code_points(file.original))});
  }
}

void Writer::end_file() {
  indent(2);
  xml_.end();  // body
  indent(1);
  xml_.end();  // file
}

void Writer::segment(std::string_view name, const Segment& segment,
                     std::optional<std::string_view> state) {
  xml_.start(name);
  if (state) xml_.attribute("state", *state);
  xml_.text("");
  for (const Part& part : segment.parts) {
    if (part.code == nullptr) {
      xml_.text(part.text);
      continue;
    }
    const Code& code = *part.code;
    // A pair is written as two empty elements tied by rid rather than as one enclosing element, so
    // overlapping or partnerless codes still give well-formed XML.
    xml_.start(code.kind == Code::Kind::Open ? "bx" : code.kind == Code::Kind::Close ? "ex" : "x");
    xml_.attribute("id", code.id);
    if (code.pair_id) xml_.attribute("rid", *code.pair_id);
    xml_.end();
  }
  xml_.end();
}

void Writer::trans_unit(const TransUnit& unit) {
  try {
    indent(3);
    xml_.start("trans-unit");
    xml_.attribute("id", unit.id);
    if (unit.space && !unit.space->empty()) xml_.attribute("xml:space", *unit.space);
    xml_.text("");
    indent(4);
    segment("source", unit.source, std::nullopt);
    // A target without parts is still written as an element; a state is written only with a
    // target.
    if (unit.target) {
      indent(4);
      segment("target", *unit.target, unit.state);
    }
    for (const std::string_view note : unit.notes) {
      indent(4);
      xml_.start("note");
      xml_.text(note);
      xml_.end();
    }
    indent(3);
    xml_.end();
  } catch (const vx::WriterError& e) {
    // The message names the unit by its key, which may differ from the id written.
    refuse(e, {varnu::plain("XLIFF unit "), varnu::quoted(vx::code_points(unit.key))});
  }
}

void Writer::finish() {
  indent(0);
  xml_.end();  // xliff
  xml_.finish();
}

}  // namespace varnu::xliff
