"""File-to-file conversions: a TMX file to TMX, XLIFF or CSV with counters, and a table to XLIFF.

The TMX conversions offer the whole job to the native interchange library first; when it
declines (and always for CSV) the file is streamed into the ordinary exporter while a wrapper
counts the units that pass. The table conversions read the whole table, then write XLIFF.
"""

from __future__ import annotations

import os
import time

from varnu._typecheck import check_str, check_str_or_none
from varnu.importers._collect import _close_iterator, _CountingItems
from varnu.io.atomic import _refuse_input_as_output


def _size(path):
    return os.stat(path).st_size


def _convert_tmx(source_path, target_path, output_format, exporter, source_language, target_language):
    from varnu.data.structure import ConversionStats

    started = time.perf_counter()
    _refuse_input_as_output(source_path, target_path)
    if output_format is not None:
        from varnu.parsers.interchange import convert_native_path

        count = convert_native_path(source_path, target_path, "tmx", output_format,
                                    source_language=source_language, target_language=target_language)
        if count is not None:
            return ConversionStats(units_read=count, units_written=count, input_bytes=_size(source_path),
                                   output_bytes=_size(target_path), seconds=time.perf_counter() - started)
    from varnu.importers.tmx import stream_tmx

    document = stream_tmx(source_path, source_language, target_language)
    if output_format == "xliff" and not target_language:
        # A memory selects no target locale of its own: without one asked for, the writer
        # makes one file element per target locale, as reading the memory whole and
        # exporting it does, and as the native road writes it.
        document.target_locale = None
    items = document.items
    counting = _CountingItems(items)
    document.items = counting
    try:
        exporter(document, target_path)
    finally:
        # The wrapper's generator does not close what it wraps.
        _close_iterator(items)
    output_bytes = _size(target_path) if os.path.isfile(target_path) else 0
    return ConversionStats(units_read=counting.count, units_written=counting.count,
                           input_bytes=_size(source_path), output_bytes=output_bytes,
                           seconds=time.perf_counter() - started)


def _check_tmx_arguments(source_path, target_path, source_language, target_language):
    check_str(source_path)
    check_str(target_path)
    check_str_or_none(source_language)
    check_str_or_none(target_language)


def convert_tmx_to_tmx(source_path, target_path, *, source_language=None, target_language=None):
    """Convert a TMX file into a TMX file; the run's counters."""
    from varnu.exporters.tmx import export_tmx

    _check_tmx_arguments(source_path, target_path, source_language, target_language)
    return _convert_tmx(source_path, target_path, "tmx", export_tmx, source_language, target_language)


def convert_tmx_to_xliff(source_path, target_path, *, source_language=None, target_language=None):
    """Convert a TMX file into an XLIFF 1.2 file; the run's counters."""
    from varnu.exporters.xliff import export_xliff

    _check_tmx_arguments(source_path, target_path, source_language, target_language)
    return _convert_tmx(source_path, target_path, "xliff", export_xliff, source_language, target_language)


def convert_tmx_to_csv(source_path, target_path, *, source_language=None, target_language=None):
    """Convert a TMX file into a CSV table (always the streaming road); the run's counters."""
    from varnu.exporters.csv import export_csv

    _check_tmx_arguments(source_path, target_path, source_language, target_language)
    return _convert_tmx(source_path, target_path, None, export_csv, source_language, target_language)


def _table_to_xliff(importer, source_path, target_path, options):
    from varnu.exporters.xliff import _export_xliff, export_xliff_targets
    from varnu.export_projection import prepare_export_document

    _refuse_input_as_output(source_path, target_path)
    document = importer(source_path, **options)
    if document.target_locale is None and document.target_locales:
        from varnu.data.targets import split_targets

        export_xliff_targets(split_targets(document), target_path, group_by_resource=False,
                             resolve_placeholders=True)
    else:
        _export_xliff(prepare_export_document(document, resolve_placeholders=True), target_path, False, None)
    return None


def convert_csv_to_xliff(source_path, target_path, *, source_locale="", target_locale=None, header_mode="auto",
                         include_header_as_data=False, source_column="auto", target_column="auto",
                         target_columns=None, id_column="auto", status_column="auto", comment_column="auto",
                         preserve_extra_columns=True, strict_language_headers=True, progress=True):
    """Read a CSV table whole and write it as one XLIFF 1.2 file (one file element per target
    locale when none is selected)."""
    from varnu.importers.csv import import_csv

    options = dict(locals())
    del options["source_path"], options["target_path"], options["import_csv"]
    check_str(source_path)
    check_str(target_path)
    return _table_to_xliff(import_csv, source_path, target_path, options)


