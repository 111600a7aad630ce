/*
 * Exercises a streaming scanner that stops a document once a start tag holds too many attributes
 * or too many namespace declarations are in scope. Small drivers feed it a text whole, in blocks
 * or as UTF-16 and reduce the result to an Outcome, so that different readings of one document can
 * be compared. Seeded generators supply random documents, and libxml2's push parser, with
 * callbacks that only count, says how many attributes a tag really gets. A table of named cases
 * fixes the expected verdict, line and reason. The last tests follow the byte offsets that the
 * scanner reports to callers who pass text on to a parser.
 */
#include "core/xml/markup_limits.hpp"

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using varnu::xml::MarkupLimits;
using varnu::xml::MarkupLimitValues;
using varnu::xml::MarkupSyntax;

// Numbers the names from 0 so that no two in one tag are alike, and puts a blank before each, so
// the result can directly follow a tag name: attributes(2) gives " a0='1' a1='1'". The value is
// pasted in as given, which lets callers build bare names, spaced equals signs or ATTLIST entries.
std::string attributes(std::size_t count, const std::string& name = "a", const std::string& value = "='1'") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += " " + name + std::to_string(i) + value;
  return out;
}

// Widens each byte to two by adding a zero high byte, which is right for ASCII input only. Without
// the mark, a reader has to tell the byte order from the zeros themselves.
std::string utf16(const std::string& ascii, bool little_endian, bool bom) {
  std::string out = bom ? (little_endian ? "\xFF\xFE" : "\xFE\xFF") : "";
  for (char c : ascii) {
    if (little_endian) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// What one scan came to, in a form that can be compared across ways of feeding the same document.
struct Outcome {
  bool over = false;
  std::uint64_t line = 0;
  std::string reason;
  std::size_t admitted = 0;  // bytes handed on before the scan stopped
  // Includes the admitted count, which depends on how the input was cut; tests that compare
  // different block sizes level that field first.
  bool operator==(const Outcome& o) const {
    return over == o.over && line == o.line && reason == o.reason && admitted == o.admitted;
  }
};

// GoogleTest finds this overload by argument-dependent lookup and uses it when an assertion on two
// outcomes fails, so it has to stay in the namespace of Outcome.
void PrintTo(const Outcome& o, std::ostream* out) {
  *out << (o.over ? "over at line " + std::to_string(o.line) + " (" + o.reason + ")" : std::string("not over"))
       << ", " << o.admitted << " bytes admitted";
}

// The document handed over in blocks of the given sizes (the last size repeats).
Outcome scan(const std::string& doc, MarkupSyntax syntax, MarkupLimitValues limits, std::vector<std::size_t> blocks) {
  MarkupLimits scanner(syntax, limits);
  Outcome out;
  std::size_t at = 0, k = 0;
  while (at < doc.size() && !scanner.over()) {
    // Clips the block to what is left and stays on the last listed size: sizes {5, 2} cut ten
    // bytes into 5, 2, 2 and 1. The list must not be empty, and its last size must not be zero or
    // the loop would make no progress.
    const std::size_t size = std::min(blocks[std::min(k++, blocks.size() - 1)], doc.size() - at);
    // Sums what the scanner accepted, which falls short of the bytes offered when a block holds
    // the tag that goes over.
    out.admitted += scanner.admit(doc.data() + at, size);
    at += size;
  }
  out.over = scanner.over();
  out.line = scanner.line();
  out.reason = scanner.reason();
  return out;
}

// A single block one byte longer than the document is clipped to its full length, so the scanner
// sees everything in one call.
Outcome scan(const std::string& doc, MarkupSyntax syntax = MarkupSyntax::Xml, MarkupLimitValues limits = {}) {
  return scan(doc, syntax, limits, {doc.size() + 1});
}

// --- libxml2's own count of the attributes of each start tag ---------------------------------

struct Counts {
  std::size_t most = 0;
};

// SAX2 passes namespace declarations apart from ordinary attributes, and the attribute count
// already includes those defaulted from a document type. The sum is therefore what the tag costs
// in total: two xmlns declarations and three attributes count as 5.
void count_xml(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int namespaces, const xmlChar**,
               int attributes, int, const xmlChar**) {
  // The callback's first argument is the parser's user data, which here is the parser context
  // itself; its _private field carries the counter.
  auto* counts = static_cast<Counts*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  counts->most = std::max(counts->most, static_cast<std::size_t>(namespaces + attributes));
}

// The array alternates names and values and ends with a null name, and it is null itself for a tag
// without attributes. A bare attribute has a null value, so only the name slot may end the loop:
// {"a", "1", "b", null, null} counts as 2.
void count_html(void* ctx, const xmlChar*, const xmlChar** atts) {
  auto* counts = static_cast<Counts*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
  std::size_t n = 0;
  for (const xmlChar** a = atts; a != nullptr && a[0] != nullptr; a += 2) ++n;
  counts->most = std::max(counts->most, n);
}

// Swallows structured errors, because most random documents are malformed and would otherwise
// flood the test output.
void quiet(void*, xmlErrorPtr) {}

// The most attributes libxml2's push parser gives one start tag of `doc`, handed over in
// `chunks` (the HTML parser set up as the page walk sets it up).
std::size_t libxml2_most(const std::string& doc, MarkupSyntax syntax, const std::vector<std::size_t>& cuts,
                         bool& well_formed) {
  Counts counts;
  if (syntax == MarkupSyntax::Xml) {
    xmlSAXHandler sax{};
    // Fills in the default SAX2 handlers, so document types and their attribute defaults are still
    // processed. It overwrites the structure, so the two replacements below have to come after it.
    xmlSAXVersion(&sax, 2);
    sax.startElementNs = count_xml;
    sax.serror = quiet;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    // Must be set before the first chunk is parsed, since count_xml follows this pointer at each
    // start tag.
    ctxt->_private = &counts;
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    std::size_t at = 0;
    // The cuts are offsets from the start of the document in ascending order, not lengths; cuts
    // {3, 10} feed bytes 0 to 2, then 3 to 9, and the final call takes the rest.
    for (std::size_t cut : cuts) {
      xmlParseChunk(ctxt, doc.data() + at, static_cast<int>(cut - at), 0);
      at = cut;
    }
    // The last argument ends the input. Without it the parser could hold back an unfinished tail,
    // and the well-formedness read next would not cover the end of the document.
    xmlParseChunk(ctxt, doc.data() + at, static_cast<int>(doc.size() - at), 1);
    well_formed = ctxt->wellFormed != 0;
    // Freeing a parser context does not free the document it built, so the document goes first,
    // while the context still points to it.
    if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
    xmlFreeParserCtxt(ctxt);
    return counts.most;
  }
  htmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  // libxml2 consults the structured error handler only when the structure carries this SAX2 mark.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElement = count_html;
  sax.serror = quiet;
  htmlParserCtxtPtr ctxt = htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr, XML_CHAR_ENCODING_NONE);
  // Up to four bytes go in with the reset, where libxml2 looks for the encoding. Feeding then
  // resumes at this offset, so no byte is parsed twice.
  const std::size_t head = std::min<std::size_t>(doc.size(), 4);
  xmlCtxtResetPush(ctxt, doc.data(), static_cast<int>(head), nullptr, nullptr);
  // These fields are set after the reset, which returns the context to its starting state. The
  // user data has to be the context, because count_html reaches the counter through it.
  ctxt->_private = &counts;
  ctxt->userData = ctxt;
  ctxt->progressive = 1;
  ctxt->html = 1;
  htmlCtxtUseOptions(
      ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_COMPACT | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
  std::size_t at = head;
  for (std::size_t cut : cuts) {
    // A cut inside the bytes already given with the reset has nothing left to feed: with cuts {2,
    // 10} the first is skipped and the second feeds bytes 4 to 9.
    if (cut <= at) continue;
    htmlParseChunk(ctxt, doc.data() + at, static_cast<int>(cut - at), 0);
    at = cut;
  }
  htmlParseChunk(ctxt, doc.data() + at, static_cast<int>(doc.size() - at), 1);
  // Leniently parsed HTML has no such verdict here, so it is reported as well formed and callers'
  // conditions on it pass.
  well_formed = true;
  if (ctxt->myDoc != nullptr) xmlFreeDoc(ctxt->myDoc);
  htmlFreeParserCtxt(ctxt);
  return counts.most;
}

// Random documents built from the pieces where a scan and the parser could part ways.
std::string random_document(std::mt19937& rng, MarkupSyntax syntax, int& serial) {
  // Openers and closers are separate pieces, so a draw can leave a comment, script or quote open,
  // nest it or close it oddly. Pieces holding a NUL are given with their length, since a plain
  // literal would end at that byte.
  static const std::vector<std::string> html_pieces = {" ",
                                                       "  ",
                                                       "\n",
                                                       "=",
                                                       "\"",
                                                       "'",
                                                       ">",
                                                       "<",
                                                       "/",
                                                       "!",
                                                       "-",
                                                       "--",
                                                       "?",
                                                       "x",
                                                       "<a",
                                                       "<b ",
                                                       "</a>",
                                                       "</",
                                                       "<!--",
                                                       "-->",
                                                       "--!>",
                                                       "<!-->",
                                                       "<!--->",
                                                       "<script>",
                                                       "</script>",
                                                       "</scriptx>",
                                                       "<scriptx>",
                                                       "<style>",
                                                       "</style>",
                                                       "<!DOCTYPE",
                                                       "<!doctype ",
                                                       " PUBLIC ",
                                                       " SYSTEM ",
                                                       "<?",
                                                       "<?pi ",
                                                       "?>",
                                                       "\t",
                                                       "\x0c",
                                                       "&amp;",
                                                       "&#62;",
                                                       "<_",
                                                       "<:",
                                                       "<.",
                                                       "\xc3\xa9",
                                                       "<![CDATA[",
                                                       "]]>",
                                                       "<html>",
                                                       "<body>",
                                                       "</body>",
                                                       "</html>",
                                                       "<title>",
                                                       "</title>",
                                                       "<textarea>",
                                                       "<p>",
                                                       "<br/>",
                                                       "/>",
                                                       "=x",
                                                       "=\"",
                                                       "='",
                                                       "<!x",
                                                       "<\"",
                                                       "</ ",
                                                       "<SCRIPT>",
                                                       "</SCRIPT >",
                                                       "<meta charset=utf-8>",
                                                       std::string("a\0b", 3),
                                                       std::string("<\0", 2),
                                                       std::string("=\"\0", 3)};
  static const std::vector<std::string> xml_pieces = {" ",
                                                      "\n",
                                                      "=",
                                                      "\"",
                                                      "'",
                                                      ">",
                                                      "<",
                                                      "/",
                                                      "/>",
                                                      "<a",
                                                      "<b ",
                                                      "</a>",
                                                      "</b>",
                                                      "<!--",
                                                      "-->",
                                                      "<?pi ",
                                                      "?>",
                                                      "<![CDATA[",
                                                      "]]>",
                                                      "xmlns:p='u'",
                                                      "xmlns='v'",
                                                      "<r>",
                                                      "</r>",
                                                      "<!DOCTYPE r [",
                                                      "]>",
                                                      "<!ENTITY e '",
                                                      "<!ATTLIST r ",
                                                      " CDATA ",
                                                      "&e;",
                                                      "&#61;",
                                                      "p:"};
  const auto& pieces = syntax == MarkupSyntax::Html ? html_pieces : xml_pieces;
  // Covers a missing value, unquoted and quoted ones, and values holding '<', '>' or the other
  // quote, where the end of the value decides whether the following names count as attributes.
  static const std::vector<std::string> values = {"", "=1", "=\"v\"", "='v'", "=\"a>b\"", "= x", "=<q", "='a\"b'"};
  // XML text starts inside an open root element, so that the pieces after it are read as content
  // instead of failing at once for lack of a root.
  std::string out = syntax == MarkupSyntax::Xml ? "<r>" : "";
  const int n = std::uniform_int_distribution<int>(1, 40)(rng);
  for (int i = 0; i < n; ++i) {
    // About a third of the steps add a run of one to six attributes; without such runs, tags near
    // the limits would be rare.
    if (std::uniform_int_distribution<int>(0, 99)(rng) < 35) {
      const int k = std::uniform_int_distribution<int>(1, 6)(rng);
      for (int j = 0; j < k; ++j) {
        // The serial number keeps rising across documents, so a name is not repeated within a tag.
        // A repeat is an error in XML and is dropped by the HTML parser, and either would upset
        // the comparison of counts.
        out += " n" + std::to_string(++serial);
        const auto& v = values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng)];
        // An attribute without a value breaks XML, so the bare form gets a plain value there; some
        // of the other values are still malformed and are left in.
        out += syntax == MarkupSyntax::Xml && v.empty() ? "='1'" : v;
      }
    } else {
      out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    }
  }
  return out;
}

