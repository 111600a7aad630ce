#include "core/formats/tmx/regen.hpp"

#include "core/formats/tmx/vocabulary.hpp"
#include "core/xml/rewriter.hpp"

namespace varnu::tmx {

namespace {

using varnu::xml::RecordNode;

class TuHandler final : public varnu::xml::RecordHandler {
 public:
  explicit TuHandler(RegenLookup& lookup) : lookup_(lookup) {}

  void record(RecordNode& tu) override {
    const std::string* tuid = tu.attribute("tuid");
    const std::string id = unit_id(tuid ? std::optional<std::string_view>(*tuid) : std::nullopt, generated_);
    languages_.clear();
    variants_.clear();
    for (std::size_t i = 0; i < tu.children.size(); ++i) {
      const RecordNode& child = tu.children[i];
      if (!child.is_element() || child.local != "tuv") continue;
      variants_.push_back(i);
      languages_.push_back(child.language());
    }
    if (variants_.empty()) return;
    replacements_.assign(variants_.size(), std::nullopt);
    if (!lookup_.replacements(id, languages_, replacements_)) return;
    for (std::size_t v = 0; v < variants_.size() && v < replacements_.size(); ++v) {
      if (!replacements_[v]) continue;
      RecordNode& tuv = tu.children[variants_[v]];
      const std::size_t seg = tuv.find_child("seg");
      if (seg == std::string::npos) continue;
      std::vector<RecordNode>& payload = tuv.children[seg].children;
      payload.clear();
      if (!replacements_[v]->empty()) payload.push_back(RecordNode::text(std::move(*replacements_[v])));
    }
  }

 private:
  RegenLookup& lookup_;
  std::uint64_t generated_ = 0;
  std::vector<std::string> languages_;
  std::vector<std::size_t> variants_;
  std::vector<std::optional<std::string>> replacements_;
};

}  // namespace

void regenerate(const std::string& source_path, const std::string& label, varnu::io::Sink& sink, RegenLookup& lookup,
                const std::function<void()>& poll) {
  TuHandler handler(lookup);
  varnu::xml::rewrite_file(source_path, label, sink, "tu", handler, poll);
}

}  // namespace varnu::tmx
