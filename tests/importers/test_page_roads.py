"""The HTML and IDML roads over a stand-in reader of the shape those readers have: the header is
taken after the read (whole) or after the first unit (streaming), and closing reaches the reader."""

import sys
import types

import pytest

from varnu import importers as im
from varnu.data.structure import Data
from varnu.parsers.async_bridge import AsyncExtractionBridge
from varnu.types.content import TagSyntax


class PageReader:
    closed = 0

    def __init__(self, filepath, source_locale="", target_locale=None):
        self.filepath = filepath
        self.source_locale = source_locale
        self.target_locale = target_locale
        self.source_language = None
        self.target_language = None
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions = {"input_format": "page"}

    def _projected(self, options):
        assert options["tag_syntax"] is TagSyntax.HTML
        return self._units()

    def _units(self):
        try:
            self.source_language = "en"  # learnt from the page's start
            yield "p1", Data(source="One")
            self.export_origin = "read to the end"
            yield "p2", Data(source="Two")
        finally:
            PageReader.closed += 1

    def _projected_async(self, options):
        return AsyncExtractionBridge(lambda: self._projected(options))


@pytest.fixture(params=["html", "idml"])
def kind(request, monkeypatch):
    name = request.param
    module = types.ModuleType(f"varnu.parsers.{name}.extraction")
    reader = type(f"{name.capitalize()}Extractor", (PageReader,), {})
    setattr(module, reader.__name__, reader)
    monkeypatch.setitem(sys.modules, module.__name__, module)
    PageReader.closed = 0
    return name


def test_whole_streaming_and_asynchronous_roads(kind, capsys):
    whole = getattr(im, f"import_{kind}")("page", "en-US", "de", tag_syntax=TagSyntax.HTML)
    assert list(whole.data) == ["p1", "p2"]
    assert (whole.source_locale, whole.target_locale, whole.source_language) == ("en-US", "de", "en")
    assert whole.export_origin == "read to the end"  # the header is read after every unit
    assert (whole.target_locales, whole.target_languages, whole.format_version) == ((), (), "0.1")
    assert f"Parsing {kind.upper()}" in capsys.readouterr().err
    streamed = getattr(im, f"stream_{kind}")("page", tag_syntax=TagSyntax.HTML)
    assert streamed.source_language == "en" and streamed.export_origin == ""
    assert PageReader.closed == 1
    streamed.items.close()
    assert PageReader.closed == 2
    bridge = getattr(im, f"import_{kind}_async")("page", tag_syntax=TagSyntax.HTML)
    assert isinstance(bridge, AsyncExtractionBridge)


def test_page_roads_check_their_arguments(kind):
    with pytest.raises(TypeError, match="^str object expected"):
        getattr(im, f"import_{kind}")(b"page")
    with pytest.raises(TypeError):
        getattr(im, f"stream_{kind}")("page", progress=False)
    with pytest.raises(TypeError, match="^bool object expected"):
        getattr(im, f"import_{kind}")("page", progress=None)


def test_real_pages_import_whole_and_streaming(tmp_path):
    page = tmp_path / "page.html"
    page.write_text("<html><body><h1>Title</h1><p>One <b>bold</b> word.</p>"
                    "<script>var x = 1;</script></body></html>", encoding="utf-8")
    whole = im.import_file(str(page))
    sources = [unit.source for unit in whole.data.values()]
    assert "Title" in sources and any("bold" in text for text in sources)
    assert not any("var x" in text for text in sources)
    streamed = im.stream_html(str(page))
    assert [unit.source for _, unit in streamed.items] == sources