// A well-formed XML document with attributes, namespace declarations, comments, instructions,
// CDATA and, at times, a document type whose values reach the elements.
std::string random_xml(std::mt19937& rng, int& serial, bool& doctype) {
  // Draws from 0 to n - 1, so n must be at least 1; pick(4) == 0 holds about one time in four.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Each entry carries its own quotes and escapes what XML requires, while '>', '=' and the other
  // quote stay literal to look like markup.
  static const std::vector<std::string> values = {"'1'", "\"a > b = c\"", "'x\"y'", "\"&amp;&#61;\"", "'&lt;&#60;'"};
  static const std::vector<std::string> misc = {
      "<!-- a > b = c -->", "<?pi a=b > ?>", "<![CDATA[ <x a='1' b=2> ]]>", "text = 1 &gt; 0", "\n", "<!---->"};
  std::string out;
  if (pick(2) == 0) out += "<?xml version='1.0' encoding='UTF-8'?>\n";
  doctype = pick(4) == 0;
  if (doctype) {
    // Quotes inside the subset's comments would stop libxml2's push parser, which looks for
    // the subset's end counting every quote.
    out += "<!DOCTYPE r [<!-- a > b --><?pi x > y?><!ENTITY e 'x=y'><!ATTLIST e";
    // Gives the element e up to three defaulted attributes, d0 to d2. Elements below are named e
    // about a third of the time, so these defaults reach real tags on top of the attributes
    // written there. The #IMPLIED entry for r adds none.
    const int defaults = pick(4);
    for (int i = 0; i < defaults; ++i) out += " d" + std::to_string(i) + " CDATA 'v'";
    out += "><!ATTLIST r z CDATA #IMPLIED>]>";
  }
  std::vector<std::string> open;
  int budget = 1 + pick(12);
  out += "<r>";
  open.push_back("r");
  while (budget-- > 0) {
    const int what = pick(4);
    // The root is not closed here, because content after it would make the document malformed.
    // When only the root is open, a draw of 0 falls through and starts an element instead.
    if (what == 0 && open.size() > 1) {
      out += "</" + open.back() + ">";
      open.pop_back();
      continue;
    }
    if (what == 1) {
      out += misc[static_cast<std::size_t>(pick(static_cast<int>(misc.size())))];
      continue;
    }
    const std::string name = pick(3) == 0 ? "e" : "t" + std::to_string(pick(3));
    out += "<" + name;
    const int n = pick(7);
    for (int i = 0; i < n; ++i) {
      const int kind = pick(5);
      const std::string id = std::to_string(++serial);
      if (kind == 0)
        out += " xmlns:p" + id + "='urn:" + id + "'";
      else if (kind == 1)
        out += "\n xmlns='urn:d" + id + "'";
      else
        out += " a" + id + (pick(2) ? " = " : "=") +
               values[static_cast<std::size_t>(pick(static_cast<int>(values.size())))];
      // A second default namespace on the same tag would be a duplicate attribute. Prefixes and
      // ordinary names carry the serial number, so they may go on repeating in kind.
      if (kind == 1) break;  // one default namespace per tag
    }
    if (pick(2) == 0) {
      out += "/>";
    } else {
      out += ">";
      // Only elements left open are recorded; the stack later closes them in reverse order, as
      // well-formedness requires.
      open.push_back(name);
    }
  }
  while (!open.empty()) {
    out += "</" + open.back() + ">";
    open.pop_back();
  }
  return out;
}

