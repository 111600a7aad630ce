#include "core/convert/conversion.hpp"

#include <libxml/tree.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <string_view>

#include "core/formats/po/units.hpp"
#include "core/formats/tmx/unit_fields.hpp"
#include "core/formats/tmx/vocabulary.hpp"
#include "core/formats/tmx/writer.hpp"
#include "core/formats/xliff/unit_fields.hpp"
#include "core/formats/xliff/units.hpp"
#include "core/formats/xliff/vocabulary.hpp"
#include "core/formats/xliff/writer.hpp"
#include "core/formats/xliff/xliff_reader.hpp"
#include "core/interchange/plural_groups.hpp"
#include "core/interchange/unit.hpp"
#include "core/xml/fragment.hpp"
#include "core/xml/xml_writer.hpp"

namespace varnu::convert {

// The record model's sources and units, which every conversion reads and builds.
using interchange::PluralGroups;
using interchange::ReaderOptions;
using interchange::Record;
using interchange::RecordSource;
using interchange::RecordSourceFactory;
using interchange::Unit;
using interchange::UnitCode;
using interchange::UnitComment;
using interchange::UnitNeighbour;
using interchange::UnitSegment;
using interchange::UnitTarget;
using interchange::UnsupportedFormat;
using interchange::find_record_source;

namespace {

namespace vt = varnu::tmx;
namespace vl = varnu::xliff;

// The attribute by which a placeholder code spells its token in a segment's text.
constexpr std::string_view kPlaceholderToken = "varnu.placeholder.token";
// A usage count longer than this cannot be shown in decimal by the host's writer road.
constexpr std::size_t kMaxUsageDigits = 4000;

constexpr std::array<std::string_view, 7> kStatuses = {"new",      "draft",    "translated", "reviewed",
                                                       "approved", "rejected", "unknown"};

std::string_view status_word(std::string_view status) {
  for (const auto word : kStatuses)
    if (word == status) return word;
  return "unknown";
}

// Thrown when a unit needs the host's road; caught in convert_tmx.
struct Decline {};

// The ordinary road ends the file with a line feed after the encoder's last byte.
class LineEnded final : public io::Sink {
 public:
  explicit LineEnded(io::Sink& inner) : inner_(inner) {}
  void write(std::string_view bytes) override { inner_.write(bytes); }
  void finish() override {
    inner_.write("\n");
    inner_.finish();
  }
  void abort() noexcept override { inner_.abort(); }

