#pragma once
// Resource files of string leaves: walkers over the incremental JSON reader and the key index.
//
// A file is a JSON object whose string members are the texts, addressed by the member names
// that lead to them. The walkers hand out one leaf at a time from a file read in chunks (no
// value but the current string is ever held), with an explicit stack in place of recursion.
// The key index gives each leaf a unique key and keeps target texts on disk (SQLite), so
// memory does not grow with the file.
//
// Texts cross this interface as UTF-8 in which a JSON escape of a lone surrogate is kept as
// its three-byte form, so that every name and text the host decoder would give survives.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/formats/json_i18n/byte_reader.hpp"
#include "core/json/stream_reader.hpp"
#include "core/json/strings.hpp"
#include "core/probes/byte_input.hpp"
#include "core/spool/sqlite_spool.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnu::json_i18n {

// The greatest number of nested object levels a walk enters, the walked object included.
inline constexpr std::int64_t kMaxJsonDepth = 256;
// Bits of the key index's filter of keys given out (a fixed 16 MiB, whatever the file).
inline constexpr std::size_t kSeenFilterBits = std::size_t{1} << 27;
// Bytes read from the file per block.
inline constexpr std::size_t kReadBlockBytes = 65536;

// ---- failures (besides json::StreamError and probes::OsError) ----

// A syntax error met inside a pass that owns its reader, with the text of the chunk the reader
// held (the document that the error's position points into).
struct WalkError : json::StreamError {
  WalkError(const json::StreamError& error, std::u32string chunk)
      : json::StreamError(error), chunk(std::move(chunk)) {}
  std::u32string chunk;
};

// The root value is not an object.
struct NotObjectRoot : varnu::Error {
  NotObjectRoot() : varnu::Error(varnu::ErrorCode::Type, "Expected JSON object at translation root") {}
};

// The file is not valid UTF-8: [start, end) of `bytes` is the bad sequence, `bytes` starting at
// the absolute byte offset `base`, on the 1-based `line` (LF ends a line); `reason` is the host
// codec's wording; path() is the file.
struct InvalidUtf8 : varnu::Error {
  InvalidUtf8(std::string bytes, std::size_t start, std::size_t end, std::uint64_t base,
              std::uint64_t line, const char* reason)
      : varnu::Error(varnu::ErrorCode::Corrupt, std::string("invalid UTF-8: ") + reason,
                     varnu::Position{base + start, line}),
        bytes(std::move(bytes)), start(start), end(end), base(base), line(line), reason(reason) {}
  std::string bytes;
  std::size_t start, end;
  std::uint64_t base;
  std::uint64_t line;
  const char* reason;
};

// A string whose escapes or raw characters only the host decoder can judge: `raw` is its text,
// quotation marks included.
struct UndecodableString : varnu::Error {
  explicit UndecodableString(std::string raw)
      : varnu::Error(varnu::ErrorCode::Syntax, "undecodable JSON string"), raw(std::move(raw)) {}
  std::string raw;
};

// A selected member whose label the caller refused beforehand (its type); the message is the
// caller's.
struct RefusedLabel : varnu::Error {
  explicit RefusedLabel(std::string message)
      : varnu::Error(varnu::ErrorCode::Type, std::move(message)) {}
};

// The database refused; `sqlite_code` is SQLite's result code.
struct SqliteFailure : varnu::Error {
  SqliteFailure(int sqlite_code, std::string message)
      : varnu::Error(varnu::ErrorCode::Database, std::move(message)), sqlite_code(sqlite_code) {}
  int sqlite_code;
};

// ---- text ----

// Code points of a UTF-8 file, an optional leading byte-order mark dropped, decoded strictly.
class FileSource final : public json::ChunkSource {
 public:
  explicit FileSource(const std::string& path) : input_(path) {}
  void read(std::u32string& chunk, std::size_t max_chars) override;

 private:
  InvalidUtf8 invalid(std::string_view rest, std::size_t at) const;

  probes::FileInput input_;
  std::string pending_;     // bytes read; those before offset_ are decoded
  std::size_t offset_ = 0;
  std::uint64_t base_ = 0;  // absolute offset of pending_[0]
  std::uint64_t lines_ = 0;  // line feeds before pending_[0], for error reports
  bool started_ = false;
  bool eof_ = false;
};

// The walkers decode their names and texts with the one JSON string decoder.
using json::decode_string;

