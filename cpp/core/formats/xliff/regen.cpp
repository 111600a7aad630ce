#include "core/formats/xliff/regen.hpp"

#include "core/xml/rewriter.hpp"

namespace varnu::xliff {

namespace {

using varnu::xml::RecordAttribute;
using varnu::xml::RecordNode;

// "{namespace}local" split into its parts; false for a name without braces.
bool split_brace_name(const std::string& name, std::string& uri, std::string& local) {
  if (name.empty() || name[0] != '{') return false;
  const std::size_t close = name.find('}');
  if (close == std::string::npos) return false;
  uri = name.substr(1, close - 1);
  local = name.substr(close + 1);
  return true;
}

RecordNode code_element(const TargetCode& code, const RecordNode& unit) {
  RecordNode n;
  n.created = true;
  if (code.name.empty()) {
    n.name = std::string(unit.prefix()) + "ph";
  } else if (!split_brace_name(code.name, n.uri, n.local)) {
    n.name = code.name;
  }
  for (const auto& [name, value] : code.attributes) {
    RecordAttribute a;
    if (!split_brace_name(name, a.uri, a.local)) a.name = name;
    a.value = value;
    n.attributes.push_back(std::move(a));
  }
  if (code.text && !code.text->empty()) n.children.push_back(RecordNode::text(*code.text));
  return n;
}

void append_text(std::vector<RecordNode>& children, const std::string& text) {
  if (text.empty()) return;
  if (!children.empty() && children.back().kind == RecordNode::Kind::Text) children.back().value += text;
  else children.push_back(RecordNode::text(text));
}

class UnitHandler final : public varnu::xml::RecordHandler {
 public:
  explicit UnitHandler(RegenLookup& lookup) : lookup_(lookup) {}

  void open(const varnu::xml::XmlEvents& events) override {
    if (events.local_name() != "file") return;
    std::optional<std::string> language;
    if (auto value = events.attribute("target-language")) language = std::string(*value);
    files_.push_back({file_index_++, std::move(language)});
  }

  void close(std::string_view local) override {
    if (local == "file" && !files_.empty()) files_.pop_back();
  }

  void record(RecordNode& unit) override {
    if (files_.empty()) return;
    const File& file = files_.back();
    const std::string* id = unit.attribute("id");
    const std::string unit_id = id != nullptr && !id->empty() ? *id : std::to_string(file.index);
    content_ = TargetContent();
    if (!lookup_.target(unit_id, file.language, content_)) return;
    RecordNode& target = target_of(unit);
    target.children.clear();
    if (!content_.has_pieces) {
      append_text(target.children, content_.text);
      return;
    }
    for (const TargetPiece& piece : content_.pieces) {
      if (piece.is_code) target.children.push_back(code_element(piece.code, unit));
      else append_text(target.children, piece.text);
    }
  }

 private:
  struct File {
    std::uint64_t index;
    std::optional<std::string> language;
  };

  // The unit's first `target` child, made when it has none: after the `source` and the text
  // that follows it, else first (after the unit's leading text); in the unit's own namespace.
  static RecordNode& target_of(RecordNode& unit) {
    const std::size_t existing = unit.find_child("target");
    if (existing != std::string::npos) return unit.children[existing];
    RecordNode target;
    target.created = true;
    target.name = std::string(unit.prefix()) + "target";
    target.local = "target";
    target.uri = unit.uri;
    const std::size_t source = unit.find_child("source");
    std::size_t at = source == std::string::npos ? 0 : source + 1;
    if (at < unit.children.size() && unit.children[at].kind == RecordNode::Kind::Text) ++at;
    unit.children.insert(unit.children.begin() + static_cast<std::ptrdiff_t>(at), std::move(target));
    return unit.children[at];
  }

  RegenLookup& lookup_;
  std::vector<File> files_;
  std::uint64_t file_index_ = 0;
  TargetContent content_;
};

}  // namespace

void regenerate(const std::string& source_path, const std::string& label, varnu::io::Sink& sink, RegenLookup& lookup,
                const std::function<void()>& poll) {
  UnitHandler handler(lookup);
  varnu::xml::rewrite_file(source_path, label, sink, "trans-unit", handler, poll);
}

}  // namespace varnu::xliff
