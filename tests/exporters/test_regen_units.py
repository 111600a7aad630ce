"""The regeneration's unit lookup and replacement text: a whole document answers any order, a
streaming document is walked forward with the units it passed kept findable (in memory, then in
a spool removed on close), and a unit's own target belongs to the document's target locale."""

import os
import threading

import pytest

import varnu.exporters._regen_units as units_module
from varnu.data.structure import (
    BaseStructure, Data, StreamingStructure, Tags, TargetData,
)
from varnu.exporters._regen_units import (
    _BoundedReader, _BoundedWriter, _UnitProvider, _close_iterator, _replacement_for_unit,
    _same_locale,
)
from varnu.io.atomic import AsyncExportCancelled


def whole(units, target_locale="de"):
    return BaseStructure(source_locale="en", target_locale=target_locale, data=dict(units))


class Items:
    """A single-pass unit sequence that records how far it was read and whether it was closed."""

    def __init__(self, pairs, close_error=None):
        self._pairs = iter(pairs)
        self.read = 0
        self.closed = 0
        self._close_error = close_error

    def __iter__(self):
        return self

    def __next__(self):
        item = next(self._pairs)
        self.read += 1
        return item

    def close(self):
        self.closed += 1
        if self._close_error is not None:
            raise self._close_error


def streaming(pairs, target_locale="de", **kwargs):
    items = Items(pairs, **kwargs)
    return StreamingStructure(source_locale="en", target_locale=target_locale, items=items), items


def unit(text):
    return Data(source="src " + text, target=text)


ABC = [("a", unit("A")), ("b", unit("B")), ("c", unit("C"))]


def target_of(found):
    return None if found is None else found.target


def test_whole_document_answers_any_order_and_keeps_cache_on_a_miss():
    provider = _UnitProvider(whole(ABC), resolve_placeholders=True)
    assert [target_of(provider.get(i)) for i in ("c", "b", "a", "c")] == ["C", "B", "A", "C"]
    first = provider.get("a")
    assert provider.get("missing") is None
    # The cache still holds "a": the same prepared object comes back.
    assert provider.get("a", "fr") is first
    provider.close()
    assert target_of(provider.get("b")) == "B"


def test_streaming_in_document_order_reads_each_unit_once_and_holds_nothing():
    document, items = streaming(ABC)
    with _UnitProvider(document, resolve_placeholders=True) as provider:
        for unit_id in ("a", "a", "b", "c"):
            assert target_of(provider.get(unit_id, "de")) == unit_id.upper()
        assert items.read == 3
        assert provider._walked._memory == {}
        assert provider._walked._connection is None
    assert items.closed == 1


def test_streaming_keeps_units_walked_over_findable():
    document, items = streaming(ABC)
    with _UnitProvider(document, resolve_placeholders=True) as provider:
        assert target_of(provider.get("a")) == "A"
        assert target_of(provider.get("c")) == "C"  # walks over b
        assert target_of(provider.get("b")) == "B"  # found among the walked units
        assert target_of(provider.get("c")) == "C"
        assert target_of(provider.get("a")) == "A"  # a recent unit
        assert items.read == 3 and items.closed == 0


def test_streaming_forgets_found_units_past_the_recent_window(monkeypatch):
    monkeypatch.setattr(units_module, "_RECENT_UNITS", 1)
    document, items = streaming(ABC)
    with _UnitProvider(document, resolve_placeholders=True) as provider:
        assert [target_of(provider.get(i)) for i in "abc"] == ["A", "B", "C"]
        assert target_of(provider.get("c")) == "C"
        assert provider.get("a") is None
        assert items.closed == 1


def test_a_record_the_stream_lacks_does_not_lose_the_later_units():
    document, items = streaming(ABC)
    with _UnitProvider(document, resolve_placeholders=True) as provider:
        assert target_of(provider.get("a")) == "A"
        assert provider.get("skipped-by-reader") is None
        assert items.closed == 1
        assert [target_of(provider.get(i)) for i in ("b", "c")] == ["B", "C"]


def test_walked_units_past_the_memory_bound_spill_to_a_spool_removed_on_close(monkeypatch):
    monkeypatch.setattr(units_module, "_HELD_UNITS_IN_MEMORY", 2)
    pairs = [(str(n), Data(source=str(n), targets={"de": TargetData(text="t" + str(n))}))
             for n in range(6)]
    document, _items = streaming(pairs)
    provider = _UnitProvider(document, resolve_placeholders=True)
    assert provider.get("5").targets["de"].text == "t5"
    walked = provider._walked
    assert len(walked._memory) == 2
    spool = walked._directory.name
    assert os.path.isdir(spool)
    for n in (3, 0, 4, 1, 2):
        found = provider.get(str(n))
        assert type(found) is Data and found.targets["de"].text == "t" + str(n)
    provider.close()
    assert not os.path.exists(spool)
    provider.close()


