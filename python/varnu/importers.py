"""The import pipeline: one road from any input file to a document.

Every format has three entry points: ``import_<fmt>`` (a whole ``BaseStructure``),
``stream_<fmt>`` (a ``StreamingStructure`` whose units are read lazily, once) and
``import_<fmt>_async`` (an ``AsyncExtractionBridge`` of (unit id, Data) items, returned at once).
``import_file``, ``stream_file`` and ``import_file_async`` detect the format and dispatch.

Each road is a thin entry over the shared machinery below: item collection with merging
(whole documents), priming (streaming documents whose header fills while reading), the header
builders, and the projection of units that a native reader returned unprojected. A streaming
document owns its item sequence: closing it, exhausting it or an error escaping from it closes
the reader behind it.
"""

from __future__ import annotations

import contextlib
import functools
import gc
import logging
import unicodedata
from typing import Any, Iterable, Iterator, Protocol

from varnu._locales import base_language
from varnu._records import settle_units
from varnu._projection_options import NAMES as _PROJECTION_NAMES, checked as _checked_projection
from varnu._projection_options import taken as _taken_projection
from varnu._typecheck import (
    check_bool,
    check_dict,
    check_exact,
    check_instance_or_none,
    check_int,
    check_list,
    check_str,
    check_str_or_none,
    check_tuple,
    qualified_name,
    type_error,
)
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.format_detection import VarnuInputFormat, detect_format
from varnu.parsers.base import ExtractItem
from varnu.parsers.projection import (
    checked_item_list,
    checked_unit_map,
    fresh_unit_placeholders,
    project_checked,
    unsettled_watch,
)
from varnu.parsers.tmx.models import TmxParseMode
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "TmxBatch",
    "import_file",
    "import_file_async",
    "stream_file",
    "import_tmx",
    "stream_tmx",
    "import_tmx_async",
    "import_tmx_parallel",
    "stream_tmx_parallel",
    "import_tmx_batches_async",
    "process_tmx_async",
    "import_xliff",
    "stream_xliff",
    "import_xliff_async",
    "import_varnu",
    "stream_varnu",
    "import_varnu_async",
    "import_varnu_json",
    "stream_varnu_json",
    "import_varnu_json_async",
    "import_po",
    "stream_po",
    "import_po_async",
    "import_po_targets",
    "import_csv",
    "stream_csv",
    "import_csv_async",
    "import_csv_targets",
    "import_xlsx",
    "stream_xlsx",
    "import_xlsx_async",
    "import_xlsx_targets",
    "import_html",
    "stream_html",
    "import_html_async",
    "import_json_i18n",
    "stream_json_i18n",
    "import_json_i18n_async",
    "import_idml",
    "stream_idml",
    "import_idml_async",
    "import_docx",
    "stream_docx",
    "import_docx_async",
    "import_pptx",
    "stream_pptx",
    "import_pptx_async",
]

_log = logging.getLogger("varnu")

TmxBatch = list[ExtractItem]

# Records asked of the native PO reader per call when a whole PO import shows progress.
_NATIVE_PO_BATCH_SIZE = 2048
# Bytes read to find the root element of an XML input.
_ROOT_PREFIX_BYTES = 4096
_TMX_BATCH_SIZE = 1000
# Units a whole import reads between two moves of its progress bar: a move costs far more than
# handing a unit on, and at this step the bar still moves several times a second.
_BAR_STEP = 512
_DATA = qualified_name(Data)
_ITEM = "tuple[str, %s]" % _DATA
_UNIT_UNIT = "units"


# --- item checks and closing ------------------------------------------------------------------


class _Closable(Protocol):
    def close(self) -> None: ...


def _close_iterator(candidate: Any) -> None:
    close = getattr(candidate, "close", None)
    if close is not None:
        close()


def _check_item(item):
    if type(item) is not tuple or len(item) != 2:
        raise type_error(_ITEM, item)
    unit_id, data = item
    if not isinstance(unit_id, str) or not isinstance(data, Data):
        raise type_error(_ITEM, item)
    return item


def _check_data(value):
    if not isinstance(value, Data):
        raise type_error(_DATA, value)
    return value


