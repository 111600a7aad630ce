"""Match results made from candidate rows, and one query's bounded result set."""

import dataclasses
import datetime

import pytest

import varnu.db.matching as matching

from varnu.db.matching import canonical_match_text, rows_to_match_results
from varnu.db.models import MatchRow
from varnu.db.operations import (
    _BoundedMatchResults,
    _candidate_row_maker,
    _candidate_match_limit,
    _match_page_size,
    _MatchCandidateRow,
)
from varnu.placeholders import ReformedTarget
from varnu.types.content import TagIntegrityError
from varnu.types.match import MatchResult


def _row(key="u", source="Open the file", target="Datei öffnen", previous="", next_="",
         score=1.0, stored=True, id_=None):
    canonical = canonical_match_text(source) if stored else None
    return MatchRow(
        id=id_ or f"00000000-0000-0000-0000-{abs(hash(key)) % 10**12:012d}",
        unit_key=key, source_text=source, target_text=target, status="translated",
        previous_source=previous, next_source=next_, score=score, kind="exact",
        source_match_text=canonical.text if stored else "",
        placeholder_signature=canonical.signature if stored else "",
    )


def _results(rows, source="Open the file", previous="", next_="", context=False, tags=False,
             signature=(), candidates=None):
    return rows_to_match_results(rows, source, previous, next_, context, tags, signature,
                                 candidates or {})


def test_kinds_flags_and_scores():
    rows = [
        _row("same", previous="Menu", next_="  end "),
        _row("other-context", previous="Other"),
        _row("fuzzy", source="Open the files", score=0.6),
        _row("recomputed", source="OPEN   the file", stored=False, score=0.9),
    ]
    plain = {r.unit_id: r for r in _results(rows)}
    # Without context or tags nothing is in context; exact keeps the row's score.
    assert [plain[k].kind for k in ("same", "other-context", "fuzzy", "recomputed")] == \
        ["exact", "exact", "fuzzy", "exact"]
    assert plain["recomputed"].score == 0.9 and plain["fuzzy"].score == 0.6
    assert all(r.previous_equal and r.next_equal and r.tags_equal and r.can_apply
               for r in plain.values())

    in_context = {r.unit_id: r for r in _results(rows, previous="MENU", next_="End",
                                                 context=True)}
    assert in_context["same"].kind == "ice" and in_context["same"].score == 1.0
    assert in_context["other-context"].kind == "exact"
    assert not in_context["other-context"].previous_equal
    assert in_context["other-context"].next_equal is False  # "" vs "End"
    assert in_context["fuzzy"].kind == "fuzzy"

    # Tags alone make an equal text with equal codes in-context, whatever the contexts.
    tagged = _results(rows[:2], tags=True, signature=(("b.open", None),),
                      candidates={rows[0].id: (("b.open", None),)})
    assert [(r.unit_id, r.kind, r.tags_equal, r.can_apply) for r in tagged] == \
        [("same", "ice", True, True), ("other-context", "exact", False, False)]


def test_placeholder_signature_and_one_sided_stored_form():
    differs = MatchRow(id="a", unit_key="k", source_text="Open %s", target_text="Öffne %s",
                       status="", previous_source="", next_source="", score=0.8, kind="exact",
                       source_match_text=canonical_match_text("Open %s").text,
                       placeholder_signature="not-the-signature")
    half = MatchRow(id="b", unit_key="k2", source_text="Open {name}", target_text="Öffne {name}",
                    status="", previous_source="", next_source="", score=0.8, kind="exact",
                    source_match_text="stale text", placeholder_signature="")
    results = _results([differs, half], source="Open {name}")
    assert {r.unit_id: r.kind for r in results} == {"k": "fuzzy", "k2": "exact"}


def test_translation_reformed_for_the_query():
    rows = [_row("reform", source="Delete %s now", target="%s jetzt löschen", score=0.7),
            _row("plain", source="Delete it now", target="Jetzt löschen", score=0.95)]
    by_key = {r.unit_id: r for r in _results(rows, source="Delete %d now")}
    assert (by_key["reform"].translation, by_key["reform"].placeholders_reformed) == \
        ("%d jetzt löschen", True)
    # A target that cannot carry the query's placeholder is withheld, never applied.
    assert (by_key["plain"].translation, by_key["plain"].can_apply) == (None, False)
    [same] = _results(rows[1:], source="Delete it now")
    assert (same.translation, same.placeholders_reformed, same.can_apply) == \
        ("Jetzt löschen", False, True)


