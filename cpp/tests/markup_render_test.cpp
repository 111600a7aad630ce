#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/markup/render.hpp"

namespace mk = varnu::markup;
using namespace std::literals;
using K = mk::CodeKind;
using S = mk::Semantic;
using T = mk::TagSyntax;
using P = mk::Policy;

namespace {

mk::Code make(std::string_view id, K kind, S semantic, std::string_view name, T syntax,
              std::optional<std::string_view> payload = std::nullopt,
              std::optional<std::string_view> pair_id = std::nullopt) {
  mk::Code c;
  c.id = id;
  c.kind = kind;
  c.semantic = semantic;
  c.pair_id = pair_id;
  c.native.syntax = syntax;
  c.native.name = name;
  c.native.payload = payload;
  return c;
}

std::string rendered(const std::vector<mk::Part>& parts, T syntax, T native_syntax = T::Html,
                     P policy = P::Error) {
  mk::RenderOptions o;
  o.syntax = syntax;
  o.native_syntax = native_syntax;
  o.policy = policy;
  return mk::render(parts, o);
}

std::string html(const mk::Code& code, P policy = P::Error) {
  std::string out;
  mk::html_code_markup(out, code, policy);
  return out;
}

}  // namespace

TEST(MarkupRender, OpenAndCloseCodeInEverySyntaxThatExpressesThem) {
  // Read from TMX: its payload is of none of these destinations.
  const mk::Code open = make("1", K::Open, S::Strong, "bpt", T::Tmx14, "<b>", "p1");
  const mk::Code close = make("2", K::Close, S::Strong, "ept", T::Tmx14, "</b>", "p1");
  const std::vector<mk::Part> parts = {
      {nullptr, "a "}, {&open, {}}, {nullptr, "x"}, {&close, {}}, {nullptr, " & \"y'"}};
  struct Case {
    T syntax;
    const char* expected;
  } cases[] = {
      {T::Html, "a <strong>x</strong> &amp; \"y'"},
      {T::Tmx14, "a <b>x</b> &amp; \"y'"},  // the stored payload of the destination, as it stands
      {T::Xliff12, "a <bpt id=\"1\" rid=\"p1\">&lt;b&gt;</bpt>x<ept id=\"2\" rid=\"p1\">&lt;/b&gt;</ept> &amp; \"y'"},
      {T::Xliff20, "a <sc id=\"1\" rid=\"p1\"/>x<ec id=\"2\" rid=\"p1\"/> &amp; \"y'"},
      {T::Xliff21, "a <sc id=\"1\" rid=\"p1\"/>x<ec id=\"2\" rid=\"p1\"/> &amp; \"y'"},
      {T::Idml, "a <CharacterStyleRange>x</CharacterStyleRange> & \"y'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rendered(parts, c.syntax), c.expected) << mk::tag_syntax_value(c.syntax);
    EXPECT_EQ(rendered(parts, T::Native, c.syntax), c.expected) << "native as " << mk::tag_syntax_value(c.syntax);
  }
}

TEST(MarkupRender, UnsupportedCodesFollowThePolicy) {
  const mk::Code code = make("a\"b'<", K::Standalone, S::Generic, "font", T::Html);
  const std::vector<mk::Part> parts = {{nullptr, "x"}, {&code, {}}};
  for (const T syntax : {T::Docx, T::Pptx, T::Html}) {
    EXPECT_EQ(rendered(parts, syntax, T::Html, P::Drop), "x");
    EXPECT_EQ(rendered(parts, syntax, T::Html, P::Placeholder),
              "x&lt;varnu-code id=\"a&quot;b&#x27;&lt;\"/&gt;");
    try {
      rendered(parts, syntax);
      ADD_FAILURE() << "rendered";
    } catch (const mk::RenderError& e) {
      EXPECT_EQ(e.reason(), mk::RenderError::Reason::Unrepresentable);
      EXPECT_EQ(e.part(), 1u);
      EXPECT_EQ(std::string(e.what()), "Inline code \"a\"b'<\" (\"font\") cannot be represented as " +
                                           std::string(mk::tag_syntax_value(syntax)));
    }
  }
}

TEST(MarkupRender, TextIsEscapedOnlyInMarkupSyntaxes) {
  const std::vector<mk::Part> parts = {{nullptr, "<a & \"b\" 'c'>"}};
  for (const T syntax : {T::Html, T::Tmx14, T::Xliff12, T::Xliff20, T::Xliff21})
    EXPECT_EQ(rendered(parts, syntax), "&lt;a &amp; \"b\" 'c'&gt;");
  for (const T syntax : {T::Idml, T::Docx, T::Pptx})
    EXPECT_EQ(rendered(parts, syntax), "<a & \"b\" 'c'>");
  EXPECT_EQ(rendered(parts, T::Native, T::Native), "<a & \"b\" 'c'>");
}

TEST(MarkupRender, HtmlNames) {
  struct Case {
    mk::Code code;
    const char* expected;  // empty: not expressible
  } cases[] = {
      {make("c", K::Open, S::Emphasis, "i", T::Html), "<em>"},
      {make("c", K::Close, S::Emphasis, "i", T::Html), "</em>"},
      {make("c", K::Standalone, S::LineBreak, "br", T::Html), "<br>"},
      {make("c", K::Open, S::Strong, "span", T::Html), "<strong>"},
      {make("c", K::Open, S::Generic, "SPAN", T::Html), "<span>"},
      {make("c", K::IsolatedClose, S::Generic, "b", T::Html), "<b>"},
      {make("c", K::Open, S::Generic, "ph", T::Xliff12, "<b class=\"x\">"), "<b>"},
      {make("c", K::Close, S::Generic, "ph", T::Xliff12, "  </B>\n"), "</b>"},
      {make("c", K::Open, S::Generic, "it", T::Tmx14, "\xE2\x80\x83<sub>\xE3\x80\x80"), "<sub>"},
      {make("c", K::Open, S::Generic, "BPT", T::Tmx14, "<x:code a='1'>"), ""},
      {make("c", K::Standalone, S::Generic, "ph", T::Xliff12, "<b>x</b>"), ""},
      {make("c", K::Standalone, S::Generic, "ph", T::Xliff12, "{0}"), ""},
      {make("c", K::Standalone, S::Generic, "ph", T::Xliff12), ""},
      {make("c", K::Open, S::Generic, "script", T::Html), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(html(c.code, P::Drop), c.expected) << c.code.native.name;
  }
}

TEST(MarkupRender, HtmlAttributesLeaveOutWhatCouldRunScript) {
  struct Case {
    std::vector<mk::Attribute> attributes;
    const char* expected;
  } cases[] = {
      {{{"href", "https://e.test/?a=1&b='2'"}}, " href=\"https://e.test/?a=1&amp;b=&#x27;2&#x27;\""},
      {{{"Title", "say \"hi\""}}, " title=\"say &quot;hi&quot;\""},
      {{{"onclick", "x"}, {"OnLoad", "x"}, {"STYLE", "x"}, {"xmlns:w", "x"}, {"", "x"}}, ""},
      {{{"style2", "x"}, {"lang", "de"}}, " style2=\"x\" lang=\"de\""},
      {{{"href", "JAVASCRIPT:x"}}, ""},
      {{{"href", "Java Script:x"}}, ""},
      {{{"src", "\x01java\x00script:x"sv}}, ""},
      {{{"src", "\xE2\x80\x83vbscript:x"}}, ""},  // an em space before the scheme
      {{{"src", "data:text/html,<b>"}}, ""},
      {{{"src", "data:image/png;base64,AA"}}, " src=\"data:image/png;base64,AA\""},
      {{{"data-href", "javascript:x"}}, " data-href=\"javascript:x\""},
      {{{"x onclick", "1"}, {"a/b", "1"}, {"a\"b", "1"}, {"a=b", "1"}, {"a\x7f" "b", "1"}}, ""},
      {{{"a&b", "1"}}, " a&amp;b=\"1\""},
  };
  for (const Case& c : cases) {
    mk::NativeCode native;
    native.syntax = T::Html;
    native.attributes = c.attributes;
    std::string out;
    mk::html_attributes(out, native);
    EXPECT_EQ(out, c.expected);
  }
  // Attributes are written only for a code read from HTML.
  mk::Code code = make("c", K::Open, S::Generic, "span", T::Xliff12);
  code.native.attributes = {{"title", "x"}};
  EXPECT_EQ(html(code), "<span>");
  code.native.syntax = T::Html;
  EXPECT_EQ(html(code), "<span title=\"x\">");
}

TEST(MarkupRender, NamesThatAreNotAsciiAreLoweredByTheGivenRule) {
  mk::Code code = make("c", K::Open, S::Generic, "\xE2\x84\xAA" "BD", T::Html);  // KELVIN SIGN
  EXPECT_EQ(html(code, P::Drop), "");  // without the host's rule only ASCII letters are lowered
  const mk::LowerCase kelvin = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s.substr(i, 3) == "\xE2\x84\xAA") {
        out.push_back('k');
        i += 2;
      } else {
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
      }
    }
    return out;
  };
  std::string out;
  mk::html_code_markup(out, code, P::Error, kelvin);
  EXPECT_EQ(out, "<kbd>");
}

