"""Input format names and detection of the format of a file or a byte buffer.

A file is decided by its suffix first and by content only where the suffix does not settle
it; a buffer by content alone. The byte-level probes (magic line, native JSON document, XML
start elements, ZIP listing) run in the native core; the order of the tests and the messages
live here.
"""

import os

from varnu import _native
from varnu._typecheck import type_error
from varnu.compat import StrEnum

__all__ = ["VarnuInputFormat", "detect_format", "detect_format_from_bytes"]


class VarnuInputFormat(StrEnum):
    VARNU = "varnu"
    TMX = "tmx"
    XLIFF = "xliff"
    VARNU_JSON = "varnu_json"
    CSV = "csv"
    XLSX = "xlsx"
    DOCX = "docx"
    PPTX = "pptx"
    HTML = "html"
    PO = "po"
    JSON_I18N = "json_i18n"
    IDML = "idml"


_VARNU_MAGIC = b"@varnu"
_VARNU_MAX_LINE_BYTES = _native.VARNU_MAX_LINE_BYTES  # 1048576, enforced by the native scan
_MACRO_ENABLED_OFFICE_SUFFIXES = frozenset(
    {".docm", ".dotm", ".pptm", ".potm", ".ppsm", ".sldm", ".xlsm", ".xltm", ".xlam"}
)

# The JSON probe's limits (8192, 256, 128), enforced by the native probe.
_JSON_PROBE_CHUNK_CHARS = _native.JSON_PROBE_CHUNK_CHARS
_JSON_PROBE_CAPTURE_CHARS = _native.JSON_PROBE_CAPTURE_CHARS
_JSON_PROBE_MAX_DEPTH = _native.JSON_PROBE_MAX_DEPTH
_ZIP_PROBE_MAX_ENTRIES = 100000
_ZIP_PROBE_MAX_CONTENT_TYPES_BYTES = 2097152

_BYTES_HEAD_LENGTH = 1000
_ASCII_WHITESPACE = b" \t\n\r\x0b\x0c"
_ZIP_SIGNATURE = b"PK\x03\x04"

_ROOT_FORMATS = {
    "tmx": VarnuInputFormat.TMX,
    "xliff": VarnuInputFormat.XLIFF,
    "html": VarnuInputFormat.HTML,
}
# Any of these start elements in a byte buffer names the format; the first one met decides.
_BYTES_ELEMENT_FORMATS = {
    "tmx": VarnuInputFormat.TMX,
    "xliff": VarnuInputFormat.XLIFF,
    "html": VarnuInputFormat.HTML,
    "head": VarnuInputFormat.HTML,
    "body": VarnuInputFormat.HTML,
    "p": VarnuInputFormat.HTML,
    "div": VarnuInputFormat.HTML,
}
_BYTES_ELEMENT_NAMES = tuple(_BYTES_ELEMENT_FORMATS)

_OFFICE_MAIN_PARTS = (
    ("word/document.xml", VarnuInputFormat.DOCX),
    ("ppt/presentation.xml", VarnuInputFormat.PPTX),
    ("xl/workbook.xml", VarnuInputFormat.XLSX),
)
_OFFICE_MAIN_CONTENT_TYPES = (
    (b"wordprocessingml.document.main+xml", VarnuInputFormat.DOCX),
    (b"presentationml.presentation.main+xml", VarnuInputFormat.PPTX),
    (b"spreadsheetml.sheet.main+xml", VarnuInputFormat.XLSX),
)
_OFFICE_SUFFIX_FORMATS = {
    ".xlsx": VarnuInputFormat.XLSX,
    ".docx": VarnuInputFormat.DOCX,
    ".pptx": VarnuInputFormat.PPTX,
}


class _ZipProbeLimitError(ValueError):
    pass


class _MacroEnabledOfficeError(ValueError):
    pass


class _JsonProbeError(ValueError):
    pass


def _macro_enabled_message(path):
    return f"Macro-enabled Office files are not supported: {path}"


# ---- magic line ----

def _first_significant_line(data):
    return _native.first_significant_line(data)


def _path_has_varnu_magic(path):
    try:
        return _native.path_has_varnu_magic(os.fsencode(path))
    except OSError:
        return False


# ---- probes ----

def _path_has_varnu_json_schema(path):
    # Any read or decoding failure answers false inside the probe.
    return _native.path_is_native_json_document(os.fsencode(path))


def _is_vba_project(lowered_name):
    return lowered_name == "vbaproject.bin" or lowered_name.endswith("/vbaproject.bin")


def _office_path_format(path, expected):
    if type(expected) is not VarnuInputFormat:
        raise type_error("varnu.format_detection.VarnuInputFormat", expected)
    try:
        with _native.ZipArchive(path=path) as zf:
            count = zf.entry_count()
            if count > _ZIP_PROBE_MAX_ENTRIES:
                raise ValueError(
                    f"Office ZIP exceeds the {_ZIP_PROBE_MAX_ENTRIES}-entry format-detection limit"
                )
            names = zf.names()
            lowered = [name.lower() for name in names]
            if any(_is_vba_project(name) for name in lowered):
                raise ValueError(_macro_enabled_message(path))
            content_types = [
                name for name, low in zip(names, lowered) if low == "[content_types].xml"
            ]
            if len(content_types) > 1:
                raise ValueError("Office ZIP contains duplicate [Content_Types].xml entries")
            if not content_types:
                return expected
            too_large = "Office [Content_Types].xml exceeds the format-detection size limit"
            # The declared size is refused before anything is inflated, the actual one after.
            if zf.declared_size(content_types[0]) > _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES:
                raise ValueError(too_large)
            content = zf.read(content_types[0], _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES + 1)
            if len(content) > _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES:
                raise ValueError(too_large)
            if b"macroenabled" in content.lower():
                raise ValueError(_macro_enabled_message(path))
            return expected
    except (OSError, _native.BadZipArchive):
        return expected


