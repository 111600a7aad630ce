#pragma once
// Translation-memory load rows in the text COPY format, made from a unit's fields already read
// into one byte arena: the unit row (with or without its staging key), its tag, part and comment
// rows, and the load's size estimate of them (unescaped bytes, as the batching measures).
// Pure byte work: no state shared between calls beyond the const encoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/placeholders/placeholders.hpp"
#include "core/text/escape.hpp"

namespace varnu::tm {

// A stretch of Chunk::arena.
struct Span {
  std::size_t off = 0;
  std::size_t len = 0;
};

struct TagFields {
  Span tag_id, type, attribute_data, pair_id, original_name, original_text;
  Span attributes;  // compact JSON object; empty for none
  std::int64_t position = 0;
  std::int64_t order = 0;
  bool is_source = true;
};

struct PartFields {
  Span value;
  std::int64_t position = 0;
  bool is_source = true;
  bool code = false;
};

struct CommentFields {
  Span context, timestamp, context_key, system, project, creator_id;
  Span extensions;  // compact JSON object; empty for none
};

struct UnitFields {
  Span unit_key, source, target, target_locale, status, previous_source, next_source, project,
      domain, plural_variant, plural_category;
  Span extensions;  // compact JSON object; empty for none
  std::int64_t usage_count = 0;
  std::int64_t plural_count = 0;
  bool has_target = false;
  bool has_plural_count = false;
  std::size_t tags_begin = 0, tags_end = 0;
  std::size_t parts_begin = 0, parts_end = 0;
  std::size_t comments_begin = 0, comments_end = 0;
};

// Units read together, with their children, all text in one arena.
struct Chunk {
  std::string arena;
  std::vector<UnitFields> units;
  std::vector<TagFields> tags;
  std::vector<PartFields> parts;
  std::vector<CommentFields> comments;

  std::string_view view(Span s) const { return {arena.data() + s.off, s.len}; }
  void clear() {
    arena.clear();
    units.clear();
    tags.clear();
    parts.clear();
    comments.clear();
  }
};

struct EncodedUnit {
  std::string unit_row;
  std::string tag_rows, part_rows, comment_rows;
  std::size_t estimate = 0;
  bool ok = false;  // false: its match text could not be made here
};

class RowEncoder {
 public:
  // `staged`: unit rows lead with the unit's staging key, and children are keyed by it;
  // otherwise unit rows have no key and children are keyed by the unit's id.
  RowEncoder(std::string source_locale, bool staged);

  // out[i] for chunk.units[i]. Fresh random ids for every unit.
  void encode(const Chunk& chunk, std::vector<EncodedUnit>& out) const;

 private:
  void encode_unit(const Chunk& chunk, const UnitFields& unit, const unsigned char* random,
                   std::string& scratch, EncodedUnit& out) const;

  std::string source_locale_;
  bool staged_;
  placeholders::Detector detector_;
};

// The shared COPY text and JSON string escapes, in the argument order of this encoder's rows.
inline void append_copy_text(std::string_view value, std::string& out) { escape::append_copy_text(out, value); }
inline void append_json_string(std::string_view utf8, std::string& out) { escape::append_json_string(out, utf8); }
// The canonical text of a random (version 4) UUID made from 16 random bytes.
void append_uuid(const unsigned char* random16, std::string& out);
// Fills `out` from the system's random source; throws std::system_error when it cannot.
void fill_random(unsigned char* out, std::size_t size);

}  // namespace varnu::tm
