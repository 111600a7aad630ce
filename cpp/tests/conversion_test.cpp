// The file-to-file conversion's own rules: what it writes for an empty memory, the usage count
// as an integer shows it, the units it counts, and a declined run that leaves the sink aborted.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/convert/conversion.hpp"
#include "core/io/sink.hpp"

namespace vc = varnu::convert;

namespace {

struct Converted {
  vc::ConversionResult result;
  std::string bytes;
  bool finished = false;
};

Converted convert(const std::string& tmx, vc::ConversionOutput output) {
  const std::string path = ::testing::TempDir() + "conversion_" + std::to_string(::getpid()) + ".tmx";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << tmx;
  vc::ConversionHeader header;
  header.output = output;
  header.source_locale = "en";
  header.target_locale = "de";
  header.attributes = {{"srclang", "en"}};
  varnu::tmx::UnitOptions units;
  units.source_locale = "en";
  units.source_base = "en";
  units.target_base = "de";
  varnu::io::MemorySink sink;
  Converted out;
  out.result = vc::convert_tmx({path, "tmx", std::nullopt, std::nullopt, "full"}, units, header, sink);
  out.bytes = sink.bytes();
  out.finished = sink.finished();
  std::remove(path.c_str());
  return out;
}

const std::string kHead = "<?xml version=\"1.0\"?><tmx version=\"1.4\"><header srclang=\"en\"/><body>";

}  // namespace

TEST(Conversion, AnEmptyMemoryGivesOneEmptyFileElement) {
  const Converted out = convert(kHead + "</body></tmx>", vc::ConversionOutput::Xliff);
  ASSERT_FALSE(out.result.declined);
  EXPECT_EQ(out.result.units, 0u);
  EXPECT_TRUE(out.finished);
  EXPECT_NE(out.bytes.find("<file original=\"varnu\" datatype=\"plaintext\" source-language=\"en\" "
                           "target-language=\"de\">"),
            std::string::npos);
  EXPECT_EQ(out.bytes.substr(out.bytes.size() - 9), "</xliff>\n");
}

// Without a requested target language, each target locale of the memory gets its own file
// element, in the order the locales first appear, holding that locale's text alone; the units
// are counted once. The first unit's locales are written in one pass (French through a spool),
// a locale met later (Spanish) in a pass of its own.
TEST(Conversion, EveryTargetLocaleGetsItsOwnFileElementWithItsOwnTextsOnly) {
  const std::string memory =
      kHead +
      "<tu tuid=\"a\"><tuv xml:lang=\"en\"><seg>A</seg></tuv><tuv xml:lang=\"de\"><seg>A-de</seg></tuv>"
      "<tuv xml:lang=\"fr\"><seg>A-fr</seg></tuv></tu>"
      "<tu tuid=\"b\"><note>n</note><tuv xml:lang=\"en\"><seg>B</seg></tuv>"
      "<tuv xml:lang=\"fr\"><seg>B-fr</seg></tuv></tu>"
      "<tu tuid=\"c\"><tuv xml:lang=\"en\"><seg>C</seg></tuv><tuv xml:lang=\"es\"><seg>C-es</seg></tuv>"
      "<tuv xml:lang=\"fr\"><seg>C-fr</seg></tuv></tu></body></tmx>";
  const Converted out = convert(memory, vc::ConversionOutput::Xliff);
  ASSERT_FALSE(out.result.declined);
  EXPECT_EQ(out.result.units, 3u);
  EXPECT_TRUE(out.finished);
  std::vector<std::string> files;
  for (std::size_t at = out.bytes.find("target-language=\""); at != std::string::npos;
       at = out.bytes.find("target-language=\"", at + 1)) {
    const std::size_t start = at + 17;
    files.push_back(out.bytes.substr(start, out.bytes.find('"', start) - start));
  }
  EXPECT_EQ(files, (std::vector<std::string>{"de", "fr", "es"})) << out.bytes;
  const auto file = [&](std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= index; ++i) start = out.bytes.find("<file ", start + 1);
    return out.bytes.substr(start, out.bytes.find("</file>", start) - start);
  };
  EXPECT_NE(file(0).find("<target>A-de</target>"), std::string::npos);
  EXPECT_EQ(file(0).find("-fr"), std::string::npos) << file(0);
  EXPECT_EQ(file(0).find("-es"), std::string::npos) << file(0);
  EXPECT_NE(file(1).find("<target>A-fr</target>"), std::string::npos);
  EXPECT_NE(file(1).find("<target>B-fr</target>"), std::string::npos);
  EXPECT_NE(file(1).find("<target>C-fr</target>"), std::string::npos);
  EXPECT_EQ(file(1).find("A-de"), std::string::npos) << file(1);
  EXPECT_EQ(file(1).find("C-es"), std::string::npos) << file(1);
  // Each file element holds every unit, with or without its locale's text.
  for (std::size_t i = 0; i < 3; ++i)
    for (const char* id : {"\"a\"", "\"b\"", "\"c\""})
      EXPECT_NE(file(i).find(std::string("<trans-unit id=") + id), std::string::npos) << i << id;
  EXPECT_NE(file(2).find("<target>C-es</target>"), std::string::npos);
  EXPECT_EQ(file(2).find("-fr"), std::string::npos) << file(2);
}

