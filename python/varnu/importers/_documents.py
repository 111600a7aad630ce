"""The road shared by the readers of one page, package or catalogue (HTML, IDML, JSON i18n):
their header builders and entry points made once."""

from __future__ import annotations

from varnu._projection_options import taken as _taken_projection
from varnu._typecheck import check_bool, check_str, check_str_or_none
from varnu.importers._headers import _build_reader_structure, _check_reader
from varnu.importers._roads import _primed_road, _reader_class, _unexpected_keyword, _whole_road


def _build_html_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("html"))
    return _build_reader_structure(extractor, parsed_data, locales=False)


def _build_idml_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("idml"))
    return _build_reader_structure(extractor, parsed_data, locales=False)


def _build_json_i18n_structure(extractor, parsed_data):
    _check_reader(extractor, _reader_class("json_i18n"))
    return _build_reader_structure(extractor, parsed_data, timestamp=False)


_DOCUMENT_READERS = {
    "html": ("Parsing HTML", _build_html_structure),
    "json_i18n": ("Parsing JSON", _build_json_i18n_structure),
    "idml": ("Parsing IDML", _build_idml_structure),
}


def _document_road(kind, road, arguments, progress, projection):
    desc, build = _DOCUMENT_READERS[kind]
    extractor = _reader_class(kind)(*arguments)
    if road == "whole":
        return _whole_road(extractor, build, desc, progress, projection)
    if road == "stream":
        return _primed_road(extractor, build, projection, *arguments[:1], *_companion_files(arguments[3:]))
    return extractor._projected_async(projection)


def _companion_files(extra):
    """The files a catalogue is read with besides its own: a JSON i18n target file, and the
    values of its locale-to-path map."""
    files = []
    for paths in extra:
        if isinstance(paths, dict):
            files.extend(paths.values())
        elif paths is not None:
            files.append(paths)
    return files


def _document_entry(kind, road, filepath, source_locale, target_locale, extra, progress, projection):
    check_str(filepath)
    check_str(source_locale)
    check_str_or_none(target_locale)
    check_bool(progress)
    unknown = dict(projection)
    projection = _taken_projection(unknown)
    if unknown:
        raise _unexpected_keyword(kind, road, next(iter(unknown)))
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


def _document_unchecked(kind, road, progress):
    def run(projection, filepath, source_locale="", target_locale=None, *extra, progress=progress):
        return _document_road(kind, road, (filepath, source_locale, target_locale, *extra), progress, projection)
    return run
