"""Column names and records of table exports."""

import pytest

from varnu.data.structure import BaseStructure, Comment, Data, StreamingStructure, TargetData, TranslationStatus
from varnu.tabular import build_export_options, export_fieldnames, export_record, iter_items


def document(target_locale=None, target_locales=(), data=None):
    return BaseStructure(
        source_locale="en", target_locale=target_locale, data=data or {}, target_locales=target_locales
    )


TWO = dict(target_locale=None, target_locales=("de", "fr"))


@pytest.mark.parametrize(
    "targets, options, columns",
    [
        (dict(target_locale="de"), {}, ["id", "source", "target", "status", "comment"]),
        (dict(target_locale="de"), dict(header_style="locale"), ["id", "en", "de", "status", "comment"]),
        (TWO, {}, ["id", "source", "target_de", "target_fr", "status", "comment"]),
        (TWO, dict(header_style="locale"), ["id", "en", "de", "fr", "status", "comment"]),
        (dict(target_locale="de", target_locales=("de", "fr")), dict(target_column_name="Translation"),
         ["id", "source", "Translation", "status", "comment"]),
        (dict(target_locales=("de",)), dict(header_style="locale"), ["id", "en", "target", "status", "comment"]),
        (dict(), {}, ["id", "source", "status", "comment"]),
        (dict(target_locale=""), {}, ["id", "source", "target", "status", "comment"]),
        (TWO, dict(column_order=("comment", "id")), ["comment", "id"]),
    ],
)
def test_fieldnames(targets, options, columns):
    assert export_fieldnames(document(**targets), build_export_options(**options)) == columns


def hello():
    return Data(
        source="Hello",
        targets={
            "de": TargetData(text="Hallo", status=TranslationStatus.TRANSLATED),
            "fr": TargetData(text=None),
        },
        comments=[Comment(context="UI"), Comment(context=""), Comment(context="menu")],
    )


def test_record_per_locale():
    doc = document(**TWO)
    options = build_export_options()
    record = export_record(doc, "k1", hello(), export_fieldnames(doc, options), options)
    assert record == {
        "id": "k1", "source": "Hello", "target_de": "Hallo", "target_fr": "",
        "status": "translated", "comment": "UI; menu",
    }
    ordered = build_export_options(column_order=("de", "source", "nothing"))
    assert list(export_record(doc, "k1", hello(), list(ordered.column_order), ordered).values()) == ["Hallo", "Hello", ""]
    assert export_record(doc, "k1", hello(), ["id", "id"], options) == {"id": "k1"}


def test_record_selected_locale():
    doc = document(target_locale="de")
    options = build_export_options()
    record = export_record(doc, "k1", hello(), export_fieldnames(doc, options), options)
    assert record["status"] == "" and record["target"] == "Hallo"
    unit = Data(source="x", target="own", targets={"fr": TargetData(text="t")})
    assert export_record(doc, "k2", unit, ["target"], options) == {"target": "own"}


def test_named_target_column_never_writes_silent_empty_cells():
    options = build_export_options(target_column_name="Translation")
    selected = document(target_locale="fr", target_locales=("de", "fr"))
    names = export_fieldnames(selected, options)
    assert export_record(selected, "k1", Data(source="s", targets={"fr": TargetData(text="Salut")}), names, options)[
        "Translation"
    ] == "Salut"
    with pytest.raises(ValueError, match="Translation.*2 target locales"):
        export_fieldnames(document(**TWO), options)


def test_iter_items_and_types():
    doc = document(data={"a": Data(source="x")})
    assert list(iter_items(doc)) == list(iter_items(doc)) == [("a", doc.data["a"])]
    stream = StreamingStructure(source_locale="en", target_locale=None, items=iter([("a", Data(source="x"))]))
    assert iter_items(stream) is stream.items
    with pytest.raises(TypeError):
        iter_items({})
    with pytest.raises(TypeError):
        export_record(doc, "a", "not a unit", ["id"], build_export_options())
