#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "core/xml/xml_events.hpp"

using varnu::xml::XmlEvents;

namespace {

[[noreturn]] void raise(varnu::ErrorCode, const std::string& message, const varnu::Position&) {
  throw std::runtime_error(message);
}

std::string write_file(const std::string& text) {
  const std::string path = ::testing::TempDir() + "xml_events_" + std::to_string(::getpid()) + ".xml";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The events of a document, one word each: <name, </name, <name/ (empty), "text", !comment, ?target.
std::string events_of(const std::string& text) {
  XmlEvents events(write_file(text), "doc", &raise);
  std::string out;
  while (events.read()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(events.depth());
    switch (events.kind()) {
      case XmlEvents::Kind::Start:
        out += "<" + events.name() + (events.empty_element() ? "/" : "");
        break;
      case XmlEvents::Kind::End:
        out += "</" + events.name();
        break;
      case XmlEvents::Kind::Text:
        out += "\"" + std::string(events.value()) + "\"";
        break;
      case XmlEvents::Kind::Comment:
        out += "!" + std::string(events.value());
        break;
      case XmlEvents::Kind::Instruction:
        out += "?" + std::string(events.text(events.current().target));
        break;
    }
  }
  return out;
}

}  // namespace

// Events read as the text reader reports nodes: an empty element has no end, character data
// between other nodes is one run (character and CDATA references included), and nothing of
// the document type shows.
TEST(XmlEvents, ReadAsTheTextReaderReportsNodes) {
  const struct {
    const char* document;
    const char* events;
  } cases[] = {
      {"<a><b/><c></c></a>", "0<a 1<b/ 1<c 1</c 0</a"},
      {"<a>x&amp;y<![CDATA[<z>]]>&#65;<!--c-->w</a>", "0<a 1\"x&y<z>A\" 1!c 1\"w\" 0</a"},
      {"<!DOCTYPE a [<!--in the type--><!ATTLIST a k CDATA 'v'>]><?p d?><a/>", "0?p 0<a/"},
      {"<p:a xmlns:p='urn:p'><q:b/></p:a>", "0<p:a 1<q:b/ 0</p:a"},
  };
  for (const auto& c : cases) EXPECT_EQ(events_of(c.document), c.events) << c.document;
}

// Attribute values arrive as the tree holds them: references read, defaults of the document type
// left out.
TEST(XmlEvents, AttributeValuesAreRead) {
  XmlEvents events(write_file("<!DOCTYPE a [<!ATTLIST a d CDATA 'x'>]><a k='1&amp;2&#38;3&lt;&#x41;&#10;'/>"), "doc",
                   &raise);
  ASSERT_TRUE(events.read());
  EXPECT_EQ(events.attribute("k").value_or("missing"), "1&2&3<A\n");
  EXPECT_FALSE(events.attribute("d").has_value());
}

// A held element stays readable while the parser moves on through many pieces of the file.
TEST(XmlEvents, HeldEventsSurviveNewPieces) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "<b k='" + std::to_string(i) + "'>text " + std::to_string(i) + "</b>";
  XmlEvents events(write_file("<a>" + body + "</a>"), "doc", &raise);
  ASSERT_TRUE(events.read());
  events.hold();
  while (events.read() && !events.is_end(0)) {
  }
  std::size_t starts = 0;
  std::string last;
  for (std::size_t i = events.held_from(); i <= events.position(); ++i) {
    const auto& e = events.at(i);
    if (e.kind == XmlEvents::Kind::Start && e.depth == 1) {
      ++starts;
      last = std::string(events.plain_attribute(e, "k").value_or(""));
    }
    if (e.kind == XmlEvents::Kind::Text) {
      EXPECT_EQ(events.text(e.text).substr(0, 5), "text ");
    }
  }
  EXPECT_EQ(starts, 20000u);
  EXPECT_EQ(last, "19999");
  events.release();
  EXPECT_FALSE(events.read());
}

namespace {

std::string chars(const xmlChar* text) { return text == nullptr ? "-" : reinterpret_cast<const char*>(text); }

// Each node's names as a tree reader sees them: name, namespace prefix and URI, declarations,
// attributes with theirs, texts, in document order.
std::string names_of(const xmlNode* root) {
  std::string out;
  const xmlNode* node = root;
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE) {
      out += "<" + chars(node->name);
      if (node->ns != nullptr) out += " {" + chars(node->ns->prefix) + " " + chars(node->ns->href) + "}";
      for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next)
        out += " xmlns:" + chars(ns->prefix) + "=" + chars(ns->href);
      for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        out += " " + chars(a->name);
        if (a->ns != nullptr) out += "{" + chars(a->ns->prefix) + " " + chars(a->ns->href) + "}";
        out += "=" + chars(a->children != nullptr ? a->children->content : nullptr);
      }
      out += ">";
    } else {
      out += "'" + chars(node->content) + "'";
    }
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node != root && node->next == nullptr) {
      node = node->parent;
      if (node != root) out += "/";
    }
    node = node == nullptr || node == root ? nullptr : node->next;
  }
  return out;
}

}  // namespace

