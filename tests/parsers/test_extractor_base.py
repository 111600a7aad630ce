import asyncio
import sys
import threading
import types

import pytest

from varnu.data.structure import Data
from varnu.parsers.async_bridge import AsyncExtractionBridge
from varnu.parsers.base import BaseExtractor
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


class ListExtractor(BaseExtractor):
    _ASYNC_BATCH_SIZE = 2

    def __init__(self, count):
        self.count = count
        self.extract_threads = []
        self.source_locale = ""

    def _native_tag_syntax(self):
        return TagSyntax.HTML

    def _extract(self):
        self.extract_threads.append(threading.get_ident())
        self.source_locale = "en"
        for index in range(self.count):
            yield "u%d" % index, Data(source=str(index))


@pytest.fixture
def projection(monkeypatch):
    """Records what the projection step is asked to do and passes the items through."""
    calls = []
    module = types.ModuleType("varnu.parsers.projection")

    def project_checked(items, include_tags, tag_syntax, native_syntax, unsupported_tags, runtime_placeholders,
                        inline_placeholders, placeholder_syntaxes):
        # The extractor checked the options at its own call: the unchecked projection is asked.
        calls.append(dict(include_tags=include_tags, tag_syntax=tag_syntax, native_syntax=native_syntax,
                          unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
                          inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes))
        return iter(items)

    module.project_checked = project_checked
    monkeypatch.setitem(sys.modules, "varnu.parsers.projection", module)
    return calls


def test_extract_projects_raw_items_with_the_native_syntax(projection):
    extractor = ListExtractor(3)
    items = extractor.extract(include_tags=True, tag_syntax=TagSyntax.XLIFF_12, placeholder_syntaxes=["icu"])
    assert projection == [
        dict(
            include_tags=True,
            tag_syntax=TagSyntax.XLIFF_12,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=UnsupportedTagPolicy.ERROR,
            runtime_placeholders=True,
            inline_placeholders=True,
            placeholder_syntaxes=["icu"],
        )
    ]
    assert extractor.source_locale == ""  # nothing is read before the first request
    assert [unit_id for unit_id, _ in items] == ["u0", "u1", "u2"]
    assert extractor.source_locale == "en"


@pytest.mark.parametrize(
    "options",
    [
        {"include_tags": 1},
        {"tag_syntax": "html"},
        {"unsupported_tags": "drop"},
        {"runtime_placeholders": None},
        {"inline_placeholders": "yes"},
    ],
)
@pytest.mark.parametrize("entry", ["extract", "extract_async"])
def test_wrong_option_types_are_refused_at_the_call(projection, entry, options):
    extractor = ListExtractor(1)
    with pytest.raises(TypeError):
        getattr(extractor, entry)(**options)
    assert projection == [] and extractor.extract_threads == []


def test_extract_async_runs_extract_on_workers_in_the_readers_batches(projection):
    extractor = ListExtractor(5)

    async def main():
        bridge = extractor.extract_async(unsupported_tags=UnsupportedTagPolicy.DROP)
        assert isinstance(bridge, AsyncExtractionBridge)
        assert bridge._batch_size == 2
        assert projection == []  # extract runs only once the bridge is iterated
        got = [unit_id async for unit_id, _ in bridge]
        return got, threading.get_ident()

    got, loop_thread = asyncio.run(asyncio.wait_for(main(), 5))
    assert got == ["u0", "u1", "u2", "u3", "u4"]
    assert projection[0]["unsupported_tags"] is UnsupportedTagPolicy.DROP
    assert extractor.extract_threads and loop_thread not in extractor.extract_threads
