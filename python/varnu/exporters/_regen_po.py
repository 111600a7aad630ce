"""Regeneration of a gettext PO or POT file: the original with the document's translations in it.

The native engine copies the original line for line into the atomic output and replaces only the
translation lines of the entries the document translates, each by one line. It keys every entry
by the PO reader's own id rule over the reader's numbering of entries, so the document read from
the same catalogue finds every entry again. It looks a whole document's units up in its dict
itself, and crosses back here for the replacement texts of a streaming document's units and of
the entries whose ids do not say their msgid; this module keeps the entry points, the argument
checks, the choice of locale, those lookups and the atomic output.
"""

import ast
import tempfile

from varnu import _forward, _native
from varnu.data.structure import BaseStructure
from varnu._typecheck import check_str_or_none
from varnu.exporters._regen_units import (
    _document_spelling, _own_target_serves, _replacement, _UnitProvider, _warn_if_kept,
    _warn_if_nothing_matched, _whole_units, regenerate,
)

__all__ = ["regen_po", "regen_po_async"]


def _literal_value(token):
    """A string token that is not in gettext's double-quoted form, read as one literal of the
    host's syntax: a string gives its value, any other literal the empty string."""
    value = ast.literal_eval(token)
    return value if isinstance(value, str) else ""


def _regen_po(
    document,
    original_filepath,
    output_path,
    *,
    target_locale,
    resolve_placeholders,
    cancellation,
):
    locale = target_locale if target_locale else document.target_locale
    with _UnitProvider(
        document, resolve_placeholders=resolve_placeholders, cancellation=cancellation,
        markup=False,
    ) as provider:
        # The locale is one for the whole run, so whether the own target serves it is
        # decided once per batch, not per entry; the engine hands over text ids, and the
        # provider yields checked units.
        lookup = provider._lookup

        # The lookup locale as the document spells it and whether the own target serves
        # it, settled at the first entry; and the entries kept because the unit under their
        # id was another entry's.
        chosen = []
        foreign_entries = [0]
        matched = [False]

        def choose():
            if not chosen:
                check_str_or_none(locale)
                spelled = _document_spelling(document, locale)
                chosen.extend((spelled, _own_target_serves(document, spelled)))
            return tuple(chosen)

        def texts(unit_ids, entry):
            spelled, serves = choose()
            if entry is not None:
                return checked_texts(unit_ids, entry, spelled, serves)
            found = []
            for unit_id in unit_ids:
                unit = lookup(unit_id)
                found.append(None if unit is None else _replacement(unit, spelled, serves))
            return found

        def checked_texts(unit_ids, entry, spelled, serves):
            found = []
            foreign = False
            for form, unit_id in enumerate(unit_ids):
                unit = lookup(unit_id)
                if unit is None:
                    found.append(None)
                elif not _is_entry_unit(unit, entry, form):
                    foreign = True
                    found.append(None)
                else:
                    found.append(_replacement(unit, spelled, serves))
            foreign_entries[0] += foreign
            return found

        def rewrite(output):
            # A whole document's units are looked up by the engine in its dict, but for the
            # entries whose ids do not say their msgid, which `texts` checks.
            matched[0] = _native.po_regen(
                original_filepath,
                output.fileno(),
                texts,
                _literal_value,
                cancellation,
                tempfile.gettempdir(),
                type(document) is BaseStructure,
                _whole_units(document),
                choose,
            )

        regenerate(provider, output_path, cancellation, rewrite)
    _warn_if_kept("PO", original_filepath, foreign_entries[0])
    _warn_if_nothing_matched(provider, "PO", original_filepath, matched[0])
    return None


def _is_entry_unit(unit, entry, form):
    """Whether ``unit`` was read from the entry (msgctxt or None, msgid, msgid_plural) whose
    form ``form`` it is asked for: the same msgid (its own record of it, else its source), and
    the same context when the unit records one. An id given by position names another entry
    once the catalogue gained or lost one."""
    msgctxt, msgid, msgid_plural = entry
    extensions = unit.extensions
    own_msgid = extensions.get("po_msgid")
    if own_msgid is not None:
        if own_msgid != msgid:
            return False
    elif unit.source != (msgid if form == 0 else msgid_plural):
        return False
    own_context = extensions.get("po_msgctxt")
    return own_context is None or own_context == (msgctxt or "")


regen_po, regen_po_async = _forward.entry_points("po", _regen_po, "regen", module=__name__)
