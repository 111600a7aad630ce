#include "core/formats/varnu_json/document_writer.hpp"

namespace varnu::formats::varnu_json {

void append_json_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(utf8.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(utf8.data() + run, utf8.size() - run);
  out.push_back('"');
}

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
  const bool empty = open_.back().items == 0;
  open_.pop_back();
  if (!empty) line_break();
  out_.push_back(bracket);
}

void DocumentWriter::string(std::string_view utf8) { append_json_string(out_, utf8); }

}  // namespace varnu::formats::varnu_json
