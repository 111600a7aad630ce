#include "core/formats/po/entry_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/formats/po/text.hpp"

namespace varnu::po {

namespace {

constexpr std::size_t kReadChunk = 1 << 16;

enum Field { kNone = 0, kMsgctxt = 1, kMsgid = 2, kMsgidPlural = 3, kMsgstr = 4, kMsgstrPlural = 5 };


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_bounded(std::vector<std::string>& target, std::string value, const char* field) {
  if (target.size() >= kMaxRepeatedItems) {
    throw Error(ErrorKind::kRepeatedField, field);
  }
  target.push_back(std::move(value));
}

void extend_flags(std::vector<std::string>& flags, std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view flag = strip(value.substr(start, comma - start));
    if (!flag.empty()) append_bounded(flags, std::string(flag), "flag");
    start = comma + 1;
  }
}

bool all_host_digits(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!varnu::json::is_host_digit(char_at(text, i))) return false;
  }
  return true;
}

void extend_occurrences(std::vector<Reference>& target, std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    // Skip white space, then take the token up to the next white space.
    std::size_t at = i;
    if (varnu::json::is_host_space(char_at(value, i))) continue;
    std::size_t end = i;
    while (end < value.size()) {
      std::size_t next = end;
      if (varnu::json::is_host_space(char_at(value, next))) break;
      end = next;
    }
    i = end;
    const std::string_view token = value.substr(at, end - at);
    if (target.size() >= kMaxRepeatedItems) {
      throw Error(ErrorKind::kRepeatedField, "reference");
    }
    const std::size_t colon = token.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < token.size() &&
        all_host_digits(token.substr(colon + 1))) {
      target.push_back(Reference{std::string(token.substr(0, colon)), std::string(token.substr(colon + 1))});
    } else {
      target.push_back(Reference{std::string(token), std::string()});
    }
  }
}

// A literal prefix: its length is known here, so the comparison is a few inline instructions
// rather than a library call on every line.
template <std::size_t N>
inline bool starts_with(std::string_view s, const char (&prefix)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), prefix, N - 1) == 0;
}

[[noreturn]] void unsupported(std::string_view line) {
  throw Error(ErrorKind::kUnsupportedSyntax, std::string(line));
}

// "msgstr[" digits "]" white space, then the literal: the plural message line as a whole-line
// match. False when the line does not have that shape.
bool plural_line(std::string_view line, std::uint64_t& index, std::string_view& literal) {
  constexpr std::string_view kOpen = "msgstr[";
  std::size_t i = kOpen.size();
  const std::size_t digits_start = i;
  std::uint64_t value = 0;
  bool overflow = false;
  std::size_t digits = 0;
  while (i < line.size()) {
    std::size_t next = i;
    const int d = varnu::json::host_decimal_value(decode_at(line, next));
    if (d < 0) break;
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(d)) / 10) overflow = true;
    value = value * 10 + static_cast<std::uint64_t>(d);
    ++digits;
    i = next;
  }
  if (digits == 0 || i >= line.size() || line[i] != ']') return false;
  const std::size_t digits_end = i;
  ++i;
  std::size_t spaces = 0;
  while (i < line.size()) {
    std::size_t next = i;
    if (!varnu::json::is_host_space(decode_at(line, next))) break;
    ++spaces;
    i = next;
  }
  if (spaces == 0) return false;
  if (overflow || value > static_cast<std::uint64_t>(INT64_MAX)) {
    const std::string text(line.substr(digits_start, digits_end - digits_start));
    throw Error(ErrorKind::kPluralIndexRange, text);
  }
  index = value;
  literal = line.substr(i);
  return true;
}

}  // namespace


const std::string* Entry::plural_text(std::uint64_t index) const {
  for (const auto& [key, text] : msgstr_plural)
    if (key == index) return &text;
  return nullptr;
}

