"""The shared vocabulary of bilingual and multilingual tables (CSV files and XLSX worksheets).

Options and column selectors as callers write them, locale codes read from header cells and file
names, the layout resolver that decides what each column of a table means, the rule that turns one
row into one unit (with its key, which the regeneration writer computes the same way), and the
column names and records of table exports.
"""

import re
import threading
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Mapping, Optional

from varnu import _native
from varnu._typecheck import (
    check_bool,
    check_exact,
    check_int,
    check_str,
    check_str_or_none,
    qualified_name,
    type_error,
)
from varnu.compat import StrEnum
from varnu._locales import resolve_locale
from varnu.data._target_rules import base_language
from varnu.data.lang_codes import Language
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData, TranslationStatus

__all__ = [
    "HeaderMode",
    "ColumnSelectorMode",
    "ExportHeaderStyle",
    "ColumnSelector",
    "TabularImportOptions",
    "TabularExportOptions",
    "ResolvedTabularLayout",
    "column_reference_to_index",
    "selector_from_user",
    "build_import_options",
    "build_export_options",
    "normalize_language_header",
    "parse_base_lang",
    "infer_locales_from_filename",
    "resolve_tabular_layout",
    "make_tabular_data",
    "tabular_unit_key",
    "parse_status",
    "ensure_single_target",
    "iter_items",
    "export_fieldnames",
    "export_record",
]


# ---------------------------------------------------------------------------------------------
# Options and column selectors


class HeaderMode(StrEnum):
    AUTO = "auto"
    PRESENT = "present"
    ABSENT = "absent"


class ColumnSelectorMode(StrEnum):
    AUTO = "auto"
    NAME = "name"
    INDEX = "index"
    ABSENT = "absent"


class ExportHeaderStyle(StrEnum):
    GENERIC = "generic"
    LOCALE = "locale"


_COLUMN_LETTER_RE = re.compile(r"^[A-Za-z]+$")
_ABSENT_KEYWORDS = frozenset(("absent", "false", "none", "off"))


def _checked_fields(instance, checks):
    for name, check in checks:
        check(getattr(instance, name))


def _exact(cls):
    return lambda value: check_exact(value, cls)


def _instance(cls):
    expected = qualified_name(cls)

    def check(value):
        if not isinstance(value, cls):
            raise type_error(expected, value)

    return check


def _check_tuple(value):
    if type(value) is not tuple:
        raise type_error("tuple", value)


def _check_mapping(value):
    if not isinstance(value, Mapping):
        raise type_error("dict", value)


@dataclass(frozen=True, slots=True)
class ColumnSelector:
    """Which column plays a role: found automatically, by header name, by index, or none."""

    mode: ColumnSelectorMode = ColumnSelectorMode.AUTO
    name: str = ""
    index: int = -1

    def __post_init__(self):
        _checked_fields(self, (("mode", _exact(ColumnSelectorMode)), ("name", check_str), ("index", _check_int_not_bool)))

    @classmethod
    def auto(cls):
        return cls()

    @classmethod
    def name_selector(cls, name):
        return cls(mode=ColumnSelectorMode.NAME, name=check_str(name))

    @classmethod
    def index_selector(cls, index):
        return cls(mode=ColumnSelectorMode.INDEX, index=_check_int_not_bool(index))

    @classmethod
    def absent(cls):
        return cls(mode=ColumnSelectorMode.ABSENT)


def _check_int_not_bool(value):
    if type(value) is bool:
        raise type_error("int", value)
    return check_int(value)


_SELECTOR = _instance(ColumnSelector)


