"""Hostile XML given to both TMX roads, each in a child process: every file is refused with an
error naming it, or read safely; never a crash, a hang, an expanded entity or a fetched file."""

import json
import subprocess
import sys

import paths
import pytest
from hostile_xml import HEAD, assert_refused_naming_the_file, child_reader, laughs

UNIT = '<tu tuid="u"><tuv xml:lang="en"><seg>{}</seg></tuv></tu>'

run_child = child_reader("tmx", "from varnu.parsers.tmx.extraction import TmxExtractor", "TmxExtractor(sys.argv[2])._extract()")


def hostile_files(secret):
    laughs_ = laughs()
    huge = "".join(f' a{i}="1"' for i in range(100_000))
    scoped = ["".join(f' xmlns:p{n}_{i}="urn:x"' for i in range(1_000)) for n in range(100)]
    return {
        "external entity": f'<!DOCTYPE tmx [<!ENTITY e SYSTEM "{secret}">]><tmx><header/><body>{UNIT.format("&e;")}</body></tmx>',
        "external parameter entity": f'<!DOCTYPE tmx [<!ENTITY % p SYSTEM "{secret}"> %p;]><tmx><header/><body/></tmx>',
        "entity expansion": f"<!DOCTYPE tmx [{laughs_}]><tmx><header/><body>{UNIT.format('&h;')}</body></tmx>",
        "entity expansion in an attribute": f'<!DOCTYPE tmx [{laughs_}]><tmx><header/><body><tu tuid="&h;"/></body></tmx>',
        "deep nesting": "<tmx><header/><body>" + UNIT.format("<hi>" * 10_000 + "x" + "</hi>" * 10_000) + "</body></tmx>",
        "truncated": "<tmx><header/><body>" + UNIT.format("abc") + "<tu><tuv",
        "a start tag with too many attributes": "<tmx><header/><body>" + UNIT.replace("<seg>", "<seg" + huge + ">").format("x") + "</body></tmx>",
        "namespace declarations in scope": "<tmx><header/><body>" + "".join(f"<tu{group}>" for group in scoped) + "</tu>" * len(scoped) + "</body></tmx>",
        "invalid UTF-8": ("<tmx><header/><body>" + UNIT.format("ab\udcff") + "</body></tmx>"),
        "not TMX": "<html><body/></html>",
        "empty": "",
    }


@pytest.mark.parametrize("name", list(hostile_files("x")))
def test_hostile_files_are_refused_naming_the_file(tmp_path, name):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP SECRET")
    assert_refused_naming_the_file(run_child, tmp_path / "hostile.tmx", hostile_files(secret.as_uri())[name])


def test_one_huge_text_node_is_refused(tmp_path):
    path = tmp_path / "huge.tmx"
    with open(path, "w") as out:
        out.write(HEAD + '<tmx><header/><body><tu><tuv xml:lang="en"><seg>')
        out.write("x" * 100_000_000)
        out.write("</seg></tuv></tu></body></tmx>")
    for outcome, detail in run_child(path):
        assert outcome == "ValueError" and str(path) in detail


def test_an_external_document_type_is_read_without_loading_it(tmp_path):
    (tmp_path / "tmx14.dtd").write_text('<!ENTITY injected "from the DTD"><!ATTLIST seg x CDATA "added">')
    path = tmp_path / "real.tmx"
    path.write_text(HEAD + '<!DOCTYPE tmx SYSTEM "tmx14.dtd"><tmx><header/><body>' + UNIT.format("ok") + "</body></tmx>")
    assert run_child(path) == [["ok", ["ok"]], ["ok", ["ok"]]]


def test_a_missing_file_is_an_os_error(tmp_path):
    assert [outcome for outcome, _ in run_child(tmp_path / "missing.tmx")] == ["FileNotFoundError"] * 2


# --- many properties in one element ------------------------------------------------------------

