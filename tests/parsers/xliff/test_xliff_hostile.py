"""Hostile XML given to both XLIFF roads, each in a child process: every file is refused with an
error naming it, or read safely; never a crash, a hang, an expanded entity or a fetched file."""

import pytest
from hostile_xml import HEAD, assert_refused_naming_the_file, child_reader, laughs

OPEN = '<xliff version="1.2"><file original="f" source-language="en" target-language="de"><body>'
CLOSE = "</body></file></xliff>"
UNIT = '<trans-unit id="u"><source>{}</source></trans-unit>'
SEGMENT = '<xliff version="2.0" srcLang="en"><file id="f"><unit id="u"><segment><source>{}</source></segment></unit></file></xliff>'

run_child = child_reader("xliff", "from varnu.parsers.xliff import XliffExtractor", "XliffExtractor(sys.argv[2]).extract()")


def hostile_files(secret):
    laughs_ = laughs()
    deep = "<g>" * 10_000 + "x" + "</g>" * 10_000
    huge = "".join(f' a{i}="1"' for i in range(100_000))
    huge_entity = "<!ENTITY h '<x" + "".join(f" a{i}&#61;\"1\"" for i in range(3_000)) + "/>'>"
    return {
        "external entity": f'<!DOCTYPE xliff [<!ENTITY e SYSTEM "{secret}">]>{OPEN}{UNIT.format("&e;")}{CLOSE}',
        "external parameter entity": f'<!DOCTYPE xliff [<!ENTITY % p SYSTEM "{secret}"> %p;]>{OPEN}{CLOSE}',
        "entity expansion": f"<!DOCTYPE xliff [{laughs_}]>{OPEN}{UNIT.format('&h;')}{CLOSE}",
        "entity expansion in an attribute": f'<!DOCTYPE xliff [{laughs_}]>{OPEN}<trans-unit id="&h;"/>{CLOSE}',
        "entity expansion in the header": f'<!DOCTYPE xliff [{laughs_}]><xliff version="1.2"><file><header><prop prop-type="x-po-header-flags">&h;</prop></header></file></xliff>',
        "deep nesting in 1.2": OPEN + UNIT.format(deep) + CLOSE,
        "deep nesting in 2.0": SEGMENT.format(deep.replace("g>", "pc>")),
        "deep nesting around the units": OPEN + "<group>" * 10_000 + CLOSE,
        "truncated": OPEN + UNIT.format("abc") + "<trans-unit><source",
        "truncated plural group": OPEN + '<group restype="x-gettext-plurals"><trans-unit id="m[0]"><source>a</source></trans-unit>',
        "truncated in the first unit": OPEN + '<trans-unit id="u"><source>abc</sou',
        "a start tag with too many attributes": OPEN + UNIT.replace("<source>", "<source" + huge + ">").format("x") + CLOSE,
        "UTF-7 hiding markup": '<?xml version="1.0" encoding="UTF-7"?>+ADw-xliff version+AD0AIg-1.2+ACIAPg-',
        "huge entity values": f"<!DOCTYPE xliff [{huge_entity}]>{OPEN}{UNIT.format('a')}{CLOSE}",
        "invalid UTF-8": OPEN + UNIT.format("ab\udcff") + CLOSE,
        "not XLIFF": "<html><body/></html>",
        "empty": "",
    }


@pytest.mark.parametrize("name", list(hostile_files("x")))
def test_hostile_files_are_refused_naming_the_file(tmp_path, name):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP SECRET")
    assert_refused_naming_the_file(run_child, tmp_path / "hostile.xlf", hostile_files(secret.as_uri())[name])


@pytest.mark.parametrize("template", [OPEN + UNIT + CLOSE, SEGMENT], ids=["1.2", "2.0"])
def test_one_huge_text_node_is_refused(tmp_path, template):
    path = tmp_path / "huge.xlf"
    before, after = template.split("{}")
    with open(path, "w") as out:
        out.write(HEAD + before)
        out.write("x" * 100_000_000)
        out.write(after)
    for outcome, detail in run_child(path):
        assert outcome == "ValueError" and str(path) in detail


def test_an_external_document_type_is_read_without_loading_it(tmp_path):
    (tmp_path / "xliff.dtd").write_text('<!ENTITY injected "from the DTD"><!ATTLIST source x CDATA "added">')
    path = tmp_path / "real.xlf"
    path.write_text(HEAD + '<!DOCTYPE xliff SYSTEM "xliff.dtd">' + OPEN + UNIT.format("ok") + CLOSE)
    assert run_child(path) == [["ok", ["ok"]], ["ok", ["ok"]]]


def test_a_missing_file_is_an_os_error(tmp_path):
    assert [outcome for outcome, _ in run_child(tmp_path / "missing.xlf")] == ["FileNotFoundError"] * 2
