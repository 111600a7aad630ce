import os

import pytest

from varnu.data import _target_split
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData, TranslationStatus
from varnu.data import targets
from varnu.data.targets import StreamingTargetSplit, split_targets
from varnu.io.atomic import AsyncExportCancelled

from varnu_samples import private_tmp, rich_unit  # noqa: F401 (fixture)


class Flag:
    def __init__(self, value=False):
        self.value = value

    def is_set(self):
        return self.value


class Items:
    """A one-shot item sequence that records whether it was read and closed."""

    def __init__(self, pairs):
        self._pairs = iter(list(pairs))
        self.started = False
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.started = True
        return next(self._pairs)

    def close(self):
        self.closed += 1


def _units(locales, count=40):
    units = {}
    for i in range(count):
        targets = {
            locale: TargetData(f"{locale}-{i}", TranslationStatus.TRANSLATED)
            for n, locale in enumerate(locales)
            if (i + n) % 3
        }
        unit = Data(f"source {i}", f"legacy {i}" if i % 5 == 0 else None, targets)
        if i == 7:
            unit = rich_unit()
        units[f"u{i}"] = unit
    return units


def _document(units, **header):
    header.setdefault("target_locales", ())
    return StreamingStructure("en", header.pop("target_locale", None), Items(units.items()), **header)


def _read(documents):
    return {locale: list(document.items) for locale, document in documents.items()}


@pytest.mark.parametrize("count", [2, 33])
@pytest.mark.parametrize("include_missing", [True, False])
@pytest.mark.parametrize("requested", [True, False])
def test_streaming_split_equals_the_in_memory_split(private_tmp, count, include_missing, requested):
    locales = tuple(f"l{n}_X" for n in range(count))
    units = _units(locales)
    header = {"target_locale": "l0_X", "target_locales": locales[:1], "extensions": {"k": 1}}
    whole = BaseStructure("en", header["target_locale"], units, header["target_locales"], extensions={"k": 1})
    request = locales if requested else ()
    expected = split_targets(whole, request, include_missing=include_missing)
    document = _document(units, **header)
    with StreamingTargetSplit(document, request, include_missing=include_missing) as documents:
        assert list(documents) == list(expected)
        for locale, produced in documents.items():
            want = expected[locale]
            assert list(produced.items) == list(want.data.items())
            for field in ("source_locale", "target_locale", "target_locales", "format_version",
                          "source_language", "target_language", "target_languages", "extensions"):
                assert getattr(produced, field) == getattr(want, field), field
    assert document.items.closed == 1


@pytest.mark.parametrize("count, source_spool", [(32, False), (33, True)])
def test_direct_and_two_pass_spooling(private_tmp, count, source_spool):
    locales = tuple(f"x{n}" for n in range(count))
    split = StreamingTargetSplit(_document(_units(locales, 3)), locales)
    with split as documents:
        (directory,) = list(private_tmp.iterdir())
        assert directory.name.startswith("varnu-target-split-")
        assert ((directory / "source.varnu").exists()) == source_spool
        assert (directory / "target-0.varnu").exists()
        assert list(documents) == list(locales)
        if source_spool:
            assert [uid for uid, _ in split._source_stream().items] == ["u0", "u1", "u2"]
        else:
            with pytest.raises(RuntimeError, match="streaming target split has no spooled source"):
                split._source_stream()
    with pytest.raises(RuntimeError, match="no spooled source"):
        split._source_stream()


def test_locales_without_request_come_from_header_then_units(private_tmp):
    units = {"a": Data("a", targets={"es": TargetData("e"), "de": TargetData("d")})}
    document = _document(units, target_locale="de", target_locales=("fr",))
    with StreamingTargetSplit(document) as documents:
        assert list(documents) == ["fr", "de", "es"]
        assert documents["de"].target_language == "de"


def test_document_without_locales_gives_nothing_but_its_source(private_tmp):
    split = StreamingTargetSplit(_document({"a": Data("a"), "b": Data("b")}))
    with split as documents:
        assert documents == {}
        assert [uid for uid, _ in split._source_stream().items] == ["a", "b"]