 private:
  io::Sink& inner_;
};

// The simple road refills one unit for every record rather than building and freeing one a
// record: each field is emptied keeping its room, and the record's texts are swapped in (the
// record is read once, then reset).
void reset_unit(Unit& unit) {
  for (UnitSegment* segment : {&unit.source, &unit.target}) {
    segment->text.clear();
    segment->codes.clear();
    segment->parts.clear();
  }
  unit.has_target = false;
  unit.plural.reset();
  unit.meta.reset();
  unit.status = "unknown";
  unit.comments.clear();
  unit.previous.reset();
  unit.next.reset();
  unit.extensions.clear();
}

// The unit's per-locale target number `count`, emptied, and the count moved past it; the
// caller trims the list to the count once every target is in.
UnitTarget& next_target(Unit& unit, std::size_t& count) {
  if (unit.targets.size() <= count) unit.targets.emplace_back();
  UnitTarget& target = unit.targets[count++];
  target.has_text = true;
  target.status = "unknown";
  target.segment.codes.clear();
  target.segment.parts.clear();
  target.shares_unit_target = false;
  return target;
}

// A unit of a simple record, as the host builds its record: texts, per-locale texts (an
// empty text is no text), the status word and the extensions.
void simple_unit(Record& record, Unit& unit) {
  reset_unit(unit);
  unit.source.text.swap(record.source);
  if (record.target) {
    unit.has_target = true;
    unit.target.text.swap(*record.target);
  }
  std::size_t count = 0;
  for (auto& [locale, text] : record.targets) {
    UnitTarget& target = next_target(unit, count);
    target.locale.swap(locale);
    target.has_text = !text.empty();
    target.segment.text.swap(text);
  }
  unit.targets.resize(count);
  unit.status = status_word(record.status);
  for (auto& [key, value] : record.extensions) unit.extensions.set(std::move(key), std::move(value));
}

// The per-locale targets as a mapping keeps them: a locale named again takes the later target
// at its first place.
void keyed_targets(const Unit& unit, std::vector<const UnitTarget*>& out) {
  out.clear();
  for (const auto& target : unit.targets) {
    bool replaced = false;
    for (auto& kept : out) {
      if (kept->locale == target.locale) {
        kept = &target;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(&target);
  }
}

const UnitSegment& own_segment(const Unit& unit, const UnitTarget& target) {
  return target.shares_unit_target ? unit.target : target.segment;
}

// The last value of an attribute a code names more than once, or null.
const std::string* attribute(const UnitCode& code, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : code.attributes)
    if (key == name) found = &value;
  return found;
}

// Whether the segment's parts, each code as its placeholder token, spell its text: only then
// are the parts written, else the text alone.
bool spelled(const UnitSegment& segment) {
  if (segment.parts.empty()) return false;
  for (std::size_t i = 0; i < segment.codes.size(); ++i) {
    for (std::size_t j = i + 1; j < segment.codes.size(); ++j)
      if (segment.codes[i].id == segment.codes[j].id) throw Decline{};  // a map keeps one of them
  }
  const std::string_view text = segment.text;
  std::size_t at = 0;
  for (const auto& part : segment.parts) {
    std::string_view piece;
    if (part.is_code) {
      if (part.code >= segment.codes.size()) throw Decline{};
      const std::string* token = attribute(segment.codes[part.code], kPlaceholderToken);
      if (token == nullptr) continue;
      piece = *token;
    } else {
      piece = part.text;
    }
    if (text.substr(at, piece.size()) != piece) return false;
    at += piece.size();
  }
  return at == text.size();
}

std::string_view extension(const Unit& unit, std::string_view key, bool& found) {
  const std::string* value = unit.extensions.find(key);
  found = value != nullptr;
  return found ? std::string_view(*value) : std::string_view();
}

// ---- TMX -------------------------------------------------------------------------------------

class TmxUnits {
 public:
  TmxUnits(const ConversionHeader& header, io::Sink& sink) : header_(header) {
    vt::Header h;
    for (const auto& [name, value] : header.attributes) h.attributes.push_back({name, value});
    for (const auto& [type, value] : header.props) h.props.push_back({type, value});
    writer_.emplace(sink, h);
  }

  void write(const std::string& key, const Unit& unit) {
    build(key, unit);
    writer_->unit(unit_);
  }
  void finish() { writer_->finish(); }
  void abort() noexcept {
    if (writer_) writer_->abort();
  }

 private:
  void build(const std::string& key, const Unit& unit);
  void segment(vt::Segment& out, const UnitSegment& segment, bool tagged);

  const ConversionHeader& header_;
  std::optional<vt::Writer> writer_;
  vt::Unit unit_;
  std::vector<const UnitTarget*> targets_;
  std::deque<std::string> scratch_;  // texts made here (decimal forms), alive for one unit
};

void TmxUnits::segment(vt::Segment& out, const UnitSegment& segment, bool tagged) {
  out.codes.clear();
  out.parts.clear();
  if (!tagged || !spelled(segment)) {
    out.parts.push_back({vt::Part::kText, segment.text});
    return;
  }
  for (const auto& code : segment.codes) {
    vt::InlineCode& c = out.codes.emplace_back();
    c.id = code.id;
    c.type = code.type;
    for (const auto& [name, value] : code.attributes) {
      bool replaced = false;
      for (auto& kept : c.attributes) {
        if (kept.name == name) {
          kept.value = value;
          replaced = true;
          break;
        }
      }
      if (!replaced) c.attributes.push_back({name, value});
    }
    c.order = static_cast<std::int64_t>(code.order);
    c.order_text = scratch_.emplace_back(std::to_string(code.order));
    if (code.pair_id) c.pair_id = *code.pair_id;
    c.original_name = code.original_name;
    if (code.original_text) c.original_text = *code.original_text;
  }
  for (const auto& part : segment.parts) {
    if (part.is_code) out.parts.push_back({part.code, {}});
    else out.parts.push_back({vt::Part::kText, part.text});
  }
}

// A core unit's fields, as the TMX unit rule reads them.
class TmxFields {
 public:
  TmxFields(const Unit& unit, std::deque<std::string>& scratch) : unit_(unit), scratch_(scratch) {}

  bool own_id(std::string_view& id) const {
    bool found = false;
    id = extension(unit_, "unit_id", found);
    return found;
  }
  std::optional<std::string_view> created() const {
    return unit_.meta ? present(unit_.meta->created) : std::nullopt;
  }
  std::optional<std::string_view> updated() const {
    return unit_.meta ? present(unit_.meta->updated) : std::nullopt;
  }
  void origins(std::optional<std::string_view> (&first)[3]) const {
    for (const auto& comment : unit_.comments) {
      if (!comment.origin) continue;
      const std::optional<std::string>* fields[3] = {&comment.origin->creator, &comment.origin->project,
                                                     &comment.origin->system};
      for (int k = 0; k < 3; ++k)
        if (!first[k]) first[k] = present(*fields[k]);
    }
  }
  std::optional<std::string_view> change_id() const {
    if (!unit_.meta) return std::nullopt;
    const std::string* change = nullptr;  // a mapping keeps the last value of a key
    for (const auto& [name, value] : unit_.meta->extensions)
      if (name == "change_id") change = &value;
    if (change == nullptr || change->empty()) return std::nullopt;
    return *change;
  }
  std::optional<std::string_view> usage_count() const {
    if (!unit_.meta || !unit_.meta->usage_count) return std::nullopt;
    // The count as an integer shows it: without leading zeros.
    const std::string& digits = *unit_.meta->usage_count;
    if (digits.empty() || digits.size() > kMaxUsageDigits) throw Decline{};
    for (const char ch : digits)
      if (ch < '0' || ch > '9') throw Decline{};
    const std::size_t first = digits.find_first_not_of('0');
    return scratch_.emplace_back(first == std::string::npos ? "0" : digits.substr(first));
  }
  std::optional<std::string_view> status() const {
    if (unit_.status == "unknown") return std::nullopt;
    return unit_.status;
  }
  std::optional<std::string_view> neighbour(int side, int field) const {
    const std::optional<UnitNeighbour>& n = side == 0 ? unit_.previous : unit_.next;
    if (!n) return std::nullopt;
    return present(field == 0 ? n->unit_id : field == 1 ? n->source : n->target);
  }
  template <class F>
  void properties(F&& add) const {
    const std::string_view prefix = vt::kPropertyExtensionPrefix;
    for (const auto& [name, value] : unit_.extensions.pairs()) {
      const std::string_view k = name;
      if (k.substr(0, prefix.size()) != prefix || value.empty()) continue;
      add(k.substr(prefix.size()), value);
    }
  }
  template <class F>
  void notes(F&& add) const {
    for (const auto& comment : unit_.comments)
      if (!comment.context.empty()) add(comment.context);
  }

 private:
  static std::optional<std::string_view> present(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return *value;
  }

  const Unit& unit_;
  std::deque<std::string>& scratch_;
};

void TmxUnits::build(const std::string& key, const Unit& unit) {
  scratch_.clear();
  unit_.id = key;
  TmxFields fields(unit, scratch_);
  vt::fill_unit_fields(fields, key, unit_);

  // Variants: the source, the selected target, then each per-locale target with a text.
  const bool tagged = !unit.source.codes.empty() || !unit.target.codes.empty();
  std::size_t count = 0;
  const auto variant = [&]() -> vt::Variant& {
    if (unit_.variants.size() <= count) unit_.variants.emplace_back();
    return unit_.variants[count++];
  };
  {
    vt::Variant& v = variant();
    v.lang = header_.source_locale;
    segment(v.segment, unit.source, tagged);
  }
  if (header_.target_locale && unit.has_target) {
    vt::Variant& v = variant();
    v.lang = *header_.target_locale;
    segment(v.segment, unit.target, tagged);
  }
  keyed_targets(unit, targets_);
  for (const UnitTarget* target : targets_) {
    if (!target->has_text) continue;
    vt::Variant& v = variant();
    v.lang = target->locale;
    const UnitSegment& own = own_segment(unit, *target);
    segment(v.segment, own, !own.codes.empty() || !own.parts.empty());
  }
  unit_.variants.resize(count);
}

// ---- XLIFF -----------------------------------------------------------------------------------

// The file element of another target locale, written in the same pass as the main output's
// into an anonymous temporary file, and copied after the main file element when the pass ends.
struct SpooledFile {
  SpooledFile(std::string locale_text, std::FILE* spool_file)
      : locale(std::move(locale_text)), file(spool_file), sink(::fileno(spool_file), false) {
    writer.emplace(sink);
    begin = writer->offset();
  }
  SpooledFile(const SpooledFile&) = delete;
  SpooledFile& operator=(const SpooledFile&) = delete;
  ~SpooledFile() {
    writer.reset();
    std::fclose(file);
  }

  std::optional<std::string> locale;
  std::FILE* file;
  io::FdSink sink;
  std::optional<vl::Writer> writer;
  std::uint64_t begin = 0;
  bool open = false;
};

// Bytes of a spool copied into the main output at a time.
constexpr std::size_t kSpoolCopyBytes = std::size_t{1} << 20;

class XliffUnits {
 public:
  static void segment(vl::Segment& out, const UnitSegment& segment, bool tagged);

  XliffUnits(const ConversionHeader& header, io::Sink& sink) : XliffUnits(header, sink, header.target_locale, false) {}
  // One file element per pass, each of `file_locale` as it is when the file opens; a unit's
  // target is its entry of that locale alone, as a document split per target locale holds it.
  XliffUnits(const ConversionHeader& header, io::Sink& sink, const std::optional<std::string>& file_locale,
             bool per_locale)
      : header_(header), file_locale_(file_locale), per_locale_(per_locale) {
    writer_.emplace(sink);
  }

  void write(const std::string& key, const Unit& unit) {
    if (!file_open_) {
      bool found = false;
      const std::string_view data_type = extension(unit, "data_type", found);
      data_type_ = found ? std::string(data_type) : std::string("plaintext");
      open_file(*writer_, file_locale_);
      file_open_ = true;
    }
    build(key, unit, file_locale_);
    writer_->trans_unit(unit_);
    for (const auto& spool : spools_) {
      if (!spool->open) {
        open_file(*spool->writer, spool->locale);
        spool->open = true;
      }
      build(key, unit, spool->locale);
      spool->writer->trans_unit(unit_);
    }
  }

  // Writes the file element of `locale` beside the main one from the next unit on; false when
  // no temporary file can be had (the caller then writes that locale in a pass of its own).
  bool spool(const std::string& locale) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return false;
    spools_.push_back(std::make_unique<SpooledFile>(locale, file));
    return true;
  }

  void end_file() {
    if (!file_open_) {
      data_type_ = "plaintext";
      open_file(*writer_, file_locale_);
    }
    writer_->end_file();
    file_open_ = false;
    files_ended_ = true;
    for (const auto& spool : spools_) copy(*spool);
    spools_.clear();
  }

  void finish() {
    if (!files_ended_) end_file();
    writer_->finish();
  }
  void abort() noexcept {
    if (writer_) writer_->abort();
  }

 private:
  void open_file(vl::Writer& writer, const std::optional<std::string>& locale) {
    vl::FileAttributes file;
    file.original = "varnu";
    file.datatype = data_type_;
    file.source_language = header_.source_locale;
    if (locale) file.target_language = *locale;
    writer.begin_file(file);
  }

  // A spool's file element, ended, after the main output's.
  void copy(SpooledFile& spool) {
    if (!spool.open) open_file(*spool.writer, spool.locale);
    spool.writer->end_file();
    const std::uint64_t end = spool.writer->offset();
    spool.writer->finish();
    std::string chunk;
    for (std::uint64_t at = spool.begin; at < end;) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSpoolCopyBytes, end - at)));
      const ssize_t got = ::pread(::fileno(spool.file), chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) throw varnu::Error(varnu::ErrorCode::Resource, "reading a spooled XLIFF file element failed");
      writer_->copied_files(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
      at += static_cast<std::uint64_t>(got);
    }
  }

  void build(const std::string& key, const Unit& unit, const std::optional<std::string>& locale);

  const ConversionHeader& header_;
  const std::optional<std::string>& file_locale_;
  bool per_locale_ = false;
  std::optional<vl::Writer> writer_;
  std::string data_type_;
  bool file_open_ = false;
  bool files_ended_ = false;
  std::vector<std::unique_ptr<SpooledFile>> spools_;
  vl::TransUnit unit_;
  std::vector<const UnitTarget*> targets_;
};

