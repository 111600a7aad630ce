"""The CSV roads."""

from __future__ import annotations

from varnu.importers import _named_here
from varnu.importers._tabular import _tabular_call


def import_csv(filepath, source_locale="", target_locale=None, *, progress=True, **options):
    return _tabular_call("csv", "whole", filepath, source_locale, target_locale, progress, options)


def stream_csv(filepath, source_locale="", target_locale=None, **options):
    return _tabular_call("csv", "stream", filepath, source_locale, target_locale, False, options)


def import_csv_async(filepath, source_locale="", target_locale=None, **options):
    return _tabular_call("csv", "async", filepath, source_locale, target_locale, False, options)


def import_csv_targets(filepath, source_locale="", *, progress=True, **options):
    return _tabular_call("csv", "targets", filepath, source_locale, None, progress, options)


_named_here(globals())
