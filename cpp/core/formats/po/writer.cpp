/*
 * Turns translation units into PO entries and writes entries out as PO text. A builder first
 * settles the entry's key (msgctxt and msgid) from the unit id and the unit's gettext properties,
 * then fills in comments, flags, references and previous fields, and last appends a comment line
 * that holds the unit id in hex where the entry needs one. The builders leave the plural fields at
 * their defaults, so a caller that wants msgstr[n] lines sets them before rendering. Rendering
 * checks the entry's size, then escapes and wraps one field after another. Refusals are thrown as
 * varnu::Error: Limit for sizes, counts and ranges, Syntax for malformed input, Unencodable for
 * surrogates.
 */
#include "core/formats/po/writer.hpp"

#include <algorithm>
#include <cstring>

#include "core/formats/po/text.hpp"
#include "core/json/text_classes.hpp"
#include "core/text/utf8.hpp"
#include "core/tm/match_text.hpp"

namespace varnu::po::write {

namespace {

// Feeds the quoted part of error messages, which is built from code points and not from bytes.
std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  utf8::decode_utf8(utf8, out, utf8.size(), true);
  return out;
}

[[noreturn]] void limit(std::string message) { throw varnu::Error(ErrorCode::Limit, std::move(message)); }

[[noreturn]] void repeated_limit(const char* what) {
  limit("PO entry exceeds the " + std::to_string(kMaxRepeatedFields) + "-" + what + " limit");
}

[[noreturn]] void syntax(Message message) { throw varnu::Error(ErrorCode::Syntax, std::move(message)); }

// Pieces of `text` cut at `delimiter`, empty ones included.
template <class F>
void for_each_piece(std::string_view text, char delimiter, F&& f) {
  // Empty text still gives one call, with an empty piece, and "a,,b" gives three. The pieces are
  // views into the text. A return inside f skips that piece but does not end the walk.
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(delimiter, start);
    if (at == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    f(text.substr(start, at - start));
    start = at + 1;
  }
}

// Lines cut at "\n", one trailing "\r" dropped from each.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  for_each_piece(text, '\n', [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  });
}

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Brings a number to one spelling, so that callers can judge it by its length and compare it with
// "0": "-007" becomes "-7", and "-0" or "000" becomes "0".
std::string decimal_text(bool negative, std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  std::string out = negative ? "-" : "";
  out.append(digits.substr(first));
  return out;
}

}  // namespace

// --- the host's text semantics ------------------------------------------------------------------

std::string_view strip(std::string_view text) noexcept { return po::strip(text); }

// Follows the host's int(): outer white space, one sign, digits of other scripts and single
// underscores between digits are taken, so " +1_0 " gives 10. Text that is no number is a Syntax
// error, a number out of range a Limit error.
std::uint64_t parse_gettext_index(std::string_view text) {
  const auto invalid = [&]() -> std::uint64_t {
    syntax(Message{plain("Invalid gettext plural index: "), quoted(code_points(text))});
  };
  // int() takes the white space of str.isspace outside ASCII, but within ASCII only the six
  // characters C calls space: the separators U+001C to U+001F are refused.
  const auto int_space = [](char32_t c) {
    return c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : json::is_host_space(c);
  };
  std::string_view body = text;
  while (!body.empty()) {
    std::size_t next = 0;
    if (!int_space(decode_at(body, next))) break;
    body.remove_prefix(next);
  }
  // Trailing space is dropped by whole characters: previous_start finds where the last one begins,
  // so a space of several bytes is never cut in half.
  while (!body.empty()) {
    const std::size_t start = previous_start(body, body.size());
    std::size_t probe = start;
    if (!int_space(decode_at(body, probe))) break;
    body.remove_suffix(body.size() - start);
  }
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return invalid();
  std::string digits;  // ASCII digits, underscores dropped
  // An underscore is good only straight after a digit, and the text must end on a digit. This
  // refuses "_1", "1__0" and "1_".
  bool after_digit = false;
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '_') {
      if (!after_digit) return invalid();
      after_digit = false;
      ++i;
      continue;
    }
    // decode_at moves i past the character it reads, so this branch needs no step of its own.
    const int d = json::host_decimal_value(decode_at(body, i));
    if (d < 0) return invalid();
    digits.push_back(static_cast<char>('0' + d));
    after_digit = true;
  }
  if (!after_digit) return invalid();
  const std::string shown = decimal_text(negative, digits);
  // The length is tested before std::stoull runs, since stoull throws its own exception for a
  // number beyond 64 bits and the caller would then miss the Limit error.
  const bool too_long = shown.size() > (negative ? 11u : 10u);
  // A negative number is out of range unless it is zero: "-0" has already become "0" and passes.
  if (negative ? shown != "0" : (too_long || std::stoull(shown) > kMaxGettextIndex)) {
    limit("Gettext plural index must be between 0 and " + std::to_string(kMaxGettextIndex) +
          ", got " + shown);
  }
  return std::stoull(shown == "0" ? std::string("0") : shown);
}

