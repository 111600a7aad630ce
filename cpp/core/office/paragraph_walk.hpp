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

#include <cstdint>
#include <string>
#include <string_view>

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

// Calls `visit(n, kind)` for the paragraph's own text, tab and break elements in document
// order. Nested paragraphs are stepped over whole: their text is their own.
template <class V, class Visit>
void for_each_own(const V& v, typename V::Node paragraph, Visit&& visit) {
  for (auto n = v.next(paragraph, paragraph, true); n != V::kNone; n = v.next(n, paragraph, !v.paragraph(n))) {
    if (!v.element(n)) continue;
    const std::string_view local = v.local(n);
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
