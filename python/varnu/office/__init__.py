"""The Office side of varnu: the DOCX and PPTX imports and exports, their errors, records and
options."""

from varnu.office.backend import (
    export_docx,
    export_docx_async,
    export_pptx,
    export_pptx_async,
    import_docx,
    import_docx_async,
    import_pptx,
    import_pptx_async,
    stream_docx,
    stream_pptx,
)
from varnu.office.errors import (
    OfficeCancelledError,
    OfficeError,
    OfficePackageError,
    OfficeProtocolError,
    OfficeProtocolVersionError,
    OfficeReinsertionError,
    OfficeRuntimeUnavailable,
    OfficeTimeoutError,
    OfficeUnsupportedPackageError,
    OfficeValidationError,
    OfficeWorkerError,
)
from varnu.office.models import DocumentSink, DocumentSource, OfficeExportResult, OfficeRuntimeInfo, OfficeWarning
from varnu.office.options import (
    ExtraTranslationPolicy,
    MissingTranslationPolicy,
    OfficeExportOptions,
    OfficeImportOptions,
    OfficeValidationMode,
    TagMismatchPolicy,
)

__all__ = sorted([
    "DocumentSink", "DocumentSource", "ExtraTranslationPolicy", "MissingTranslationPolicy", "OfficeCancelledError",
    "OfficeError", "OfficeExportOptions", "OfficeExportResult", "OfficeImportOptions", "OfficePackageError",
    "OfficeProtocolError", "OfficeProtocolVersionError", "OfficeReinsertionError", "OfficeRuntimeInfo",
    "OfficeRuntimeUnavailable", "OfficeTimeoutError", "OfficeUnsupportedPackageError", "OfficeValidationError",
    "OfficeValidationMode", "OfficeWarning", "OfficeWorkerError", "TagMismatchPolicy",
    "export_docx", "export_docx_async", "export_pptx", "export_pptx_async",
    "import_docx", "import_docx_async", "import_pptx", "import_pptx_async", "stream_docx", "stream_pptx",
])