@contextlib.contextmanager
def _collector_paused(units=None):
    """Pause the cyclic collector while a whole document is gathered: the collected units hold
    no reference cycles, and rescanning the growing mapping again and again only costs time.
    ``units``, the map the block fills, is settled before the collector runs again, so that the
    units that hold nothing of anyone else's cost it nothing (`settle_units`). Nothing else is
    done to the collector: the program's own objects stay where they were."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
        if units is not None:
            settle_units(units)
    finally:
        if was_enabled:
            gc.enable()


def _progress_bar(desc):
    """A bar the caller moves by hand: moving it once per unit would cost more than the unit."""
    from tqdm import tqdm

    return tqdm(desc=desc, unit=_UNIT_UNIT, total=None)


# --- unit merging -----------------------------------------------------------------------------


def _xliff_merge_identity(data):
    _check_data(data)
    extensions = data.extensions
    unit_id = check_str(extensions.get("unit_id", ""))
    if not unit_id or "resource_index" not in extensions:
        return None
    segment_id = check_str(extensions.get("segment_id", ""))
    key = unit_id + ":" + segment_id if segment_id else unit_id
    resource = check_str(extensions.get("resource", ""))
    return (resource, key, data.source)


def _can_merge_xliff_targets(existing, incoming):
    _check_data(existing)
    _check_data(incoming)
    if existing.target is not None or incoming.target is not None:
        return False
    if not existing.targets and not incoming.targets:
        return False
    return existing.targets.keys().isdisjoint(incoming.targets.keys())


def _merge_data(existing, incoming):
    _check_data(existing)
    _check_data(incoming)
    if not existing.source and incoming.source:
        existing.source = incoming.source
    existing.targets.update(incoming.targets)
    if existing.target is None and incoming.target is not None:
        existing.target = incoming.target
    if existing.tags is None and incoming.tags is not None:
        existing.tags = incoming.tags
    if not existing.comments and incoming.comments:
        existing.comments = incoming.comments
    existing.extensions.update(incoming.extensions)


def _store_repeated(mapping, unit_id, incoming):
    """Fold a unit whose id is already stored: equal sources (or one empty) merge; otherwise the
    two are different units, and the later one replaces the earlier at its position."""
    existing = mapping[unit_id]
    if existing.source == incoming.source or not existing.source or not incoming.source:
        _merge_data(existing, incoming)
        return
    _log.warning(
        "Unit id %s repeats with a different source; the later unit replaces the earlier", unit_id
    )
    mapping[unit_id] = incoming


def _merge_into_identity(result, identities, identity, unit_id, data):
    """Offer ``data`` to the units kept under ``identity``; True when one took it."""
    kept = identities.get(identity)
    if kept is not None:
        for kept_id in kept:
            stored = result[kept_id]
            if _can_merge_xliff_targets(stored, data):
                _merge_data(stored, data)
                return True
    else:
        kept = identities[identity] = []
    kept.append(unit_id)
    return False


def _merge_xliff_identities(data):
    check_dict(data)
    result = {}
    identities = {}
    for unit_id, unit in data.items():
        identity = _xliff_merge_identity(unit)
        if identity is not None and _merge_into_identity(result, identities, identity, unit_id, unit):
            continue
        result[unit_id] = unit
    return result


# --- item collection and streaming documents --------------------------------------------------


def _collect_items(items, desc, progress, *, merge_xliff=True):
    check_str(desc)
    check_bool(progress)
    check_bool(merge_xliff)
    result = {}
    identities = {}
    iterator = iter(items)
    bar = _progress_bar(desc) if progress else None
    pending = 0
    # Read once per unit: bound here rather than looked up each time.
    store = result.setdefault
    record = Data
    step = _BAR_STEP
    try:
        with _collector_paused(result):
            # Once per unit of the document: the item check is written out, the merge identity
            # is built only for units from a resource, and the bar moves once per step.
            for item in iterator:
                if type(item) is not tuple or len(item) != 2:
                    raise type_error(_ITEM, item)
                unit_id, data = item
                if not isinstance(unit_id, str) or not isinstance(data, record):
                    raise type_error(_ITEM, item)
                if merge_xliff:
                    extensions = data.extensions
                    if "resource_index" in extensions:
                        if _merged_by_identity(result, identities, unit_id, data):
                            data = None
                    elif type(extensions.get("unit_id", "")) is not str:
                        _xliff_merge_identity(data)  # refuses a unit id that is not text
                if data is not None and store(unit_id, data) is not data:
                    _store_repeated(result, unit_id, data)
                if bar is not None:
                    pending += 1
                    if pending == step:
                        bar.update(pending)
                        pending = 0
    finally:
        try:
            _close_bar(bar, pending)
        finally:
            _close_iterator(iterator)
    return result


def _merged_by_identity(result, identities, unit_id, data):
    identity = _xliff_merge_identity(data)
    return identity is not None and _merge_into_identity(result, identities, identity, unit_id, data)


def _close_bar(bar, pending):
    """Count the units not shown yet, then close ``bar`` (None where no bar is shown)."""
    if bar is not None:
        try:
            bar.update(pending)
        finally:
            bar.close()


def _prepend_item(first, items):
    _check_item(first)
    return _prepended(first, items)


def _prepended(first, items):
    # An unstarted generator's close runs nothing, so closing before ``first`` leaves ``items``.
    try:
        yield first
        yield from items
    finally:
        _close_iterator(items)


def _prime_items(items):
    try:
        first = next(items)
    except StopIteration:
        return iter(())
    except BaseException:
        _close_iterator(items)
        raise
    try:
        _check_item(first)
    except BaseException:
        _close_iterator(items)
        raise
    return _prepend_item(first, items)


_HEADER_FIELDS = (
    "source_locale",
    "target_locale",
    "target_locales",
    "format_version",
    "export_origin",
    "export_timestamp",
    "source_language",
    "target_language",
    "target_languages",
    "extensions",
)


def _streaming_structure(metadata, items):
    if not isinstance(metadata, BaseStructure):
        raise type_error(qualified_name(BaseStructure), metadata)
    header = {name: getattr(metadata, name) for name in _HEADER_FIELDS}
    return StreamingStructure(items=items, **header)


class _CountingItems:
    """Counts the items handed out, over every pass."""

    def __init__(self, items):
        self._items = items
        self.count = 0

    def __iter__(self):
        for item in self._items:
            _check_item(item)
            self.count += 1
            yield item


# --- document builders ------------------------------------------------------------------------


def _check_reader(extractor, cls):
    if type(extractor) is not cls:
        raise type_error(qualified_name(cls), extractor)
    return extractor


def _resolved_target_locale(target_locale, target_locales, native_target):
    check_str_or_none(target_locale)
    check_tuple(target_locales)
    check_str(native_target)
    if len(target_locales) >= 2:
        return None
    if target_locale is not None:
        return target_locale
    if len(target_locales) == 1:
        return target_locales[0]
    return native_target or None


def _tmx_source_locale(extractor):
    source_locale = check_str_or_none(extractor.source_locale)
    return source_locale if source_locale else extractor.native_source


def _tmx_header(extractor):
    return dict(
        source_locale=_tmx_source_locale(extractor),
        target_locale=_resolved_target_locale(
            extractor.target_locale, extractor.target_locales, extractor.native_target
        ),
        target_locales=extractor.target_locales,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=extractor.target_languages,
        extensions=extractor.extensions,
    )


def _build_tmx_structure(extractor, parsed_data):
    from varnu.parsers.tmx.extraction import TmxExtractor

    _check_reader(extractor, TmxExtractor)
    check_dict(parsed_data)
    return BaseStructure(data=parsed_data, export_origin=extractor.export_origin,
                         export_timestamp=extractor.export_timestamp, **_tmx_header(extractor))


def _build_varnu_structure(extractor, parsed_data):
    from varnu.parsers.varnu.extraction import VarnuExtractor

    _check_reader(extractor, VarnuExtractor)
    check_dict(parsed_data)
    return BaseStructure(data=parsed_data, **_varnu_header(extractor))


def _varnu_header(extractor):
    header = {name: getattr(extractor, name) for name in _HEADER_FIELDS}
    header["extensions"] = dict(header["extensions"])
    return header


def _build_reader_structure(extractor, parsed_data, *, timestamp=True, locales=True):
    """The header shared by the builders that copy a reader's fields as they are."""
    check_dict(parsed_data)
    fields = dict(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        export_origin=extractor.export_origin,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        extensions=extractor.extensions,
    )
    if timestamp:
        fields["export_timestamp"] = extractor.export_timestamp
    if locales:
        fields["target_locales"] = extractor.target_locales
        fields["target_languages"] = extractor.target_languages
    return BaseStructure(**fields)


def _xliff_header(extractor):
    return dict(
        source_locale=check_str_or_none(extractor.source_locale) or "",
        target_locale=extractor.target_locale,
        target_locales=extractor.target_locales,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=extractor.target_languages,
        extensions=extractor.extensions,
    )


def _build_xliff_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("xliff"))
    check_dict(parsed_data)
    document = BaseStructure(data={}, **_xliff_header(extractor))
    with _collector_paused():
        if len(document.target_locales) == 1 and document.target_locale is not None:
            _collapse_single_target(parsed_data, document.target_locale)
        # Stored once every unit is final: the document settles them.
        document.data = parsed_data
    return document


def _build_csv_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("csv"))
    return _build_reader_structure(extractor, parsed_data)


def _build_xlsx_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("xlsx"))
    return _build_reader_structure(extractor, parsed_data)


def _build_tabular_for_target(extractor, target_locale, parsed_data):
    check_str(target_locale)
    check_dict(parsed_data)
    language = base_language(target_locale)
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=target_locale,
        data=parsed_data,
        target_locales=(target_locale,),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=language,
        target_languages=(language,),
        extensions=dict(extractor.extensions),
    )


