"""Streaming walks over JSON i18n files: their locale members and their string leaves.

The files are read by the native walkers, a chunk at a time and with the GIL released; nothing
here holds more than one batch of leaves. Every walk validates the whole file it reads.
"""

import dataclasses

from varnu import _interchange_native
from varnu._typecheck import check_str, type_error
from varnu.tabular import LANGUAGE_CODES

__all__ = ["LocaleRoot", "inspect_locale_roots", "iter_selected_root_leaves", "iter_string_leaves"]

# Object levels a walk enters, the walked object included (the engine enforces it).
_MAX_JSON_DEPTH = _interchange_native.JSON_I18N_MAX_DEPTH
# Leaves per native read.
_LEAF_BATCH = 256

_NOT_OBJECT_ROOT = "Expected JSON object at translation root"


@dataclasses.dataclass(frozen=True, slots=True)
class LocaleRoot:
    """One locale member at the top level of a multilingual file.

    ``occurrence`` counts the top-level members named exactly ``member_name`` up to this one,
    so (``member_name``, ``occurrence``) finds the same member again in a later pass.
    """

    locale: str
    member_name: str
    occurrence: int

    def __post_init__(self):
        check_str(self.locale)
        check_str(self.member_name)
        if type(self.occurrence) is not int:
            raise type_error("int", self.occurrence)
        if self.occurrence < 1:
            raise ValueError(f"occurrence must be at least 1, got {self.occurrence}")


def inspect_locale_roots(filepath):
    """The locale members of the file's top level, one per locale, in order of first appearance."""
    check_str(filepath)
    return tuple(
        LocaleRoot(locale, name, occurrence)
        for locale, name, occurrence in _interchange_native.json_i18n_inspect_roots(filepath, LANGUAGE_CODES)
    )


def _expect_object_root(reader):
    """Checks, by peeking, that the document under ``reader`` (a JSON stream reader) is an object."""
    reader.skip_whitespace()
    if reader.peek() != "{":
        raise TypeError(_NOT_OBJECT_ROOT)


def iter_string_leaves(filepath):
    """(key path, text) of every string member of the file, in document order, read lazily."""
    check_str(filepath)
    return _walk(filepath, None)


def iter_selected_root_leaves(filepath, selections):
    """(label, key path, text) of the string members inside the selected top-level members.

    ``selections`` maps (member name, occurrence) to a label; paths start below the member.
    """
    check_str(filepath)
    return _selected_walk(filepath, selections)


def _selected_walk(filepath, selections):
    yield from _walk(filepath, _selection(selections))


def _selection(selections):
    """The native selection: (name, occurrence, label, refusal) per key with a label."""
    entries = []
    for key in selections:
        if (
            not isinstance(key, tuple)
            or len(key) != 2
            or not isinstance(key[0], str)
            or type(key[1]) is not int
        ):
            raise type_error("tuple[str, int]", key)
    for key in selections:
        label = selections.get(key, None)
        if label is None:
            continue
        if isinstance(label, str):
            entries.append((key[0], key[1], label, None))
        else:
            # Raised only if the walk reaches that member.
            entries.append((key[0], key[1], None, str(type_error("str or None", label))))
    return entries


def _walk(filepath, selection):
    walker = _interchange_native.JsonI18nLeaves(filepath, selection)
    try:
        while True:
            batch = walker.read_batch(_LEAF_BATCH)
            if not batch:
                return
            yield from batch
    finally:
        walker.close()
