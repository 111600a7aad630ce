"""The XLSX roads."""

from __future__ import annotations

from varnu.importers import _named_here
from varnu.importers._tabular import _tabular_call


def import_xlsx(filepath, source_locale="", target_locale=None, *, progress=True, **options):
    return _tabular_call("xlsx", "whole", filepath, source_locale, target_locale, progress, options)


def stream_xlsx(filepath, source_locale="", target_locale=None, **options):
    return _tabular_call("xlsx", "stream", filepath, source_locale, target_locale, False, options)


def import_xlsx_async(filepath, source_locale="", target_locale=None, **options):
    return _tabular_call("xlsx", "async", filepath, source_locale, target_locale, False, options)


def import_xlsx_targets(filepath, source_locale="", *, progress=True, **options):
    return _tabular_call("xlsx", "targets", filepath, source_locale, None, progress, options)


_named_here(globals())
