#pragma once
// The TMX 1.4 encoder: plain unit structs in, the document's bytes out through the one XML
// writer. The caller decides what a unit holds (which attributes, properties, notes and
// variants, and whether a segment's parts still spell its text); this encoder owns the layout
// (every line break and indentation), the inline-code elements, the pair numbering and the
// nesting of hi and sub, which it follows with an explicit stack.
//
// Texts are UTF-8 views that stay valid for the call that receives them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/io/sink.hpp"
#include "core/xml/xml_writer.hpp"

namespace varnu::tmx {

struct Attribute {
  std::string_view name;
  std::string_view value;
};

// One inline code of a segment's tag map.
struct InlineCode {
  std::string_view id;
  std::string_view type;  // the type's value: an element name and ".open", ".close" or ".standalone"
  std::vector<Attribute> attributes;
  std::int64_t order = 0;        // for sorting
  std::string_view order_text;   // its decimal form, as written
  std::optional<std::string_view> pair_id;
  std::optional<std::string_view> original_name;
  std::optional<std::string_view> original_text;
};

// A text run, or a code of the segment's `codes` by index (kMissing: a reference the tag map
// does not hold, which writes nothing).
struct Part {
  static constexpr std::size_t kText = SIZE_MAX;
  static constexpr std::size_t kMissing = SIZE_MAX - 1;
  std::size_t code = kText;
  std::string_view text;
};

struct Segment {
  std::vector<InlineCode> codes;  // the tag map's values, in its order
  std::vector<Part> parts;
};

struct Variant {
  std::string_view lang;
  Segment segment;
};

struct Unit {
  std::string_view id;  // names the unit in errors
  std::vector<Attribute> attributes;
  std::vector<Attribute> props;  // type, value
  std::vector<std::string_view> notes;
  std::vector<Variant> variants;
};

namespace rules {
// What the segment rules (segment_rules.hpp) reuse from one segment to the next.
struct Scratch {
  std::vector<std::size_t> order;           // codes sorted by order
  std::vector<std::string_view> numbers;    // pair number per code
  std::vector<std::string> number_texts;
  std::vector<std::string_view> open_keys;  // the hi/sub pairs open
  std::string marker;
};
}  // namespace rules

struct Header {
  std::vector<Attribute> attributes;
  std::vector<Attribute> props;
};

class Writer {
 public:
  // Writes the declaration, the tmx start tag, the header and the body start tag.
  Writer(varnu::io::Sink& sink, const Header& header);

  void unit(const Unit& unit);
  // The body and tmx end tags; everything reaches the sink, which is finished.
  void finish();
  void abort() noexcept { xml_.abort(); }

 private:
  void indent(int level);
  void segment(const Segment& segment, std::string_view unit_id);

  varnu::xml::XmlWriter xml_;
  rules::Scratch scratch_;
};

}  // namespace varnu::tmx