def test_spool_is_removed_when_the_walk_fails(monkeypatch):
    monkeypatch.setattr(units_module, "_HELD_UNITS_IN_MEMORY", 1)
    document, items = streaming([("a", unit("A")), ("b", unit("B")), ("c", "not a unit")])
    provider = _UnitProvider(document, resolve_placeholders=True)
    with pytest.raises(TypeError, match="varnu.data.structure.Data object expected; got str"):
        provider.get("z")
    assert items.closed == 1
    assert provider._walked is None
    assert provider.get("a") is None  # closed by the failure: nothing held any more


@pytest.mark.parametrize("item, expected", [
    ("a", "tuple object expected; got str"),
    ((1, unit("A")), "str object expected; got int"),
    (("a", "text"), "varnu.data.structure.Data object expected; got str"),
])
def test_a_malformed_stream_item_is_a_type_error_and_closes_the_sequence(item, expected):
    document, items = streaming([item])
    provider = _UnitProvider(document, resolve_placeholders=True)
    with pytest.raises(TypeError, match=expected):
        provider.get("a")
    assert items.closed == 1
    assert provider.get("a") is None


def test_empty_stream_and_empty_id():
    document, items = streaming([])
    provider = _UnitProvider(document, resolve_placeholders=True)
    assert provider.get("") is None  # a fresh provider has no cached unit under ""
    assert items.closed == 1


def test_cancellation_stops_the_walk_and_closes():
    event = threading.Event()
    event.set()
    document, items = streaming(ABC)
    provider = _UnitProvider(document, resolve_placeholders=True, cancellation=event)
    with pytest.raises(AsyncExportCancelled):
        provider.get("c")
    assert items.closed == 1 and items.read == 0


def test_close_error_propagates_from_scope_exit():
    document, _items = streaming(ABC, close_error=OSError("close failed"))
    with pytest.raises(OSError, match="close failed"):
        with _UnitProvider(document, resolve_placeholders=True):
            pass


@pytest.mark.parametrize("args, kwargs, expected", [
    (({},), {"resolve_placeholders": True}, "union[varnu.data.structure.BaseStructure, "),
    ((whole([]),), {"resolve_placeholders": 1}, "bool object expected; got int"),
])
def test_construction_type_errors(args, kwargs, expected):
    with pytest.raises(TypeError, match=expected.replace("[", r"\[")):
        _UnitProvider(*args, **kwargs)


def test_get_argument_type_errors_leave_the_provider_unchanged():
    provider = _UnitProvider(whole(ABC), resolve_placeholders=True)
    with pytest.raises(TypeError, match="str object expected; got int"):
        provider.get(1)
    with pytest.raises(TypeError, match="str or None object expected; got int"):
        provider.get("a", 5)
    assert target_of(provider.get("a")) == "A"


@pytest.mark.parametrize("resolve, expected", [(True, "R"), (False, "L")])
def test_units_are_prepared_once_each_with_the_providers_projection(monkeypatch, resolve, expected):
    import varnu.export_projection as export_projection

    calls = []
    monkeypatch.setattr(export_projection, "resolve_data",
                        lambda d: calls.append(d.source) or Data(source="R"))
    monkeypatch.setattr(export_projection, "literalize_data",
                        lambda d: calls.append(d.source) or Data(source="L"))
    tags = Tags(source_tag_map={}, target_tag_map={}, source_parts=[], target_parts=[])
    pairs = [("a", Data(source="a", tags=tags)), ("b", Data(source="b", tags=tags))]
    document, _items = streaming(pairs)
    provider = _UnitProvider(document, resolve_placeholders=resolve)
    assert provider.get("b").source == expected
    assert provider.get("a").source == expected  # walked over, prepared then, held
    assert provider.get("b").source == expected
    assert calls == ["a", "b"]


def test_close_iterator_ignores_objects_without_close():
    _close_iterator(iter([]))


@pytest.mark.parametrize("targets, own, document_locale, locale, expected", [
    # A per-locale target answers for its own key, whatever the document's locale.
    ({"de": "DE", "fr": "FR"}, "own", "de", "fr", "FR"),
    ({"de": None}, "own", "de", "de", None),  # present but without text: keep
    # The own target belongs to the document's target locale only.
    ({}, "own", "de", "de", "own"),
    ({}, "own", "de-DE", "de_de", "own"),
    ({}, "own", "de", "fr", None),
    ({}, "own", "de", None, "own"),
    # A document without a target locale lets the own target answer any locale.
    ({}, "own", None, "fr", "own"),
    ({}, None, "de", "de", None),
    ({}, "", "de", "de", ""),  # an empty translation empties the target
    # Without a locale: the only per-locale target, else the own target.
    ({"fr": "FR"}, "own", "de", None, "FR"),
    ({"fr": "FR", "it": "IT"}, "own", "de", None, "own"),
])
def test_replacement_for_unit(targets, own, document_locale, locale, expected):
    data = Data(source="s", target=own,
                targets={k: TargetData(text=v) for k, v in targets.items()})
    assert _replacement_for_unit(data, whole([], document_locale), locale) == expected


