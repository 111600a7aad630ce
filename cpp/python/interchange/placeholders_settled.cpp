// The proof that a unit comes out of the reader projection as it went in, told from its records'
// slots and its texts' trigger bytes (the core's settled rules) without a scan, so that most units
// of a document are passed through untouched.

#include "interchange/placeholders.hpp"

#include <memory>

#include "common/record_slots.hpp"
#include "interchange/fresh_placeholders.hpp"
#include "registry.hpp"

namespace varnu::pyplaceholders {

namespace {

// ph::units_settled on a str's characters; false where it is stored as ASCII (its UTF-8 form is
// then its own storage, no cost to ask for).
bool wide_text_settled(PyObject* text, const ph::Detector& d) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(text) < 0) {
    PyErr_Clear();
    return false;
  }
#endif
  if (PyUnicode_IS_ASCII(text)) return false;
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return ph::units_settled(static_cast<const Py_UCS1*>(data), n, d);
    case PyUnicode_2BYTE_KIND: return ph::units_settled(static_cast<const Py_UCS2*>(data), n, d);
    default: return ph::units_settled(static_cast<const Py_UCS4*>(data), n, d);
  }
}

}  // namespace

bool text_settled(PyObject* text, const ph::Detector& d, std::list<std::string>& owned,
                  std::string_view& whole) {
  // A str stored wider than ASCII is looked at in its characters: asking for its UTF-8 form
  // would make the host build it and keep it with the str.
  if (wide_text_settled(text, d)) return true;
  whole = engine_text(text, owned);
  return ph::text_settled(d, whole);
}

namespace {

// The record slots the settled test reads, by offset: most units of a document are looked at
// without an attribute lookup or a call. Not `ready` where the records are not slotted as
// expected: no unit is then proven settled.
struct UnitSlots {
  bool ready = false;
  Py_ssize_t source = -1, target = -1, targets = -1, tags = -1, extensions = -1;  // Data
  Py_ssize_t tag_fields[4] = {-1, -1, -1, -1};                                    // Tags
  Py_ssize_t text = -1, target_tags = -1;                                         // TargetData
  Py_ssize_t parts = -1, tag_map = -1;                                            // TargetTags
};

bool load_unit_slots(UnitSlots& s) {
  const pb::ModelClasses* m = pb::model_classes();
  if (m == nullptr) return false;
  s.source = pb::slot_offset(m->Data, "source");
  s.target = pb::slot_offset(m->Data, "target");
  s.targets = pb::slot_offset(m->Data, "targets");
  s.tags = pb::slot_offset(m->Data, "tags");
  s.extensions = pb::slot_offset(m->Data, "extensions");
  const char* tag_names[] = {"source_tag_map", "target_tag_map", "source_parts", "target_parts"};
  for (int i = 0; i < 4; ++i) s.tag_fields[i] = pb::slot_offset(m->Tags, tag_names[i]);
  s.text = pb::slot_offset(m->TargetData, "text");
  s.target_tags = pb::slot_offset(m->TargetData, "tags");
  s.parts = pb::slot_offset(m->TargetTags, "parts");
  s.tag_map = pb::slot_offset(m->TargetTags, "tag_map");
  s.ready = true;
  for (const Py_ssize_t o : {s.source, s.target, s.targets, s.tags, s.extensions, s.tag_fields[0],
                             s.tag_fields[1], s.tag_fields[2], s.tag_fields[3], s.text,
                             s.target_tags, s.parts, s.tag_map})
    s.ready = s.ready && o >= 0;
  return true;
}

const UnitSlots& unit_slots() {
  static pb::Once<UnitSlots> once;
  const UnitSlots* s = once.get(load_unit_slots);
  if (s == nullptr) throw py::error_already_set();
  return *s;
}

}  // namespace

