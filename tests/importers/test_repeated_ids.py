"""A unit id that repeats in a TMX or XLIFF file: every whole import folds the later unit into the
first by the collection's rule (equal sources merge, another source replaces the unit with a
warning naming the id), on the native road as on the reader road; no translation goes silently."""

import pytest

import varnu
import varnu.importers as im
import varnu.parse
import varnu.stream
from import_files import csv_file, tmx_file, xliff_file, xlsx_file
from whole_roads import assert_roads_agree


def xliff_copies(tmp_path, sources=("Yes", "Yes")):
    """Two file elements of one resource, for de and for fr, each holding unit "1"."""
    files = "".join(
        f'<file original="app" source-language="en" target-language="{locale}" datatype="plaintext"><body>'
        f'<trans-unit id="1"><source>{source}</source><target>{text}</target></trans-unit></body></file>'
        for locale, source, text in zip(("de", "fr"), sources, ("Ja", "Oui"))
    )
    path = tmp_path / "copies.xlf"
    path.write_text(
        f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
        f'xmlns="urn:oasis:names:tc:xliff:document:1.2">{files}</xliff>',
        encoding="utf-8",
    )
    return str(path)


def tmx_copies(tmp_path, sources=("Yes", "Yes")):
    """Unit "1" twice, translated into de and then into fr."""
    body = "".join(
        f'<tu tuid="1"><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="{locale}"><seg>{text}</seg></tuv></tu>'
        for locale, source, text in zip(("de", "fr"), sources, ("Ja", "Oui"))
    )
    return tmx_file(tmp_path, units=(), name="copies.tmx", tail=body + "</body></tmx>")


COPIES = {"xliff": xliff_copies, "tmx": tmx_copies}


@pytest.fixture
def warnings(monkeypatch):
    seen = []
    monkeypatch.setattr(im._log, "warning", lambda message, *args: seen.append(message % args))
    return seen


@pytest.mark.parametrize("kind", sorted(COPIES))
@pytest.mark.parametrize("progress", [True, False])
def test_copies_of_a_unit_with_equal_sources_keep_every_target(tmp_path, warnings, kind, progress):
    document = getattr(varnu.parse, kind)(COPIES[kind](tmp_path), progress=progress)
    assert list(document.data) == ["1"]
    unit = document.data["1"]
    assert unit.source == "Yes"
    assert {locale: target.text for locale, target in unit.targets.items()} == {"de": "Ja", "fr": "Oui"}
    assert document.target_locales == ("de", "fr") and document.target_locale is None
    assert warnings == []


@pytest.mark.parametrize("progress", [True, False])
def test_a_repeated_id_with_another_source_keeps_the_later_unit_and_says_so(tmp_path, warnings, progress):
    document = varnu.parse.tmx(tmx_copies(tmp_path, ("Yes", "No")), progress=progress)
    unit = document.data["1"]
    assert unit.source == "No"
    assert {locale: target.text for locale, target in unit.targets.items()} == {"fr": "Oui"}
    assert warnings == ["Unit id 1 repeats with a different source; the later unit replaces the earlier"]


# (file element's opening, unit, root) of XLIFF 1.2 and 2.0; 2.0 names its target on the root.
XLIFF_SHAPES = {
    "1.2": ('<file original="{resource}" source-language="en" target-language="{locale}" datatype="plaintext"><body>',
            '<trans-unit id="{0}"><source>{1}</source><target>{2}</target></trans-unit>', "</body></file>",
            '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">{text}</xliff>'),
    "2.0": ('<file id="{resource}">', '<unit id="{0}"><segment><source>{1}</source><target>{2}</target></segment></unit>',
            "</file>", '<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" '
            'trgLang="{locale}">{text}</xliff>'),
}


def xliff_files(tmp_path, files, version="1.2"):
    """One file element per (resource, target locale, units), each unit an (id, source, target)."""
    opening, unit, closing, root = XLIFF_SHAPES[version]
    text = "".join(opening.format(resource=resource, locale=locale) + "".join(unit.format(*u) for u in units) + closing
                   for resource, locale, units in files)
    path = tmp_path / ("files-%s.xlf" % version)
    path.write_text(root.format(locale=files[0][1], text=text), encoding="utf-8")
    return str(path)


