"""Sample units and headers shared by the native line-format tests."""

import tempfile

import pytest

from varnu.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType

HEADER = ("en", None, ("de", "fr"), "0.1", "origin", "2024", "en", None, ("de",), {"input_format": "po"})


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """Temporary directories of the code under test go here, so a test can see leftovers."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    yield root
    assert sorted(p.name for p in root.iterdir()) == []


def rich_unit():
    """A unit using every field, with values that only an exact codec keeps apart."""
    tie = TieData(
        "c1",
        TieType.B_OPEN,
        {"class": "x", "n": 3},
        "varnu:xml-namespaces\nx=urn:x",
        2**70,
        False,
        "p1",
        "b",
        "<b>",
    )
    return Data(
        "Save \"all\"\n\tfiles\x01 ünïcode \U0001f600",
        "",
        {
            "fr": TargetData(
                "Enregistrer",
                TranslationStatus.APPROVED,
                TargetTags({"c1": tie}, [TextPart("Enr"), CodePart("c1")]),
                Plural("files", True, PluralCategory.OTHER, {"gettext_index": 1}),
                Meta(usage_count=0, max_length=0, last_used="", extensions={"k": None}),
                [Comment("t", "2020", Origin(creator_id="me"), "ctx", {"po_comment_kind": "translator"})],
                {"ext": [1, (2, 3)]},
            ),
            "de": TargetData(None),
        },
        Plural("one file", None, None),
        Tags({"c1": tie}, {}, [TextPart("Save "), CodePart("c1")], []),
        Meta(usage_count=2**70, created="2024-01-01", min_length=-5),
        TranslationStatus.REVIEWED,
        [Comment("unit comment")],
        AdjacentContext("prev", "p", None),
        None,
        {
            "none": None,
            "true": True,
            "int": -(2**63),
            "big": 10**40,
            "float": 1.0,
            "neg_zero": -0.0,
            "inf": float("inf"),
            "text": "a\u2028b",
            "lone": "\ud800x",
            "list": [],
            "tuple": (),
            "nested": {"a": [{"b": ("c", [None])}]},
        },
    )
