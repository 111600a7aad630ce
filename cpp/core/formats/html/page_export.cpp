/*
 * Writes a page back as HTML with its translations in place, working in two passes over one walk.
 * In the index pass ExportSpool feeds the source to a PageWalk, whose events go through
 * SlotListener to an event file while the numbered units are stored as places in SQLite.
 * Translations are then written into those places by unit number. In the output pass EventReplay
 * drives PageWriter with the recorded events, and the writer pulls the places in ascending ordinal
 * order and swaps each translated unit's content for its translation. The calls must come in that
 * order: start_index, index until the last chunk, add_translation, start_output, then write until
 * it returns true.
 */
#include "core/formats/html/page_export.hpp"
#include "core/formats/html/page_events.hpp"
#include "core/formats/html/unit_numbering.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/error.hpp"
#include "core/spool/record_bytes.hpp"
#include "core/spool/sqlite_spool.hpp"
#include "core/text/escape.hpp"

namespace varnu::html {

namespace {

constexpr std::string_view kChanged = "HTML source changed between indexing and serialization";
constexpr std::string_view kCharset = "<meta charset=\"utf-8\">";
// The size is tested after an event has been appended, so this is the point where the buffer goes
// to the sink and not a ceiling: one long text can take it well past 256 KiB.
constexpr std::size_t kFlushBytes = std::size_t{1} << 18;

bool is_void(std::string_view name) {
  return std::find(kVoidTags.begin(), kVoidTags.end(), name) != kVoidTags.end();
}

// Folds ASCII letters only, without the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Thrown by take() and finish() when the stored places and the replayed events no longer line up.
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
  // The test for empty text matters: without it back() would see the hyphen of the opening marker,
  // and an empty comment would gain a space.
  if (!text.empty() && out.back() == '-') out.push_back(' ');
  out += "-->";
}

// Breaks up each "?>" so that the part cannot end the instruction early: "a?>b" is written as "a?
// >b". Both characters are consumed together, so the ">" is not written twice.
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

// A value that is already there is replaced where it stands, so the attribute keeps its position
// in the tag; otherwise the new one goes last. Names are compared exactly, letter case included.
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
  // These point into the vector's own values, so they hold only until something is added to it;
  // the one emplace_back below is the last step for that reason. Where a name is repeated, the
  // last one is the one changed.
  std::string* charset = nullptr;
  std::string* http_equiv = nullptr;
  std::string* content = nullptr;
  for (auto& [key, value] : attributes) {
    const std::string name = lower(key);
    if (name == "charset") charset = &value;
    if (name == "http-equiv") http_equiv = &value;
    if (name == "content") content = &value;
  }
  // A charset attribute settles the matter, and any http-equiv or content beside it stays as it
  // was.
  if (charset != nullptr) {
    *charset = "utf-8";
    return;
  }
  // Other http-equiv values, such as "refresh", must keep their content, so only "content-type" in
  // any letter case and with white space around it goes on.
  if (http_equiv == nullptr || lower(strip(*http_equiv)) != "content-type") return;
  if (content != nullptr)
    *content = "text/html; charset=utf-8";
  else
    attributes.emplace_back("content", "text/html; charset=utf-8");
}

}  // namespace

// The first place is read here, so pending_ is filled before the first event arrives. The source
// must therefore be ready to read when the writer is built.
PageWriter::PageWriter(io::Sink& sink, PlacedSource& placed, std::string target_locale, ImageTexts* images)
    : sink_(sink), placed_(placed), target_locale_(std::move(target_locale)), images_(images) {
  advance();
}

// Keeps pending_ one place ahead of the walk; it is empty once the source has no more.
void PageWriter::advance() {
  Placed next;
  if (placed_.next(next))
    pending_ = std::move(next);
  else
    pending_.reset();
}

// Matches the walk's units with the stored places, both in ascending ordinal order. With place 7
// pending, asking for 5 returns nothing because unit 5 has no place, and asking for 7 hands it
// over and reads the next. Asking for 9 throws, since the walk has passed 7 without meeting it. An
// equal ordinal with another tag or element number throws too.
std::optional<Placed> PageWriter::take(std::int64_t ordinal, std::string_view tag, std::int64_t element) {
  if (!pending_ || pending_->ordinal > ordinal) return std::nullopt;
  if (pending_->ordinal < ordinal || pending_->tag != tag || pending_->element != element) changed();
  // Moving from the optional leaves it engaged with an emptied place, so advance() has to follow
  // at once to overwrite or reset it.
  std::optional<Placed> out = std::move(pending_);
  advance();
  return out;
}

// A unit counts as translated from open_translation() until its unit_end(); in between, its source
// content is left out. A negative unit means no owner. The search starts at the innermost open
// unit.
bool PageWriter::translated(std::int64_t unit) const {
  if (unit < 0) return false;
  for (auto at = active_.rbegin(); at != active_.rend(); ++at)
    if (at->unit == unit) return true;
  return false;
}

// Opens the unit without writing its translation yet: white space before the source text has to
// come first, and child elements may need to go into the middle of it. One translation can be held
// at a time, so an earlier one is written before this one takes its place.
void PageWriter::open_translation(std::int64_t unit, Placed placed) {
  write_deferred();
  active_.push_back(Active{unit, {}});
  deferred_ = std::move(placed);
  deferred_placed_ = false;
}

namespace {

// Appends marked markup without its markers: an alt text no image's translation replaced as its
// own text, a slot no element took as nothing.
void append_unmarked(std::string& out, std::string_view text) {
  // The opening markers share their first two bytes, so those are searched for and the third byte
  // tells which marker it is. Everything before `from` has been dealt with already.
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(kAltOpen.substr(0, 2), from);
    // Leaving the loop here, or at an unclosed marker below, loses nothing: the text from `from`
    // onward is appended as it stands after the loop.
    if (at == std::string_view::npos || at + 2 >= text.size()) break;
    const std::string_view marker = text.substr(at, 3);
    std::size_t resume = at + 3;
    if (marker == kAltOpen) {
      // An alt marker holds a number, the middle mark, the text and the closing mark. Only what
      // lies between the middle and closing marks is kept, so the number disappears.
      const std::size_t mid = text.find(kAltMid, at);
      const std::size_t close = mid == std::string_view::npos ? mid : text.find(kAltClose, mid);
      if (close == std::string_view::npos) break;
      out.append(text.substr(from, at - from));
      out.append(text.substr(mid + kAltMid.size(), close - mid - kAltMid.size()));
      resume = close + kAltClose.size();
    } else if (marker == kSlotOpen) {
      const std::size_t close = text.find(kSlotClose, at);
      if (close == std::string_view::npos) break;
      out.append(text.substr(from, at - from));
      resume = close + kSlotClose.size();
    } else {
      // Three bytes that open neither kind of marker are ordinary text, and are copied before the
      // search goes on behind them.
      out.append(text.substr(from, resume - from));
    }
    from = resume;
  }
  out.append(text.substr(from));
}

}  // namespace