// Outer white space and case do not count, so " TRUE " is true. Anything outside the four words,
// empty text included, is false and not an error.
bool extension_true(std::string_view text) {
  // The folding of the match text is the host's full case folding; white space inside the
  // value stays, so no value with inner white space can match.
  std::string folded;
  if (!tm::append_match_text(strip(text), folded)) return false;
  return folded == "1" || folded == "on" || folded == "true" || folded == "yes";
}

// --- small rules ---------------------------------------------------------------------------------

std::size_t utf8_size(std::string_view text) {
  // Checks the text as well as measuring it: a caller that needs the byte count also learns here
  // that the text can be written as UTF-8.
  if (!valid_utf8(text)) {
    throw varnu::Error(ErrorCode::Unencodable,
                       "PO text holds a surrogate code point, which has no UTF-8 form");
  }
  return text.size();
}

bool is_xml_1_0(std::string_view text) noexcept { return is_xml_text(text); }

// A value of exactly the limit passes. The field name serves the message alone.
void validate_field(std::string_view value, std::string_view field_name) {
  if (utf8_size(value) > kMaxEntryBytes) {
    limit("PO " + std::string(field_name) + " exceeds the " + std::to_string(kMaxEntryBytes) +
          "-byte rendering limit");
  }
}

// Adds up the stored bytes of the entry's texts. Keywords, quotes, escapes and comment marks are
// not counted, so the rendered entry can be longer than this size. The counts of flags and
// references are tested before anything is summed.
std::size_t entry_size(const ExportEntry& e) {
  if (e.flags.size() > kMaxRepeatedFields) repeated_limit("flag");
  if (e.occurrences.size() > kMaxRepeatedFields) repeated_limit("reference");
  // Texts that came from the host are valid UTF-8; only decoded previous fields may not be.
  std::size_t total = e.msgid.size() + e.msgid_plural.size() + e.msgstr.size() + e.comment.size() +
                      e.tcomment.size();
  if (e.msgctxt) total += e.msgctxt->size();
  for (const auto* previous : {&e.previous_msgctxt, &e.previous_msgid, &e.previous_msgid_plural})
    if (*previous) total += utf8_size(**previous);
  for (const auto& form : e.msgstr_plural) total += form.second.size();
  for (const auto& flag : e.flags) total += flag.size();
  for (const auto& reference : e.occurrences) total += reference.path.size() + reference.line.size();
  return total;
}

// Takes a bare size, so a caller can also test a total it has kept itself.
void check_entry_size(std::size_t size) {
  if (size > kMaxEntryBytes) {
    limit("PO entry exceeds the " + std::to_string(kMaxEntryBytes) + "-byte rendering limit");
  }
}

void validate_entry(const ExportEntry& e) { check_entry_size(entry_size(e)); }

// Splits "file[2]" into "file" and 2. The last bracket pair counts, so "a[1][3]" gives "a[1]" and
// 3. An id without a numeric suffix gives nullopt, but a numeric suffix above the maximum throws.
// The returned name is a view into unit_id.
std::optional<std::pair<std::string_view, std::uint64_t>> plural_suffix(std::string_view unit_id) {
  if (unit_id.empty() || unit_id.back() != ']' || unit_id.find('\n') != std::string_view::npos)
    return std::nullopt;
  const std::size_t open = unit_id.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  // The two characters taken off are the brackets: "id[12]" has size 6 and its bracket at 2, which
  // leaves 6 - 2 - 2 = 2 digits. The id ends in "]", so the bracket found lies before the last
  // character and the length cannot go below zero.
  const std::string_view inner = unit_id.substr(open + 1, unit_id.size() - open - 2);
  if (inner.empty()) return std::nullopt;
  // ASCII digits within the bound, nearly every index, are read as they stand; any other index
  // takes the road below, which also words the error of one out of range.
  if (inner.size() <= 10 &&
      std::all_of(inner.begin(), inner.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Ten digits reach at most 9999999999, which 64 bits hold, so this sum needs no overflow test.
    std::uint64_t value = 0;
    for (const char c : inner) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value <= kMaxGettextIndex) return std::make_pair(unit_id.substr(0, open), value);
  }
  // Reached by digits of other scripts, by numbers above the maximum and by long runs of zeros:
  // "00000000001" has eleven digits but shortens to "1" and is accepted. Signs, spaces and
  // underscores are not taken here, unlike in parse_gettext_index.
  std::string digits;
  std::size_t i = 0;
  while (i < inner.size()) {
    const int d = json::host_decimal_value(decode_at(inner, i));
    if (d < 0) return std::nullopt;
    digits.push_back(static_cast<char>('0' + d));
  }
  const std::string shown = decimal_text(false, digits);
  if (shown.size() > 10 || std::stoull(shown) > kMaxGettextIndex) {
    limit("Gettext plural index must not exceed " + std::to_string(kMaxGettextIndex) + ", got " + shown);
  }
  return std::make_pair(unit_id.substr(0, open), static_cast<std::uint64_t>(std::stoull(shown)));
}

