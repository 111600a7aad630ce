"""The native export projection against the Python generator it replaced, step by step.

Each case runs a plan of requests, closes and drops against both forms over the same kind of
source, and compares what a caller sees: the pairs (and whether each unit is the source's very
object), every error with its message and context, and what happened to the source.
"""

import gc

import pytest

import varnu.export_projection as export_projection
from varnu._typecheck import type_error
from varnu.data.structure import Data, Tags, TargetData, TargetTags
from varnu.export_projection import prepare_export_data

TAGS = Tags(source_tag_map={}, target_tag_map={}, source_parts=[], target_parts=[])
TARGET_TAGS = TargetTags(tag_map={}, parts=[])


# The previous Python form.


def _has_tags(data):
    if data.tags is not None:
        return True
    for target in data.targets.values():
        if not isinstance(target, TargetData):
            raise type_error("varnu.data.structure.TargetData", target)
        if target.tags is not None:
            return True
    return False


def _python_prepare(data, resolve_placeholders):
    if not _has_tags(data):
        return data
    if resolve_placeholders:
        projected = export_projection.resolve_data(data)
    else:
        projected = export_projection.literalize_data(data)
    if type(projected) is not Data:
        raise type_error("varnu.data.structure.Data", projected)
    return projected


def python_prepared(source_items, resolve_placeholders):
    iterator = iter(source_items)
    try:
        for pair in iterator:
            if type(pair) is not tuple or len(pair) != 2 or not isinstance(pair[0], str) or type(pair[1]) is not Data:
                raise type_error("tuple[str, varnu.data.structure.Data]", pair)
            yield pair[0], _python_prepare(pair[1], resolve_placeholders)
    finally:
        close = getattr(iterator, "close", None)
        if close is not None:
            close()


def native_prepared(source_items, resolve_placeholders):
    return export_projection._prepare_items(source_items, resolve_placeholders=resolve_placeholders)


class Source:
    """A single-pass source of prepared-to-be pairs that records what happened to it."""

    def __init__(self, items, close_error=None):
        self.items = list(items)
        self.handed = []
        self.events = []
        self.close_error = close_error

    def __iter__(self):
        self.events.append("iter")
        return self

    def __next__(self):
        if not self.items:
            raise StopIteration
        item = self.items.pop(0)
        if isinstance(item, BaseException):
            raise item
        self.handed.append(item)
        return item

    def close(self):
        self.events.append("close")
        if self.close_error is not None:
            raise self.close_error


class Plain(Source):
    """The same without a close operation."""

    close = None

    def __getattribute__(self, name):
        if name == "close":
            raise AttributeError(name)
        return super().__getattribute__(name)


class Unopenable:
    def __iter__(self):
        raise LookupError("no items here")


class Tuple(tuple):
    pass


class Key(str):
    pass


def _unit(kind):
    return {
        "plain": lambda: Data(source="p"),
        "targets": lambda: Data(source="t", targets={"de": TargetData(text="x"), "fr": TargetData()}),
        "tagged": lambda: Data(source="g", tags=TAGS),
        "tagged target": lambda: Data(source="h", targets={"de": TargetData(), "fr": TargetData(tags=TARGET_TAGS)}),
        "bad target": lambda: Data(source="b", targets={"de": "x"}),
        "bad after tagged": lambda: Data(source="c", targets={"de": TargetData(tags=TARGET_TAGS), "fr": 3}),
    }[kind]()


def _items(spec):
    items = []
    for entry in spec:
        if isinstance(entry, str):
            items.append((entry, _unit(entry)))
        else:
            items.append(entry)
    return items


def _describe(value, source):
    if isinstance(value, Data):
        for index, (_, unit) in enumerate(source.handed if hasattr(source, "handed") else ()):
            if unit is value:
                return ("same", index)
        return ("new", value.source)
    return ("other", repr(value))


def _error(error):
    context = error.__context__
    return ("error", type(error), str(error), type(context), str(context) if context else None)


def _run(form, make_source, plan, resolve):
    source = make_source()
    prepared = form(source, resolve)
    log = []
    for step in plan:
        try:
            if step == "next":
                key, value = next(prepared)
                log.append(("pair", type(key), key, _describe(value, source)))
            elif step == "close":
                prepared.close()
                log.append("closed")
            elif step == "drop":
                del prepared
                gc.collect()
                log.append("dropped")
        except StopIteration:
            log.append("end")
        except Exception as error:  # compared as data
            log.append(_error(error))
        log.append(list(getattr(source, "events", ())))
    return log


@pytest.fixture
def projections(monkeypatch):
    def resolve(data):
        if data.source == "stop":
            raise StopIteration
        return data.source if data.source == "not a unit" else Data(source="resolved " + data.source)

    monkeypatch.setattr(export_projection, "resolve_data", resolve)
    monkeypatch.setattr(export_projection, "literalize_data", lambda d: Data(source="literal " + d.source))