void XliffUnits::segment(vl::Segment& out, const UnitSegment& segment, bool tagged) {
  out.codes.clear();
  out.parts.clear();
  if (!tagged || !spelled(segment)) {
    out.parts.push_back({nullptr, segment.text});
    return;
  }
  // Codes first, so that the parts can point at them once the vector no longer grows.
  out.codes.reserve(segment.parts.size());
  for (const auto& part : segment.parts) {
    if (!part.is_code) continue;
    const UnitCode& code = segment.codes[part.code];
    vl::Code& c = out.codes.emplace_back();
    c.id = code.id;
    const std::string_view type = code.type;
    const auto ends = [&](std::string_view suffix) {
      return type.size() >= suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
    };
    c.kind = ends(".open") ? vl::Code::Kind::Open : ends(".close") ? vl::Code::Kind::Close : vl::Code::Kind::Standalone;
    if (code.pair_id) c.pair_id = *code.pair_id;
  }
  std::size_t next_code = 0;
  for (const auto& part : segment.parts) {
    if (part.is_code) out.parts.push_back({&out.codes[next_code++], {}});
    else if (!part.text.empty()) out.parts.push_back({nullptr, part.text});
  }
}

// A core unit's fields, as the XLIFF unit rule reads them.
class XliffFields {
 public:
  XliffFields(const Unit& unit, const std::optional<std::string>& file_locale,
              std::vector<const UnitTarget*>& targets, bool per_locale = false)
      : unit_(unit), file_locale_(file_locale), targets_(targets), per_locale_(per_locale) {}