@dataclass(frozen=True, slots=True)
class TabularImportOptions:
    """How a table is read: header detection, the column of each role, the sheet."""

    header_mode: HeaderMode = HeaderMode.AUTO
    include_header_as_data: bool = False
    source_column: ColumnSelector = field(default_factory=ColumnSelector)
    target_columns: dict = field(default_factory=dict)
    id_column: ColumnSelector = field(default_factory=ColumnSelector)
    status_column: ColumnSelector = field(default_factory=ColumnSelector)
    comment_column: ColumnSelector = field(default_factory=ColumnSelector)
    sheet_name: str = ""
    sheet_index: int = 0
    preserve_extra_columns: bool = True
    strict_language_headers: bool = True

    def __post_init__(self):
        _checked_fields(
            self,
            (
                ("header_mode", _exact(HeaderMode)),
                ("include_header_as_data", check_bool),
                ("source_column", _SELECTOR),
                ("target_columns", _check_mapping),
                ("id_column", _SELECTOR),
                ("status_column", _SELECTOR),
                ("comment_column", _SELECTOR),
                ("sheet_name", check_str),
                ("sheet_index", check_int),
                ("preserve_extra_columns", check_bool),
                ("strict_language_headers", check_bool),
            ),
        )


@dataclass(frozen=True, slots=True)
class TabularExportOptions:
    """How a table is written: column naming, the header row, which columns."""

    header_style: ExportHeaderStyle = ExportHeaderStyle.GENERIC
    write_header: bool = True
    source_column_name: str = ""
    target_column_name: str = ""
    include_id: bool = True
    include_status: bool = True
    include_comment: bool = True
    include_target: bool = True
    column_order: tuple = ()

    def __post_init__(self):
        _checked_fields(
            self,
            (
                ("header_style", _exact(ExportHeaderStyle)),
                ("write_header", check_bool),
                ("source_column_name", check_str),
                ("target_column_name", check_str),
                ("include_id", check_bool),
                ("include_status", check_bool),
                ("include_comment", check_bool),
                ("include_target", check_bool),
                ("column_order", _check_tuple),
            ),
        )


def _looks_like_column_reference(value):
    check_str(value)
    text = value.strip()
    if not _COLUMN_LETTER_RE.fullmatch(text):
        return False
    if len(text) == 1:
        return True
    return len(text) <= 3 and text.isupper()


def column_reference_to_index(value):
    """The zero-based column of a spreadsheet column reference (A is 0, AB is 27)."""
    check_str(value)
    letters = value.strip().upper()
    if not _looks_like_column_reference(letters):
        raise ValueError(
            "Column reference " + repr(value) + " must use spreadsheet letters such as A or AB"
        )
    return _native.xlsx_column_number(letters) - 1


def selector_from_user(value, *, allow_absent=True):
    """The selector a user means by ``value``: auto, absent, column letters or a header name."""
    check_str(value)
    check_bool(allow_absent)
    text = value.strip()
    key = text.lower()
    if not text or key == "auto":
        return ColumnSelector.auto()
    if allow_absent and key in _ABSENT_KEYWORDS:
        return ColumnSelector.absent()
    if _looks_like_column_reference(text):
        return ColumnSelector.index_selector(column_reference_to_index(text))
    return ColumnSelector.name_selector(text)


def _target_selectors_from_user(target_column, target_columns):
    check_str(target_column)
    if target_columns is not None and not isinstance(target_columns, Mapping):
        raise type_error("dict or None", target_columns)
    if target_columns:
        selectors = {}
        for pair in target_columns.items():
            key, value = pair
            if type(key) is not str or type(value) is not str:
                raise type_error("tuple[str, str]", pair)
            if _looks_like_column_reference(key):
                selectors[value] = selector_from_user(key, allow_absent=False)
            else:
                selectors[key] = selector_from_user(value, allow_absent=False)
        return selectors
    if target_column.strip().lower() == "auto":
        return {}
    return {"": selector_from_user(target_column, allow_absent=False)}


