"""The load's native COPY rows against the Python serialisation's rows for the same units.

Ids are random on both roads, so they are compared by where they recur: each id is replaced by
the order of its first appearance, which keeps every child row tied to its unit's key.
"""

import functools
import random
import re

import pytest
from units import multilingual_unit, rich_unit

from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType
from varnu.db.operations import (
    _RECORD_KINDS,
    _iter_load_batches,
    _NativeCopyRows,
    _python_copy_rows,
)
from varnu.db.serialization import _load_units, _serialize_unit

pytestmark = pytest.mark.skipif(_NativeCopyRows is None, reason="native module not built")

_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
_UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class _Text(str):
    pass


def _tags():
    attributes = {"href": 'a"b\\c\td\ne', "x\x01": "\x7f\b\f"}
    source = {
        "1": TieData("1", TieType.B_OPEN, attributes=attributes, attribute_data="\\N\t",
                     position=3, order=-2, pair_id="p\n1", original_name="b",
                     original_text="<b>"),
        "2": TieData("2", TieType.B_CLOSE, position=9, order=2**40, pair_id="",
                     original_text=""),
        "😀\t": TieData("😀\t", TieType.PLACEHOLDER_STANDALONE, original_text=""),
    }
    target = {"1": TieData("1", TieType.B_OPEN, original_text="")}
    return Tags(source_tag_map=source, target_tag_map=target,
                source_parts=[TextPart("Click\t"), CodePart("1"), TextPart("\\."),
                              CodePart("2")],
                target_parts=[CodePart("1"), TextPart("Klick\r\n")])


def _nasty_units():
    """(key, unit) pairs that reach every column, with text that tries to end a field or a
    row, forge a row or the end-of-data marker, fold differently by case, or lie outside the
    basic plane."""
    forged = "x\t\\N\t1\nforged\tunit\n\\.\n"
    return [
        ("plain", Data("Hello world")),
        ("empty", Data("")),
        ("key\twith\ntab", Data(forged, forged, status=TranslationStatus.REVIEWED)),
        ("folds", Data("  İstanbul ΣΑΣ ς Straße ﬁ ẞ ǅ \u3000\u2028x\x1c\x1f\x1fy  ",
                       "ı", previous_context=AdjacentContext(source="\tPrev\\"))),
        ("placeholders", Data("Hello %s, {name} has %(count)d files and \x1f1\x1f marks",
                              "Hallo %s")),
        ("astral", Data("😀 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 \U0001e900 \U00010400", "\U000e0001")),
        ("plurals", Data("%d files", "%d Dateien",
                         plural=Plural("files", 3, PluralCategory.FEW, {"k": "v\n"}))),
        ("bare plural", Data("file", plural=Plural(""))),
        ("tags", Data("Click <b>here</b>", "Klick", tags=_tags())),
        ("empty tags", Data("t", tags=Tags())),
        ("comments", Data("c", comments=[
            Comment("note\t1", "2024-01-01", Origin("sys", None, "me", {"o": "1"}), "ctx",
                    {"e": "\\"}),
            Comment("second", origin=Origin(project="from comment")),
            Comment("third", origin=Origin(project="later")),
        ])),
        ("comment project empty", Data("c", comments=[Comment("x", origin=Origin(project=""))])),
        ("contexts", Data(
            "s", previous_context=AdjacentContext("u0", None, "prev target", {"a": "b"}),
            next_context=AdjacentContext(None, "next", None))),
        ("meta", Data("m", meta=Meta(0, "2024", None, "", "now", 0, -1, {"m": "v\t"}))),
        ("usage", Data("m", meta=Meta(usage_count=7))),
        ("extensions", Data("e", extensions={
            "_varnu_meta": "user value", "project": "", "domain": "dom\n", "z": "\x01",
            "_varnu_plural_present": "no", "é": '"'},
            meta=Meta(created="c"), plural=Plural("v"))),
        ("reserved left alone", Data("e", extensions={"_varnu_meta": "kept", "project": "p"})),
        ("rich", rich_unit()),
        ("multilingual", multilingual_unit()),
        ("per-locale", Data("s", "t", targets={
            "fr": TargetData("fr\t", TranslationStatus.APPROVED, plural=Plural("x", 1),
                             meta=Meta(usage_count=2), comments=[Comment("fr")],
                             extensions={"project": "fr project"}),
            "it": TargetData(None)})),
    ]


