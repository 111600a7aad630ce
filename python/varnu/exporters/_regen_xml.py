"""XLIFF and TMX regeneration: the original streamed through the native XML rewriter.

The rewriter reads the original once, writes every node back as it goes and holds one record
(a `trans-unit`, a `tu`) at a time. For each record it works out the unit id and the languages
the record carries, and asks this module, once per record, which texts replace which targets:
the locale rules, the unit lookup and the choice of text live here, every byte in the core.
"""

import functools
from pathlib import Path

from varnu import _forward, _native
from varnu._native import has_export_tags, selected_target as _selected_target
from varnu._typecheck import union
from varnu.data.structure import CodePart, TextPart
from varnu.exporters._regen_units import (
    _UnitProvider, _comparable_locale, _document_spelling, _is_record_unit, _own_target_serves,
    _replacement, _same_locale, _warn_if_kept, _warn_if_nothing_matched, _whole_units, regenerate,
)
from varnu.export_projection import prepare_export_data
from varnu.importers._units import _made_up_key
from varnu.types.content import legacy_parts_match_text

__all__ = ["regen_tmx", "regen_tmx_async", "regen_xliff", "regen_xliff_async"]

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
XML_NS = "http://www.w3.org/XML/1998/namespace"

# The limits the native rewriter enforces, next to the code that enforces them
# (cpp/core/xml/rewriter.hpp): 250000 elements and 67108864 characters in one record, 16777216
# bytes of comments and instructions after the root.
_MAX_XML_RECORD_ELEMENTS = _native.XML_REGEN_MAX_RECORD_ELEMENTS
_MAX_XML_RECORD_CHARACTERS = _native.XML_REGEN_MAX_RECORD_CHARACTERS
_MAX_XML_EPILOG_BYTES = _native.XML_REGEN_MAX_EPILOG_BYTES

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)


def _rewrite(kind, original_filepath, output_path, resolve, cancellation, provider, locale_of,
             added_locales=None):
    """One pass of the native rewriter from the original into the atomic output: whether the
    rewriter found a unit itself, and how many records it kept because their source text was
    not their unit's. A TMX unit whose id the reader made up is asked for under the key the
    whole read stored it under."""
    source = str(Path(original_filepath))
    units = _whole_units(provider._document)
    made_up_key = _made_up_key if kind == "tmx" else None

    def rewrite(output):
        return _native.xml_regen(
            source, output.fileno(), kind, resolve, cancellation, units, locale_of, made_up_key,
            added_locales,
        )

    return regenerate(provider, output_path, cancellation, rewrite)


# TMX


# Languages (or XLIFF file languages) whose locale decision a resolver keeps: a real file names a
# handful, a hostile one with millions costs a decision each past the bound, not memory.
_KEPT_LOCALES = 256


def _tmx_locale_rule(document, target_locale):
    """The lookup locale of a variant's language with whether the unit's own target serves it
    and the locale's comparable form (which tells the variants a unit already has); False for
    the source variant and None for another locale than the one asked for, neither of which is
    rewritten."""
    source_locale = document.source_locale
    document_locale = document.target_locale

    def locale_of(language):
        if _same_locale(language, source_locale):
            return False
        if target_locale is not None and not _same_locale(language, target_locale):
            return None
        chosen = _document_spelling(document, target_locale or language or document_locale)
        form = None if chosen is None else _comparable_locale(chosen)
        return (chosen, _own_target_serves(document, chosen), form)

    return locale_of


def _tmx_added_locales(document, target_locale):
    """The locales a unit may be given a new variant in: (the locales first, whether the
    locales of the unit's targets follow them). The locale asked for alone; without one the
    document's target locale (its units' own targets') and then the unit's."""
    if target_locale is not None:
        return ((target_locale,) if target_locale else ()), False
    document_locale = document.target_locale
    return ((document_locale,) if document_locale else ()), True


def _tmx_resolver(provider, locale_of, resolve_placeholders, kept, added_locales):
    lookup = provider._lookup
    locale_of = functools.lru_cache(maxsize=_KEPT_LOCALES)(locale_of)
    fixed_locales, with_targets = added_locales
    adds = bool(fixed_locales) or with_targets

    def resolve(unit_id, languages, source, made_up=False):
        """The replacement of each `tuv` (by its language), or None for the whole `tu`: a text,
        or the text with its codes when the unit's parts still spell it; then a (language,
        replacement) pair for each variant the unit is given. A `tu` whose source text (None
        without a source variant) is not its unit's stays as it is; ``made_up`` says the reader
        made up the `tu`'s id."""
        replacements = None
        unit = None
        for index, language in enumerate(languages):
            chosen = locale_of(language)
            if not chosen:
                continue
            if unit is None:
                unit = lookup(unit_id, made_up)
                if unit is None or not _is_record_unit(unit, source, kept):
                    return None
            text = _replacement(unit, chosen[0], chosen[1])
            if text is not None:
                if replacements is None:
                    replacements = [None] * len(languages)
                replacements[index] = _tmx_segment(unit, text, chosen, resolve_placeholders)
        if not adds:
            return replacements
        if unit is None:
            unit = lookup(unit_id, made_up)
            if unit is None or not _is_record_unit(unit, source, kept):
                return None
        added = _tmx_new_variants(
            unit, languages, locale_of, fixed_locales, with_targets, resolve_placeholders
        )
        if not added:
            return replacements
        return (replacements or [None] * len(languages)) + added

    return resolve


