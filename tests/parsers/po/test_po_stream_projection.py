"""The streamed PO read takes the placeholder projection the whole read takes, made by the native
reader as it builds each batch: the units it hands out, on the blocking road and through the
asynchronous bridge, are those the reader projection makes of the raw units and those the whole
read holds; their tags wait packed until first read, and neither they nor their pairs are left
for the cyclic collector to walk. A stream left early releases its reader and its batch."""

import asyncio
import gc
import sys
import threading

import pytest

import varnu.importers as im
import varnu.parse
import varnu.stream
from deferred_reads import FIRST_READS, holds_deferred
from stream_projection import IN_PLACE, OPTIONS, reference, texts, tracked
from varnu._interchange_native import PoReader
from varnu.data.structure import Tags, TranslationStatus
from varnu.parsers.interchange import iter_native_po_records
from varnu.types.content import TagSyntax
from whole_roads import assert_roads_agree

HEADER = 'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def entry(msgid, msgstr, context=None, flags=None):
    lines = [] if flags is None else [f"#, {flags}"]
    if context is not None:
        lines.append(f"msgctxt {quoted(context)}")
    lines += [f"msgid {quoted(msgid)}", f"msgstr {quoted(msgstr)}", ""]
    return "\n".join(lines) + "\n"


def every(count, step=1):
    """Entries with a placeholder in every segment (step 1), or in one of ``step``."""
    return "".join(entry(*texts(n, step), context=f"c{n}", flags="c-format" if n % 3 == 0 else None)
                   for n in range(count))


PLURAL = ('#, fuzzy\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d Datei"\n'
          'msgstr[1] "%d Dateien"\n\n')

BODIES = {
    "a placeholder in every segment": HEADER + every(600),
    "one in seven": HEADER + every(600, step=7),
    # Flags choose the detector of their entry; an empty target is no target.
    "gettext flags and empty targets": HEADER + entry("%s of %d", "%s von %d", flags="no-c-format")
    + entry("{0} left", "") + entry("%(name)s here", "%(name)s da", flags="python-format") + every(3),
    "plural forms beside singular entries": HEADER + entry("Open {0}", "{0} oeffnen") + PLURAL + every(4),
    "obsolete entries and no header": every(5) + '#~ msgid "%s gone"\n#~ msgstr "%s weg"\n',
}


def write(tmp_path, text):
    path = tmp_path / "de.po"
    path.write_text(text, encoding="utf-8")
    return str(path)


def raw_projection(path, options):
    """The reader projection of the units the native reader builds unprojected."""
    raw = iter_native_po_records(PoReader(path, "en", None, "gettext"))
    return list(reference(raw, TagSyntax.HTML, options))


def drain_async(bridge):
    items = []

    async def run():
        # Kept out of the coroutine's result, whose short repr the loop may make (and with it
        # the first units' fields) as it ends.
        async with bridge:
            items.extend([item async for item in bridge])

    asyncio.run(run())
    return items