// An element's tree keeps its names' namespaces as the parser's own tree has them: declarations
// where they stand, a default or a prefixed namespace on elements and attributes, and a
// namespace bound above the element still named on the names that use it. The tree's names are
// the parser's: they stay readable after the reader is gone.
TEST(XmlEvents, ElementTreesKeepTheirNamespaces) {
  const std::string document =
      "<r xmlns=\"urn:d\" xmlns:a=\"urn:a\"><u a:k=\"1\" xml:lang=\"de\" p=\"2\"><s xmlns:b=\"urn:b\">t<b:x b:y=\"3\"/>"
      "<a:z xmlns=\"urn:e\"><w/></a:z></s><plain xmlns=\"\">q</plain></u></r>";
  std::shared_ptr<xmlDoc> tree;
  {
    XmlEvents events(write_file(document), "doc", &raise);
    while (events.read() && !(events.is_element() && events.local_name() == "u")) {
    }
    events.hold();
    const int depth = events.depth();
    while (events.read() && !events.is_end(depth)) {
    }
    tree = events.element(events.held_from(), events.position());
    events.release();
  }

  xmlDocPtr parsed = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr, XML_PARSE_NONET);
  ASSERT_NE(parsed, nullptr);
  const std::string expected = names_of(xmlDocGetRootElement(parsed)->children);
  xmlFreeDoc(parsed);
  EXPECT_EQ(names_of(xmlDocGetRootElement(tree.get())), expected);
  EXPECT_NE(expected.find("<u {- urn:d} k{a urn:a}=1 lang{xml http://www.w3.org/XML/1998/namespace}=de p=2>"),
            std::string::npos) << expected;
}

namespace {

struct Failure {
  varnu::ErrorCode code;
  std::string message;
  varnu::Position where;
};

[[noreturn]] void raise_failure(varnu::ErrorCode code, const std::string& message, const varnu::Position& where) {
  throw Failure{code, message, where};
}

// What a reader shows of a document: its events, one word each (as events_of), then how the
// reading ended. Holding, each element under the root is read back from the held events once
// its end is read, as a reader of units reads them. Every so often the reader is asked where it
// stands, as a caller that finds a fault in what it read asks.
std::string reading_of(const std::string& path, XmlEvents::Parse parse, bool holding) {
  std::string out;
  try {
    XmlEvents events(path, "doc", &raise_failure, parse);
    const auto word = [&](const XmlEvents::Event& e) {
      out += ' ';
      out += std::to_string(e.depth);
      switch (e.kind) {
        case XmlEvents::Kind::Start:
          out += "<" + XmlEvents::qualified_name(e) + (e.empty ? "/" : "");
          for (std::uint32_t a = 0; a < e.attribute_count; ++a)
            out += " " + std::string(events.attributes_of(e)[a].local) + "=" +
                   std::string(events.text(events.attributes_of(e)[a].value));
          break;
        case XmlEvents::Kind::End:
          out += "</" + XmlEvents::qualified_name(e);
          break;
        case XmlEvents::Kind::Text:
        case XmlEvents::Kind::Comment:
          out += "\"" + std::string(events.text(e.text)) + "\"";
          break;
        case XmlEvents::Kind::Instruction:
          out += "?" + std::string(events.text(e.target));
          break;
      }
    };
    std::size_t read = 0;
    while (events.read()) {
      // Now and then the caller reports a fault of its own: it names where the parser stood.
      if (++read % 211 == 0) {
        try {
          events.fail("probe");
        } catch (const Failure& f) {
          out += " @" + std::to_string(f.where.line) + ":" + std::to_string(f.where.column);
        }
      }
      if (!holding) {
        word(events.current());
        continue;
      }
      if (events.depth() == 1 && events.is_element() && !events.empty_element()) {
        events.hold();
      } else if (events.depth() == 1 && events.is_end_element()) {
        for (std::size_t i = events.held_from(); i <= events.position(); ++i) word(events.at(i));
        events.release();
      }
    }
    out += " end";
  } catch (const Failure& f) {
    out += " failed " + std::to_string(static_cast<int>(f.code)) + " " + f.message + " at " +
           std::to_string(f.where.line) + ":" + std::to_string(f.where.column);
  }
  return out;
}

// Where two long readings part, for a message that stays short.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const std::size_t from = i < 80 ? 0 : i - 80;
  return "at " + std::to_string(i) + ":\n  " + a.substr(from, 200) + "\n  " + b.substr(from, 200);
}

}  // namespace

