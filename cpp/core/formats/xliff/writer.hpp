#pragma once
// The XLIFF 1.2 encoder: plain unit structs in, the document's bytes out through the one XML
// writer. The caller chooses each unit's target and groups units into files; this encoder owns
// the layout (every line break and indentation), the file skeleton and the code elements.
//
// Texts are UTF-8 views that stay valid for the call that receives them.

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/io/sink.hpp"
#include "core/xml/xml_writer.hpp"

namespace varnu::xliff {

inline constexpr std::string_view kNamespace = "urn:oasis:names:tc:xliff:document:1.2";

struct Code {
  enum class Kind : std::uint8_t { Open, Close, Standalone };
  std::string_view id;
  Kind kind = Kind::Standalone;
  std::optional<std::string_view> pair_id;
};

// A text run (code null) or a code of the segment's tag map.
struct Part {
  const Code* code = nullptr;
  std::string_view text;
};

struct Segment {
  std::vector<Code> codes;
  std::vector<Part> parts;
};

struct TransUnit {
  std::string_view key;  // the unit's id in its document: names the unit in errors
  std::string_view id;   // the id written
  std::optional<std::string_view> space;  // xml:space, written when not empty
  Segment source;
  std::optional<Segment> target;
  std::optional<std::string_view> state;
  std::vector<std::string_view> notes;
};

struct FileAttributes {
  std::string_view original;
  std::string_view datatype;
  std::string_view source_language;
  std::optional<std::string_view> target_language;
};

class Writer {
 public:
  // Writes the declaration and the xliff start tag.
  explicit Writer(varnu::io::Sink& sink);

  // A file element up to the start of its body, then its units, then its end.
  void begin_file(const FileAttributes& file);
  void trans_unit(const TransUnit& unit);
  void end_file();
  // File elements another writer wrote (the bytes from the start of its begin_file to the end
  // of its end_file), copied after this writer's files.
  void copied_files(std::string_view markup) { xml_.copied(markup); }
  // Bytes written so far.
  std::uint64_t offset() const noexcept { return xml_.offset(); }
  // The end tag of xliff; everything reaches the sink, which is finished.
  void finish();
  void abort() noexcept { xml_.abort(); }

 private:
  void indent(int level);
  void segment(std::string_view name, const Segment& segment,
               std::optional<std::string_view> state);

  varnu::xml::XmlWriter xml_;
};

}  // namespace varnu::xliff
