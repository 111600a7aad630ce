"""The PPTX exporter: the document's translations written into a copy of its PPTX source package."""

import functools

from varnu.exporters import _office
from varnu.io._twin import async_twin

__all__ = ["export_pptx", "export_pptx_async"]


def export_pptx(document, filepath, source_pptx=None, *, target_locale=None, options=None, resolve_placeholders=True):
    """Writes `document`'s translations into a copy of `source_pptx` (or of the package named by
    the document's "source_file" extension) at `filepath`; returns the `OfficeExportResult`."""
    _office.check(target_locale, options, resolve_placeholders)
    return _office.export("pptx", document, filepath, source_pptx, target_locale, options, resolve_placeholders, None)


@async_twin
def export_pptx_async(document, filepath, source_pptx=None, *, target_locale=None, options=None,
                     resolve_placeholders=True):
    """The coroutine twin of `export_pptx`: the same export on a worker thread, cancellable."""
    _office.check(target_locale, options, resolve_placeholders)
    return functools.partial(_office.export, "pptx", document, filepath, source_pptx, target_locale, options,
                             resolve_placeholders)
