#include "core/formats/po/regen.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "core/formats/po/entry_stream.hpp"
#include "core/formats/po/text.hpp"
#include "core/formats/po/units.hpp"
#include "core/json/text_classes.hpp"
#include "core/spool/sqlite_spool.hpp"
#include "core/text/utf8.hpp"

namespace varnu::po::regen {

InvalidUtf8::InvalidUtf8(std::string line, std::size_t start, std::size_t end, std::uint64_t number)
    : varnu::Error(varnu::ErrorCode::Corrupt, "PO original is not valid UTF-8"),
      line_(std::move(line)),
      start_(start),
      end_(end),
      number_(number) {}

namespace {

template <std::size_t N>
bool starts_with(std::string_view s, const char (&prefix)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), prefix, N - 1) == 0;
}

std::size_t code_points(std::string_view utf8) noexcept {
  return utf8::count_code_points(utf8);
}

bool host_space_at(std::string_view s, std::size_t at) noexcept {
  std::size_t i = at;
  return json::is_host_space(decode_at(s, i));
}

// Where the bytes come from: a file read in chunks, or memory.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `n` bytes into `into`; 0 at the end.
  virtual std::size_t read(char* into, std::size_t n) = 0;
};

class FileSource final : public Source {
 public:
  explicit FileSource(const std::string& path) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) fail();
  }
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t read(char* into, std::size_t n) override {
    ssize_t got;
    do {
      got = ::read(fd_, into, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail();
    return static_cast<std::size_t>(got);
  }

 private:
  [[noreturn]] void fail() {
    const int e = errno;
    varnu::Error error(varnu::ErrorCode::Os, std::strerror(e), {}, e);
    error.set_path(path_);
    throw error;
  }
  std::string path_;
  int fd_ = -1;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t read(char* into, std::size_t n) override {
    const std::size_t take = std::min(n, bytes_.size());
    std::memcpy(into, bytes_.data(), take);
    bytes_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view bytes_;
};

// The lines of a source, each with its line end: "\n", "\r\n" or a lone "\r".
class LineReader {
 public:
  explicit LineReader(Source& source) : source_(source) {}

  bool next(std::string_view& line) {
    std::size_t searched = begin_;  // where the search for an LF goes on
    while (true) {
      const std::size_t size = buffer_.size();
      find_cr();
      const void* lf = searched < size ? std::memchr(buffer_.data() + searched, '\n', size - searched) : nullptr;
      const std::size_t lf_at =
          lf == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
      std::size_t end = 0;
      if (cr_ < lf_at) {
        // A CR ends the line; an LF right after it belongs to the same line end.
        if (cr_ + 1 < size) {
          end = cr_ + 1 + (buffer_[cr_ + 1] == '\n' ? 1 : 0);
        } else if (eof_) {
          end = cr_ + 1;
        }
      } else if (lf_at < size) {
        end = lf_at + 1;
      } else if (eof_) {
        if (begin_ == size) return false;
        end = size;
      }
      if (end != 0) {
        line = std::string_view(buffer_.data() + begin_, end - begin_);
        begin_ = end;
        ++number_;
        return true;
      }
      // A line that cannot fit a block is refused before it is read whole: a code point takes
      // at most four bytes.
      if (size - begin_ > 4 * kMaxBlockCharacters + 4) throw varnu::Error(varnu::ErrorCode::Limit, kBlockTooLarge);
      searched = lf_at - begin_;
      fill();
    }
  }

  std::uint64_t number() const noexcept { return number_; }

 private:
  // Keeps cr_ at the first CR at or after begin_, searching only bytes not searched before.
  void find_cr() {
    if (cr_ < begin_) cr_ = cr_limit_ = begin_;
    if (cr_ == cr_limit_ && cr_limit_ < buffer_.size()) {
      const void* cr = std::memchr(buffer_.data() + cr_limit_, '\r', buffer_.size() - cr_limit_);
      cr_limit_ = buffer_.size();
      cr_ = cr == nullptr ? cr_limit_ : static_cast<std::size_t>(static_cast<const char*>(cr) - buffer_.data());
    }
  }

  // Drops the bytes before begin_ and reads more after the rest; positions move with the bytes.
  void fill() {
    const std::size_t kept = begin_;
    if (kept > 0) {
      buffer_.erase(0, kept);
      begin_ = 0;
      if (cr_ < kept) {
        cr_ = cr_limit_ = 0;
      } else {
        cr_ -= kept;
        cr_limit_ -= kept;
      }
    }
    const std::size_t at = buffer_.size();
    buffer_.resize(at + kReadBytes);
    const std::size_t got = source_.read(buffer_.data() + at, kReadBytes);
    buffer_.resize(at + got);
    if (got == 0) eof_ = true;
  }

  Source& source_;
  std::string buffer_;
  std::size_t begin_ = 0;
  // The first CR in [begin_, cr_limit_), or cr_limit_ when there is none there.
  std::size_t cr_ = 0;
  std::size_t cr_limit_ = 0;
  bool eof_ = false;
  std::uint64_t number_ = 0;
};

bool has_high_byte(std::string_view bytes) noexcept {
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// The charset that a header's text declares, as gettext finds it: the word after its first
// "charset=", up to white space. Empty when it declares none.
std::string_view declared_charset(std::string_view header) {
  const std::size_t at = header.find("charset=");
  if (at == std::string_view::npos) return {};
  const std::string_view rest = header.substr(at + 8);
  return rest.substr(0, std::min(rest.size(), rest.find_first_of(" \t\n")));
}

bool is_utf8_name(std::string_view charset) noexcept {
  std::string lower(charset);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "utf-8" || lower == "utf8";
}

// Where the rewriter's bytes go. The header comes first, but whether it must be told the file is
// UTF-8 is known only at the end: while a header that declares another charset waits, the rest
// of the file goes to a spill file, which follows the header into the output at the end.
class HeaderHold final : public io::Sink {
 public:
  HeaderHold(io::Sink& out, const std::string& temporary_root) : out_(out), root_(temporary_root) {}

  void write(std::string_view bytes) override {
    if (!spill_) {
      out_.write(bytes);
      return;
    }
    high_ = high_ || has_high_byte(bytes);
    spill_->write(bytes);
  }
  void finish() override {}
  void abort() noexcept override {
    if (spill_) spill_->abort();
  }

  bool holding() const noexcept { return spill_.has_value(); }
  // Holds the header in its two forms; `high` says whether the output so far holds bytes
  // beyond ASCII.
  void hold(std::string as_read, std::string as_utf8, bool high) {
    directory_ = spool::TemporaryDirectory(root_, "varnu-po-regen-");
    spill_.emplace(io::FdSink::open(directory_.path() + "/body"));
    header_ = std::move(as_read);
    utf8_header_ = std::move(as_utf8);
    high_ = high;
  }
  // Writes the header, told UTF-8 when `changed` and the output holds text beyond ASCII, and then
  // the spilled rest.
  void release(bool changed) {
    if (!spill_) return;
    spill_->finish();
    out_.write(changed && high_ ? utf8_header_ : header_);
    FileSource body(directory_.path() + "/body");
    std::string chunk(kReadBytes, '\0');
    while (const std::size_t got = body.read(chunk.data(), chunk.size())) out_.write(std::string_view(chunk.data(), got));
    spill_.reset();
    directory_.remove();
  }

 private:
  io::Sink& out_;
  std::string root_;
  spool::TemporaryDirectory directory_;
  std::optional<io::FdSink> spill_;
  std::string header_, utf8_header_;
  bool high_ = false;
};

// What a block says about its entry, read as the PO reader reads an entry: a later directive
// of the same kind takes the place of an earlier one, continuation lines extend the directive
// before them, comments leave it open.
struct Scan {
  bool has_fields = false;
  bool obsolete = false;
  std::optional<std::string> msgctxt;
  std::string msgid;
  std::string msgid_plural;
  std::size_t msgstr_line = kNoLine;
  // Plural index and the line of its (last) directive, in order of first appearance, and where
  // each index stands in that list.
  std::vector<std::pair<std::uint64_t, std::size_t>> plural_lines;
  std::unordered_map<std::uint64_t, std::size_t> plural_slots;
  std::size_t first_plural_line = kNoLine;

  static constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);
};

struct Edit {
  std::size_t from;  // first line replaced, or the line the text goes before
  std::size_t to;    // one past the last line replaced; == from for an insertion
  std::string text;
};

class Rewriter {
 public:
  Rewriter(io::Sink& out, Host& host, const std::atomic<bool>& cancelled, const std::string& temporary_root,
           IdStorage ids)
      : hold_(out, temporary_root), out_(hold_), host_(host), cancelled_(cancelled), ids_(temporary_root, ids) {}

  void run(Source& source) {
    LineReader reader(source);
    std::string_view line;
    bool first = true;
    while (reader.next(line)) {
      io::poll(cancelled_);
      if (++idle_ >= kIdleLines) {
        idle_ = 0;
        host_.idle();
      }
      std::size_t fault_end = 0;
      if (const std::size_t fault = utf8_fault(line, &fault_end); fault != line.size()) {
        throw InvalidUtf8(std::string(line), fault, fault_end, reader.number());
      }
      std::size_t content = line.size();
      if (content > 0 && line[content - 1] == '\n') --content;
      if (content > 0 && line[content - 1] == '\r') --content;
      std::size_t skip = 0;
      if (first && starts_with(line, "\xEF\xBB\xBF")) skip = 3;
      first = false;
      const std::string_view text = line.substr(skip, content - std::min(skip, content));
      if (first_entry_ && !high_before_) high_before_ = has_high_byte(text);
      if (is_blank(text)) {
        flush();
        out_.write(line);
        continue;
      }
      const std::size_t chars = code_points(line);
      if (chars > kMaxBlockCharacters - block_chars_) throw varnu::Error(varnu::ErrorCode::Limit, kBlockTooLarge);
      block_chars_ += chars;
      if (lines_.empty()) bom_ = skip;
      note_entry_start(text);
      block_.append(line);
      lines_.push_back(static_cast<std::uint32_t>(block_.size()));
    }
    flush();
    hold_.release(replaced_);
    ids_.release();
  }

 private:
  // Where line `i` of the block begins and ends (its line end included).
  std::size_t begin(std::size_t i) const { return i == 0 ? 0 : lines_[i - 1]; }
  std::size_t end(std::size_t i) const { return lines_[i]; }
  // Bytes of a byte-order mark before the text of line `i`.
  std::size_t skip(std::size_t i) const { return i == 0 ? bom_ : 0; }
  // The line's text: without its line end and a byte-order mark.
  std::string_view text(std::size_t i) const {
    std::string_view line = std::string_view(block_).substr(begin(i), end(i) - begin(i));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.substr(skip(i));
  }

  // Entries without a blank line between them are one block: as gettext reads it, a msgctxt or
  // msgid after a translation starts the next entry, with the comments just before it. `text`
  // is the line about to join the block.
  void note_entry_start(std::string_view text) {
    std::string_view t = text;
    if (starts_with(t, "#~")) {
      if (starts_with(t, "#~|")) return;
      t = t.substr(2);
    }
    t = lstrip(t);
    if (t.empty() || t[0] == '#') return;
    // Only a line after the translation is read as a directive; the translation's own line is
    // known by its keyword and what follows it.
    if (translated_ && t[0] == 'm') {
      const Keyword keyword = directive_of(t).keyword;
      if (keyword == Keyword::kMsgctxt || keyword == Keyword::kMsgid) {
        entry_starts_.push_back(last_field_ + 1);
        translated_ = false;
      }
    } else if (starts_with(t, "msgstr")) {
      const char after = t.size() > 6 ? t[6] : ' ';
      translated_ = after == ' ' || after == '\t' || after == '[' || after == '"';
    }
    last_field_ = lines_.size();
  }

  void flush() {
    if (lines_.empty()) return;
    if (entry_starts_.empty()) {
      rewrite();
    } else {
      rewrite_entries();
    }
    block_.clear();
    lines_.clear();
    block_chars_ = 0;
    entry_starts_.clear();
    translated_ = false;
    last_field_ = 0;
  }

  // Each entry of a block of several, rewritten as a block of its own.
  void rewrite_entries() {
    std::string whole;
    whole.swap(block_);
    std::vector<std::uint32_t> ends;
    ends.swap(lines_);
    const std::size_t bom = bom_;
    std::size_t from = 0;
    for (std::size_t k = 0; k <= entry_starts_.size(); ++k) {
      const std::size_t to = k < entry_starts_.size() ? entry_starts_[k] : ends.size();
      const std::size_t first_byte = from == 0 ? 0 : ends[from - 1];
      block_.assign(whole, first_byte, ends[to - 1] - first_byte);
      lines_.clear();
      for (std::size_t i = from; i < to; ++i) lines_.push_back(static_cast<std::uint32_t>(ends[i] - first_byte));
      bom_ = from == 0 ? bom : 0;
      rewrite();
      from = to;
    }
  }

  std::string decode(std::string_view token) {
    if (token.empty()) return {};
    try {
      return decode_literal(token);
    } catch (const po::Error&) {
      return host_.evaluate(token);
    }
  }

  void scan_obsolete(Scan& s) const {
    for (std::size_t i = 0; i < lines_.size() && !s.has_fields; ++i) {
      std::string_view t = text(i);
      if (!starts_with(t, "#~") || starts_with(t, "#~|")) continue;
      s.has_fields = directive_of(lstrip(t.substr(2))).keyword != Keyword::kNone;
    }
  }

  Scan scan() {
    Scan s;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (starts_with(text(i), "#~")) {
        s.obsolete = true;
        scan_obsolete(s);
        return s;
      }
    }
    Keyword field = Keyword::kNone;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const std::string_view t = text(i);
      if (t[0] == '#') continue;
      const Directive d = directive_of(t);
      if (d.keyword == Keyword::kNone) {
        const std::string_view stripped = strip(t);
        if (stripped.empty() || stripped[0] != '"') continue;
        switch (field) {
          case Keyword::kMsgctxt: s.msgctxt->append(decode(stripped)); break;
          case Keyword::kMsgid: s.msgid.append(decode(stripped)); break;
          case Keyword::kMsgidPlural: s.msgid_plural.append(decode(stripped)); break;
          default: break;  // a translation's string is never read
        }
        continue;
      }
      const std::string_view token = strip(t.substr(d.value));
      switch (d.keyword) {
        case Keyword::kMsgctxt: s.msgctxt = decode(token); break;
        case Keyword::kMsgid: s.msgid = decode(token); break;
        case Keyword::kMsgidPlural: s.msgid_plural = decode(token); break;
        case Keyword::kMsgstr: s.msgstr_line = i; break;
        case Keyword::kMsgstrPlural: {
          const auto [slot, added] = s.plural_slots.try_emplace(d.index, s.plural_lines.size());
          if (added) {
            s.plural_lines.emplace_back(d.index, i);
          } else {
            s.plural_lines[slot->second].second = i;
          }
          s.first_plural_line = std::min(s.first_plural_line, i);
          break;
        }
        case Keyword::kNone: break;
      }
      field = d.keyword;
      s.has_fields = true;
    }
    return s;
  }

  // One past the continuation lines after the directive line `at`.
  std::size_t continued(std::size_t at) const {
    std::size_t to = at + 1;
    while (to < lines_.size()) {
      const std::string_view t = lstrip(text(to));
      if (t.empty() || t[0] != '"') break;
      ++to;
    }
    return to;
  }

  // Whether the translation at directive line `at` reads as `value` already: then its lines,
  // wrapped as they are, stay. A string that gettext's form does not read counts as different.
  bool holds(std::size_t at, const std::string& value) const {
    try {
      const std::size_t to = continued(at);
      const std::string_view first = strip(text(at).substr(directive_of(text(at)).value));
      std::string current = first.empty() ? std::string() : decode_literal(first);
      for (std::size_t i = at + 1; i < to && current.size() <= value.size(); ++i) current += decode_literal(strip(text(i)));
      return current == value;
    } catch (const po::Error&) {
      return false;
    }
  }

  // The directive line `at` and the continuation lines after it, replaced by one line; nothing
  // when they hold the value already.
  void replace(std::vector<Edit>& edits, std::size_t at, std::string_view keyword, const std::string& value) const {
    if (holds(at, value)) return;
    edits.push_back(replace(at, keyword, value));
  }

  Edit replace(std::size_t at, std::string_view keyword, const std::string& value) const {
    const std::size_t to = continued(at);
    const Directive d = directive_of(text(at));
    Edit edit{at, to, std::string(block_, begin(at), skip(at) + d.indent)};
    append_line(edit.text, keyword, value);
    return edit;
  }

  static void append_line(std::string& out, std::string_view keyword, const std::string& value) {
    out.append(keyword).append(" \"");
    append_escaped(out, value);
    out.append("\"\n");
  }

  Edit insert(std::size_t before, std::string_view keyword, const std::string& value) const {
    Edit edit{before, before, {}};
    // A line without a line end (the file's last) is ended first.
    if (before == lines_.size()) {
      const char last = block_.back();
      if (last != '\n' && last != '\r') edit.text.push_back('\n');
    }
    append_line(edit.text, keyword, value);
    return edit;
  }

  void rewrite() {
    Scan s = scan();
    bool header = false;
    if (s.has_fields && first_entry_) {
      // Only the catalogue's first entry can be its header, known by its empty msgid.
      first_entry_ = false;
      header = s.obsolete || s.msgid.empty();
    }
    if (header && !s.obsolete && hold_header(s)) return;
    if (!s.has_fields || header || s.obsolete) return write_unchanged();
    const bool plural = !s.msgid_plural.empty();
    ids_buffer_.clear();
    ids_buffer_.push_back(ids_.entry_id(s.msgctxt, s.msgid));
    std::vector<std::uint64_t> forms;
    if (plural) {
      for (const auto& p : s.plural_lines)
        if (p.first != 0) forms.push_back(p.first);
      std::sort(forms.begin(), forms.end());
      for (const std::uint64_t n : forms) ids_buffer_.push_back(ids_.form_id(ids_buffer_.front(), n));
    }
    ids_.advance();
    // An entry with an empty msgid after the first is numbered as the reader numbers it, but
    // never rewritten: it would read as a second header.
    if (s.msgid.empty()) return write_unchanged();
    const Host::Entry entry{s.msgctxt, s.msgid, s.msgid_plural};
    host_.replacements(ids_buffer_, ids_buffer_.front() == s.msgid ? nullptr : &entry, texts_);
    idle_ = 0;
    if (texts_.size() != ids_buffer_.size()) throw std::logic_error("PO regeneration host answered the wrong count");

    std::vector<Edit> edits;
    if (!plural) {
      if (texts_[0]) {
        if (s.msgstr_line != Scan::kNoLine) {
          replace(edits, s.msgstr_line, "msgstr", *texts_[0]);
        } else if (s.first_plural_line != Scan::kNoLine) {
          // A plural entry to gettext (its msgid_plural is empty), a singular unit to the
          // reader: the translation is its first form, never a bare msgstr beside its forms.
          const auto zero = s.plural_slots.find(0);
          if (zero != s.plural_slots.end()) {
            replace(edits, s.plural_lines[zero->second].second, "msgstr[0]", *texts_[0]);
          } else {
            edits.push_back(insert(s.first_plural_line, "msgstr[0]", *texts_[0]));
          }
        } else {
          edits.push_back(insert(lines_.size(), "msgstr", *texts_[0]));
        }
      }
    } else {
      const auto line_of = [&](std::uint64_t index) {
        const auto found = s.plural_slots.find(index);
        return found == s.plural_slots.end() ? Scan::kNoLine : s.plural_lines[found->second].second;
      };
      for (std::size_t k = 0; k < texts_.size(); ++k) {
        if (!texts_[k]) continue;
        const std::uint64_t index = k == 0 ? 0 : forms[k - 1];
        const std::string keyword = "msgstr[" + std::to_string(index) + "]";
        const std::size_t at = line_of(index);
        if (at != Scan::kNoLine) {
          replace(edits, at, keyword, *texts_[k]);
        } else {
          // Only form 0 can be missing here: gettext wants it before the other forms.
          const std::size_t before = s.first_plural_line != Scan::kNoLine ? s.first_plural_line : lines_.size();
          edits.push_back(insert(before, keyword, *texts_[k]));
        }
      }
    }
    if (edits.empty()) return write_unchanged();
    replaced_ = true;
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
    std::size_t line = 0;
    for (const Edit& e : edits) {
      if (e.from > line) out_.write(std::string_view(block_).substr(begin(line), end(e.from - 1) - begin(line)));
      line = std::max(line, e.from);
      out_.write(e.text);
      line = std::max(line, e.to);
    }
    if (line < lines_.size()) out_.write(std::string_view(block_).substr(begin(line)));
  }

  // A header that declares a charset other than UTF-8 is held back (see HeaderHold), with the form
  // of it that declares UTF-8: the charset's name replaced where one line holds it, else the
  // header's text written again as one msgstr line. False when the header declares UTF-8 or no
  // charset, or its text cannot be read.
  bool hold_header(const Scan& s) {
    if (s.msgstr_line == Scan::kNoLine) return false;
    std::string header;
    try {
      const std::size_t to = continued(s.msgstr_line);
      header = decode(strip(text(s.msgstr_line).substr(directive_of(text(s.msgstr_line)).value)));
      for (std::size_t i = s.msgstr_line + 1; i < to; ++i) header += decode(strip(text(i)));
    } catch (const varnu::Error&) {
      return false;
    }
    const std::string charset(declared_charset(header));
    if (charset.empty() || is_utf8_name(charset)) return false;
    std::string utf8 = block_;
    const std::string spelled = "charset=" + charset;
    bool spliced = false;
    for (std::size_t i = s.msgstr_line; i < continued(s.msgstr_line) && !spliced; ++i) {
      const std::size_t at = text(i).find(spelled);
      if (at == std::string_view::npos) continue;
      const std::size_t offset = begin(i) + skip(i) + at + 8;
      utf8.replace(offset, charset.size(), "UTF-8");
      spliced = true;
    }
    if (!spliced) {
      const std::size_t at = header.find(spelled);
      header.replace(at + 8, charset.size(), "UTF-8");
      const Edit edit = replace(s.msgstr_line, "msgstr", header);
      utf8 = block_.substr(0, begin(edit.from)) + edit.text + block_.substr(edit.to < lines_.size() ? begin(edit.to) : block_.size());
    }
    hold_.hold(block_, std::move(utf8), high_before_ || has_high_byte(block_));
    return true;
  }

  void write_unchanged() { out_.write(block_); }

  HeaderHold hold_;
  io::Sink& out_;
  Host& host_;
  const std::atomic<bool>& cancelled_;
  EntryIds ids_;
  bool first_entry_ = true;
  std::size_t idle_ = 0;
  std::string block_;
  // Where each line of the block ends: four bytes a line, for blocks of many short lines.
  std::vector<std::uint32_t> lines_;
  std::size_t bom_ = 0;
  std::size_t block_chars_ = 0;
  std::vector<std::string> ids_buffer_;
  std::vector<std::optional<std::string>> texts_;
  // Where the entries after the first of the block begin (line indexes), whether the entry being
  // read has its translation, and its last line that is not a comment.
  std::vector<std::size_t> entry_starts_;
  bool translated_ = false;
  std::size_t last_field_ = 0;
  bool replaced_ = false;   // a translation was written
  bool high_before_ = false;  // the lines before the first entry hold bytes beyond ASCII
};

}  // namespace

