#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "byte_places.hpp"
#include "core/text/escape.hpp"
#include "core/text/utf8.hpp"

namespace ve = varnu::escape;

namespace {

using Escape = void (*)(std::string&, std::string_view);

struct Case {
  const char* name;
  Escape escape;
  std::string in;
  std::string out;
};

// Every escape over the bytes that matter to any of them, so a byte one escape must keep and
// another must replace is pinned in both; plus UTF-8 that must pass through untouched.
const std::string kAll = "&<>\"'\\\t\n\r\b\f\x01\x1f\x7f";
const std::string kUtf8 = "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80";

const Case kCases[] = {
    {"json empty", ve::append_json_string, "", "\"\""},
    {"json plain", ve::append_json_string, "plain /", "\"plain /\""},
    {"json all", ve::append_json_string, kAll,
     "\"&<>\\\"'\\\\\\t\\n\\r\\b\\f\\u0001\\u001f\x7f\""},
    {"json nul and vt", ve::append_json_string, std::string("a\x00\x0b", 3), "\"a\\u0000\\u000b\""},
    {"json utf8", ve::append_json_string, kUtf8, "\"" + kUtf8 + "\""},
    {"xml text all", ve::append_xml_text, kAll,
     "&amp;&lt;&gt;\"'\\\t\n&#13;\b\f\x01\x1f\x7f"},
    {"xml attribute all", ve::append_xml_attribute, kAll,
     "&amp;&lt;&gt;&quot;'\\&#9;&#10;&#13;\b\f\x01\x1f\x7f"},
    {"xml utf8", ve::append_xml_attribute, kUtf8, kUtf8},
    {"markup text all", ve::append_markup_text, kAll,
     "&amp;&lt;&gt;\"'\\\t\n\r\b\f\x01\x1f\x7f"},
    {"markup attribute all", ve::append_markup_attribute, kAll,
     "&amp;&lt;&gt;&quot;&#x27;\\\t\n\r\b\f\x01\x1f\x7f"},
    {"markup entity kept as text", ve::append_markup_text, "&amp;", "&amp;amp;"},
    {"copy all", ve::append_copy_text, kAll,
     "&<>\"'\\\\\\t\\n\\r\b\f\x01\x1f\x7f"},
    {"copy null marker is text", ve::append_copy_text, "\\N", "\\\\N"},
    {"copy utf8", ve::append_copy_text, kUtf8, kUtf8},
};

}  // namespace

TEST(Escape, TableOfCases) {
  for (const Case& c : kCases) {
    std::string out = "kept:";
    c.escape(out, c.in);
    EXPECT_EQ(out, "kept:" + c.out) << c.name;
  }
}

// Every byte at every place of texts around the sixteen-byte blocks the escapes pass over whole
// is escaped as it is alone, after ASCII and after the bytes of longer characters.
TEST(Escape, EveryByteAtEveryPlaceAsAlone) {
  const std::pair<const char*, Escape> escapes[] = {
      {"xml text", ve::append_xml_text},         {"xml attribute", ve::append_xml_attribute},
      {"markup text", ve::append_markup_text},   {"markup attribute", ve::append_markup_attribute},
      {"html attribute", ve::append_html_attribute},
  };
  for (const auto& [name, escape] : escapes) {
    varnu::testing::for_each_byte_at_each_place(
        [&, name = name, escape = escape](const std::string& text, unsigned char b, std::size_t at, char filler) {
          std::string alone;
          escape(alone, std::string(1, static_cast<char>(b)));
          const std::string want = std::string(at, filler) + alone + std::string(text.size() - at - 1, filler);
          std::string out;
          escape(out, text);
          ASSERT_EQ(out, want) << name << ": byte " << int(b) << " at " << at << " of " << text.size();
        });
  }
}

// The lenient reading of the model's UTF-8 that the renderers quote and check names with: whole
// sequences of every length, a lone surrogate's three-byte form, and bytes that begin no whole
// sequence, each read as itself.
TEST(Utf8, CodePointsOfLenientText) {
  struct PointsCase {
    std::string in;
    std::u32string out;
  };
  const PointsCase cases[] = {
      {"", U""},
      {"ab", U"ab"},
      {"\xC3\xA9", U"\u00E9"},
      {"\xE2\x82\xAC!", U"\u20AC!"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xED\xA0\x80x", std::u32string{0xD800, U'x'}},
      {"\x80" "a", std::u32string{0x80, U'a'}},
      {"a\xE2\x82", std::u32string{U'a', 0xE2, 0x82}},
  };
  for (const auto& c : cases) EXPECT_EQ(varnu::utf8::code_points(c.in), c.out) << c.in;
}
