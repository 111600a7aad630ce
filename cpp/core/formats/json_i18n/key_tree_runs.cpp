/*
 * Builds a tree of nested keys from paths added one at a time and writes it depth first, keeping
 * the values on disk when they outgrow memory. Objects stay in memory; values become byte records
 * in a buffer that is spilled as sorted runs and merged by finish() into one file, where each
 * object's values lie together. Objects and values draw numbers from one counter, and write()
 * compares these to restore the order of first appearance. add() refuses a path that might clash
 * with an earlier one, and changes nothing when it does.
 */
#include "core/formats/json_i18n/key_tree_runs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <utility>

#include "core/formats/json_i18n/run_file.hpp"

namespace varnu::json_i18n {

namespace {

// A value record: its size, parent object, creation number and unit, then the name, the source,
// the plain target and the stored default (each optional one a flag first), then one entry per
// locale (0 none, 1 a target without text, 2 a target and its text). Lengths are 8 bytes.

KeyTreeRuns::Value parse(std::string_view record) {
  // The fields must be read in the order add() writes them. The texts are views into the record,
  // so the Value is good only while those bytes stay unchanged.
  KeyTreeRuns::Value v;
  std::string_view in = record.substr(8);
  v.parent = get_raw<std::uint32_t>(in);
  v.number = get_raw<std::uint64_t>(in);
  v.unit = get_raw<std::uint64_t>(in);
  v.name = get_text(in);
  v.source = get_text(in);
  v.legacy = get_optional(in);
  v.stored_default = get_optional(in);
  v.targets = in;
  return v;
}

// The order of values in a run: by object, then by first appearance.
std::pair<std::uint32_t, std::uint64_t> order_of(std::string_view record) {
  std::string_view in = record.substr(8);
  const auto parent = get_raw<std::uint32_t>(in);
  return {parent, get_raw<std::uint64_t>(in)};
}

}  // namespace

KeyTreeRuns::KeyTreeRuns(std::string directory, std::size_t locale_count)
    : directory_(std::move(directory)), locale_count_(locale_count) {
  // Object 0 is the root, with no name and number 0; every path starts from it.
  objects_.push_back(Object{0, 0, {}, {}});
}

KeyTreeRuns::~KeyTreeRuns() {
  for (const std::string& run : runs_) ::unlink(run.c_str());
  if (!merged_.empty()) ::unlink(merged_.c_str());
}

// The parent is mixed in so that one name under two objects gives two different hashes.
std::uint64_t KeyTreeRuns::filter_hash(std::uint32_t parent, std::string_view name) const {
  return mix_bits(std::hash<std::string_view>{}(name) ^ (static_cast<std::uint64_t>(parent) * 0x9E3779B97F4A7C15ull));
}

// A blocked filter: the block from the hash's low bits, seven bits of its 512 from the rest, so
// one probe touches one cache line.
bool KeyTreeRuns::filter_may_hold(std::uint64_t hash) const {
  if (filter_.empty()) return false;
  const std::uint64_t* block = filter_.data() + (hash & (kFilterBlocks - 1)) * 8;
  std::uint64_t bits = mix_bits(hash);
  for (int k = 0; k < 7; ++k, bits >>= 9) {
    // Each probe takes nine bits, seven probes 63 of the 64. A value of 200 means word 3, bit 8,
    // as 200 = 3 * 64 + 8.
    const unsigned bit = static_cast<unsigned>(bits & 511);
    if (((block[bit >> 6] >> (bit & 63)) & 1) == 0) return false;
  }
  return true;
}

void KeyTreeRuns::filter_add(std::uint64_t hash) {
  // Allocated with the first value; until then an empty filter means that no value exists.
  if (filter_.empty()) filter_.assign(kFilterBlocks * 8, 0);
  std::uint64_t* block = filter_.data() + (hash & (kFilterBlocks - 1)) * 8;
  std::uint64_t bits = mix_bits(hash);
  for (int k = 0; k < 7; ++k, bits >>= 9) {
    const unsigned bit = static_cast<unsigned>(bits & 511);
    block[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
}

// The index key is the parent's four raw bytes followed by the name. The fixed width keeps the two
// parts from running into each other.
std::optional<std::uint32_t> KeyTreeRuns::child_object(std::uint32_t parent, std::string_view name) {
  probe_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
  probe_.append(name);
  const auto found = object_index_.find(probe_);
  if (found == object_index_.end()) return std::nullopt;
  return found->second;
}

// Returns false when the path cannot be taken: its name may already be a value, it is an object,
// or there would be too many objects. All these tests come before the first change, so a refused
// path leaves the tree as it was.
bool KeyTreeRuns::add(const std::vector<std::string>& path, std::uint64_t unit, std::string_view source,
                      std::optional<std::string_view> legacy, std::optional<std::string_view> stored_default,
                      const std::vector<ExportSpool::Target>& targets) {
  if (path.empty()) return true;  // no node, as the database road makes none
  if (finished_) throw varnu::Error(varnu::ErrorCode::State, "JSON i18n export spool is finished");
  // The objects that exist already; the first name past them is the one that may clash.
  std::uint32_t parent = 0;
  std::size_t depth = 0;
  while (depth + 1 < path.size()) {
    const auto child = child_object(parent, path[depth]);
    if (!child) break;
    parent = *child;
    ++depth;
  }
  // path[depth] is the leaf itself or the first missing object. Either way a value of that name
  // under this parent is a clash; a chance hit in the filter is refused as well.
  const std::uint64_t first_hash = filter_hash(parent, path[depth]);
  if (filter_may_hold(first_hash)) return false;  // a value there, maybe
  if (depth + 1 == path.size() && child_object(parent, path[depth])) return false;  // an object there
  // With "a" known, the path a, b, c stops at depth 1 and needs 3 - 1 - 1 = 1 new object.
  if (objects_.size() + (path.size() - 1 - depth) > kMaxObjects) return false;
  // Past the first new name everything is new.
  const bool created = depth + 1 < path.size();
  for (; depth + 1 < path.size(); ++depth) {
    const auto index = static_cast<std::uint32_t>(objects_.size());
    objects_.push_back(Object{parent, ++numbers_, path[depth], {}});
    objects_[parent].children.push_back(index);
    probe_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
    probe_.append(path[depth]);
    object_index_.emplace(probe_, index);
    parent = index;
  }
  // The filter holds values only. If objects were created the leaf has a new parent, so its hash
  // has to be computed again.
  filter_add(created ? filter_hash(parent, path[depth]) : first_hash);
  const std::uint64_t number = ++numbers_;
  entries_.push_back(Entry{parent, number, buffer_.size()});
  // Kept as an offset, not a pointer, because the buffer may move as it grows. The zero written
  // next holds the place of the size, filled in once the record is complete.
  const std::size_t at = buffer_.size();
  put_raw<std::uint64_t>(buffer_, 0);
  put_raw<std::uint32_t>(buffer_, parent);
  put_raw<std::uint64_t>(buffer_, number);
  put_raw<std::uint64_t>(buffer_, unit);
  put_text(buffer_, path.back());
  put_text(buffer_, source);
  put_optional(buffer_, legacy);
  put_optional(buffer_, stored_default);
  // Exactly locale_count_ entries are written even if targets is shorter, because target_of steps
  // through them without an end check.
  for (std::size_t i = 0; i < locale_count_; ++i) {
    const ExportSpool::Target t = i < targets.size() ? targets[i] : ExportSpool::Target{};
    if (!t.present) {
      buffer_.push_back('\0');
    } else if (!t.text) {
      buffer_.push_back('\1');
    } else {
      buffer_.push_back('\2');
      put_text(buffer_, *t.text);
    }
  }
  const std::uint64_t size = buffer_.size() - at;
  std::memcpy(buffer_.data() + at, &size, sizeof size);
  if (buffer_.size() >= kRunBytes) spill();
  return true;
}

// Entries vary in length, so the earlier ones are read to get past them. The index must be below
// the locale count; write() checks that.
ExportSpool::Target KeyTreeRuns::target_of(const Value& value, std::size_t index) {
  std::string_view in = value.targets;
  for (std::size_t i = 0;; ++i) {
    const char state = in.front();
    in.remove_prefix(1);
    std::optional<std::string_view> text;
    if (state == '\2') text = get_text(in);
    if (i == index) return ExportSpool::Target{state != '\0', text};
  }
}

// Sorting by parent, then number, puts each object's values side by side, so a start offset and a
// count are enough to find them. Groups are passed only for the final file, as offsets within a
// run mean nothing there.
void KeyTreeRuns::write_sorted(io::Sink& sink, std::vector<Group>* groups) {
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.parent != b.parent ? a.parent < b.parent : a.number < b.number;
  });
  std::uint64_t offset = 0;
  for (const Entry& e : entries_) {
    const std::string_view record(buffer_.data() + e.offset, record_size(buffer_.data() + e.offset));
    if (groups != nullptr) {
      Group& g = (*groups)[e.parent];
      if (g.count++ == 0) g.offset = offset;
    }
    sink.write(record);
    offset += record.size();
  }
  sink.finish();
  entries_.clear();
  buffer_.clear();
}

void KeyTreeRuns::spill() {
  // The name is recorded before the file is opened, so the destructor also unlinks a run whose
  // writing failed.
  runs_.push_back(directory_ + "/tree-run-" + std::to_string(runs_.size()));
  io::FdSink sink = io::FdSink::open(runs_.back());
  write_sorted(sink, nullptr);
}

void KeyTreeRuns::merge_runs() {
  merged_ = directory_ + "/tree";
  io::FdSink sink = io::FdSink::open(merged_);
  groups_.assign(objects_.size(), Group{});
  // Everything still fits in memory, so the buffer is written straight to the final file.
  if (runs_.empty()) return write_sorted(sink, &groups_);
  spill();
  // One reader per run, the smallest (object, number) first.
  struct Cursor {
    std::unique_ptr<RunReader> reader;
    std::uint64_t offset = 0;
    std::string record;
  };
  std::vector<Cursor> cursors(runs_.size());
  using Head = std::pair<std::pair<std::uint32_t, std::uint64_t>, std::size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    cursors[i].reader = std::make_unique<RunReader>(runs_[i], std::size_t{1} << 16);
    if (cursors[i].reader->record_at(0, cursors[i].record)) heads.push({order_of(cursors[i].record), i});
  }
  std::uint64_t offset = 0;
  while (!heads.empty()) {
    // Copied out, since pop() destroys the top element. Numbers are unique, so two runs never tie.
    const auto [order, i] = heads.top();
    heads.pop();
    Cursor& c = cursors[i];
    Group& g = groups_[order.first];
    if (g.count++ == 0) g.offset = offset;
    sink.write(c.record);
    offset += c.record.size();
    // Both offsets must advance before record_at replaces the record whose size they use.
    c.offset += c.record.size();
    if (c.reader->record_at(c.offset, c.record)) heads.push({order_of(c.record), i});
  }
  sink.finish();
  for (const std::string& run : runs_) ::unlink(run.c_str());
  runs_.clear();
}