def _python_road_units():
    """Units whose values the native road hands to the Python serialisation."""
    return [
        ("subclass", Data(_Text("sub"), _Text("class"))),
        ("bool usage", Data("b", meta=Meta(usage_count=True))),
        ("big count", Data("b", plural=Plural("v", 2**70))),
        ("big max", Data("b", meta=Meta(max_length=-(2**64)))),
        ("subclass value", Data("e", extensions={"k": _Text("v")})),
        ("subclass key", Data("e", extensions={_Text("k"): "v"})),
        ("tag subclass", Data("t", tags=Tags(source_tag_map={
            "1": TieData("1", TieType.BR, attributes={"a": _Text("b")})}))),
    ]


def _roads(pairs, *, staged=True, project="", domain="", source_locale="en",
           target_locale="de", batch_size=5000, max_batch_bytes=1 << 24):
    """(native rows, Python rows, native batch sizes, Python batch sizes, units the native road
    left to Python) of one document's units."""
    document = BaseStructure(source_locale, target_locale, dict(pairs))
    python_rows = functools.partial(_python_copy_rows, source_locale, project, domain, staged)
    native = _NativeCopyRows(_load_units(document), source_locale, project, domain, staged,
                             python_rows, _RECORD_KINDS)
    native_parts = [[], [], [], []]
    native_batches = []
    while (batch := native.next_batch(batch_size, max_batch_bytes)) is not None:
        native_batches.append(batch[0])
        for kind, rows in zip(native_parts, batch[1:]):
            kind.append(rows)
    python_parts = [[], [], [], []]
    units = list(_load_units(document))
    for key, data, locale in units:
        made = python_rows(key, data, locale)
        for kind, rows in zip(python_parts, made[1:]):
            kind.append(rows.encode())
    serialized = (_serialize_unit(key, data, source_locale, locale, project, domain)
                  for key, data, locale in units)
    python_batches = [len(batch) for batch in _iter_load_batches(
        serialized, batch_size=batch_size, max_batch_bytes=max_batch_bytes)]
    return (_ids_by_place(native_parts), _ids_by_place(python_parts), native_batches,
            python_batches, native.python_road_units)


def _ids_by_place(parts):
    text = b"".join(b"".join(kind) + b"\x00" for kind in parts).decode()
    seen = {}
    for found in _UUID.findall(text):
        assert _UUID_V4.match(found), found
        seen.setdefault(found, len(seen))
    return _UUID.sub(lambda match: f"<id {seen[match.group()]}>", text)


@pytest.mark.parametrize("staged", [True, False], ids=["staged", "new partition"])
@pytest.mark.parametrize("project, domain", [("", ""), ("given\t", "domain\\")])
def test_native_rows_are_the_python_rows(staged, project, domain):
    native, python, native_batches, python_batches, left = _roads(
        _nasty_units(), staged=staged, project=project, domain=domain)
    assert native == python
    assert native_batches == python_batches
    assert left == 0
    # Every unit has fresh ids of its own.
    assert native.count("<id ") > 2 * len(_nasty_units())


def test_units_the_native_road_leaves_to_python_give_the_same_rows():
    pairs = _python_road_units()
    native, python, _, _, left = _roads(pairs)
    assert native == python
    assert left == len(pairs)


@pytest.mark.parametrize("max_batch_bytes", [400, 1000, 5000])
@pytest.mark.parametrize("batch_size", [1, 3, 50])
def test_batches_are_cut_where_the_python_estimate_cuts_them(batch_size, max_batch_bytes):
    pairs = [pair for pair in _nasty_units() if pair[0] not in ("rich", "multilingual", "tags")]
    native, python, native_batches, python_batches, _ = _roads(
        pairs, batch_size=batch_size, max_batch_bytes=max_batch_bytes)
    assert native_batches == python_batches
    assert native == python


_ALPHABET = ("a", "Z", " ", "\t", "\n", "\r", "\\", "\\N", "%s", "{x}", "%(n)d", "\x1f",
             "\x01", "İ", "ς", "ß", "😀", "\u3000", "\u2028", '"', "é", "\ufdd0", "{0}")


def _random_text(rng, longest=12):
    return "".join(rng.choice(_ALPHABET) for _ in range(rng.randrange(longest)))


def _maybe(rng, make):
    return make() if rng.random() < 0.3 else None


