// The streaming XML writer and the TMX and XLIFF encoders on it: expected bytes, the refusals
// that keep every output well formed (with their positions), the pair numbering and nesting of
// TMX segments, and random segments that must either parse with libxml2 or be refused.

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "core/formats/tmx/writer.hpp"
#include "core/formats/xliff/writer.hpp"
#include "core/io/sink.hpp"
#include "core/text/utf8.hpp"
#include "core/text/escape.hpp"
#include "core/xml/xml_writer.hpp"
#include "byte_places.hpp"

namespace vx = varnu::xml;
namespace vt = varnu::tmx;
namespace vl = varnu::xliff;
namespace vio = varnu::io;

namespace {

// Returns a std::string so that comparisons look at the characters and not at pointers, and so
// that find can be used on the message.
std::string message_text(const varnu::Error& e) { return e.what(); }

// In an attribute, tab, line feed and carriage return are written as references, because a parser
// would turn the raw characters into blanks. In text only the carriage return needs this, since a
// parser would read it as a line feed. The apostrophe stays raw because values stand in double
// quotes.
TEST(XmlWriter, WritesTagsAttributesAndEscapes) {
  vio::MemorySink sink;
  vx::XmlWriter w(sink);
  w.declaration();
  w.start("a");
  w.attribute("v", "\t\n\r\"&<>'");
  w.start("empty");
  w.end();
  w.start("present");
  // An empty text still closes the start tag, so this element ends as <present></present>, while
  // the one before it, without any text call, collapses to <empty/>.
  w.text("");
  w.end();
  w.text("x\r\n\t\"&<>");
  w.end();
  w.finish();
  EXPECT_TRUE(sink.finished());
  EXPECT_EQ(sink.bytes(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<a v=\"&#9;&#10;&#13;&quot;&amp;&lt;&gt;'\"><empty/><present></present>"
            "x&#13;\n\t\"&amp;&lt;&gt;</a>");
}

struct Unfit {
  const char* name;
  std::string text;
  char32_t code_point;
  std::uint64_t offset;  // where the writer stopped: after "<a>" or after "<a"
};

TEST(XmlWriter, RefusesCharactersXmlCannotCarryWithTheirPosition) {
  const Unfit cases[] = {
      {"nul", std::string("x\0y", 3), 0, 3},
      {"vertical tab", "\x0b", 0x0B, 3},
      {"unit separator", "ok\x1f", 0x1F, 3},
      {"U+FFFE", "\xef\xbf\xbe", 0xFFFE, 3},
      {"U+FFFF", "a\xef\xbf\xbf", 0xFFFF, 3},
      {"lone high surrogate", "\xed\xa0\x80", 0xD800, 3},
      {"lone low surrogate", "\xed\xbf\xbf", 0xDFFF, 3},
  };
  for (const Unfit& c : cases) {
    // The reported offset is the output position before the value and not the place inside it. For
    // "ok\x1f" it is 3 in text, after "<a>", and 2 in an attribute, after "<a", although two good
    // characters come first.
    for (const bool in_attribute : {false, true}) {
      vio::MemorySink sink;
      vx::XmlWriter w(sink);
      w.start("a");
      try {
        if (in_attribute) {
          w.attribute("v", c.text);
        } else {
          // Writes the ">" of the start tag beforehand. A refused first text leaves the tag open,
          // so without this call the offset would not be 3.
          w.text("");
          w.text(c.text);
        }
        // This does not end the test, so the remaining cases still run.
        ADD_FAILURE() << c.name << " was written";
      } catch (const vx::WriterError& e) {
        EXPECT_EQ(e.reason(), vx::WriterError::Reason::Character) << c.name;
        EXPECT_EQ(e.code_point(), c.code_point) << c.name;
        EXPECT_EQ(e.where().offset, in_attribute ? 2u : c.offset) << c.name;
        EXPECT_NE(message_text(e).find(vx::code_point_label(c.code_point)), std::string::npos);
      }
    }
  }
  // What XML does carry passes: TAB, LF, CR, U+FFFD, U+D7FF, U+E000, U+10FFFF.
  EXPECT_EQ(vx::find_unfit_character("\t\n\r\xef\xbf\xbd\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf").at,
            vx::Unfit::npos);
}

// Every byte a value may hold is written as the escape module writes it, and a refused value
// leaves nothing behind: the writer goes on from the bytes it had.
TEST(XmlWriter, ValuesAreEscapedAsTheEscapeModuleDoesAndRefusalsLeaveNoBytes) {
  std::string every;
  // Starts at 1 because NUL is unfit, and goes up to and including 0x7F, which XML 1.0 allows.
  for (int c = 1; c < 0x80; ++c) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    every.push_back(static_cast<char>(c));
  }
  // Adds two-, three- and four-byte characters, among them U+D7FF and U+FFFD, the last fit ones
  // before the surrogates and before U+FFFE.
  every += "\xc3\xa9\xe2\x82\xac\xed\x9f\xbf\xef\xbf\xbd\xf0\x9f\x98\x80";
  std::string text, attribute;
  varnu::escape::append_xml_text(text, every);
  varnu::escape::append_xml_attribute(attribute, every);
  vio::MemorySink sink;
  vx::XmlWriter w(sink);
  w.start("a");
  // The name must vanish together with the value: the expected start tag has only the attribute v.
  EXPECT_THROW(w.attribute("bad", "ok\x01"), vx::WriterError);
  w.attribute("v", every);
  EXPECT_THROW(w.text("ok\xef\xbf\xbf"), vx::WriterError);
  w.text(every);
  w.start("b");
  // The refused text does not close the start tag either, so the element still ends as <b/>.
  EXPECT_THROW(w.text("\x02"), vx::WriterError);
  w.end();
  w.end();
  w.finish();
  EXPECT_EQ(sink.bytes(), "<a v=\"" + attribute + "\">" + text + "<b/></a>");
}

// Texts around the sixteen-byte blocks the writer passes over whole: every byte at every place,
// and the three-byte forms that are unfit (and their fit neighbours) at every place, across a
// block's end too. Each is written as the escape module writes it, or refused exactly when it
// holds a character XML cannot carry, as text and as an attribute value.
TEST(XmlWriter, EveryByteAndFormAtEveryPlaceIsCheckedAndEscaped) {
  // Writes the value once as text and once as an attribute and compares both the verdict and the
  // bytes. The assertions return from this lambda only, so a failure ends one value and the loops
  // go on to the next.
  const auto check = [](const std::string& value, const std::string& what) {
    // The stand-alone search decides what is expected, so the writer's own check has to agree with
    // it for each value.
    const bool unfit = vx::find_unfit_character(value).at != vx::Unfit::npos;
    for (const bool as_attribute : {false, true}) {
      vio::MemorySink sink;
      vx::XmlWriter w(sink);
      w.start("a");
      std::string want = "<a";
      bool refused = false;
      try {
        if (as_attribute) w.attribute("v", value);
        else w.text(value);
      } catch (const vx::WriterError&) {
        refused = true;
      }
      // Three outcomes are possible: <a v="..."/> for an accepted attribute, <a>...</a> for an
      // accepted text, and a bare <a/> for a refusal of either kind, because a refused value must
      // leave nothing behind.
      if (as_attribute && !refused) {
        want += " v=\"";
        varnu::escape::append_xml_attribute(want, value);
        want += "\"/>";
      } else if (!as_attribute && !refused) {
        want += ">";
        varnu::escape::append_xml_text(want, value);
        want += "</a>";
      } else {
        want += "/>";
      }
      // Closing and finishing must still work after a refusal, so this runs in all three cases.
      w.end();
      w.finish();
      ASSERT_EQ(refused, unfit) << what << (as_attribute ? " as attribute" : " as text");
      ASSERT_EQ(sink.bytes(), want) << what << (as_attribute ? " as attribute" : " as text");
    }
  };
  varnu::testing::for_each_byte_at_each_place([&](const std::string& text, unsigned char b, std::size_t at, char) {
    check(text, "byte " + std::to_string(b) + " at " + std::to_string(at) + " of " + std::to_string(text.size()));
  });
  // The first four forms are unfit: U+D800, U+DFFF, U+FFFE and U+FFFF. The last two, U+D7FF and
  // U+FFFD, are fit and differ from them only in their later bytes, so a check that looks at the
  // first byte alone would go wrong.
  for (const std::string form : {"\xed\xa0\x80", "\xed\xbf\xbf", "\xef\xbf\xbe", "\xef\xbf\xbf", "\xed\x9f\xbf",
                                 "\xef\xbf\xbd"}) {
    for (std::size_t size = form.size(); size <= varnu::testing::kLongestPlacedText; ++size) {
      // A form placed at 14 fills bytes 14 to 16 and so lies across the end of the first
      // sixteen-byte block. Adding on the left side avoids an unsigned subtraction.
      for (std::size_t at = 0; at + form.size() <= size; ++at) {
        std::string text(size, 'a');
        text.replace(at, form.size(), form);
        check(text, "form at " + std::to_string(at) + " of " + std::to_string(size));
      }
    }
  }
}

// A digit, hyphen or full stop may not come first, and blanks or markup may not occur at all. A
// colon is refused except in xml:lang and xml:space. Outside ASCII the rule is still XML's own: C3
// 97 is the multiplication sign and refused, while the letter C3 A9 passes.
TEST(XmlWriter, AttributeNamesMustBeXmlNames) {
  const char* refused[] = {"", "1a", "-a", ".a", "a b", "a=\"1\"><x", "a:b", "xmlns:x", "xml:base",
                           "a\x01", "<", "a>", "\xc3\x97"};
  for (const char* name : refused) {
    // Each name gets a fresh writer, so one refusal cannot influence the next case.
    vio::MemorySink sink;
    vx::XmlWriter w(sink);
    w.start("a");
    try {
      w.attribute(name, "1");
      ADD_FAILURE() << name << " was written";
    } catch (const vx::WriterError& e) {
      EXPECT_EQ(e.reason(), vx::WriterError::Reason::AttributeName);
      EXPECT_EQ(e.name(), name);
    }
  }
  const char* accepted[] = {"a", "_a", "a-b.c_d9", "xml:lang", "xml:space", "xmlns", "\xc3\xa9t\xc3\xa9"};
  for (const char* name : accepted) EXPECT_TRUE(vx::is_attribute_name(name)) << name;
}

// The error names the innermost open element, "inner". The failed finish leaves the sink
// unfinished, so the writer can still be aborted.
TEST(XmlWriter, FinishWithAnOpenElementIsAnErrorAndAbortAddsNone) {
  vio::MemorySink sink;
  vx::XmlWriter w(sink);
  w.start("outer");
  w.start("inner");
  try {
    w.finish();
    ADD_FAILURE() << "finished with open elements";
  } catch (const vx::WriterError& e) {
    EXPECT_EQ(e.reason(), vx::WriterError::Reason::Unclosed);
    EXPECT_EQ(e.name(), "inner");
  }
  EXPECT_FALSE(sink.finished());
  // Calling abort a second time must be harmless, while writing afterwards is refused.
  w.abort();
  w.abort();
  EXPECT_TRUE(sink.aborted());
  EXPECT_THROW(w.text("x"), vx::WriterError);
}

TEST(XmlWriter, LargeOutputsReachTheSinkInOrder) {
  vio::MemorySink sink;
  vx::XmlWriter w(sink);
  w.start("a");
  std::string expected = "<a>";
  // Gives about 229,000 bytes in 20,000 small elements. The running number makes bytes that are
  // lost, doubled or out of order show up in the comparison.
  for (int i = 0; i < 20000; ++i) {
    w.start("b");
    w.text(std::to_string(i));
    w.end();
    expected += "<b>" + std::to_string(i) + "</b>";
  }
  w.end();
  expected += "</a>";
  w.finish();
  EXPECT_EQ(sink.bytes(), expected);
}

// ---- TMX ---------------------------------------------------------------------------------------

vt::InlineCode code(std::string_view id, std::string_view type, std::int64_t order,
                    std::optional<std::string_view> pair, std::optional<std::string_view> name = std::nullopt) {
  // Most fields are views, so the caller's strings must outlive the returned value; the literals
  // used in the tests do.
  vt::InlineCode c;
  c.id = id;
  c.type = type;
  c.order = order;
  // It is static because the returned code is used after this function has ended. A vector would
  // move its strings when it grows, and the characters of short strings move with them.
  static std::deque<std::string> texts;  // views into it stay valid as it grows
  texts.push_back(std::to_string(order));
  c.order_text = texts.back();
  c.pair_id = pair;
  c.original_name = name;
  return c;
}

// The order is fixed: the header goes to the constructor, then the unit, then finish, which closes
// the document.
std::string tmx_bytes(const vt::Unit& unit, const vt::Header& header = {}) {
  vio::MemorySink sink;
  vt::Writer w(sink, header);
  w.unit(unit);
  w.finish();
  return sink.bytes();
}

// Cuts from the first seg to just before </tuv>, so the line break and indent after </seg> are
// part of the result. That is why expected values end in a line break and six blanks.
std::string seg_of(const std::string& bytes) {
  const auto from = bytes.find("<seg");
  return bytes.substr(from, bytes.find("</tuv>") - from);
}

// Pair Q has the lowest order, 2, and gets i="0"; P starts at 5 and gets i="1", although P is
// opened first in the text. Codes without a pair use their own order: x="9" for the standalone one
// and i="7" for the lone opening one, whose id also stands in for the pair key.
TEST(TmxWriter, PairsAreNumberedByTheirLowestOrderAndMarkedInText) {
  vt::Unit unit;
  unit.id = "u";
  vt::Variant v;
  v.lang = "en";
  v.segment.codes = {code("p-open", "b.open", 5, "P"), code("p-close", "b.close", 6, "P"),
                     code("q-open", "i.open", 2, "Q"), code("q-close", "i.close", 3, "Q"),
                     code("x", "br.standalone", 9, std::nullopt), code("lone", "u.open", 7, std::nullopt)};
  // The parts refer to codes by index: open P, open Q, the text, close Q, close P, the standalone
  // code, then the lone one. The part marked kMissing writes nothing.
  v.segment.parts = {{0, {}}, {2, {}}, {vt::Part::kText, "t"}, {3, {}}, {1, {}}, {4, {}},
                     {vt::Part::kMissing, {}}, {5, {}}};
  unit.variants.push_back(v);
  EXPECT_EQ(seg_of(tmx_bytes(unit)),
            "<seg><bpt i=\"1\" type=\"b.open\">&lt;varnu id=\"P\"&gt;</bpt>"
            "<bpt i=\"0\" type=\"i.open\">&lt;varnu id=\"Q\"&gt;</bpt>t<ept i=\"0\">&lt;/varnu&gt;</ept>"
            "<ept i=\"1\">&lt;/varnu&gt;</ept><ph x=\"9\" type=\"br.standalone\">&lt;varnu id=\"x\"/&gt;</ph>"
            "<bpt i=\"7\" type=\"u.open\">&lt;varnu id=\"lone\"&gt;</bpt></seg>\n      ");
}

// The tuid comes from the attribute list; setting the id as well adds nothing to the tag. No line
// break follows the closing tmx tag.
TEST(TmxWriter, UnitLayoutIsFixed) {
  vt::Unit unit;
  unit.id = "u1";
  unit.attributes = {{"tuid", "u1"}, {"usagecount", "0"}};
  unit.props = {{"x-status", "translated"}};
  unit.notes = {"n"};
  vt::Variant v;
  v.lang = "en";
  v.segment.parts = {{vt::Part::kText, "Hello"}};
  unit.variants.push_back(v);
  vt::Header header;
  header.attributes = {{"srclang", "en"}};
  EXPECT_EQ(tmx_bytes(unit, header),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tmx version=\"1.4\">\n"
            "  <header srclang=\"en\"/>\n  <body>\n"
            "    <tu tuid=\"u1\" usagecount=\"0\">\n      <prop type=\"x-status\">translated</prop>\n"
            "      <note>n</note>\n      <tuv xml:lang=\"en\">\n        <seg>Hello</seg>\n      </tuv>\n"
            "    </tu>\n  </body>\n</tmx>");
}

TEST(TmxWriter, HiAndSubNestingErrorsQuoteTheKey) {
  // The numbers are indexes into the four codes below: 0 and 1 open and close a, 2 and 3 open and
  // close b.
  struct Case {
    std::vector<std::size_t> parts;
    const char* message;
  };
  // In the first case a is closed while b is still the innermost open pair, and in the second a is
  // closed without having been opened, so both name a. With a and b both left open, the innermost,
  // b, is named.
  const Case cases[] = {
      {{0, 2, 1, 3}, "TMX inline pair \"a\" is not properly nested"},
      {{1}, "TMX inline pair \"a\" is not properly nested"},
      {{0, 2}, "TMX inline pair \"b\" is not closed"},
      {{0}, "TMX inline pair \"a\" is not closed"},
  };
  for (const Case& c : cases) {
    vt::Unit unit;
    unit.id = "u";
    vt::Variant v;
    // Codes named hi and sub become elements around their content, so they must nest, unlike bpt
    // and ept, which are separate elements and may cross.
    v.segment.codes = {code("ao", "b.open", 0, "a", "hi"), code("ac", "b.close", 1, "a", "hi"),
                       code("bo", "b.open", 2, "b", "sub"), code("bc", "b.close", 3, "b", "sub")};
    for (const std::size_t p : c.parts) v.segment.parts.push_back({p, {}});
    unit.variants.push_back(v);
    vio::MemorySink sink;
    vt::Writer w(sink, {});
    try {
      w.unit(unit);
      ADD_FAILURE() << c.message;
    } catch (const varnu::Error& e) {
      EXPECT_EQ(message_text(e), c.message);
    }
  }
}

// ---- XLIFF -------------------------------------------------------------------------------------

TEST(XliffWriter, FileAndUnitLayoutIsFixed) {
  vio::MemorySink sink;
  vl::Writer w(sink);
  w.begin_file({"r", "html", "en", std::string_view("de")});
  vl::TransUnit unit;
  unit.key = unit.id = "u";
  unit.space = "preserve";
  // The codes must be complete before the next statement, because the parts hold pointers into
  // this vector and growing it would leave them dangling. The opening code becomes a bx with its
  // pair as rid, the standalone one an x.
  unit.source.codes = {{"1", vl::Code::Kind::Open, std::string_view("p")}, {"2", vl::Code::Kind::Standalone, {}}};
  unit.source.parts = {{nullptr, "a"}, {&unit.source.codes[0], {}}, {&unit.source.codes[1], {}}};
  // A target that is present but has no parts is written as a start and an end tag, which keeps it
  // apart from a unit without a target.
  unit.target.emplace();
  unit.state = "final";
  unit.notes = {"n"};
  w.trans_unit(unit);
  w.end_file();
  w.finish();
  EXPECT_EQ(sink.bytes(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<xliff xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" version=\"1.2\">\n"
            "  <file original=\"r\" datatype=\"html\" source-language=\"en\" target-language=\"de\">\n"
            "    <header/>\n    <body>\n"
            "      <trans-unit id=\"u\" xml:space=\"preserve\">\n"
            "        <source>a<bx id=\"1\" rid=\"p\"/><x id=\"2\"/></source>\n"
            "        <target state=\"final\"></target>\n        <note>n</note>\n"
            "      </trans-unit>\n    </body>\n  </file>\n</xliff>");
}

// ---- fuzz --------------------------------------------------------------------------------------

constexpr int kRounds = 600;

// Returns up to eleven characters. A quarter come from the special list, a quarter are printable
// ASCII and the rest lie between U+0080 and U+307F. Seven of the 21 special ones are unfit, about
// one character in twelve overall, so both refusals and accepted texts are common.
std::string random_text(std::mt19937& rng) {
  static const char32_t kSpecial[] = {'&', '<', '>', '"', '\'', '\t', '\n', '\r', ' ', 0x01, 0x0B, 0x1F,
                                      0x7F, 0x85, 0xFFFD, 0xFFFE, 0xFFFF, 0xD800, 0xDFFF, 0x1F600, ']'};
  std::string out;
  const std::size_t length = rng() % 12;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c;
    switch (rng() % 4) {
      case 0: c = kSpecial[rng() % std::size(kSpecial)]; break;
      case 1: c = 0x20 + rng() % 0x5F; break;
      default: c = 0x80 + rng() % 0x3000; break;
    }
    // Only the special list can give a surrogate, since the other ranges end well below. U+D800
    // becomes ED A0 80: E0 with the top four bits, then 80 with each group of six.
    if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone surrogate in the three-byte form the bindings hand over.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      varnu::utf8::append_code_point(out, c);
    }
  }
  return out;
}