// Reads the count from a Plural-Forms value: "nplurals=2; plural=(n != 1);" gives 2. White space
// around the equals sign is allowed. A piece without a usable number is passed over, and the first
// piece with one wins.
std::optional<std::uint64_t> gettext_nplurals(std::string_view plural_forms) {
  std::optional<std::uint64_t> found;
  for_each_piece(plural_forms, ';', [&](std::string_view raw) {
    // The walk over the pieces cannot be stopped early, so the pieces after a hit are ignored
    // here.
    if (found) return;
    std::string_view piece = strip(raw);
    constexpr std::string_view kName = "nplurals";
    if (piece.substr(0, kName.size()) != kName) return;
    piece.remove_prefix(kName.size());
    piece = po::lstrip(piece);
    if (piece.empty() || piece[0] != '=') return;
    piece = po::strip(piece.substr(1));
    if (piece.empty()) return;
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < piece.size()) {
      const int d = json::host_decimal_value(decode_at(piece, i));
      if (d < 0) return;
      // Too large a count sticks at UINT64_MAX instead of wrapping round to a small, believable
      // one. The bound leaves room for a last digit of 9, and UINT64_MAX itself lies above it, so
      // further digits change nothing.
      value = value > (UINT64_MAX - 9) / 10 ? UINT64_MAX : value * 10 + static_cast<std::uint64_t>(d);
    }
    // Stored once the whole piece has been read as digits, so "2x" yields no count rather than 2.
    found = value;
  });
  return found;
}

// The line break goes between two blocks, not before the first: an empty existing text is simply
// replaced by the value. An empty value added to existing text still leaves a line break at its
// end.
std::string append_line_block(std::string existing, std::string_view value) {
  if (existing.empty()) return std::string(value);
  existing.push_back('\n');
  existing.append(value);
  return existing;
}

// --- previous fields -----------------------------------------------------------------------------

std::string decode_previous_literal(std::string_view literal) {
  // The size is tested because a lone quote mark is both the first and the last character.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') {
    syntax(Message{plain("Invalid previous PO string literal: "), quoted(code_points(literal))});
  }
  const std::string_view body = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t at = body.find('\\', i);
    if (at == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, at - i));
    i = at + 1;
    // Covers a literal whose closing quote follows an unpaired backslash: once the quotes are off,
    // nothing is left to escape.
    if (i >= body.size()) syntax(Message{plain("Previous PO string ends with an escape prefix")});
    const char c = body[i];
    // Zero means that c is no simple escape. A NUL could not be told apart from that answer, so it
    // is left to the numeric forms below.
    if (const char simple = escaped_byte_of(c); simple != 0) {
      out.push_back(simple);
      ++i;
    } else if (c >= '0' && c <= '7') {
      std::uint32_t code = 0;
      // Takes one to three octal digits and stops at the first other character: \1018 is "A"
      // followed by "8". The value is a code point, not a byte, so \351 becomes U+00E9 and takes
      // two bytes in the output.
      for (int n = 0; n < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++n, ++i)
        code = code * 8 + static_cast<std::uint32_t>(body[i] - '0');
      utf8::append_code_point(out, code);
    } else if (c == 'x' || c == 'u' || c == 'U') {
      // Unlike the octal form, these need their exact number of digits: two after x, four after u,
      // eight after U. A shorter run is an error.
      const std::size_t want = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      ++i;
      std::uint32_t code = 0;
      bool overflow = false;
      std::size_t taken = 0;
      const std::size_t from = i;
      bool bad = false;
      while (taken < want && i < body.size()) {
        const int d = hex_digit_value(body[i]);
        std::size_t next = i;
        decode_at(body, next);  // a character, not a byte, is taken
        i = next;
        ++taken;
        if (d < 0) {
          bad = true;
          break;
        }
        if (code > 0x10FFFF) overflow = true;
        code = code * 16 + static_cast<std::uint32_t>(d);
      }
      // By now i stands past the offending character, so the message shows it whole together with
      // the digits before it.
      if (bad || taken < want) {
        syntax(Message{plain("Invalid previous PO hexadecimal escape: \\" + std::string(1, c) +
                             std::string(body.substr(from, i - from)))});
      }
      if (overflow || code > 0x10FFFF) {
        syntax(Message{plain("Previous PO escape names no Unicode character: \\" + std::string(1, c) +
                             std::string(body.substr(from, i - from)))});
      }
      utf8::append_code_point(out, code);
    } else {
      // Any other character stands for itself.
      std::size_t next = i;
      // The whole character is copied, not just its first byte, so an escaped "é" stays valid
      // UTF-8 and loses only its backslash.
      decode_at(body, next);
      out.append(body.substr(i, next - i));
      i = next;
    }
  }
  return out;
}

