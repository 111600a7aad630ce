"""Varnu.output: the writer each file suffix chooses, the source files taken from the document's
extensions, and its failures."""

import json

import pytest

import varnu.parse.write as write
from varnu.data.structure import BaseStructure, Data, TranslationStatus
from varnu.logic import Varnu


def facade(**extensions):
    return Varnu(BaseStructure(source_locale="en", target_locale="de", extensions=extensions, data={
        "menu.open": Data("Open {file}", target="{file} öffnen", status=TranslationStatus.TRANSLATED),
    }))


@pytest.mark.parametrize("name, writer", [
    ("out.tmx", "tmx"), ("OUT.XLIFF", "xliff"), ("a.Xlf", "xliff"), ("t.en.csv", "csv"), ("b.xlsx", "xlsx"),
    ("c.POT", "po"), ("d.po", "po"), ("e.varnu", "varnu"), ("p.HTM", "html"),
])
def test_suffix_chooses_the_public_writer(name, writer, tmp_path):
    target = tmp_path / "deep" / "er" / name
    assert facade().output(target) is None
    expected = tmp_path / ("expected-" + name)
    if writer == "html":
        getattr(write, writer)(facade().document, expected, None)
    else:
        getattr(write, writer)(facade().document, expected)
    assert target.read_bytes() == expected.read_bytes()


@pytest.mark.parametrize("name", ["doc.json", "doc.jsonl", "doc.txt", "doc", "doc.tar.gz", "doc.xml"])
def test_other_names_give_a_native_json_document(name, tmp_path):
    facade().output(tmp_path / name)
    assert json.loads((tmp_path / name).read_text())["data"]["menu.open"]["target"] == "{file} öffnen"


def test_json_of_a_json_i18n_source_is_json_i18n(tmp_path):
    facade(input_format="json_i18n").output(tmp_path / "de.json")
    write.json_i18n(facade().document, tmp_path / "expected.json")
    assert (tmp_path / "de.json").read_bytes() == (tmp_path / "expected.json").read_bytes()


def test_source_rule_and_idml_without_source(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(write, "docx", lambda doc, path, source, **kw: seen.append(("docx", source, kw)))
    monkeypatch.setattr(write, "idml", lambda doc, path, source, **kw: seen.append(("idml", source, kw)))
    facade(source_file="orig.docx", source_docx="other.docx").output(tmp_path / "a.docx")
    facade(source_file="", source_idml="story.idml").output(tmp_path / "a.idml", resolve_placeholders=False)
    assert seen == [("docx", "orig.docx", {"resolve_placeholders": True}),
                    ("idml", "story.idml", {"resolve_placeholders": False})]
    with pytest.raises(ValueError) as raised:
        facade(source_idml="").output(tmp_path / "new" / "x.idml")
    assert str(raised.value) == ("Original IDML file path not found in document extensions. "
                                 "Cannot export IDML without source IDML.")
    assert (tmp_path / "new").is_dir() and not (tmp_path / "new" / "x.idml").exists()


def test_argument_and_extension_types(tmp_path):
    with pytest.raises(TypeError, match="bool object expected; got int"):
        facade().output(tmp_path / "x.tmx", resolve_placeholders=1)
    with pytest.raises(TypeError, match="str or None object expected; got int"):
        facade(input_format=3).output(tmp_path / "x.json")
    assert not (tmp_path / "x.json").exists()
