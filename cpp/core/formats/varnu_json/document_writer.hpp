#pragma once
// The layout of the native JSON document: two spaces per level, one member or element per line,
// "{}" and "[]" for empty containers, non-ASCII text kept as UTF-8. The writer appends to a
// buffer the caller drains, so a document is written one unit at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/escape.hpp"

namespace varnu::varnu_json {

class DocumentWriter {
 public:
  // `base_indent`: spaces that every line after the first is shifted by.
  explicit DocumentWriter(std::size_t base_indent = 0) : base_indent_(base_indent) {}

  // Before a member or element: the separator, the line break and the indentation.
  void next_item();
  // A member name and the ": " after it (call next_item first).
  void key(std::string_view utf8);

  void open(char bracket);   // '{' or '['
  void close(char bracket);  // '}' or ']'

  void string(std::string_view utf8);
  void raw(std::string_view text) { out_.append(text); }

  std::string& buffer() { return out_; }
  std::size_t depth() const { return open_.size(); }

 private:
  void line_break();

  struct Level {
    std::size_t items = 0;
  };
  std::size_t base_indent_;
  std::vector<Level> open_;
  std::string out_;
};

// The document's strings are the shared JSON string escape.
using escape::append_json_string;

}  // namespace varnu::varnu_json