// The page walk's way of handing a page over: blocks scanned as they arrive, the parser given
// everything up to where every reading is settled, or everything once more than `max_held`
// bytes wait. Returns the scan's outcome and the points where the parser's input was cut.
Outcome walk(const std::string& doc, MarkupLimitValues limits, std::mt19937& rng, std::size_t max_held,
             std::vector<std::size_t>& cuts) {
  MarkupLimits scanner(MarkupSyntax::Html, limits);
  std::size_t at = 0, fed = 0;
  while (at < doc.size() && !scanner.over()) {
    const std::size_t size = std::min(std::uniform_int_distribution<std::size_t>(1, 24)(rng), doc.size() - at);
    scanner.admit(doc.data() + at, size);
    at += size;
    // Leaves before the current block can yield a cut, so the parser is not given text from the
    // block in which the scan stopped.
    if (scanner.over()) break;
    // The offset counts from the start of the document, not of the block, and so can be compared
    // directly with what was already fed.
    std::size_t cut = static_cast<std::size_t>(scanner.settled());
    // Forces a handover only if nothing new is settled and enough bytes wait: with max_held 8, fed
    // 0, at 10 and nothing settled, the cut becomes 10. The scanner has to be told, since the
    // parser may now read a construct cut at that point differently.
    if (cut <= fed && at - fed >= max_held) {
      cut = at;
      scanner.handed_over();
    }
    if (cut > fed) {
      cuts.push_back(cut);
      fed = cut;
    }
  }
  // The admitted count stays at zero, as callers use the verdict and the cuts. Text after the last
  // cut is not listed either; libxml2_most feeds it as the final chunk.
  Outcome out;
  out.over = scanner.over();
  out.line = scanner.line();
  out.reason = scanner.reason();
  return out;
}

