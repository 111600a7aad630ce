// The streaming XML rewriter and the TMX and XLIFF record handlers: exact output bytes for the
// shapes that matter (namespaces, document type, comments around the root, records at chunk
// boundaries, created targets), the refusals with their messages, and random and mutated
// originals under the sanitizers of the test build.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/formats/tmx/regen.hpp"
#include "core/formats/xliff/regen.hpp"
#include "core/io/sink.hpp"
#include "core/xml/rewriter.hpp"

namespace {

using varnu::xml::Record;
using varnu::xml::RecordNode;

// The temporary stream is destroyed at the end of its statement, so the bytes are flushed and the
// file closed before the path is returned. Binary mode keeps carriage returns and stray bytes as
// given. The process id keeps parallel test processes apart, but a second call with the same name
// overwrites the first file.
std::string write_file(const std::string& text, const std::string& name = "doc") {
  const std::string path =
      ::testing::TempDir() + "xml_rewriter_" + name + "_" + std::to_string(::getpid()) + ".xml";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The callback that lets a caller stop a pass by throwing; this one does nothing.
// AFailedPassAbortsTheSink passes one that throws.
const std::function<void()> kNoPoll = [] {};

// Rewrites with the record name `record`, replacing each record's first `seg`/`target` child
// content with "NEW" when `replace` says so.
class Replacer final : public varnu::xml::RecordHandler {
 public:
  void record(Record& r) override {
    ++records;
    // The search starts from node 0, the record's own element. A record without a seg gives npos
    // and is left as it was read.
    const Record::Index child = r.find_child(0, "seg");
    if (child != Record::npos) {
      std::vector<RecordNode> nodes;
      nodes.push_back(RecordNode::text("NEW"));
      // The whole content of the child goes, nested elements included, while its tag and
      // attributes stay: <seg>old<b>x</b>y</seg> becomes <seg>NEW</seg>.
      r.replace_content(child, std::move(nodes));
    }
  }
  int records = 0;
};

// Runs one complete pass from a file into memory. An error of the pass goes through to the caller,
// which message_of relies on.
std::string rewritten(const std::string& text, const std::string& record = "tu") {
  varnu::io::MemorySink sink;
  Replacer handler;
  varnu::xml::rewrite_file(write_file(text), "doc", sink, record, handler, kNoPoll);
  return sink.bytes();
}

// Only varnu::Error is turned into text; an exception of another type leaves the function and
// fails the test. The fixed "no error" makes an unexpected success show up as a readable mismatch.
std::string message_of(const std::string& text) {
  try {
    rewritten(text);
  } catch (const varnu::Error& e) {
    return e.what();
  }
  return "no error";
}

// Expected at the head of each output whatever the original declared: the input may name another
// encoding or have no declaration at all.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The input is Latin-1, so the byte E9 has to come out as the UTF-8 pair C3 A9. Comments, the
// processing instruction and the document type outside the root each get a line of their own,
// single quotes become double ones, and the CDATA section turns into escaped text. Inside the
// record only the seg content changes; the blank and the comment after it stay.
TEST(XmlRewriter, CopiesEverythingOutsideRecordsAndRebuildsTheirPayload) {
  EXPECT_EQ(rewritten("<?xml version='1.0' encoding='ISO-8859-1'?>\n<!--p--><?pi a?>"
                      "<!DOCTYPE r PUBLIC \"-//X//EN\" \"r.dtd\"><r a='1' xml:lang='de'>t\xe9<x/>"
                      "<tu k=\"&quot;\"><seg>old<b>x</b>y</seg> <!--c--></tu>tail<![CDATA[<&>]]></r><!--e-->"),
            std::string(kDecl) +
                "<!--p-->\n<?pi a?>\n<!DOCTYPE r PUBLIC \"-//X//EN\" \"r.dtd\">\n<r a=\"1\" xml:lang=\"de\">t\xc3\xa9<x/>"
                "<tu k=\"&quot;\"><seg>NEW</seg> <!--c--></tu>tail&lt;&amp;&gt;</r>\n<!--e-->\n");
}

// A declaration is dropped when the same prefix already has the same URI in scope, as xmlns:a='u'
// on a:x and on the record. It stays when it changes the binding: xmlns='e' on z replaces 'd', and
// xmlns:a='w' on seg replaces 'u', even though the content of that seg is replaced.
TEST(XmlRewriter, RepeatedDeclarationsAreLeftOutAndReboundOnesKept) {
  EXPECT_EQ(rewritten("<a:r xmlns:a='u' xmlns='d'><a:x xmlns:a='u'><y xmlns='d'/><z xmlns='e' a:k='v'/></a:x>"
                      "<tu xmlns:a='u'><seg xmlns:a='w'/></tu></a:r>"),
            std::string(kDecl) +
                "<a:r xmlns:a=\"u\" xmlns=\"d\"><a:x><y/><z xmlns=\"e\" a:k=\"v\"/></a:x>"
                "<tu><seg xmlns:a=\"w\">NEW</seg></tu></a:r>\n");
}

TEST(XmlRewriter, RecordsAcrossParserChunksAreWholeAndTextIsWrittenOnce) {
  std::string body;
  // The padding runs from 0 to 49 characters, so record lengths vary and chunk ends fall at many
  // different places within a record. The number in n makes a lost, doubled or swapped record
  // visible in the comparison.
  for (int i = 0; i < 3000; ++i) body += "<tu n='" + std::to_string(i) + "'>pad " + std::string(i % 50, 'x') + "<seg>s</seg></tu>\n";
  const std::string out = rewritten("<r>lead" + body + "</r>");
  std::string expected = std::string(kDecl) + "<r>lead";
  for (int i = 0; i < 3000; ++i)
    expected += "<tu n=\"" + std::to_string(i) + "\">pad " + std::string(i % 50, 'x') + "<seg>NEW</seg></tu>\n";
  EXPECT_EQ(out, expected + "</r>\n");
}

TEST(XmlRewriter, RefusalsNameTheirReason) {
  // Here the root element itself has the record name, and the document is refused as having no
  // root.
  EXPECT_EQ(message_of("<tu><seg/></tu>"), "XML document does not contain a root element");
  // Only part of the message is compared for the parser's own refusals. The sentinel "no error"
  // does not contain it either, so a missing refusal still fails the check.
  EXPECT_NE(message_of("<r><tu>").find("cannot be read"), std::string::npos);
  EXPECT_NE(message_of("<r/><r/>").find("cannot be read"), std::string::npos);
  EXPECT_NE(message_of("<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>").find("declares entities"), std::string::npos);
  std::string record = "<r><tu>";
  // The loop adds as many children as the limit allows, and the tu element itself is one more,
  // which takes the record just over it.
  for (std::uint64_t i = 0; i < varnu::xml::kMaxRecordElements; ++i) record += "<b/>";
  EXPECT_EQ(message_of(record + "</tu></r>"), "XML record has more than 250000 elements");
  // One attribute value of 1 MiB and 64 text runs of 1 MiB make 65 MiB in a single record. It has
  // just 65 elements, so the element limit cannot be what refuses it. The <b/> between the runs
  // keeps them separate pieces of text.
  std::string text = "<r><tu k='" + std::string(1 << 20, 'k') + "'>";
  for (int i = 0; i < 64; ++i) text += std::string(1 << 20, 'x') + "<b/>";
  EXPECT_EQ(message_of(text + "</tu></r>"), "XML record exceeds its regeneration text limit");
}

TEST(XmlRewriter, AFailedPassAbortsTheSink) {
  varnu::io::MemorySink sink;
  Replacer handler;
  // The input ends inside an open record, so the error comes from the parser after the pass has
  // begun. The sink must then be aborted and not finished, or a truncated copy could be taken for
  // a whole one.
  EXPECT_THROW(varnu::xml::rewrite_file(write_file("<r><tu><seg>"), "doc", sink, "tu", handler, kNoPoll),
               varnu::Error);
  EXPECT_TRUE(sink.aborted());
  EXPECT_FALSE(sink.finished());
  // A type unrelated to varnu::Error: what the poll callback throws must reach the caller
  // unchanged and still abort the sink. The document is just <r/>, so this also shows that a tiny
  // input is polled at least once.
  struct Stop {};
  varnu::io::MemorySink stopped;
  EXPECT_THROW(varnu::xml::rewrite_file(write_file("<r/>"), "doc", stopped, "tu", handler, [] { throw Stop{}; }), Stop);
  EXPECT_TRUE(stopped.aborted());
}

// Notes what the regeneration asks for and answers with the text "id:language" for each variant
// whose language is not "en", so the output shows which unit and variant an answer landed in.
class FixedTmx final : public varnu::tmx::RegenLookup {
 public:
  bool replacements(const std::string& unit_id, bool made_up, const std::vector<std::string>& languages,
                    const varnu::tmx::SegmentText& segment_text,
                    std::vector<std::optional<varnu::tmx::Replacement>>& out,
                    std::vector<varnu::tmx::NewVariant>&) override {
    seen.push_back(unit_id);
    made_up_ids.push_back(made_up);
    // The text is optional. A variant without a seg has none and is noted as "-", which keeps it
    // apart from an empty segment.
    for (std::size_t i = 0; i < languages.size(); ++i) texts.push_back(segment_text(i).value_or("-"));
    // The list out is indexed without being resized, so the caller must pass it with one slot per
    // language. A slot left empty means the segment is kept as it is.
    for (std::size_t i = 0; i < languages.size(); ++i)
      if (languages[i] != "en") out[i].emplace().text = unit_id + ":" + languages[i];
    return true;
  }
  std::vector<std::string> seen;
  std::vector<bool> made_up_ids;
  std::vector<std::string> texts;
};

// Three of the five units have no variants, and the lookup is not asked about them; they are
// copied unchanged. The first unit has no tuid and is asked for as the made-up "auto_0", the last
// one carries that text as its real tuid. The replacement for <seg>b<ph/></seg> removes the ph as
// well, and the variant without a seg stays empty although an answer was given for it.
TEST(TmxRegen, UnitIdsFollowTheReaderAndOnlyNonSourceSegmentsChange) {
  varnu::io::MemorySink sink;
  FixedTmx lookup;
  varnu::tmx::regenerate(write_file("<tmx><body><tu><tuv xml:lang='en'><seg>a</seg></tuv><tuv lang='de'><seg>b<ph/></seg></tuv>"
                                    "<tuv xml:lang='' lang='fr'/></tu><tu tuid=''/><tu tuid='t'/><tu/>"
                                    "<tu tuid='auto_0'><tuv xml:lang='de'><seg>c</seg></tuv></tu></body></tmx>"),
                         "doc", sink, lookup, kNoPoll);
  // The made-up id and a file's own id that reads the same are told apart.
  EXPECT_EQ(lookup.seen, (std::vector<std::string>{"auto_0", "auto_0"}));
  EXPECT_EQ(lookup.made_up_ids, (std::vector<bool>{true, false}));
  // The first three texts belong to the first unit and the last to the final one. The ph in the
  // second segment adds nothing to its text.
  EXPECT_EQ(lookup.texts, (std::vector<std::string>{"a", "b", "-", "c"}));
  EXPECT_EQ(sink.bytes(), std::string(kDecl) +
                              "<tmx><body><tu><tuv xml:lang=\"en\"><seg>a</seg></tuv><tuv lang=\"de\"><seg>auto_0:de</seg></tuv>"
                              "<tuv xml:lang=\"\" lang=\"fr\"/></tu><tu tuid=\"\"/><tu tuid=\"t\"/><tu/>"
                              "<tu tuid=\"auto_0\"><tuv xml:lang=\"de\"><seg>auto_0:de</seg></tuv></tu></body></tmx>\n");
}

// Gives every unit a new variant in each of `locales`, its text "id:locale".
class AddingTmx final : public varnu::tmx::RegenLookup {
 public:
  explicit AddingTmx(std::vector<std::string> locales) : locales_(std::move(locales)) {}
  // The slots for existing segments are left untouched, so the segments already in the file must
  // come through unchanged beside the added ones.
  bool replacements(const std::string& unit_id, bool, const std::vector<std::string>&,
                    const varnu::tmx::SegmentText&, std::vector<std::optional<varnu::tmx::Replacement>>&,
                    std::vector<varnu::tmx::NewVariant>& added) override {
    for (const std::string& locale : locales_) {
      // The reference is good only until the next emplace_back, which may move the elements, so it
      // is taken anew for each locale.
      varnu::tmx::NewVariant& variant = added.emplace_back();
      variant.language = locale;
      variant.replacement.text = unit_id + ":" + locale;
    }
    return true;
  }

 private:
  std::vector<std::string> locales_;
};

// In unit a the line break and four blanks before the last tuv are repeated before each new one.
// Unit b has no white space there, so its new variants follow directly and stand before the note.
// Unit c has no variant to follow and gets none. The new tuv and seg take the prefix t from the
// file.
TEST(TmxRegen, NewVariantsFollowTheLastOneWithItsIndentAndNamespace) {
  varnu::io::MemorySink sink;
  AddingTmx lookup({"de", "fr"});
  varnu::tmx::regenerate(write_file("<t:tmx xmlns:t='urn:t'><t:body>\n  <t:tu tuid='a'>\n    <t:note>n</t:note>\n"
                                    "    <t:tuv xml:lang='en'><t:seg>A</t:seg></t:tuv>\n  </t:tu>\n"
                                    "  <t:tu tuid='b'><t:tuv xml:lang='en'><t:seg>B</t:seg></t:tuv><t:note/></t:tu>\n"
                                    "  <t:tu tuid='c'/>\n</t:body></t:tmx>"),
                         "doc", sink, lookup, kNoPoll);
  EXPECT_EQ(sink.bytes(), std::string(kDecl) +
                              "<t:tmx xmlns:t=\"urn:t\"><t:body>\n  <t:tu tuid=\"a\">\n    <t:note>n</t:note>\n"
                              "    <t:tuv xml:lang=\"en\"><t:seg>A</t:seg></t:tuv>\n"
                              "    <t:tuv xml:lang=\"de\"><t:seg>a:de</t:seg></t:tuv>\n"
                              "    <t:tuv xml:lang=\"fr\"><t:seg>a:fr</t:seg></t:tuv>\n  </t:tu>\n"
                              "  <t:tu tuid=\"b\"><t:tuv xml:lang=\"en\"><t:seg>B</t:seg></t:tuv>"
                              "<t:tuv xml:lang=\"de\"><t:seg>b:de</t:seg></t:tuv>"
                              "<t:tuv xml:lang=\"fr\"><t:seg>b:fr</t:seg></t:tuv><t:note/></t:tu>\n"
                              "  <t:tu tuid=\"c\"/>\n</t:body></t:tmx>\n");
}

class FixedXliff final : public varnu::xliff::RegenLookup {
 public:
  bool target(const std::string& unit_id, const std::optional<std::string>& language,
              const varnu::xliff::SourceText& source, varnu::xliff::TargetContent& out) override {
    seen.push_back(unit_id + "/" + language.value_or("-"));
    sources.push_back(source().value_or("-"));
    // The text is set for the unit "codes" too, but its expected output holds only the pieces:
    // once has_pieces is set, the pieces are written and the text is not.
    out.text = "T";
    if (unit_id == "codes") {
      out.has_pieces = true;
      varnu::xliff::TargetPiece text;
      text.text = "a";
      varnu::xliff::TargetPiece code;
      code.is_code = true;
      // Names in braces carry a namespace URI instead of a prefix. Neither urn:o nor urn:p is
      // bound in the original, so both are declared on the element itself, as ns0 and ns1 in the
      // order they occur.
      code.code.name = "{urn:o}m";
      code.code.attributes = {{"{urn:p}k", "v"}, {"id", "1"}};
      // No name is set for this code, and it is expected as ph in the namespace of its unit, which
      // gives x:ph.
      varnu::xliff::TargetPiece ph;
      ph.is_code = true;
      ph.code.attributes = {{"id", "2"}};
      out.pieces = {text, code, ph};
    }
    return true;
  }
  std::vector<std::string> seen;
  std::vector<std::string> sources;
};

// The trans-unit outside a file is copied without asking the lookup. A missing target goes after
// the source and the white space behind it, or at the end if there is no source, as after "lead".
// An existing target keeps its state attribute and loses its old content. In the second file a
// missing id and an empty one are both asked for as "1", and with no target-language the language
// is absent.
TEST(XliffRegen, TargetsAreCreatedInTheUnitsNamespaceAndFilesAreCounted) {
  varnu::io::MemorySink sink;
  FixedXliff lookup;
  varnu::xliff::regenerate(
      write_file("<x:xliff xmlns:x='urn:1.1'><trans-unit id='out'/><x:file target-language='de'>"
                 "<x:trans-unit id='a'> <x:source>s</x:source>\n <x:note/></x:trans-unit>"
                 "<x:trans-unit id='codes'><x:target state='s'>old<x:g/></x:target></x:trans-unit></x:file>"
                 "<x:file><x:trans-unit/><x:trans-unit id=''>lead</x:trans-unit></x:file></x:xliff>"),
      "doc", sink, lookup, kNoPoll);
  EXPECT_EQ(lookup.seen, (std::vector<std::string>{"a/de", "codes/de", "1/-", "1/-"}));
  EXPECT_EQ(lookup.sources, (std::vector<std::string>{"s", "-", "-", "-"}));
  EXPECT_EQ(sink.bytes(),
            std::string(kDecl) +
                "<x:xliff xmlns:x=\"urn:1.1\"><trans-unit id=\"out\"/><x:file target-language=\"de\">"
                "<x:trans-unit id=\"a\"> <x:source>s</x:source>\n <x:target>T</x:target><x:note/></x:trans-unit>"
                "<x:trans-unit id=\"codes\"><x:target state=\"s\">a<ns0:m xmlns:ns0=\"urn:o\" xmlns:ns1=\"urn:p\" ns1:k=\"v\" "
                "id=\"1\"/><x:ph id=\"2\"/></x:target></x:trans-unit></x:file>"
                "<x:file><x:trans-unit><x:target>T</x:target></x:trans-unit><x:trans-unit id=\"\">lead<x:target>T</x:target>"
                "</x:trans-unit></x:file></x:xliff>\n");
}

TEST(XliffRegen, TheSourceTextLeavesOutWhatCodeElementsHold) {
  varnu::io::MemorySink sink;
  FixedXliff lookup;
  varnu::xliff::regenerate(
      write_file("<xliff xmlns='urn:oasis:names:tc:xliff:document:1.2'><file>"
                 "<trans-unit id='u'><source>Click <g id='1'>here<x id='2'/></g><bpt id='3'>&lt;b&gt;</bpt>"
                 "<mrk mtype='seg'>now</mrk><ph id='4'>%s<sub>in</sub></ph><o:ph xmlns:o='urn:o'>kept</o:ph>!</source>"
                 "</trans-unit><trans-unit id='e'><source/></trans-unit></file></xliff>"),
      "doc", sink, lookup, kNoPoll);
  // The content of bpt and ph is dropped, the sub inside the ph with it, while g and mrk let their
  // text through. The o:ph belongs to another namespace, so it is no code and its text counts. An
  // empty source gives "" and not the "-" of a missing one.
  EXPECT_EQ(lookup.sources, (std::vector<std::string>{"Click herenowkept!", ""}));
}

TEST(TmxRegen, TheSegmentTextIsTheReadersOwn) {
  varnu::io::MemorySink sink;
  FixedTmx lookup;
  varnu::tmx::regenerate(write_file("<tmx><body><tu tuid='t'><tuv xml:lang='en'><seg>a<bpt i='1'>&lt;b&gt;</bpt>"
                                    "<hi>b<ph>c</ph></hi><ept i='1'>x<sub>d</sub></ept><sub>e</sub></seg></tuv></tu></body></tmx>"),
                         "doc", sink, lookup, kNoPoll);
  // The a, the b in hi and the e in the sub directly under seg count. Whatever stands inside bpt,
  // ph or ept does not, not even the d in a sub within the ept.
  EXPECT_EQ(lookup.texts, (std::vector<std::string>{"abe"}));
}

TEST(XliffRegen, AnUnboundPrefixInACodeIsRefused) {
  class Bad final : public varnu::xliff::RegenLookup {
    // The override is private here, which does no harm because it is called through the base
    // class.
    bool target(const std::string&, const std::optional<std::string>&, const varnu::xliff::SourceText&,
                varnu::xliff::TargetContent& out) override {
      out.has_pieces = true;
      varnu::xliff::TargetPiece code;
      code.is_code = true;
      code.code.name = "q:b";
      out.pieces = {code};
      return true;
    }
  } lookup;
  varnu::io::MemorySink sink;
  try {
    varnu::xliff::regenerate(write_file("<xliff><file><trans-unit id='u'/></file></xliff>"), "doc", sink, lookup, kNoPoll);
    // FAIL returns from the test without throwing, so the handler below does not see it and the
    // check on the sink is skipped.
    FAIL() << "no error";
  } catch (const varnu::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid tag name \"q:b\"");
  }
  EXPECT_TRUE(sink.aborted());
}

// ---- random and mutated originals ----

const std::vector<std::string> kTokens = {
    "<tu>", "</tu>", "<tu tuid='x'>", "<tuv xml:lang='de'>", "</tuv>", "<seg>", "</seg>", "<seg/>",
    "<trans-unit id='a'>", "</trans-unit>", "<source>", "</source>", "<target>", "</target>", "<file>",
    "</file>", "<!--c-->", "<?p d?>", "<![CDATA[x]]>", "&amp;", "&#233;", "&#x10FFFF;", "&e;", "<", ">",
    "'", "\"", "=", " xmlns:p='u'", " p:a='v'", " xmlns=''", "<p:x>", "</p:x>", "\xc3\xa9", "\xff", "\n",
    "<!DOCTYPE r [<!ENTITY e 'x'>]>", "<!DOCTYPE r SYSTEM 'r.dtd'>", "\xef\xbb\xbf", "<?xml version='1.0'?>",
};

// Makes one to five random edits on its own copy: insert a token, delete up to eight bytes,
// overwrite one byte, or cut the tail off.
std::string mutate(std::string s, std::mt19937& rng) {
  const int n = 1 + static_cast<int>(rng() % 5);
  for (int i = 0; i < n; ++i) {
    // The position may equal the length, so a token can also be appended: for 10 bytes it runs
    // from 0 to 10.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        s.insert(at, kTokens[rng() % kTokens.size()]);
        break;
      case 1:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 2:
        // The check matters because the position may be the end of the string, where writing
        // another byte is not allowed. The low eight bits are used, so NUL and invalid UTF-8
        // occur.
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

// Holds a reference to the generator of the test, so the choices here and the mutations draw from
// one sequence and a failing round can be repeated from the seed.
class AnyTmx final : public varnu::tmx::RegenLookup {
 public:
  explicit AnyTmx(std::mt19937& rng) : rng_(rng) {}
  bool replacements(const std::string&, bool, const std::vector<std::string>& languages,
                    const varnu::tmx::SegmentText& segment_text,
                    std::vector<std::optional<varnu::tmx::Replacement>>& out,
                    std::vector<varnu::tmx::NewVariant>&) override {
    for (std::size_t i = 0; i < languages.size(); ++i) {
      // The text is asked for only half the time and thrown away, so the regeneration must work
      // whether or not it is read.
      if (rng_() % 2) segment_text(i);
      // Zero to three "<" characters: an empty replacement, or one that breaks the output unless
      // it is escaped.
      if (rng_() % 2) out[i].emplace().text = std::string(rng_() % 4, '<');
    }
    // One answer in four is false, often after slots have been filled.
    return rng_() % 4 != 0;
  }

 private:
  std::mt19937& rng_;
};

class AnyXliff final : public varnu::xliff::RegenLookup {
 public:
  explicit AnyXliff(std::mt19937& rng) : rng_(rng) {}
  bool target(const std::string&, const std::optional<std::string>&, const varnu::xliff::SourceText& source,
              varnu::xliff::TargetContent& out) override {
    if (rng_() % 2) source();
    out.text = "t&";
    // Drawn independently of the pieces below, so the flag can be set with no pieces, or unset
    // with some.
    out.has_pieces = rng_() % 2;
    for (unsigned i = rng_() % 4; i > 0; --i) {
      varnu::xliff::TargetPiece piece;
      piece.is_code = rng_() % 2;
      piece.text = "x";
      // Mixes usable names with an empty one, an unbound prefix, a blank and an empty local part.
      // The modulus in the next statement has to match the number of entries.
      static const char* names[] = {"", "bpt", "{urn:z}q", "p:x", "bad name", "{}", "{u}"};
      piece.code.name = names[rng_() % 7];
      piece.code.attributes = {{"{urn:w}a", "1"}, {"xml:space", "preserve"}};
      out.pieces.push_back(piece);
    }
    return rng_() % 4 != 0;
  }

 private:
  std::mt19937& rng_;
};

TEST(FuzzXmlRewriter, MutatedOriginalsFailCleanlyOrGiveWellFormedCopies) {
  const std::vector<std::string> seeds = {
      "<?xml version='1.0'?><!--a--><tmx><header/><body><tu tuid='a'><prop type='x'>p</prop><tuv xml:lang='en'>"
      "<seg>A<bpt i='1'>&lt;b&gt;</bpt>b</seg></tuv><tuv xml:lang='de'><seg>B</seg></tuv></tu><tu><tuv lang='fr'>"
      "<seg/></tuv></tu></body></tmx><?end?>",
      "<xliff xmlns='urn:oasis:names:tc:xliff:document:1.2' xmlns:p='u'><file target-language='de'><body>"
      "<group><trans-unit id='1'><source>s<g id='1'>x</g></source><target state='n'>t</target></trans-unit></group>"
      "<trans-unit><source>s</source><alt-trans><target/></alt-trans></trans-unit></body></file>"
      "<file><body><trans-unit id='2' p:a='v'/></body></file></xliff>",
  };
  std::mt19937 rng(20261219);
  const std::string path = write_file("", "fuzz");
  for (int round = 0; round < 3000; ++round) {
    // With two seeds this picks by the same parity as the branch below, so the TMX text goes to
    // the TMX handler and the XLIFF text to the XLIFF one. Another seed would break that pairing.
    const std::string& seed = seeds[round % seeds.size()];
    const std::string text = round % 10 == 0 ? seed : mutate(seed, rng);
    // Truncation removes the longer text of an earlier round, and the stream is closed before the
    // file is read.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    varnu::io::MemorySink sink;
    try {
      if (round % 2 == 0) {
        AnyTmx lookup(rng);
        varnu::tmx::regenerate(path, "doc", sink, lookup, kNoPoll);
      } else {
        AnyXliff lookup(rng);
        varnu::xliff::regenerate(path, "doc", sink, lookup, kNoPoll);
      }
    } catch (const varnu::Error&) {
      // A refusal is a valid outcome as long as the sink was told. Exceptions of other types are
      // not caught and fail the test.
      EXPECT_TRUE(sink.aborted()) << text;
      continue;
    }
    ASSERT_TRUE(sink.finished()) << text;
    // A finished copy is itself a document the rewriter reads again without an error.
    const std::string copy = write_file(sink.bytes(), "fuzz_copy");
    varnu::io::MemorySink again;
    Replacer handler;
    EXPECT_NO_THROW(varnu::xml::rewrite_file(copy, "doc", again, "tu", handler, kNoPoll)) << text << "\n" << sink.bytes();
  }
}

}  // namespace
