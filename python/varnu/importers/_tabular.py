"""The road shared by the table formats (CSV and XLSX): the tabular options, the header builders,
and the per-target import that gathers one document per target locale."""

from __future__ import annotations

from varnu._locales import base_language
from varnu._projection_options import taken as _taken_projection
from varnu._read_functions import TABLE_OPTIONS
from varnu._typecheck import check_bool, check_dict, check_str, check_str_or_none, type_error
from varnu.data.structure import BaseStructure
from varnu.importers._collect import _close_iterator, _collector_paused, _shown
from varnu.importers._headers import _build_reader_structure, _check_reader
from varnu.importers._projection import _project_data_dict
from varnu.importers._roads import _primed_road, _reader_class, _unexpected_keyword, _whole_road
from varnu.importers._units import _check_item, _store_repeated
from varnu.types.content import TagSyntax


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


def _tabular_options(**table):
    # The option builder checks every value and fills the options not given; a list of target
    # columns is refused here by name.
    target_columns = table.get("target_columns")
    if target_columns is not None and not isinstance(target_columns, dict):
        raise type_error("dict or None", target_columns)
    from varnu.tabular import build_import_options

    return build_import_options(**table)


_TABULAR = {
    "csv": ("Parsing CSV", _build_csv_structure, _build_csv_structure_for_target),
    "xlsx": ("Parsing XLSX", _build_xlsx_structure, _build_xlsx_structure_for_target),
}

_TABLE_OPTIONS = frozenset(TABLE_OPTIONS)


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
    for name in options:
        if (
            name not in _TABLE_OPTIONS
            or (kind == "csv" and name in ("sheet_name", "sheet_index"))
            or (road == "targets" and name == "target_column")
        ):
            raise _unexpected_keyword(kind, road, name)
    table = _tabular_options(**options)
    desc, build, target_build = _TABULAR[kind]
    extractor = _reader_class(kind)(filepath, source_locale, target_locale, table)
    if road == "whole":
        return _whole_road(extractor, build, desc, progress, projection)
    if road == "stream":
        return _primed_road(extractor, build, projection, filepath)
    if road == "async":
        return extractor._projected_async(projection)
    # One pause to the last document: each settles its units when they are stored, and a
    # collection before that would scan every unit read so far. A locale's units as read are
    # let go before its document is built: what the projected units shared with them is then
    # theirs alone, and they settle.
    with _collector_paused():
        grouped = _collect_target_rows(extractor.extract_target_rows(), desc, progress)
        documents = {}
        for locale in extractor.target_locales:
            data = _project_data_dict(grouped.pop(locale, {}), TagSyntax.HTML, projection)
            documents[locale] = target_build(extractor, locale, data)
    return documents


def _collect_target_rows(rows, desc, progress):
    check_str(desc)
    check_bool(progress)
    result = {}
    iterator = iter(rows)
    if progress:
        iterator = _shown(iterator, desc)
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
    finally:
        _close_iterator(iterator)
    return result


def _tabular_unchecked(kind, road, progress):
    def run(projection, filepath, source_locale="", target_locale=None, *, progress=progress, **table):
        return _tabular_road(kind, road, projection, filepath, source_locale, target_locale, progress, table)
    return run