// Markup without the kMarked prefix goes out byte for byte, even if it happens to hold marker
// bytes; with the prefix, the prefix and the markers are taken out.
void PageWriter::write_text(std::string_view markup) {
  if (markup.substr(0, kMarked.size()) == kMarked)
    append_unmarked(out_, markup.substr(kMarked.size()));
  else
    out_ += markup;
}

// Writes the held translation, if there is one. Rendered markup goes out as markup, while a plain
// target is text and is escaped. The target is read without a test because start() and run() open
// a translation only when it has one.
void PageWriter::write_deferred() {
  if (!deferred_) return;
  if (deferred_->rendered) {
    // The images come first, since write_text() removes the markers that fill_images() looks for.
    fill_images(*deferred_->rendered, deferred_->ordinal);
    write_text(*deferred_->rendered);
  } else
    escape::append_html_attribute(out_, *deferred_->target);
  deferred_.reset();
  deferred_placed_ = false;
}

// The pointer leads into active_, so it must not be kept across a call that opens or ends a unit.
PageWriter::Active* PageWriter::find_active(std::int64_t unit) {
  for (auto at = active_.rbegin(); at != active_.rend(); ++at)
    if (at->unit == unit) return &*at;
  return nullptr;
}

// Called for an element that stays in the output, before its frame is pushed, so the back of
// frames_ is its parent. If the parent belongs to a translated unit, the translation is written up
// to the slot that stands for the parent's pair, and the remainder waits in the unit's rest for
// further elements or for unit_end().
void PageWriter::place_element() {
  const Frame* parent = frames_.empty() ? nullptr : &frames_.back();
  // A suppressed parent is an inline element, so the translation concerned is its owner's; any
  // other parent can only matter through the unit it opened itself.
  const std::int64_t unit = parent == nullptr ? -1 : parent->suppressed ? parent->owner : parent->unit;
  Active* active = unit >= 0 ? find_active(unit) : nullptr;
  if (active == nullptr || !holds_deferred(unit) || !deferred_->rendered) {
    // Whatever is held here is either another unit's translation or a plain target with no slots,
    // so it is written whole. The work goes on only if this unit has markup left from an earlier
    // element.
    write_deferred();
    if (active == nullptr || !active->rest) return;
  } else {
    // The unit's translation, not written yet: from here on, what is left of it.
    active->rest = std::move(*deferred_->rendered);
    deferred_.reset();
    deferred_placed_ = false;
  }
  std::string& rest = *active->rest;
  fill_images(rest, unit);
  const bool marked = rest.substr(0, kMarked.size()) == kMarked;
  if (marked && parent->suppressed && parent->pair >= 0) {
    // For pair 2 and a rest of "one [slot 2] two", the first element makes "one " go out and
    // leaves "[slot 2] two" behind the prefix. A second element of the pair finds the slot at the
    // very front and writes nothing more. unit_end() then writes " two" without the slot.
    const std::string slot = std::string(kSlotOpen) + std::to_string(parent->pair) + std::string(kSlotClose);
    const std::size_t at = rest.find(slot);
    if (at != std::string::npos) {
      // The slot stays: every further element of the pair goes there too.
      append_unmarked(out_, std::string_view(rest).substr(kMarked.size(), at - kMarked.size()));
      rest.erase(kMarked.size(), at - kMarked.size());
      return;
    }
  }
  // No slot was found for this element, so all that is left goes out in front of it. Clearing rest
  // keeps unit_end() from writing the same text again.
  write_text(rest);
  active->rest.reset();
}

bool PageWriter::holds_deferred(std::int64_t unit) const { return deferred_ && deferred_->ordinal == unit; }

// Called when a dropped piece of the unit's source is met. If the unit's own translation is the
// one held, it is marked as having reached its place, after which text() writes no more leading
// white space. A translation held for another unit is written now, as the walk has moved on from
// it.
void PageWriter::hold_deferred(std::int64_t unit) {
  if (holds_deferred(unit))
    deferred_placed_ = true;
  else
    write_deferred();
}

// Fills the alt text of an image that the translation writes itself. The image is found by its
// number within the unit, counted in the order the walk meets them.
void PageWriter::place_image_text(std::int64_t unit, const std::optional<std::string>& text) {
  Active* active = find_active(unit);
  if (active == nullptr) return;
  // The number rises even if the marker is not found below, so the later images keep their own
  // numbers. The middle mark is part of the search, so image 1 does not match the marker of image
  // 12.
  const std::string open = std::string(kAltOpen) + std::to_string(active->images++) + std::string(kAltMid);
  // The marker is in the translation still held, or in what is left of it after a child element.
  // If neither exists, the markup has already been written and there is nothing to change.
  std::string* markup = holds_deferred(unit) && deferred_->rendered ? &*deferred_->rendered
                        : active->rest                              ? &*active->rest
                                                                    : nullptr;
  if (markup == nullptr) return;
  std::string& rendered = *markup;
  const std::size_t at = rendered.find(open);
  const std::size_t close = at == std::string::npos ? at : rendered.find(kAltClose, at + open.size());
  if (close == std::string::npos) return;
  std::string value;
  if (text)
    escape::append_html_attribute(value, *text);
  else  // the image keeps its own alt text, and no later look-up asks for it
    value = rendered.substr(at + open.size(), close - at - open.size());
  rendered.replace(at, close + kAltClose.size() - at, value);
}

// Puts in the alt texts of images whose events have not come yet, as the markup may be written
// before the walk reaches them. Markers without a translation stay, for place_image_text() or for
// write_text() to resolve.
void PageWriter::fill_images(std::string& markup, std::int64_t unit) {
  if (images_ == nullptr || markup.compare(0, kMarked.size(), kMarked) != 0) return;
  std::size_t from = kMarked.size();
  while (true) {
    const std::size_t at = markup.find(kAltOpen, from);
    if (at == std::string::npos) return;
    const std::size_t digits = at + kAltOpen.size();
    const std::size_t mid = markup.find(kAltMid, digits);
    const std::size_t close = mid == std::string::npos ? mid : markup.find(kAltClose, mid);
    if (close == std::string::npos) return;
    std::int64_t n = 0;
    // At most 18 digits are accepted, which always fit a signed 64-bit integer, so the sum below
    // cannot overflow.
    bool number = mid > digits && mid - digits <= 18;
    for (std::size_t i = digits; number && i < mid; ++i) {
      const char c = markup[i];
      if (c < '0' || c > '9') number = false;
      n = n * 10 + (c - '0');
    }
    const std::optional<std::string> text = number ? images_->image_text(unit, n) : std::nullopt;
    if (!text) {
      from = close + kAltClose.size();
      continue;
    }
    std::string value;
    escape::append_html_attribute(value, *text);
    markup.replace(at, close + kAltClose.size() - at, value);
    // The search goes on behind the inserted text, so marker bytes inside a translation are not
    // taken for another marker.
    from = at + value.size();
  }
}