// Repeated calls do nothing. The filter and the object index serve only add(), which throws from
// now on, so their memory is released.
void KeyTreeRuns::finish() {
  if (finished_) return;
  merge_runs();
  finished_ = true;
  filter_.clear();
  filter_.shrink_to_fit();
  object_index_.clear();
}

// For use before finish(), which empties both the runs and the buffer. Values come run by run, not
// in tree order, and one read from a run is valid only during its callback, as the record is
// reused.
void KeyTreeRuns::for_each_value(const std::function<void(const Value&)>& f) {
  std::string record;
  for (const std::string& run : runs_) {
    RunReader reader(run, std::size_t{1} << 18);
    for (std::uint64_t offset = 0; reader.record_at(offset, record); offset += record.size()) f(parse(record));
  }
  for (const Entry& e : entries_) {
    f(parse(std::string_view(buffer_.data() + e.offset, record_size(buffer_.data() + e.offset))));
  }
}

// Only reads the merged file, so it can be called again for another locale.
void KeyTreeRuns::write(NestedWriter& writer, std::optional<std::size_t> locale, const CancelPoll& cancelled) {
  finish();
  if (locale && *locale >= locale_count_) {
    throw varnu::Error(varnu::ErrorCode::Caller, "JSON i18n export spool has no such target locale");
  }
  RunReader reader(merged_, std::size_t{1} << 18);
  // One frame per open object: its next object child and its next value.
  struct Frame {
    std::uint32_t object;
    std::size_t child = 0;
    std::uint64_t offset = 0;
    std::uint64_t left = 0;
    std::string record;
    bool has_value = false;
  };
  std::vector<Frame> frames;
  frames.reserve(objects_.size() < 258 ? objects_.size() + 1 : 258);
  const auto open = [&](std::uint32_t object) {
    frames.emplace_back();
    Frame& f = frames.back();
    f.object = object;
    f.offset = groups_[object].offset;
    f.left = groups_[object].count;
  };
  const auto load = [&](Frame& f) {
    // Loads one value ahead, so that its number can be compared with that of the next child
    // object.
    f.has_value = f.left > 0 && reader.record_at(f.offset, f.record);
    if (f.has_value) {
      --f.left;
      f.offset += f.record.size();
    }
  };
  open(0);
  load(frames.back());
  while (!frames.empty()) {
    Frame& f = frames.back();
    const Object& o = objects_[f.object];
    const bool has_child = f.child < o.children.size();
    if (!has_child && !f.has_value) {
      frames.pop_back();
      continue;
    }
    io::poll(cancelled);
    const auto depth = static_cast<std::int64_t>(frames.size());
    const Value v = f.has_value ? parse(f.record) : Value{};
    // The lower number goes first. Adding a.x, b, a.y, c.d numbers them a 1, x 2, b 3, y 4, c 5, d
    // 6, and the rows come out as a, x, y, b, c, d.
    if (has_child && (!f.has_value || objects_[o.children[f.child]].number < v.number)) {
      const std::uint32_t child = o.children[f.child++];
      writer.row(depth, objects_[child].name, kBranchNode, nullptr);
      // This may move the frames, so f must not be used afterwards.
      open(child);
      load(frames.back());
      continue;
    }
    std::string_view text;
    if (!locale) {
      // An empty stored default still hides legacy: "" with legacy "Hi" gives the source text.
      const auto chosen = v.stored_default ? v.stored_default : v.legacy;
      text = chosen && !chosen->empty() ? *chosen : v.source;
    } else {
      const ExportSpool::Target t = target_of(v, *locale);
      // Legacy stands in only for an absent target. One that is present but has no text, or an
      // empty one, falls back to the source.
      const auto chosen = t.present ? t.text : v.legacy;
      text = chosen && !chosen->empty() ? *chosen : v.source;
    }
    // The name and text point into f.record, so the row must be written before load() overwrites
    // it.
    writer.row(depth, v.name, kValueNode, &text);
    load(f);
  }
}

}  // namespace varnu::json_i18n