ROADS = {
    "stream": lambda path, **options: list(varnu.stream.po(path, "en", **options).items),
    "async": lambda path, **options: drain_async(im.import_po_async(path, "en", **options)),
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("body", BODIES.values(), ids=BODIES.keys())
def test_streamed_units_are_the_projection_of_the_raw_units_and_the_whole_reads(tmp_path, body, options):
    path = write(tmp_path, body)
    streamed = ROADS["stream"](path, **options)
    assert streamed == raw_projection(path, options)
    whole = varnu.parse.po(path, "en", progress=False, **options).data
    assert [unit_id for unit_id, _ in streamed] == list(whole)
    assert dict(streamed) == whole
    assert_roads_agree("po", path, **options)


def holds_tags(unit):
    """Whether ``unit`` holds a made Tags record (not its packed form)."""
    return any(type(value) is Tags for value in gc.get_referents(unit))


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("first", FIRST_READS.values(), ids=FIRST_READS.keys())
def test_streamed_units_keep_their_tags_packed_until_first_read(tmp_path, road, first):
    path = write(tmp_path, BODIES["a placeholder in every segment"])
    expected = varnu.parse.po(path, "en", progress=False).data
    items = road(path)
    tagged = [(unit_id, unit) for unit_id, unit in items if expected[unit_id].tags is not None]
    assert len(tagged) > len(items) // 2
    assert not any(holds_tags(unit) for _, unit in tagged)
    assert all(holds_deferred(unit) for _, unit in tagged)
    for unit_id, unit in items:
        first(unit)
        assert unit == expected[unit_id]
        assert unit.tags == expected[unit_id].tags


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("options", IN_PLACE.values(), ids=IN_PLACE.keys())
@pytest.mark.parametrize("step", [1, 7], ids=["every segment", "one in seven"])
def test_streamed_pairs_and_units_stay_out_of_the_cyclic_collector(tmp_path, road, step, options):
    items = road(write(tmp_path, HEADER + every(300, step)), **options)
    assert len(items) == 300
    assert tracked(items) == []


def _outcome(items):
    """The ids handed out, then the error that ended them (None: none)."""
    ids = []
    try:
        for unit_id, _ in items:
            ids.append(unit_id)
    except ValueError as error:
        return ids, str(error)
    return ids, None


def _async_outcome(bridge):
    async def run():
        ids = []
        async with bridge:
            try:
                async for unit_id, _ in bridge:
                    ids.append(unit_id)
            except ValueError as error:
                return ids, str(error)
        return ids, None

    return asyncio.run(run())


TOO_MANY = "%s" * 65537


@pytest.mark.parametrize("before", [0, 5, 700], ids=["first", "in the first batch", "batches later"])
@pytest.mark.parametrize("side", ["source", "target"])
def test_a_unit_whose_placeholders_cannot_be_projected_ends_the_stream_where_the_reader_projection_does(
        tmp_path, before, side):
    bad = entry(TOO_MANY, "x %s") if side == "source" else entry("x %s", TOO_MANY)
    path = write(tmp_path, HEADER + every(before) + bad + every(3))
    expected = _outcome(raw_projection_items(path))
    assert expected == ([f"po-{n}" for n in range(before)], "More than 65536 placeholders in one text")
    assert _outcome(varnu.stream.po(path, "en").items) == expected
    assert _async_outcome(im.import_po_async(path, "en")) == expected
    with pytest.raises(ValueError, match=expected[1]):
        varnu.parse.po(path, "en", progress=False)


def raw_projection_items(path):
    raw = iter_native_po_records(PoReader(path, "en", None, "gettext"))
    return reference(raw, TagSyntax.HTML, {})


def _threads():
    return sorted(thread.ident for thread in threading.enumerate())


def _translated_units():
    # Every unit of the fixture is translated: the status member is held once by each unit alive
    # (what earlier tests left to the collector is collected first).
    gc.collect()
    return sys.getrefcount(TranslationStatus.TRANSLATED)


@pytest.mark.parametrize("closed", [True, False], ids=["closed", "dropped"])
def test_a_stream_left_mid_batch_releases_its_reader_and_its_batch(tmp_path, closed):
    path = write(tmp_path, HEADER + every(5000))
    threads = _threads()
    before = _translated_units()
    stream = varnu.stream.po(path, "en")
    items = stream.items
    first = next(items)
    assert _translated_units() > before + 1
    if closed:
        items.close()
        assert list(items) == []
    else:
        del items, stream
    # Only the unit handed out is alive; the rest of its batch went with the stream, whose
    # reading ahead has stopped.
    assert _translated_units() == before + 1
    assert _threads() == threads
    del first
    assert _translated_units() == before


def test_a_bridge_closed_after_one_unit_releases_its_reader(tmp_path):
    path = write(tmp_path, HEADER + every(5000))
    before = _translated_units()

    async def run():
        bridge = im.import_po_async(path, "en")
        async for item in bridge:
            break
        await bridge.aclose()
        return item

    item = asyncio.run(run())
    gc.collect()
    assert _translated_units() == before + 1
    del item
    assert _translated_units() == before
