/*
 * Copies JSON from a streaming reader to a sink token by token, swaps in texts found under a
 * string's member path, and builds the sorted on-disk index those texts come from. Adds fill
 * memory batches, flush turns a batch into a sorted run, finish merges the runs, and lookup then
 * searches the merged pages. The rewrite functions drive Copier, whose path must match the keys
 * given to add byte for byte. Repeated root members are told apart by an occurrence number,
 * starting at 1 and counted per root key in every pass. Copiers sharing an output each buffer on
 * their own, so one must be flushed before another writes.
 */
#include "core/formats/json_i18n/regen.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <utility>

#include "core/text/escape.hpp"

namespace varnu::json_i18n {

namespace {

constexpr const char* kNesting = "JSON nesting exceeds the 256-level safety limit";
constexpr const char* kCloneSource = "Multilingual JSON source root is unavailable for target cloning";
constexpr const char* kTopSeparator = "Expected ',' or '}' in top-level JSON object";
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;

// A sink that keeps nothing: a value read only to be dropped.
class DiscardSink final : public io::Sink {
 public:
  void write(std::string_view) override {}
  void finish() override {}
  void abort() noexcept override {}
};

// The decoded text of a member name's raw string; the host decoder judges what this one cannot.
std::string decode_name(const std::string& raw) {
  // Names are compared and indexed in decoded form, so a name written with escapes and the same
  // name written plainly give one key.
  std::string name;
  if (!decode_string(raw, name)) throw UndecodableString(raw);
  return name;
}

// Copies values from a reader to a sink, laid out anew; strings replaced where the index holds a
// text for their path. The path is kept as the index key under construction.
class Copier {
 public:
  Copier(json::StreamReader& reader, io::Sink& sink, ReplacementIndex* index, std::size_t slot,
         bool apply, int indent, const CancelPoll& cancelled)
      : reader_(reader), sink_(sink), index_(index), slot_(slot), apply_(apply), indent_(indent),
        cancelled_(cancelled) {
    // The key starts as a lone bracket, so paths are relative to the value being copied: below a
    // locale's root member the locale name is not part of the key.
    key_ = "[";
  }
  ~Copier() = default;

  // The value at the reader, written at `depth`.
  void value(std::int64_t depth);
  void flush() {
    if (!buffer_.empty()) sink_.write(buffer_);
    buffer_.clear();
  }
  std::string& buffer() { return buffer_; }

  void line_break(std::int64_t depth) {
    // A negative indent is the compact layout: no line breaks here and no space after a colon.
    // With indent 2 and depth 3 this appends a line feed and six spaces.
    if (indent_ < 0) return;
    buffer_.push_back('\n');
    buffer_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent_), ' ');
  }
  void item_prefix(bool wrote, std::int64_t depth) {
    if (wrote) buffer_.push_back(',');
    line_break(depth);
  }
  void name_separator() { buffer_.append(indent_ < 0 ? ":" : ": "); }

 private:
  struct Frame {
    bool object;
    // Turns true when the comma after the first item has been read, so the first item is written
    // without a comma before it.
    bool wrote;
    std::int64_t depth;
    // Length of key_ when the container opened; cutting key_ back to it drops whatever a member's
    // name or nested value appended.
    std::size_t key_size;
  };
  void poll() {
    io::poll(cancelled_);
  }
  void scalar();
  void raw(std::string_view text) {
    // A text above 64 KiB goes straight to the sink instead of being copied into the buffer. The
    // flush must come first, or earlier bytes would land after it.
    if (text.size() > kFlushBytes) {
      flush();
      sink_.write(text);
      return;
    }
    buffer_.append(text);
    if (buffer_.size() >= kFlushBytes) flush();
  }

  json::StreamReader& reader_;
  io::Sink& sink_;
  // Null where apply_ is false; scalar touches it under apply_ alone.
  ReplacementIndex* index_;
  std::size_t slot_;
  bool apply_;
  int indent_;
  const CancelPoll& cancelled_;
  std::string buffer_;
  // Kept without its closing bracket, so a component can be appended, and removed again by a
  // resize.
  std::string key_;
  std::string lookup_key_;
  std::string found_;
  std::vector<Frame> frames_;
};

