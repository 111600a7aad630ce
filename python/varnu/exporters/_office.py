"""What the DOCX and PPTX exporters share: their checks and the hand-over to the Office backend,
which selects the target locale, projects the document, opens the source package and writes the
output (one package per target locale where the output is a directory and no locale is
chosen); its result or error comes back unchanged."""

from varnu._typecheck import check_bool, check_instance_or_none, check_str_or_none, qualified_name, type_error
from varnu.office.models import OfficeExportResult
from varnu.office.options import OfficeExportOptions


def check(target_locale, options, resolve_placeholders):
    check_str_or_none(target_locale)
    check_instance_or_none(options, OfficeExportOptions, "%s or None" % qualified_name(OfficeExportOptions))
    check_bool(resolve_placeholders)


def export(file_format, document, filepath, source, target_locale, options, resolve_placeholders, cancellation):
    from varnu.office import backend

    result = backend._BACKEND.reinsert(document, filepath, file_format, source, target_locale, options,
                                       resolve_placeholders=resolve_placeholders, _cancellation=cancellation)
    if not isinstance(result, OfficeExportResult):
        raise type_error(qualified_name(OfficeExportResult), result)
    return result
