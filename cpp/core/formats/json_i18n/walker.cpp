/*
 * Walks a JSON object and hands out its string values one per call, either from the whole document
 * or only below selected top-level members. It also lists the top-level members whose names are
 * language tags and brings such tags to one spelling. The walk and the listing are templates over
 * two readers: files go through the byte reader first, and when that throws Bail the work starts
 * again from the beginning with the exact reader. The walk keeps its state, open objects and
 * current path between calls, so a replay has to reset them all and then pass over the leaves
 * already delivered.
 */
#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/json/text_classes.hpp"
#include "core/text/utf8.hpp"

namespace varnu::json_i18n {

namespace {

std::string nesting_message() {
  return "JSON nesting exceeds the " + std::to_string(kMaxJsonDepth) + "-level safety limit";
}

// A refusal of the exact reader is the error itself; the byte reader hands over instead.
template <class E>
[[noreturn]] void refuse(json::StreamReader&, E&& error) {
  throw std::forward<E>(error);
}
template <class E>
[[noreturn]] void refuse(ByteReader&, E&&) {
  throw Bail{};
}

// Skips white space and checks, by peeking, that an object starts here.
template <class Reader>
void expect_object_root(Reader& reader) {
  reader.skip_whitespace();
  const auto c = reader.peek();
  // The brace stays unread, because open_object expects to consume it itself; the other callers
  // take it.
  if (!c || *c != U'{') refuse(reader, NotObjectRoot());
}

// One member name, decoded.
template <class Reader>
std::string read_member_name(Reader& reader) {
  reader.check_member_name();
  const auto raw = reader.read_raw_value();
  std::string name;
  if (!decode_string(raw, name)) refuse(reader, UndecodableString(std::string(raw)));
  return name;
}

// After a top-level member: true when another follows.
template <class Reader>
bool next_top_member(Reader& reader) {
  reader.skip_whitespace();
  const char32_t c = reader.take();
  if (c == U'}') return false;
  if (c != U',') reader.fail("Expected ',' or '}' in top-level JSON object");
  // Leaves the reader on the first character of the next name, where read_member_name starts.
  reader.skip_whitespace();
  return true;
}

}  // namespace

const std::string LeafWalker::kNoLabel;

LeafWalker::LeafWalker(std::string path) : path_name_(std::move(path)), label_(&kNoLabel) {}

LeafWalker::LeafWalker(std::string path, Selection selection)
    : path_name_(std::move(path)), selection_(std::move(selection)), label_(&kNoLabel) {
  // Selection keys pair a name with its occurrence. The names alone are kept here so that step
  // counts only members that could match.
  for (const auto& entry : *selection_) selected_names_.insert(entry.first.first);
}

LeafWalker::LeafWalker(std::unique_ptr<json::ChunkSource> source, std::optional<Selection> selection)
    : selection_(std::move(selection)), source_(std::move(source)), label_(&kNoLabel) {
  if (selection_) {
    for (const auto& entry : *selection_) selected_names_.insert(entry.first.first);
  }
}

// After a failed next() this is still the text the exact reader was working on; after close(), or
// while the byte reader is in use, it is empty.
const std::u32string& LeafWalker::chunk() const noexcept {
  static const std::u32string empty;
  return reader_ ? reader_->buffer() : empty;
}

void LeafWalker::close() noexcept {
  state_ = State::kDone;
  reader_.reset();
  bytes_.reset();
  source_.reset();
  frames_.clear();
}

// Puts the walk back to its beginning on the exact reader. delivered_ is left alone, since next()
// needs it for the replay. counts_ must be cleared: a selected name already counted once would
// otherwise come up as occurrence 2 and miss its entry for occurrence 1.
void LeafWalker::start_exact() {
  bytes_.reset();
  state_ = State::kStart;
  frames_.clear();
  path_.clear();
  counts_.clear();
  pop_leaf_ = false;
  label_ = &kNoLabel;
  if (!source_) source_ = std::make_unique<FileSource>(path_name_);
  reader_ = std::make_unique<json::StreamReader>(*source_);
}

bool LeafWalker::next() {
  if (state_ == State::kDone) return false;
  try {
    bool found = false;
    if (state_ == State::kStart && !reader_ && !bytes_) {
      // A caller's own text source has no bytes to read.
      if (source_) {
        start_exact();
      } else {
        bytes_ = std::make_unique<ByteReader>(path_name_);
      }
    }
    if (bytes_) {
      try {
        found = step(*bytes_);
      } catch (const Bail&) {
        start_exact();
        // If three leaves were delivered before the byte reader gave up, three steps are discarded
        // here and the step below yields the fourth, so the caller notices no change of reader.
        for (std::uint64_t i = 0; i < delivered_; ++i) {
          if (!step(*reader_)) break;
        }
        found = step(*reader_);
      }
    } else {
      found = step(*reader_);
    }
    if (found) {
      // Counted only once a step has succeeded, so a leaf during which the byte reader bailed out
      // is not skipped by the replay.
      ++delivered_;
      return true;
    }
    close();
    return false;
  } catch (...) {
    // A failed walk cannot be resumed; the reader's chunk stays for the error report.
    state_ = State::kDone;
    bytes_.reset();
    source_.reset();
    throw;
  }
}

// Consumes the opening brace and returns true with a frame pushed when the object has members. An
// empty object is consumed whole and gets no frame, so the caller must undo whatever it did for
// it. The outermost object has depth 0, which makes kMaxJsonDepth - 1 the deepest one accepted.
template <class Reader>
bool LeafWalker::open_object(Reader& reader, std::int64_t depth) {
  if (depth >= kMaxJsonDepth) reader.fail(nesting_message());
  reader.expect(U'{');
  reader.skip_whitespace();
  if (reader.peek() == U'}') {
    reader.take();
    return false;
  }
  frames_.push_back({depth, false});
  return true;
}

// Runs until the next string leaf and returns true with its value in text_ and its names in path_.
// False means the document has ended and ensure_finished has accepted what follows it.
template <class Reader>
bool LeafWalker::step(Reader& reader) {
  if (state_ == State::kStart) {
    expect_object_root(reader);
    if (!selection_) {
      if (!open_object(reader, 0)) {
        reader.ensure_finished();
        return false;
      }
      state_ = State::kInObject;
    } else {
      // With a selection the root gets no frame: its members are handled by the two top-level
      // states, and frames_ covers only the selected member being walked.
      reader.take();
      reader.skip_whitespace();
      if (reader.peek() == U'}') {
        reader.take();
        reader.ensure_finished();
        return false;
      }
      state_ = State::kTopMember;
    }
  }
  // The leaf's own name stayed on path_ for the caller to read, so it is removed only now.
  if (pop_leaf_) {
    path_.pop_back();
    pop_leaf_ = false;
  }
  for (;;) {
    switch (state_) {
      case State::kTopSeparator:
        if (!next_top_member(reader)) {
          reader.ensure_finished();
          return false;
        }
        state_ = State::kTopMember;
        [[fallthrough]];
      case State::kTopMember: {
        std::string name = read_member_name(reader);
        std::int64_t occurrence = 0;
        // Occurrences count from 1 per name. With ("en", 2) selected, the first "en" is skipped
        // and the second is walked. Names outside the selection keep 0.
        if (selected_names_.count(name)) occurrence = ++counts_[name];
        reader.expect(U':');
        const auto found = selection_->find({std::move(name), occurrence});
        if (found == selection_->end()) {
          reader.skip_value(0);
          state_ = State::kTopSeparator;
          continue;
        }
        if (found->second.refusal) refuse(reader, RefusedLabel(*found->second.refusal));
        reader.skip_whitespace();
        if (reader.peek() != U'{') reader.fail("Selected locale root is not a JSON object");
        label_ = &found->second.label;
        // The member's name is not put on path_, so leaf paths start below the selected root.
        state_ = open_object(reader, 0) ? State::kInObject : State::kTopSeparator;
        continue;
      }
      // For {"a":{"b":"x"}} the leaf is returned with path_ [a, b]. The next step drops b, the
      // inner brace drops a, and the outer brace empties frames_.
      case State::kInObject: {
        // The outermost object is closed. That ends the document without a selection; with one,
        // more top-level members may follow.
        if (frames_.empty()) {
          if (!selection_) {
            reader.ensure_finished();
            return false;
          }
          state_ = State::kTopSeparator;
          continue;
        }
        Frame& frame = frames_.back();
        // False only before an object's first member, where open_object has already skipped white
        // space and ruled out a closing brace.
        if (frame.need_separator) {
          reader.skip_whitespace();
          const char32_t c = reader.take();
          if (c == U'}') {
            // The object at depth 0 added no name to path_, so there is none to remove for it.
            if (frame.depth > 0) path_.pop_back();
            frames_.pop_back();
            if (!frames_.empty()) frames_.back().need_separator = true;
            continue;
          }
          if (c != U',') reader.fail("Expected ',' or '}' in JSON object");
          reader.skip_whitespace();
        }
        frame.need_separator = true;
        const std::int64_t depth = frame.depth;
        path_.push_back(read_member_name(reader));
        reader.expect(U':');
        reader.skip_whitespace();
        const auto c = reader.peek();
        if (c == U'{') {
          // `frame` may move when the stack grows; it is not used past this point.
          if (!open_object(reader, depth + 1)) path_.pop_back();
          continue;
        }
        if (c == U'"') {
          const auto raw = reader.read_raw_value();
          if (!decode_string(raw, text_)) refuse(reader, UndecodableString(std::string(raw)));
          pop_leaf_ = true;
          return true;
        }
        // Numbers, literals and arrays are passed over whole, so strings inside an array are not
        // leaves.
        reader.skip_value(depth + 1);
        path_.pop_back();
        continue;
      }
      case State::kStart:
      case State::kDone:
        return false;
    }
  }
}

// ---- locale roots ----

namespace {

// Works in two passes. The first keeps, for each exact name, the root from its last occurrence;
// the second merges names that normalize to the same locale.
template <class Reader>
std::vector<LocaleRootInfo> scan_locale_roots(Reader& reader, const LanguageTags& tags) {
  expect_object_root(reader);
  reader.take();
  reader.skip_whitespace();
  if (reader.peek() == U'}') {
    reader.take();
    reader.ensure_finished();
    return {};
  }
  // Per member name: its current root (or none) and its count; names in first appearance.
  struct NameState {
    std::optional<LocaleRootInfo> root;
    std::int64_t count = 0;
  };
  std::map<std::string, NameState> names;
  std::vector<std::string> order;
  do {
    std::string name = read_member_name(reader);
    reader.expect(U':');
    reader.skip_whitespace();
    std::string locale = tags.normalize_utf8(name);
    if (!locale.empty()) {
      auto [it, inserted] = names.try_emplace(name);
      if (inserted) order.push_back(name);
      NameState& state = it->second;
      // Members that are not objects count too, as they do in LeafWalker::step, so the number
      // stored in the root selects the same member there. For "en": 5 followed by "en": {} the
      // root records 2.
      ++state.count;
      if (reader.peek() == U'{') {
        state.root = LocaleRootInfo{std::move(locale), name, state.count};
      } else {
        // The last duplicate decides: an object followed by a non-object of the same name leaves
        // no root.
        state.root.reset();
      }
    }
    reader.skip_value(0);
  } while (next_top_member(reader));
  reader.ensure_finished();

  std::vector<std::string> locales;
  std::map<std::string, LocaleRootInfo> by_locale;
  for (const auto& name : order) {
    const auto& root = names[name].root;
    if (!root) continue;
    // A later name replaces the root but keeps the locale's first place. Roots named "en-US", "de"
    // and "en_us" give the one from "en_us" first, then "de". Names count in order of first
    // appearance, even if one is repeated later.
    auto [it, inserted] = by_locale.insert_or_assign(root->locale, *root);
    if (inserted) locales.push_back(root->locale);
  }
  std::vector<LocaleRootInfo> result;
  result.reserve(locales.size());
  for (const auto& locale : locales) result.push_back(by_locale[locale]);
  return result;
}

}  // namespace

std::vector<LocaleRootInfo> inspect_locale_roots(const std::string& path,
                                                 const LanguageTags& tags) {
  // By the bytes first; a file they cannot vouch for is scanned again by the exact reader.
  try {
    ByteReader reader(path);
    return scan_locale_roots(reader, tags);
  } catch (const Bail&) {
  }
  // The scan returns nothing until it is complete, so a fresh start needs no replay.
  FileSource source(path);
  return inspect_locale_roots(source, tags);
}

std::vector<LocaleRootInfo> inspect_locale_roots(json::ChunkSource& source,
                                                 const LanguageTags& tags) {
  json::StreamReader reader(source);
  try {
    return scan_locale_roots(reader, tags);
  } catch (const WalkError&) {
    throw;
  } catch (const json::StreamError& e) {
    // The reader is local to this function, so its text has to go into the error before the reader
    // is destroyed.
    throw WalkError(e, reader.buffer());
  }
}

// ---- language tags ----

namespace {

bool ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
char lower(char32_t c) { return static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c); }
char upper(char32_t c) { return static_cast<char>(c >= U'a' && c <= U'z' ? c - 32 : c); }

}  // namespace

