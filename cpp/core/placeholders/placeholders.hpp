#pragma once
// Placeholder engine: detection of runtime message-format placeholders in 45 dialects, their
// canonical form and signature, and the re-forming of a translation for a new source.
// Pure text work over UTF-8 bytes; no shared mutable state, so every call may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace varnu::placeholders {

enum class Syntax : std::uint8_t {
  CPrintf, ObjectiveCPrintf, CxxPrintf, CxxStdFormat, PythonPercent, PythonBrace,
  JavaMessageFormat, JavaFormatter, IcuMessageFormat1, UnicodeMessageFormat2, DotnetComposite,
  JavascriptPrintf, EcmascriptTemplate, RustFormat, GoFormat, RubyFormat, PhpPrintf, ShellPrintf,
  AwkPrintf, LuaPrintf, ObjectPascal, Modula2Printf, DFormat, OcamlPrintf, QtArg, QtPlural, Kde,
  KdeKuit, Boost, TclPrintf, PerlPrintf, PerlBrace, Scheme, Lisp, Elisp, Librep, Smalltalk, Fluent,
  Mustache, Handlebars, ShellParameter, SwiftInterpolation, GccInternal, GfcInternal, Ycp,
};
inline constexpr std::size_t kSyntaxCount = 45;

enum class Role : std::uint8_t { Value, Width, Precision, Selector, Markup };
enum class ValueType : std::uint8_t {
  Any, String, Integer, Number, Float, Character, Date, Time, Pointer, Count,
};
inline constexpr std::size_t kRoleCount = 5;
inline constexpr std::size_t kValueTypeCount = 10;

std::string_view syntax_value(Syntax s) noexcept;
std::optional<Syntax> syntax_from_value(std::string_view value) noexcept;
std::string_view role_value(Role r) noexcept;
std::string_view value_type_value(ValueType v) noexcept;

// Defaults of the four limits; a caller's value replaces the default.
inline constexpr std::int64_t kDefaultMaxInputBytes = 16 * 1024 * 1024;
inline constexpr std::int64_t kDefaultMaxOccurrences = 65536;
inline constexpr std::int64_t kDefaultMaxPlaceholderBytes = 4096;
inline constexpr std::int64_t kDefaultMaxNesting = 32;
// Nesting is bounded by this ceiling whatever the caller asks, so no work list can grow unbounded.
inline constexpr std::int64_t kMaxNestingCeiling = 1024;

struct Limits {
  std::int64_t max_input_bytes = kDefaultMaxInputBytes;
  std::int64_t max_occurrences = kDefaultMaxOccurrences;
  std::int64_t max_placeholder_bytes = kDefaultMaxPlaceholderBytes;
  std::int64_t max_nesting = kDefaultMaxNesting;
};

struct Options {
  std::optional<std::vector<std::string>> syntaxes;       // none: not chosen
  std::optional<std::vector<std::string>> gettext_flags;  // none: no flags
  bool auto_detect = true;
  Limits limits;
};

// Raised for an unknown syntax or a bad limit (ErrorCode::Caller), an exceeded limit (Limit) and a
// translation that cannot be re-formed (Syntax); the bindings turn it into the host's value error.
class PlaceholderError : public varnu::Error {
 public:
  PlaceholderError(varnu::ErrorCode code, std::string message)
      : varnu::Error(code, std::move(message)) {}
};

struct Occurrence {
  Syntax syntax;
  Role role;
  ValueType value_type;
  std::string key;
  std::size_t start = 0;
  std::size_t end = 0;
  std::int64_t key_start = -1;  // -1: no written key
  std::int64_t key_end = -1;
  bool top = false;  // a top-level placeholder (not inside another)
};

// The chosen dialects in priority order, and whether they came from automatic detection.
struct Selection {
  std::vector<Syntax> dialects;
  bool automatic = false;
};

Selection select_dialects(const Options& options);
void check_limits(const Limits& limits);

