import asyncio

import pytest

import varnu._interchange_native as native
from varnu._native import VarnuWriter
from varnu.data.structure import Data
from varnu.parsers.varnu.extraction import VarnuExtractor

from varnu_samples import HEADER


@pytest.fixture
def spool(tmp_path):
    path = tmp_path / "doc.varnu"
    writer = VarnuWriter(str(path), *HEADER)
    for i in range(600):
        writer.write(f"u{i}", Data(f"s{i}"))
    writer.close()
    return str(path)


@pytest.fixture
def opened(monkeypatch):
    """Every native reader the extractor opens, to see when it is closed."""
    readers = []
    real = native.VarnuReader

    def opening(path):
        reader = real(path)
        readers.append(reader)
        return reader

    monkeypatch.setattr(native, "VarnuReader", opening)
    return readers


def test_eager_construction_reads_the_header(spool):
    extractor = VarnuExtractor(spool)
    assert extractor.filepath == spool
    assert (extractor.source_locale, extractor.target_locale, extractor.target_locales) == ("en", None, ("de", "fr"))
    assert (extractor.export_origin, extractor.target_languages, extractor.extensions) == ("origin", ("de",), {"input_format": "po"})
    extractor.extensions["x"] = 1
    assert extractor._reader.extensions == {"input_format": "po"}


def test_lazy_construction_opens_nothing_until_the_first_step(spool, opened):
    extractor = VarnuExtractor(spool, eager=False)
    assert (extractor.format_version, extractor.extensions, extractor.target_locales) == ("0.1", {}, ())
    items = extractor.extract()
    assert opened == []
    items.close()
    assert opened == []
    assert next(extractor.extract()) == ("u0", Data("s0"))
    assert extractor.source_locale == "en"


def test_two_passes_read_the_file_again(spool, opened):
    extractor = VarnuExtractor(spool)
    first = list(extractor.extract())
    second = list(extractor.extract())
    assert first == second and len(first) == 600
    assert len(opened) == 2 and all(r.closed for r in opened)


def test_closing_after_the_first_item_closes_the_reader(spool, opened):
    items = VarnuExtractor(spool).extract()
    next(items)
    assert not opened[0].closed
    items.close()
    assert opened[0].closed


def test_batches_are_the_reader_lists(spool):
    batches = list(VarnuExtractor(spool).extract_batches())
    assert [len(b) for b in batches] == [256, 256, 88]
    assert all(type(b) is list for b in batches)


def test_empty_file_yields_nothing_and_closes(tmp_path, opened):
    path = tmp_path / "e.varnu"
    VarnuWriter(str(path), *HEADER).close()
    extractor = VarnuExtractor(str(path), eager=False)
    assert list(extractor.extract()) == []
    assert extractor.target_locales == ("de", "fr") and opened[0].closed


def test_argument_and_field_types(spool, tmp_path):
    from pathlib import Path

    with pytest.raises(TypeError, match="str object expected"):
        VarnuExtractor(Path(spool))
    with pytest.raises(TypeError, match="bool object expected; got int"):
        VarnuExtractor(spool, eager=1)
    extractor = VarnuExtractor(spool, eager=False)
    with pytest.raises(TypeError, match="tuple object expected; got list"):
        extractor.target_locales = ["de"]
    with pytest.raises(FileNotFoundError):
        VarnuExtractor(str(tmp_path / "missing.varnu"))


def test_reader_results_of_the_wrong_type(spool, monkeypatch):
    class Odd:
        closed = False
        source_locale = "en"
        target_locale = None
        target_locales = ("de",)

    monkeypatch.setattr(native, "VarnuReader", lambda path: Odd())
    with pytest.raises(TypeError, match="list object expected; got tuple"):
        VarnuExtractor(spool)


def test_asynchronous_extraction(spool):
    bridge_module = pytest.importorskip("varnu.parsers.async_bridge")
    assert bridge_module is not None

    async def collect():
        bridge = VarnuExtractor(spool, eager=False).extract_async()
        return [item async for item in bridge]

    items = asyncio.run(collect())
    assert [uid for uid, _ in items] == [f"u{i}" for i in range(600)]