bool Entry::has_flag(std::string_view flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

namespace {

[[noreturn]] void invalid_literal(std::string_view value) {
  throw Error(ErrorKind::kInvalidLiteral, std::string(value));
}

// An escape whose value does not fit a byte, quoted as written (a long run of digits shortened).
[[noreturn]] void escape_range(std::string_view written) {
  constexpr std::size_t kShown = 12;
  std::string shown(written.substr(0, kShown));
  if (written.size() > kShown) shown += "...";
  throw Error(ErrorKind::kEscapeRange, shown);
}

// The literals of `value` from the opening quote at 1 on, escapes and all, appended to `out`:
// the road of the few values that hold a backslash or a second literal.
void append_literals(std::string& out, std::string_view value) {
  const std::size_t from_size = out.size();
  out.reserve(from_size + value.size());
  bool high_bytes = false;  // an escape named a byte outside ASCII: the result needs a UTF-8 check
  std::size_t i = 1;
  while (true) {
    // Inside a literal: the next backslash, or a quote before it. The value ends with a quote,
    // so one of them is always found.
    const std::size_t stop = i + find_special<false>(value.data() + i, value.size() - i);
    out.append(value.substr(i, stop - i));
    i = stop + 1;
    if (value[stop] == '"') {
      // The literal is closed: the end of the value, or white space and the next literal.
      while (i < value.size()) {
        std::size_t next = i;
        if (!varnu::json::is_host_space(decode_at(value, next))) break;
        i = next;
      }
      if (i == value.size()) break;
      if (value[i] != '"' || i + 1 == value.size()) invalid_literal(value);
      ++i;
      continue;
    }
    // An escape; the quote that ends the value cannot be escaped away.
    if (i + 1 >= value.size()) throw Error(ErrorKind::kEscapePrefix);
    const char c = value[i];
    if (const char byte = escaped_byte_of(c); byte != 0) {
      out.push_back(byte);
      ++i;
    } else if (c >= '0' && c <= '7') {
      const std::size_t from = i;
      std::uint32_t code = 0;
      for (std::size_t n = 0; n < 3 && value[i] >= '0' && value[i] <= '7'; ++n, ++i)
        code = code * 8 + static_cast<std::uint32_t>(value[i] - '0');
      if (code > 0xFF) escape_range(value.substr(from - 1, i - from + 1));
      high_bytes |= code >= 0x80;
      out.push_back(static_cast<char>(code));
    } else if (c == 'x') {
      const std::size_t from = i;
      ++i;
      std::uint32_t code = 0;
      while (hex_value(value[i]) >= 0) {
        // Past a byte the value only grows; it is capped so that it cannot wrap.
        code = std::min<std::uint32_t>(code * 16 + static_cast<std::uint32_t>(hex_value(value[i])), 0x100);
        ++i;
      }
      if (i == from + 1) throw Error(ErrorKind::kHexWithoutDigits);
      if (code > 0xFF) escape_range(value.substr(from - 1, i - from + 1));
      high_bytes |= code >= 0x80;
      out.push_back(static_cast<char>(code));
    }
    // Any other character stands for itself: the backslash alone is dropped.
  }
  // Only the bytes of this value: what `out` held before was checked on its own.
  if (high_bytes && !valid_utf8(std::string_view(out).substr(from_size)))
    throw Error(ErrorKind::kEscapedUtf8);
}

// decode_literal's text appended to `out`, which a field's buffer takes in place: a continued
// string grows without a text of its own per line.
void append_literal(std::string& out, std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') invalid_literal(value);
  const std::string_view body = value.substr(1, value.size() - 2);
  // Most literals are one string without escapes: the text between the quotes as it stands.
  // The library's vector search is quickest on these texts of a few dozen bytes.
  if (std::memchr(body.data(), '\\', body.size()) == nullptr &&
      std::memchr(body.data(), '"', body.size()) == nullptr) {
    out.append(body);
    return;
  }
  append_literals(out, value);
}

// A field's keyword line: its text starts anew, in the buffer it had.
void assign_literal(std::string& out, std::string_view value) {
  out.clear();
  append_literal(out, value);
}

}  // namespace

std::string decode_literal(std::string_view value) {
  std::string out;
  append_literal(out, value);
  return out;
}

EntryStream::EntryStream(const std::string& path) : path_(path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    Error error(ErrorKind::kOs, std::string(), errno);
    error.locate(0, path);
    throw error;
  }
}

