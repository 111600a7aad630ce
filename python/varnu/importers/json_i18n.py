"""The JSON i18n roads: a source catalogue with its optional target catalogues."""

from __future__ import annotations

from varnu._typecheck import check_str_or_none
from varnu.importers import _named_here
from varnu.importers._documents import _document_entry
from varnu.importers._roads import _named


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


import_json_i18n = _named("import_json_i18n", _json_i18n_entry("whole"))

stream_json_i18n = _named("stream_json_i18n", _json_i18n_entry("stream"))

import_json_i18n_async = _named("import_json_i18n_async", _json_i18n_entry("async"))


_named_here(globals())
