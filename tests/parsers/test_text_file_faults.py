"""CSV and JSON i18n files whose text is broken: bytes that are not UTF-8, and a CSV quoted field
that the file ends inside. Every road (whole, per-target, streaming, asynchronous, by detection)
refuses the file with a value error that names the file and the line."""

import asyncio
import json

import pytest

import varnu.parse
import varnu.stream
from varnu.parse import async_ as parse_async


def _collect_async(iterator):
    async def run():
        return [item async for item in iterator]

    return asyncio.run(run())


ROADS = {
    "whole": lambda kind, path, **kw: getattr(varnu.parse, kind)(path, progress=False, **kw),
    "streaming": lambda kind, path, **kw: list(getattr(varnu.stream, kind)(path, **kw).items),
    "asynchronous": lambda kind, path, **kw: _collect_async(getattr(parse_async, kind)(path, **kw)),
    "detected": lambda kind, path, **kw: varnu.parse.file(path),
}

CSV_ROADS = {**ROADS, "per target": lambda kind, path, **kw: varnu.parse.csv_targets(path, progress=False)}

# (file bytes, line of the first bad byte)
UNDECODABLE_CSV = [
    pytest.param(b"source\n\xff\xfe\n", 2, id="plain"),
    pytest.param(b"source,target\r\nok,fine\r\n\"multi\r\nline \xc3\x28\",x\r\n", 4, id="inside a quoted line break"),
    pytest.param(b"source\rok\r\"a\r\n\rb\",\xe2\x82\n", 5, id="lone cr and crlf"),
]


@pytest.mark.parametrize("road", CSV_ROADS)
@pytest.mark.parametrize("content, line", UNDECODABLE_CSV)
def test_csv_bytes_that_are_not_utf8(tmp_path, road, content, line):
    path = tmp_path / "table.csv"
    path.write_bytes(content)
    with pytest.raises(UnicodeDecodeError) as caught:
        CSV_ROADS[road]("csv", str(path))
    assert isinstance(caught.value, ValueError)
    assert str(caught.value).endswith(" (CSV file %r, line %d)" % (str(path), line))


def _json_bytes(text):
    return text.encode("utf-8").replace(b"@", b"\xc3\x28")


# (files by name, the file whose bytes are bad, line of the first bad byte, keywords)
UNDECODABLE_JSON = [
    pytest.param({"en.json": '{"a": "ok",\n "b": "@"}'}, "en.json", 2, {}, id="source"),
    pytest.param({"en.json": '{"a": "ok"}', "de.json": '{\n\n"a": "@"}'}, "de.json", 3,
                 {"target_filepath": "de.json"}, id="target file"),
    pytest.param({"app.json": '{"en": {"a": "x"},\n"de": {"a": "@"}}'}, "app.json", 2, {}, id="multilingual member"),
    pytest.param({"en.json": '{"big": "' + "x" * 200_000 + '",\n"b": "@"}'}, "en.json", 2, {},
                 id="past the first chunks"),
]


@pytest.mark.parametrize(
    "road, files, bad, line, keywords",
    [
        pytest.param(road, *case.values, id=road + "-" + case.id)
        for road in ROADS
        for case in UNDECODABLE_JSON
        if road != "detected" or not case.values[3]  # detection reads the one file it is given
    ],
)
def test_json_i18n_bytes_that_are_not_utf8(tmp_path, road, files, bad, line, keywords):
    for name, text in files.items():
        (tmp_path / name).write_bytes(_json_bytes(text))
    source = str(tmp_path / next(iter(files)))
    keywords = {key: str(tmp_path / value) for key, value in keywords.items()}
    with pytest.raises(UnicodeDecodeError) as caught:
        ROADS[road]("json_i18n", source, **keywords)
    assert str(caught.value).endswith(" (JSON file %r, line %d)" % (str(tmp_path / bad), line))


def test_json_i18n_valid_file_still_reads(tmp_path):
    # The same shapes with good bytes read as before: the checks above are of the bad bytes only.
    path = tmp_path / "app.json"
    path.write_text(json.dumps({"en": {"a": "x"}, "de": {"a": "ä"}}), encoding="utf-8")
    assert varnu.parse.json_i18n(str(path), progress=False).data["a"].targets["de"].text == "ä"


UNCLOSED = [
    # A stray quote before a thousand rows: before, they all vanished into one cell.
    pytest.param(b'id,source\nk0,"open\n' + b"".join(b"k%d,v%d\n" % (i, i) for i in range(1, 1001)), 2,
                 id="stray quote"),
    pytest.param(b'id,source\r\nk0,ok\r\nk1,"a ""quoted"" word\r\nand more', 3, id="doubled quotes inside"),
    pytest.param(b'source\n"', 2, id="lone quote at the end"),
]


@pytest.mark.parametrize("road", CSV_ROADS)
@pytest.mark.parametrize("content, line", UNCLOSED)
def test_csv_quoted_field_never_closed(tmp_path, road, content, line):
    path = tmp_path / "table.csv"
    path.write_bytes(content)
    with pytest.raises(ValueError) as caught:
        CSV_ROADS[road]("csv", str(path))
    assert str(caught.value) == "quoted field is never closed (CSV file %r, line %d)" % (str(path), line)


def test_csv_closed_quotes_at_the_end_still_read(tmp_path):
    path = tmp_path / "table.csv"
    path.write_bytes(b'id,source\nk,"x\ny"')
    assert varnu.parse.csv(str(path), progress=False).data["k"].source == "x\ny"


NATIVE_JSON_ROADS = [
    lambda p: varnu.parse.varnu_json(p),
    lambda p: list(varnu.stream.varnu_json(p).items),
    lambda p: varnu.parse.file(p),
]


@pytest.mark.parametrize("road", NATIVE_JSON_ROADS)
@pytest.mark.parametrize("bom, line", [(b"", 3), (b"\xef\xbb\xbf", 3)])
def test_native_json_document_bytes_that_are_not_utf8(tmp_path, road, bom, line):
    path = tmp_path / "doc.json"
    path.write_bytes(bom + b'{"source_locale": "en",\n"target_locale": "de",\n'
                     b'"data": {"a": {"source": "caf\xe9"}}}')
    with pytest.raises(UnicodeDecodeError, match=rf"\(JSON file '{path}', line {line}\)$"):
        road(str(path))
