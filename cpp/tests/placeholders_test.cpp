/*
 * Checks placeholder detection in strings and the operations built on it: filtering to the top
 * level, canonical text with a signature, and rewriting the placeholders of one message to match
 * another. Options carry the limits and decide the dialects, which are named outright, taken from
 * gettext flags or chosen automatically. Detection yields occurrences as half-open byte ranges, an
 * enclosing placeholder before those inside it. A Detector can be kept for many texts and can
 * write into a caller's buffer, which must give the same result as a one-off detect call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/placeholders/placeholders.hpp"

namespace ph = varnu::placeholders;

namespace {

// Fixes the dialects by name, so a test does not depend on the automatic choice; everything else
// stays at its default.
ph::Options with(std::vector<std::string> syntaxes) {
  ph::Options o;
  o.syntaxes = std::move(syntaxes);
  return o;
}

// Nested occurrences are kept, so an inner placeholder shows up twice: within its parent's text
// and as an entry of its own.
std::vector<std::string> written(std::string_view text, const std::vector<ph::Occurrence>& found) {
  std::vector<std::string> out;
  for (const auto& o : found) out.emplace_back(text.substr(o.start, o.end - o.start));
  return out;
}

}  // namespace

TEST(Placeholders, OffsetsAreUtf8Bytes) {
  const std::string text = "Grüße %s – {0}";
  const auto found = ph::detect(text, ph::Options{});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].start, 8u);  // "Grüße " is 8 bytes
  EXPECT_EQ(found[0].end, 10u);
  EXPECT_EQ(text.substr(found[1].start, 3), "{0}");
  // key_start is an offset into the whole text, here the "0" just after the brace. It is signed
  // because -1 marks a key that is not written at that place.
  EXPECT_EQ(found[1].key_start, static_cast<std::int64_t>(found[1].start + 1));
  EXPECT_EQ(ph::count_code_points(text, found[0].start), 6u);
}

// In printf each star takes an argument of its own ahead of the converted value, so width is 1,
// precision 2 and the value 3. The value still comes first in the result, as it spans the whole
// placeholder, and the stars are not top-level.
TEST(Placeholders, PrintfStarArgumentsComeBeforeTheValue) {
  const auto found = ph::detect("%*.*f", with({"c-printf"}));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].role, ph::Role::Value);
  EXPECT_EQ(found[0].key, "3");
  EXPECT_EQ(found[1].role, ph::Role::Width);
  EXPECT_EQ(found[1].key, "1");
  EXPECT_EQ(found[2].role, ph::Role::Precision);
  EXPECT_EQ(found[2].key, "2");
  EXPECT_TRUE(found[0].top);
  EXPECT_FALSE(found[1].top);
}

TEST(Placeholders, EscapesAreNoPlaceholders) {
  EXPECT_TRUE(ph::detect("100%% {{x}}", with({"c-printf", "python-brace"})).empty());
  EXPECT_TRUE(ph::detect("100% sure", ph::Options{}).empty());  // automatic: no space flag
  // Named outright, c-printf reads "% s" as a conversion with the space flag, so the same sentence
  // now holds one placeholder.
  EXPECT_EQ(ph::detect("100% sure", with({"c-printf"})).size(), 1u);
}

TEST(Placeholders, IcuPluralHoldsItsMessages) {
  const std::string text = "{n, plural, one {# file in {dir}} other {# files}}";
  const auto found = ph::detect(text, with({"icu-message-format-1"}));
  // The outer plural spans the whole text and leads the list; what its messages hold follows in
  // text order.
  EXPECT_EQ(written(text, found),
            (std::vector<std::string>{text, "#", "{dir}", "#"}));
  EXPECT_EQ(found[0].role, ph::Role::Selector);
  // "#" stands for the plural's number, so it takes the key n from the enclosing argument. The
  // name is not written at the "#", hence the key start of -1.
  EXPECT_EQ(found[1].key, "n");
  EXPECT_EQ(found[1].key_start, -1);
  EXPECT_EQ(ph::top_level(found).size(), 1u);
}

TEST(Placeholders, QuotedMessageFormatBracesAreText) {
  EXPECT_TRUE(ph::detect("'{0}' here", with({"icu-message-format-1"})).empty());
  // A doubled apostrophe is a literal one and opens no quote, so {0} stays a placeholder.
  EXPECT_EQ(ph::detect("it''s {0}", with({"icu-message-format-1"})).size(), 1u);
  // In Java's format a single apostrophe opens a quote that runs to the end here, so {0} is plain
  // text.
  EXPECT_TRUE(ph::detect("don't {0}", with({"java-message-format"})).empty());
}

TEST(Placeholders, GettextFlagsChooseDialects) {
  ph::Options o;
  // One string may list several flags separated by commas; fuzzy names no dialect and is passed
  // over.
  o.gettext_flags = std::vector<std::string>{"fuzzy, python-brace-format"};
  EXPECT_EQ(written("%s {0}", ph::detect("%s {0}", o)), (std::vector<std::string>{"{0}"}));
  // A negated flag only rules out its own dialect: %s is dropped, while {0} is still found.
  o.gettext_flags = std::vector<std::string>{"no-c-format"};
  EXPECT_EQ(written("%s {0}", ph::detect("%s {0}", o)), (std::vector<std::string>{"{0}"}));
  o.gettext_flags = std::nullopt;
  o.auto_detect = false;
  EXPECT_TRUE(ph::detect("%s {0}", o).empty());
}

TEST(Placeholders, UnknownSyntaxIsRefused) {
  // c-format is a gettext flag, whereas the syntax is called c-printf. The refusal comes although
  // "x" holds nothing to detect.
  EXPECT_THROW(ph::detect("x", with({"c-format"})), ph::PlaceholderError);
}

TEST(Placeholders, LimitsAreEnforced) {
  ph::Options o = with({"c-printf"});
  o.limits.max_input_bytes = 3;
  EXPECT_THROW(ph::detect("%s%s", o), ph::PlaceholderError);
  // The limit is inclusive: the text has exactly four bytes.
  o.limits.max_input_bytes = 4;
  EXPECT_EQ(ph::detect("%s%s", o).size(), 2u);
  // Too many occurrences raise an error; the list is not cut short.
  o.limits.max_occurrences = 1;
  EXPECT_THROW(ph::detect("%s%s", o), ph::PlaceholderError);
  // Zero is a valid limit and is met as long as nothing is found.
  o.limits.max_occurrences = 0;
  o.limits.max_input_bytes = 100;
  EXPECT_TRUE(ph::detect("plain", o).empty());
  o = with({"python-percent"});
  // A placeholder over its size limit is treated as text, unlike the input and occurrence limits,
  // which throw. "%(long)s" has eight bytes, so 5 hides it and 8 lets it through.
  o.limits.max_placeholder_bytes = 5;
  EXPECT_TRUE(ph::detect("%(long)s", o).empty());
  o.limits.max_placeholder_bytes = 8;
  EXPECT_EQ(ph::detect("%(long)s", o).size(), 1u);
  o.limits.max_nesting = -1;
  EXPECT_THROW(ph::detect("x", o), ph::PlaceholderError);
  // The nesting limit has a fixed ceiling as well as a lower bound of zero, and both are checked
  // even for a text without placeholders.
  o.limits.max_nesting = ph::kMaxNestingCeiling + 1;
  EXPECT_THROW(ph::detect("x", o), ph::PlaceholderError);
}

TEST(Placeholders, NestingBeyondTheLimitIsText) {
  const std::string text = "{a, select, x {{b, select, y {deep} other {z}}} other {o}}";
  ph::Options o = with({"icu-message-format-1"});
  o.limits.max_nesting = 1;
  // The outer select is too deep: it is text, and what it held is found on its own.
  const auto top = ph::top_level(ph::detect(text, o));
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].key, "b");
  EXPECT_EQ(top[1].key, "o");
  // Two levels are enough for the select on b inside the one on a, so the whole text is a single
  // top-level placeholder again.
  o.limits.max_nesting = 2;
  EXPECT_EQ(ph::top_level(ph::detect(text, o)).size(), 1u);
}

TEST(Placeholders, HostileTextStaysLinear) {
  // Unclosed openers everywhere: each attempt stops at the placeholder size limit.
  const std::string hostile(1 << 20, '{');
  const std::string parens = std::string(1 << 18, '%') + std::string(1 << 18, '(');
  ph::Options o;
  o.syntaxes = std::vector<std::string>{"icu-message-format-1", "fluent", "python-brace",
                                        "ecmascript-template", "mustache"};
  // With this cap an attempt reads about 64 bytes at most, so a million openers cost a fixed
  // amount each instead of a run to the end of the text.
  o.limits.max_placeholder_bytes = 64;
  EXPECT_TRUE(ph::detect(hostile, o).empty());
  EXPECT_TRUE(ph::detect(parens, with({"python-percent"})).empty());
}

TEST(Placeholders, CanonicalFormAndSignature) {
  const auto a = ph::canonicalize("Delete %s files (%d)", ph::Options{});
  const auto b = ph::canonicalize("Delete %1$s files (%2$d)", ph::Options{});
  // Each placeholder becomes its argument number between two \x1f bytes, which makes %s and %1$s
  // equal. The literals are split because a hex escape takes in every hex digit that follows:
  // "\x1f1" would be read as one escape.
  EXPECT_EQ(a.text, "Delete \x1f" "1\x1f files (\x1f" "2\x1f)");
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.signature, b.signature);
  // Each entry is syntax, value type and argument number, and entries are joined by a bar.
  EXPECT_EQ(a.signature, "c-printf:string:1|c-printf:integer:2");
  EXPECT_EQ(ph::canonicalize("none", ph::Options{}).signature, "");
}

TEST(Placeholders, ReformRewritesAndRefuses) {
  const ph::Options o;
  auto r = ph::reform("Delete %s", "Supprimer %s", "Delete %d", o);
  EXPECT_EQ(r.text, "Supprimer %d");
  EXPECT_TRUE(r.changed);
  // Placeholders are paired through the first text: {0} corresponds to {a} and {1} to {b}, so the
  // swapped order of the second text is preserved.
  r = ph::reform("{0} of {1}", "{1} de {0}", "{a} of {b}", with({"python-brace"}));
  EXPECT_EQ(r.text, "{b} de {a}");
  r = ph::reform("Same %s", "Pareil %s", "Same %s", o);
  EXPECT_FALSE(r.changed);
  // The first text has two placeholders and the third only one, so they cannot be paired.
  EXPECT_THROW(ph::reform("%s and %s", "%s", "%d", o), ph::PlaceholderError);
  // %x has no counterpart in the first text, so there is nothing to replace it with.
  EXPECT_THROW(ph::reform("%s", "%s %x", "%d", o), ph::PlaceholderError);
  // Sequential placeholders cannot be moved.
  EXPECT_THROW(ph::reform("%1$s %2$s", "%2$s %1$s", "%s %d", o), ph::PlaceholderError);
}

TEST(Placeholders, EveryPrefixOfEverySampleIsSafe) {
  // Each prefix is copied into a buffer of exactly its size, so a read past the end of the text
  // is caught by the address sanitizer.
  const std::vector<std::string> samples = {
      "%1$-*2$.*3$lld %<PRId64> %(name)s %'*10d %[2]*d %|1$s| %vd %tY %<s",
      "{0.x[1]!r:>{w}.{p}} {name:>width$.*} {0,-10:N2} {{}} {:?}",
      "{n, plural, offset:1 =0 {none} one {# in '{'{dir}'}'} other {# {x, select, a {A} other {B}}}}",
      "{0,choice,0#none|1#one {1}|1<many} it''s '{quoted}'",
      ".input {$n :number} {{You have {$n :integer} {#b}new{/b} {|lit\\|eral|} \\{ }}",
      "{ $n -> [one] one {$x} *[other] { NUMBER($n, minimumFractionDigits: 2) } \"s\\\"t\" }",
      "{{#each items}}{{{raw}}}{{!-- c --}}{{~name~}}{{/each}}{{=<% %>=}}",
      "${a:-${b}} $HOME \\(f(\"x)\", a)) ${ {a: 1}.a }",
      "~10,'x:@A ~v,#D ~~ ~% ~'",
      "<filename attr=\"a>b\">%1</filename> %L2 %n %<one|two>3 %qs %<x%> %C %L",
      "Grüße «%s» – {0} 名前 %1$s",
      "{{{{raw a}}}}{{x}}{{{{/raw}}}} {{a {{{b {{!-- x %'%'%'ü5d %*2$vd %0$s ~1,'~,'ü,4A",
      "\\${x} \\\\(y) ${`a${b}`+'}'} {0:{a.b!r:>3}} {0,CHOICE,1#{1}} { -t(c: \"v\") } ${#X}",
  };
  std::vector<std::string> all;
  // Casting every index below kSyntaxCount brings a newly added syntax into the test by itself,
  // provided the enumerators run from 0 without gaps.
  for (std::size_t i = 0; i < ph::kSyntaxCount; ++i)
    all.emplace_back(ph::syntax_value(static_cast<ph::Syntax>(i)));
  for (const std::string& sample : samples) {
    // Prefixes grow by bytes, not characters, so some end in the middle of a multi-byte character.
    for (std::size_t n = 0; n <= sample.size(); ++n) {
      std::unique_ptr<char[]> exact(new char[n == 0 ? 1 : n]);
      std::memcpy(exact.get(), sample.data(), n);
      const std::string_view text(exact.get(), n);
      for (const std::string& one : all) {
        for (const auto& o : ph::detect(text, with({one}))) {
          ASSERT_LE(o.end, n);
          ASSERT_LT(o.start, o.end);
        }
      }
      // A low nesting limit also sends the deeper samples down the path where an outer placeholder
      // is given up as text.
      ph::Options every = with(all);
      every.limits.max_nesting = 2;
      (void)ph::detect(text, every);
      (void)ph::canonicalize(text, ph::Options{});
    }
  }
}

// Detection skips the bytes that start nothing in wide blocks: a placeholder is found wherever it
// stands, in a block or in the tail after the last one, after ASCII or after longer characters,
// with a second trigger byte of another dialect after it.
TEST(Placeholders, PlaceholderAtEveryPlaceIsFound) {
  const ph::Detector d(with({"c-printf", "python-brace"}));
  // \xC3 is the lead byte of a two-byte character; repeated, it is not valid UTF-8, so the search
  // has to work on bytes alone.
  for (const char filler : {'a', '\xC3'}) {
    for (std::size_t size = 2; size <= 40; ++size) {
      for (std::size_t at = 0; at + 2 <= size; ++at) {
        std::string text(size, filler);
        text.replace(at, 2, "%d");
        const auto found = d.detect(text);
        ASSERT_EQ(found.size(), 1u) << at << " of " << size << ", filler " << int(filler);
        EXPECT_EQ(found[0].start, at);
        // The second placeholder follows another stretch of filler as long as the first one's
        // offset. With size 20 and offset 17, %d stands at 17 and {0} at 37.
        text += std::string(at, filler) + "{0}";
        const auto both = d.detect(text);
        ASSERT_EQ(written(text, both), (std::vector<std::string>{"%d", "{0}"})) << at << " of " << size;
        EXPECT_EQ(both[1].start, size + at);
      }
    }
  }
}

// Many bodies waiting at once, nested too, are each read once, whatever room the pending list
// has in place.
TEST(Placeholders, EveryBodyOfAManyCaseMessageIsRead) {
  for (const std::size_t cases : {1u, 15u, 16u, 17u, 40u}) {
    std::string text = "{n, select,";
    // The first slot is for the whole message, which is complete only after the closing brace is
    // added, so it is filled in later.
    std::vector<std::string> expected{""};
    for (std::size_t i = 0; i < cases; ++i) {
      const std::string inner = "{v" + std::to_string(i) + "}";
      const std::string deeper = "{w" + std::to_string(i) + ", select, x {" + inner + "} other {y}}";
      text += " c" + std::to_string(i) + " {" + inner + " " + deeper + "}";
      // Each case adds three occurrences: its direct argument, the inner select, and the same
      // argument again inside that select. The "y" of the other branch is message text, not an
      // argument.
      expected.insert(expected.end(), {inner, deeper, inner});
    }
    text += "}";
    expected[0] = text;
    const auto found = ph::detect(text, with({"icu-message-format-1"}));
    EXPECT_EQ(written(text, found), expected) << cases << " cases";
    EXPECT_EQ(ph::top_level(found).size(), 1u);
  }
}

// One buffer passed from text to text holds exactly what each text alone gives.
TEST(Placeholders, BufferReusedAcrossTextsHoldsOnlyTheLatest) {
  const ph::Detector d(ph::Options{});
  // A text with many placeholders is followed by an empty one, and the last text holds only an
  // escape, so detect_into must replace the old contents even when it finds nothing.
  const std::vector<std::string> texts = {
      "%1$s and %2$d of {0} {name} %s", "", "plain", "{0}", "Delete %s from %s?", "%%"};
  std::vector<ph::Occurrence> buffer;
  for (const std::string& text : texts) {
    d.detect_into(text, buffer);
    const auto alone = ph::detect(text, ph::Options{});
    ASSERT_EQ(buffer.size(), alone.size()) << text;
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(buffer[i].start, alone[i].start) << text;
      EXPECT_EQ(buffer[i].end, alone[i].end) << text;
      EXPECT_EQ(buffer[i].key, alone[i].key) << text;
      EXPECT_EQ(buffer[i].syntax, alone[i].syntax) << text;
    }
  }
}
