import pytest

import varnu.db.matching as matching
import varnu.logic as logic
from varnu.data.structure import AdjacentContext, Data, Tags
from varnu.data.tag_types import TieData, TieType
from varnu.db.matching import _normalize_canonical_text, normalize_text as _normalize_text
from varnu.logic import Varnu, _context_text, _tags_signature
from varnu.placeholders import CanonicalPlaceholderText


def _code(code_id, kind, order, pair_id=None):
    return TieData(id=code_id, type=TieType(kind), attributes={}, attribute_data="", position=0, order=order, pair_id=pair_id)


TAGS = Tags(
    source_tag_map={"2": _code("2", "b.close", 1, "p"), "1": _code("1", "b.open", 0, "p"), "3": _code("3", "br.standalone", 1)},
    target_tag_map={},
    source_parts=[],
    target_parts=[],
)


@pytest.fixture
def facade(make_document):
    return Varnu(
        make_document(
            ("plain", Data(source="Straße  ist", target="Street is")),
            ("ctx", Data(source="Open", target="Öffnen", previous_context=AdjacentContext(source="File  menu"), next_context=AdjacentContext(source=""))),
            ("tagged", Data(source="Bold", target="Fett", tags=TAGS)),
            ("untranslated", Data(source="Close")),
            ("placeholder", Data(source="Hello %s", target="Hallo %s")),
        )
    )


@pytest.mark.parametrize(
    "value, normalized, canonical",
    [
        ("  Straße \t IST\n", "strasse ist", "strasse ist"),
        ("a\x1fb", "a b", "a\x1fb"),
        ("  A\x1f  B ", "a b", "a\x1f b"),
        (" \u3000\u00a0\x1c ", "", ""),
        ("x\ufdd0varnu0\ufdefy\x1fz", "x\ufdd0varnu0\ufdefy z", "x\ufdd0varnu0\ufdefy\x1fz"),
    ],
)
def test_normalisation(value, normalized, canonical):
    assert _normalize_text(value) == normalized
    assert _normalize_canonical_text(value) == canonical


@pytest.mark.parametrize(
    "query, unit_id, options, kind, score, flags",
    [
        ("STRASSE ist", "plain", {}, "exact", 1.0, (True, True, True, True)),
        ("Strasse", "plain", {}, "fuzzy", 2 * 7 / 18, (False, True, True, True)),
        ("Open", "ctx", dict(require_context=True, previous_source="file menu", next_source="  "), "ice", 1.0, (True, True, True, True)),
        ("Open", "ctx", dict(require_context=True, previous_source=None, next_source=""), "exact", 1.0, (True, True, False, True)),
        ("Open", "ctx", dict(require_context=True, previous_source="Edit", next_source=""), "exact", 1.0, (True, True, False, True)),
        ("Bold", "tagged", dict(require_tags=True, tag_signature=(("b.open", "p"), ("b.close", "p"), ("br.standalone", None))), "ice", 1.0, (True, True, True, True)),
        ("Bold", "tagged", dict(require_tags=True, tag_signature=None), "exact", 1.0, (True, False, True, True)),
        ("Bold", "tagged", dict(require_tags=True, tag_signature=(["b.open", "p"], ["b.close", "p"], ["br.standalone", None])), "exact", 1.0, (True, False, True, True)),
        ("Close", "untranslated", dict(require_tags=True, tag_signature=()), "ice", 1.0, (True, True, True, True)),
    ],
)
def test_match_verdicts(facade, query, unit_id, options, kind, score, flags):
    result = facade.match(query, unit_id, **options)
    assert (result.kind, result.score) == (kind, pytest.approx(score))
    assert (result.source_equal, result.tags_equal, result.previous_equal, result.next_equal) == flags
    assert result.can_apply == (result.tags_equal and result.translation is not None)


def test_translation_and_reforming(facade):
    result = facade.match("Hello %d", "placeholder")
    assert (result.translation, result.placeholders_reformed, result.can_apply) == ("Hallo %d", True, True)
    result = facade.match("Close", "untranslated")
    assert (result.translation, result.placeholders_reformed, result.can_apply) == (None, False, False)
    # A re-forming the placeholder engine refuses gives no translation, the rest as usual.
    result = facade.match("Hello %s and %d", "placeholder")
    assert (result.kind, result.translation, result.can_apply) == ("fuzzy", None, False)


def test_other_errors_of_the_reformer_propagate(facade, monkeypatch):
    def broken(*args):
        raise RuntimeError("engine broke")

    # The facade re-forms through the store's own rule.
    monkeypatch.setattr(matching, "reform", broken)
    with pytest.raises(RuntimeError, match="engine broke"):
        facade.match("Close", "plain")


def test_a_given_score_stays_unless_the_match_is_in_context(facade):
    query = logic._canonical_match_text("Strasse")
    assert facade._match_against_unit("Strasse", "plain", query_match=query, score=0.25).score == 0.25
    assert facade._match_against_unit("Straße ist", "plain", score=0).score == 0.0
    result = facade._match_against_unit("Bold", "tagged", tag_signature=_tags_signature(facade.unit("tagged")), require_tags=True, score=0.25)
    assert (result.kind, result.score) == ("ice", 1.0)


def test_tag_signature_orders_by_code_order_stably():
    assert _tags_signature(Data(source="x", tags=TAGS)) == (("b.open", "p"), ("b.close", "p"), ("br.standalone", None))
    assert _tags_signature(Data(source="x")) == ()


@pytest.mark.parametrize(
    "context, expected",
    [(None, None), (AdjacentContext(source="s"), "s"), (AdjacentContext(), None), (object(), None)],
)
def test_context_text(context, expected):
    assert _context_text(context) == expected


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(source=1, target_unit_id="plain"), "str object expected"),
        (dict(source="a", target_unit_id=None), "str object expected"),
        (dict(source="a", target_unit_id="plain", previous_source=1), "str or None object expected"),
        (dict(source="a", target_unit_id="plain", tag_signature=[]), "tuple or None object expected"),
        (dict(source="a", target_unit_id="plain", require_context=1), "bool object expected"),
        (dict(source="a", target_unit_id="plain", require_tags=None), "bool object expected"),
    ],
)
def test_argument_types(facade, arguments, message):
    with pytest.raises(TypeError, match=message):
        facade.match(**arguments)


def test_private_matcher_argument_types(facade):
    with pytest.raises(TypeError, match="varnu.placeholders.CanonicalPlaceholderText or None object expected"):
        facade._match_against_unit("a", "plain", query_match=("a", ""))
    with pytest.raises(TypeError, match="float or None object expected"):
        facade._match_against_unit("a", "plain", score="1")


def test_missing_units_are_key_errors(facade):
    with pytest.raises(KeyError, match="nope"):
        facade.match("a", "nope")
    facade.fuzzy_find("x")
    del facade._normalized_sources["plain"]
    with pytest.raises(KeyError, match="plain"):
        facade.match("a", "plain")


def test_match_uses_the_match_text_index_as_left(facade):
    facade.fuzzy_find("x")
    facade._normalized_sources["plain"] = "something else"
    assert facade.match("Straße ist", "plain").kind == "fuzzy"
