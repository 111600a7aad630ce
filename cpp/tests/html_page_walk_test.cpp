// The HTML page walk: what a block keeps, the order of hand-out, chunk boundaries and the
// points where the walk stops.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/formats/html/page_walk.hpp"
#include "core/formats/html/unit_numbering.hpp"

namespace {

using varnu::html::Action;
using varnu::html::ActionKind;
using varnu::html::PageWalk;

// A chunk of 0 means the whole page in one piece. The closing empty feed with true marks the end
// of the input, so a block whose end tag never comes is still handed out.
std::vector<Action> walk(const std::string& page, std::size_t chunk = 0) {
  PageWalk w;
  std::vector<Action> out;
  if (chunk == 0) chunk = page.size() + 1;
  for (std::size_t at = 0; at < page.size(); at += chunk) w.feed(page.substr(at, chunk), false, out);
  w.feed({}, true, out);
  return out;
}

// One line per action: kind, then the block's key and text with codes as [n].
std::string summary(const std::vector<Action>& actions) {
  std::string out;
  for (const Action& a : actions) {
    // The kind goes out as its enum number, so the expected texts hold 1 for a block and 4 for
    // PopBody, and reordering the enum would change them. An action with neither block, range nor
    // text leaves its number alone on the line.
    out += std::to_string(static_cast<int>(a.kind));
    if (a.kind == ActionKind::Block) {
      out += " " + a.block.tag + " " + std::to_string(a.ordinal) + " ";
      if (!a.block.tagged) out += a.block.source;
      for (const auto& part : a.block.parts)
        out += part.code >= 0 ? "[" + std::to_string(part.code) + "]" : part.text;
    } else if (a.kind == ActionKind::PopBody) {
      out += " " + std::to_string(a.ordinal) + ".." + std::to_string(a.stop);
    } else if (a.text) {
      out += " " + *a.text;
    }
    out += "\n";
  }
  return out;
}

TEST(HtmlPageWalk, BlocksKeepTheirOwnTextAndInlineCodes) {
  // A block is handed out when it ends, so the inner item (3) and the div (4) come before the
  // outer item (1) that started first. The range in "4 1..5" is half-open: it covers ordinals 1 to
  // 4, the outer item, the nested list, the inner item and the div.
  const std::string page =
      "<html lang=fr><head><title>T</title></head><body>"
      "<li>One <b>two</b><ul><li>x</li></ul> three<div>gone</div><!--c--> four </li>"
      "<p>\xc2\xa0 <i> i </i>\xe3\x80\x80</p><p>a<img alt=A>b</p></body></html>";
  // The div inside the item is a unit of its own; the nested list takes an ordinal too. The
  // blank text parts at the paragraph's ends go, and the text next to them is trimmed.
  EXPECT_EQ(summary(walk(page)),
            "0 fr\n1 title 0 T\n5\n"
            "1 li 3 x\n1 div 4 gone\n1 li 1 One [0]two[1] three four\n4 1..5\n"
            "1 p 5 [0]i[1]\n4 5..6\n"
            "3 A\n1 p 6 a[0]b\n4 6..8\n");
}

// Each unit's key and text (codes as [n]), in the order the reader hands them out.
std::string units(const std::string& page) {
  std::vector<std::pair<std::int64_t, std::string>> parked;
  std::string out;
  for (const Action& a : walk(page)) {
    if (a.kind == ActionKind::Block) {
      std::string text = a.block.tag + ":";
      if (!a.block.tagged) text += a.block.source;
      for (const auto& part : a.block.parts)
        text += part.code >= 0 ? "[" + std::to_string(part.code) + "]" : part.text;
      parked.emplace_back(a.ordinal, text);
    } else if (a.kind == ActionKind::PopBody) {
      // Blocks arrive in the order they end, while ordinals follow where they start. They are
      // therefore parked until a PopBody and sorted by ordinal; a block that no PopBody follows
      // would be missing from the result.
      std::sort(parked.begin(), parked.end());
      for (const auto& unit : parked) out += unit.second + "|";
      parked.clear();
    }
  }
  return out;
}

TEST(HtmlPageWalk, NoTextIsLostOrGlued) {
  // Cells and items join their text around a nested block into one unit, while a div gives a
  // separate unit for each stretch. A space is put in only where neither side has one: "Outer" and
  // "tail" gain it, but "a " and " b" keep just their own two. A br likewise adds a newline after
  // its code unless white space already stands beside it, so "C <br>D" gets none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<td><div>text</div></td>", "div:text|"},
      {"<li><center><b>x</b></center></li>", "center:[0]x[1]|"},
      {"<td>Outer<table><tr><td>in</td></tr></table>tail</td>", "td:Outer tail|td:in|"},
      {"<td>a <div>x</div> b</td><td>a<div>y</div> b</td>", "td:a  b|div:x|td:a b|div:y|"},
      {"<td>A<br>B</td>", "td:A[0]\nB|"},
      {"<p>A<br>\nB<br><br>C <br>D</p>", "p:A[0]\nB[1][2]\n\nC [3]D|"},
      {"<p>a<wbr>b</p>", "p:a[0]b|"},
      {"<div>Loose <b>t</b><p>Para</p>tail</div>", "div:Loose [0]t[1]|p:Para|div:tail|"},
      {"<div>x<pre>c<b>b</b></pre>y<script>s</script>z<style>q</style></div>", "div:x|div:y|div:z|"},
      {"<li>a<pre>p</pre>b</li>", "li:a b|"},
      {"<div><div><span>d</span></div></div>", "div:[0]d[1]|"},
      {"<td>a<span>x<div>y</div>z</span>c</td>", "td:a[0]x z[1]c|div:y|"},
  };
  for (const auto& [page, expected] : cases) EXPECT_EQ(units(page), expected) << page;
}