// UTF-16 goes through the scan a character at a time, 8-bit text a window at a time: the two
// readings of the same document must agree, whatever its blocks.
Outcome scan_utf16(const std::string& ascii, MarkupLimitValues limits) {
  Outcome o = scan(utf16(ascii, true, true), MarkupSyntax::Xml, limits);
  // Turns wide bytes back into characters so the figure matches an 8-bit scan: 8 bytes admitted
  // are the 2-byte mark and 3 characters. This relies on the mark having been admitted.
  o.admitted = (o.admitted - 2) / 2;  // the mark, then two bytes a character
  return o;
}

}  // namespace

TEST(MarkupLimits, WindowsAndBlocksReadAsOneCharacterAtATime) {
  // A fixed seed repeats the same documents from run to run, so a failure can be reproduced.
  std::mt19937 rng(20251219);
  int serial = 0;
  for (int round = 0; round < 6000; ++round) {
    bool doctype = false;
    // Even rounds use well-formed documents, which reach deep nesting and namespace scopes; odd
    // rounds use broken ones, which test that both readings also agree on malformed text.
    const std::string doc = round % 2 == 0 ? random_xml(rng, serial, doctype)
                                           : random_document(rng, MarkupSyntax::Xml, serial);
    // The first value bounds the attributes of a tag, the second the namespace declarations in
    // scope. Small values make many documents go over, so lines and reasons are compared too.
    const MarkupLimitValues limits{std::uniform_int_distribution<std::size_t>(1, 8)(rng),
                                   std::uniform_int_distribution<std::size_t>(1, 8)(rng)};
    const Outcome expected = scan_utf16(doc, limits);
    const std::vector<std::size_t> blocks = {std::uniform_int_distribution<std::size_t>(1, 150)(rng),
                                             std::uniform_int_distribution<std::size_t>(1, 150)(rng)};
    ASSERT_EQ(scan(doc, MarkupSyntax::Xml, limits), expected) << doc;
    // Blocks before the one where the scan stopped were admitted whole.
    Outcome cut = scan(doc, MarkupSyntax::Xml, limits, blocks);
    // When a tag begins in one block and goes over in a later one, its first bytes are already
    // admitted, so this count may rightly differ from the single-block figure. Verdict, line and
    // reason must still match.
    cut.admitted = expected.admitted;
    ASSERT_EQ(cut, expected) << doc << " in blocks of " << blocks[0] << ", then " << blocks[1];
  }
}

