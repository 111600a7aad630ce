#pragma once
// The PO writer: the entry record the exporter builds, spools and renders, its limits, the
// building of an entry from a plain unit, the decoder of previous-field literals, and the
// rendering of one entry as GNU PO text that gettext's tools and our own reader accept.
//
// Texts are UTF-8. The only text that may hold a surrogate is a decoded previous field (an
// escape can name one); validation refuses it, since it has no UTF-8 form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/formats/po/entry_stream.hpp"

namespace varnu::po::write {

inline constexpr std::size_t kMaxEntryBytes = 16777216;
inline constexpr std::size_t kMaxRepeatedFields = 65536;
inline constexpr std::size_t kMaxPluralOutputForms = 256;
inline constexpr std::uint64_t kMaxGettextIndex = 4294967295ULL;
inline constexpr std::string_view kUnitIdMarkerPrefix = "varnu-unit-id-v1:";
// Half of what is left of an entry once the prefix is written: two hex digits per byte.
inline constexpr std::size_t kMarkerLimit = (kMaxEntryBytes - kUnitIdMarkerPrefix.size()) / 2;
// gettext's page width: a string line longer than this is wrapped.
inline constexpr std::size_t kPageWidth = 79;

struct ExportEntry {
  std::optional<std::string> msgctxt;
  std::string msgid;
  std::string msgid_plural;
  std::string msgstr;
  // Index to text, in the order the forms reached them; rendered by index.
  std::vector<std::pair<std::uint64_t, std::string>> msgstr_plural;
  std::string comment;   // extracted comments, lines joined by "\n"
  std::string tcomment;  // translator comments
  std::vector<Reference> occurrences;
  std::vector<std::string> flags;
  std::optional<std::string> previous_msgctxt;
  std::optional<std::string> previous_msgid;
  std::optional<std::string> previous_msgid_plural;
  bool obsolete = false;
  bool plural = false;  // rendered with msgid_plural and msgstr[n] lines
};

// An extension value as a unit holds it: absent, none, or text.
struct Extension {
  enum State : std::uint8_t { kAbsent, kNone, kText };
  State state = kAbsent;
  std::string text;
  bool has_text() const noexcept { return state == kText; }
  bool present() const noexcept { return state != kAbsent; }
};

struct UnitComment {
  std::string text;
  std::optional<std::string> context_key;
  bool translator = false;  // its kind is exactly "translator"
};

// What entry building reads of one unit. The target is the one the caller selected for the
// output's locale.
struct UnitInput {
  std::string source;
  std::optional<std::string> target;
  bool draft = false;
  std::vector<UnitComment> comments;
  Extension po_msgctxt, po_msgid, po_previous, po_obsolete, obsolete, flags, references,
      varnu_unit_id, gettext_index, po_msgid_plural;
  bool has_plural = false;
  std::string plural_variant;
  std::optional<std::string> plural_category;
  Extension plural_gettext_index;
};

// --- the host's text semantics ------------------------------------------------------------------

// The text without leading and trailing characters that the host's str.isspace accepts.
std::string_view strip(std::string_view text) noexcept;
// The host's int() of a text, read in base 10, bounded to [0, kMaxGettextIndex]: the two
// gettext-index failures when it is no integer or out of range.
std::uint64_t parse_gettext_index(std::string_view text);
// True when `text`, stripped and case-folded as the host does, is 1, on, true or yes.
bool extension_true(std::string_view text);

// --- small rules ---------------------------------------------------------------------------------

std::size_t utf8_size(std::string_view text);  // Unencodable error for a surrogate
bool is_xml_1_0(std::string_view text) noexcept;
void validate_field(std::string_view value, std::string_view field_name);
void validate_entry(const ExportEntry& entry);
// What validate_entry counts against the rendering limit, after its checks of the list lengths and
// of the previous fields' encoding; check_entry_size raises the limit's error for a size above it.
std::size_t entry_size(const ExportEntry& entry);
void check_entry_size(std::size_t size);
// The base id and index of "base[n]", none when the id has no such suffix.
std::optional<std::pair<std::string_view, std::uint64_t>> plural_suffix(std::string_view unit_id);
// The nplurals number of a Plural-Forms value, none when no part states it. Saturates at
// UINT64_MAX, far above anything a plural entry can render.
std::optional<std::uint64_t> gettext_nplurals(std::string_view plural_forms);
// `existing` and `value` joined as lines.
std::string append_line_block(std::string existing, std::string_view value);

// --- entry building ------------------------------------------------------------------------------

std::string decode_previous_literal(std::string_view literal);
void apply_previous(ExportEntry& entry, std::string_view raw_previous);
std::optional<std::uint64_t> explicit_gettext_index(const UnitInput& unit);
ExportEntry build_entry(std::string_view unit_id, const UnitInput& unit,
                        std::optional<std::string_view> identity_unit_id);
// build_entry without its closing validate_entry, for a caller that checks the entry once as it
// stores it.
ExportEntry build_entry_unchecked(std::string_view unit_id, const UnitInput& unit,
                                  std::optional<std::string_view> identity_unit_id);
// The context and msgid of the entry a unit becomes (before any context made for a taken key);
// views into the unit id and the unit.
struct EntryKey {
  std::optional<std::string_view> msgctxt;
  std::string_view msgid;
};
EntryKey entry_key(std::string_view unit_id, const UnitInput& unit);
// The two steps of build_entry_unchecked, for a caller that may still change the entry's context:
// every field but the unit-id marker, then the marker, which depends on the final context.
ExportEntry build_entry_fields(std::string_view unit_id, const UnitInput& unit);
ExportEntry build_entry_fields(const EntryKey& key, const UnitInput& unit);
void apply_unit_id_marker(ExportEntry& entry, std::string_view unit_id, const UnitInput& unit);
// The marker's two halves: whether the unit's entry may carry one (not when the unit names its
// msgid and no "varnu_unit_id"), and the marker naming `identity`, unless the entry's own msgid
// names it.
bool carries_unit_id_marker(const UnitInput& unit) noexcept;
void append_unit_id_marker(ExportEntry& entry, std::string_view identity);
// The id that the marker names: "varnu_unit_id" when the unit has it, else `unit_id` without a
// plural form's "[n]" suffix.
std::string_view unit_identity(std::string_view unit_id, const UnitInput& unit);
// The header entry: metadata lines in order, its comments, flag lines and previous lines.
ExportEntry build_header(const std::vector<std::pair<std::string, std::string>>& metadata,
                         std::string_view translator_comments, std::string_view extracted_comments,
                         std::string_view flags, std::string_view previous);

// --- rendering -----------------------------------------------------------------------------------

// Appends the entry's PO text, ending in one line end. Validates it first.
void render_entry(const ExportEntry& entry, std::string& out);
// The same with the caller's buffer for the escaped fields, for a caller that renders many.
void render_entry(const ExportEntry& entry, std::string& out, std::string& scratch);

}  // namespace varnu::po::write
