#include "core/formats/html/page_export.hpp"
#include "core/formats/html/page_events.hpp"
#include "core/formats/html/unit_numbering.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/error.hpp"
#include "core/spool/sqlite_spool.hpp"
#include "core/text/escape.hpp"

namespace varnu::html {

namespace {

constexpr std::array<std::string_view, 14> kVoidTags = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                                        "input", "link", "meta", "param", "source", "track", "wbr"};
constexpr std::string_view kChanged = "HTML source changed between indexing and serialization";
constexpr std::string_view kCharset = "<meta charset=\"utf-8\">";
constexpr std::size_t kFlushBytes = std::size_t{1} << 18;

bool is_void(std::string_view name) {
  return std::find(kVoidTags.begin(), kVoidTags.end(), name) != kVoidTags.end();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

[[noreturn]] void changed() { throw varnu::Error(ErrorCode::State, std::string(kChanged)); }

// Every "--" becomes "- -" in one pass, and a trailing hyphen gets a space: the text cannot end
// the comment early.
void append_comment(std::string& out, std::string_view text) {
  out += "<!--";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      out += "- -";
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  if (!text.empty() && out.back() == '-') out.push_back(' ');
  out += "-->";
}

void append_instruction_part(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '?' && i + 1 < text.size() && text[i + 1] == '>') {
      out += "? >";
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

void set_attribute(Attributes& attributes, std::string_view name, std::string value) {
  for (auto& [key, current] : attributes) {
    if (key == name) {
      current = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::string(name), std::move(value));
}

// Every character-set declaration names UTF-8, the encoding of the copy.
void normalize_encoding(Attributes& attributes) {
  std::string* charset = nullptr;
  std::string* http_equiv = nullptr;
  std::string* content = nullptr;
  for (auto& [key, value] : attributes) {
    const std::string name = lower(key);
    if (name == "charset") charset = &value;
    if (name == "http-equiv") http_equiv = &value;
    if (name == "content") content = &value;
  }
  if (charset != nullptr) {
    *charset = "utf-8";
    return;
  }
  if (http_equiv == nullptr || lower(strip(*http_equiv)) != "content-type") return;
  if (content != nullptr)
    *content = "text/html; charset=utf-8";
  else
    attributes.emplace_back("content", "text/html; charset=utf-8");
}

}  // namespace

PageWriter::PageWriter(io::Sink& sink, PlacedSource& placed, std::string target_locale)
    : sink_(sink), placed_(placed), target_locale_(std::move(target_locale)) {
  advance();
}

void PageWriter::advance() {
  Placed next;
  if (placed_.next(next))
    pending_ = std::move(next);
  else
    pending_.reset();
}

std::optional<Placed> PageWriter::take(std::int64_t ordinal, std::string_view tag, std::int64_t element) {
  if (!pending_ || pending_->ordinal > ordinal) return std::nullopt;
  if (pending_->ordinal < ordinal || pending_->tag != tag || pending_->element != element) changed();
  std::optional<Placed> out = std::move(pending_);
  advance();
  return out;
}

bool PageWriter::translated(std::int64_t unit) const {
  if (unit < 0) return false;
  for (auto at = active_.rbegin(); at != active_.rend(); ++at)
    if (at->unit == unit) return true;
  return false;
}

void PageWriter::open_translation(std::int64_t unit, Placed placed) {
  write_deferred();
  active_.push_back(Active{unit, {}});
  deferred_ = std::move(placed);
}

void PageWriter::write_deferred() {
  if (!deferred_) return;
  if (deferred_->rendered)
    out_ += *deferred_->rendered;
  else
    escape::append_html_attribute(out_, *deferred_->target);
  deferred_.reset();
}

void PageWriter::clear_trailing() {
  for (Active& a : active_) a.trailing.clear();
}

void PageWriter::flush_if_large() {
  if (out_.size() >= kFlushBytes) {
    sink_.write(out_);
    out_.clear();
  }
}

void PageWriter::start(std::string_view name, const char* const* attributes, const ElementRole& role) {
  ++elements_;
  write_deferred();
  clear_trailing();
  // Only an inline element of a translated unit goes: its text is in the translation. Anything
  // else inside it has a unit of its own and stays.
  const bool suppressed = role.owner >= 0 && translated(role.owner);
  std::optional<Placed> attribute_unit;
  if (role.attribute >= 0) attribute_unit = take(role.attribute, name, elements_);
  std::optional<Placed> own_unit;
  if (role.unit >= 0) own_unit = take(role.unit, name, elements_);
  frames_.push_back(Frame{std::string(name), elements_, suppressed});
  if (suppressed) return;
  if (!doctype_written_) {
    out_ += "<!DOCTYPE html>";
    doctype_written_ = true;
  }
  Attributes list;
  for (const char* const* a = attributes; a != nullptr && a[0] != nullptr; a += 2)
    list.emplace_back(a[0], a[1] == nullptr ? "" : a[1]);
  if (name == "html" && !target_locale_.empty()) set_attribute(list, "lang", target_locale_);
  if (name == "meta") normalize_encoding(list);
  if (attribute_unit && attribute_unit->target)
    set_attribute(list, name == "meta" ? "content" : "alt", *attribute_unit->target);
  if (name == "body" && !encoding_declared_) {
    out_ += "<head>";
    out_ += kCharset;
    out_ += "</head>";
    encoding_declared_ = true;
  }
  out_.push_back('<');
  out_ += name;
  for (const auto& [key, value] : list) {
    out_.push_back(' ');
    out_ += key;
    out_ += "=\"";
    escape::append_html_attribute(out_, value);
    out_.push_back('"');
  }
  out_.push_back('>');
  if (name == "head" && !encoding_declared_) {
    out_ += kCharset;
    encoding_declared_ = true;
  }
  if (own_unit && own_unit->target) open_translation(role.unit, std::move(*own_unit));
  flush_if_large();
}

void PageWriter::end(std::string_view name) {
  if (frames_.empty() || frames_.back().name != name)
    throw varnu::Error(ErrorCode::State, "HTML parser returned an unbalanced element stream");
  write_deferred();
  clear_trailing();
  const bool suppressed = frames_.back().suppressed;
  frames_.pop_back();
  if (suppressed || is_void(name)) return;
  out_ += "</";
  out_ += name;
  out_.push_back('>');
  flush_if_large();
}

void PageWriter::run(std::int64_t unit, std::string_view container) {
  const std::int64_t element = frames_.empty() ? 0 : frames_.back().element;
  std::optional<Placed> placed = take(unit, container, element);
  if (placed && placed->target) open_translation(unit, std::move(*placed));
}

void PageWriter::unit_end(std::int64_t unit) {
  for (auto at = active_.rbegin(); at != active_.rend(); ++at) {
    if (at->unit != unit) continue;
    write_deferred();
    out_ += at->trailing;
    active_.erase(std::next(at).base());
    return;
  }
}

void PageWriter::text(std::string_view text, std::int64_t owner) {
  if (text.empty()) return;
  if (translated(owner)) {
    const std::string_view content = strip(text);
    Active& unit = *std::find_if(active_.rbegin(), active_.rend(), [&](const Active& a) { return a.unit == owner; });
    if (content.empty()) {
      // White space before the unit's text stays where it is; after it, it waits for the end.
      if (deferred_)
        out_.append(text);
      else
        unit.trailing.append(text);
      return;
    }
    if (deferred_) {
      out_.append(text.substr(0, static_cast<std::size_t>(content.data() - text.data())));
      write_deferred();
    }
    unit.trailing.assign(text.substr(static_cast<std::size_t>(content.data() + content.size() - text.data())));
    flush_if_large();
    return;
  }
  if (!frames_.empty() && (frames_.back().name == "script" || frames_.back().name == "style"))
    out_.append(text);
  else
    escape::append_markup_text(out_, text);
  flush_if_large();
}

void PageWriter::comment(std::string_view text, std::int64_t owner) {
  write_deferred();
  clear_trailing();
  if (translated(owner)) return;
  append_comment(out_, text);
  flush_if_large();
}

void PageWriter::instruction(std::string_view target, std::string_view data, std::int64_t owner) {
  write_deferred();
  clear_trailing();
  if (translated(owner)) return;
  out_ += "<?";
  append_instruction_part(out_, target);
  out_.push_back(' ');
  append_instruction_part(out_, data);
  out_ += "?>";
  flush_if_large();
}

void PageWriter::doctype() {
  if (doctype_written_) return;
  out_ += "<!DOCTYPE html>";
  doctype_written_ = true;
}

void PageWriter::finish() {
  if (pending_) changed();
  if (!out_.empty()) sink_.write(out_);
  out_.clear();
  sink_.finish();
}

// -- the spool ------------------------------------------------------------------------------

namespace {

// A unit id is its key, ":" and its number: rows are keyed by the number first, so both tables
// grow at their end as the page and the document come in their order.
constexpr const char* kSchema[] = {
    "CREATE TABLE replacements (number INTEGER NOT NULL, key TEXT NOT NULL, target TEXT NOT NULL, rendered TEXT, "
    "PRIMARY KEY (number, key)) WITHOUT ROWID",
    "CREATE TABLE places (ordinal INTEGER PRIMARY KEY, element INTEGER NOT NULL, tag TEXT NOT NULL, "
    "number INTEGER NOT NULL, key TEXT NOT NULL)",
};

enum Statement { kInsertPlace, kUpsert, kDelete, kRead, kStatementCount };

constexpr const char* kStatements[kStatementCount] = {
    "INSERT INTO places (ordinal, element, tag, number, key) VALUES (?, ?, ?, ?, ?)",
    "INSERT INTO replacements (number, key, target, rendered) VALUES (?, ?, ?, ?) ON CONFLICT(number, key) DO "
    "UPDATE SET target=excluded.target, rendered=excluded.rendered",
    "DELETE FROM replacements WHERE number = ? AND key = ?",
    "SELECT places.ordinal, places.element, places.tag, replacements.target, replacements.rendered FROM places "
    "LEFT JOIN replacements ON replacements.number = places.number AND replacements.key = places.key "
    "ORDER BY places.ordinal",
};

// An id as the numbering spells it: the key, ":" and the number in plain decimal. Any other id
// names no unit of the page.
struct UnitId {
  std::string_view key;
  std::int64_t number = 0;
};

std::optional<UnitId> split_unit_id(std::string_view id) {
  const std::size_t colon = id.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = id.substr(colon + 1);
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::int64_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return UnitId{id.substr(0, colon), number};
}

[[noreturn]] void database_error(sqlite3* db, const char* what) {
  throw varnu::Error(ErrorCode::Database,
                     std::string("HTML export spool: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// The text stays the caller's until the statement has run: run() clears the bindings.
void bind_text(sqlite3_stmt* st, int index, std::string_view text) {
  sqlite3_bind_text(st, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::optional<std::string> column_optional(sqlite3_stmt* st, int column) {
  if (sqlite3_column_type(st, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

void run(sqlite3* db, sqlite3_stmt* st, const char* what) {
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) database_error(db, what);
}

class CursorSource final : public PlacedSource {
 public:
  CursorSource(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  bool next(Placed& out) override {
    if (done_) return false;
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      sqlite3_reset(st_);
      return false;
    }
    if (rc != SQLITE_ROW) database_error(db_, "read");
    out.ordinal = sqlite3_column_int64(st_, 0);
    out.element = sqlite3_column_int64(st_, 1);
    out.tag = column_optional(st_, 2).value_or(std::string());
    out.target = column_optional(st_, 3);
    out.rendered = column_optional(st_, 4);
    return true;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  bool done_ = false;
};

}  // namespace

struct ExportSpool::Impl {
  spool::TemporaryDirectory directory;
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> statements;
  std::unique_ptr<CursorSource> cursor;
  std::unique_ptr<PageWriter> writer;
  std::unique_ptr<EventReplay> replay;
  std::vector<Action> actions;
  std::unique_ptr<PageWalk> index_walk;
  std::unique_ptr<EventRecorder> recorder;
  UnitNumbering numbering;
  std::int64_t indexed_elements = 0;

  std::string events_path() const { return directory.path() + "/page.events"; }

  void close_database() {
    writer.reset();
    replay.reset();
    index_walk.reset();
    recorder.reset();
    cursor.reset();
    for (sqlite3_stmt*& st : statements) {
      if (st != nullptr) sqlite3_finalize(st);
      st = nullptr;
    }
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
  }
};

ExportSpool::ExportSpool(const std::string& temporary_root) : impl_(std::make_unique<Impl>()) {
  impl_->directory = spool::TemporaryDirectory(temporary_root, "varnu-html-export-");
  sqlite3*& db = impl_->db;
  try {
    const char* failed = nullptr;
    if (spool::open_database(impl_->directory.path() + "/export.sqlite3", &db, &failed) != SQLITE_OK)
      database_error(db, failed ? failed : "open");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) != SQLITE_OK) database_error(db, "page size");
    if (sqlite3_step(st) != SQLITE_ROW) {
      sqlite3_finalize(st);
      throw varnu::Error(ErrorCode::State, "could not determine SQLite page size");
    }
    const std::int64_t page = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    const std::int64_t pages = std::max<std::int64_t>(page > 0 ? kMaxSpoolBytes / page : 1, 1);
    const std::string cap = "PRAGMA max_page_count=" + std::to_string(pages);
    if (sqlite3_exec(db, cap.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db, "page cap");
    for (const char* sql : kSchema)
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db, "schema");
    impl_->statements.assign(kStatementCount, nullptr);
    for (int i = 0; i < kStatementCount; ++i)
      if (sqlite3_prepare_v3(db, kStatements[i], -1, SQLITE_PREPARE_PERSISTENT, &impl_->statements[i], nullptr) !=
          SQLITE_OK)
        database_error(db, "prepare");
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db, "begin");
  } catch (...) {
    impl_->close_database();
    impl_->directory.remove();
    throw;
  }
}

ExportSpool::~ExportSpool() {
  impl_->close_database();
  impl_->directory.remove();
}

const std::string& ExportSpool::directory() const noexcept { return impl_->directory.path(); }

void ExportSpool::add_place(std::int64_t ordinal, std::int64_t element, std::string_view tag,
                            std::string_view unit_id) {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  const std::optional<UnitId> id = split_unit_id(unit_id);
  if (!id) throw varnu::Error(ErrorCode::State, "HTML export spool: not a unit id of the page");
  sqlite3_stmt* st = impl_->statements[kInsertPlace];
  sqlite3_bind_int64(st, 1, ordinal);
  sqlite3_bind_int64(st, 2, element);
  bind_text(st, 3, tag);
  sqlite3_bind_int64(st, 4, id->number);
  bind_text(st, 5, id->key);
  run(impl_->db, st, "insert");
}

void ExportSpool::add_translation(std::string_view unit_id, const std::optional<std::string_view>& target,
                                  const std::optional<std::string_view>& rendered) {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  const std::optional<UnitId> id = split_unit_id(unit_id);
  if (!id) return;
  if (!target) {
    sqlite3_stmt* st = impl_->statements[kDelete];
    sqlite3_bind_int64(st, 1, id->number);
    bind_text(st, 2, id->key);
    run(impl_->db, st, "delete");
    return;
  }
  sqlite3_stmt* st = impl_->statements[kUpsert];
  sqlite3_bind_int64(st, 1, id->number);
  bind_text(st, 2, id->key);
  bind_text(st, 3, *target);
  if (rendered)
    bind_text(st, 4, *rendered);
  else
    sqlite3_bind_null(st, 4);
  run(impl_->db, st, "insert");
}

void ExportSpool::commit() {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  if (sqlite3_exec(impl_->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) database_error(impl_->db, "commit");
  if (sqlite3_exec(impl_->db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) database_error(impl_->db, "begin");
}

void ExportSpool::start_index(std::string label) {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  impl_->index_walk = std::make_unique<PageWalk>(std::move(label));
  // The numbering needs no unit's text: only whether it has any.
  impl_->index_walk->keep_texts(false);
  impl_->recorder = std::make_unique<EventRecorder>(impl_->events_path());
  impl_->index_walk->listen(impl_->recorder.get());
  impl_->numbering = UnitNumbering();
  impl_->indexed_elements = 0;
}

void ExportSpool::index(std::string_view chunk, bool last) {
  if (!impl_->index_walk) throw varnu::Error(ErrorCode::State, "HTML export index is not started");
  impl_->actions.clear();
  impl_->index_walk->feed(chunk, last, impl_->actions);
  for (const Action& action : impl_->actions) {
    if (impl_->numbering.take(action) != Numbered::Released) continue;
    for (const NumberedUnit& unit : impl_->numbering.released()) {
      // The writer meets a unit by its element's tag: an image's or a meta's, else the block's.
      const std::string_view key = std::string_view(unit.key).substr(5);
      add_place(unit.ordinal, unit.element, key.substr(0, key.find('.')), unit.id);
    }
  }
  impl_->actions.clear();
  if (last) {
    impl_->indexed_elements = impl_->index_walk->elements();
    impl_->index_walk.reset();
    impl_->recorder->close();
    impl_->recorder.reset();
  }
}

std::int64_t ExportSpool::indexed_elements() const noexcept { return impl_->indexed_elements; }

void ExportSpool::start_output(io::Sink& sink, std::string target_locale) {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  if (impl_->index_walk || impl_->recorder) throw varnu::Error(ErrorCode::State, "HTML export index is not finished");
  impl_->replay = std::make_unique<EventReplay>(impl_->events_path());
  impl_->cursor = std::make_unique<CursorSource>(impl_->db, impl_->statements[kRead]);
  impl_->writer = std::make_unique<PageWriter>(sink, *impl_->cursor, std::move(target_locale));
}

bool ExportSpool::write(std::size_t budget) {
  if (!impl_->writer) throw varnu::Error(ErrorCode::State, "HTML export output is not started");
  if (!impl_->replay->replay(*impl_->writer, budget)) return false;
  impl_->writer->finish();
  impl_->writer.reset();
  impl_->replay.reset();
  impl_->cursor.reset();
  sqlite3_reset(impl_->statements[kRead]);
  return true;
}

void ExportSpool::close() {
  impl_->close_database();
  const std::error_code error = impl_->directory.remove();
  if (error) throw varnu::Error(ErrorCode::Os, "HTML export spool", {}, error.value());
}

}  // namespace varnu::html