def test_replacement_for_no_unit_is_none():
    assert _replacement_for_unit(None, whole([]), "de") is None
    with pytest.raises(TypeError, match="varnu.data.structure.Data object expected"):
        _replacement_for_unit("text", whole([]), "de")


@pytest.mark.parametrize("left, right, expected", [
    ("en_us", "en-US", True),
    ("EN-us", "en-US", True),
    ("de", "de-DE", False),
    ("xx-unknown", "xx-unknown", True),
    ("xx_unknown", "xx-unknown", False),
    (None, None, False),
    ("", "", True),
    # Equal tags answer before normalising; tags that differ only in case or separator still
    # go through it.
    ("de-DE", "de-DE", True),
    ("de_DE", "de-de", True),
    ("DE", "de", True),
    ("de-AT", "de-DE", False),
])
def test_same_locale(left, right, expected):
    assert _same_locale(left, right) is expected


class Chunks:
    def __init__(self, data):
        self.data = data
        self.written = b""

    def read(self, size=-1):
        size = len(self.data) if size < 0 else size
        head, self.data = self.data[:size], self.data[size:]
        return head

    def write(self, value):
        self.written += value
        return len(value)


def test_bounded_reader_passes_the_limit_exactly_and_fails_past_it():
    assert _BoundedReader(Chunks(b"12345"), 5, "member", None).read() == b"12345"
    reader = _BoundedReader(Chunks(b"123456"), 5, "member", None)
    assert reader.read(3) == b"123"
    with pytest.raises(ValueError, match="^member exceeds its decompression limit$"):
        reader.read()


def test_bounded_writer_refuses_before_writing():
    stream = Chunks(b"")
    writer = _BoundedWriter(stream, 4, "part", None)
    assert writer.write(b"1234") == 4
    with pytest.raises(ValueError, match="^part exceeds its output size limit$"):
        writer.write(b"5")
    assert stream.written == b"1234"
    event = threading.Event()
    event.set()
    with pytest.raises(AsyncExportCancelled):
        _BoundedWriter(stream, 10, "part", event).write(b"x")


def test_text_only_provider_hands_units_over_unprojected(tmp_path):
    from varnu.importers import import_po

    # What an imported catalogue holds: one unit with placeholder codes, one without.
    sample = tmp_path / "sample.po"
    sample.write_text('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                      '#, c-format\nmsgid "Saved %s files"\nmsgstr "%s Dateien"\n\n'
                      'msgid "Plain"\nmsgstr "Schlicht"\n', encoding="utf-8")
    read = import_po(str(sample), "en", "de", progress=False)
    by_source = {u.source: (key, u) for key, u in read.data.items()}
    held_key, held = by_source["Saved %s files"]
    plain_key, plain = by_source["Plain"]
    assert held.tags is not None and held.tags.target_tag_map
    for resolve in (True, False):
        marked = _UnitProvider(read, resolve_placeholders=resolve)
        text_only = _UnitProvider(read, resolve_placeholders=resolve, markup=False)
        projected = marked.get(held_key, "de")
        if resolve:
            assert projected is not held and not projected.tags.target_tag_map  # codes dissolved
        assert text_only.get(held_key, "de") is held
        assert marked.get(plain_key) is plain and text_only.get(plain_key) is plain
        # The projection never touches the texts the text-only roads write.
        assert _replacement_for_unit(projected, read, "de") == "%s Dateien"
        assert _replacement_for_unit(held, read, "de") == "%s Dateien"


def test_text_only_provider_still_checks_units():
    document, _items = streaming([("a", "not a unit")])
    provider = _UnitProvider(document, resolve_placeholders=True, markup=False)
    with pytest.raises(TypeError, match="varnu.data.structure.Data object expected"):
        provider.get("a")
    with pytest.raises(TypeError, match="bool object expected"):
        _UnitProvider(whole([]), resolve_placeholders=True, markup=1)


@pytest.mark.parametrize("markup", [True, False])
def test_every_road_refuses_a_unit_with_a_malformed_per_locale_target(markup):
    # The target asked for is well formed; another locale's is not a target record.
    broken = Data(source="s", target="t", targets={"de": TargetData(text="T"), "fr": "bad"})
    provider = _UnitProvider(whole([("a", broken)]), resolve_placeholders=True, markup=markup)
    with pytest.raises(TypeError, match="varnu.data.structure.TargetData object expected; got str"):
        provider.get("a", "de")