// Reads previous fields given as PO lines without their comment mark. A keyword line opens a
// field, and string lines after it are appended: msgid "", then "Hello ", then "world" gives
// "Hello world". A repeated keyword starts its field afresh, and lines of any other kind are
// ignored.
void apply_previous(ExportEntry& entry, std::string_view raw_previous) {
  if (raw_previous.empty()) return;
  validate_field(raw_previous, "previous fields");
  // Points at the field opened last, inside the entry. It is null until a keyword has been seen,
  // and string lines before that are dropped.
  std::optional<std::string>* current = nullptr;
  std::size_t number = 0;
  for_each_line(raw_previous, [&](std::string_view raw_line) {
    // Blank and ignored lines count towards the limit too.
    if (++number > kMaxRepeatedFields) repeated_limit("previous-line");
    const std::string_view line = strip(raw_line);
    // The space that ends each keyword keeps "msgid " from matching a msgid_plural line, so the
    // order of this table does not matter.
    static constexpr std::pair<std::string_view, std::optional<std::string> ExportEntry::*> kKeywords[] = {
        {"msgctxt ", &ExportEntry::previous_msgctxt},
        {"msgid_plural ", &ExportEntry::previous_msgid_plural},
        {"msgid ", &ExportEntry::previous_msgid},
    };
    for (const auto& [keyword, field] : kKeywords) {
      if (line.substr(0, keyword.size()) == keyword) {
        current = &(entry.*field);
        *current = decode_previous_literal(strip(line.substr(keyword.size())));
        // Leaves the lambda, which moves on to the next line.
        return;
      }
    }
    if (!line.empty() && line[0] == '"' && current != nullptr) {
      const std::string piece = decode_previous_literal(line);
      if (!*current) *current = std::string();
      (*current)->append(piece);
    }
  });
}

// --- entry building ------------------------------------------------------------------------------

std::optional<std::uint64_t> explicit_gettext_index(const UnitInput& unit) {
  // The plural's own index comes first, but it is looked at only when the unit has a plural. Text
  // that is no number throws here; it does not fall back to the other field.
  if (unit.has_plural && unit.plural_gettext_index.has_text()) return parse_gettext_index(unit.plural_gettext_index.text);
  if (unit.gettext_index.has_text()) return parse_gettext_index(unit.gettext_index.text);
  return std::nullopt;
}