// The bytes a window's bits are taken for ('<', '>', quotes, '=', an 'x' that may start
// "xmlns"), and a tag's name, value, '/' or blanks, at every position across the windows
// and across blocks cut around them.
TEST(MarkupLimits, TagsAtWindowEdges) {
  const std::vector<std::string> tags = {
      "<a b='1' c=\"2\" d = '3'/>",
      "<a xmlns:p='u' xmlns='v' b='x\"y' c=\"a>b=c\"/>",
      "<a\n b\n=\n'1'\n c='2' d='3' />",
      "<longelementname attributename='value with spaces' other=\"&amp;&#61;\"></longelementname>",
      "<a x='1' xm='2' xmlns:q='3' xmlnsx='4' xmlns  =  '5' e='' f=''>t</a>",
      "<a b='1'/ ><c d='2' / ></c>",
      "<a xmlns:p='u'/><b xmlns:q='v' / ><c\txmlns='w'></c><d xmlns:r='x'\n/>",
      "<a b='1' c='2' d='3' e='4' f='5' g='6' h='7'/>",
  };
  for (const std::string& tag : tags) {
    // The padding moves the tag's first byte from offset 3 to offset 142, one byte at a time, so
    // each part of the tag meets different alignments.
    for (std::size_t shift = 0; shift < 140; ++shift) {
      const std::string doc = "<r>" + std::string(shift, 't') + tag + "</r>";
      // The tight pairs make some tags go over, such as the last one, whose seven attributes pass
      // a limit of 6, while the defaults let the scan run on through the whole text.
      for (const MarkupLimitValues limits : {MarkupLimitValues{2, 2}, MarkupLimitValues{6, 1}, MarkupLimitValues{}}) {
        const Outcome expected = scan_utf16(doc, limits);
        ASSERT_EQ(scan(doc, MarkupSyntax::Xml, limits), expected) << doc;
        // The last two sizes depend on the padding: with a shift of 10, a block of 13 bytes ends
        // just before the tag's '<' and one of 15 ends two bytes into it. The size then repeats
        // through the rest of the document.
        for (std::size_t block : {std::size_t{1}, std::size_t{13}, std::size_t{64}, std::size_t{65}, shift + 3,
                                  shift + 5}) {
          Outcome cut = scan(doc, MarkupSyntax::Xml, limits, {block});
          cut.admitted = expected.admitted;
          ASSERT_EQ(cut, expected) << doc << " in blocks of " << block;
        }
      }
    }
  }
}


