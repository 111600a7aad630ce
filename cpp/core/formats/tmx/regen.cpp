#include "core/formats/tmx/regen.hpp"

#include "core/formats/tmx/segment_rules.hpp"
#include "core/formats/tmx/vocabulary.hpp"
#include "core/xml/rewriter.hpp"

namespace varnu::tmx {

namespace {

using varnu::xml::Record;
using varnu::xml::RecordAttribute;
using varnu::xml::RecordNode;
namespace rules = varnu::tmx::rules;

// Whether a segment reads as `text` as the reader takes a segment's text: its own text and the
// text inside `hi` and `sub`; a code element's content is the code's, not the segment's.
bool segment_reads_as(const Record& tu, Record::Index seg, std::string_view text) {
  const Record::Index end = tu.end_of(seg);
  for (Record::Index j = seg + 1; j < end; ++j) {
    if (tu.is_text(j)) {
      const std::string_view piece = tu.text(j);
      if (text.substr(0, piece.size()) != piece) return false;
      text.remove_prefix(piece.size());
    } else if (tu.is_element(j) && tu.local(j) != "hi" && tu.local(j) != "sub") {
      j = tu.end_of(j);
    }
  }
  return text.empty();
}

// A segment's text as the reader takes it (see `segment_reads_as`).
std::string segment_text(const Record& tu, Record::Index seg) {
  std::string text;
  const Record::Index end = tu.end_of(seg);
  for (Record::Index j = seg + 1; j < end; ++j) {
    if (tu.is_text(j)) text += tu.text(j);
    else if (tu.is_element(j) && tu.local(j) != "hi" && tu.local(j) != "sub") j = tu.end_of(j);
  }
  return text;
}

// One code of a segment where it stands: the text offset before it, its element name, and its
// own text (for `hi` and `sub`, which hold segment text, whether it opens or closes).
struct CodeAt {
  std::size_t offset;
  std::string_view name;
  std::string text;
  bool operator==(const CodeAt&) const = default;
};

// The codes of the original's segment, in order.
std::vector<CodeAt> codes_of(const Record& tu, Record::Index seg) {
  std::vector<CodeAt> out;
  std::size_t offset = 0;
  std::vector<Record::Index> open;  // the hi and sub elements open, by their end index
  const Record::Index end = tu.end_of(seg);
  for (Record::Index j = seg + 1; j < end; ++j) {
    while (!open.empty() && open.back() == j) {
      out.push_back({offset, tu.local(j), "/"});
      open.pop_back();
    }
    if (tu.is_text(j)) {
      offset += tu.text(j).size();
    } else if (tu.is_element(j)) {
      const std::string_view name = tu.local(j);
      if (name == "hi" || name == "sub") {
        out.push_back({offset, name, ""});
        if (tu.end_of(j) != j) open.push_back(tu.end_of(j));
        else out.push_back({offset, name, "/"});
        continue;
      }
      std::string text;
      for (Record::Index k = j + 1; k < tu.end_of(j); ++k)
        if (tu.is_text(k)) text += tu.text(k);
      out.push_back({offset, name, std::move(text)});
      j = tu.end_of(j);
    }
  }
  return out;
}

// Whether the new segment holds the original's codes where the original holds them: then a
// translation whose text did not change did not change at all.
bool codes_in_place(const Record& tu, Record::Index seg, const tmx::Segment& segment) {
  std::vector<CodeAt> codes;
  std::size_t offset = 0;
  for (const tmx::Part& part : segment.parts) {
    if (part.code == tmx::Part::kText) {
      offset += part.text.size();
      continue;
    }
    if (part.code == tmx::Part::kMissing) continue;
    const tmx::InlineCode& code = segment.codes[part.code];
    const std::string_view name = code.original_name.value_or(std::string_view());
    if (rules::is_nesting(code.original_name)) {
      codes.push_back({offset, name, rules::is_close(code) ? "/" : ""});
    } else {
      codes.push_back({offset, name, std::string(code.original_text.value_or(std::string_view()))});
    }
  }
  return codes == codes_of(tu, seg);
}

// The segment rules' output: elements of the record, nested with an explicit stack.
class NodeOut {
 public:
  explicit NodeOut(std::vector<RecordNode>& into) : root_(into) {}
  void start(std::string_view name) {
    if (open_.size() >= kMaxDepth)
      throw varnu::xml::RewriteError("TMX segment nests inline codes more than " + std::to_string(kMaxDepth) +
                                     " levels deep");
    RecordNode n;
    n.name = std::string(name);
    open_.push_back(std::move(n));
  }
  void attribute(std::string_view name, std::string_view value) {
    // A namespace declaration would move the code out of TMX: refused as the writer refuses it.
    if (name == "xmlns")
      throw varnu::xml::RewriteError(varnu::Message{varnu::plain("attribute name "),
                                                    varnu::quoted(varnu::xml::code_points(name)),
                                                    varnu::plain(" is not an XML name")});
    known_attribute(name, value);
  }
  void known_attribute(std::string_view name, std::string_view value) {
    RecordAttribute a;
    a.name = std::string(name);
    a.value = std::string(value);
    open_.back().attributes.push_back(std::move(a));
  }
  void text(std::string_view utf8) {
    if (utf8.empty()) return;
    std::vector<RecordNode>& into = open_.empty() ? root_ : open_.back().children;
    if (!into.empty() && into.back().kind == RecordNode::Kind::Text) into.back().value += utf8;
    else into.push_back(RecordNode::text(std::string(utf8)));
  }
  void end() {
    RecordNode done = std::move(open_.back());
    open_.pop_back();
    (open_.empty() ? root_ : open_.back().children).push_back(std::move(done));
  }