  bool own_id(std::string_view& id) const {
    bool found = false;
    id = extension(unit_, "unit_id", found);
    return found;
  }
  std::optional<std::string_view> space() const {
    bool found = false;
    const std::string_view value = extension(unit_, "space", found);
    if (!found) return std::nullopt;
    return value;
  }
  void source(vl::Segment& out) const { XliffUnits::segment(out, unit_.source, tagged()); }
  void own_target() {
    // Split per locale, a unit keeps no target of its own: only its entry of the file's locale.
    text_ = unit_.has_target && !per_locale_ ? &unit_.target : nullptr;
    parts_tagged_ = tagged();
    status_ = unit_.status;
    keyed_targets(unit_, targets_);
  }
  bool locale_entry() {
    if (!file_locale_) return false;
    for (const UnitTarget* target : targets_)
      if (target->locale == *file_locale_) entry_ = target;
    return entry_ != nullptr;
  }
  bool has_text() const { return text_ != nullptr; }
  std::size_t entry_count() const { return per_locale_ ? 0 : targets_.size(); }
  bool only_entry() {
    entry_ = targets_.front();
    return true;
  }
  void take_entry() {
    const UnitSegment& own = own_segment(unit_, *entry_);
    text_ = entry_->has_text ? &own : nullptr;
    if (entry_->status != "unknown") status_ = entry_->status;
    parts_tagged_ = !own.codes.empty() || !own.parts.empty();
  }
  // The text and the parts come from the same segment in every case that writes parts.
  void target(vl::Segment& out) const { XliffUnits::segment(out, *text_, parts_tagged_); }
  std::string_view status() const { return status_; }
  template <class F>
  void notes(F&& add) const {
    for (const auto& comment : unit_.comments)
      if (!comment.context.empty()) add(comment.context);
  }