void Copier::scalar() {
  const std::string text = reader_.read_raw_value();
  // Numbers, literals and containers are never looked up; the leading quote of the raw text is
  // what marks a string.
  if (apply_ && !text.empty() && text.front() == '"') {
    // The open key is closed in a copy, leaving key_ ready for the next component. For
    // {"a":{"b":["x","y"]}} both x and y are looked up as ["a","b"], so elements of one array get
    // the same text.
    lookup_key_.assign(key_);
    lookup_key_.push_back(']');
    if (index_->lookup(lookup_key_, slot_, found_)) {
      write_json_string(sink_, found_, buffer_);
      if (buffer_.size() >= kFlushBytes) flush();
      return;
    }
  }
  raw(text);
}

// Alternates between reading one value and deciding what follows it, with frames_ in place of
// recursion. The buffer is empty on return, so the caller may let another copier write to the same
// sink next.
void Copier::value(std::int64_t depth) {
  frames_.clear();
  const std::size_t base_key = key_.size();
  for (;;) {
    // A value at `depth`.
    poll();
    // Scalars count as a level too. Starting from depth 0, a value at depth 256 passes and one at
    // depth 257 fails, before any of it is read.
    if (depth > kMaxRegenDepth) reader_.fail(kNesting);
    reader_.skip_whitespace();
    const std::optional<char32_t> c = reader_.peek();
    // Tells the loop below whether a whole value has just ended, so that a comma or closing
    // bracket must follow, or a non-empty container has just opened, so that its first item comes
    // next.
    bool closed_here = true;
    if (c && (*c == '{' || *c == '[')) {
      const bool object = *c == '{';
      reader_.take();
      buffer_.push_back(object ? '{' : '[');
      reader_.skip_whitespace();
      const std::optional<char32_t> next = reader_.peek();
      // An empty container is closed on the spot, which keeps it as {} or [] without a line break
      // and means that every pushed frame has an item to read.
      if (next && *next == (object ? U'}' : U']')) {
        reader_.take();
        buffer_.push_back(object ? '}' : ']');
      } else {
        frames_.push_back({object, false, depth, key_.size()});
        closed_here = false;
      }
    } else {
      scalar();
    }
    // After a value: close containers until one has a further item, or the walk is over.
    for (;;) {
      // No open container is left, so the value that was asked for is complete. The key returns to
      // its starting length and the copier can be used for another value.
      if (frames_.empty()) {
        key_.resize(base_key);
        flush();
        return;
      }
      Frame& frame = frames_.back();
      if (closed_here) {
        reader_.skip_whitespace();
        const char32_t d = reader_.take();
        if (d == (frame.object ? U'}' : U']')) {
          line_break(frame.depth);
          buffer_.push_back(frame.object ? '}' : ']');
          key_.resize(frame.key_size);
          frames_.pop_back();
          // The container just closed is itself a finished value of its parent, so the parent's
          // separator is checked next with closed_here still true.
          continue;
        }
        if (d != ',') reader_.fail(frame.object ? "Expected ',' or '}' in JSON object" : "Expected ',' or ']' in JSON array");
        reader_.skip_whitespace();
        frame.wrote = true;
      }
      // The next item of the innermost open container.
      if (frame.object) {
        poll();
        reader_.skip_whitespace();
        const std::optional<char32_t> q = reader_.peek();
        // Also catches a comma directly followed by a closing brace.
        if (!q || *q != '"') reader_.fail("Expected a JSON object member name");
        const std::string name_raw = reader_.read_raw_value();
        const std::string name = decode_name(name_raw);
        reader_.expect(':');
        item_prefix(frame.wrote, frame.depth + 1);
        // The name goes out in its raw spelling; the decoded form serves the key alone.
        raw(name_raw);
        name_separator();
        // Cuts off the previous sibling's name before appending this one: after a in {"a":1,"b":2}
        // the key returns to its opening bracket and then takes "b".
        key_.resize(frame.key_size);
        append_key_component(key_, name);
      } else {
        item_prefix(frame.wrote, frame.depth + 1);
      }
      depth = frame.depth + 1;
      break;
    }
  }
}