namespace {

void apply_comments(ExportEntry& entry, const UnitInput& unit) {
  if (unit.comments.size() > kMaxRepeatedFields) repeated_limit("comment");
  // Comments of each kind are joined with line breaks in their given order. The flags, and not an
  // empty string, mark the first one, so an empty first comment keeps its line: "" and "a" give
  // "\na".
  std::string translator, extracted;
  bool any_translator = false, any_extracted = false;
  for (const auto& comment : unit.comments) {
    std::string& target = comment.translator ? translator : extracted;
    bool& any = comment.translator ? any_translator : any_extracted;
    if (any) target.push_back('\n');
    target.append(comment.text);
    any = true;
  }
  if (any_translator) entry.tcomment = std::move(translator);
  if (any_extracted) entry.comment = std::move(extracted);
}

// The draft state alone decides on fuzzy: it is put first for a draft, and a "fuzzy" in the flag
// text is dropped. So a draft with "c-format, fuzzy" gets fuzzy once, and a finished unit gets
// c-format alone.
void apply_flags(ExportEntry& entry, const UnitInput& unit) {
  std::vector<std::string> flags;
  if (unit.draft) flags.emplace_back("fuzzy");
  if (unit.flags.has_text() && !unit.flags.text.empty()) {
    for_each_piece(unit.flags.text, ',', [&](std::string_view raw) {
      const std::string_view flag = strip(raw);
      if (!flag.empty() && flag != "fuzzy") flags.emplace_back(flag);
    });
  }
  if (flags.size() > kMaxRepeatedFields) repeated_limit("flag");
  entry.flags = std::move(flags);
}

void apply_occurrences(ExportEntry& entry, const UnitInput& unit) {
  if (!unit.references.has_text() || unit.references.text.empty()) return;
  std::vector<Reference> references;
  for_each_piece(unit.references.text, ',', [&](std::string_view raw) {
    const std::string_view piece = strip(raw);
    if (piece.empty()) return;
    if (references.size() >= kMaxRepeatedFields) repeated_limit("reference");
    // The last colon parts path from line, so "C:/src/a.c:12" gives "C:/src/a.c" and "12". The
    // line part is not tested for digits; if a colon belonged to the path, append_entry joins the
    // halves with a colon again and the text comes out the same.
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos) {
      references.push_back(Reference{std::string(piece), std::string()});
    } else {
      references.push_back(Reference{std::string(piece.substr(0, colon)), std::string(piece.substr(colon + 1))});
    }
  });
  entry.occurrences = std::move(references);
}

}  // namespace

// The name the marker is to carry: the unit's own varnu_unit_id where present, else the unit id,
// less its index if the unit has a plural ("files[1]" gives "files"). The result is a view into
// one of the arguments and must not outlive them.
std::string_view unit_identity(std::string_view unit_id, const UnitInput& unit) {
  // The suffix is read first: an index out of range fails whatever the unit carries.
  if (unit.has_plural) {
    if (const auto suffix = plural_suffix(unit_id)) unit_id = suffix->first;
  }
  return unit.varnu_unit_id.present() ? std::string_view(unit.varnu_unit_id.text) : unit_id;
}

// A unit with a po_msgid and no varnu_unit_id gets no marker.
bool carries_unit_id_marker(const UnitInput& unit) noexcept {
  return unit.varnu_unit_id.present() || !unit.po_msgid.present();
}

// The identity is worked out even when no marker follows, so that a bad plural index is reported
// for such units as well.
void apply_unit_id_marker(ExportEntry& entry, std::string_view unit_id, const UnitInput& unit) {
  const std::string_view identity = unit_identity(unit_id, unit);
  if (carries_unit_id_marker(unit)) append_unit_id_marker(entry, identity);
}

