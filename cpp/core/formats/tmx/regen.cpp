#include "core/formats/tmx/regen.hpp"

#include "core/formats/tmx/vocabulary.hpp"
#include "core/xml/rewriter.hpp"

namespace varnu::tmx {

namespace {

using varnu::xml::Record;
using varnu::xml::RecordNode;

class TuHandler final : public varnu::xml::RecordHandler {
 public:
  explicit TuHandler(RegenLookup& lookup) : lookup_(lookup) {}

  void record(Record& tu) override {
    const std::string id = unit_id(tu.attribute(0, "tuid"), generated_);
    languages_.clear();
    variants_.clear();
    tu.child_elements(0, [&](Record::Index child) {
      if (tu.local(child) != "tuv") return;
      variants_.push_back(child);
      languages_.emplace_back(tu.language(child));
    });
    if (variants_.empty()) return;
    replacements_.assign(variants_.size(), std::nullopt);
    if (!lookup_.replacements(id, languages_, replacements_)) return;
    for (std::size_t v = 0; v < variants_.size() && v < replacements_.size(); ++v) {
      if (!replacements_[v]) continue;
      const Record::Index seg = tu.find_child(variants_[v], "seg");
      if (seg == Record::npos) continue;
      std::vector<RecordNode> payload;
      if (!replacements_[v]->empty()) payload.push_back(RecordNode::text(std::move(*replacements_[v])));
      tu.replace_content(seg, std::move(payload));
    }
  }

 private:
  RegenLookup& lookup_;
  std::uint64_t generated_ = 0;
  std::vector<std::string> languages_;
  std::vector<Record::Index> variants_;
  std::vector<std::optional<std::string>> replacements_;
};

}  // namespace

void regenerate(const std::string& source_path, const std::string& label, varnu::io::Sink& sink, RegenLookup& lookup,
                const std::function<void()>& poll) {
  TuHandler handler(lookup);
  varnu::xml::rewrite_file(source_path, label, sink, "tu", handler, poll);
}

}  // namespace varnu::tmx