TEST(HtmlPageWalk, ChunkBoundariesChangeNothing) {
  const std::string page =
      "<p>caf\xc3\xa9 <a href='x'>l&amp;nk</a><!-- c --> &eacute;<b>b<i>i</i></b></p>"
      "<ul><li>a<ol><li>b</li></ol>c</li></ul><img alt=z>";
  const std::string whole = summary(walk(page));
  // Pieces of one byte cut through the two bytes of the accented letter, the entities, the tags
  // and the comment marks, so each of these has to be carried over from one feed to the next.
  for (std::size_t chunk : {1, 2, 3, 5, 13}) EXPECT_EQ(summary(walk(page, chunk)), whole) << chunk;
}

TEST(HtmlPageWalk, UnitsComeOutAsThePageIsFed) {
  std::string page;
  for (int i = 0; i < 2000; ++i) page += "<p title=\"a " + std::to_string(i) + "\">t<b id='x'>b</b></p>";
  PageWalk w;
  std::vector<Action> out;
  for (std::size_t at = 0; at < page.size(); at += 13) w.feed(page.substr(at, 13), false, out);
  // No closing feed is made here, so the count shows what comes out while input is still arriving.
  // One of the 2000 paragraphs may be held back.
  const auto blocks = std::count_if(out.begin(), out.end(), [](const Action& a) { return a.kind == ActionKind::Block; });
  EXPECT_GE(blocks, 1999);
}

TEST(HtmlPageWalk, CodesCarryNamesAttributesAndPairs) {
  const auto actions = walk("<p>x<B Class=k>y<i>z</i></B><img src=a checked n></p>");
  const auto block = std::find_if(actions.begin(), actions.end(),
                                  [](const Action& a) { return a.kind == ActionKind::Block; });
  ASSERT_NE(block, actions.end());
  const auto& codes = block->block.codes;
  ASSERT_EQ(codes.size(), 5u);
  EXPECT_EQ(codes[0].name, "b");
  EXPECT_EQ(codes[0].attributes, (std::vector<std::pair<std::string, std::string>>{{"class", "k"}}));
  // Codes 0 to 3 are b open, i open, i close and b close. Both ends of an element share a pair
  // number, counted from 0 in opening order, and an element without an end has -1. Names are
  // lowered, and closing codes carry no attributes.
  EXPECT_EQ(codes[1].pair, 1);
  EXPECT_EQ(codes[3].pair, 0);
  EXPECT_TRUE(codes[3].attributes.empty());
  EXPECT_EQ(codes[4].pair, -1);
  EXPECT_EQ(codes[4].attributes,
            (std::vector<std::pair<std::string, std::string>>{{"src", "a"}, {"checked", "checked"}, {"n", ""}}));
}