// White space held as trailing counts only if the unit ends straight after it. An event in between
// makes it inner white space, which the translation replaces.
void PageWriter::clear_trailing() {
  for (Active& a : active_) a.trailing.clear();
}

void PageWriter::flush_if_large() {
  if (out_.size() >= kFlushBytes) {
    sink_.write(out_);
    out_.clear();
  }
}

// The order of steps here is fixed: the held translation is settled against the parent, then the
// places are taken, then the frame is pushed, and only then is the tag written. The element count
// rises first because places are matched by it, with the first element as 1.
void PageWriter::start(std::string_view name, const char* const* attributes, const ElementRole& role) {
  ++elements_;
  // Only an inline element of a translated unit goes: its text is in the translation. Anything
  // else inside it has a unit of its own and stays.
  const bool suppressed = role.owner >= 0 && translated(role.owner);
  if (suppressed)
    hold_deferred(role.owner);
  else
    place_element();
  clear_trailing();
  std::optional<Placed> attribute_unit;
  // The attribute's place is taken before the element's own. take() accepts ascending ordinals
  // only, so when both have places the attribute's must be the lower one.
  if (role.attribute >= 0) attribute_unit = take(role.attribute, name, elements_);
  // An image the translation writes takes its own unit's translation there.
  if (suppressed && attribute_unit) place_image_text(role.owner, attribute_unit->target);
  std::optional<Placed> own_unit;
  // Taken even if the element is suppressed, because a place left pending would make a later
  // take() or finish() throw.
  if (role.unit >= 0) own_unit = take(role.unit, name, elements_);
  // A suppressed element gets a frame as well, since end() checks and pops one for each element.
  frames_.push_back(Frame{std::string(name), elements_, suppressed, role.owner, role.unit, role.pair});
  if (suppressed) return;
  // A source without a doctype gets one in front of the first element that is written.
  if (!doctype_written_) {
    out_ += "<!DOCTYPE html>";
    doctype_written_ = true;
  }
  Attributes list;
  // The array holds names and values in turn and ends with a null name. An attribute that came
  // without a value is written with an empty one, so "disabled" becomes disabled="".
  for (const char* const* a = attributes; a != nullptr && a[0] != nullptr; a += 2)
    list.emplace_back(a[0], a[1] == nullptr ? "" : a[1]);
  if (name == "html" && !target_locale_.empty()) set_attribute(list, "lang", target_locale_);
  if (name == "meta") normalize_encoding(list);
  // This comes after normalize_encoding(), so a translated content value is the one that is
  // written.
  if (attribute_unit && attribute_unit->target)
    set_attribute(list, name == "meta" ? "content" : "alt", *attribute_unit->target);
  // A body that arrives before any head was written gets a small head in front of it, so the copy
  // still names its encoding.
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
  // Placed directly behind the opening tag, so the declaration comes before the rest of the head,
  // whatever that contains.
  if (name == "head" && !encoding_declared_) {
    out_ += kCharset;
    encoding_declared_ = true;
  }
  // Opened after the start tag is in the buffer, so the translation lands inside the element. A
  // place without a target opens nothing, and the source content is then written as it comes.
  if (own_unit && own_unit->target) open_translation(role.unit, std::move(*own_unit));
  flush_if_large();
}

// A translation still held is written before the closing tag, so an element whose text has not
// appeared keeps it inside. Suppressed elements and void tags get no closing tag, but their frames
// are popped all the same.
void PageWriter::end(std::string_view name) {
  if (frames_.empty() || frames_.back().name != name)
    throw varnu::Error(ErrorCode::State, "HTML parser returned an unbalanced element stream");
  const bool suppressed = frames_.back().suppressed;
  if (suppressed)
    hold_deferred(frames_.back().owner);
  else
    write_deferred();
  clear_trailing();
  frames_.pop_back();
  if (suppressed || is_void(name)) return;
  out_ += "</";
  out_ += name;
  out_.push_back('>');
  flush_if_large();
}

// A run is a unit without an element of its own, so its place is matched against the innermost
// open element, or 0 at the top level, together with the container's tag.
void PageWriter::run(std::int64_t unit, std::string_view container) {
  const std::int64_t element = frames_.empty() ? 0 : frames_.back().element;
  std::optional<Placed> placed = take(unit, container, element);
  if (placed && placed->target) open_translation(unit, std::move(*placed));
}

// Completes a translated unit: first the translation still held, then what a child element left of
// it, then the white space that followed the source text. A unit that was never opened as
// translated is not found, and nothing happens.
void PageWriter::unit_end(std::int64_t unit) {
  for (auto at = active_.rbegin(); at != active_.rend(); ++at) {
    if (at->unit != unit) continue;
    write_deferred();
    if (at->rest) {
      fill_images(*at->rest, unit);
      write_text(*at->rest);
    }
    out_ += at->trailing;
    // erase() needs a forward iterator, and the base of a reverse iterator points one element
    // further on; stepping first makes it name this very unit.
    active_.erase(std::next(at).base());
    return;
  }
}

// Text of a translated unit is dropped, but the white space around it is kept. For " Hello \n" the
// leading space is written at once, the translation is marked as placed, and " \n" waits in
// trailing until the unit ends.
void PageWriter::text(std::string_view text, std::int64_t owner) {
  if (text.empty()) return;
  if (translated(owner)) {
    const std::string_view content = strip(text);
    // The result is used without a test because translated() has just found this owner among the
    // active units.
    Active& unit = *std::find_if(active_.rbegin(), active_.rend(), [&](const Active& a) { return a.unit == owner; });
    if (content.empty()) {
      // White space before the unit's text stays where it is; after it, it waits for the end.
      if (deferred_ && !deferred_placed_)
        out_.append(text);
      else
        unit.trailing.append(text);
      return;
    }
    // This applies to the unit's first real text only. White space in front of later texts lies
    // inside the content and goes with it.
    if (deferred_ && !deferred_placed_) {
      out_.append(text.substr(0, static_cast<std::size_t>(content.data() - text.data())));
      hold_deferred(owner);
    }
    // Assigned and not appended: what an earlier text left behind has turned out to lie inside the
    // unit. The offset works because `content` is a view into `text`.
    unit.trailing.assign(text.substr(static_cast<std::size_t>(content.data() + content.size() - text.data())));
    flush_if_large();
    return;
  }
  // The innermost open element decides. Text in a raw-text tag is written unescaped, since escapes
  // there would be read as literal characters.
  if (!frames_.empty() && std::find(kRawTextTags.begin(), kRawTextTags.end(), frames_.back().name) != kRawTextTags.end())
    out_.append(text);
  else
    escape::append_markup_text(out_, text);
  flush_if_large();
}

