/*
 * Turns the entries read from a PO file into units, one at a time or in batches. start() runs
 * first and sets the header aside or keeps an ordinary first entry for next(); next() then hands
 * out the waiting forms of the last plural entry before it reads a further entry. Singular and
 * plural entries are mapped apart, but both take their ids from the one EntryIds, whose number
 * moves on once per mapped entry. Ids therefore depend on the order of calls, and mapping moves
 * texts out of the entry, so the steps inside it are ordered too.
 */
#include "core/formats/po/units.hpp"

#include <algorithm>

#include "core/formats/po/text.hpp"

namespace varnu::po {

namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

}  // namespace

const char* extension_key_name(ExtensionKey key) noexcept {
  // Indexed by the enum's value, so the names must stand in the order of ExtensionKey.
  static constexpr const char* kNames[kExtensionKeyCount] = {
      "po_entry_index", "po_msgid", "po_msgctxt", "po_msgid_plural", "references", "flags", "po_previous"};
  return kNames[static_cast<std::size_t>(key)];
}

namespace {

std::size_t pairs_bytes(const TextPairs& pairs) noexcept {
  std::size_t n = 0;
  for (const auto& [k, v] : pairs) n += std::char_traits<char>::length(extension_key_name(k)) + v.size();
  return n;
}

}  // namespace

std::size_t unit_bytes(const Unit& unit) noexcept {
  // An id that shares the source text is counted as if held apart, so batches are cut at the same
  // units whether or not ids are shared.
  std::size_t n = unit.id_text().size() + unit.source.size() + (unit.target ? unit.target->size() : 0);
  for (const auto& c : unit.comments) n += c.text.size();
  n += pairs_bytes(unit.extensions);
  // The msgid counts as both source and extension, however it is held.
  if (unit.msgid_is_source) n += unit.source.size();
  if (unit.plural && unit.gettext_index == 0) {
    n += unit.plural->msgid.size() + unit.plural->msgid_plural.size();
    n += pairs_bytes(unit.plural->extensions);
  }
  return n;
}

Mode mode_from_text(std::string_view value) noexcept {
  if (value == "gettext") return Mode::kGettext;
  if (value == "source") return Mode::kSource;
  if (value == "target_as_source") return Mode::kTargetAsSource;
  return Mode::kOther;
}

const char* status_text(Status status) noexcept {
  switch (status) {
    case Status::kDraft: return "draft";
    case Status::kTranslated: return "translated";
    default: return "new";
  }
}

UnitStream::UnitStream(const std::string& path, Mode mode, std::string temporary_root, IdStorage ids)
    : entries_(path), mode_(mode), ids_(std::move(temporary_root), ids) {}

UnitStream::Start UnitStream::start(Entry& header) {
  Entry entry;
  if (!entries_.next(entry)) return Start::kEmpty;
  // Only the very first entry can be the header, known by its empty msgid alone.
  if (entry.msgid.empty()) {
    header = std::move(entry);
    return Start::kHeader;
  }
  // Kept for the first call of next(), since the entry stream has already moved past it.
  first_ = std::move(entry);
  return Start::kNoHeader;
}

bool UnitStream::next(Unit& out) {
  if (next_form(out)) return true;
  // One entry read into again and again: its lists keep their room from entry to entry.
  Entry& entry = entry_;
  while (true) {
    if (first_) {
      entry = std::move(*first_);
      first_.reset();
    } else if (!entries_.next(entry)) {
      return false;
    }
    if (entry.obsolete) continue;
    out = Unit();
    if (entry.msgid_plural.empty()) {
      map_singular(entry, out);
    } else {
      map_plural(entry, out);
    }
    // Moves on only after mapping, which reads the current number for the id and the entry index.
    // Later plural forms build on the saved entry id and need no number.
    ids_.advance();
    return true;
  }
}