def _build_csv_structure_for_target(extractor, target_locale, parsed_data):
    _check_reader(extractor, _reader_class("csv"))
    return _build_tabular_for_target(extractor, target_locale, parsed_data)


def _build_xlsx_structure_for_target(extractor, target_locale, parsed_data):
    _check_reader(extractor, _reader_class("xlsx"))
    return _build_tabular_for_target(extractor, target_locale, parsed_data)


def _build_json_i18n_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("json_i18n"))
    return _build_reader_structure(extractor, parsed_data, timestamp=False)


def _build_po_structure(extractor, parsed_data):
    from varnu.parsers.po.extraction import PoExtractor

    _check_reader(extractor, PoExtractor)
    return _build_reader_structure(extractor, parsed_data, timestamp=False, locales=False)


def _build_html_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("html"))
    return _build_reader_structure(extractor, parsed_data, locales=False)


def _build_idml_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("idml"))
    return _build_reader_structure(extractor, parsed_data, locales=False)


def _collapse_single_target(data, locale):
    check_dict(data)
    check_str(locale)
    for unit in data.values():
        _check_data(unit)
        target = unit.targets.get(locale)
        check_instance_or_none(target, TargetData, "%s or None" % qualified_name(TargetData))
        unit.targets = {}
        if target is None:
            continue
        unit.target = target.text
        unit.status = target.status
        if target.plural is not None:
            unit.plural = target.plural
        unit.meta = target.meta
        if target.comments:
            unit.comments = list(target.comments)
        if target.extensions:
            unit.extensions.update(target.extensions)
        if unit.tags is None:
            continue
        if target.tags is None:
            unit.tags.target_tag_map = {}
            unit.tags.target_parts = []
        else:
            unit.tags.target_tag_map = target.tags.tag_map
            unit.tags.target_parts = target.tags.parts


def target_unit_as_target(unit):
    _check_data(unit)
    return TargetData(
        text=unit.target,
        status=unit.status,
        plural=unit.plural,
        meta=unit.meta,
        comments=list(unit.comments),
        extensions=dict(unit.extensions),
    )


# --- projection of native results -------------------------------------------------------------


def _native_syntax_for_extensions(extensions):
    check_dict(extensions)
    input_format = check_str(extensions.get("input_format", ""))
    if input_format == "tmx":
        return TagSyntax.TMX_14
    if input_format == "xliff":
        return _xliff_native_syntax(extensions)
    return _OTHER_NATIVE_SYNTAXES.get(input_format, TagSyntax.HTML)


_OTHER_NATIVE_SYNTAXES = {"idml": TagSyntax.IDML, "docx": TagSyntax.DOCX, "pptx": TagSyntax.PPTX}


def _xliff_native_syntax(extensions):
    check_dict(extensions)
    version = check_str(extensions.get("xliff_version", "1.2"))
    if version.startswith("2.1"):
        return TagSyntax.XLIFF_21
    if version.startswith("2"):
        return TagSyntax.XLIFF_20
    return TagSyntax.XLIFF_12


# Every road below an entry point takes the projection options as the entry point checked them:
# a dictionary of the six keywords, never checked again.


def _project(items, native_syntax, projection):
    """The lazy projection of ``items``, whose units carry ``native_syntax``."""
    return project_checked(
        items, projection["include_tags"], projection["tag_syntax"], native_syntax,
        projection["unsupported_tags"], projection["runtime_placeholders"], projection["inline_placeholders"],
        projection["placeholder_syntaxes"],
    )


def _project_data_dict(data, native_syntax, projection):
    check_dict(data)
    with _collector_paused():
        return checked_unit_map(data, None, dict(projection, native_syntax=native_syntax))


def _project_materialized(document, *, native_syntax, **projection):
    if type(document) is not BaseStructure:
        raise type_error(qualified_name(BaseStructure), document)
    # Stored before the collector runs again: the document settles the projected units.
    with _collector_paused():
        document.data = _project_data_dict(document.data, native_syntax, projection)
    return document


def _project_noted(document, unsettled, native_syntax, projection):
    """`_project_materialized` for a document whose reader noted the ids of the only units the
    projection may change or refuse."""
    if type(document) is not BaseStructure:
        raise type_error(qualified_name(BaseStructure), document)
    data = check_dict(document.data)
    with _collector_paused():
        projected = checked_unit_map(data, unsettled, dict(projection, native_syntax=native_syntax))
        # The units replaced by their projections go first: what they shared with those is then
        # held by the projections alone, and the document settles them before the collector
        # runs again.
        del data
        document.data = projected
    return document


def _varnu_batches(filepath, options):
    from varnu.parsers.varnu.extraction import VarnuExtractor

    extractor = VarnuExtractor(filepath, eager=False)
    batches = extractor.extract_batches()
    try:
        for batch in batches:
            check_list(batch)
            syntax = _native_syntax_for_extensions(extractor.extensions)
            yield checked_item_list(batch, dict(options, native_syntax=syntax))
    finally:
        batches.close()


# --- XML root check ---------------------------------------------------------------------------

_NAME_STOPS = b" />\t\r\n"

# A document written in 16- or 32-bit units, told from its first bytes as libxml2 tells it (a
# byte-order mark, or the units of "<?" or "<"), and the codec that reads it.
_WIDE_STARTS = (
    (b"\x00\x00\x00<", "utf-32-be"),
    (b"<\x00\x00\x00", "utf-32-le"),
    (b"<\x00?\x00", "utf-16-le"),
    (b"\x00<\x00?", "utf-16-be"),
    (b"\xfe\xff", "utf-16-be"),
    (b"\xff\xfe", "utf-16-le"),
)


def _peek_xml_root(data):
    if not isinstance(data, bytes):
        raise type_error("bytes", data)
    for start, codec in _WIDE_STARTS:
        if data.startswith(start):
            # The scan reads single bytes: the units are made UTF-8 first (a unit the prefix cut
            # in two is dropped).
            data = data.decode(codec, "ignore").encode("utf-8")
            break
    position = 0
    size = len(data)
    while position < size:
        start = data.find(b"<", position)
        if start < 0 or start == size - 1:
            return ""
        mark = data[start + 1 : start + 2]
        if mark in (b"?", b"!"):
            end = data.find(b">", start + 1)
            if end < 0:
                return ""
            position = end + 1
            continue
        end = start + 1
        while end < size and data[end : end + 1] not in _NAME_STOP_SET:
            end += 1
        name = data[start + 1 : end].decode("utf-8", "ignore")
        from varnu.parsers.tmx.xml_utils import local_name

        if ":" in name:
            name = name.rsplit(":", 1)[1]
        return local_name(name).lower()
    return ""


_NAME_STOP_SET = frozenset(bytes([byte]) for byte in _NAME_STOPS)

_QUOTED_ESCAPES = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}
_UNPRINTABLE = frozenset({"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"})


