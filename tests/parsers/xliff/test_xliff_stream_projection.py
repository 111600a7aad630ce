"""The streamed XLIFF read projects the placeholders of each batch's units in place while
nothing else holds them: the units it hands out are those the reader projection makes of the
raw units, and neither they nor their pairs are left for the cyclic collector to walk."""

import asyncio
import gc
import sys
import threading

import pytest

import varnu.importers as im
import varnu.parse
import varnu.stream
from varnu.data.structure import TranslationStatus
from varnu.parsers.xliff.extraction import XliffExtractor
from varnu.types.content import TagSyntax, UnsupportedTagPolicy
from stream_projection import IN_PLACE, OPTIONS, reference, texts, tracked
from whole_roads import assert_roads_agree

V12 = ('<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
       '<file original="app.po" source-language="en" target-language="de" datatype="po"><body>{}</body></file></xliff>')
V2 = ('<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" trgLang="fr">'
      '<file id="f1">{}</file></xliff>')


def tu(uid, source, target=None, extra=""):
    target_xml = "" if target is None else f'<target state="translated">{target}</target>'
    return f'<trans-unit id="{uid}"><source>{source}</source>{target_xml}{extra}</trans-unit>'


def unit(uid, source, target):
    return f'<unit id="{uid}"><segment><source>{source}</source><target>{target}</target></segment></unit>'


def every(count, step=1, make=tu):
    return "".join(make(f"u{n}", *texts(n, step)) for n in range(count))


BODIES = {
    "a placeholder in every segment": V12.format(every(600)),
    "one in seven": V12.format(every(600, step=7)),
    "2.0": V2.format(every(40, make=unit)),
    # Units with inline codes are left as read and projected by the reader projection.
    "beside inline codes": V12.format(
        tu("c1", 'Click <g id="1" ctype="bold">%s</g><x id="2"/>', "%s <x id=\"2\"/>") + every(5)
        + tu("c2", "{0} left", '<bpt id="1">&lt;b&gt;</bpt>{0}<ept id="1"/>')
    ),
    "no targets and gettext flags": V12.format(
        tu("a", "%d of many") + tu("f", "%s x", "%s y",
                                   extra='<context-group><context context-type="x-po-flags">no-c-format</context>'
                                         "</context-group>")
        + every(3)
    ),
    "plural group": V12.format(
        '<group id="g1" restype="x-gettext-plurals">' + tu("m[0]", "%d file", "%d Datei")
        + tu("m[1]", "%d files", "%d Dateien") + "</group>" + tu("after", "{0} plain", "{0} schlicht")
    ),
}

def write(tmp_path, text):
    path = tmp_path / "p.xlf"
    path.write_text(text, encoding="utf-8")
    return str(path)


REFERENCE_OPTIONS = dict(include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
                         runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None)


def raw_projection(path, options):
    extractor = XliffExtractor(path)
    return list(reference(extractor._extract(), extractor._native_tag_syntax(), options))


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("text", BODIES.values(), ids=BODIES.keys())
def test_streamed_units_are_the_projection_of_the_raw_units(tmp_path, text, options):
    path = write(tmp_path, text)
    assert list(varnu.stream.xliff(path, **options).items) == raw_projection(path, options)
    assert_roads_agree("xliff", path, **options)


@pytest.mark.parametrize("options", IN_PLACE.values(), ids=IN_PLACE.keys())
@pytest.mark.parametrize("step", [1, 7], ids=["every segment", "one in seven"])
def test_streamed_pairs_and_units_stay_out_of_the_cyclic_collector(tmp_path, step, options):
    items = list(varnu.stream.xliff(write(tmp_path, V12.format(every(300, step))), **options).items)
    assert len(items) == 300
    assert tracked(items) == []


# Files the event reader refuses somewhere: cut short, with a mismatched tag, an undefined entity,
# a repeated attribute, text outside the root; before any unit and after several batches.
MANY = every(700)
DAMAGED = {
    "cut short": V12.format(MANY)[:-900],
    "mismatched tag": V12.format(every(5) + '<trans-unit id="x"><source>a</sourc></trans-unit>' + every(3)),
    "mismatched tag batches later": V12.format(MANY + '<trans-unit id="x"><source>a</sourc></trans-unit>'),
    "undefined entity": V12.format(every(4) + tu("e", "a &nope; b", "c") + every(2)),
    "repeated attribute": V12.format(every(3) + '<trans-unit id="r" id="s"><source>a</source></trans-unit>'),
    "text after the root": V12.format(every(3)) + "trailing",
    "2.0 cut short": V2.format(every(300, make=unit))[:-500],
}


def records(reader):
    """The reader's records, a batch at a time, then the error that ended them (None: none)."""
    out = []
    try:
        while True:
            batch = reader.read_batch(64)
            if not batch:
                return out, None
            out.extend(batch)
    except (ValueError, OSError) as error:
        return out, (type(error), str(error))
    finally:
        reader.close()


