"""A translation a user changes comes back out: every format, read by each of its roads, changed as
a user changes it, written by each of its roads and read back. Every changed translation is in the
result exactly, and every other one is as it was.

The files (`format_samples`) carry a unit with a placeholder, one with inline codes, one that was
never translated and one that is left alone. The readers and writers are the public ones.

Read roads: "whole" (`varnu.parse.<f>` with its defaults), "native" (the same without a progress
bar: the document built in one native pass, its placeholder codes packed until read), "stream"
(`varnu.stream.<f>`, changed as its units pass), "async" (`varnu.parse.async_.<f>`), "parallel"
and "parallel stream" (the TMX reads by a pool of threads), "detected" and "detected stream"
(`file`, the format found by detection). Write roads: "export" (`varnu.export.<f>`), "proxy"
(`document.export.<f>`), "twin" (`varnu.export.async_.<f>`), "regen" (`varnu.export.regen.<f>`
from the original), "regen proxy" (`document.regen.<f>`), "facade" (`Varnu(document).output`);
a second test converts the file the format's writer wrote (`varnu.convert`).

What a format does not offer is left out of the matrix, not skipped case by case:

| format               | read roads left out              | write roads left out                      |
|----------------------|----------------------------------|-------------------------------------------|
| TMX                  | -                                | -                                         |
| XLIFF 1.2, 2.0, PO   | parallel                         | conversion (no public one reads them)     |
| JSON i18n            | native, parallel, detected (the  | conversion; per locale: facade (one file  |
|                      | target files are named to a read)| only), regen proxy (one locale a call)    |
| CSV, XLSX            | native, parallel                 | per locale: conversion                    |
| HTML, IDML, DOCX,    | native, parallel                 | conversion                                |
| PPTX                 |                                  |                                           |
| native JSON document | native, parallel                 | regen, regen proxy (the facade is its one |
|                      |                                  | writer; export writes XLIFF)              |
| line format          | native, parallel                 | regen, regen proxy, conversion            |
| every format         | -                                | facade after a stream (it holds a whole   |
|                      |                                  | document), regen per locale after a stream|
"""

import asyncio
from pathlib import Path

import pytest
from format_samples import FORMATS, JSON_TARGETS, json_i18n_options

import varnu
import varnu.convert
import varnu.export
import varnu.export.async_
import varnu.parse
import varnu.parse.async_
import varnu.stream
from varnu.data.structure import BaseStructure, TargetData
from varnu.data.targets import target_text


def read_options(fmt, directory):
    if fmt.options == "one":
        return json_i18n_options(directory, False)
    if fmt.options == "many":
        return json_i18n_options(directory, True)
    return {}


# -- changing translations as a user does -------------------------------------------------------


# The units whose translation no one touches, one or more in every file.
LEFT_ALONE = ("Save the", "Garden tools", "Team photo")


def new_text(unit_id, unit):
    """The translation a user gives the unit, or None for the unit left alone."""
    if unit.source.startswith(LEFT_ALONE):
        return None
    text = "Neu: " + unit.source
    if unit_id.endswith("open") or "%s" in unit.source:
        # The placeholder moves, as translations move them.
        text = unit.source.replace("Open ", "Sofort ") + " öffnen"
    # Characters every format escapes its own way, and one beyond the basic plane.
    return text + " & „mehr“ <ok> \U0001f600"


def change(unit_id, unit, fmt, changed):
    """Give the unit its new translation: per locale where the unit holds its targets so, else as
    its one target. ``changed`` collects the ids of the units changed."""
    text = new_text(unit_id, unit)
    if text is None:
        return
    changed.add(unit_id)
    locale = fmt.locale or (next(iter(unit.targets)) if len(unit.targets) == 1 else None)
    if locale is None:
        unit.target = text
    elif unit.source.startswith("Press") and unit.targets.get(locale) is not None:
        # The translation with inline codes is edited in place: its old codes stay beside it.
        unit.targets[locale].text = text
    else:
        unit.targets[locale] = TargetData(text=text)


class Expected(dict):
    """What the written file must say, unit id to texts; ``changed`` names the units changed."""

    def __init__(self):
        super().__init__()
        self.changed = set()
        self.closing = []


def texts(unit, fmt):
    """What a unit says in each compared locale: its target, or for a page its text."""
    if fmt.page:
        return (target_text(unit, None) or unit.source,)
    if fmt.fills:
        return tuple(target_text(unit, locale) or unit.source for locale in fmt.locales)
    return tuple(target_text(unit, locale) for locale in fmt.locales)


def written_texts(unit, fmt):
    if fmt.page:
        return (unit.source,)
    return tuple(target_text(unit, locale) for locale in fmt.locales)


def changing(items, fmt, expected):
    """The items of a stream, each changed as it passes; what the result must hold is noted."""
    for unit_id, unit in items:
        change(unit_id, unit, fmt, expected.changed)
        expected[unit_id] = texts(unit, fmt)
        yield unit_id, unit


# -- the read roads -----------------------------------------------------------------------------

