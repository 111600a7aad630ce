"""The DOCX exporter: the document's translations written into a copy of its DOCX source package.

Nothing is done here but checking the arguments: the Office backend selects the target locale,
projects the document, opens the source package and writes the output (one package per target
locale where the output is a directory and no locale is chosen), and its result or error comes
back unchanged.
"""

from varnu._typecheck import check_bool, check_instance_or_none, check_str_or_none, qualified_name, type_error
from varnu.io._twin import async_twin
from varnu.office.models import OfficeExportResult
from varnu.office.options import OfficeExportOptions

__all__ = ["export_docx", "export_docx_async"]


def _check(target_locale, options, resolve_placeholders):
    check_str_or_none(target_locale)
    check_instance_or_none(options, OfficeExportOptions, "%s or None" % qualified_name(OfficeExportOptions))
    check_bool(resolve_placeholders)


def _export(document, filepath, source, target_locale, options, resolve_placeholders, cancellation):
    from varnu.office import backend

    result = backend._BACKEND.reinsert(document, filepath, "docx", source, target_locale, options,
                                       resolve_placeholders=resolve_placeholders, _cancellation=cancellation)
    if not isinstance(result, OfficeExportResult):
        raise type_error(qualified_name(OfficeExportResult), result)
    return result


def export_docx(document, filepath, source_docx=None, *, target_locale=None, options=None, resolve_placeholders=True):
    """Writes `document`'s translations into a copy of `source_docx` (or of the package named by
    the document's "source_file" extension) at `filepath`; returns the `OfficeExportResult`."""
    _check(target_locale, options, resolve_placeholders)
    return _export(document, filepath, source_docx, target_locale, options, resolve_placeholders, None)


@async_twin
def export_docx_async(document, filepath, source_docx=None, *, target_locale=None, options=None,
                     resolve_placeholders=True):
    """The coroutine twin of `export_docx`: the same export on a worker thread, cancellable."""
    _check(target_locale, options, resolve_placeholders)
    return lambda cancellation: _export(document, filepath, source_docx, target_locale, options,
                                        resolve_placeholders, cancellation)
