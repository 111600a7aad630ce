"""Options, column selectors, language headers and locales from file names."""

import pytest

from varnu.tabular import (
    ColumnSelector,
    ColumnSelectorMode,
    HeaderMode,
    TabularExportOptions,
    TabularImportOptions,
    build_export_options,
    build_import_options,
    column_reference_to_index,
    infer_locales_from_filename,
    normalize_language_header,
    parse_base_lang,
    selector_from_user,
)

AUTO = ColumnSelector.auto()
ABSENT = ColumnSelector.absent()
idx = ColumnSelector.index_selector
name = ColumnSelector.name_selector


@pytest.mark.parametrize(
    "value, with_absent, without_absent",
    [
        ("", AUTO, AUTO),
        ("   ", AUTO, AUTO),
        (" Auto ", AUTO, AUTO),
        ("off", ABSENT, name("off")),
        ("None", ABSENT, name("None")),
        ("FALSE", ABSENT, name("FALSE")),
        ("OFF", ABSENT, idx(10301)),
        ("a", idx(0), idx(0)),
        ("C", idx(2), idx(2)),
        ("AB", idx(27), idx(27)),
        ("ab", name("ab"), name("ab")),
        ("DE", idx(108), idx(108)),
        ("ABCD", name("ABCD"), name("ABCD")),
        (" Source text ", name("Source text"), name("Source text")),
    ],
)
def test_selector_from_user(value, with_absent, without_absent):
    assert selector_from_user(value) == with_absent
    assert selector_from_user(value, allow_absent=False) == without_absent


@pytest.mark.parametrize(
    "value, index", [("A", 0), ("Z", 25), ("AA", 26), (" ab ", 27), ("ZZ", 701), ("AAA", 702), ("XFD", 16383), ("ZZZ", 18277)]
)
def test_column_reference_to_index(value, index):
    assert column_reference_to_index(value) == index


@pytest.mark.parametrize("value", ["A1", "", "ABCD", "é"])
def test_column_reference_refused(value):
    with pytest.raises(ValueError) as caught:
        column_reference_to_index(value)
    assert str(caught.value) == "Column reference %r must use spreadsheet letters such as A or AB" % value


def test_import_defaults_and_fresh_containers():
    built = build_import_options()
    assert built == TabularImportOptions()
    assert built.target_columns == {} and built.header_mode is HeaderMode.AUTO
    assert TabularImportOptions().target_columns is not TabularImportOptions().target_columns
    with pytest.raises(TypeError):
        hash(built)
    with pytest.raises(AttributeError):
        built.sheet_index = 2


@pytest.mark.parametrize(
    "target_column, target_columns, expected",
    [
        ("B", None, {"": idx(1)}),
        (" AUTO ", None, {}),
        ("", None, {"": AUTO}),
        ("auto", {"de": "B", "C": "fr"}, {"de": idx(1), "fr": idx(2)}),
        ("auto", {"EN": "B"}, {"B": idx(143)}),
        ("auto", {"en": "B"}, {"en": idx(1)}),
        ("B", {}, {"": idx(1)}),
        ("auto", {"de": "none"}, {"de": name("none")}),
    ],
)
def test_target_selectors(target_column, target_columns, expected):
    options = build_import_options(target_column=target_column, target_columns=target_columns)
    assert options.target_columns == expected


def test_import_options_checks():
    assert build_import_options(id_column="none").id_column == ABSENT
    assert build_import_options(source_column="absent").source_column == name("absent")
    assert build_import_options(header_mode="present").header_mode is HeaderMode.PRESENT
    with pytest.raises(ValueError):
        build_import_options(header_mode="Present")
    with pytest.raises(TypeError):
        build_import_options(target_columns={"de": 1})
    with pytest.raises(TypeError):
        TabularImportOptions(source_column="A")
    with pytest.raises(TypeError):
        TabularImportOptions(include_header_as_data=1)
    with pytest.raises(TypeError):
        ColumnSelector(mode="auto")


def test_export_options():
    assert build_export_options() == TabularExportOptions()
    assert build_export_options(column_order=["id", "source"]).column_order == ("id", "source")
    assert build_export_options(column_order="ab").column_order == ("a", "b")
    with pytest.raises(ValueError):
        build_export_options(header_style="Locale")
    with pytest.raises(TypeError):
        TabularExportOptions(column_order=["id"])
    assert ColumnSelector.index_selector(-4).mode is ColumnSelectorMode.INDEX


@pytest.mark.parametrize(
    "value, expected",
    [
        ("en", "en"),
        (" EN_us ", "en-US"),
        ("zh_hant_tw", "zh-Hant-TW"),
        ("es-419", "es-419"),
        ("de-CH-1996", "de-CH-1996"),
        ("ca-ES-VALENCIA", "ca-ES-valencia"),
        ("\ufeffen-GB", "en-GB"),
        ("fil-PH", ""),
        ("xx", ""),
        ("Source", ""),
        ("en GB", ""),
        ("en-", ""),
        ("en-a", ""),
        ("en-abcdefghi", ""),
    ],
)
def test_normalize_language_header(value, expected):
    assert normalize_language_header(value) == expected


@pytest.mark.parametrize("locale, base", [("zh_Hant_TW", "zh"), ("EN_us", "en"), ("Klingon", "klingon"), ("", ""), ("-x", "")])
def test_parse_base_lang(locale, base):
    assert parse_base_lang(locale) == base


@pytest.mark.parametrize(
    "path, pair",
    [
        ("en-de.csv", ("en", "de")),
        ("dir/en-de.csv", ("en", "de")),
        ("en-de", ("en", "de")),
        ("EN_us-de_DE.csv", ("en-US", "de-DE")),
        ("en-US-de-DE.xlsx", ("en-US", "de-DE")),
        ("en_US_de_DE.xlsx", ("en-US", "de-DE")),
        ("messages.en.csv", ("", None)),
        ("en-GB-fr.csv", ("", None)),
        ("glossary_en-de.csv", ("", None)),
        ("en-fil.csv", ("", None)),
        ("C:\\work\\en-de.csv", ("", None)),
    ],
)
def test_infer_locales_from_filename(path, pair):
    assert infer_locales_from_filename(path) == pair


def test_type_errors():
    for function in (normalize_language_header, parse_base_lang, infer_locales_from_filename):
        with pytest.raises(TypeError):
            function(None)
