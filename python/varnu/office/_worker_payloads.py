"""The JSON objects of the worker's frames: the options a request sends, and what the client
reads of the answers (the required object, an ERROR's message and fault, a WARNING)."""

from varnu.office.errors import OfficeProtocolError, OfficeWorkerError
from varnu.office.models import OfficeWarning
from varnu.office.options import OfficeExportOptions


# Sent with every request in this order; the client keeps its own deadlines, the validation
# mode and the tag policy.
_SENT_OPTIONS = (
    "max_frame_bytes", "max_unit_bytes", "max_zip_entries", "max_compressed_bytes", "max_uncompressed_bytes",
    "max_compression_ratio", "max_text_unit_chars", "include_headers_footers", "include_comments",
    "include_slides", "include_speaker_notes", "include_notes", "include_slide_masters",
    "include_slide_layouts", "include_notes_masters", "include_handout_masters",
    "include_master_layout_content", "include_alt_text", "include_charts", "include_diagrams",
    "include_document_metadata", "include_hidden_slides",
)


def _options_payload(options):
    payload = {name: getattr(options, name) for name in _SENT_OPTIONS}
    if isinstance(options, OfficeExportOptions):
        payload["max_translation_units"] = options.max_translation_units
        payload["max_translation_bytes"] = options.max_translation_bytes
        payload["missing_translation_policy"] = options.missing_translation_policy.value
        payload["extra_translation_policy"] = options.extra_translation_policy.value
    return payload


def _required(payload):
    required = payload.get("required")
    if type(required) is not dict:
        raise OfficeProtocolError("Office worker frame is missing required object")
    return required


def _error_message(payload):
    required = payload.get("required")
    if type(required) is dict and type(required.get("message")) is str:
        return required["message"]
    return "Office worker error"


def _worker_error(payload):
    """The error of an ERROR frame. A package fault comes with its parts too: an unsafe name is
    quoted by the host's rule, as the in-process road quotes it, and the parts stay with the
    error (``fault``: kind, text, detail) for the backend, which knows the caller's package."""
    error = OfficeWorkerError(_error_message(payload))
    optional = payload.get("optional")
    if type(optional) is dict:
        fault = tuple(optional.get(key) for key in ("fault", "text", "detail"))
        if all(type(part) is str for part in fault):
            if fault[0] == "unsafe_name":
                error = OfficeWorkerError(fault[1] + repr(fault[2]))
            error.fault = fault
    return error


def _optional_string(values, key):
    value = values.get(key)
    if value is None or type(value) is str:
        return value
    raise OfficeProtocolError("Office worker optional field is not a string: " + key)


def _warning_from_payload(payload):
    required = _required(payload)
    code, message = required.get("code"), required.get("message")
    if type(code) is not str or type(message) is not str:
        raise OfficeProtocolError("Office worker warning is missing code or message")
    optional = payload.get("optional")
    if optional is None:
        optional = {}
    elif type(optional) is not dict:
        raise OfficeProtocolError("Office worker warning optional value is not an object")
    extensions = optional.get("extensions")
    copied = {}
    if extensions is not None:
        if type(extensions) is not dict:
            raise OfficeProtocolError("Office worker warning extensions value is not an object")
        for name, value in extensions.items():
            if type(value) is not str:
                raise OfficeProtocolError("Office worker warning extension is not a string pair")
            copied[name] = value
    unit_id = _optional_string(optional, "unit_id")
    part = _optional_string(optional, "part")
    return OfficeWarning(code=code, message=message, unit_id=unit_id, part=part, extensions=copied)
