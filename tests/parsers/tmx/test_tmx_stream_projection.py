"""The streamed TMX read projects its units' placeholders as it makes them: the units it hands
out are those the reader projection makes of the raw units, those the whole read holds, and
neither they nor their pairs are left for the cyclic collector to walk."""

import gc

import pytest

import varnu.parse
import varnu.stream
from varnu._interchange_native import materialize_interchange
from varnu.parsers.tmx.extraction import TmxExtractor
from varnu.types.content import TagSyntax
from stream_projection import IN_PLACE, OPTIONS, reference, texts, tracked
from whole_roads import assert_roads_agree

HEADER = '<header creationtool="t" srclang="en-US" adminlang="en"/>'


def tmx(tmp_path, body):
    path = tmp_path / "p.tmx"
    path.write_text(
        f'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">{HEADER}<body>{body}</body></tmx>',
        encoding="utf-8",
    )
    return str(path)


def tu(tuid, *variants, extra=""):
    tuvs = "".join(f'<tuv xml:lang="{lang}"><seg>{text}</seg></tuv>' for lang, text in variants)
    return f'<tu tuid="{tuid}">{extra}{tuvs}</tu>'


def po(tuid, index, msgid=None, plural=None, flags=None, texts=("%d file", "%d Datei")):
    props = "".join(
        f'<prop type="{kind}">{value}</prop>'
        for kind, value in (("x-po-msgid", msgid), ("x-po-msgid-plural", plural), ("x-po-plural-index", index),
                            ("x-po-flags", flags))
        if value is not None
    )
    return tu(tuid, ("en-US", texts[0]), ("de-DE", texts[1]), extra=props)


def every(count, step=1):
    """Units with a placeholder in every segment (step 1), or in one of ``step``."""
    return "".join(tu(f"u{n}", *zip(("en-US", "de-DE"), texts(n, step))) for n in range(count))


BODIES = {
    "a placeholder in every segment": every(600),
    "one in seven": every(600, step=7),
    # Units with inline codes are left as read and projected by the reader projection.
    "beside inline codes": (
        tu("c1", ("en-US", 'Click <bpt i="1">&lt;b&gt;</bpt>%s<ept i="1"/> now'), ("de-DE", "%s <ph/>x"))
        + every(5)
        + tu("c2", ("en-US", "<ph>&lt;br/&gt;</ph>{0} left"), ("de-DE", "{0} <ph/>"))
    ),
    "a third language and empty targets": "".join(
        tu(f"t{n}", ("en-US", f"%d of {n}"), ("de-DE", f"%d von {n}"), ("fr-FR", "" if n % 2 else f"{{0}} de {n}"))
        for n in range(9)
    ),
    # Units whose gettext flags choose their own detector, and plural groups held back until whole.
    "gettext flags and plurals": (
        po("f", None, "m", flags="c-format") + po("g", None, "n", flags="no-c-format", texts=("%s x", "%s y"))
        + po("p[0]", "0", "%d file") + po("p[1]", "1", texts=("%d files", "%d Dateien"))
        + po("p[2]", "2", plural="%d files", texts=("%d files", "%d Dateien")) + every(3)
    ),
    "repeated ids": (
        tu("r", ("en-US", "%s yes"), ("de-DE", "%s ja")) + tu("r", ("en-US", "%s yes"), ("fr-FR", "%s oui"))
    ),
}

def raw_projection(path, options):
    return list(reference(TmxExtractor(path)._extract(), TagSyntax.NATIVE, options))


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("body", BODIES.values(), ids=BODIES.keys())
def test_streamed_units_are_the_projection_of_the_raw_units_and_the_whole_reads(tmp_path, body, options):
    path = tmx(tmp_path, body)
    assert list(varnu.stream.tmx(path, **options).items) == raw_projection(path, options)
    assert_roads_agree("tmx", path, **options)