bool unit_settled(PyObject* data, const ph::Detector* detector, bool no_tags,
                  std::list<std::string>& owned) {
  const UnitSlots& s = unit_slots();
  if (!s.ready) return false;
  const pb::ModelClasses& m = pb::require_model_classes();
  std::string_view whole;
  const auto settled = [&](PyObject* text) {
    return text != nullptr && (detector == nullptr || !PyUnicode_Check(text) ||
                               text_settled(text, *detector, owned, whole));
  };
  PyObject* tags = pb::slot_value(data, s.tags);
  // A map not made yet is an empty one, or the one entry it will hold.
  const pb::MapSlot targets = pb::MapSlot::of(data, s.targets);
  if (tags == nullptr || !targets.walkable()) return false;
  if (tags != Py_None) {
    if (no_tags || !is_exactly(tags, m.Tags)) return false;
    for (const Py_ssize_t o : s.tag_fields)
      if (pb::slot_value(tags, o) == nullptr) return false;
  }
  if (!settled(pb::slot_value(data, s.source)) || !settled(pb::slot_value(data, s.target)))
    return false;
  Py_ssize_t at = 0;
  PyObject *locale, *target;
  while (targets.next(at, &locale, &target)) {
    if (!is_exactly(target, m.TargetData)) return false;
    PyObject* target_tags = pb::slot_value(target, s.target_tags);
    if (target_tags == nullptr) return false;
    if (target_tags != Py_None &&
        (no_tags || !is_exactly(target_tags, m.TargetTags) ||
         pb::slot_value(target_tags, s.parts) == nullptr ||
         pb::slot_value(target_tags, s.tag_map) == nullptr))
      return false;
    if (!settled(pb::slot_value(target, s.text))) return false;
  }
  return true;
}

namespace {

// The detector the batch would choose for a unit's gettext flags; null where the unit's
// extensions are not a plain dict, its flags are not text or no detector can be made of them
// (the full pass then reports what it finds).
const ph::Detector* unit_detector(PyObject* data, ph::DetectorSet& detectors) {
  // A map not made yet is an empty one, or the one entry it will hold.
  const pb::MapSlot extensions = pb::MapSlot::of(data, unit_slots().extensions);
  if (!extensions.walkable()) return nullptr;
  PyObject* flags = extensions.get(shared().flags_key);
  if (flags == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    flags = Py_None;
  } else if (!PyUnicode_Check(flags)) {
    return nullptr;
  }
  try {
    return &detector_for(detectors, flags);
  } catch (const ph::PlaceholderError&) {
    return nullptr;
  }
}

// Whether a unit (exactly a Data) holds no inline tags: none of its own, none on a per-locale
// target (each exactly a TargetData).
bool tagless(PyObject* data) {
  const UnitSlots& s = unit_slots();
  if (!s.ready || pb::slot_value(data, s.tags) != Py_None) return false;
  const pb::MapSlot targets = pb::MapSlot::of(data, s.targets);
  if (!targets.walkable()) return false;
  const pb::ModelClasses& m = pb::require_model_classes();
  Py_ssize_t at = 0;
  PyObject *locale, *target;
  while (targets.next(at, &locale, &target)) {
    if (!is_exactly(target, m.TargetData) || pb::slot_value(target, s.target_tags) != Py_None) return false;
  }
  return true;
}

// Whether the item (`id`, `data`) surely comes out of the reader projection as it went in (see
// unit_settled); `placeholders`: whether that projects placeholders.
// `texts_settled`: its texts are known to hold no placeholder under its detector.
bool item_settled(PyObject* id, PyObject* data, bool placeholders, bool include_tags,
                  ph::DetectorSet& detectors, std::list<std::string>& owned, bool texts_settled = false) {
  owned.clear();
  if (!PyUnicode_Check(id) || !is_exactly(data, pb::require_model_classes().Data)) return false;
  const ph::Detector* detector = nullptr;
  if (placeholders && (detector = unit_detector(data, detectors)) == nullptr) return false;
  return unit_settled(data, texts_settled ? nullptr : detector, include_tags, owned);
}

// Where in `items` the reader projection may change or refuse something: the keys of a dict of
// units, or the indexes of a list of (unit id, unit) items, in order. Every other unit is proven
// settled (see unit_settled) and comes out of that projection as it went in. None for any other
// container, or where the syntaxes make no detector.
py::object unsettled_items(const py::handle& items, bool runtime, bool inline_, bool include_tags,
                           const py::object& syntaxes) {
  const bool is_dict = PyDict_CheckExact(items.ptr());
  if (!is_dict && !PyList_CheckExact(items.ptr())) return py::none();
  py::list out;
  if (!runtime && !inline_ && !include_tags) return out;  // the projection passes items through
  const bool placeholders = runtime || inline_;
  ph::Options base;
  base.syntaxes = string_list(syntaxes, "syntax");
  ph::DetectorSet detectors(std::move(base));
  if (placeholders) {
    try {
      detectors.get({});
    } catch (const ph::PlaceholderError&) {
      return py::none();
    }
  }
  std::list<std::string> owned;
  const auto settled = [&](PyObject* id, PyObject* data) {
    return item_settled(id, data, placeholders, include_tags, detectors, owned);
  };
  const auto append = [&](PyObject* value) {
    if (PyList_Append(out.ptr(), value) != 0) throw py::error_already_set();
  };
  if (is_dict) {
    Py_ssize_t at = 0;
    PyObject *key, *value;
    while (PyDict_Next(items.ptr(), &at, &key, &value)) {
      // Held: a flags lookup may run a key's comparison, which could change the mapping.
      const py::object held_key = py::reinterpret_borrow<py::object>(key);
      const py::object held_value = py::reinterpret_borrow<py::object>(value);
      if (!settled(key, value)) append(key);
    }
    return out;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    const py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
    const bool pair = PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2;
    if (!pair || !settled(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1)))
      append(py::int_(i).ptr());
  }
  return out;
}

