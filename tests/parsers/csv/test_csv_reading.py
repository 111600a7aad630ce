"""The CSV reader: records, header fields, per-target views and their failures."""

import asyncio
import os
import subprocess
import sys

import pytest
from descriptors import open_descriptors
from paths import PYTHON_DIR

from varnu import _interchange_native
from varnu.data.structure import TranslationStatus
from varnu.parsers.csv.extraction import CsvExtractor
from varnu.tabular import build_import_options


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return str(path)


def items(extractor):
    return list(extractor._extract())


@pytest.mark.parametrize("content", [b"", b"\xef\xbb\xbf"])
@pytest.mark.parametrize("mode", ["auto", "present", "absent"])
def test_empty_file(tmp_path, content, mode):
    extractor = CsvExtractor(write(tmp_path, "t.csv", content), options=build_import_options(header_mode=mode))
    assert items(extractor) == [] and list(extractor.extract_target_rows()) == []
    assert extractor.extract_targets() == {} and extractor.layout is None


def test_header_only_sets_the_header_fields(tmp_path):
    extractor = CsvExtractor(write(tmp_path, "t.csv", "id,en,de\n"))
    assert items(extractor) == []
    assert extractor.layout is not None and extractor.source_locale == "en" and extractor.target_locales == ("de",)
    assert extractor.extract_targets() == {"de": {}}


def test_first_empty_line_with_present_header(tmp_path):
    extractor = CsvExtractor(write(tmp_path, "t.csv", "\nid,source\n"), options=build_import_options(header_mode="present"))
    with pytest.raises(ValueError, match="^CSV header row is required but file is empty$"):
        items(extractor)
    assert extractor.layout is None


def test_record_rules_reach_the_units(tmp_path):
    path = write(tmp_path, "t.csv", '\ufeffsource,target\n"a,""b""\r\nc",x\ufeff\n\nlast,\n')
    extractor = CsvExtractor(path)
    result = items(extractor)
    assert [key for key, _ in result] == ["csv:0", "csv:1", "csv:2"]
    assert result[0][1].source == 'a,"b"\r\nc' and result[0][1].target == "x\ufeff"
    assert result[1][1].source == "" and result[2][1].source == "last" and result[2][1].target is None
    assert extractor.layout.source_column == 0


def test_header_as_data_and_headerless_numbering(tmp_path):
    path = write(tmp_path, "t.csv", "id,source\nk,Hello\n")
    with_header = items(CsvExtractor(path, options=build_import_options(include_header_as_data=True)))
    assert [(key, unit.source) for key, unit in with_header] == [("id", "source"), ("k", "Hello")]
    plain = write(tmp_path, "p.csv", "Hello;World\nBye\n")
    assert [(key, unit.source) for key, unit in items(CsvExtractor(plain))] == [("csv:0", "Hello;World"), ("csv:1", "Bye")]


def test_plain_target_column_keeps_translations(tmp_path):
    # "id,source,target" read with no target locale: every translation reaches the unit.
    extractor = CsvExtractor(write(tmp_path, "t.csv", "id,source,target\nk1,Hello,Hallo\nk2,World,\n"))
    result = dict(items(extractor))
    assert result["k1"].target == "Hallo" and result["k2"].target is None
    assert extractor.target_locale is None and extractor.target_locales == ()
    rows = list(extractor.extract_target_rows())
    assert rows[0] == {"": ("k1", result["k1"])}


def test_two_target_columns(tmp_path):
    path = write(tmp_path, "glossary.csv", "id,en,de,fr,status\nk,Hello,Hallo,Salut,approved\n")
    extractor = CsvExtractor(path)
    (key, unit), = items(extractor)
    assert unit.target is None and {k: v.text for k, v in unit.targets.items()} == {"de": "Hallo", "fr": "Salut"}
    assert unit.targets["de"].status is TranslationStatus.APPROVED
    assert extractor.target_locale is None and extractor.target_locales == ("de", "fr")
    assert extractor.target_languages == ("de", "fr")
    row, = extractor.extract_target_rows()
    assert list(row) == ["de", "fr"] and row["fr"][0] == "k" and row["fr"][1].target == "Salut"


@pytest.mark.parametrize(
    "name, source, target, expected",
    [
        ("en-de.csv", "", None, ("en", "de", "en", "de")),
        ("en-de.csv", "", "fr", ("en", "fr", "en", "fr")),
        ("en-de.csv", "", "", ("en", "de", "en", "de")),
        ("en-de.csv", "it", None, ("it", None, "it", None)),
        ("table.csv", "", None, ("", None, None, None)),
    ],
)
def test_constructor_locales(name, source, target, expected):
    extractor = CsvExtractor("/nowhere/" + name, source, target)
    assert (extractor.source_locale, extractor.target_locale, extractor.source_language, extractor.target_language) == expected
    assert extractor._requested_target_locale == target
    assert extractor.extensions == {"input_format": "csv"} and extractor.layout is None


def test_second_pass_uses_the_locales_of_the_first(tmp_path):
    extractor = CsvExtractor(write(tmp_path, "t.csv", "key,en,fr-FR\nk,a,b\n"), "en", "fr")
    items(extractor)
    assert extractor.target_locale == "fr" and extractor.layout.target_columns == {"fr": 2}
    extractor.target_locale = "fr-FR"
    assert items(extractor)[0][1].target == "b" and extractor.layout.target_columns == {"fr-FR": 2}