_HEADER = ("source_locale", "target_locale", "target_locales", "format_version", "export_origin",
           "export_timestamp", "extensions")


def read_whole(fmt, path, options, expected, *, reader=None, **extra):
    document = getattr(varnu.parse, reader or fmt.reader)(str(path), **options, **extra)
    for unit_id, unit in document.data.items():
        change(unit_id, unit, fmt, expected.changed)
        expected[unit_id] = texts(unit, fmt)
    return document


def read_native(fmt, path, options, expected):
    return read_whole(fmt, path, options, expected, progress=False)


def read_stream(fmt, path, options, expected, *, reader=None):
    document = getattr(varnu.stream, reader or fmt.reader)(str(path), **options)
    document.items = changing(document.items, fmt, expected)
    return document


def read_async(fmt, path, options, expected):
    header = getattr(varnu.stream, fmt.reader)(str(path), **options)
    header.items.close()

    async def units():
        data = {}
        async with getattr(varnu.parse.async_, fmt.reader)(str(path), **options) as items:
            async for unit_id, unit in items:
                change(unit_id, unit, fmt, expected.changed)
                expected[unit_id] = texts(unit, fmt)
                data[unit_id] = unit
        return data

    data = asyncio.run(units())
    return BaseStructure(data=data, **{name: getattr(header, name) for name in _HEADER})


def read_split(fmt, path, options, expected):
    """One locale's document of the whole read's split, changed as a whole document is."""
    (locale,) = fmt.locales
    document = getattr(varnu.parse, fmt.reader)(str(path), **options).split_targets()[locale]
    for unit_id, unit in document.data.items():
        change(unit_id, unit, fmt, expected.changed)
        expected[unit_id] = texts(unit, fmt)
    return document


def read_split_stream(fmt, path, options, expected):
    """One locale's document of a stream's split, open while it is written."""
    (locale,) = fmt.locales
    split = getattr(varnu.stream, fmt.reader)(str(path), **options).split_targets()
    document = split.__enter__()[locale]
    expected.closing.append(lambda: split.__exit__(None, None, None))
    document.items = changing(document.items, fmt, expected)
    return document


READS = {
    "whole": read_whole,
    "native": read_native,
    "stream": read_stream,
    "async": read_async,
    "parallel": lambda *a: read_whole(*a, reader="tmx_parallel"),
    "parallel stream": lambda *a: read_stream(*a, reader="tmx_parallel"),
    "detected": lambda *a: read_whole(*a, reader="file"),
    "detected stream": lambda *a: read_stream(*a, reader="file"),
    "split": read_split,
    "split stream": read_split_stream,
}


# -- the write roads ----------------------------------------------------------------------------


def _source_argument(fmt, path):
    return (str(path),) if fmt.page else ()


def _suffix(fmt):
    return {"varnu_json": ".xlf", "json_i18n": ".json", "docx": ".docx", "pptx": ".pptx",
            "idml": ".idml", "html": ".html", "varnu": ".varnu"}.get(fmt.reader, "." + fmt.writer)


def write_export(fmt, document, path, output):
    getattr(varnu.export, fmt.writer)(document, str(output), *_source_argument(fmt, path))


def write_proxy(fmt, document, path, output):
    getattr(document.export, fmt.writer)(str(output), *_source_argument(fmt, path))


def write_regen(fmt, document, path, output):
    if fmt.options == "many":
        # The original is one locale's file: each locale is regenerated into a file of its own.
        output.mkdir()
        for locale in JSON_TARGETS:
            varnu.export.regen.json_i18n(document, str(path), str(output / (locale + ".json")), target_locale=locale)
        return
    getattr(varnu.export.regen, fmt.writer)(document, str(path), str(output))


def write_twin(fmt, document, path, output):
    asyncio.run(getattr(varnu.export.async_, fmt.writer)(document, str(output), *_source_argument(fmt, path)))


def write_regen_proxy(fmt, document, path, output):
    getattr(document.regen, fmt.writer)(str(path), str(output))


def write_facade(fmt, document, path, output):
    varnu.Varnu(document).output(str(output))


WRITES = {"export": write_export, "proxy": write_proxy, "twin": write_twin, "regen": write_regen,
          "regen proxy": write_regen_proxy, "facade": write_facade}


def read_back(fmt, reader, output, directory):
    """The written file as its reader reads it."""
    if reader == "json_i18n":
        if fmt.options == "many":
            targets = {locale: str(Path(output) / (locale + ".json")) for locale in JSON_TARGETS}
            return varnu.parse.json_i18n(str(directory / "en.json"), "en", target_filepaths=targets, progress=False)
        return varnu.parse.json_i18n(str(directory / "en.json"), "en", "de", target_filepath=str(output),
                                     progress=False)
    if reader in ("csv", "xlsx") and fmt.locale is not None:
        return getattr(varnu.parse, reader)(str(output), progress=False, **_locale_columns(reader, output))
    return getattr(varnu.parse, reader)(str(output), progress=False)


