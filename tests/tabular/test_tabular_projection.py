"""Tables project their rows' placeholders as the units are built: the units, and where a row
cannot be projected the error and the units before it, are those of the projection run over the
finished units."""

import openpyxl
import pytest

import varnu.parse
import varnu.stream
from varnu.parsers.csv.extraction import CsvExtractor
from varnu.parsers.projection import project_items
from varnu.parsers.xlsx.extraction import XlsxExtractor
from varnu.placeholders import PlaceholderSyntax
from varnu.tabular import build_import_options
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

ROWS = [
    ["k1", "Open %s now", "%s jetzt öffnen", "a note"],
    ["k2", "Hello {name}, you have {count} files", "Hallo {name}, {count} Dateien", ""],
    ["k3", "Plain text", "Schlichter Text", ""],
    ["k4", "%(user)s wrote %d lines", "", "untranslated"],
    ["k5", "Грузить {0} файлов", "{0} Dateien laden", ""],
    ["k6", "Nothing", "Nur im Ziel %s", ""],
    ["k7", "Ärger über <b>%s</b> & {x}", "Ärger", ""],
]

HEADERS = {
    "one target": ["id", "en", "de", "comment"],
    "no target": ["id", "en", "notes", "comment"],
    "two targets": ["id", "en", "de", "fr"],
}

OPTIONS = {
    "defaults": {},
    "tags rendered": {"include_tags": True},
    "inline only": {"runtime_placeholders": False},
    "one dialect": {"placeholder_syntaxes": (PlaceholderSyntax.PYTHON_PERCENT,)},
    "html tags": {"include_tags": True, "tag_syntax": TagSyntax.HTML},
}


def write_csv(path, header, rows):
    def cell(text):
        return '"%s"' % text.replace('"', '""')

    path.write_text("\n".join(",".join(map(cell, row)) for row in [header, *rows]) + "\n", encoding="utf-8")
    return str(path)


def write_xlsx(path, header, rows):
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    for row in [header, *rows]:
        sheet.append([value or None for value in row])
    workbook.save(path)
    return str(path)


WRITERS = {"csv": (write_csv, CsvExtractor, ".csv"), "xlsx": (write_xlsx, XlsxExtractor, ".xlsx")}


def reference(extractor, options):
    """The rows read without projection, then projected as finished units."""
    raw = list(extractor.extract(runtime_placeholders=False, inline_placeholders=False))
    full = {"include_tags": False, "tag_syntax": TagSyntax.NATIVE, "unsupported_tags": UnsupportedTagPolicy.ERROR,
            **options}
    return list(project_items(iter(raw), native_syntax=TagSyntax.HTML, **full))


@pytest.mark.parametrize("kind", sorted(WRITERS))
@pytest.mark.parametrize("layout", sorted(HEADERS))
@pytest.mark.parametrize("options", sorted(OPTIONS))
def test_units_are_those_the_projection_of_finished_units_gives(tmp_path, kind, layout, options):
    write, extractor_class, suffix = WRITERS[kind]
    path = write(tmp_path / ("t" + suffix), HEADERS[layout], ROWS)
    given = OPTIONS[options]
    expected = reference(extractor_class(path), given)
    assert any(unit.tags is not None for _, unit in expected) is (options != "inline only")
    assert list(extractor_class(path).extract(**given)) == expected
    # The public roads, whole and streaming, give the same units.
    read = getattr(varnu.parse, kind)(path, progress=False, **given)
    assert list(read.data.items()) == expected
    assert list(getattr(varnu.stream, kind)(path, **given).items) == expected


@pytest.mark.parametrize("kind", sorted(WRITERS))
def test_a_chosen_target_of_two_is_projected_as_it_is_built(tmp_path, kind):
    write, extractor_class, suffix = WRITERS[kind]
    path = write(tmp_path / ("t" + suffix), HEADERS["two targets"], ROWS)
    def extractor():
        return extractor_class(path, target_locale="fr")
    expected = reference(extractor(), {})
    assert expected[0][1].target == "a note" and expected[0][1].tags is not None
    assert list(extractor().extract()) == expected


def test_a_row_that_cannot_be_projected_fails_after_the_rows_before_it(tmp_path):
    # More placeholders in one text than the engine takes.
    rows = ROWS[:3] + [["k9", "%s" * 65537, "", ""]] + ROWS[3:]
    path = write_csv(tmp_path / "t.csv", HEADERS["one target"], rows)
    extractor = CsvExtractor(path, options=build_import_options())
    with pytest.raises(ValueError) as expected_error:
        expected = []
        for item in project_items(
            iter(list(CsvExtractor(path).extract(runtime_placeholders=False, inline_placeholders=False))),
            include_tags=False, tag_syntax=TagSyntax.NATIVE, native_syntax=TagSyntax.HTML,
            unsupported_tags=UnsupportedTagPolicy.ERROR,
        ):
            expected.append(item)
    got = []
    with pytest.raises(ValueError) as error:
        for item in extractor.extract():
            got.append(item)
    assert str(error.value) == str(expected_error.value)
    assert "placeholders in one text" in str(error.value)
    assert got == expected and [key for key, _ in got] == ["k1", "k2", "k3"]
