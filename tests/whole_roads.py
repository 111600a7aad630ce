"""The two whole-document roads of TMX and XLIFF held to one document: the reader road (taken
with the progress bar) and the native road (taken without it). Whether a bar is drawn changes
nothing else: the same units, in the same order, with the same header."""

import varnu.importers as im
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

# The reader projection's defaults, and inline codes rendered in another syntax: the reader road
# projects each unit before it merges, the native road after.
ROAD_OPTIONS = [
    {},
    dict(include_tags=True, tag_syntax=TagSyntax.HTML, unsupported_tags=UnsupportedTagPolicy.PLACEHOLDER),
]
ROAD_OPTION_IDS = ["defaults", "tags as html"]


def _outcome(read, path, progress, options):
    try:
        return read(path, progress=progress, **options)
    except Exception as error:
        return type(error), str(error)


def assert_whole_roads_agree(kind, path, **options):
    """Reads ``path`` both ways: the same document, or the same error."""
    read = im.import_tmx if kind == "tmx" else im.import_xliff
    reader = _outcome(read, path, True, options)
    native = _outcome(read, path, False, options)
    if isinstance(reader, tuple) or isinstance(native, tuple):
        assert native == reader
        return
    assert list(native.data) == list(reader.data)
    assert native == reader


def _items(make):
    try:
        return list(make())
    except Exception as error:
        return type(error), str(error)


def _async_items(bridge):
    import asyncio

    async def run():
        async with bridge:
            return [item async for item in bridge]

    try:
        return asyncio.run(run())
    except Exception as error:
        return type(error), str(error)


def assert_roads_agree(kind, path, **options):
    """Every road over ``path``: the whole document with and without the bar (and, for TMX, the
    parallel one) is one document; the streaming, asynchronous (and parallel streaming) roads
    hand out the same units, in the same order, as they are read."""
    assert_whole_roads_agree(kind, path, **options)
    if kind == "tmx":
        whole = _outcome(im.import_tmx, path, True, options)
        parallel = _outcome(im.import_tmx_parallel, path, False, options)
        assert parallel == whole
    stream = getattr(im, "stream_" + kind)
    streamed = _items(lambda: stream(path, **options).items)
    whole = _outcome(im.import_tmx, path, False, options) if kind == "tmx" else None
    if kind == "tmx" and not isinstance(streamed, tuple) and not isinstance(whole, tuple):
        ids = [unit_id for unit_id, _ in streamed]
        if len(set(ids)) == len(ids):
            # Without a repeated id (which the whole read merges) the stream is the document's
            # units, each projected alike.
            assert ids == list(whole.data)
            assert dict(streamed) == whole.data
    assert _async_items(getattr(im, f"import_{kind}_async")(path, **options)) == streamed
    if kind == "tmx":
        assert _items(lambda: im.stream_tmx_parallel(path, **options).items) == streamed