def _locale_columns(reader, output):
    """The table writers name a column per locale "target_" and the locale, which the readers do
    not take for a locale by themselves: such columns are named to the read."""
    if reader == "csv":
        import csv

        with open(output, encoding="utf-8", newline="") as handle:
            header = next(csv.reader(handle))
    else:
        import openpyxl

        header = [cell.value for cell in next(openpyxl.load_workbook(output, read_only=True).active.rows)]
    named = {name[len("target_"):]: name for name in header if name and name.startswith("target_")}
    return {"source_locale": "en", "target_columns": named} if named else {}


def _written_format(fmt, write):
    if fmt.reader == "varnu_json" and write != "facade":
        return "xliff"
    return fmt.reader


def output_path(fmt, directory, road):
    out = directory / "out"
    out.mkdir(exist_ok=True)
    if fmt.options == "many":
        return out / road
    if road == "facade":
        return out / ("facade" + fmt.facade)
    name = "written" + _suffix(fmt)
    if fmt.reader == "json_i18n":
        name = "de.json"
    return out / (road + "-" + name)


def _cases():
    cases = []
    for name, fmt in FORMATS.items():
        reads = ["whole", "stream", "async"] + (["native"] if fmt.native else []) \
            + (["parallel", "parallel stream"] if fmt.reader == "tmx" else []) \
            + (["detected", "detected stream"] if fmt.options is None else []) \
            + (["split", "split stream"] if fmt.locale else [])
        writes = ["export", "proxy", "twin"] + (["regen"] if fmt.regen else []) \
            + (["regen proxy"] if fmt.regen and fmt.options != "many" else []) + (["facade"] if fmt.facade else [])
        for read in reads:
            # The facade holds a whole document only; a streaming document is regenerated once.
            for write in [write for write in writes if not read.endswith("stream")
                          or not (write == "facade" or write == "regen" and fmt.options == "many")]:
                marks = [pytest.mark.xfail(reason=KNOWN[(name, read, write)], strict=True)] \
                    if (name, read, write) in KNOWN else []
                cases.append(pytest.param(name, read, write, id="%s-%s-%s" % (name, read, write), marks=marks))
    return cases


# (format, read road, write road): the fault that still loses a change there.
_XLIFF_2_REGEN = "XLIFF regeneration rewrites trans-unit elements only: an XLIFF 2 file is copied unchanged"
KNOWN = {
    **{("xliff 2.0", read, write): _XLIFF_2_REGEN for read in READS for write in ("regen", "regen proxy")},
}


def assert_came_back(expected, back, fmt):
    got = {unit_id: written_texts(unit, fmt) for unit_id, unit in back.data.items()}
    assert got == expected
    # The matrix proves nothing unless some units were changed and some left alone.
    assert expected.changed and set(expected) - expected.changed


@pytest.fixture
def source(tmp_path):
    def make(fmt):
        directory = tmp_path / "in"
        directory.mkdir(exist_ok=True)
        return directory, fmt.source(directory)
    return make


@pytest.mark.parametrize("name, read, write", _cases())
def test_every_changed_translation_comes_back(source, name, read, write):
    fmt = FORMATS[name]
    directory, path = source(fmt)
    original = path.read_bytes() if path.is_file() else None
    expected = Expected()
    options = read_options(fmt, directory)
    if read.startswith("split"):
        fmt = fmt.one_locale(fmt.locale)
    try:
        document = READS[read](fmt, path, options, expected)
        output = output_path(fmt, directory, write)
        WRITES[write](fmt, document, path, output)
    finally:
        for close in expected.closing:
            close()
    back = read_back(fmt, _written_format(fmt, write), output, directory)
    assert_came_back(expected, back, fmt)
    if original is not None:
        assert path.read_bytes() == original


def _conversion_cases():
    return [pytest.param(name, conversion, reader, options, id="%s-%s" % (name, conversion))
            for name, fmt in FORMATS.items() for conversion, reader, options in fmt.conversions]


@pytest.mark.parametrize("name, conversion, reader, options", _conversion_cases())
def test_a_changed_file_converted_keeps_its_changes(source, name, conversion, reader, options):
    fmt = FORMATS[name]
    directory, path = source(fmt)
    expected = Expected()
    document = read_whole(fmt, path, {}, expected)
    changed = directory / ("changed" + path.suffix)
    if fmt.reader == "varnu_json":
        # The facade is the one writer of the native JSON document.
        varnu.Varnu(document).output(str(changed))
    else:
        getattr(varnu.export, fmt.writer)(document, str(changed))
    output = directory / ("converted." + reader.replace("xliff", "xlf"))
    getattr(varnu.convert, conversion)(str(changed), str(output), **options)
    locale = options.get("target_language")
    back = getattr(varnu.parse, reader)(str(output), progress=False)
    if locale is not None:
        index = fmt.locales.index(locale)
        expected = {unit_id: (values[index],) for unit_id, values in expected.items()}
        got = {unit_id: (target_text(unit, None),) for unit_id, unit in back.data.items()}
    else:
        got = {unit_id: written_texts(unit, fmt) for unit_id, unit in back.data.items()}
    assert got == expected