// Reads the top-level member name at the reader (the reader's own errors when there is none).
std::pair<std::string, std::string> member_name(json::StreamReader& reader) {
  reader.check_member_name();
  std::string raw = reader.read_raw_value();
  std::string name = decode_name(raw);
  return {std::move(raw), std::move(name)};
}

// Called after each top-level value. On a comma it moves on to the next member name; on the
// closing brace it ends the caller's loop.
void top_separator(json::StreamReader& reader, bool& more) {
  reader.skip_whitespace();
  const char32_t c = reader.take();
  if (c == '}') {
    more = false;
  } else if (c == ',') {
    reader.skip_whitespace();
  } else {
    reader.fail(kTopSeparator);
  }
}

}  // namespace

void append_key_component(std::string& key, std::string_view name) {
  // A size above 1 means that something follows the opening bracket, so a comma is due: ["a"
  // becomes ["a","b".
  if (key.size() > 1) key.push_back(',');
  escape::append_json_string(key, name);
}

std::string root_key(const LanguageTags& tags, std::string_view name) {
  std::string tag = tags.normalize_utf8(name);
  // A name that yields no tag is its own key, so it matches by exact spelling, while different
  // spellings of one tag share a key.
  return tag.empty() ? std::string(name) : tag;
}

// ---- index ----

namespace {

// A record: its size, the key's size and bytes, then per slot a presence byte and, when present,
// the text's size and bytes. Sizes are 8 bytes.
std::string_view record_key(std::string_view record) {
  record.remove_prefix(8);
  return get_text(record);
}

}  // namespace

ReplacementIndex::ReplacementIndex(const std::string& file, std::size_t slots) : prefix_(file), slots_(slots) {
  // The file is made now, so a directory that cannot take it fails here and not mid-run.
  io::FdSink::open(prefix_ + ".sorted").finish();
  merged_ = prefix_ + ".sorted";
}

ReplacementIndex::~ReplacementIndex() { close(); }

// May be called repeatedly, and the destructor relies on that. Runs still listed here are those no
// merge has removed, so an index dropped before finish leaves none of them behind.
void ReplacementIndex::close() noexcept {
  if (closed_) return;
  closed_ = true;
  reader_.reset();
  for (const std::string& run : runs_) ::unlink(run.c_str());
  ::unlink(merged_.c_str());
  runs_.clear();
  page_keys_.clear();
  cache_.clear();
}

void ReplacementIndex::add(std::string_view key, const std::vector<std::optional<std::string_view>>& texts) {
  if (closed_) throw varnu::Error(varnu::ErrorCode::State, "JSON replacement index is closed");
  if (finished_) throw varnu::Error(varnu::ErrorCode::State, "JSON replacement index is finished");
  // Offsets are stored rather than views, because arena_ may reallocate as later keys and texts
  // are appended.
  held_.push_back({arena_.size(), key.size(), texts_.size()});
  arena_.append(key);
  for (std::size_t slot = 0; slot < slots_; ++slot) {
    TextRef ref;
    // Slots beyond the given texts are stored as absent, and texts beyond slots_ are ignored. An
    // empty text is still present, so a lookup finds it and replaces the string with an empty one.
    if (slot < texts.size() && texts[slot]) {
      ref = {arena_.size(), texts[slot]->size(), true};
      arena_.append(*texts[slot]);
    }
    texts_.push_back(ref);
  }
  if (arena_.size() >= kBatchBytes) flush();
}

