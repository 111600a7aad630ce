import pytest

from varnu.data.structure import Data, Tags
from varnu.data.tag_types import TieData, TieType
from varnu.db.matching import (
    PLACEHOLDER_INDEX_VERSION,
    _normalize_canonical_text,
    canonical_match_text,
    normalize_text,
    tag_rows_signature,
    tags_signature,
    tags_signature_from_tags,
)

MARK = "\x1f"


@pytest.mark.parametrize(
    "value, expected",
    [
        ("  Hello\tWORLD \n", "hello world"),
        ("", ""),
        (" \u00a0\u3000", ""),
        ("Straße  STRASSE", "strasse strasse"),
        ("a\u200bb \ufeffc", "a\u200bb \ufeffc"),
        ("A" + MARK + "B", "a b"),
        ("\u01c5x\u2028y\x1cz", "\u01c6x y z"),
    ],
)
def test_normalize_text(value, expected):
    assert normalize_text(value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        ("A" + MARK + "B", "a" + MARK + "b"),
        ("X " + MARK + "  Y", "x " + MARK + " y"),
        (MARK + "  " + MARK, MARK + " " + MARK),
        # Text that already holds the first token's characters keeps them, folded.
        ("\ufdd0VaRnU0\ufdef" + MARK, "\ufdd0varnu0\ufdef" + MARK),
        ("\ufdd0varnu0\ufdef \ufdd0VARNU1\ufdef " + MARK,
         "\ufdd0varnu0\ufdef \ufdd0varnu1\ufdef " + MARK),
    ],
)
def test_canonical_text_keeps_marks(value, expected):
    assert _normalize_canonical_text(value) == expected


def test_canonical_match_text_is_the_normalised_placeholder_form():
    first = canonical_match_text("Hello  %s, you have {count} NEW messages")
    again = canonical_match_text("hello %s, you have {count} new messages")
    assert first == again
    assert first.text.count(MARK) >= 2 and first.text == first.text.casefold()
    assert "  " not in first.text and first.signature
    assert canonical_match_text("Hello %d") != canonical_match_text("Hello %s")
    assert PLACEHOLDER_INDEX_VERSION == 1
    with pytest.raises(TypeError):
        canonical_match_text(None)


def _tags(*codes):
    return Tags(source_tag_map={code.id: code for code in codes},
                target_tag_map={"t": TieData("t", TieType.CUSTOM_STANDALONE)})


def test_tag_signatures():
    b_open = TieData("1", TieType("b.open"), order=2, pair_id="p")
    b_close = TieData("2", TieType("b.close"), order=3, pair_id="p")
    br = TieData("3", TieType("br.standalone"), order=2, pair_id="")
    tags = _tags(b_close, b_open, br)
    assert tags_signature_from_tags(tags) == (
        ("b.open", "p"), ("br.standalone", ""), ("b.close", "p"),
    )
    assert tags_signature(Data("x")) == () == tags_signature(Data("x", tags=Tags()))
    assert tags_signature(Data("x", tags=tags)) == tags_signature_from_tags(tags)
    # Stored rows: an empty pair id reads as none, so the query's None side compares equal.
    assert tag_rows_signature([("b.open", ""), ("b.close", "p1")]) == (
        ("b.open", None), ("b.close", "p1"),
    )
    assert tag_rows_signature([]) == ()


@pytest.mark.parametrize("rows", [[("b.open",)], [("b.open", None)], ["ab"], [(1, "")]])
def test_tag_rows_must_be_pairs_of_texts(rows):
    with pytest.raises(TypeError):
        tag_rows_signature(rows)