// Without the recovery option libxml2 returns null for input that is not well formed. A returned
// document belongs to the caller and has to be freed. The options forbid network access and
// silence the messages.
bool parses(const std::string& bytes) {
  xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "fuzz.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  xmlFreeDoc(doc);
  return true;
}

TEST(FuzzXmlWriters, RandomSegmentsParseOrAreRefused) {
  std::mt19937 rng(20261218);
  static const char* kTypes[] = {"b.open", "b.close", "br.standalone", "x.open", "x.close"};
  static const char* kNames[] = {"hi", "sub", "ph", "bpt", "ept", "it", "ut", "other"};
  int written = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Must outlive the unit and both writers of the round. A deque keeps its elements in place as
    // it grows, so earlier views stay good.
    std::deque<std::string> texts;  // owns what the views point at
    const auto keep = [&](std::string s) -> std::string_view {
      texts.push_back(std::move(s));
      return texts.back();
    };
    vt::Unit unit;
    unit.id = keep(random_text(rng));
    unit.attributes = {{"tuid", unit.id}};
    unit.notes = {keep(random_text(rng))};
    vt::Variant v;
    v.lang = "en";
    const std::size_t codes = rng() % 6;
    for (std::size_t i = 0; i < codes; ++i) {
      // Up to five codes share five possible orders and, below, three pair keys, so equal orders,
      // keys used more than twice and pairs without a partner all occur.
      vt::InlineCode c = code(keep("c" + std::to_string(i)), kTypes[rng() % std::size(kTypes)],
                              static_cast<std::int64_t>(rng() % 5), std::nullopt);
      // Replaces the view that code() set with one into the storage of this round.
      c.order_text = keep(std::to_string(c.order));
      if (rng() % 2) c.pair_id = keep(std::to_string(rng() % 3));
      if (rng() % 2) c.original_name = kNames[rng() % std::size(kNames)];
      if (rng() % 3 == 0) c.original_text = keep(random_text(rng));
      if (rng() % 3 == 0) {
        // Half the names are random text, which is seldom a valid attribute name; the others, such
        // as k0, are valid.
        const std::string name = rng() % 2 ? random_text(rng) : "k" + std::to_string(i);
        c.attributes.push_back({keep(name), keep(random_text(rng))});
      }
      v.segment.codes.push_back(c);
    }
    const std::size_t parts = rng() % 10;
    for (std::size_t i = 0; i < parts; ++i) {
      // The first condition also guards the modulo in the branch: with no codes it would divide by
      // zero.
      if (codes > 0 && rng() % 2) {
        v.segment.parts.push_back({rng() % codes, {}});
      } else {
        v.segment.parts.push_back({vt::Part::kText, keep(random_text(rng))});
      }
    }
    unit.variants.push_back(v);

    vio::MemorySink tmx_sink;
    try {
      vt::Writer w(tmx_sink, {});
      w.unit(unit);
      w.finish();
      // Counts only the TMX documents that were finished, for the check at the end of the test.
      ++written;
      EXPECT_TRUE(parses(tmx_sink.bytes())) << tmx_sink.bytes();
    } catch (const varnu::Error&) {
      // A refusal is fine at any step, but it must not leave behind a sink that counts as
      // finished.
      EXPECT_FALSE(tmx_sink.finished());
    }

    vio::MemorySink xliff_sink;
    try {
      vl::Writer w(xliff_sink);
      // The random id is also the file's original attribute, so an unfit character in it is
      // refused here, before any unit is written.
      w.begin_file({unit.id, "plaintext", "en", std::nullopt});
      vl::TransUnit tu;
      tu.key = tu.id = unit.id;
      // All codes are copied before the parts are built, because the parts below point into this
      // vector.
      for (const vt::InlineCode& c : v.segment.codes) {
        tu.source.codes.push_back({c.id, vl::Code::Kind::Standalone, c.pair_id});
      }
      for (const vt::Part& p : v.segment.parts) {
        if (p.code == vt::Part::kText) {
          tu.source.parts.push_back({nullptr, p.text});
        } else {
          tu.source.parts.push_back({&tu.source.codes[p.code], {}});
        }
      }
      tu.notes = unit.notes;
      w.trans_unit(tu);
      w.end_file();
      w.finish();
      EXPECT_TRUE(parses(xliff_sink.bytes())) << xliff_sink.bytes();
    } catch (const varnu::Error&) {
      EXPECT_FALSE(xliff_sink.finished());
    }
  }
  // More than 60 of the 600 rounds must give a document. Otherwise the test would pass even if the
  // writer refused everything.
  EXPECT_GT(written, kRounds / 10);
}

}  // namespace
