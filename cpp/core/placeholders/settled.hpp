#pragma once
// What is settled without a scan: a text that surely holds no placeholder under a detector, told
// from its size and trigger bytes (or characters), and the detectors of a run of units, one per
// gettext flags text. The bindings prove most units of a document untouched with these before
// they read a part list or let the interpreter go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/placeholders/placeholders.hpp"

namespace varnu::placeholders {

// Texts up to this size are looked at for trigger bytes where they are met; longer ones are left
// to the scan (a binding lets the interpreter go for it, which costs more than the look).
inline constexpr std::size_t kQuickLookBytes = 4096;
inline bool quick_look(std::string_view text) noexcept { return text.size() <= kQuickLookBytes; }

// Whether a text surely holds no placeholder: short, within the input limit and without a byte
// that can start one. A text without such a byte has none in any of its runs either. A text above
// the input limit is not settled: its scan raises the limit's error.
inline bool text_settled(const Detector& d, std::string_view text) noexcept {
  return quick_look(text) && d.fits(text) && !d.may_hold(text);
}

// The same for a text given as `n` code units of a fixed width (1, 2 or 4 bytes, each a whole
// character), without its UTF-8 form: true when that form is surely within the quick look and
// the input limit and none of its characters is a trigger. Only where every trigger is ASCII.
template <class Unit>
bool units_settled(const Unit* units, std::size_t n, const Detector& d) noexcept {
  static_assert(sizeof(Unit) == 1 || sizeof(Unit) == 2 || sizeof(Unit) == 4);
  if (!d.ascii_triggers()) return false;
  // The most UTF-8 bytes one unit can take: a one-byte unit up to U+00FF takes two.
  constexpr std::size_t most = sizeof(Unit) == 1 ? 2 : sizeof(Unit) == 2 ? 3 : 4;
  if (n > kQuickLookBytes / most || !d.fits_size(n * most)) return false;
  // A one-byte unit above 0x7F is no trigger byte: the units are then looked at as bytes.
  if constexpr (sizeof(Unit) == 1) return !d.may_hold(std::string_view(reinterpret_cast<const char*>(units), n));
  for (std::size_t i = 0; i < n; ++i) {
    if (units[i] < 0x80 && d.is_trigger(static_cast<unsigned char>(units[i]))) return false;
  }
  return true;
}

// The detectors of a run of units, one per gettext flags text met (most units share one or two):
// each made once from the base options with the unit's flags. Empty flags are no flags.
class DetectorSet {
 public:
  explicit DetectorSet(Options base) : base_(std::move(base)) {}

  // Raises PlaceholderError as the detector's making does. Inline: asked once per unit.
  const Detector& get(std::string_view flags) {
    if (flags.empty() && plain_ != nullptr) return *plain_;
    return make(flags);
  }
  // Drops the detectors made when there are more than `most`: a file may give every unit flags of
  // its own. Detectors handed out before are then gone.
  void forget_beyond(std::size_t most);

 private:
  const Detector& make(std::string_view flags);

  Options base_;
  const Detector* plain_ = nullptr;  // for units without flags
  std::unordered_map<std::string, std::unique_ptr<Detector>> made_;
};

// Detectors kept from one batch of units to the next.
inline constexpr std::size_t kMostKeptDetectors = 64;

}  // namespace varnu::placeholders