def convert_xlsx_to_xliff(source_path, target_path, *, source_locale="", target_locale=None, header_mode="auto",
                          include_header_as_data=False, source_column="auto", target_column="auto",
                          target_columns=None, id_column="auto", status_column="auto", comment_column="auto",
                          sheet_name="", sheet_index=0, preserve_extra_columns=True, strict_language_headers=True,
                          progress=True):
    """Read one sheet of an XLSX workbook whole and write it as one XLIFF 1.2 file."""
    from varnu.importers.xlsx import import_xlsx

    options = dict(locals())
    del options["source_path"], options["target_path"], options["import_xlsx"]
    check_str(source_path)
    check_str(target_path)
    return _table_to_xliff(import_xlsx, source_path, target_path, options)


def _native_plan(source_path, input_format, output_format, source_language, target_language, mode):
    """What the ordinary road's writer takes from the header of a TMX, XLIFF or PO file's streaming
    document, for the native library's conversion of it: (source locale, target locale, TMX
    header attributes, TMX header properties, what the native unit builder reads by), or None where the library cannot write what the ordinary road writes."""
    from varnu.data._target_rules import unique_locales
    from varnu.data.structure import StreamingStructure

    if input_format == "po":
        return _native_po_plan(source_path, output_format, source_language, target_language, mode)
    if input_format == "tmx":
        from varnu.importers.tmx import _tmx_extractor, _tmx_header
        from varnu.parsers.tmx.models import TmxParseMode

        extractor = _tmx_extractor(source_path, source_language, target_language, None, TmxParseMode(mode))
    else:
        from varnu.importers._roads import _reader_class
        from varnu.importers.xliff import _xliff_header

        extractor = _reader_class("xliff")(source_path)
    try:
        extractor._initialize_from_file()
        if input_format == "xliff":
            extractor.settle_streamed_target()
        if input_format == "tmx":
            document = StreamingStructure(items=iter(()), **_tmx_header(extractor))
            builder = extractor.unit_options()
        else:
            document = StreamingStructure(items=iter(()), **_xliff_header(extractor))
            builder = (extractor.version, extractor.target_locale, [])
    finally:
        extractor.close()
    if output_format == "xliff":
        target_locale = document.target_locale
        if target_locale is None and input_format == "tmx":
            # A memory that selects no target is written per locale, the first one its header
            # or first units name leading; one that names none starts with a file element
            # without a target language.
            target_locale = _first_target_locale(source_path, source_language)
        elif target_locale is None:
            locales = unique_locales(document.target_locales)
            if len(locales) < 2:
                # One locale would be the units' own targets' too: the split keeps those.
                return None
            # A file of several target languages is written one file element per target
            # locale, its header's first, then those only its units name.
            builder = (*builder[:2], list(locales))
        return document.source_locale, target_locale, [], [], builder
    from varnu.exporters.tmx import _header

    attributes, props = _header(document)
    return document.source_locale, document.target_locale, attributes, props, builder


def _native_po_plan(source_path, output_format, source_locale, target_locale, mode):
    """The plan of `_native_plan` for a PO file, from the header its streaming document gets;
    what the library reads the units by is the reading mode the reader settles."""
    from varnu._interchange_native import PoReader
    from varnu.data.structure import StreamingStructure
    from varnu.importers.po import _po_header
    from varnu.parsers.po.extraction import PoExtractor, normalize_po_import_mode

    try:
        reading = normalize_po_import_mode(mode)
    except ValueError:
        return None  # a mode of another format's reading ("full")
    host = PoExtractor(source_path, source_locale or "", target_locale, reading)
    reader = PoReader(source_path, source_locale, target_locale, mode, host=host)
    try:
        document = StreamingStructure(items=iter(()), **_po_header(reader))
    finally:
        reader.close()
    if output_format == "xliff":
        return document.source_locale, document.target_locale, [], [], host.mode.value
    if not document.source_locale:
        return None  # the TMX writer refuses a document without one, in its own words
    from varnu.exporters.tmx import _header

    attributes, props = _header(document)
    return document.source_locale, document.target_locale, attributes, props, host.mode.value


def _first_target_locale(source_path, source_language):
    """The target locale the memory's header or first units name, by the parser's look-ahead;
    None when they name none."""
    from varnu.parsers.tmx.base import TmxParser

    from lxml import etree

    parser = TmxParser(source_path, source_language, None)
    try:
        parser._initialize_from_file()
    except (etree.Error, ValueError):
        return None  # the ordinary road's reading says what is wrong with the file
    return parser.target_locale
