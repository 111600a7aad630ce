"""The root element check of an XML input, made on its first bytes before a reader opens it."""

from __future__ import annotations

import unicodedata

from varnu._typecheck import check_str, type_error


# Bytes read to find the root element of an XML input.
_ROOT_PREFIX_BYTES = 4096

_NAME_STOPS = b" />\t\r\n"

# A document written in 16- or 32-bit units, told from its first bytes as libxml2 tells it (a
# byte-order mark, or the units of "<?" or "<"), and the codec that reads it.
_WIDE_STARTS = (
    (b"\x00\x00\x00<", "utf-32-be"),
    (b"<\x00\x00\x00", "utf-32-le"),
    (b"<\x00?\x00", "utf-16-le"),
    (b"\x00<\x00?", "utf-16-be"),
    (b"\xfe\xff", "utf-16-be"),
    (b"\xff\xfe", "utf-16-le"),
)


def _peek_xml_root(data):
    if not isinstance(data, bytes):
        raise type_error("bytes", data)
    for start, codec in _WIDE_STARTS:
        if data.startswith(start):
            # The scan reads single bytes: the units are made UTF-8 first (a unit the prefix cut
            # in two is dropped).
            data = data.decode(codec, "ignore").encode("utf-8")
            break
    position = 0
    size = len(data)
    while position < size:
        start = data.find(b"<", position)
        if start < 0 or start == size - 1:
            return ""
        mark = data[start + 1 : start + 2]
        if mark in (b"?", b"!"):
            end = data.find(b">", start + 1)
            if end < 0:
                return ""
            position = end + 1
            continue
        end = start + 1
        while end < size and data[end : end + 1] not in _NAME_STOP_SET:
            end += 1
        name = data[start + 1 : end].decode("utf-8", "ignore")
        from varnu.parsers.tmx.xml_utils import local_name

        if ":" in name:
            name = name.rsplit(":", 1)[1]
        return local_name(name).lower()
    return ""


_NAME_STOP_SET = frozenset(bytes([byte]) for byte in _NAME_STOPS)

_QUOTED_ESCAPES = {"\\": "\\\\", "\t": "\\t", "\n": "\\n", "\r": "\\r"}

_UNPRINTABLE = frozenset({"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"})


def _quoted(text):
    quote = '"' if "'" in text and '"' not in text else "'"
    out = [quote]
    for char in text:
        if char in _QUOTED_ESCAPES:
            out.append(_QUOTED_ESCAPES[char])
        elif char == quote:
            out.append("\\" + char)
        elif char == " " or unicodedata.category(char) not in _UNPRINTABLE:
            out.append(char)
        else:
            code = ord(char)
            if code <= 0xFF:
                out.append("\\x%02x" % code)
            elif code <= 0xFFFF:
                out.append("\\u%04x" % code)
            else:
                out.append("\\U%08x" % code)
    out.append(quote)
    return "".join(out)


def _validate_xml_root(filepath, expected):
    check_str(filepath)
    check_str(expected)
    with open(filepath, "rb") as handle:
        prefix = handle.read(_ROOT_PREFIX_BYTES)
    found = _peek_xml_root(prefix)
    if found == expected:
        return
    raise ValueError(
        "Expected %s XML root in %s, found %s"
        % (expected.upper(), _quoted(filepath), _quoted(found or "unknown"))
    )