# Every property type (or comment text) shares a long prefix and one length, so a reader that
# searched what it kept so far for each new one would compare long keys n * n / 2 times: minutes
# at these sizes, where one pass over the file takes a second or two. The timeout sits between.
MANY = 200_000
# How many children each shape gives its element. Comments are compared only against the other
# kind of comment, a quarter of the pairs: twice the children keep the old cost as far above.
_MANY_CHILDREN = {
    "distinct unit types": MANY,
    "distinct header types": MANY,
    "previous lines": MANY,
    "notes beside gettext comments": 2 * MANY,
}
_PAD = "p" * 48
_MANY_TIMEOUT = 90

_MANY_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import varnu.importers as im
road, path = sys.argv[2], sys.argv[3]
_TYPES = "property.x_ppp"
units = []
if road == "whole":
    document = im.import_tmx(path, progress=False)
    header, units = document.extensions, list(document.data.values())
elif road == "streamed":
    document = im.stream_tmx(path)
    units = [unit for _, unit in document.items]
    header = document.extensions
else:
    from varnu.parsers.tmx.base import TmxParser
    parser = TmxParser(path)
    parser._initialize_from_file()
    header = parser.extensions
unit = units[0] if units else None
print(json.dumps([
    sum(key.startswith(_TYPES) for key in header),
    0 if unit is None else sum(key.startswith(_TYPES) for key in unit.extensions),
    0 if unit is None else unit.extensions.get("po_previous", "").count("\\n") + 1,
    0 if unit is None else len(unit.comments),
]))
"""


def _many_children(shape):
    count = _MANY_CHILDREN[shape]
    if shape == "previous lines":
        return "".join('<prop type="x-po-previous">%s-%07d</prop>' % (_PAD, i) for i in range(count))
    if shape == "notes beside gettext comments":
        note, comment = "<note>%s-%07d</note>", '<prop type="x-po-translator-comment">%s-%07d</prop>'
        return "".join((note if i % 2 else comment) % (_PAD, i) for i in range(count))
    return "".join('<prop type="x-%s-%07d">v</prop>' % (_PAD, i) for i in range(count))


def _many_props_file(path, shape, element_read):
    """A TMX file whose header or only unit holds the children of ``shape``; with
    ``element_read`` the unit's usage count is written in other than ASCII digits, which leaves
    the unit to the element reader instead of the native unit builder."""
    children = _many_children(shape)
    in_header = shape == "distinct header types"
    usage = ' usagecount="\u0663"' if element_read else ""
    path.write_text(
        HEAD + '<tmx version="1.4"><header srclang="en" creationtool="t" creationtoolversion="1">'
        + (children if in_header else "") + f'</header><body><tu tuid="a"{usage}>' + ("" if in_header else children)
        + '<tuv xml:lang="en"><seg>Yes</seg></tuv><tuv xml:lang="de"><seg>Ja</seg></tuv></tu></body></tmx>',
        encoding="utf-8",
    )


def _many_expected(shape, road):
    """(header property types, unit property types, previous-text lines, unit comments)."""
    count = _MANY_CHILDREN[shape]
    if shape == "distinct header types":
        return [count, 0, 1, 0] if road != "element header" else [count, 0, 0, 0]
    return {
        "distinct unit types": [0, count, 1, 0],
        "previous lines": [0, 0, count, 0],
        "notes beside gettext comments": [0, 0, 1, count],
    }[shape]


@pytest.mark.parametrize(
    "shape, element_read, road",
    [
        ("distinct unit types", False, "whole"),
        ("distinct unit types", True, "whole"),
        ("distinct unit types", False, "streamed"),
        ("previous lines", False, "whole"),
        ("previous lines", True, "whole"),
        ("notes beside gettext comments", False, "whole"),
        ("distinct header types", False, "whole"),
        ("distinct header types", False, "streamed"),
        ("distinct header types", False, "element header"),
    ],
)
def test_many_properties_in_one_element_are_read_in_one_pass(tmp_path, shape, element_read, road):
    path = tmp_path / "many.tmx"
    _many_props_file(path, shape, element_read)
    result = subprocess.run(
        [sys.executable, "-c", _MANY_CHILD, str(paths.PYTHON_DIR), road, str(path)],
        capture_output=True, text=True, timeout=_MANY_TIMEOUT,
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == _many_expected(shape, road)