// Adds a comment line of the prefix and the identity's bytes in lowercase hex, "a.b" becoming
// 612e62. It adds none when the entry has no context and its msgid already equals the identity in
// characters XML 1.0 allows.
void append_unit_id_marker(ExportEntry& entry, std::string_view identity) {
  // The cheap comparison first: the character scan runs only for an id equal to the msgid.
  const bool msgid_identifies = !entry.msgctxt && !entry.msgid.empty() && identity == entry.msgid &&
                                is_xml_1_0(entry.msgid);
  if (msgid_identifies) return;
  if (utf8_size(identity) > kMarkerLimit) {
    limit("PO unit ID exceeds the " + std::to_string(kMarkerLimit) + "-byte marker limit");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // The marker's line is written in place after the comment's lines.
  std::string& comment = entry.comment;
  // The offset of the first hex digit: the present comment, one line break if there is any
  // comment, and the prefix.
  const std::size_t at = comment.size() + (comment.empty() ? 0 : 1) + kUnitIdMarkerPrefix.size();
  comment.reserve(at + 2 * identity.size());
  if (!comment.empty()) comment.push_back('\n');
  comment.append(kUnitIdMarkerPrefix);
  comment.resize(at + 2 * identity.size());
  // Taken after the resize, which may move the buffer. Nothing may grow the comment while this
  // pointer is in use; the loop writes exactly the two characters per byte that were added.
  char* hex = comment.data() + at;
  for (const char ch : identity) {
    // Plain char may be signed, and a byte above 0x7F would then give a negative index into the
    // digit table.
    const auto byte = static_cast<unsigned char>(ch);
    *hex++ = kHex[byte >> 4];
    *hex++ = kHex[byte & 0xF];
  }
}

// build_entry_unchecked followed by the size check. A caller that goes on to add plural forms
// changes the size after this check; render_entry tests it again.
ExportEntry build_entry(std::string_view unit_id, const UnitInput& unit,
                        std::optional<std::string_view> identity_unit_id) {
  ExportEntry entry = build_entry_unchecked(unit_id, unit, identity_unit_id);
  validate_entry(entry);
  return entry;
}

// The identity_unit_id replaces the unit id in the marker alone, while the key still comes from
// unit_id. An empty one counts as not given.
ExportEntry build_entry_unchecked(std::string_view unit_id, const UnitInput& unit,
                                  std::optional<std::string_view> identity_unit_id) {
  ExportEntry entry = build_entry_fields(unit_id, unit);
  const std::string_view identity =
      identity_unit_id && !identity_unit_id->empty() ? *identity_unit_id : unit_id;
  apply_unit_id_marker(entry, identity, unit);
  return entry;
}

// Settles context and msgid, strongest source first: a comment's context key (context only), the
// po_ properties, then the id cut at U+0004, so that "menu", U+0004, "Open" gives context "menu"
// and msgid "Open". An id without that separator does not become the msgid; the unit's source
// does.
EntryKey entry_key(std::string_view unit_id, const UnitInput& unit) {
  std::optional<std::string_view> parsed_context;
  std::string_view parsed_msgid = unit_id;
  if (const std::size_t sep = unit_id.find('\x04'); sep != std::string_view::npos) {
    parsed_context = unit_id.substr(0, sep);
    parsed_msgid = unit_id.substr(sep + 1);
  }
  EntryKey key;
  // A po_msgctxt that is present but has no text means no context at all, and it overrides one
  // found in the id.
  if (unit.po_msgctxt.present()) {
    if (unit.po_msgctxt.has_text()) key.msgctxt = unit.po_msgctxt.text;
  } else {
    key.msgctxt = parsed_context;
  }
  // Presence is what counts, so an empty po_msgid wins over the id and the source too.
  if (unit.po_msgid.present()) {
    key.msgid = unit.po_msgid.text;
  } else if (parsed_context) {
    key.msgid = parsed_msgid;
  } else {
    key.msgid = unit.source;
  }
  // The first comment with a context key settles it, and later ones are not looked at.
  for (const auto& comment : unit.comments) {
    if (comment.context_key) {
      key.msgctxt = *comment.context_key;
      break;
    }
  }
  return key;
}

ExportEntry build_entry_fields(std::string_view unit_id, const UnitInput& unit) {
  return build_entry_fields(entry_key(unit_id, unit), unit);
}

// Sets neither marker nor plural fields and checks no total size. The marker has to come after
// this step, because apply_comments assigns the comment and would wipe it out. A unit without a
// target gets an empty msgstr.
ExportEntry build_entry_fields(const EntryKey& key, const UnitInput& unit) {
  ExportEntry entry;
  if (key.msgctxt) entry.msgctxt.emplace(*key.msgctxt);
  entry.msgid.assign(key.msgid);
  if (unit.target) entry.msgstr = *unit.target;
  apply_comments(entry, unit);
  apply_flags(entry, unit);
  apply_occurrences(entry, unit);
  apply_previous(entry, unit.po_previous.has_text() ? std::string_view(unit.po_previous.text) : std::string_view());
  // The first of the two with any text decides, even when it says false: po_obsolete "0" beats
  // obsolete "1".
  for (const Extension* e : {&unit.po_obsolete, &unit.obsolete}) {
    if (e->has_text()) {
      entry.obsolete = extension_true(e->text);
      break;
    }
  }
  return entry;
}

// The header is an entry with an empty msgid whose msgstr holds one "name: value" line per pair,
// in the order given. Its flags come one to a line, not parted by commas as in a unit, and "fuzzy"
// is kept.
ExportEntry build_header(const std::vector<std::pair<std::string, std::string>>& metadata,
                         std::string_view translator_comments, std::string_view extracted_comments,
                         std::string_view flags, std::string_view previous) {
  ExportEntry entry;
  for (const auto& [name, value] : metadata) {
    entry.msgstr.append(name).append(": ").append(value).push_back('\n');
  }
  entry.tcomment = std::string(translator_comments);
  entry.comment = std::string(extracted_comments);
  if (!flags.empty()) {
    for_each_line(flags, [&](std::string_view raw) {
      const std::string_view flag = strip(raw);
      if (flag.empty()) return;
      if (entry.flags.size() >= kMaxRepeatedFields) {
        limit("PO header exceeds the " + std::to_string(kMaxRepeatedFields) + "-flag limit");
      }
      entry.flags.emplace_back(flag);
    });
  }
  apply_previous(entry, previous);
  validate_entry(entry);
  return entry;
}

// --- rendering -----------------------------------------------------------------------------------

namespace {

// Counts code points, so a double-width or combining character also counts as one column.
std::size_t width(std::string_view utf8) noexcept {
  return utf8::count_code_points(utf8);
}

// One keyword and its string, wrapped as gettext wraps: a string with a line break before its
// end, or too long for one line, starts with an empty literal and goes on in continuation lines,
// cut after each "\n" and, within the page width, after a space.
// `escaped` is the caller's scratch buffer, reused from field to field.
void append_field(std::string& out, std::string& escaped, std::string_view prefix, std::string_view keyword,
                  std::string_view value) {
  // Most texts hold nothing to escape: they stand as their own escaped form, and hold no line
  // break either.
  std::string_view text = value;
  bool inner_break = false;
  if (needs_escape(value)) {
    escaped.clear();
    append_escaped(escaped, value);
    text = escaped;
    // A line break only at the very end keeps the string on one line (the escaped form has one
    // exactly where the text has one).
    const std::size_t line_feed = value.find('\n');
    // "a\nb" has an inner break, "a\n" has none, and neither has a lone "\n".
    inner_break = line_feed != std::string_view::npos && line_feed + 1 < value.size();
  }
  // A string no longer in bytes than the room has no more columns either.
  const std::size_t used = prefix.size() + keyword.size() + 3;
  // The 3 in used stands for the space and the two quotes, so a bare msgid uses 5 + 3 = 8 columns.
  if (!inner_break && (used + text.size() <= kPageWidth || used + width(text) <= kPageWidth)) {
    out.append(prefix).append(keyword).append(" \"").append(text).append("\"\n");
    return;
  }
  out.append(prefix).append(keyword).append(" \"\"\n");
  // Continuation lines repeat the prefix but not the keyword, so only the prefix and two quotes
  // are taken off.
  const std::size_t room = kPageWidth - prefix.size() - 2;
  const auto emit = [&](std::string_view piece) {
    out.append(prefix).push_back('"');
    out.append(piece).append("\"\n");
  };
  std::size_t start = 0;
  while (start < text.size()) {
    // The segment ends after the next escaped line feed.
    std::size_t end = text.size();
    for (std::size_t i = start; i + 1 < text.size(); ++i) {
      // The last byte is left out of the search, so text[i + 1] is within the text whenever a
      // backslash is found.
      const void* slash = std::memchr(text.data() + i, '\\', text.size() - 1 - i);
      if (slash == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(slash) - text.data());
      if (text[i + 1] == 'n') {
        end = i + 2;
        break;
      }
      // Together with the loop's own step this passes over the whole escape. Without it, an
      // escaped backslash followed by the letter n would be read as a line feed.
      ++i;
    }
    std::string_view segment(text.data() + start, end - start);
    while (true) {
      // The last space that keeps the piece within the room, else the first space at all; the
      // same pass finds whether the rest fits as it is.
      std::size_t cut = std::string_view::npos, columns = 0;
      // With a room of 10, "hello wide world" has its first space at column 6 and its second at
      // column 11, so it is cut after "hello "; the rest, "wide world", is 10 columns and fits. A
      // cut falls behind the space, which therefore stays at the end of the upper line.
      for (std::size_t i = 0; i < segment.size(); ++i) {
        if (!utf8::is_continuation(static_cast<unsigned char>(segment[i]))) ++columns;
        if (segment[i] == ' ') {
          if (columns <= room || cut == std::string_view::npos) cut = i + 1;
          if (columns > room) break;
        }
      }
      if (columns <= room) break;
      // With no space, or one at the very end alone, the piece goes out longer than the page
      // width: words are not broken.
      if (cut == std::string_view::npos || cut >= segment.size()) break;
      emit(segment.substr(0, cut));
      segment.remove_prefix(cut);
    }
    emit(segment);
    start = end;
  }
}

// Comment lines hold no line break of their own: a CR or LF inside a flag or a reference
// becomes a space.
void append_flat(std::string& out, std::string_view text) {
  for (const char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

// One comment line per line of `text`; a CR, alone or before LF, ends a line too, since a bare
// CR would end the line for readers of the file.
void append_comment_lines(std::string& out, std::string_view marker, std::string_view text) {
  const auto line_end = [text](std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i)
      if (text[i] == '\n' || text[i] == '\r') return i;
    return std::string_view::npos;
  };
  std::size_t start = 0;
  while (true) {
    std::size_t end = line_end(start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out.append(marker);
    // An empty line becomes the bare marker, without a trailing space. Text that ends in a line
    // break therefore gives such a line last.
    if (!line.empty()) out.append(" ").append(line);
    out.push_back('\n');
    if (end == std::string_view::npos) return;
    // CR LF is one line end; counted as two, it would put an empty comment line after every line
    // of such text.
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
}

// Comment lines are the same in an obsolete entry; its keyword and string lines are marked "#~ "
// and its previous fields "#~| ", as gettext writes them, each wrapped within the page width.
void append_entry(const ExportEntry& e, std::string& out, std::string& scratch) {
  // A very long field's buffer is not kept after it.
  struct Trim {
    std::string& buffer;
    ~Trim() {
      // As a destructor this also runs on the early return for singular entries and when a limit
      // throws. The swap gives the memory back, which clear() need not do.
      if (buffer.capacity() > (std::size_t{1} << 16)) std::string().swap(buffer);
    }
  } trim{scratch};
  const std::string_view keyword_prefix = e.obsolete ? "#~ " : "";
  const std::string_view previous_prefix = e.obsolete ? "#~| " : "#| ";
  if (!e.tcomment.empty()) append_comment_lines(out, "#", e.tcomment);
  if (!e.comment.empty()) append_comment_lines(out, "#.", e.comment);
  if (!e.occurrences.empty()) {
    std::size_t column = 0;
    for (const auto& reference : e.occurrences) {
      std::string token;
      append_flat(token, reference.path);
      if (!reference.line.empty()) {
        token.push_back(':');
        append_flat(token, reference.line);
      }
      // Column 0 means that no line has been begun. A reference wider than the page still goes out
      // whole, on a line of its own.
      if (column == 0 || column + 1 + width(token) > kPageWidth) {
        if (column != 0) out.push_back('\n');
        out.append("#:");
        column = 2;
      }
      out.push_back(' ');
      out.append(token);
      column += 1 + width(token);
    }
    out.push_back('\n');
  }
  if (!e.flags.empty()) {
    out.append("#, ");
    for (std::size_t i = 0; i < e.flags.size(); ++i) {
      if (i) out.append(", ");
      append_flat(out, e.flags[i]);
    }
    out.push_back('\n');
  }
  if (e.previous_msgctxt) append_field(out, scratch, previous_prefix, "msgctxt", *e.previous_msgctxt);
  if (e.previous_msgid) append_field(out, scratch, previous_prefix, "msgid", *e.previous_msgid);
  if (e.previous_msgid_plural) append_field(out, scratch, previous_prefix, "msgid_plural", *e.previous_msgid_plural);
  if (e.msgctxt) append_field(out, scratch, keyword_prefix, "msgctxt", *e.msgctxt);
  append_field(out, scratch, keyword_prefix, "msgid", e.msgid);
  if (!e.plural) {
    append_field(out, scratch, keyword_prefix, "msgstr", e.msgstr);
    return;
  }
  append_field(out, scratch, keyword_prefix, "msgid_plural", e.msgid_plural);
  // gettext reads msgstr[n] lines only as 0, 1, 2, ... in order: the gaps are filled with
  // empty translations, which bounds the rendering by the highest index.
  std::uint64_t top = 0;
  for (const auto& form : e.msgstr_plural) top = std::max(top, form.first);
  // Tested before slots is allocated, because its size follows the highest index and not the
  // number of forms: a single form with a huge index would claim the memory.
  if (top >= kMaxPluralOutputForms) {
    limit("PO plural entry exceeds the " + std::to_string(kMaxPluralOutputForms) + "-form in-memory rendering limit");
  }
  std::vector<const std::string*> slots(top + 1, nullptr);
  for (const auto& form : e.msgstr_plural) slots[form.first] = &form.second;
  static const std::string kEmpty;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Forms 0 and 2 give three lines, with msgstr[1] empty. An entry with no forms still gets an
    // empty msgstr[0], as top then stays 0.
    append_field(out, scratch, keyword_prefix, "msgstr[" + std::to_string(i) + "]", slots[i] ? *slots[i] : kEmpty);
  }
}

}  // namespace

// Appends to out and does not clear it. The size check comes first, so an entry refused by it
// leaves out as it was. What scratch holds between calls does not matter, but it must be a
// different string from out.
void render_entry(const ExportEntry& entry, std::string& out, std::string& scratch) {
  validate_entry(entry);
  append_entry(entry, out, scratch);
}

void render_entry(const ExportEntry& entry, std::string& out) {
  // One buffer per thread for the escaped fields: a fresh string for each field would cost an
  // allocation per field of every entry.
  thread_local std::string scratch;
  render_entry(entry, out, scratch);
}

}  // namespace varnu::po::write
