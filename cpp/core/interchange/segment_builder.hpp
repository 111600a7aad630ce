#pragma once
// A plain segment filled in reading order, as the unit builders of the XML formats fill it: text
// runs (one part however many nodes a run spans) and inline codes numbered "c<order>" at the
// code-point position of the text before them, with pair ids "p<n>" in the order first seen.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/interchange/unit.hpp"
#include "core/text/utf8.hpp"

namespace varnu::interchange {

// `prefix` followed by `n`, as the ids of codes and pairs are made.
inline std::string numbered(char prefix, std::size_t n) {
  std::string out(1, prefix);
  out += std::to_string(n);
  return out;
}

class SegmentBuilder {
 public:
  void append_text(const std::optional<std::string>& text) {
    if (!text) return;
    segment_.text += *text;
    run_ += *text;
    // Code points, as the host counts a string's length.
    length_ += utf8::count_code_points(*text);
  }

  // A code at the current place; its index among the segment's codes.
  std::size_t add_code(std::string_view type, TextPairs&& attributes, std::string&& attribute_data,
                       std::optional<std::string>&& pair_id, std::string&& original_name,
                       std::optional<std::string>&& original_text) {
    end_run();
    if (segment_.codes.empty()) {
      // Segments with codes hold a few: no regrowth for the usual ones.
      segment_.codes.reserve(4);
      segment_.parts.reserve(8);
    }
    const std::size_t index = segment_.codes.size();
    segment_.parts.push_back(UnitPart{true, {}, index});
    // Filled in place: each value is moved once.
    UnitCode& code = segment_.codes.emplace_back();
    code.id = numbered('c', order_);
    code.type = type;
    code.attributes = std::move(attributes);
    code.attribute_data = std::move(attribute_data);
    code.position = length_;
    code.order = order_;
    code.pair_id = std::move(pair_id);
    code.original_name = std::move(original_name);
    code.original_text = std::move(original_text);
    ++order_;
    return index;
  }

  // The pair id of the source's own id `source`, made on first sight.
  std::string pair_for(const std::string& source) {
    auto found = pair_ids.find(source);
    if (found == pair_ids.end()) found = pair_ids.emplace(source, numbered('p', pair_ids.size())).first;
    return found->second;
  }

  UnitSegment& segment() { return segment_; }

  UnitSegment finish() {
    end_run();
    return std::move(segment_);
  }

  // Source pair id (or a key the builder makes) -> pair id.
  std::map<std::string, std::string> pair_ids;

 private:
  void end_run() {
    if (run_.empty()) return;
    segment_.parts.push_back(UnitPart{false, std::move(run_), 0});
    run_.clear();
  }

  UnitSegment segment_;
  std::size_t length_ = 0;  // code points
  std::size_t order_ = 0;
  std::string run_;
};

}  // namespace varnu::interchange
