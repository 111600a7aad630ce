#pragma once
// The one reading of a word paragraph's own content, over any view of its nodes: the parser's
// tree, or the small node list of the byte pass. Every road that reads or rewrites paragraphs
// calls it, so that they read the same text and cannot drift apart.
//
// A view `V` offers, for its handle `V::Node` and `V::kNone`:
//   next(n, root, enter)  the next counted node below `root` (entering `n` when `enter`)
//   element(n), paragraph(n), local(n)
//   parent(n)             the enclosing element, kNone above the outermost one
//   own_text(n, out)      appends the element's text before its first other child
//   word_attribute(n, l)  the value of the element's attribute `l` of the word namespace, or ""

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnu::office {

enum class OwnKind : std::uint8_t { Text, Tab, Break };

// Whether a run lies between the element and its nearest paragraph: tab stops of the
// paragraph's properties share the tab's name and give no character.
template <class V>
bool inside_run(const V& v, typename V::Node n) {
  for (auto a = v.parent(n); a != V::kNone; a = v.parent(a)) {
    if (v.paragraph(a)) return false;
    if (v.local(a) == "r") return true;
  }
  return false;
}

// Whether a field's instruction (its code and switches) makes a value the suite computes anew
// whenever it lays the document out: page numbers and counts, dates and times, sections,
// sequence numbers. Such a result is no text of the author's, and a translation frozen into it
// would stand beside the recomputed value.
bool computed_field(std::string_view instruction);

// Whether `n` lies in a simple field of a computed instruction below its nearest paragraph.
template <class V>
bool inside_computed_simple_field(const V& v, typename V::Node n) {
  for (auto a = v.parent(n); a != V::kNone; a = v.parent(a)) {
    if (v.paragraph(a)) return false;
    if (v.local(a) == "fldSimple" && computed_field(v.word_attribute(a, "instr"))) return true;
  }
  return false;
}

// Calls `visit(n, kind)` for the paragraph's own text, tab and break elements in document
// order. Nested paragraphs are stepped over whole: their text is their own. The results of
// computed fields, simple or between a field's separate and end marks, are left out; the
// marks and the instruction text are no text either.
template <class V, class Visit>
void for_each_own(const V& v, typename V::Node paragraph, Visit&& visit) {
  struct Field {
    std::string instruction;
    bool result = false;
    bool computed = false;
  };
  std::vector<Field> fields;  // the complex fields open in this paragraph, innermost last
  std::size_t hidden = 0;     // how many of them show a computed result now
  bool simple = false;        // a simple field was met: only then can one enclose a text
  for (auto n = v.next(paragraph, paragraph, true); n != V::kNone; n = v.next(n, paragraph, !v.paragraph(n))) {
    if (!v.element(n)) continue;
    const std::string_view local = v.local(n);
    if (local == "fldChar") {
      const std::string type = v.word_attribute(n, "fldCharType");
      if (type == "begin") {
        fields.emplace_back();
      } else if (type == "separate" && !fields.empty() && !fields.back().result) {
        fields.back().result = true;
        fields.back().computed = computed_field(fields.back().instruction);
        if (fields.back().computed) ++hidden;
      } else if (type == "end" && !fields.empty()) {
        if (fields.back().computed) --hidden;
        fields.pop_back();
      }
      continue;
    }
    if (local == "instrText") {
      if (!fields.empty() && !fields.back().result) v.own_text(n, fields.back().instruction);
      continue;
    }
    if (local == "fldSimple") simple = true;
    if (hidden != 0) continue;
    if (simple && (local == "t" || local == "tab" || local == "br" || local == "cr") &&
        inside_computed_simple_field(v, n))
      continue;
    if (local == "t") {
      visit(n, OwnKind::Text);
    } else if (local == "tab") {
      if (inside_run(v, n)) visit(n, OwnKind::Tab);
    } else if (local == "br" || local == "cr") {
      visit(n, OwnKind::Break);
    }
  }
}

// The paragraph's text: own texts, with a tab for each run tab and a line feed for each break.
template <class V>
std::string own_paragraph_text(const V& v, typename V::Node paragraph) {
  std::string out;
  for_each_own(v, paragraph, [&](typename V::Node n, OwnKind kind) {
    if (kind == OwnKind::Text) v.own_text(n, out);
    else out += kind == OwnKind::Tab ? '\t' : '\n';
  });
  return out;
}

}  // namespace varnu::office
