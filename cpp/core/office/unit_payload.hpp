#pragma once
// The payload of an extracted unit's frame in its plain form, as the worker writes it: objects
// whose values are strings (or, where nobody reads them, null, true or false) or objects of the
// same kind, a few levels deep. Anything else (numbers, lists, a null where a text is read,
// repeated sections) is left to the caller's full JSON decoding, which also tells what is wrong
// with it. The texts come as the payload's bytes with escapes decoded: the caller checks that
// they are UTF-8 (an unpaired surrogate escape leaves bytes that are not).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnu::office {

struct UnitPayload {
  std::string unit_id;
  std::string source;
  std::optional<std::string> target;
  std::string status = "unknown";
  std::vector<std::pair<std::string, std::string>> extensions;  // in the payload's order, repeats kept
};

// False where the payload is not of the plain form; `out` is then unspecified.
bool read_plain_unit_payload(std::string_view json, UnitPayload& out);

// The texts the worker takes from a translation frame's payload: "unit_id", "source" and
// "target" of its "required" object.
struct TranslationPayload {
  std::string unit_id;
  std::string source;
  std::string target;
};

// True where the payload is of the plain form (objects of strings, null, true and false, "required"
// once, holding the three texts as strings); the caller has checked that it is UTF-8. Otherwise
// the full JSON reading decides, and tells what is wrong; `out` is then unspecified.
bool read_plain_translation_payload(std::string_view json, TranslationPayload& out);

// One extension value of a translation's payload: a text (UTF-8), or a JSON literal that the
// caller formed (a number, true, false, null), written as it stands.
struct PayloadScalar {
  std::string_view text;
  bool literal = false;
};

// Appends the payload of one translation frame as the client's compact encoder writes it:
// {"required":{"unit_id","source","target"},"optional":{"target_locale","extensions"}}, no
// whitespace, members in this order, the extensions in theirs, only the quotation mark, the
// backslash and the controls escaped. `target_locale` null: none.
void write_translation_payload(std::string& out, std::string_view unit_id, std::string_view source,
                               std::string_view target, const std::string_view* target_locale,
                               const std::vector<std::pair<std::string_view, PayloadScalar>>& extensions);
// The two pieces write_translation_payload writes one after the other: everything before the
// extensions' object, and that object with the payload's end. A writer of many payloads whose
// units carry the same extensions writes the second piece once and copies it.
void write_translation_head(std::string& out, std::string_view unit_id, std::string_view source,
                            std::string_view target, const std::string_view* target_locale);
void write_translation_extensions(std::string& out,
                                  const std::vector<std::pair<std::string_view, PayloadScalar>>& extensions);

// Units travel between the client and the worker several to a frame: the payload
// {"required":{"units":[...]}}, each element one unit's payload as above. A batch is bounded by
// the request's frame limit and by these, so that a reader holds little more than one frame.
inline constexpr std::string_view kBatchHead = "{\"required\":{\"units\":[";
inline constexpr std::string_view kBatchTail = "]}}";
inline constexpr std::size_t kBatchUnits = 512;
inline constexpr std::size_t kBatchBytes = 1 << 20;

// The translations of a batch payload of the compact form above whose every unit is of the plain
// form, read as split_unit_batch and read_plain_translation_payload read them, in one pass over
// the payload: the first `count` entries of `out` (which grows where it must). False where the
// batch or a unit is not of that form (the full JSON reading decides); `out` is then unspecified.
bool read_plain_translation_batch(std::string_view json, std::vector<TranslationPayload>& out, std::size_t& count);

// The units of a batch payload of the compact form above whose every unit is of the plain form,
// read as split_unit_batch and read_plain_unit_payload read them, in one pass over the payload:
// the first `count` entries of `out` (which grows where it must, its entries' texts reused). False
// where the batch or a unit is not of that form; `out` is then unspecified.
bool read_plain_unit_batch(std::string_view json, std::vector<UnitPayload>& out, std::size_t& count);

// The elements of a batch payload written in the compact form above, as views into `json`, each
// one JSON object; false where the payload is not of that form (the full JSON reading decides).
bool split_unit_batch(std::string_view json, std::vector<std::string_view>& elements);

}  // namespace varnu::office
