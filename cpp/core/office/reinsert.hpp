#pragma once
// Writing translations back into an Office package: the translation spool (SQLite, on disk, one
// transaction), and the package rewrite that copies every member of the source under its source
// record and rewrites the text-bearing parts within their size bound. The in-process export and
// the `varnu-office` worker both call `reinsert_package`; nothing else writes Office packages.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/office/package.hpp"
#include "core/office/pptx.hpp"

struct sqlite3;

namespace varnu::office {

// Polled between members, chunks, paragraphs and nodes; it throws to stop the export.
using Poll = std::function<void()>;

enum class MissingPolicy : std::uint8_t { Preserve, Warn, Error };
enum class ExtraPolicy : std::uint8_t { Warn, Error };

struct ReinsertOptions {
  Limits limits;              // max_unit_bytes bounds every part read and written
  PptxSwitches switches;      // `comments` and `alt_text` serve DOCX too
  bool headers_footers = true;
  std::uint64_t max_text_unit_chars = 1000000;
  std::uint64_t max_translation_units = 1000000;
  std::uint64_t max_translation_bytes = 1073741824;
  MissingPolicy missing = MissingPolicy::Preserve;
  ExtraPolicy extra = ExtraPolicy::Warn;
  // DOCX parts go through the byte pass where it can take them; off, every part is parsed into
  // a tree (the pass's reference in the tests).
  bool streaming = true;
};

struct Warning {
  std::string code;     // "office.missing_translation" or "office.extra_translation"
  std::string message;
  std::string unit_id;  // empty: none
  std::string part;     // empty: none
};

struct ReinsertResult {
  std::uint64_t units_written = 0;
  std::vector<Warning> warnings;  // missing translations in member and document order, the extra one last
  std::uint64_t extra_translations = 0;
  std::uint64_t parts_streamed = 0;  // rewritten parts that the byte pass wrote
};

// The translations of one export, in a database inside `directory` (created by the caller,
// removed by the caller after close()). The limits are checked as the pairs come, each inclusive.
// Up to kMemorySpoolBytes of ids and texts they are held in a map instead, the database staying
// empty; past that they all move to the database, so memory stays bounded either way.
inline constexpr std::uint64_t kMemorySpoolBytes = 16u << 20;

class TranslationSpool {
 public:
  TranslationSpool(const std::string& directory, const ReinsertOptions& options);
  ~TranslationSpool();
  TranslationSpool(const TranslationSpool&) = delete;
  TranslationSpool& operator=(const TranslationSpool&) = delete;

  // One supplied translation; a later one for the same id replaces the earlier (both counted).
  void add(std::string_view unit_id, std::string_view target);
  // Commits the load; until then nothing is visible. rollback() drops it.
  void finish();
  void rollback() noexcept;

  // The stored text, or false when none was supplied; consume() also marks it used.
  bool lookup(std::string_view unit_id, std::string& out);
  bool consume(std::string_view unit_id, std::string& out);
  // Marks a stored translation used.
  void mark(std::string_view unit_id);
  std::uint64_t extra_count();
  void close() noexcept;

 private:
  struct Statements;
  // A translation held in memory: its id and text in held_text_, where they came.
  struct Held {
    std::uint32_t id_at = 0, id_size = 0, target_at = 0, target_size = 0;
    bool consumed = false;
  };
  void insert_row(std::string_view unit_id, std::string_view target);
  void spill();
  std::string_view held_id(std::size_t entry) const;
  std::string_view held_target(std::size_t entry) const;
  // The index's slot of `unit_id`: the one holding it, or the free one where it would go.
  std::size_t slot_of(std::string_view unit_id) const;
  // The held translation of `unit_id`, or SIZE_MAX. A rewrite asks for the translations in the
  // order they were extracted, and so supplied: the entry after the one `cursor` last found is
  // tried before the index.
  std::size_t find_held(std::string_view unit_id, std::size_t& cursor) const;
  void drop_held();
  // The held translations in the order their ids first came, their texts in one buffer, found
  // by an open-addressed index of entry numbers plus one (0: a free slot) at most half full.
  std::string held_text_;
  std::vector<Held> held_;
  std::vector<std::uint32_t> slots_;
  std::size_t lookup_cursor_ = 0, mark_cursor_ = 0;
  bool in_memory_ = true;
  std::uint64_t unconsumed_ = 0;  // of the held ones
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> st_;
  ReinsertOptions options_;
  std::uint64_t units_ = 0;
  std::uint64_t bytes_ = 0;
  bool in_transaction_ = false;
  bool marking_ = false;  // the marks' transaction is open
};

// Writes the translated package at `output_path` from the source package at `source_path`
// ("docx" or "pptx"). Every member keeps its name, order, method, times, comment, attributes
// and uncompressed bytes; a text-bearing part with no replaced unit is stored with the bytes it
// was read with. Faults are `Fault`s (package, unsupported, reinsertion); a partly written
// output is left for the caller to remove.
ReinsertResult reinsert_package(const std::string& source_path, const std::string& output_path,
                                std::string_view file_format, TranslationSpool& translations,
                                const ReinsertOptions& options, const Poll& poll);

// The same from (unit id, text) pairs, spooled in a fresh directory under `spool_parent` that is
// removed again before the call returns; for callers that hold the pairs already.
ReinsertResult reinsert_package(const std::string& source_path, const std::string& output_path,
                                std::string_view file_format,
                                const std::vector<std::pair<std::string, std::string>>& translations,
                                const std::string& spool_parent, const ReinsertOptions& options, const Poll& poll);

}  // namespace varnu::office