// A reader that parses ahead on a thread of its own shows what one parsing in the caller's
// thread shows: the same events, over blocks of the file and runs of text longer than a block,
// events held across blocks, and every fault with the same message at the same line and
// column, the events before it as far as the caller's own parse would have shown them.
TEST(XmlEvents, ParsingAheadReadsAsTheCallersOwnParse) {
  std::string body;
  for (int i = 0; i < 12000; ++i)
    body += "<b k='" + std::to_string(i) + "'>text " + std::to_string(i) + " &amp; more<!--c--><i/></b>\n";
  const std::string long_text = std::string(300000, 'x') + "&#65;" + std::string(200000, 'y');
  std::string many_attributes;
  for (int i = 0; i < 3000; ++i) many_attributes += " a" + std::to_string(i) + "='1'";
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"many blocks", "<?xml version='1.0'?>\n<a>\n" + body + "</a>\n"},
      {"text longer than a block", "<a><b>" + long_text + "</b><c>" + long_text + "</c><d/></a>"},
      {"text node over the limit", "<a><b>" + std::string(11 * 1024 * 1024, 'z') + "</b></a>"},
      {"mismatched end late", "<a>\n" + body + "<c></d></a>"},
      {"entity reference late", "<a>\n" + body + "<c>&nope;</c></a>"},
      {"nesting too deep late", "<a>\n" + body + [] {
         std::string deep;
         for (int i = 0; i < 300; ++i) deep += "<d>";
         return deep;
       }()},
      {"invalid UTF-8 late", "<a>\n" + body + "<c>\xC3\x28</c></a>"},
      {"truncated", ("<a>\n" + body).substr(0, 400000)},
      {"start tag over the markup limits late", "<a>\n" + body + "<e" + many_attributes + "/></a>"},
      {"declared entity", "<!DOCTYPE a [<!ENTITY e 'x'>]>\n<a><b>&e;</b></a>"},
      {"document type without entities", "<!DOCTYPE a [<!ATTLIST a k CDATA 'v'>]>\n<a>\n" + body + "</a>"},
      {"not XML", "garbage"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const std::string path = write_file(c.document);
    for (const bool holding : {false, true}) {
      const std::string own = reading_of(path, XmlEvents::Parse::InCaller, holding);
      const std::string ahead = reading_of(path, XmlEvents::Parse::OnOwnThread, holding);
      EXPECT_TRUE(own == ahead) << c.name << (holding ? " (holding)" : "") << " " << first_difference(own, ahead);
    }
  }
}

// A reader dropped in the middle of a document stops its parsing thread, whether that thread
// waits for room or is parsing; what it parsed ahead is freed with it.
TEST(XmlEvents, ParsingAheadStopsWithItsReader) {
  std::string body;
  for (int i = 0; i < 60000; ++i) body += "<b k='" + std::to_string(i) + "'>text " + std::to_string(i) + "</b>\n";
  const std::string path = write_file("<a>\n" + body + "</a>");
  for (const int events_read : {0, 1, 10, 5000, 100000}) {
    XmlEvents events(path, "doc", &raise, XmlEvents::Parse::OnOwnThread);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1) {
      EXPECT_TRUE(events.parses_ahead());
    }
    for (int i = 0; i < events_read && events.read(); ++i) {
      if (i == 3) events.hold();
    }
  }
}

// A document cut short is refused for what happened, naming the innermost element left open;
// content after the root keeps the parser's own words. Both ways of parsing say the same.
TEST(XmlEvents, ACutDocumentNamesTheElementLeftOpen) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<a><b>", "the document ends before element 'b' is closed"},
      {"<a><b></b><c x='1'>text", "the document ends before element 'c' is closed"},
      {"<p:a xmlns:p='urn:p'><p:b/>", "the document ends before element 'a' is closed"},
      {"<a/><b/>", "Extra content at the end of the document"},
  };
  for (const auto& c : cases) {
    const std::string path = write_file(c.text);
    for (const auto parse : {XmlEvents::Parse::InCaller, XmlEvents::Parse::OnOwnThread}) {
      std::string message;
      try {
        XmlEvents events(path, "doc", &raise, parse);
        while (events.read()) {
        }
      } catch (const std::runtime_error& e) {
        message = e.what();
      }
      const std::string reason = c.reason;
      ASSERT_GE(message.size(), reason.size()) << c.text << ": " << message;
      EXPECT_EQ(message.substr(message.size() - reason.size()), reason) << c.text;
      EXPECT_EQ(message.rfind("doc cannot be read: line ", 0), 0u) << message;
    }
  }
}
