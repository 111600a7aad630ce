/*
 * Reads small and large XLIFF documents from temporary files and checks the records that come out.
 * There are two readers: RecordReader, which works in batches and gives a complex unit as markup
 * or, when asked, as a tree, and the element source, which hands over one record at a time. The
 * first tests fix what a record holds, when a unit counts as complex and how refusals are
 * reported. The later ones take the record read as the standard and hold the element source to it,
 * comparing the fields directly and the built units through a text dump.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <libxml/tree.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/formats/xliff/units.hpp"
#include "core/formats/xliff/xliff_reader.hpp"
#include "core/interchange/record_reader.hpp"
#include "core/interchange/unit.hpp"

using namespace varnu::interchange;

namespace {

// The unnamed stream is closed at the end of its statement, so the text is written before the path
// is returned. A later call with the same name overwrites the file.
std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "xliff_" + std::to_string(::getpid()) + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Wraps trans-units in a complete 1.2 document with a single file element. The attribute text is
// set directly behind the tag name, so it has to begin with a space.
std::string v12(const std::string& body, const std::string& file = " original=\"o\" source-language=\"en\" target-language=\"de\"") {
  return "<?xml version=\"1.0\"?><xliff version=\"1.2\"><file" + file + "><body>" + body + "</body></file></xliff>";
}

// Holds two headers because the header grows while reading: opened is taken before the first
// batch, header after the last one.
struct Read {
  std::vector<Record> records;
  DocumentHeader opened;
  DocumentHeader header;
};

// The small default batch makes documents of three or more units cross a batch boundary.
Read read_all(const std::string& text, std::size_t batch = 2, bool keep_elements = false) {
  const std::string path = write_file("doc.xlf", text);
  RecordReader reader = RecordReader::open(ReaderOptions{path, "xliff", std::nullopt, std::nullopt, "full"});
  // Asked for before the first batch, so that it holds for the whole read.
  if (keep_elements) reader.keep_elements();
  Read out;
  out.opened = reader.header();
  while (true) {
    auto records = reader.read_batch(batch);
    // An empty batch is the end of the document.
    if (records.empty()) break;
    for (auto& r : records) out.records.push_back(std::move(r));
  }
  out.header = reader.header();
  return out;
}

// Takes the first value under the key. The marker tells a missing key from one that is there with
// an empty value.
std::string extension(const Record& record, const std::string& key) {
  for (const auto& [k, v] : record.extensions)
    if (k == key) return v;
  return "<absent>";
}

}  // namespace

TEST(XliffReader, HeaderIsKnownWhenOpened) {
  // At opening, the first file element's languages are known, here de. The second element adds fr
  // once the read has passed it.
  const Read r = read_all(
      "<xliff version=\"1.2\"><file source-language=\"en-US\" target-language=\"de\"><body><trans-unit id=\"a\">"
      "<source>s</source></trans-unit></body></file><file target-language=\"fr\"><body/></file></xliff>");
  EXPECT_EQ(r.opened.version, "1.2");
  EXPECT_EQ(r.opened.source_locale.value_or(""), "en-US");
  EXPECT_EQ(r.opened.source_language.value_or(""), "en");
  EXPECT_EQ(r.opened.target_locales, std::vector<std::string>{"de"});
  EXPECT_EQ(r.header.target_locales, (std::vector<std::string>{"de", "fr"}));
  // Two target languages leave no single one to name for the document.
  EXPECT_FALSE(r.header.target_locale.has_value());
  // There is no version attribute, so 2.1 comes from the namespace. The region is cut from the
  // language, de-AT to de, and a root without content is a valid document without records.
  const Read v2 = read_all("<xliff xmlns=\"urn:oasis:names:tc:xliff:document:2.1\" srcLang=\"en\" trgLang=\"de-AT\"/>");
  EXPECT_EQ(v2.opened.version, "2.1");
  EXPECT_EQ(v2.opened.target_language.value_or(""), "de");
  EXPECT_TRUE(v2.records.empty());
}

TEST(XliffReader, SimpleRecordsCarryEverythingTheUnitHas) {
  // The first unit shows what fits into a simple record: the entity is decoded, FINAL is
  // understood in capitals and becomes approved, and restype travels as an extension.
  const Read r = read_all(v12("<trans-unit id=\"a\" restype=\"r\"><source>x &amp; y</source><target state=\"FINAL\">t</target>"
                              "</trans-unit><trans-unit><source>s</source></trans-unit>"));
  ASSERT_EQ(r.records.size(), 2u);
  const Record& a = r.records[0];
  EXPECT_FALSE(a.complex);
  EXPECT_EQ(a.unit_id, "a");
  EXPECT_EQ(a.source, "x & y");
  EXPECT_EQ(a.status, "approved");
  ASSERT_EQ(a.targets.size(), 1u);
  EXPECT_EQ(a.targets[0], (std::pair<std::string, std::string>{"de", "t"}));
  EXPECT_EQ(extension(a, "xliff_restype"), "r");
  // A unit without an id is given "0", although it stands second, and its unit_id extension keeps
  // the empty id. Without a target its status is new.
  EXPECT_EQ(r.records[1].unit_id, "0");
  EXPECT_EQ(r.records[1].status, "new");
  EXPECT_EQ(extension(r.records[1], "unit_id"), "");
}

TEST(XliffReader, WhatASimpleRecordCannotCarryMakesTheUnitComplex) {
  // Each body holds one thing that plain fields have no place for: an inline code, a note, a
  // context group, an alternative translation, a comment, and a state outside ASCII.
  const char* bodies[] = {
      "<trans-unit id=\"a\"><source>a<x id=\"1\"/></source></trans-unit>",
      "<trans-unit id=\"a\"><source>a</source><note>n</note></trans-unit>",
      "<trans-unit id=\"a\"><source>a</source><context-group/></trans-unit>",
      "<trans-unit id=\"a\"><source>a</source><alt-trans/></trans-unit>",
      "<trans-unit id=\"a\"><source>a<!--c--></source></trans-unit>",
      "<trans-unit id=\"a\"><source>a</source><target state=\"\xc3\xa9\">b</target></trans-unit>",
  };
  for (const char* body : bodies) {
    const Read r = read_all(v12(body));
    ASSERT_EQ(r.records.size(), 1u) << body;
    EXPECT_TRUE(r.records[0].complex) << body;
    EXPECT_NE(r.records[0].markup->find("<trans-unit"), std::string::npos);
  }
}

TEST(XliffReader, PluralGroupsLeaveWholeWithTheirGroupAround) {
  // A batch size of one puts the two forms into different batches, so the group's own content has
  // to be there for the second form too.
  const Read r = read_all(v12("<group id=\"g\" restype=\"x-gettext-plurals\"><note>gn</note><trans-unit id=\"m[0]\">"
                              "<source>a</source></trans-unit><trans-unit id=\"m[1]\"><source>b</source></trans-unit>"
                              "</group>"),
                          1);
  ASSERT_EQ(r.records.size(), 2u);
  for (const Record& record : r.records) {
    EXPECT_TRUE(record.complex);
    // Found at position 0, so the fragment begins with the group and not with the unit.
    EXPECT_EQ(record.markup->rfind("<group", 0), 0u);
    EXPECT_NE(record.markup->find("gn"), std::string::npos);
    EXPECT_NE(record.markup->find(record.unit_id), std::string::npos);
  }
  // The sibling form is left out: a record carries the group around its own unit alone.
  EXPECT_EQ(r.records[0].markup->find("m[1]"), std::string::npos);
}

TEST(XliffReader, SegmentsOfAUnitAreRecordsWithTheUnitsNotes) {
  // A segment with an id is named by unit and segment, u and s1 giving "u:s1"; one without an id
  // takes the unit's id. The file's id becomes the resource extension.
  const Read r = read_all(
      "<xliff version=\"2.0\" trgLang=\"fr\"><file id=\"f\"><unit id=\"u\"><notes><note>one</note><note>two</note></notes>"
      "<segment id=\"s1\" state=\"translated\"><source>A</source><target>B</target></segment><segment>"
      "<source>C<ph id=\"1\"/></source></segment></unit></file></xliff>");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].unit_id, "u:s1");
  EXPECT_FALSE(r.records[0].complex);
  EXPECT_EQ(r.records[0].status, "translated");
  // The notes belong to the unit and are numbered onto its segments: suffix 1 holds the second
  // note.
  EXPECT_EQ(extension(r.records[0], std::string(varnu::xliff::kNoteKeyPrefix) + "1"), "two");
  EXPECT_EQ(extension(r.records[0], "resource"), "f");
  EXPECT_EQ(r.records[1].unit_id, "u");
  // Each segment is judged by itself, so the inline code in the second one leaves the first one
  // simple.
  EXPECT_TRUE(r.records[1].complex);
  EXPECT_EQ(r.records[1].markup->find("s1"), std::string::npos);
}

TEST(XliffReader, KeptElementsAreTheTreesTheMarkupSerialises) {
  // Asked to keep elements, the reader hands each complex unit over as the tree it would
  // otherwise serialise: the same fragment, namespaces declared on it, no markup to parse again.
  const std::string documents[] = {
      v12("<trans-unit id=\"a\"><source>a<x id=\"1\"/> <![CDATA[<c>]]></source><note>n</note></trans-unit>"
          "<trans-unit id=\"b\"><source>b</source></trans-unit>"
          "<group id=\"g\" restype=\"x-gettext-plurals\"><note>gn</note><trans-unit id=\"m[0]\"><source>a</source>"
          "</trans-unit><trans-unit id=\"m[1]\"><source>b</source></trans-unit></group>"),
      "<x:xliff version=\"1.2\" xmlns:x=\"urn:oasis:names:tc:xliff:document:1.2\" xmlns:m=\"urn:m\"><x:file "
      "xmlns=\"urn:d\"><x:body><x:trans-unit id=\"p\" m:k=\"v\" xml:space=\"preserve\"><x:source>s<m:b/></x:source>"
      "</x:trans-unit></x:body></x:file></x:xliff>",
      "<xliff version=\"2.0\" xmlns=\"urn:oasis:names:tc:xliff:document:2.0\" trgLang=\"fr\"><file id=\"f\">"
      "<unit id=\"u\"><note>loose</note><segment id=\"s\"><source>A<ph id=\"1\"/></source></segment></unit>"
      "</file></xliff>",
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    // The same document is read twice, and the markup of the first read is the measure for the
    // trees of the second.
    const Read serialised = read_all(document);
    const Read kept = read_all(document, 2, true);
    ASSERT_EQ(kept.records.size(), serialised.records.size());
    std::size_t complex = 0;
    for (std::size_t i = 0; i < kept.records.size(); ++i) {
      const Record& k = kept.records[i];
      const Record& s = serialised.records[i];
      ASSERT_EQ(k.complex, s.complex);
      EXPECT_EQ(k.unit_id, s.unit_id);
      EXPECT_EQ(s.element, nullptr);
      if (!k.complex) {
        // A simple record is complete in its fields and carries no tree, even when elements are
        // kept.
        EXPECT_EQ(k.element, nullptr);
        continue;
      }
      ++complex;
      // A complex record has either markup or a tree, depending on the mode.
      EXPECT_FALSE(k.markup);
      ASSERT_NE(k.element, nullptr);
      xmlBufferPtr buffer = xmlBufferCreate();
      // Level and format are zero, so libxml2 adds no indentation that would make the bytes
      // differ. A negative result is a failed dump.
      ASSERT_GE(xmlNodeDump(buffer, k.element.get(), xmlDocGetRootElement(k.element.get()), 0, 0), 0);
      // The bytes are copied out before the buffer that owns them is freed.
      const std::string dumped(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                               static_cast<std::size_t>(xmlBufferLength(buffer)));
      xmlBufferFree(buffer);
      EXPECT_EQ(dumped, *s.markup);
    }
    // Without a complex unit the loop would have compared no tree at all.
    EXPECT_GT(complex, 0u);
  }
}

TEST(XliffReader, RefusedInputsNameTheFile) {
  const std::string inputs[] = {
      "<html/>",
      "",
      "<xliff version=\"1.2\"><file><body><trans-unit><source",
      "<!DOCTYPE xliff [<!ENTITY e 'x'>]><xliff><file><body><trans-unit><source>&e;</source></trans-unit></body></file></xliff>",
      "<xliff><file><body><trans-unit><source>\xff</source></trans-unit></body></file></xliff>",
      [] {
        // Three hundred groups are opened, and the body ends without closing them.
        std::string deep = "<xliff><file><body>";
        for (int i = 0; i < 300; ++i) deep += "<group>";
        return deep + "</body></file></xliff>";
      }(),
  };
  for (const auto& input : inputs) {
    const std::string path = write_file("bad.xlf", input);
    try {
      RecordReader reader = RecordReader::open(ReaderOptions{path, "xliff", std::nullopt, std::nullopt, "full"});
      // A fault may lie beyond what open reads, so the document is drained inside the try block.
      while (!reader.read_batch(8).empty()) {
      }
      ADD_FAILURE() << "accepted: " << input.substr(0, 60);
    } catch (const varnu::xliff::XliffError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  // A file that cannot be opened is a SourceFileError and not a fault of the XLIFF in it.
  EXPECT_THROW(RecordReader::open(ReaderOptions{"/nonexistent/x.xlf", "xliff", std::nullopt, std::nullopt, "full"}),
               SourceFileError);
}

// A refusal says what kind of fault it is and, where the parser knows it, the line and column
// it stopped at.
TEST(XliffReader, RefusalsCarryTheirCodeAndPosition) {
  constexpr auto kUnknown = varnu::Position::kUnknown;
  struct Case {
    const char* name;
    std::string input;
    varnu::ErrorCode code;
    std::uint64_t line;
  };
  const Case cases[] = {
      {"foreign root", "<html/>", varnu::ErrorCode::Corrupt, kUnknown},
      {"no root", "", varnu::ErrorCode::Syntax, 1},
      {"cut short on line 2", "<xliff version=\"1.2\">\n<file><body><trans-unit><source", varnu::ErrorCode::Syntax, 2},
      {"bad byte on line 3", "<xliff>\n<file><body>\n<trans-unit><source>\xff</source></trans-unit></body></file></xliff>",
       varnu::ErrorCode::Syntax, 3},
      {"entity on line 2",
       "<!DOCTYPE xliff [<!ENTITY e 'x'>]>\n<xliff><file><body><trans-unit><source>&e;</source></trans-unit></body></file></xliff>",
       varnu::ErrorCode::Syntax, kUnknown},
  };
  for (const auto& c : cases) {
    try {
      RecordReader reader = RecordReader::open(ReaderOptions{write_file("pos.xlf", c.input), "xliff", std::nullopt, std::nullopt, "full"});
      while (!reader.read_batch(8).empty()) {
      }
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const varnu::Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
      // An expected kUnknown skips the position check; it does not demand that the error has no
      // position.
      if (c.line != kUnknown) {
        EXPECT_EQ(e.where().line, c.line) << c.name << ": " << e.what();
        EXPECT_NE(e.where().column, kUnknown) << c.name;
      }
    }
  }
}

namespace {

// Reads a file through the element source, which fills the caller's record and returns false at
// the end.
std::vector<Record> read_elements(const std::string& path) {
  std::unique_ptr<RecordSource> source =
      varnu::xliff::open_element_source(ReaderOptions{path, "xliff", std::nullopt, std::nullopt, "full"});
  std::vector<Record> out;
  Record record;
  while (source->next(record)) {
    out.push_back(std::move(record));
    // The moved-from record is replaced, so no field of one unit can carry over into the next.
    record = Record();
  }
  return out;
}

// Writes the text, the codes with their attributes, and then the parts in order. A text part
// appears in quotes and a code part as its number in angle brackets, so "A" followed by code 0
// gives 'A' <0>. An absent optional is written as a dash.
void dump_segment(std::string& out, const UnitSegment& segment) {
  out += "[" + segment.text + "]";
  for (const auto& code : segment.codes) {
    out += " code " + code.id + " " + std::string(code.type) + " @" + std::to_string(code.position) + " #" +
           std::to_string(code.order) + " pair=" + code.pair_id.value_or("-") + " name=" + code.original_name +
           " text=" + code.original_text.value_or("-") + " data=" + code.attribute_data;
    for (const auto& [k, v] : code.attributes) out += " " + k + "=" + v;
  }
  for (const auto& part : segment.parts) out += part.is_code ? " <" + std::to_string(part.code) + ">" : " '" + part.text + "'";
}

// Everything a writer can take from a unit, as text to compare.
std::string dump(const std::optional<Unit>& unit) {
  // The builder may return no unit. That case gets a text of its own, so two trees agree when
  // neither gives a unit and differ when just one does.
  if (!unit) return "<element road>";
  std::string out = "source ";
  dump_segment(out, unit->source);
  // The sign keeps an empty target apart from a missing one, whose texts look the same.
  out += "\ntarget " + std::string(unit->has_target ? "+" : "-");
  dump_segment(out, unit->target);
  for (const auto& target : unit->targets) {
    out += "\nfor " + target.locale + (target.has_text ? " text " : " none ") + std::string(target.status) +
           (target.shares_unit_target ? " shared " : " own ");
    dump_segment(out, target.segment);
  }
  if (unit->plural) out += "\nplural " + unit->plural->variant + " " + unit->plural->index;
  out += "\nstatus " + std::string(unit->status);
  for (const auto& comment : unit->comments)
    out += "\nnote " + comment.context + " key=" + comment.context_key.value_or("-") +
           " kind=" + std::string(comment.kind.value_or("-"));
  // The extensions are written in their stored order, so a different order counts as a difference.
  for (const auto& [k, v] : unit->extensions.pairs()) out += "\next " + k + "=" + v;
  return out;
}

// The element source's record `e` beside the record read's `r`: the same fields, and for a
// complex unit the same unit built from either one's tree.
void expect_twins(const Record& e, const Record& r, const varnu::xliff::UnitBuilder& builder) {
  // Stops here on a mismatch, because the rest depends on both records being of the same kind.
  ASSERT_EQ(e.complex, r.complex);
  EXPECT_EQ(e.unit_id, r.unit_id);
  EXPECT_EQ(e.source, r.source);
  EXPECT_EQ(e.target, r.target);
  EXPECT_EQ(e.targets, r.targets);
  EXPECT_EQ(e.status, r.status);
  EXPECT_EQ(e.extensions, r.extensions);
  EXPECT_FALSE(e.markup);
  // A simple record has no tree to build from, and its fields have been compared by now.
  if (!e.complex) return;
  ASSERT_NE(e.element, nullptr);
  ASSERT_NE(r.element, nullptr);
  // Each unit is built from its own record's tree and compared as text, so a failure prints both
  // units in full.
  EXPECT_EQ(dump(builder.build(xmlDocGetRootElement(e.element.get()), e)),
            dump(builder.build(xmlDocGetRootElement(r.element.get()), r)));
}

}  // namespace

// The event reader's source is the record read's twin: the same records, and the same units
// built from the trees it hands over, on every shape of XLIFF the readers know.
TEST(XliffReader, TheElementSourceReadsWhatTheRecordReadReads) {
  const std::string documents[] = {
      // 1.2 in its default namespace: codes, notes, states, CDATA, comments, a namespaced attribute
      "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" xmlns:m=\"urn:m\"><file original=\"a.po\" "
      "datatype=\"po\" source-language=\"en\" target-language=\"de\"><body>"
      "<trans-unit id=\"a\" xml:space=\"preserve\"><source>Save <g id=\"1\" ctype=\"bold\">all</g> <x id=\"2\"/></source>"
      "<target state=\"needs-review-l10n\">Alle <g id=\"1\">speichern</g><x id=\"2\"/></target>"
      "<note>first</note><note from=\"dev\">second &amp; last</note></trans-unit>"
      "<trans-unit id=\"b\" restype=\"r\"><source>Plain</source><target state=\"FINAL\">Schlicht</target></trans-unit>"
      "<trans-unit><source>x<bx id=\"3\"/>y<ex id=\"4\"/><ph id=\"5\">&lt;br&gt;</ph><!-- c --></source></trans-unit>"
      "<trans-unit id=\"c\" m:k=\"v\"><source>A <![CDATA[<raw> & ]]>b</source><target>A</target></trans-unit>"
      "<trans-unit id=\"d\"><source>C <m:b>bold</m:b></source></trans-unit>"
      "<trans-unit id=\"e\"><source>s<bpt id=\"6\" m:q=\"1\">&lt;b&gt;</bpt></source></trans-unit>"
      "<trans-unit id=\"f &amp; &#x41;\"><source>s<x id=\"7\" equiv-text=\"a &amp; b &#x41;&#10;\"/></source></trans-unit>"
      "</body></file>"
      // a second file, another target language
      "<file original=\"b\" target-language=\"fr\"><body><trans-unit id=\"k\"><source>Key <x id=\"1\"/></source>"
      "<target state=\"translated\">Clé <x id=\"1\"/></target></trans-unit>"
      "<trans-unit id=\"only\"><source>Only</source><target>Seul</target></trans-unit></body></file></xliff>",
      // gettext plurals: a group with its context and notes, and forms outside any group
      "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\"><file original=\"p\" "
      "source-language=\"en\" target-language=\"de\"><body>"
      "<group id=\"g\" restype=\"x-gettext-plurals\"><context-group name=\"c\"><context context-type=\"x-po-msgctxt\">m"
      "</context></context-group><note>gn</note>"
      "<trans-unit id=\"r[0]\"><source>%d file</source><target>%d Datei</target></trans-unit>"
      "<trans-unit id=\"r[1]\"><source>%d files</source><target>%d Dateien</target></trans-unit></group>"
      "<trans-unit id=\"(%d file)[0]\"><source>%d file</source><target>%d Datei</target></trans-unit>"
      "<trans-unit id=\"(%d file)[1]\"><source>%d files</source></trans-unit></body></file></xliff>",
      // simple and not quite simple shapes: empty children, text and comments between them,
      // a repeated target, a comment or an instruction in a text, a state outside ASCII
      "<xliff version=\"1.2\" xmlns=\"urn:oasis:names:tc:xliff:document:1.2\"><file original=\"s\" "
      "target-language=\"de\"><body>"
      "<trans-unit id=\"e1\"><source/><target/></trans-unit><trans-unit id=\"e2\"/>"
      "<trans-unit id=\"w\" xml:space=\"preserve\" restype=\"x-r\">\n <!-- c --><?p q?> <source>a <![CDATA[b]]></source>"
      "\n<target state=\" Needs-Translation \">c</target>tail</trans-unit>"
      "<trans-unit id=\"t2\"><source>a</source><target>b</target><target>c</target></trans-unit>"
      "<trans-unit id=\"s2\"><source>a</source><source>b</source></trans-unit>"
      "<trans-unit id=\"cm\"><source>a<!-- x -->b</source></trans-unit>"
      "<trans-unit id=\"pi\"><source>a</source><target>b<?p q?></target></trans-unit>"
      "<trans-unit id=\"st\"><source>a</source><target state=\"fin\xc3\xa4l\">b</target></trans-unit>"
      "<trans-unit id=\"ord\"><target state=\"final\">b</target><source>a</source></trans-unit>"
      "</body></file></xliff>",
      // a prefixed document, namespaces declared on the file
      "<x:xliff version=\"1.2\" xmlns:x=\"urn:oasis:names:tc:xliff:document:1.2\"><x:file original=\"a\" "
      "xmlns:k=\"urn:k\" source-language=\"en\"><x:body><x:trans-unit id=\"p\" k:flag=\"1\"><x:source>A<x:x id=\"1\"/>"
      "</x:source><x:note>n</x:note></x:trans-unit><x:trans-unit id=\"q\"><x:source>B</x:source></x:trans-unit>"
      "</x:body></x:file></x:xliff>",
      // 2.0: several segments, notes in and out of their container, codes that span segments
      "<xliff version=\"2.0\" xmlns=\"urn:oasis:names:tc:xliff:document:2.0\" srcLang=\"en\" trgLang=\"de\">"
      "<file id=\"f1\"><unit id=\"u1\"><notes><note>n1</note><note category=\"c\">n2</note></notes>"
      "<segment id=\"s1\" state=\"translated\"><source>Hello <pc id=\"1\">world</pc></source>"
      "<target>Hallo <pc id=\"1\">Welt</pc></target></segment>"
      "<segment id=\"s2\"><source>Bye<sc id=\"2\"/></source><target>Tschüss<sc id=\"2\"/></target></segment>"
      "<ignorable><source> </source></ignorable><segment><source>end<ec startRef=\"2\"/></source></segment></unit>"
      "<unit id=\"u2\"><note>loose</note><segment id=\"t\"><source>A<ph id=\"1\"/></source></segment></unit>"
      "<unit id=\"u3\"><segment id=\"s\" state=\"final\"><source>plain</source><target>schlicht</target></segment></unit>"
      // one segment beside notes and an ignorable: the unit's tree stands for the segment's fragment
      "<unit id=\"u4\" xmlns:m=\"urn:m\"><notes><note>n</note></notes><ignorable><source> </source></ignorable>"
      "<segment id=\"s\"><source>A <pc id=\"1\" m:k=\"v\">b</pc></source></segment></unit>"
      "<unit id=\"m[1]\"><segment><source>form</source></segment></unit></file></xliff>",
  };
  // Every document is read three ways: by the record read with trees, by the record read with
  // markup, and by the element source. The three lists are then compared index by index, which is
  // why their sizes are asserted first.
  for (const std::string& document : documents) {
    SCOPED_TRACE(document.substr(0, 120));
    const std::string path = write_file("twin.xlf", document);
    const Read records = read_all(document, 3, true);
    const Read serialised = read_all(document, 3);
    const std::vector<Record> elements = read_elements(path);
    ASSERT_EQ(elements.size(), records.records.size());
    ASSERT_EQ(elements.size(), serialised.records.size());
    // Built from the header after the read, since a later file element may add a target language:
    // the first document has de and fr and so no single target locale.
    const varnu::xliff::UnitBuilder builder(records.header.version, records.header.target_locale);
    std::size_t complex = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const Record& e = elements[i];
      const Record& r = records.records[i];
      SCOPED_TRACE(r.unit_id);
      // A failed ASSERT in the helper leaves the helper alone. The wrapper carries the stop over
      // to this test, before the trees are used below.
      ASSERT_NO_FATAL_FAILURE(expect_twins(e, r, builder));
      if (!e.complex) continue;
      ++complex;
      // A reader of markup fed from the event source reads the bytes the record read gives.
      ASSERT_TRUE(serialised.records[i].markup);
      EXPECT_EQ(varnu::xliff::element_markup(*e.element), *serialised.records[i].markup);
    }
    // Fails a document that has no complex unit, because the tree comparison would have checked
    // nothing.
    EXPECT_GT(complex, 0u);
  }
}

// The event reader refuses what the record read refuses, with the reader's own error.
TEST(XliffReader, TheElementSourceRefusesWhatTheRecordReadRefuses) {
  // Besides a foreign root, a cut-off document and a bad byte, these hold a declared entity, an
  // undeclared one, and a second root after the first has closed.
  const std::string inputs[] = {
      "<html/>",
      "<xliff version=\"1.2\"><file><body><trans-unit><source",
      "<!DOCTYPE xliff [<!ENTITY e 'x'>]><xliff><file><body><trans-unit><source>&e;</source></trans-unit></body></file></xliff>",
      "<xliff><file><body><trans-unit><source>&ext;</source></trans-unit></body></file></xliff>",
      "<xliff><file><body><trans-unit><source>\xff</source></trans-unit></body></file></xliff>",
      "<xliff><file><body><trans-unit><source>a</source></trans-unit></body></file></xliff><trailing/>",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 60));
    const std::string path = write_file("bad_events.xlf", input);
    // Both ways have to raise the same type of error. Their messages and positions are not
    // compared here.
    EXPECT_THROW(read_all(input), varnu::xliff::XliffError);
    EXPECT_THROW(read_elements(path), varnu::xliff::XliffError);
  }
}

// A file of many parser blocks is parsed ahead of the element source's reading: its records,
// the trees of its complex units and its faults are still those of the record read, with units
// longer than a block and faults far into the file.
TEST(XliffReader, TheElementSourceReadsALargeFileAsTheRecordReadDoes) {
  // Every fifth unit has an inline code and a note and is therefore complex. Units 5, 102, 199 and
  // so on carry 90000 letters instead of 200; of these, 5 is complex and 102 simple, so both kinds
  // occur at that length. The line end after each unit spreads the document over thousands of
  // lines, so an error's line number tells where it happened.
  const auto unit = [](int n) {
    const std::string id = "u" + std::to_string(n);
    const std::string text(n % 97 == 5 ? 90000 : 200, static_cast<char>('a' + n % 26));
    if (n % 5 == 0)
      return "<trans-unit id=\"" + id + "\"><source>" + text + " <x id=\"1\"/></source><target state=\"translated\">"
             "t <x id=\"1\"/></target><note>n" + id + "</note></trans-unit>\n";
    return "<trans-unit id=\"" + id + "\"><source>" + text + "</source><target>t" + id + "</target></trans-unit>\n";
  };
  std::string body;
  for (int n = 0; n < 3000; ++n) body += unit(n);
  const std::string whole = v12(body);
  // Three of the four inputs fail near their end, after thousands of good units. The cut of 200
  // bytes falls within the source text of the last unit, as what follows that text is just 68
  // bytes long.
  const struct {
    const char* name;
    std::string input;
    bool fails;
  } cases[] = {
      {"whole", whole, false},
      {"cut short", whole.substr(0, whole.size() - 200), true},
      {"bad byte far in", v12(body + "<trans-unit id=\"z\"><source>\xff</source></trans-unit>"), true},
      {"second root", whole + "<xliff/>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure the input is over a mebibyte. The 31 long units alone bring about 2.8 million
    // letters.
    ASSERT_GT(c.input.size(), std::size_t{1} << 20);
    const std::string path = write_file("large_twin.xlf", c.input);
    if (c.fails) {
      // The record read runs first, and its error sets the position that the element source has to
      // report.
      std::uint64_t line = 0, column = 0;
      try {
        read_all(c.input);
        ADD_FAILURE() << "the record read accepted it";
      } catch (const varnu::Error& e) {
        line = e.where().line;
        column = e.where().column;
      }
      try {
        read_elements(path);
        ADD_FAILURE() << "the element source accepted it";
      } catch (const varnu::xliff::XliffError& e) {
        // Although parsing runs ahead of reading, the error has to name the same line and column
        // as the record read.
        EXPECT_EQ(e.where().line, line) << e.what();
        EXPECT_EQ(e.where().column, column) << e.what();
      }
      continue;
    }
    const Read records = read_all(c.input, 64, true);
    const std::vector<Record> elements = read_elements(path);
    // The fixed count catches units that both ways might lose or repeat alike, which comparing the
    // two sizes would miss.
    ASSERT_EQ(elements.size(), 3000u);
    ASSERT_EQ(records.records.size(), 3000u);
    const varnu::xliff::UnitBuilder builder(records.header.version, records.header.target_locale);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const Record& e = elements[i];
      const Record& r = records.records[i];
      SCOPED_TRACE(r.unit_id);
      // Ties the kind to the unit's number: index 0, 5, 10 and so on are complex, as they were
      // generated. Two readers that were wrong in the same way would still fail here.
      ASSERT_EQ(e.complex, i % 5 == 0);
      ASSERT_NO_FATAL_FAILURE(expect_twins(e, r, builder));
    }
  }
}