def _tmx_new_variants(unit, languages, locale_of, fixed_locales, with_targets,
                      resolve_placeholders):
    """The (language, replacement) of each variant a unit is given: one per locale it has a
    translation for that no variant of the `tu` stands for (by the variants' lookup locales),
    in the order of ``fixed_locales`` and then of its targets; never the source locale."""
    covered = set()
    for language in languages:
        chosen = locale_of(language)
        if chosen and chosen[2] is not None:
            covered.add(chosen[2])
    candidates = (*fixed_locales, *unit.targets) if with_targets else fixed_locales
    added = []
    for locale in candidates:
        chosen = locale_of(locale)
        if not chosen or chosen[2] is None or chosen[2] in covered:
            continue
        text = _replacement(unit, chosen[0], chosen[1])
        if text is None:
            continue
        covered.add(chosen[2])
        added.append((chosen[0], _tmx_segment(unit, text, chosen, resolve_placeholders)))
    return added


def _part_type_error(part):
    return TypeError(
        "segment part must be varnu.data.structure.TextPart or "
        "varnu.data.structure.CodePart; got " + type(part).__qualname__
    )


def _tmx_segment(unit, text, chosen, resolve_placeholders):
    """``text`` alone, or (text, codes, parts) for the TMX segment rules when the unit's markup
    for the locale still spells it (a translation replaced since keeps no codes)."""
    if not has_export_tags(unit):
        return text
    parts, tag_map = _target_markup(unit, chosen[0], chosen[1])
    if not parts or not legacy_parts_match_text(text, parts, tag_map):
        return text
    # Only a unit whose codes are written is projected for export.
    prepared = prepare_export_data(unit, resolve_placeholders=resolve_placeholders)
    text = _replacement(prepared, chosen[0], chosen[1])
    parts, tag_map = _target_markup(prepared, chosen[0], chosen[1])
    if not parts:
        return text
    codes = []
    index_of = {}
    for tie in tag_map.values():
        index_of[id(tie)] = len(codes)
        codes.append((
            tie.id, tie.type.value, tuple(tie.attributes.items()), tie.order, tie.pair_id,
            tie.original_name, tie.original_text,
        ))
    pieces = []
    for part in parts:
        kind = type(part)
        if kind is TextPart:
            pieces.append(part.value)
        elif kind is CodePart:
            tie = tag_map.get(part.ref)
            pieces.append(None if tie is None else index_of[id(tie)])
        else:
            raise _part_type_error(part)
    return text, codes, pieces


def _regen_tmx(document, original_filepath, output_path, *, target_locale, resolve_placeholders,
               cancellation):
    # Units are handed over as they are: only those whose codes are written get projected.
    with _UnitProvider(
        document, resolve_placeholders=resolve_placeholders, cancellation=cancellation,
        markup=False, made_up_apart=True,
    ) as provider:
        locale_of = _tmx_locale_rule(document, target_locale)
        added_locales = _tmx_added_locales(document, target_locale)
        kept = [0]
        resolve = _tmx_resolver(provider, locale_of, resolve_placeholders, kept, added_locales)
        matched, kept_natively = _rewrite(
            "tmx", original_filepath, output_path, resolve, cancellation, provider, locale_of,
            added_locales,
        )
    _warn_if_kept("TMX", original_filepath, kept[0] + kept_natively)
    _warn_if_nothing_matched(provider, "TMX", original_filepath, matched)
    return None


regen_tmx, regen_tmx_async = _forward.entry_points("tmx", _regen_tmx, "regen", module=__name__)


# XLIFF


def _selected_target_tags(unit, locale):
    if unit is None or locale is None:
        return None
    # Asked natively, as the text is: a target filed under another spelling of the locale is
    # the locale's.
    entry = _selected_target(unit, locale)
    return None if entry is None else entry.tags


# The unit's own target markup belongs to its own target: it fills a locale only where the own
# target does (`_own_target_serves`), so a file in another language never gets the markup of
# the document's target language around a text of its own.


def _target_markup(unit, locale, own_target_serves):
    """The (parts, tag map) of the target markup that goes with the text for ``locale``."""
    selected = _selected_target_tags(unit, locale)
    if selected is not None:
        return selected.parts, selected.tag_map
    if unit is None or unit.tags is None or not own_target_serves:
        return (), {}
    return unit.tags.target_parts, unit.tags.target_tag_map


