/*
 * Opens an XLSX package and hands out the rows of a worksheet as typed cells, one row at a time.
 * Opening first loads what cells depend on into one shared state: sheet names and their parts,
 * date styles, the 1904 flag and the whole shared-string pool. Each XML part is read through a
 * cursor that passes its bytes through the markup scan before libxml2 parses them and turns
 * failures into exceptions. A sheet reader keeps the shared state alive, walks `sheetData` forward
 * once, and converts each cell's text by its type attribute and style.
 */
#include "core/formats/xlsx/workbook.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/xml/markup_limits.hpp"
#include "core/xml/scanned_file.hpp"
#include "core/zip/archive.hpp"

namespace varnu::xlsx {

namespace {

using varnu::ErrorCode;

// Marked noreturn so that a function ending in a call of it, as Workbook::sheet does, needs no
// return value after it.
[[noreturn]] void fail(ErrorCode code, std::string message) {
  throw varnu::Error(code, std::move(message));
}

// ---------------------------------------------------------------------------------------------
// One XML part under libxml2's streaming reader.

constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// A forward-only cursor over one part. A C++ exception must not travel through libxml2's C frames,
// so the read callback parks it in pending_ and check() rethrows it once the library has returned.
// Every move therefore has to go through read() or skip(); a bare xmlTextReaderRead would lose the
// cause.
class XmlPart {
 public:
  // A part streamed from the package; `file` names the package in a refusal, when known. Every
  // block goes through the markup scan before the parser reads it.
  XmlPart(varnu::zip::MemberStream stream, std::string name, const std::string& file)
      : stream_(std::move(stream)), name_(std::move(name)), file_(file) {
    // libxml2 may call io_read while it is still making the reader, so the members that the
    // callback uses must have been initialised by now; their default initialisers run before this
    // body.
    reader_ = xmlReaderForIO(&XmlPart::io_read, &XmlPart::io_close, this, nullptr, nullptr,
                             kXmlOptions);
    start();
  }
  // A small part read whole, and scanned whole first.
  XmlPart(std::string bytes, std::string name, const std::string& file)
      : bytes_(std::move(bytes)), name_(std::move(name)), file_(file) {
    scan_.admit(bytes_.data(), bytes_.size());
    // A part in memory is refused before a parser exists, while a streamed one is refused at the
    // first move after its scan stopped.
    over_ = scan_.limits().over();
    refuse_over_limit();
    reader_ = xmlReaderForMemory(bytes_.data(), static_cast<int>(bytes_.size()), nullptr, nullptr,
                                 kXmlOptions);
    start();
  }
  // Not copyable, and so not movable either: libxml2 holds `this` as the context of its callbacks,
  // and a moved object would leave that pointer dangling. SheetReader moves by keeping its Impl,
  // and this object inside it, on the heap.
  XmlPart(const XmlPart&) = delete;
  XmlPart& operator=(const XmlPart&) = delete;
  ~XmlPart() {
    if (reader_) xmlFreeTextReader(reader_);
  }

  // Moves to the next node; false at the end of the document.
  bool read() { return check(xmlTextReaderRead(reader_)); }
  // Moves past the current element's subtree.
  bool skip() { return check(xmlTextReaderNext(reader_)); }