def test_empty_document_for_two_locales(private_tmp):
    with StreamingTargetSplit(_document({}), ("de", "fr")) as documents:
        assert _read(documents) == {"de": [], "fr": []}


@pytest.mark.parametrize(
    "locales, error, message",
    [
        (("de", ""), ValueError, "target locales cannot contain an empty value"),
        (("\u00a0",), ValueError, "target locales cannot contain an empty value"),
        (tuple(f"l{n}" for n in range(257)), ValueError, "target split supports at most 256 locales"),
        (["de"], TypeError, "tuple object expected; got list"),
        (("de", 1), TypeError, "str object expected; got int"),
    ],
)
def test_construction_checks(private_tmp, locales, error, message):
    document = _document({})
    with pytest.raises(error, match=message):
        StreamingTargetSplit(document, locales)
    assert not document.items.started


def test_construction_keeps_first_occurrences_and_touches_nothing(private_tmp):
    document = _document({"a": Data("a")})
    split = StreamingTargetSplit(document, ("de", "de", "fr"))
    assert split._requested_locales == ("de", "fr")
    StreamingTargetSplit(document, tuple(f"l{n}" for n in range(256)))
    with pytest.raises(TypeError, match="varnu.data.structure.StreamingStructure"):
        StreamingTargetSplit(BaseStructure("en", None, {}))
    with pytest.raises(TypeError, match="bool object expected; got int"):
        StreamingTargetSplit(document, include_missing=1)
    assert not document.items.started


def test_scope_misuse(private_tmp):
    split = StreamingTargetSplit(_document({}), ("de",))
    split.close()  # a fresh split can still be entered
    with split:
        with pytest.raises(RuntimeError, match="streaming target split is already open"):
            split.__enter__()
    with pytest.raises(RuntimeError, match="streaming target split cannot be reused"):
        split.__enter__()


def test_exception_in_scope_removes_the_directory_and_passes(private_tmp):
    with pytest.raises(KeyError, match="mine"):
        with StreamingTargetSplit(_document(_units(("de",))), ("de",)):
            raise KeyError("mine")


@pytest.mark.parametrize("locales", [("de",), ()])
def test_cancellation_before_entry_stops_the_spooling(private_tmp, locales):
    document = _document(_units(("de",)), target_locales=("de",))
    with pytest.raises(AsyncExportCancelled):
        with StreamingTargetSplit(document, locales, _cancellation=Flag(True)):
            pytest.fail("entered")
    # The direct spooling took one unit, wrote none and closed the document; the two-pass one
    # never began.
    assert (document.items.closed, document.items.started) == ((1, True) if locales else (0, False))


def test_cancellation_during_two_pass_spooling(private_tmp, monkeypatch):
    flag = Flag()
    locales = tuple(f"x{n}" for n in range(40))

    def units():
        for i in range(600):
            if i == 300:
                flag.value = True
            yield f"u{i}", Data("s", targets={"x1": TargetData("t")})

    with pytest.raises(AsyncExportCancelled):
        with StreamingTargetSplit(StreamingStructure("en", None, units()), locales, _cancellation=flag):
            pass


def test_too_many_locales_in_the_units(private_tmp):
    units = {f"u{n}": Data("s", targets={f"l{n}": TargetData("t")}) for n in range(257)}
    with pytest.raises(ValueError, match="at most 256 locales"):
        with StreamingTargetSplit(_document(units)):
            pass


@pytest.mark.parametrize("units", [0, 1])
def test_requested_and_header_locales_over_the_limit_stop_the_source_pass(private_tmp, units):
    requested = tuple(f"r{n}" for n in range(40))
    header = tuple(f"h{n}" for n in range(217))
    document = _document({f"u{n}": Data("s") for n in range(units)}, target_locales=header)
    split = StreamingTargetSplit(document, requested)
    if not units:  # nothing passes the count check of discovery
        with split as documents:
            assert list(documents) == list(requested)
        return
    with pytest.raises(ValueError, match="at most 256 locales"):
        with split:
            pass