@pytest.mark.parametrize("options", IN_PLACE.values(), ids=IN_PLACE.keys())
@pytest.mark.parametrize("step", [1, 7], ids=["every segment", "one in seven"])
def test_streamed_pairs_and_units_stay_out_of_the_cyclic_collector(tmp_path, step, options):
    path = tmx(tmp_path, every(300, step))
    items = list(varnu.stream.tmx(path, **options).items)
    assert len(items) == 300
    assert tracked(items) == []
    # What a caller reads of a unit is seen by the collector again, so a cycle it makes is found.
    unit = items[0][1]
    unit.comments.append(unit)
    assert gc.is_tracked(unit)


# Units with inline codes as well as placeholders, which the library builds itself.
CODED = {
    "codes around a placeholder": tu(
        "c", ("en-US", 'Click <bpt i="1">&lt;b&gt;</bpt>%s<ept i="1"/> now'), ("de-DE", "%s <ph/>x")
    ),
    "a code in the target alone": tu("t", ("en-US", "{0} left"), ("de-DE", '{0} <ph x="1">&lt;br/&gt;</ph>übrig')),
    "a third language with codes": tu(
        "f", ("en-US", "%d of <ph/>"), ("de-DE", "%d von <ph/>"), ("fr-FR", '<bpt i="2"/>{0}<ept i="2"/> de')
    ),
    "codes without a placeholder": tu(
        "p", ("en-US", 'Click <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept><ph x="2"/>'),
        ("de-DE", "Speichern <ph/>"), ("fr-FR", "Enregistrer"),
    ),
    "a note and properties": tu(
        "n", ("en-US", '<ph x="3"/>%s'), ("de-DE", "%s<ph x=\"3\"/>"),
        extra='<prop type="x-project">p</prop><note>keep it short</note>',
    ),
}


@pytest.mark.parametrize("options", IN_PLACE.values(), ids=IN_PLACE.keys())
@pytest.mark.parametrize("unit", CODED.values(), ids=CODED.keys())
def test_streamed_units_with_inline_codes_are_projected_and_stay_out_of_the_cyclic_collector(tmp_path, unit, options):
    path = tmx(tmp_path, unit + every(40, 3) + unit.replace('tuid="', 'tuid="again-'))
    items = list(varnu.stream.tmx(path, **options).items)
    assert tracked(items) == []
    # Reading a unit's fields hands them back to the collector, so a cycle through them is found.
    unit = items[0][1]
    targets = unit.targets
    assert gc.is_tracked(unit)
    next(iter(targets.values())).comments.append(targets)
    assert gc.is_tracked(targets)
    del targets[next(iter(targets))].comments[:]
    assert items == raw_projection(path, options)