EntryStream::~EntryStream() { close(); }

void EntryStream::close() noexcept {
  finished_ = true;
  carried_ = false;
  carry_ = Entry();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string().swap(buffer_);
  begin_ = 0;
  end_ = 0;
}

void EntryStream::fill() {
  // Keep the unread tail, then read one more chunk after it. The buffer keeps its size, so a
  // read does not clear the room it is about to fill.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  next_cr_ = kNoScan;
  if (buffer_.size() < end_ + kReadChunk) buffer_.resize(end_ + kReadChunk);
  ssize_t got;
  do {
    got = ::read(fd_, buffer_.data() + end_, kReadChunk);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int e = errno;
    throw Error(ErrorKind::kOs, std::string(), e);
  }
  end_ += static_cast<std::size_t>(got);
  if (got == 0) eof_ = true;
}

// Refuses a CR in the `taken` bytes at begin_ unless an LF follows it or it is the file's last
// byte. A CR inside a line is almost always a line end of a file with CR or mixed line ends,
// which would otherwise read as one entry of garbage.
void EntryStream::check_carriage_returns(std::size_t taken) {
  if (next_cr_ == kNoScan || next_cr_ < begin_) {
    const void* cr = std::memchr(buffer_.data() + begin_, '\r', end_ - begin_);
    next_cr_ = cr == nullptr ? end_ : static_cast<std::size_t>(static_cast<const char*>(cr) - buffer_.data());
  }
  const std::size_t end = begin_ + taken;
  if (next_cr_ >= end) return;
  const bool before_lf = next_cr_ + 1 < end && buffer_[next_cr_ + 1] == '\n';
  const bool last_byte = next_cr_ + 1 == end_ && eof_;
  if (!before_lf && !last_byte)
    throw Error(ErrorKind::kBareCarriageReturn);
  // A CR before the LF that ends the line is the line's last CR; the next one lies further on.
  next_cr_ = kNoScan;
}

