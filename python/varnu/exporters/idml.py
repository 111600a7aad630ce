"""The IDML exporter: the package a document was read from, written again with its translations.

Every member of the source package is carried over under its own record, in its own order; only
the paragraphs of story members that have a translation change. The units are read once into a
replacement store on disk (planning stays here: target choice, placeholders, per-range texts),
then each output package is written by the native package writer from the source archive and
the store, and committed atomically.
"""

import functools
import os
from pathlib import Path
from typing import Union

from varnu import _forward, _native
from varnu._spool import SpoolDirectory
from varnu._markup import PLACEHOLDER_TOKEN
from varnu._typecheck import check_str, type_error, union
from varnu.data._clone import clone_for_target
from varnu.data.structure import BaseStructure, CodePart, Data, StreamingStructure, TextPart
from varnu.data.targets import selected_target
from varnu.exporters._write import close_items, items_of, run_pass
from varnu.io.atomic import atomic_output_path, raise_if_cancelled
from varnu.io.filenames import FILENAME_COLLISION, LocaleFilenameError, locale_output_names
from varnu.parsers._zip_package import check_member_path, preflight
from varnu.placeholders import literalize_data, resolve_data
from varnu.types.content import legacy_parts_match_text

__all__ = ["export_idml", "export_idml_async"]

Structure = Union[BaseStructure, StreamingStructure]

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)

_COPY_BUFFER_BYTES = 1048576
_MAX_ZIP_ENTRIES = 100000
_MAX_COMPRESSED_BYTES = 2147483648
_MAX_UNCOMPRESSED_BYTES = 8589934592
_MAX_MEMBER_BYTES = 2147483648
_MAX_STORY_BYTES = 536870912
_MAX_OUTPUT_STORY_BYTES = _native.IDML_MAX_OUTPUT_STORY_BYTES
_MAX_COMPRESSION_RATIO = 1000.0
_MAX_MEMBER_NAME_BYTES = 4096
_MAX_TRANSLATION_UNITS = 10000000
_MAX_TARGET_LOCALES = 256
_MAX_UNIT_ID_BYTES = 4096
_MAX_SPOOL_BYTES = 4294967296
_SINGLE_TARGET_KEY = ""

_STORY_PREFIX = "Stories/Story_"


def _is_story(name):
    return name.startswith(_STORY_PREFIX) and name.endswith(".xml")


def _check_story(record):
    if _is_story(record.filename) and record.file_size > _MAX_STORY_BYTES:
        raise ValueError("IDML Story exceeds its decompression limit: " + record.filename)


def _preflight_package(source_path, source):
    return preflight(source_path, source, "IDML", _check_story)


def _story_name(story_file):
    check_str(story_file)
    name = story_file[len("Stories/"):] if story_file.startswith("Stories/") else story_file
    return name[: -len(".xml")] if name.endswith(".xml") else name


def _locale_limit_error():
    return ValueError(
        "IDML export supports at most " + str(_MAX_TARGET_LOCALES) + " target locales"
    )


def _has_suffix(path):
    return "." in path.name.lstrip(".")


def _resolve_outputs(document, output_path):
    """The output list: pairs (locale key, output path), in writing order."""
    output_path = Path(output_path)
    if document.target_locale is not None or not document.target_locales:
        return [(_SINGLE_TARGET_KEY, output_path)]
    if _has_suffix(output_path):
        raise ValueError("IDML export needs a selected target locale for a single output path")
    if len(document.target_locales) > _MAX_TARGET_LOCALES:
        raise _locale_limit_error()
    locales = tuple(dict.fromkeys(document.target_locales))
    try:
        names = locale_output_names(locales, suffix=".idml")
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            raise ValueError("IDML target locales produce colliding output filenames") from None
        named = None if error.locale is None else str.__repr__(error.locale)
        raise ValueError("unsafe IDML target locale filename: " + str(named)) from None
    return [(locale, output_path / name) for locale, name in names]


def _stage_in_place_source(source_path, outputs, temporary_directory, cancellation):
    """The path to read the source from: a copy when an output would overwrite the source."""
    resolved = Path(source_path).resolve()
    if not any(Path(path).resolve() == resolved for _, path in outputs):
        return source_path
    if os.stat(source_path).st_size > _MAX_COMPRESSED_BYTES:
        raise ValueError("IDML package exceeds its compressed size limit")
    staged = Path(temporary_directory) / "source.idml"
    total = 0
    with open(source_path, "rb") as source, open(staged, "xb") as copy:
        while True:
            raise_if_cancelled(cancellation)
            chunk = source.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            total += len(chunk)
            if total > _MAX_COMPRESSED_BYTES:
                raise ValueError("IDML package exceeds its compressed size limit")
            copy.write(chunk)
    return staged


def _paragraph_index(unit_id, story):
    check_str(unit_id)
    check_str(story)
    return _paragraph_number(unit_id, _story_name(story) + ":p")


def _paragraph_number(unit_id, prefix):
    if not unit_id.startswith(prefix):
        return None
    digits = unit_id[len(prefix):]
    if not digits or not digits.isascii() or not digits.isdigit():
        return None
    number = int(digits)
    return number if number < _MAX_TRANSLATION_UNITS else None


