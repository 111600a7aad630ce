// What the native interchange library (varnu._interchange_native) offers the readers of another
// extension module for projecting the placeholders of units they build themselves (see
// interchange/fresh_placeholders.hpp): the one placeholder engine and its records, used through a
// capsule so that the reader need not link a second copy of them. The library publishes one
// FreshPlaceholdersApi under kFreshPlaceholdersCapsule.
#pragma once

#include <Python.h>

namespace varnu::pybind {

inline constexpr const char* kFreshPlaceholdersCapsule = "varnu._interchange_native._fresh_placeholders";

struct FreshPlaceholdersApi {
  // With the GIL: a projector for the dialect values `syntaxes` (a list of str, or None), or null
  // with the host's error set where they make no detector.
  void* (*open)(PyObject* syntaxes) = nullptr;
  // With the GIL.
  void (*close)(void* projector) = nullptr;
  // Without the GIL: forgets the units scanned so far.
  void (*clear)(void* projector) = nullptr;
  // Without the GIL: scans the next unit's source and target (null: none) under the gettext
  // flags `flags` (empty: none); the texts (UTF-8, lone surrogates in three-byte form) must stay
  // where they are until the unit's tags are taken. Null, or the engine's message (kept until
  // the next call) where the unit cannot be projected: the unit is then not kept.
  const char* (*scan)(void* projector, const char* flags, Py_ssize_t flags_size, const char* source,
                      Py_ssize_t source_size, const char* target, Py_ssize_t target_size) = nullptr;
  // With the GIL: a new reference to what the reader stores straight into the `tags` slot of the
  // unit record it builds (record_slots.hpp) for the `index`th unit scanned since the last clear:
  // its Tags record, deferred to its first reading where the record core is loaded, or None where
  // none of its texts holds a placeholder; null with the error set.
  PyObject* (*deferred_tags)(void* projector, Py_ssize_t index) = nullptr;
  // Without the GIL, from the thread that scanned: deferred_tags split in two, so that its costly
  // half runs where the scan did. The `index`th unit scanned since the last clear in a packed form
  // (`*bytes`, valid until the next pack or clear; its size returned: 0 where none of its texts
  // holds a placeholder), or -1 where it could not be packed (deferred_tags still can).
  Py_ssize_t (*pack)(void* projector, Py_ssize_t index, const char** bytes) = nullptr;
  // With the GIL: what deferred_tags gives for the unit a packed form (copied) was made of; null
  // with the error set.
  PyObject* (*unpack)(const char* bytes, Py_ssize_t size) = nullptr;
  // With the GIL: 1 where the `tags` slot at `offset` of `record` still holds the tags a reader
  // packed and each of their texts holds a placeholder code, so that resolving them for export
  // leaves every text a single run and no code: a writer that resolves writes each such text as
  // it writes the text alone, without making the tags. 0 otherwise.
  int (*resolves_to_text)(PyObject* record, Py_ssize_t offset) = nullptr;
  // With the GIL: the content model's test of whether a part list spells its text, natively for
  // the model's own classes (`tag_map` a dict or None): a new reference to where each part starts
  // in the text, or to None where the parts do not spell it; null with the error set.
  PyObject* (*part_positions)(PyObject* text, PyObject* parts, PyObject* tag_map) = nullptr;
  // With the GIL: a new reference to the unit `data` (a Data) resolved for export, its
  // placeholder codes dissolved back into its text runs, as the library's own resolution makes
  // it: `data` itself where it has none. Null with the error set.
  PyObject* (*resolve_unit)(PyObject* data) = nullptr;
  // With the GIL: the tags of the unit `unit` reduced to the per-locale target `target` (null: to
  // none), as the reduction makes them, while they are still packed: the source side of the tags a
  // reader packed in the unit's slot at `unit_offset` and the text of those in the target's slot at
  // `target_offset`, packed again in one new form (`*form`, a new reference to store into the
  // reduced unit's `tags` slot); either slot may hold None. 1 then; 0 where a slot holds anything
  // else or neither holds packed tags (the reduction then makes them); -1 with the error set.
  int (*reduced_tags)(PyObject* unit, Py_ssize_t unit_offset, PyObject* target, Py_ssize_t target_offset,
                      PyObject** form) = nullptr;
  // With the GIL: where the `tags` slot at `offset` of `record` holds tags as a reader read them
  // whose placeholder projection waits for their first reading, those tags (borrowed, kept by
  // the slot: None, or a record of the slot's class); else null, no error set. A writer that
  // resolves placeholder codes writes them as they are: resolving the codes of their projection
  // gives back their parts.
  PyObject* (*unprojected_tags)(PyObject* record, Py_ssize_t offset) = nullptr;
};

// The library's projector functions, or null with the import error set.
inline const FreshPlaceholdersApi* fresh_placeholders_api() {
  static const FreshPlaceholdersApi* api = nullptr;
  if (api == nullptr) {
    void* found = PyCapsule_Import(kFreshPlaceholdersCapsule, 0);
    if (found == nullptr) return nullptr;
    api = static_cast<const FreshPlaceholdersApi*>(found);
  }
  return api;
}

}  // namespace varnu::pybind