 private:
  bool tagged() const { return !unit_.source.codes.empty() || !unit_.target.codes.empty(); }

  const Unit& unit_;
  const std::optional<std::string>& file_locale_;
  std::vector<const UnitTarget*>& targets_;
  bool per_locale_ = false;
  const UnitSegment* text_ = nullptr;
  const UnitTarget* entry_ = nullptr;
  bool parts_tagged_ = false;
  std::string_view status_;
};

void XliffUnits::build(const std::string& key, const Unit& unit, const std::optional<std::string>& locale) {
  XliffFields fields(unit, locale, targets_, per_locale_);
  vl::fill_trans_unit(fields, key, unit_);
}

// ---- the pass ----------------------------------------------------------------------------------

// Where a record's unit is made: `simple` is refilled for each simple record, a complex
// record's unit is built anew into `built`.
struct UnitSlots {
  Unit simple;
  std::optional<Unit> built;
};

// Records read before their units are made and written. Reading a batch, then writing it,
// runs each side's code over many units in a row, where one unit at a time would fetch both
// sides' code again for every unit. A batch ends after a complex record, so that at most one
// record holds a tree lent by the reader.
constexpr std::size_t kBatchRecords = 64;

// The record source's units, each made by `unit_of` in `slots` (a null unit declines), into `out`.
template <class UnitOf, class Units>
ConversionResult run(RecordSource& source, UnitOf&& unit_of, Units& out) {
  xml::FragmentParser fragments;
  source.keep_elements();
  ConversionResult result;
  std::vector<Record> batch(kBatchRecords);
  UnitSlots slots;
  bool more = true;
  while (more) {
    std::size_t count = 0;
    std::exception_ptr failure;
    try {
      while (count < batch.size()) {
        if (!source.next(batch[count])) {
          more = false;
          break;
        }
        if (batch[count++].complex) break;
      }
    } catch (...) {
      // The units read before the fault are written first, as a pass one unit at a time would.
      failure = std::current_exception();
      more = false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      Record& record = batch[i];
      std::optional<xml::FragmentDoc> doc;
      if (record.complex) {
        if (record.element) doc.emplace(record.element);
        else doc.emplace(fragments, record.markup ? *record.markup : std::string());
        if (doc->root() == nullptr) return {true, 0};
      }
      // The unit may take the record's texts, but not its id.
      const Unit* unit = unit_of(record, doc ? doc->root() : nullptr, slots);
      if (unit == nullptr) return {true, 0};  // the element road reads this unit
      out.write(record.unit_id, *unit);
      ++result.units;
      record = Record();
    }
    if (failure) std::rethrow_exception(failure);
  }
  return result;
}