TEST(MarkupRender, IdmlKeepsOnlyTheStyleAttribute) {
  mk::Code code = make("c", K::Open, S::Generic, "x", T::Idml);
  code.native.attributes = {{"style", "CharacterStyle/Bold & \"Big\""}, {"Style", "x"}, {"id", "1"}};
  const std::vector<mk::Part> parts = {{&code, {}}};
  EXPECT_EQ(rendered(parts, T::Idml), "<CharacterStyleRange style=\"CharacterStyle/Bold &amp; &quot;Big&quot;\">");
  code.kind = K::Standalone;
  EXPECT_EQ(rendered(parts, T::Idml), "<CharacterStyleRange style=\"CharacterStyle/Bold &amp; &quot;Big&quot;\"/>");
  code.kind = K::Close;
  EXPECT_EQ(rendered(parts, T::Idml), "</CharacterStyleRange>");
}

TEST(MarkupRender, XmlAttributesAndPayloadEscapes) {
  mk::Code code = make("i\"d", K::Close, S::Generic, "ph", T::Html, "say \"&\"", "");
  code.native.equivalent_text = "\"&'";
  std::string out;
  mk::syntax_code_markup(out, code, T::Tmx14, P::Error);
  EXPECT_EQ(out, "<ept id=\"i&quot;d\" rid=\"\" equiv-text=\"&quot;&amp;&#x27;\">say \"&amp;\"</ept>");
  out.clear();
  mk::syntax_code_markup(out, code, T::Xliff21, P::Error);
  EXPECT_EQ(out, "<ec id=\"i&quot;d\" rid=\"\" equiv-text=\"&quot;&amp;&#x27;\"/>");
}

