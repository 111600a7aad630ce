"""Hostile XML given to both TMX roads, each in a child process: every file is refused with an
error naming it, or read safely; never a crash, a hang, an expanded entity or a fetched file."""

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
