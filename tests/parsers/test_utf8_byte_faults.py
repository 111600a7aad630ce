"""Bytes that are not UTF-8 in the files the engines decode themselves: every road reports the
bad sequence where, and as, the host's own codec reports it (reason, start, end)."""

import pytest

import varnu
from varnu.data.structure import BaseStructure, Data
from varnu.exporters.regen import regen_po

# (bytes standing in for "@" inside a string value, the case's name)
MALFORMED = [
    pytest.param(b"\xc3", id="two-byte sequence cut off"),
    pytest.param(b"\xe4\xb8", id="three-byte sequence cut off"),
    pytest.param(b"\xf0\x9f\x98", id="four-byte sequence cut off"),
    pytest.param(b"\x80", id="stray continuation byte"),
    pytest.param(b"\xbf\xbf", id="two stray continuation bytes"),
    pytest.param(b"\xc0\xaf", id="overlong two-byte form"),
    pytest.param(b"\xe0\x80\xaf", id="overlong three-byte form"),
    pytest.param(b"\xf0\x80\x80\xaf", id="overlong four-byte form"),
    pytest.param(b"\xed\xa0\x80", id="surrogate"),
    pytest.param(b"\xed\xbf\xbf", id="last surrogate"),
    pytest.param(b"\xf4\x90\x80\x80", id="above U+10FFFF"),
    pytest.param(b"\xf5\x80\x80\x80", id="lead byte above U+10FFFF"),
    pytest.param(b"\xff", id="never a lead byte"),
    pytest.param(b"\xe4(", id="ASCII after a lead byte"),
    pytest.param(b"\xe4\xb8(", id="ASCII after part of a sequence"),
    pytest.param(b"\xf0\x9f(", id="ASCII inside a four-byte sequence"),
]


def host_fault(data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as error:
        return error.reason, data[error.start:error.end]
    raise AssertionError("the fixture is UTF-8")


def reported(error):
    # The reason is followed by where the file is, as " (<kind> file '<name>', line <n>)".
    return error.reason.split(" (", 1)[0], error.object[error.start:error.end]


@pytest.mark.parametrize("bad", MALFORMED)
@pytest.mark.parametrize("tail", [b"\"}", b""], ids=["inside the file", "at its end"])
def test_json_i18n_reports_the_host_codecs_fault(tmp_path, bad, tail):
    data = b'{"a": "ok", "b": "x' + bad + tail
    path = tmp_path / "en.json"
    path.write_bytes(data)
    with pytest.raises(UnicodeDecodeError) as caught:
        varnu.parse.json_i18n(str(path), progress=False)
    assert reported(caught.value) == host_fault(data)


@pytest.mark.parametrize("bad", MALFORMED)
def test_po_regeneration_reports_the_host_codecs_fault(tmp_path, bad):
    line = b'msgstr "x' + bad + b'"'
    source = tmp_path / "in.po"
    source.write_bytes(b'msgid "a"\n' + line + b"\n")
    doc = BaseStructure(data={"a": Data(source="a", target="A")}, source_locale="en", target_locale="de")
    with pytest.raises(UnicodeDecodeError, match="line 2") as caught:
        regen_po(doc, source, tmp_path / "out.po")
    # The reason is the engine's own; the bad bytes are the codec's.
    assert reported(caught.value)[1] == host_fault(line)[1]


@pytest.mark.parametrize("bad", MALFORMED)
def test_po_reader_refuses_the_file(tmp_path, bad):
    source = tmp_path / "in.po"
    source.write_bytes(b'msgid "a"\nmsgstr "x' + bad + b'"\n')
    with pytest.raises(ValueError, match="^PO file is not valid UTF-8 at line 2 of "):
        varnu.parse.po(str(source), progress=False)