Directive directive_of(std::string_view line) {
  Directive d;
  const std::string_view rest = lstrip(line);
  const std::size_t indent = line.size() - rest.size();
  if (rest.empty() || rest[0] != 'm') return d;
  Keyword keyword = Keyword::kNone;
  std::size_t at = 0;
  std::uint64_t index = 0;
  if (starts_with(rest, "msgctxt")) {
    keyword = Keyword::kMsgctxt, at = 7;
  } else if (starts_with(rest, "msgid_plural")) {
    keyword = Keyword::kMsgidPlural, at = 12;
  } else if (starts_with(rest, "msgid")) {
    keyword = Keyword::kMsgid, at = 5;
  } else if (starts_with(rest, "msgstr[")) {
    at = 7;
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    std::size_t digits = 0;
    while (at < rest.size()) {
      std::size_t next = at;
      const int value = json::host_decimal_value(decode_at(rest, next));
      if (value < 0) break;
      // An index past the reader's range is no index.
      if (index > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(value)) / 10) return d;
      index = index * 10 + static_cast<std::uint64_t>(value);
      ++digits;
      at = next;
    }
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    if (digits == 0 || at >= rest.size() || rest[at] != ']') return d;
    keyword = Keyword::kMsgstrPlural;
    ++at;
  } else if (starts_with(rest, "msgstr")) {
    keyword = Keyword::kMsgstr, at = 6;
  } else {
    return d;
  }
  // The keyword ends where white space, the string or the line begins.
  if (at < rest.size() && rest[at] != '"' && !host_space_at(rest, at)) return d;
  const std::string_view value = lstrip(rest.substr(at));
  d.keyword = keyword;
  d.index = index;
  d.indent = indent;
  d.value = line.size() - value.size();
  return d;
}

void regenerate(const std::string& source_path, io::Sink& out, Host& host, const std::atomic<bool>& cancelled,
                const std::string& temporary_root, IdStorage ids) {
  FileSource source(source_path);
  Rewriter(out, host, cancelled, temporary_root, ids).run(source);
}

void regenerate_text(std::string_view original, io::Sink& out, Host& host, const std::atomic<bool>& cancelled,
                     const std::string& temporary_root, IdStorage ids) {
  MemorySource source(original);
  Rewriter(out, host, cancelled, temporary_root, ids).run(source);
}

}  // namespace varnu::po::regen