# Inline elements that carry a whole code each; any other element read as an opening and a
# closing code (`g`, `mrk`, an element of another namespace) spans the text between them.
_SELF_CONTAINED_CODES = frozenset(("x", "bx", "ex", "ph", "bpt", "ept", "it"))

# What `_inline_codes` hands the rewriter for a code: the element as it is, or the start or the
# end of an element that holds what lies between them.
_CODE, _OPEN, _CLOSE = 0, 1, 2


def _local_name(name):
    # "g", "x:g" or "{urn:...}g": the name without its prefix or namespace.
    return name.rpartition("}")[2].rpartition(":")[2]


def _spans(tie):
    # An opening or closing code of an element that holds text of its own.
    return bool(tie.original_name) and tie.type.value.endswith((".open", ".close")) and (
        _local_name(tie.original_name) not in _SELF_CONTAINED_CODES
    )


def _paired_codes(codes):
    """The indexes of `codes` (ties or None) that open and close one element: each closing code
    is matched with the innermost open code of the same element and pair; codes left open
    inside a matched pair, and closing codes with nothing to close, stay unmatched and are
    written alone, as they were recorded."""
    matched = set()
    open_codes = []
    for index, tie in enumerate(codes):
        if tie is None or not _spans(tie):
            continue
        key = (tie.original_name, tie.pair_id)
        if tie.type.value.endswith(".open"):
            open_codes.append((index, key))
            continue
        for depth in range(len(open_codes) - 1, -1, -1):
            if open_codes[depth][1] == key:
                matched.add(open_codes[depth][0])
                matched.add(index)
                del open_codes[depth:]
                break
    return matched


def _inline_codes(parts, tag_map):
    """The target's content for the rewriter: texts as they are, each code as (name or None,
    attribute pairs, text or None, role); None names the placeholder element "ph" with the
    code's id. The role says whether the element stands alone or starts or ends an element that
    holds the content between (an opening and its closing code, nested as they nest). A code
    the map lacks is left out."""
    codes = []
    for part in parts:
        kind = type(part)
        if kind is TextPart:
            codes.append(None)
        elif kind is CodePart:
            codes.append(tag_map.get(part.ref))
        else:
            raise _part_type_error(part)
    matched = _paired_codes(codes)
    content = []
    for index, part in enumerate(parts):
        tie = codes[index]
        if tie is None:
            if type(part) is TextPart:
                content.append(part.value)
            continue
        if index in matched:
            role = _OPEN if tie.type.value.endswith(".open") else _CLOSE
            content.append((tie.original_name, tuple(tie.attributes.items()), None, role))
        elif tie.original_name:
            content.append(
                (tie.original_name, tuple(tie.attributes.items()), tie.original_text, _CODE)
            )
        else:
            content.append((None, (("id", tie.id),), None, _CODE))
    return content


def _xliff_locale_rule(document, target_locale):
    """A file's lookup locale, from its target language, with whether the unit's own target
    serves it."""
    document_locale = document.target_locale

    def locale_of(file_language):
        locale = _document_spelling(document, target_locale or file_language or document_locale)
        return (locale, _own_target_serves(document, locale))

    return locale_of


def _xliff_resolver(provider, locale_of, kept):
    lookup = provider._lookup
    locale_of = functools.lru_cache(maxsize=_KEPT_LOCALES)(locale_of)

    def resolve(unit_id, file_language, source):
        """The new content of the unit's `target`: its text, or the text and its parts; None
        keeps the record as it is (so does a source text, None without a `source`, that is not
        the unit's)."""
        chosen = locale_of(file_language)
        locale = chosen[0]
        unit = lookup(unit_id)
        if unit is None or not _is_record_unit(unit, source, kept):
            return None
        text = _replacement(unit, locale, chosen[1])
        if text is None:
            return None
        # A unit without markup has no parts for any locale (and its fields stay unread).
        if not has_export_tags(unit):
            return text
        parts, tag_map = _target_markup(unit, locale, chosen[1])
        # Parts that no longer spell the text belong to a translation since replaced.
        if not parts or not legacy_parts_match_text(text, parts, tag_map):
            return text
        return text, _inline_codes(parts, tag_map)

    return resolve


def _regen_xliff(document, original_filepath, output_path, *, target_locale,
                 resolve_placeholders, cancellation):
    with _UnitProvider(
        document, resolve_placeholders=resolve_placeholders, cancellation=cancellation
    ) as provider:
        locale_of = _xliff_locale_rule(document, target_locale)
        kept = [0]
        resolve = _xliff_resolver(provider, locale_of, kept)
        matched, kept_natively = _rewrite(
            "xliff", original_filepath, output_path, resolve, cancellation, provider, locale_of
        )
    _warn_if_kept("XLIFF", original_filepath, kept[0] + kept_natively)
    _warn_if_nothing_matched(provider, "XLIFF", original_filepath, matched)
    return None


regen_xliff, regen_xliff_async = _forward.entry_points("xliff", _regen_xliff, "regen", module=__name__)
