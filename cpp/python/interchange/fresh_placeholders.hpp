#pragma once
// Placeholder projection of the units a reader makes, applied to their texts before their records
// are built, or judged as they are built. For readers whose units come without inline tags or per-locale targets (PO): each of
// a unit's source and target is then projected whole, exactly as the reader projection would
// project the finished unit, without building it twice.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnu::pyinterchange {

// One unit's projected tags in compact form (FreshUnitPlaceholders::compact).
struct CompactTags;
struct CompactTagsRelease {
  void operator()(CompactTags* tags) const noexcept;
};
using CompactTagsPtr = std::unique_ptr<CompactTags, CompactTagsRelease>;

class FreshUnitPlaceholders {
 public:
  // With the GIL. `syntaxes`: the dialect values, or None. Raises the host's value error where
  // they make no detector.
  explicit FreshUnitPlaceholders(const pybind11::object& syntaxes);
  ~FreshUnitPlaceholders();
  FreshUnitPlaceholders(const FreshUnitPlaceholders&) = delete;
  FreshUnitPlaceholders& operator=(const FreshUnitPlaceholders&) = delete;

  // Forgets the units scanned so far.
  void clear();
  // Without the GIL: scans the next unit's source and target (none: no target) with the detector
  // of its gettext flags (empty: none). The texts must outlive the unit's tags() call. Throws
  // varnu::placeholders::PlaceholderError as the scan does; the unit is then not kept.
  void scan(std::string_view flags, std::string_view source, std::optional<std::string_view> target);
  // With the GIL: the inline tags (a Tags record) of the `index`th unit scanned since clear(), or
  // None when none of its texts holds a placeholder.
  pybind11::object tags(std::size_t index);
  // As tags(), in the form a reader stores straight into the `tags` slot of the unit record it
  // builds (record_slots.hpp, store_untracked): the Tags record deferred to its first reading,
  // or, without the record core, the record itself; None as for tags().
  pybind11::object deferred_tags(std::size_t index);
  // Without the GIL, from the thread that scanned: the `index`th unit scanned since clear() in a
  // packed form that holds its own copy of what its tags are made of (its texts need not outlive
  // it); valid until the next call or clear(); empty where none of its texts holds a
  // placeholder. The costly half of deferred_tags(), for a reading thread to do.
  std::string_view packed(std::size_t index);
  // With the GIL: what deferred_tags() gives of the unit `packed` (copied) was made of.
  static pybind11::object unpacked(std::string_view packed);
  // Without the GIL, from one thread at a time: scans a unit's texts as scan() does and lays
  // out their projection in a compact form that holds its own copy of what it needs (the texts
  // need not outlive it); null when neither text holds a placeholder. Throws as scan() does.
  CompactTagsPtr compact(std::string_view flags, std::string_view source, std::optional<std::string_view> target);
  // With the GIL: the Tags record tags() would make of the unit, in the form deferred_tags()
  // gives it (made on first reading, a writer that resolves reads it packed); None for null.
  // The block stays the caller's: a reading thread that made it can free it.
  static pybind11::object deferred(const CompactTags* tags);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the thread that built a unit found of its texts (source, target, each target's text) with the
// detector of a unit without gettext flags: not looked at (the unit has flags, or the reading
// projects no placeholders); every text surely without a placeholder; that, for a unit built as
// the readers build their units (exactly their records, plain maps) without inline tags, which
// is then settled by how it was made; or some text that may hold one.
enum class UnitTexts : unsigned char { Unscanned, Plain, Settled, Marked };

// A per-locale target's locale and text as a unit's records will hold them (none: a text of None).
struct LocaleText {
  std::string_view locale;
  std::optional<std::string_view> text;
};

// The look UnsettledUnits takes at a unit's texts, for the thread that builds the units to take
// instead, without the GIL: a detector of its own, made with the same options.
class UnitTextScan {
 public:
  ~UnitTextScan();
  UnitTextScan(const UnitTextScan&) = delete;
  UnitTextScan& operator=(const UnitTextScan&) = delete;
  // Whether `text` surely holds no placeholder, as UnsettledUnits would judge its str.
  bool settled(std::string_view text) const noexcept;
  // Whether pack() may be asked: the watch projects placeholders into the units in place.
  bool packs() const noexcept;
  // From the one thread that builds, for a unit without gettext flags that will be made without
  // inline tags from these texts (`targets` in the order its map is filled, a later target of a
  // locale replacing an earlier one): its projection, made as settle_unproven() would make it,
  // into `out`, for settle_packed() to store. False, `out` empty, where that projection raises:
  // the unit is then left to settle_unproven(), which raises it where it always has.
  bool pack(std::string_view source, std::optional<std::string_view> target, const std::vector<LocaleText>& targets,
            std::string& out);

 private:
  friend class UnsettledUnits;
  struct Impl;
  explicit UnitTextScan(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The units of a document that the reader projection may change or refuse, noted while a reader
// puts them into the document, when each is fresh in memory: every other unit is proven to come
// out of that projection as it went in. Judged as unsettled_placeholder_items judges them.
class UnsettledUnits {
 public:
  // With the GIL: notes unit ids in `keys`. Raises the host's value error where `syntaxes`
  // make no detector.
  UnsettledUnits(bool runtime, bool inline_, bool include_tags, const pybind11::object& syntaxes,
                 pybind11::list keys);
  ~UnsettledUnits();
  UnsettledUnits(const UnsettledUnits&) = delete;
  UnsettledUnits& operator=(const UnsettledUnits&) = delete;

  // With the GIL: notes `id` unless the unit `data` put under it is proven settled.
  void see(PyObject* id, PyObject* data, UnitTexts texts = UnitTexts::Unscanned);
  // With the GIL, for a unit the reader built and owns: where it has no inline tags and the
  // projection adds none of its own rendering, `data` is projected here, in place, and is then
  // settled; otherwise as see().
  void settle(PyObject* id, PyObject* data);
  // With the GIL: whether settle() would leave the unit as it is and note nothing. It changes
  // neither, so it may be asked while the unit is fresh, and settle_unproven() called later.
  bool proven(PyObject* id, PyObject* data);
  // As proven(), told what the building thread found of the unit's texts (a UnitTextScan of
  // this watch's): a unit whose texts were found is not scanned again.
  bool proven(PyObject* id, PyObject* data, UnitTexts texts);
  // With the GIL: a scan of texts for the thread that builds the units, or null where the
  // projection looks at no text (no placeholders are projected).
  std::unique_ptr<UnitTextScan> text_scan() const;
  // settle() for a unit that proven() did not prove, without asking again: true where the unit
  // was left settled, its placeholders projected in place; false where its id was noted.
  bool settle_unproven(PyObject* id, PyObject* data);
  // settle_unproven() for a unit whose projection the building thread made (`packed`, of a
  // UnitTextScan::pack of this watch's scan), stored straight into its tags slots: nothing of
  // the unit is read back or scanned again.
  bool settle_packed(PyObject* id, PyObject* data, std::string_view packed);
  // With the GIL, for a unit noted earlier that the reader built and alone holds, inline tags
  // and all, and whose id repeats no other: where the projection adds none of its own rendering,
  // `data` is projected here, in place, and true is returned (the caller drops its id from the
  // noted ones); false, the unit left as it was, where the reader projection must see it.
  bool settle_owned(PyObject* id, PyObject* data);
  // With the GIL: takes back what settle_unproven() projected into `data` when it returned true;
  // the unit has no inline tags again, as it had then.
  void take_back(PyObject* data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnu::pyinterchange
