/*
 * Pins the JSON document writer's output byte for byte: the first test calls the string escaper
 * alone, the second drives the writer by hand, with next_item before each member or array element.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/formats/varnu_json/document_writer.hpp"

using varnu::varnu_json::append_json_string;
using varnu::varnu_json::DocumentWriter;

TEST(DocumentWriter, StringsEscapeOnlyQuotesBackslashAndControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(DocumentWriter, LayoutOfNestedAndEmptyContainers) {
  // The 4 is the column of the outer closing brace: its members stand at 6, the inner array's
  // items at 8, and a container closed without items stays on one line.
  DocumentWriter w(4);
  w.open('{');
  w.next_item();
  w.key("a");
  w.open('[');
  w.close(']');
  w.next_item();
  w.key("b");
  w.open('[');
  w.next_item();
  w.raw("1");
  w.next_item();
  w.open('{');
  w.close('}');
  w.close(']');
  w.close('}');
  EXPECT_EQ(w.buffer(), "{\n      \"a\": [],\n      \"b\": [\n        1,\n        {}\n      ]\n    }");
}