TEST(MarkupRender, AStrangerInTheAttributeListStopsOnlyWhereAttributesAreRead) {
  mk::Code code = make("c", K::Open, S::Generic, "span", T::Html);
  code.native.attributes = {{"title", "t"}};
  code.native.foreign_attribute = 1;
  const std::vector<mk::Part> parts = {{nullptr, "a"}, {&code, {}}};
  for (const T syntax : {T::Html, T::Idml}) {
    try {
      rendered(parts, syntax);
      ADD_FAILURE() << "rendered";
    } catch (const mk::RenderError& e) {
      EXPECT_EQ(e.reason(), mk::RenderError::Reason::ForeignAttribute);
      EXPECT_EQ(e.part(), 1u);
      EXPECT_EQ(e.attribute(), 1u);
    }
  }
  EXPECT_EQ(rendered(parts, T::Xliff20), "a<sc id=\"c\"/>");
}

TEST(MarkupRender, UnsafeUrls) {
  struct Case {
    const char* value;
    bool unsafe;
  } cases[] = {
      {"javascript:x", true},          {" JavaScript :x", true},  {"\x01\x02javascript:x", true},
      {"vbscript:x", true},            {"data:text/html;x", true}, {"data:text/plain,x", false},
      {"https://e.test/javascript:", false}, {"", false},
      {"javascr\xC4\xB0pt:x", false},  // U+0130 lowers to two characters
  };
  for (const Case& c : cases) EXPECT_EQ(mk::unsafe_url(c.value), c.unsafe) << c.value;
}
