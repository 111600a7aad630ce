#pragma once
// The key tree of a nested export while no unit has met a node it does not add at the end: the
// objects in memory (a bounded number of them), each value a record appended to a buffer that
// is sorted by (object, creation number) and written out as a run when it fills; at the end the
// runs are merged into one file with the offset of each object's values. Writing walks the
// objects in pre-order and reads each one's values forward, so the tree is never sorted whole
// and memory does not grow with the document.
//
// A unit whose name may have been seen under its parent (the later unit wins), a value where an
// object is or an object where a value may be, or one object more than the bound, is refused:
// the caller then moves the tree into its database and goes on there, which gives the same rows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/formats/json_i18n/writer.hpp"

namespace varnu::json_i18n {

class KeyTreeRuns {
 public:
  // Run files go into `directory`, which the caller owns and removes.
  KeyTreeRuns(std::string directory, std::size_t locale_count);
  ~KeyTreeRuns();
  KeyTreeRuns(const KeyTreeRuns&) = delete;
  KeyTreeRuns& operator=(const KeyTreeRuns&) = delete;

  // One value at `path` (not empty) with its unit's texts (the stored default, as the database
  // keeps it). False, with nothing changed, when the unit is refused as said above.
  bool add(const std::vector<std::string>& path, std::uint64_t unit, std::string_view source,
           std::optional<std::string_view> legacy, std::optional<std::string_view> stored_default,
           const std::vector<ExportSpool::Target>& targets);
  // Merges the runs; once.
  void finish();
  // The rows in pre-order into `writer` (not finished here); the text for `locale` as the
  // database's queries choose it.
  void write(NestedWriter& writer, std::optional<std::size_t> locale, const CancelPoll& cancelled);

  // A value as stored: `parent` is the index of its object (0: the top level).
  struct Value {
    std::uint32_t parent = 0;
    std::uint64_t number = 0;  // creation number, shared with the objects
    std::uint64_t unit = 0;
    std::string_view name;
    std::string_view source;
    std::optional<std::string_view> legacy;
    std::optional<std::string_view> stored_default;
    std::string_view targets;  // the encoded per-locale entries
  };
  // The target entry of `value` for the locale at `index`.
  static ExportSpool::Target target_of(const Value& value, std::size_t index);

  // For the move into the database, before finish: every object after its parent (index >= 1,
  // with its parent's index, creation number and name), then every value in no set order.
  template <class F>
  void for_each_object(F&& f) const {
    for (std::uint32_t i = 1; i < objects_.size(); ++i) f(i, objects_[i].parent, objects_[i].number, objects_[i].name);
  }
  void for_each_value(const std::function<void(const Value&)>& f);
  std::uint64_t last_number() const noexcept { return numbers_; }

 private:
  struct Object {
    std::uint32_t parent;
    std::uint64_t number;
    std::string name;
    std::vector<std::uint32_t> children;  // objects, in creation order
  };
  struct Entry {
    std::uint32_t parent;
    std::uint64_t number;
    std::size_t offset;
  };
  struct Group {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
  };

  static constexpr std::size_t kMaxObjects = std::size_t{1} << 16;
  static constexpr std::size_t kRunBytes = std::size_t{8} << 20;
  static constexpr std::uint64_t kFilterBlocks = std::uint64_t{1} << 17;  // 64 bytes each

  std::uint64_t filter_hash(std::uint32_t parent, std::string_view name) const;
  bool filter_may_hold(std::uint64_t hash) const;
  void filter_add(std::uint64_t hash);
  std::optional<std::uint32_t> child_object(std::uint32_t parent, std::string_view name);
  void spill();
  void write_sorted(io::Sink& sink, std::vector<Group>* groups);
  void merge_runs();

  std::string directory_;
  std::size_t locale_count_;
  std::uint64_t numbers_ = 0;
  std::vector<Object> objects_;
  std::unordered_map<std::string, std::uint32_t> object_index_;
  std::string probe_;
  std::vector<std::uint64_t> filter_;
  std::string buffer_;
  std::vector<Entry> entries_;
  std::vector<std::string> runs_;
  std::string merged_;
  std::vector<Group> groups_;
  bool finished_ = false;
};

}  // namespace varnu::json_i18n