void bind_placeholder_settled(py::module_& mod) {
  mod.def(
      "unsettled_placeholder_items",
      [](py::handle items, py::object runtime, py::object inline_, py::object include_tags,
         py::object syntaxes) {
        return unsettled_items(items, expect_bool(runtime, "runtime_placeholders"),
                               expect_bool(inline_, "inline_placeholders"),
                               expect_bool(include_tags, "include_tags"), syntaxes);
      },
      "Where in a dict of units (its keys) or a list of (unit id, unit) items (its indexes) the "
      "reader projection with these options may change or refuse something, in order; every "
      "other unit would come out as it went in. None when that cannot be told.");
}

VARNU_INTERCHANGE_BINDING(bind_placeholder_settled);

}  // namespace
}  // namespace varnu::pyplaceholders

namespace varnu::pyinterchange {

using namespace varnu::pyplaceholders;

struct UnitTextScan::Impl {
  explicit Impl(ph::Options base) : detectors(std::move(base)), plain(&detectors.get({})) {}
  ph::DetectorSet detectors;
  const ph::Detector* plain;  // for units without gettext flags, the only ones scanned
  bool runtime = false, inline_ = false;
  bool packs = false;  // the watch projects units in place (settle_unproven)
  TaglessPacker packer;
};

UnitTextScan::UnitTextScan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnitTextScan::~UnitTextScan() = default;

bool UnitTextScan::settled(std::string_view text) const noexcept { return ph::text_settled(*impl_->plain, text); }

bool UnitTextScan::packs() const noexcept { return impl_->packs; }

bool UnitTextScan::pack(std::string_view source, const std::optional<std::string_view>& target,
                        const std::vector<LocaleText>& targets, std::string& out) {
  Impl& d = *impl_;
  out.clear();
  return d.packs && d.packer.pack(*d.plain, d.runtime, d.inline_, source, target, targets, out);
}

struct UnsettledUnits::Impl {
  Impl(ph::Options base, py::list noted) : options(base), detectors(std::move(base)), keys(std::move(noted)) {}
  ph::Options options;
  ph::DetectorSet detectors;
  py::list keys;
  std::list<std::string> owned;
  bool runtime = false, inline_ = false, placeholders = false, include_tags = false, any = false;
  TaglessProjection tagless;
  OwnedProjection owned_units;
  std::optional<DeferredProjection> deferred;  // made for the first unit it defers
};

UnsettledUnits::UnsettledUnits(bool runtime, bool inline_, bool include_tags,
                               const py::object& syntaxes, py::list keys) {
  ph::Options base;
  base.syntaxes = string_list(syntaxes, "syntax");
  impl_ = std::make_unique<Impl>(std::move(base), std::move(keys));
  impl_->runtime = runtime;
  impl_->inline_ = inline_;
  impl_->placeholders = runtime || inline_;
  impl_->include_tags = include_tags;
  impl_->any = runtime || inline_ || include_tags;
  if (impl_->placeholders) engine_step([&] { impl_->detectors.get({}); });
}

UnsettledUnits::~UnsettledUnits() = default;

void UnsettledUnits::see(PyObject* id, PyObject* data, UnitTexts texts) {
  if (proven(id, data, texts)) return;
  if (PyList_Append(impl_->keys.ptr(), id) != 0) throw py::error_already_set();
}

bool UnsettledUnits::proven(PyObject* id, PyObject* data) { return proven(id, data, UnitTexts::Unscanned); }

bool UnsettledUnits::proven(PyObject* id, PyObject* data, UnitTexts texts) {
  Impl& d = *impl_;
  if (!d.any) return true;  // the projection passes every unit through
  // Found by the building thread with the detector this unit (without flags) is judged by: a
  // text that may hold a placeholder is one the look below would not settle either (or one a
  // later target of the same locale replaced, which the projection then leaves as it is).
  const bool scanned = d.placeholders && texts != UnitTexts::Unscanned;
  if (scanned && texts == UnitTexts::Marked) return false;
  if (scanned && texts == UnitTexts::Settled) return true;
  d.detectors.forget_beyond(ph::kMostKeptDetectors);
  // With tags to render, the rendering goes with the rest of the projection.
  if (!d.placeholders || d.include_tags)
    return item_settled(id, data, d.placeholders, d.include_tags, d.detectors, d.owned, scanned);
  d.owned.clear();
  if (!PyUnicode_Check(id) || !is_exactly(data, pb::require_model_classes().Data) || !tagless(data)) return false;
  const ph::Detector* detector = unit_detector(data, d.detectors);
  return detector != nullptr && unit_settled(data, scanned ? nullptr : detector, true, d.owned);
}

std::unique_ptr<UnitTextScan> UnsettledUnits::text_scan() const {
  if (!impl_->placeholders) return nullptr;
  std::unique_ptr<UnitTextScan::Impl> made;
  engine_step([&] { made = std::make_unique<UnitTextScan::Impl>(impl_->options); });
  made->runtime = impl_->runtime;
  made->inline_ = impl_->inline_;
  made->packs = !impl_->include_tags;
  return std::unique_ptr<UnitTextScan>(new UnitTextScan(std::move(made)));
}

void UnsettledUnits::settle(PyObject* id, PyObject* data) {
  if (!proven(id, data)) settle_unproven(id, data);
}

bool UnsettledUnits::settle_unproven(PyObject* id, PyObject* data) {
  Impl& d = *impl_;
  if (d.placeholders && !d.include_tags) {
    d.detectors.forget_beyond(ph::kMostKeptDetectors);
    if (PyUnicode_Check(id) && is_exactly(data, pb::require_model_classes().Data) && tagless(data)) {
      if (const ph::Detector* detector = unit_detector(data, d.detectors)) {
        if (d.tagless.project(data, *detector, d.runtime, d.inline_)) return true;
      }
    }
  }
  if (PyList_Append(d.keys.ptr(), id) != 0) throw py::error_already_set();
  return false;
}

bool UnsettledUnits::settle_packed(PyObject* id, PyObject* data, std::string_view packed) {
  Impl& d = *impl_;
  // What settle_unproven() asks of a unit before it projects it, the detector its text scan's.
  if (d.placeholders && !d.include_tags && PyUnicode_Check(id) &&
      is_exactly(data, pb::require_model_classes().Data) && tagless(data)) {
    d.detectors.forget_beyond(ph::kMostKeptDetectors);
    if (unit_detector(data, d.detectors) == &d.detectors.get({}) && TaglessPacker::store(data, packed)) return true;
  }
  return settle_unproven(id, data);
}

bool UnsettledUnits::settle_owned(PyObject* id, PyObject* data) {
  Impl& d = *impl_;
  if (!d.placeholders || d.include_tags) return false;
  if (!PyUnicode_Check(id) || !is_exactly(data, pb::require_model_classes().Data)) return false;
  d.detectors.forget_beyond(ph::kMostKeptDetectors);
  const ph::Detector* detector = unit_detector(data, d.detectors);
  if (detector == nullptr) return false;
  // A unit without gettext flags waits for its tags to be read: the deferral's detector is that one.
  if (detector == &d.detectors.get({})) {
    if (!d.deferred) d.deferred.emplace(d.options, d.runtime, d.inline_);
    if (d.deferred->defer(data)) return true;
  }
  return d.owned_units.project(data, *detector, d.runtime, d.inline_);
}

void UnsettledUnits::take_back(PyObject* data) {
  // The projection gave tags only to the unit and its per-locale targets, whose tags were none
  // (tagless): those slots hold none again.
  const UnitSlots& s = unit_slots();
  if (!s.ready) return;
  PyObject* targets = pb::slot_value(data, s.targets);
  if (targets != nullptr && targets != pb::pending_default() && PyDict_CheckExact(targets)) {
    Py_ssize_t at = 0;
    PyObject *locale, *target;
    while (PyDict_Next(targets, &at, &locale, &target))
      pb::store_untracked(target, s.target_tags, Py_NewRef(Py_None));
  }
  pb::store_untracked(data, s.tags, Py_NewRef(Py_None));
}

}  // namespace varnu::pyinterchange