// A comment inside a translated unit goes with the source text around it. Elsewhere a held
// translation is written first, so that the two keep their order.
void PageWriter::comment(std::string_view text, std::int64_t owner) {
  const bool dropped = translated(owner);
  if (dropped)
    hold_deferred(owner);
  else
    write_deferred();
  clear_trailing();
  if (dropped) return;
  append_comment(out_, text);
  flush_if_large();
}

// Follows the rule for comments: dropped inside a translated unit, otherwise written after any
// held translation. Target and data are both cleared of "?>".
void PageWriter::instruction(std::string_view target, std::string_view data, std::int64_t owner) {
  const bool dropped = translated(owner);
  if (dropped)
    hold_deferred(owner);
  else
    write_deferred();
  clear_trailing();
  if (dropped) return;
  out_ += "<?";
  append_instruction_part(out_, target);
  out_.push_back(' ');
  append_instruction_part(out_, data);
  out_ += "?>";
  flush_if_large();
}

// Whatever doctype the source had, the copy gets the plain HTML one, and only once; one that comes
// after the first written element is ignored.
void PageWriter::doctype() {
  if (doctype_written_) return;
  out_ += "<!DOCTYPE html>";
  doctype_written_ = true;
}

// A place still pending was never met by the walk, so the output would lack a unit, and that is an
// error. The check comes before the last write, and the sink is finished after it.
void PageWriter::finish() {
  if (pending_) changed();
  if (!out_.empty()) sink_.write(out_);
  out_.clear();
  sink_.finish();
}

// -- the spool ------------------------------------------------------------------------------