def test_include_missing_false_leaves_units_out(private_tmp):
    units = {"a": Data("a", targets={"de": TargetData("A")}), "b": Data("b"), "c": Data("c", "legacy")}
    with StreamingTargetSplit(_document(units, target_locale="de"), ("de", "fr"), include_missing=False) as documents:
        got = _read(documents)
    assert [uid for uid, _ in got["de"]] == ["a", "c"]
    assert got["fr"] == []


def test_documents_read_again_side_by_side_and_release_early(private_tmp):
    split = StreamingTargetSplit(_document(_units(("de",), 600)), ("de",))
    with split as documents:
        items = documents["de"].items
        first, second = iter(items), iter(items)
        assert next(first) == next(second)
        assert len(split._active_iterators) == 2
        second.close()
        assert len(split._active_iterators) == 1
        assert [next(first)] + list(first) == list(items)[1:]
        assert split._active_iterators == set()


def test_closing_while_a_document_is_read_raises_at_the_next_step(private_tmp):
    """Ending quietly would let a writer commit a truncated output as a success."""
    split = StreamingTargetSplit(_document(_units(("de", "fr"), 600)), ("de", "fr"))
    documents = split.__enter__()
    reading = iter(documents["de"].items)
    next(reading)
    split.close()
    with pytest.raises(RuntimeError, match="closed while its units were being read"):
        next(reading)
    with pytest.raises(FileNotFoundError) as info:
        next(iter(documents["fr"].items))
    assert os.path.basename(info.value.args[0]) == "target-1.varnu"
    assert list(documents) == ["de", "fr"]


def test_a_failing_reader_close_still_removes_the_directory(private_tmp, monkeypatch):
    split = StreamingTargetSplit(_document(_units(("de",), 600)), ("de",))
    documents = split.__enter__()
    reading = iter(documents["de"].items)
    next(reading)

    class Refusing:
        def close(self):
            raise OSError("stuck reader")

    split._active_iterators.add(Refusing())
    with pytest.raises(OSError, match="stuck reader"):
        split.close()
    assert split._active_iterators == set()
    with pytest.raises(RuntimeError):
        next(reading)


def test_close_result_must_be_none(private_tmp):
    split = StreamingTargetSplit(_document({}), ("de",))
    split.__enter__()

    class Odd:
        def close(self):
            return 1

    split._active_iterators.add(Odd())
    with pytest.raises(TypeError, match="None object expected; got int"):
        split.close()


def test_native_target_items_cancel_between_batches(private_tmp, tmp_path):
    from varnu._native import VarnuWriter

    path = tmp_path / "source.varnu"
    writer = VarnuWriter(str(path), "en", None, (), "0.1", "", "", None, None, (), {})
    for i in range(600):
        writer.write(f"u{i}", Data("s"))
    writer.close()
    flag = Flag()
    items = iter(_target_split._NativeTargetItems(path, "de", None, True, flag))
    for _ in range(256):
        next(items)
    flag.value = True
    with pytest.raises(AsyncExportCancelled):
        next(items)
    empty = _target_split._NativeTargetItems(path, "de", None, False, None)
    assert list(empty) == []


def test_lazy_items_check_their_arguments(tmp_path):
    with pytest.raises(TypeError, match="set object expected; got list"):
        _target_split._LazyVarnuItems(tmp_path, [], _target_split._SplitLifetime())
    with pytest.raises(TypeError, match=r"^varnu\.data\.targets\._SplitLifetime object expected; got None$"):
        _target_split._LazyVarnuItems(tmp_path, set(), None)
    lifetime = _target_split._SplitLifetime()
    assert lifetime.active is False
    with pytest.raises(FileNotFoundError):
        next(iter(_target_split._LazyVarnuItems(tmp_path / "x.varnu", set(), lifetime)))


def test_split_of_a_legacy_only_document(private_tmp):
    units = {"a": Data("a", "A", status=TranslationStatus.REVIEWED)}
    with StreamingTargetSplit(_document(units, target_locale="de"), ("de", "fr")) as documents:
        got = _read(documents)
    assert got["de"][0][1].target == "A" and got["de"][0][1].status is TranslationStatus.REVIEWED
    assert got["fr"][0][1].target is None