bool UnitStream::read_batch(std::vector<Unit>& out, std::size_t limit, std::size_t* counted,
                            std::size_t byte_limit) {
  // Room for the batch at once, not grown (and every unit moved) nine times over.
  constexpr std::size_t kReserved = 4096;
  // `limit` bounds the whole size of `out`, units already in it included.
  out.reserve(std::min(limit, out.size() + kReserved));
  std::size_t own = 0;
  std::size_t& bytes = counted != nullptr ? *counted : own;
  bytes = 0;
  // The bytes are checked before a unit is read, so the last one may overshoot: with a byte limit
  // of 100 and units of 60 bytes, two are appended, 120 in all.
  while (out.size() < limit && bytes < byte_limit) {
    // Each unit is read in its place in the batch, not made aside and moved there.
    Unit& unit = out.emplace_back();
    try {
      if (!next(unit)) {
        out.pop_back();
        return false;
      }
    } catch (...) {
      // Drops the half-filled unit; the finished ones stay in `out` and their bytes stay counted.
      out.pop_back();
      throw;
    }
    bytes += unit_bytes(unit);
  }
  return true;
}

void UnitStream::close() {
  entries_.close();
  first_.reset();
  plural_.reset();
  forms_.clear();
  // Last, because it can raise: the entry and forms still held are dropped by then.
  ids_.release();
}

std::string EntryIds::entry_id(const std::optional<std::string>& msgctxt, const std::string& msgid) {
  std::string other;
  return entry_id_is_msgid(msgctxt, msgid, other) ? msgid : other;
}

bool EntryIds::entry_id_is_msgid(const std::optional<std::string>& msgctxt, const std::string& msgid,
                                 std::string& other) {
  // A context that is present but empty counts as none here.
  const bool no_context = !msgctxt || msgctxt->empty();
  if (no_context && is_xml_text(msgid)) return ids_.unique_or_preferred(msgid, other);
  // The number is the entry's own, not a count of such ids: the entry numbered 5 asks for "po-5"
  // even if the five before it are known by their msgids.
  other = ids_.unique_numbered(number_);
  return false;
}

std::string EntryIds::form_id(const std::string& entry_id, std::uint64_t index) {
  // Goes through the registry because a msgid may spell the same text: if "Open[1]" is taken, form
  // 1 of "Open" becomes "Open[1]#2".
  return ids_.unique(entry_id + "[" + std::to_string(index) + "]");
}

Status UnitStream::status(const Entry& entry, const std::string& translation) const {
  // Tested before the fuzzy flag, so in this mode the flag has no effect here.
  if (mode_ == Mode::kSource) return Status::kNew;
  if (entry.has_flag("fuzzy")) return Status::kDraft;
  return translation.empty() ? Status::kNew : Status::kTranslated;
}

std::vector<UnitComment> UnitStream::comments(const Entry& entry) const {
  std::vector<UnitComment> out;
  out.reserve(entry.tcomment_lines.size() + entry.comment_lines.size());
  for (const auto& line : entry.tcomment_lines) out.push_back(UnitComment{line, false, std::nullopt});
  std::optional<std::string> key;
  if (entry.msgctxt && !entry.msgctxt->empty()) key = entry.msgctxt;
  // The extracted comments follow the others and alone carry the entry's context.
  for (const auto& line : entry.comment_lines) out.push_back(UnitComment{line, true, key});
  return out;
}

TextPairs UnitStream::extensions(const Entry& entry, bool msgid) const {
  using K = ExtensionKey;
  TextPairs out;
  out.reserve(4);
  out.emplace_back(K::kEntryIndex, std::to_string(ids_.number()));
  // Listed even when left empty, as a singular unit whose source is the msgid relies on the source
  // instead.
  out.emplace_back(K::kMsgid, msgid ? entry.msgid : std::string());
  if (entry.msgctxt) out.emplace_back(K::kMsgctxt, *entry.msgctxt);
  if (!entry.msgid_plural.empty()) out.emplace_back(K::kMsgidPlural, entry.msgid_plural);
  if (!entry.occurrences.empty()) {
    std::string references;
    for (std::size_t i = 0; i < entry.occurrences.size(); ++i) {
      if (i > 0) references.append(", ");
      // Gives "a.c:12, b.c:30"; a reference without a line keeps its colon.
      references.append(entry.occurrences[i].path).push_back(':');
      references.append(entry.occurrences[i].line);
    }
    out.emplace_back(K::kReferences, std::move(references));
  }
  std::string flags;
  bool any_flag = false;
  for (const auto& flag : entry.flags) {
    // Left out of the list because status() reads it: "fuzzy", "c-format", "no-wrap" give
    // "c-format, no-wrap".
    if (flag == "fuzzy") continue;
    if (any_flag) flags.append(", ");
    flags.append(flag);
    any_flag = true;
  }
  if (any_flag) out.emplace_back(K::kFlags, std::move(flags));
  if (!entry.previous.empty()) out.emplace_back(K::kPrevious, join(entry.previous, "\n"));
  return out;
}