# Ids start afresh in each file element: a unit of a later file element under an id read before
# is a unit of its own, kept under the id and "#2", "#3", ... (its copy of an earlier file element
# of one resource when their locales differ).
FILES = {
    "two resources": (
        [("a.po", "de", [("1", "Yes", "Ja"), ("2", "No", "Nein")]),
         ("b.po", "de", [("1", "Open", "Öffnen"), ("2", "Close", "Schließen")])],
        {"1": ("Yes", "Ja"), "2": ("No", "Nein"), "1#2": ("Open", "Öffnen"), "2#2": ("Close", "Schließen")},
    ),
    "one resource twice into de": (
        [("app", "de", [("1", "Yes", "Ja")]), ("app", "de", [("1", "Yes", "Jawohl")])],
        {"1": ("Yes", "Ja"), "1#2": ("Yes", "Jawohl")},
    ),
    "three resources": (
        [("a", "de", [("1", "A", "a")]), ("b", "de", [("1", "B", "b")]), ("c", "de", [("1", "C", "c"), ("2", "D", "d")])],
        {"1": ("A", "a"), "1#2": ("B", "b"), "1#3": ("C", "c"), "2": ("D", "d")},
    ),
}


@pytest.mark.parametrize("version", sorted(XLIFF_SHAPES))
@pytest.mark.parametrize("files, expected", FILES.values(), ids=FILES.keys())
@pytest.mark.parametrize("progress", [True, False])
def test_units_of_every_file_element_are_kept(tmp_path, warnings, version, files, expected, progress):
    path = xliff_files(tmp_path, files, version)
    document = varnu.parse.xliff(path, progress=progress)
    assert {key: (unit.source, unit.target) for key, unit in document.data.items()} == expected
    assert list(document.data) == list(expected)
    assert warnings == []
    streamed = [unit_id for unit_id, _ in varnu.stream.xliff(path).items]
    assert len(streamed) == len(expected)


def test_a_copy_in_each_file_element_of_one_resource_is_merged_once_per_locale(tmp_path, warnings):
    path = xliff_files(tmp_path, [
        ("app", "de", [("1", "Yes", "Ja"), ("1", "Yes", "Jawohl")]),
        ("app", "fr", [("1", "Yes", "Oui")]),
        ("app", "de", [("1", "Yes", "Genau")]),
    ])
    for progress in (True, False):
        warnings.clear()
        document = varnu.parse.xliff(path, progress=progress)
        assert {key: {locale: target.text for locale, target in unit.targets.items()}
                for key, unit in document.data.items()} == {"1": {"de": "Jawohl", "fr": "Oui"}, "1#3": {"de": "Genau"}}
        assert warnings == ["Unit id 1 repeats with another translation; the later translation is kept"]


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp_path: xliff_copies(tmp_path),
        lambda tmp_path: xliff_copies(tmp_path, ("Yes", "No {0}")),
        lambda tmp_path: xliff_file(tmp_path, locales=("de", "fr", "it")),
    ],
    ids=["xliff copies", "xliff other source", "xliff three files"],
)
def test_both_xliff_roads_give_one_document(tmp_path, make):
    assert_roads_agree("xliff", make(tmp_path))


@pytest.mark.parametrize(
    "make",
    [
        lambda tmp_path: tmx_copies(tmp_path),
        lambda tmp_path: tmx_copies(tmp_path, ("Yes %s", "Yes %s")),
        lambda tmp_path: tmx_copies(tmp_path, ("Yes", "No {0}")),
        lambda tmp_path: tmx_file(tmp_path),
    ],
    ids=["tmx copies", "tmx placeholders", "tmx other source", "tmx plain"],
)
def test_both_tmx_roads_give_one_document(tmp_path, make):
    assert_roads_agree("tmx", make(tmp_path))


# One id twice in one file, with one source and two German texts: every reader keeps the later.
RETRANSLATED = {
    "xliff": lambda tmp_path: xliff_files(tmp_path, [("app", "de", [("k", "Yes", "Ja"), ("k", "Yes", "Jawohl")])]),
    "tmx": lambda tmp_path: tmx_file(tmp_path, units=(("k", "Yes", "Ja"), ("k", "Yes", "Jawohl"))),
    "csv": lambda tmp_path: csv_file(tmp_path, rows=[["id", "en", "de"], ["k", "Yes", "Ja"], ["k", "Yes", "Jawohl"]]),
    "xlsx": lambda tmp_path: xlsx_file(tmp_path, rows=[["id", "en", "de"], ["k", "Yes", "Ja"], ["k", "Yes", "Jawohl"]]),
}


def german(unit):
    return unit.target if unit.target is not None else unit.targets["de"].text


@pytest.mark.parametrize("kind", sorted(RETRANSLATED))
@pytest.mark.parametrize("progress", [True, False])
def test_a_repeated_id_translated_twice_keeps_the_later_translation_and_says_so(tmp_path, warnings, kind, progress):
    path = RETRANSLATED[kind](tmp_path)
    read = getattr(varnu.parse, kind)
    document = read(path, progress=progress) if kind in ("xliff", "tmx") else read(path, "en", progress=progress)
    assert list(document.data) == ["k"]
    assert german(document.data["k"]) == "Jawohl"
    assert warnings == ["Unit id k repeats with another translation; the later translation is kept"]