ALL = ["next"] * 6
CASES = {
    "untagged pass through": (lambda: Source(_items(["plain", "targets", "plain"])), ALL),
    "tagged projected": (lambda: Source(_items(["tagged", "plain", "tagged target"])), ALL),
    "nothing": (lambda: Source([]), ["next", "next", "close"]),
    "closed before start": (lambda: Source(_items(["plain"])), ["close", "next", "close"]),
    "closed after one": (lambda: Source(_items(["plain", "tagged"])), ["next", "close", "close", "next"]),
    "dropped after one": (lambda: Source(_items(["plain", "tagged"])), ["next", "drop"]),
    "dropped before start": (lambda: Source(_items(["plain"])), ["drop"]),
    "source fails": (lambda: Source(_items(["plain"]) + [ValueError("bad unit")]), ALL),
    "source fails and close fails": (
        lambda: Source([ValueError("bad unit")], close_error=OSError("cannot close")),
        ALL,
    ),
    "close fails at the end": (lambda: Source(_items(["plain"]), close_error=OSError("cannot close")), ALL),
    "close fails when closed": (
        lambda: Source(_items(["plain", "plain"]), close_error=OSError("cannot close")),
        ["next", "close", "next"],
    ),
    "no close operation": (lambda: Plain(_items(["plain", "tagged"])), ALL),
    "a source that cannot start": (lambda: Unopenable(), ["next", "next", "close"]),
    "a list of pairs": (lambda: _items(["plain", "tagged"]), ALL),
    "a pair as a list": (lambda: Source([["a", Data(source="1")], ("b", Data(source="2"))]), ALL),
    "three in a pair": (lambda: Source([("a", Data(source="1"), 3)]), ALL),
    "a tuple subclass": (lambda: Source([Tuple(("a", Data(source="1")))]), ALL),
    "a key that is no str": (lambda: Source([(1, Data(source="1"))]), ALL),
    "a key of a str subclass": (lambda: Source([(Key("k"), Data(source="1"))]), ALL),
    "a unit that is no unit": (lambda: Source([("a", TargetData())]), ALL),
    "a long pair": (lambda: Source([tuple(range(12))]), ALL),
    "a target that is no target": (lambda: Source(_items(["plain", "bad target", "plain"])), ALL),
    "a bad target after a tagged one": (lambda: Source(_items(["bad after tagged"])), ALL),
    "a projection that is no unit": (lambda: Source([("a", Data(source="not a unit", tags=TAGS))]), ALL),
    "a projection that stops": (lambda: Source([("a", Data(source="stop", tags=TAGS))]), ALL),
}


@pytest.mark.parametrize("resolve", [True, False])
@pytest.mark.parametrize("case", list(CASES), ids=str)
def test_the_native_projection_behaves_as_the_generator(projections, case, resolve):
    make_source, plan = CASES[case]
    expected = _run(python_prepared, make_source, plan, resolve)
    assert _run(native_prepared, make_source, plan, resolve) == expected


def test_a_request_made_while_one_runs_is_refused(projections):
    outcomes = {}

    class Reentrant(Source):
        def __next__(self):
            try:
                next(self.prepared)
            except ValueError as error:
                outcomes.setdefault(self.form, []).append(str(error))
            return super().__next__()

    for form in (python_prepared, native_prepared):
        source = Reentrant(_items(["plain"]))
        source.form = form
        source.prepared = form(source, True)
        assert next(source.prepared)[0] == "plain"
    assert outcomes[native_prepared] == outcomes[python_prepared] == ["generator already executing"]


def test_a_dropped_source_that_fails_to_close_is_reported_as_unraisable(projections, monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: reported.append(type(info.exc_value)))
    for form in (python_prepared, native_prepared):
        prepared = form(Source(_items(["plain", "plain"]), close_error=OSError("cannot close")), True)
        next(prepared)
        del prepared
        gc.collect()
    assert reported == [OSError, OSError]


@pytest.mark.parametrize("resolve", [True, False])
@pytest.mark.parametrize("kind", ["plain", "targets", "tagged", "tagged target", "bad target", "bad after tagged"])
def test_one_unit_is_prepared_as_before(projections, kind, resolve):
    def outcome(function):
        unit = _unit(kind)
        try:
            value = function(unit)
        except Exception as error:  # compared as data
            return _error(error)
        return ("same",) if value is unit else ("new", value.source)

    expected = outcome(lambda unit: _python_prepare(unit, resolve))
    assert outcome(lambda unit: prepare_export_data(unit, resolve_placeholders=resolve)) == expected


def _placeholder_tags(where):
    from varnu.data.structure import CodePart, TextPart
    from varnu.data.tag_types import TieData, TieType

    code = {"p": TieData("p", TieType.PLACEHOLDER_STANDALONE, {"varnu.placeholder.token": "{0}"})}
    bold = {"b": TieData("b", TieType.BR)}
    parts = [TextPart("a "), CodePart("p")]
    source = code if where == "source" else bold
    target = code if where == "target" else {}
    tags = Tags(source_tag_map=source, target_tag_map=target, source_parts=parts, target_parts=[])
    targets = {}
    if where == "locale":
        targets = {"de": TargetData(text="a {0}", tags=TargetTags(tag_map=dict(code), parts=list(parts)))}
    return Data(source="a {0}", target="a {0}", tags=tags, targets=targets)


@pytest.mark.parametrize("resolve", [True, False])
@pytest.mark.parametrize(
    "where, projected",
    [("nowhere", False), ("source", True), ("target", True), ("locale", True)],
)
def test_placeholders_only_skips_exactly_the_units_without_a_placeholder_code(where, projected, resolve):
    from varnu._native import may_hold_placeholders

    unit = _placeholder_tags(where)
    assert may_hold_placeholders(unit) is projected
    items = export_projection._prepare_items(
        [("u", unit)], resolve_placeholders=resolve, placeholders_only=True
    )
    [(_, prepared)] = list(items)
    [(_, everything)] = list(export_projection._prepare_items([("u", unit)], resolve_placeholders=resolve))
    # Skipped or not, the unit comes out as the projection makes it.
    assert (prepared is unit) is (everything is unit)
    if resolve:
        assert (prepared is not unit) is projected
    assert prepared.tags.source_parts == everything.tags.source_parts
