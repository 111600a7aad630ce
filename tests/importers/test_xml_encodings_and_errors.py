"""TMX and XLIFF files in 16-bit and multi-byte encodings are read alike on every road, and a
broken file is refused on every road in the readers' own form, naming it."""

import asyncio

import pytest

from varnu import importers as im

TMX = (
    '<?xml version="1.0" encoding="{encoding}"?>\n'
    '<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence" adminlang="en" '
    'o-tmf="x" creationtool="t" creationtoolversion="1"/>\n<body>'
    '<tu tuid="plain"><tuv xml:lang="en"><seg>Grüße €</seg></tuv><tuv xml:lang="de"><seg>Größe 日本</seg></tuv></tu>'
    '<tu tuid="tagged"><tuv xml:lang="en"><seg>A <bpt i="1">&lt;b&gt;</bpt>bold<ept i="1">&lt;/b&gt;</ept> é</seg>'
    '</tuv><tuv xml:lang="de"><seg>Ein <bpt i="1">&lt;b&gt;</bpt>fettes<ept i="1">&lt;/b&gt;</ept> ö</seg></tuv></tu>'
    "</body></tmx>\n"
)
XLIFF = (
    '<?xml version="1.0" encoding="{encoding}"?>\n'
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" source-language="en" target-language="de" datatype="plaintext"><body>\n'
    '<trans-unit id="plain"><source>Grüße €</source><target>Größe 日本</target></trans-unit>'
    '<trans-unit id="tagged"><source>A <g id="1">bold</g> é</source><target>Ein <g id="1">fettes</g> ö</target>'
    "</trans-unit></body></file></xliff>\n"
)

# name -> (declared encoding, codec, byte-order mark)
ENCODINGS = {
    "UTF-16 LE with a mark": ("UTF-16", "utf-16-le", b"\xff\xfe"),
    "UTF-16 LE without a mark": ("UTF-16", "utf-16-le", b""),
    "UTF-16 BE with a mark": ("UTF-16", "utf-16-be", b"\xfe\xff"),
    "UTF-16 BE without a mark": ("UTF-16", "utf-16-be", b""),
    "Shift_JIS": ("Shift_JIS", "shift_jis", b""),
}


def drain(bridge):
    async def run():
        return [item async for item in bridge]

    return asyncio.run(run())


def units(pairs):
    """Comparable content: id, source, target, per-locale targets, inline code types."""
    out = []
    for unit_id, unit in pairs:
        codes = None
        if unit.tags is not None:
            codes = sorted(str(tie.type) for tie in unit.tags.source_tag_map.values())
        targets = sorted((locale, target.text) for locale, target in (unit.targets or {}).items())
        out.append((unit_id, unit.source, unit.target, targets, codes))
    return sorted(out)


ROADS = {
    "tmx": {
        "reader": lambda path: units(im.import_tmx(path, include_tags=True).data.items()),
        "native": lambda path: units(im.import_tmx(path, progress=False, include_tags=True).data.items()),
        "stream": lambda path: units(im.stream_tmx(path, include_tags=True).items),
        "async": lambda path: units(drain(im.import_tmx_async(path, include_tags=True))),
        "parallel": lambda path: units(im.import_tmx_parallel(path, include_tags=True).data.items()),
        "stream parallel": lambda path: units(im.stream_tmx_parallel(path, include_tags=True).items),
    },
    "xliff": {
        "reader": lambda path: units(im.import_xliff(path, include_tags=True).data.items()),
        "native": lambda path: units(im.import_xliff(path, progress=False, include_tags=True).data.items()),
        "stream": lambda path: units(im.stream_xliff(path, include_tags=True).items),
        "async": lambda path: units(drain(im.import_xliff_async(path, include_tags=True))),
    },
}
TEMPLATES = {"tmx": TMX, "xliff": XLIFF}
ROAD_CASES = [(kind, road) for kind in ROADS for road in ROADS[kind]]


@pytest.mark.parametrize("encoding", ENCODINGS, ids=list(ENCODINGS))
@pytest.mark.parametrize("kind, road", ROAD_CASES, ids=[f"{k} {r}" for k, r in ROAD_CASES])
def test_a_file_reads_alike_in_every_encoding(tmp_path, kind, road, encoding):
    declared, codec, mark = ENCODINGS[encoding]
    text = TEMPLATES[kind].format(encoding=declared).encode(codec, "ignore").decode(codec)
    reference = tmp_path / f"utf8.{kind}"
    reference.write_text(text.replace(f'encoding="{declared}"', 'encoding="UTF-8"'), encoding="utf-8")
    path = tmp_path / f"wide.{kind}"
    path.write_bytes(mark + text.encode(codec))
    read = ROADS[kind][road]
    expected = read(str(reference))
    assert len(expected) == 2 and "日本" in str(expected)
    assert read(str(path)) == expected


# name -> (the file's text, the element it ends inside, or None where it ends inside a tag)
TRUNCATED = {
    "tmx": (TMX.format(encoding="UTF-8")[:-60], "seg"),
    "xliff inside the only unit": (XLIFF.format(encoding="UTF-8").split("<trans-unit id=\"tagged\">")[0][:-30], "target"),
    "xliff after the units": (XLIFF.format(encoding="UTF-8")[:-12], None),
    "xliff before its body": (XLIFF.format(encoding="UTF-8").split("<body>")[0], "file"),
}
TRUNCATED_CASES = [(name, road) for name in TRUNCATED for road in ROADS[name.split()[0]]]


@pytest.mark.parametrize("name, road", TRUNCATED_CASES, ids=[f"{n}: {r}" for n, r in TRUNCATED_CASES])
def test_a_truncated_file_is_refused_in_the_readers_form(tmp_path, name, road):
    kind = name.split()[0]
    path = tmp_path / f"cut.{kind}"
    text, open_element = TRUNCATED[name]
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as caught:
        ROADS[kind][road](str(path))
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith(f"{kind.upper()} file '{path}' cannot be read: line ")
    if open_element is not None:
        # What happened, not the parser's "extra content at the end of the document".
        assert str(caught.value).endswith(f": the document ends before element '{open_element}' is closed")
