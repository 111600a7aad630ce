"""The errors by which every Office operation reports its failures.

Each is raised with one argument, its message, which is also its text form.
"""

__all__ = [
    "OfficeError",
    "OfficeRuntimeUnavailable",
    "OfficeProtocolError",
    "OfficeProtocolVersionError",
    "OfficeWorkerError",
    "OfficeTimeoutError",
    "OfficeCancelledError",
    "OfficePackageError",
    "OfficeUnsupportedPackageError",
    "OfficeValidationError",
    "OfficeReinsertionError",
]


class OfficeError(Exception):
    """The common base that callers catch."""


class OfficeRuntimeUnavailable(OfficeError):
    """The worker executable or its runtime description cannot be used."""


class OfficeProtocolError(OfficeError):
    """A frame or payload exchanged with the worker is not what the conversation allows."""


class OfficeProtocolVersionError(OfficeProtocolError):
    """The runtime description names another protocol major version than the client's."""


class OfficeWorkerError(OfficeError):
    """The worker failed, answered with an error, or its pipes ended early."""


class OfficeTimeoutError(OfficeError):
    """A start-up, idle or total deadline of a worker request passed."""


class OfficeCancelledError(OfficeError):
    """Offered to callers; cancellation itself is reported by the shared cancellation check."""


class OfficePackageError(OfficeError):
    """An Office package or one of its parts is unsafe, oversized or malformed."""


class OfficeUnsupportedPackageError(OfficePackageError):
    """A package is encrypted, macro-enabled, or of a kind that is not DOCX or PPTX."""


class OfficeValidationError(OfficeError):
    """A written package failed its re-check."""


class OfficeReinsertionError(OfficeError):
    """Translations cannot be written back into the package."""