def _quoted(text):
    quote = '"' if "'" in text and '"' not in text else "'"
    out = [quote]
    for char in text:
        if char in _QUOTED_ESCAPES:
            out.append(_QUOTED_ESCAPES[char])
        elif char == quote:
            out.append("\\" + char)
        elif char == " " or unicodedata.category(char) not in _UNPRINTABLE:
            out.append(char)
        else:
            code = ord(char)
            if code <= 0xFF:
                out.append("\\x%02x" % code)
            elif code <= 0xFFFF:
                out.append("\\u%04x" % code)
            else:
                out.append("\\U%08x" % code)
    out.append(quote)
    return "".join(out)


def _validate_xml_root(filepath, expected):
    check_str(filepath)
    check_str(expected)
    with open(filepath, "rb") as handle:
        prefix = handle.read(_ROOT_PREFIX_BYTES)
    found = _peek_xml_root(prefix)
    if found == expected:
        return
    raise ValueError(
        "Expected %s XML root in %s, found %s"
        % (expected.upper(), _quoted(filepath), _quoted(found or "unknown"))
    )


# --- readers that arrive with their own branches ----------------------------------------------

# Format -> (module, class) of readers that the pipeline loads on first use.
_READERS = {
    "xliff": ("varnu.parsers.xliff.extraction", "XliffExtractor"),
    "csv": ("varnu.parsers.csv.extraction", "CsvExtractor"),
    "xlsx": ("varnu.parsers.xlsx.extraction", "XlsxExtractor"),
    "html": ("varnu.parsers.html.extraction", "HtmlExtractor"),
    "idml": ("varnu.parsers.idml.extraction", "IdmlExtractor"),
    "json_i18n": ("varnu.parsers.json_i18n.extraction", "JsonI18nExtractor"),
}


def _reader_class(name):
    import importlib

    module_name, class_name = _READERS[name]
    return getattr(importlib.import_module(module_name), class_name)


# --- shared roads of reader-based formats -----------------------------------------------------


_PATH_CHECKS = (("filepath", check_str),)


def _entry(road, arguments, checks):
    """The body of every entry point below: its own arguments checked in the order of ``checks``
    (names it does not take passed over), then ``progress`` where it takes one, then the
    projection options; ``road`` runs with the projection keywords and the other arguments.

    The order is what a caller sees when several arguments are wrong, so it lives here once."""
    arguments = dict(arguments)
    for name, check in checks:
        if name in arguments:
            check(arguments[name])
    if "progress" in arguments:
        check_bool(arguments["progress"])
    projection = _checked_projection(*[arguments.pop(name) for name in _PROJECTION_NAMES])
    return road(projection, **arguments)


def _whole_road(extractor, build, desc, progress, options, *, merge_xliff=True):
    data = _collect_items(extractor.extract(**options), desc, progress, merge_xliff=merge_xliff)
    return build(extractor, data)


def _primed_road(extractor, build, options):
    items = _prime_items(extractor.extract(**options))
    try:
        header = build(extractor, {})
    except BaseException:
        _close_iterator(items)
        raise
    return _streaming_structure(header, items)


def _materialized(filepath, kind, projection, **reading):
    """The whole document the native library reads in one call, projected; None where it
    cannot read this input and the reader's own road must."""
    from varnu.parsers.interchange import try_native_materialize

    watch = unsettled_watch(**projection)
    repeats = []
    document = try_native_materialize(filepath, kind, **reading, repeats=repeats, **(watch or {}))
    if document is None:
        return None
    if repeats:
        _store_repeats(document, repeats, watch)
    if kind == "tmx":
        # The target locale the reader road's header gives: a memory of several target locales
        # names none of them as its one target, which would single out that locale's targets.
        document.target_locale = _resolved_target_locale(document.target_locale, document.target_locales, "")
    syntax = TagSyntax.TMX_14 if kind == "tmx" else _xliff_native_syntax(document.extensions)
    if watch is None:
        return _project_materialized(document, native_syntax=syntax, **projection)
    return _project_noted(document, watch["unsettled"], syntax, projection)


def _store_repeats(document, repeats, watch):
    """Fold the units the native library read under an id it had already stored, in reading
    order, by the rule the item collection applies to a repeated id. A folded unit is no longer
    the one the library judged for the projection: its id joins the noted ones."""
    data = check_dict(document.data)
    for unit_id, unit in repeats:
        _store_repeated(data, unit_id, unit)
    if watch is not None:
        watch["unsettled"].extend(unit_id for unit_id, _ in repeats)


def _natively_exported(filepath, open_document, release, **export):
    """The streaming document ``open_document`` makes, with the native direct export attached;
    ``release`` frees the reader when either step fails."""
    from varnu.parsers.interchange import attach_native_items

    try:
        document = open_document()
        attach_native_items(document, source_path=filepath, close_source=release, **export)
    except BaseException:
        release()
        raise
    return document


# --- TMX --------------------------------------------------------------------------------------


def _tmx_extractor(filepath, source_language, target_language, domain, mode):
    from varnu.parsers.tmx.extraction import TmxExtractor

    parse_header = not (
        isinstance(source_language, str)
        and source_language
        and isinstance(target_language, str)
        and target_language
    )
    return TmxExtractor(filepath, source_language, target_language, domain, parse_header, mode)


def _check_tmx_mode(mode):
    check_exact(mode, TmxParseMode)


def _check_parallel_options(options):
    from varnu.parsers.tmx.parallel import TmxParallelOptions

    check_instance_or_none(options, TmxParallelOptions, "%s or None" % qualified_name(TmxParallelOptions))


_TMX_CHECKS = (
    ("filepath", check_str),
    ("source_language", check_str_or_none),
    ("target_language", check_str_or_none),
    ("domain", check_str_or_none),
    ("mode", _check_tmx_mode),
    ("options", _check_parallel_options),
    ("batch_size", check_int),
)


def _tmx_whole(projection, filepath, source_language=None, target_language=None, domain=None,
               mode=TmxParseMode.FULL, progress=True):
    _validate_xml_root(filepath, "tmx")
    if not progress:
        document = _materialized(filepath, "tmx", projection, source_language=source_language,
                                 target_language=target_language, domain=domain, mode=mode.value)
        if document is not None:
            return document
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    try:
        return _whole_road(extractor, _build_tmx_structure, "Parsing TMX", progress, projection)
    finally:
        extractor.close()


def _tmx_streaming_document(extractor, items):
    return StreamingStructure(items=items, **_tmx_header(extractor))


def _tmx_stream(projection, filepath, source_language=None, target_language=None, domain=None,
                mode=TmxParseMode.FULL):
    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)

    def open_document():
        extractor._initialize_from_file()
        return _tmx_streaming_document(extractor, extractor.extract(**projection))

    copy_if_same = projection["include_tags"] and projection["tag_syntax"] is TagSyntax.NATIVE
    return _natively_exported(
        filepath, open_document, extractor.close, input_format="tmx", source_language=source_language,
        target_language=target_language, mode=mode.value, copy_if_same=copy_if_same and mode is TmxParseMode.FULL,
    )


