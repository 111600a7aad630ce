"""A unit id that repeats in a TMX or XLIFF file: every whole import folds the later unit into the
first by the collection's rule (equal sources merge, another source replaces the unit with a
warning naming the id), on the native road as on the reader road; no translation goes silently."""

import pytest

import varnu
import varnu.importers as im
from import_files import tmx_file, xliff_file
from whole_roads import assert_whole_roads_agree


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


@pytest.mark.parametrize("kind", sorted(COPIES))
@pytest.mark.parametrize("progress", [True, False])
def test_a_repeated_id_with_another_source_keeps_the_later_unit_and_says_so(tmp_path, warnings, kind, progress):
    document = getattr(varnu.parse, kind)(COPIES[kind](tmp_path, ("Yes", "No")), progress=progress)
    unit = document.data["1"]
    assert unit.source == "No"
    assert {locale: target.text for locale, target in unit.targets.items()} == {"fr": "Oui"}
    assert warnings == ["Unit id 1 repeats with a different source; the later unit replaces the earlier"]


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
    assert_whole_roads_agree("xliff", make(tmp_path))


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
    assert_whole_roads_agree("tmx", make(tmp_path))