def _detect_zip_office_format(zf, names):
    if not isinstance(names, set):
        raise type_error("set", names)
    by_lower = {name.lower(): name for name in names}
    lowered = set(by_lower)
    content = b""
    stored = by_lower.get("[content_types].xml")
    if stored is not None:
        try:
            raw = zf.read(stored, _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES + 1)
        except Exception:
            return None
        if len(raw) > _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES:
            return None
        content = raw.lower()
    if b"macroenabled" in content or any(_is_vba_project(name) for name in lowered):
        raise _MacroEnabledOfficeError("Macro-enabled Office byte input is not supported")
    for part, fmt in _OFFICE_MAIN_PARTS:
        if part in lowered:
            return fmt
    if not content:
        return None
    for content_type, fmt in _OFFICE_MAIN_CONTENT_TYPES:
        if content_type in content:
            return fmt
    return None


def _format_from_root(root_name):
    fmt = _ROOT_FORMATS.get(root_name.lower())
    if fmt is None:
        raise ValueError(f"Unsupported localization format root: {root_name}")
    return fmt


# ---- public operations ----

def detect_format(filepath):
    """The input format of the file at ``filepath``, by suffix first and content where needed."""
    # Imported here: a read of a named format never detects, and needs no path objects.
    from pathlib import Path

    path = Path(filepath)
    suffix = path.suffix.lower()
    if suffix == ".varnu":
        return VarnuInputFormat.VARNU
    if suffix == ".csv":
        return VarnuInputFormat.CSV
    office = _OFFICE_SUFFIX_FORMATS.get(suffix)
    if office is not None:
        return _office_path_format(path, office)
    if suffix in _MACRO_ENABLED_OFFICE_SUFFIXES:
        raise ValueError(_macro_enabled_message(path))
    if suffix in (".html", ".htm"):
        return VarnuInputFormat.HTML
    if suffix in (".po", ".pot"):
        return VarnuInputFormat.PO
    if suffix == ".idml":
        return VarnuInputFormat.IDML
    if suffix == ".json":
        if _path_has_varnu_json_schema(path):
            return VarnuInputFormat.VARNU_JSON
        if _path_has_varnu_magic(path):
            return VarnuInputFormat.VARNU
        return VarnuInputFormat.JSON_I18N
    if _path_has_varnu_magic(path):
        return VarnuInputFormat.VARNU
    try:
        root = _native.xml_first_start_element(os.fsencode(str(path)))
        if root is not None:
            return _format_from_root(root)
    except Exception:
        pass
    raise ValueError(f"Could not detect input format for file: {path}")


def detect_format_from_bytes(data):
    """The input format of ``data`` (bytes), by content alone."""
    if not isinstance(data, bytes):
        raise type_error("bytes", data)
    if _first_significant_line(data).startswith(_VARNU_MAGIC):
        return VarnuInputFormat.VARNU
    head = data[:_BYTES_HEAD_LENGTH].lstrip(_ASCII_WHITESPACE)
    if not head:
        raise ValueError("Could not detect input format for empty byte input")
    if head.startswith(b"{"):
        if _native.is_native_json_document(data):
            return VarnuInputFormat.VARNU_JSON
        return VarnuInputFormat.JSON_I18N
    if head.startswith(_ZIP_SIGNATURE):
        fmt = _detect_zip_bytes(data)
        if fmt is not None:
            return fmt
    if head.startswith(b"<"):
        try:
            name = _native.xml_find_start_element(data, _BYTES_ELEMENT_NAMES)
        except Exception:
            name = None
        if name is not None:
            return _BYTES_ELEMENT_FORMATS[name]
    lowered = head.lower()
    if b"<!doctype html" in lowered or b"<html" in lowered:
        return VarnuInputFormat.HTML
    if b"msgid" in head:
        return VarnuInputFormat.PO
    if b"," in head or b";" in head or b"\t" in head:
        return VarnuInputFormat.CSV
    raise ValueError("Could not detect input format for byte input")


def _detect_zip_bytes(data):
    """The format of a ZIP buffer; None when the buffer is not a readable archive."""
    try:
        with _native.ZipArchive(data=data) as zf:
            if zf.entry_count() > _ZIP_PROBE_MAX_ENTRIES:
                raise _ZipProbeLimitError(
                    f"ZIP byte input exceeds the {_ZIP_PROBE_MAX_ENTRIES}-entry format-detection limit"
                )
            names = set(zf.names())
            fmt = _detect_zip_office_format(zf, names)
            if fmt is not None:
                return fmt
            if any(name.startswith("Stories/") for name in names):
                return VarnuInputFormat.IDML
    except (_MacroEnabledOfficeError, _ZipProbeLimitError) as exc:
        raise ValueError(str(exc)) from None
    except Exception:
        return None
    raise ValueError("Could not detect input format for ZIP byte input")
