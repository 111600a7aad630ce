"""Unit keys of sheets that leave rows out. A worksheet holds no element for an empty row, and such
a row gives no unit; every row the sheet holds keeps the key the reader has always given it.

That rule, by which each expected key below was worked out by hand: the reader takes the sheet's
rows from row 1 to the last it holds, a row left out reading as an empty row; row 1 decides the
header; data row k is sheet row k + 2 when the header row is skipped, k + 1 otherwise, and a row
without an id cell is keyed "xlsx:k". Rows left out used to give empty units under the keys they
stood at; now they give none, and the keys of the others do not move. Every road (whole, with and
without progress, streaming, asynchronous, per target) gives the same keys."""

import asyncio

import pytest

import varnu.parse
import varnu.parse.async_
import varnu.stream
from test_xlsx_far_cells import _row, workbook
from varnu.parsers.xlsx.extraction import XlsxExtractor
from varnu.tabular import build_import_options


def _bare(*texts):
    """A row element without a row number, its cells without references: it takes the next place."""
    return "<row>%s</row>" % "".join('<c t="inlineStr"><is><t>%s</t></is></c>' % text for text in texts)


# (sheet rows, import options, expected [key, source] of every unit, expected target locales)
CASES = {
    # Row 4 left out: row 5 is data row 3, as when row 4 was read as an empty row.
    "a missing middle row": (
        [_row(1, ("A", "source")), _row(2, ("A", "a")), _row(3, ("A", "b")), _row(5, ("A", "d"))],
        {},
        [["xlsx:0", "a"], ["xlsx:1", "b"], ["xlsx:3", "d"]],
        [],
    ),
    # Rows 3, 5, 6, 8 and 9 left out; a row with an id keeps it, the others are keyed by place.
    "several missing rows, some ids": (
        [
            _row(1, ("A", "id"), ("B", "source"), ("C", "de")),
            _row(2, ("B", "a"), ("C", "A")),
            _row(4, ("A", "k4"), ("B", "c"), ("C", "C")),
            _row(7, ("B", "f")),
            _row(10, ("B", "i"), ("C", "I")),
        ],
        {},
        [["xlsx:0", "a"], ["k4", "c"], ["xlsx:5", "f"], ["xlsx:8", "i"]],
        ["de"],
    ),
    # Rows 1 and 2 left out: the empty row 1 shows no header, so every row is data from row 1 on.
    "missing leading rows, header detected": (
        [_row(3, ("A", "source"), ("B", "de")), _row(4, ("A", "a"), ("B", "A"))],
        {},
        [["xlsx:2", "source"], ["xlsx:3", "a"]],
        [],
    ),
    "missing leading rows, no header row": (
        [_row(3, ("A", "x"), ("B", "X")), _row(5, ("A", "y"))],
        {"header_mode": "absent"},
        [["xlsx:2", "x"], ["xlsx:4", "y"]],
        [],
    ),
    # An empty row 1 cannot be the header the options require.
    "missing leading rows, header row required": (
        [_row(3, ("A", "source"), ("B", "de")), _row(4, ("A", "a"), ("B", "A"))],
        {"header_mode": "present"},
        "XLSX header row is required but file is empty",
        None,
    ),
    "header row required, a gap after it": (
        [_row(1, ("A", "source"), ("B", "de")), _row(3, ("A", "a"), ("B", "A")), _row(4, ("A", "b"))],
        {"header_mode": "present"},
        [["xlsx:1", "a"], ["xlsx:2", "b"]],
        ["de"],
    ),
    "header read as data, a gap after it": (
        [_row(1, ("A", "source")), _row(3, ("A", "c"))],
        {"include_header_as_data": True},
        [["xlsx:0", "source"], ["xlsx:2", "c"]],
        [],
    ),
    # Rows 2 (an empty styled cell) and 3 (no cells) are held and give units; row 4 is left out.
    "rows holding only empty cells": (
        [
            _row(1, ("A", "source")),
            '<row r="2"><c r="A2" s="0"/></row>',
            '<row r="3"/>',
            _row(5, ("A", "e")),
        ],
        {},
        [["xlsx:0", ""], ["xlsx:1", ""], ["xlsx:3", "e"]],
        [],
    ),
    # A row without a number follows the one before it; one numbered backwards takes the next place.
    "rows without numbers or numbered backwards": (
        [_row(1, ("A", "source")), _row(3, ("A", "c")), _bare("d"), _row(2, ("A", "late"))],
        {},
        [["xlsx:1", "c"], ["xlsx:2", "d"], ["xlsx:3", "late"]],
        [],
    ),
    # Gaps in and across the reader's batches of rows: every seventh row left out.
    "gaps across batches": (
        [_row(1, ("A", "source"), ("B", "de"))]
        + [_row(r, ("A", "s%d" % r), ("B", "t%d" % r)) for r in range(2, 1300) if r % 7],
        {},
        [["xlsx:%d" % (r - 2), "s%d" % r] for r in range(2, 1300) if r % 7],
        ["de"],
    ),
}


def _keys_and_sources(items):
    return [[key, unit.source] for key, unit in items]


def _drain(bridge):
    async def run():
        async with bridge:
            return [(key, unit) async for key, unit in bridge]

    return asyncio.run(run())


@pytest.mark.parametrize("case", CASES)
def test_rows_keep_their_keys_when_rows_are_left_out(tmp_path, case):
    rows, options, expected, locales = CASES[case]
    path = workbook(tmp_path / "gaps.xlsx", rows)
    if isinstance(expected, str):
        for read in (
            lambda: varnu.parse.xlsx(path, progress=False, **options),
            lambda: list(varnu.stream.xlsx(path, **options).items),
            lambda: varnu.parse.xlsx_targets(path, progress=False, **options),
        ):
            with pytest.raises(ValueError, match="^" + expected):
                read()
        return
    whole = _keys_and_sources(varnu.parse.xlsx(path, progress=False, **options).data.items())
    assert whole == expected
    assert _keys_and_sources(varnu.parse.xlsx(path, progress=True, **options).data.items()) == expected
    assert _keys_and_sources(varnu.stream.xlsx(path, **options).items) == expected
    assert _keys_and_sources(_drain(varnu.parse.async_.xlsx(path, **options))) == expected
    targets = varnu.parse.xlsx_targets(path, progress=False, **options)
    assert sorted(targets) == locales
    for per_target in targets.values():
        assert _keys_and_sources(per_target.data.items()) == expected
    extractor = XlsxExtractor(path, options=build_import_options(**options))
    rows_per_target = [{locale: key for locale, (key, _) in row.items()} for row in extractor.extract_target_rows()]
    assert rows_per_target == [{locale: key for locale in locales} for key, _ in expected]
