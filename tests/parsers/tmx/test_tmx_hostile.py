"""Hostile XML given to both TMX roads, each in a child process: every file is refused with an
error naming it, or read safely; never a crash, a hang, an expanded entity or a fetched file."""

import json
import subprocess
import sys

import paths
import pytest

PYTHON_DIR = str(paths.PYTHON_DIR)
HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n'
UNIT = '<tu tuid="u"><tuv xml:lang="en"><seg>{}</seg></tuv></tu>'

# Reads the file both ways in a fresh interpreter and prints what happened as JSON.
CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
from varnu._interchange_native import materialize_interchange
from varnu.parsers.tmx.extraction import TmxExtractor
results = []
for road in ("extractor", "whole"):
    try:
        if road == "extractor":
            units = [u.source for _, u in TmxExtractor(sys.argv[2])._extract()]
        else:
            units = [u.source for u in materialize_interchange(sys.argv[2], "tmx", None, None, None, "full").data.values()]
        results.append(["ok", units])
    except Exception as error:
        results.append([type(error).__name__, str(error)])
print(json.dumps(results))
"""


def hostile_files(secret):
    laughs = '<!ENTITY a "aaaaaaaaaa">' + "".join(
        f'<!ENTITY {n} "{("&" + p + ";") * 10}">' for p, n in zip("abcdefg", "bcdefgh")
    )
    return {
        "external entity": f'<!DOCTYPE tmx [<!ENTITY e SYSTEM "{secret}">]><tmx><header/><body>{UNIT.format("&e;")}</body></tmx>',
        "external parameter entity": f'<!DOCTYPE tmx [<!ENTITY % p SYSTEM "{secret}"> %p;]><tmx><header/><body/></tmx>',
        "entity expansion": f"<!DOCTYPE tmx [{laughs}]><tmx><header/><body>{UNIT.format('&h;')}</body></tmx>",
        "entity expansion in an attribute": f'<!DOCTYPE tmx [{laughs}]><tmx><header/><body><tu tuid="&h;"/></body></tmx>',
        "deep nesting": "<tmx><header/><body>" + UNIT.format("<hi>" * 10_000 + "x" + "</hi>" * 10_000) + "</body></tmx>",
        "truncated": "<tmx><header/><body>" + UNIT.format("abc") + "<tu><tuv",
        "invalid UTF-8": ("<tmx><header/><body>" + UNIT.format("ab\udcff") + "</body></tmx>"),
        "not TMX": "<html><body/></html>",
        "empty": "",
    }


def run_child(path):
    result = subprocess.run(
        [sys.executable, "-c", CHILD, PYTHON_DIR, str(path)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("name", list(hostile_files("x")))
def test_hostile_files_are_refused_naming_the_file(tmp_path, name):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP SECRET")
    path = tmp_path / "hostile.tmx"
    text = HEAD + hostile_files(secret.as_uri())[name]
    path.write_bytes(text.encode("utf-8", "surrogateescape"))
    for outcome, detail in run_child(path):
        assert outcome == "ValueError", (outcome, detail)
        assert str(path) in detail
        assert "SECRET" not in detail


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
