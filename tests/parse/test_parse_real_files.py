"""Real files read through the public modules: the machine's gettext catalogues (made into PO by
msgunfmt at test time) and the HTML manuals of its packages. Each reads without error, and its
asynchronous read gives the same units as the blocking one."""

import asyncio

import pytest

from real_files import po_text, sample_html_pages, sample_mo_files
import varnu.parse
import varnu.stream
from varnu.parse import async_ as parse_async


def _asynchronous_units(iterator):
    async def run():
        async with iterator:
            return [item async for item in iterator]

    return asyncio.run(run())


@pytest.fixture(scope="module")
def catalogues(tmp_path_factory):
    files = sample_mo_files(20)
    if not files:
        pytest.skip("no gettext catalogue installed under /usr/share/locale")
    directory = tmp_path_factory.mktemp("public-read-catalogues")
    paths = []
    for n, mo in enumerate(files):
        path = directory / f"{n}.po"
        path.write_bytes(po_text(mo))
        paths.append(str(path))
    return paths


def test_real_catalogues(catalogues):
    read = 0
    for path in catalogues:
        document = varnu.parse.po(path, progress=False)
        assert list(document.data.items()) == list(varnu.parse.po(path).data.items()), path
        assert _asynchronous_units(parse_async.po(path)) == list(document.data.items()), path
        assert [unit_id for unit_id, _ in varnu.stream.file(path).items] == list(document.data), path
        read += len(document.data)
    assert read > 500


@pytest.mark.parametrize("kind", ["xliff", "tmx"])
def test_real_catalogues_written_as_memories_read_alike_on_every_road(catalogues, tmp_path, kind):
    import varnu.export
    from whole_roads import assert_roads_agree

    units = 0
    for n, path in enumerate(catalogues[::3]):
        document = varnu.parse.po(path, "en", progress=False)
        written = str(tmp_path / f"{n}.{kind}")
        try:
            getattr(varnu.export, kind)(document, written)
        except ValueError as error:  # a catalogue may hold a character XML cannot carry
            assert "XML 1.0 cannot carry" in str(error)
            continue
        assert_roads_agree(kind, written)
        units += len(varnu.parse.file(written).data)
    assert units > 100


def test_real_manual_pages():
    pages = sample_html_pages(40)
    assert pages, "no HTML manuals under /usr/share/doc"
    read = 0
    for path in pages:
        document = varnu.parse.file(path)
        assert _asynchronous_units(parse_async.html(path)) == list(document.data.items()), path
        read += len(document.data)
    assert read