 private:
  // As deep as the parser reads.
  static constexpr std::size_t kMaxDepth = 256;
  std::vector<RecordNode>& root_;
  std::vector<RecordNode> open_;
};

class TuHandler final : public varnu::xml::RecordHandler {
 public:
  explicit TuHandler(RegenLookup& lookup) : lookup_(lookup) {}

  void record(Record& tu) override {
    const std::uint64_t before = generated_;
    const std::string id = unit_id(tu.attribute(0, "tuid"), generated_);
    const bool made_up = generated_ != before;
    languages_.clear();
    variants_.clear();
    tu.child_elements(0, [&](Record::Index child) {
      if (tu.local(child) != "tuv") return;
      variants_.push_back(child);
      languages_.emplace_back(tu.language(child));
    });
    if (variants_.empty()) return;
    replacements_.clear();
    replacements_.resize(variants_.size());
    const SegmentText texts = [&](std::size_t v) -> std::optional<std::string> {
      const Record::Index seg = v < variants_.size() ? tu.find_child(variants_[v], "seg") : Record::npos;
      if (seg == Record::npos) return std::nullopt;
      return segment_text(tu, seg);
    };
    added_.clear();
    if (!lookup_.replacements(id, made_up, languages_, texts, replacements_, added_)) return;
    for (std::size_t v = 0; v < variants_.size() && v < replacements_.size(); ++v) {
      if (!replacements_[v]) continue;
      Replacement& r = *replacements_[v];
      const Record::Index seg = tu.find_child(variants_[v], "seg");
      if (seg == Record::npos) continue;
      // A translation that did not change keeps its segment's bytes (and codes) as they were.
      if (segment_reads_as(tu, seg, r.text) && (!r.has_segment || codes_in_place(tu, seg, r.segment))) continue;
      tu.replace_content(seg, payload_of(r));
    }
    if (!added_.empty()) append_variants(tu);
  }

 private:
  std::vector<RecordNode> payload_of(Replacement& r) {
    std::vector<RecordNode> payload;
    if (r.has_segment) {
      NodeOut out(payload);
      rules::segment_content(out, r.segment, scratch_);
    } else if (!r.text.empty()) {
      payload.push_back(RecordNode::text(std::move(r.text)));
    }
    return payload;
  }

  // The new variants after the last one, each preceded by the whitespace that precedes it, in
  // the last variant's namespace.
  void append_variants(Record& tu) {
    const Record::Index last = variants_.back();
    std::string_view indent;
    if (last > 0 && tu.is_text(last - 1)) {
      const std::string_view before = tu.text(last - 1);
      const std::size_t kept = before.find_last_not_of(" \t\r\n");
      indent = kept == std::string_view::npos ? before : before.substr(kept + 1);
    }
    const std::string prefix = tu.prefix(last);
    const std::string uri(tu.uri(last));
    const Record::Index at = tu.end_of(last) + 1;
    for (NewVariant& variant : added_) {
      RecordNode seg;
      seg.name = prefix + "seg";
      seg.local = "seg";
      seg.uri = uri;
      seg.children = payload_of(variant.replacement);
      RecordNode tuv;
      tuv.name = prefix + "tuv";
      tuv.local = "tuv";
      tuv.uri = uri;
      RecordAttribute lang;
      lang.name = "xml:lang";
      lang.value = std::move(variant.language);
      tuv.attributes.push_back(std::move(lang));
      tuv.children.push_back(std::move(seg));
      if (!indent.empty()) tu.insert_before(at, RecordNode::text(std::string(indent)));
      tu.insert_before(at, std::move(tuv));
    }
  }

  RegenLookup& lookup_;
  std::uint64_t generated_ = 0;
  std::vector<std::string> languages_;
  std::vector<Record::Index> variants_;
  std::vector<std::optional<Replacement>> replacements_;
  std::vector<NewVariant> added_;
  rules::Scratch scratch_;
};

}  // namespace

void regenerate(const std::string& source_path, const std::string& label, varnu::io::Sink& sink, RegenLookup& lookup,
                const std::function<void()>& poll) {
  TuHandler handler(lookup);
  varnu::xml::rewrite_file(source_path, label, sink, "tu", handler, poll);
}

}  // namespace varnu::tmx
