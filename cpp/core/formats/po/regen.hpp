#pragma once
// Regeneration of a PO or POT file: the original copied line for line, with the translation
// lines of the entries that the document translates replaced by one line each. The original is
// cut into blocks (runs of non-blank lines) and one block is held at a time. Every block that
// the reader turns into units is numbered and keyed by the reader's own rule (EntryIds), so an
// entry is found under the id the reader gave it, also with a context, a repeated msgid or a
// msgid that XML cannot carry.
//
// Line ends are "\n", "\r\n" or a lone "\r" and stay as they are; so does a byte-order mark.
// A replaced line ends in "\n". Directive lines are found as gettext reads them: indented, with
// a tab after the keyword, or with a plural index written "01" or "[ 1 ]".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/io/cancel.hpp"
#include "core/formats/po/unit_ids.hpp"
#include "core/io/sink.hpp"

namespace varnu::po::regen {

// The most characters (code points, line ends included) of one block.
inline constexpr std::size_t kMaxBlockCharacters = 67108864;
inline constexpr const char* kBlockTooLarge = "PO entry exceeds its regeneration size limit";
// Lines read without a lookup after which the host is given the chance to update the
// cancellation flag.
inline constexpr std::size_t kIdleLines = 4096;
// Bytes read from the original at a time.
inline constexpr std::size_t kReadBytes = std::size_t{1} << 20;

enum class Keyword : std::uint8_t { kNone, kMsgctxt, kMsgid, kMsgidPlural, kMsgstr, kMsgstrPlural };

// One line read as a directive: white space, the keyword (for "msgstr[" the index in decimal
// and "]", blanks allowed inside the brackets), then white space or the string's opening quote.
// The one rule for finding a directive and for reading a plural index.
struct Directive {
  Keyword keyword = Keyword::kNone;
  std::uint64_t index = 0;  // kMsgstrPlural
  std::size_t indent = 0;   // bytes of white space before the keyword
  std::size_t value = 0;    // where the value begins, the white space after the keyword skipped
};

// `line`: one line without its line end.
Directive directive_of(std::string_view line);

// What a regeneration asks of its caller.
class Host {
 public:
  virtual ~Host() = default;
  // The replacement text for each unit id, in order: a text (the empty text included) replaces
  // the translation, nothing keeps the original's. One call per block.
  virtual void replacements(const std::vector<std::string>& ids,
                            std::vector<std::optional<std::string>>& out) = 0;
  // The entry whose ids are asked for, when they are not its msgid itself (an entry with a
  // context, numbered by position, or a repeated msgid): the host can check that the units it
  // finds are this entry's before their texts replace its translations.
  struct Entry {
    const std::optional<std::string>& msgctxt;
    const std::string& msgid;
    const std::string& msgid_plural;
  };
  virtual void replacements(const std::vector<std::string>& ids, const Entry* entry,
                            std::vector<std::optional<std::string>>& out) {
    (void)entry;
    replacements(ids, out);
  }
  // The value of a string token that is not in gettext's double-quoted form (single quotes, a
  // prefix, a number), read by the caller's literal evaluator; its failure propagates.
  virtual std::string evaluate(std::string_view token) = 0;
  // Called after kIdleLines lines without a lookup.
  virtual void idle() {}
};

using io::Cancelled;

// The original is not UTF-8: `line` holds the bytes of the line (its line end included) and
// [start, end) the offending bytes in it; `number` is the 1-based line number.
class InvalidUtf8 : public varnu::Error {
 public:
  InvalidUtf8(std::string line, std::size_t start, std::size_t end, std::uint64_t number);
  const std::string& line_bytes() const noexcept { return line_; }
  std::size_t start() const noexcept { return start_; }
  std::size_t end() const noexcept { return end_; }
  std::uint64_t number() const noexcept { return number_; }

 private:
  std::string line_;
  std::size_t start_, end_;
  std::uint64_t number_;
};

// Copies the PO file at `source_path` to `out`, replacing the translations that `host` gives.
// `cancelled` is polled once per line. The unit id registry spills into a directory made under
// `temporary_root`, removed on every exit, unless `ids` keeps them in memory (as the reader does
// for a whole document, which is in memory anyway). `out` is neither finished nor aborted here.
void regenerate(const std::string& source_path, io::Sink& out, Host& host, const std::atomic<bool>& cancelled,
                const std::string& temporary_root, IdStorage ids = IdStorage::kSpill);

// The same over bytes in memory, for tests and fuzzing.
void regenerate_text(std::string_view original, io::Sink& out, Host& host, const std::atomic<bool>& cancelled,
                     const std::string& temporary_root, IdStorage ids = IdStorage::kSpill);

}  // namespace varnu::po::regen