// The output of `passes()`: finished when they wrote it, aborted when they declined or failed.
template <class Units, class Passes>
ConversionResult written(Units& out, Passes&& passes) {
  try {
    ConversionResult result = passes();
    if (result.declined) out.abort();
    else out.finish();
    return result;
  } catch (const Decline&) {
    out.abort();
    return {true, 0};
  } catch (...) {
    out.abort();
    throw;
  }
}

template <class UnitOf>
ConversionResult convert(const ReaderOptions& reader, RecordSourceFactory open, UnitOf&& unit_of,
                         const ConversionHeader& header, io::Sink& sink) {
  if (open == nullptr) open = find_record_source(reader.format);
  if (open == nullptr) throw UnsupportedFormat(reader.format);
  std::unique_ptr<RecordSource> source = open(reader);
  LineEnded ended(sink);
  const auto body = [&](auto& out) { return written(out, [&] { return run(*source, unit_of, out); }); };
  if (header.output == ConversionOutput::Tmx) {
    TmxUnits out(header, ended);
    return body(out);
  }
  XliffUnits out(header, ended);
  return body(out);
}

// The prefix under which a simple XLIFF record carries its notes, numbered in order.
constexpr std::string_view kXliffNotePrefix = "__varnu_native_xliff_unit_note.";

// A simple XLIFF record as the host's reading builds it: every per-locale text is a text, with
// the unit's status; the notes become comments in their order. False declines.
bool simple_xliff_unit(Record& record, Unit& unit) {
  // A form of a gettext plural ("id[n]") is linked to its group by the host's reading, which
  // gives the group's records their gettext data; neither writer reads it, and the units leave
  // in reading order either way, so a form is written as any unit.
  reset_unit(unit);
  unit.source.text.swap(record.source);
  if (record.target) {
    unit.has_target = true;
    unit.target.text.swap(*record.target);
  }
  unit.status = status_word(record.status);
  std::size_t count = 0;
  for (auto& [locale, text] : record.targets) {
    UnitTarget& target = next_target(unit, count);
    target.locale.swap(locale);
    target.segment.text.swap(text);
    target.status = unit.status;
  }
  unit.targets.resize(count);
  // The reader names each key once: without notes, the record's pairs are the unit's as they stand.
  const bool has_notes = std::any_of(record.extensions.begin(), record.extensions.end(), [](const auto& pair) {
    return std::string_view(pair.first).substr(0, kXliffNotePrefix.size()) == kXliffNotePrefix;
  });
  if (!has_notes) {
    unit.extensions.exchange(record.extensions);
    return true;
  }
  std::vector<std::pair<std::uint64_t, const std::string*>> notes;
  for (auto& [key, value] : record.extensions) {
    if (std::string_view(key).substr(0, kXliffNotePrefix.size()) == kXliffNotePrefix) {
      const std::string digits = key.substr(kXliffNotePrefix.size());
      if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
      notes.emplace_back(std::stoull(digits), &value);
      continue;
    }
    unit.extensions.set(std::move(key), std::move(value));
  }
  std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& note : notes) unit.comments.push_back(UnitComment{*note.second, {}, {}, {}, {}});
  return true;
}