def _tmx_async(projection, filepath, source_language=None, target_language=None, domain=None,
               mode=TmxParseMode.FULL):
    _validate_xml_root(filepath, "tmx")
    return _tmx_extractor(filepath, source_language, target_language, domain, mode).extract_async(**projection)


def _tmx_parallel(projection, filepath, source_language=None, target_language=None, domain=None,
                  mode=TmxParseMode.FULL, options=None, progress=None):
    """The parallel roads: whole with ``progress`` given, streaming without. The header
    extractor is closed at once: it serves the header only."""
    from varnu.parsers.tmx.parallel import extract_tmx_parallel

    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    try:
        extractor._initialize_from_file()
    finally:
        extractor.close()
    items = extract_tmx_parallel(
        filepath,
        extractor.native_source,
        extractor.native_target,
        domain,
        mode,
        options,
        target_language is not None,
        **projection,
    )
    if progress is None:
        return _tmx_streaming_document(extractor, items)
    return _build_tmx_structure(extractor, _collect_items(items, "Parsing TMX", progress))


def _iter_batches(items, batch_size):
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    batch = []
    try:
        for item in items:
            batch.append(_check_item(item))
            if len(batch) >= batch_size:
                yield batch
                batch = []
        if batch:
            yield batch
    finally:
        _close_iterator(items)


def _tmx_batches(projection, filepath, source_language=None, target_language=None, domain=None,
                 batch_size=_TMX_BATCH_SIZE, mode=TmxParseMode.FULL):
    _validate_xml_root(filepath, "tmx")
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)

    def factory():
        return _iter_batches(extractor.extract(**projection), batch_size)

    return AsyncExtractionBridge(factory, maxsize=4, batch_size=1)


def import_tmx(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL, *,
               progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
               unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
               placeholder_syntaxes=None):
    return _entry(_tmx_whole, locals(), _TMX_CHECKS)


def stream_tmx(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL, *,
               include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
               runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_stream, locals(), _TMX_CHECKS)


def import_tmx_async(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL,
                     *, include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                     runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_async, locals(), _TMX_CHECKS)


def import_tmx_parallel(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL,
                        options=None, *, progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                        unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                        inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_parallel, locals(), _TMX_CHECKS)


def stream_tmx_parallel(filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL,
                        options=None, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                        unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                        inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_parallel, locals(), _TMX_CHECKS)


def import_tmx_batches_async(filepath, source_language=None, target_language=None, domain=None, *,
                             batch_size=_TMX_BATCH_SIZE, mode=TmxParseMode.FULL, include_tags=False,
                             tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                             runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_tmx_batches, locals(), _TMX_CHECKS)