def _tagged_runs(unit):
    """The target's runs in their order: (character style, text) pairs, the empty style for text
    outside every styled range. Styles do not nest: an opening code ends the run before it, a
    closing code ends styled text. Runs without text are left out."""
    tags = unit.tags
    runs = []
    current = None
    pieces = []

    def end_run():
        text = "".join(pieces)
        if text:
            runs.append(("" if current is None else current, text))
        pieces.clear()

    for part in tags.target_parts:
        if isinstance(part, TextPart):
            pieces.append(part.value)
        elif isinstance(part, CodePart):
            tie = tags.target_tag_map.get(part.ref)
            if tie is None:
                continue
            kind = tie.type
            if not isinstance(kind, str):
                raise type_error("str", kind)
            token = tie.attributes.get(PLACEHOLDER_TOKEN)
            if token is not None:
                # A placeholder left as a code is text of the run it stands in.
                pieces.append(token)
            elif kind.endswith(".open"):
                end_run()
                style = tie.attributes.get("style", "")
                if not isinstance(style, str):
                    raise type_error("str", style)
                current = style
            elif kind.endswith(".close"):
                end_run()
                current = None
        else:
            raise type_error(union("varnu.data.structure.TextPart", "varnu.data.structure.CodePart"), part)
    end_run()
    return runs


def _replacement_plan(paragraph_index, unit):
    """(paragraph index, target text, the target's runs or None for a plain plan)."""
    target_text = unit.target or ""
    tags = unit.tags
    # Parts count only while they spell the target: a target changed since they were made is
    # placed as plain text.
    if (tags is not None and tags.target_parts
            and legacy_parts_match_text(target_text, tags.target_parts, tags.target_tag_map)):
        return paragraph_index, target_text, _tagged_runs(unit)
    return paragraph_index, target_text, None


def _single_output_unit(unit, locale):
    # The single output reads the target selected for the document's locale, as every other
    # writer does; a unit without one keeps its own target.
    if not unit.targets:
        return unit
    selected = selected_target(unit, locale)
    if selected is None:
        return unit
    return clone_for_target(unit, selected, keep_legacy=False)


def _spool_replacements(document, store, locale_keys, *, resolve_placeholders, cancellation):
    """Reads every unit once and stores the plan of each (output, story paragraph)."""
    items = items_of(document)
    try:
        treat = resolve_data if resolve_placeholders else literalize_data
        # Both treatments give a unit without a placeholder code back as it is.
        may_hold = _native.may_hold_placeholders
        per_locale = tuple(locale_keys) != (_SINGLE_TARGET_KEY,)
        if len(document.target_locales) > _MAX_TARGET_LOCALES:
            raise _locale_limit_error()
        distinct = tuple(dict.fromkeys(document.target_locales))
        sole_locale = distinct[0] if len(distinct) == 1 else None
        selected_locale = document.target_locale

        def story_prefix(story):
            check_member_path(story, "IDML translation story path")
            return _story_name(story) + ":p"

        def paragraph_rows(unit, story, paragraph):
            rows = []
            for locale in locale_keys:
                if per_locale:
                    entry = unit.targets.get(locale)
                    keep = unit.target is not None and sole_locale == locale
                    localized = clone_for_target(unit, entry, keep_legacy=keep)
                else:
                    localized = _single_output_unit(unit, selected_locale)
                if not localized.target:
                    continue
                if type(localized) is not Data or may_hold(localized):
                    treated = treat(localized)
                    if not isinstance(treated, Data):
                        raise type_error("varnu.data.structure.Data", treated)
                else:
                    treated = localized
                rows.append((locale, story) + _replacement_plan(paragraph, treated))
            return rows

        def item_rows(item):
            # The whole rule for one counted item; the store's planner takes the common units
            # (a plain target, a single output) itself and hands the rest here.
            unit_id, unit = item
            check_str(unit_id)
            if not isinstance(unit, Data):
                raise type_error("varnu.data.structure.Data", unit)
            if len(unit_id.encode("utf-8", "surrogatepass")) > _MAX_UNIT_ID_BYTES:
                raise ValueError("IDML translation unit ID exceeds its size limit")
            story = unit.extensions.get("story") or ""
            check_str(story)
            if not story:
                return ()
            paragraph = _paragraph_number(unit_id, story_prefix(story))
            if paragraph is None:
                return ()
            return paragraph_rows(unit, story, paragraph)

        poll = None if cancellation is None else functools.partial(raise_if_cancelled, cancellation)
        # The store walks the units itself, asking the event before each.
        run_pass(
            lambda: store.plan(
                items, poll=poll, single_output=not per_locale, max_units=_MAX_TRANSLATION_UNITS,
                story_prefix=story_prefix, item_rows=item_rows, paragraph_rows=paragraph_rows,
            ),
            store.finish, store.rollback, cancellation,
        )
    finally:
        close_items(items)


def _write_package(package, output_path, store, locale, cancellation):
    with atomic_output_path(output_path, "w+b", cancellation=cancellation) as stream:
        stream.flush()
        package.write(stream.fileno(), store, locale, cancellation)


def _export_idml(document, filepath, source_idml, *, resolve_placeholders, cancellation):
    """The body of both entry points."""
    output_path = Path(filepath)
    source_path = Path(source_idml)
    outputs = _resolve_outputs(document, output_path)
    locale_keys = tuple(locale for locale, _ in outputs)
    spool = SpoolDirectory("varnu-idml-export-")
    temporary = spool.name
    try:
        read_path = _stage_in_place_source(source_path, outputs, temporary, cancellation)
        with _native.ZipArchive(path=read_path) as source:
            _preflight_package(read_path, source)
        package = _native.IdmlSourcePackage(read_path)
        try:
            store = _native.IdmlReplacementStore(os.path.join(temporary, "replacements.sqlite3"))
            try:
                _spool_replacements(
                    document, store, locale_keys,
                    resolve_placeholders=resolve_placeholders, cancellation=cancellation,
                )
                raise_if_cancelled(cancellation)
                for locale, path in outputs:
                    raise_if_cancelled(cancellation)
                    _write_package(package, path, store, locale, cancellation)
            finally:
                store.close()
        finally:
            package.close()
    finally:
        spool.cleanup()
    return None


export_idml, export_idml_async = _forward.entry_points("idml", _export_idml)