@pytest.mark.parametrize("options", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_whole_read_units_with_inline_codes_leave_the_library_outside_the_cyclic_collector(tmp_path, options):
    path = tmx(tmp_path, "".join(CODED.values()) + every(40, 3))
    noted = []
    document = materialize_interchange(path, "tmx", None, None, None, "full", unsettled=noted, repeats=[],
                                       **{"runtime_placeholders": True, "inline_placeholders": True, **options})
    assert noted == []
    assert [key for key, unit in document.data.items() if gc.is_tracked(unit)] == []
    assert document == varnu.parse.tmx(path, progress=False, **options)


def _threads():
    import os

    return len(os.listdir("/proc/self/task"))


def _until_fault(items):
    seen = []
    try:
        for item in items:
            seen.append(item)
    except Exception as error:
        return seen, (type(error), str(error))
    return seen, None


@pytest.mark.parametrize("tail", ["", "<tu><tuv", '<tu tuid="x"><tuv xml:lang="en"><seg>a</sex></tuv></tu>'],
                         ids=["whole file", "cut short", "mismatched tag"])
def test_records_read_ahead_give_the_units_and_the_fault_where_the_reading_gives_them(tmp_path, tail):
    path = tmx(tmp_path, every(3000, step=3) + tail)
    if tail:
        # The closing tags are cut off with the fault.
        text = open(path, encoding="utf-8").read()
        open(path, "w", encoding="utf-8").write(text[: text.index(tail) + len(tail)])
    streamed = _until_fault(varnu.stream.tmx(path).items)
    assert streamed == _until_fault(iter(reference_until_fault(path)))
    assert len(streamed[0]) >= 2000


def reference_until_fault(path):
    yield from reference(TmxExtractor(path)._extract(), TagSyntax.NATIVE, {})


@pytest.mark.parametrize("closed", [True, False], ids=["closed", "dropped"])
def test_a_stream_left_early_stops_reading_ahead_and_releases_the_reader(tmp_path, closed):
    path = tmx(tmp_path, every(5000))
    before = _threads()
    stream = varnu.stream.tmx(path)
    items = stream.items
    assert next(items)[0] == "u0"
    if not closed:
        del items, stream
        gc.collect()
        assert _threads() == before
        return
    items.close()
    assert list(items) == []
    assert _threads() == before
    # The header is read once the reading has stopped.
    assert stream.source_locale == "en-US"


def test_a_reader_read_ahead_gives_nothing_else_until_closed(tmp_path):
    from varnu._interchange_native import Reader, TmxUnits

    path = tmx(tmp_path, every(3000))
    extractor = TmxExtractor(path)
    extractor._initialize_from_file()
    reader = Reader(path, "tmx", None, None, "full")
    units = TmxUnits(extractor, True, True, None)
    assert len(reader.read_units(units, 100, True)) == 100
    for call in (lambda: reader.read_batch(10), lambda: reader.source_locale, lambda: reader.read_units(units, 10),
                 lambda: reader.read_units(TmxUnits(extractor, True, True, None), 10, True)):
        with pytest.raises(ValueError, match="read ahead"):
            call()
    reader.close()
    assert reader.closed
    assert units.unsettled() == []


def _run(kind, start, count):
    """``count`` units of one kind, numbered from ``start``."""
    if kind == "placeholder":
        return every(count).replace('tuid="u', f'tuid="p{start}-')
    if kind == "plain":
        return "".join(tu(f"s{start + n}", ("en-US", f"Save draft {n}"), ("de-DE", f"Entwurf {n} sichern"))
                       for n in range(count))
    if kind == "codes":
        return "".join(CODED["codes around a placeholder"].replace('tuid="c"', f'tuid="c{start + n}"')
                       for n in range(count))
    if kind == "flags":
        return "".join(po(f"f{start + n}", None, f"m{n}", flags="c-format") for n in range(count))
    return "".join(tu(f"e{start + n}", ("en-US", f"%s {n}"), ("de-DE", "")) for n in range(count))


def runs(*kinds):
    """Runs of units of (kind, how many), so that batches read one after the other differ."""
    body, start = [], 0
    for kind, count in kinds:
        body.append(_run(kind, start, count))
        start += count
    return "".join(body)


# Batches that follow each other with units of other kinds where the one before had its own,
# and a last batch shorter than the one before: nothing of one batch may reach the next.
BATCHED = {
    "placeholders then plain texts": runs(("placeholder", 5), ("plain", 6), ("placeholder", 2), ("plain", 1)),
    "plain texts then placeholders": runs(("plain", 7), ("placeholder", 4), ("plain", 3)),
    "inline codes between simple units": runs(("codes", 3), ("plain", 4), ("placeholder", 3), ("codes", 2),
                                              ("plain", 2)),
    "gettext flags after projected units": runs(("placeholder", 4), ("flags", 4), ("placeholder", 1), ("flags", 2)),
    "empty targets after full ones": runs(("placeholder", 3), ("empty", 5), ("placeholder", 6), ("empty", 1)),
    # However far ahead the batches are read, some of each kind follow others.
    "short runs over many batches": runs(*[("placeholder", 3), ("plain", 2), ("codes", 1), ("plain", 1)] * 12),
}


@pytest.mark.parametrize("options", IN_PLACE.values(), ids=IN_PLACE.keys())
@pytest.mark.parametrize("batch", [1, 3, 4], ids=["one a batch", "three a batch", "four a batch"])
@pytest.mark.parametrize("body", BATCHED.values(), ids=BATCHED.keys())
def test_batches_read_ahead_one_after_another_keep_nothing_of_the_one_before(tmp_path, monkeypatch, body, batch,
                                                                            options):
    path = tmx(tmp_path, body)
    expected = raw_projection(path, options)
    monkeypatch.setattr("varnu.parsers.tmx.extraction._UNIT_BATCH_SIZE", batch)
    assert list(varnu.stream.tmx(path, **options).items) == expected


# Units of shapes that change from each unit to the next: languages, texts and codes the unit
# before had and this one has not (a third language, a placeholder, a long text, a note that makes
# the unit complex), so that a reading that reads each unit into the room of one before would show
# anything of that one it kept.
SHAPES = [
    lambda n: tu(f"a{n}", ("en-US", f"%s alpha {n}"), ("de-DE", f"%s beta {n}"), ("fr-FR", f"{{0}} gamma {n}")),
    lambda n: tu(f"b{n}", ("en-US", f"plain {n}")),
    lambda n: tu(f"c{n}", ("en-US", "Save " + "long text " * 40 + str(n)), ("de-DE", "")),
    lambda n: tu(f"d{n}", ("en-US", f"%d note {n}"), ("de-DE", f"y {n}"), extra="<note>n</note>"),
    lambda n: tu(f"e{n}", ("fr-FR", f"only {n}"), ("en-US", f"{{name}} {n}")),
    lambda n: tu(f"f{n}", ("de-DE", f"%s de {n}"), ("en-US", "")),
]
SHAPE_ORDERS = {
    "in turn": [n % len(SHAPES) for n in range(60)],
    "backwards": [(-n) % len(SHAPES) for n in range(60)],
    "pairs of a kind": [(n // 2) % len(SHAPES) for n in range(60)],
}


def _items(path, **options):
    return list(varnu.stream.tmx(path, **options).items)


@pytest.mark.parametrize("options", [{}, {"target_language": "de"}], ids=["every target", "one target asked for"])
@pytest.mark.parametrize("batch", [1, 3, 512], ids=["one a batch", "three a batch", "whole batches"])
@pytest.mark.parametrize("order", SHAPE_ORDERS.values(), ids=SHAPE_ORDERS.keys())
def test_each_unit_read_among_others_is_the_unit_read_alone(tmp_path, monkeypatch, order, batch, options):
    units = [SHAPES[shape](n) for n, shape in enumerate(order)]
    alone = []
    for n, unit in enumerate(units):
        one = tmp_path / f"alone{n}"
        one.mkdir()
        alone.extend(_items(tmx(one, unit), **options))
    monkeypatch.setattr("varnu.parsers.tmx.extraction._UNIT_BATCH_SIZE", batch)
    path = tmx(tmp_path, "".join(units))
    assert _items(path, **options) == alone
    assert list(varnu.parse.tmx(path, progress=False, **options).data.items()) == alone


def test_units_over_more_batches_than_are_read_ahead_keep_their_own_texts_and_codes(tmp_path):
    # Far more units than the batches in flight hold: the reading reads into spent batches.
    count = 6000
    path = tmx(tmp_path, "".join(SHAPES[n % 3](n) for n in range(count)))
    expected = {
        0: lambda n: (f"%s alpha {n}", {"de-DE": f"%s beta {n}", "fr-FR": f"{{0}} gamma {n}"}, True),
        1: lambda n: (f"plain {n}", {}, False),
        2: lambda n: ("Save " + "long text " * 40 + str(n), {"de-DE": None}, False),
    }
    for read in (lambda: _items(path), lambda: list(varnu.parse.tmx(path, progress=False).data.items())):
        items = read()
        assert len(items) == count
        for n, (unit_id, data) in enumerate(items):
            source, targets, coded = expected[n % 3](n)
            assert (unit_id, data.source, data.target) == (f"{'abc'[n % 3]}{n}", source, None)
            assert {locale: target.text for locale, target in (data.targets or {}).items()} == targets
            assert (data.tags is not None) == coded
            if coded:
                assert data.tags.source_tag_map["ph1"].original_text == source[:2]
