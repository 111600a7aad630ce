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

bool is_xml_char_text(std::string_view value) noexcept {
  std::size_t i = 0;
  while (i < value.size()) {
    const char32_t c = decode_at(value, i);
    const bool ok = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
                    (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!ok) return false;
  }
  return true;
}

UnitStream::UnitStream(const std::string& path, Mode mode, std::string temporary_root)
    : entries_(path), mode_(mode), ids_(std::move(temporary_root)) {}

UnitStream::Start UnitStream::start(Entry& header) {
  Entry entry;
  if (!entries_.next(entry)) return Start::kEmpty;
  // Only the very first entry can be the header, known by its empty msgid alone.
  if (entry.msgid.empty()) {
    header = std::move(entry);
    return Start::kHeader;
  }
  first_ = std::move(entry);
  return Start::kNoHeader;
}

bool UnitStream::next(Unit& out) {
  while (pending_.empty()) {
    Entry entry;
    if (first_) {
      entry = std::move(*first_);
      first_.reset();
    } else if (!entries_.next(entry)) {
      return false;
    }
    if (entry.obsolete) continue;
    map(entry);
    ++entry_index_;
  }
  out = std::move(pending_.front());
  pending_.pop_front();
  return true;
}

void UnitStream::close() {
  entries_.close();
  pending_.clear();
  first_.reset();
  ids_.release();
}

void UnitStream::map(Entry& entry) {
  if (entry.msgid_plural.empty()) {
    map_singular(entry);
  } else {
    map_plural(entry);
  }
}

std::string UnitStream::unit_id(const Entry& entry) {
  const bool no_context = !entry.msgctxt || entry.msgctxt->empty();
  if (no_context && is_xml_char_text(entry.msgid)) return ids_.unique(entry.msgid);
  return ids_.unique("po-" + std::to_string(entry_index_));
}

Status UnitStream::status(const Entry& entry, const std::string& translation) const {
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
  for (const auto& line : entry.comment_lines) out.push_back(UnitComment{line, true, key});
  return out;
}

std::vector<std::pair<std::string, std::string>> UnitStream::extensions(const Entry& entry) const {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("po_entry_index", std::to_string(entry_index_));
  out.emplace_back("po_msgid", entry.msgid);
  if (entry.msgctxt) out.emplace_back("po_msgctxt", *entry.msgctxt);
  if (!entry.msgid_plural.empty()) out.emplace_back("po_msgid_plural", entry.msgid_plural);
  if (!entry.occurrences.empty()) {
    std::string references;
    for (std::size_t i = 0; i < entry.occurrences.size(); ++i) {
      if (i > 0) references.append(", ");
      references.append(entry.occurrences[i].path).push_back(':');
      references.append(entry.occurrences[i].line);
    }
    out.emplace_back("references", std::move(references));
  }
  std::string flags;
  bool any_flag = false;
  for (const auto& flag : entry.flags) {
    if (flag == "fuzzy") continue;
    if (any_flag) flags.append(", ");
    flags.append(flag);
    any_flag = true;
  }
  if (any_flag) out.emplace_back("flags", std::move(flags));
  if (!entry.previous.empty()) out.emplace_back("po_previous", join(entry.previous, "\n"));
  return out;
}

void UnitStream::map_singular(Entry& entry) {
  Unit unit;
  unit.id = unit_id(entry);
  if (mode_ == Mode::kTargetAsSource && !entry.msgstr.empty()) {
    unit.source = entry.msgstr;
  } else {
    unit.source = entry.msgid;
  }
  if (mode_ == Mode::kGettext && !entry.msgstr.empty()) unit.target = entry.msgstr;
  unit.status = status(entry, entry.msgstr);
  unit.comments = comments(entry);
  unit.extensions = extensions(entry);
  pending_.push_back(std::move(unit));
}

void UnitStream::map_plural(Entry& entry) {
  const std::string id = unit_id(entry);
  const std::string* zero = entry.plural_text(0);
  const std::string base = zero ? *zero : std::string();
  auto extensions_of = extensions(entry);
  const bool fuzzy = entry.has_flag("fuzzy");

  auto source_of = [&](std::uint64_t index, const std::string& translation) {
    if (mode_ == Mode::kTargetAsSource && !translation.empty()) return translation;
    return index == 0 ? entry.msgid : entry.msgid_plural;
  };

  Unit first;
  first.id = id;
  first.source = source_of(0, base);
  if (mode_ == Mode::kGettext && !base.empty()) first.target = base;
  first.status = status(entry, base);
  first.comments = comments(entry);
  first.extensions = extensions_of;
  first.extensions.emplace_back("gettext_index", "0");
  first.plural = true;
  first.variant = entry.msgid_plural;
  first.gettext_index = 0;
  pending_.push_back(std::move(first));

  std::vector<std::pair<std::uint64_t, std::string>> forms = std::move(entry.msgstr_plural);
  std::sort(forms.begin(), forms.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, translation] : forms) {
    if (index == 0) continue;
    Unit unit;
    const std::string number = std::to_string(index);
    unit.id = ids_.unique(id + "[" + number + "]");
    unit.source = source_of(index, translation);
    if (mode_ == Mode::kGettext && !translation.empty()) unit.target = std::move(translation);
    if (fuzzy) {
      unit.status = Status::kDraft;
    } else {
      unit.status = unit.target && !unit.target->empty() ? Status::kTranslated : Status::kNew;
    }
    unit.extensions = extensions_of;
    unit.extensions.emplace_back("gettext_index", number);
    unit.plural = true;
    unit.variant = entry.msgid_plural;
    unit.gettext_index = index;
    pending_.push_back(std::move(unit));
  }
}

}  // namespace varnu::po