LanguageTags::LanguageTags(std::vector<std::string> codes) {
  for (auto& code : codes) {
    // normalize looks up the lowercased language part, so the codes must be stored in lower case.
    for (char& c : code) c = lower(static_cast<unsigned char>(c));
    codes_.insert(std::move(code));
  }
}

std::string LanguageTags::normalize_utf8(std::string_view value) const {
  return normalize(utf8::code_points(value));
}

// Returns the tag in its usual casing, or an empty string when the value is not a tag or its
// language is not among the codes.
std::string LanguageTags::normalize(std::u32string_view value) const {
  // White space goes first, at both ends, then leading U+FEFF. A space that stood behind a U+FEFF
  // is not trimmed again and fails the match.
  std::size_t b = 0, e = value.size();
  while (b < e && json::is_host_space(value[b])) ++b;
  while (e > b && json::is_host_space(value[e - 1])) --e;
  while (b < e && value[b] == 0xFEFF) ++b;
  const std::u32string_view s = value.substr(b, e - b);
  // ^[A-Za-z]{2,3}(?:[-_][A-Za-z0-9]{2,8})*$, split into its parts on the way.
  std::vector<std::u32string_view> parts;
  std::size_t i = 0;
  while (i < s.size() && ascii_alpha(s[i])) ++i;
  // The language must be two or three letters followed by the end or a separator, so "e", "engl"
  // and "en.US" all stop here.
  if (i < 2 || i > 3 || (i < s.size() && s[i] != U'-' && s[i] != U'_')) return {};
  parts.push_back(s.substr(0, i));
  while (i < s.size()) {
    const std::size_t start = ++i;  // past the separator
    while (i < s.size() && (ascii_alpha(s[i]) || ascii_digit(s[i]))) ++i;
    const std::size_t n = i - start;
    // A trailing or doubled separator gives a part of length 0 and is refused, as in "en-" or
    // "en--US".
    if (n < 2 || n > 8 || (i < s.size() && s[i] != U'-' && s[i] != U'_')) return {};
    parts.push_back(s.substr(start, n));
  }
  std::string out;
  for (const char32_t c : parts[0]) out.push_back(lower(c));
  // Only the language is checked against the codes; the later parts need just the right form.
  if (!codes_.count(out)) return {};
  for (std::size_t p = 1; p < parts.size(); ++p) {
    const auto part = parts[p];
    bool letters = true, digits = true;
    for (const char32_t c : part) {
      letters = letters && ascii_alpha(c);
      digits = digits && ascii_digit(c);
    }
    out.push_back('-');
    // Four letters get a capital first, two letters or three digits go to upper case, and the rest
    // to lower case: "ZH_hant_tw" becomes "zh-Hant-TW", "es_419" becomes "es-419" and "sl-ROZAJ"
    // becomes "sl-rozaj".
    if (part.size() == 4 && letters) {
      out.push_back(upper(part[0]));
      for (std::size_t k = 1; k < 4; ++k) out.push_back(lower(part[k]));
    } else if ((part.size() == 2 && letters) || (part.size() == 3 && digits)) {
      for (const char32_t c : part) out.push_back(upper(c));
    } else {
      for (const char32_t c : part) out.push_back(lower(c));
    }
  }
  return out;
}

}  // namespace varnu::json_i18n