def test_extract_targets_keeps_first_position_and_last_unit(tmp_path):
    extractor = CsvExtractor(write(tmp_path, "t.csv", "id,en,de\na,1,x\nb,2,y\na,3,z\n"))
    targets = extractor.extract_targets()
    assert list(targets["de"]) == ["a", "b"] and targets["de"]["a"].source == "3"


def test_closing_the_sequence_closes_the_file(tmp_path):
    path = write(tmp_path, "t.csv", "id,source\n" + "".join("k%d,v\n" % i for i in range(5000)))
    sequence = CsvExtractor(path).extract()
    next(sequence)
    assert open_descriptors(path) == 1
    sequence.close()
    assert open_descriptors(path) == 0


@pytest.mark.parametrize(
    "content, error, words",
    [
        (b"source\n\xff\xfe\n", UnicodeDecodeError, "utf-8"),
        (b'source\n"' + b"x" * (_interchange_native.CSV_MAX_FIELD_BYTES + 10), ValueError, "CSV field is larger than 16777216 bytes"),
        (b"source\n" + b"x" * (_interchange_native.CSV_MAX_FIELD_BYTES + 10), ValueError, "CSV field is larger than 16777216 bytes"),
        (b'source\n"never closed\n', ValueError, "quoted field is never closed"),
    ],
    ids=["undecodable", "long quoted field", "long field", "unclosed quote"],
)
def test_refused_content(tmp_path, content, error, words):
    path = write(tmp_path, "t.csv", content)
    with pytest.raises(error, match=words) as caught:
        items(CsvExtractor(path))
    if error is ValueError:
        # Every refusal of the file's content names the file and the line.
        assert str(caught.value).endswith("(CSV file '%s', %sline 2)" % (
            path, "record starting on " if "larger" in words else ""))


def test_large_records_cross_batches(tmp_path):
    # Records of half a megabyte each: batches stop early, and nothing is lost between them.
    big = "y" * 500_000
    path = write(tmp_path, "t.csv", "source,target\n" + "".join("%s%d,t%d\n" % (big, i, i) for i in range(12)))
    result = items(CsvExtractor(path))
    assert [key for key, _ in result] == ["csv:%d" % i for i in range(12)]
    assert result[11][1].source == big + "11" and result[11][1].target == "t11"


def test_missing_file_fails_on_first_item(tmp_path):
    extractor = CsvExtractor(str(tmp_path / "missing.csv"))
    sequence = extractor.extract()
    with pytest.raises(FileNotFoundError):
        next(sequence)


def test_types_are_checked():
    with pytest.raises(TypeError):
        CsvExtractor(3)
    with pytest.raises(TypeError):
        CsvExtractor("t.csv", options={})
    extractor = CsvExtractor("t.csv")
    with pytest.raises(TypeError):
        extractor.target_locales = ["de"]
    with pytest.raises(AttributeError):
        del extractor.layout
    with pytest.raises(TypeError):
        extractor.extract(include_tags=1)


def test_async_form_gives_the_same_items(tmp_path):
    path = write(tmp_path, "en-de.csv", "id,source,target\n" + "".join("k%d,s%d,t%d\n" % (i, i, i) for i in range(300)))

    async def collect():
        async with CsvExtractor(path).extract_async() as bridge:
            return [(key, unit.target) async for key, unit in bridge]

    assert asyncio.run(collect()) == [(key, unit.target) for key, unit in CsvExtractor(path).extract()]


_WIDE_HEADER_CHILD = r"""
import sys
from varnu.parsers.csv.extraction import CsvExtractor
units = list(CsvExtractor(sys.argv[1])._extract())
print(len(units), units[0][0], units[-1][1].source, sorted(units[-1][1].extensions.items()))
"""


def test_a_wide_header_does_not_make_every_short_row_wide(tmp_path):
    # A million columns in the header, which no data row reaches but the last: a row costs its
    # own cells, not the header's width (before, every row visited every column, for hours). Run
    # in a child process so that a runaway fails by its timeout.
    header = "id,source" + "," * 999_998 + "note\n"
    rows = "".join("k%d,s%d\n" % (i, i) for i in range(200_000)) + "last,s," + "," * 999_997 + "n\n"
    path = write(tmp_path, "wide.csv", header + rows)
    done = subprocess.run(
        [sys.executable, "-c", _WIDE_HEADER_CHILD, path],
        capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)},
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["200001", "k0", "s", "[('note',", "'n')]"]


@pytest.mark.parametrize(
    "options, first_source",
    [({}, "s0"), ({"include_header_as_data": True}, "source"), ({"header_mode": "absent"}, "source")],
)
def test_records_numbered_across_batches(tmp_path, options, first_source):
    # More records than one batch of the splitter holds: every record keeps its place, in the
    # whole and in the per-target view alike.
    path = write(tmp_path, "t.csv", "source,target\n" + "".join("s%d,t%d\n" % (i, i) for i in range(300)))
    extractor = CsvExtractor(path, options=build_import_options(**options))
    result = items(extractor)
    count = len(result)
    assert count == (300 if not options else 301)
    assert [key for key, _ in result] == ["csv:%d" % i for i in range(count)]
    assert result[0][1].source == first_source and result[-1][1].source == "s299"
    rows = list(CsvExtractor(path, options=build_import_options(**options)).extract_target_rows())
    width = len(rows[0])  # one target column behind a header, none without
    assert [[key for key, _ in row.values()] for row in rows] == [["csv:%d" % i] * width for i in range(count)]
