import difflib

import pytest

import varnu.db.matching as matching
import varnu.logic as logic
from varnu.data.structure import Data
from varnu.logic import Varnu


def _unit(source, target="t"):
    return Data(source=source, target=target)


@pytest.fixture
def facade(make_document):
    return Varnu(
        make_document(
            ("u1", _unit("open the file")),
            ("u2", _unit("Open  the FILE", target=None)),
            ("u3", _unit("open a file")),
            ("u4", _unit("close the window")),
            ("u5", _unit("completely unrelated")),
            ("u6", _unit("open the file")),
        )
    )


@pytest.mark.parametrize(
    "limit, threshold, message",
    [
        (0, 2.0, "limit must be at least 1"),
        (1, 1.5, "threshold must be between 0.0 and 1.0"),
        (1, -0.1, "threshold must be between 0.0 and 1.0"),
        (1, float("nan"), "threshold must be between 0.0 and 1.0"),
    ],
)
def test_limits(facade, limit, threshold, message):
    with pytest.raises(ValueError, match=message):
        facade.fuzzy_find("x", limit, threshold)


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((1,), "str object expected"),
        (("x", 1.0), "int object expected"),
        (("x", True), "int object expected; got bool"),
        (("x", 1, "0.5"), "float object expected"),
    ],
)
def test_argument_types(facade, arguments, message):
    with pytest.raises(TypeError, match=message):
        facade.fuzzy_find(*arguments)


def test_ranking(facade):
    results = facade.fuzzy_find("open the file", limit=10)
    assert [(r.unit_id, r.kind, r.can_apply) for r in results] == [
        ("u1", "exact", True),
        ("u6", "exact", True),
        ("u3", "fuzzy", True),
        ("u4", "fuzzy", True),
        ("u2", "exact", False),
    ]
    assert results[2].score == difflib.SequenceMatcher(None, "open the file", "open a file").ratio()
    # u5 shares no token with the query, so it is no candidate.


def test_enough_applicable_exact_matches_end_the_search(facade, monkeypatch):
    scored = []
    monkeypatch.setattr(logic._native, "similarity_ratios", lambda a, texts: scored.append(texts) or [0.0] * len(texts))
    results = facade.fuzzy_find("OPEN the file", limit=2)
    assert [r.unit_id for r in results] == ["u1", "u6"] and scored == []


@pytest.mark.parametrize("threshold, expected", [(1.0, ["u1", "u6", "u2"]), (0.8, ["u1", "u6", "u3", "u2"])])
def test_threshold(facade, threshold, expected):
    assert [r.unit_id for r in facade.fuzzy_find("open the file", 10, threshold)] == expected


def test_queries_sharing_no_token_score_units_in_document_order(facade):
    for query in ("zzz", ""):
        results = facade.fuzzy_find(query, limit=3)
        # Every unit is a candidate with ratio 0.0; the one without a translation sorts last.
        assert [(r.unit_id, r.score) for r in results] == [("u1", 0.0), ("u3", 0.0), ("u4", 0.0)]
    assert facade._candidate_ids("zzz", {"u1"}, 2, None) == ["u2", "u3"]
    assert facade._candidate_ids("zzz", set(), 10, "open the file") == ["u3", "u4", "u5"]


def test_candidates_rank_by_shared_tokens(facade):
    ranked = facade._candidate_ids("open the window", set(), 10)
    assert set(ranked[:4]) == {"u1", "u2", "u4", "u6"} and ranked[4:] == ["u3"]
    assert facade._candidate_ids("close the window", set(), 10)[0] == "u4"
    assert facade._candidate_ids("open the window", {"u1", "u2"}, 2, "open the file") == ["u4", "u3"]
    with pytest.raises(TypeError, match="set object expected; got frozenset"):
        facade._candidate_ids("x", frozenset(), 1)


def test_empty_document(make_document):
    assert Varnu(make_document()).fuzzy_find("anything") == []


def test_indexes_are_reused_and_rebuilt_only_for_changed_sources(facade, monkeypatch):
    calls = []
    # The facade's match text is the store's, made by the one canonical form.
    real = matching.canonicalize
    monkeypatch.setattr(matching, "canonicalize", lambda text: calls.append(text) or real(text))
    facade.fuzzy_find("open")
    facade.fuzzy_find("open")
    assert sorted(calls) == sorted(["open", "open"] + [u.source for u in facade.document.data.values()])
    calls.clear()
    facade.document.data["u4"].target = "new target"
    assert [r.translation for r in facade.fuzzy_find("close the window", 1)] == ["new target"]
    assert calls == ["close the window"]
    facade.document.data["u5"].source = "close the window"
    results = facade.fuzzy_find("close the window", 2)
    assert {r.unit_id for r in results} == {"u4", "u5"}
    assert len(calls) == 2 + len(facade.document.data)


def test_a_failed_build_keeps_the_previous_indexes(facade, monkeypatch):
    facade.fuzzy_find("open")
    snapshot = facade._match_source_snapshot
    facade.document.data["u9"] = Data(source="boom")

    def failing(text):
        raise RuntimeError("canonicaliser failed")

    monkeypatch.setattr(matching, "canonicalize", failing)
    with pytest.raises(RuntimeError):
        facade.fuzzy_find("open")
    assert facade._match_source_snapshot is snapshot


def test_navigation_and_search_share_the_id_list(facade):
    facade.fuzzy_find("open")
    ids = facade._ids
    assert facade.ids() == list(facade.document.data) and facade._ids is ids
    facade.document.data.pop("u3")
    facade.ids()
    assert facade._source_index is None and facade._normalized_sources is None