// The JSON array text of a member path: names as JSON strings, ", " between them, non-ASCII
// characters as themselves.
std::string path_text(const std::vector<std::string>& path);
void append_path_text(std::string& out, const std::vector<std::string>& path);

// append_path_text for the successive leaves of a walk, which mostly share all names but the
// last: the text of those is kept while they stay the same.
class PathTexts {
 public:
  void append(std::string& out, const std::vector<std::string>& path);

 private:
  std::vector<std::string> names_;  // all names of the last path but its last
  std::string prefix_ = "[";        // "[" and each of names_ as a JSON string followed by ", "
};

// Member names joined with "." (the flat key); the second form reuses `out`'s storage.
std::string join_path(const std::vector<std::string>& path);
void assign_joined_path(std::string& out, const std::vector<std::string>& path);

// ---- language tags ----

// Canonical locale tags of language headers and file-name parts, over the caller's set of
// language codes.
class LanguageTags {
 public:
  explicit LanguageTags(std::vector<std::string> codes);
  // The canonical tag, or the empty text when `value` is not a language header.
  std::string normalize(std::u32string_view value) const;
  std::string normalize_utf8(std::string_view value) const;

 private:
  std::unordered_set<std::string> codes_;
};

struct LocaleRootInfo {
  std::string locale;
  std::string member_name;
  std::int64_t occurrence = 0;
};

// The locale members of a file's top-level object (objects under language keys), one per
// locale; every member value is skipped with full validation.
std::vector<LocaleRootInfo> inspect_locale_roots(const std::string& path,
                                                 const LanguageTags& tags);
std::vector<LocaleRootInfo> inspect_locale_roots(json::ChunkSource& source,
                                                 const LanguageTags& tags);

// ---- leaves ----

// Which top-level members a selected walk enters: (member name, occurrence) to label.
struct SelectionEntry {
  std::string label;
  std::optional<std::string> refusal;  // the member may not be entered: raise this
};
using Selection = std::map<std::pair<std::string, std::int64_t>, SelectionEntry>;

// The string leaves of one file in document order: of the whole root object, or of the
// selected top-level members (paths relative to the member). Opens the file on the first step.
// A file is read by its bytes while they are certainly valid; where they may not be, the walk
// starts over with the exact reader and passes over the leaves already handed out, so every
// error is the exact reader's.
class LeafWalker {
 public:
  explicit LeafWalker(std::string path);
  LeafWalker(std::string path, Selection selection);
  // Over text from `source` in place of a file.
  LeafWalker(std::unique_ptr<json::ChunkSource> source, std::optional<Selection> selection);
  LeafWalker(const LeafWalker&) = delete;
  LeafWalker& operator=(const LeafWalker&) = delete;

  // Advances to the next leaf; false at the end. After a failure or the end, false again.
  bool next();
  const std::vector<std::string>& path() const noexcept { return path_; }
  const std::string& text() const noexcept { return text_; }
  const std::string& label() const noexcept { return *label_; }
  // Closes the file; the walk is over.
  void close() noexcept;
  bool closed() const noexcept { return state_ == State::kDone; }
  // The reader's current chunk, for error reports (empty before the file is opened).
  const std::u32string& chunk() const noexcept;

 private:
  enum class State { kStart, kInObject, kTopMember, kTopSeparator, kDone };
  struct Frame {
    std::int64_t depth;
    bool need_separator;
  };
  template <class Reader>
  bool step(Reader& reader);
  template <class Reader>
  bool open_object(Reader& reader, std::int64_t depth);
  void start_exact();

  std::string path_name_;
  std::optional<Selection> selection_;
  std::unordered_set<std::string> selected_names_;
  std::map<std::string, std::int64_t> counts_;
  std::unique_ptr<json::ChunkSource> source_;
  std::unique_ptr<json::StreamReader> reader_;
  std::unique_ptr<ByteReader> bytes_;
  std::uint64_t delivered_ = 0;  // leaves handed out, to pass over when the exact reader takes over
  State state_ = State::kStart;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;
  bool pop_leaf_ = false;
  std::string text_;
  const std::string* label_ = nullptr;
  static const std::string kNoLabel;
};

// ---- key index ----

inline constexpr const char* kIndexDirectoryPrefix = "varnu-json-i18n-";
inline constexpr const char* kIndexDatabaseName = "index.sqlite3";

