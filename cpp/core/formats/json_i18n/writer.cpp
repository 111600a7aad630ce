#include "core/formats/json_i18n/writer.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/formats/json_i18n/key_tree_runs.hpp"
#include "core/text/escape.hpp"
#include "core/text/utf8.hpp"

namespace varnu::json_i18n {

namespace {

// Bytes of `utf8` from `from` that hold at most `chars` code points.
std::size_t slice_end(std::string_view utf8, std::size_t from, std::size_t chars) {
  std::size_t i = from;
  std::size_t seen = 0;
  while (i < utf8.size()) {
    if (!varnu::utf8::is_continuation(static_cast<unsigned char>(utf8[i]))) {
      if (seen == chars) break;
      ++seen;
    }
    ++i;
  }
  return i;
}

void write_indent(std::string& out, std::size_t levels) { out.append(levels * 2, ' '); }

}  // namespace

void write_json_string(io::Sink& sink, std::string_view utf8, std::string& scratch) {
  scratch.push_back('"');
  if (utf8.size() <= kWriteChunkChars) {
    // Fewer bytes than the slice holds code points: one slice.
    escape::append_json_string_body(scratch, utf8);
  } else {
    std::size_t from = 0;
    while (from < utf8.size()) {
      const std::size_t end = slice_end(utf8, from, kWriteChunkChars);
      escape::append_json_string_body(scratch, utf8.substr(from, end - from));
      sink.write(scratch);
      scratch.clear();
      from = end;
    }
  }
  scratch.push_back('"');
}

void append_json_string(std::string& out, std::string_view utf8) { escape::append_json_string(out, utf8); }

// ---- flat ----

void FlatWriter::row(std::string_view key, std::string_view text) {
  scratch_.clear();
  if (!opened_) {
    scratch_.push_back('{');
    opened_ = true;
  }
  scratch_.append(wrote_ ? ",\n  " : "\n  ");
  wrote_ = true;
  write_json_string(sink_, key, scratch_);
  scratch_.append(": ");
  write_json_string(sink_, text, scratch_);
  sink_.write(scratch_);
}

void FlatWriter::finish() {
  scratch_.clear();
  if (!opened_) scratch_.push_back('{');
  scratch_.append(wrote_ ? "\n}\n" : "}\n");
  sink_.write(scratch_);
  sink_.finish();
}

// ---- nested ----

void NestedWriter::close_one() {
  const bool wrote = flags_.back();
  flags_.pop_back();
  if (wrote) {
    scratch_.push_back('\n');
    write_indent(scratch_, flags_.size());
  }
  scratch_.push_back('}');
}

void NestedWriter::row(std::int64_t depth, std::string_view name, std::int64_t kind,
                       const std::string_view* value) {
  scratch_.clear();
  if (!opened_) {
    scratch_.push_back('{');
    opened_ = true;
  }
  // Depth 0 would close the top-level object itself.
  while (depth >= 1 && depth < static_cast<std::int64_t>(flags_.size())) close_one();
  if (depth != static_cast<std::int64_t>(flags_.size())) {
    throw varnu::Error(varnu::ErrorCode::Caller, "Invalid JSON i18n path ordering in export spool");
  }
  if (flags_.back()) scratch_.push_back(',');
  scratch_.push_back('\n');
  write_indent(scratch_, static_cast<std::size_t>(depth));
  write_json_string(sink_, name, scratch_);
  scratch_.append(": ");
  flags_.back() = true;
  if (kind == kBranchNode) {
    scratch_.push_back('{');
    flags_.push_back(false);
  } else if (kind == kValueNode && value != nullptr) {
    write_json_string(sink_, *value, scratch_);
  } else {
    throw varnu::Error(varnu::ErrorCode::Caller, "Invalid value node in JSON i18n export spool");
  }
  sink_.write(scratch_);
}

void NestedWriter::finish() {
  scratch_.clear();
  if (!opened_) scratch_.push_back('{');
  while (flags_.size() > 1) close_one();
  scratch_.append(flags_.back() ? "\n}\n" : "}\n");
  sink_.write(scratch_);
  sink_.finish();
}

// ---- spool ----

namespace {

constexpr const char* kSchema[] = {
    "CREATE TABLE units (sequence INTEGER PRIMARY KEY, key TEXT NOT NULL, source TEXT NOT NULL, "
    "legacy_target TEXT, default_target TEXT)",
    "CREATE TABLE targets (unit_sequence INTEGER NOT NULL, locale INTEGER NOT NULL, text TEXT, "
    "PRIMARY KEY (unit_sequence, locale)) WITHOUT ROWID",
};

// The key tree of a nested spool. Nodes are numbered as they are created, so the table grows at
// its end; a node's order key is its parent's followed by its own number (kKeyBytes, big-endian),
// so the order index is the tree's pre-order with every node at its first appearance, and a
// node's descendants are the keys that extend its key. A value node holds the texts of the unit
// that set it last.
constexpr const char* kNestedSchema[] = {
    "CREATE TABLE nodes (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL, name TEXT NOT NULL, "
    "kind INTEGER NOT NULL, sort_key BLOB NOT NULL, unit_sequence INTEGER, source TEXT, legacy_target TEXT, "
    "default_target TEXT)",
};
// Built at the first name that may have been seen under its parent: until then every node is new
// and the table only grows at its end, with no index to keep.
constexpr const char* kNameIndex = "CREATE UNIQUE INDEX nodes_name ON nodes (parent_id, name)";
// Built once when the tree is complete: one sort instead of a random insert per node. It holds
// every column the writing reads, so the writing scans it in order and never seeks the table.
constexpr const char* kOrderIndex =
    "CREATE INDEX nodes_order ON nodes (sort_key, name, kind, unit_sequence, source, legacy_target, "
    "default_target)";
constexpr std::size_t kKeyBytes = 6;

// The database is this spool's alone: holding its lock for the whole run spares every statement
// a lock, an unlock and a check of the file, and a larger (still fixed) page cache keeps the key
// tree's index out of the file for documents of ordinary size.
constexpr const char* kLocalPragmas[] = {
    "PRAGMA locking_mode=EXCLUSIVE",
    // Larger pages make shallower trees, so a random insert into an index that outgrows the
    // cache reads fewer pages back; the cache keeps its size in bytes.
    "PRAGMA page_size=16384",
    "PRAGMA cache_size=-16384",
};

// The text of a unit: for no locale the default target, else the locale's target when the unit
// has one and its plain target when not; the source wherever that text is empty or absent.
// A default target equal to the plain target is stored as NULL, so most rows hold that text once;
// an absent one is stored as the empty text, which gives the source as an absent one does.
std::string no_locale_text(const char* table) {
  const std::string t(table);
  return "COALESCE(NULLIF(COALESCE(" + t + ".default_target, " + t + ".legacy_target), ''), " + t + ".source)";
}
std::optional<std::string_view> stored_default(std::optional<std::string_view> legacy,
                                               std::optional<std::string_view> default_target) {
  if (default_target == legacy) return std::nullopt;
  // Not a null pointer: SQLite binds that as NULL.
  return default_target ? *default_target : std::string_view("");
}
std::string locale_text(const char* table) {
  const std::string t(table);
  return "CASE WHEN targets.unit_sequence IS NOT NULL THEN COALESCE(NULLIF(targets.text, ''), " + t +
         ".source) ELSE COALESCE(NULLIF(" + t + ".legacy_target, ''), " + t + ".source) END";
}
std::string targets_join(const char* column) {
  return std::string(" LEFT JOIN targets ON targets.unit_sequence = ") + column + " AND targets.locale = ?";
}

struct Statement {
  sqlite3_stmt* s = nullptr;
  ~Statement() { sqlite3_finalize(s); }
};

void bind_text(sqlite3_stmt* s, int i, std::string_view text) {
  sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}
void bind_blob(sqlite3_stmt* s, int i, std::string_view bytes) {
  sqlite3_bind_blob64(s, i, bytes.data(), bytes.size(), SQLITE_STATIC);
}
void bind_optional(sqlite3_stmt* s, int i, std::optional<std::string_view> text) {
  if (text) {
    bind_text(s, i, *text);
  } else {
    sqlite3_bind_null(s, i);
  }
}
std::string_view column_blob(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
  return {p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
}
std::string_view column_text(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return {p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
}

}  // namespace

ExportSpool::ExportSpool(bool nested, std::vector<std::string> locales, const std::string& temporary_root)
    : nested_(nested), locales_(std::move(locales)) {
  try {
    directory_ = spool::TemporaryDirectory(temporary_root, "varnu-json-i18n-export-");
  } catch (const std::system_error& e) {
    throw varnu::Error(varnu::ErrorCode::Os, "cannot create the export spool directory", {}, e.code().value());
  }
  const char* failed = nullptr;
  if (spool::open_database(directory_.path() + "/export.sqlite3", &db_, &failed) != SQLITE_OK) fail();
  for (const char* sql : kLocalPragmas) exec(sql);
  for (const char* sql : kSchema) exec(sql);
  if (nested_) {
    for (const char* sql : kNestedSchema) exec(sql);
  }
  exec("BEGIN");
  insert_unit_ = prepare(
      "INSERT INTO units (sequence, key, source, legacy_target, default_target) VALUES (?, ?, ?, ?, ?)");
  insert_target_ = prepare("INSERT INTO targets (unit_sequence, locale, text) VALUES (?, ?, ?)");
  if (nested_) {
    // A new name under its parent is one insert; only a name seen before is looked up.
    insert_node_ = prepare(
        "INSERT OR IGNORE INTO nodes (id, parent_id, name, kind, sort_key, unit_sequence, source, legacy_target, "
        "default_target) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    find_child_ = prepare("SELECT id, sort_key, kind FROM nodes WHERE parent_id = ? AND name = ?");
    set_value_ = prepare(
        "UPDATE nodes SET kind = 1, unit_sequence = ?, source = ?, legacy_target = ?, default_target = ? "
        "WHERE id = ?");
    set_branch_ = prepare(
        "UPDATE nodes SET kind = 0, unit_sequence = NULL, source = NULL, legacy_target = NULL, "
        "default_target = NULL WHERE id = ?");
    // The descendants by their parents, through the (parent_id, name) index, which exists once a
    // name is met again; the order index does not exist yet.
    delete_below_ = prepare(
        "WITH RECURSIVE below(id) AS (SELECT id FROM nodes WHERE parent_id = ?1 "
        "UNION ALL SELECT nodes.id FROM nodes JOIN below ON nodes.parent_id = below.id) "
        "DELETE FROM nodes WHERE id IN (SELECT id FROM below)");
    tree_ = std::make_unique<KeyTreeRuns>(directory_.path(), locales_.size());
  }
}

ExportSpool::~ExportSpool() { close(); }

void ExportSpool::close() noexcept {
  tree_.reset();
  for (sqlite3_stmt** s : {&insert_unit_, &insert_target_, &find_child_, &insert_node_, &set_value_,
                           &set_branch_, &delete_below_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  directory_.remove();
}

void ExportSpool::fail() {
  const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open the export spool";
  throw varnu::Error(varnu::ErrorCode::Database, message);
}

sqlite3_stmt* ExportSpool::prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) fail();
  return s;
}

void ExportSpool::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

namespace {
void step_done(sqlite3_stmt* s, sqlite3* db) {
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) throw varnu::Error(varnu::ErrorCode::Database, sqlite3_errmsg(db));
}
}  // namespace

void ExportSpool::add(std::string_view key, std::string_view source, std::optional<std::string_view> legacy,
                      std::optional<std::string_view> default_target, const std::vector<Target>& targets,
                      const std::vector<std::string>& path) {
  if (db_ == nullptr) throw varnu::Error(varnu::ErrorCode::State, "JSON i18n export spool is closed");
  if (locales_.empty()) {
    // Only the text for no locale is ever written: keep that text alone, where the source goes,
    // so each row holds one text. The query then finds no target and gives it back.
    const std::string_view chosen = default_target && !default_target->empty() ? *default_target : source;
    return add_texts(key, chosen, std::nullopt, std::nullopt, targets, path);
  }
  add_texts(key, source, legacy, default_target, targets, path);
}

void ExportSpool::add_texts(std::string_view key, std::string_view source, std::optional<std::string_view> legacy,
                            std::optional<std::string_view> default_target, const std::vector<Target>& targets,
                            const std::vector<std::string>& path) {
  const std::int64_t s = ++unit_sequence_;
  if (tree_) {
    if (tree_->add(path, static_cast<std::uint64_t>(s), source, legacy, stored_default(legacy, default_target),
                   targets)) {
      return;
    }
    move_tree_to_database();
  }
  if (!nested_) {
    sqlite3_bind_int64(insert_unit_, 1, s);
    bind_text(insert_unit_, 2, key);
    bind_text(insert_unit_, 3, source);
    bind_optional(insert_unit_, 4, legacy);
    bind_optional(insert_unit_, 5, stored_default(legacy, default_target));
    step_done(insert_unit_, db_);
  }
  for (std::size_t i = 0; i < targets.size() && i < locales_.size(); ++i) {
    if (!targets[i].present) continue;
    sqlite3_bind_int64(insert_target_, 1, s);
    sqlite3_bind_int64(insert_target_, 2, static_cast<std::int64_t>(i));
    bind_optional(insert_target_, 3, targets[i].text);
    step_done(insert_target_, db_);
  }
  if (nested_) assign_path(path, s, source, legacy, default_target);
}

void ExportSpool::bind_texts(sqlite3_stmt* s, int first, std::int64_t unit, std::string_view source,
                             std::optional<std::string_view> legacy,
                             std::optional<std::string_view> default_target) {
  sqlite3_bind_int64(s, first, unit);
  bind_text(s, first + 1, source);
  bind_optional(s, first + 2, legacy);
  bind_optional(s, first + 3, stored_default(legacy, default_target));
}

template <class F>
void ExportSpool::for_each_name_bit(std::int64_t parent, std::string_view name, F&& f) const {
  const std::uint64_t a = mix_bits(std::hash<std::string_view>{}(name) ^ static_cast<std::uint64_t>(parent));
  const std::uint64_t b = mix_bits(a) | 1;
  for (std::uint64_t k = 0; k < kNameFilterProbes; ++k) f((a + k * b) & (kNameFilterBits - 1));
}

bool ExportSpool::maybe_named(std::int64_t parent, std::string_view name) const {
  if (name_filter_.empty()) return false;
  bool all = true;
  for_each_name_bit(parent, name, [&](std::uint64_t bit) { all = all && ((name_filter_[bit >> 6] >> (bit & 63)) & 1); });
  return all;
}

void ExportSpool::mark_named(std::int64_t parent, std::string_view name) {
  if (name_filter_.empty()) name_filter_.assign(kNameFilterBits / 64, 0);
  for_each_name_bit(parent, name, [&](std::uint64_t bit) { name_filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63); });
}

void ExportSpool::assign_path(const std::vector<std::string>& path, std::int64_t unit, std::string_view source,
                              std::optional<std::string_view> legacy,
                              std::optional<std::string_view> default_target) {
  std::int64_t parent = 0;
  std::string parent_key;
  std::string key;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const bool leaf = i + 1 == path.size();
    if (!leaf) {
      branch_probe_.assign(reinterpret_cast<const char*>(&parent), sizeof parent);
      branch_probe_.append(path[i]);
      const auto known = branches_.find(branch_probe_);
      if (known != branches_.end()) {
        parent = known->second.id;
        parent_key = known->second.key;
        continue;
      }
    }
    if (!named_ && maybe_named(parent, path[i])) {
      exec(kNameIndex);
      named_ = true;
    }
    std::int64_t id = ++node_sequence_;
    key = parent_key;
    for (std::size_t b = kKeyBytes; b-- > 0;) {
      key.push_back(static_cast<char>((static_cast<std::uint64_t>(id) >> (8 * b)) & 0xff));
    }
    sqlite3_bind_int64(insert_node_, 1, id);
    sqlite3_bind_int64(insert_node_, 2, parent);
    bind_text(insert_node_, 3, path[i]);
    sqlite3_bind_int64(insert_node_, 4, leaf ? kValueNode : kBranchNode);
    bind_blob(insert_node_, 5, key);
    if (leaf) bind_texts(insert_node_, 6, unit, source, legacy, default_target);
    step_done(insert_node_, db_);
    if (!named_) mark_named(parent, path[i]);
    if (sqlite3_changes(db_) == 0) {
      // The name is known under this parent.
      sqlite3_bind_int64(find_child_, 1, parent);
      bind_text(find_child_, 2, path[i]);
      const int rc = sqlite3_step(find_child_);
      if (rc != SQLITE_ROW) {
        sqlite3_reset(find_child_);
        fail();
      }
      id = sqlite3_column_int64(find_child_, 0);
      key.assign(column_blob(find_child_, 1));
      const std::int64_t kind = sqlite3_column_int64(find_child_, 2);
      sqlite3_reset(find_child_);
      sqlite3_clear_bindings(find_child_);
      if (leaf) {
        if (kind == kBranchNode) {
          sqlite3_bind_int64(delete_below_, 1, id);
          step_done(delete_below_, db_);
          // Branches below it may be remembered.
          branches_.clear();
        }
        bind_texts(set_value_, 1, unit, source, legacy, default_target);
        sqlite3_bind_int64(set_value_, 5, id);
        step_done(set_value_, db_);
      } else if (kind == kValueNode) {
        sqlite3_bind_int64(set_branch_, 1, id);
        step_done(set_branch_, db_);
      }
    }
    if (!leaf) {
      // A bounded memory of branches: starting afresh when full keeps it bounded, and the
      // database answers whatever it forgot.
      if (branches_.size() >= kRememberedBranches) branches_.clear();
      branches_.emplace(branch_probe_, Branch{id, key});
    }
    parent = id;
    parent_key.swap(key);
  }
}

// The tree so far as the database would hold it: the same creation numbers, so the same order
// keys, and the targets of every unit; from here on the name index answers every name.
void ExportSpool::move_tree_to_database() {
  std::vector<std::string> keys(1);
  const auto key_of = [&](std::uint32_t parent, std::uint64_t number) {
    std::string key = keys[parent];
    for (std::size_t b = kKeyBytes; b-- > 0;) key.push_back(static_cast<char>((number >> (8 * b)) & 0xff));
    return key;
  };
  std::vector<std::int64_t> ids(1, 0);
  tree_->for_each_object([&](std::uint32_t index, std::uint32_t parent, std::uint64_t number, std::string_view name) {
    keys.resize(index + 1);
    ids.resize(index + 1);
    keys[index] = key_of(parent, number);
    ids[index] = static_cast<std::int64_t>(number);
    sqlite3_bind_int64(insert_node_, 1, ids[index]);
    sqlite3_bind_int64(insert_node_, 2, ids[parent]);
    bind_text(insert_node_, 3, name);
    sqlite3_bind_int64(insert_node_, 4, kBranchNode);
    bind_blob(insert_node_, 5, keys[index]);
    step_done(insert_node_, db_);
  });
  tree_->for_each_value([&](const KeyTreeRuns::Value& v) {
    const std::string key = key_of(v.parent, v.number);
    sqlite3_bind_int64(insert_node_, 1, static_cast<std::int64_t>(v.number));
    sqlite3_bind_int64(insert_node_, 2, ids[v.parent]);
    bind_text(insert_node_, 3, v.name);
    sqlite3_bind_int64(insert_node_, 4, kValueNode);
    bind_blob(insert_node_, 5, key);
    sqlite3_bind_int64(insert_node_, 6, static_cast<std::int64_t>(v.unit));
    bind_text(insert_node_, 7, v.source);
    bind_optional(insert_node_, 8, v.legacy);
    bind_optional(insert_node_, 9, v.stored_default);
    step_done(insert_node_, db_);
    for (std::size_t i = 0; i < locales_.size(); ++i) {
      const ExportSpool::Target t = KeyTreeRuns::target_of(v, i);
      if (!t.present) continue;
      sqlite3_bind_int64(insert_target_, 1, static_cast<std::int64_t>(v.unit));
      sqlite3_bind_int64(insert_target_, 2, static_cast<std::int64_t>(i));
      bind_optional(insert_target_, 3, t.text);
      step_done(insert_target_, db_);
    }
  });
  node_sequence_ = static_cast<std::int64_t>(tree_->last_number());
  tree_.reset();
  exec(kNameIndex);
  named_ = true;
}

void ExportSpool::check_locale(std::optional<std::size_t> locale) const {
  if (locale && *locale >= locales_.size()) {
    throw varnu::Error(varnu::ErrorCode::Caller, "JSON i18n export spool has no such target locale");
  }
}

void ExportSpool::build_order() {
  if (!nested_ || ordered_) return;
  exec(kOrderIndex);
  ordered_ = true;
}

void ExportSpool::finish() {
  if (db_ == nullptr) throw varnu::Error(varnu::ErrorCode::State, "JSON i18n export spool is closed");
  if (tree_) {
    tree_->finish();
  } else {
    build_order();
  }
  exec("COMMIT");
}

void ExportSpool::write_flat(io::Sink& sink, std::optional<std::size_t> locale, const CancelPoll& cancelled) {
  // A nested spool keeps its texts on the key tree alone.
  if (nested_) throw varnu::Error(varnu::ErrorCode::State, "JSON i18n export spool holds a nested layout");
  check_locale(locale);
  std::string sql = "SELECT units.key, ";
  sql += locale ? locale_text("units") : no_locale_text("units");
  sql += " FROM units";
  if (locale) sql += targets_join("units.sequence");
  sql += " ORDER BY units.sequence";
  Statement q;
  q.s = prepare(sql.c_str());
  if (locale) sqlite3_bind_int64(q.s, 1, static_cast<std::int64_t>(*locale));
  FlatWriter writer(sink);
  for (;;) {
    io::poll(cancelled);
    const int rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail();
    writer.row(column_text(q.s, 0), column_text(q.s, 1));
  }
  writer.finish();
}

void ExportSpool::write_nested(io::Sink& sink, std::optional<std::size_t> locale, const CancelPoll& cancelled) {
  if (!nested_) throw varnu::Error(varnu::ErrorCode::State, "JSON i18n export spool holds a flat layout");
  check_locale(locale);
  if (tree_) {
    NestedWriter writer(sink);
    tree_->write(writer, locale, cancelled);
    return writer.finish();
  }
  build_order();
  std::string sql = "SELECT nodes.sort_key, nodes.name, nodes.kind, ";
  sql += locale ? locale_text("nodes") : no_locale_text("nodes");
  sql += " FROM nodes";
  if (locale) sql += targets_join("nodes.unit_sequence");
  sql += " ORDER BY nodes.sort_key";
  // The order index gives the pre-order; no sort of the whole tree.
  Statement q;
  q.s = prepare(sql.c_str());
  if (locale) sqlite3_bind_int64(q.s, 1, static_cast<std::int64_t>(*locale));
  NestedWriter writer(sink);
  for (;;) {
    io::poll(cancelled);
    const int rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail();
    const auto depth = static_cast<std::int64_t>(static_cast<std::size_t>(sqlite3_column_bytes(q.s, 0)) / kKeyBytes);
    const std::int64_t kind = sqlite3_column_int64(q.s, 2);
    const bool has_value = sqlite3_column_type(q.s, 3) != SQLITE_NULL;
    const std::string_view value = column_text(q.s, 3);
    writer.row(depth, column_text(q.s, 1), kind, has_value ? &value : nullptr);
  }
  writer.finish();
}

}  // namespace varnu::json_i18n