// The charset the header's Content-Type declares, from the raw bytes at the start of the file,
// for the message of a file that is not UTF-8; empty when none is found.
std::string EntryStream::declared_charset() const {
  constexpr std::size_t kHeaderBytes = 65536;
  std::string head(kHeaderBytes, '\0');
  ssize_t got;
  do {
    got = ::pread(fd_, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const std::size_t field = head.find("Content-Type:");
  if (field == std::string::npos) return {};
  const std::size_t line_end = head.find_first_of("\"\n", field);
  const std::size_t key = head.find("charset=", field);
  if (key == std::string::npos || key > line_end) return {};
  const auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':' ||
           c == '+';
  };
  const std::size_t from = key + 8;
  std::size_t i = from;
  while (i < head.size() && i - from < 64 && name_char(head[i])) ++i;
  return head.substr(from, i - from);
}

bool EntryStream::next_line(std::string_view& line, std::size_t& raw_bytes) {
  std::size_t searched = 0;
  while (true) {
    const std::size_t available = end_ - begin_;
    const std::size_t window = std::min(available, kMaxLineRead);
    const char* start = buffer_.data() + begin_;
    const void* lf = window > searched ? std::memchr(start + searched, '\n', window - searched) : nullptr;
    std::size_t taken;
    if (lf != nullptr) {
      taken = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
    } else if (window == kMaxLineRead || (eof_ && available > 0)) {
      taken = window;
    } else if (eof_) {
      return false;
    } else {
      searched = window;
      fill();
      continue;
    }
    ++line_number_;
    if (next_cr_ < begin_ + taken || next_cr_ == kNoScan) check_carriage_returns(taken);
    std::string_view content(buffer_.data() + begin_, taken);
    begin_ += taken;
    raw_bytes = taken;
    if (!content.empty() && content.back() == '\n') {
      content.remove_suffix(1);
      if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    }
    if (content.size() > kMaxLineBytes) {
      throw Error(ErrorKind::kLineTooLong);
    }
    if (!valid_utf8(content)) throw Error(ErrorKind::kInvalidUtf8, declared_charset());
    if (first_line_) {
      first_line_ = false;
      if (starts_with(content, "\xEF\xBB\xBF")) content.remove_prefix(3);
    }
    line = content;
    return true;
  }
}

namespace {

// Whether a line starts an entry once the one before it has its translation: gettext reads a
// msgctxt or msgid there as the next message, also with no blank line between them.
bool starts_entry(std::string_view line) noexcept {
  if (starts_with(line, "#~")) {
    if (line.size() > 2 && line[2] == '|') return false;
    line = lstrip(line.substr(2));
  }
  return starts_with(line, "msgctxt ") || starts_with(line, "msgid ");
}

// Comment lines ("#~" alone and "#~|" included) belong to the entry whose msgid follows them.
bool is_comment(std::string_view line) noexcept {
  if (!starts_with(line, "#~")) return line[0] == '#';
  if (line.size() > 2 && line[2] == '|') return true;
  line = lstrip(line.substr(2));
  return line.empty() || line[0] == '#';
}

template <class T>
void move_tail(std::vector<T>& from, std::size_t keep, std::vector<T>& to) {
  to.assign(std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(keep)),
            std::make_move_iterator(from.end()));
  from.resize(keep);
}

// A list emptied for the next entry: the room it had is kept, unless an entry of many items
// made it large.
template <class T>
void clear_list(std::vector<T>& items) noexcept {
  constexpr std::size_t kKeptRoom = 64;
  if (items.capacity() > kKeptRoom) {
    std::vector<T>().swap(items);
  } else {
    items.clear();
  }
}

// `entry` emptied for the next one, its buffers kept: most entries have the same few fields.
void reset(Entry& entry) noexcept {
  entry.obsolete = false;
  entry.msgctxt.reset();
  entry.msgid.clear();
  entry.msgid_plural.clear();
  entry.msgstr.clear();
  clear_list(entry.msgstr_plural);
  clear_list(entry.flags);
  clear_list(entry.comment_lines);
  clear_list(entry.tcomment_lines);
  clear_list(entry.occurrences);
  clear_list(entry.previous);
}

}  // namespace

void EntryStream::mark(const Entry& entry) noexcept {
  mark_ = Mark{entry.flags.size(),   entry.comment_lines.size(), entry.tcomment_lines.size(),
               entry.occurrences.size(), entry.previous.size(), entry.obsolete, entry_bytes_, entry_lines_};
}

void EntryStream::split_off(Entry& out) {
  // The comments after the translation go with the next entry.
  carry_ = Entry();
  move_tail(out.flags, mark_.flags, carry_.flags);
  move_tail(out.comment_lines, mark_.comment_lines, carry_.comment_lines);
  move_tail(out.tcomment_lines, mark_.tcomment_lines, carry_.tcomment_lines);
  move_tail(out.occurrences, mark_.occurrences, carry_.occurrences);
  move_tail(out.previous, mark_.previous, carry_.previous);
  carry_.obsolete = out.obsolete && !mark_.obsolete;
  out.obsolete = mark_.obsolete;
  carry_bytes_ = entry_bytes_ - mark_.bytes;
  carry_lines_ = entry_lines_ - mark_.lines;
  carried_ = true;
}

bool EntryStream::next(Entry& out) {
  if (finished_) return false;
  reset(out);
  plural_slots_.clear();
  field_ = kNone;
  has_fields_ = false;
  entry_bytes_ = 0;
  entry_lines_ = 0;
  plural_slot_ = 0;
  if (carried_) {
    out = std::move(carry_);
    carried_ = false;
    entry_bytes_ = carry_bytes_;
    entry_lines_ = carry_lines_;
  }
  try {
    std::string_view line;
    std::size_t raw = 0;
    while (next_line(line, raw)) {
      if (is_blank(line)) {
        if (has_fields_) return true;
        reset(out);
        plural_slots_.clear();
        field_ = kNone;
        entry_bytes_ = 0;
        entry_lines_ = 0;
        continue;
      }
      if ((field_ == kMsgstr || field_ == kMsgstrPlural) && starts_entry(line)) {
        // The line is read again as the first of the next entry.
        begin_ -= raw;
        --line_number_;
        split_off(out);
        return true;
      }
      entry_bytes_ += raw;
      ++entry_lines_;
      if (entry_bytes_ > kMaxEntryBytes) {
        throw Error(ErrorKind::kEntryTooLarge);
      }
      if (entry_lines_ > kMaxEntryLines) {
        throw Error(ErrorKind::kTooManyLines);
      }
      take_line(line, out);
      if (!is_comment(line)) mark(out);
    }
  } catch (Error& e) {
    e.locate(line_number_, path_);
    close();
    throw;
  } catch (...) {
    close();
    throw;
  }
  close();
  return has_fields_;
}