def build_import_options(
    *,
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
    """The checked import options for the keyword options of a table reader."""
    check_str(header_mode)
    for value in (source_column, target_column, id_column, status_column, comment_column, sheet_name):
        check_str(value)
    check_bool(include_header_as_data)
    check_bool(preserve_extra_columns)
    check_bool(strict_language_headers)
    check_int(sheet_index)
    mode = HeaderMode(header_mode)
    source = selector_from_user(source_column, allow_absent=False)
    targets = _target_selectors_from_user(target_column, target_columns)
    return TabularImportOptions(
        header_mode=mode,
        include_header_as_data=include_header_as_data,
        source_column=source,
        target_columns=targets,
        id_column=selector_from_user(id_column, allow_absent=True),
        status_column=selector_from_user(status_column, allow_absent=True),
        comment_column=selector_from_user(comment_column, allow_absent=True),
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
    )


def build_export_options(
    *,
    header_style="generic",
    write_header=True,
    source_column_name="",
    target_column_name="",
    include_id=True,
    include_status=True,
    include_comment=True,
    include_target=True,
    column_order=(),
):
    """The checked export options for the keyword options of a table writer."""
    check_str(header_style)
    check_str(source_column_name)
    check_str(target_column_name)
    for flag in (write_header, include_id, include_status, include_comment, include_target):
        check_bool(flag)
    style = ExportHeaderStyle(header_style)
    return TabularExportOptions(
        header_style=style,
        write_header=write_header,
        source_column_name=source_column_name,
        target_column_name=target_column_name,
        include_id=include_id,
        include_status=include_status,
        include_comment=include_comment,
        include_target=include_target,
        column_order=tuple(column_order),
    )


# ---------------------------------------------------------------------------------------------
# Language headers and file-name locales

# The language codes of the language enumeration (member names such as "is_" stand for the
# code "is"), as plain data the readers hand to their engines too.
LANGUAGE_CODES = tuple(name.rstrip("_") for name in Language.__members__)
# The canonical-tag rule over them: a language of two or three letters known to the
# enumeration, then subtags of two to eight letters or digits, each cased by its shape.
LANGUAGE_TAGS = _native.LanguageTags(LANGUAGE_CODES)


def normalize_language_header(value):
    """The canonical locale tag of ``value`` ("en_us" gives "en-US"), or "" when it is none."""
    check_str(value)
    return LANGUAGE_TAGS.normalize(value)


def parse_base_lang(locale):
    """The base language of a locale tag: its first part, lower-cased."""
    return base_language(locale)


def _filename_locale_pair(source, target):
    check_str(source)
    check_str(target)
    source_tag = normalize_language_header(source)
    target_tag = normalize_language_header(target)
    if source_tag and target_tag:
        return source_tag, target_tag
    return "", None


def infer_locales_from_filename(filepath):
    """(source locale, target locale) named by a file name such as en-de.csv, or ('', None)."""
    check_str(filepath)
    name = filepath.rpartition("/")[2]
    stem = name.rpartition(".")[0] if "." in name else name
    for separator in ("-", "_"):
        if separator not in stem:
            continue
        parts = stem.split(separator)
        if len(parts) == 2:
            return _filename_locale_pair(parts[0], parts[1])
        if len(parts) == 4:
            return _filename_locale_pair(separator.join(parts[:2]), separator.join(parts[2:]))
    return "", None


# ---------------------------------------------------------------------------------------------
# Layout resolver


@dataclass(frozen=True, slots=True)
class ResolvedTabularLayout:
    """What each column of one table means, and the locales the document gets."""

    has_header: bool
    include_header_as_data: bool
    source_column: int
    target_columns: dict
    id_column: int
    status_column: int
    comment_column: int
    extra_columns: dict
    source_locale: str
    target_locale: Optional[str]
    target_locales: tuple
    source_language: Optional[str]
    target_language: Optional[str]
    target_languages: tuple


# The fixed columns of a table, read and written; a locale spelt like one ("id" is Indonesian)
# never names a column of its own.
_FIXED_COLUMNS = ("id", "source", "target", "status", "comment")
_METADATA_ALIASES = {name: name for name in _FIXED_COLUMNS}


def _canonical_locale(locale):
    return normalize_language_header(locale) or locale


def _normalize_header_cells(raw_header_cells):
    cells = []
    for cell in raw_header_cells:
        cells.append(check_str(cell).strip())
    if cells:
        cells[0] = cells[0].lstrip("\ufeff")
    return cells


def _metadata_columns(header_cells):
    columns = {}
    for index, cell in enumerate(header_cells):
        role = _METADATA_ALIASES.get(cell.strip().lower())
        if role is not None and role not in columns:
            columns[role] = index
    return columns


def _language_columns(header_cells, metadata_columns, strict):
    taken = set(metadata_columns.values())
    columns = {}
    for index, cell in enumerate(header_cells):
        if index in taken:
            continue
        tag = normalize_language_header(cell)
        if not tag:
            continue
        if tag in columns and strict:
            raise ValueError("Duplicate language header " + repr(tag) + " is ambiguous")
        columns[tag] = index
    return columns


def _has_header(mode, metadata_columns, language_columns):
    if mode is HeaderMode.PRESENT:
        return True
    if mode is HeaderMode.ABSENT:
        return False
    return bool(metadata_columns or language_columns)


def _resolve_selector(selector, has_header, header_cells, width, role, format_label):
    mode = selector.mode
    if mode is ColumnSelectorMode.INDEX:
        if 0 <= selector.index < width:
            return selector.index
        raise ValueError(
            "%s column index %d is outside the %s row width" % (role.capitalize(), selector.index, format_label)
        )
    if mode is ColumnSelectorMode.NAME:
        if not has_header:
            raise ValueError(
                role.capitalize() + " column selector " + repr(selector.name) + " requires a header row"
            )
        wanted = selector.name.strip().lower()
        for index, cell in enumerate(header_cells):
            if cell.strip().lower() == wanted:
                return index
        raise ValueError(role.capitalize() + " column selector " + repr(selector.name) + " does not resolve")
    return -1


def _match_locale(locale, language_columns, label):
    if not locale:
        return -1
    tag = resolve_locale(_canonical_locale(locale), language_columns, "the %s header row" % label.upper())
    return -1 if tag is None else language_columns[tag]


def _resolve_source_column(options, has_header, header_cells, width, metadata, languages, source_locale, label):
    column = _resolve_selector(options.source_column, has_header, header_cells, width, "source", label)
    if column >= 0:
        return column
    if not has_header:
        return 0
    column = _match_locale(source_locale, languages, label)
    if column >= 0:
        return column
    if "source" in metadata:
        return metadata["source"]
    if languages:
        return next(iter(languages.values()))
    taken = set(metadata.values())
    for index in range(width):
        if index not in taken:
            return index
    return 0


def _resolve_target_columns(options, has_header, header_cells, width, metadata, languages, source_column, target_locale, label):
    columns = {}
    if options.target_columns:
        for locale, selector in options.target_columns.items():
            check_str(locale)
            _SELECTOR(selector)
            key_locale = target_locale if (not locale and target_locale is not None) else locale
            column = _resolve_selector(selector, has_header, header_cells, width, "target", label)
            if column < 0:
                raise ValueError("Target column selector for " + repr(key_locale) + " does not resolve")
            columns[_canonical_locale(key_locale)] = column
        return columns
    if not has_header:
        return columns
    if target_locale is not None:
        column = _match_locale(target_locale, languages, label)
        if column < 0:
            column = metadata.get("target", -1)
        if column >= 0:
            columns[_canonical_locale(target_locale)] = column
        return columns
    if "target" in metadata:
        columns[""] = metadata["target"]
        return columns
    for tag, index in languages.items():
        if index != source_column:
            columns[tag] = index
    return columns


def _resolve_source_locale(source_column, languages, source_locale):
    for tag, index in languages.items():
        if index == source_column:
            return tag
    return _canonical_locale(source_locale) if source_locale else ""


def _resolve_target_locale(target_columns, target_locale):
    if target_locale is not None:
        return _canonical_locale(target_locale)
    if len(target_columns) == 1:
        key = next(iter(target_columns))
        return key or None
    return None


def _resolve_target_locales(target_columns, target_locale):
    if target_locale is not None:
        return (_canonical_locale(target_locale),)
    return tuple(key for key in target_columns if key)


def _resolve_optional_column(selector, has_header, header_cells, width, metadata, role, label):
    if selector.mode is ColumnSelectorMode.AUTO:
        return metadata.get(role, -1) if has_header else -1
    return _resolve_selector(selector, has_header, header_cells, width, role, label)


def _extra_columns(has_header, preserve, header_cells, width, used):
    extras = {}
    if not (has_header and preserve):
        return extras
    for index in range(width):
        if index in used:
            continue
        name = header_cells[index] if index < len(header_cells) and header_cells[index] else "column_%d" % index
        extras[name] = index
    return extras


def resolve_tabular_layout(raw_header_cells, row_width, options, source_locale, target_locale, format_label):
    """The layout of a table, from its first row, the options and the requested locales."""
    _check_int_not_bool(row_width)
    _instance(TabularImportOptions)(options)
    check_str(source_locale)
    check_str_or_none(target_locale)
    check_str(format_label)
    header_cells = _normalize_header_cells(raw_header_cells)
    metadata = _metadata_columns(header_cells)
    languages = _language_columns(header_cells, metadata, options.strict_language_headers)
    has_header = _has_header(options.header_mode, metadata, languages)
    if options.header_mode is HeaderMode.PRESENT and not header_cells:
        raise ValueError(format_label.upper() + " header row is required but file is empty")
    width = max(row_width, len(header_cells), 1)
    source_column = _resolve_source_column(
        options, has_header, header_cells, width, metadata, languages, source_locale, format_label
    )
    target_columns = _resolve_target_columns(
        options, has_header, header_cells, width, metadata, languages, source_column, target_locale, format_label
    )
    resolved_source = _resolve_source_locale(source_column, languages, source_locale)
    resolved_target = _resolve_target_locale(target_columns, target_locale)
    resolved_targets = _resolve_target_locales(target_columns, target_locale)
    optional = [
        _resolve_optional_column(selector, has_header, header_cells, width, metadata, role, format_label)
        for selector, role in (
            (options.id_column, "id"),
            (options.status_column, "status"),
            (options.comment_column, "comment"),
        )
    ]
    used = {source_column, *optional, *target_columns.values()}
    extras = _extra_columns(has_header, options.preserve_extra_columns, header_cells, width, used)
    return ResolvedTabularLayout(
        has_header=has_header,
        include_header_as_data=options.include_header_as_data,
        source_column=source_column,
        target_columns=target_columns,
        id_column=optional[0],
        status_column=optional[1],
        comment_column=optional[2],
        extra_columns=extras,
        source_locale=resolved_source,
        target_locale=resolved_target,
        target_locales=resolved_targets,
        source_language=parse_base_lang(resolved_source) if resolved_source else None,
        target_language=parse_base_lang(resolved_target) if resolved_target else None,
        target_languages=tuple(parse_base_lang(locale) for locale in resolved_targets),
    )


# ---------------------------------------------------------------------------------------------
# Rows and statuses

_STATUS_BY_VALUE = {status.value: status for status in TranslationStatus}
_UNKNOWN = TranslationStatus.UNKNOWN
_STATUS_CACHE_SIZE = 64
_status_cache = OrderedDict()
_status_cache_lock = threading.Lock()


def _parse_status_cached(value):
    with _status_cache_lock:
        status = _status_cache.get(value)
        if status is not None:
            _status_cache.move_to_end(value)
            return status
    status = _STATUS_BY_VALUE.get(value.strip().lower(), _UNKNOWN)
    with _status_cache_lock:
        _status_cache[value] = status
        _status_cache.move_to_end(value)
        while len(_status_cache) > _STATUS_CACHE_SIZE:
            _status_cache.popitem(last=False)
    return status


def parse_status(value):
    """The status a status cell names ('Translated ' gives TRANSLATED); UNKNOWN otherwise."""
    check_str(value)
    if not value:
        return _UNKNOWN
    return _parse_status_cached(value)


def ensure_single_target(layout, requested_target):
    """The target locale of a whole-document read: the layout's own."""
    _instance(ResolvedTabularLayout)(layout)
    check_str_or_none(requested_target)
    return layout.target_locale


def _cell(row, index):
    if 0 <= index < len(row):
        return check_str(row[index])
    return ""


def tabular_unit_key(id_cell, row_index, format_label):
    """The key of a table row: its id cell, or the format label, a colon and the data-row number
    ('csv:0', 'xlsx:12'). The same native rule keys the units of `make_tabular_data`."""
    check_str(id_cell)
    _check_int_not_bool(row_index)
    check_str(format_label)
    return _native.tabular_unit_key(id_cell, row_index, format_label)


def _row_plan(layout, format_label, target_locale, projection=None):
    """The row rule of one layout, label and target: ``build_one(row, row_index)`` gives
    (unit key, Data), ``build(rows, first_index)`` a list of them. The readers make it once per
    pass, `make_tabular_data` once per call.

    A row gives: the key (its id cell, else the label, a colon and the row number); the source
    cell; the status cell parsed; per-locale targets when no target locale is given (a column
    headed only "target" has no locale: its text becomes the unit's own target), else the
    target locale's cell as the unit's target; the trimmed comment; the non-empty extra cells.
    The rule runs natively (`varnu._native.TabularRowPlan`). With ``projection`` (the dialect
    values of a reader that projects its units' placeholders as it builds them, in a 1-tuple) and
    no per-locale targets, each unit comes with its placeholders projected, and a build stops at
    a row that cannot be: ``failure()`` then gives the message."""
    if type(layout) is not ResolvedTabularLayout:
        _instance(ResolvedTabularLayout)(layout)
    check_str(format_label)
    check_str_or_none(target_locale)
    if target_locale is None:
        per_locale = tuple((locale, column) for locale, column in layout.target_columns.items() if locale)
        target_column = layout.target_columns.get("", -1)
    else:
        per_locale = ()
        target_column = layout.target_columns.get(target_locale, -1)
    return _native.TabularRowPlan(
        format_label,
        layout.id_column,
        layout.source_column,
        layout.status_column,
        layout.comment_column,
        list(per_locale),
        target_column,
        list(layout.extra_columns.items()),
        _parse_status_cached,
        projection,
    )


def make_tabular_data(row, row_index, layout, format_label, target_locale):
    """One data row as (unit key, Data), read as the layout says."""
    _check_int_not_bool(row_index)
    return _row_plan(layout, format_label, target_locale).build_one(row, row_index)


# ---------------------------------------------------------------------------------------------
# Export column names and records

_DOCUMENT_EXPECTED = "varnu.data.structure.BaseStructure or varnu.data.structure.StreamingStructure"


def _check_document(document):
    if not isinstance(document, (BaseStructure, StreamingStructure)):
        raise type_error(_DOCUMENT_EXPECTED, document)


_EXPORT_OPTIONS = _instance(TabularExportOptions)


def iter_items(document):
    """The units of a document as (unit id, Data) pairs; a streaming document's single pass."""
    _check_document(document)
    if isinstance(document, BaseStructure):
        return document.data.items()
    return document.items


def _document_target_locales(document):
    _check_document(document)
    if document.target_locales:
        return tuple(document.target_locales)
    if document.target_locale is None:
        return ()
    return (document.target_locale,)


def _document_has_target(document):
    """Whether a table export of ``document`` gets target columns: its header names a target,
    or (for a whole document, whose units can be looked at without consuming them) one of its
    units carries a translation. A header without a target locale is common (an XLIFF file
    without ``target-language``, a PO catalogue with an empty ``Language``) and must not drop
    every translation; a streaming document keeps the header rule."""
    _check_document(document)
    if document.target_locale is not None or document.target_locales:
        return True
    return isinstance(document, BaseStructure) and any(
        _carries_target(unit) for unit in document.data.values()
    )


def _carries_target(unit):
    if unit.target:
        return True
    return any(isinstance(entry, TargetData) and entry.text for entry in unit.targets.values())


def _export_name(options, given, locale, generic):
    """The header of a text column: the name given, else the locale (locale headers), else
    the generic name."""
    if given:
        return given
    if options.header_style is ExportHeaderStyle.LOCALE and locale and locale not in _FIXED_COLUMNS:
        return locale
    return generic


def _source_export_name(document, options):
    return _export_name(options, options.source_column_name, document.source_locale, "source")


def _target_export_name(document, options):
    return _export_name(options, options.target_column_name, document.target_locale, "target")


def _target_export_name_for_locale(document, options, locale):
    check_str(locale)
    if len(_document_target_locales(document)) == 1:
        return _target_export_name(document, options)
    if options.header_style is ExportHeaderStyle.LOCALE and locale not in _FIXED_COLUMNS:
        return locale
    return "target_" + locale


def _target_export_names(document, options):
    locales = _document_target_locales(document)
    if len(locales) > 1 and not options.target_column_name:
        return [_target_export_name_for_locale(document, options, locale) for locale in locales]
    return [_target_export_name(document, options)]


def _named_column_locale(document, options):
    """The locale whose text fills a column named by ``target_column_name``, or none to use the
    unit's own target. A document with several target locales and none selected cannot say which
    text the one column holds: refused rather than written as empty cells."""
    if not options.target_column_name:
        return None
    locales = _document_target_locales(document)
    if len(locales) <= 1:
        return None
    if document.target_locale is not None:
        return document.target_locale
    raise ValueError(
        "target_column_name %r names one target column, but the document has %d target locales "
        "and no target locale is selected" % (options.target_column_name, len(locales))
    )


def export_fieldnames(document, options):
    """The column names of a table export of ``document``."""
    _check_document(document)
    _EXPORT_OPTIONS(options)
    if options.column_order:
        return list(options.column_order)
    names = []
    if options.include_id:
        names.append("id")
    names.append(_source_export_name(document, options))
    if options.include_target and _document_has_target(document):
        _named_column_locale(document, options)
        names.extend(_target_export_names(document, options))
    if options.include_status:
        names.append("status")
    if options.include_comment:
        names.append("comment")
    return names


def table_columns(document, fieldnames, options):
    """The record rule of one table export: which value of a unit fills each of ``fieldnames``
    (the native ``TableColumns``, which the CSV and XLSX writers read units with)."""
    _check_document(document)
    _EXPORT_OPTIONS(options)
    named_locale = _named_column_locale(document, options)
    locale_columns = [
        (check_str(locale), _target_export_name_for_locale(document, options, locale))
        for locale in _document_target_locales(document)
    ]
    return _native.TableColumns(
        list(fieldnames),
        _source_export_name(document, options),
        _target_export_name(document, options),
        locale_columns,
        named_locale,
        document.target_locale is None,
    )


def export_columns(document, projected, table):
    """The options of a table writer's arguments ``table`` and the record rule of its columns,
    chosen on ``document`` as given (its projection ``projected`` is a streaming view)."""
    options = build_export_options(**table)
    return options, table_columns(projected, export_fieldnames(document, options), options)


# The rules of recent exports, for callers that build one record at a time: the rule depends
# only on the header's locales, the names and the options.
_COLUMNS_CACHE = {}
_COLUMNS_CACHE_SIZE = 64


def export_record(document, unit_id, unit, fieldnames, options):
    """One unit as a mapping from each column name to its cell text."""
    _check_document(document)
    check_str(unit_id)
    if not isinstance(unit, Data):
        raise type_error("varnu.data.structure.Data", unit)
    _EXPORT_OPTIONS(options)
    names = tuple(fieldnames)
    key = (document.source_locale, document.target_locale, tuple(document.target_locales), names, options)
    columns = _COLUMNS_CACHE.get(key)
    if columns is None:
        columns = table_columns(document, names, options)
        if len(_COLUMNS_CACHE) >= _COLUMNS_CACHE_SIZE:
            _COLUMNS_CACHE.clear()
        _COLUMNS_CACHE[key] = columns
    return columns.record(unit_id, unit)