TEST(Conversion, UnitsAreCountedAndTheUsageCountLosesItsLeadingZeros) {
  const Converted out = convert(
      kHead +
          "<tu tuid=\"a\" usagecount=\"007\"><note>n</note><tuv xml:lang=\"en\"><seg>A</seg></tuv>"
          "<tuv xml:lang=\"de\"><seg>B</seg></tuv></tu><tu tuid=\"b\"><tuv xml:lang=\"en\"><seg>C</seg></tuv></tu>"
          "<tu usagecount=\"000\"><note>m</note><tuv xml:lang=\"en\"><seg>D</seg></tuv></tu></body></tmx>",
      vc::ConversionOutput::Tmx);
  ASSERT_FALSE(out.result.declined);
  EXPECT_EQ(out.result.units, 3u);
  EXPECT_NE(out.bytes.find("<tu tuid=\"a\" usagecount=\"7\">"), std::string::npos) << out.bytes;
  // A unit without tuid is written without one, its count as 0.
  EXPECT_NE(out.bytes.find("<tu usagecount=\"0\">"), std::string::npos) << out.bytes;
  EXPECT_EQ(out.bytes.substr(out.bytes.size() - 7), "</tmx>\n");
}

TEST(Conversion, AUnitForTheElementRoadDeclinesAndAbortsTheSink) {
  // A complex unit (it has a note) whose language needs Unicode's rules.
  const Converted out = convert(kHead +
                                    "<tu tuid=\"a\"><note>n</note><tuv xml:lang=\"en\"><seg>A</seg></tuv>"
                                    "<tuv xml:lang=\"d\xc3\xa9\"><seg>B</seg></tuv></tu></body></tmx>",
                                vc::ConversionOutput::Tmx);
  EXPECT_TRUE(out.result.declined);
  EXPECT_FALSE(out.finished);
}

// An XLIFF file the event reader refuses, at its start, in a unit or after the last one, is
// declined with the sink aborted, whatever was written before: the host's reader reports it.
TEST(Conversion, AnXliffFileTheReaderRefusesDeclinesAndAbortsTheSink) {
  const std::string head = "<xliff version=\"1.2\"><file source-language=\"en\" target-language=\"de\"><body>";
  const std::string unit = "<trans-unit id=\"a\"><source>a <x id=\"1\"/></source><target>b</target></trans-unit>";
  const std::string inputs[] = {
      "<!DOCTYPE xliff [<!ENTITY e 'x'>]>" + head + unit + "</body></file></xliff>",
      head + unit + "<trans-unit id=\"b\"><source>&e;</source></trans-unit></body></file></xliff>",
      head + unit + "<trans-unit id=\"c\"><source>cut",
      head + unit + "</body></file></xliff><after/>",
  };
  const std::string path = ::testing::TempDir() + "conversion_" + std::to_string(::getpid()) + ".xlf";
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
    vc::ConversionHeader header;
    header.source_locale = "en";
    header.target_locale = "de";
    varnu::io::MemorySink sink;
    const vc::ConversionResult result =
        vc::convert_xliff({path, "xliff", std::nullopt, std::nullopt, "full"}, "1.2", std::string("de"), header, sink);
    EXPECT_TRUE(result.declined);
    EXPECT_FALSE(sink.finished());
    EXPECT_TRUE(sink.aborted());
  }
  std::remove(path.c_str());
}

// Units are read some at a time before they are written: a fault of the reader after many
// units, on either side of where a batch ends, still fails the run and leaves the sink
// aborted (TMX raises the reader's error, XLIFF declines), never finished with the units before it.
TEST(Conversion, AFaultAfterManyUnitsFailsTheRunWhereverItFalls) {
  const std::string path = ::testing::TempDir() + "conversion_many_" + std::to_string(::getpid());
  for (const int units : {1, 63, 64, 65, 130}) {
    SCOPED_TRACE(units);
    std::string tmx = kHead, xliff = "<xliff version=\"1.2\"><file source-language=\"en\" target-language=\"de\"><body>";
    for (int i = 0; i < units; ++i) {
      // Every tenth unit is a complex one.
      const std::string note = i % 10 == 3 ? "<note>n</note>" : "";
      tmx += "<tu tuid=\"u" + std::to_string(i) + "\">" + note + "<tuv xml:lang=\"en\"><seg>s</seg></tuv></tu>";
      xliff += "<trans-unit id=\"u" + std::to_string(i) + "\"><source>s</source>" + note + "</trans-unit>";
    }
    tmx += "<tu><tuv xml:lang=\"en\"><seg>cut";
    xliff += "<trans-unit id=\"cut\"><source>cut";
    std::ofstream(path + ".tmx", std::ios::binary | std::ios::trunc) << tmx;
    std::ofstream(path + ".xlf", std::ios::binary | std::ios::trunc) << xliff;
    vc::ConversionHeader header;
    header.source_locale = "en";
    header.target_locale = "de";
    varnu::tmx::UnitOptions options;
    options.source_locale = "en";
    options.source_base = "en";
    options.target_base = "de";
    varnu::io::MemorySink tmx_sink;
    EXPECT_THROW(vc::convert_tmx({path + ".tmx", "tmx", std::nullopt, std::nullopt, "full"}, options, header, tmx_sink),
                 varnu::Error);
    EXPECT_FALSE(tmx_sink.finished());
    EXPECT_TRUE(tmx_sink.aborted());
    varnu::io::MemorySink xliff_sink;
    const vc::ConversionResult result = vc::convert_xliff({path + ".xlf", "xliff", std::nullopt, std::nullopt, "full"},
                                                          "1.2", std::string("de"), header, xliff_sink);
    EXPECT_TRUE(result.declined);
    EXPECT_FALSE(xliff_sink.finished());
    EXPECT_TRUE(xliff_sink.aborted());
  }
  std::remove((path + ".tmx").c_str());
  std::remove((path + ".xlf").c_str());
}
