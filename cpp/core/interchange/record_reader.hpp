#pragma once
// The record readers of the interchange library: one generic reader object over a per-format
// record source. A format engine supplies the source (how records come out of its file); the
// reader adds what every format shares: batches, the closed state and the document header.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

struct _xmlDoc;

namespace varnu::interchange {

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// One unit as a record reader hands it out.
struct Record {
  // True when the unit needs its serialised element (`markup`) to be read in full.
  bool complex = false;
  std::string unit_id;
  std::string source;
  std::optional<std::string> target;
  // Per-locale target texts; an empty text means no text for that locale.
  TextPairs targets;
  std::string status = "unknown";
  TextPairs extensions;
  std::optional<std::string> markup;
  // The unit's element in a read-only libxml2 tree of its own, when the reader
  // was asked to keep elements and the source can: a reader of the element takes it in place of
  // parsing `markup` again. A source may then leave `markup` out; the text is the tree's
  // (xml::serialised_root).
  std::shared_ptr<_xmlDoc> element;

  // Back to a fresh record's values, keeping the room its texts and lists had, so that a record
  // read into again allocates nothing a unit like the last needs. A text of more than
  // kKeptTextRoom bytes gives its room back: a unit that large is rare, and its room is not kept
  // for the small ones after it.
  void clear() noexcept;
  static constexpr std::size_t kKeptTextRoom = 64 * 1024;
};

// The document header's field names, in the order of the document records, of the native line
// format's header line and of the native writer's arguments. Loading the Python model checks the
// document records against this list, so it cannot drift from them.
inline constexpr std::array<std::string_view, 10> kHeaderNames = {
    "source_locale",    "target_locale",   "target_locales",  "format_version",
    "export_origin",    "export_timestamp", "source_language", "target_language",
    "target_languages", "extensions"};

// The document header a source reports; it may fill in while the file is read. The format
// version is the line format's own: a source reports its file's version instead.
struct DocumentHeader {
  std::string version;
  std::optional<std::string> source_locale;
  std::optional<std::string> target_locale;
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  std::vector<std::string> target_locales;
  std::vector<std::string> target_languages;
  std::string export_origin;
  std::string export_timestamp;
  TextPairs extensions;
};

namespace header_detail {
// The member of each entry of kHeaderNames; nullptr where a source reports no such field.
inline constexpr auto kMembers = std::make_tuple(
    &DocumentHeader::source_locale, &DocumentHeader::target_locale, &DocumentHeader::target_locales,
    nullptr, &DocumentHeader::export_origin, &DocumentHeader::export_timestamp,
    &DocumentHeader::source_language, &DocumentHeader::target_language,
    &DocumentHeader::target_languages, &DocumentHeader::extensions);
static_assert(std::tuple_size_v<decltype(kMembers)> == kHeaderNames.size());

template <class Fn, std::size_t... I>
void visit(Fn& fn, std::index_sequence<I...>) {
  (
      [&] {
        if constexpr (!std::is_null_pointer_v<std::tuple_element_t<I, decltype(kMembers)>>)
          fn(kHeaderNames[I], std::get<I>(kMembers));
      }(),
      ...);
}
}  // namespace header_detail

// Calls fn(name, member pointer) for each header field a source reports, in header order.
template <class Fn>
void for_each_header_field(Fn&& fn) {
  header_detail::visit(fn, std::make_index_sequence<kHeaderNames.size()>());
}

struct ReaderOptions {
  std::string path;
  std::string format;
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  std::string mode;
};

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Fills `out` with the next record and returns true, or returns false at the end of the file.
  virtual bool next(Record& out) = 0;
  virtual const DocumentHeader& header() const = 0;
  // From now on, fill `Record::element` where the source can; a source that cannot ignores this.
  virtual void keep_elements() {}
};

using RecordSourceFactory = std::unique_ptr<RecordSource> (*)(const ReaderOptions&);

// Raised when no record source is registered for a format.
class UnsupportedFormat : public varnu::Error {
 public:
  explicit UnsupportedFormat(std::string_view format);
};

// Raised by a source whose file cannot be opened or read; path() names the file.
class SourceFileError : public varnu::Error {
 public:
  SourceFileError(int errno_value, std::string path);
};

// Raised when a closed reader is asked for records.
class ReaderClosed : public varnu::Error {
 public:
  ReaderClosed();
};

// One row of the record source table: the format name the library's callers use ("tmx",
// "xliff", ...) and the factory of its source.
struct RecordSourceEntry {
  std::string_view format;
  RecordSourceFactory open;
};

// Every record source of the library, listed in core/formats/record_sources.cpp.
std::span<const RecordSourceEntry> record_sources() noexcept;
RecordSourceFactory find_record_source(std::string_view format) noexcept;

class RecordReader {
 public:
  explicit RecordReader(std::unique_ptr<RecordSource> source);

  // Opens the registered source of `options.format`; UnsupportedFormat when there is none.
  static RecordReader open(const ReaderOptions& options);

  // At most `limit` further records; empty once the source is exhausted (and from then on).
  std::vector<Record> read_batch(std::size_t limit);
  // The same records handed to `take` one by one as each is read, so that a caller that turns
  // records into something smaller drops what each holds before the next is read. How many.
  template <class Take>
  std::size_t read_each(std::size_t limit, Take&& take) {
    Record record;
    return read_each_into(limit, [&]() -> Record& { return record; }, take);
  }
  // As read_each, each record read into the one `slot()` gives, which may hold a record read
  // before: it is cleared first (Record::clear), its room kept. `slot` is asked once more than
  // records come when the source ends within the limit.
  template <class Slot, class Take>
  std::size_t read_each_into(std::size_t limit, Slot&& slot, Take&& take) {
    if (closed_) throw ReaderClosed();
    std::size_t count = 0;
    while (!exhausted_ && count < limit) {
      Record& record = slot();
      record.clear();
      if (!source_->next(record)) {
        exhausted_ = true;
        break;
      }
      ++count;
      take(record);
    }
    return count;
  }

  const DocumentHeader& header() const noexcept;

  // Releases the source; later calls do nothing.
  void close() noexcept;
  bool closed() const noexcept { return closed_; }
  // Records read from now on carry their copied element where the source gives one.
  void keep_elements() {
    if (source_) source_->keep_elements();
  }

 private:
  std::unique_ptr<RecordSource> source_;
  DocumentHeader last_header_;
  bool closed_ = false;
  bool exhausted_ = false;
};

}  // namespace varnu::interchange