void EntryStream::take_line(std::string_view line, Entry& entry) {
  if (starts_with(line, "#~")) {
    entry.obsolete = true;
    // An obsolete entry carries its previous fields as "#~|" lines: they read as "#|" does.
    if (line.size() > 2 && line[2] == '|') {
      append_bounded(entry.previous, std::string(strip(line.substr(3))), "previous-line");
      return;
    }
    line = lstrip(line.substr(2));
    if (line.empty()) return;
  }
  if (line[0] == '#') {
    if (line.size() >= 2) {
      switch (line[1]) {
        case ',':
          extend_flags(entry.flags, line.substr(2));
          return;
        case ':':
          extend_occurrences(entry.occurrences, line.substr(2));
          return;
        case '|':
          append_bounded(entry.previous, std::string(strip(line.substr(2))), "previous-line");
          return;
        case '.':
          append_bounded(entry.comment_lines, std::string(strip(line.substr(2))), "extracted-comment");
          return;
        default:
          break;
      }
    }
    append_bounded(entry.tcomment_lines, std::string(strip(line.substr(1))), "translator-comment");
    return;
  }
  if (line[0] == 'm') {
    if (starts_with(line, "msgctxt ")) {
      if (!entry.msgctxt) entry.msgctxt.emplace();
      assign_literal(*entry.msgctxt, strip(line.substr(8)));
      field_ = kMsgctxt;
    } else if (starts_with(line, "msgid_plural ")) {
      assign_literal(entry.msgid_plural, strip(line.substr(13)));
      field_ = kMsgidPlural;
    } else if (starts_with(line, "msgid ")) {
      assign_literal(entry.msgid, strip(line.substr(6)));
      field_ = kMsgid;
    } else if (starts_with(line, "msgstr ")) {
      assign_literal(entry.msgstr, strip(line.substr(7)));
      field_ = kMsgstr;
    } else {
      std::uint64_t index = 0;
      std::string_view literal;
      if (!starts_with(line, "msgstr[") || !plural_line(line, index, literal)) unsupported(line);
      std::string text = decode_literal(strip(literal));
      auto& plurals = entry.msgstr_plural;
      const auto [slot, added] = plural_slots_.try_emplace(index, plurals.size());
      if (added) {
        plurals.emplace_back(index, std::move(text));
      } else {
        plurals[slot->second].second = std::move(text);
      }
      plural_slot_ = slot->second;
      field_ = kMsgstrPlural;
    }
    has_fields_ = true;
    return;
  }
  if (line[0] == '"') {
    std::string* text = nullptr;
    switch (field_) {
      case kMsgctxt:
        if (!entry.msgctxt) entry.msgctxt.emplace();
        text = &*entry.msgctxt;
        break;
      case kMsgid:
        text = &entry.msgid;
        break;
      case kMsgidPlural:
        text = &entry.msgid_plural;
        break;
      case kMsgstr:
        text = &entry.msgstr;
        break;
      case kMsgstrPlural:
        text = &entry.msgstr_plural[plural_slot_].second;
        break;
      default:
        // As before, the literal is judged first: a bad one is named rather than its place.
        decode_literal(strip(line));
        throw Error(ErrorKind::kContinuationBeforeField);
    }
    append_literal(*text, strip(line));
    return;
  }
  unsupported(line);
}

}  // namespace varnu::po