namespace {

// The places are kept in chunks of kChunkUnits units, one row each, keyed by the chunk's number:
// unit n is entry n % kChunkUnits of chunk n / kChunkUnits. A translation is written into its
// unit's entry, so there is no second table and no join, and SQLite does one row's work for a
// whole chunk. The numbering hands units out in ascending element order apart from a few runs
// (the head's metadata first, a block released inside another): the second pass reads each run
// forward and merges them by ordinal.
constexpr std::size_t kChunkUnits = 256;
// Translations wait in memory up to this many before they are written into their chunks.
constexpr std::size_t kPendingTranslations = 4096;

constexpr const char* kSchema[] = {
    "CREATE TABLE places (chunk INTEGER PRIMARY KEY, body BLOB NOT NULL)",
};

// The order must match kStatements, as these values index both that array and the prepared
// statements; kStatementCount has to stay last.
enum Statement { kInsertChunk, kReadChunk, kUpdateChunk, kStatementCount };

constexpr const char* kStatements[kStatementCount] = {
    "INSERT INTO places (chunk, body) VALUES (?, ?)",
    "SELECT body FROM places WHERE chunk = ?",
    "UPDATE places SET body = ?2 WHERE chunk = ?1",
};

// Places that came in too many runs are copied into a table in ordinal order and read from it.
constexpr const char* kSortedSchema =
    "CREATE TABLE sorted_places (ordinal INTEGER PRIMARY KEY, element INTEGER NOT NULL, tag TEXT NOT NULL, "
    "target TEXT, rendered TEXT)";
constexpr const char* kSortedInsert =
    "INSERT INTO sorted_places (ordinal, element, tag, target, rendered) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kSortedRead = "SELECT ordinal, element, tag, target, rendered FROM sorted_places ORDER BY ordinal";

// An id as the numbering spells it: the key, ":" and the number in plain decimal. Any other id
// names no unit of the page.
struct UnitId {
  // A view into the id that was split, so it is valid only as long as that string.
  std::string_view key;
  std::int64_t number = 0;
};

// The last colon separates key and number: "a:b:12" gives key "a:b" and number 12. "p:0" is
// accepted but "p:012" is not, so a number has a single spelling. Up to 18 digits fit the 64-bit
// result without an overflow check.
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

// The text is the connection's latest error, so this has to be called before another SQLite call
// replaces it. A null connection is what a failed open leaves when memory ran out.
[[noreturn]] void database_error(sqlite3* db, const char* what) {
  throw varnu::Error(ErrorCode::Database,
                     std::string("HTML export spool: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// The text stays the caller's until the statement has run: run() clears the bindings.
void bind_text(sqlite3_stmt* st, int index, std::string_view text) {
  // An empty view may have a null pointer, which SQLite would bind as NULL. The literal keeps an
  // empty text an empty text, which matters for the tag column, declared NOT NULL.
  sqlite3_bind_text(st, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void bind_optional(sqlite3_stmt* st, int index, const std::optional<std::string>& text) {
  if (text)
    bind_text(st, index, *text);
  else
    sqlite3_bind_null(st, index);
}

std::optional<std::string> column_optional(sqlite3_stmt* st, int column) {
  // The type is asked before the value is read, so that NULL, meaning no translation, stays apart
  // from an empty one.
  if (sqlite3_column_type(st, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
}

// Resets the statement and clears its bindings before looking at the result, so even after an
// error it can be used again and holds no pointer into the caller's memory. It suits statements
// that return no rows, as a row would count as a failure.
void run(sqlite3* db, sqlite3_stmt* st, const char* what) {
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) database_error(db, what);
}

// One unit's entry: where it is, the key its id must carry, and its translation once it has one.
struct Entry {
  std::int64_t ordinal = 0;
  std::int64_t element = 0;
  std::string tag;
  std::string key;
  std::optional<std::string> target;
  std::optional<std::string> rendered;
};

// Writes the entry count, then for each entry the ordinal, element, tag, key, a flag byte and the
// texts the flags announce: 1 for a target, 2 for rendered markup, 3 for both. decode() must read
// the fields in the same order.
std::string encode(const std::vector<Entry>& entries) {
  // An estimate for the reservation only; the string still grows if it falls short.
  std::size_t size = 8;
  for (const Entry& e : entries)
    size += 57 + e.tag.size() + e.key.size() + (e.target ? e.target->size() : 0) +
            (e.rendered ? e.rendered->size() : 0);
  std::string out;
  out.reserve(size);
  spool::append_u64(out, entries.size());
  for (const Entry& e : entries) {
    spool::append_u64(out, static_cast<std::uint64_t>(e.ordinal));
    spool::append_u64(out, static_cast<std::uint64_t>(e.element));
    spool::append_text(out, e.tag);
    spool::append_text(out, e.key);
    out.push_back(static_cast<char>((e.target ? 1 : 0) | (e.rendered ? 2 : 0)));
    if (e.target) spool::append_text(out, *e.target);
    if (e.rendered) spool::append_text(out, *e.rendered);
  }
  return out;
}

[[noreturn]] void damaged_chunk() { throw varnu::Error(ErrorCode::State, "HTML export spool: damaged chunk"); }

void decode(std::string_view bytes, std::vector<Entry>& out) {
  spool::RecordReader in(&damaged_chunk, bytes);
  const std::uint64_t count = in.u64();
  // Checked before the resize, so a damaged count cannot ask for a huge amount of memory.
  if (count > kChunkUnits) throw varnu::Error(ErrorCode::State, "HTML export spool: damaged chunk");
  out.resize(count);
  for (Entry& e : out) {
    e.ordinal = static_cast<std::int64_t>(in.u64());
    e.element = static_cast<std::int64_t>(in.u64());
    e.tag = std::string(in.text());
    e.key = std::string(in.text());
    const unsigned char flags = in.byte();
    // Callers reuse `out` from chunk to chunk, so a missing text has to be reset; otherwise the
    // translation of an earlier chunk's unit would remain in the entry.
    if (flags & 1)
      e.target = std::string(in.text());
    else
      e.target.reset();
    if (flags & 2)
      e.rendered = std::string(in.text());
    else
      e.rendered.reset();
  }
}

// Reads chunk `chunk` into `out`; false when there is none.
bool read_chunk(sqlite3* db, sqlite3_stmt* st, std::int64_t chunk, std::vector<Entry>& out) {
  // Several readers share this one statement. That works because each call binds, steps and resets
  // it before returning, on failure too. If the chunk does not exist, `out` is left as it was.
  sqlite3_bind_int64(st, 1, chunk);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(st, 0));
    const std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
    try {
      // The blob belongs to the statement and is gone after the reset, so the entries are copied
      // out of it first.
      decode(std::string_view(data == nullptr ? "" : data, size), out);
    } catch (...) {
      sqlite3_reset(st);
      throw;
    }
  }
  sqlite3_reset(st);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) database_error(db, "read");
  return false;
}

// The key is left behind: it serves to check a translation's id, and the writer matches by
// ordinal, element and tag.
Placed placed_from(Entry&& e) {
  Placed out;
  out.ordinal = e.ordinal;
  out.element = e.element;
  out.tag = std::move(e.tag);
  out.target = std::move(e.target);
  out.rendered = std::move(e.rendered);
  return out;
}

// The places in ascending ordinal order, from one reader per run (each already in that order).
class RunsSource final : public PlacedSource {
 public:
  struct Run {
    std::int64_t next = 0;  // the next unit's number
    std::int64_t end = 0;   // the run's end, exclusive
  };

  // Empty runs get no reader. The others read their first place at once, so next() can compare
  // heads from the start.
  RunsSource(sqlite3* db, sqlite3_stmt* read, const std::vector<Run>& runs) : db_(db), read_(read) {
    for (const Run& run : runs) {
      if (run.next >= run.end) continue;
      readers_.push_back(Reader{run, -1, {}, {}});
      step(readers_.back());
    }
  }
  // Takes the lowest head and moves that reader on. Runs with ordinals 1, 5 and 3, 9 come out as
  // 1, 3, 5, 9. The scan is linear in the number of runs, which the spool keeps below a limit.
  bool next(Placed& out) override {
    Reader* best = nullptr;
    for (Reader& r : readers_)
      if (r.head && (best == nullptr || r.head->ordinal < best->head->ordinal)) best = &r;
    if (best == nullptr) return false;
    out = std::move(*best->head);
    step(*best);
    return true;
  }

 private:
  // Each reader keeps its own decoded chunk, so memory grows with the number of runs and not with
  // the number of places.
  struct Reader {
    Run run;
    std::int64_t chunk = -1;
    std::vector<Entry> entries;
    std::optional<Placed> head;
  };

  void step(Reader& r) {
    r.head.reset();
    if (r.run.next >= r.run.end) return;
    const std::int64_t chunk = r.run.next / static_cast<std::int64_t>(kChunkUnits);
    // A chunk is read when the run enters it. With 256 units to a chunk, a run over units 250 to
    // 519 reads chunks 0, 1 and 2 once each.
    if (chunk != r.chunk) {
      // A missing chunk leaves no entries, so the range check below reports it as damage.
      if (!read_chunk(db_, read_, chunk, r.entries)) r.entries.clear();
      r.chunk = chunk;
    }
    const auto at = static_cast<std::size_t>(r.run.next % static_cast<std::int64_t>(kChunkUnits));
    if (at >= r.entries.size()) throw varnu::Error(ErrorCode::State, "HTML export spool: damaged chunk");
    // The entry can be moved out because a unit number belongs to one run, and two runs that meet
    // in the same chunk each have their own copy of it.
    r.head = placed_from(std::move(r.entries[at]));
    ++r.run.next;
  }

  sqlite3* db_;
  sqlite3_stmt* read_;
  std::vector<Reader> readers_;
};

// The places read row by row from a table in ordinal order.
class CursorSource final : public PlacedSource {
 public:
  CursorSource(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  bool next(Placed& out) override {
    // Stepping a finished statement again would start the query over, so the end is remembered
    // here.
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

// Hears the first pass for the recorder, and notes each element that is not inline standing
// directly inside an inline element of a unit: (that unit's walk ordinal, the inline element's
// pair); and each image inside a unit, as the pair -1.
class SlotListener final : public PageListener {
 public:
  using Slots = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // `images` gets (the image's walk ordinal, its unit's walk ordinal) for each image inside a unit.
  SlotListener(PageListener& next, Slots& slots, Slots& images) : next_(next), slots_(slots), images_(images) {}

  void start(std::string_view name, const char* const* attributes, const ElementRole& role) override {
    // The back of open_ is still the parent here, as this element is pushed further down. An owner
    // of -1 under a parent with both an owner and a pair means the element has to go into that
    // pair's slot.
    if (role.owner < 0 && !open_.empty() && open_.back().first >= 0 && open_.back().second >= 0) {
      slots_.push_back(open_.back());
    } else if (role.owner >= 0 && role.attribute >= 0) {
      slots_.emplace_back(role.owner, -1);
      images_.emplace_back(role.attribute, role.owner);
    }
    // Pushed for each element, inline or not, so that end() pops the matching one.
    open_.emplace_back(role.owner, role.pair);
    next_.start(name, attributes, role);
  }
  void end(std::string_view name) override {
    if (!open_.empty()) open_.pop_back();
    next_.end(name);
  }
  void run(std::int64_t unit, std::string_view container) override { next_.run(unit, container); }
  void unit_end(std::int64_t unit) override { next_.unit_end(unit); }
  void text(std::string_view text, std::int64_t owner) override { next_.text(text, owner); }
  void comment(std::string_view text, std::int64_t owner) override { next_.comment(text, owner); }
  void instruction(std::string_view target, std::string_view data, std::int64_t owner) override {
    next_.instruction(target, data, owner);
  }
  void doctype() override { next_.doctype(); }

 private:
  PageListener& next_;
  Slots& slots_;
  Slots& images_;
  Slots open_;  // per open element: (its owner, its pair)
};

// The images' translations by their units' walk ordinals, read from the spool's chunks (the
// last chunk read is kept: a unit's images are its neighbours).
class SpoolImages final : public ImageTexts {
 public:
  // `images`: (unit walk ordinal, image number), sorted.
  SpoolImages(sqlite3* db, sqlite3_stmt* read, const std::vector<std::pair<std::int64_t, std::int64_t>>& images)
      : db_(db), read_(read), images_(images) {}

  // Finds the unit's first image by binary search and counts n on from there. With images (4,10),
  // (4,11) and (7,20), image 1 of unit 4 is place 11, while image 2 would land on unit 7 and gives
  // nothing. An image without a translation gives nothing too.
  std::optional<std::string> image_text(std::int64_t unit, std::int64_t n) override {
    const auto first = std::lower_bound(images_.begin(), images_.end(), std::make_pair(unit, std::int64_t{-1}));
    if (n < 0 || images_.end() - first <= n || first[n].first != unit) return std::nullopt;
    const std::int64_t number = first[n].second;
    const std::int64_t chunk = number / static_cast<std::int64_t>(kChunkUnits);
    if (chunk != chunk_) {
      // Cleared before the read, so that if it throws, half-decoded entries are not taken for the
      // cached chunk later.
      chunk_ = -1;
      if (!read_chunk(db_, read_, chunk, entries_)) entries_.clear();
      chunk_ = chunk;
    }
    const auto at = static_cast<std::size_t>(number % static_cast<std::int64_t>(kChunkUnits));
    if (at >= entries_.size()) return std::nullopt;
    return entries_[at].target;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* read_;
  const std::vector<std::pair<std::int64_t, std::int64_t>>& images_;
  std::int64_t chunk_ = -1;
  std::vector<Entry> entries_;
};

struct Translation {
  std::int64_t number = 0;
  std::string key;
  std::optional<std::string> target;
  std::optional<std::string> rendered;
};

}  // namespace

struct ExportSpool::Impl {
  spool::TemporaryDirectory directory;
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> statements;
  sqlite3_stmt* sorted_read = nullptr;
  std::unique_ptr<PlacedSource> cursor;
  std::unique_ptr<PageWriter> writer;
  std::unique_ptr<EventReplay> replay;
  std::vector<Action> actions;
  std::unique_ptr<PageWalk> index_walk;
  std::unique_ptr<EventRecorder> recorder;
  // The slots of units not numbered yet, by walk ordinal; then of the numbered ones, by number.
  SlotListener::Slots slot_events;
  SlotListener::Slots slots;
  // The images inside units not numbered yet, (image walk ordinal, unit walk ordinal); then of
  // the numbered ones, (unit walk ordinal, image number), for a translation written before its
  // images come.
  SlotListener::Slots image_events;
  SlotListener::Slots images;
  std::unique_ptr<SpoolImages> image_texts;
  std::unique_ptr<SlotListener> slot_listener;

  // The events come in page order, so by ascending image ordinal.
  void number_image(std::int64_t ordinal, std::int64_t number) {
    // The -1 sorts before any place number, so the search lands on the first pair with this
    // ordinal.
    const auto at = std::lower_bound(image_events.begin(), image_events.end(), std::make_pair(ordinal, std::int64_t{-1}));
    if (at != image_events.end() && at->first == ordinal) images.emplace_back(at->second, number);
  }

  // Moves a unit's slots from its walk ordinal to its number once it has one, sorted and without
  // duplicates. Numbers rise from call to call, so adding each unit's block at the end keeps the
  // whole list sorted, as the binary search in slots() needs.
  void number_slots(std::int64_t ordinal, std::int64_t number) {
    if (slot_events.empty()) return;
    const std::size_t first = slots.size();
    for (const auto& [at, pair] : slot_events)
      if (at == ordinal) slots.emplace_back(number, pair);
    if (slots.size() == first) return;
    std::sort(slots.begin() + static_cast<std::ptrdiff_t>(first), slots.end());
    slots.erase(std::unique(slots.begin() + static_cast<std::ptrdiff_t>(first), slots.end()), slots.end());
    drop_slots(ordinal, ordinal + 1);
  }
  // Units of these ordinals that were not numbered never will be.
  void drop_slots(std::int64_t from, std::int64_t to) {
    // The range excludes `to`, so a single ordinal is dropped with (n, n + 1).
    const auto inside = [&](const auto& s) { return s.first >= from && s.first < to; };
    slot_events.erase(std::remove_if(slot_events.begin(), slot_events.end(), inside), slot_events.end());
    image_events.erase(std::remove_if(image_events.begin(), image_events.end(), inside), image_events.end());
  }
  UnitNumbering numbering;
  std::int64_t indexed_elements = 0;
  // The places of the chunk being filled, and how many places there are.
  std::vector<Entry> filling;
  std::int64_t places = 0;
  std::vector<Translation> translations;
  std::vector<Entry> scratch;
  // The numbers where a run of ascending ordinals starts, after the first; `sorted` once there
  // are more runs than are merged.
  std::vector<std::int64_t> run_starts;
  std::int64_t last_ordinal = 0;
  bool sorted = false;
  std::size_t max_runs = kMaxRuns;

  std::string events_path() const { return directory.path() + "/page.events"; }

  void flush_places() {
    if (filling.empty()) return;
    const std::string body = encode(filling);
    sqlite3_stmt* st = statements[kInsertChunk];
    // The chunk is that of the last place added: with 256 places 255 / 256 gives 0, and with 300
    // places 299 / 256 gives 1. A chunk can be inserted once, so a part-filled one must be written
    // only after the last place is in.
    sqlite3_bind_int64(st, 1, (places - 1) / static_cast<std::int64_t>(kChunkUnits));
    sqlite3_bind_blob(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    run(db, st, "insert");
    filling.clear();
  }

  // The waiting translations into their units' entries, in the order they came: the last one
  // of a unit decides, one without target clears the entry, one whose key is not the unit's
  // names nothing.
  void flush_translations() {
    if (translations.empty()) return;
    // The translations are merged into chunks read back from the table, so the places still in
    // memory have to be there first.
    flush_places();
    // A document read from the page lists its units in number order already.
    const auto by_number = [](const Translation& a, const Translation& b) { return a.number < b.number; };
    if (!std::is_sorted(translations.begin(), translations.end(), by_number))
      std::stable_sort(translations.begin(), translations.end(), by_number);
    const auto chunk_units = static_cast<std::int64_t>(kChunkUnits);
    for (std::size_t at = 0; at < translations.size();) {
      const std::int64_t chunk = translations[at].number / chunk_units;
      // Gathers the translations of one chunk, so it is read and written once for all of them.
      // Units 3, 255 and 256 need chunks 0 and 1, which makes two reads and two updates.
      std::size_t end = at;
      while (end < translations.size() && translations[end].number / chunk_units == chunk) ++end;
      if (translations[at].number < places && read_chunk(db, statements[kReadChunk], chunk, scratch)) {
        bool changed = false;
        for (std::size_t i = at; i < end; ++i) {
          Translation& t = translations[i];
          const auto slot = static_cast<std::size_t>(t.number % chunk_units);
          // The number alone is not enough: an id with another key names a different unit and must
          // not change this one.
          if (slot >= scratch.size() || scratch[slot].key != t.key) continue;
          scratch[slot].target = std::move(t.target);
          scratch[slot].rendered = scratch[slot].target ? std::move(t.rendered) : std::nullopt;
          changed = true;
        }
        // Encoding and writing are skipped if no id in the group matched.
        if (changed) {
          const std::string body = encode(scratch);
          sqlite3_stmt* st = statements[kUpdateChunk];
          sqlite3_bind_int64(st, 1, chunk);
          sqlite3_bind_blob(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
          run(db, st, "update");
        }
      }
      at = end;
    }
    translations.clear();
  }

  // The places copied into a table in ordinal order, for a page whose places came in too many
  // runs to merge.
  void sort_places() {
    if (sqlite3_exec(db, kSortedSchema, nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db, "schema");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, kSortedInsert, -1, &insert, nullptr) != SQLITE_OK) database_error(db, "prepare");
    try {
      // Rounded up, so a part-filled last chunk is included: 300 places give 2 chunks.
      const auto chunks = (places + static_cast<std::int64_t>(kChunkUnits) - 1) / static_cast<std::int64_t>(kChunkUnits);
      for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
        if (!read_chunk(db, statements[kReadChunk], chunk, scratch)) continue;
        for (const Entry& e : scratch) {
          sqlite3_bind_int64(insert, 1, e.ordinal);
          sqlite3_bind_int64(insert, 2, e.element);
          bind_text(insert, 3, e.tag);
          bind_optional(insert, 4, e.target);
          bind_optional(insert, 5, e.rendered);
          run(db, insert, "insert");
        }
      }
    } catch (...) {
      sqlite3_finalize(insert);
      throw;
    }
    sqlite3_finalize(insert);
    if (sqlite3_prepare_v2(db, kSortedRead, -1, &sorted_read, nullptr) != SQLITE_OK) database_error(db, "prepare");
  }

  // Takes things down with users before what they use: the writer before its images and places,
  // the walk before its listener and recorder, and the cursor before its statement. SQLite refuses
  // to close a connection with open statements, so these are finalized first. Each pointer is
  // cleared, so a second call, or one on a half-built spool, does no harm.
  void close_database() {
    writer.reset();
    image_texts.reset();
    replay.reset();
    index_walk.reset();
    slot_listener.reset();
    recorder.reset();
    cursor.reset();
    if (sorted_read != nullptr) sqlite3_finalize(sorted_read);
    sorted_read = nullptr;
    for (sqlite3_stmt*& st : statements) {
      if (st != nullptr) sqlite3_finalize(st);
      st = nullptr;
    }
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
  }
};

ExportSpool::ExportSpool(const std::string& temporary_root, std::size_t max_runs) : impl_(std::make_unique<Impl>()) {
  // The first run always exists, so a limit below 1 would have no meaning.
  impl_->max_runs = std::max<std::size_t>(max_runs, 1);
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
    // SQLite limits a database by pages and not by bytes, so the page size is asked first and the
    // byte limit divided by it, with at least one page allowed.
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
    // One transaction stays open across the inserts and updates, so they are not committed one by
    // one; commit() ends it and opens the next.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) database_error(db, "begin");
  } catch (...) {
    // The destructor does not run when the constructor throws, so the database and the directory
    // are cleared away here.
    impl_->close_database();
    impl_->directory.remove();
    throw;
  }
}

// An error from removing the directory is dropped here, as a destructor should not throw; close()
// reports it.
ExportSpool::~ExportSpool() {
  impl_->close_database();
  impl_->directory.remove();
}

const std::string& ExportSpool::directory() const noexcept { return impl_->directory.path(); }

// Places must arrive in number order with no gap, because a number is also the position of the
// entry in the chunks. The ordinals may step back, and each step back starts a new run.
void ExportSpool::add_place(std::int64_t ordinal, std::int64_t element, std::string_view tag,
                            std::string_view unit_id) {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  const std::optional<UnitId> id = split_unit_id(unit_id);
  if (!id) throw varnu::Error(ErrorCode::State, "HTML export spool: not a unit id of the page");
  Impl& s = *impl_;
  // The numbering hands out 0, 1, 2, ...: a unit's number is its entry.
  if (id->number != s.places) throw varnu::Error(ErrorCode::State, "HTML export spool: places out of order");
  if (!s.sorted && s.places > 0 && ordinal < s.last_ordinal) {
    // Ordinals 5, 6, 2, 3 step back at unit 2, giving runs 0 to 1 and 2 to 3. The first run counts
    // toward the limit, so with a limit of 1 this step back already switches to the sorted table,
    // after which runs are no longer tracked.
    if (s.run_starts.size() + 1 >= s.max_runs)
      s.sorted = true;
    else
      s.run_starts.push_back(id->number);
  }
  s.last_ordinal = ordinal;
  s.filling.push_back(Entry{ordinal, element, std::string(tag), std::string(id->key), std::nullopt, std::nullopt});
  ++s.places;
  if (s.filling.size() == kChunkUnits) s.flush_places();
}

// The unit's place must have been added before, as an id with an unknown number is ignored without
// an error. The key is compared later, in flush_translations(). Rendered markup without a target
// is dropped, and a call without a target clears what the unit had.
void ExportSpool::add_translation(std::string_view unit_id, const std::optional<std::string_view>& target,
                                  const std::optional<std::string_view>& rendered) {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  const std::optional<UnitId> id = split_unit_id(unit_id);
  if (!id || id->number >= impl_->places) return;
  Translation t;
  t.number = id->number;
  t.key = std::string(id->key);
  if (target) {
    t.target = std::string(*target);
    if (rendered) t.rendered = std::string(*rendered);
  }
  impl_->translations.push_back(std::move(t));
  if (impl_->translations.size() >= kPendingTranslations) impl_->flush_translations();
}

void ExportSpool::commit() {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  impl_->flush_places();
  impl_->flush_translations();
  if (sqlite3_exec(impl_->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) database_error(impl_->db, "commit");
  // A new transaction is opened straight away, because later writes and the next commit() rely on
  // one being open.
  if (sqlite3_exec(impl_->db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) database_error(impl_->db, "begin");
}

// Builds the chain for the first pass: the walk reports to the slot listener, which passes the
// events on to the recorder. The walk gets a bare pointer, so the listener has to stay alive until
// the walk is gone.
void ExportSpool::start_index(std::string label) {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  impl_->index_walk = std::make_unique<PageWalk>(std::move(label));
  // The numbering needs no unit's text: only whether it has any.
  impl_->index_walk->keep_texts(false);
  impl_->recorder = std::make_unique<EventRecorder>(impl_->events_path());
  impl_->slots.clear();
  impl_->slot_events.clear();
  impl_->images.clear();
  impl_->image_events.clear();
  impl_->slot_listener = std::make_unique<SlotListener>(*impl_->recorder, impl_->slot_events, impl_->image_events);
  impl_->index_walk->listen(impl_->slot_listener.get());
  impl_->numbering = UnitNumbering();
  impl_->indexed_elements = 0;
}

// Feeds one piece of the source to the walk and turns the units that the numbering releases into
// places. The last piece also writes the remaining places, closes the event file and frees the
// walk, which start_output() requires.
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
      // add_place() has just counted this unit, so its number is one less than the count.
      impl_->number_slots(unit.ordinal, impl_->places - 1);
      impl_->number_image(unit.ordinal, impl_->places - 1);
    }
    if (action.kind == ActionKind::PopBody && (!impl_->slot_events.empty() || !impl_->image_events.empty()))
      impl_->drop_slots(action.ordinal, action.stop);
  }
  impl_->actions.clear();
  if (last) {
    impl_->flush_places();
    impl_->indexed_elements = impl_->index_walk->elements();
    impl_->index_walk.reset();
    impl_->slot_listener.reset();
    impl_->slot_events.clear();
    impl_->image_events.clear();
    // Images are numbered in the order of their release, while SpoolImages searches them by unit,
    // so they are sorted once here.
    std::sort(impl_->images.begin(), impl_->images.end());
    // Closed explicitly, so that a failed write of the events is reported now and not lost in a
    // destructor.
    impl_->recorder->close();
    impl_->recorder.reset();
  }
}

std::int64_t ExportSpool::indexed_elements() const noexcept { return impl_->indexed_elements; }

// Returns the unit's pairs in ascending order, with -1 in front if an image stands inside it. From
// (4,-1), (4,2) and (5,0), unit number 4 gets -1 and 2. The list is empty while the index is still
// running.
std::vector<std::int64_t> ExportSpool::slots(std::string_view unit_id) const {
  std::vector<std::int64_t> out;
  const SlotListener::Slots& slots = impl_->slots;
  if (slots.empty() || impl_->index_walk) return out;
  const std::optional<UnitId> id = split_unit_id(unit_id);
  if (!id) return out;
  auto at = std::lower_bound(slots.begin(), slots.end(), std::make_pair(id->number, std::int64_t{-1}));
  for (; at != slots.end() && at->first == id->number; ++at)
    if (out.empty() || out.back() != at->second) out.push_back(at->second);
  return out;
}

// Prepares the second pass. Places and translations still in memory are written first, because the
// sources below read the tables alone.
void ExportSpool::start_output(io::Sink& sink, std::string target_locale) {
  if (impl_->db == nullptr) throw varnu::Error(ErrorCode::State, "HTML export spool is closed");
  if (impl_->index_walk || impl_->recorder) throw varnu::Error(ErrorCode::State, "HTML export index is not finished");
  Impl& s = *impl_;
  s.flush_places();
  s.flush_translations();
  if (s.sorted) {
    if (s.sorted_read == nullptr) s.sort_places();
    s.cursor = std::make_unique<CursorSource>(s.db, s.sorted_read);
  } else {
    std::vector<RunsSource::Run> runs;
    std::int64_t from = 0;
    // The last round closes the final run: with starts at 40 and 90 and 120 places, the runs are 0
    // to 40, 40 to 90 and 90 to 120, each without its end.
    for (std::size_t i = 0; i <= s.run_starts.size(); ++i) {
      const std::int64_t to = i < s.run_starts.size() ? s.run_starts[i] : s.places;
      runs.push_back(RunsSource::Run{from, to});
      from = to;
    }
    s.cursor = std::make_unique<RunsSource>(s.db, s.statements[kReadChunk], runs);
  }
  s.replay = std::make_unique<EventReplay>(s.events_path());
  s.image_texts = std::make_unique<SpoolImages>(s.db, s.statements[kReadChunk], s.images);
  // Built last, since its constructor already reads the first place from the cursor.
  s.writer = std::make_unique<PageWriter>(sink, *s.cursor, std::move(target_locale), s.image_texts.get());
}

// Replays up to about `budget` bytes of events and returns false while some are left, so the
// caller repeats it until it returns true. After that a further call throws until start_output()
// is called again.
bool ExportSpool::write(std::size_t budget) {
  if (!impl_->writer) throw varnu::Error(ErrorCode::State, "HTML export output is not started");
  if (!impl_->replay->replay(*impl_->writer, budget)) return false;
  impl_->writer->finish();
  // The writer goes first, as it refers to the image texts and to the cursor.
  impl_->writer.reset();
  impl_->image_texts.reset();
  impl_->replay.reset();
  impl_->cursor.reset();
  if (impl_->sorted_read != nullptr) sqlite3_reset(impl_->sorted_read);
  return true;
}

// The database is closed before its directory is removed. Calls that need the database throw from
// then on.
void ExportSpool::close() {
  impl_->close_database();
  const std::error_code error = impl_->directory.remove();
  if (error) throw varnu::Error(ErrorCode::Os, "HTML export spool", {}, error.value());
}

}  // namespace varnu::html