async def process_tmx_async(filepath, callback, source_language=None, target_language=None, domain=None, *,
                            batch_size=_TMX_BATCH_SIZE, mode=TmxParseMode.FULL, include_tags=False,
                            tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                            runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    arguments = dict(locals())
    del arguments["callback"]
    bridge = import_tmx_batches_async(**arguments)
    # The bridge is closed on every exit: a failing callback or reader, or a cancelled task,
    # must not leave the producer thread and the native reader behind.
    async with bridge:
        async for batch in bridge:
            check_list(batch)
            await callback(batch)


# --- XLIFF ------------------------------------------------------------------------------------

def _xliff_whole(projection, filepath, progress=True):
    _validate_xml_root(filepath, "xliff")
    if not progress:
        document = _materialized(filepath, "xliff", projection)
        if document is not None:
            return document
    extractor = _reader_class("xliff")(filepath)
    try:
        data = _collect_items(extractor.extract(**projection), "Parsing XLIFF", progress, merge_xliff=False)
    finally:
        extractor.close()
    if len(extractor.target_locales) >= 2:
        data = _merge_xliff_identities(data)
    return _build_xliff_structure(extractor, data)


def _xliff_stream(projection, filepath):
    _validate_xml_root(filepath, "xliff")
    extractor = _reader_class("xliff")(filepath)

    def open_document():
        extractor._initialize_from_file()
        return StreamingStructure(items=extractor.extract(**projection), **_xliff_header(extractor))

    return _natively_exported(
        filepath, open_document, extractor.close, input_format="xliff", source_language=None, target_language=None,
        mode="full", copy_if_same=projection["include_tags"] and projection["tag_syntax"] is TagSyntax.NATIVE,
    )


def _xliff_async(projection, filepath):
    _validate_xml_root(filepath, "xliff")
    return _reader_class("xliff")(filepath).extract_async(**projection)


def import_xliff(filepath, *, progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                 unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
    return _entry(_xliff_whole, locals(), _PATH_CHECKS)


def stream_xliff(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                 unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
    return _entry(_xliff_stream, locals(), _PATH_CHECKS)


def import_xliff_async(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                       unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                       inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_xliff_async, locals(), _PATH_CHECKS)


# --- native formats ---------------------------------------------------------------------------


class _OwnedItems:
    """Items that own a reader: closing them closes the items, then releases the reader, also
    when no item was read yet (a generator that never started runs no cleanup of its own)."""

    def __init__(self, items, release):
        self._items = items
        self._release = release

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._items)

    def close(self):
        try:
            _close_iterator(self._items)
        finally:
            self._release()


def _varnu_items(filepath, options):
    from varnu.parsers.varnu.extraction import VarnuExtractor

    extractor = VarnuExtractor(filepath)

    def release():
        reader = extractor._reader
        if reader is not None:
            reader.close()

    try:
        syntax = _native_syntax_for_extensions(extractor.extensions)
    except BaseException:
        release()
        raise
    items = _project(extractor.extract(), syntax, options)
    return extractor, _OwnedItems(items, release)


def _varnu_whole(projection, filepath, progress=True):
    extractor, items = _varnu_items(filepath, projection)
    return _build_varnu_structure(extractor, _collect_items(items, "Parsing Varnu", progress))


def _varnu_stream(projection, filepath):
    extractor, items = _varnu_items(filepath, projection)
    return StreamingStructure(items=items, **_varnu_header(extractor))


def _varnu_async(projection, filepath):
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    return AsyncExtractionBridge.from_batches(lambda: _varnu_batches(filepath, projection))


def _stream_varnu_json(projection, filepath):
    from varnu.io.legacy_json_stream import stream_varnu_json as open_document

    document = open_document(filepath)
    syntax = _native_syntax_for_extensions(document.extensions)
    document.items = _project(iter(document.items), syntax, projection)
    return document


def _varnu_json_whole(projection, filepath, progress=True):
    streaming = _stream_varnu_json(projection, filepath)
    data = _collect_items(streaming.items, "Parsing Varnu JSON", progress)
    return BaseStructure(data=data, **_varnu_header(streaming))


def _varnu_json_async(projection, filepath):
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    return AsyncExtractionBridge(
        lambda: iter(_stream_varnu_json(projection, filepath).items), maxsize=4, batch_size=128
    )


def import_varnu(filepath, *, progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                 unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
    return _entry(_varnu_whole, locals(), _PATH_CHECKS)


def stream_varnu(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                 unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, inline_placeholders=True,
                 placeholder_syntaxes=None):
    return _entry(_varnu_stream, locals(), _PATH_CHECKS)


def import_varnu_async(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                       unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                       inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_varnu_async, locals(), _PATH_CHECKS)


def import_varnu_json(filepath, *, progress=True, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                      unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                      inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_varnu_json_whole, locals(), _PATH_CHECKS)


def stream_varnu_json(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                      unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                      inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_stream_varnu_json, locals(), _PATH_CHECKS)


def import_varnu_json_async(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                            unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                            inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_varnu_json_async, locals(), _PATH_CHECKS)


# --- PO ---------------------------------------------------------------------------------------

_PO_CHECKS = (
    ("filepath", check_str),
    ("source_filepath", check_str),
    ("target_filepaths", check_dict),
    ("source_locale", check_str),
    ("target_locale", check_str_or_none),
)


def _po_mode(mode):
    from varnu.parsers.po.extraction import normalize_po_import_mode

    return normalize_po_import_mode(mode).value


def _po_header(reader):
    return dict(
        source_locale=check_str(reader.source_locale),
        target_locale=check_str_or_none(reader.target_locale),
        target_locales=tuple(check_list(reader.target_locales)),
        export_origin=check_str(reader.export_origin),
        export_timestamp=check_str(reader.export_timestamp),
        source_language=check_str_or_none(reader.source_language),
        target_language=check_str_or_none(reader.target_language),
        target_languages=tuple(check_list(reader.target_languages)),
        extensions=check_dict(reader.extensions),
    )


def _materialize_native_po_with_progress(reader, **options):
    data = {}
    bar = _progress_bar("Parsing PO")
    # Nothing left to project: the reader puts its units straight into the document.
    read_into = None
    if not (options["include_tags"] or options["runtime_placeholders"] or options["inline_placeholders"]):
        read_into = getattr(reader, "read_into", None)
    try:
        try:
            with _collector_paused():
                while read_into is not None:
                    count = check_int(read_into(data, _NATIVE_PO_BATCH_SIZE))
                    if not count:
                        break
                    bar.update(count)
                while read_into is None:
                    batch = check_list(reader.read_batch(_NATIVE_PO_BATCH_SIZE))
                    if not batch:
                        break
                    data.update(checked_item_list(batch, dict(options, native_syntax=TagSyntax.HTML)))
                    bar.update(len(batch))
        finally:
            reader.close()
    finally:
        bar.close()
    return BaseStructure(data=data, **_po_header(reader))


def _po_reader_projection(projection):
    """(options for the native PO reader, projection left to run on its units): the reader
    projects the placeholders of the units it builds where it can, and only tag rendering is
    left; else everything is."""
    fresh = fresh_unit_placeholders(
        projection["runtime_placeholders"], projection["inline_placeholders"], projection["placeholder_syntaxes"]
    )
    if fresh is None:
        return {}, projection
    reading = dict(project_placeholders=True, placeholder_syntaxes=fresh[1]) if fresh[0] else {}
    return reading, dict(projection, runtime_placeholders=False, inline_placeholders=False)


def _po_whole(projection, filepath, source_locale="", target_locale=None, mode="auto", progress=True):
    mode = _po_mode(mode)
    from varnu.parsers import interchange

    reading, projection = _po_reader_projection(projection)
    if not progress:
        document = interchange.try_native_po_materialize(
            filepath, source_locale=source_locale, target_locale=target_locale, mode=mode, **reading
        )
        return _project_materialized(document, native_syntax=TagSyntax.HTML, **projection)
    from varnu._interchange_native import PoReader

    # Every unit is kept, so the reader need not bound the memory its unit ids take.
    reader = PoReader(filepath, source_locale or None, target_locale, mode, whole_document=True, **reading)
    return _materialize_native_po_with_progress(reader, **projection)


def _po_items(filepath, source_locale, target_locale, mode, options):
    from varnu.parsers import interchange

    reader = interchange.open_native_po_reader(filepath, source_locale or None, target_locale, mode)
    items = _project(interchange.iter_native_po_records(reader), TagSyntax.HTML, options)
    return reader, _OwnedItems(items, reader.close)


def _po_stream(projection, filepath, source_locale="", target_locale=None, mode="auto"):
    mode = _po_mode(mode)
    reader, items = _po_items(filepath, source_locale, target_locale, mode, projection)
    return _natively_exported(
        filepath, lambda: StreamingStructure(items=items, **_po_header(reader)), reader.close, input_format="po",
        source_language=source_locale or None, target_language=target_locale, mode=mode, copy_if_same=False,
    )


def _po_async(projection, filepath, source_locale="", target_locale=None, mode="auto"):
    mode = _po_mode(mode)
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    return AsyncExtractionBridge(
        lambda: _po_items(filepath, source_locale, target_locale, mode, projection)[1]
    )


def _po_targets(projection, source_filepath, target_filepaths, source_locale="", progress=True):
    result = _po_whole(projection, source_filepath, source_locale, None, "source", progress)
    locales = []
    for pair in target_filepaths.items():
        locale, path = pair
        if not isinstance(locale, str) or not isinstance(path, str):
            raise type_error("tuple[str, str]", pair)
        translated = _po_whole(projection, path, result.source_locale, locale, "gettext", progress)
        locales.append(locale)
        for unit_id, unit in translated.data.items():
            check_str(unit_id)
            _check_data(unit)
            stored = result.data.get(unit_id)
            if stored is None:
                stored = result.data[unit_id] = Data(source=unit.source)
            stored.targets[locale] = target_unit_as_target(unit)
    result.target_locale = None
    result.target_locales = tuple(locales)
    result.target_language = None
    result.target_languages = tuple(base_language(locale) for locale in locales)
    return result


def import_po(filepath, source_locale="", target_locale=None, *, mode="auto", progress=True, include_tags=False,
              tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
              inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_po_whole, locals(), _PO_CHECKS)


def stream_po(filepath, source_locale="", target_locale=None, *, mode="auto", include_tags=False,
              tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
              inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_po_stream, locals(), _PO_CHECKS)


def import_po_async(filepath, source_locale="", target_locale=None, *, mode="auto", include_tags=False,
                    tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                    runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_po_async, locals(), _PO_CHECKS)


def import_po_targets(source_filepath, target_filepaths, source_locale="", *, progress=True, include_tags=False,
                      tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                      runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(_po_targets, locals(), _PO_CHECKS)


# --- tabular ----------------------------------------------------------------------------------


def _tabular_options(**table):
    # The option builder checks every value; a list of target columns is refused here by name.
    target_columns = table["target_columns"]
    if target_columns is not None and not isinstance(target_columns, dict):
        raise type_error("dict or None", target_columns)
    from varnu.tabular import build_import_options

    return build_import_options(**table)


_TABULAR = {
    "csv": ("Parsing CSV", "_build_csv_structure", "_build_csv_structure_for_target"),
    "xlsx": ("Parsing XLSX", "_build_xlsx_structure", "_build_xlsx_structure_for_target"),
}


def _table(
    header_mode="auto",
    include_header_as_data=False,
    source_column="auto",
    target_column="auto",
    target_columns=None,
    id_column="auto",
    status_column="auto",
    comment_column="auto",
    sheet_name="",
    sheet_index=0,
    preserve_extra_columns=True,
    strict_language_headers=True,
):
    return _tabular_options(**locals())


def _tabular_call(kind, road, filepath, source_locale, target_locale, progress, options):
    """One tabular road; ``options`` holds the caller's tabular and projection keywords (an
    unknown keyword, or a sheet option given to a CSV import, is a type error)."""
    check_str(filepath)
    check_str(source_locale)
    check_str_or_none(target_locale)
    check_bool(progress)
    projection = _taken_projection(options)
    return _tabular_road(kind, road, projection, filepath, source_locale, target_locale, progress, options)


def _tabular_road(kind, road, projection, filepath, source_locale, target_locale, progress, options):
    """`_tabular_call` below its checks; ``options`` holds the tabular keywords only."""
    if kind == "csv":
        for name in ("sheet_name", "sheet_index"):
            if name in options:
                raise TypeError("CSV imports take no keyword argument %r" % name)
    if road == "targets" and "target_column" in options:
        raise TypeError("per-target imports take no keyword argument 'target_column'")
    table = _table(**options)
    desc, build_name, target_build_name = _TABULAR[kind]
    extractor = _reader_class(kind)(filepath, source_locale, target_locale, table)
    if road == "whole":
        return _whole_road(extractor, globals()[build_name], desc, progress, projection)
    if road == "stream":
        return _primed_road(extractor, globals()[build_name], projection)
    if road == "async":
        return extractor.extract_async(**projection)
    grouped = _collect_target_rows(extractor.extract_target_rows(), desc, progress)
    build = globals()[target_build_name]
    documents = {}
    for locale in extractor.target_locales:
        data = _project_data_dict(grouped.get(locale, {}), TagSyntax.HTML, projection)
        documents[locale] = build(extractor, locale, data)
    return documents


def _collect_target_rows(rows, desc, progress):
    check_str(desc)
    check_bool(progress)
    result = {}
    iterator = iter(rows)
    bar = _progress_bar(desc) if progress else None
    pending = 0
    try:
        with _collector_paused():
            for row in iterator:
                check_dict(row)
                for locale, item in row.items():
                    check_str(locale)
                    unit_id, data = _check_item(item)
                    units = result.setdefault(locale, {})
                    if unit_id in units:
                        _store_repeated(units, unit_id, data)
                    else:
                        units[unit_id] = data
                if bar is not None:
                    pending += 1
                    if pending == _BAR_STEP:
                        bar.update(pending)
                        pending = 0
    finally:
        try:
            _close_bar(bar, pending)
        finally:
            _close_iterator(iterator)
    return result


def import_csv(filepath, source_locale="", target_locale=None, *, progress=True, **options):
    return _tabular_call("csv", "whole", filepath, source_locale, target_locale, progress, options)


def stream_csv(filepath, source_locale="", target_locale=None, **options):
    return _tabular_call("csv", "stream", filepath, source_locale, target_locale, False, options)


def import_csv_async(filepath, source_locale="", target_locale=None, **options):
    return _tabular_call("csv", "async", filepath, source_locale, target_locale, False, options)


def import_csv_targets(filepath, source_locale="", *, progress=True, **options):
    return _tabular_call("csv", "targets", filepath, source_locale, None, progress, options)


def import_xlsx(filepath, source_locale="", target_locale=None, *, progress=True, **options):
    return _tabular_call("xlsx", "whole", filepath, source_locale, target_locale, progress, options)


def stream_xlsx(filepath, source_locale="", target_locale=None, **options):
    return _tabular_call("xlsx", "stream", filepath, source_locale, target_locale, False, options)


def import_xlsx_async(filepath, source_locale="", target_locale=None, **options):
    return _tabular_call("xlsx", "async", filepath, source_locale, target_locale, False, options)


def import_xlsx_targets(filepath, source_locale="", *, progress=True, **options):
    return _tabular_call("xlsx", "targets", filepath, source_locale, None, progress, options)


# --- HTML, JSON i18n, IDML --------------------------------------------------------------------

_DOCUMENT_READERS = {
    "html": ("Parsing HTML", "_build_html_structure"),
    "json_i18n": ("Parsing JSON", "_build_json_i18n_structure"),
    "idml": ("Parsing IDML", "_build_idml_structure"),
}


def _document_road(kind, road, arguments, progress, projection):
    desc, build_name = _DOCUMENT_READERS[kind]
    build = globals()[build_name]
    extractor = _reader_class(kind)(*arguments)
    if road == "whole":
        return _whole_road(extractor, build, desc, progress, projection)
    if road == "stream":
        return _primed_road(extractor, build, projection)
    return extractor.extract_async(**projection)


def _document_entry(kind, road, filepath, source_locale, target_locale, extra, progress, projection):
    check_str(filepath)
    check_str(source_locale)
    check_str_or_none(target_locale)
    check_bool(progress)
    unknown = dict(projection)
    projection = _taken_projection(unknown)
    if unknown:
        raise TypeError("unexpected keyword argument %r" % next(iter(unknown)))
    return _document_road(kind, road, (filepath, source_locale, target_locale, *extra), progress, projection)


def _page_entry(kind, road):
    """An HTML or IDML entry point; only the whole road takes ``progress``."""
    if road == "whole":
        def entry(filepath, source_locale="", target_locale=None, *, progress=True, **projection):
            return _document_entry(kind, road, filepath, source_locale, target_locale, (), progress, projection)
    else:
        def entry(filepath, source_locale="", target_locale=None, **projection):
            return _document_entry(kind, road, filepath, source_locale, target_locale, (), False, projection)
    return entry


def _json_i18n_entry(road):
    if road == "whole":
        def entry(filepath, source_locale="", target_locale=None, target_filepath=None, target_filepaths=None,
                  *, progress=True, **projection):
            check_str_or_none(target_filepath)
            return _document_entry("json_i18n", road, filepath, source_locale, target_locale,
                                   (target_filepath, target_filepaths), progress, projection)
    else:
        def entry(filepath, source_locale="", target_locale=None, target_filepath=None, target_filepaths=None,
                  **projection):
            check_str_or_none(target_filepath)
            return _document_entry("json_i18n", road, filepath, source_locale, target_locale,
                                   (target_filepath, target_filepaths), False, projection)
    return entry


def _named(name, entry):
    entry.__name__ = entry.__qualname__ = name
    return entry


import_html = _named("import_html", _page_entry("html", "whole"))
stream_html = _named("stream_html", _page_entry("html", "stream"))
import_html_async = _named("import_html_async", _page_entry("html", "async"))
import_idml = _named("import_idml", _page_entry("idml", "whole"))
stream_idml = _named("stream_idml", _page_entry("idml", "stream"))
import_idml_async = _named("import_idml_async", _page_entry("idml", "async"))
import_json_i18n = _named("import_json_i18n", _json_i18n_entry("whole"))
stream_json_i18n = _named("stream_json_i18n", _json_i18n_entry("stream"))
import_json_i18n_async = _named("import_json_i18n_async", _json_i18n_entry("async"))


# --- Office forwarders ------------------------------------------------------------------------


def _check_office(source_locale, target_locale, options, flags, tag_syntax, unsupported_tags):
    check_str(source_locale)
    check_str_or_none(target_locale)
    if options is not None:
        _office_function("import_docx")
        from varnu.office.options import OfficeImportOptions

        check_instance_or_none(options, OfficeImportOptions, "%s or None" % qualified_name(OfficeImportOptions))
    for flag in flags:
        check_bool(flag)
    check_exact(tag_syntax, TagSyntax)
    check_exact(unsupported_tags, UnsupportedTagPolicy)


def _office_function(name):
    import importlib

    try:
        module = importlib.import_module("varnu.office")
    except ModuleNotFoundError as error:
        if error.name != "varnu.office":
            raise
        raise NotImplementedError("Office files cannot be imported yet: no Office backend") from None
    return getattr(module, name)


def _office_entry(name, has_progress, default_progress):
    def entry(filepath, source_locale="", target_locale=None, *, options=None, progress=default_progress,
              include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
              runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
        _check_office(source_locale, target_locale, options,
                      (progress, include_tags, runtime_placeholders, inline_placeholders),
                      tag_syntax, unsupported_tags)
        extra = {"progress": progress} if has_progress else {}
        return _office_function(name)(
            filepath, source_locale, target_locale, options=options, **extra, include_tags=include_tags,
            tag_syntax=tag_syntax, unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes,
        )

    return _named(name, entry)


import_docx = _office_entry("import_docx", True, True)
stream_docx = _office_entry("stream_docx", True, False)
import_docx_async = _office_entry("import_docx_async", False, False)
import_pptx = _office_entry("import_pptx", True, True)
stream_pptx = _office_entry("stream_pptx", True, False)
import_pptx_async = _office_entry("import_pptx_async", False, False)


# --- dispatch ---------------------------------------------------------------------------------

_DISPATCH = (
    (VarnuInputFormat.VARNU, "varnu"),
    (VarnuInputFormat.VARNU_JSON, "varnu_json"),
    (VarnuInputFormat.TMX, "tmx"),
    (VarnuInputFormat.XLIFF, "xliff"),
    (VarnuInputFormat.CSV, "csv"),
    (VarnuInputFormat.XLSX, "xlsx"),
    (VarnuInputFormat.DOCX, "docx"),
    (VarnuInputFormat.PPTX, "pptx"),
    (VarnuInputFormat.HTML, "html"),
    (VarnuInputFormat.PO, "po"),
    (VarnuInputFormat.JSON_I18N, "json_i18n"),
    (VarnuInputFormat.IDML, "idml"),
)


def _dispatch(pattern, projection, filepath):
    detected = detect_format(filepath)
    for member, name in _DISPATCH:
        if detected is member:
            return globals()[pattern % name](filepath, **projection)
    raise ValueError("Unsupported input format: " + filepath)


def _tabular_unchecked(kind, road, progress):
    def run(projection, filepath, source_locale="", target_locale=None, *, progress=progress, **table):
        return _tabular_road(kind, road, projection, filepath, source_locale, target_locale, progress, table)
    return run


def _document_unchecked(kind, road, progress):
    def run(projection, filepath, source_locale="", target_locale=None, *extra, progress=progress):
        return _document_road(kind, road, (filepath, source_locale, target_locale, *extra), progress, projection)
    return run


def _office_unchecked(name):
    # The Office backend's entry point checks what it is given, as it does for every caller.
    def run(projection, *arguments, **keywords):
        return _office_function(name)(*arguments, **keywords, **projection)
    return run


# The road below each entry point: it takes the checked projection keywords first, then the
# entry point's other arguments, unchecked. A public face that has checked its arguments calls
# the road rather than the entry point, so nothing is checked twice.
_ROADS = {
    "import_file": functools.partial(_dispatch, "import_%s"),
    "stream_file": functools.partial(_dispatch, "stream_%s"),
    "import_file_async": functools.partial(_dispatch, "import_%s_async"),
    "import_tmx": _tmx_whole,
    "stream_tmx": _tmx_stream,
    "import_tmx_async": _tmx_async,
    "import_tmx_parallel": functools.partial(_tmx_parallel, progress=True),
    "stream_tmx_parallel": _tmx_parallel,
    "import_tmx_batches_async": _tmx_batches,
    "import_xliff": _xliff_whole,
    "stream_xliff": _xliff_stream,
    "import_xliff_async": _xliff_async,
    "import_varnu": _varnu_whole,
    "stream_varnu": _varnu_stream,
    "import_varnu_async": _varnu_async,
    "import_varnu_json": _varnu_json_whole,
    "stream_varnu_json": _stream_varnu_json,
    "import_varnu_json_async": _varnu_json_async,
    "import_po": _po_whole,
    "stream_po": _po_stream,
    "import_po_async": _po_async,
    "import_po_targets": _po_targets,
}
for _kind in ("csv", "xlsx"):
    _ROADS["import_" + _kind] = _tabular_unchecked(_kind, "whole", True)
    _ROADS["stream_" + _kind] = _tabular_unchecked(_kind, "stream", False)
    _ROADS["import_%s_async" % _kind] = _tabular_unchecked(_kind, "async", False)
    _ROADS["import_%s_targets" % _kind] = _tabular_unchecked(_kind, "targets", True)
for _kind in ("html", "idml", "json_i18n"):
    _ROADS["import_" + _kind] = _document_unchecked(_kind, "whole", True)
    _ROADS["stream_" + _kind] = _document_unchecked(_kind, "stream", False)
    _ROADS["import_%s_async" % _kind] = _document_unchecked(_kind, "async", False)
for _kind in ("docx", "pptx"):
    for _name in ("import_%s", "stream_%s", "import_%s_async"):
        _ROADS[_name % _kind] = _office_unchecked(_name % _kind)
del _kind, _name


def road(name):
    """The unchecked road below the entry point ``name`` (see `_ROADS`), for the public read
    modules, which check their arguments themselves."""
    return _ROADS[name]


def import_file(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(functools.partial(_dispatch, "import_%s"), locals(), _PATH_CHECKS)


def stream_file(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(functools.partial(_dispatch, "stream_%s"), locals(), _PATH_CHECKS)


def import_file_async(filepath, *, include_tags=False, tag_syntax=TagSyntax.NATIVE,
                      unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                      inline_placeholders=True, placeholder_syntaxes=None):
    return _entry(functools.partial(_dispatch, "import_%s_async"), locals(), _PATH_CHECKS)
