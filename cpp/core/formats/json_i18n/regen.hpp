#pragma once
// Regeneration of a resource file: its strings replaced by translations, every other token copied
// from its raw text, the layout written anew. Three streaming passes over the exact reader:
// inspection of the top-level object (with full validation), the copy of the source-locale root
// for cloning, and the rewrite. No pass recurses on the file's nesting: an explicit stack.
//
// Translations are looked up in an on-disk index keyed by the compact JSON array of a string's
// member names (array elements take their array's path) and a locale slot.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/formats/json_i18n/run_file.hpp"
#include "core/formats/json_i18n/writer.hpp"
#include "core/io/sink.hpp"
#include "core/json/stream_reader.hpp"

namespace varnu::json_i18n {

inline constexpr std::int64_t kMaxRegenDepth = 256;
// Most characters of an encoded path (and of its parts), as code points.
inline constexpr std::uint64_t kMaxPathChars = 67108864;

// Appends one member name to an index key under construction ("[" alone for the empty path).
void append_key_component(std::string& key, std::string_view name);

// Translations by (key, slot), on disk beside `file` (whose directory is the caller's): adds are
// held in a bounded batch, each batch sorted by key (a key's last add alone) into a run file, and
// the runs merged once into one file in key order, a later run's add winning. A lookup finds its
// page through the first key of each page, kept in memory (about one key per 4 KiB of file), and
// reads the page through a small fixed cache, so neighbouring paths cost one read.
class ReplacementIndex {
 public:
  ReplacementIndex(const std::string& file, std::size_t slots);
  ~ReplacementIndex();
  ReplacementIndex(const ReplacementIndex&) = delete;
  ReplacementIndex& operator=(const ReplacementIndex&) = delete;

  // Replaces every text of `key` by the present texts, one per slot.
  void add(std::string_view key, const std::vector<std::optional<std::string_view>>& texts);
  // Merges the runs; the first lookup does it too. No add after it.
  void finish();
  // The text stored for (key, slot) into `out`; false when there is none.
  bool lookup(std::string_view key, std::size_t slot, std::string& out);
  // Removes the index's files.
  void close() noexcept;

 private:
  // Writes the held adds in key order, each key's last add alone, to a new run.
  void flush();
  void merge();
  const std::string* page(std::size_t index);

  std::string prefix_;
  std::size_t slots_;
  bool closed_ = false;
  bool finished_ = false;
  struct TextRef {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool present = false;
  };
  struct Held {
    std::size_t key_offset;
    std::size_t key_size;
    std::size_t first_text;  // into texts_, slots_ entries
  };
  static constexpr std::size_t kBatchBytes = std::size_t{8} << 20;
  static constexpr std::size_t kPageBytes = 4096;
  // At most kCachedPages pages of up to kMaxCachedPageBytes are kept; a longer page (a long
  // text) is read for its lookup alone, so the cache stays bounded whatever the texts.
  static constexpr std::size_t kCachedPages = 256;
  static constexpr std::size_t kMaxCachedPageBytes = std::size_t{32} << 10;
  std::string arena_;
  std::vector<Held> held_;
  std::vector<TextRef> texts_;
  std::vector<std::size_t> order_;
  std::vector<std::string> runs_;
  std::string merged_;
  std::vector<std::string> page_keys_;
  std::vector<std::uint64_t> page_offsets_;  // one more than the pages: the end
  struct CachedPage {
    std::size_t index = static_cast<std::size_t>(-1);
    std::string bytes;
  };
  std::vector<CachedPage> cache_;
  std::string long_page_;
  std::unique_ptr<RunReader> reader_;
};

struct RootMember {
  std::string name;
  std::int64_t occurrence = 0;
  bool is_object = false;
};

// The watched top-level members of a file, by root key (the last occurrence of each).
using RootMembers = std::map<std::string, RootMember>;

// The root key of a member name or locale: its canonical language tag, else the name itself.
std::string root_key(const LanguageTags& tags, std::string_view name);

// The first pass: validates the whole file and records the members whose root key is watched.
// NotObjectRoot unless the root is an object.
RootMembers inspect_root(json::ChunkSource& source, const LanguageTags& tags,
                         const std::set<std::string>& watched, const CancelPoll& cancelled);

// The second pass: the value of the `occurrence`-th member whose root key is `key`, compact and
// without replacement, into `spool`. A Caller error with the cloning message when there is none.
void spool_source_root(json::ChunkSource& source, io::Sink& spool, const LanguageTags& tags,
                       const std::string& key, std::int64_t occurrence, const CancelPoll& cancelled);

// How a multilingual root is rewritten.
struct MultilingualPlan {
  std::map<std::string, std::size_t> target_slots;      // target root key to its locale's slot
  std::map<std::string, std::int64_t> rewritten;        // target root key to the occurrence rewritten
  std::set<std::size_t> clone_slots;                    // slots whose member is replaced by a clone
  std::vector<std::pair<std::string, std::size_t>> appended;  // locale (as spelled), slot
  std::string spool_path;                               // the source root's copy
};

// The final pass over a single-locale file: the root with every string looked up under `slot`,
// then the end of input checked and one line feed. `indent` < 0 is the compact layout.
void rewrite_single(json::ChunkSource& source, io::Sink& out, ReplacementIndex& index, std::size_t slot,
                    int indent, const CancelPoll& cancelled);
// The same for a multilingual file.
void rewrite_multilingual(json::ChunkSource& source, io::Sink& out, ReplacementIndex& index,
                          const LanguageTags& tags, const MultilingualPlan& plan, int indent,
                          const CancelPoll& cancelled);

}  // namespace varnu::json_i18n