// A limit as a caller gave it, for a caller whose numbers may lie beyond a machine word: `value`
// where it fits one, else `beyond` says which way it lies (-1 below, 1 above); `shown` is the
// number as the caller wrote it, quoted in a refusal.
struct GivenLimit {
  std::int64_t value = 0;
  int beyond = 0;
  std::string shown;
};
// The check of check_limits on the four limits as given, in Limits order.
void check_given_limits(const std::array<GivenLimit, 4>& given);

// All placeholders, ordered by start, a containing placeholder before those inside it.
std::vector<Occurrence> detect(std::string_view text, const Options& options);

// Detection with its options read once: the dialect choice and the trigger bytes are kept, so
// that many texts (a batch of units) are scanned without choosing the dialects again. Refuses bad
// limits and unknown syntaxes when made.
class Detector {
 public:
  explicit Detector(const Options& options);
  // The same as detect(text, options).
  std::vector<Occurrence> detect(std::string_view text) const;
  // The same into `out`, whose earlier contents are dropped and whose room is kept: a caller
  // scanning many texts passes one buffer so that no text allocates a result of its own.
  void detect_into(std::string_view text, std::vector<Occurrence>& out) const;
  // Whether a text is within the input limit; check_size refuses one above it, as detection does.
  bool fits(std::string_view text) const noexcept;
  void check_size(std::string_view text) const;
  // False when no byte of the text can start a placeholder of the chosen dialects: detection
  // then finds nothing (the input limit aside).
  bool may_hold(std::string_view text) const noexcept;
  // Whether every trigger byte is ASCII. UTF-8 uses no ASCII byte inside a longer character, so a
  // text's characters then answer may_hold without its UTF-8 form.
  bool ascii_triggers() const noexcept { return trigger_[2] == 0 && trigger_[3] == 0; }
  bool is_trigger(unsigned char b) const noexcept { return (trigger_[b >> 6] >> (b & 63)) & 1; }
  // fits() for a text of `bytes` bytes.
  bool fits_size(std::size_t bytes) const noexcept {
    return static_cast<std::uint64_t>(bytes) <= static_cast<std::uint64_t>(limits_.max_input_bytes);
  }

 private:
  static constexpr int kTriggerSlots = 6;
  // The first byte in [p, end) of the text that starts an attempt; `end` when there is none.
  std::size_t next_trigger(std::string_view text, std::size_t p, std::size_t end) const noexcept;
  Limits limits_;
  bool automatic_ = false;
  bool java_ = false;
  bool icu_ = false;
  std::array<std::uint64_t, 4> trigger_{};  // a bit per byte value that starts an attempt
  // Per byte value: the slot of its dialects, or -1 where no chosen dialect starts at it.
  std::array<std::int8_t, 256> slot_of_{};
  // The same bytes as a list, for the wide look of may_hold (every trigger byte has a slot).
  std::array<unsigned char, kTriggerSlots> trigger_bytes_{};
  std::size_t trigger_byte_count_ = 0;
  std::size_t slots_used_ = 0;
  std::array<std::array<Syntax, kSyntaxCount>, kTriggerSlots> by_slot_;  // first slot_count_ used
  std::array<std::size_t, kTriggerSlots> slot_count_{};
};

// The top-level placeholders of a detection, in text order.
std::vector<Occurrence> top_level(const std::vector<Occurrence>& all);

struct Canonical {
  std::string text;
  std::string signature;
};
Canonical canonicalize(std::string_view text, const Options& options);
// The same with the options read once (many texts).
Canonical canonicalize(std::string_view text, const Detector& detector);
std::string signature_of(const std::vector<Occurrence>& top);

struct Reformed {
  std::string text;
  bool changed = false;
  std::string signature;
};
Reformed reform(std::string_view candidate_source, std::string_view candidate_target,
                std::string_view query_source, const Options& options);

// Number of code points in the first `bytes` bytes of a UTF-8 text.
std::size_t count_code_points(std::string_view text, std::size_t bytes) noexcept;

}  // namespace varnu::placeholders
