#pragma once
// How a unit fills an XLIFF 1.2 `trans-unit`: its ids, xml:space, source, the target chosen for
// the file's locale with its state, and its notes. The one rule of every road that writes
// XLIFF from units (the writer binding over the host's unit records, the file conversion over
// the core's units). A road hands the unit's fields over through a reader whose members are
// called in this order, so a reader that checks its values as it reads them fails at the same
// field on every road:
//
//   bool own_id(std::string_view& id)         the unit names its own id
//   std::optional<std::string_view> space()   the unit's xml:space
//   void source(Segment& out)                 the source segment
//   void own_target()                         the unit's own target (text, status, markup)
//   bool locale_entry()                       selects the per-locale target of the file's
//                                             locale, if the unit has one
//   bool has_text()                           whether the selection so far has a text
//   std::size_t entry_count()                 how many per-locale targets the unit has
//   bool only_entry()                         selects the one per-locale target
//   void take_entry()                         the selected entry's text and markup replace the
//                                             own target's, its status too unless unknown
//   void target(Segment& out)                 the selected text as a segment
//   std::string_view status()                 the selected status word
//   void notes(F add)                         add(text) for each non-empty comment text
//
// The views stay valid until the unit is written.

#include <optional>
#include <string_view>

#include "core/formats/xliff/vocabulary.hpp"
#include "core/formats/xliff/writer.hpp"

namespace varnu::xliff {

template <class Fields>
void fill_trans_unit(Fields& fields, std::string_view key, TransUnit& out) {
  out.notes.clear();
  out.space.reset();
  out.state.reset();
  out.key = key;
  std::string_view own;
  out.id = fields.own_id(own) ? own : key;
  if (const auto space = fields.space()) out.space = *space;
  fields.source(out.source);

  // The target: the entry of the file's locale, else the only entry when the unit has no
  // target of its own, else the unit's own.
  fields.own_target();
  bool entry = fields.locale_entry();
  if (!entry && !fields.has_text() && fields.entry_count() == 1) entry = fields.only_entry();
  if (entry) fields.take_entry();
  if (!fields.has_text()) {
    out.target.reset();
  } else {
    if (!out.target) out.target.emplace();
    fields.target(*out.target);
    if (const auto state = varnu::xliff::v1_written_state(fields.status()); !state.empty()) out.state = state;
  }
  fields.notes([&](std::string_view note) { out.notes.push_back(note); });
}

}  // namespace varnu::xliff
