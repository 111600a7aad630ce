"""The DOCX exporter: the document's translations written into a copy of its DOCX source package."""

from varnu import _forward
from varnu.exporters import _office

__all__ = ["export_docx", "export_docx_async"]


def _export_docx(document, filepath, source_docx, *, target_locale, options, resolve_placeholders, cancellation):
    """The body of both entry points: the Office backend's write of the copy."""
    return _office.export("docx", document, filepath, source_docx, target_locale, options, resolve_placeholders,
                          cancellation)


export_docx, export_docx_async = _forward.entry_points("docx", _export_docx)
