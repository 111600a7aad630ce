#pragma once
// Writing resource files: the flat and nested layouts, the JSON string writer they and the
// regeneration share, and the export spool (SQLite on disk) that orders a nested tree and serves
// several per-locale files from one reading of the document.
//
// Layout: UTF-8 without a byte-order mark, line feeds, two spaces per level; strings escaped as
// the one JSON string escape does (nothing beyond ASCII escaped).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/io/cancel.hpp"
#include "core/io/sink.hpp"
#include "core/spool/sqlite_spool.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnu::json_i18n {

class KeyTreeRuns;

// Code points escaped and written at a time, so no escaped copy of a whole long text is held.
inline constexpr std::size_t kWriteChunkChars = 65536;
inline constexpr std::int64_t kBranchNode = 0;
inline constexpr std::int64_t kValueNode = 1;

// Polled once per row or value; true stops the pass with Cancelled.
using io::CancelPoll;

// A 64-bit finalizer: every input bit reaches every output bit, for the spools' filters.
inline std::uint64_t mix_bits(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

using io::Cancelled;

// The JSON string literal of `utf8` (quotation marks included), escaped in slices of
// kWriteChunkChars code points into `scratch` and written to `sink` slice by slice.
void write_json_string(io::Sink& sink, std::string_view utf8, std::string& scratch);
// The same text appended to `out` whole, for texts known to be short (names, keys).
void append_json_string(std::string& out, std::string_view utf8);

// One member per row: `{`, `\n  "key": "text"` joined by commas, `\n}\n` (`{}\n` for none).
class FlatWriter {
 public:
  explicit FlatWriter(io::Sink& sink) : sink_(sink) {}
  void row(std::string_view key, std::string_view text);
  // Closes the object and finishes the sink.
  void finish();

 private:
  io::Sink& sink_;
  std::string scratch_;
  bool wrote_ = false;
  bool opened_ = false;
};

// Rows (depth, name, kind, value) in pre-order; a stack of one flag per open object.
class NestedWriter {
 public:
  explicit NestedWriter(io::Sink& sink) : sink_(sink), flags_{false} {}
  // `value` is null for a branch row. A row that breaks the pre-order, or a value row without a
  // value, is a Caller error with the layout's message.
  void row(std::int64_t depth, std::string_view name, std::int64_t kind, const std::string_view* value);
  void finish();

 private:
  void close_one();
  io::Sink& sink_;
  std::string scratch_;
  std::vector<bool> flags_;
  bool opened_ = false;
};

// The units of one export on disk. Locales are the spool's target locales, in order.
class ExportSpool {
 public:
  // Makes the directory "<tmp>/varnu-json-i18n-export-XXXXXX" and the database in it.
  ExportSpool(bool nested, std::vector<std::string> locales, const std::string& temporary_root);
  ~ExportSpool();
  ExportSpool(const ExportSpool&) = delete;
  ExportSpool& operator=(const ExportSpool&) = delete;

  struct Target {
    bool present = false;               // the unit has a target for this locale
    std::optional<std::string_view> text;  // its text, when not absent
  };
  // One unit: `targets` holds one entry per spool locale, in order; `path` is its key path
  // (checked by the caller) for a nested spool, ignored otherwise.
  void add(std::string_view key, std::string_view source, std::optional<std::string_view> legacy,
           std::optional<std::string_view> default_target, const std::vector<Target>& targets,
           const std::vector<std::string>& path);
  void finish();
  // The rows for the spool locale at `locale` (none: the texts chosen for no locale), written
  // straight into a layout writer over `sink`, which is finished at the end.
  void write_flat(io::Sink& sink, std::optional<std::size_t> locale, const CancelPoll& cancelled);
  void write_nested(io::Sink& sink, std::optional<std::size_t> locale, const CancelPoll& cancelled);
  // Closes the database and removes the directory (also when the close fails).
  void close() noexcept;
  const std::string& directory() const noexcept { return directory_.path(); }

 private:
  sqlite3_stmt* prepare(const char* sql);
  void exec(const char* sql);
  [[noreturn]] void fail();
  void build_order();
  void move_tree_to_database();
  void check_locale(std::optional<std::size_t> locale) const;
  void add_texts(std::string_view key, std::string_view source, std::optional<std::string_view> legacy,
                 std::optional<std::string_view> default_target, const std::vector<Target>& targets,
                 const std::vector<std::string>& path);
  void assign_path(const std::vector<std::string>& path, std::int64_t unit, std::string_view source,
                   std::optional<std::string_view> legacy, std::optional<std::string_view> default_target);
  static void bind_texts(sqlite3_stmt* s, int first, std::int64_t unit, std::string_view source,
                         std::optional<std::string_view> legacy, std::optional<std::string_view> default_target);

  bool nested_;
  // A nested tree stays out of the database until a unit meets a node it does not add at the end.
  std::unique_ptr<KeyTreeRuns> tree_;
  bool ordered_ = false;  // the order index of the key tree is built
  bool named_ = false;    // the (parent, name) index of the key tree is built
  // The (parent, name) pairs of the nodes made before that index, as a fixed-size filter: a name
  // it has never seen is new under its parent, and anything else builds the index.
  static constexpr std::uint64_t kNameFilterBits = std::uint64_t{1} << 24;
  static constexpr std::uint64_t kNameFilterProbes = 7;
  std::vector<std::uint64_t> name_filter_;
  template <class F>
  void for_each_name_bit(std::int64_t parent, std::string_view name, F&& f) const;
  bool maybe_named(std::int64_t parent, std::string_view name) const;
  void mark_named(std::int64_t parent, std::string_view name);
  std::vector<std::string> locales_;
  spool::TemporaryDirectory directory_;
  sqlite3* db_ = nullptr;
  std::int64_t unit_sequence_ = 0;
  std::int64_t node_sequence_ = 0;
  sqlite3_stmt* insert_unit_ = nullptr;
  sqlite3_stmt* insert_target_ = nullptr;
  sqlite3_stmt* find_child_ = nullptr;
  sqlite3_stmt* insert_node_ = nullptr;
  sqlite3_stmt* set_value_ = nullptr;
  sqlite3_stmt* set_branch_ = nullptr;
  sqlite3_stmt* delete_below_ = nullptr;
  // Branch nodes met so far, by parent id and name, up to kRememberedBranches: a path through
  // known branches costs no statement until its value. Dropped whenever a branch turns into a
  // value, since its descendants go.
  struct Branch {
    std::int64_t id;
    std::string key;
  };
  static constexpr std::size_t kRememberedBranches = 16384;
  std::unordered_map<std::string, Branch> branches_;
  std::string branch_probe_;
};

}  // namespace varnu::json_i18n
