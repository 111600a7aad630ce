"""What the DOCX and PPTX exporters share: the hand-over to the Office backend,
which selects the target locale, projects the document, opens the source package and writes the
output (one package per target locale where the output is a directory and no locale is
chosen); its result or error comes back unchanged."""

from varnu._typecheck import qualified_name, type_error
from varnu.exporters._write import close_items, items_of
from varnu.office.models import OfficeExportResult


def export(file_format, document, filepath, source, target_locale, options, resolve_placeholders, cancellation):
    from varnu.office import backend

    try:
        result = backend._BACKEND.reinsert(document, filepath, file_format, source, target_locale, options,
                                           resolve_placeholders=resolve_placeholders, _cancellation=cancellation)
    finally:
        # The backend closes the units once it reads them: a write that ends before (a
        # cancellation, a package refused) closes them here.
        close_items(items_of(document))
    if not isinstance(result, OfficeExportResult):
        raise type_error(qualified_name(OfficeExportResult), result)
    return result