void UnitStream::map_singular(Entry& entry, Unit& unit) {
  // An entry with an empty msgid_plural is a plural entry to gettext, whose translation is its
  // first form: one unit here (regeneration writes its translation back there).
  if (entry.msgstr.empty()) {
    for (auto& [index, text] : entry.msgstr_plural) {
      if (index == 0) {
        entry.msgstr = std::move(text);
        break;
      }
    }
  }
  // Decided after the first form may have filled msgstr, since an empty translation falls back to
  // the msgid.
  unit.msgid_is_source = !(mode_ == Mode::kTargetAsSource && !entry.msgstr.empty());
  // An entry known by its msgid, the source too, holds that text once.
  if (ids_.entry_id_is_msgid(entry.msgctxt, entry.msgid, unit.id)) {
    if (unit.msgid_is_source && share_source_ids_) {
      unit.id_is_source = true;
    } else {
      unit.id = entry.msgid;
    }
  }
  unit.status = status(entry, entry.msgstr);
  unit.comments = comments(entry);
  // Must run before the msgid is moved into the source below, as it may copy it.
  unit.extensions = extensions(entry, !unit.msgid_is_source);
  if (unit.msgid_is_source) {
    unit.source = std::move(entry.msgid);
  } else {
    unit.source = entry.msgstr;
  }
  if (mode_ == Mode::kGettext && !entry.msgstr.empty()) unit.target = std::move(entry.msgstr);
}

// May move `translation` away, so a caller that still needs the text must read it first. With
// `shared_source` set, source_text() follows `plural`, which the caller has to set as well.
void UnitStream::set_plural_source(Unit& unit, std::uint64_t index, std::string& translation) const {
  unit.gettext_index = index;
  if (mode_ == Mode::kTargetAsSource && !translation.empty()) {
    unit.source = translation;
  } else {
    unit.shared_source = true;
  }
  if (mode_ == Mode::kGettext && !translation.empty()) unit.target = std::move(translation);
}

void UnitStream::map_plural(Entry& entry, Unit& first) {
  plural_id_ = ids_.entry_id(entry.msgctxt, entry.msgid);
  plural_fuzzy_ = entry.has_flag("fuzzy");
  auto texts = std::make_shared<PluralTexts>();
  // Copies msgid and msgid_plural, so it comes before both are moved out.
  texts->extensions = extensions(entry, true);
  texts->msgid = std::move(entry.msgid);
  texts->msgid_plural = std::move(entry.msgid_plural);
  forms_ = std::move(entry.msgstr_plural);
  // Ascending order lets form 0 be found at the front and has the form ids asked for in the order
  // EntryIds expects.
  std::sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  next_form_ = 0;
  std::string base;
  // Without a form 0 the first unit is still made, with an empty translation. Indexes 2, 0, 1 give
  // form 0 here and leave 1 and 2; indexes 1, 2 leave both waiting.
  if (!forms_.empty() && forms_.front().first == 0) {
    base = std::move(forms_.front().second);
    next_form_ = 1;
  }
  first.id = plural_id_;
  // Read before set_plural_source(), which may empty `base`.
  first.status = status(entry, base);
  first.comments = comments(entry);
  set_plural_source(first, 0, base);
  first.plural = texts;
  // Set last: a non-null `plural_` is what tells next_form() that forms are waiting.
  plural_ = std::move(texts);
}

bool UnitStream::next_form(Unit& unit) {
  if (!plural_) return false;
  if (next_form_ >= forms_.size()) {
    // Gives up only the stream's share; units already handed out keep the texts alive.
    plural_.reset();
    forms_.clear();
    return false;
  }
  auto& [index, translation] = forms_[next_form_++];
  unit = Unit();
  unit.id = ids_.form_id(plural_id_, index);
  set_plural_source(unit, index, translation);
  if (plural_fuzzy_) {
    unit.status = Status::kDraft;
  } else {
    // Looks at the target because the translation may have been moved into it.
    unit.status = unit.target && !unit.target->empty() ? Status::kTranslated : Status::kNew;
  }
  unit.plural = plural_;
  return true;
}

}  // namespace varnu::po