def test_unreformable_row_sorts_last_and_ties_keep_row_order(monkeypatch):
    def reform(source, target, query):
        if target == "bad":
            raise TagIntegrityError("cannot re-form")
        return ReformedTarget(target.upper(), True, "")

    monkeypatch.setattr(matching, "reform", reform)
    rows = [_row("bad", target="bad", score=1.0), _row("t1", score=0.5),
            _row("t2", score=0.5), _row("t3", score=0.9)]
    results = _results(rows, source="Open the files")
    assert [(r.unit_id, r.can_apply, r.translation, r.placeholders_reformed)
            for r in results] == [
        ("t3", True, "DATEI ÖFFNEN", True), ("t1", True, "DATEI ÖFFNEN", True),
        ("t2", True, "DATEI ÖFFNEN", True), ("bad", False, None, False)]
    assert _results([]) == []

    def broken(source, target, query):
        raise RuntimeError("engine gone")

    monkeypatch.setattr(matching, "reform", broken)
    with pytest.raises(RuntimeError, match="engine gone"):
        _results(rows)


@pytest.mark.parametrize("call", [
    lambda: rows_to_match_results([object()], "s", "", "", False, False, (), {}),
    lambda: rows_to_match_results([], "s", "", "", 1, False, (), {}),
    lambda: rows_to_match_results([], "s", "", "", False, False, [], {}),
    lambda: rows_to_match_results([_row()], "Open the file", "", "", False, True, (),
                                  {_row().id: [("b.open", None)]}),
])
def test_refused_arguments(call):
    with pytest.raises(TypeError):
        call()


def _result(score, can_apply, key="k"):
    return MatchResult(unit_id=key, score=score, kind="fuzzy", source_equal=False,
                       tags_equal=can_apply, previous_equal=True, next_equal=True,
                       translation="t" if can_apply else None, can_apply=can_apply)


@pytest.mark.parametrize("limit, reserve", [(1, 17), (3, 19), (5, 21), (6, 24), (100, 400),
                                            (334, 1334), (400, 1400)])
def test_bounded_set_capacities(limit, reserve):
    assert _candidate_match_limit(limit) == reserve
    bounded = _BoundedMatchResults(limit)
    bounded.add(_result(0.5, False) for _ in range(reserve + 50))
    assert not bounded.full and len(bounded._fallback) == reserve
    bounded.add(_result(0.5, True) for _ in range(limit + 5))
    assert bounded.full and len(bounded._safe) == limit


@pytest.mark.parametrize("limit, page", [(1, 17), (5, 21), (6, 24), (100, 400), (127, 508),
                                         (128, 512), (200, 512), (1000, 512), (10**30, 512)])
def test_page_size(limit, page):
    assert _match_page_size(limit) == page


@pytest.mark.parametrize("limit, arrivals, expected", [
    (3, [(0.9, True), (0.95, True), (0.8, True), (0.99, True)], [0.95, 0.9, 0.8]),
    (3, [(0.7, True), (0.6, False), (1.0, False), (0.9, False)], [0.7, 1.0, 0.9]),
    (2, [(0.5, False), (0.8, False, "first"), (0.8, False, "second")], ["first", "second"]),
])
def test_bounded_set_finish(limit, arrivals, expected):
    bounded = _BoundedMatchResults(limit)
    assert bounded.finish() == []
    bounded.add(_result(score, apply, *key) for score, apply, *key in arrivals)
    finished = bounded.finish()
    assert finished == bounded.finish()
    if isinstance(expected[0], str):
        assert [r.unit_id for r in finished] == expected
    else:
        assert [r.score for r in finished] == expected
    assert [r.can_apply for r in finished] == sorted((r.can_apply for r in finished),
                                                       reverse=True)


def test_bounded_set_refuses_other_values_after_keeping_earlier_ones():
    bounded = _BoundedMatchResults(2)
    with pytest.raises(TypeError):
        bounded.add([_result(0.5, True), "x", _result(0.6, True)])
    assert len(bounded._safe) == 1


def _fields(record):
    return {field.name: getattr(record, field.name) for field in dataclasses.fields(record)}


def test_candidate_row_is_a_match_row_with_its_page_place():
    row = _row()
    candidate = _MatchCandidateRow(**_fields(row))
    assert isinstance(candidate, MatchRow)
    assert candidate.page_usage_count == 0 and candidate.page_updated_at is None
    assert [field.name for field in dataclasses.fields(_MatchCandidateRow)] == [
        *(field.name for field in dataclasses.fields(MatchRow)),
        "page_usage_count", "page_updated_at"]
    # Where a match row is read, a candidate row is one.
    assert _results([candidate]) == _results([row])
    with pytest.raises(TypeError):
        _MatchCandidateRow(**_fields(row), page_updated_at="2024-01-01")
    with pytest.raises(TypeError):
        _MatchCandidateRow(**{**_fields(row), "score": "high"})


def test_candidate_rows_are_built_from_the_page_columns_by_name():
    row = _row()
    when = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    columns = {**_fields(row), "page_usage_count": 7, "page_updated_at": when}
    names = list(reversed(columns))
    candidate = _candidate_row_maker(names)([columns[name] for name in names])
    assert candidate == _MatchCandidateRow(**columns)
    assert (candidate.id, candidate.score, candidate.page_usage_count,
            candidate.page_updated_at) == (row.id, 1.0, 7, when)