void ReplacementIndex::flush() {
  if (held_.empty()) return;
  const auto key_of = [&](std::size_t i) {
    return std::string_view(arena_).substr(held_[i].key_offset, held_[i].key_size);
  };
  order_.resize(held_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // Byte order is the index's order; among equal keys the adds keep their order.
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
  runs_.push_back(prefix_ + ".run" + std::to_string(runs_.size()));
  io::FdSink sink = io::FdSink::open(runs_.back());
  std::string record;
  for (std::size_t n = 0; n < order_.size(); ++n) {
    // The stable sort puts the latest add of a key last in its group, so skipping while the next
    // key is equal leaves just that one.
    const std::string_view key = key_of(order_[n]);
    // Every add replaces all texts of its key, so only a key's last add counts.
    if (n + 1 < order_.size() && key_of(order_[n + 1]) == key) continue;
    const TextRef* refs = texts_.data() + held_[order_[n]].first_text;
    record.clear();
    // Placeholder for the record's size, filled in below once the length is known. The size counts
    // these 8 bytes, so offset plus size is the start of the next record.
    put_raw<std::uint64_t>(record, 0);
    put_text(record, key);
    for (std::size_t slot = 0; slot < slots_; ++slot) {
      const TextRef& r = refs[slot];
      put_optional(record, r.present ? std::optional<std::string_view>(std::string_view(arena_).substr(r.offset, r.size))
                                     : std::nullopt);
    }
    const std::uint64_t size = record.size();
    std::memcpy(record.data(), &size, sizeof size);
    sink.write(record);
  }
  sink.finish();
  arena_.clear();
  held_.clear();
  texts_.clear();
  order_.clear();
}

void ReplacementIndex::merge() {
  struct Cursor {
    std::unique_ptr<RunReader> reader;
    std::uint64_t offset = 0;
    std::string record;
  };
  std::vector<Cursor> cursors(runs_.size());
  // The smallest key first; among equal keys the earlier run first, so the last one taken wins.
  const auto later = [&](std::size_t a, std::size_t b) {
    const std::string_view ka = record_key(cursors[a].record);
    const std::string_view kb = record_key(cursors[b].record);
    // The priority queue puts its greatest element on top, so the comparison is reversed to bring
    // up the smallest key and, on a tie, the lowest run number.
    return ka != kb ? ka > kb : a > b;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    cursors[i].reader = std::make_unique<RunReader>(runs_[i], std::size_t{1} << 16);
    if (cursors[i].reader->record_at(0, cursors[i].record)) heads.push(i);
  }
  io::FdSink sink = io::FdSink::open(merged_);
  std::uint64_t offset = 0;
  std::uint64_t page_bytes = 0;
  std::vector<std::size_t> taken;
  while (!heads.empty()) {
    // Collects the head of every run holding the smallest key. If runs 0 and 2 both hold it, taken
    // is 0 then 2 and run 2's record is written. A run holds a key once, so one record per run is
    // enough.
    taken.clear();
    taken.push_back(heads.top());
    heads.pop();
    while (!heads.empty() && record_key(cursors[heads.top()].record) == record_key(cursors[taken[0]].record)) {
      taken.push_back(heads.top());
      heads.pop();
    }
    const std::string& winner = cursors[taken.back()].record;
    // A page starts at a record boundary and ends with the record that brings it to 4096 bytes or
    // more. Records of 3000, 2000 and 100 bytes give one page of 5000 bytes and a next page
    // starting at offset 5000.
    if (page_bytes == 0) {
      page_keys_.emplace_back(record_key(winner));
      page_offsets_.push_back(offset);
    }
    sink.write(winner);
    offset += winner.size();
    page_bytes += winner.size();
    if (page_bytes >= kPageBytes) page_bytes = 0;
    // The losing runs advance as well, which drops their older records. The heap orders runs by
    // their current record, so a record may be replaced only while its run is out of the heap;
    // this also overwrites winner, which must be written before.
    for (const std::size_t i : taken) {
      Cursor& c = cursors[i];
      c.offset += c.record.size();
      if (c.reader->record_at(c.offset, c.record)) heads.push(i);
    }
  }
  // The end offset lets the last page's size be computed like the others. With no adds it is the
  // sole entry, page_keys_ stays empty, and every lookup misses.
  page_offsets_.push_back(offset);
  sink.finish();
  cursors.clear();
  for (const std::string& run : runs_) ::unlink(run.c_str());
  runs_.clear();
}

void ReplacementIndex::finish() {
  if (closed_) throw varnu::Error(varnu::ErrorCode::State, "JSON replacement index is closed");
  if (finished_) return;
  flush();
  merge();
  finished_ = true;
  cache_.resize(kCachedPages);
  reader_ = std::make_unique<RunReader>(merged_, std::size_t{1} << 16);
}

// The returned pointer holds until a later call reuses the same slot or long_page_, so the caller
// must be done with it before asking for another page.
const std::string* ReplacementIndex::page(std::size_t index) {
  const std::uint64_t from = page_offsets_[index];
  const std::uint64_t size = page_offsets_[index + 1] - from;
  const auto read = [&](std::string& into) {
    into.clear();
    if (!reader_->read(from, size, into)) {
      throw varnu::Error(varnu::ErrorCode::Os, "the replacement index is truncated");
    }
  };
  if (size > kMaxCachedPageBytes) {
    read(long_page_);
    return &long_page_;
  }
  // Each page has one possible slot: pages 3 and 259 share slot 3 and evict each other.
  CachedPage& slot = cache_[index % kCachedPages];
  if (slot.index != index) {
    // Marked empty before the read, so a read that throws cannot leave partial bytes labelled as a
    // valid page.
    slot.index = static_cast<std::size_t>(-1);
    read(slot.bytes);
    slot.index = index;
  }
  return &slot.bytes;
}

bool ReplacementIndex::lookup(std::string_view key, std::size_t slot, std::string& out) {
  if (closed_) throw varnu::Error(varnu::ErrorCode::State, "JSON replacement index is closed");
  finish();
  // Finds the first page whose first key is greater than the key; the page before it is the one
  // page that can hold it. With first keys ["a"] and ["m"], the key ["k"] leads to the first page,
  // and a key below ["a"] is in none.
  const auto after = std::upper_bound(page_keys_.begin(), page_keys_.end(), key,
                                      [](std::string_view k, const std::string& first) { return k < first; });
  if (after == page_keys_.begin() || slot >= slots_) return false;
  std::string_view in(*page(static_cast<std::size_t>(after - page_keys_.begin()) - 1));
  while (!in.empty()) {
    std::string_view record = in.substr(0, static_cast<std::size_t>(record_size(in.data())));
    in.remove_prefix(record.size());
    record.remove_prefix(8);
    const std::string_view found = get_text(record);
    if (found < key) continue;
    // Records are in key order, so a greater key proves that the wanted one is absent.
    if (found != key) return false;
    // Texts have varying lengths, so the earlier slots are decoded to reach the wanted one. The
    // loop has no bound of its own and depends on the slot check above. When the text is absent,
    // out is left as it was.
    for (std::size_t s = 0;; ++s) {
      const std::optional<std::string_view> text = get_optional(record);
      if (s < slot) continue;
      if (text) out.assign(*text);
      return text.has_value();
    }
  }
  return false;
}

// ---- passes ----

RootMembers inspect_root(json::ChunkSource& source, const LanguageTags& tags,
                         const std::set<std::string>& watched, const CancelPoll& cancelled) {
  json::StreamReader reader(source);
  reader.skip_whitespace();
  const std::optional<char32_t> first = reader.peek();
  if (!first || *first != '{') throw NotObjectRoot();
  reader.take();
  reader.skip_whitespace();
  RootMembers members;
  std::map<std::string, std::int64_t> counts;
  const std::optional<char32_t> next = reader.peek();
  if (next && *next == '}') {
    reader.take();
  } else {
    bool more = true;
    while (more) {
      io::poll(cancelled);
      auto [raw, name] = member_name(reader);
      reader.expect(':');
      reader.skip_whitespace();
      std::string key = root_key(tags, name);
      if (watched.count(key) != 0) {
        const std::optional<char32_t> v = reader.peek();
        // Counts per root key, not per spelling, and the assignment below replaces the earlier
        // entry. With "en" watched and present twice, the result is the second one's name and
        // occurrence 2.
        const std::int64_t n = ++counts[key];
        members[key] = RootMember{std::move(name), n, v && *v == '{'};
      }
      // Values of unwatched members are read through too, since this pass has to check the whole
      // file.
      reader.skip_value();
      top_separator(reader, more);
    }
  }
  reader.ensure_finished();
  return members;
}

void spool_source_root(json::ChunkSource& source, io::Sink& spool, const LanguageTags& tags,
                       const std::string& key, std::int64_t occurrence, const CancelPoll& cancelled) {
  json::StreamReader reader(source);
  reader.expect('{');
  reader.skip_whitespace();
  const std::optional<char32_t> next = reader.peek();
  if (next && *next == '}') throw varnu::Error(varnu::ErrorCode::Caller, kCloneSource);
  std::int64_t count = 0;
  bool more = true;
  while (more) {
    io::poll(cancelled);
    auto [raw, name] = member_name(reader);
    reader.expect(':');
    // The count rises for matching members alone, because the second condition runs only when the
    // first holds.
    if (root_key(tags, name) == key && ++count == occurrence) {
      Copier copier(reader, spool, nullptr, 0, false, -1, cancelled);
      copier.value(0);
      spool.finish();
      // Returns without reading the rest of the file, so errors after the copied value do not show
      // in this pass.
      return;
    }
    reader.skip_value();
    top_separator(reader, more);
  }
  throw varnu::Error(varnu::ErrorCode::Caller, kCloneSource);
}

void rewrite_single(json::ChunkSource& source, io::Sink& out, ReplacementIndex& index, std::size_t slot,
                    int indent, const CancelPoll& cancelled) {
  json::StreamReader reader(source);
  Copier copier(reader, out, &index, slot, true, indent, cancelled);
  copier.value(0);
  // Runs after the root has already gone to the sink. If it throws, out holds text but was never
  // finished, so the caller must not take it as a complete result.
  reader.ensure_finished();
  out.write("\n");
  out.finish();
}

namespace {

// A clone of the source root for one locale, at level 1.
void write_clone(Copier& outer, io::Sink& out, ReplacementIndex& index, const std::string& spool_path,
                 std::size_t slot, int indent, const CancelPoll& cancelled) {
  // The member name and separator still wait in the outer copier's buffer and have to reach the
  // sink before the clone does.
  outer.flush();
  // Opened afresh for each clone, so one spool serves any number of locales. It must have been
  // completely written by then.
  FileSource file(spool_path);
  json::StreamReader reader(file);
  Copier copier(reader, out, &index, slot, true, indent, cancelled);
  copier.value(1);
  reader.ensure_finished();
}

}  // namespace

void rewrite_multilingual(json::ChunkSource& source, io::Sink& out, ReplacementIndex& index,
                          const LanguageTags& tags, const MultilingualPlan& plan, int indent,
                          const CancelPoll& cancelled) {
  json::StreamReader reader(source);
  Copier top(reader, out, nullptr, 0, false, indent, cancelled);
  reader.expect('{');
  top.buffer().push_back('{');
  reader.skip_whitespace();
  bool wrote = false;
  std::map<std::string, std::int64_t> counts;
  const std::optional<char32_t> next = reader.peek();
  if (next && *next == '}') {
    reader.take();
  } else {
    bool more = true;
    while (more) {
      io::poll(cancelled);
      auto [raw, name] = member_name(reader);
      reader.expect(':');
      const std::string key = root_key(tags, name);
      const auto target = plan.target_slots.find(key);
      std::int64_t occurrence = 0;
      if (target != plan.target_slots.end()) occurrence = ++counts[key];
      const auto recorded = plan.rewritten.find(key);
      // Of repeated members with the same target key, just the recorded occurrence is rewritten.
      // If it is 2, the first goes through the plain copy below with its strings unchanged.
      const bool rewrite = target != plan.target_slots.end() && recorded != plan.rewritten.end() &&
                           recorded->second == occurrence;
      top.item_prefix(wrote, 1);
      top.buffer().append(raw);
      top.name_separator();
      if (!rewrite) {
        top.value(1);
      } else if (plan.clone_slots.count(target->second) == 0) {
        top.flush();
        Copier copier(reader, out, &index, target->second, true, indent, cancelled);
        copier.value(1);
      } else {
        // The member's own value is passed over so that the reader stands at the separator; the
        // clone takes its place under the original name.
        reader.skip_value(1);
        write_clone(top, out, index, plan.spool_path, target->second, indent, cancelled);
      }
      wrote = true;
      top_separator(reader, more);
    }
  }
  // Appended locales follow the file's own members. The shared wrote flag decides the comma, so
  // this also works when the root was empty.
  for (const auto& [locale, slot] : plan.appended) {
    top.item_prefix(wrote, 1);
    append_json_string(top.buffer(), locale);
    top.name_separator();
    write_clone(top, out, index, plan.spool_path, slot, indent, cancelled);
    wrote = true;
  }
  // A root without members and without appended locales stays {} on one line.
  if (wrote) top.line_break(0);
  top.buffer().push_back('}');
  top.flush();
  reader.ensure_finished();
  out.write("\n");
  out.finish();
}

}  // namespace varnu::json_i18n