def test_no_directory_survives_a_spooling_failure(private_tmp):
    def units():
        yield "a", Data("a")
        yield "b", "not a unit"

    with pytest.raises(TypeError):
        with StreamingTargetSplit(StreamingStructure("en", None, units()), ("de",)):
            pass
    assert os.listdir(private_tmp) == []


@pytest.mark.parametrize("requested", [(), ("de",), tuple(f"x{n}" for n in range(40))])
def test_spools_are_scratch_written_by_the_native_writer_alone(private_tmp, monkeypatch, requested):
    """The spool files live and die with the split: entering it syncs nothing to disk and goes
    through no exporter, whichever way it spools."""
    import varnu.exporters.varnu as varnu_exporter

    synced = []
    monkeypatch.setattr(os, "fsync", lambda fd: synced.append(fd))

    def refused(*args, **kwargs):
        raise AssertionError("the split went through the exporter")

    monkeypatch.setattr(varnu_exporter, "_export_varnu", refused)
    units = _units(("de", "fr"), 300)
    with StreamingTargetSplit(_document(units, target_locales=("de", "fr")), requested) as documents:
        got = _read(documents)
    assert synced == []
    assert set(got) == set(requested or ("de", "fr"))
    assert all([uid for uid, _ in pairs] == list(units) for pairs in got.values())


@pytest.mark.parametrize("bad", [("u9", "text"), ["u9", Data("s")], (9, Data("s")), ("u9", Data("s"), 1)])
@pytest.mark.parametrize("cancellation", [None, Flag()], ids=["blocking", "with-event"])
def test_a_bad_pair_is_refused_alike_whether_the_spool_walks_the_units_or_the_loop_does(
    private_tmp, bad, cancellation
):
    from varnu._typecheck import type_error

    pairs = [(f"u{i}", Data(f"s{i}", targets={"de": TargetData("t")})) for i in range(5)] + [bad]
    items = Items(pairs)
    with pytest.raises(TypeError) as raised:
        with StreamingTargetSplit(StreamingStructure("en", None, items), _cancellation=cancellation):
            pytest.fail("entered")
    assert str(raised.value) == str(type_error("tuple[str, varnu.data.structure.Data]", bad))
    assert items.closed == 1
    assert not [name for name in os.listdir(private_tmp) if name.startswith("varnu-target-split-")]


def test_the_spool_hands_a_blocking_split_s_units_to_the_writer_in_one_call(private_tmp, monkeypatch):
    from varnu import _native

    calls = []
    native_writer = _native.VarnuWriter

    class Recording:
        def __init__(self, *args):
            self._writer = native_writer(*args)

        def write(self, *args):
            calls.append("write")
            return self._writer.write(*args)

        def write_all(self, *args):
            calls.append("write_all")
            return self._writer.write_all(*args)

        def __getattr__(self, name):
            return getattr(self._writer, name)

    monkeypatch.setattr(_native, "VarnuWriter", Recording)
    units = _units(("de", "fr"))
    with StreamingTargetSplit(_document(units)) as documents:
        got = _read(documents)
    assert calls == ["write_all"] * 3
    in_memory = split_targets(BaseStructure("en", None, units))
    assert got == {locale: list(document.data.items()) for locale, document in in_memory.items()}


class UnclosableItems(Items):
    """Items whose ``close`` is None, as a plain iterator's missing one reads to the writers."""

    close = None


@pytest.mark.parametrize("count", [2, 33])
def test_items_whose_close_is_none_are_split_as_the_writers_read_them(private_tmp, count):
    locales = tuple(f"x{n}" for n in range(count))
    units = _units(locales, 3)
    document = StreamingStructure("en", None, UnclosableItems(units.items()), target_locales=())
    with StreamingTargetSplit(document, locales) as documents:
        assert [uid for uid, _ in documents[locales[0]].items] == list(units)
