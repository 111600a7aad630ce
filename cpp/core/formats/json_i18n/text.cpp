#include <algorithm>
#include <cstring>

#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/json/strings.hpp"
#include "core/text/utf8.hpp"
#include "core/text/escape.hpp"

namespace varnu::json_i18n {

namespace {

// The most bytes handed to the strict decoder at once.
constexpr std::size_t kDecodeWindow = 4 * 64;

}  // namespace

void FileSource::read(std::u32string& chunk, std::size_t max_chars) {
  chunk.clear();
  for (;;) {
    while (offset_ < pending_.size() && chunk.size() < max_chars) {
      // Runs of ASCII are widened in bulk; the strict decoder takes everything else.
      const auto* bytes = reinterpret_cast<const unsigned char*>(pending_.data());
      const std::size_t limit = std::min(pending_.size(), offset_ + (max_chars - chunk.size()));
      std::size_t end = offset_;
      // Eight bytes at a time while none has its high bit set.
      while (end + 8 <= limit) {
        std::uint64_t word;
        std::memcpy(&word, bytes + end, 8);
        if (word & 0x8080808080808080ull) break;
        end += 8;
      }
      while (end < limit && bytes[end] < 0x80) ++end;
      if (end > offset_) {
        const std::size_t at = chunk.size();
        chunk.resize(at + (end - offset_));
        char32_t* out = chunk.data() + at;
        for (std::size_t i = offset_; i < end; ++i) *out++ = bytes[i];
        offset_ = end;
        continue;
      }
      const std::string_view rest = std::string_view(pending_).substr(offset_);
      const std::size_t before = chunk.size();
      // The strict decoder gets the run of high bytes and the byte after it, where a sequence
      // cut short fails, not the ASCII beyond, which the loop above widens faster.
      std::size_t span = 0;
      const std::size_t window = std::min<std::size_t>(rest.size(), kDecodeWindow);
      while (span < window && static_cast<unsigned char>(rest[span]) >= 0x80) ++span;
      span = std::min(span + 1, window);
      const auto res = utf8::decode_utf8(rest.substr(0, span), chunk, max_chars - chunk.size(),
                                         eof_ && span == rest.size());
      if (res.error) throw invalid(rest, res.consumed);
      offset_ += res.consumed;
      if (res.consumed == 0 && chunk.size() == before) break;  // an incomplete sequence waits
    }
    if (chunk.size() >= max_chars || (eof_ && offset_ >= pending_.size())) return;
    if (eof_) {
      // Bytes left that never completed a sequence.
      throw invalid(std::string_view(pending_).substr(offset_), 0);
    }
    lines_ += static_cast<std::uint64_t>(std::count(pending_.begin(), pending_.begin() + offset_, '\n'));
    pending_.erase(0, offset_);
    base_ += offset_;
    offset_ = 0;
    const std::size_t old = pending_.size();
    pending_.resize(old + kReadBlockBytes);
    const std::size_t n = input_.read(pending_.data() + old, kReadBlockBytes);
    pending_.resize(old + n);
    if (n == 0) eof_ = true;
    if (!started_ && (pending_.size() >= 3 || eof_)) {
      started_ = true;
      if (pending_.compare(0, 3, "\xEF\xBB\xBF") == 0) offset_ = 3;
    }
    if (!started_) continue;
    if (!chunk.empty() && offset_ >= pending_.size() && !eof_) return;
  }
}

InvalidUtf8 FileSource::invalid(std::string_view rest, std::size_t at) const {
  const std::string_view bad = rest.substr(at);
  // The bad sequence as the host codec marks it: its maximal subpart, which is everything left
  // when the data ended early.
  const utf8::Sequence sequence = utf8::sequence_at(bad, 0);
  const char* reason = utf8::fault_reason(sequence.fault);
  const std::size_t end = sequence.length;
  // A window of the input around it, as the object of the error.
  const std::size_t abs = static_cast<std::size_t>(rest.data() - pending_.data()) + at;
  const std::size_t from = abs > 64 ? abs - 64 : 0;
  const auto line = 1 + lines_ + static_cast<std::uint64_t>(std::count(pending_.begin(), pending_.begin() + abs, '\n'));
  InvalidUtf8 error(pending_.substr(from, abs - from + end + 64), abs - from, abs - from + end,
                    base_ + from, line, reason);
  error.set_path(input_.name());
  return error;
}

std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  append_path_text(out, path);
  return out;
}

namespace {

// One name of a path text, as a JSON string; most need no escape and are copied whole.
void append_path_name(std::string& out, const std::string& name) {
  if (json::plain_run_end<true>(name, 0, name.size()) == name.size()) {
    out.push_back('"');
    out.append(name);
    out.push_back('"');
  } else {
    escape::append_json_string(out, name);
  }
}

}  // namespace

void append_path_text(std::string& out, const std::vector<std::string>& path) {
  std::size_t size = out.size() + 2;
  for (const auto& name : path) size += name.size() + 4;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out.append(", ", 2);
    append_path_name(out, path[i]);
  }
  out.push_back(']');
}

void PathTexts::append(std::string& out, const std::vector<std::string>& path) {
  if (path.empty()) {
    out.append("[]", 2);
    return;
  }
  const std::size_t parents = path.size() - 1;
  if (names_.size() != parents || !std::equal(names_.begin(), names_.end(), path.begin())) {
    names_.assign(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(parents));
    prefix_.assign(1, '[');
    for (const auto& name : names_) {
      append_path_name(prefix_, name);
      prefix_.append(", ", 2);
    }
  }
  out.append(prefix_);
  append_path_name(out, path.back());
  out.push_back(']');
}

std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  assign_joined_path(out, path);
  return out;
}

void assign_joined_path(std::string& out, const std::vector<std::string>& path) {
  out.clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    out += path[i];
  }
}

}  // namespace varnu::json_i18n