// A PO unit as the host's streaming read builds its record, in what the writers read of it: the
// texts, the status and the comments, in their order. False declines: a text XML cannot carry.
bool po_unit(po::Unit& record, Unit& unit) {
  reset_unit(unit);
  const auto fits = [](std::string_view text) { return xml::find_unfit_character(text).at == xml::Unfit::npos; };
  if (!fits(record.id)) return false;
  if (record.shared_source) unit.source.text = record.source_text();
  else unit.source.text.swap(record.source);
  if (!fits(unit.source.text)) return false;
  if (record.target) {
    unit.has_target = true;
    unit.target.text.swap(*record.target);
    if (!fits(unit.target.text)) return false;
  }
  unit.status = status_word(po::status_text(record.status));
  unit.targets.clear();
  for (auto& comment : record.comments) {
    if (!fits(comment.text)) return false;
    unit.comments.push_back(UnitComment{std::move(comment.text), {}, {}, {}, {}});
  }
  return true;
}

}  // namespace

// XLIFF written one file element per target locale, in the order `locales` names them and then
// as the units of the first pass first name them, each unit with its entry of that locale only
// (what splitting the document per locale writes). The locales known when the first unit is read
// are written in that pass, each into a spool copied after the main file element, and a locale
// that first appears later gets a pass of its own.
class LocaleSplit {
 public:
  LocaleSplit(const ConversionHeader& header, io::Sink& sink, std::vector<std::string> locales)
      : locales_(std::move(locales)), ended_(sink) {
    // The first locale's file element is the main output's; one without a target language
    // leads where none is known.
    if (!locales_.empty()) file_locale_ = locales_.front();
    in_first_pass_ = locales_.empty() ? 0 : 1;
    out_.emplace(header, ended_, file_locale_, true);
  }

  // Told every unit made, before it is written.
  void note(const Unit& unit) {
    if (pass_ != 0) return;
    for (const UnitTarget& target : unit.targets)
      if (std::find(locales_.begin(), locales_.end(), target.locale) == locales_.end()) locales_.push_back(target.locale);
    if (!first_unit_) return;
    first_unit_ = false;
    while (in_first_pass_ < locales_.size() && out_->spool(locales_[in_first_pass_])) ++in_first_pass_;
  }

  // `pass(out)` runs one pass over the input into `out`, each time afresh.
  template <class Pass>
  ConversionResult run(Pass&& pass) {
    return written(*out_, [&]() -> ConversionResult {
      ConversionResult first;
      while (pass_ == 0 || pass_ < locales_.size()) {
        if (pass_ < locales_.size()) file_locale_ = locales_[pass_];
        const ConversionResult result = pass(*out_);
        if (result.declined) return result;
        out_->end_file();  // the spooled file elements follow
        if (pass_ == 0) {
          first = result;
          pass_ = std::max<std::size_t>(in_first_pass_, 1);
        } else {
          ++pass_;
        }
      }
      return first;
    });
  }

 private:
  std::vector<std::string> locales_;
  std::optional<std::string> file_locale_;
  std::size_t pass_ = 0;
  std::size_t in_first_pass_ = 0;  // the locales the first pass writes
  bool first_unit_ = true;
  LineEnded ended_;
  std::optional<XliffUnits> out_;
};

