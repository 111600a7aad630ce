// The HTML page writer over the reader's walk: the two passes agree on every unit's place
// whatever the page and its chunking, translations never become markup, and hostile pages
// (deep nesting, huge text, mutated markup) end in the walk's own refusal, never in a crash
// (the test build runs with the sanitizers).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/formats/html/page_events.hpp"
#include "core/formats/html/page_export.hpp"
#include "core/formats/html/page_walk.hpp"
#include "core/formats/html/unit_numbering.hpp"
#include "core/io/sink.hpp"
#include "core/xml/markup_limits.hpp"

namespace vh = varnu::html;

namespace {

// Hands out its rows front to back, once each, and returns false from then on. It does not sort,
// so the caller supplies them in the order the writer needs.
class VectorSource final : public vh::PlacedSource {
 public:
  explicit VectorSource(std::vector<vh::Placed> rows) : rows_(std::move(rows)) {}
  bool next(vh::Placed& out) override {
    if (at_ >= rows_.size()) return false;
    out = rows_[at_++];
    return true;
  }

 private:
  std::vector<vh::Placed> rows_;
  std::size_t at_ = 0;
};

void feed_all(vh::PageWalk& walk, const std::string& page, std::vector<vh::Action>& out, std::mt19937* rng) {
  for (std::size_t at = 0; at < page.size();) {
    // Without a generator the page goes in as one piece, otherwise in pieces of 1 to 64 bytes. The
    // last piece may reach past the end, where substr cuts it short and the loop stops.
    const std::size_t piece = rng == nullptr ? page.size() : 1 + (*rng)() % 64;
    walk.feed(std::string_view(page).substr(at, piece), false, out);
    at += piece;
  }
  walk.feed({}, true, out);
}

// The first pass: every unit the walk reports, translated by `translate`.
std::vector<vh::Placed> places(const std::string& page, std::mt19937* rng, const std::string& translation) {
  vh::PageWalk walk;
  std::vector<vh::Action> actions;
  feed_all(walk, page, actions, rng);
  std::vector<vh::Placed> rows;
  for (const vh::Action& a : actions) {
    vh::Placed p;
    p.ordinal = a.ordinal;
    p.element = a.element;
    p.target = translation;
    // Only blocks, metas and images are places for a translation. The continue in the default
    // branch belongs to the loop, so any other action leaves no row behind.
    switch (a.kind) {
      case vh::ActionKind::Block: p.tag = a.block.tag; break;
      case vh::ActionKind::Meta: p.tag = "meta"; break;
      case vh::ActionKind::Image: p.tag = "img"; break;
      default: continue;
    }
    rows.push_back(std::move(p));
  }
  // The walk hands out head metas before titles and inner blocks before outer ones, but the writer
  // meets the places in page order and its source cannot go back.
  std::sort(rows.begin(), rows.end(), [](const vh::Placed& a, const vh::Placed& b) { return a.ordinal < b.ordinal; });
  return rows;
}

std::string write(const std::string& page, std::vector<vh::Placed> rows, std::mt19937* rng,
                  const std::string& locale = "de") {
  VectorSource source(std::move(rows));
  varnu::io::MemorySink sink;
  vh::PageWriter writer(sink, source, locale);
  vh::PageWalk walk;
  // The writer gets the page through the walk's events, so it has to be listening before the first
  // feed. The actions gathered below are not used for the copy; they only give the walk somewhere
  // to put them.
  walk.listen(&writer);
  std::vector<vh::Action> actions;
  feed_all(walk, page, actions, rng);
  writer.finish();
  EXPECT_TRUE(sink.finished());
  return sink.bytes();
}

// The same copy written from the walk's events kept on disk and read back `budget` bytes a time.
std::string write_replayed(const std::string& page, std::vector<vh::Placed> rows, std::mt19937* rng,
                           std::size_t budget) {
  const std::string path = testing::TempDir() + "/html_page_writer_test.events";
  {
    // The inner scope ends the recorder before the file is opened for reading, and close comes
    // only after the closing feed, when the last events have been written.
    vh::EventRecorder recorder(path);
    vh::PageWalk walk;
    walk.listen(&recorder);
    std::vector<vh::Action> actions;
    feed_all(walk, page, actions, rng);
    recorder.close();
  }
  VectorSource source(std::move(rows));
  varnu::io::MemorySink sink;
  vh::PageWriter writer(sink, source, "de");
  vh::EventReplay replay(path);
  // The loop body is empty because each call itself moves the replay on by its budget and returns
  // true once the events are used up.
  while (!replay.replay(writer, budget)) {
  }
  writer.finish();
  std::remove(path.c_str());
  return sink.bytes();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so overlapping matches would be counted
  // separately.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The cells and the row are left open for the parser to close, the div has text on both sides of a
// paragraph, and the script holds a bare less-than sign that must not be taken for a tag.
const std::string kPage =
    "<html lang=fr><head><title>T</title><meta name=description content=d></head><body>"
    "<p>Click <a href='/go'>here <b>now</b></a><br>ok<img alt=A></p><ul><li>a<ul><li>b</li>"
    "</ul>c</li></ul><!-- c --><table><tr><td>x<th>y</table><div>run <i>i</i><p>in</p>after</div>"
    "<script>if (a < b) {}</script></body></html>";

// The copy through the spool: each unit the page's numbering names translated as "[id]", except
// that the second unit's translation is withdrawn again and an id with the first unit's number
// but another key names nothing. `max_runs` 1 makes the spool sort its places instead of merging.
std::string spool_copy(const std::string& page, std::size_t max_runs, std::mt19937* rng) {
  // The spool is used in fixed stages: index the page to its end, add translations, commit, then
  // write the output piece by piece until write returns true. The index is fed in random pieces
  // when there is a generator, while the ids come from a separate walk fed in one piece, so both
  // have to number the page alike.
  vh::ExportSpool spool(testing::TempDir(), max_runs);
  spool.start_index("page");
  for (std::size_t at = 0; at < page.size();) {
    const std::size_t piece = rng == nullptr ? page.size() : 1 + (*rng)() % 64;
    spool.index(std::string_view(page).substr(at, piece), false);
    at += piece;
  }
  spool.index({}, true);
  vh::PageWalk walk;
  std::vector<vh::Action> actions;
  feed_all(walk, page, actions, nullptr);
  vh::UnitNumbering numbering;
  for (const vh::Action& a : actions) {
    if (numbering.take(a) != vh::Numbered::Released) continue;
    for (const vh::NumberedUnit& unit : numbering.released()) {
      const std::string target = "[" + unit.id + "]";
      spool.add_translation(unit.id, target, std::nullopt);
      // The colon stays in the cut, so ":1" matches id number 1 but not 10 or 21.
      const std::string number = unit.id.substr(unit.id.rfind(':'));
      // The number is right but the key is not, so this text must never show up in a copy. The
      // withdrawal in the next step passes no target for an id that was translated just before.
      if (number == ":0") spool.add_translation("html:zz" + number, std::string_view("wrong"), std::nullopt);
      if (number == ":1") spool.add_translation(unit.id, std::nullopt, std::nullopt);
    }
  }
  spool.commit();
  varnu::io::MemorySink sink;
  spool.start_output(sink, "de");
  while (!spool.write(rng == nullptr ? 1u << 20 : 1 + (*rng)() % 512)) {
  }
  spool.close();
  return sink.bytes();
}

}  // namespace

TEST(HtmlPageWriter, TheSpoolPutsEveryTranslationAtItsUnitsPlaceHoweverItReadsThePlaces) {
  // The head hands its metas out first, so its places come in two runs.
  const std::string head =
      "<html><head><title>T</title><meta name=description content=d><title>U</title>"
      "<meta name=keywords content=k></head><body><div>a<p>b</p></div><img alt=i><p>c</p></body></html>";
  // Ids 0 and 1 are the two metas, although a title comes first in the page. Id 1 is the one
  // withdrawn, so the keywords keep their "k". In page order the head is title 0, description 1,
  // title 2, keywords 3, while the places arrive as 1, 3, 0, 2: two rising runs, one more than a
  // limit of 1 allows.
  const std::string expected =
      "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>[html:title:2]</title>"
      "<meta name=\"description\" content=\"[html:meta.description:0]\"><title>[html:title:3]</title>"
      "<meta name=\"keywords\" content=\"k\"></head><body><div>[html:div:4]<p>[html:p:5]</p></div>"
      "<img alt=\"[html:img.alt:6]\"><p>[html:p:7]</p></body></html>";
  for (std::size_t max_runs : {std::size_t{1}, vh::ExportSpool::kMaxRuns}) {
    EXPECT_EQ(spool_copy(head, max_runs, nullptr), expected) << max_runs;
  }
  // Units across many chunks of the spool, read in chunks of the replay.
  std::string many = "<html><head><title>T</title><meta name=description content=d></head><body>";
  for (int i = 0; i < 700; ++i) many += "<p>x</p>";
  const std::string merged_many = spool_copy(many, vh::ExportSpool::kMaxRuns, nullptr);
  EXPECT_EQ(spool_copy(many, 1, nullptr), merged_many);
  // The page has 702 units: the description is 0, the title 1 and the paragraphs 2 to 701. The
  // title is the withdrawn one, which leaves 701 translations and the title's own text.
  EXPECT_EQ(count(merged_many, "[html:"), 701u);
  EXPECT_EQ(count(merged_many, "<title>T</title>"), 1u);
  EXPECT_EQ(count(merged_many, "<p>[html:p:701]</p></body>"), 1u);
  std::mt19937 rng(5);
  const std::vector<std::string> tokens = {"<p>", "</p>", "<div>", "</div>", "<li>", "<ul>", "<b>", "</b>", "x ",
                                           "<img alt=a>", "<title>", "</title>", "<meta name=description content=d>",
                                           "<head>", "</head>", "<body>", "<table>", "<td>", "<template>"};
  for (int round = 0; round < 300; ++round) {
    std::string page = kPage;
    for (int i = 0; i < 4; ++i) page.insert(rng() % (page.size() + 1), tokens[rng() % tokens.size()]);
    std::string merged;
    try {
      // A page that the walk refuses is skipped. If this first copy succeeds, the second below
      // must too, so it stands outside the try and a refusal there fails the test.
      merged = spool_copy(page, vh::ExportSpool::kMaxRuns, &rng);
    } catch (const vh::PageStopped&) {
      continue;
    }
    EXPECT_EQ(spool_copy(page, 1, &rng), merged) << page;
  }
}

TEST(HtmlPageWriter, EveryChunkingGivesTheSameCopy) {
  const std::string whole = write(kPage, places(kPage, nullptr, "X"), nullptr);
  std::mt19937 rng(7);
  // The generator is shared by both passes, so the places are found with one set of cuts and the
  // copy is written with another.
  for (int round = 0; round < 50; ++round) EXPECT_EQ(write(kPage, places(kPage, &rng, "X"), &rng), whole);
  // A translation replaces the whole content of its unit, so the link, the break and the image of
  // the first paragraph are gone. The outer item is one unit and gets its X before the nested list
  // with nothing after it, while the div has separate units before and after its paragraph and
  // gets two.
  EXPECT_EQ(whole,
            "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>X</title>"
            "<meta name=\"description\" content=\"X\"></head><body><p>X</p><ul><li>X<ul><li>X</li></ul></li></ul>"
            "<!-- c --><table><tr><td>X</td><th>X</th></tr></table><div>X<p>X</p>X</div>"
            "<script>if (a < b) {}</script></body></html>");
}

TEST(HtmlPageWriter, APlaceThatDoesNotComeIsAChangedSource) {
  struct Case {
    std::int64_t ordinal;
    std::string tag;
    std::int64_t element;
  };
  // Each row disagrees with the page in one way: the first by its tag, the second by its element
  // number, the third by an ordinal the page never reaches. The writer has to refuse them all
  // rather than drop the translation or put it elsewhere.
  const Case cases[] = {{0, "div", 3}, {0, "p", 9}, {99, "p", 3}};
  for (const Case& c : cases) {
    std::vector<vh::Placed> rows(1);
    rows[0].ordinal = c.ordinal;
    rows[0].tag = c.tag;
    rows[0].element = c.element;
    rows[0].target = "x";
    try {
      write("<p>a</p>", rows, nullptr);
      // Reached only if the write did not throw. It records the failure without leaving the test,
      // so the remaining cases still run.
      ADD_FAILURE() << c.tag;
    } catch (const varnu::Error& e) {
      EXPECT_STREQ(e.what(), "HTML source changed between indexing and serialization");
    }
  }
}

TEST(HtmlPageWriter, HostilePagesEndInTheWalksRefusal) {
  std::string nested;
  // The depth is far beyond what the walk accepts, and no places are needed because it must stop
  // before the page ends. The other page does the same with a single text of 11 MiB.
  for (int i = 0; i < 300000; ++i) nested += "<div>";
  const std::string huge = "<p>" + std::string(std::size_t{11} << 20, 'a') + "</p>";
  for (const std::string& page : {nested, huge}) {
    EXPECT_THROW(write(page, {}, nullptr), vh::PageStopped);
  }
  // Unbalanced and truncated markup is closed as the parser closes it.
  const std::string copy = write("<p><b>x<i>y</p><div><span>z", places("<p><b>x<i>y</p><div><span>z", nullptr, "T"), nullptr);
  // The b, i and span that were never closed lie inside translated units, so their tags are
  // replaced along with the text and only the two blocks remain.
  EXPECT_EQ(copy, "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"></head><body><p>T</p><div>T</div></body></html>");
}

TEST(HtmlPageWriter, MutatedPagesCopyWithoutLettingTranslationsIn) {
  std::mt19937 rng(20261219);
  const std::vector<std::string> tokens = {
      "<p>", "</p>", "<b>", "</b>", "<li>", "</ul>", "<img alt=x>", "<br>", "<!--", "-->", "<?", "?>",
      "&amp;", "&", "<", ">", "'", "\"", "=", " ", "\n", "\xc2\xa0", "\xff", "\xc3", "<html>",
      "<head>", "</head>", "<body>", "<meta name=keywords content=k>", "<![CDATA[", "<script>", "</script>",
      "<style>", "<div>", "<title>", "<textarea>", "<plaintext>", "<!DOCTYPE x>"};
  // The text combines a tag, an ampersand, both kinds of quote and the ends of a comment and of a
  // processing instruction, so it would break out of whichever of these it was written into
  // unescaped.
  const std::string evil = "<script>&\"'--?>";
  for (int round = 0; round < 4000; ++round) {
    std::string page = kPage;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      // The position may be one past the last byte, which an insertion or a cut accepts.
      // Overwriting needs an existing byte, hence the check in that branch.
      const std::size_t at = rng() % (page.size() + 1);
      switch (rng() % 4) {
        case 0: page.insert(at, tokens[rng() % tokens.size()]); break;
        case 1: if (at < page.size()) page.erase(at, 1 + rng() % 8); break;
        case 2: if (at < page.size()) page[at] = static_cast<char>(rng()); break;
        default: page.resize(at); break;
      }
    }
    std::string copy;
    try {
      // The first pass sees the same damaged page as the second but cut differently. If the two
      // disagreed on a place, the writer's error is not one of those caught below and the test
      // would fail.
      copy = write(page, places(page, &rng, evil), &rng);
    } catch (const vh::PageStopped&) {
      continue;
    } catch (const varnu::xml::MarkupLimitExceeded&) {
      continue;
    }
    // The copy is a page the walk reads to its end, and no translation opened an element.
    vh::PageWalk again;
    std::vector<vh::Action> actions;
    EXPECT_NO_THROW(feed_all(again, copy, actions, nullptr)) << page;
    // In an escaped copy the ampersand alone becomes "&amp;", so the raw text can no longer be
    // found.
    EXPECT_EQ(count(copy, evil), 0u) << page;
  }
}

TEST(HtmlPageWriter, ReplayedEventsGiveTheCopyOfTheLiveWalk) {
  // Valueless, empty and escaped attributes, every kind of node, a text longer than a read.
  const std::string pages[] = {
      kPage,
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\"><?xml a?>b?><html><body>"
      "<p title=\"\" hidden>a <input disabled value='x&quot;y'> b<!--c--d-></p>"
      "<p>" + std::string(std::size_t{3} << 20, 'z') + "</p><img alt=Z></body></html>",
      "plain text only",
  };
  std::mt19937 rng(11);
  for (const std::string& page : pages) {
    for (const char* translation : {"", "T"}) {
      std::vector<vh::Placed> rows = places(page, nullptr, translation);
      if (*translation == '\0') {
        // Without a target the writer copies the unit's own content, so this round checks that the
        // source text and inline tags survive the recording. The other round checks the replaced
        // units.
        for (vh::Placed& row : rows) row.target.reset();
      }
      const std::string live = write(page, rows, nullptr);
      // One byte and 37 bytes make the replay stop and resume very often, while 4 MiB is more than
      // the 3 MiB text and takes it in one go.
      for (std::size_t budget : {std::size_t{1}, std::size_t{37}, std::size_t{1} << 22})
        EXPECT_EQ(write_replayed(page, rows, &rng, budget), live) << budget;
    }
  }
}

TEST(HtmlPageWriter, MarkedTranslationsTakeTheirImagesTextsAndTheElementsInsideTheirInlineElements) {
  const std::string page =
      "<html><body><p>a <i>b <tt>c</tt></i> <img alt=A> <b>d <big>e</big> <font>f</font></b></p></body></html>";
  const std::string marked = std::string(vh::kMarked);
  const auto slot = [](int pair) { return std::string(vh::kSlotOpen) + std::to_string(pair) + std::string(vh::kSlotClose); };
  // The marker carries the image's position within its unit and the text to use if the image has
  // no translation of its own.
  const std::string alt = std::string(vh::kAltOpen) + "0" + std::string(vh::kAltMid) + "A" + std::string(vh::kAltClose);
  // Slot 0 stands where the elements inside the i belong and slot 1 where those inside the b do.
  // The prefix tells the writer that the text holds markers to be filled in.
  const std::string rendered = marked + "A <em>B" + slot(0) + "</em> <img alt=\"" + alt + "\"> <strong>D" + slot(1) + "</strong>";
  const auto copy = [&](bool image_translated) {
    vh::ExportSpool spool(testing::TempDir());
    spool.start_index("page");
    spool.index(page, false);
    spool.index({}, true);
    // The paragraph holds an image (-1), and elements that are not inline inside its pairs 0 and 1.
    EXPECT_EQ(spool.slots("html:p:0"), (std::vector<std::int64_t>{-1, 0, 1}));
    // The tt has neither an image nor an element of its own inside, so it needs no slots.
    EXPECT_TRUE(spool.slots("html:tt:1").empty());
    // The second argument is the plain text and the third its rendered form, whose tags go into
    // the copy as they are. The units below pass no rendered form, so their plain text is escaped
    // and "&" comes out as "&amp;".
    spool.add_translation("html:p:0", std::string_view("A B D"), std::string_view(rendered));
    spool.add_translation("html:tt:1", std::string_view("C"), std::nullopt);
    if (image_translated) spool.add_translation("html:img.alt:2", std::string_view("Bild & Co"), std::nullopt);
    spool.add_translation("html:big:3", std::string_view("E"), std::nullopt);
    spool.commit();
    varnu::io::MemorySink sink;
    spool.start_output(sink, "de");
    while (!spool.write(1u << 20)) {
    }
    spool.close();
    return sink.bytes();
  };
  const std::string head = "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"></head><body><p>";
  // The font gets no translation and keeps its "f", yet it still moves into slot 1 behind the big,
  // in page order.
  EXPECT_EQ(copy(true), head + "A <em>B<tt>C</tt></em> <img alt=\"Bild &amp; Co\"> <strong>D<big>E</big><font>f</font>"
                               "</strong></p></body></html>");
  // Without its own translation the image keeps its text; no marker reaches the page.
  EXPECT_EQ(copy(false), head + "A <em>B<tt>C</tt></em> <img alt=\"A\"> <strong>D<big>E</big><font>f</font>"
                                "</strong></p></body></html>");
}

TEST(HtmlPageWriter, AnImageAfterABlockNestedInItsUnitTakesItsOwnTranslation) {
  // The unit's translation goes before the nested block, so it is written before the image comes.
  const std::string page = "<html><body><li>a <div>b</div> <img alt=A> <img alt=B></li></body></html>";
  const auto alt = [](int n, const std::string& text) {
    return std::string(vh::kAltOpen) + std::to_string(n) + std::string(vh::kAltMid) + text + std::string(vh::kAltClose);
  };
  // The markers count images within the unit, 0 and 1, while the ids count units of the page: the
  // item is 0, the div 1 and the images 2 and 3.
  const std::string rendered = std::string(vh::kMarked) + "X <img alt=\"" + alt(0, "A") + "\"> <img alt=\"" + alt(1, "B") + "\">";
  const auto copy = [&](bool first_translated) {
    vh::ExportSpool spool(testing::TempDir());
    spool.start_index("page");
    spool.index(page, false);
    spool.index({}, true);
    spool.add_translation("html:li:0", std::string_view("X"), std::string_view(rendered));
    if (first_translated) spool.add_translation("html:img.alt:2", std::string_view("Bild <1>"), std::nullopt);
    spool.add_translation("html:img.alt:3", std::string_view("Bild 2"), std::nullopt);
    spool.commit();
    varnu::io::MemorySink sink;
    spool.start_output(sink, "de");
    while (!spool.write(1u << 20)) {
    }
    spool.close();
    return sink.bytes();
  };
  const std::string head = "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"></head><body><li>";
  // Both images move in front of the div, since the unit's whole translation is placed before it.
  // The div was given no translation and keeps its text.
  EXPECT_EQ(copy(true), head + "X <img alt=\"Bild &lt;1&gt;\"> <img alt=\"Bild 2\"><div>b</div></li></body></html>");
  // Leaving out the first image's translation must not let the second one's slip into its place.
  EXPECT_EQ(copy(false), head + "X <img alt=\"A\"> <img alt=\"Bild 2\"><div>b</div></li></body></html>");
}
