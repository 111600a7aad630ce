"""The layout resolver and the row rule, on header rows and rows given directly."""

import threading

import pytest

from varnu.data.structure import Comment, Data, TargetData, TranslationStatus
from varnu.tabular import (
    ColumnSelector,
    ResolvedTabularLayout,
    TabularImportOptions,
    build_import_options,
    ensure_single_target,
    make_tabular_data,
    parse_status,
    resolve_tabular_layout,
    tabular_unit_key,
)

DEFAULT = TabularImportOptions()


def resolve(header, source="", target=None, options=DEFAULT, width=None, label="csv"):
    return resolve_tabular_layout(header, len(header) if width is None else width, options, source, target, label)


# header, source locale, target locale, expected fields of the layout
LAYOUT_CASES = [
    (
        ["\ufeffID", " Source ", "TARGET", "status", "comment"], "", None,
        dict(has_header=True, id_column=0, source_column=1, status_column=3, comment_column=4,
             target_columns={"": 2}, target_locale=None, target_locales=(), extra_columns={}),
    ),
    (
        ["key", "en", "fr", "de"], "", None,
        dict(source_column=1, target_columns={"fr": 2, "de": 3}, source_locale="en", target_locale=None,
             target_locales=("fr", "de"), extra_columns={"key": 0}, id_column=-1, status_column=-1,
             comment_column=-1, target_languages=("fr", "de")),
    ),
    (
        ["key", "en", "fr", "de"], "de", "fr-FR",
        dict(source_column=3, target_columns={"fr-FR": 2}, source_locale="de", target_locale="fr-FR",
             extra_columns={"key": 0, "en": 1}, target_language="fr"),
    ),
    (["en-US", "fr"], "en", None, dict(source_column=0, source_locale="en-US", source_language="en")),
    (["en", "fr-FR"], "", "fr", dict(target_columns={"fr": 1})),
    (["id", "source", "target"], "", "fr_fr", dict(target_columns={"fr-FR": 2}, target_locale="fr-FR")),
    (["id", "source", "id"], "", None, dict(id_column=0, target_columns={"id": 2})),
    (["id", "source", "", "notes"], "", None, dict(extra_columns={"column_2": 2, "notes": 3})),
    (
        ["Hello", "World"], "", "de",
        dict(has_header=False, source_column=0, target_columns={}, id_column=-1, extra_columns={}),
    ),
]


@pytest.mark.parametrize("header, source, target, expected", LAYOUT_CASES)
def test_resolve(header, source, target, expected):
    layout = resolve(header, source, target)
    for name, value in expected.items():
        assert getattr(layout, name) == value, name


def test_a_language_that_two_columns_share_is_refused():
    with pytest.raises(ValueError, match=r"^Language 'fr' names more than one locale of the CSV header row: "
                                         r"'fr-FR' and 'fr-CA'; ask for one of them$"):
        resolve(["en", "fr-FR", "fr-CA"], "", "fr")
    assert resolve(["en", "fr-FR", "fr-CA"], "", "fr-CA").target_columns == {"fr-CA": 2}


def test_duplicate_language_headers():
    with pytest.raises(ValueError, match=r"^Duplicate language header 'fr' is ambiguous$"):
        resolve(["en", "fr", "FR"])
    loose = resolve(["en", "fr", "FR"], options=TabularImportOptions(strict_language_headers=False))
    assert loose.source_column == 0 and loose.target_columns == {"fr": 2}


@pytest.mark.parametrize(
    "header, options, width, message",
    [
        ([], build_import_options(header_mode="present"), 0, "CSV header row is required but file is empty"),
        (["a", "b", "c"], TabularImportOptions(source_column=ColumnSelector.index_selector(7)), 3,
         "Source column index 7 is outside the csv row width"),
        (["id", "Texte"], build_import_options(source_column="Text"), 2,
         "Source column selector 'Text' does not resolve"),
        (["a", "b"], build_import_options(header_mode="absent", id_column="key"), 2,
         "Id column selector 'key' requires a header row"),
        (["en", "fr"], TabularImportOptions(target_columns={"fr": ColumnSelector.auto()}), 2,
         "Target column selector for 'fr' does not resolve"),
    ],
)
def test_resolve_errors(header, options, width, message):
    with pytest.raises(ValueError) as caught:
        resolve(header, options=options, width=width)
    assert str(caught.value) == message


def test_selectors_and_width():
    assert resolve(["id", "TEXT "], options=build_import_options(source_column="Text")).source_column == 1
    # The width is the larger of the reader's count and the header's cells.
    assert resolve(["a", "b", "c"], options=build_import_options(source_column="C"), width=2).source_column == 2
    present = resolve(["foo", "bar"], options=build_import_options(header_mode="present"))
    assert present.has_header and present.source_column == 0 and present.extra_columns == {"bar": 1}
    explicit = TabularImportOptions(target_columns={"": ColumnSelector.index_selector(2)})
    assert resolve(["a", "b", "c"], target="de_de", options=explicit).target_columns == {"de-DE": 2}
    unnamed = resolve(["a", "b", "c"], options=explicit)
    assert unnamed.target_columns == {"": 2} and unnamed.target_locale is None and unnamed.target_locales == ()