ConversionResult convert_po(const std::string& path, const std::string& mode, const std::string& temporary_root,
                            const ConversionHeader& header, io::Sink& sink) {
  po::UnitStream stream(path, po::mode_from_text(mode), temporary_root);
  po::Entry header_entry;
  stream.start(header_entry);
  LineEnded ended(sink);
  const auto body = [&](auto& out) {
    return written(out, [&]() -> ConversionResult {
      ConversionResult result;
      po::Unit record;
      Unit unit;
      while (stream.next(record)) {
        if (!po_unit(record, unit)) return {true, 0};
        out.write(record.id, unit);
        ++result.units;
        record = po::Unit();
      }
      return result;
    });
  };
  ConversionResult result;
  if (header.output == ConversionOutput::Tmx) {
    TmxUnits out(header, ended);
    result = body(out);
  } else {
    XliffUnits out(header, ended);
    result = body(out);
  }
  stream.close();
  return result;
}

ConversionResult convert_tmx(const ReaderOptions& reader, const tmx::UnitOptions& units,
                             const ConversionHeader& header, io::Sink& sink) {
  // Without a target language asked for, a memory's XLIFF holds one file element per target
  // locale, its header's first (LocaleSplit).
  const bool split = header.output == ConversionOutput::Xliff && !units.requested_target;
  std::optional<LocaleSplit> per_locale;
  PluralGroups groups;
  std::optional<tmx::UnitBuilder> builder;
  const auto unit_of = [&](Record& record, const xmlNode* root, UnitSlots& slots) -> const Unit* {
    if (!record.complex) {
      groups.end();
      simple_unit(record, slots.simple);
      if (per_locale) per_locale->note(slots.simple);
      return &slots.simple;
    }
    slots.built.reset();
    if (std::optional<tmx::BuiltUnit> built = builder->build(root)) {
      builder->settle(*built, groups);
      slots.built = std::move(built->unit);
    }
    // A later form's plural text completes the first form's record, which neither writer
    // reads: the completion is taken and dropped.
    groups.take_completion();
    if (groups.root_count() > kMaxConversionPluralGroups || !slots.built) return nullptr;
    if (per_locale) per_locale->note(*slots.built);
    return &*slots.built;
  };
  if (!split) {
    builder.emplace(units);
    return convert(reader, nullptr, unit_of, header, sink);
  }
  const RecordSourceFactory open = find_record_source(reader.format);
  if (open == nullptr) throw UnsupportedFormat(reader.format);
  std::vector<std::string> locales;
  if (header.target_locale) locales.push_back(*header.target_locale);
  per_locale.emplace(header, sink, std::move(locales));
  return per_locale->run([&](XliffUnits& out) {
    groups = PluralGroups();
    builder.emplace(units);
    std::unique_ptr<RecordSource> source = open(reader);
    return run(*source, unit_of, out);
  });
}

ConversionResult convert_xliff(const ReaderOptions& reader, const std::string& version,
                               const std::optional<std::string>& target_locale, const ConversionHeader& header,
                               io::Sink& sink, const std::vector<std::string>& split_locales) {
  const xliff::UnitBuilder builder(version, target_locale);
  std::optional<LocaleSplit> per_locale;
  const auto unit_of = [&](Record& record, const xmlNode* root, UnitSlots& slots) -> const Unit* {
    const Unit* unit = nullptr;
    if (!record.complex) {
      if (simple_xliff_unit(record, slots.simple)) unit = &slots.simple;
    } else {
      slots.built = builder.build(root, record);
      if (slots.built) unit = &*slots.built;
    }
    if (unit != nullptr && per_locale) per_locale->note(*unit);
    return unit;
  };
  // The event reader's records: no complex unit is serialised and parsed again. A file it
  // refuses is left to the host's reading, whose own reader says what is wrong with it.
  try {
    if (header.output == ConversionOutput::Xliff && !split_locales.empty()) {
      per_locale.emplace(header, sink, split_locales);
      return per_locale->run([&](XliffUnits& out) {
        std::unique_ptr<RecordSource> source = xliff::open_element_source(reader);
        return run(*source, unit_of, out);
      });
    }
    return convert(reader, &xliff::open_element_source, unit_of, header, sink);
  } catch (const xliff::XliffError&) {
    sink.abort();
    return {true, 0};
  }
}

}  // namespace varnu::convert