  int type() const { return xmlTextReaderNodeType(reader_); }
  // An end tag reports the same depth as its start tag. Loops over an element's content note the
  // depth at the start and stop at the end tag with that depth, so an element of the same name
  // nested deeper cannot end them early.
  int depth() const { return xmlTextReaderDepth(reader_); }
  // libxml2 reports no end tag for an element written as `<c/>`. Callers ask this before waiting
  // for an end tag, since the wait would otherwise run on into the following siblings.
  bool empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  // The node's local name, interned: compare it with `intern` by pointer.
  const xmlChar* name() const { return xmlTextReaderConstLocalName(reader_); }
  const xmlChar* intern(const char* s) const {
    return xmlTextReaderConstString(reader_, reinterpret_cast<const xmlChar*>(s));
  }
  // Null on a node without a value of its own, such as an element, so it is called on text and
  // attribute nodes. The string belongs to the reader and lasts until its next move.
  const char* value() const {
    return reinterpret_cast<const char*>(xmlTextReaderConstValue(reader_));
  }
  // An attribute without a namespace, or empty.
  std::string attribute(const char* name) const {
    // libxml2 returns an allocated copy here, unlike the Const calls, so it has to be released
    // with xmlFree.
    xmlChar* v = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
    if (v == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return out;
  }
  // Tells a missing attribute from an empty one. On false `out` keeps its old content, which is
  // why read_cells clears its buffers before asking.
  bool has_attribute(const char* name, std::string& out) const {
    xmlChar* v = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
    if (v == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return true;
  }
  // The value of the namespaced attribute whose local name is `local` (r:id), or empty.
  std::string namespaced_attribute(const char* local) {
    std::string out;
    // Matches on any namespace rather than on the prefix `r`, because a producer may bind the
    // relationships namespace to another prefix.
    if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return out;
    do {
      const xmlChar* uri = xmlTextReaderConstNamespaceUri(reader_);
      if (uri != nullptr && std::strcmp(reinterpret_cast<const char*>(name()), local) == 0) {
        out = value();
        break;
      }
    } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
    // Puts the cursor back on the element; name(), type() and depth() would otherwise go on
    // describing the attribute.
    xmlTextReaderMoveToElement(reader_);
    return out;
  }

  // Appends the text inside the current element (which must not be empty) to `out` and stops
  // on its end tag. Elements inside it other than text are walked through.
  void text_into(std::string& out) {
    // Text is appended, not assigned, so the runs of a rich string add up: `Hel` and `lo` in two
    // runs give `Hello`.
    const int start = depth();
    while (read()) {
      const int t = type();
      if (t == XML_READER_TYPE_TEXT || t == XML_READER_TYPE_CDATA ||
          t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || t == XML_READER_TYPE_WHITESPACE) {
        out += value();
      } else if (t == XML_READER_TYPE_END_ELEMENT && depth() == start) {
        return;
      }
    }
  }

  const std::string& part_name() const { return name_; }

 private:
  void start() {
    if (reader_ == nullptr) {
      // Tried first, because a scan that stopped during the reader's construction explains a null
      // reader better than a lack of memory does.
      refuse_over_limit();
      throw std::bad_alloc();
    }
    xmlTextReaderSetStructuredErrorHandler(reader_, &XmlPart::on_error, this);
  }

  void refuse_over_limit() const {
    if (!over_) return;
    std::string label = "XLSX part " + name_;
    if (!file_.empty()) label += " of '" + file_ + "'";
    fail(ErrorCode::Limit, scan_.limits().message(label));
  }

  // Turns the status of a libxml2 move into a result or an exception, most specific cause first.
  // Both a scan stop and a parked exception also make the parser report an error, so testing the
  // status before them would hide the true reason behind "not well-formed".
  bool check(int status) {
    refuse_over_limit();
    if (pending_) {
      // Taken out before it is rethrown, so that the same exception is not raised a second time by
      // a later move.
      std::exception_ptr e = pending_;
      pending_ = nullptr;
      std::rethrow_exception(e);
    }
    if (status < 0) {
      fail(ErrorCode::Corrupt, "XLSX part " + name_ + " is not well-formed XML" +
                                   (error_.empty() ? std::string() : ": " + error_));
    }
    // The document type node comes before the root element, so the refusal happens before any
    // content of the part has been handed out.
    if (status == 1 && type() == XML_READER_TYPE_DOCUMENT_TYPE) {
      fail(ErrorCode::Corrupt, "XLSX part " + name_ + " declares a document type, which is refused");
    }
    return status == 1;
  }

  // Feeds the parser from the current block and fetches another once that is used up. Returns the
  // bytes copied, 0 at the end of the part and -1 on failure; a short count is normal, as libxml2
  // asks again.
  static int io_read(void* context, char* buffer, int size) {
    auto* self = static_cast<XmlPart*>(context);
    try {
      // Bytes before the offending tag go on; the parser stops at the next read.
      if (self->at_ == self->current_size_ && (self->over_ || !self->next_block())) return self->over_ ? -1 : 0;
      const std::size_t n = std::min(self->current_size_ - self->at_, static_cast<std::size_t>(size));
      std::memcpy(buffer, self->current_.data() + self->at_, n);
      self->at_ += n;
      return static_cast<int>(n);
    } catch (...) {
      self->pending_ = std::current_exception();
      return -1;
    }
  }

  // The part's next block, scanned, in current_; false at the part's end, and where the scan
  // stopped at the block's first byte. A part larger than one block is inflated a block ahead
  // of the parser, and that block scanned on the scanner's thread while the parser reads.
  bool next_block() {
    // With reads that fill the block, a part of 150000 bytes goes as follows: the first call reads
    // 65536 bytes and another 65536 ahead, the second swaps those in and reads 18928 ahead, the
    // third swaps in that short block and reads nothing ahead, and the fourth reads 0 and returns
    // false.
    std::size_t got = 0, admitted = 0;
    if (scan_.submitted()) {
      // The wait must come before the swap: until it returns, the scanner's thread may still be
      // reading the bytes of ahead_.
      admitted = scan_.wait();
      std::swap(current_, ahead_);
      got = ahead_size_;
    } else {
      // A failed read ahead submitted nothing to the scanner, so the call for that block arrives
      // in this branch and the stored failure is raised here, in its proper place in the stream.
      if (ahead_failure_) std::rethrow_exception(std::exchange(ahead_failure_, nullptr));
      current_.resize(kBlock);
      got = stream_.read(current_.data(), kBlock);
      if (got == 0) return false;
      admitted = scan_.admit(current_.data(), got);
    }
    over_ = scan_.limits().over();
    // When the scan stopped, the parser gets just the bytes admitted before the stop. With none
    // admitted the function returns false, and io_read tells this from the part's end by over_.
    current_size_ = over_ ? admitted : got;
    at_ = 0;
    // A block that is not full is taken as a sign that little is left, so nothing is read ahead;
    // the next call reads directly and finds either more bytes or the end.
    if (!over_ && got == kBlock) {
      // After a swap this is the buffer the parser has finished with. io_read copied its bytes
      // out, so it can be overwritten while the parser works on the other one.
      ahead_.resize(kBlock);
      try {
        ahead_size_ = stream_.read(ahead_.data(), kBlock);
      } catch (...) {
        // Raised when the parser comes to that block.
        ahead_failure_ = std::current_exception();
        ahead_size_ = 0;
      }
      if (ahead_size_ > 0) scan_.submit(ahead_.data(), ahead_size_);
    }
    return current_size_ > 0;
  }
  // Nothing to release: the stream is owned by stream_ and goes with this object.
  static int io_close(void*) { return 0; }

  static void on_error(void* context, xmlErrorPtr error) {
    auto* self = static_cast<XmlPart*>(context);
    // Warnings are dropped and the first error is kept, since later ones are often consequences of
    // it. The text is just stored, because check() decides from the status whether the part is
    // refused.
    if (error == nullptr || error->level < XML_ERR_ERROR || !self->error_.empty()) return;
    std::string message = error->message ? error->message : "parse error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    self->error_ = message + " (line " + std::to_string(error->line) + ")";
  }

  varnu::zip::MemberStream stream_;
  std::string bytes_;
  std::string name_;
  std::string file_;
  // Blocks read from the stream: the one the parser is given, and the one after it.
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<char> current_, ahead_;
  // at_ is the parser's position in current_ and never passes current_size_; io_read asks for a
  // new block when the two are equal.
  std::size_t current_size_ = 0, at_ = 0, ahead_size_ = 0;
  std::exception_ptr ahead_failure_;
  bool over_ = false;  // the scan stopped in a block handed to the parser
  // Declared after the blocks, so that it stops before they go.
  varnu::xml::BlockScanner scan_;
  xmlTextReaderPtr reader_ = nullptr;
  std::exception_ptr pending_;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------
// Dates

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year and needs no special
  // case. January and February belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. The adjustment for
  // negative years makes the division round down instead of towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Day 0 is 1970-01-01; 1899-12-30 gives -25569 and 1904-01-01 gives -24107, the two epochs
  // make_date starts from.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: finds the era, the year in it, then the March-based month, and
// shifts January and February back into the next calendar year. Day 19723 gives 2024-01-01.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

constexpr double kLastSerial = 2958465.0;  // 9999-12-31

// Turns a Number cell into DateTime or Time; leaves values outside the calendar as numbers.
void make_date(Cell& cell, bool epoch_1904) {
  const double serial = cell.number;
  // Written as a negation so that NaN is turned away together with negative values. On this return
  // the kind stays Empty, which convert() reads as "not a date" and then keeps the plain number.
  if (!(serial >= 0) || serial > kLastSerial + 1) return;
  std::int64_t days = static_cast<std::int64_t>(std::floor(serial));
  // Time is rounded to whole milliseconds. Serial 45292.75 splits into day 45292 and 64800000 ms,
  // which is 2024-01-01 18:00 in the 1900 system.
  std::int64_t ms = std::llround((serial - static_cast<double>(days)) * 86400000.0);
  // Rounding can fill up a whole day: 1.9999999999 yields 86400000 ms and becomes midnight of day
  // 2 instead of hour 24.
  if (ms >= 86400000) {
    days += 1;
    ms -= 86400000;
  }
  cell.hour = static_cast<int>(ms / 3600000);
  cell.minute = static_cast<int>(ms / 60000 % 60);
  cell.second = static_cast<int>(ms / 1000 % 60);
  cell.microsecond = static_cast<int>(ms % 1000) * 1000;
  // A serial below one has no day part, so it is a time of day: 0.5 is 12:00. One that was rounded
  // up to a full day has days equal to 1 by now and goes on as a date.
  if (days == 0 && serial < 1) {
    cell.kind = Cell::Kind::Time;
    return;
  }
  std::int64_t epoch;
  if (epoch_1904) {
    epoch = days_from_civil(1904, 1, 1);
  } else {
    // The 1900 system counts a 29 February 1900 that never was: serials before it are a day off.
    epoch = days_from_civil(1899, 12, 30);
    // Serial 1 thus becomes 1900-01-01 and serial 61 stays 1900-03-01. Serials 59 and 60 both come
    // out as 1900-02-28, since the day that 60 names does not exist.
    if (days < 60) days += 1;
  }
  civil_from_days(epoch + days, cell.year, cell.month, cell.day);
  // Reached, for example, by late serials under the 1904 epoch, which lie about four years further
  // on than the serial limit assumes. The kind is left Empty, so the cell falls back to a number.
  if (cell.year > 9999) return;
  cell.kind = Cell::Kind::DateTime;
}

// Whether a number format shows a date or a time: any of d, m, y, h, s outside quoted text,
// bracketed sections and escaped characters.
bool is_date_format(const std::string& code) {
  // Example codes: `yyyy-mm-dd` is a date at its first character, while `[Red]0.00` is not,
  // because the `d` stands in brackets, and neither is `0" days"`, because the letters are quoted.
  bool quoted = false;
  int bracket = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown as it stands
    } else if (c == '[') {
      ++bracket;
    } else if (c == ']') {
      if (bracket > 0) --bracket;
    } else if (bracket == 0) {
      // Setting this bit lowers an ASCII letter, so `D` and `d` match alike.
      switch (c | 0x20) {
        case 'd': case 'm': case 'y': case 'h': case 's':
          return true;
        default:
          break;
      }
    }
  }
  return false;
}

bool is_builtin_date_format(std::uint32_t id) {
  // Consulted for a style whose id has no numFmt of its own in the styles part. Id 14 with no code
  // counts as a date, id 9 does not.
  return (id >= 14 && id <= 22) || (id >= 45 && id <= 47);
}

// ---------------------------------------------------------------------------------------------
// Package paths

// `target` of a relationship of the part `source` (a package path without a leading "/").
std::string resolve_target(const std::string& source, const std::string& target) {
  // From `xl/workbook.xml`, the target `worksheets/sheet1.xml` gives `xl/worksheets/sheet1.xml`,
  // and `/xl/styles.xml` gives `xl/styles.xml`. For the package itself the source is empty and the
  // target is taken from the root.
  std::string joined;
  if (!target.empty() && target.front() == '/') {
    joined = target.substr(1);
  } else {
    const std::size_t slash = source.rfind('/');
    joined = (slash == std::string::npos ? std::string() : source.substr(0, slash + 1)) + target;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      // A `..` above the root is ignored: `../../a.xml` from `xl/workbook.xml` becomes `a.xml`.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string rels_of(const std::string& part) {
  // `xl/workbook.xml` gives `xl/_rels/workbook.xml.rels`, and the empty name of the package gives
  // `_rels/.rels`.
  const std::size_t slash = part.rfind('/');
  if (slash == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

// Relationship types are compared by their last segment because the transitional and strict forms
// of the format use different URI prefixes. The suffixes passed in begin with `/`, so that a
// longer word with the same ending does not match.
bool ends_with(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

struct Relationship {
  std::string type;
  std::string target;  // resolved package path
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct WorkbookState {
  // Sheet readers stream from this archive, so they share ownership of the state and may outlive
  // the Workbook that made them.
  varnu::zip::Archive archive;
  std::vector<std::string> names;
  std::vector<std::string> sheet_parts;  // beside `names`; empty for a sheet without a part
  std::string strings;                   // every shared string, back to back
  // Entry i ends at string_ends[i] and starts where entry i-1 ends. The strings `ab`, an empty one
  // and `c` give the ends 2, 2, 3, so entry 2 is the one character from offset 2.
  std::vector<std::uint32_t> string_ends;  // the pool stays below 4 GiB: its part is bounded
  std::vector<std::uint8_t> date_styles;  // per cell style: 1 when it shows a date
  bool epoch_1904 = false;
  std::string file;  // the package's path, when opened from one

  explicit WorkbookState(varnu::zip::Archive a, std::string path = {}) : archive(std::move(a)), file(std::move(path)) {}

  std::optional<varnu::zip::Entry> member(const std::string& name) const {
    return archive.find(name);
  }

  std::string read_small(const varnu::zip::Entry& e) const {
    // A part over the limit comes back cut off. It is refused here, as the parser would otherwise
    // report the cut as malformed XML.
    varnu::zip::ReadResult r = archive.read(e.index, kMaxSmallPartBytes);
    if (r.truncated) {
      fail(ErrorCode::Limit, "XLSX part " + e.name + " is larger than " +
                                 std::to_string(kMaxSmallPartBytes) + " bytes");
    }
    return std::move(r.data);
  }

  std::unordered_map<std::string, Relationship> relationships(const std::string& part) const {
    std::unordered_map<std::string, Relationship> out;
    const std::string name = rels_of(part);
    auto e = member(name);
    // A part need not have relationships; a missing file means an empty map, not an error.
    if (!e) return out;
    XmlPart x(read_small(*e), name, file);
    while (x.read()) {
      if (x.type() != XML_READER_TYPE_ELEMENT) continue;
      if (std::strcmp(reinterpret_cast<const char*>(x.name()), "Relationship") != 0) continue;
      // External targets lie outside the package, so there is no member to resolve them to.
      if (x.attribute("TargetMode") == "External") continue;
      // Should an Id occur twice, the later entry replaces the earlier one.
      out[x.attribute("Id")] = Relationship{x.attribute("Type"), resolve_target(part, x.attribute("Target"))};
    }
    return out;
  }

  // Fills the state in dependent steps: the package's relationships name the workbook part, the
  // workbook's own relationships turn sheet ids into parts, and they also name the styles and the
  // shared strings. The usual paths serve when no relationship names a part.
  void load() {
    std::string main = "xl/workbook.xml";
    for (const auto& [id, rel] : relationships("")) {
      if (ends_with(rel.type, "/officeDocument")) main = rel.target;
    }
    auto workbook = member(main);
    if (!workbook) fail(ErrorCode::Corrupt, "XLSX package has no workbook part " + main);
    const auto rels = relationships(main);
    std::vector<std::string> ids;
    {
      XmlPart x(read_small(*workbook), main, file);
      while (x.read()) {
        if (x.type() != XML_READER_TYPE_ELEMENT) continue;
        const char* n = reinterpret_cast<const char*>(x.name());
        if (std::strcmp(n, "sheet") == 0) {
          // names and ids grow together, one entry for each `sheet` element, and sheet_parts is
          // then built in the same order, so one index serves all three.
          names.push_back(x.attribute("name"));
          ids.push_back(x.namespaced_attribute("id"));
        } else if (std::strcmp(n, "workbookPr") == 0) {
          const std::string v = x.attribute("date1904");
          epoch_1904 = v == "1" || v == "true";
        }
      }
    }
    for (const std::string& id : ids) {
      // A sheet of another type, such as a chart sheet, gets an empty part. It stays in the list
      // of names and is refused when Workbook::sheet is asked for it.
      auto it = rels.find(id);
      sheet_parts.push_back(it != rels.end() && ends_with(it->second.type, "/worksheet")
                                ? it->second.target
                                : std::string());
    }
    std::string shared = "xl/sharedStrings.xml";
    std::string styles = "xl/styles.xml";
    for (const auto& [id, rel] : rels) {
      if (ends_with(rel.type, "/sharedStrings")) shared = rel.target;
      if (ends_with(rel.type, "/styles")) styles = rel.target;
    }
    // Both parts may be absent. Without styles no number is read as a date; without strings any
    // cell of type `s` is refused as out of range.
    if (auto e = member(styles)) load_styles(*e);
    if (auto e = member(shared)) load_shared_strings(*e);
  }

  void load_styles(const varnu::zip::Entry& e) {
    XmlPart x(read_small(e), e.name, file);
    // Format codes by id, filled before the `xf` elements look them up. This relies on the
    // schema's order, in which `numFmts` comes before `cellXfs`.
    std::unordered_map<std::uint32_t, bool> custom;
    bool in_cell_xfs = false;
    while (x.read()) {
      const int t = x.type();
      const char* n = reinterpret_cast<const char*>(x.name());
      if (t == XML_READER_TYPE_END_ELEMENT && std::strcmp(n, "cellXfs") == 0) in_cell_xfs = false;
      if (t != XML_READER_TYPE_ELEMENT) continue;
      if (std::strcmp(n, "numFmt") == 0) {
        custom[static_cast<std::uint32_t>(std::strtoul(x.attribute("numFmtId").c_str(), nullptr, 10))] =
            is_date_format(x.attribute("formatCode"));
      } else if (std::strcmp(n, "cellXfs") == 0) {
        // `xf` also occurs in `cellStyleXfs`. Counting those would shift every index, because a
        // cell's `s` attribute is a position in `cellXfs` alone.
        in_cell_xfs = !x.empty_element();
      } else if (in_cell_xfs && std::strcmp(n, "xf") == 0) {
        const auto id = static_cast<std::uint32_t>(std::strtoul(x.attribute("numFmtId").c_str(), nullptr, 10));
        auto it = custom.find(id);
        const bool date = it != custom.end() ? it->second : is_builtin_date_format(id);
        date_styles.push_back(date ? 1 : 0);
      }
    }
  }

  void load_shared_strings(const varnu::zip::Entry& e) {
    if (!e.size_known || e.size > kMaxSharedStringsBytes) {
      fail(ErrorCode::Limit, "XLSX shared strings exceed their decompression limit");
    }
    // string_ends holds 32-bit offsets, so a limit raised to 4 GiB or more has to stop the build
    // instead of letting offsets wrap.
    static_assert(kMaxSharedStringsBytes < (std::uint64_t{1} << 32));
    XmlPart x(archive.open_member(e.index), e.name, file);
    // Interned once, so that the loop compares pointers and not strings for each node.
    const xmlChar* si = x.intern("si");
    const xmlChar* t = x.intern("t");
    const xmlChar* rph = x.intern("rPh");
    while (x.read()) {
      if (x.type() != XML_READER_TYPE_ELEMENT || x.name() != si) continue;
      if (!x.empty_element()) {
        const int start = x.depth();
        while (x.read()) {
          const int type = x.type();
          if (type == XML_READER_TYPE_END_ELEMENT && x.depth() == start) break;
          if (type != XML_READER_TYPE_ELEMENT) continue;
          if (x.name() == rph) {
            x.skip();  // phonetic reading: not the cell's text
            if (x.type() == XML_READER_TYPE_END_ELEMENT && x.depth() == start) break;
            continue;
          }
          if (x.name() == t && !x.empty_element()) x.text_into(strings);
        }
      }
      // Pushed for an empty `si` too; leaving one out would shift the index of every later string.
      string_ends.push_back(static_cast<std::uint32_t>(strings.size()));
    }
  }
};

// ---------------------------------------------------------------------------------------------

bool parse_cell_reference(const char* ref, std::uint32_t& column, std::uint64_t& row) {
  // Splits `C7` into column 2, counted from zero, and row 7. A reference without leading letters,
  // or with anything but digits after them, returns false and leaves the outputs alone; letters
  // alone pass with row 0.
  std::size_t i = 0;
  while (column_letter_value(ref[i]) != 0) ++i;
  if (i == 0) return false;
  const std::uint64_t col = column_number(std::string_view(ref, i));
  std::uint64_t r = 0;
  for (; ref[i] != '\0'; ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    // Capped at each digit, so a very long run of digits cannot overflow the 64-bit value.
    if (r > UINT32_MAX) r = UINT32_MAX;
  }
  column = static_cast<std::uint32_t>(col - 1);
  row = r;
  return true;
}

namespace {

bool is_integer_text(const std::string& s) {
  std::size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

// One pass over a worksheet. next() finds a row, read_cells() collects its cells, read_cell()
// gathers a cell's text in `value`, and convert() turns that into a typed cell using type_attr and
// style_attr. These buffers are reused from cell to cell, so each must be cleared before it is
// filled.
struct SheetReader::Impl {
  // Declared before xml, which takes the file name from it during construction.
  std::shared_ptr<WorkbookState> book;
  XmlPart xml;
  const xmlChar* n_row;
  const xmlChar* n_c;
  const xmlChar* n_v;
  const xmlChar* n_is;
  const xmlChar* n_t;
  const xmlChar* n_rph;
  const xmlChar* n_sheet_data;
  std::uint64_t expected = 1;  // the least number the next row may have
  bool done = false;
  std::string type_attr, style_attr, ref_attr, value;

  Impl(std::shared_ptr<WorkbookState> b, varnu::zip::MemberStream stream, std::string name)
      : book(std::move(b)), xml(std::move(stream), std::move(name), book->file) {
    n_row = xml.intern("row");
    n_c = xml.intern("c");
    n_v = xml.intern("v");
    n_is = xml.intern("is");
    n_t = xml.intern("t");
    n_rph = xml.intern("rPh");
    n_sheet_data = xml.intern("sheetData");
  }

  [[noreturn]] void beyond(const std::string& ref) const {
    fail(ErrorCode::Limit, "XLSX cell reference " + ref + " in " + xml.part_name() +
                               " is beyond the sheet's last column XFD or last row " +
                               std::to_string(kMaxRows));
  }

  // Reads the cells of the current row element into `out`.
  void read_cells(Row& out) {
    out.clear();
    if (xml.empty_element()) return;
    const int row_depth = xml.depth();
    // The column of a cell without a reference: the one after the cell before it. Empty cells
    // advance it as well, although they are not stored.
    std::uint32_t next_column = 0;
    bool ordered = true;
    while (xml.read()) {
      const int t = xml.type();
      if (t == XML_READER_TYPE_END_ELEMENT && xml.depth() == row_depth) break;
      if (t != XML_READER_TYPE_ELEMENT || xml.name() != n_c) continue;
      std::uint32_t column = next_column;
      if (xml.has_attribute("r", ref_attr)) {
        std::uint64_t unused = 0;
        if (!parse_cell_reference(ref_attr.c_str(), column, unused)) {
          fail(ErrorCode::Corrupt, "XLSX cell reference " + ref_attr + " in " + xml.part_name() +
                                       " is malformed");
        }
      }
      // ref_attr may still hold an earlier reference when this cell has none, so the message asks
      // again and otherwise names the computed column.
      if (column >= kMaxColumns) beyond(xml.has_attribute("r", ref_attr) ? ref_attr : column_letters(column));
      next_column = column + 1;
      type_attr.clear();
      style_attr.clear();
      xml.has_attribute("t", type_attr);
      xml.has_attribute("s", style_attr);
      Cell cell;
      if (!xml.empty_element()) read_cell(cell);
      // A cell that carries a style but no value is left out, so a Row is sparse and its columns
      // may have gaps.
      if (cell.kind == Cell::Kind::Empty) continue;
      // Equal columns count as out of order too, which sends duplicates through put_in_order. Rows
      // already in ascending order skip the sort.
      if (!out.columns.empty() && column <= out.columns.back()) ordered = false;
      out.columns.push_back(column);
      out.cells.push_back(std::move(cell));
    }
    if (!ordered) put_in_order(out);
  }

  // Cells given out of column order are sorted; of two in one column the later one stays.
  static void put_in_order(Row& row) {
    std::vector<std::size_t> order(row.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stability keeps cells of one column in file order, so the last of such a group is the later
    // one. Columns 2, 0, 2 sort to positions 1, 0, 2; position 0 is dropped because its successor
    // has the same column.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return row.columns[a] < row.columns[b]; });
    Row sorted;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      if (k + 1 < order.size() && row.columns[order[k + 1]] == row.columns[i]) continue;
      sorted.columns.push_back(row.columns[i]);
      sorted.cells.push_back(std::move(row.cells[i]));
    }
    row.columns.swap(sorted.columns);
    row.cells.swap(sorted.cells);
  }

  void read_cell(Cell& cell) {
    const int cell_depth = xml.depth();
    // Separates an empty value from none: a `str` cell with `<v/>` becomes empty text, while one
    // without `v` stays Empty and is dropped.
    bool has_value = false;
    value.clear();
    while (xml.read()) {
      const int t = xml.type();
      if (t == XML_READER_TYPE_END_ELEMENT && xml.depth() == cell_depth) break;
      if (t != XML_READER_TYPE_ELEMENT) continue;
      const xmlChar* n = xml.name();
      if (n == n_v) {
        has_value = true;
        if (!xml.empty_element()) xml.text_into(value);
      } else if (n == n_is) {
        has_value = true;
        if (!xml.empty_element()) read_inline(value);
      } else if (!xml.empty_element()) {
        xml.skip();  // a formula or anything else: only the cached value counts
        // The skip leaves the cursor on the node after the skipped element. If that is the cell's
        // own end tag, another read would run on into the next cell.
        if (xml.type() == XML_READER_TYPE_END_ELEMENT && xml.depth() == cell_depth) break;
        // In `<f>A1+1</f><v>5</v>` the skip stops right on `v`; the loop's next read would step
        // past its start tag, so the value is taken here.
        if (xml.type() == XML_READER_TYPE_ELEMENT && xml.name() == n_v) {
          has_value = true;
          if (!xml.empty_element()) xml.text_into(value);
        }
      }
    }
    if (!has_value) return;
    convert(cell);
  }

  void read_inline(std::string& out) {
    const int start = xml.depth();
    while (xml.read()) {
      const int type = xml.type();
      if (type == XML_READER_TYPE_END_ELEMENT && xml.depth() == start) return;
      if (type != XML_READER_TYPE_ELEMENT) continue;
      if (xml.name() == n_rph) {
        xml.skip();
        if (xml.type() == XML_READER_TYPE_END_ELEMENT && xml.depth() == start) return;
        continue;
      }
      if (xml.name() == n_t && !xml.empty_element()) xml.text_into(out);
    }
  }

  void convert(Cell& cell) {
    const std::string& t = type_attr;
    if (t == "s") {
      std::uint64_t index = 0;
      const char* end = value.data() + value.size();
      auto [p, ec] = std::from_chars(value.data(), end, index);
      // The whole text must be an index within the table. A minus sign, blanks around the digits
      // or an empty value are refused like an index past the end.
      if (ec != std::errc() || p != end || index >= book->string_ends.size()) {
        fail(ErrorCode::Corrupt, "XLSX shared string index " + value + " in " + xml.part_name() +
                                     " is out of range");
      }
      const std::size_t from = index == 0 ? 0 : book->string_ends[index - 1];
      cell.kind = Cell::Kind::Text;
      cell.text.assign(book->strings, from, book->string_ends[index] - from);
    } else if (t == "inlineStr" || t == "str" || t == "e" || t == "d") {
      // Error codes such as `#N/A` and the ISO dates of type `d` are kept as the text they are
      // stored as; no DateTime is made from them.
      cell.kind = Cell::Kind::Text;
      cell.text = std::move(value);
    } else if (t == "b") {
      cell.kind = Cell::Kind::Bool;
      cell.flag = value == "1" || value == "true";
    } else {
      // A number; text that does not read as one is kept as text.
      std::size_t a = 0, b = value.size();
      while (a < b && (value[a] == ' ' || value[a] == '\t' || value[a] == '\n' || value[a] == '\r')) ++a;
      while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t' || value[b - 1] == '\n' || value[b - 1] == '\r')) --b;
      const std::string number = value.substr(a, b - a);
      if (number.empty()) return;  // a formula without a cached value
      double d = 0;
      auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
      // The whole text has to parse. `12 kg`, a leading plus sign or a number too large for a
      // double ends up as text, with its surrounding blanks kept.
      if (ec != std::errc() || p != number.data() + number.size()) {
        cell.kind = Cell::Kind::Text;
        cell.text = std::move(value);
        return;
      }
      cell.number = d;
      if (is_date_style()) {
        make_date(cell, book->epoch_1904);
        // make_date signals success by setting the kind. A kind still Empty means the serial is
        // outside the calendar, and the cell goes on as a number.
        if (cell.kind != Cell::Kind::Empty) return;
      }
      // An integer keeps its digits as text beside the double, which cannot hold every integer
      // above 2^53 exactly. `5` is an Integer, `5.0` a Number.
      if (is_integer_text(number)) {
        cell.kind = Cell::Kind::Integer;
        cell.text = number;
      } else {
        cell.kind = Cell::Kind::Number;
      }
    }
  }

  bool is_date_style() const {
    if (style_attr.empty()) return false;
    // A style index past the table counts as "not a date" and is not an error.
    const std::size_t s = std::strtoul(style_attr.c_str(), nullptr, 10);
    return s < book->date_styles.size() && book->date_styles[s] != 0;
  }

  bool next(Row& out) {
    out.clear();
    if (done) return false;
    while (xml.read()) {
      const int t = xml.type();
      // Stops at the end of the data, so what follows `sheetData` in the part is not parsed.
      if (t == XML_READER_TYPE_END_ELEMENT && xml.name() == n_sheet_data) break;
      if (t != XML_READER_TYPE_ELEMENT || xml.name() != n_row) continue;
      std::uint64_t number = expected;
      const bool has_ref = xml.has_attribute("r", ref_attr);
      // Must run before read_cells, which overwrites ref_attr with the references of the cells.
      if (!row_number(has_ref ? &ref_attr : nullptr, expected, number)) beyond("row " + ref_attr);
      read_cells(out);
      out.number = number;
      // The next row has to be numbered above this one, which keeps the numbers strictly ascending
      // over the sheet.
      expected = number + 1;
      return true;
    }
    // Remembered, so that further calls return false without moving the cursor on.
    done = true;
    return false;
  }
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to destroy it.
SheetReader::SheetReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SheetReader::SheetReader(SheetReader&&) noexcept = default;
SheetReader& SheetReader::operator=(SheetReader&&) noexcept = default;
SheetReader::~SheetReader() = default;
bool SheetReader::next(Row& out) { return impl_->next(out); }

Workbook::Workbook(std::shared_ptr<WorkbookState> state) : state_(std::move(state)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

// The state is fully loaded before a Workbook exists, so a damaged package fails here and not at
// the first sheet.
Workbook Workbook::open(const std::string& path) {
  auto state = std::make_shared<WorkbookState>(varnu::zip::Archive::open_file(path), path);
  state->load();
  return Workbook(std::move(state));
}

Workbook Workbook::open_memory(const void* data, std::size_t size) {
  // No path is given, so a limit message names the part alone.
  auto state = std::make_shared<WorkbookState>(varnu::zip::Archive::open_memory(data, size));
  state->load();
  return Workbook(std::move(state));
}

const std::vector<std::string>& Workbook::sheet_names() const { return state_->names; }

SheetReader Workbook::sheet(const std::string& name) const {
  for (std::size_t i = 0; i < state_->names.size(); ++i) {
    // Names are compared exactly, case included, and the first match wins. Each call opens a new
    // stream, so a reader starts at the first row.
    if (state_->names[i] != name) continue;
    const std::string& part = state_->sheet_parts[i];
    auto e = part.empty() ? std::nullopt : state_->member(part);
    if (!e) fail(ErrorCode::Corrupt, "XLSX sheet " + name + " has no worksheet part");
    return SheetReader(std::make_unique<SheetReader::Impl>(state_, state_->archive.open_member(e->index), part));
  }
  fail(ErrorCode::Missing, "Worksheet " + name + " does not exist.");
}

bool row_number(const std::string* ref, std::uint64_t expected, std::uint64_t& number) {
  // With 5 expected, the reference `9` gives 9, while `3`, `abc` or none at all gives 5: a
  // reference may skip ahead but never go back. False is returned for a number beyond kMaxRows,
  // including one too long for 64 bits. The package rewriter numbers its rows by the same rule, so
  // a change here alters the keys of both.
  number = expected;
  if (ref == nullptr) return true;
  std::uint64_t parsed = 0;
  const char* end = ref->data() + ref->size();
  auto [p, ec] = std::from_chars(ref->data(), end, parsed);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && p == end && parsed > kMaxRows)) return false;
  if (ec == std::errc() && p == end && parsed >= expected) number = parsed;
  return true;
}

}  // namespace varnu::xlsx
