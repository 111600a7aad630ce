/*
 * Appends indented JSON to one buffer, using a stack of open containers whose depth sets the
 * indentation and whose item counts place the commas.
 */
#include "core/formats/varnu_json/document_writer.hpp"

namespace varnu::varnu_json {

void DocumentWriter::line_break() {
  out_.push_back('\n');
  out_.append(base_indent_ + 2 * open_.size(), ' ');
}

void DocumentWriter::next_item() {
  if (open_.empty()) return;
  Level& level = open_.back();
  if (level.items++ != 0) out_.push_back(',');
  line_break();
}

void DocumentWriter::key(std::string_view utf8) {
  append_json_string(out_, utf8);
  out_.append(": ");
}

void DocumentWriter::open(char bracket) {
  out_.push_back(bracket);
  open_.push_back({});
}

void DocumentWriter::close(char bracket) {
  // Read before the pop, which the line break needs first to indent the bracket at the parent's
  // depth.
  const bool empty = open_.back().items == 0;
  open_.pop_back();
  if (!empty) line_break();
  out_.push_back(bracket);
}

void DocumentWriter::string(std::string_view utf8) { append_json_string(out_, utf8); }

}  // namespace varnu::varnu_json