// Whatever the scan lets through, libxml2 gives no start tag more attributes than the limit:
// random documents made of the constructs where the two could disagree are read by both, with
// a small limit, whole and handed over in pieces as the readers hand them over.
TEST(MarkupLimits, NoTagTheScanAdmitsGoesPastTheLimitInLibxml2) {
  xmlInitParser();
  for (MarkupSyntax syntax : {MarkupSyntax::Html, MarkupSyntax::Xml}) {
    // Seeding anew for each syntax keeps its documents independent of how many draws the other one
    // made.
    std::mt19937 rng(20240601);
    int serial = 0;
    std::size_t exact = 0, checked = 0;
    for (int round = 0; round < 20000; ++round) {
      bool doctype = false;
      const bool well_made = syntax == MarkupSyntax::Xml && round % 2 == 0;
      const std::string doc = well_made ? random_xml(rng, serial, doctype) : random_document(rng, syntax, serial);
      bool well_formed = false;
      const std::size_t most = libxml2_most(doc, syntax, {}, well_formed);
      // Guards the generator: if a document meant to be well formed were rejected, the parser
      // would stop early and its count would prove little.
      ASSERT_TRUE(!well_made || well_formed) << doc;
      if (most > 0) {
        // A document type's defaults come on top of a tag's own attributes, each bounded alone.
        const std::size_t limit = doctype ? (most + 1) / 2 - 1 : most - 1;
        // A document type with a count of 1 or 2 gives a limit of 0, which says nothing about the
        // split and is skipped; without one, a limit of 0 is still tested.
        if (limit > 0 || !doctype) {
          ASSERT_TRUE(scan(doc, syntax, {limit, 1000}).over)
              << "libxml2 reads a tag with " << most << " attributes in: " << doc;
        }
        // The scan counts as the parser does, apart from documents it refuses for other reasons
        // and (XML) the tags after an error, where the parser has stopped.
        if (well_formed && !doctype && !scan(doc, syntax, {100000, 100000}).over) {
          ++checked;
          // The assertion above showed that one less is too low, so passing at this limit means
          // that the scan's count equals the parser's.
          if (!scan(doc, syntax, {most, 1000}).over) ++exact;
        }
      }
      const std::size_t limit = std::uniform_int_distribution<std::size_t>(1, 6)(rng);
      if (syntax == MarkupSyntax::Html) {
        std::vector<std::size_t> cuts;
        const Outcome walked =
            walk(doc, {limit, 1000}, rng, std::uniform_int_distribution<std::size_t>(8, 64)(rng), cuts);
        bool unused = false;
        std::string shown_cuts;
        for (std::size_t c : cuts) shown_cuts += std::to_string(c) + ",";
        if (!walked.over) {
          // The parser gets the very pieces the walk chose, because a construct split between
          // chunks can be read differently from the same text given whole.
          ASSERT_LE(libxml2_most(doc, syntax, cuts, unused), limit)
              << "handed over in pieces " << shown_cuts << ": " << doc;
        }
      } else {
        // Cut anywhere, as a file is read: the parser gets what the scan admitted, in the
        // same pieces.
        std::vector<std::size_t> cuts;
        // Offset 0 is passed over, so the cuts rise strictly and stay inside the document; the
        // remainder after the last one is fed separately.
        for (std::size_t at = 0; at < doc.size(); at += std::uniform_int_distribution<std::size_t>(1, 24)(rng))
          if (at > 0) cuts.push_back(at);
        MarkupLimits scanner(syntax, {limit, 1000});
        std::size_t at = 0;
        for (std::size_t cut : cuts) {
          scanner.admit(doc.data() + at, cut - at);
          at = cut;
        }
        scanner.admit(doc.data() + at, doc.size() - at);
        bool unused = false;
        if (!scanner.over()) {
          // The tag's own attributes and the defaults of the document type are bounded apart, so
          // with a limit of 3 an element may reach 3 + 3 = 6.
          ASSERT_LE(libxml2_most(doc, syntax, cuts, unused), doctype ? 2 * limit : limit) << "in pieces: " << doc;
        }
      }
    }
    // Demands that more than 95 percent of the tallied documents match exactly, so a scan that
    // merely overcounts cannot pass: of 100, 96 suffice (1920 > 1900) and 95 do not. The strict
    // comparison also fails if none was tallied.
    EXPECT_GT(exact * 20, checked * 19) << (syntax == MarkupSyntax::Html ? "html" : "xml") << " " << exact << "/"
                                        << checked;
  }
}

