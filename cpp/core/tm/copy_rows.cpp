/*
 * Turns the units of a chunk into text COPY rows, one EncodedUnit for each unit. The encoder draws
 * random bytes for the whole chunk at once, then takes the units in turn: placeholders are made
 * canonical, the result becomes the match text, and only then are rows written through Row, which
 * places separators and sums the size estimate. A unit whose source fails either preparation step
 * is left with ok false and no rows, while the rest of the chunk goes on. A failing random source
 * throws before any unit is encoded.
 */
#include "core/tm/copy_rows.hpp"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "core/tm/match_text.hpp"

namespace varnu::tm {

namespace {

constexpr std::size_t kUuidBytes = 36;
constexpr std::string_view kNull = "\\N";

void append_int(std::int64_t v, std::string& out) {
  // An int64 needs at most 20 characters, sign included, so the conversion cannot run out of room
  // and its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}


// Fields of one row, tab-separated, with the unescaped byte count the batching measures.
class Row {
 public:
  explicit Row(std::string& out) : out_(out) {}
  Row& text(std::string_view v) {
    sep();
    append_copy_text(v, out_);
    size_ += v.size();
    return *this;
  }
  Row& null() {
    sep();
    // Appended past the escaper, which would double the backslash and make this ordinary text
    // instead of a null.
    out_ += kNull;
    size_ += 2;
    return *this;
  }
  Row& integer(std::int64_t v) {
    sep();
    const std::size_t before = out_.size();
    append_int(v, out_);
    size_ += out_.size() - before;
    return *this;
  }
  Row& json(std::string_view v) { return v.empty() ? raw("{}") : text(v); }
  Row& boolean(bool v) { return raw(v ? "t" : "f"); }
  // Written as it is (no escapes needed).
  Row& raw(std::string_view v) {
    sep();
    out_ += v;
    size_ += v.size();
    return *this;
  }
  // Ends the row; its estimate (separators and line end counted).
  std::size_t end() {
    out_ += '\n';
    // The tabs (one fewer than the fields) and the line end add up to the field count: "ab", null
    // and 7 give 5 + 3 = 8 bytes.
    return size_ + fields_;
  }

 private:
  void sep() {
    if (fields_++ > 0) out_ += '\t';
  }
  std::string& out_;
  std::size_t size_ = 0;
  std::size_t fields_ = 0;
};

}  // namespace

void append_uuid(const unsigned char* random16, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char b[16];
  std::memcpy(b, random16, 16);
  // Version and variant bits replace random ones: 0xFF becomes 0x4F here and 0xBF in byte 8, which
  // leaves 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
}

void fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    // The call may return fewer bytes than asked for, so the loop goes on from where it stopped.
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

RowEncoder::RowEncoder(std::string source_locale, bool staged)
    : source_locale_(std::move(source_locale)), staged_(staged), detector_(placeholders::Options{}) {}

void RowEncoder::encode(const Chunk& chunk, std::vector<EncodedUnit>& out) const {
  out.resize(chunk.units.size());
  // Each unit owns 32 bytes, the first 16 for its load id and the rest for its unit id; unit 2
  // starts at byte 64.
  std::vector<unsigned char> random(32 * chunk.units.size());
  fill_random(random.data(), random.size());
  std::string scratch;
  for (std::size_t i = 0; i < chunk.units.size(); ++i)
    encode_unit(chunk, chunk.units[i], random.data() + 32 * i, scratch, out[i]);
}

void RowEncoder::encode_unit(const Chunk& chunk, const UnitFields& u, const unsigned char* random,
                             std::string& match, EncodedUnit& out) const {
  // The vector may still hold an earlier chunk's results, and rows are appended, so old ones must
  // go first.
  out = EncodedUnit{};
  const std::string_view source = chunk.view(u.source);
  placeholders::Canonical canonical;
  try {
    // A source that fits and can hold no placeholder is its own canonical text; the signature
    // stays as default-constructed.
    if (detector_.fits(source) && !detector_.may_hold(source)) {
      canonical.text.assign(source);
    } else {
      canonical = placeholders::canonicalize(source, detector_);
    }
  } catch (const std::exception&) {
    return;  // left to the caller's own road, which reports it
  }
  match.clear();
  if (!append_match_text(canonical.text, match)) return;

  // The key views below point into these arrays, so they must live until the last child row is
  // written.
  char load_id[kUuidBytes + 1] = {};
  char unit_id[kUuidBytes + 1] = {};
  {
    std::string ids;
    append_uuid(random, ids);
    append_uuid(random + 16, ids);
    std::memcpy(load_id, ids.data(), kUuidBytes);
    std::memcpy(unit_id, ids.data() + kUuidBytes, kUuidBytes);
  }
  const std::string_view load_key(load_id, kUuidBytes), unit_key_id(unit_id, kUuidBytes);
  const std::string_view owner = staged_ ? load_key : unit_key_id;
  const std::string_view locale = source_locale_;

  // Text COPY matches fields to columns by position, so the order of these calls is part of the
  // agreement with the load.
  Row row(out.unit_row);
  if (staged_) row.raw(load_key);
  row.raw(unit_key_id).text(chunk.view(u.unit_key)).text(source).text(match)
      .text(canonical.signature).integer(1);
  if (u.has_target) row.text(chunk.view(u.target)); else row.null();
  row.text(locale).text(chunk.view(u.target_locale)).text(chunk.view(u.status))
      .text(chunk.view(u.previous_source)).text(chunk.view(u.next_source))
      .text(chunk.view(u.project)).text(chunk.view(u.domain)).integer(u.usage_count)
      .text(chunk.view(u.plural_variant));
  if (u.has_plural_count) row.integer(u.plural_count); else row.null();
  row.text(chunk.view(u.plural_category)).json(chunk.view(u.extensions));
  std::size_t estimate = row.end();
  // The estimate counts the staging key whichever row is written.
  if (!staged_) estimate += kUuidBytes + 1;

  for (std::size_t t = u.tags_begin; t < u.tags_end; ++t) {
    const TagFields& f = chunk.tags[t];
    Row r(out.tag_rows);
    r.raw(owner).text(locale).text(chunk.view(f.tag_id)).text(chunk.view(f.type))
        .integer(f.position).integer(f.order).text(chunk.view(f.attribute_data))
        .text(chunk.view(f.pair_id)).text(chunk.view(f.original_name))
        .text(chunk.view(f.original_text)).json(chunk.view(f.attributes)).boolean(f.is_source);
    estimate += r.end();
  }
  for (std::size_t p = u.parts_begin; p < u.parts_end; ++p) {
    const PartFields& f = chunk.parts[p];
    Row r(out.part_rows);
    r.raw(owner).text(locale).boolean(f.is_source).integer(f.position)
        .raw(f.code ? "code" : "text").text(chunk.view(f.value));
    estimate += r.end();
  }
  for (std::size_t c = u.comments_begin; c < u.comments_end; ++c) {
    const CommentFields& f = chunk.comments[c];
    Row r(out.comment_rows);
    r.raw(owner).text(locale).text(chunk.view(f.context)).text(chunk.view(f.timestamp))
        .text(chunk.view(f.context_key)).text(chunk.view(f.system)).text(chunk.view(f.project))
        .text(chunk.view(f.creator_id)).json(chunk.view(f.extensions));
    estimate += r.end();
  }
  out.estimate = estimate;
  out.ok = true;
}

}  // namespace varnu::tm
