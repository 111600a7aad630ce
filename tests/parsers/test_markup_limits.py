"""One start tag with a huge number of attributes, on every road that hands a document to
libxml2: refused at once with a value error naming the file and the limit, where libxml2 alone
would compare every attribute with every earlier one for minutes. Each road runs in a child
process with a time limit, so the cost coming back shows as a failure."""

import json
import subprocess
import sys
import zipfile

import openpyxl
import pytest

from paths import PYTHON_DIR
from varnu import _native

LIMIT = _native.MARKUP_MAX_ATTRIBUTES_PER_TAG
assert _native.MARKUP_MAX_NAMESPACES_IN_SCOPE == LIMIT
HUGE = 200_000  # about a minute and a half of libxml2's time per tag

_CHILD = r"""
import asyncio, json, sys
sys.path.insert(0, sys.argv[1])
road, path = sys.argv[2].removesuffix(" far"), sys.argv[3]
from varnu import importers as im

async def drain(bridge):
    return [item async for item in bridge]

def read():
    if road == "tmx":
        return len(im.import_tmx(path, progress=False).data) + len(im.import_tmx(path).data)
    if road == "tmx stream":
        return len(list(im.stream_tmx(path).items))
    if road.startswith("xliff"):
        return len(im.import_xliff(path, progress=False).data) + len(im.import_xliff(path).data) + len(
            list(im.stream_xliff(path).items)) + len(asyncio.run(drain(im.import_xliff_async(path))))
    if road.split()[0] in ("html", "xlsx", "idml"):
        return len(im.import_file(path).data)
    if road == "lxml":
        from varnu.parsers.tmx.xml_utils import iterparse_safe
        return sum(1 for _ in iterparse_safe(path, ("end",)))
    raise AssertionError(road)

try:
    print(json.dumps(["ok", read()]))
except ValueError as error:
    print(json.dumps(["ValueError", str(error)]))
"""


def attributes(count, prefix="a", value='="1"'):
    return "".join(f" {prefix}{i}{value}" for i in range(count))


def tmx(tmp_path, count):
    path = tmp_path / "memory.tmx"
    path.write_text(
        '<?xml version="1.0"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext"/>\n<body>'
        f'<tu tuid="1"><tuv xml:lang="en"{attributes(count)}><seg>Hello</seg></tuv></tu></body></tmx>'
    )
    return path


