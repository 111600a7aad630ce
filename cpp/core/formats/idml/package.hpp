#pragma once
// Writing a translated IDML package: the replacement store that holds the plans of every output
// between the planning pass and the package writes, and the writer that copies the source
// package member by member under its source records, rewriting the stories that have plans.
//
// The store is an SQLite database read as one ordered scan per story. Plans arrive as the units
// do, mostly story by story in rising paragraph order: such plans are gathered in memory into runs
// of one locale and story (a few hundred KiB at most, all runs together) and each run is stored as
// one row, since a row costs SQLite far more than its bytes do. A plan that comes after a higher
// paragraph of its story was stored (out of order, or a repeat) is a row of its own in a second
// table, keyed by (locale, story, paragraph), and it wins over a run's plan for the same
// paragraph, being the later of the two. Plans go in during one transaction, committed once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/formats/idml/story.hpp"
#include "core/io/sink.hpp"
#include "core/zip/archive.hpp"
#include "core/zip/records.hpp"

struct sqlite3;

namespace varnu::idml {

inline constexpr std::uint64_t kCopyBufferBytes = 1048576;
inline constexpr std::uint64_t kMaxMemberBytes = 2147483648ull;
inline constexpr std::uint64_t kMaxStoryBytes = 536870912ull;
inline constexpr std::uint64_t kMaxOutputStoryBytes = 1073741824ull;
inline constexpr std::uint64_t kMaxSpoolBytes = 4294967296ull;
inline constexpr std::uint64_t kMaxZipEntries = 100000;

// A package check failed (sizes against records, bounds): the caller's value error.
class PackageError : public varnu::Error {
 public:
  explicit PackageError(std::string message) : varnu::Error(ErrorCode::Caller, std::move(message)) {}
};

class ReplacementStore {
 public:
  // Creates the database at `path` with its table; Database errors as SQLite gives them.
  explicit ReplacementStore(const std::string& path);
  ~ReplacementStore();
  ReplacementStore(const ReplacementStore&) = delete;
  ReplacementStore& operator=(const ReplacementStore&) = delete;

  // A later plan for the same key replaces the earlier one.
  void put(std::string_view locale, std::string_view story, const Plan& plan);
  // The same row from its stored columns: `range_texts` the stored runs or null for a plain plan.
  void put_row(std::string_view locale, std::string_view story, std::uint64_t paragraph_index,
               std::string_view target_text, const std::string* range_texts);
  void finish();
  void rollback();
  bool has_story(std::string_view locale, std::string_view story);
  // The story's plans in ascending paragraph order, read forward as the rewriter asks for them.
  std::unique_ptr<Plans> plans(std::string_view locale, std::string_view story);
  void close() noexcept;
  bool is_open() const noexcept { return db_ != nullptr; }

 private:
  // The run being gathered for one locale: its story, the highest paragraph stored or gathered
  // for that story (none before the first), and the encoded plans not yet written.
  struct OpenRun {
    std::string locale;
    std::string story;
    std::optional<std::uint64_t> last;
    std::uint64_t first = 0;
    std::string plans;
  };
  void begin();
  OpenRun& run_for(std::string_view locale, std::string_view story);
  void write_run(OpenRun& run);
  void write_runs();
  void put_single(std::string_view locale, std::string_view story, std::uint64_t paragraph_index,
                  std::string_view target_text, const std::string* range_texts);

  sqlite3* db_ = nullptr;
  bool in_transaction_ = false;
  struct Statement;
  std::unique_ptr<Statement> insert_;
  std::unique_ptr<Statement> insert_run_;
  std::unique_ptr<Statement> last_of_story_;
  std::unique_ptr<Statement> probe_;
  std::vector<OpenRun> runs_;
  std::size_t gathered_bytes_ = 0;
};

// The stored form of a plan's runs: a compact JSON array of [style, text] pairs, in order (a
// style may come again), characters outside ASCII as themselves. decode_range_texts refuses
// anything but an array of such pairs.
std::string encode_range_texts(const std::vector<std::pair<std::string, std::string>>& texts);
std::vector<std::pair<std::string, std::string>> decode_range_texts(std::string_view json);

bool is_story_member(std::string_view name) noexcept;

// The source package, open once for every output written from it.
class SourcePackage {
 public:
  explicit SourcePackage(const std::string& path);
  const zip::Directory& directory() const noexcept { return directory_; }
  zip::Archive& archive() noexcept { return archive_; }
  // Whether the member's inflated bytes were found to match its record (by an earlier output).
  bool checked(std::uint64_t index) const { return checked_.at(index); }
  void set_checked(std::uint64_t index) { checked_.at(index) = true; }

 private:
  zip::Archive archive_;
  zip::Directory directory_;
  std::vector<bool> checked_;
};

// Writes the package for `locale` into `sink` (finished on success, aborted on failure).
void write_package(SourcePackage& source, io::Sink& sink, ReplacementStore& store,
                   std::string_view locale, const Poll& poll);

}  // namespace varnu::idml