def _generated_units(count, seed):
    rng = random.Random(seed)
    text = functools.partial(_random_text, rng)
    pairs = []
    for index in range(count):
        tags = _maybe(rng, lambda: Tags(
            source_tag_map={text(): TieData(text(), rng.choice(list(TieType)),
                                            {text(): text()}, text(), rng.randrange(-5, 5),
                                            rng.randrange(9), _maybe(rng, text),
                                            _maybe(rng, text), rng.choice(["", None, text()]))
                            for _ in range(rng.randrange(3))},
            source_parts=[rng.choice([TextPart, CodePart])(text()) for _ in range(3)]))
        pairs.append((f"{index}{text()}", Data(
            text(40), _maybe(rng, text),
            plural=_maybe(rng, lambda: Plural(text(), _maybe(rng, lambda: rng.randrange(9)),
                                              rng.choice([None, *PluralCategory]))),
            tags=tags,
            meta=Meta(_maybe(rng, lambda: rng.randrange(-3, 3)), _maybe(rng, text),
                      extensions={text(): text()} if rng.random() < 0.2 else {}),
            status=rng.choice(list(TranslationStatus)),
            comments=[Comment(text(), _maybe(rng, text),
                              _maybe(rng, lambda: Origin(_maybe(rng, text), _maybe(rng, text))))
                      for _ in range(rng.randrange(2))],
            previous_context=_maybe(rng, lambda: AdjacentContext(_maybe(rng, text), text())),
            next_context=_maybe(rng, lambda: AdjacentContext(source=_maybe(rng, text))),
            extensions={text(): text() for _ in range(rng.randrange(3))},
        )))
    return pairs


@pytest.mark.parametrize("seed", [1, 2])
def test_generated_document_rows_match(seed):
    native, python, native_batches, python_batches, left = _roads(
        _generated_units(1500, seed), batch_size=97, max_batch_bytes=20000)
    assert native == python
    assert native_batches == python_batches
    assert left == 0


def _draw_all(units, **kwargs):
    python_rows = functools.partial(_python_copy_rows, "en", "", "", True)
    native = _NativeCopyRows(units, "en", "", "", True, python_rows, _RECORD_KINDS)
    return [batch[0] for batch in iter(lambda: native.next_batch(**kwargs), None)]


def test_errors_come_in_unit_order():
    # The third unit's error is raised only after the two before it were given out.
    def units():
        yield "a", Data("a"), "de"
        yield "b", Data("b"), "de"
        yield "c", Data("c", extensions={"k": 1}), "de"
        raise RuntimeError("source broke")

    native = _NativeCopyRows(units(), "en", "", "", True,
                             functools.partial(_python_copy_rows, "en", "", "", True),
                             _RECORD_KINDS)
    assert native.next_batch(2, 1 << 20)[0] == 2
    with pytest.raises(TypeError, match="str object expected; got int"):
        native.next_batch(2, 1 << 20)

    def broken():
        yield "a", Data("a"), "de"
        raise RuntimeError("source broke")

    with pytest.raises(RuntimeError, match="source broke"):
        _draw_all(broken(), batch_size=5, max_batch_bytes=1 << 20)
    big = iter([("small", Data("s"), "de"), ("it's", Data("x" * 500), "de")])
    with pytest.raises(ValueError, match=r"^translation-memory unit \"it's\" requires \d+ "
                                         r"serialized bytes; max_batch_bytes is 300$"):
        _draw_all(big, batch_size=5, max_batch_bytes=300)


def test_a_lone_surrogate_is_refused_as_the_python_road_refuses_it():
    units = iter([("k", Data("bad \ud800 text"), "de")])
    with pytest.raises(UnicodeEncodeError):
        _draw_all(units, batch_size=5, max_batch_bytes=1 << 20)


def test_a_unit_holding_nul_is_refused_in_unit_order_by_the_python_road():
    # Its rows are never made: the store cannot keep U+0000.
    units = iter([("a", Data("a"), "de"), ("b", Data("b"), "de"),
                  ("c", Data("c", extensions={"k": "\x00"}), "de")])
    python_rows = functools.partial(_python_copy_rows, "en", "", "", True)
    native = _NativeCopyRows(units, "en", "", "", True, python_rows, _RECORD_KINDS)
    assert native.next_batch(2, 1 << 20)[0] == 2
    with pytest.raises(ValueError, match="^translation-memory unit 'c' holds a NUL character "
                                         r"\(0x00\) in its extensions"):
        native.next_batch(2, 1 << 20)
    assert native.python_road_units == 1


def test_a_streamed_document_is_closed_and_rows_come_in_batches():
    class Items:
        closed = False

        def __init__(self):
            self._items = iter([(f"k{index}", Data(f"unit {index}")) for index in range(7)])

        def __iter__(self):
            return self

        def __next__(self):
            return next(self._items)

        def close(self):
            self.closed = True

    items = Items()
    units = _load_units(StreamingStructure("en", "de", items))
    assert _draw_all(units, batch_size=3, max_batch_bytes=1 << 20) == [3, 3, 1]
    units.close()
    assert items.closed
