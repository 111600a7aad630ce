"""A language asked for by its base ("en", "de") names the file's locale of that language, as
the table readers resolve it: the locale written alike first, else the only one of that base;
when two locales share it, the read is refused with a value error naming both."""

import pytest

import varnu.importers as im
import varnu.parse
import varnu.stream
from import_files import csv_file

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" creationtool="t" '
        'o-tmf="x" adminlang="en" datatype="plaintext" segtype="sentence" creationtoolversion="1"/><body>')


def memory(tmp_path, *locales, note=False):
    """One unit in en-US and in each of ``locales`` (a note sends it down the element road)."""
    variants = "".join(f'<tuv xml:lang="{locale}"><seg>{locale} text</seg></tuv>' for locale in locales)
    path = tmp_path / "memory.tmx"
    path.write_text(HEAD + '<tu tuid="a"><tuv xml:lang="en-US"><seg>Yes</seg></tuv>' + variants
                    + ("<note>n</note>" if note else "") + "</tu></body></tmx>", encoding="utf-8")
    return str(path)


TMX_ROADS = {
    "whole": lambda path, *languages: varnu.parse.tmx(path, *languages).data,
    "native": lambda path, *languages: varnu.parse.tmx(path, *languages, progress=False).data,
    "stream": lambda path, *languages: dict(varnu.stream.tmx(path, *languages).items),
    "parallel": lambda path, *languages: im.import_tmx_parallel(path, *languages, progress=False).data,
}


@pytest.mark.parametrize("road", TMX_ROADS.values(), ids=TMX_ROADS.keys())
@pytest.mark.parametrize("note", [False, True], ids=["plain unit", "unit with a note"])
@pytest.mark.parametrize("languages", [("en", "de"), (None, "de"), ("en-US", "de-DE")])
def test_a_memory_read_for_base_languages_keeps_its_texts(tmp_path, road, note, languages):
    unit = road(memory(tmp_path, "de-DE", note=note), *languages)["a"]
    assert (unit.source, unit.target) == ("Yes", "de-DE text")


def test_the_rows_of_a_memory_read_for_base_languages_keep_their_texts(tmp_path):
    rows = varnu.parse.to_dict(memory(tmp_path, "de-DE"), "en", "de")
    assert [(row["source"], row["target"]) for row in rows] == [("Yes", "de-DE text")]


def test_the_locale_written_alike_wins_over_another_of_its_base(tmp_path):
    unit = varnu.parse.tmx(memory(tmp_path, "de", "de-AT"), "en", "de").data["a"]
    assert unit.target == "de text"


AMBIGUOUS = "Language 'de' names more than one locale of {}: 'de-DE' and 'de-AT'; ask for one of them"


@pytest.mark.parametrize("road", TMX_ROADS.values(), ids=TMX_ROADS.keys())
@pytest.mark.parametrize("note", [False, True], ids=["plain unit", "unit with a note"])
def test_a_base_language_that_two_locales_of_a_memory_share_is_refused(tmp_path, road, note):
    path = memory(tmp_path, "de-DE", "de-AT", note=note)
    with pytest.raises(ValueError) as raised:
        road(path, "en", "de")
    assert str(raised.value) == AMBIGUOUS.format("TMX file '%s'" % path)


def json_roots(tmp_path, *locales):
    path = tmp_path / "strings.json"
    path.write_text("{" + ", ".join(f'"{locale}": {{"a": "{locale} text"}}' for locale in ("en-US",) + locales)
                    + "}", encoding="utf-8")
    return str(path)


def test_a_multilingual_json_file_read_for_base_languages_keeps_its_texts(tmp_path):
    document = varnu.parse.json_i18n(json_roots(tmp_path, "de-DE", "fr-FR"), "en", "de", progress=False)
    assert (document.source_locale, document.target_locales) == ("en-US", ("de-DE",))
    assert document.data["a"].target == "de-DE text"
    path = json_roots(tmp_path, "de-DE", "de-AT")
    with pytest.raises(ValueError) as raised:
        varnu.parse.json_i18n(path, "en", "de", progress=False)
    assert str(raised.value) == AMBIGUOUS.format("JSON i18n file '%s'" % path)


def test_a_table_read_for_a_base_language_that_two_columns_share_is_refused(tmp_path):
    path = csv_file(tmp_path, rows=[["id", "en", "de-DE", "de-AT"], ["k", "Yes", "Ja", "Jo"]])
    with pytest.raises(ValueError) as raised:
        varnu.parse.csv(path, "en", "de")
    assert str(raised.value) == AMBIGUOUS.format("the CSV header row")
    document = varnu.parse.csv(path, "en", "de-AT")
    assert document.data["k"].target == "Jo"
