"""The PPTX exporter: the document's translations written into a copy of its PPTX source package."""

from varnu import _forward
from varnu.exporters import _office

__all__ = ["export_pptx", "export_pptx_async"]


def _export_pptx(document, filepath, source_pptx, *, target_locale, options, resolve_placeholders, cancellation):
    """The body of both entry points: the Office backend's write of the copy."""
    return _office.export("pptx", document, filepath, source_pptx, target_locale, options, resolve_placeholders,
                          cancellation)


export_pptx, export_pptx_async = _forward.entry_points("pptx", _export_pptx)