def tmx_far(tmp_path, count):
    # Many blocks before the tag: those go to the parser while the next ones are scanned.
    path = tmp_path / "memory.tmx"
    path.write_text(
        '<?xml version="1.0"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext"/>\n<body>\n'
        + "".join(f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>Unit {i}</seg></tuv></tu>\n' for i in range(40_000))
        + f'<tu tuid="1"><tuv xml:lang="en"{attributes(count)}><seg>Hello</seg></tuv></tu></body></tmx>'
    )
    return path


def xliff_12(tmp_path, count):
    # A long first unit: the native reader stops before the tag, the header scan reaches it.
    path = tmp_path / "doc.xlf"
    path.write_text(
        '<?xml version="1.0"?>\n<xliff version="1.2"><file original="f" source-language="en" '
        f'datatype="plaintext"><body><trans-unit id="1"><note>{"n" * 200_000}</note>\n'
        f"<source{attributes(count)}>Hello</source></trans-unit></body></file></xliff>"
    )
    return path


def xliff_20(tmp_path, count):
    # Declarations spread over nested groups, none past the limit on its own.
    groups = [attributes(min(1500, count - n), f"xmlns:g{n}_", '="urn:x"') for n in range(0, count, 1500)]
    path = tmp_path / "doc.xlf"
    path.write_text(
        '<?xml version="1.0"?>\n<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en">'
        '<file id="f">' + "".join(f"\n<group id='g{n}'{group}>" for n, group in enumerate(groups))
        + '<unit id="u"><segment><source>Hello</source></segment></unit>' + "</group>" * len(groups)
        + "</file></xliff>"
    )
    return path


def html(tmp_path, count):
    path = tmp_path / "page.html"
    path.write_text(f"<html><body>\n<p{attributes(count, value='')}>Hello</p></body></html>")
    return path


def xlsx(tmp_path, count, rows=1, far=False):
    workbook = openpyxl.Workbook()
    workbook.active.append(["source", "target"])
    for row in range(rows):
        workbook.active.append([f"Hello {row}", f"Hallo {row}"])
    path = tmp_path / "book.xlsx"
    workbook.save(path)
    with zipfile.ZipFile(path) as source:
        members = [(info.filename, source.read(info)) for info in source.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for name, data in members:
            if name == "xl/worksheets/sheet1.xml":
                tag = attributes(count).encode()
                if far:
                    data = data.replace(b"</sheetData>", b"<row" + tag + b"/></sheetData>")
                else:
                    data = data.replace(b"<sheetData>", b"<sheetData" + tag + b">")
            target.writestr(name, data)
    return path


def xlsx_far(tmp_path, count):
    # Many blocks of the sheet before the tag: each is inflated and scanned ahead of the parser.
    return xlsx(tmp_path, count, rows=5_000, far=True)


def idml(tmp_path, count):
    path = tmp_path / "doc.idml"
    story = (
        '<?xml version="1.0"?><idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging">'
        f"<Story><ParagraphStyleRange{attributes(count)}><CharacterStyleRange><Content>Hello</Content>"
        "</CharacterStyleRange></ParagraphStyleRange></Story></idPkg:Story>"
    )
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("mimetype", "application/vnd.adobe.indesign-idml-package")
        archive.writestr("Stories/Story_u1.xml", story)
    return path


def idml_defaults(tmp_path, count):
    # Attribute defaults of the document type land on every element they name.
    defaults = "".join(f' d{i} CDATA "x"' for i in range(count))
    path = tmp_path / "doc.idml"
    story = (
        f'<?xml version="1.0"?><!DOCTYPE Story [<!ATTLIST ParagraphStyleRange{defaults}>]>\n'
        '<idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"><Story>'
        + "<ParagraphStyleRange><CharacterStyleRange><Content>Hello</Content></CharacterStyleRange>"
        "</ParagraphStyleRange>" * 10 + "</Story></idPkg:Story>"
    )
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("mimetype", "application/vnd.adobe.indesign-idml-package")
        archive.writestr("Stories/Story_u1.xml", story)
    return path


def html_utf7(tmp_path, count):
    # The page switches to UTF-7, in which the tag below is written without a single '<'.
    path = tmp_path / "page.html"
    path.write_bytes(b'<html><head><meta charset="utf-7"></head><body>+ADw-p' + attributes(count, value="").encode()
                     + b"+AD4-Hello</body></html>")
    return path


TAG = f"a start tag has more than {LIMIT} attributes"
SCOPE = f"more than {LIMIT} namespace declarations are in scope"
ROADS = {
    "tmx": (tmx, "TMX file '{path}' cannot be read: line 3: " + TAG),
    "tmx stream": (tmx, "TMX file '{path}' cannot be read: line 3: " + TAG),
    "xliff 1.2": (xliff_12, "XLIFF file '{path}' cannot be read: line 3: " + TAG),
    "xliff 2.0": (xliff_20, "XLIFF file '{path}' cannot be read: line 4: " + SCOPE),
    "html": (html, "HTML file '{path}' cannot be read: line 2: " + TAG),
    "xlsx": (xlsx, "XLSX part xl/worksheets/sheet1.xml of '{path}' cannot be read: line 1: " + TAG),
    "xlsx far": (xlsx_far, "XLSX part xl/worksheets/sheet1.xml of '{path}' cannot be read: line 1: " + TAG),
    "idml": (idml, "IDML story Stories/Story_u1.xml of '{path}' cannot be read: line 1: " + TAG),
    "lxml": (tmx, "XML file '{path}' cannot be read: line 3: " + TAG),
    "tmx far": (tmx_far, "TMX file '{path}' cannot be read: line 40004: " + TAG),
    "tmx stream far": (tmx_far, "TMX file '{path}' cannot be read: line 40004: " + TAG),
    "lxml far": (tmx_far, "XML file '{path}' cannot be read: line 40004: " + TAG),
    "idml defaults": (idml_defaults, "IDML story Stories/Story_u1.xml of '{path}' cannot be read: line 1: "
                      f"the document type could give a start tag more than {LIMIT} attributes"),
    "html utf-7": (html_utf7, "HTML file '{path}' cannot be read: line 1: the encoding 'utf-7' is not supported"),
}


def read_in_child(road, path):
    result = subprocess.run(
        [sys.executable, "-c", _CHILD, str(PYTHON_DIR), road, str(path)],
        capture_output=True, text=True, timeout=30,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("road", ROADS)
def test_a_huge_start_tag_is_refused_at_once_naming_the_file_and_limit(tmp_path, road):
    make, message = ROADS[road]
    path = make(tmp_path, HUGE)
    assert read_in_child(road, path) == ["ValueError", message.format(path=path)]


@pytest.mark.parametrize("road", [road for road in ROADS if road != "html utf-7"])
def test_a_tag_at_the_limit_is_read(tmp_path, road):
    make, _ = ROADS[road]
    outcome, count = read_in_child(road, make(tmp_path, LIMIT - 2))
    assert outcome == "ok" and count > 0
