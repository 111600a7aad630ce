"""The DOCX exporter: the document's translations written into a copy of its DOCX source package."""

import functools

from varnu.exporters import _office
from varnu.io._twin import async_twin

__all__ = ["export_docx", "export_docx_async"]


def export_docx(document, filepath, source_docx=None, *, target_locale=None, options=None, resolve_placeholders=True):
    """Writes `document`'s translations into a copy of `source_docx` (or of the package named by
    the document's "source_file" extension) at `filepath`; returns the `OfficeExportResult`."""
    _office.check(target_locale, options, resolve_placeholders)
    return _office.export("docx", document, filepath, source_docx, target_locale, options, resolve_placeholders, None)


@async_twin
def export_docx_async(document, filepath, source_docx=None, *, target_locale=None, options=None,
                     resolve_placeholders=True):
    """The coroutine twin of `export_docx`: the same export on a worker thread, cancellable."""
    _office.check(target_locale, options, resolve_placeholders)
    return functools.partial(_office.export, "docx", document, filepath, source_docx, target_locale, options,
                             resolve_placeholders)