TEST(HtmlPageWalk, StopsAtTheTreeBuildersDepthAndOnHugeText) {
  std::string deep = "<p>";
  for (int i = 0; i < 400; ++i) deep += "<span>x";
  EXPECT_THROW(walk(deep), varnu::html::PageStopped);
  EXPECT_THROW(walk("<p>" + std::string(10000001, 'x') + "</p>"),
               varnu::html::PageStopped);
  // A less-than sign followed by another opens no element, so 2000 of them are plain text and add
  // nothing to the depth.
  EXPECT_NO_THROW(walk(std::string(2000, '<') + "p>" + std::string(2000, '>')));
}

TEST(HtmlPageWalk, StripIsTheHostsWhiteSpace) {
  using varnu::html::strip;
  EXPECT_EQ(strip("\t\xc2\xa0 a b\xe2\x80\x83\xe3\x80\x80"), "a b");
  EXPECT_EQ(strip("\xe2\x80\x8bz"), "\xe2\x80\x8bz");  // a zero-width space is no white space
  // Bytes that are not valid UTF-8 count as text. They stand at both ends here, which also keeps
  // the space between them from being trimmed.
  EXPECT_EQ(strip("\xff \xc3"), "\xff \xc3");
  EXPECT_EQ(strip(" \x1c\x1f\xc2\x85"), "");
}

}  // namespace

namespace {

// The numbering of a walk: each unit handed out as "id ordinal element", one per line.
std::string numbered(const std::string& page, bool keep_texts) {
  PageWalk w;
  w.keep_texts(keep_texts);
  std::vector<Action> out;
  w.feed(page, true, out);
  varnu::html::UnitNumbering numbering;
  std::string lines;
  for (const Action& a : out) {
    // Units are read only when take reports a release, since a block may have to wait for others
    // that started before it.
    if (numbering.take(a) != varnu::html::Numbered::Released) continue;
    for (const auto& unit : numbering.released())
      lines += unit.id + " " + std::to_string(unit.ordinal) + " " + std::to_string(unit.element) + "\n";
  }
  return lines;
}

}  // namespace

TEST(HtmlUnitNumbering, HeadMetasFirstBodyByStartAndNoTextNoNumber) {
  // The odd first letter of the keywords meta is the Kelvin sign, which lowers to a plain k, so
  // the name still matches. Its literal is split because the e after the escape would otherwise be
  // read as another hex digit.
  const std::string page =
      "<html><head><title>T</title><meta name=robots content=x><meta name=description content=' '>"
      "<meta name='\xE2\x84\xAA" "eywords' content=K><meta name=DESCRIPTION content=D></head><body>"
      "<img alt=' '><img alt=Free><div>run<p>in <b>b</b><img alt=Parked></p>"
      "<table><tr><td>c<ul><li>d</li></ul>e</td></tr></table>tail</div><p> </p><p>last</p></body></html>";
  // The number in the id counts only units that have text, while ordinals also count those
  // without: the blank paragraph uses up ordinal 15, so the last one is id 10 with ordinal 16. The
  // two div units share element 11 because both stretches belong to the same tag.
  EXPECT_EQ(numbered(page, true),
            "html:meta.keywords:0 3 6\n"
            "html:meta.description:1 4 7\n"
            "html:title:2 0 3\n"
            "html:img.alt:3 7 10\n"
            "html:div:4 8 11\n"
            "html:p:5 9 12\n"
            "html:img.alt:6 10 14\n"
            "html:td:7 11 17\n"
            "html:li:8 13 19\n"
            "html:div:9 14 11\n"
            "html:p:10 16 21\n");
}

TEST(HtmlUnitNumbering, AWalkWithoutTextsNumbersAlike) {
  std::string page = "<html><head><title> </title><meta name=keywords content=k></head><body>";
  for (int i = 0; i < 50; ++i)
    page += "<div>x<p>a <b>b</b><br> </p><p><i> </i></p><ul><li> <ul><li>n</li></ul></li></ul>"
            "<pre>p</pre><script>s</script>y<table><tr><td><p>q</p></td></tr></table></div>";
  page += "</body></html>";
  // Whether a unit is blank decides if it gets a number, so that has to be known even when the
  // texts are dropped. The blank title, paragraph and outer item are there to shift the later ids
  // if it is not.
  EXPECT_EQ(numbered(page, false), numbered(page, true));
}