def opened(path, **events):
    from varnu._interchange_native import Reader

    try:
        return Reader(path, "xliff", None, None, "full", **events)
    except (ValueError, OSError) as error:
        return error


def outcome(make):
    ids = []
    try:
        for unit_id, _ in make():
            ids.append(unit_id)
    except (ValueError, OSError) as error:
        return ids, (type(error), str(error))
    return ids, None


# And one the readers refuse as they open it.
READS = {**BODIES, **DAMAGED, "no root element": '<?xml version="1.0"?>'}


@pytest.mark.parametrize("text", READS.values(), ids=READS.keys())
def test_the_streamed_read_takes_the_event_reader_and_the_record_readers_records_and_errors(tmp_path, text):
    path = write(tmp_path, text)
    plain, events = opened(path), opened(path, events=True)
    if isinstance(plain, Exception):
        assert (type(events), str(events)) == (type(plain), str(plain))
        return
    assert records(events) == records(plain)


@pytest.mark.parametrize("options", IN_PLACE.values(), ids=IN_PLACE.keys())
@pytest.mark.parametrize("text", DAMAGED.values(), ids=DAMAGED.keys())
def test_a_stream_of_a_file_the_event_reader_refuses_goes_on_where_the_record_reader_does(tmp_path, text, options):
    path = write(tmp_path, text)
    # The record reader's road: the units it reads, then its error.
    expected = outcome(lambda: XliffExtractor(path)._projected(dict(REFERENCE_OPTIONS, **options)))
    assert expected[1] is not None
    assert outcome(lambda: varnu.stream.xliff(path, **options).items) == expected
    with pytest.raises(expected[1][0]) as whole:
        varnu.parse.xliff(path, progress=False, **options)
    assert str(whole.value) == expected[1][1]


def _translated_units():
    # Every unit of the fixture is translated: the status member is held once by each unit alive
    # (what earlier tests left to the collector is collected first).
    gc.collect()
    return sys.getrefcount(TranslationStatus.TRANSLATED)


def _first_streamed(path):
    items = varnu.stream.xliff(path).items
    first = next(items)
    assert _translated_units() > _translated_units.before + 1
    items.close()
    return first


def _first_bridged(path):
    async def run():
        bridge = im.import_xliff_async(path)
        async for item in bridge:
            break
        assert _translated_units() > _translated_units.before + 1
        await bridge.aclose()
        return [item]

    return asyncio.run(run())[0]


@pytest.mark.parametrize("first", [_first_streamed, _first_bridged], ids=["stream", "async"])
def test_a_read_left_after_one_unit_releases_its_reader_and_its_batch(tmp_path, first):
    path = write(tmp_path, V12.format(every(3000)))
    threads = sorted(thread.ident for thread in threading.enumerate())
    _translated_units.before = _translated_units()
    item = first(path)
    assert item[0] == "u0"
    left = _translated_units()
    # Only the unit handed out is alive (its status, and its one target's), and the reading
    # thread has stopped.
    unit = item[1]
    held = 1 + sum(target.status is TranslationStatus.TRANSLATED for target in unit.targets.values())
    assert left == _translated_units.before + held
    assert sorted(thread.ident for thread in threading.enumerate()) == threads
    del item, unit
    assert _translated_units() == _translated_units.before


def _streamed_outcome(path):
    return outcome(lambda: varnu.stream.xliff(path).items)


def _bridged_outcome(path):
    async def run():
        ids = []
        async with im.import_xliff_async(path) as bridge:
            try:
                async for unit_id, _ in bridge:
                    ids.append(unit_id)
            except ValueError as error:
                return ids, (type(error), str(error))
        return ids, None

    return asyncio.run(run())


@pytest.mark.parametrize("road", [_streamed_outcome, _bridged_outcome], ids=["stream", "async"])
@pytest.mark.parametrize("fails_at", [None, 0, 5, 400], ids=["never", "first unit", "in the first list", "lists later"])
def test_a_callers_own_unit_projection_is_taken_unit_by_unit_on_every_road(tmp_path, monkeypatch, road, fails_at):
    import varnu.parsers.projection as projection

    seen = []

    def own(data, **options):
        if len(seen) == fails_at:
            raise ValueError("refused")
        seen.append(data.source)
        return data

    monkeypatch.setattr(projection, "project_placeholder_data", own)
    path = write(tmp_path, V12.format(every(600)))
    ids = [f"u{n}" for n in range(600)]
    expected = (ids, None) if fails_at is None else (ids[:fails_at], (ValueError, "refused"))
    assert road(path) == expected
    assert seen == [texts(n, 1)[0] for n in range(len(expected[0]))]