def layout(**fields):
    base = dict(
        has_header=True, include_header_as_data=False, source_column=1, target_columns={"fr": 2},
        id_column=0, status_column=-1, comment_column=-1, extra_columns={}, source_locale="en",
        target_locale=None, target_locales=("fr",), source_language="en", target_language=None,
        target_languages=("fr",),
    )
    base.update(fields)
    return ResolvedTabularLayout(**base)


def test_rows_per_locale_and_single_target():
    row = ["", "Hello", "Bonjour"]
    key, unit = make_tabular_data(row, 4, layout(), "csv", None)
    assert key == "csv:4" and unit.source == "Hello" and unit.target is None
    assert unit.targets["fr"].text == "Bonjour" and unit.targets["fr"].status is TranslationStatus.UNKNOWN
    _, unit = make_tabular_data(row, 4, layout(), "csv", "fr")
    assert unit.target == "Bonjour" and unit.targets == {}
    _, unit = make_tabular_data(row, 4, layout(), "csv", "de")
    assert unit.target is None and unit.targets == {}
    key, unit = make_tabular_data(["k1", "Hello"], 0, layout(), "xlsx", None)
    assert key == "k1" and unit.targets["fr"].text is None
    assert make_tabular_data([" ", "x"], 0, layout(), "csv", None)[0] == " "
    assert tabular_unit_key("", 12, "xlsx") == "xlsx:12"


def test_unnamed_target_column_keeps_its_text():
    # A column headed only "target", read with no target locale: the text is the unit's target.
    unnamed = layout(target_columns={"": 2}, target_locales=(), target_languages=())
    _, unit = make_tabular_data(["k", "Hello", "Hallo"], 0, unnamed, "csv", None)
    assert unit.target == "Hallo" and unit.targets == {}
    assert make_tabular_data(["k", "Hello", "Hallo"], 0, unnamed, "csv", "")[1].target == "Hallo"


def test_status_comment_and_extensions():
    full = layout(status_column=3, comment_column=4, extra_columns={"notes": 5})
    _, unit = make_tabular_data(["k", "s", "t", " Translated ", "  check plural  ", " x "], 0, full, "csv", None)
    assert unit.status is TranslationStatus.TRANSLATED and unit.targets["fr"].status is TranslationStatus.TRANSLATED
    assert [c.context for c in unit.comments] == ["check plural"] and unit.extensions == {"notes": " x "}
    _, unit = make_tabular_data(["k", "s", "t", "", "   ", ""], 0, full, "csv", None)
    assert unit.comments == [] and unit.extensions == {}
    with pytest.raises(TypeError):
        make_tabular_data(["k", 3], 0, full, "csv", None)


T = TranslationStatus
# row, target locale, the unit the model's classes make of it
UNIT_CASES = [
    (["k", "s", "t", "", "", ""], None, Data("s", targets={"fr": TargetData("t", T.UNKNOWN)})),
    (["k", "s", "", "new", "", ""], None, Data("s", targets={"fr": TargetData(None, T.NEW)}, status=T.NEW)),
    (["k", "s", "t", "approved", " c ", "x"], "fr",
     Data("s", "t", status=T.APPROVED, comments=[Comment("c")], extensions={"notes": "x"})),
    (["k", "s"], "fr", Data("s")),
    ({1: "s", 5: "x"}, None, Data("s", targets={"fr": TargetData(None, T.UNKNOWN)}, extensions={"notes": "x"})),
]


@pytest.mark.parametrize("row, target, expected", UNIT_CASES)
def test_units_are_those_the_model_classes_make(row, target, expected):
    full = layout(status_column=3, comment_column=4, extra_columns={"notes": 5})
    units = [make_tabular_data(row, 0, full, "csv", target)[1] for _ in range(2)]
    assert units[0] == units[1] == expected
    # Each unit owns its maps and lists.
    units[0].targets["zz"] = units[0].extensions["zz"] = None
    units[0].comments.append(Comment("more"))
    assert units[1] == expected


@pytest.mark.parametrize(
    "cell, status",
    [(" Translated ", "translated"), ("APPROVED", "approved"), ("done", "unknown"), ("", "unknown"), ("\tdraft\n", "draft")],
)
def test_parse_status(cell, status):
    assert parse_status(cell) is TranslationStatus(status)


def test_status_cache_under_threads():
    words = ["%s%d" % (w, i) for i in range(50) for w in ("new", " Draft")] + [" reviewed", "REJECTED "]
    failures = []

    def work():
        for _ in range(40):
            for word in words:
                expected = TranslationStatus(word.strip().lower()) if word.strip().lower() in ("reviewed", "rejected") else TranslationStatus.UNKNOWN
                if parse_status(word) is not expected:
                    failures.append(word)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_ensure_single_target():
    assert ensure_single_target(layout(target_locale="fr"), None) == "fr"
    assert ensure_single_target(layout(target_locale="fr"), "de") == "fr"
    assert ensure_single_target(layout(), "de") is None