namespace {

// One named document with its expected verdict; line and reason are compared only for those that
// go over.
struct Case {
  const char* what;
  MarkupSyntax syntax;
  std::string doc;
  bool over;
  std::uint64_t line;  // of the offending construct, when over
  std::string reason;  // part of the reason, when over
};

const std::size_t kMost = 6;
// Seven attributes, a0 to a6, the smallest number that passes the limit. The strings below follow
// kMost, but the expected reasons spell the 6 out and have to change with it.
const std::string kMore = attributes(kMost + 1);
const std::string kAtMost = attributes(kMost);
const std::string kMoreBare = attributes(kMost + 1, "a", "");

std::vector<Case> cases() {
  const auto xml = MarkupSyntax::Xml;
  const auto html = MarkupSyntax::Html;
  const std::string over = "more than 6 attributes";
  // Several cases sit just past a limit. With three declarations on r and three on its child a,
  // the one on b is the seventh in scope, though no single tag has more than three. Four and four
  // on siblings pass, since the first four end with their element. A 600-character HTML name is
  // read as six names of 100, and the x after it makes seven. A tag spread over many lines is
  // reported at the line where it starts.
  return {
      {"at the limit", xml, "<r" + kAtMost + "/>", false, 0, ""},
      {"one past it", xml, "<?xml version='1.0'?>\n<r>\n\n <a" + kMore + "/></r>", true, 4, over},
      {"values, comments, instructions and CDATA hold no attributes", xml,
       "<r v='" + std::string(20, '=') + "' w=\"a>b\"><!--<a" + kMore + "/>--><?pi <a" + kMore + "?><![CDATA[<a" +
           kMore + "/>]]><a/></r>",
       false, 0, ""},
      {"a tag split by newlines", xml, "<r\n" + attributes(kMost + 1, "a", "\n=\n'1'\n") + "/>", true, 1, over},
      {"namespaces in scope", xml,
       "<r" + attributes(3, "xmlns:p") + ">\n<a" + attributes(3, "xmlns:q") + ">\n<b xmlns:z='u'/></a></r>", true, 3,
       "more than 6 namespace declarations are in scope"},
      {"namespaces leave scope with their element", xml,
       "<r><a" + attributes(4, "xmlns:p") + "/><a" + attributes(4, "xmlns:q") + "></a></r>", false, 0, ""},
      {"an end tag with no element open", xml, "<r/></x>\n<a" + kMore + "/>", true, 2, over},
      {"document type values", xml, "<!DOCTYPE r [<!ATTLIST r" + attributes(7, "d", " CDATA 'x'") + ">]><r/>", true, 1,
       "the document type could give a start tag more than 6 attributes"},
      {"references in an entity value", xml,
       "<!DOCTYPE r [<!ENTITY e '<x" + attributes(kMost, "a", "&#61;\"1\"") + "/>'>]><r/>", true, 1,
       "the document type could give"},
      {"UTF-16 little-endian", xml, utf16("<?xml version='1.0'?><r" + kMore + "/>", true, false), true, 1, over},
      {"UTF-16 big-endian with a mark", xml, utf16("<r>\n<a" + kMore + "/></r>", false, true), true, 2, over},
      {"UTF-16 at the limit", xml, utf16("<r" + kAtMost + "/>", true, true), false, 0, ""},
      {"a declared single-byte encoding", xml, "<?xml version='1.0' encoding='windows-1252'?><r" + kAtMost + "/>",
       false, 0, ""},
      {"UTF-7 hides markup", xml, "<?xml version='1.0' encoding=\"UTF-7\"?>+ADw-r/+AD4-", true, 1,
       "the encoding 'UTF-7' is not supported"},
      {"ISO-2022-JP", xml, "<?xml version='1.0' encoding='ISO-2022-JP'?><r/>", true, 1,
       "'ISO-2022-JP' is not supported"},
      {"a 16-bit document switched to another encoding", xml,
       utf16("<?xml version='1.0' encoding='ISO-8859-1'?><r/>", true, true), true, 1, "'ISO-8859-1' is not supported"},
      {"EBCDIC", xml, std::string("\x4C\x6F\xA7\x94\x93\x40", 6), true, 1, "EBCDIC"},
      // In Shift_JIS the second byte of a character may be ']': it ends no CDATA section.
      {"Shift_JIS second bytes", xml,
       "<?xml version='1.0' encoding='Shift_JIS'?><r><![CDATA[\x81]]><a" + kMore + "/>]]></r>", false, 0, ""},
      {"HTML at the limit", html, "<p" + attributes(kMost, "a", "") + ">x</p>", false, 0, ""},
      {"HTML attributes without values", html, "<p>\n<b" + attributes(kMost + 1, "a", "") + ">", true, 2, over},
      {"HTML names cut after 100 characters", html, "<p " + std::string(600, 'n') + " x>", true, 1, over},
      {"HTML quoted values hold '>' and tags", html,
       "<p a='<b" + kMoreBare + ">' b=\"" + kMoreBare + "\">" + "<a" + kAtMost + ">", false, 0, ""},
      {"HTML unquoted values end at a blank", html, "<p a=<b" + attributes(kMost, "c", "") + ">", true, 1, over},
      {"HTML script text", html, "<script>if (a<b" + kMore + ") {}</script><p" + kAtMost + ">", false, 0, ""},
      {"HTML style ends at its own end tag only", html, "<style></p><a" + kMore + "></STYLE><b" + kMore + ">", true, 1,
       over},
      {"HTML comments end at --!> too", html, "<!-- <a" + kMore + "> --!><b" + kMore + ">", true, 1, over},
      {"HTML document type literals", html, "<!DOCTYPE html PUBLIC \"<a" + kMore + ">\"><p>", false, 0, ""},
      {"HTML document type without identifier ends at its first '>'", html,
       "<!DOCTYPE html x \"a>\" <b" + kMore + ">\">", true, 1, over},
      {"HTML NUL ends a tag", html, std::string("<a b=\"x\0", 8) + kMore + "\">", false, 0, ""},
      {"HTML meta charset", html, "<meta charset=\"utf-7\"><p>", true, 1, "the encoding 'utf-7' is not supported"},
      {"HTML meta content", html, "<meta http-equiv=Content-Type content='text/html; charset=ISO-2022-JP'>", true, 1,
       "'ISO-2022-JP' is not supported"},
      {"HTML meta content without http-equiv switches nothing", html, "<meta content='charset=UTF-7'><p>", false, 0,
       ""},
      {"HTML meta with a reference", html, "<meta charset='&#85;TF-7'>", true, 1, "written with a reference"},
      {"HTML meta single-byte", html,
       "<meta charset=\"iso-8859-1\"><meta content=\"text/html; charset=Shift_JIS\" http-equiv=\"content-type\">",
       false, 0, ""},
      {"HTML instruction named in non-ASCII", html, "<?\xc3\x97 x>", true, 1, "non-ASCII letters"},
  };
}

}  // namespace

TEST(MarkupLimits, CountsTagsAsTheParserReadsThem) {
  for (const Case& c : cases()) {
    const Outcome o = scan(c.doc, c.syntax, {kMost, kMost});
    EXPECT_EQ(o.over, c.over) << c.what << ": " << o.reason;
    if (!c.over) continue;
    EXPECT_EQ(o.line, c.line) << c.what;
    // Searches for a part of the reason, so the wording around it may change without touching the
    // table.
    EXPECT_NE(o.reason.find(c.reason), std::string::npos) << c.what << ": " << o.reason;
  }
}