// Unique keys per scope and target texts per key and locale, in an SQLite spool: a directory of
// its own made under `temporary_root` ("/tmp" when empty), removed with everything in it by
// close() or, at the latest, by the destructor. Throws probes::OsError (naming the root) when
// the directory cannot be made.
class KeyIndex {
 public:
  explicit KeyIndex(const std::string& temporary_root);
  ~KeyIndex();
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  // Closes the database and removes its directory, also when the close fails.
  void close();
  bool is_open() const noexcept { return db_ != nullptr; }
  // The index's own directory; empty once removed.
  const std::string& directory() const noexcept { return directory_.path(); }

  std::string unique_key(std::string_view scope, std::string_view flat_key);
  // unique_key in place: `key` holds the flat key and is given its suffix where it needs one.
  void make_unique_key(std::string_view scope, std::string& key);
  std::int64_t next_suffix(std::string_view scope, std::string_view flat_key);
  // Every leaf of one target file under `locale`; its scope is emptied afterwards.
  void add_target_file(const std::string& locale, const std::string& path);
  // The leaves of the selected members, each under its label; `locales` are the scopes emptied
  // afterwards, in order.
  void add_multilingual_targets(const std::string& path, Selection selection,
                                const std::vector<std::string>& locales);
  // (locale, text) of every target stored under `key`, in locale order.
  std::vector<std::pair<std::string, std::string>> targets_for(std::string_view key);
  // Whether any target text was stored (otherwise every lookup is empty).
  bool has_targets() const noexcept { return has_targets_; }

 private:
  struct Statement;
  sqlite3_stmt* prepare(const char* sql);
  void exec(const char* sql);
  [[noreturn]] void fail(int code);
  void store_target(std::string_view scope, const std::vector<std::string>& path,
                    std::string_view locale, std::string_view text);
  void forget_scope(std::string_view scope);
  // A table insert per key costs more than reading the file. So a key whose filter bits are
  // not all set, certainly never given out in its scope, is only appended to a log (a buffer,
  // spilled to a file beside the database when it fills); when a key might repeat (all its bits
  // set), or before any statement that reads or deletes seen keys, the logged keys are moved
  // into seen_keys and the table decides.
  std::uint64_t key_hash(std::string_view scope, std::string_view key);
  bool maybe_seen(std::uint64_t hash) const;
  void mark_seen(std::uint64_t hash);
  void log_key(std::string_view scope, std::string_view key);
  void spill_log();
  void flush_log();
  // Inserts the whole records at the start of `records` into seen_keys; the bytes they took.
  std::size_t insert_logged(std::string_view records);

  spool::TemporaryDirectory directory_;
  sqlite3* db_ = nullptr;
  // Zeroed pages from the system, asked for as huge pages: a test touches one random cache
  // line of the 16 MiB, and small pages would make most of them a page-table walk too.
  struct Mapping {
    void* base = nullptr;
    std::size_t size = 0;
    std::uint64_t* words = nullptr;
  };
  Mapping filter_;
  std::string log_path_;
  std::FILE* log_ = nullptr;
  std::string log_buffer_;  // keys logged since the last spill
  bool log_spilled_ = false;  // the file holds keys too
  std::optional<std::string> hashed_scope_;  // the scope last hashed, and its hash
  std::uint64_t scope_hash_ = 0;
  sqlite3_stmt* insert_seen_ = nullptr;
  sqlite3_stmt* select_suffix_ = nullptr;
  sqlite3_stmt* insert_suffix_ = nullptr;
  sqlite3_stmt* update_suffix_ = nullptr;
  sqlite3_stmt* insert_target_ = nullptr;
  sqlite3_stmt* delete_seen_ = nullptr;
  sqlite3_stmt* delete_suffixes_ = nullptr;
  sqlite3_stmt* select_targets_ = nullptr;
  bool has_targets_ = false;
  std::string key_;  // scratch for joined keys
};

// The source leaves of one file (or one selected member) with their unit keys in the scope
// "source" of an index.
class SourceCursor {
 public:
  SourceCursor(KeyIndex& index, std::string path, std::optional<Selection> selection);
  bool next();
  const std::string& key() const noexcept { return key_; }
  const LeafWalker& leaf() const noexcept { return walker_; }
  LeafWalker& walker() noexcept { return walker_; }

 private:
  KeyIndex& index_;
  LeafWalker walker_;
  std::string key_;
};

}  // namespace varnu::json_i18n
