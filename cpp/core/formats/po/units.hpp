#pragma once
// PO entries to units: the first entry is the header when its msgid is empty; every further
// entry that is not obsolete gives one unit, or one unit per plural form. The import mode says
// which field is the source, whether there is a target, and how statuses are read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/formats/po/entry_stream.hpp"
#include "core/formats/po/unit_ids.hpp"

namespace varnu::po {

enum class Mode {
  kGettext,         // msgid is the source, msgstr the target
  kSource,          // msgid is the source; no target; new
  kTargetAsSource,  // msgstr (when not empty) is the source; no target
  kOther,           // an alias handed on without being resolved: the "any other mode" branches
};

// "gettext", "source", "target_as_source"; any other text is kOther.
Mode mode_from_text(std::string_view value) noexcept;

enum class Status { kNew, kDraft, kTranslated };
const char* status_text(Status status) noexcept;

struct UnitComment {
  std::string text;
  bool extracted = false;
  std::optional<std::string> context_key;
};

// The keys of a unit's extensions, in the order a unit lists them.
enum class ExtensionKey : std::uint8_t {
  kEntryIndex,
  kMsgid,
  kMsgctxt,
  kMsgidPlural,
  kReferences,
  kFlags,
  kPrevious,
};
inline constexpr std::size_t kExtensionKeyCount = 7;
const char* extension_key_name(ExtensionKey key) noexcept;

using TextPairs = std::vector<std::pair<ExtensionKey, std::string>>;

// What every form of one plural entry shares. The forms point to one copy, so an entry of many
// forms costs its own size once, not once per form.
struct PluralTexts {
  std::string msgid;
  std::string msgid_plural;  // the source of further forms and every form's variant
  TextPairs extensions;      // without "gettext_index", which each form adds last
};

struct Unit {
  // The unit's id; empty when `id_is_source`, where the id is the source text itself (only from
  // a stream that shares such ids, UnitStream::share_source_ids).
  std::string id;
  bool id_is_source = false;
  // The source: `source` itself, or for a plural form, when `shared_source` is set, the msgid
  // (form 0) or the msgid_plural (further forms) of `plural`.
  std::string source;
  bool shared_source = false;
  std::optional<std::string> target;
  Status status = Status::kNew;
  std::vector<UnitComment> comments;
  TextPairs extensions;  // singular units
  // A singular unit's msgid is its source: the kMsgid extension is left empty and stands for it.
  bool msgid_is_source = false;
  std::shared_ptr<const PluralTexts> plural;  // plural units
  std::uint64_t gettext_index = 0;

  const std::string& source_text() const {
    if (!shared_source) return source;
    return gettext_index == 0 ? plural->msgid : plural->msgid_plural;
  }
  const std::string& id_text() const { return id_is_source ? source_text() : id; }
};

// The text bytes after which a batch of units is cut short, so a file of huge entries holds a
// few of them at a time, not a batch of them.
inline constexpr std::size_t kBatchBytes = 16 * 1024 * 1024;

// The bytes of text a unit holds of its own (texts shared by plural forms count at form 0).
std::size_t unit_bytes(const Unit& unit) noexcept;

// The unit ids of one catalogue, the one place their rule lives: the reader numbers every entry
// it turns into units (the header and obsolete entries are not numbered), and regeneration
// numbers the same entries of the original, so each entry is found again under the id the reader
// gave it. An entry without a context whose msgid XML can carry is known by its msgid, any other
// by "po-" and its number; a further plural form by the entry's id and the index in brackets.
// The registry makes every id unique in the order the ids are asked for ("#2", "#3", ...), so
// both sides ask in the reader's order: the entry's id, then its forms by ascending index.
class EntryIds {
 public:
  explicit EntryIds(std::string temporary_root, IdStorage storage = IdStorage::kSpill)
      : ids_(std::move(temporary_root), storage) {}

  // The id of the entry being numbered.
  std::string entry_id(const std::optional<std::string>& msgctxt, const std::string& msgid);
  // entry_id(), without a copy where the id is the msgid itself: true then; false with the id
  // in `other`.
  bool entry_id_is_msgid(const std::optional<std::string>& msgctxt, const std::string& msgid, std::string& other);
  // The id of plural form `index` (1 or more) of the entry known as `entry_id`.
  std::string form_id(const std::string& entry_id, std::uint64_t index);
  // The number of the entry being numbered, from 0; `advance` moves on to the next entry.
  std::uint64_t number() const noexcept { return number_; }
  void advance() noexcept { ++number_; }

  void release() { ids_.release(); }
  bool spilled() const noexcept { return ids_.spilled(); }
  const std::string& directory() const noexcept { return ids_.directory(); }

 private:
  UnitIdRegistry ids_;
  std::uint64_t number_ = 0;
};

class UnitStream {
 public:
  UnitStream(const std::string& path, Mode mode, std::string temporary_root,
             IdStorage ids = IdStorage::kSpill);

  enum class Start { kEmpty, kHeader, kNoHeader };
  // With `share`, a unit whose id is its source text holds it once: its `id` is left empty and
  // `id_is_source` set. Off by default: every unit's `id` holds its id.
  void share_source_ids(bool share) noexcept { share_source_ids_ = share; }

  // Reads the first entry. kHeader: `header` is the header entry (it gives no unit);
  // kNoHeader: the first entry is an ordinary one; kEmpty: the file has no entry.
  Start start(Entry& header);

  // The next unit, or false at the end. `start` must have run.
  bool next(Unit& out);

  // Appends the next units to `out`, until it holds `limit` of them, or fewer once the text of
  // the units appended passes `byte_limit`. Returns false once the end of the file was reached.
  // `bytes`, when given, is set to the text bytes of the units appended (unit_bytes), also when
  // the read fails.
  bool read_batch(std::vector<Unit>& out, std::size_t limit, std::size_t* bytes = nullptr,
                  std::size_t byte_limit = kBatchBytes);

  // Releases the file and the id registry (removing its spill directory); errors of the
  // removal are raised after it was attempted.
  void close();

  bool registry_spilled() const noexcept { return ids_.spilled(); }
  const std::string& registry_directory() const noexcept { return ids_.directory(); }

 private:
  void map_singular(Entry& entry, Unit& out);
  void map_plural(Entry& entry, Unit& out);
  bool next_form(Unit& out);
  // `msgid`: whether the msgid is copied in, or left for the unit's source to stand for.
  TextPairs extensions(const Entry& entry, bool msgid) const;
  std::vector<UnitComment> comments(const Entry& entry) const;
  Status status(const Entry& entry, const std::string& translation) const;
  void set_plural_source(Unit& unit, std::uint64_t index, std::string& translation) const;

  EntryStream entries_;
  Mode mode_;
  EntryIds ids_;
  std::optional<Entry> first_;  // an ordinary first entry, read by `start`
  Entry entry_;                 // the entry being mapped
  bool share_source_ids_ = false;
  // The further forms of the plural entry being handed out, one at a time.
  std::shared_ptr<const PluralTexts> plural_;
  std::string plural_id_;
  bool plural_fuzzy_ = false;
  std::vector<std::pair<std::uint64_t, std::string>> forms_;
  std::size_t next_form_ = 0;
};

}  // namespace varnu::po