// The scan's state goes from one block to the next: every document gives the same outcome
// handed over whole, a byte at a time, and cut in two at every point.
TEST(MarkupLimits, ChunkBoundariesChangeNothing) {
  for (const Case& c : cases()) {
    const Outcome whole = scan(c.doc, c.syntax, {kMost, kMost});
    // Feeding single bytes puts a boundary inside each multi-byte construct at once, which a
    // single cut cannot do. The admitted count is left out because it depends on the blocks.
    const Outcome bytes = scan(c.doc, c.syntax, {kMost, kMost}, {1});
    EXPECT_EQ(bytes.over, whole.over) << c.what;
    EXPECT_EQ(bytes.line, whole.line) << c.what;
    EXPECT_EQ(bytes.reason, whole.reason) << c.what;
    for (std::size_t cut = 1; cut < c.doc.size(); ++cut) {
      // The second size is larger than what remains and is clipped, so there are exactly two
      // blocks: for 10 bytes cut at 3, these are 3 and 7.
      const Outcome two = scan(c.doc, c.syntax, {kMost, kMost}, {cut, c.doc.size()});
      ASSERT_EQ(two.over, whole.over) << c.what << " cut at " << cut;
      ASSERT_EQ(two.line, whole.line) << c.what << " cut at " << cut;
      ASSERT_EQ(two.reason, whole.reason) << c.what << " cut at " << cut;
    }
  }
}

TEST(MarkupLimits, AdmitsTheBytesBeforeTheOffendingTag) {
  const std::string head = "<r><a/>\n";
  const std::string doc = head + "<b" + kMore + "/></r>";
  MarkupLimits scanner(MarkupSyntax::Xml, {kMost, kMost});
  EXPECT_EQ(scanner.admit(doc.data(), 3), 3u);
  // The head is 8 bytes and 3 were admitted before, so this call accepts 5: it stops in front of
  // the offending tag, not at the attribute that went past the limit.
  EXPECT_EQ(scanner.admit(doc.data() + 3, doc.size() - 3), head.size() - 3);
  EXPECT_TRUE(scanner.over());
  // Going over is final; even a harmless element is refused afterwards, so a caller cannot resume
  // past the tag.
  EXPECT_EQ(scanner.admit("<x/>", 4), 0u);
  EXPECT_EQ(scanner.message("TMX file 'a.tmx'"),
            "TMX file 'a.tmx' cannot be read: line 2: a start tag has more than 6 attributes");
  // Uses a fresh scanner, because the one above has already stopped; check reports the same
  // condition as an exception instead of a short count.
  EXPECT_THROW(MarkupLimits(MarkupSyntax::Xml, {kMost, kMost}).check(doc.data(), doc.size()),
               varnu::xml::MarkupLimitExceeded);
}

// An HTML page is handed to the parser only up to where every reading is between constructs.
TEST(MarkupLimits, HtmlSettlesBetweenConstructsOnly) {
  MarkupLimits scanner(MarkupSyntax::Html);
  // Both the quoted value and the script text contain a '>' that ends no tag. The page stops
  // inside the script, so the last settled point lies right after the opening script tag.
  const std::string page = "<p title='a > b'>text <b>bold</b><script>if (a > b) {}";
  scanner.admit(page.data(), page.size());
  EXPECT_EQ(scanner.settled(), page.find("<script>") + std::string("<script>").size());
  scanner.admit("</script> tail <a href='x", 25);
  // The second block holds 15 bytes up to the '<' of the unfinished link, and settling stops
  // there, inside the block, because the quoted value is still open.
  EXPECT_EQ(scanner.settled(), page.size() + std::string("</script> tail ").size());
  scanner.admit("'>", 2);
  // Closing the quote and the tag settles the rest at once: 25 bytes from the block before and 2
  // from this one make 27 past the page.
  EXPECT_EQ(scanner.settled(), page.size() + 27);
}

// After everything went to the parser inside a script, the scan also follows the reading in
// which the parser took the cut end tag for text and the script went on: there the comment
// below is script text and the tag after the next end tag a tag.
TEST(MarkupLimits, HandingOverInsideAConstructFollowsTheParsersOtherReadings) {
  const std::string page = "<script>x</scr";
  const std::string rest = "ipt><!-- </script><a" + kMore + "> -->";
  for (const bool handed : {false, true}) {
    MarkupLimits scanner(MarkupSyntax::Html, {kMost, kMost});
    scanner.admit(page.data(), page.size());
    if (handed) scanner.handed_over();
    scanner.admit(rest.data(), rest.size());
    // Without a handover the end tag joins up across the two blocks, the comment opens and hides
    // the seven attributes, so the scan passes. After one, the second reading stays in the script
    // up to the next end tag, and there the same seven belong to a real tag and go over.
    EXPECT_EQ(scanner.over(), handed);
  }
}
