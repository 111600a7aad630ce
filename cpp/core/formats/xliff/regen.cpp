/*
 * Streams an XLIFF file through the XML rewriter and gives each trans-unit record the target
 * content a lookup supplies. Opening a file element pushes its index and language on a stack and
 * closing it pops them, so a record is read against the innermost open file. Pieces of text and
 * codes are built into nested elements, which then replace the content of the first target or go
 * into a new one. A record outside a file, or one the lookup declines, is left alone.
 */
#include "core/formats/xliff/regen.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "core/xml/rewriter.hpp"

namespace varnu::xliff {

namespace {

using varnu::xml::Record;
using varnu::xml::RecordAttribute;
using varnu::xml::RecordNode;

// "{namespace}local" split into its parts; false for a name without braces.
bool split_brace_name(const std::string& name, std::string& uri, std::string& local) {
  if (name.empty() || name[0] != '{') return false;
  const std::size_t close = name.find('}');
  if (close == std::string::npos) return false;
  // For "{urn:x}bpt" the brace closes at 6, so the uri is the 5 characters "urn:x" and the local
  // name is "bpt". On false both outputs are untouched.
  uri = name.substr(1, close - 1);
  local = name.substr(close + 1);
  return true;
}

RecordNode code_element(const TargetCode& code, const std::string& unit_prefix) {
  RecordNode n;
  if (code.name.empty()) {
    n.name = unit_prefix + "ph";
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

constexpr std::string_view kXliffNamespacePrefix = "urn:oasis:names:tc:xliff:document:";

// An XLIFF element that holds a whole code: what it contains is the code's, not the unit's text.
bool is_code_element(const Record& unit, Record::Index i) {
  const std::string_view uri = unit.uri(i);
  // An element without a namespace is judged by its local name alone; one from a foreign namespace
  // is no code, so its text counts as the unit's.
  if (!uri.empty() && uri.substr(0, kXliffNamespacePrefix.size()) != kXliffNamespacePrefix) return false;
  static constexpr std::string_view kCodes[] = {"it", "bpt", "bx", "cp", "ec", "em", "ept",
                                                "ex", "ph", "sc", "sm", "ut", "x"};
  return std::find(std::begin(kCodes), std::end(kCodes), unit.local(i)) != std::end(kCodes);
}

std::optional<std::string> source_text(const Record& unit) {
  const Record::Index source = unit.find_child(0, "source");
  if (source == Record::npos) return std::nullopt;
  std::string text;
  const Record::Index end = unit.end_of(source);
  for (Record::Index j = source + 1; j < end; ++j) {
    // A code is skipped whole by jumping to its end, and the loop's increment steps past it. Other
    // elements, such as g or mrk, are simply walked into, which is how their text is reached.
    if (unit.is_text(j)) text += unit.text(j);
    else if (unit.is_element(j) && is_code_element(unit, j)) j = unit.end_of(j);
  }
  return text;
}

void append_text(std::vector<RecordNode>& children, std::string&& text) {
  if (text.empty()) return;
  // Neighbouring texts join into one node, so two text pieces in a row do not become two children.
  if (!children.empty() && children.back().kind == RecordNode::Kind::Text) children.back().value += text;
  else children.push_back(RecordNode::text(std::move(text)));
}

class UnitHandler final : public varnu::xml::RecordHandler {
 public:
  explicit UnitHandler(RegenLookup& lookup) : lookup_(lookup) {}

  void open(const varnu::xml::XmlEvents& events) override {
    if (events.local_name() != "file") return;
    std::optional<std::string> language;
    if (auto value = events.attribute("target-language")) language = std::string(*value);
    // The index counts files in the order they open and never goes back on a close, so the third
    // file has index 2.
    files_.push_back({file_index_++, std::move(language)});
  }

  void close(std::string_view local) override {
    if (local == "file" && !files_.empty()) files_.pop_back();
  }

  void record(Record& unit) override {
    if (files_.empty()) return;
    const File& file = files_.back();
    const auto id = unit.attribute(0, "id");
    // Units without an id share their file's index as id: in the third file each of them is "2".
    const std::string unit_id = id && !id->empty() ? std::string(*id) : std::to_string(file.index);
    content_ = TargetContent();
    // This refers to the record itself, which is changed further down, so the lookup may call it
    // only while it runs.
    const SourceText source_of = [&unit] { return source_text(unit); };
    if (!lookup_.target(unit_id, file.language, source_of, content_)) return;
    const std::string prefix = unit.prefix(0);
    std::vector<RecordNode> payload;
    // The target's text moves into the record: it is written once, never copied.
    if (!content_.has_pieces) append_text(payload, std::move(content_.text));
    else build_payload(payload, prefix);
    const Record::Index target = unit.find_child(0, "target");
    if (target != Record::npos) {
      unit.replace_content(target, std::move(payload));
      return;
    }
    // A new target, in the unit's own namespace: after the source and the text that follows
    // it, else first (after the unit's leading text).
    RecordNode created;
    created.name = prefix + "target";
    created.local = "target";
    created.uri = std::string(unit.uri(0));
    created.children = std::move(payload);
    // An empty unit has no position inside it to insert before, so its content is replaced as a
    // whole.
    if (unit.end_of(0) == 0) {
      std::vector<RecordNode> only;
      only.push_back(std::move(created));
      unit.replace_content(0, std::move(only));
      return;
    }
    const Record::Index source = unit.find_child(0, "source");
    // Index 0 is the unit and 1 the first node inside it. With a source that ends at 4, the target
    // goes to 5, or to 6 when 5 is text. The bound keeps it inside the unit.
    Record::Index at = source == Record::npos ? 1 : unit.end_of(source) + 1;
    if (at < unit.end_of(0) && unit.is_text(at)) ++at;
    unit.insert_before(at, std::move(created));
  }

 private:
  // The pieces as elements: each opening code's element takes what follows up to its closing
  // code, with an explicit stack of the elements still open (one left open at the end closes
  // there).
  void build_payload(std::vector<RecordNode>& payload, const std::string& prefix) {
    // The stack is kept between units, and the depth error below can leave elements on it.
    open_.clear();
    // Worked out anew at each use, because every push or pop changes which element receives the
    // next child.
    const auto into = [&]() -> std::vector<RecordNode>& { return open_.empty() ? payload : open_.back().children; };
    const auto close = [&] {
      // Moved out before the pop, so that the element is then added to its parent, or to the
      // payload when it was the outermost.
      RecordNode done = std::move(open_.back());
      open_.pop_back();
      into().push_back(std::move(done));
    };
    for (TargetPiece& piece : content_.pieces) {
      if (!piece.is_code) {
        append_text(into(), std::move(piece.text));
      } else if (piece.role == TargetPiece::Role::Open) {
        // Tested before the push: 256 elements may be open, and the next opening code throws.
        if (open_.size() >= kMaxTargetCodeDepth)
          throw varnu::xml::RewriteError("XML target nests inline codes more than " +
                                         std::to_string(kMaxTargetCodeDepth) + " levels deep");
        open_.push_back(code_element(piece.code, prefix));
      } else if (piece.role == TargetPiece::Role::Close) {
        // A closing code ends the innermost open element without comparing names; with nothing
        // open it is dropped.
        if (!open_.empty()) close();
      } else {
        into().push_back(code_element(piece.code, prefix));
      }
    }
    while (!open_.empty()) close();
  }

  struct File {
    std::uint64_t index;
    std::optional<std::string> language;
  };

  RegenLookup& lookup_;
  std::vector<File> files_;
  std::uint64_t file_index_ = 0;
  TargetContent content_;
  std::vector<RecordNode> open_;
};

}  // namespace

void regenerate(const std::string& source_path, const std::string& label, varnu::io::Sink& sink, RegenLookup& lookup,
                const std::function<void()>& poll) {
  // A new handler for each run starts the file count at 0 again.
  UnitHandler handler(lookup);
  varnu::xml::rewrite_file(source_path, label, sink, "trans-unit", handler, poll);
}

}  // namespace varnu::xliff
